// The repository tool `test_run`: an allowlisted test plan built from the arguments, run
// network-denied inside a disposable copy of the repository, with the repository fingerprinted
// before and after to prove it did not change.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/result.h"
#include "base/time.h"
#include "core/repo_tools/path_policy.h"

namespace kibo::core {

inline constexpr uint64_t kDefaultTestTimeoutSecs = 300;
inline constexpr uint64_t kMaxTestTimeoutSecs = 300;
inline constexpr size_t kTestOutputBytes = 65'536;     // kept of each output stream
inline constexpr size_t kTestOutputPieceBytes = 4'096;  // read at a time
inline constexpr size_t kMaxSnapshotEntries = 100'000;
inline constexpr uint64_t kMaxSnapshotBytes = uint64_t{256} << 20;
inline constexpr size_t kFingerprintPieceBytes = 8'192;

// A test plan: the normalized request (compared byte for byte by prepared operations) and what
// the run itself needs.
struct TestPlan {
  json::Value normalized;        // plan_id, manifest_path, package, filter, timeout_secs, cwd,
                                 // executable, argv, caps (and runner_binding when given)
  std::string program;           // "cargo" or "python3"
  std::vector<std::string> args;  // the arguments after the program
  std::string absolute_cwd;      // the working folder inside the repository
  std::string relative_cwd;      // the same relative to the root, as the path policy gives it
  uint64_t timeout_secs = kDefaultTestTimeoutSecs;
};

// Turns `test_run` arguments into one of the two allowlisted plans ("rust_cargo_test",
// "python_unittest"), or the refusal text; nothing is started.
Result<TestPlan> build_test_plan(std::string_view canonical_root, const json::Value& arguments,
                                 const json::Value* runner_binding = nullptr);

// "blake3:" + hex of one BLAKE3 hash over the tree (".git", "target", ".vorn-test-snapshot"
// skipped; symbolic links refused; at most 100,000 entries and 256 MiB), or the refusal text.
Result<std::string> repository_fingerprint(const std::string& folder);

// Copies the tree into `snapshot` (an existing folder): folders in sorted order, regular files
// with their permission bits; ".git", "target" and sensitive names skipped; links refused.
Status copy_test_snapshot(const std::string& source, const std::string& snapshot);

// What the repository authority supplies to a test run: it runs the spawn step (inside the
// action's execution claim) and says, between polls, whether the action was cancelled.
class TestRunHook {
 public:
  virtual ~TestRunHook() = default;
  // Runs `spawn` and returns its start record ({process_started, pid, process_group,
  // started_at}), or a refusal of its own (the run then kills any started child).
  virtual Result<json::Value> start_process(const std::function<Result<json::Value>()>& spawn) = 0;
  // True once the action was cancelled.
  virtual bool cancelled() = 0;
};

// At most this many tasks (processes and threads) of one run live at once.
inline constexpr uint64_t kTestProcessLimit = 1024;
// The failure of a run that reached that limit.
inline constexpr const char* kTestProcessLimitReached =
    "test run reached the sandbox limit of 1024 processes and threads";

// Where test runs happen on this machine: the process runner, the sandbox tool from the fixed
// tool table (bubblewrap), the runner's own PATH, and the folder snapshots are made in.
struct SandboxSetting {
  const process::ProcessRunner* processes = nullptr;
  const time::Clock* clock = nullptr;  // stamps the start of a run
  std::string sandbox_tool;
  std::optional<std::string> path_variable;
  std::string temp_dir;
  // The runner's home folder: a run gets an empty one at this path, with only the toolchains'
  // own folders in it (rustup, cargo's binaries and registry, pyenv, npm's cache) read-only.
  // Empty: the home the password database gives this user.
  std::string home;
  // Folders a run never sees, wherever they lie (the configuration folder, the secret store).
  std::vector<std::string> hidden;
  // Starts the sandbox inside the run's process-count group (a fixed system path).
  std::string shell = "/bin/sh";
  // Sets the run's process limit inside the sandbox, where no process-count group can be made.
  std::string process_limiter = "/usr/bin/prlimit";
};

// The child of one run: the plan's program under the sandbox tool, working in `working_dir`
// (inside `snapshot`) with only `writable` writable (nosuid), no network, no capabilities (a
// user namespace of its own, whatever this process's uid), no terminal (a session of its own),
// PID and System V IPC namespaces of its own, and of the machine only its system folders,
// toolchains and a fresh /tmp and home. `system_call_filter` (a descriptor of
// `test_run_system_call_filter`, -1 for none) is handed to the sandbox tool, which applies it
// before the plan's program starts. With `join_group` (a cgroup.procs file) the sandbox starts
// inside that group.
process::Command sandbox_command(const TestPlan& plan, const SandboxSetting& setting,
                                 const std::string& snapshot, const std::string& writable,
                                 const std::string& working_dir, int system_call_filter = -1,
                                 const std::optional<std::string>& join_group = std::nullopt);

// Removes the snapshot folders ("vorn-test-snapshot-<uuid>" in `temp_dir`, ours) that runs of
// processes now gone left behind: a live run holds a lock on its folder, and a folder younger
// than `min_age` may be one whose run is only about to lock it. Returns how many it removed.
size_t remove_leftover_test_snapshots(const std::string& temp_dir,
                                      std::chrono::seconds min_age = std::chrono::seconds(60));

struct SandboxTestOptions {
  std::optional<std::string> expected_fingerprint;  // the repository must still match it
  TestRunHook* hook = nullptr;
  std::optional<std::string> cancel_marker;  // a regular file here cancels the run
};

// The body of `test_run`: the result object (whatever the test's outcome), or the refusal text.
// The snapshot is deleted on every path.
Result<json::Value> run_sandboxed_test(const RepositoryRoot& root, const TestPlan& plan,
                                       const SandboxSetting& setting,
                                       const SandboxTestOptions& options = {});

}  // namespace kibo::core
