// The mission tools of the MCP server: `run_mission_tool` with mission_submit and the four
// follow-up tools (status, result, resume, redo), the check of a mission's custom request
// headers (it lives with the mission records because the mission runner applies it too), the
// mission queue folder and the in-process drain, which runs queued missions while no
// background runner is alive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/mission/custom_headers.h"
#include "base/json.h"
#include "platform/context.h"
#include "runner/link/device_link.h"
#include "runner/mcp/server.h"
#include "runner/missions/runner_services.h"
#include "runner/watch/claim_holders.h"

namespace kibo::runner {

using core::check_custom_headers;
using core::kCustomHeaderAllowlist;


// The folder mission tools write missions into and the drain runs: watch.json's `dir`, else
// the iCloud missions folder when HOME is known, else `missions` in the configuration folder.
Result<std::filesystem::path> mission_queue_dir(const platform::Context& context);

// Whether the folder is the iCloud missions folder, component by component (links unresolved).
bool is_icloud_missions_folder(const platform::Context& context, const std::filesystem::path& folder);

// Creates the file exclusively (mode 0666 before the umask) holding this process id and a
// line feed, then the lines naming this process's holder record of the file's folder; fails
// when it exists.
Status write_pid_lock_file(const std::filesystem::path& path);

// The drain's periods. Only tests change them.
struct DrainTimings {
  std::chrono::nanoseconds loop_period = std::chrono::seconds(3);
  // A drain lock that names no holder record this machine can judge (an earlier version's,
  // or another machine's) is taken over once it is this old. A lock whose holder record is
  // locked by a live process is never taken over, whatever its age.
  std::chrono::nanoseconds stale_lock_age = std::chrono::seconds(121);
  // A pass touches its lock this often, so that earlier versions, which judge a lock by its
  // age alone, leave it alone too.
  std::chrono::nanoseconds lock_refresh_period = std::chrono::seconds(30);
};

// The drain passes of one process, so that a server that ends can let them finish.
class DrainPasses {
 public:
  // False once the process is closing: no pass starts then.
  bool begin();
  void end();
  bool closing() const;
  // Lets no pass start and waits until the running ones have ended.
  void close_and_wait();
  // Lets no pass start and waits at most `grace`; true when the running ones have all ended.
  bool close_and_wait_for(std::chrono::nanoseconds grace);

  // A running pass registers what removes its drain lock, so that a stop can remove it.
  size_t add_open(std::function<void()> release);
  void remove_open(size_t id);
  // Removes the drain lock of every running pass.
  void release_open();

 private:
  mutable std::mutex mu_;
  std::condition_variable ended_;
  int running_ = 0;
  bool closing_ = false;
  std::mutex open_mu_;
  std::vector<std::pair<size_t, std::function<void()>>> open_;  // guarded by open_mu_
  size_t next_open_ = 0;
};

// What a drain pass runs missions with; kept alive by every thread that drains.
struct Drain {
  platform::Context context;
  RunnerServices services;  // the program's: model access and the outcome log
  DeviceLinkKeyStore store;
  DrainTimings timings;
  mutable DrainPasses passes;

  Drain(platform::Context context, RunnerServices services, DeviceLinkKeyStore store,
        DrainTimings timings = {});
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;
};

// One pass over the queue folder under the drain lock: every claimed mission run (on the
// addressed lane when the folder is the iCloud missions folder, else on the unsigned lane)
// and delivered or quarantined. A run records (outcome line and post, result files) only while
// this process still holds its claim; once a stop put the claim back, the run records nothing.
// Problems are logged, never returned.
void drain_queue_once(const Drain& drain);

// At the end of the server: no further pass starts, and each running pass finishes the
// mission it runs (within that mission's own limits), puts its other claims back in the
// queue and removes its lock before this returns.
void finish_drains(const Drain& drain);

// How long a pass may go on finishing its mission after a stop signal. The official MCP SDK
// client sends SIGKILL 2 s after SIGTERM: whatever is not finished by then is put back first.
inline constexpr std::chrono::milliseconds kDrainStopGrace{1500};

// At a stop signal: no further pass starts and a running pass has `grace` to finish its
// mission. Then every claim whose run has not recorded goes back to the queue (a run that
// finishes after that records nothing) and the running passes' locks are removed. True when
// every pass ended by itself.
bool stop_drains(const Drain& drain, std::chrono::nanoseconds grace);

// One pass when the background runner's heartbeat is not fresh.
void one_shot_drain(const Drain& drain);

// Runs one_shot_drain on a new detached thread.
void spawn_one_shot_drain(std::shared_ptr<const Drain> drain);

// Forever: wait the loop period, then a pass unless the heartbeat is fresh.
[[noreturn]] void drain_loop(std::shared_ptr<const Drain> drain);

// ---------------------------------------------------------------- the tools

// What the mission tools use besides a call's arguments; the constructor takes every member and
// refuses an empty function.
struct MissionToolServices {
  MissionToolServices(platform::Context context, DeviceLinkKeyStore store, OwnerCall owner_call,
                      std::function<void()> start_drain);
  platform::Context context;
  DeviceLinkKeyStore store;  // the pairs a mission is signed for
  // The background runner's repository authority over the owner socket (the grant question
  // of a coding mission); failing: no runner answers.
  OwnerCall owner_call;
  // Starts a one-shot drain of the queue folder, or none where the server has no drain.
  std::function<void()> start_drain;
};

// Runs mission tool `index` (0 mission_submit, 1 mission_status, 2 mission_result,
// 3 mission_resume, 4 mission_redo) on the call's arguments; every failure is an "Error: "
// tool result.
json::Value run_mission_tool(const MissionToolServices& services, size_t index,
                             const json::Value& arguments);

// The server's handler of the mission routes: the program's context and key store, one-shot
// drains (none without a drain), and the server's owner call.
ToolHandler mission_tool_handler(const platform::Context& context,
                                 std::shared_ptr<const Drain> drain,
                                 const DeviceLinkKeyStore& store, OwnerCall owner_call);

}  // namespace kibo::runner
