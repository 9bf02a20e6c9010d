// The headers that carry a provider key and the protocol version a provider asks for: the one
// place where a request to a model provider gets its credentials.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/providers/provider_table.h"
#include "platform/http.h"

namespace kibo::core {

// One request header (a field of the HTTP exchange's values).
using HeaderField = platform::HeaderField;

// The Anthropic API version every Messages request names.
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

// The key in its slot: the slot's header with the prefix and the key as its value.
HeaderField key_header(const AuthSlot& slot, std::string_view key);

// The headers of a request in `style`: the key in the style's slot when one is sent, and
// "anthropic-version" on Anthropic Messages (with or without a key).
std::vector<HeaderField> provider_request_headers(ApiStyle style,
                                                  std::optional<std::string_view> key);

}  // namespace kibo::core
