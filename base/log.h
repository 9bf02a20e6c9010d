// Structured logging: level, target (module), message and named fields, to standard error
// as plain text or JSON lines, filtered by a directive text such as "warn,runner::watch=debug".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"
#include "base/json.h"
#include "base/time.h"

namespace kibo::log {

enum class Level : uint8_t { Error = 1, Warn, Info, Debug, Trace };

struct Field {
  std::string name;
  json::Value value;
};
using Fields = std::vector<Field>;

// The environment variable that holds the filter directives.
inline constexpr const char* kFilterVariable = "KIBO_MCP_LOG";

struct Config {
  Level default_level = Level::Warn;  // used when the filter variable is unset or invalid
  bool json_lines = false;            // JSON lines instead of plain text
  // The clock of the lines' timestamps (the program's context's); none: the system clock.
  std::shared_ptr<const time::Clock> clock;
  // Where the filter variable and NO_COLOR are read (the program's context's environment);
  // none: the process environment.
  EnvironmentLookup environment;
};

// Installs the process-wide logger (plain text honours NO_COLOR and colours only a terminal).
// Before init, events at WARN and above are written as plain text (NO_COLOR read from the
// process environment).
void init(const Config& config);

// True when an event of this level and target would be written.
bool enabled(Level level, std::string_view target);

void event(Level level, std::string_view target, std::string_view message, const Fields& fields = {});

inline void error(std::string_view target, std::string_view message, const Fields& fields = {}) {
  event(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, const Fields& fields = {}) {
  event(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, const Fields& fields = {}) {
  event(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, const Fields& fields = {}) {
  event(Level::Debug, target, message, fields);
}

}  // namespace kibo::log
