// Who holds a claimed mission, through the built program: the drain of `kibo-mcp serve`
// (started by the official MCP SDK client, over stdio, or over Streamable HTTP) and `kibo-mcp
// watch` each hold their claims by a lock the kernel keeps for their process, however old their
// files look and however long the process was stopped; a stop puts back exactly what has not
// recorded, and a run whose claim went back records nothing; a put-back that another process
// races (the moment widened by a fault-injecting library) runs the mission once. Behind the
// model route and the outcome endpoint is one loopback fake whose answers the test releases.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/engine/outcome_derivation.h"
#include "core/mission/mission.h"
#include "core/mission/mission_result.h"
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
namespace holders_binary {

namespace fs = std::filesystem;
namespace rt = kibo::runner::testing;
using Env = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kProse =
    "Solar battery storage on a small farm rides through grid outages when the battery holds "
    "two days of load; storage cost is the main risk.";
// A mission whose topic carries this is "marked": its model calls can be held.
constexpr std::string_view kMark = "held-topic-7f3a";

// What the fake does with a request when it arrives; the held ones wait for their release.
struct Gates {
  std::atomic<bool> hold_all_models{false};
  std::atomic<bool> hold_marked_models{false};
  std::atomic<bool> hold_posts{false};
  std::shared_ptr<std::atomic<bool>> models_released = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> posts_released = std::make_shared<std::atomic<bool>>(false);
};

void expect_once_each(const std::multiset<std::string>& seen, const std::vector<std::string>& ids,
                      const char* what) {
  for (const std::string& id : ids) EXPECT_EQ(seen.count(id), 1u) << what << " of " << id;
  EXPECT_EQ(seen.size(), ids.size()) << what;
}

struct Running {
  std::optional<process::StartedChild> child;
  int input = -1;  // the standard input of a stdio server, a fifo the test writes
  ~Running() {
    test::stop_started_child(child);
    if (input >= 0) ::close(input);
  }
  pid_t pid() const { return child ? child->pid() : 0; }
  process::ExitStatus reap() {
    const process::ExitStatus status = child->reap();
    child.reset();
    if (input >= 0) ::close(input);
    input = -1;
    return status;
  }
};

struct Home {
  rt::TempDir home{"kibo-holders"};
  fs::path queue = home.path() / "queue";
  fs::path config = home.path() / "config";
  std::shared_ptr<Gates> gates = std::make_shared<Gates>();
  test::LoopbackHttpServer fake;

  Home() {
    fs::create_directories(queue);
    rt::write_file(config / "watch.json", "{\"dir\": \"" + queue.string() + "\"}");
    fake.set_responder([gates = gates, answer = test::hosted_route_responder(
                                           "tok-route", std::string(kProse))](
                           const test::ReceivedRequest& request) {
      if (request.target == "/v1/outcomes") {
        test::CannedResponse posted = test::CannedResponse::with_status(200, "{}");
        if (gates->hold_posts) posted.held_until = gates->posts_released;
        return posted;
      }
      test::CannedResponse reply = answer(request);
      const bool marked = request.body.find(kMark) != std::string::npos;
      if (gates->hold_all_models || (marked && gates->hold_marked_models)) {
        reply.held_until = gates->models_released;
      }
      return reply;
    });
  }

  void drop(const std::string& id, bool marked = false) {
    core::MissionEnvelope m = rt::research_mission(id);
    m.spec.provider = "openai";
    if (marked) m.spec.topic += " " + std::string(kMark);
    rt::write_file(queue / (id + ".vornmission"), core::serialize_mission_envelope(m));
  }

  Env route(Env more = {}) const {
    Env env = {{"KIBO_SARNOVEL_BACKEND_URL", fake.url("")}, {"KIBO_SARNOVEL_TOKEN", "tok-route"}};
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }
  fs::path log(const std::string& name) const { return home.path() / (name + ".log"); }
  std::string log_text(const std::string& name) const {
    return fs::exists(log(name)) ? rt::read_file(log(name)) : std::string();
  }

