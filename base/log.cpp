/*
 * Filters log events by level and target prefix and writes those let through to standard error,
 * one line each, as plain text or JSON. A process-wide sink holds the settings: init() parses the
 * filter text and swaps new settings in, while event() copies what it needs under the sink's lock,
 * formats the line unlocked, then locks again to write. LastingConditions sits on top, with a set
 * of keys and a mutex of its own, and picks an event's level by whether its key is already known.
 */
#include "base/log.h"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/files.h"
#include "base/time.h"
#include "base/utf8.h"

namespace kibo::log {
namespace {

// Level numbers as filters: 0 turns a target off, 5 lets everything through.
constexpr int kOff = 0;

struct Directive {
  std::string target;  // a target prefix
  int max_level = kOff;
};

// max_level_for() takes the first directive that matches, so the order of the list decides the
// result.
struct Filter {
  int default_level = static_cast<int>(Level::Warn);
  std::vector<Directive> directives;  // longest target first
};

struct Settings {
  // Tells event() whether init() has settled `colour` or it must be worked out for each event.
  bool initialized = false;
  bool json_lines = false;
  bool colour = false;
  Filter filter;
  std::shared_ptr<const time::Clock> clock;  // none: the system clock
};

// Where every event goes: the settings in force and the lock that keeps lines whole.
struct Sink {
  std::mutex mutex;
  Settings settings;
};

// Built on first use, so code that logs during static initialization finds a ready sink.
Sink& sink() {
  static Sink instance;
  return instance;
}

// The position in kNames is the level number, so the names must follow the order of Level, with
// "off" as 0: "WARN" gives 2.
std::optional<int> parse_level(std::string_view word) {
  static constexpr std::string_view kNames[] = {"off", "error", "warn", "info", "debug", "trace"};
  for (int i = 0; i < 6; ++i) {
    if (utf8::ascii_iequals(word, kNames[i])) return i;
  }
  return std::nullopt;
}

bool is_target_name(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// "warn", "info,runner::watch=debug", "runner::watch" (a bare target lets everything through).
std::optional<Filter> parse_filter(std::string_view text, int default_level) {
  Filter f;
  f.default_level = default_level;
  size_t start = 0;
  // The bound is inclusive because `start` may equal the size, after a trailing comma or for an
  // empty text. The last piece sets `start` to size + 1, which ends the loop: "warn" has size 4,
  // so `start` becomes 5.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view piece = utf8::trim_ascii(text.substr(start, comma - start));
    start = comma + 1;
    // Skipping empty pieces makes an empty text a valid filter that holds just the default level.
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      // Level names are tried first, so a target called "debug" needs the form "debug=trace". Of
      // several bare levels the last one stands.
      if (auto level = parse_level(piece)) {
        f.default_level = *level;
      } else if (is_target_name(piece)) {
        f.directives.push_back({std::string(piece), static_cast<int>(Level::Trace)});
      } else {
        return std::nullopt;
      }
      continue;
    }
    const std::string_view target = utf8::trim_ascii(piece.substr(0, eq));
    const auto level = parse_level(utf8::trim_ascii(piece.substr(eq + 1)));
    // One bad piece refuses the whole text. The split is at the first '=', so "a=b=info" fails on
    // the level "b=info".
    if (!is_target_name(target) || !level) return std::nullopt;
    f.directives.push_back({std::string(target), *level});
  }
  // Longest prefix wins; among equal targets the later directive wins (stable sort, reversed).
  std::reverse(f.directives.begin(), f.directives.end());
  // "runner=info,runner::watch=debug" puts runner::watch (13 characters) ahead of runner (6), so
  // the narrower directive is met first. For "a=info,a=debug" the reversal puts debug first and
  // the stable sort keeps it there.
  std::stable_sort(f.directives.begin(), f.directives.end(),
                   [](const Directive& a, const Directive& b) {
                     return a.target.size() > b.target.size();
                   });
  return f;
}

int max_level_for(const Filter& f, std::string_view target) {
  for (const Directive& d : f.directives) {
    // Compares characters, not whole module names: "run" also covers "runner::watch". A target
    // shorter than the directive never matches.
    if (target.substr(0, d.target.size()) == d.target) return d.max_level;
  }
  return f.default_level;
}

// The variable from the lookup when one is given, else from the process environment.
std::optional<std::string> variable(const EnvironmentLookup& env, const char* name) {
  // A given lookup has the final word: a variable it lacks is not sought in the process
  // environment.
  if (env) return env(name);
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool colour_allowed(const EnvironmentLookup& env) {
  const std::optional<std::string> no_colour = variable(env, "NO_COLOR");
  // An empty NO_COLOR counts as unset.
  if (no_colour && !no_colour->empty()) return false;
  return isatty(STDERR_FILENO) == 1;
}

// Both tables are indexed by the Level number; levels start at 1, so entry 0 only fills the place
// of "off".
constexpr std::string_view kLevelNames[] = {"", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
constexpr std::string_view kLevelColours[] = {"", "\x1b[31m", "\x1b[33m", "\x1b[32m",
                                              "\x1b[34m", "\x1b[35m"};

std::string plain_line(Level level, std::string_view target, std::string_view message,
                       const Fields& fields, bool colour, std::string_view timestamp) {
  const auto n = static_cast<size_t>(level);
  std::string line;
  line.reserve(64 + message.size());
  if (colour) line += "\x1b[2m";
  line += timestamp;
  if (colour) line += "\x1b[0m";
  line += ' ';
  if (colour) line += kLevelColours[n];
  // Right-aligned to five characters, so that " WARN" and "ERROR" keep the targets in one column.
  line += fmt::format("{:>5}", kLevelNames[n]);
  if (colour) line += "\x1b[0m";
  line += ' ';
  if (colour) line += "\x1b[2m";
  line += utf8::to_valid_lossy(target);
  line += ':';
  if (colour) line += "\x1b[0m";
  line += ' ';
  // Messages quote outside text (feeds, mail, providers, file names): a plain line shows no
  // control character of it raw, line breaks included, so that an event is always one line.
  line += utf8::terminal_safe(message, /*keep_line_breaks=*/false);
  // Fields quote outside text too (a record's unknown member name, a server's answer): the
  // same rule, inside their JSON quoting.
  json::WriteOptions safe;
  safe.terminal_safe = true;
  for (const Field& field : fields) {
    line += ' ';
    line += field.name;
    line += '=';
    json::write_to(line, field.value, safe);
  }
  line += '\n';
  return line;
}

std::string json_line(Level level, std::string_view target, std::string_view message,
                      const Fields& fields, std::string_view timestamp) {
  json::Object body;
  body.push_back("message", json::Value(utf8::to_valid_lossy(message)));
  for (const Field& field : fields) body.set(field.name, field.value);
  json::Object event;
  event.push_back("timestamp", json::Value(timestamp));
  event.push_back("level", json::Value(kLevelNames[static_cast<size_t>(level)]));
  event.push_back("target", json::Value(utf8::to_valid_lossy(target)));
  event.push_back("fields", json::Value(std::move(body)));
  // JSON escapes line breaks inside strings and the text is compact, so the newline added below is
  // the only one in the line.
  std::string line = json::write(json::Value(std::move(event)));
  line += '\n';
  return line;
}

}  // namespace

void init(const Config& config) {
  const int default_level = static_cast<int>(config.default_level);
  const std::string raw = variable(config.environment, kFilterVariable).value_or("");
  std::optional<Filter> filter = parse_filter(raw, default_level);
  const bool invalid = !filter.has_value();
  if (invalid) filter = Filter{default_level, {}};
  Settings settings;
  settings.initialized = true;
  settings.json_lines = config.json_lines;
  // Settled once here, so later changes to NO_COLOR have no effect until the next init(). JSON
  // lines are never coloured.
  settings.colour = !config.json_lines && colour_allowed(config.environment);
  settings.filter = std::move(*filter);
  settings.clock = config.clock;
  {
    // The new settings are complete before the lock is taken, so a concurrent event sees either
    // the old set or the new one. The block must close before warn() below, because event() locks
    // the same non-recursive mutex.
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    s.settings = std::move(settings);
  }
  if (invalid) {
    // Passes through the filter just installed, so with a default level of Error this warning is
    // itself dropped.
    warn("kibo_mcp::log", "ignoring invalid log filter; using the default level",
         {{"variable", json::Value(kFilterVariable)}, {"value", json::Value(raw)}});
  }
}

void reset() {
  Sink& s = sink();
  std::lock_guard lock(s.mutex);
  s.settings = Settings{};
}

// The answer holds only for the moment of the call, as init() or reset() may change the filter
// right after; event() checks again for itself.
bool enabled(Level level, std::string_view target) {
  Sink& s = sink();
  std::lock_guard lock(s.mutex);
  // Lower numbers are more severe: with a maximum of 3 (Info), Warn (2) passes and Debug (4) does
  // not. A maximum of 0 lets nothing through.
  return static_cast<int>(level) <= max_level_for(s.settings.filter, target);
}

void event(Level level, std::string_view target, std::string_view message, const Fields& fields) {
  bool json_lines, colour;
  std::shared_ptr<const time::Clock> clock;
  Sink& s = sink();
  {
    std::lock_guard lock(s.mutex);
    if (static_cast<int>(level) > max_level_for(s.settings.filter, target)) return;
    json_lines = s.settings.json_lines;
    colour = s.settings.initialized ? s.settings.colour : colour_allowed({});
    // Sharing ownership keeps the clock alive if init() or reset() replaces the settings before
    // now() is called.
    clock = s.settings.clock;
  }
  // Time and text are made without the lock, so formatting never holds up other threads. In
  // return, lines of concurrent events may come out slightly out of timestamp order.
  const time::Timestamp now = clock ? clock->now() : time::SystemClock().now();
  const std::string timestamp =
      time::format_rfc3339(now, time::Fraction::Micros, time::UtcSuffix::Z);
  const std::string line = json_lines ? json_line(level, target, message, fields, timestamp)
                                      : plain_line(level, target, message, fields, colour, timestamp);
  std::lock_guard lock(s.mutex);
  // One write per event, so that lines of concurrent events never interleave; a failing
  // standard error has nowhere left to be reported.
  (void)files::write_all(STDERR_FILENO, line);
}

// Only the keys are copied; the new object has its own mutex, and the source is locked because
// another thread may be changing it.
LastingConditions::LastingConditions(const LastingConditions& other) {
  std::lock_guard lock(other.mu_);
  keys_ = other.keys_;
}

LastingConditions& LastingConditions::operator=(const LastingConditions& other) {
  if (this == &other) return *this;
  // Going through a local set means the two mutexes are never held together, so a = b on one
  // thread and b = a on another cannot deadlock.
  std::set<std::string, std::less<>> keys;
  {
    std::lock_guard lock(other.mu_);
    keys = other.keys_;
  }
  std::lock_guard lock(mu_);
  keys_ = std::move(keys);
  return *this;
}

void LastingConditions::report(std::string_view target, std::string_view key,
                               std::string_view message, const Fields& fields) {
  bool began = false;
  {
    std::lock_guard lock(mu_);
    // Insertion and test are one step under the lock, so of two threads that report the same new
    // key just one gets the WARN. The key is recorded even when the filter drops the event.
    began = keys_.emplace(key).second;
  }
  event(began ? Level::Warn : Level::Debug, target, message, fields);
}

bool LastingConditions::end(std::string_view target, std::string_view key,
                            std::string_view message, const Fields& fields) {
  {
    std::lock_guard lock(mu_);
    auto it = keys_.find(key);
    if (it == keys_.end()) return false;
    keys_.erase(it);
  }
  // Logged after mu_ is released, so a slow write does not block other users of the set. The
  // result is true even if the filter hides the INFO, and a later report() of this key starts
  // again with a WARN.
  event(Level::Info, target, message, fields);
  return true;
}

void LastingConditions::forget(std::string_view key) {
  std::lock_guard lock(mu_);
  // The set's transparent comparison finds a string_view without building a string; erasing by
  // iterator then avoids a second search.
  if (auto it = keys_.find(key); it != keys_.end()) keys_.erase(it);
}

void LastingConditions::keep_only(std::string_view prefix,
                                  const std::set<std::string, std::less<>>& keep) {
  std::lock_guard lock(mu_);
  for (auto it = keys_.begin(); it != keys_.end();) {
    // `keep` holds whole keys, prefix included. With keys "a:1", "a:2" and "b:1", prefix "a:" and
    // keep {"a:2"}, only "a:1" goes. An empty prefix puts the whole set in scope.
    if (it->starts_with(prefix) && keep.find(*it) == keep.end()) {
      // erase() invalidates the erased iterator, so the loop goes on from the one it returns and
      // advances by hand only when a key stays.
      it = keys_.erase(it);
    } else {
      ++it;
    }
  }
}

bool LastingConditions::lasting(std::string_view key) const {
  std::lock_guard lock(mu_);
  return keys_.find(key) != keys_.end();
}

}  // namespace kibo::log
