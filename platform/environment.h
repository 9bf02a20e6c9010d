// The process environment itself. Only the program's start-up reads it, to build its context;
// everything else asks the context.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kibo::platform {

// The variable as set in the process environment at the time of the call, or none.
std::optional<std::string> process_variable(const char* name);

// Every "NAME=value" entry of the process environment, in its order.
std::vector<std::string> process_environment_entries();

}  // namespace kibo::platform
