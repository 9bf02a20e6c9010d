// The runner doctor: the findings about this Mac's background runner along a fixed list of
// dimensions, the report "vorn.doctor_report/1" with its signed copy, the cadence that keeps
// `doctor-report.json` and `doctor-report.signed.json` fresh each watch cycle, and the
// `runner_doctor` tool, which may first apply the heals a caller names.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "core/llm_client/llm_routes.h"
#include "core/reasoning/status_texts.h"
#include "crypto/receipt.h"
#include "platform/context.h"
#include "platform/icloud.h"
#include "runner/link/device_link.h"
#include "runner/link/mac_link.h"

namespace kibo::runner {

inline constexpr std::string_view kDoctorTarget = "kibo_mcp::runner_doctor";
inline constexpr std::string_view kDoctorReportSchema = "vorn.doctor_report/1";
inline constexpr std::string_view kDoctorReportFile = "doctor-report.json";
inline constexpr std::string_view kDoctorSignedReportFile = "doctor-report.signed.json";
// The longest wait for `launchctl kickstart`: a hung one must not hold the MCP request.
inline constexpr std::chrono::seconds kRestartServiceTimeout{30};

// ---------------------------------------------------------------- the heal registry

struct HealRegistryEntry {
  std::string_view id;
  std::vector<std::string_view> platforms;  // "macos", "linux", "windows"
  std::string_view manual_fallback;
};

// The four heals in registry order.
const std::vector<HealRegistryEntry>& heal_registry();
// Their ids, in the same order (the tool definition's enum).
std::vector<std::string> heal_ids();
// Exact, case-sensitive lookup.
const HealRegistryEntry* find_heal(std::string_view id);

// How this platform keeps the runner alive (launchd, the LaunchAgent label).
json::Value service_supervisor();
// The nine platform seams, in order.
json::Value platform_seams();

// A finding's heal: applied this call, not automated here, available, or nothing to heal.
json::Value heal_entry_for(const HealRegistryEntry& entry, bool needed,
                           const std::vector<std::string>& applied);
// {"heal_id": "none", "status": "none", "platform_note": note}
json::Value no_automated_heal(std::string_view note);
// {"content": [{"type": "text", "text": message}], "isError": true}
json::Value tool_error_result(std::string_view message);

// The report's text as the doctor writes and answers it: pretty JSON, keys sorted, every
// character a terminal must not get raw (utf8::needs_terminal_escape) written as \uXXXX.
std::string doctor_report_text(const json::Value& report);

// ---------------------------------------------------------------- findings

// The heartbeat as the health snapshot saw it. `fresh` is the snapshot's rule: younger than
// 30 s and not more than 30 s ahead of the clock.
struct DoctorHeartbeat {
  bool observed = false;
  int64_t age_secs = 0;                   // 0 for a heartbeat ahead of the clock
  std::optional<std::string> time_text;  // RFC 3339; none when the second has no text
  bool fresh = false;
};

// Which courier an accepted pair's Link names, and where its records live.
enum class LinkCourierName : uint8_t { None, ICloud, GoogleDrive };
enum class LinkResidence : uint8_t { None, ICloud, GoogleDrive, Both };
struct DoctorPair {
  std::string pair_id;
  LinkCourierName named = LinkCourierName::None;
  LinkResidence residence = LinkResidence::None;
  // The time of the link pass whose reading this is; none for a fresh read.
  std::optional<std::string> link_seen_at = std::nullopt;
};

// The Drive lane's reconnect notice: not connected, connected, or connected but unservable.
struct DriveNotice {
  enum class Kind : uint8_t { NotConnected, Connected, Reconnect };
  Kind kind = Kind::NotConnected;
  std::string notice;  // Reconnect only
};

// The fields of the Google Drive lane snapshot a finding copies.
struct DriveLaneFacts {
  bool connected = false;
  bool reconnect_required = false;
  std::optional<std::string> state;
  std::optional<std::string> email;
  std::optional<std::string> last_poll_at;
  std::optional<std::string> last_error_class;
  // The snapshot's results_held object (null when nothing waits) and its sentence once they
  // have waited several cycles.
  json::Value results_held;
  std::optional<std::string> held_notice;
};

// The mission source a watch runner serves: a folder, or a courier ("imap", "gmail",
// "github") with its mailbox, query or repository.
struct WatchLane {
  std::string kind = "folder";
  std::string target;  // the courier's address; empty for a folder
  bool operator==(const WatchLane&) const = default;
};

// A runner's lane with its folder (for a folder lane).
struct DoctorRunnerLane {
  WatchLane lane;
  std::filesystem::path folder;
};

// Everything the findings read, gathered once per report.
struct DoctorInputs {
  core::PairingStatus pairing_status;
  DoctorHeartbeat heartbeat;
  uint32_t consecutive_capsule_sync_failures = 0;
  std::optional<std::string> first_capsule_sync_failure_at;
  std::filesystem::path watch_folder;  // the folder of a folder lane
  WatchLane watch_lane;                // the lane the runner runs
  DriveNotice drive_notice;
  std::vector<DoctorPair> pairs;
  DriveLaneFacts drive_lane;
  std::vector<json::Value> provider_entries;  // provider key health entries, in order
  std::optional<std::string> service_label;   // the installed LaunchAgent label
  // Why this Mac's secret store cannot be read; none while it answers.
  std::optional<std::string> secret_store_problem;
  // Why Vorn Controls is not installed for its identity; none when it is.
  std::optional<std::string> owner_app_problem;
};

// The eight dimensions in order, led by a "secret_store" failure while the store cannot be
// read (the pairs and provider keys after it are then incomplete); `applied` names the heals
// run in this call.
std::vector<json::Value> doctor_findings(const DoctorInputs& inputs,
                                         const std::vector<std::string>& applied);

// Gathers the inputs for a pairing scope (none when unpaired or unreadable). Reads only.
using DoctorInputSource =
    std::function<DoctorInputs(const std::optional<PairingScope>& scope)>;

struct CollectedFindings {
  core::PairingStatus pairing_status;
  std::vector<json::Value> findings;
};
CollectedFindings collect_findings(const DoctorInputSource& source,
                                   const std::optional<PairingScope>& scope,
                                   const std::vector<std::string>& applied);

// ---------------------------------------------------------------- report and signing

json::Value build_doctor_report(const core::PairingStatus& pairing_status,
                                std::vector<json::Value> findings, std::vector<json::Value> healed,
                                json::Value receipt_key_storage, const time::Clock& clock);

// The storage object of the report and the runner's signing key, or why there is none.
struct ReceiptKeyFacts {
  json::Value storage;
  std::optional<crypto::SigningKey> key;
  std::string key_error;  // when there is no key
};
ReceiptKeyFacts receipt_key_facts(const platform::Context& context,
                                  const std::filesystem::path& key_file);

Result<crypto::SignedReceipt, std::string> sign_report(const crypto::SigningKey& key,
                                                       const json::Value& report);

// ---------------------------------------------------------------- services, cadence, tool

// What the doctor reaches outside itself; the program fills every member.
struct DoctorServices {
  using MaterializationRequest =
      std::function<std::optional<platform::MaterializationOutcome>(const std::filesystem::path&)>;
  // The constructor takes every service; only the restart timeout has a default.
  DoctorServices(DoctorInputSource inputs, DoctorInputSource cadence_inputs,
                 std::function<Result<std::optional<PairingScope>>()> pairing_scope,
                 MaterializationRequest request_materialization,
                 std::function<std::filesystem::path()> watch_folder,
                 std::function<std::optional<std::string>()> installed_service_label);
  // The inputs of the runner_doctor tool (a stale catalog is refreshed with the key).
  DoctorInputSource inputs;
  // The inputs of the watch loop's cadence: models chosen from the catalogs on disk only, so
  // a provider that cannot be reached never stalls the loop past its heartbeat.
  DoctorInputSource cadence_inputs;
  // This Mac's pairing scope (the device-link key store's).
  std::function<Result<std::optional<PairingScope>>()> pairing_scope;
  // Asks iCloud to download a folder; none where this platform cannot (the heal is skipped).
  MaterializationRequest request_materialization;
  // The watch folder (`missions_dir` of the watch settings, no override).
  std::function<std::filesystem::path()> watch_folder;
  // The installed LaunchAgent label, none without one.
  std::function<std::optional<std::string>()> installed_service_label;
  // The longest wait for `launchctl kickstart` (tests shorten it).
  std::chrono::seconds restart_timeout = kRestartServiceTimeout;
};

// Rewrites both report files in `config_dir`; never fails (WARNs instead).
void doctor_cadence_tick(const platform::Context& context, const std::filesystem::path& config_dir,
                         const DoctorServices& services);

// The `runner_doctor` tool: heals in the order asked, then the report and its signed copy.
json::Value handle_runner_doctor(const platform::Context& context, const json::Value& arguments,
                                 const std::filesystem::path& receipt_key_file,
                                 const DoctorServices& services);

class LinkSightings;

// The program's services over its context, model access, device-link key store and Drive lane:
// the health snapshot's inputs, the watch settings, launchd's label; iCloud downloads are not
// available here. `sightings` are the link thread's of this process (`cadence_status_sources`);
// `runner_lane` is the lane of the watch runner asking (its --dir folder, or its courier);
// without one the lane is that of a runner holding its watch lock, else the watch settings'.
DoctorServices program_doctor_services(const platform::Context& context,
                                       const core::ModelAccessServices& model_access,
                                       const DeviceLinkKeyStore& store,
                                       const DriveLaneAccess& drive,
                                       std::shared_ptr<const LinkSightings> sightings,
                                       std::optional<DoctorRunnerLane> runner_lane = std::nullopt);

struct StatusSources;
// The inputs over the status functions' sources: the health snapshot, the keys report (by the
// catalog mode), the Link couriers of every link store's pairs, the Drive lane snapshot, and
// the lane as program_doctor_services says.
DoctorInputSource doctor_input_source(const platform::Context& context,
                                      const StatusSources& sources, bool offline_catalogs,
                                      std::optional<DoctorRunnerLane> runner_lane = std::nullopt);

// The cadence's sources over the program's: the Drive pairs from the lane's cache of the link
// pass and each pair's Link as the last link pass noted in `sightings` saw it (with its time),
// so an idle runner does not ask Drive for every pair on every cycle. Before a pass was noted
// there the Links are read as `sources` reads them.
StatusSources cadence_status_sources(StatusSources sources, const DriveLaneAccess& drive,
                                     std::shared_ptr<const LinkSightings> sightings);

// The lane of the watch runner that holds a watch lock in `config_dir` now (another process
// holds watch-<kind>-<target>.lock): the configured folder when its runner runs, else a
// courier's runner, else a runner of another folder (its folder unknown: `folder` empty).
// None when no runner holds a lock.
std::optional<DoctorRunnerLane> running_watch_lane(const std::filesystem::path& config_dir,
                                                   const std::filesystem::path& configured_folder);

}  // namespace kibo::runner
