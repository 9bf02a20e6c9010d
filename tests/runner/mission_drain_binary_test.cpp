// The drain of the built `kibo-mcp serve`, started by the official MCP SDK client: with no
// background runner it turns queued mission files into results with their signed twins (the
// model behind the hosted route is a loopback fake), sharing the folder with a second process
// that passes over it at the same time; with a fresh heartbeat it leaves the queue alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/engine/outcome_derivation.h"
#include "core/mission/mission.h"
#include "core/mission/mission_result.h"
#include "core/courier_health/courier_health.h"
#include "program_run.h"
#include "runner/mcp/serve_http_token.h"
#include "runner/watch/claim_holders.h"
#include "runner/watch/watch.h"
#include "tests/runner/coding_support.h"
#include "tests/support/fake_provider.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/processes.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;
namespace rt = kibo::runner::testing;

constexpr std::string_view kDrainProse =
    "Solar battery storage on a small farm rides through grid outages when the battery holds "
    "two days of load; storage cost is the main risk.";

struct Serve {
  rt::TempDir home{"kibo-drain-serve"};
  fs::path queue = home.path() / "queue";
  fs::path config = home.path() / "config";
  test::LoopbackHttpServer server;

  Serve() {
    server.set_responder(test::hosted_route_responder("tok-route", std::string(kDrainProse)));
    fs::create_directories(queue);
    rt::write_file(config / "watch.json", "{\"dir\": \"" + queue.string() + "\"}");
  }
  // A model that answers only after `delay`, or holds every call open while `hold` is set.
  void slow_model(std::chrono::milliseconds delay, std::shared_ptr<std::atomic<bool>> hold = {}) {
    auto answer = test::hosted_route_responder("tok-route", std::string(kDrainProse));
    server.set_responder([answer, delay, hold](const test::ReceivedRequest& r) {
      if (hold && hold->load()) return test::CannedResponse::hang();
      test::CannedResponse c = answer(r);
      c.delay = delay;
      return c;
    });
  }
  // kibo-mcp through `sh -c line` (the program its $0, then `args`) with the hosted route to
  // the fake and without the host's model keys; its output discarded, with no time limit.
  process::Command quiet_command(const std::string& line, const std::vector<std::string>& args) const {
    process::Command c = rt::program_command({}, home.path(),
                                             {{"KIBO_SARNOVEL_BACKEND_URL", server.url("")},
                                              {"KIBO_SARNOVEL_TOKEN", "tok-route"}});
    c.program = "/bin/sh";
    c.args = {"-c", line, KIBO_MCP_BINARY};
    c.args.insert(c.args.end(), args.begin(), args.end());
    c.stdout_mode = process::Output::Null;
    c.stderr_mode = process::Output::Null;
    c.timeout.reset();
    for (const char* v : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "OPENROUTER_API_KEY"}) {
      c.env_remove.push_back(v);
    }
    return c;
  }
  // `kibo-mcp serve` reading its standard input from a named pipe that the test writes and
  // closes; its log goes to `serve.log`.
  struct PipedServe {
    process::StartedChild child;
    int input = -1;
  };
  PipedServe start_piped_serve(const std::string& name) {
    const fs::path fifo = home.path() / (name + ".in");
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const process::Command c = quiet_command("exec \"$0\" serve <\"$1\" 2>\"$2\"",
                                             {fifo.string(), (home.path() / (name + ".log")).string()});
    PipedServe s;
    auto started = test::process_runner().start(c);
    EXPECT_TRUE(started);
    if (!started) return s;
    s.child = std::move(*started);
    s.input = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(s.input, 0);
    return s;
  }
  void drop(const std::string& id) {
    core::MissionEnvelope m = rt::research_mission(id);
    m.spec.provider = "openai";
    rt::write_file(queue / (id + ".vornmission"), core::serialize_mission_envelope(m));
  }
  // The SDK client starts `kibo-mcp serve` and keeps it open until the files exist or the
  // time is up; the names of the files still missing.
  std::vector<std::string> serve_until(const std::vector<fs::path>& files, int wait_ms) {
    process::Command c = rt::program_command({}, home.path(),
                                             {{"KIBO_SARNOVEL_BACKEND_URL", server.url("")},
                                              {"KIBO_SARNOVEL_TOKEN", "tok-route"}});
    c.program = "node";
    c.args = {std::string(KIBO_SOURCE_DIR) + "/tests/peers/mcp_wait_client.mjs", KIBO_MCP_BINARY,
              "[\"serve\"]", std::to_string(wait_ms)};
    for (const fs::path& f : files) c.args.push_back(f.string());
    for (const char* v : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "OPENROUTER_API_KEY"}) {
      c.env_remove.push_back(v);
    }
    c.timeout = std::chrono::milliseconds(wait_ms) + std::chrono::seconds(60);
    const rt::ProgramRun run = rt::finish_run(c);
    auto seen = json::parse(run.out);
    EXPECT_TRUE(seen) << run.out << run.err;
    std::vector<std::string> missing;
    if (!seen) return {"(no answer)"};
    EXPECT_EQ(seen->find("error"), nullptr) << run.out;
    if (const json::Value* m = seen->find("missing")) {
      for (const auto& v : m->as_array()) missing.push_back(v.as_string());
    }
    return missing;
  }
};

