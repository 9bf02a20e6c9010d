// The one request to an OAuth 2.0 token endpoint, shared by the Drive sign-in's code exchange,
// the Drive refresh and the Gmail token source: a form POST whose answer is read within one
// bound. Each caller reads the answer's JSON and words its own failures.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/context.h"
#include "platform/http.h"

namespace kibo::runner {

// The longest token answer read. A longer success answer is refused: a cut one is no token.
inline constexpr size_t kTokenAnswerLimit = 32 * 1024;

struct TokenRequest {
  std::string url;
  std::optional<std::string> ca_file;
  // Sent form-encoded, in this order.
  std::vector<std::pair<std::string, std::string>> fields;
  std::chrono::milliseconds timeout{30'000};  // the whole call; 0: none
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds stall_timeout{0};  // 0: none
};

// Why a token request gave no answer to read.
struct TokenFailure {
  enum class Kind {
    Transport,  // no response: `outcome` holds the HTTP client's failure
    Refused,    // a status outside 2xx: `outcome` holds the response, its body cut at the limit
    TooLarge,   // a success answer over kTokenAnswerLimit: `outcome` holds a BodyTooLarge failure
  };
  Kind kind = Kind::Transport;
  platform::HttpOutcome outcome;
};

// POSTs the fields to the token endpoint (no redirects followed) and gives the text of a 2xx
// answer.
Result<std::string, TokenFailure> request_token(const platform::Context& context,
                                                const TokenRequest& request);

// The members of a 2xx token answer that the callers use. A member of another type than the
// one used counts as absent: it is no reason to refuse a token that is there.
struct TokenAnswer {
  std::string access_token;  // present and a text; may be empty (callers word that refusal)
  std::optional<std::string> refresh_token;  // only a text that is not empty
  // A whole number (a JSON integer literal), held to the signed 64-bit range; a fraction, an
  // exponent or another type is absent.
  std::optional<int64_t> expires_in;
  std::optional<std::string> scope;
  std::optional<std::string> id_token;
};

// Why a token answer holds no token to use; `detail` is the fixed reason ("not an object",
// "missing access_token") or the JSON reader's message.
struct TokenAnswerError {
  enum class Kind { NotJson, Malformed, MissingAccessToken };
  Kind kind = Kind::Malformed;
  std::string detail;
};

// Reads a token answer (a repeated member is refused by the JSON reader; `scope` and
// `id_token` of another type count as absent).
Result<TokenAnswer, TokenAnswerError> read_token_answer(std::string_view text);

// The longest lifetime any access token is given, so that an instant computed from one
// cannot overflow: 2^32 seconds.
inline constexpr int64_t kLongestTokenLifetimeSeconds = int64_t{1} << 32;

// How long an access token is used: an unsigned `expires_in` less a minute's margin, at least
// 30 seconds and at most the longest lifetime; 59 minutes when the answer names no unsigned
// whole number of seconds.
std::chrono::seconds access_token_lifetime(std::optional<int64_t> expires_in);

}  // namespace kibo::runner
