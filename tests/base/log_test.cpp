#include "base/log.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/time.h"
#include "tests/support/stderr_capture.h"

namespace kibo::log {
namespace {

using test::StderrCapture;

void set_filter(const char* value) {
  if (value) {
    setenv(kFilterVariable, value, 1);
  } else {
    unsetenv(kFilterVariable);
  }
}

const time::Timestamp kAt{1769847302, 123456789};  // 2026-01-31T08:15:02.123456789Z

// Runs first in a fresh process (ctest runs every case in its own process).
TEST(Log, BeforeInitOnlyWarningsAndErrorsAreWritten) {
  setenv("NO_COLOR", "1", 1);
  time::ManualClock clock(kAt);
  time::ScopedClock scope(clock);
  StderrCapture capture;
  info("kibo_mcp::test", "not shown");
  warn("kibo_mcp::test", "shown");
  EXPECT_EQ(capture.text(), "2026-01-31T08:15:02.123456Z  WARN kibo_mcp::test: shown\n");
}

TEST(Log, FilterDirectives) {
  struct Case {
    const char* filter;  // null: unset
    Level default_level;
    Level level;
    const char* target;
    bool enabled;
  };
  const Case cases[] = {
      {nullptr, Level::Warn, Level::Warn, "runner", true},
      {nullptr, Level::Warn, Level::Info, "runner", false},
      {nullptr, Level::Info, Level::Info, "runner", true},
      {"", Level::Warn, Level::Info, "runner", false},
      {"info", Level::Warn, Level::Info, "runner", true},
      {"info", Level::Warn, Level::Debug, "runner", false},
      {"DEBUG", Level::Warn, Level::Debug, "runner", true},
      {"info,runner::watch=debug", Level::Warn, Level::Debug, "runner::watch", true},
      {"info,runner::watch=debug", Level::Warn, Level::Debug, "runner::watch::lane", true},
      {"info,runner::watch=debug", Level::Warn, Level::Debug, "runner::server", false},
      {"info,runner::watch=debug", Level::Warn, Level::Info, "runner::server", true},
      {"runner::watch=debug", Level::Info, Level::Info, "core", true},  // default kept
      {"trace,runner=warn,runner::watch=error", Level::Warn, Level::Warn, "runner::watch", false},
      {"trace,runner=warn,runner::watch=error", Level::Warn, Level::Warn, "runner::x", true},
      {"trace,runner=warn,runner::watch=error", Level::Warn, Level::Info, "runner::x", false},
      {"runner::watch=error,trace,runner=warn", Level::Warn, Level::Trace, "core", true},
      {"runner::watch", Level::Warn, Level::Trace, "runner::watch", true},
      {"off", Level::Warn, Level::Error, "runner", false},
      {"warn,core=off", Level::Warn, Level::Error, "core::sat", false},
      {" info , core = debug ", Level::Warn, Level::Debug, "core", true},
      // Invalid texts fall back to the configured default level.
      {"verbose", Level::Warn, Level::Info, "runner", false},
      {"info,runner=loud", Level::Warn, Level::Info, "runner", false},
      {"info,=debug", Level::Info, Level::Info, "runner", true},
      {"info,=debug", Level::Info, Level::Debug, "runner", false},
      {"info;debug", Level::Warn, Level::Warn, "runner", true},
  };
  for (const Case& c : cases) {
    set_filter(c.filter);
    StderrCapture quiet;  // an invalid filter logs a warning; keep it out of the test output
    init(Config{c.default_level, false});
    EXPECT_EQ(enabled(c.level, c.target), c.enabled)
        << (c.filter ? c.filter : "(unset)") << " level " << static_cast<int>(c.level) << " "
        << c.target;
  }
  set_filter(nullptr);
}

TEST(Log, InvalidFilterIsReported) {
  set_filter("info,runner=loud");
  setenv("NO_COLOR", "1", 1);
  StderrCapture capture;
  init(Config{Level::Warn, false});
  const std::string text = capture.text();
  EXPECT_NE(text.find("WARN kibo_mcp::log: ignoring invalid log filter"), std::string::npos)
      << text;
  EXPECT_NE(text.find("value=\"info,runner=loud\""), std::string::npos) << text;
  set_filter(nullptr);
}

TEST(Log, PlainTextLine) {
  set_filter("info");
  setenv("NO_COLOR", "1", 1);
  time::ManualClock clock(kAt);
  time::ScopedClock scope(clock);
  StderrCapture capture;
  init(Config{Level::Warn, false});
  warn("runner::watch", "heartbeat write failed; double-run prevention is degraded",
       {{"consecutive_failures", json::Value(3)},
        {"error", json::Value("disk \"full\"")},
        {"ok", json::Value(false)}});
  info("runner", "started");
  debug("runner", "hidden");
  error("core", "boom");
  EXPECT_EQ(capture.text(),
            "2026-01-31T08:15:02.123456Z  WARN runner::watch: heartbeat write failed; "
            "double-run prevention is degraded consecutive_failures=3 error=\"disk \\\"full\\\"\" "
            "ok=false\n"
            "2026-01-31T08:15:02.123456Z  INFO runner: started\n"
            "2026-01-31T08:15:02.123456Z ERROR core: boom\n");
  set_filter(nullptr);
}

TEST(Log, JsonLineShape) {
  set_filter(nullptr);
  time::ManualClock clock(kAt);
  time::ScopedClock scope(clock);
  StderrCapture capture;
  init(Config{Level::Info, true});
  info("kibo_mcp::watch", "mission done", {{"mission_id", json::Value("m-1")},
                                          {"status", json::Value("ok")},
                                          {"elapsed_ms", json::Value(1200)}});
  const std::string text = capture.text();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\n'), text.size() - 1);  // exactly one line
  auto parsed = json::parse(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
  const json::Object& event = parsed->as_object();
  std::vector<std::string> keys;
  for (const auto& [k, v] : event) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "target", "fields"}));
  EXPECT_EQ(*event.find("timestamp"), json::Value("2026-01-31T08:15:02.123456Z"));
  EXPECT_EQ(*event.find("level"), json::Value("INFO"));
  EXPECT_EQ(*event.find("target"), json::Value("kibo_mcp::watch"));
  const json::Value expected_fields(json::Object{{"message", json::Value("mission done")},
                                                 {"mission_id", json::Value("m-1")},
                                                 {"status", json::Value("ok")},
                                                 {"elapsed_ms", json::Value(1200)}});
  EXPECT_EQ(*event.find("fields"), expected_fields);
}

