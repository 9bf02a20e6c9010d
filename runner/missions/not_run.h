// A mission refused before it runs: its refusal code and message, as the route and the
// mission execution steps return them.
#pragma once

#include <string>

namespace kibo::runner {

// A mission that is not run: its refusal code and message.
struct NotRun {
  std::string code;
  std::string message;
  bool operator==(const NotRun&) const = default;
};

}  // namespace kibo::runner
