// The doctor from the built program: `watch` keeps both report files fresh and the signed one
// verifiable by openssl, and the runner_doctor tool, called through the MCP SDK client,
// relaunches a dead runner once and then finds it alive.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "crypto/receipt.h"
#include "program_run.h"
#include "runner/watch/runner_liveness.h"
#include "tests/support/files.h"
#include "tests/support/openssl_receipt.h"
#include "tests/support/processes.h"

namespace kibo::runner {
namespace {
namespace fs = std::filesystem;
namespace rt = kibo::runner::testing;
using json::Value;

// The top-level keys of a pretty JSON text in the order they are written.
std::vector<std::string> top_level_keys(const std::string& text) {
  // The keys are read from the text itself, because a parsed object could not show the order in
  // which they were written. This relies on an indent of two spaces per level: a top-level key
  // starts with two spaces and a quote, while a nested key has more spaces where that quote would
  // be.
  std::vector<std::string> keys;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("  \"", 0) != 0) continue;
    // The position found counts from the start of the line, so 3 is taken off to get a length. In
    // a line that starts with two spaces and "healed", the closing quote is at 9, and 9 - 3 gives
    // the six letters of the key.
    keys.push_back(line.substr(3, line.find('"', 3) - 3));
  }
  return keys;
}

TEST(DoctorBinary, WatchWritesBothReportsEachCycle) {
  rt::TempDir home("kibo-doctor-bin");
  const fs::path queue = home.path() / "queue";
  fs::create_directories(queue);
  const rt::ProgramRun r = rt::run_program({"watch", "--dir", queue.string(), "--once"}, home.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path config = home.path() / "config";
  const std::string plain = test::read_file(config / "doctor-report.json");
  auto report = json::parse(plain);
  ASSERT_TRUE(report.ok()) << plain;
  EXPECT_EQ(report->find("schema")->as_string(), "vorn.doctor_report/1");
  // The expected order is alphabetical, so a new top-level field belongs at its sorted place in
  // this list.
  const std::vector<std::string> keys = top_level_keys(plain);
  EXPECT_EQ(keys, (std::vector<std::string>{"findings", "generated_at", "healed", "next_action",
                                            "pairing_state", "receipt_key_storage", "schema"}));
  // The loop wrote its heartbeat before the cycle's tick: the worker reads as alive.
  const Value& beat = report->find("findings")->as_array()[0];
  // Index 0 is the worker's finding because the findings come in a fixed order with
  // heartbeat_worker first.
  EXPECT_EQ(beat.find("status")->as_string(), "ok") << plain;

  auto signed_copy = crypto::read_signed_receipt(test::read_file(config / "doctor-report.signed.json"));
  ASSERT_TRUE(signed_copy.ok());
  EXPECT_TRUE(test::openssl_verifies(*signed_copy));
  // Equal payloads tie the two files to the same cycle: a signed copy left from another report
  // would differ in generated_at at least.
  EXPECT_EQ(signed_copy->payload, *report);
}

// The runner's own report names the folder it watches, not the watch settings' (here the
// iCloud folder, which does not exist).
TEST(DoctorBinary, TheReportOfAWatchDirRunnerNamesItsFolder) {
  rt::TempDir home("kibo-doctor-lane");
  const fs::path queue = home.path() / "queue";
  fs::create_directories(queue);
  const rt::ProgramRun r = rt::run_program({"watch", "--dir", queue.string(), "--once"}, home.path());
  ASSERT_EQ(r.status, 0) << r.err;
  auto report = json::parse(test::read_file(home.path() / "config" / "doctor-report.json"));
  ASSERT_TRUE(report.ok());
  // The pointer leads into the parsed report, which has to stay alive while lane is used. It stays
  // null when no finding has the dimension, and the ASSERT_NE below ends the test before it is
  // followed.
  const Value* lane = nullptr;
  for (const Value& f : report->find("findings")->as_array()) {
    if (f.find("dimension")->as_string() == "watch_lane") lane = &f;
  }
  ASSERT_NE(lane, nullptr);
  EXPECT_EQ(lane->find("status")->as_string(), "ok");
  EXPECT_EQ(lane->find("detail")->as_string(),
            "watch folder exists and is readable: " + queue.string());
}

// The pids of running `kibo-mcp watch --dir <folder>` processes.
std::vector<pid_t> watch_processes(const fs::path& folder) {
  // This scan needs Linux's procfs. A process that ends between the listing and the read gives an
  // empty command line, which matches nothing, so that race needs no handling of its own.
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only all-digit names are process folders. Skipping the others here also keeps std::stol
    // below from throwing on a name such as "self".
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The kernel separates the arguments in cmdline with NUL bytes. They are added as single
    // characters, since a string literal converted to std::string would end at its first NUL.
    if (cmdline.find(std::string("watch") + '\0' + "--dir" + '\0' + folder.string()) !=
        std::string::npos) {
      pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return pids;
}

// Runs one client session against the built server: a node script gets the program, its arguments
// and the list of calls as JSON, and prints the session as JSON. When the run or the parse fails,
// the test is marked as failed and a null value comes back.
Value doctor_calls(const fs::path& home, const std::vector<Value>& calls) {
  process::Command c;
  c.program = "node";
  Value call_list{json::Array{}};
  for (const Value& args : calls) {
    call_list.as_array().push_back(Value(json::Array{Value("runner_doctor"), args}));
  }
  c.args = {std::string(KIBO_SOURCE_DIR) + "/tests/peers/mcp_calls.mjs", KIBO_MCP_BINARY,
            json::write(Value(json::Array{Value("serve")})), json::write(call_list)};
  // Inherited settings are removed before the test's own are set. The config folder must be the
  // one where the tests write watch.json and the heartbeat, or the tool would look at other files.
  c.env_remove = rt::kScrubbedVariables;
  c.env_set = {{"HOME", home.string()},
               {"KIBO_MCP_CONFIG_DIR", (home / "config").string()},
               {"KIBO_MCP_LOG_DIR", (home / "logs").string()}};
  c.timeout = std::chrono::seconds(60);
  auto run = test::process_runner().run(c);
  EXPECT_TRUE(run.ok());
  if (!run) return Value();
  auto parsed = json::parse(run->out.bytes);
  EXPECT_TRUE(parsed.ok()) << run->out.bytes << run->err.bytes;
  return parsed ? *parsed : Value();
}

// The tool returns its report as JSON text inside the JSON result, hence the second parse. Only
// the first heal is read, and the names in angle brackets let a failed comparison tell which layer
// was missing.
std::string healed_outcome(const Value& call) {
  const Value* result = call.find("result");
  if (result == nullptr) return "<no result>";
  auto report = json::parse(result->find("content")->as_array()[0].find("text")->as_string());
  if (!report) return "<unreadable report>";
  const json::Array& healed = report->find("healed")->as_array();
  return healed.empty() ? "<none>" : healed[0].find("outcome")->as_string();
}

TEST(DoctorBinary, TheToolRelaunchesADeadRunnerOnce) {
  rt::TempDir home("kibo-doctor-tool");
  const fs::path queue = home.path() / "queue";
  const fs::path config = home.path() / "config";
  fs::create_directories(queue);
  fs::create_directories(config);
  // The settings name the queue, so the relaunched runner watches this test's folder and
  // watch_processes can find it by that path.
  test::write_file(config / "watch.json", json::write(Value(json::Object{{"dir", Value(queue.string())}})));
  // A runner that died two minutes ago.
  test::write_file(config / "runner.heartbeat", std::to_string(::time(nullptr) - 120));

  Value session = doctor_calls(home.path(), {Value(json::Object{{"apply_heals",
                                                                 Value(json::Array{Value("relaunch_watch_worker")})}})});
  ASSERT_EQ(session.find("calls")->as_array().size(), 1u) << json::write(session);
  const Value& call = session.find("calls")->as_array()[0];
  EXPECT_EQ(healed_outcome(call), "applied") << json::write(call);
  // The tool's enum is the heal registry.
  EXPECT_EQ(call.find("result")->find("content")->as_array().size(), 2u);

  // The relaunched runner beats; a later call finds it alive and starts nothing more.
  bool alive = false;
  // Waits up to 30 s (300 tries of 100 ms). The heartbeat on disk starts 120 s old, so it can only
  // turn fresh once a new runner has written it, and the process check shows that this runner is
  // still there.
  for (int i = 0; i < 300 && !alive; ++i) {
    alive = heartbeat_text_is_fresh(test::read_file(config / "runner.heartbeat"), ::time(nullptr)) &&
            !watch_processes(queue).empty();
    if (!alive) ::usleep(100'000);
  }
  ASSERT_TRUE(alive);
  session = doctor_calls(home.path(), {Value(json::Object{{"apply_heals",
                                                           Value(json::Array{Value("relaunch_watch_worker")})}})});
  EXPECT_EQ(healed_outcome(session.find("calls")->as_array()[0]), "noop_already_alive");
  const std::vector<pid_t> running = watch_processes(queue);
  EXPECT_EQ(running.size(), 1u);
  // The relaunched runner outlives the session that started it, so the test has to stop it and
  // then wait up to 10 s for it to leave the process list.
  for (pid_t pid : running) ::kill(pid, SIGTERM);
  for (int i = 0; i < 100 && !watch_processes(queue).empty(); ++i) ::usleep(100'000);
  EXPECT_TRUE(watch_processes(queue).empty());
}

// Outside the runner, a running `watch --dir` on a folder other than the watch settings' is
// named by its folder, not by its lock file.
TEST(DoctorBinary, TheToolNamesTheFolderARunningWatchDirRunnerWatches) {
  rt::TempDir home("kibo-doctor-dir");
  const fs::path queue = home.path() / "a queue (given with --dir)";
  fs::create_directories(queue);
  // The lock file and the finding carry the resolved path, which can differ from the temp path
  // when that contains a symlink. The folder must exist before canonical is called, as it throws
  // otherwise.
  const std::string folder = fs::canonical(queue).string();
  process::Command watch = rt::program_command({"watch", "--dir", queue.string()}, home.path(), {});
  watch.stdout_mode = process::Output::Null;
  watch.stderr_mode = process::Output::Null;
  auto child = test::process_runner().start(watch);
  ASSERT_TRUE(child.ok());
  // Stops the child however the test ends, including the early return of a failed ASSERT. It holds
  // a reference, so it must be declared after child in order to be destroyed first.
  struct Stopped {
    decltype(child)& c;
    ~Stopped() {
      c->kill_group();
      c->reap();
    }
  } stop{child};
  // The runner holds its lock once the lock file names its folder.
  const fs::path config = home.path() / "config";
  bool locked = false;
  for (int i = 0; i < 600 && !locked; ++i) {
    // With an error code, a config folder that the runner has not created yet gives an empty loop
    // instead of an exception, and the next try looks again.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(config, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("watch-folder-") &&
          test::read_file(entry.path()).find(folder + "\n") != std::string::npos) {
        locked = true;
      }
    }
    if (!locked) ::usleep(100'000);
  }
  ASSERT_TRUE(locked) << "the watch runner did not take its lock";

  // The empty arguments ask for no heal, so this call only reports. No watch.json was written,
  // which keeps the settings' folder different from the one being watched.
  Value session = doctor_calls(home.path(), {Value(json::Object{})});
  ASSERT_EQ(session.find("calls")->as_array().size(), 1u) << json::write(session);
  const Value* result = session.find("calls")->as_array()[0].find("result");
  ASSERT_NE(result, nullptr) << json::write(session);
  auto report = json::parse(result->find("content")->as_array()[0].find("text")->as_string());
  ASSERT_TRUE(report.ok());
  const Value* lane = nullptr;
  for (const Value& f : report->find("findings")->as_array()) {
    if (f.find("dimension")->as_string() == "watch_lane") lane = &f;
  }
  ASSERT_NE(lane, nullptr);
  EXPECT_EQ(lane->find("detail")->as_string(),
            "the runner watches a folder given with --dir (" + folder + ")");
}

}  // namespace
}  // namespace kibo::runner
