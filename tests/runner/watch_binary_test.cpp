// The built `kibo-mcp watch` as a background process: SIGTERM in the nap and during a slow
// mission (the loopback model route answers late), SIGTERM under --once, a second daemon on
// the same folder, the choice of the mission source, the addressed lane of the iCloud folder,
// the watch.json bookmark, and a GitHub repository served by the loopback contents fake.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "base/utf8.h"
#include "core/courier_health/courier_health.h"
#include "core/mission/mission.h"
#include "platform/http_client.h"
#include "program_run.h"
#include "pty_session.h"
#include "tests/runner/coding_support.h"
#include "tests/support/fake_provider.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/processes.h"
#include "tests/support/script_peer.h"

namespace kibo::runner {
namespace {
namespace fs = std::filesystem;
namespace rt = kibo::runner::testing;
using WatchEnv = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kWatchProse =
    "Solar battery storage on a small farm rides through grid outages when the battery holds "
    "two days of load; storage cost is the main risk.";

// Waits for the runner; its steps here are quick, so a stuck one fails sooner.
bool wait_until_within(const std::function<bool()>& done, int seconds = 30) {
  return kibo::test::wait_until(done, seconds);
}

std::string watch_file_or_empty(const fs::path& p) {
  return fs::exists(p) ? rt::read_file(p) : std::string();
}

// One home with a configuration folder, a queue folder and the loopback model route.
struct WatchHome {
  rt::TempDir home{"kibo-watch-bin"};
  fs::path queue = home.path() / "queue";
  fs::path config = home.path() / "config";
  fs::path logs = home.path() / "logs";
  test::LoopbackHttpServer route;
  std::chrono::milliseconds route_delay{0};

  WatchHome() {
    fs::create_directories(queue);
    route.set_responder([this](const test::ReceivedRequest& request) {
      test::CannedResponse r =
          test::hosted_route_responder("tok-route", std::string(kWatchProse))(request);
      r.delay = route_delay;
      return r;
    });
  }
  WatchEnv env(WatchEnv more = {}) const {
    WatchEnv e = {{"KIBO_SARNOVEL_BACKEND_URL", route.url("")}, {"KIBO_SARNOVEL_TOKEN", "tok-route"}};
    for (auto& kv : more) e.push_back(std::move(kv));
    return e;
  }
  process::Command command(const std::vector<std::string>& args, const WatchEnv& more = {}) const {
    process::Command c = rt::program_command(args, home.path(), env(more));
    for (const char* v : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "OPENROUTER_API_KEY",
                          "KIBO_GITHUB_TOKEN", "KIBO_GMAIL_TOKEN", "KIBO_GMAIL_REFRESH_TOKEN",
                          "GOOGLE_CLIENT_ID", "GOOGLE_CLIENT_SECRET", "KIBO_IMAP_HOST",
                          "KIBO_SMTP_HOST", "KIBO_MAIL_USER", "KIBO_MAIL_PASS",
                          "KIBO_MAIL_FROM", "KIBO_MCP_TOOL_DIR"}) {
      c.env_remove.push_back(v);
    }
    return c;
  }
  rt::ProgramRun run(const std::vector<std::string>& args, const WatchEnv& more = {}) const {
    return rt::finish_run(command(args, more));
  }
  void drop(const fs::path& folder, const std::string& id) const {
    core::MissionEnvelope m = rt::research_mission(id);
    m.spec.provider = "openai";
    rt::write_file(folder / (id + ".vornmission"), core::serialize_mission_envelope(m));
  }
  std::string beat(const fs::path& folder) const {
    return watch_file_or_empty(folder / "runner-liveness.json");
  }
};

// kibo-mcp started in the background, its standard error kept in a file.
struct Daemon {
  process::StartedChild child;
  fs::path err_file;

