// How code below the program's context reads environment variables: a lookup handed to it, so
// that only the context touches the process environment and tests can supply their own values.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kibo {

// Reads one variable: its bytes as set, or none when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

}  // namespace kibo
