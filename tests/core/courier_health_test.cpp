/*
 * Checks the courier health record, a set of counters and last-error texts kept as a JSON file.
 * The record functions read the file at the given path, change the record and write it back,
 * stamping it with the context's clock; load_courier_health reads it again for the checks. Reading
 * is lenient, so a file that cannot be used counts as a fresh record, and a failed write shows up
 * as a warning in the log. The last test has threads and a second process update one file
 * together.
 */
#include "core/courier_health/courier_health.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "tests/support/files.h"
#include "tests/support/log_lines.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/test_context.h"

namespace kibo::core {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// The exact bytes of a record in which nothing has happened: zero counters, null for texts not yet
// set, and no line feed after the brace. The lenient reading table compares against it as well, to
// show that nothing of a refused file survives.
constexpr const char* kFreshBytes =
    "{\n"
    "  \"capsule_sync_failures\": 0,\n"
    "  \"last_capsule_sync_error\": null,\n"
    "  \"consecutive_capsule_sync_failures\": 0,\n"
    "  \"first_capsule_sync_failure_at\": null,\n"
    "  \"unauthorized_dropped\": 0,\n"
    "  \"last_unauthorized_drop\": null,\n"
    "  \"unreadable_skipped\": 0,\n"
    "  \"last_unreadable_error\": null,\n"
    "  \"invalid_quarantined\": 0,\n"
    "  \"last_invalid_quarantine\": null,\n"
    "  \"updated_at\": null\n"
    "}";

// Members are initialised in the order they are declared, and both clock and path are made from t,
// so t must stay first. Moving clock changes the time that later updates write into the record.
struct Fixture {
  test::TestContext t;
  time::ManualClock& clock = t.use_manual_clock(time::Timestamp{1'767'225'600, 0});  // 2026-01-01
  fs::path path = t.root() / "courier-health.json";
  CourierHealth load() const { return load_courier_health(path); }
};

TEST(CourierHealth, TheFreshRecordIsElevenKeysInOrderWithNulls) {
  auto bytes = serialize_courier_health(CourierHealth{});
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, kFreshBytes);
}

TEST(CourierHealth, KeptMembersFollowTheElevenAndFractionsShowOnlyWhenNeeded) {
  Fixture f;
  // The unknown member comes first in this file, yet is expected after updated_at once the record
  // has been rewritten. Its value 7 must come through unchanged.
  write_file(f.path, R"({"gmail_failures":7,"unauthorized_dropped":2})");
  // The second number is the part below a second: 120'000'000 is written as .120, while a time on
  // a whole second is written with no fraction at all, as the table of update operations shows.
  f.clock.set(time::Timestamp{1'767'225'600, 120'000'000});
  record_unauthorized_drop(f.t, f.path, "m-1", "unsigned");
  const std::string text = read_file(f.path);
  EXPECT_EQ(text.substr(text.size() - 1), "}") << "no line feed after the brace";
  EXPECT_NE(text.find("\"updated_at\": \"2026-01-01T00:00:00.120+00:00\",\n  \"gmail_failures\": 7\n}"),
            std::string::npos)
      << text;
  EXPECT_EQ(f.load().unauthorized_dropped, 3u);
}

// One bad member spoils the whole file, not just itself: a row with a valid count of 4 beside a
// numeric updated_at loads as 0. The same goes for repeated keys, even when both values agree, for
// data after the object, and for a streak of 4294967296, which is 2^32.
TEST(CourierHealth, LenientReadingTable) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    uint64_t unauthorized;               // what loads
    bool kept_extra;
  } cases[] = {
      {"no file", std::nullopt, 0, false},
      {"empty object", "{}", 0, false},
      {"empty file", "", 0, false},
      {"not JSON", "{nope", 0, false},
      {"an array", "[1]", 0, false},
      {"known keys", R"({"unauthorized_dropped":4,"last_unauthorized_drop":null})", 4, false},
      {"extra key kept", R"({"unauthorized_dropped":4,"gmail":1})", 4, true},
      {"repeated key", R"({"unauthorized_dropped":4,"unauthorized_dropped":5})", 0, false},
      {"repeated capsule key", R"({"capsule_sync_failures":1,"capsule_sync_failures":1,"unauthorized_dropped":4})", 0, false},
      {"trailing data", R"({"unauthorized_dropped":4} {})", 0, false},
      {"counter as text", R"({"unauthorized_dropped":"4"})", 0, false},
      {"counter as float", R"({"unauthorized_dropped":4.0})", 0, false},
      {"negative counter", R"({"unauthorized_dropped":-1})", 0, false},
      {"text as number", R"({"unauthorized_dropped":4,"updated_at":5})", 0, false},
      {"streak beyond 32 bits", R"({"unauthorized_dropped":4,"consecutive_capsule_sync_failures":4294967296})", 0, false},
  };
  for (const Case& c : cases) {
    Fixture f;
    if (c.content) write_file(f.path, *c.content);
    const CourierHealth h = f.load();
    EXPECT_EQ(h.unauthorized_dropped, c.unauthorized) << c.name;
    EXPECT_EQ(h.other_members.find("gmail") != nullptr, c.kept_extra) << c.name;
    // A row that expects 0 expects a fresh record altogether. Comparing the bytes catches any
    // other member that might have been carried over from the refused content.
    if (c.unauthorized == 0) {
      auto bytes = serialize_courier_health(h);
      EXPECT_EQ(*bytes, kFreshBytes) << c.name;
    }
  }
}

// One table over the update operations: each row applies its events to a fresh folder and
// checks the record that results.
TEST(CourierHealth, UpdateOperationsTable) {
  using Event = std::function<void(Fixture&)>;
  // The id holds a line feed, a tab and U+0085, a control character outside ASCII. They are
  // dropped rather than replaced, so the stored text reads "abcd: unsigned".
  const Event drop = [](Fixture& f) { record_unauthorized_drop(f.t, f.path, "a\nb\tc\u0085d", "unsigned"); };
  // The last argument makes the failure count towards the streak. The clock moves on after the
  // update, so the first event in a row is stamped at second 0, the second at second 10, and so
  // on.
  const Event counted = [](Fixture& f) {
    record_capsule_sync_failure(f.t, f.path, capsule_sync_error_text("keys/openai", "EDEADLK", true), true);
    f.clock.advance(std::chrono::seconds(10));
  };
  // With false as the last argument the failure raises the total but leaves the streak and its
  // start time alone.
  const Event other = [](Fixture& f) {
    record_capsule_sync_failure(f.t, f.path, "keys/openai: denied", false);
    f.clock.advance(std::chrono::seconds(10));
  };
  const Event success = [](Fixture& f) { record_capsule_sync_success(f.t, f.path); };
  const Event unreadable = [](Fixture& f) { record_unreadable_skip(f.t, f.path, "/w/inflight/a.vornmission", "EIO"); };
  const Event invalid = [](Fixture& f) { record_invalid_quarantine(f.t, f.path, "drive p.m: generation is not 1"); };

  struct Case {
    const char* name;
    std::vector<Event> events;
    std::function<void(const CourierHealth&)> check;
  } cases[] = {
      {"first drop with no file",
       {drop},
       [](const CourierHealth& h) {
         EXPECT_EQ(h.unauthorized_dropped, 1u);
         EXPECT_EQ(h.last_unauthorized_drop, "abcd: unsigned");
         EXPECT_EQ(h.capsule_sync_failures + h.unreadable_skipped + h.invalid_quarantined, 0u);
         EXPECT_FALSE(h.last_capsule_sync_error || h.last_unreadable_error || h.last_invalid_quarantine);
         EXPECT_EQ(h.updated_at, "2026-01-01T00:00:00+00:00");
       }},
      {"four counted failures cap the streak at three",
       {counted, counted, counted, counted},
       [](const CourierHealth& h) {
         EXPECT_EQ(h.capsule_sync_failures, 4u);
         // The total goes on to 4 while the streak stops at 3. The start of the streak stays at
         // the first failure, second 0, and updated_at shows the fourth, second 30.
         EXPECT_EQ(h.consecutive_capsule_sync_failures, 3u);
         EXPECT_EQ(h.first_capsule_sync_failure_at, "2026-01-01T00:00:00+00:00");
         EXPECT_EQ(h.last_capsule_sync_error,
                   "keys/openai: EDEADLK \u2014 evicted iCloud placeholder; materialization "
                   "requested (brctl download)");
         EXPECT_EQ(h.updated_at, "2026-01-01T00:00:30+00:00");
       }},
      {"another failure neither starts nor ends the streak",
       {other, counted, other},
       [](const CourierHealth& h) {
         EXPECT_EQ(h.capsule_sync_failures, 3u);
         EXPECT_EQ(h.consecutive_capsule_sync_failures, 1u);
         // The streak starts with the second event, which ran after one step of ten seconds; the
         // failure before it does not count as its beginning.
         EXPECT_EQ(h.first_capsule_sync_failure_at, "2026-01-01T00:00:10+00:00");
         EXPECT_EQ(h.last_capsule_sync_error, "keys/openai: denied");
       }},
      {"a success ends the streak and keeps the total",
       {counted, counted, success},
       [](const CourierHealth& h) {
         EXPECT_EQ(h.capsule_sync_failures, 2u);
         EXPECT_EQ(h.consecutive_capsule_sync_failures, 0u);
         EXPECT_FALSE(h.first_capsule_sync_failure_at);
         // Two failures moved the clock to second 20, which is when the success wrote the record.
         EXPECT_EQ(h.updated_at, "2026-01-01T00:00:20+00:00");
       }},
      {"unreadable and invalid",
       {unreadable, invalid, invalid},
       [](const CourierHealth& h) {
         EXPECT_EQ(h.unreadable_skipped, 1u);
         EXPECT_EQ(h.last_unreadable_error, "/w/inflight/a.vornmission: EIO");
         EXPECT_EQ(h.invalid_quarantined, 2u);
         EXPECT_EQ(h.last_invalid_quarantine, "drive p.m: generation is not 1");
       }},
  };
  for (const Case& c : cases) {
    // The checks run inside lambdas that do not know their row, so the trace adds its name to a
    // failure.
    SCOPED_TRACE(c.name);
    Fixture f;
    for (const Event& e : c.events) e(f);
    c.check(f.load());
  }
}

TEST(CourierHealth, ASuccessWithoutAStreakWritesNothing) {
  Fixture f;
  record_capsule_sync_success(f.t, f.path);
  EXPECT_FALSE(fs::exists(f.path));
  // This failure creates the file without starting a streak, so the success below has nothing to
  // end.
  record_capsule_sync_failure(f.t, f.path, "x: denied", false);
  const std::string before = read_file(f.path);
  // The clock moves so that a rewrite would show: updated_at would differ even if the counters
  // stayed the same.
  f.clock.advance(std::chrono::seconds(5));
  record_capsule_sync_success(f.t, f.path);
  EXPECT_EQ(read_file(f.path), before);
}

TEST(CourierHealth, ABrokenFileIsReplacedCountingFromZero) {
  Fixture f;
  // The text is cut off after a comma and cannot be parsed, so its 9 is lost and the update starts
  // from a fresh record.
  write_file(f.path, R"({"unauthorized_dropped":9,)");
  record_invalid_quarantine(f.t, f.path, "a: b");
  const CourierHealth h = f.load();
  EXPECT_EQ(h.invalid_quarantined, 1u);
  EXPECT_EQ(h.unauthorized_dropped, 0u);
}

TEST(CourierHealth, FailuresAreWarningsOnly) {
  test::log_everything_as_json();
  Fixture f;
  // The configuration folder is a plain file: nothing can be locked or written beneath it.
  write_file(f.t.root() / "blocked", "x");
  const fs::path path = f.t.root() / "blocked" / "courier-health.json";
  {
    // The capture lives in a block of its own, so it has ended before the next one begins.
    test::StderrCapture capture;
    record_unauthorized_drop(f.t, path, "m", "r");
    record_unreadable_skip(f.t, path, "a", "b");
    size_t degraded = 0;
    for (const auto& l : test::log_lines(capture.text())) {
      if (l.level == "WARN" &&
          l.message.starts_with("courier-health write to " + path.string() + " failed (") &&
          l.message.ends_with("); counters degraded")) {
        ++degraded;
      }
    }
    // Each of the two updates gives its own warning, and both calls return normally although
    // nothing could be written.
    EXPECT_EQ(degraded, 2u) << capture.text();
  }
  {
    // A kept member that shadows one of the eleven cannot be rendered: the file stays.
    write_file(f.path, "{}");
    CourierHealth broken;
    broken.other_members.push_back("updated_at", json::Value(1));
    test::StderrCapture capture;
    write_courier_health(f.t, f.path, broken);
    const auto lines = test::log_lines(capture.text());
    // Exactly one line is expected: once rendering has failed, no write is tried that could add a
    // second warning.
    ASSERT_EQ(lines.size(), 1u) << capture.text();
    EXPECT_EQ(lines[0].level, "WARN");
    EXPECT_TRUE(lines[0].message.starts_with("courier-health serialize failed: ")) << lines[0].message;
    EXPECT_EQ(read_file(f.path), "{}");
  }
}

// Threads of this process and a second process count at once: every increment is kept.
TEST(CourierHealth, ConcurrentUpdatesKeepEveryIncrement) {
  test::TestContext t;
  const fs::path path = t.root() / "courier-health.json";
  constexpr int kThreads = 4, kEach = 40;
  // The fork comes before the test starts its threads. A forked child has just the thread that
  // called fork, so a lock held by another thread at that moment would stay locked in it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child works on the same file and leaves through _exit, which runs no destructors or exit
  // handlers. Its copy of the context is therefore not torn down while the parent still uses the
  // folder, and it does not go on into the checks.
  if (child == 0) {
    for (int i = 0; i < kEach; ++i) record_unreadable_skip(t, path, "child", "x");
    ::_exit(0);
  }
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) record_unauthorized_drop(t, path, "m", "r");
    });
  }
  // The threads are joined here and the child is waited for below before the file is read, so the
  // totals are final: 4 times 40 is 160 drops, and the child adds 40 skips.
  for (auto& th : threads) th.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const CourierHealth h = load_courier_health(path);
  EXPECT_EQ(h.unauthorized_dropped, static_cast<uint64_t>(kThreads * kEach));
  EXPECT_EQ(h.unreadable_skipped, static_cast<uint64_t>(kEach));
}

}  // namespace
}  // namespace kibo::core