  // kibo-mcp through `sh -c line` ($0 the program, then `args`), without the host's model keys.
  process::Command shell(const std::string& line, const std::vector<std::string>& args,
                         const Env& env) const {
    process::Command c = rt::program_command({}, home.path(), env);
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

  void start(const process::Command& c, Running& into) {
    auto started = test::process_runner().start(c);
    ASSERT_TRUE(started.ok());
    into.child = std::move(*started);
  }

  // `kibo-mcp serve` over stdio, its input a fifo the test holds open, its log in `name`.log.
  void start_stdio(const std::string& name, Running& into, Env env = {}) {
    const fs::path fifo = home.path() / (name + ".in");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    start(shell("exec \"$0\" serve <\"$1\" 2>\"$2\"", {fifo.string(), log(name).string()},
                route(std::move(env))),
          into);
    into.input = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(into.input, 0);
  }

  // `kibo-mcp serve --http` on a free port with a bearer token of the test's.
  void start_http(const std::string& name, Running& into, Env env = {}) {
    StoredToken token;
    token.schema = std::string(kServeHttpTokenSchema);
    token.sha256 = token_sha256_hex("kibo_http_a-token-the-holders-test-wrote");
    token.id = token.sha256.substr(0, 8);
    token.created_at = "2026-12-16T10:00:00Z";
    rt::write_file(serve_http_token_path(config), serialize_stored_token(token));
    start(shell("exec \"$0\" serve --http --port 0 2>\"$1\"", {log(name).string()},
                route(std::move(env))),
          into);
  }

  // `kibo-mcp watch` over the queue folder, polling every second.
  void start_watch(const std::string& name, Running& into) {
    start(shell("exec \"$0\" watch --dir \"$1\" --interval 1 2>\"$2\"",
                {queue.string(), log(name).string()}, route({{"KIBO_MCP_LOG", "info"}})),
          into);
  }

  // The SDK client starts `kibo-mcp serve` over stdio and keeps the session open until every
  // file exists.
  process::Command sdk_serve_until(const std::vector<fs::path>& files) const {
    process::Command c = rt::program_command({}, home.path(), route());
    c.program = "node";
    c.args = {std::string(KIBO_SOURCE_DIR) + "/tests/peers/mcp_wait_client.mjs", KIBO_MCP_BINARY,
              "[\"serve\"]", "600000"};
    for (const fs::path& f : files) c.args.push_back(f.string());
    for (const char* v : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "OPENROUTER_API_KEY"}) {
      c.env_remove.push_back(v);
    }
    c.timeout.reset();
    return c;
  }

  std::vector<fs::path> results(const std::vector<std::string>& ids) const {
    std::vector<fs::path> files;
    for (const std::string& id : ids) files.push_back(queue / (id + ".result.json"));
    return files;
  }

  // What mission_status answers for each id, asked through the SDK client of a server of its own.
  std::vector<json::Value> statuses(const std::vector<std::string>& ids, Env env = {}) const {
    return answers("mission_status", ids, json::Object{}, std::move(env));
  }

  // What `tool` answers for each id (with `more` arguments), asked through the SDK client of a
  // server of its own, started through `wrapper` (a command line before the program) when given.
  std::vector<json::Value> answers(const std::string& tool, const std::vector<std::string>& ids,
                                   const json::Object& more, Env env = {},
                                   const std::vector<std::string>& wrapper = {}) const {
    json::Array calls;
    for (const std::string& id : ids) {
      json::Object arguments = more;
      arguments.push_back("mission_id", json::Value(id));
      calls.push_back(
          json::Value(json::Array{json::Value(tool), json::Value(std::move(arguments))}));
    }
    process::Command c = rt::program_command({}, home.path(), route(std::move(env)));
    c.program = "node";
    json::Array args;
    for (size_t i = 1; i < wrapper.size(); ++i) args.push_back(json::Value(wrapper[i]));
    if (!wrapper.empty()) args.push_back(json::Value(KIBO_MCP_BINARY));
    args.push_back(json::Value("serve"));
    c.args = {std::string(KIBO_SOURCE_DIR) + "/tests/peers/mcp_calls.mjs",
              wrapper.empty() ? std::string(KIBO_MCP_BINARY) : wrapper[0],
              json::write(json::Value(std::move(args))),
              json::write(json::Value(std::move(calls)))};
    for (const char* v : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "OPENROUTER_API_KEY"}) {
      c.env_remove.push_back(v);
    }
    c.timeout = std::chrono::seconds(120);
    const rt::ProgramRun asked = rt::finish_run(c);
    std::vector<json::Value> answers;
    auto answer = json::parse(asked.out);
    EXPECT_TRUE(answer) << asked.out << asked.err;
    if (!answer || answer->find("calls") == nullptr) return answers;
    for (const json::Value& call : answer->find("calls")->as_array()) {
      const json::Value* result = call.find("result");
      EXPECT_NE(result, nullptr) << asked.out;
      if (result == nullptr) continue;
      auto status = json::parse(result->find("content")->as_array()[0].find("text")->as_string());
      EXPECT_TRUE(status) << asked.out;
      if (status) answers.push_back(std::move(*status));
    }
    EXPECT_EQ(answers.size(), ids.size()) << asked.out;
    return answers;
  }

