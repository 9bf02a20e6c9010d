#include "runner/mcp/mission_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/ident.h"
#include "base/log.h"
#include "base/process.h"
#include "core/courier_health/courier_health.h"
#include "core/settings/watch_config.h"
#include "platform/icloud.h"
#include "runner/mcp/mission_lookup.h"
#include "runner/mcp/mission_submission.h"
#include "runner/missions/unsigned_lane.h"
#include "runner/watch/drain_claims.h"
#include "runner/watch/durable_execution.h"
#include "runner/watch/runner_liveness.h"
#include "runner/watch/watch.h"

namespace kibo::runner {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWatchTarget = "kibo_mcp::watch";
constexpr std::string_view kMissionToolsTarget = "kibo_mcp::mission_tools";

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// The drain lock file this pass created: its identity and a descriptor kept open so that its
// modification time can be refreshed, and the claims of the pass recorded, without touching
// a file another pass created since.
struct HeldDrainLock {
  fs::path path;
  dev_t device = 0;
  ino_t inode = 0;
  int fd = -1;
};

// The lock is written whole under a name of its own and then linked to the lock's name, so
// that it never exists empty: a lock seen without its holder's lines was not made here.
Result<HeldDrainLock> create_drain_lock(const fs::path& path) {
  static std::atomic<uint64_t> counter{0};
  const fs::path staged = path.parent_path() /
                          (path.filename().string() + "." + std::to_string(::getpid()) + "." +
                           std::to_string(counter.fetch_add(1)) + ".new");
  const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return err(errno_text(errno));
  struct stat st {};
  auto wrote = files::write_all(fd, own_drain_holder_lines());
  std::string error;
  if (!wrote) {
    error = wrote.error().message();
  } else if (::link(staged.c_str(), path.c_str()) != 0 || ::fstat(fd, &st) != 0) {
    error = errno_text(errno);
  }
  ::unlink(staged.c_str());
  if (!error.empty()) {
    ::close(fd);
    return err(error);
  }
  return HeldDrainLock{path, st.st_dev, st.st_ino, fd};
}

// 2. The lock, taking over one left by a dead pass; none when another pass holds it.
std::optional<HeldDrainLock> take_drain_lock(const Drain& drain, const fs::path& folder) {
  const fs::path path = folder / kDrainLockName;
  if (auto held = create_drain_lock(path)) return std::move(*held);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  const std::optional<std::string> seen = read_drain_lock_text(path);
  const bool dead = seen && drain_holder_is_gone(read_drain_lock_holder(*seen));
  if (!dead) {
    const time::Timestamp now = drain.context.clock->now();
    const time::Timestamp mtime{static_cast<int64_t>(st.st_mtim.tv_sec),
                                static_cast<uint32_t>(st.st_mtim.tv_nsec)};
    if (mtime > now) return std::nullopt;
    const auto now_ns = now.unix_nanos();
    const auto then_ns = mtime.unix_nanos();
    if (!now_ns || !then_ns || *now_ns - *then_ns < drain.timings.stale_lock_age.count()) {
      return std::nullopt;
    }
  }
  const fs::path scratch = drain_lock_scratch(folder);
  std::error_code ec;
  fs::rename(path, scratch, ec);
  if (ec) return std::nullopt;
  const std::optional<std::string> taken = read_drain_lock_text(scratch);
  if (dead && taken != seen) {
    // Another drain took the dead lock over between the look and the rename: its live lock
    // goes back in place.
    ::link(scratch.c_str(), path.c_str());
    fs::remove(scratch, ec);
    return std::nullopt;
  }
  fs::remove(scratch, ec);
  auto held = create_drain_lock(path);
  if (!held) return std::nullopt;
  if (taken) {
    const DrainLockHolder previous = read_drain_lock_holder(*taken);
    if (previous.pid) requeue_gone_holders_claims(folder, previous);
  }
  return std::move(*held);
}

// Records a claim in the held lock, so that the claim goes back to the queue at once when
// this process dies mid-pass.
void record_claim(const HeldDrainLock& held, const fs::path& claimed) {
  (void)files::write_all(held.fd, "claimed " + claimed.filename().string() + "\n");
}

// Deletes the lock only when the path still names the file this pass created with this
// process in it: a pass whose lock was taken over leaves the new holder's lock alone.
void release_drain_lock(const HeldDrainLock& held) {
  struct stat st {};
  if (::lstat(held.path.c_str(), &st) == 0 && st.st_dev == held.device &&
      st.st_ino == held.inode) {
    auto content = read_drain_lock_text(held.path);
    if (content && content->starts_with(own_drain_holder_lines())) {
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
// The claims of a running pass not yet handed on; guarded by the passes' hand-off mutex.
struct OpenClaims {
  std::vector<fs::path> paths;
  void drop(const std::string& path) {
    std::erase(paths, fs::path(path));
  }
};

Status drain_claimed(const Drain& drain, const fs::path& folder, const fs::path& config_dir,
                     const HeldDrainLock& held, OpenClaims& open) {
  // The phone's folder holds addressed missions: the same lane as the background runner's.
  const bool addressed_lane = is_icloud_missions_folder(drain.context, folder);
  LaneContext lane = courier_health_tracker(config_dir, folder, drain.store);
  lane.keeps_first_result = addressed_lane;
  lane.on_claim = [&held, &drain, &open](const fs::path& claimed) {
    record_claim(held, claimed);
    std::lock_guard hand_off(drain.passes.hand_off());
    open.paths.push_back(claimed);
  };
  auto claimed = scan_watch_folder(drain.context, lane);
  {
    // What the scan moved on itself (quarantined, left for a later pass) is no claim of ours.
    std::lock_guard hand_off(drain.passes.hand_off());
    open.paths.clear();
    if (claimed) {
      for (const ClaimedMission& mission : *claimed) open.paths.emplace_back(mission.claimed_path);
    }
  }
  if (!claimed) return err(std::move(claimed).error());


  const SignedMissionRun signed_run = signed_mission_run(drain.context, drain.services);

  for (const ClaimedMission& mission : *claimed) {
    if (drain.passes.closing()) {
      // The server is ending: what has not started yet waits in the queue for the next drain.
      std::lock_guard hand_off(drain.passes.hand_off());
      open.drop(mission.claimed_path);
      if (put_claim_back_in_queue(mission.claimed_path, folder)) {
        log::info(kWatchTarget, "mission " + ident::strip_control_chars(mission.mission.mission_id) +
                                    " put back in the queue: the server is ending");
      }
      continue;
    }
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
    std::lock_guard hand_off(drain.passes.hand_off());
    open.drop(mission.claimed_path);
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
  if (!drain.passes.begin()) return;
  // 2.
  std::optional<HeldDrainLock> held = take_drain_lock(drain, *folder);
  if (!held) {
    drain.passes.end();
    return;
  }
  OpenClaims open;
  size_t open_id = 0;
  {
    std::lock_guard hand_off(drain.passes.hand_off());
    open_id = drain.passes.add_open([&held, &open, &folder] {
      for (const fs::path& claimed : open.paths) {
        if (put_claim_back_in_queue(claimed, *folder)) {
          log::info(kWatchTarget, "mission " + claimed.filename().string() +
                                      " put back in the queue: the server is stopping");
        }
      }
      open.paths.clear();
      release_drain_lock(*held);
    });
  }
  Status pass;
  {
    DrainLockRefresher refresher(drain, *held);
    pass = drain_claimed(drain, *folder, *config_dir, *held, open);
  }
  // 7.
  if (!pass) log::warn(kMissionToolsTarget, "in-process mission drain failed: " + pass.error());
  // 8.
  {
    std::lock_guard hand_off(drain.passes.hand_off());
    release_drain_lock(*held);
    drain.passes.remove_open(open_id);
  }
  drain.passes.end();
}

bool DrainPasses::begin() {
  std::lock_guard lock(mu_);
  if (closing_) return false;
  ++running_;
  return true;
}

void DrainPasses::end() {
  std::lock_guard lock(mu_);
  --running_;
  ended_.notify_all();
}

bool DrainPasses::closing() const {
  std::lock_guard lock(mu_);
  return closing_;
}

void DrainPasses::close_and_wait() {
  std::unique_lock lock(mu_);
  closing_ = true;
  ended_.wait(lock, [this] { return running_ == 0; });
}

bool DrainPasses::close_and_wait_for(std::chrono::nanoseconds grace) {
  std::unique_lock lock(mu_);
  closing_ = true;
  return ended_.wait_for(lock, grace, [this] { return running_ == 0; });
}

size_t DrainPasses::add_open(std::function<void()> take_back) {
  open_.emplace_back(next_open_, std::move(take_back));
  return next_open_++;
}

void DrainPasses::remove_open(size_t id) {
  std::erase_if(open_, [id](const auto& entry) { return entry.first == id; });
}

void DrainPasses::take_back_open() {
  for (auto& [id, take_back] : open_) take_back();
  open_.clear();
}

void finish_drains(const Drain& drain) { drain.passes.close_and_wait(); }

bool stop_drains(const Drain& drain, std::chrono::nanoseconds grace) {
  if (drain.passes.close_and_wait_for(grace)) return true;
  // Kept locked until the process ends: the passes still running hand nothing on after this.
  drain.passes.hand_off().lock();
  drain.passes.take_back_open();
  return false;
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
    case 1: return mission_status(services.context, *folder, arguments);
    case 2: return mission_result(*folder, arguments);
    case 3: return mission_resume(services, *folder, arguments);
    case 4: return mission_redo(services, *folder, arguments);
    default: return mission_error_result("unknown mission tool " + std::to_string(index));
  }
}

MissionToolServices::MissionToolServices(platform::Context context_in, DeviceLinkKeyStore store_in,
                                         OwnerCall owner_call_in,
                                         std::function<void()> start_drain_in)
    : context(std::move(context_in)),
      store(std::move(store_in)),
      owner_call(std::move(owner_call_in)),
      start_drain(std::move(start_drain_in)) {}

ToolHandler mission_tool_handler(const platform::Context& context, std::shared_ptr<const Drain> drain,
                                 const DeviceLinkKeyStore& store, OwnerCall owner_call) {
  MissionToolServices services(context, store, std::move(owner_call), [drain] {
    // A server without a drain leaves queued missions to the background runner.
    if (drain) spawn_one_shot_drain(drain);
  });
  return [services = std::move(services)](std::string_view, const ToolRoute& route,
                                          const json::Value& arguments) -> ToolAnswer {
    return run_mission_tool(services, route.index, arguments);
  };
}

}  // namespace kibo::runner
