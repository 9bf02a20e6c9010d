// The doctor's services over the program's context: the inputs the findings read, gathered
// from the files the runner and its lanes keep (no network, no lock).
#include <optional>
#include <string>

#include <charconv>

#include "base/files.h"
#include "base/utf8.h"
#include "core/courier_health/courier_health.h"
#include "core/settings/watch_config.h"
#include "runner/health/runner_doctor.h"
#include "runner/install/service.h"
#include "runner/watch/runner_liveness.h"

namespace kibo::runner {
namespace fs = std::filesystem;

namespace {

// The heartbeat file as the findings see it: when it was written, how old it is, whether it
// is fresh (a heartbeat far ahead of the clock is not).
DoctorHeartbeat read_heartbeat(const platform::Context& context) {
  DoctorHeartbeat beat;
  auto path = config_heartbeat_path(context);
  if (!path) return beat;
  auto read = files::read_whole_file(*path, 4096);
  if (!read || !*read) return beat;
  const std::string& text = **read;
  std::string_view digits = utf8::trim(text);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t at = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), at);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || at < 0) {
    return beat;
  }
  const int64_t now = context.clock->now().seconds;
  beat.observed = true;
  beat.age_secs = now > at ? now - at : 0;
  const std::string time_text = time::format_rfc3339(time::Timestamp::from_unix_seconds(at));
  if (!time_text.empty()) beat.time_text = time_text;
  beat.fresh = heartbeat_text_is_fresh(text, now);
  return beat;
}

fs::path configured_watch_folder(const platform::Context& context) {
  const core::WatchConfig config = core::load_watch_config(context);
  std::optional<fs::path> configured;
  if (config.dir) configured = fs::path(*config.dir);
  auto dir = platform::missions_dir(context, std::nullopt, configured);
  return dir ? *dir : fs::path();
}

}  // namespace

DoctorServices program_doctor_services(const platform::Context& context,
                                       const DeviceLinkKeyStore& store) {
  DoctorServices services;
  services.pairing_scope = [store] { return load_pairing_scope(store); };
  services.watch_folder = [&context] { return configured_watch_folder(context); };
  services.installed_service_label = [&context] { return installed_service_label(context); };
  // The iCloud stand-in keeps whole files: there is nothing to download here.
  services.request_materialization = {};
  services.inputs = [&context, store](const std::optional<PairingScope>& scope) {
    DoctorInputs inputs;
    inputs.heartbeat = read_heartbeat(context);
    if (auto config = context.config_dir()) {
      const core::CourierHealth health =
          core::load_courier_health(core::courier_health_path(*config));
      inputs.consecutive_capsule_sync_failures = health.consecutive_capsule_sync_failures;
      inputs.first_capsule_sync_failure_at = health.first_capsule_sync_failure_at;
    }
    core::PairingFacts facts;
    facts.paired = scope.has_value();
    if (inputs.heartbeat.observed && inputs.heartbeat.time_text) {
      // A heartbeat that is not fresh reads as a dead runner, whatever its age says.
      const int64_t age = inputs.heartbeat.fresh
                              ? inputs.heartbeat.age_secs
                              : std::max<int64_t>(inputs.heartbeat.age_secs, kHeartbeatFreshSecs);
      facts.runner = core::RunnerReporting{age, *inputs.heartbeat.time_text};
    }
    if (inputs.consecutive_capsule_sync_failures > 0) {
      facts.icloud_trouble = core::IcloudTrouble{
          inputs.first_capsule_sync_failure_at.value_or(""), inputs.consecutive_capsule_sync_failures};
    }
    inputs.pairing_status = core::runner_status_text(facts, core::PairingThresholds{});
    inputs.watch_folder = configured_watch_folder(context);
    for (const core::PairKeyMaterial& pair : list_account_store_pairs(store)) {
      inputs.pairs.push_back({pair.pair_id.value_or(""), LinkCourierName::None, LinkResidence::None});
    }
    inputs.service_label = installed_service_label(context);
    return inputs;
  };
  return services;
}

}  // namespace kibo::runner