  // The mission ids of the outcome lines in outcomes.jsonl, one per line.
  std::multiset<std::string> outcome_lines() const {
    std::multiset<std::string> ids;
    const fs::path file = config / "outcomes.jsonl";
    if (!fs::exists(file)) return ids;
    const std::string text = rt::read_file(file);
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      auto record = json::parse(text.substr(start, end - start));
      EXPECT_TRUE(record) << text;
      if (record) ids.insert(record->find("trace_id")->as_string());
      start = end + 1;
    }
    return ids;
  }

  // The mission ids of the outcome posts the fake received.
  std::multiset<std::string> posts() const {
    std::multiset<std::string> ids;
    for (const test::ReceivedRequest& r : fake.requests()) {
      if (r.target != "/v1/outcomes") continue;
      auto body = json::parse(r.body);
      EXPECT_TRUE(body) << r.body;
      if (body) ids.insert(body->find("trace_id")->as_string());
    }
    return ids;
  }

  bool model_call_for(bool marked) const {
    for (const test::ReceivedRequest& r : fake.requests()) {
      if (r.target == "/v1/route" && (r.body.find(kMark) != std::string::npos) == marked) return true;
    }
    return false;
  }

  size_t model_calls() const {
    size_t n = 0;
    for (const test::ReceivedRequest& r : fake.requests()) n += r.target == "/v1/route" ? 1 : 0;
    return n;
  }

  // The fault library's settings: a hold at `point` (its variable and value), with the markers
  // `paused` and `resume` in the home folder.
  Env held_at(const std::string& variable, const std::string& value) const {
    return {{"LD_PRELOAD", KIBO_RENAME_PAUSE_PRELOAD},
            {variable, value},
            {"KIBO_TEST_PAUSED_MARKER", (home.path() / "paused").string()},
            {"KIBO_TEST_RESUME_MARKER", (home.path() / "resume").string()}};
  }
  bool paused() const { return fs::exists(home.path() / "paused"); }
  void resume() const { rt::write_file(home.path() / "resume", ""); }

  // `kibo-mcp watch --once` over the queue folder, to its end.
  rt::ProgramRun watch_once(const std::string& name, Env env = {}) const {
    process::Command once = shell("exec \"$0\" watch --once --dir \"$1\" 2>\"$2\"",
                                  {queue.string(), log(name).string()}, route(std::move(env)));
    once.timeout = std::chrono::seconds(300);
    return rt::finish_run(once);
  }

  // What every mission must end with: one outcome line, at most one post, one result of the
  // model, its file in processed/, nothing left in inflight/.
  void expect_ran_once(const std::vector<std::string>& ids) const {
    expect_once_each(outcome_lines(), ids, "outcome line");
    const std::multiset<std::string> posted = posts();
    for (const std::string& id : ids) {
      SCOPED_TRACE(id);
      EXPECT_LE(posted.count(id), 1u) << "outcome post";
      auto result = core::parse_result_envelope(rt::read_file(queue / (id + ".result.json")));
      ASSERT_TRUE(result);
      EXPECT_EQ(result->agent_verdict, core::AgentVerdict::ModelOk);
      EXPECT_TRUE(fs::exists(processed_dir(queue) / (id + ".vornmission")));
      EXPECT_FALSE(queued(id));
    }
    EXPECT_TRUE(fs::is_empty(inflight_dir(queue)));
  }

  bool claimed(const std::string& id) const {
    return fs::exists(inflight_dir(queue) / (id + ".vornmission"));
  }
  bool queued(const std::string& id) const { return fs::exists(queue / (id + ".vornmission")); }
};

// Sets the files' modification time with touch(1), as a person would.
void touch_ago(const std::vector<fs::path>& files, const std::string& ago) {
  process::Command c;
  c.program = "touch";
  c.args = {"-d", ago};
  for (const fs::path& f : files) c.args.push_back(f.string());
  const rt::ProgramRun ran = rt::finish_run(c);
  ASSERT_EQ(ran.status, 0) << ran.err;
}

int64_t mtime_nanos(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
}