TEST(MissionDrainBinary, ServeRunsTheQueueBesideASecondProcess) {
  Serve s;
  constexpr int kMissions = 12;
  constexpr int kFirstWave = 6;
  std::vector<fs::path> results;
  for (int i = 0; i < kMissions; ++i) {
    const std::string id = "m" + std::to_string(i);
    if (i < kFirstWave) s.drop(id);
    results.push_back(s.queue / (id + ".result.json"));
  }
  // Process 0: the SDK client with the server; process 1: once the server has delivered a
  // result, it drops the second wave and passes over the folder while the server's drain
  // goes on doing the same.
  const auto outcomes = test::run_in_processes(2, [&](int index, std::string& out) {
    if (index == 0) {
      const auto missing = s.serve_until(results, 60'000);
      for (const auto& m : missing) out += m + "\n";
      return missing.empty() ? 0 : 1;
    }
    test::TestContext t{"kibo-drain-second"};
    LaneContext lane;
    lane.watch_folder = s.queue;
    lane.config_dir = s.config;
    lane.courier_health = core::courier_health_path(s.config);
    for (int wait = 0; wait < 600 && !fs::exists(results[0]); ++wait) ::usleep(100'000);
    for (int i = kFirstWave; i < kMissions; ++i) s.drop("m" + std::to_string(i));
    for (int pass = 0; pass < 40; ++pass) {
      auto claimed = scan_watch_folder(t.context(), lane);
      if (!claimed) return 2;
      for (const ClaimedMission& c : *claimed) {
        out += c.mission.mission_id + "\n";
        auto r = core::build_result_envelope(*t.context().clock, c.mission.mission_id,
                                             "second-process", json::Value(json::Object{}),
                                             std::nullopt);
        if (!persist_folder_result(t.context(), lane, c, r)) return 3;
      }
      ::usleep(100'000);
    }
    return 0;
  });
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].exit_code, 0) << "still missing:\n" << outcomes[0].output;
  EXPECT_EQ(outcomes[1].exit_code, 0);
  std::multiset<std::string> by_second;
  for (size_t start = 0; start < outcomes[1].output.size();) {
    const size_t end = outcomes[1].output.find('\n', start);
    by_second.insert(outcomes[1].output.substr(start, end - start));
    start = end + 1;
  }
  int by_serve = 0;
  for (int i = 0; i < kMissions; ++i) {
    const std::string id = "m" + std::to_string(i);
    SCOPED_TRACE(id);
    EXPECT_LE(by_second.count(id), 1u);
    auto result = core::parse_result_envelope(rt::read_file(s.queue / (id + ".result.json")));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->mission_id, id);
    EXPECT_TRUE(fs::exists(s.queue / (id + ".result.signed.json")));
    EXPECT_TRUE(fs::exists(processed_dir(s.queue) / (id + ".vornmission")));
    if (result->runner.engine == "second-process") {
      EXPECT_EQ(by_second.count(id), 1u);
    } else {
      EXPECT_EQ(by_second.count(id), 0u) << "run by both";
      EXPECT_EQ(result->agent_verdict, core::AgentVerdict::ModelOk) << result->runner.engine;
      ++by_serve;
    }
  }
  EXPECT_GE(by_serve, kFirstWave) << "the server drained the first wave";
  EXPECT_TRUE(fs::is_empty(inflight_dir(s.queue)));
  EXPECT_FALSE(fs::exists(s.queue / ".kibo-drain.lock"));
  EXPECT_GE(s.server.requests().size(), static_cast<size_t>(by_serve));
}

