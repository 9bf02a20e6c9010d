// The doctor's services over the program's context: the inputs the findings read, gathered by
// the status functions (the health snapshot, the keys report, the Link couriers, the Drive lane).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/settings/watch_config.h"
#include "platform/icloud.h"
#include "runner/authority/owner_ipc_server.h"
#include "runner/cli/config.h"
#include "runner/couriers/google_drive_lane.h"
#include "runner/health/runner_doctor.h"
#include "runner/health/status_report.h"
#include "runner/install/service.h"
#include "runner/link/mac_link_service.h"
#include "runner/watch/watch_lock.h"

namespace kibo::runner {
namespace fs = std::filesystem;

namespace {

// The folder from the watch settings goes to missions_dir as the configured choice, with no
// override. An error there becomes an empty path, so a caller can receive a folder that names
// nothing.
fs::path configured_watch_folder(const platform::Context& context) {
  const core::WatchConfig config = core::load_watch_config(context);
  std::optional<fs::path> configured;
  if (config.dir) configured = fs::path(*config.dir);
  auto dir = platform::missions_dir(context, std::nullopt, configured);
  return dir ? *dir : fs::path();
}

// Whether another process holds the lock file: it is opened without creating or writing it and
// tried shared, without waiting; a lock taken here is given back at once.
bool lock_is_held(const fs::path& file) {
  // O_NOFOLLOW makes a symbolic link in place of the lock file fail to open, and O_NONBLOCK keeps
  // the open from waiting on a special file such as a FIFO. A file that cannot be opened counts as
  // not held.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  // A shared try is refused while an exclusive lock exists but succeeds beside other shared ones,
  // so this detects exclusive holders. flock belongs to the open file description: a lock this
  // process took through another descriptor counts too. errno is read before close, which may
  // overwrite it.
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// Picks the lane by precedence: the caller's own lane, then that of a runner found by its held
// lock, then the configured folder. Locks are not probed when the caller names a lane.
DoctorRunnerLane lane_of(const platform::Context& context,
                         const std::optional<DoctorRunnerLane>& runner_lane) {
  const fs::path configured = configured_watch_folder(context);
  if (runner_lane) {
    DoctorRunnerLane lane = *runner_lane;
    if (lane.lane.kind == "folder" && lane.folder.empty()) lane.folder = configured;
    return lane;
  }
  auto dir = context.config_dir();
  if (dir) {
    if (auto running = running_watch_lane(*dir, configured)) return *running;
  }
  return DoctorRunnerLane{WatchLane{}, configured};
}

LinkCourierName name_of(NamedCourier named) {
  switch (named) {
    case NamedCourier::None: return LinkCourierName::None;
    case NamedCourier::ICloud: return LinkCourierName::ICloud;
    case NamedCourier::GoogleDrive: return LinkCourierName::GoogleDrive;
  }
  return LinkCourierName::None;
}

LinkResidence residence_of(LinkFoundIn found) {
  switch (found) {
    case LinkFoundIn::Nowhere: return LinkResidence::None;
    case LinkFoundIn::ICloud: return LinkResidence::ICloud;
    case LinkFoundIn::GoogleDrive: return LinkResidence::GoogleDrive;
    case LinkFoundIn::Both: return LinkResidence::Both;
  }
  return LinkResidence::None;
}

// A missing member and one of another type both give none, so an unexpected status shape loses a
// detail instead of failing the report.
std::optional<std::string> text_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->is_string() ? std::optional<std::string>(m->as_string()) : std::nullopt;
}

bool flag_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->is_bool() && m->as_bool();
}

}  // namespace