// Mended: a second `serve` took over a drain lock that looked stale (its holder asleep, or its
// clock jumped) and put the live drain's claims back, and `watch` put back claims older than
// two hours while the drain that claimed them still ran them: missions ran twice. Three claims
// of one pass, the lock made ten minutes old and the claims three hours old with touch -d, the
// drain running or stopped (SIGSTOP); a second server, mission_status and a running `watch`
// leave them alone, and after SIGCONT each mission has one outcome line and one post.
TEST(ClaimHoldersBinary, ALiveDrainKeepsItsClaimsHoweverOldTheyLook) {
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "drain stopped by SIGSTOP" : "drain running");
    Home h;
    h.gates->hold_all_models = true;
    const std::vector<std::string> ids = {"p1", "p2", "p3"};
    for (const std::string& id : ids) h.drop(id);
    Running first;
    h.start(h.sdk_serve_until(h.results(ids)), first);
    ASSERT_TRUE(test::wait_until([&] {
      return h.model_call_for(false) && h.claimed("p1") && h.claimed("p2") && h.claimed("p3");
    }));
    const fs::path lock = h.queue / kDrainLockName;
    const std::string lock_text = rt::read_file(lock);
    const pid_t drain = static_cast<pid_t>(std::stol(lock_text));
    ASSERT_GT(drain, 0) << lock_text;
    if (stopped) {
      ASSERT_EQ(::kill(drain, SIGSTOP), 0);
    }
    touch_ago({lock}, "10 minutes ago");
    std::vector<fs::path> claims;
    for (const std::string& id : ids) claims.push_back(inflight_dir(h.queue) / (id + ".vornmission"));
    touch_ago(claims, "3 hours ago");

    // A second server's drain finds the lock held by a live pass and leaves the queue to it.
    {
      Running second;
      h.start_stdio("second", second, {{"KIBO_MCP_LOG", "kibo_mcp::mission_tools=debug"}});
      const std::string line = "the drain lock is held by a live pass (process " +
                               std::to_string(drain) + "); leaving the queue to it";
      EXPECT_TRUE(test::wait_until([&] { return h.log_text("second").find(line) != std::string::npos; }))
          << h.log_text("second");
      ::close(second.input);
      second.input = -1;
      EXPECT_EQ(second.reap().code, 0);
    }
    // mission_status answers from the holder: running, in the drain's process.
    for (const json::Value& status : h.statuses(ids)) {
      EXPECT_EQ(status.find("state")->as_string(), "running") << json::write(status);
      ASSERT_NE(status.find("pid"), nullptr) << json::write(status);
      EXPECT_EQ(status.find("pid")->get_i64(), drain);
    }
    // A background runner goes through its cycles beside them.
    Running watch;
    h.start_watch("watch", watch);
    const fs::path heartbeat = h.config / "runner.heartbeat";
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(heartbeat); })) << h.log_text("watch");
    for (int cycle = 0; cycle < 2; ++cycle) {
      const int64_t before = mtime_nanos(heartbeat);
      ASSERT_TRUE(test::wait_until([&] { return mtime_nanos(heartbeat) != before; }))
          << h.log_text("watch");
    }
    for (const std::string& id : ids) {
      EXPECT_TRUE(h.claimed(id)) << id << " was taken from a live drain\n" << h.log_text("watch");
      EXPECT_FALSE(h.queued(id)) << id;
    }
    EXPECT_EQ(h.log_text("watch").find("re-queueing"), std::string::npos) << h.log_text("watch");


    if (stopped) {
      ASSERT_EQ(::kill(drain, SIGCONT), 0);
    }
    h.gates->models_released->store(true);
    const process::ExitStatus client = first.reap();
    EXPECT_EQ(client.code, 0) << client.to_string();
    test::stop_started_child(watch.child);
    for (const std::string& id : ids) {
      SCOPED_TRACE(id);
      auto result = core::parse_result_envelope(rt::read_file(h.queue / (id + ".result.json")));
      ASSERT_TRUE(result);
      EXPECT_EQ(result->agent_verdict, core::AgentVerdict::ModelOk);
      EXPECT_TRUE(fs::exists(processed_dir(h.queue) / (id + ".vornmission")));
    }
    EXPECT_TRUE(test::wait_until([&] { return h.posts().size() >= ids.size(); }));
    expect_once_each(h.outcome_lines(), ids, "outcome line");
    expect_once_each(h.posts(), ids, "outcome post");
    EXPECT_TRUE(fs::is_empty(inflight_dir(h.queue)));
  }
}

enum class Transport : uint8_t { Stdio, Http };

