// Reading unsigned decimal numbers from settings, files and arguments, with the reasons the
// usual integer reader gives.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kibo::number {

// An optional '+', then decimal digits only (leading zeros allowed), at most `max`; no blanks
// (a caller whose setting is trimmed trims first). Refusals: "cannot parse integer from empty
// string", "invalid digit found in string", "number too large to fit in target type", the
// first one met reading from the left deciding. Every number the program reads from a
// setting, an option or its own files goes through it.
Result<uint64_t> parse_unsigned(std::string_view text,
                                uint64_t max = std::numeric_limits<uint64_t>::max());

}  // namespace kibo::number