std::optional<DoctorRunnerLane> running_watch_lane(const fs::path& config_dir,
                                                   const fs::path& configured_folder) {
  std::error_code ec;
  // The expected lock name is built from the canonical path, so a folder configured through a
  // symbolic link is looked up under its real location. If the path cannot be resolved, for
  // example because it does not exist, its configured spelling is used.
  fs::path canonical = fs::canonical(configured_folder, ec);
  if (ec) canonical = configured_folder;
  const std::string configured_lock =
      "watch-" + watch_lock_key("folder", canonical.string()) + ".lock";
  std::vector<std::string> held;
  // The iterator's constructor resets ec, so a failed canonical above does not stop the scan. A
  // directory that cannot be read, or an error partway, ends the loop quietly with the names found
  // so far.
  for (fs::directory_iterator it(config_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("watch-") && name.ends_with(".lock") && lock_is_held(it->path())) {
      held.push_back(name);
    }
  }
  if (held.empty()) return std::nullopt;
  // Directory order is unspecified; sorting makes the choice repeatable when several runners of
  // one kind hold locks: the first name in byte order wins.
  std::sort(held.begin(), held.end());
  if (std::find(held.begin(), held.end(), configured_lock) != held.end()) {
    return DoctorRunnerLane{WatchLane{}, configured_folder};
  }
  // The lock names the kind and the target as the runner gave it (characters other than
  // letters, digits, '-' and '.' shown as '_').
  for (const char* kind : {"imap", "gmail", "github"}) {
    const std::string prefix = "watch-" + std::string(kind) + "-";
    for (const std::string& name : held) {
      if (!name.starts_with(prefix)) continue;
      // The 5 is the length of ".lock". For watch-imap-a_b.lock the prefix has 11 characters and
      // the name 19, so 19 - 11 - 5 = 3 characters remain: a_b. The subtraction cannot wrap: the
      // prefix ends in '-', which ".lock" does not contain, so the two cannot overlap.
      return DoctorRunnerLane{
          WatchLane{kind, name.substr(prefix.size(), name.size() - prefix.size() - 5)}, {}};
    }
  }
  // A folder given with --dir: the lock file names it (a runner of an older build only by the
  // lock's own name).
  for (const std::string& name : held) {
    if (!name.starts_with("watch-folder-")) continue;
    // When the file yields no target, the full lock name stands in for it. The folder is left
    // empty, and lane_of passes it on that way rather than substituting the configured folder,
    // whose own lock was not found held.
    return DoctorRunnerLane{
        WatchLane{"folder", watch_lock_target(config_dir / name).value_or(name)}, {}};
  }
  return std::nullopt;
}

DoctorInputSource doctor_input_source(const platform::Context& context,
                                      const StatusSources& sources, bool offline_catalogs,
                                      std::optional<DoctorRunnerLane> runner_lane) {
  // The captures are copies, so the function can outlive this call's arguments, and the settings,
  // locks and statuses are consulted afresh on each call.
  return [context, sources, offline_catalogs,
          runner_lane](const std::optional<PairingScope>& scope) {
    DoctorInputs inputs;
    const RunnerHealthSnapshot snapshot = collect_runner_health(context, scope);
    inputs.pairing_status = snapshot.pairing_status;
    inputs.heartbeat.observed = snapshot.heartbeat_observed;
    inputs.heartbeat.age_secs = snapshot.heartbeat_age_secs;
    inputs.heartbeat.time_text = snapshot.last_heartbeat_at;
    inputs.heartbeat.fresh = snapshot.heartbeat_fresh;
    inputs.consecutive_capsule_sync_failures =
        snapshot.courier_health.consecutive_capsule_sync_failures;
    inputs.first_capsule_sync_failure_at = snapshot.courier_health.first_capsule_sync_failure_at;
    const DoctorRunnerLane lane = lane_of(context, runner_lane);
    inputs.watch_folder = lane.folder;
    inputs.watch_lane = lane.lane;

    // One reading of the lane status feeds the notice, the flags and the held results, so they
    // describe the same moment.
    const json::Value drive = sources.drive_lane_status();
    const DriveLaneNotice notice = drive_lane_notice(drive);
    inputs.drive_notice.kind = notice.kind == DriveLaneNotice::Kind::Reconnect
                                   ? DriveNotice::Kind::Reconnect
                               : notice.kind == DriveLaneNotice::Kind::Connected
                                   ? DriveNotice::Kind::Connected
                                   : DriveNotice::Kind::NotConnected;
    inputs.drive_notice.notice = notice.text;
    inputs.drive_lane.connected = flag_of(drive, "connected");
    inputs.drive_lane.reconnect_required = flag_of(drive, "reconnect_required");
    inputs.drive_lane.state = text_of(drive, "state");
    inputs.drive_lane.email = text_of(drive, "email");
    inputs.drive_lane.last_poll_at = text_of(drive, "last_poll_at");
    inputs.drive_lane.last_error_class = text_of(drive, "last_error_class");
    if (const json::Value* held = drive.find("results_held")) inputs.drive_lane.results_held = *held;
    inputs.drive_lane.held_notice = drive::held_results_notice(drive);

    for (const std::string& id : linked_pair_ids(sources)) {
      const PairLinkCourier courier = sources.pair_link_courier(id);
      inputs.pairs.push_back(
          {id, name_of(courier.named), residence_of(courier.found), courier.seen_at});
    }
    // Within this function offline_catalogs affects just this step; the other inputs are gathered
    // the same way in both modes.
    inputs.provider_entries =
        provider_key_health(context, sources, scope,
                            offline_catalogs ? CatalogMode::Offline : CatalogMode::Refresh)
            .providers;
    inputs.service_label = installed_service_label(context);
    inputs.secret_store_problem = secret_store_problem_of(sources);
    if (auto group = controls_identity_group(install_locations(context).controls_program()); !group) {
      inputs.owner_app_problem = group.error();
    }
    return inputs;
  };
}