  Daemon(const WatchHome& h, const std::vector<std::string>& args, const WatchEnv& more = {}) {
    err_file = h.home.path() / ("daemon-" + std::to_string(::getpid()) + "-" +
                                std::to_string(counter()++) + ".err");
    process::Command c = h.command(args, more);
    c.args.insert(c.args.begin(), {"-c", "exec \"$0\" \"$@\" 2>\"$KIBO_TEST_STDERR\"", c.program});
    c.program = "/bin/sh";
    c.env_set.push_back({"KIBO_TEST_STDERR", err_file.string()});
    c.stdout_mode = process::Output::Null;
    c.stderr_mode = process::Output::Null;
    c.timeout.reset();
    auto started = test::process_runner().start(c);
    EXPECT_TRUE(started.ok());
    if (started) child = std::move(*started);
  }
  static int& counter() {
    static int n = 0;
    return n;
  }
  bool running() const {
    auto ended = child.has_exited();
    return ended && !*ended;
  }
  void signal(int sig) const { ::kill(child.pid(), sig); }
  // Waits for the end (killing it after 60 s) and gives how it ended.
  process::ExitStatus finish() {
    if (!wait_until_within([&] { return !running(); }, 60)) child.kill_group();
    return child.reap();
  }
  std::string err() const { return watch_file_or_empty(err_file); }
};

TEST(WatchBinary, SigtermWhileNappingStopsCleanly) {
  WatchHome h;
  Daemon d(h, {"watch", "--dir", h.queue.string(), "--interval", "30"});
  ASSERT_TRUE(wait_until_within([&] { return h.beat(h.queue).find("idle") != std::string::npos; }))
      << d.err();
  d.signal(SIGTERM);
  const process::ExitStatus status = d.finish();
  EXPECT_EQ(status.code, 0) << status.to_string() << d.err();
  EXPECT_NE(h.beat(h.queue).find("\"state\": \"stopped\""), std::string::npos);
  EXPECT_NE(d.err().find("stop requested — leaving the watch loop during the poll nap"),
            std::string::npos)
      << d.err();
  EXPECT_EQ(d.err().find("grace_secs"), std::string::npos) << "left without the grace";
}

TEST(WatchBinary, SigtermDuringASlowMissionStopsWithinTheGrace) {
  WatchHome h;
  h.route_delay = std::chrono::seconds(120);
  h.drop(h.queue, "m-slow");
  Daemon d(h, {"watch", "--dir", h.queue.string(), "--interval", "1"});
  ASSERT_TRUE(wait_until_within([&] { return h.route.request_count() > 0; })) << d.err();
  ASSERT_TRUE(wait_until_within([&] { return h.beat(h.queue).find("executing") != std::string::npos; }));
  d.signal(SIGTERM);
  // The stopped beat is on disk while the mission still runs.
  ASSERT_TRUE(wait_until_within([&] { return h.beat(h.queue).find("stopped") != std::string::npos; }, 5));
  EXPECT_TRUE(d.running());
  const process::ExitStatus status = d.finish();
  EXPECT_EQ(status.code, 0) << status.to_string() << d.err();
  const std::string err = d.err();
  EXPECT_NE(err.find("stop requested but the watch loop is still busy — exiting now so Quit "
                     "means stop grace_secs=8"),
            std::string::npos)
      << err;
  EXPECT_NE(h.beat(h.queue).find("\"state\": \"stopped\""), std::string::npos);
  EXPECT_FALSE(fs::exists(h.queue / "m-slow.result.json"));
}

TEST(WatchBinary, SigtermUnderOnceKeepsItsDefaultEffect) {
  WatchHome h;
  h.route_delay = std::chrono::seconds(120);
  h.drop(h.queue, "m-once");
  Daemon d(h, {"watch", "--once", "--dir", h.queue.string()});
  ASSERT_TRUE(wait_until_within([&] { return h.route.request_count() > 0; })) << d.err();
  d.signal(SIGTERM);
  const process::ExitStatus status = d.finish();
  EXPECT_EQ(status.signal, SIGTERM) << status.to_string();
  EXPECT_EQ(h.beat(h.queue).find("stopped"), std::string::npos);
}

TEST(WatchBinary, ASecondDaemonIsRefusedAndOnceRunsBesideIt) {
  WatchHome h;
  Daemon d(h, {"watch", "--dir", h.queue.string(), "--interval", "30"});
  ASSERT_TRUE(wait_until_within([&] { return fs::exists(h.config / "runner.heartbeat"); })) << d.err();
  const rt::ProgramRun second = h.run({"watch", "--dir", h.queue.string()});
  EXPECT_EQ(second.status, 1);
  const std::string refusal = "another kibo-mcp watch daemon already polls this folder target (";
  EXPECT_NE(second.err.find("error: " + refusal), std::string::npos) << second.err;
  EXPECT_NE(second.err.find("— refusing to start a second instance (#472). Stop the other daemon "
                            "(or the background service: `kibo-mcp stop`) first; `watch --once` "
                            "stays allowed beside a live daemon."),
            std::string::npos)
      << second.err;
  EXPECT_NE(watch_file_or_empty(h.logs / "daemon-errors.log").find("exit 1: " + refusal),
            std::string::npos);

  h.drop(h.queue, "m-beside");
  const rt::ProgramRun once = h.run({"watch", "--once", "--dir", h.queue.string()});
  EXPECT_EQ(once.status, 0) << once.err;
  d.signal(SIGTERM);
  EXPECT_EQ(d.finish().code, 0);
  EXPECT_TRUE(fs::exists(h.queue / "m-beside.result.json"));
}

// Mission files whose names carry line breaks, bidirectional and zero-width characters and C1
// controls, in a queue folder whose name carries them too, or invalid bytes (a file name that
// is not UTF-8 is never taken), met by `watch --once` with its log on a terminal: the names show
// escaped, no character of them reaches the terminal raw, and every event is one line (the
// forged line a name carries never stands alone).
TEST(WatchBinary, HostileMissionNamesStayOneEscapedLogLine) {
  struct Case {
    std::string label;
    std::string piece;  // in the folder's name, and around the forged line in the file's
    std::string shown;  // how the log's messages write it
  };
  const std::vector<Case> cases = {
      {"line feed", "\n", "\\u{a}"},
      {"carriage return", "\r", "\\u{d}"},
      {"right-to-left override", "\xE2\x80\xAE", "\\u{202e}"},
      {"zero width space", "\xE2\x80\x8B", "\\u{200b}"},
      {"C1 control sequence introducer", "\xC2\x9B", "\\u{9b}"},
      {"invalid UTF-8", "\xFF\xFE", "\\x{ff}\\x{fe}"},
  };
  const std::string forged =
      "2026-01-01T00:00:00Z  INFO kibo_mcp::watch: mission from your phone completed OK";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WatchHome h;
    // Arguments must be UTF-8: a folder name that is not comes in as the home folder, whose
    // iCloud missions folder is the default queue.
    const bool valid = utf8::is_valid(c.piece);
    const std::string folder = (valid ? "q" : "h") + c.piece;
    const fs::path home = valid ? h.home.path() : h.home.path() / folder;
    const fs::path queue = valid ? home / folder
                                 : home / "Library" / "Mobile Documents" /
                                       "iCloud~net~zentrak~vornp0" / "Documents" / "VornMissions";
    std::vector<std::string> args = {"watch", "--once"};
    if (valid) args.insert(args.end(), {"--dir", queue.string()});
    fs::create_directories(queue);
    const std::string name = valid ? "zz" + c.piece + forged + c.piece : "zz-plain";
    const fs::path mission = queue / (name + ".vornmission");
    rt::write_file(mission, "{ not a mission");
    // Written long ago: the runner takes it as settled and quarantines it at once.
    fs::last_write_time(mission, fs::file_time_type::clock::now() - std::chrono::hours(1));
    rt::PtySession pty(rt::PtySession::program(args, home, h.env()));
    pty.finish();
    const std::string& screen = pty.screen();
    const size_t quarantined = screen.find("quarantining invalid mission ");
    ASSERT_NE(quarantined, std::string::npos) << screen;
    const std::string line = screen.substr(quarantined, screen.find("\r\n", quarantined) - quarantined);
    EXPECT_NE(line.find("/" + folder.substr(0, 1) + c.shown + "/"), std::string::npos) << line;
    if (valid) EXPECT_NE(line.find("zz" + c.shown + forged + c.shown), std::string::npos) << line;
    // The terminal turns each line feed into CR LF: any other CR, and every other piece, would
    // be the names' own.
    for (size_t at = screen.find('\r'); at != std::string::npos; at = screen.find('\r', at + 1)) {
      EXPECT_EQ(screen.substr(at, 2), "\r\n") << screen;
    }
    if (c.piece != "\n" && c.piece != "\r") {
      EXPECT_EQ(screen.find(c.piece), std::string::npos) << screen;
    }
    for (size_t start = 0; start < screen.size();) {
      size_t end = screen.find("\r\n", start);
      if (end == std::string::npos) end = screen.size();
      EXPECT_FALSE(screen.substr(start, end - start).starts_with(forged)) << screen;
      start = end + 2;
    }
  }
}