// Mended: on SIGTERM the server put the running mission back after its grace and then waited
// for an earlier mission's outcome post; meanwhile the put-back run finished and appended its
// outcome line and post, and the next server ran it again. Now a run records only while its
// process holds the claim, checked under the lock the put-back takes. Both transports, the
// server ending by itself once the post went out or killed with SIGKILL after the put-back
// run has finished (the SDK client's SIGKILL follows its SIGTERM so).
TEST(ClaimHoldersBinary, AStoppedServerPutsBackTheRunningMissionAndThatRunRecordsNothing) {
  struct Case {
    const char* name;
    Transport transport;
    bool killed;
  };
  const std::vector<Case> cases = {
      {"stdio, SIGTERM", Transport::Stdio, false},
      {"stdio, SIGTERM then SIGKILL", Transport::Stdio, true},
      {"--http, SIGTERM", Transport::Http, false},
      {"--http, SIGTERM then SIGKILL", Transport::Http, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    h.gates->hold_marked_models = true;
    h.gates->hold_posts = true;
    h.drop("a1");
    h.drop("a2", true);
    Running server;
    if (c.transport == Transport::Stdio) {
      h.start_stdio("server", server, {{"KIBO_MCP_LOG", "info"}});
    } else {
      h.start_http("server", server, {{"KIBO_MCP_LOG", "info"}});
    }
    // a1 has recorded and its post is in flight; a2 runs.
    ASSERT_TRUE(test::wait_until([&] { return h.posts().count("a1") == 1 && h.model_call_for(true); }))
        << h.log_text("server");
    ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
    ASSERT_TRUE(test::wait_until([&] { return h.queued("a2"); })) << h.log_text("server");
    // The put-back run finishes now, while the server still waits for a1's post.
    h.gates->models_released->store(true);
    const std::string refused = "mission a2 was put back in the queue while it ran; this run records nothing";
    EXPECT_TRUE(test::wait_until([&] { return h.log_text("server").find(refused) != std::string::npos; }))
        << h.log_text("server");
    if (c.killed) {
      ASSERT_EQ(::kill(server.pid(), SIGKILL), 0);
    } else {
      h.gates->posts_released->store(true);
    }
    const process::ExitStatus ended = server.reap();
    if (!c.killed) {
      EXPECT_EQ(ended.code, 0) << ended.to_string() << h.log_text("server");
    }
    EXPECT_TRUE(h.queued("a2"));
    EXPECT_TRUE(fs::is_empty(inflight_dir(h.queue)));
    EXPECT_FALSE(fs::exists(h.queue / "a2.result.json"));
    expect_once_each(h.outcome_lines(), {"a1"}, "outcome line");

    // The next server runs a2, once.
    h.gates->posts_released->store(true);
    const rt::ProgramRun next = rt::finish_run(h.sdk_serve_until(h.results({"a1", "a2"})));
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_TRUE(test::wait_until([&] { return h.posts().size() >= 2; }));
    expect_once_each(h.outcome_lines(), {"a1", "a2"}, "outcome line");
    expect_once_each(h.posts(), {"a1", "a2"}, "outcome post");
    auto result = core::parse_result_envelope(rt::read_file(h.queue / "a2.result.json"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->agent_verdict, core::AgentVerdict::ModelOk);
    EXPECT_TRUE(fs::is_empty(inflight_dir(h.queue)));
  }
}

// Mended: a put-back was a link into the queue and then an unlink of the claim; a claimer's
// rename between the two did nothing, the unlink removed the claimer's claim, and the mission
// ran twice with a hard link left in inflight/. Now the put-back is one rename that replaces
// nothing; a library loaded into the stopping server holds it right after that rename while a
// `watch --once` claims and runs the mission: it runs once, and nothing stays in inflight/.
TEST(ClaimHoldersBinary, APutBackRacedByAClaimerRunsTheMissionOnce) {
  Home h;
  h.gates->hold_marked_models = true;
  h.drop("r1", true);
  const fs::path paused = h.home.path() / "paused";
  const fs::path resume = h.home.path() / "resume";
  Running server;
  h.start_stdio("server", server,
                {{"KIBO_MCP_LOG", "info"},
                 {"LD_PRELOAD", KIBO_RENAME_PAUSE_PRELOAD},
                 {"KIBO_TEST_PAUSE_AFTER_RENAME", "inflight/r1.vornmission"},
                 {"KIBO_TEST_PAUSED_MARKER", paused.string()},
                 {"KIBO_TEST_RESUME_MARKER", resume.string()}});
  ASSERT_TRUE(test::wait_until([&] { return h.model_call_for(true); })) << h.log_text("server");
  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
  // The server has put r1 back and is held right after that rename.
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(paused); })) << h.log_text("server");
  EXPECT_TRUE(h.queued("r1"));

  h.gates->hold_marked_models = false;
  process::Command once = h.shell("exec \"$0\" watch --once --dir \"$1\" 2>\"$2\"",
                                  {h.queue.string(), h.log("once").string()}, h.route());
  once.timeout = std::chrono::seconds(300);
  const rt::ProgramRun claimer = rt::finish_run(once);
  EXPECT_EQ(claimer.status, 0) << h.log_text("once");
  EXPECT_TRUE(fs::exists(processed_dir(h.queue) / "r1.vornmission")) << h.log_text("once");

  rt::write_file(resume, "");
  h.gates->models_released->store(true);
  const process::ExitStatus ended = server.reap();
  EXPECT_EQ(ended.code, 0) << ended.to_string() << h.log_text("server");

  EXPECT_FALSE(h.queued("r1"));
  EXPECT_TRUE(fs::is_empty(inflight_dir(h.queue)));
  auto result = core::parse_result_envelope(rt::read_file(h.queue / "r1.result.json"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->agent_verdict, core::AgentVerdict::ModelOk);
  EXPECT_TRUE(test::wait_until([&] { return !h.posts().empty(); }));
  expect_once_each(h.outcome_lines(), {"r1"}, "outcome line");
  expect_once_each(h.posts(), {"r1"}, "outcome post");
}

// Mended: `watch`'s own claims had no holder: after a SIGTERM (the loop exits after its grace
// without putting the claim back) or a kill -9 the next `watch` left the mission for two
// hours and mission_status answered `unknown` meanwhile. Now the stopped runner puts its claim
// back, a killed one's claim is taken back by whoever finds it, and the next runner runs the
// mission at once, once; mission_status says running, then queued.
TEST(ClaimHoldersBinary, AWatchStoppedMidMissionLeavesItQueuedForTheNextRunner) {
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "kill -9");
    Home h;
    h.gates->hold_marked_models = true;
    h.drop("w1", true);
    Running first;
    h.start_watch("first", first);
    ASSERT_TRUE(test::wait_until([&] { return h.model_call_for(true); })) << h.log_text("first");
    {
      const std::vector<json::Value> status = h.statuses({"w1"});
      ASSERT_EQ(status.size(), 1u);
      EXPECT_EQ(status[0].find("state")->as_string(), "running") << json::write(status[0]);
      ASSERT_NE(status[0].find("pid"), nullptr) << json::write(status[0]);
      EXPECT_EQ(status[0].find("pid")->get_i64(), first.pid());
    }
    ASSERT_EQ(::kill(first.pid(), signal), 0);
    first.reap();
    if (signal == SIGTERM) {
      EXPECT_TRUE(h.queued("w1")) << h.log_text("first");
      EXPECT_NE(h.log_text("first").find("mission w1.vornmission put back in the queue"),
                std::string::npos)
          << h.log_text("first");
    }
    {
      const std::vector<json::Value> status = h.statuses({"w1"});
      ASSERT_EQ(status.size(), 1u);
      EXPECT_EQ(status[0].find("state")->as_string(), "queued") << json::write(status[0]);
      EXPECT_NE(status[0].find("next"), nullptr) << json::write(status[0]);
    }
    EXPECT_FALSE(h.claimed("w1"));

    h.gates->hold_marked_models = false;
    Running next;
    h.start_watch("next", next);
    EXPECT_TRUE(test::wait_until([&] { return fs::exists(processed_dir(h.queue) / "w1.vornmission"); }))
        << h.log_text("next");
    test::stop_started_child(next.child);
    EXPECT_EQ(h.log_text("next").find("goes back to the queue after"), std::string::npos)
        << h.log_text("next");
    auto result = core::parse_result_envelope(rt::read_file(h.queue / "w1.result.json"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->agent_verdict, core::AgentVerdict::ModelOk);
    EXPECT_TRUE(test::wait_until([&] { return !h.posts().empty(); }));
    expect_once_each(h.outcome_lines(), {"w1"}, "outcome line");
    expect_once_each(h.posts(), {"w1"}, "outcome post");
    EXPECT_TRUE(fs::is_empty(inflight_dir(h.queue)));
  }
}