StatusSources cadence_status_sources(StatusSources sources, const DriveLaneAccess& drive,
                                     std::shared_ptr<const LinkSightings> sightings) {
  // The Drive pairs as the link pass last cached them: listing Drive again on every cycle
  // would cost requests that grow with the pairs and add nothing the pass did not see.
  sources.drive_pair_ids = [drive] {
    std::vector<std::string> ids;
    std::optional<DriveLaneCache> cache = drive.load_cache();
    // Without a cache, or with one saved while the lane was not connected, the list is empty;
    // Drive is not asked instead.
    if (cache && cache->connected) {
      for (const CachedDriveAcceptedPair& pair : cache->accepted_pairs) ids.push_back(pair.pair_id);
    }
    return ids;
  };
  // Each Link as this process's last link pass saw it, with that pass's time; before the
  // first pass (or without a link thread) it is read from the stores.
  sources.pair_link_courier = [live = sources.pair_link_courier,
                               sightings = std::move(sightings)](std::string_view pair_id) {
    // sightings must not be null: it is dereferenced on each call, and an empty last() is what
    // means no pass yet. live was copied before the member was replaced, so the fallback calls the
    // original function and not this one.
    std::optional<LinkPassSightings> seen = sightings->last();
    if (!seen) return live(pair_id);
    // The sighting and the time set below both come from this one copy, so a pass that finishes
    // meanwhile cannot mix its time with older findings.
    const LinkSighting sighting = sighting_of(*seen, pair_id);
    PairLinkCourier out;
    if (sighting.named) {
      out.named = *sighting.named == link::LinkCourier::Icloud ? NamedCourier::ICloud
                                                               : NamedCourier::GoogleDrive;
    }
    switch (sighting.location) {
      case LinkLocation::Nowhere: out.found = LinkFoundIn::Nowhere; break;
      case LinkLocation::Icloud: out.found = LinkFoundIn::ICloud; break;
      case LinkLocation::GoogleDrive: out.found = LinkFoundIn::GoogleDrive; break;
      case LinkLocation::Both: out.found = LinkFoundIn::Both; break;
    }
    out.seen_at = seen->seen_at;
    return out;
  };
  return sources;
}

DoctorServices program_doctor_services(const platform::Context& context,
                                       const core::ModelAccessServices& model_access,
                                       const DeviceLinkKeyStore& store,
                                       const DriveLaneAccess& drive,
                                       std::shared_ptr<const LinkSightings> sightings,
                                       std::optional<DoctorRunnerLane> runner_lane) {
  StatusSources sources = program_status_sources(context, model_access, drive);
  // The store must be set before the sources are copied into the two input functions below; a
  // later change would reach neither.
  sources.device_link = store;
  return DoctorServices(
      doctor_input_source(context, sources, false, runner_lane),
      doctor_input_source(context, cadence_status_sources(sources, drive, std::move(sightings)),
                          true, runner_lane),
      [store] { return load_pairing_scope(store); },
      // The iCloud stand-in keeps whole files: there is nothing to download here.
      [](const std::filesystem::path&) -> std::optional<platform::MaterializationOutcome> {
        return std::nullopt;
      },
      [context] { return configured_watch_folder(context); },
      [context] { return installed_service_label(context); });
}

}  // namespace kibo::runner
