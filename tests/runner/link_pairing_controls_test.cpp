// The controls overlay refresh against a loopback HTTP server through the program's real HTTP
// client: ages of the cache and the back-off marker set to the nanosecond, the log read back.
#include "runner/link/pairing_controls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/http_client.h"
#include "program_run.h"
#include "tests/support/log_lines.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/test_context.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;

const std::string kOverlay =
    R"({"schema":"vorn.controls/1","version":"2026-12-01","kinds":["enum","int"],"controls":[)"
    R"({"id":"depth","tier":"proprietary","kind":"enum","label":"Depth"}]})";
// Its one control is a tombstone for an id named as unknown; the table expects such a document to
// be accepted and cached like any other.
const std::string kTombstoneOnly =
    R"({"schema":"vorn.controls/1","version":"2026-12-02","kinds":["enum"],"controls":[)"
    R"({"id":"noSuchControl","tier":"proprietary","kind":"enum","label":"x","tombstone":true}]})";
// Differs from both documents above, so comparing the file's text tells a kept cache from a
// replaced one.
const std::string kOldCache = R"({"schema":"vorn.controls/1","version":"old","kinds":[],"controls":[]})";

// Reads in binary so the comparison is byte for byte. A file that cannot be opened gives an empty
// string, not an error.
std::string read_overlay_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sets the file's modification time `age_secs` before now (negative: in the future).
void age(const fs::path& file, int64_t age_secs) {
  // To the nanosecond: a whole-second time set just before a second turns is already a second
  // older by the time the check reads the clock.
  timespec when{};
  // A failed ASSERT returns from this helper only; the calling test is marked failed but carries
  // on.
  ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &when), 0);
  // An age of 21600 moves the time six hours back; -3600 subtracts a negative and lands one hour
  // ahead.
  when.tv_sec -= static_cast<time_t>(age_secs);
  const timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << std::strerror(errno);
}

// One case of the refresh: the files found beforehand, the server's answer, and the expected log
// and cache. answer also sets the expected request count, one if present and none if absent.
struct OverlayRow {
  const char* name;
  std::optional<int64_t> cache_age;   // none: no cached file
  std::optional<int64_t> marker_age;  // none: no marker
  std::optional<test::CannedResponse> answer;  // none: no request expected
  std::string log;                    // "": nothing logged; else the skip text or "refreshed"
  bool cache_replaced = false;
};

class Overlay : public ::testing::Test {
 protected:
  // Routes the context's HTTP through the real curl sender, given an empty environment, so
  // requests truly reach the loopback server.
  void SetUp() override {
    ctx.http().forward_to(std::make_shared<platform::CurlHttpSender>(test::environment_of({})));
  }
  test::TestContext ctx{"kibo-overlay"};
};