TEST(WatchBinary, TheMissionSourceInOrder) {
  WatchHome h;
  struct Case {
    std::vector<std::string> args;
    WatchEnv env;
    std::string error;  // the message after "error: "
  };
  const std::vector<Case> cases = {
      {{"--github", "o/r", "--mail", "is:unread", "--imap", "INBOX"},
       {{"KIBO_GMAIL_TOKEN", "g"}, {"KIBO_IMAP_HOST", "imap"}},
       "set KIBO_GITHUB_TOKEN to use the github courier"},
      {{"--mail", "is:unread", "--imap", "INBOX"},
       {{"KIBO_GMAIL_REFRESH_TOKEN", "r"}, {"KIBO_GMAIL_TOKEN", "g"}},
       "set GOOGLE_CLIENT_ID to use Gmail OAuth refresh"},
      {{"--mail", "is:unread"},
       {{"KIBO_GMAIL_REFRESH_TOKEN", "r"}, {"GOOGLE_CLIENT_ID", "id"}},
       "set GOOGLE_CLIENT_SECRET to use Gmail OAuth refresh"},
      {{"--mail", "is:unread"},
       {},
       "set KIBO_GMAIL_REFRESH_TOKEN (+ GOOGLE_CLIENT_ID/GOOGLE_CLIENT_SECRET) for auto-refresh, "
       "or KIBO_GMAIL_TOKEN for a fixed access token"},
      {{"--mail", "is:unread", "--once"},
       {{"KIBO_GMAIL_TOKEN", ""}, {"KIBO_MCP_TEST_GMAIL_BASE", "http://127.0.0.1:9/gmail/v1/users/me"}},
       "gmail GET failed: "},
      {{"--imap", "INBOX", "--once"},
       {{"KIBO_IMAP_HOST", "imap.example"}, {"KIBO_IMAP_PORT", " 993"}},
       "set KIBO_SMTP_HOST to use the IMAP/SMTP mail courier"},
      {{"--imap", "INBOX", "--once"},
       {{"KIBO_IMAP_HOST", "127.0.0.1"}, {"KIBO_SMTP_HOST", "smtp.example"},
        {"KIBO_MAIL_USER", "me"}, {"KIBO_MAIL_PASS", ""}, {"KIBO_MAIL_FROM", "me@example"},
        {"KIBO_IMAP_PORT", "9"}},
       "imap connect: "},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"watch"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    fs::remove(h.logs / "daemon-errors.log");
    const rt::ProgramRun r = h.run(args, c.env);
    EXPECT_EQ(r.status, 1) << c.error;
    // A text ending in a space is the start of a cause that names the transport's own words.
    const std::string shown = c.error.back() == ' ' ? "error: " + c.error : "error: " + c.error + "\n";
    EXPECT_NE(r.err.find(shown), std::string::npos) << r.err;
    EXPECT_NE(watch_file_or_empty(h.logs / "daemon-errors.log").find("exit 1: " + c.error),
              std::string::npos)
        << c.error;
  }
}

