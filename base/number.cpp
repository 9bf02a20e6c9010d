#include "base/number.h"

namespace kibo::number {

Result<uint64_t> parse_unsigned(std::string_view text, uint64_t max) {
  if (text.empty()) return err("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return err("invalid digit found in string");
  uint64_t value = 0;
  // Character by character, the first fault decides: a stray character before the digits
  // that no longer fit is an invalid digit, one after them leaves the number too large.
  for (char c : digits) {
    if (c < '0' || c > '9') return err("invalid digit found in string");
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // value * 10 + d <= max, without wrapping when d alone is above a small bound.
    if (d > max || value > (max - d) / 10) return err("number too large to fit in target type");
    value = value * 10 + d;
  }
  return value;
}

}  // namespace kibo::number