// Mended: killed after the outcome line (and the post) and before the move out of inflight/,
// the next runner put the claim back and ran the mission again: two outcome lines, two posts,
// twice the model calls. Now a run is settled by one durable mark before any of its effects and
// whoever finds a settled claim finishes it. A `watch --once` is held by the fault library at
// each step of the end of a run and killed there (kill -9); the next `watch --once` finishes the
// mission without a model call.
TEST(ClaimHoldersBinary, ARunKilledAtAnyStepOfItsEndIsFinishedOnceAndNeverRunAgain) {
  struct Case {
    const char* name;
    std::string variable;
    std::string value;
    bool post_out;  // wait for the post to arrive before the kill
  };
  const std::vector<Case> cases = {
      {"after the result is kept", "KIBO_TEST_PAUSE_AFTER_RENAME_TO", ".settle", false},
      {"after the settle mark", "KIBO_TEST_PAUSE_AFTER_WRITE", "settled ", false},
      {"after the outcome line", "KIBO_TEST_PAUSE_AFTER_WRITE", "{\"trace_id\":", false},
      {"after the post and the result file", "KIBO_TEST_PAUSE_AFTER_RENAME_TO", "k1.result.json",
       true},
      {"before the move", "KIBO_TEST_PAUSE_BEFORE_RENAME", "inflight/k1.vornmission", false},
      {"after the move", "KIBO_TEST_PAUSE_AFTER_RENAME", "inflight/k1.vornmission", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    h.drop("k1");
    Running first;
    process::Command once = h.shell("exec \"$0\" watch --once --dir \"$1\" 2>\"$2\"",
                                    {h.queue.string(), h.log("first").string()},
                                    h.route(h.held_at(c.variable, c.value)));
    h.start(once, first);
    ASSERT_TRUE(test::wait_until([&] { return h.paused(); })) << h.log_text("first");
    if (c.post_out) {
      ASSERT_TRUE(test::wait_until([&] { return h.posts().count("k1") == 1; }))
          << h.log_text("first");
    }
    ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
    first.reap();
    const size_t calls = h.model_calls();
    ASSERT_GT(calls, 0u);

    const rt::ProgramRun finder = h.watch_once("finder");
    EXPECT_EQ(finder.status, 0) << h.log_text("finder");
    EXPECT_EQ(h.model_calls(), calls) << "the mission ran again\n" << h.log_text("finder");
    h.expect_ran_once({"k1"});
    EXPECT_EQ(h.log_text("finder").find("re-queueing"), std::string::npos) << h.log_text("finder");
  }
}

// Mended: when the folder stopped taking writes as a run ended, the move failed, the claim
// stayed in inflight/ with mission_status saying `running`, the runner never tried again, and
// a restart ran the mission again. Now the run is settled, the live runner says once that the
// move waits and tries again with a growing pause, mission_status says settled, and once the
// folder takes writes again the mission ends once. The fault library refuses every move out of
// inflight/ while a marker file exists.
TEST(ClaimHoldersBinary, AFolderThatRefusesTheMoveAtTheEndOfARunDelaysItButNeverRepeatsIt) {
  Home h;
  h.gates->hold_marked_models = true;
  h.drop("f1", true);
  const fs::path refusing = h.home.path() / "refusing";
  Running watch;
  h.start(h.shell("exec \"$0\" watch --dir \"$1\" --interval 1 2>\"$2\"",
                  {h.queue.string(), h.log("watch").string()},
                  h.route({{"KIBO_MCP_LOG", "info"},
                           {"LD_PRELOAD", KIBO_RENAME_PAUSE_PRELOAD},
                           {"KIBO_TEST_FAIL_RENAME", "inflight/f1.vornmission"},
                           {"KIBO_TEST_FAIL_WHILE", refusing.string()}})),
          watch);
  ASSERT_TRUE(test::wait_until([&] { return h.model_call_for(true); })) << h.log_text("watch");
  rt::write_file(refusing, "");
  h.gates->models_released->store(true);
  const std::string waits = "is settled, but moving it out of inflight/ failed";
  ASSERT_TRUE(test::wait_until([&] {
    return h.log_text("watch").find(waits) != std::string::npos;
  })) << h.log_text("watch");
  {
    const std::vector<json::Value> status = h.statuses({"f1"});
    ASSERT_EQ(status.size(), 1u);
    // The result file is written already; without it the claim itself says settled.
    const std::string state = status[0].find("state")->as_string();
    EXPECT_TRUE(state == "complete" || state == "settled") << json::write(status[0]);
    EXPECT_TRUE(h.claimed("f1"));
  }
  fs::remove(refusing);
  ASSERT_TRUE(test::wait_until([&] {
    return fs::exists(processed_dir(h.queue) / "f1.vornmission");
  })) << h.log_text("watch");
  EXPECT_TRUE(test::wait_until([&] { return h.posts().count("f1") == 1; }));
  test::stop_started_child(watch.child);
  const std::string log = h.log_text("watch");
  EXPECT_EQ(log.find(waits), log.rfind(waits)) << "said once\n" << log;
  h.expect_ran_once({"f1"});
  EXPECT_EQ(h.posts().count("f1"), 1u);
}

// Mended: a claim left in inflight/ by a run that ended was answered `running` though nothing
// ran it. The claim of a run killed right after its settle mark is finished by the first finder
// the status lookup brings (the lookup itself or its server's drain): the answer is complete,
// and the mission is not run again.
TEST(ClaimHoldersBinary, MissionStatusAfterAKilledSettledRunAnswersCompleteWithoutRunningItAgain) {
  Home h;
  h.drop("s1");
  Running first;
  h.start(h.shell("exec \"$0\" watch --once --dir \"$1\" 2>\"$2\"",
                  {h.queue.string(), h.log("first").string()},
                  h.route(h.held_at("KIBO_TEST_PAUSE_AFTER_WRITE", "settled "))),
          first);
  ASSERT_TRUE(test::wait_until([&] { return h.paused(); })) << h.log_text("first");
  ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
  first.reap();
  const size_t calls = h.model_calls();
  const std::vector<json::Value> status = h.statuses({"s1"});
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].find("state")->as_string(), "complete") << json::write(status[0]);
  EXPECT_EQ(h.model_calls(), calls);
  h.expect_ran_once({"s1"});
}

