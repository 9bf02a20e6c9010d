// Structured logging: level, target (module), message and named fields, to standard error
// as plain text or JSON lines, filtered by a directive text such as "warn,runner::watch=debug".
#pragma once

#include <memory>
#include <mutex>
#include <set>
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

// Puts the logger back as it is before init, so that what one test installed never shapes the
// lines of the next (the test programs' entry calls it before each test).
void reset();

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

// Conditions that last over many cycles of a loop (a reply that cannot be sent yet, a result
// held back, a message that cannot be fetched), each under a key of its own. A loop that runs
// every few seconds tells each condition three times at most, not hundreds of times an hour:
// a WARN when it begins, DEBUG while it lasts, an INFO when it ends.
class LastingConditions {
 public:
  LastingConditions() = default;
  LastingConditions(const LastingConditions& other);
  LastingConditions& operator=(const LastingConditions& other);

  // WARN when the key's condition is new (it is lasting from then on), DEBUG when it lasts.
  void report(std::string_view target, std::string_view key, std::string_view message,
              const Fields& fields = {});
  // INFO when the key's condition was lasting, which it no longer is; nothing otherwise.
  // True when it was lasting.
  bool end(std::string_view target, std::string_view key, std::string_view message,
           const Fields& fields = {});
  // Forgets the key without a word (its subject went away another way).
  void forget(std::string_view key);
  // Forgets every key that starts with the prefix and is not among `keep`.
  void keep_only(std::string_view prefix, const std::set<std::string, std::less<>>& keep);
  bool lasting(std::string_view key) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> keys_;
};

}  // namespace kibo::log