TEST(WatchBinary, TheICloudFolderTakesTheAddressedLaneButNotThroughALink) {
  WatchHome h;
  const fs::path icloud = h.home.path() / "Library" / "Mobile Documents" /
                          "iCloud~net~zentrak~vornp0" / "Documents" / "VornMissions";
  fs::create_directories(icloud);
  const fs::path link = h.home.path() / "linked-missions";
  fs::create_directory_symlink(icloud, link);

  // Addressed lane: a mission without a target pairing is dropped without reply.
  h.drop(icloud, "m-addressed");
  rt::ProgramRun r = h.run({"watch", "--once", "--dir", icloud.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(icloud / "failed" / "m-addressed.vornmission"));
  EXPECT_FALSE(fs::exists(icloud / "m-addressed.result.json"));
  EXPECT_EQ(core::load_courier_health(h.config / "courier-health.json").unauthorized_dropped, 1u);

  // The same folder through a link is a plain folder: the unsigned lane runs the mission.
  h.drop(icloud, "m-unsigned");
  r = h.run({"watch", "--once", "--dir", link.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(icloud / "m-unsigned.result.json")) << r.err;
  // One outcome line for the mission that ran.
  const std::string outcomes = watch_file_or_empty(h.config / "outcomes.jsonl");
  EXPECT_NE(outcomes.find("{\"trace_id\":\"m-unsigned\",\"app_id\":\"vorn\""), std::string::npos)
      << outcomes;
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), '\n'), 1);
}

