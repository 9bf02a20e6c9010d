/*
 * Checks what the process-wide logger writes to standard error: which events pass the filter, how
 * plain and JSON lines look, and when colour appears. Most tests build a Config from a made-up
 * environment, pass it to init, log a few events and compare the captured text. Standard error is
 * redirected before init, because init itself logs a warning when the filter is invalid. Each init
 * replaces the settings of the one before, so a test must call it again whenever the environment
 * or the output changes. Where the stamp must be known, a manual clock stands still at kAt.
 */
#include "base/log.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/time.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/test_context.h"

namespace kibo::log {
namespace {

using test::StderrCapture;

// The environment the logger reads: the filter variable (null: unset) and NO_COLOR.
EnvironmentLookup log_environment(const char* filter, bool no_color = false) {
  std::map<std::string, std::string> values;
  // A null filter leaves the variable out, while "" stores it as set but empty; the filter table
  // has rows for both.
  if (filter != nullptr) values[kFilterVariable] = filter;
  if (no_color) values["NO_COLOR"] = "1";
  return test::environment_of(std::move(values));
}

// A logger configuration over that environment and a clock (none: the system clock).
Config config_of(Level default_level, bool json_lines, EnvironmentLookup env,
                 std::shared_ptr<const time::Clock> clock = nullptr) {
  Config config;
  config.default_level = default_level;
  config.json_lines = json_lines;
  config.clock = std::move(clock);
  config.environment = std::move(env);
  return config;
}

// The digits after the sixth make cutting and rounding differ: a plain line must show .123456,
// where rounding would show .123457.
const time::Timestamp kAt{1769847302, 123456789};  // 2026-01-31T08:15:02.123456789Z

// The test entry puts the logger back before each test. Before init the line is plain (standard
// error is a file here) and stamped by the system clock.
TEST(Log, BeforeInitOnlyWarningsAndErrorsAreWritten) {
  const time::SystemClock system;
  StderrCapture capture;
  // The two readings bracket the warning, so its stamp can be checked without knowing the exact
  // time.
  const time::Timestamp before = system.now();
  info("kibo_mcp::test", "not shown");
  warn("kibo_mcp::test", "shown");
  const time::Timestamp after = system.now();
  const std::string text = capture.text();
  const std::string suffix = "  WARN kibo_mcp::test: shown\n";
  // A stamp such as 2026-01-31T08:15:02.123456Z has 27 characters: 19 up to the seconds, the
  // point, six digits and the Z. The exact size also shows that the info event left nothing
  // behind.
  ASSERT_EQ(text.size(), 27 + suffix.size()) << text;
  EXPECT_EQ(text.substr(27), suffix);
  auto stamp = time::parse_rfc3339(text.substr(0, 27));
  ASSERT_TRUE(stamp.ok()) << text;
  // Formatting the parsed stamp again must give the same text, which pins the form to six digits
  // and a Z.
  EXPECT_EQ(text.substr(0, 27), time::format_rfc3339(*stamp, time::Fraction::Micros));
  // The line keeps whole microseconds.
  EXPECT_LE((time::Timestamp{before.seconds, before.nanos / 1000 * 1000}), *stamp);
  // The lower bound is cut to microseconds first, 123456789 to 123456000, since a stamp from the
  // same microsecond could otherwise compare as earlier. Cutting only lowers the stamp, so the
  // upper bound needs no such step.
  EXPECT_LE(*stamp, after);
}

TEST(Log, FilterDirectives) {
  // One row sets a filter and a default level, then asks whether an event of the given level and
  // target would be written.
  struct Case {
    const char* filter;  // null: unset
    Level default_level;
    Level level;
    const char* target;
    bool enabled;
  };
  // The most specific matching target wins, whatever the order of the directives. With
  // "info,runner::watch=debug", runner::watch::lane inherits debug, while runner::server falls
  // back to info. A target without a level lets everything through, down to trace. One bad
  // directive discards the whole text: "info,runner=loud" with default Warn hides Info, although
  // "info" alone would show it.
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
    StderrCapture quiet;  // an invalid filter logs a warning; keep it out of the test output
    init(config_of(c.default_level, false, log_environment(c.filter)));
    EXPECT_EQ(enabled(c.level, c.target), c.enabled)
        << (c.filter ? c.filter : "(unset)") << " level " << static_cast<int>(c.level) << " "
        << c.target;
  }
}

TEST(Log, InvalidFilterIsReported) {
  StderrCapture capture;
  // The rejected filter leaves the default level Warn in force, which is enough for the logger's
  // own warning to pass.
  init(config_of(Level::Warn, false, log_environment("info,runner=loud", true)));
  const std::string text = capture.text();
  EXPECT_NE(text.find("WARN kibo_mcp::log: ignoring invalid log filter"), std::string::npos)
      << text;
  EXPECT_NE(text.find("value=\"info,runner=loud\""), std::string::npos) << text;
}

TEST(Log, PlainTextLine) {
  StderrCapture capture;
  // With the clock standing still, the lines below share one stamp and the whole output can be
  // compared exactly.
  init(config_of(Level::Warn, false, log_environment("info", true),
                 std::make_shared<time::ManualClock>(kAt)));
  // The three fields cover the value forms: numbers and booleans stand bare, strings are quoted
  // with inner quotes escaped.
  warn("runner::watch", "heartbeat write failed; double-run prevention is degraded",
       {{"consecutive_failures", json::Value(3)},
        {"error", json::Value("disk \"full\"")},
        {"ok", json::Value(false)}});
  info("runner", "started");
  debug("runner", "hidden");
  error("core", "boom");
  // The level is padded on the left to five characters, so WARN and INFO get an extra space and
  // ERROR does not. Comparing the whole text also proves that the debug event is missing.
  EXPECT_EQ(capture.text(),
            "2026-01-31T08:15:02.123456Z  WARN runner::watch: heartbeat write failed; "
            "double-run prevention is degraded consecutive_failures=3 error=\"disk \\\"full\\\"\" "
            "ok=false\n"
            "2026-01-31T08:15:02.123456Z  INFO runner: started\n"
            "2026-01-31T08:15:02.123456Z ERROR core: boom\n");
}

// A message quoting outside text shows its control characters escaped in a plain line.
TEST(Log, PlainTextLineEscapesControlCharacters) {
  StderrCapture capture;
  init(config_of(Level::Warn, false, log_environment("info", true),
                 std::make_shared<time::ManualClock>(kAt)));
  warn("runner::news", "feed title \x1b]0;owned\x07 read");
  EXPECT_EQ(capture.text(),
            "2026-01-31T08:15:02.123456Z  WARN runner::news: feed title \\u{1b}]0;owned\\u{7} "
            "read\n");
}

// The message and every field of a plain line follow the terminal rule: a C1 control, a
// right-to-left override, a zero-width space and an invalid byte never reach the terminal raw.
TEST(Log, PlainTextLineShowsOutsideTextByTheTerminalRule) {
  StderrCapture capture;
  init(config_of(Level::Warn, false, log_environment("info", true),
                 std::make_shared<time::ManualClock>(kAt)));
  // The literal is split because a hex escape takes in every hex digit that follows: "\x9B"
  // directly before "2Jb" would be read as \x9B2.
  const std::string outside = "a\xC2\x9B" "2Jb\xE2\x80\xAE" "c\xE2\x80\x8B" "d\xFF";
  warn("kibo_mcp::mac_link", "unknown member " + outside,
       {{"field", json::Value(outside)}, {"list", json::Value(json::Array{json::Value(outside)})}});
  EXPECT_EQ(capture.text(),
            "2026-01-31T08:15:02.123456Z  WARN kibo_mcp::mac_link: unknown member "
            "a\\u{9b}2Jb\\u{202e}c\\u{200b}d\\x{ff} "
            "field=\"a\\u009b2Jb\\u202ec\\u200bd\\ufffd\" "
            "list=[\"a\\u009b2Jb\\u202ec\\u200bd\\ufffd\"]\n");
}

TEST(Log, JsonLineShape) {
  StderrCapture capture;
  // No filter is set, so the default level Info is what lets this event through.
  init(config_of(Level::Info, true, log_environment(nullptr),
                 std::make_shared<time::ManualClock>(kAt)));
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
  // Compared as a vector, so the order of the keys counts as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "target", "fields"}));
  EXPECT_EQ(*event.find("timestamp"), json::Value("2026-01-31T08:15:02.123456Z"));
  EXPECT_EQ(*event.find("level"), json::Value("INFO"));
  EXPECT_EQ(*event.find("target"), json::Value("kibo_mcp::watch"));
  // The message travels inside "fields" together with the caller's own values, which keep their
  // JSON types: 1200 stays a number.
  const json::Value expected_fields(json::Object{{"message", json::Value("mission done")},
                                                 {"mission_id", json::Value("m-1")},
                                                 {"status", json::Value("ok")},
                                                 {"elapsed_ms", json::Value(1200)}});
  EXPECT_EQ(*event.find("fields"), expected_fields);
}

TEST(Log, ConcurrentEventsNeverInterleave) {
  StderrCapture capture;
  init(config_of(Level::Info, true, log_environment(nullptr)));
  // Long lines make it more likely that a line written in several pieces gets mixed with another
  // thread's.
  const std::string long_text(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop changes it while threads start; the text captured by reference
    // outlives them through the joins below.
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
  // Mixed lines fail to parse above, while lost ones show here: 8 threads with 100 events each
  // make 800.
  EXPECT_EQ(count, 800);
}

// Colour needs a terminal: standard error goes to a pseudo-terminal here.
std::string log_on_terminal(bool no_color) {
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(master, 0);
  // Access must be granted and the pair unlocked before the slave side can be opened.
  grantpt(master);
  unlockpt(master);
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  EXPECT_GE(slave, 0);
  const int saved = dup(STDERR_FILENO);
  // Standard error must be the terminal before init and the warning, so that the logger meets a
  // terminal throughout.
  dup2(slave, STDERR_FILENO);
  init(config_of(Level::Warn, false, log_environment(nullptr, no_color)));
  warn("runner", "coloured?");
  // Put back before the output is examined, so that later messages reach the real standard error.
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string out;
  char buf[4096];
  const int flags = fcntl(master, F_GETFL);
  // The slave is still open, so a blocking read would wait forever once the line is drained.
  // Non-blocking, it fails instead and ends the loop.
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
  // The escape sequence that switches the foreground to yellow, used for the WARN level.
  EXPECT_NE(coloured.find("\x1b[33m"), std::string::npos) << coloured;
  EXPECT_NE(coloured.find("coloured?"), std::string::npos);
  const std::string plain = log_on_terminal(true);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos) << plain;
  // Found as one unbroken piece, so no colour code sits between the level, the target and the
  // message.
  EXPECT_NE(plain.find(" WARN runner: coloured?"), std::string::npos) << plain;

  StderrCapture file;  // not a terminal: no colour either
  // NO_COLOR is unset here, which leaves the file behind standard error as the only reason for
  // plain text. The call also replaces the settings left by log_on_terminal.
  init(config_of(Level::Warn, false, log_environment(nullptr)));
  warn("runner", "to a file");
  EXPECT_EQ(file.text().find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace kibo::log