TEST(Log, ConcurrentEventsNeverInterleave) {
  set_filter(nullptr);
  StderrCapture capture;
  init(Config{Level::Info, true});
  const std::string long_text(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        info("kibo_mcp::test", long_text, {{"thread", json::Value(t)}, {"i", json::Value(i)}});
      }
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream lines(capture.text());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    auto parsed = json::parse(line);
    ASSERT_TRUE(parsed.ok()) << "line " << count;
    ++count;
  }
  EXPECT_EQ(count, 800);
}

// Colour needs a terminal: standard error goes to a pseudo-terminal here.
std::string log_on_terminal(bool no_color) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(master, 0);
  grantpt(master);
  unlockpt(master);
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  EXPECT_GE(slave, 0);
  const int saved = dup(STDERR_FILENO);
  dup2(slave, STDERR_FILENO);
  if (no_color) {
    setenv("NO_COLOR", "1", 1);
  } else {
    unsetenv("NO_COLOR");
  }
  set_filter(nullptr);
  init(Config{Level::Warn, false});
  warn("runner", "coloured?");
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string out;
  char buf[4096];
  const int flags = fcntl(master, F_GETFL);
  fcntl(master, F_SETFL, flags | O_NONBLOCK);
  for (;;) {
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(slave);
  close(master);
  return out;
}

TEST(Log, ColourOnlyOnATerminalWithoutNoColor) {
  const std::string coloured = log_on_terminal(false);
  EXPECT_NE(coloured.find("\x1b[33m"), std::string::npos) << coloured;
  EXPECT_NE(coloured.find("coloured?"), std::string::npos);
  const std::string plain = log_on_terminal(true);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos) << plain;
  EXPECT_NE(plain.find(" WARN runner: coloured?"), std::string::npos) << plain;

  unsetenv("NO_COLOR");
  StderrCapture file;  // not a terminal: no colour either
  init(Config{Level::Warn, false});
  warn("runner", "to a file");
  EXPECT_EQ(file.text().find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace kibo::log
