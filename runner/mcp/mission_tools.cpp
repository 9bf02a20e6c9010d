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

constexpr std::string_view kStartedPrefix = "started ";
constexpr std::string_view kClaimedPrefix = "claimed ";

// The lock's first lines: the process id, then what tells this process apart from a later
// one with the same id, so that a holder that died is seen at once.
std::string own_holder_lines() {
  std::string text = own_pid_line();
  if (auto identity = process::start_identity(::getpid())) {
    text += std::string(kStartedPrefix) + *identity + "\n";
  }
  return text;
}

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
  auto wrote = files::write_all(fd, own_holder_lines());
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

// What a lock file says of its holder.
struct LockHolder {
  std::optional<pid_t> pid;
  std::optional<std::string> started;
  std::vector<std::string> claimed;  // file names in inflight/
};

LockHolder read_lock_holder(const std::string& text) {
  LockHolder holder;
  size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    if (first) {
      first = false;
      int64_t pid = 0;
      const auto r = std::from_chars(line.data(), line.data() + line.size(), pid);
      if (r.ec == std::errc() && r.ptr == line.data() + line.size() && pid > 0 &&
          pid <= std::numeric_limits<pid_t>::max()) {
        holder.pid = static_cast<pid_t>(pid);
      }
    } else if (line.starts_with(kStartedPrefix)) {
      holder.started = std::string(line.substr(kStartedPrefix.size()));
    } else if (line.starts_with(kClaimedPrefix)) {
      holder.claimed.emplace_back(line.substr(kClaimedPrefix.size()));
    }
  }
  return holder;
}

std::string_view boot_of(std::string_view identity) {
  const size_t at = identity.find('@');
  return at == std::string_view::npos ? std::string_view() : identity.substr(at + 1);
}

// A holder is known dead when it names a process of this machine's current boot that no
// longer runs (or whose id now belongs to a later process). A lock from another boot or
// another machine sharing the folder is judged by its age alone.
bool holder_is_dead(const LockHolder& holder) {
  if (!holder.pid || !holder.started) return false;
  const std::optional<std::string> own = process::start_identity(::getpid());
  if (!own || boot_of(*own).empty() || boot_of(*holder.started) != boot_of(*own)) return false;
  return process::start_identity(*holder.pid) != holder.started;
}

std::optional<std::string> read_lock_text(const fs::path& path) {
  auto text = files::read_whole_file(path, 1 << 20);
  if (!text || !*text) return std::nullopt;
  return std::move(**text);
}

// Moves a claimed file back into the queue; a file of that name already queued is kept and
// the claimed copy left where it is.
bool put_back_in_queue(const fs::path& claimed, const fs::path& folder) {
  const fs::path queued = folder / claimed.filename();
  if (::link(claimed.c_str(), queued.c_str()) != 0) return false;
  ::unlink(claimed.c_str());
  return true;
}

// The claims a dead pass left in inflight/ go back to the queue at once instead of after the
// stale-claim age.
void requeue_dead_holders_claims(const fs::path& folder, const LockHolder& dead) {
  for (const std::string& name : dead.claimed) {
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") continue;
    const fs::path claimed = inflight_dir(folder) / name;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(claimed, ec))) continue;
    if (put_back_in_queue(claimed, folder)) {
      log::warn(kWatchTarget, "re-queueing in-flight mission " + claimed.string() +
                                  " of a drain that ended mid-pass (process " +
                                  std::to_string(*dead.pid) + ")");
    }
  }
}

// 2. The lock, taking over one left by a dead pass; none when another pass holds it.
std::optional<HeldDrainLock> take_drain_lock(const Drain& drain, const fs::path& folder) {
  const fs::path path = folder / kDrainLockName;
  if (auto held = create_drain_lock(path)) return std::move(*held);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  const std::optional<std::string> seen = read_lock_text(path);
  const bool dead = seen && holder_is_dead(read_lock_holder(*seen));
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
  const fs::path scratch = folder / ("." + std::string(kDrainLockName) + ".stolen." +
                                     std::to_string(::getpid()));
  std::error_code ec;
  fs::rename(path, scratch, ec);
  if (ec) return std::nullopt;
  const std::optional<std::string> taken = read_lock_text(scratch);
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
    const LockHolder previous = read_lock_holder(*taken);
    if (previous.pid) requeue_dead_holders_claims(folder, previous);
  }
  return std::move(*held);
}

// Records a claim in the held lock, so that the claim goes back to the queue at once when
// this process dies mid-pass.
void record_claim(const HeldDrainLock& held, const fs::path& claimed) {
  (void)files::write_all(held.fd, std::string(kClaimedPrefix) + claimed.filename().string() + "\n");
}

// Deletes the lock only when the path still names the file this pass created with this
// process in it: a pass whose lock was taken over leaves the new holder's lock alone.
void release_drain_lock(const HeldDrainLock& held) {
  struct stat st {};
  if (::lstat(held.path.c_str(), &st) == 0 && st.st_dev == held.device &&
      st.st_ino == held.inode) {
    auto content = read_lock_text(held.path);
    if (content && content->starts_with(own_holder_lines())) {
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
Status drain_claimed(const Drain& drain, const fs::path& folder, const fs::path& config_dir,
                     const HeldDrainLock& held) {
  // The phone's folder holds addressed missions: the same lane as the background runner's.
  const bool addressed_lane = is_icloud_missions_folder(drain.context, folder);
  LaneContext lane = courier_health_tracker(config_dir, folder, drain.store);
  lane.keeps_first_result = addressed_lane;
  lane.on_claim = [&held](const fs::path& claimed) { record_claim(held, claimed); };
  auto claimed = scan_watch_folder(drain.context, lane);
  if (!claimed) return err(std::move(claimed).error());


  const SignedMissionRun signed_run = signed_mission_run(drain.context, drain.services);

  for (const ClaimedMission& mission : *claimed) {
    if (drain.passes.closing()) {
      // The server is ending: what has not started yet waits in the queue for the next drain.
      if (put_back_in_queue(mission.claimed_path, folder)) {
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

DrainClaim drain_claim_of(const fs::path& folder, const std::string& file_name) {
  const std::optional<std::string> text = read_lock_text(folder / kDrainLockName);
  if (!text) return DrainClaim::None;
  const LockHolder holder = read_lock_holder(*text);
  // A lock of another form says nothing of its claims: it may hold any.
  if (!holder.started) return DrainClaim::Live;
  bool named = false;
  for (const std::string& name : holder.claimed) named = named || name == file_name;
  if (!named) return DrainClaim::None;
  return holder_is_dead(holder) ? DrainClaim::HolderEnded : DrainClaim::Live;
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
  Status pass;
  {
    DrainLockRefresher refresher(drain, *held);
    pass = drain_claimed(drain, *folder, *config_dir, *held);
  }
  // 7.
  if (!pass) log::warn(kMissionToolsTarget, "in-process mission drain failed: " + pass.error());
  // 8.
  release_drain_lock(*held);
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

void finish_drains(const Drain& drain) { drain.passes.close_and_wait(); }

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
