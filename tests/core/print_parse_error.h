// How GoogleTest prints a record reader's error in a failed expectation: its message, not bytes.
#pragma once

#include <ostream>

#include "core/engine/plan.h"

namespace kibo::core {

inline void PrintTo(const StructuredParseError& e, std::ostream* os) { *os << e.to_string(); }

}  // namespace kibo::core