TEST_F(Overlay, RefreshTable) {
  const std::string big(2 * 1024 * 1024, ' ');
  // The rows pin both time limits. A cache of 21540 s is still fresh and one of 21600 s is stale;
  // a marker of 600 s holds the request back and one of 960 s does not. Times in the future count
  // as not recent, so a clock set back cannot block refreshes. Rows about bad answers use a cache
  // of 30000 s, well past six hours, so the request is sure to be made.
  const std::vector<OverlayRow> rows = {
      {"cache 5 h 59 min old", 21540, {}, {}, ""},
      {"cache 6 h old", 21600, {}, test::CannedResponse::with_status(200, kOverlay), "refreshed", true},
      {"cache in the future", -3600, {}, test::CannedResponse::with_status(200, kOverlay), "refreshed", true},
      {"no cache", {}, {}, test::CannedResponse::with_status(200, kOverlay), "refreshed", true},
      {"attempt 10 min ago", 30000, 600, {}, "refresh attempted recently \u2014 backing off"},
      {"attempt 16 min ago", 30000, 960, test::CannedResponse::with_status(200, kOverlay), "refreshed", true},
      {"attempt in the future", 30000, -60, test::CannedResponse::with_status(200, kOverlay), "refreshed", true},
      {"404", 30000, {}, test::CannedResponse::with_status(404, "gone"), "overlay request failed: HTTP status 404"},
      {"not JSON", 30000, {}, test::CannedResponse::with_status(200, "{nope"),
       "fetched overlay was dropped whole (overlay ignored: controls document is not valid JSON: "},
      {"another schema", 30000, {},
       test::CannedResponse::with_status(200, R"({"schema":"vorn.controls/9","version":"v","kinds":[],"controls":[]})"),
       "fetched overlay was dropped whole (overlay ignored: unsupported controls schema: vorn.controls/9) "
       "\u2014 cache untouched"},
      {"tombstone only", 30000, {}, test::CannedResponse::with_status(200, kTombstoneOnly), "refreshed", true},
      {"2 MiB body", 30000, {}, test::CannedResponse::with_status(200, big), "overlay request failed: "},
      {"not UTF-8", 30000, {}, test::CannedResponse::with_status(200, "{\"a\":\"\xff\"}"),
       "overlay body decode failed: "},
  };
  for (const OverlayRow& row : rows) {
    SCOPED_TRACE(row.name);
    // A new server for each row starts the request count at zero and leaves no queued answer
    // behind.
    test::LoopbackHttpServer server;
    if (row.answer) server.enqueue(*row.answer);
    const fs::path dir = ctx.config_dir();
    // Clears the cache and marker of the previous row, which would otherwise decide this row's
    // outcome.
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path cache = controls_overlay_path(dir);
    const fs::path marker = dir / "controls.overlay.attempt";
    if (row.cache_age) {
      // The temporary stream closes at the end of this statement, so the text is flushed before
      // age() sets the time; a later write would reset it to now.
      std::ofstream(cache) << kOldCache;
      age(cache, *row.cache_age);
    }
    if (row.marker_age) {
      std::ofstream(marker) << "";
      age(marker, *row.marker_age);
    }

    // Skips are logged at DEBUG, so every level must be on before the capture, or the skip rows
    // would find no line.
    test::log_everything_as_json();
    test::StderrCapture captured;
    refresh_controls_overlay(ctx.context(), server.url("/apps/vorn-p0/controls.overlay.json"));
    const std::vector<test::LogLine> lines = test::log_lines(captured.text());

    EXPECT_EQ(server.request_count(), row.answer ? 1u : 0u);
    if (row.answer) {
      const auto requests = server.requests();
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].method, "GET");
      EXPECT_EQ(requests[0].target, "/apps/vorn-p0/controls.overlay.json");
      EXPECT_TRUE(fs::exists(marker)) << "the marker is written before the request";
      // Existence alone proves little where the row made a marker itself. One aged 960 s or -60 s
      // would fail this 60 s check, so passing shows it was written anew.
      EXPECT_TRUE(is_recent(marker, 60, *ctx.context().clock));
    }
    // Kept apart and empty by default, so a missing line, a skip and a refresh can be told from
    // one another.
    std::optional<std::string> skipped, refreshed;
    for (const auto& line : lines) {
      if (line.message == "control overlay refresh skipped") {
        EXPECT_EQ(line.level, "DEBUG");
        skipped = line.fields.find("error")->as_string();
      }
      if (line.message == "control overlay refreshed (pairing thresholds re-read on the next status)") {
        EXPECT_EQ(line.level, "INFO");
        refreshed = line.fields.find("url")->as_string();
      }
    }
    if (row.log.empty()) {
      // A fresh cache is passed over silently, unlike the back-off, which logs a skip.
      EXPECT_FALSE(skipped || refreshed);
    } else if (row.log == "refreshed") {
      EXPECT_FALSE(skipped) << *skipped;
      ASSERT_TRUE(refreshed);
      EXPECT_EQ(*refreshed, server.url("/apps/vorn-p0/controls.overlay.json"));
    } else {
      ASSERT_TRUE(skipped);
      // rfind from position 0 can match only at the start, making this a prefix test; rows may
      // leave out the tail of an error text.
      EXPECT_EQ(skipped->rfind(row.log, 0), 0u) << *skipped;
    }
    if (row.cache_replaced) {
      EXPECT_EQ(read_overlay_file(cache), row.answer->body);
    } else if (row.cache_age) {
      // After a failed fetch or a rejected document the old cache must survive unchanged.
      EXPECT_EQ(read_overlay_file(cache), kOldCache);
    } else {
      EXPECT_FALSE(fs::exists(cache));
    }
  }
}

