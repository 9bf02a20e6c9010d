// The logger's JSON lines read back: level, message and fields of each line, so a test can
// check what was logged at which level without matching whole texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "tests/support/test_context.h"

namespace kibo::test {

struct LogLine {
  std::string level;    // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"
  std::string message;
  json::Value fields;   // the message and every named field
};

// Every line of `text` that is one of the logger's JSON lines, in order.
inline std::vector<LogLine> log_lines(std::string_view text) {
  std::vector<LogLine> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto parsed = json::parse(text.substr(start, end - start));
    start = end + 1;
    if (!parsed) continue;
    const json::Value* level = parsed->find("level");
    const json::Value* fields = parsed->find("fields");
    const json::Value* message = fields != nullptr ? fields->find("message") : nullptr;
    if (level == nullptr || message == nullptr) continue;
    out.push_back({level->as_string(), message->as_string(), *fields});
  }
  return out;
}

// Installs the logger writing every level as JSON lines to standard error.
inline void log_everything_as_json() {
  log::init({log::Level::Debug, true, nullptr, environment_of({})});
}

}  // namespace kibo::test
