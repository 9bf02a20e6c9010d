/*
 * Builds the provider-specific headers of a model request: the key, when given, goes into the slot
 * its API style names, and Anthropic requests also carry a version.
 */
#include "core/providers/request_headers.h"

namespace kibo::core {

HeaderField key_header(const AuthSlot& slot, std::string_view key) {
  return {slot.header, slot.value_prefix + std::string(key)};
}

std::vector<HeaderField> provider_request_headers(ApiStyle style,
                                                  std::optional<std::string_view> key) {
  std::vector<HeaderField> headers;
  // A present but empty key still produces a header; only an absent one leaves it out.
  if (key) headers.push_back(key_header(auth_slot_for_api_style(style), *key));
  if (style == ApiStyle::AnthropicMessages) {
    headers.push_back({"anthropic-version", std::string(kAnthropicVersion)});
  }
  return headers;
}

}  // namespace kibo::core