TEST_F(Overlay, IsRecentEdges) {
  const fs::path file = ctx.root() / "f";
  EXPECT_FALSE(is_recent(file, 100, *ctx.context().clock)) << "missing";
  std::ofstream(file) << "x";
  EXPECT_TRUE(is_recent(file, 100, *ctx.context().clock));
  // One second inside the limit of 100, which leaves the check that long to run before the file
  // really turns too old.
  age(file, 99);
  EXPECT_TRUE(is_recent(file, 100, *ctx.context().clock));
  age(file, 101);
  EXPECT_FALSE(is_recent(file, 100, *ctx.context().clock));
  age(file, -5);
  EXPECT_FALSE(is_recent(file, 100, *ctx.context().clock)) << "future";
}

TEST_F(Overlay, PathAndAddress) {
  EXPECT_EQ(controls_overlay_path("/c"), fs::path("/c/controls.overlay.json"));
  const std::string built_in = controls_overlay_url(ctx.context());
  EXPECT_EQ(built_in.rfind("https://", 0), 0u);
  // Compares from "/apps/" on, so the built-in host stays unchecked; only the scheme and the path
  // are fixed here.
  EXPECT_EQ(built_in.substr(built_in.find("/apps/")), "/apps/vorn-p0/controls.overlay.json");
  // Set after the first call on the same context, so this also shows that the origin is looked up
  // on each call.
  ctx.set_env("KIBO_MCP_MAKER_ORIGIN", "http://127.0.0.1:9");
  EXPECT_EQ(controls_overlay_url(ctx.context()), "http://127.0.0.1:9/apps/vorn-p0/controls.overlay.json");
}

// The watch loop refreshes the overlay once per cycle: one `watch --once` fetches and caches
// it, the next finds the cache fresh and asks nothing.
TEST(OverlayWatch, OneCycleRefreshesTheCache) {
  test::TempDir home("kibo-overlay-watch");
  fs::create_directories(home.path() / "queue");
  test::LoopbackHttpServer site;
  // Answers any number of requests, so an unwanted second fetch would succeed and show up in the
  // count below.
  site.set_responder([](const test::ReceivedRequest&) {
    return test::CannedResponse::with_status(200, kOverlay);
  });
  // Points the separate program at the loopback site and keeps its secrets inside the temporary
  // home.
  const std::vector<std::pair<std::string, std::string>> env = {
      {"KIBO_MCP_MAKER_ORIGIN", site.url("")},
      {"KIBO_MCP_SECRET_STORE_DIR", (home.path() / "secrets").string()}};
  const std::vector<std::string> args = {"watch", "--once", "--dir", (home.path() / "queue").string()};
  const auto first = testing::run_program(args, home.path(), env);
  EXPECT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(site.request_count(), 1u);
  EXPECT_EQ(site.requests()[0].target, "/apps/vorn-p0/controls.overlay.json");
  EXPECT_EQ(read_overlay_file(home.path() / "config" / "controls.overlay.json"), kOverlay);
  // Same home and environment as the first run, so it finds the cache written moments ago, far
  // younger than six hours, and the count stays at one.
  const auto second = testing::run_program(args, home.path(), env);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(site.request_count(), 1u);
}

}  // namespace
}  // namespace kibo::runner