// Mended: the age rule looked and then renamed: of two finders of one claim older than two
// hours that no record names, the slower one moved back the claim the faster one had taken
// again and started, and the mission ran twice. Now a claim is taken in one step (a rename to a
// name of the taker's own, under its own record) and looked at again. The first taker is held
// by the fault library right before its rename while the second takes the claim back, claims
// it and runs it; then the first goes on and finds the live claim, which it gives back.
TEST(ClaimHoldersBinary, TwoTakersOfOneStaleClaimRunItOnce) {
  Home h;
  h.gates->hold_marked_models = true;
  core::MissionEnvelope m = rt::research_mission("t1");
  m.spec.provider = "openai";
  m.spec.topic += " " + std::string(kMark);
  fs::create_directories(inflight_dir(h.queue));
  const fs::path claim = inflight_dir(h.queue) / "t1.vornmission";
  rt::write_file(claim, core::serialize_mission_envelope(m));
  touch_ago({claim}, "3 hours ago");

  Running slow;
  h.start(h.shell("exec \"$0\" watch --once --dir \"$1\" 2>\"$2\"",
                  {h.queue.string(), h.log("slow").string()},
                  h.route(h.held_at("KIBO_TEST_PAUSE_BEFORE_RENAME", "inflight/t1.vornmission"))),
          slow);
  ASSERT_TRUE(test::wait_until([&] { return h.paused(); })) << h.log_text("slow");
  Running fast;
  h.start(h.shell("exec \"$0\" watch --once --dir \"$1\" 2>\"$2\"",
                  {h.queue.string(), h.log("fast").string()}, h.route()),
          fast);
  ASSERT_TRUE(test::wait_until([&] { return h.model_call_for(true); })) << h.log_text("fast");
  ASSERT_TRUE(h.claimed("t1"));
  h.resume();
  const process::ExitStatus slow_end = slow.reap();
  EXPECT_EQ(slow_end.code, 0) << h.log_text("slow");
  EXPECT_TRUE(h.claimed("t1")) << "the live claim was given back\n" << h.log_text("slow");
  EXPECT_FALSE(h.queued("t1"));
  h.gates->models_released->store(true);
  const process::ExitStatus fast_end = fast.reap();
  EXPECT_EQ(fast_end.code, 0) << h.log_text("fast");
  EXPECT_TRUE(test::wait_until([&] { return h.posts().count("t1") >= 1; }));
  h.expect_ran_once({"t1"});
  size_t marked_calls = 0;
  for (const test::ReceivedRequest& r : h.fake.requests()) {
    if (r.target == "/v1/route" && r.body.find(kMark) != std::string::npos) ++marked_calls;
  }
  h.drop("t2", true);
  h.gates->models_released->store(true);
  ASSERT_EQ(h.watch_once("again").status, 0) << h.log_text("again");
  size_t all_marked = 0;
  for (const test::ReceivedRequest& r : h.fake.requests()) {
    if (r.target == "/v1/route" && r.body.find(kMark) != std::string::npos) ++all_marked;
  }
  EXPECT_EQ(all_marked, 2 * marked_calls) << "one run of t1 makes as many calls as one run of t2";
}

