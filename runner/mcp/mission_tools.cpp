#include "runner/mcp/mission_tools.h"

#include <fcntl.h>
#include <sys/file.h>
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
#include "base/required.h"
#include "core/courier_health/courier_health.h"
#include "core/settings/watch_config.h"
#include "platform/icloud.h"
#include "runner/mcp/mission_lookup.h"
#include "runner/mcp/mission_submission.h"
#include "runner/missions/unsigned_lane.h"
#include "runner/watch/claim_holders.h"
#include "runner/watch/durable_execution.h"
#include "runner/watch/runner_liveness.h"
#include "runner/watch/watch.h"

namespace kibo::runner {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWatchTarget = "kibo_mcp::watch";
constexpr std::string_view kMissionToolsTarget = "kibo_mcp::mission_tools";

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// The drain lock file this pass created: its identity, the lines it wrote and a descriptor
// kept open, which holds a flock on the file for as long as the pass drains (other drains judge
// the lock by it) and through which its modification time is refreshed without touching a file
// another pass created since. Released once, by the pass or by a stop, whichever comes first.
struct HeldDrainLock {
  fs::path path;
  std::string lines;
  dev_t device = 0;
  ino_t inode = 0;
  int fd = -1;
  std::mutex mu;
  bool released = false;
};

// The lock is written whole under a name of its own, locked, and then renamed to the lock's
// name without replacing anything, so that it never exists empty, half written or unlocked.
Result<std::shared_ptr<HeldDrainLock>> create_drain_lock(const fs::path& path, std::string lines) {
  static std::atomic<uint64_t> counter{0};
  const fs::path staged = path.parent_path() /
                          (path.filename().string() + "." + std::to_string(::getpid()) + "." +
                           std::to_string(counter.fetch_add(1)) + ".new");
  const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return err(errno_text(errno));
  struct stat st {};
  std::string error;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error = errno_text(errno);
  } else if (auto wrote = files::write_all(fd, lines); !wrote) {
    error = wrote.error().message();
  } else if (auto moved = files::rename_no_replace(staged, path); !moved) {
    error = moved.error().message();
  } else if (::fstat(fd, &st) != 0) {
    error = errno_text(errno);
  }
  if (!error.empty()) {
    ::unlink(staged.c_str());
    ::close(fd);
    return err(error);
  }
  auto held = std::make_shared<HeldDrainLock>();
  held->path = path;
  held->lines = std::move(lines);
  held->device = st.st_dev;
  held->inode = st.st_ino;
  held->fd = fd;
  return held;
}

// Whether the lock, modified at `mtime`, is old enough to be taken over by the age rule.
bool older_than_stale_age(const Drain& drain, const struct stat& st) {
  const time::Timestamp now = drain.context.clock->now();
  const time::Timestamp mtime{static_cast<int64_t>(st.st_mtim.tv_sec),
                              static_cast<uint32_t>(st.st_mtim.tv_nsec)};
  if (mtime > now) return false;
  const auto now_ns = now.unix_nanos();
  const auto then_ns = mtime.unix_nanos();
  return now_ns && then_ns && *now_ns - *then_ns >= drain.timings.stale_lock_age.count();
}