// Mended: the server ended at the end of its input while its drain ran a mission: the mission
// stayed claimed in inflight/ and the drain lock blocked every other server's drain.
TEST(MissionDrainBinary, EndOfInputDuringASlowMissionFinishesItAndRemovesTheLock) {
  Serve s;
  s.slow_model(std::chrono::milliseconds(700));
  s.drop("slow1");
  Serve::PipedServe serve = s.start_piped_serve("serve");
  ASSERT_GE(serve.input, 0);
  ASSERT_TRUE(test::wait_until([&] { return !s.server.requests().empty(); }, 30))
      << rt::read_file(s.home.path() / "serve.log");
  ASSERT_TRUE(fs::exists(inflight_dir(s.queue) / "slow1.vornmission"));
  ASSERT_TRUE(fs::exists(s.queue / ".kibo-drain.lock"));
  ::close(serve.input);  // the AI app is gone
  const process::ExitStatus ended = serve.child.reap();
  const std::string log = rt::read_file(s.home.path() / "serve.log");
  EXPECT_EQ(ended.signal, 0);
  EXPECT_EQ(ended.code, 0) << log;
  auto result = core::parse_result_envelope(rt::read_file(s.queue / "slow1.result.json"));
  ASSERT_TRUE(result) << log;
  EXPECT_EQ(result->agent_verdict, core::AgentVerdict::ModelOk);
  EXPECT_TRUE(fs::exists(processed_dir(s.queue) / "slow1.vornmission"));
  EXPECT_TRUE(fs::is_empty(inflight_dir(s.queue)));
  EXPECT_FALSE(fs::exists(s.queue / ".kibo-drain.lock")) << log;
}