// Mended: one failed removal of the drain lock kept every drain out while that server lived.
// The fault library makes every removal of the lock fail: the lock stays behind, unlocked, and
// the same server's next pass takes it over and runs what was queued since.
TEST(ClaimHoldersBinary, AFailedDrainLockRemovalKeepsNoDrainOut) {
  Home h;
  h.drop("d1");
  Running server;
  h.start_stdio("server", server,
                {{"KIBO_MCP_LOG", "info"},
                 {"LD_PRELOAD", KIBO_RENAME_PAUSE_PRELOAD},
                 {"KIBO_TEST_FAIL_UNLINK", std::string(kDrainLockName)}});
  ASSERT_TRUE(test::wait_until([&] {
    return fs::exists(processed_dir(h.queue) / "d1.vornmission");
  })) << h.log_text("server");
  ASSERT_TRUE(test::wait_until([&] {
    return h.log_text("server").find("could not remove the drain lock") != std::string::npos;
  })) << h.log_text("server");
  EXPECT_TRUE(fs::exists(h.queue / kDrainLockName));
  h.drop("d2");
  EXPECT_TRUE(test::wait_until([&] {
    return fs::exists(processed_dir(h.queue) / "d2.vornmission");
  })) << h.log_text("server");
  EXPECT_EQ(::kill(server.pid(), 0), 0) << "the server still lives";
  ::close(server.input);
  server.input = -1;
  EXPECT_EQ(server.reap().code, 0);
  h.expect_ran_once({"d1", "d2"});
}

// Mended: `mission_resume` without force re-queued a claim another machine sharing the folder
// was running (its record names another machine id; this machine judged it by its own stale
// heartbeat), and the mission ran on both machines. A `watch` in a mount namespace with another
// machine id and boot id (bound over /etc/machine-id and the kernel's boot_id) runs a mission
// whose claim is made three hours old; on this machine mission_status says where it is held,
// mission_resume without force waits, and a `watch --once` leaves it: it runs once.
TEST(ClaimHoldersBinary, AClaimAnotherMachineHoldsIsNeverTakenWithoutForce) {
  Home h;
  h.gates->hold_marked_models = true;
  const std::string other_machine = "0123456789abcdef0123456789abcdef";
  const fs::path machine_id = h.home.path() / "machine-id";
  const fs::path boot_id = h.home.path() / "boot_id";
  rt::write_file(machine_id, other_machine + "\n");
  rt::write_file(boot_id, "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee\n");
  h.drop("e1", true);
  Running other;
  h.start(
      h.shell("exec unshare -m /bin/sh -c 'mount --bind \"$1\" /etc/machine-id && "
              "mount --bind \"$2\" /proc/sys/kernel/random/boot_id && "
              "exec \"$0\" watch --dir \"$3\" --interval 1 2>\"$4\"' "
              "\"$0\" \"$1\" \"$2\" \"$3\" \"$4\"",
              {machine_id.string(), boot_id.string(), h.queue.string(), h.log("other").string()},
              h.route({{"KIBO_MCP_LOG", "info"}})),
      other);
  ASSERT_TRUE(test::wait_until([&] { return h.model_call_for(true); })) << h.log_text("other");
  ASSERT_TRUE(h.claimed("e1"));
  touch_ago({inflight_dir(h.queue) / "e1.vornmission"}, "3 hours ago");

  const std::vector<json::Value> status = h.statuses({"e1"});
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].find("state")->as_string(), "running") << json::write(status[0]);
  ASSERT_NE(status[0].find("machine"), nullptr) << json::write(status[0]);
  EXPECT_EQ(status[0].find("machine")->as_string(), other_machine);
  ASSERT_NE(status[0].find("pid"), nullptr) << json::write(status[0]);
  EXPECT_EQ(status[0].find("pid")->get_i64(), other.pid());

  const std::vector<json::Value> resumed = h.answers("mission_resume", {"e1"}, json::Object{});
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0].find("action")->as_string(), "waiting") << json::write(resumed[0]);
  EXPECT_TRUE(h.claimed("e1"));

  ASSERT_EQ(h.watch_once("here").status, 0) << h.log_text("here");
  EXPECT_TRUE(h.claimed("e1")) << h.log_text("here");
  EXPECT_FALSE(h.queued("e1"));

  h.gates->models_released->store(true);
  ASSERT_TRUE(test::wait_until([&] {
    return fs::exists(processed_dir(h.queue) / "e1.vornmission");
  })) << h.log_text("other");
  test::stop_started_child(other.child);
  h.expect_ran_once({"e1"});
}

}  // namespace holders_binary
}  // namespace
}  // namespace kibo::runner