TEST(WatchBinary, TheBookmarkOfWatchJsonAndItsFallback) {
  WatchHome h;
  const fs::path chosen = h.home.path() / "chosen";
  fs::create_directories(chosen);
  struct Case {
    std::string bookmark;
    fs::path served;
    bool warned;
  };
  const std::vector<Case> cases = {
      {base64::encode(chosen.string()), chosen, false},
      {"%%% not a bookmark", h.queue, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "m-bookmark-" + std::to_string(n++);
    rt::write_file(h.config / "watch.json",
                   json::write(json::Value(json::Object{{"dir", json::Value(h.queue.string())},
                                                        {"bookmark", json::Value(c.bookmark)}})));
    h.drop(c.served, id);
    const rt::ProgramRun r = h.run({"watch", "--once"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(c.served / (id + ".result.json"))) << r.err;
    EXPECT_EQ(r.err.find("could not open user-selected folder; using configured path error="
                         "\"bookmark base64 decode failed: ") != std::string::npos,
              c.warned)
        << r.err;
  }
}

TEST(WatchBinary, AGithubRepositoryThroughTheCourierLoop) {
  WatchHome h;
  test::ScriptPeer fake("python3", {std::string(KIBO_SOURCE_DIR) +
                                        "/tests/peers/github_contents_fake.py",
                                    "owner/repo", "tok-gh"});
  ASSERT_GT(fake.port(), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(fake.port());
  platform::CurlHttpSender sender(test::environment_of({}));
  platform::HttpRequest put;
  put.method = platform::HttpMethod::Post;
  put.url = base + "/_control/file";
  put.headers.set("Content-Type", "application/json");
  put.body = json::write(json::Value(json::Object{
      {"branch", json::Value("main")},
      {"path", json::Value("missions/m-gh.vornmission")},
      {"text", json::Value(core::serialize_mission_envelope(rt::research_mission("m-gh")))}}));
  ASSERT_TRUE(sender.send(put).ok());

  const rt::ProgramRun r =
      h.run({"watch", "--github", "owner/repo", "--once"},
            {{"KIBO_GITHUB_TOKEN", "tok-gh"}, {"KIBO_MCP_TEST_GITHUB_BASE", base}});
  EXPECT_EQ(r.status, 0) << r.err;
  // Not addressed to a pair of this Mac: refused, counted, and never answered.
  EXPECT_NE(r.err.find("mission processed mission_id=\"m-gh\" status=\"failed\""),
            std::string::npos)
      << r.err;
  EXPECT_EQ(core::load_courier_health(h.config / "courier-health.json").unauthorized_dropped, 1u);
  EXPECT_FALSE(fs::exists(h.queue / "runner-liveness.json"));
}

}  // namespace
}  // namespace kibo::runner
