/*
 * Copies entries out of the process environment, so later changes there do not touch them; a
 * variable set to nothing yields an empty string, not none.
 */
#include "platform/environment.h"

#include <cstdlib>

extern char** environ;

namespace kibo::platform {

std::optional<std::string> process_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::vector<std::string> process_environment_entries() {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  return entries;
}

}  // namespace kibo::platform
