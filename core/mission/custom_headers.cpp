/*
 * Checks one custom header name and value against a fixed allowlist and returns the normalised
 * name, or an error that quotes the name as it was given.
 */
#include "core/mission/custom_headers.h"

#include <algorithm>

#include "base/ident.h"
#include "base/utf8.h"

namespace kibo::core {

Result<std::string> check_custom_headers(std::string_view name, std::string_view value) {
  const std::string accepted = utf8::ascii_lower(utf8::trim(name));
  const std::string quoted = "custom header '" + std::string(name) + "'";
  // The comparison uses the trimmed, lower-cased name, so " X-Request-ID " matches x-request-id
  // and is returned in that form.
  if (std::find(kCustomHeaderAllowlist.begin(), kCustomHeaderAllowlist.end(), accepted) ==
      kCustomHeaderAllowlist.end()) {
    std::string allowed;
    for (std::string_view n : kCustomHeaderAllowlist) {
      if (!allowed.empty()) allowed += ", ";
      allowed += n;
    }
    return err(quoted + " is not allowlisted (allowed: " + allowed + ")");
  }
  if (utf8::is_blank(value)) return err(quoted + " has an empty value");
  if (ident::has_control_character(value)) {
    return err(quoted + " has an invalid value (control characters are not allowed)");
  }
  return accepted;
}

}  // namespace kibo::core