// 2. The lock, taken over when the pass it names is gone; none when a live pass holds it. A
// lock whose pass holds its flock is never taken, however old it looks (a pass stopped, or a
// clock that jumped, says nothing of its life), and one whose pass ended is taken at once,
// even while the server that made it lives. Only a lock of no known boot of this machine (an
// earlier version's, another machine's) is judged by its age.
std::shared_ptr<HeldDrainLock> take_drain_lock(const Drain& drain, const fs::path& folder,
                                               const ClaimHolder& holder) {
  const fs::path path = folder / kDrainLockName;
  const std::string lines = own_drain_lock_lines(holder.record_name());
  if (auto held = create_drain_lock(path, lines)) return std::move(*held);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return nullptr;
  const std::optional<std::string> seen = read_drain_lock_text(path);
  if (!seen) return nullptr;
  const DrainLockHolder named = read_drain_lock_holder(*seen);
  const HolderLife life = drain_lock_life(path, named);
  if (life == HolderLife::Alive) {
    log::debug(kMissionToolsTarget,
               "the drain lock is held by a live pass (process " +
                   (named.pid ? std::to_string(*named.pid) : std::string("unknown")) +
                   "); leaving the queue to it");
    return nullptr;
  }
  if (life == HolderLife::Unknown && !older_than_stale_age(drain, st)) return nullptr;
  const fs::path scratch = drain_lock_scratch(folder);
  std::error_code ec;
  fs::rename(path, scratch, ec);
  if (ec) return nullptr;
  if (read_drain_lock_text(scratch) != seen) {
    // Another drain took the lock over between the look and the rename: its lock goes back in
    // place, unless a third one has made the lock anew meanwhile.
    if (!files::rename_no_replace(scratch, path)) fs::remove(scratch, ec);
    return nullptr;
  }
  fs::remove(scratch, ec);
  auto held = create_drain_lock(path, lines);
  if (!held) return nullptr;
  return std::move(*held);
}

// Deletes the lock only when the path still names the file this pass created with its lines
// in it: a pass whose lock was taken over leaves the new holder's lock alone. A removal that
// fails is tried again a few times; the flock goes in any case, after the removal, so a file
// left behind is taken over by the next drain at once.
void release_drain_lock(HeldDrainLock& held) {
  constexpr int kRemovals = 3;
  constexpr auto kRemovalPause = std::chrono::milliseconds(100);
  std::lock_guard lock(held.mu);
  if (held.released) return;
  held.released = true;
  std::string failure;
  for (int attempt = 0; attempt < kRemovals; ++attempt) {
    struct stat st {};
    if (::lstat(held.path.c_str(), &st) != 0 || st.st_dev != held.device ||
        st.st_ino != held.inode) {
      break;
    }
    auto content = read_drain_lock_text(held.path);
    if (!content || !content->starts_with(held.lines)) break;
    std::error_code ec;
    if (fs::remove(held.path, ec) || !ec) {
      failure.clear();
      break;
    }
    failure = ec.message();
    std::this_thread::sleep_for(kRemovalPause);
  }
  if (!failure.empty()) {
    log::warn(kMissionToolsTarget, "could not remove the drain lock " + held.path.string() + ": " +
                                       failure +
                                       "; it is left unlocked and the next drain takes it over");
  }
  ::close(held.fd);
  held.fd = -1;
}

