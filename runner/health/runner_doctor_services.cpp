// The doctor's services over the program's context: the inputs the findings read, gathered by
// the status functions (the health snapshot, the keys report, the Link couriers, the Drive lane).
#include <optional>
#include <string>

#include "core/settings/watch_config.h"
#include "platform/icloud.h"
#include "runner/health/runner_doctor.h"
#include "runner/health/status_tool.h"
#include "runner/install/service.h"

namespace kibo::runner {
namespace fs = std::filesystem;

namespace {

fs::path configured_watch_folder(const platform::Context& context) {
  const core::WatchConfig config = core::load_watch_config(context);
  std::optional<fs::path> configured;
  if (config.dir) configured = fs::path(*config.dir);
  auto dir = platform::missions_dir(context, std::nullopt, configured);
  return dir ? *dir : fs::path();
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

std::optional<std::string> text_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->is_string() ? std::optional<std::string>(m->as_string()) : std::nullopt;
}

bool flag_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->is_bool() && m->as_bool();
}

}  // namespace

DoctorInputSource doctor_input_source(const platform::Context& context,
                                      const StatusSources& sources, bool offline_catalogs) {
  return [context, sources, offline_catalogs](const std::optional<PairingScope>& scope) {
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
    inputs.watch_folder = configured_watch_folder(context);

    const json::Value drive = sources.drive_lane_status ? sources.drive_lane_status()
                                                        : unconnected_drive_lane_snapshot(context);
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

    for (const std::string& id : linked_pair_ids(sources)) {
      const PairLinkCourier courier =
          sources.pair_link_courier ? sources.pair_link_courier(id) : PairLinkCourier{};
      inputs.pairs.push_back({id, name_of(courier.named), residence_of(courier.found)});
    }
    inputs.provider_entries =
        provider_key_health(context, sources, scope,
                            offline_catalogs ? CatalogMode::Offline : CatalogMode::Refresh)
            .providers;
    inputs.service_label = installed_service_label(context);
    return inputs;
  };
}

DoctorServices program_doctor_services(const platform::Context& context,
                                       const DeviceLinkKeyStore& store,
                                       const DriveLaneAccess& drive) {
  StatusSources sources = program_status_sources(context, drive);
  sources.device_link = store;
  DoctorServices services;
  services.pairing_scope = [store] { return load_pairing_scope(store); };
  services.watch_folder = [context] { return configured_watch_folder(context); };
  services.installed_service_label = [context] { return installed_service_label(context); };
  // The iCloud stand-in keeps whole files: there is nothing to download here.
  services.request_materialization = {};
  services.inputs = doctor_input_source(context, sources, false);
  services.cadence_inputs = doctor_input_source(context, sources, true);
  return services;
}

}  // namespace kibo::runner
