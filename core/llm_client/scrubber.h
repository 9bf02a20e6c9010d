// Cleans text before it leaves the Mac for a hosted service: private-key blocks stop the
// text, credential-shaped tokens and home-folder user names are replaced.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kibo::core {

// What was found in one text, in the order of checking.
inline constexpr std::string_view kFindingPrivateKey = "private-key-material";
inline constexpr std::string_view kFindingCredential = "secret-like-credential-value";
inline constexpr std::string_view kFindingHomePath = "local-home-path";

struct ScrubResult {
  std::string text;  // the cleaned text (unchanged when blocked)
  // 0 clean, 1 redacted, 2 blocked: a private-key block is present and the text must not go.
  uint8_t level = 0;
  std::vector<std::string> findings;
};

ScrubResult scrub_outgoing_text(std::string_view text);

// The cleaned text alone.
std::string scrubbed_text(std::string_view text);

}  // namespace kibo::core