// Touches the held lock every refresh period until stopped.
class DrainLockRefresher {
 public:
  DrainLockRefresher(const Drain& drain, std::shared_ptr<HeldDrainLock> held)
      : thread_([this, &drain, held = std::move(held)] { run(drain, *held); }) {}
  ~DrainLockRefresher() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  void run(const Drain& drain, HeldDrainLock& held) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (cv_.wait_for(lock, drain.timings.lock_refresh_period, [this] { return stop_; })) return;
      const time::Timestamp now = drain.context.clock->now();
      const struct timespec times[2] = {
          {static_cast<time_t>(now.seconds), static_cast<long>(now.nanos)},
          {static_cast<time_t>(now.seconds), static_cast<long>(now.nanos)}};
      std::lock_guard held_lock(held.mu);
      if (!held.released) ::futimens(held.fd, times);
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

// 4 to 6: the claimed missions run and delivered one after another. Each run records only
// while this process still holds its claim.
Status drain_claimed(const Drain& drain, const fs::path& folder, const fs::path& config_dir,
                     ClaimHolder& holder) {
  // The phone's folder holds addressed missions: the same lane as the background runner's.
  const bool addressed_lane = is_icloud_missions_folder(drain.context, folder);
  LaneContext lane = courier_health_tracker(config_dir, folder, drain.store);
  lane.keeps_first_result = addressed_lane;
  auto claimed = scan_watch_folder(drain.context, lane);
  if (!claimed) return err(std::move(claimed).error());
  if (claimed->empty()) return {};

  // The outcome records of a run wait until the run may record.
  const HeldOutcomes held(drain.services);
  const SignedMissionRun signed_run = signed_mission_run(drain.context, held.services());

  for (const ClaimedMission& mission : *claimed) {
    const fs::path claimed_path(mission.claimed_path);
    const std::string shown_id = ident::strip_control_chars(mission.mission.mission_id);
    if (drain.passes.closing()) {
      // The server is ending: what has not started yet waits in the queue for the next drain.
      holder.put_back(claimed_path, "the server is ending");
      continue;
    }
    if (!holder.holds(claimed_path)) continue;
    held.drop();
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
      auto ran = execute_unsigned_mission_here(drain.context, held.services(), mission.mission,
                                               drain.store);
      if (ran) {
        result = std::move(*ran);
      } else {
        refusal = std::move(ran).error();
      }
    }
    // The run is settled by one durable mark before any of its effects.
    auto record =
        make_settle_record(drain.context, mission.mission, claimed_path.filename().string(),
                           addressed_lane, result, refusal, held.take());
    if (!record) {
      holder.put_back(claimed_path, "its result cannot be kept: " + record.error());
      continue;
    }
    if (!settle_run(drain.context, holder, claimed_path, *record,
                    [&drain] { return drain.passes.closing(); })) {
      log::info(kWatchTarget,
                "mission " + shown_id +
                    " was put back in the queue while it ran; this run records nothing");
    }
  }
  return {};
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
  auto holder = claim_holder_for(path.parent_path());
  if (!holder) return err(std::move(holder).error());
  auto held = create_drain_lock(path, own_drain_lock_lines((*holder)->record_name()));
  if (!held) return err(std::move(held).error());
  ::close((*held)->fd);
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
  // The process's holder record: the lock names it, and so does every claim of the pass.
  auto holder = claim_holder_for(*folder);
  if (!holder) {
    log::warn(kMissionToolsTarget, "in-process mission drain failed: " + holder.error());
    return;
  }
  if (!drain.passes.begin()) return;
  // 2.
  std::shared_ptr<HeldDrainLock> held = take_drain_lock(drain, *folder, **holder);
  if (!held) {
    drain.passes.end();
    return;
  }
  const size_t open_id = drain.passes.add_open([held] { release_drain_lock(*held); });
  Status pass;
  {
    DrainLockRefresher refresher(drain, held);
    pass = drain_claimed(drain, *folder, *config_dir, **holder);
  }
  // 7.
  if (!pass) log::warn(kMissionToolsTarget, "in-process mission drain failed: " + pass.error());
  // 8.
  release_drain_lock(*held);
  drain.passes.remove_open(open_id);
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

size_t DrainPasses::add_open(std::function<void()> release) {
  std::lock_guard lock(open_mu_);
  open_.emplace_back(next_open_, std::move(release));
  return next_open_++;
}

void DrainPasses::remove_open(size_t id) {
  std::lock_guard lock(open_mu_);
  std::erase_if(open_, [id](const auto& entry) { return entry.first == id; });
}

void DrainPasses::release_open() {
  std::vector<std::pair<size_t, std::function<void()>>> open;
  {
    std::lock_guard lock(open_mu_);
    open = open_;
  }
  for (auto& [id, release] : open) release();
}

void finish_drains(const Drain& drain) { drain.passes.close_and_wait(); }

bool stop_drains(const Drain& drain, std::chrono::nanoseconds grace) {
  if (drain.passes.close_and_wait_for(grace)) return true;
  // Under each holder's lock: a run that has recorded stays recorded, every other claim goes
  // back, and nothing records after this.
  put_back_unrecorded_claims("the server is stopping");
  drain.passes.release_open();
  return false;
}

void one_shot_drain(const Drain& drain) {
  if (runner_heartbeat_fresh(drain.context)) return;
  drain_queue_once(drain);
}

void spawn_one_shot_drain(std::shared_ptr<const Drain> drain) {
  std::thread([drain = std::move(drain)] { one_shot_drain(*drain); }).detach();
}

void drain_loop(std::shared_ptr<const Drain> drain) {
  for (;;) {
    std::this_thread::sleep_for(drain->timings.loop_period);
    if (runner_heartbeat_fresh(drain->context)) continue;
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
      owner_call(required(std::move(owner_call_in))),
      start_drain(required(std::move(start_drain_in))) {}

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
