#include "runner/mcp/mission_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/ident.h"
#include "base/log.h"
#include "core/courier_health/courier_health.h"
#include "core/settings/watch_config.h"
#include "platform/icloud.h"
#include "runner/mcp/mission_lookup.h"
#include "runner/mcp/mission_submission.h"
#include "runner/watch/durable_execution.h"
#include "runner/watch/runner_liveness.h"
#include "runner/watch/watch.h"

namespace kibo::runner {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWatchTarget = "kibo_mcp::watch";
constexpr std::string_view kMissionToolsTarget = "kibo_mcp::mission_tools";

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

std::string own_pid_line() { return std::to_string(::getpid()) + "\n"; }

// The drain lock file this pass created: its identity and a descriptor kept open so that its
// modification time can be refreshed without touching a file another pass created since.
struct HeldDrainLock {
  fs::path path;
  dev_t device = 0;
  ino_t inode = 0;
  int fd = -1;
};

Result<HeldDrainLock> create_drain_lock(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return err(errno_text(errno));
  HeldDrainLock held{path, 0, 0, fd};
  struct stat st {};
  if (auto wrote = files::write_all(fd, own_pid_line()); !wrote || ::fstat(fd, &st) != 0) {
    const std::string error = wrote ? errno_text(errno) : wrote.error().message();
    ::close(fd);
    return err(error);
  }
  held.device = st.st_dev;
  held.inode = st.st_ino;
  return held;
}

// 2. The lock, taking over one left by a dead pass; none when another pass holds it.
std::optional<HeldDrainLock> take_drain_lock(const Drain& drain, const fs::path& folder) {
  const fs::path path = folder / kDrainLockName;
  if (auto held = create_drain_lock(path)) return std::move(*held);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  const time::Timestamp now = drain.context.clock->now();
  const time::Timestamp mtime{static_cast<int64_t>(st.st_mtim.tv_sec),
                              static_cast<uint32_t>(st.st_mtim.tv_nsec)};
  if (mtime > now) return std::nullopt;
  const auto now_ns = now.unix_nanos();
  const auto then_ns = mtime.unix_nanos();
  if (!now_ns || !then_ns || *now_ns - *then_ns < drain.timings.stale_lock_age.count()) {
    return std::nullopt;
  }
  const fs::path scratch = folder / ("." + std::string(kDrainLockName) + ".stolen." +
                                     std::to_string(::getpid()));
  std::error_code ec;
  fs::rename(path, scratch, ec);
  if (ec) return std::nullopt;
  fs::remove(scratch, ec);
  if (auto held = create_drain_lock(path)) return std::move(*held);
  return std::nullopt;
}

// Deletes the lock only when the path still names the file this pass created with this
// process id in it: a pass whose lock was taken over leaves the new holder's lock alone.
void release_drain_lock(const HeldDrainLock& held) {
  struct stat st {};
  if (::lstat(held.path.c_str(), &st) == 0 && st.st_dev == held.device &&
      st.st_ino == held.inode) {
    auto content = files::read_whole_file(held.path, 64);
    if (content && *content && **content == own_pid_line()) {
      std::error_code ec;
      fs::remove(held.path, ec);
    }
  }
  ::close(held.fd);
}

// Touches the held lock every refresh period until stopped, so that a long pass is never
// taken for a dead one.
class DrainLockRefresher {
 public:
  DrainLockRefresher(const Drain& drain, const HeldDrainLock& held)
      : thread_([this, &drain, fd = held.fd] { run(drain, fd); }) {}
  ~DrainLockRefresher() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  void run(const Drain& drain, int fd) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (cv_.wait_for(lock, drain.timings.lock_refresh_period, [this] { return stop_; })) return;
      const time::Timestamp now = drain.context.clock->now();
      const struct timespec times[2] = {
          {static_cast<time_t>(now.seconds), static_cast<long>(now.nanos)},
          {static_cast<time_t>(now.seconds), static_cast<long>(now.nanos)}};
      ::futimens(fd, times);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// Component by component, without resolving links.
bool same_components(const fs::path& a, const fs::path& b) {
  auto next = [](fs::path::const_iterator& it, const fs::path::const_iterator& end) {
    while (it != end && it->empty()) ++it;
  };
  auto ia = a.begin(), ib = b.begin();
  for (;;) {
    next(ia, a.end());
    next(ib, b.end());
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (*ia != *ib) return false;
    ++ia;
    ++ib;
  }
}

// 5c. A refused mission: counted, logged and dropped without an answer.
Status drop_refused(const Drain& drain, const LaneContext& lane, const ClaimedMission& claimed,
                    const std::string& reason) {
  const std::string shown = ident::strip_control_chars(claimed.mission.mission_id);
  log::warn(kWatchTarget, "dropping unauthorized mission " + shown + " without reply: " + reason);
  core::record_unauthorized_drop(drain.context, lane.courier_health, shown, reason);
  return drop_unauthorized_mission(drain.context, lane.watch_folder, claimed,
                                   "unauthorized: " + reason + " (dropped, no reply)");
}

// 4 to 6: the claimed missions run and delivered one after another.
Status drain_claimed(const Drain& drain, const fs::path& folder, const fs::path& config_dir) {
  const LaneContext lane = courier_health_tracker(config_dir, folder, drain.store);
  auto claimed = scan_watch_folder(drain.context, lane);
  if (!claimed) return err(std::move(claimed).error());

  // The phone's folder holds addressed missions: the same lane as the background runner's.
  const bool addressed_lane = is_icloud_missions_folder(drain.context, folder);
  const SignedMissionRun signed_run = signed_mission_run(drain.context, drain.services);

  for (const ClaimedMission& mission : *claimed) {
    std::optional<core::ResultEnvelope> result;
    std::string refusal;
    if (addressed_lane) {
      DurableOutcome outcome = run_addressed_mission(drain.context, signed_run, mission.mission,
                                                     folder, drain.store, config_dir);
      if (outcome.delivers()) {
        result = std::move(outcome.result);
      } else {
        refusal = std::move(outcome.failure);
      }
    } else {
      auto ran = execute_unsigned_mission_here(drain.context, drain.services, mission.mission,
                                               drain.store);
      if (ran) {
        result = std::move(*ran);
      } else {
        refusal = std::move(ran).error();
      }
    }
    if (!result) {
      if (auto dropped = drop_refused(drain, lane, mission, refusal); !dropped) return dropped;
      continue;
    }
    if (auto persisted = persist_folder_result(drain.context, lane, mission, std::move(*result));
        !persisted) {
      log::warn(kWatchTarget, "result persist failed for mission " + mission.mission.mission_id +
                                  " (" + persisted.error() + "); quarantining source");
      if (auto quarantined = quarantine_unpersisted_mission(
              drain.context, folder, mission,
              "result persist failed: " + persisted.error() + " (source quarantined)");
          !quarantined) {
        return quarantined;
      }
    }
  }
  return {};
}

bool heartbeat_fresh(const platform::Context& context, const Result<fs::path>& heartbeat) {
  return heartbeat && heartbeat_is_fresh(*heartbeat, *context.clock);
}

}  // namespace

Drain::Drain(platform::Context context_in, RunnerServices services_in, DeviceLinkKeyStore store_in,
             DrainTimings timings_in)
    : context(std::move(context_in)),
      services(std::move(services_in)),
      store(std::move(store_in)),
      timings(timings_in) {}

bool is_icloud_missions_folder(const platform::Context& context, const fs::path& folder) {
  const auto icloud = platform::icloud_mission_dir(context);
  return icloud && same_components(*icloud, folder);
}

Result<fs::path> mission_queue_dir(const platform::Context& context) {
  const core::WatchConfig config = core::load_watch_config(context);
  std::optional<fs::path> configured;
  if (config.dir) configured = fs::path(*config.dir);
  return platform::missions_dir(context, std::nullopt, configured);
}

Status write_pid_lock_file(const fs::path& path) {
  auto held = create_drain_lock(path);
  if (!held) return err(std::move(held).error());
  ::close(held->fd);
  return {};
}

void drain_queue_once(const Drain& drain) {
  // 1. Nothing to drain without the folder; it is never created here.
  auto folder = mission_queue_dir(drain.context);
  if (!folder) return;
  std::error_code ec;
  if (!fs::exists(*folder, ec)) return;
  auto config_dir = drain.context.config_dir();
  if (!config_dir) return;
  // 2.
  std::optional<HeldDrainLock> held = take_drain_lock(drain, *folder);
  if (!held) return;
  Status pass;
  {
    DrainLockRefresher refresher(drain, *held);
    pass = drain_claimed(drain, *folder, *config_dir);
  }
  // 7.
  if (!pass) log::warn(kMissionToolsTarget, "in-process mission drain failed: " + pass.error());
  // 8.
  release_drain_lock(*held);
}

void one_shot_drain(const Drain& drain) {
  if (heartbeat_fresh(drain.context, config_heartbeat_path(drain.context))) return;
  drain_queue_once(drain);
}

void spawn_one_shot_drain(std::shared_ptr<const Drain> drain) {
  std::thread([drain = std::move(drain)] { one_shot_drain(*drain); }).detach();
}

void drain_loop(std::shared_ptr<const Drain> drain) {
  const Result<fs::path> heartbeat = config_heartbeat_path(drain->context);
  for (;;) {
    std::this_thread::sleep_for(drain->timings.loop_period);
    if (heartbeat_fresh(drain->context, heartbeat)) continue;
    drain_queue_once(*drain);
  }
}

json::Value run_mission_tool(const MissionToolServices& services, size_t index,
                             const json::Value& arguments) {
  auto folder = mission_queue_dir(services.context);
  if (!folder) return mission_error_result(folder.error());
  switch (index) {
    case 0: return mission_submit(services, *folder, arguments);
    case 1: return mission_status(*folder, arguments);
    case 2: return mission_result(*folder, arguments);
    case 3: return mission_resume(services, *folder, arguments);
    case 4: return mission_redo(services, *folder, arguments);
    default: return mission_error_result("unknown mission tool " + std::to_string(index));
  }
}

ToolHandler mission_tool_handler(const platform::Context& context, std::shared_ptr<const Drain> drain,
                                 const DeviceLinkKeyStore& store, OwnerCall owner_call) {
  MissionToolServices services;
  services.context = context;
  services.store = store;
  services.owner_call = std::move(owner_call);
  if (drain) services.start_drain = [drain] { spawn_one_shot_drain(drain); };
  return [services = std::move(services)](std::string_view, const ToolRoute& route,
                                          const json::Value& arguments) -> ToolAnswer {
    return run_mission_tool(services, route.index, arguments);
  };
}

}  // namespace kibo::runner
