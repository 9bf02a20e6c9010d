// The runner's health for AI apps and the owner: the health snapshot (heartbeat, lane beat,
// courier counters, pairing thresholds and status), the pairing link health per paired phone,
// the provider keys report with the two provider-health probe operations, the status report of
// `runner-status` and the `runner_status` tool, and the owner's `status` overview.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "core/provider_capsules/pair_key_material.h"
#include "core/courier_health/courier_health.h"
#include "core/llm_client/llm_probe.h"
#include "core/llm_client/llm_routes.h"
#include "core/llm_client/model_catalog.h"
#include "core/reasoning/status_texts.h"
#include "platform/context.h"
#include "runner/link/device_link.h"
#include "runner/link/mac_link.h"

namespace kibo::runner {

inline constexpr std::string_view kStatusTarget = "kibo_mcp::status_tool";

// ================================================================ neighbours

// Which courier a pair's Link record names, and in which stores its records were found.
enum class NamedCourier : uint8_t { None, ICloud, GoogleDrive };
enum class LinkFoundIn : uint8_t { Nowhere, ICloud, GoogleDrive, Both };
struct PairLinkCourier {
  NamedCourier named = NamedCourier::None;
  LinkFoundIn found = LinkFoundIn::Nowhere;
  // When the answer is what an earlier link pass saw rather than a fresh read: that pass's time.
  std::optional<std::string> seen_at = std::nullopt;
  // Google Drive did not answer in time: where the Link lives is unknown, not nowhere.
  bool drive_not_answering = false;
};

// A pair whose link needs the owner's attention.
struct LinkAttention {
  std::string pair_id;
  uint64_t generation = 0;
  std::string reason;
};

// The iCloud Drive device-link store as the status functions read it.
struct ICloudDeviceLinks {
  // The store's accepted pairs; an error when it cannot tell (its listing or a pair's keys).
  std::function<Result<std::vector<std::string>>()> accepted_pair_ids;
  std::function<Result<std::vector<LinkAttention>>()> attention_pairs;
};

// What the Google Drive lane file holds for the status command.
struct StatusDriveLaneFile {
  bool connected = false;
  std::vector<std::string> accepted_pair_ids;
  std::vector<LinkAttention> attention_pairs;
};

// The neighbours the status functions read, each a narrow seam the program fills with what
// exists; what is not there answers so (no Drive lane, no Link records, no iCloud store). The
// constructor takes every member and refuses an empty one. The report reads catalogs through
// the program's model access, history included.
struct StatusSources {
  StatusSources(core::ModelAccessServices model_access, DeviceLinkKeyStore device_link,
                std::function<std::vector<std::string>()> drive_pair_ids,
                std::function<json::Value()> drive_lane_status,
                std::function<StatusDriveLaneFile()> drive_lane_state,
                std::function<PairLinkCourier(std::string_view pair_id)> pair_link_courier,
                std::function<std::vector<uint64_t>(std::string_view pair_id)> link_ack_generations,
                std::function<std::optional<ICloudDeviceLinks>()> icloud_device_store,
                std::function<std::optional<std::string>()> secret_store_problem);
  core::ModelAccessServices model_access;
  // This Mac's pairing scope and the account store's pairs.
  DeviceLinkKeyStore device_link;
  // The accepted pairs of the Google Drive store while the lane is connected, by pair id.
  std::function<std::vector<std::string>()> drive_pair_ids;
  // The Google Drive lane snapshot (its JSON object); a lane that never connected answers
  // `unconnected_drive_lane_snapshot`.
  std::function<json::Value()> drive_lane_status;
  // The lane file's connection and cached pairs; not connected, nothing cached without a lane.
  std::function<StatusDriveLaneFile()> drive_lane_state;
  // The courier the pair's Link names and where its records live; never fails.
  std::function<PairLinkCourier(std::string_view pair_id)> pair_link_courier;
  // The generations of the acknowledgements this Mac wrote for the pair, one per courier store
  // that holds one.
  std::function<std::vector<uint64_t>(std::string_view pair_id)> link_ack_generations;
  // The iCloud Drive device store; none when iCloud Drive is not ready on this Mac.
  std::function<std::optional<ICloudDeviceLinks>()> icloud_device_store;
  // Why this Mac's secret store cannot be read ("Keychain error ..."), none while it answers.
  // What depends on it is then unknown, never fewer.
  std::function<std::optional<std::string>()> secret_store_problem;
};

// What a status answer shows where a Drive read did not end in time.
inline constexpr std::string_view kDriveNotAnswering = "unknown (Drive not answering)";
// Every Drive read of one status answer together waits at most this long.
inline constexpr std::chrono::seconds kStatusDriveReadBound{4};

// Sources whose Drive reads (the Drive pairs, each pair's Link courier and acknowledgements,
// the pairs needing attention) share one deadline for the whole answer: a read still going
// then is left to end on a thread of its own, and it and every later read answer unknown (the
// Drive pairs: those the lane's last refresh cached); `drive_missed` tells whether any did.
struct BoundedStatusSources {
  StatusSources sources;
  std::function<bool()> drive_missed;
};
BoundedStatusSources bound_drive_reads(StatusSources sources, std::chrono::milliseconds total);

// The sources' secret-store problem, none without one.
std::optional<std::string> secret_store_problem_of(const StatusSources& sources);

// The program's sources: its model access, its device-link key store, the iCloud device store,
// and the Google Drive lane's snapshot, lane file and store (through `drive`).
StatusSources program_status_sources(const platform::Context& context,
                                    const core::ModelAccessServices& model_access,
                                    const DriveLaneAccess& drive);

// The pairs the report and the doctor list: the account store's accepted pairs, then those of
// the Google Drive store that are not among them.
std::vector<std::string> linked_pair_ids(const StatusSources& sources);

// The snapshot a lane that never connected shows (state "disconnected").
json::Value unconnected_drive_lane_snapshot(const platform::Context& context);

// The lane's reconnect notice read off its snapshot.
struct DriveLaneNotice {
  enum class Kind : uint8_t { NotConnected, Connected, Reconnect };
  Kind kind = Kind::NotConnected;
  std::string text;  // Reconnect: "Google Drive needs to be reconnected on this Mac (state: {})"
};
DriveLaneNotice drive_lane_notice(const json::Value& snapshot);

// ================================================================ health snapshot

struct LaneLiveness {
  std::string state;
  int64_t age_secs = 0;  // 0 for a beat ahead of the clock
  std::string last_beat;
};

struct RunnerHealthSnapshot {
  bool heartbeat_observed = false;
  int64_t heartbeat_age_secs = 0;  // 0 for a heartbeat ahead of the clock
  std::optional<std::string> last_heartbeat_at;
  // Observed, younger than 30 s and not more than 30 s ahead of the clock.
  bool heartbeat_fresh = false;
  std::optional<LaneLiveness> lane_liveness;
  core::CourierHealth courier_health;
  core::PairingStatus pairing_status;
  core::PairingThresholds thresholds;
  bool thresholds_from_overlay = false;
  std::vector<std::string> notes;
};

// True when the text is exactly "stopped".
bool is_stopped_state(std::string_view state);

// Reads the heartbeat, courier health, lane beat and controls overlay and decides the pairing
// status. No network, no lock; never fails.
RunnerHealthSnapshot collect_runner_health(const platform::Context& context,
                                           const std::optional<PairingScope>& scope);

// ================================================================ pairing link health

enum class LaneReadStatus : uint8_t { Read, MissingOrInvalid, TimedOut };
// "READ", "MISSING_OR_INVALID", "TIMED_OUT"
std::string_view lane_read_status_text(LaneReadStatus status);

// The refusal record a pair's phone leaves in the watch folder.
struct PairingRefusal {
  std::string schema;
  std::string pairing_id;
  std::string code;
  std::string observed_at;
  std::string detail;
  bool runner_has_scope = false;
  std::string remedy;
  std::string runner_build;
  std::optional<std::string> host_label;
};
// An object or an array in member order; none when invalid.
std::optional<PairingRefusal> parse_pairing_refusal(std::string_view text);

// <folder>/pairing
std::filesystem::path pairing_dir(const std::filesystem::path& folder);

struct PairingFileRead {
  enum class Kind : uint8_t { Text, Missing, Invalid, TimedOut };
  Kind kind = Kind::Missing;
  std::string text;
};
PairingFileRead read_pairing_file(const platform::Context& context,
                                  const std::filesystem::path& path);

bool courier_label_disagrees(NamedCourier named, LinkFoundIn found);

// One pair's entry of `pairs`.
json::Value pair_lane_health(const platform::Context& context, const StatusSources& sources,
                             const std::filesystem::path& watch_folder,
                             const std::vector<std::optional<uint64_t>>& generations,
                             size_t index, std::string_view pair_id);

// {"state", "detail"} of the Drive lane.
json::Value drive_lane_view(const DriveLaneNotice& notice);

// True when the scope names a pair and its seed decodes to at least 32 bytes.
bool scope_is_scoped(const std::optional<PairingScope>& scope);

// The `pairing_lane` block.
json::Value pairing_lane_health(const platform::Context& context, const StatusSources& sources,
                                const std::optional<PairingScope>& scope,
                                const std::filesystem::path& watch_folder,
                                const json::Value& drive_snapshot);

// ================================================================ provider keys

// How a report chooses each provider's model: refreshing a stale catalog with the key, or from
// the catalog on disk only (the watch loop's cadence must not wait on the network).
enum class CatalogMode : uint8_t { Refresh, Offline };

struct ProviderKeyReport {
  std::vector<json::Value> providers;
  uint32_t usable_key_count = 0;
};

inline constexpr std::string_view kKeyTextA =
    "Open Vorn on your phone, check this provider's API key in Settings, then use Run on "
    "Desktop. Vorn transfers the selected key and waits for this Mac to confirm it before "
    "sending the mission.";
inline constexpr std::string_view kKeyTextB =
    " If that phone is gone for good, open Vorn on a new phone, go to Settings \u2192 Quillmar "
    "Tallox for Mac, use Add Mac to scan this runner's QR, and grant provider access.";

// The reason sentence of a provider entry.
std::string provider_key_reason(bool capsule_present, bool opens, bool fallback, bool route);

// The ids of the provider table, in order.
std::vector<std::string> known_provider_ids(const platform::Context& context);

// Whether a capsule file for the provider exists for the scope or any listed pair.
bool list_provider_capsules(const std::filesystem::path& config_dir,
                            const std::optional<PairingScope>& scope,
                            const std::vector<core::PairKeyMaterial>& pairs,
                            std::string_view provider);

ProviderKeyReport provider_key_health(const platform::Context& context,
                                      const StatusSources& sources,
                                      const std::optional<PairingScope>& scope, CatalogMode mode);

// Capsule folders under `keys/` of the folders that belong to no known pair: sorted, once each.
std::vector<std::string> find_orphan_key_namespaces(
    const std::vector<std::filesystem::path>& folders, const std::vector<std::string>& known);

bool any_provider_flag(const std::vector<json::Value>& providers, std::string_view key);

// The outcome of one provider-health probe, as the link service writes it into the receipt.
struct ProviderHealthProbe {
  enum class Outcome : uint8_t { Ok, Rejected, Timeout, TransportError, NoUsableKey, NotProbed };
  std::string checked_at;
  std::optional<std::string> error_class;
  uint64_t duration_ms = 0;
  Outcome outcome = Outcome::NotProbed;
  std::optional<std::string> note;  // NotProbed: why
};
// "ok", "rejected", "timeout", "transport_error", "no_usable_key", "not_probed"
std::string_view probe_outcome_text(ProviderHealthProbe::Outcome outcome);

// Loads the pair's key material or fails with its text.
using PairKeyLoader = std::function<Result<core::PairKeyMaterial>()>;
// One completion probe with the pair's capsule key (core::probe_provider_capsule in the
// program); tests hand in their own.
using CapsuleProbe = std::function<core::CompletionProbe(
    const core::PairKeyMaterial& material, std::string_view pair_id, std::string_view provider,
    std::string_view model)>;
// The probe operation the link service is handed.
using ProviderHealthProbeOperation = std::function<Result<ProviderHealthProbe>(
    const PairKeyLoader& key, std::string_view pair_id, std::string_view provider,
    std::string_view model)>;

// The outcome of a finished probe: ok, no_usable_key, rejected, timeout or transport_error.
ProviderHealthProbe::Outcome classify_probe(const core::CompletionProbe& probe);
// Loads the key ("pair key: {error}" when it cannot), probes and classifies.
Result<ProviderHealthProbe> probe_pair_provider_health(const platform::Context& context,
                                                       const CapsuleProbe& probe,
                                                       const PairKeyLoader& key,
                                                       std::string_view pair_id,
                                                       std::string_view provider,
                                                       std::string_view model);
// The not-probed answer "provider health is checked on the probe pass".
Result<ProviderHealthProbe> skip_provider_health_probe(const PairKeyLoader& key,
                                                       std::string_view pair_id,
                                                       std::string_view provider,
                                                       std::string_view model);
// The two operations over the program's probe (with the program's model access).
ProviderHealthProbeOperation program_provider_health_probe(
    const platform::Context& context, const core::ModelAccessServices& model_access);
ProviderHealthProbeOperation quiet_provider_health_probe();

// ================================================================ status report

inline constexpr std::string_view kOverlayPath = "/apps/vorn-p0/controls.overlay.json";

// The `runner-status` report. Never fails; the relay's init error is the one line written to
// `errors`.
json::Value build_runner_status(const platform::Context& context, const StatusSources& sources,
                                std::ostream& errors);
// Pretty (two spaces, sorted keys) with one final line feed: `runner-status`'s output and the
// `runner_status` tool's text.
std::string runner_status_text_of(const json::Value& report);

// The handler of `runner-status`.
Result<void> runner_status_main(const platform::Context& context, const StatusSources& sources,
                                std::ostream& out, std::ostream& errors);

// ================================================================ status command

// Where the status command finds the program and the owner's home.
struct StatusCommandPlaces {
  // The running executable's path, none when it cannot be found.
  std::function<std::optional<std::filesystem::path>()> executable;
  // Where the installer puts the program (moved by its variable in tests).
  std::filesystem::path installed;
  // The home folder, or the lookup's error.
  std::function<Result<std::filesystem::path>()> home_folder;
};
StatusCommandPlaces program_status_places(const platform::Context& context);

// The `status` handler: the overview on `out`; fails after the Keys line without a home folder.
Result<void> status_command(const platform::Context& context, const StatusSources& sources,
                            const StatusCommandPlaces& places, std::ostream& out);

}  // namespace kibo::runner