// Mended: a server killed during a pass left a lock that kept the next server's drain away for
// 121 s and a claim that waited two hours in inflight/.
TEST(MissionDrainBinary, TheNextServerDrainsAtOnceAfterOneWasKilledMidPass) {
  Serve s;
  auto hold = std::make_shared<std::atomic<bool>>(true);
  s.slow_model(std::chrono::milliseconds(0), hold);
  s.drop("k1");
  Serve::PipedServe first = s.start_piped_serve("first");
  ASSERT_GE(first.input, 0);
  ASSERT_TRUE(test::wait_until([&] { return !s.server.requests().empty(); }, 30))
      << rt::read_file(s.home.path() / "first.log");
  const std::string lock = rt::read_file(s.queue / ".kibo-drain.lock");
  EXPECT_TRUE(lock.starts_with(std::to_string(first.child.pid()) + "\nholder ")) << lock;
  // The claim is named in the server's holder record, which that process keeps locked.
  EXPECT_EQ(claim_holding(s.queue, "k1.vornmission").pid, first.child.pid());
  ::kill(first.child.pid(), SIGKILL);
  first.child.reap();
  ::close(first.input);
  hold->store(false);
  ASSERT_TRUE(fs::exists(inflight_dir(s.queue) / "k1.vornmission"));

  const auto missing = s.serve_until({s.queue / "k1.result.json"}, 30'000);
  EXPECT_TRUE(missing.empty());
  auto result = core::parse_result_envelope(rt::read_file(s.queue / "k1.result.json"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->agent_verdict, core::AgentVerdict::ModelOk);
  EXPECT_TRUE(fs::is_empty(inflight_dir(s.queue)));
  EXPECT_FALSE(fs::exists(s.queue / ".kibo-drain.lock"));
}

TEST(MissionDrainBinary, AFreshHeartbeatKeepsTheQueueQueued) {
  Serve s;
  s.drop("m1");
  // A runner's heartbeat of now stays fresh for the 8 s the server is kept open.
  rt::write_file(s.config / "runner.heartbeat",
                 std::to_string(time::SystemClock().now().seconds));
  const auto missing = s.serve_until({s.queue / "m1.result.json"}, 8'000);
  EXPECT_EQ(missing.size(), 1u);
  EXPECT_TRUE(fs::exists(s.queue / "m1.vornmission"));
  EXPECT_FALSE(fs::exists(inflight_dir(s.queue)));
  EXPECT_TRUE(s.server.requests().empty());
}

// Mended: a server that ended mid-mission (the SDK client's close() sends SIGTERM two seconds
// after closing the input; or a kill -9) left its claims in inflight/ under a lock naming a
// process that was gone. A running `watch` left them for two hours, its start-up called a live
// drain's claims interrupted, and mission_status promised a drain pass that never came while
// the runner's heartbeat was fresh. Now the stopped server puts its claims back itself, and a
// killed one's claims are taken back by whoever finds them first: each mission runs once.
enum class ServerEnd : uint8_t { SdkClose, Kill9 };
enum class NextRunner : uint8_t { Serve, RunningWatch };

struct Background {
  std::optional<process::StartedChild> child;
  ~Background() { test::stop_started_child(child); }
};

// One outcome record per finished run, and so one run of each of `ids`, and none else.
void expect_each_ran_once(const Serve& s, const std::vector<std::string>& ids) {
  const std::string outcomes = rt::read_file(s.config / "outcomes.jsonl");
  std::multiset<std::string> finished;
  for (size_t start = 0; start < outcomes.size();) {
    size_t end = outcomes.find('\n', start);
    if (end == std::string::npos) end = outcomes.size();
    auto record = json::parse(outcomes.substr(start, end - start));
    ASSERT_TRUE(record) << outcomes;
    finished.insert(record->find("trace_id")->as_string());
    start = end + 1;
  }
  for (const std::string& id : ids) EXPECT_EQ(finished.count(id), 1u) << outcomes;
  EXPECT_EQ(finished.size(), ids.size()) << outcomes;
}

TEST(MissionDrainBinary, AServerThatEndsMidMissionStrandsNoClaim) {
  struct Case {
    const char* name;
    ServerEnd end;
    NextRunner next;
  };
  const std::vector<Case> cases = {
      {"SDK close, then serve", ServerEnd::SdkClose, NextRunner::Serve},
      {"SDK close beside a running watch", ServerEnd::SdkClose, NextRunner::RunningWatch},
      {"kill -9, then serve", ServerEnd::Kill9, NextRunner::Serve},
      {"kill -9 beside a running watch", ServerEnd::Kill9, NextRunner::RunningWatch},
  };
  const std::vector<std::string> ids = {"e1", "e2"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve s;
    auto hold = std::make_shared<std::atomic<bool>>(true);
    s.slow_model(std::chrono::milliseconds(0), hold);
    for (const std::string& id : ids) s.drop(id);
    // A command of kibo-mcp's or the SDK client's, without the model keys of the host.
    const auto env = [&](process::Command& cmd) {
      for (const char* v : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "OPENROUTER_API_KEY"}) {
        cmd.env_remove.push_back(v);
      }
      cmd.timeout.reset();
    };
    const auto start_quiet = [&](process::Command cmd, Background& into) {
      env(cmd);
      cmd.stdout_mode = process::Output::Null;
      cmd.stderr_mode = process::Output::Null;
      auto started = test::process_runner().start(cmd);
      if (started) into.child = std::move(*started);
      return started.ok();
    };
    const std::vector<std::pair<std::string, std::string>> route = {
        {"KIBO_SARNOVEL_BACKEND_URL", s.server.url("")}, {"KIBO_SARNOVEL_TOKEN", "tok-route"}};

    // The first server: a drain pass claims both missions and hangs in the first one's model call.
    const fs::path go = s.home.path() / "close-now";
    Background sdk;
    Serve::PipedServe piped;
    if (c.end == ServerEnd::SdkClose) {
      process::Command cmd = rt::program_command({}, s.home.path(), route);
      cmd.program = "node";
      cmd.args = {std::string(KIBO_SOURCE_DIR) + "/tests/peers/mcp_wait_client.mjs", KIBO_MCP_BINARY,
                  "[\"serve\"]", "120000", go.string()};
      ASSERT_TRUE(start_quiet(cmd, sdk));
    } else {
      piped = s.start_piped_serve("first");
      ASSERT_GE(piped.input, 0);
    }
    ASSERT_TRUE(test::wait_until([&] { return !s.server.requests().empty(); }, 60));
    ASSERT_TRUE(fs::exists(inflight_dir(s.queue) / "e1.vornmission"));
    ASSERT_TRUE(fs::exists(inflight_dir(s.queue) / "e2.vornmission"));

    // A background runner started now finds the live drain's claims and leaves them alone.
    Background watch;
    const fs::path watch_log = s.home.path() / "watch.log";
    if (c.next == NextRunner::RunningWatch) {
      process::Command cmd = rt::program_command({}, s.home.path(), route);
      cmd.args = {"-c", "exec \"$0\" watch --dir \"$1\" --interval 1 2>\"$2\"", KIBO_MCP_BINARY,
                  s.queue.string(), watch_log.string()};
      cmd.program = "/bin/sh";
      ASSERT_TRUE(start_quiet(cmd, watch));
      // Two liveness beats written apart: the runner has been through its cycles.
      const fs::path beat = s.queue / "runner-liveness.json";
      ASSERT_TRUE(test::wait_until([&] { return fs::exists(beat); }, 60)) << rt::read_file(watch_log);
      const auto first_beat = fs::last_write_time(beat);
      ASSERT_TRUE(test::wait_until([&] { return fs::last_write_time(beat) != first_beat; }, 60));
      EXPECT_TRUE(fs::exists(inflight_dir(s.queue) / "e1.vornmission")) << "a live claim was taken";
      EXPECT_TRUE(fs::exists(inflight_dir(s.queue) / "e2.vornmission")) << "a live claim was taken";
      EXPECT_EQ(rt::read_file(watch_log).find("was claimed by a run that ended"), std::string::npos)
          << rt::read_file(watch_log);
      // Paused, so that mission_status below answers before the runner's next cycle; its
      // heartbeat stays fresh meanwhile.
      ASSERT_EQ(::kill(watch.child->pid(), SIGSTOP), 0);
    }

    // The first server ends.
    if (c.end == ServerEnd::SdkClose) {
      rt::write_file(go, "");
      const process::ExitStatus closed = sdk.child->reap();
      sdk.child.reset();
      EXPECT_EQ(closed.code, 0) << closed.to_string();
      // Stopped by the SIGTERM of close(), before the SIGKILL: it put its claims back itself.
      EXPECT_TRUE(fs::exists(s.queue / "e1.vornmission"));
      EXPECT_TRUE(fs::exists(s.queue / "e2.vornmission"));
      EXPECT_FALSE(fs::exists(s.queue / ".kibo-drain.lock"));
    } else {
      ::kill(piped.child.pid(), SIGKILL);
      piped.child.reap();
      ::close(piped.input);
      EXPECT_TRUE(fs::exists(s.queue / ".kibo-drain.lock"));
      EXPECT_TRUE(fs::exists(inflight_dir(s.queue) / "e1.vornmission"));
    }

    // What mission_status says now, asked through a server of its own.
    {
      process::Command cmd = rt::program_command({}, s.home.path(), route);
      cmd.program = "node";
      cmd.args = {std::string(KIBO_SOURCE_DIR) + "/tests/peers/mcp_calls.mjs", KIBO_MCP_BINARY,
                  "[\"serve\"]", R"([["mission_status", {"mission_id": "e1"}]])"};
      env(cmd);
      cmd.timeout = std::chrono::seconds(120);
      const rt::ProgramRun asked = rt::finish_run(cmd);
      auto answer = json::parse(asked.out);
      ASSERT_TRUE(answer) << asked.out << asked.err;
      const json::Value* calls = answer->find("calls");
      ASSERT_TRUE(calls != nullptr && calls->is_array() && !calls->as_array().empty()) << asked.out;
      const json::Value* content = calls->as_array()[0].find("result");
      ASSERT_NE(content, nullptr) << asked.out;
      auto status = json::parse(content->find("content")->as_array()[0].find("text")->as_string());
      ASSERT_TRUE(status) << asked.out;
      const std::string state = status->find("state")->as_string();
      const json::Value* note = status->find("note");
      const std::string note_text = note != nullptr ? note->as_string() : "";
      if (c.end == ServerEnd::SdkClose) {
        EXPECT_EQ(state, "queued") << asked.out;
      } else if (c.next == NextRunner::RunningWatch) {
        EXPECT_EQ(state, "queued") << asked.out;
        EXPECT_EQ(note_text,
                  "the run that claimed it ended before it finished; it is back in the queue and "
                  "the running background runner claims it at its next cycle");
      } else {
        // The asking server's own drain may have taken it back first (its first look comes 3 s
        // after it starts); then a live pass runs it.
        if (state == "queued") {
          EXPECT_EQ(note_text,
                    "the run that claimed it ended before it finished; it is back in the queue "
                    "and the next drain pass of an MCP server claims it within seconds");
        } else {
          EXPECT_EQ(state, "running") << asked.out;
        }
      }
      EXPECT_FALSE(fs::exists(inflight_dir(s.queue) / "e2.vornmission") &&
                   !fs::exists(s.queue / ".kibo-drain.lock"))
          << "a claim left without its lock";
    }

    // The next runner runs each mission once.
    const size_t calls_before = s.server.requests().size();
    hold->store(false);
    std::vector<fs::path> results;
    for (const std::string& id : ids) results.push_back(s.queue / (id + ".result.json"));
    if (c.next == NextRunner::RunningWatch) {
      ASSERT_EQ(::kill(watch.child->pid(), SIGCONT), 0);
      // The result is written first, then the mission file moves to processed/.
      EXPECT_TRUE(test::wait_until(
          [&] {
            for (const std::string& id : ids) {
              if (!fs::exists(processed_dir(s.queue) / (id + ".vornmission"))) return false;
            }
            return true;
          },
          120))
          << rt::read_file(watch_log);
    } else {
      EXPECT_TRUE(s.serve_until(results, 60'000).empty());
    }
    for (const std::string& id : ids) {
      SCOPED_TRACE(id);
      auto result = core::parse_result_envelope(rt::read_file(s.queue / (id + ".result.json")));
      ASSERT_TRUE(result);
      EXPECT_EQ(result->agent_verdict, core::AgentVerdict::ModelOk);
      EXPECT_TRUE(fs::exists(processed_dir(s.queue) / (id + ".vornmission")));
    }
    EXPECT_GT(s.server.requests().size(), calls_before);
    expect_each_ran_once(s, ids);
    EXPECT_TRUE(fs::is_empty(inflight_dir(s.queue)));
    EXPECT_FALSE(fs::exists(s.queue / ".kibo-drain.lock"));
  }
}


// `serve --http` stopped by SIGTERM in the middle of a mission (as a service manager stops it)
// puts its claims back and removes the drain lock as the stdio server does, and the next
// server runs each mission once.
TEST(MissionDrainBinary, AnHttpServerStoppedMidMissionPutsItsClaimsBack) {
  Serve s;
  auto hold = std::make_shared<std::atomic<bool>>(true);
  s.slow_model(std::chrono::milliseconds(0), hold);
  const std::vector<std::string> ids = {"h1", "h2"};
  for (const std::string& id : ids) s.drop(id);
  StoredToken token;
  token.schema = std::string(kServeHttpTokenSchema);
  token.sha256 = token_sha256_hex("kibo_http_a-token-this-test-wrote-itself");
  token.id = token.sha256.substr(0, 8);
  token.created_at = "2026-12-16T10:00:00Z";
  rt::write_file(serve_http_token_path(s.config), serialize_stored_token(token));

  const fs::path log = s.home.path() / "http.log";
  Background http;
  auto started = test::process_runner().start(
      s.quiet_command("exec \"$0\" serve --http --port 0 2>\"$1\"", {log.string()}));
  ASSERT_TRUE(started.ok());
  http.child = std::move(*started);

  // Its drain claims both missions and hangs in the first one's model call.
  ASSERT_TRUE(test::wait_until([&] { return !s.server.requests().empty(); }, 60))
      << rt::read_file(log);
  ASSERT_TRUE(fs::exists(inflight_dir(s.queue) / "h1.vornmission"));
  ASSERT_TRUE(fs::exists(inflight_dir(s.queue) / "h2.vornmission"));

  ASSERT_EQ(::kill(http.child->pid(), SIGTERM), 0);
  const process::ExitStatus stopped = http.child->reap();
  http.child.reset();
  EXPECT_EQ(stopped.code, 0) << stopped.to_string() << rt::read_file(log);
  for (const std::string& id : ids) {
    EXPECT_TRUE(fs::exists(s.queue / (id + ".vornmission"))) << id << rt::read_file(log);
  }
  EXPECT_TRUE(fs::is_empty(inflight_dir(s.queue)));
  EXPECT_FALSE(fs::exists(s.queue / ".kibo-drain.lock"));
  EXPECT_FALSE(fs::exists(s.config / "outcomes.jsonl")) << "an interrupted run was recorded";

  hold->store(false);
  std::vector<fs::path> results;
  for (const std::string& id : ids) results.push_back(s.queue / (id + ".result.json"));
  EXPECT_TRUE(s.serve_until(results, 60'000).empty());
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    auto result = core::parse_result_envelope(rt::read_file(s.queue / (id + ".result.json")));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->agent_verdict, core::AgentVerdict::ModelOk);
    EXPECT_TRUE(fs::exists(processed_dir(s.queue) / (id + ".vornmission")));
  }
  expect_each_ran_once(s, ids);
}

}  // namespace
}  // namespace kibo::runner
