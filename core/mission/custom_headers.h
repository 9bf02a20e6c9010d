// The check of a mission's custom request headers, shared by the mission tools (which refuse a
// submission) and the mission runner (which refuses to run it).
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kibo::core {

// The headers a mission may add to its provider requests, in this order.
inline constexpr std::array<std::string_view, 5> kCustomHeaderAllowlist = {
    "anthropic-beta", "anthropic-version", "openai-organization", "openai-project",
    "x-request-id"};

// The accepted header name (trimmed, ASCII letters lower-cased), or why the header is refused:
// a name off the allowlist, a blank value, or a control character in the value.
Result<std::string> check_custom_headers(std::string_view name, std::string_view value);

}  // namespace kibo::core
