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
  // `kibo-mcp serve` reading its standard input from a named pipe that the test writes and
  // closes; its log goes to `serve.log`.
  struct PipedServe {
    process::StartedChild child;
    int input = -1;
  };
  PipedServe start_piped_serve(const std::string& name) {
    const fs::path fifo = home.path() / (name + ".in");
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    process::Command c = rt::program_command({}, home.path(),
                                             {{"KIBO_SARNOVEL_BACKEND_URL", server.url("")},
                                              {"KIBO_SARNOVEL_TOKEN", "tok-route"}});
    c.args = {"-c", "exec \"$0\" serve <\"$1\" 2>\"$2\"", KIBO_MCP_BINARY, fifo.string(),
              (home.path() / (name + ".log")).string()};
    c.program = "/bin/sh";
    c.stdout_mode = process::Output::Null;
    c.stderr_mode = process::Output::Null;
    c.timeout.reset();
    for (const char* v : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "OPENROUTER_API_KEY"}) {
      c.env_remove.push_back(v);
    }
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
  EXPECT_TRUE(lock.starts_with(std::to_string(first.child.pid()) + "\n")) << lock;
  EXPECT_NE(lock.find("\nclaimed k1.vornmission\n"), std::string::npos) << lock;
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

}  // namespace
}  // namespace kibo::runner
