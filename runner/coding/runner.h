// The mission runner's steps before the engine runs: which provider key a mission uses and
// where it may go (sealed-key checks, capsules, this Mac's keys, the environment), the
// signed-mission gate, the model route (one route, a fallback ladder over the hosted route or
// the owner's keys, or the template floor) with its budgets and labels, the unsigned lane's
// refusal of coding missions, and the mission file-name helpers. The neighbours these steps
// need but that live elsewhere (device link, durable run, outcome log) are small interfaces
// the program's services record hands in.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "capsules/pair_key_material.h"
#include "capsules/provider_capsules.h"
#include "core/engine/executor.h"
#include "core/engine/model_host.h"
#include "core/engine/outcome_record.h"
#include "core/engine/outcome_derivation.h"
#include "core/engine/research.h"
#include "core/engine/process_output.h"
#include "core/llm_client/llm_client.h"
#include "core/llm_client/llm_routes.h"
#include "core/llm_client/model_catalog.h"
#include "core/mission/mission.h"
#include "core/mission/mission_journal.h"
#include "core/mission/mission_result.h"
#include "core/providers/key_destination.h"
#include "core/reasoning/reasoning.h"
#include "platform/context.h"
#include "runner/link/device_link.h"

namespace kibo::runner {

inline constexpr std::string_view kRunnerTarget = "runner::runner";

// ================================================================ neighbours

// The device-link key store and pairing scope: runner/link/device_link.h.

// The spend of earlier attempts of a mission, as its checkpoint keeps it.
struct PriorSpend {
  uint32_t calls = 0;
  uint64_t tokens_reserved = 0;
  uint64_t elapsed_ms = 0;
  bool compose_reserve_spent = false;
  bool operator==(const PriorSpend&) const = default;
};

// What a durable run's checkpoint carries of the accounting.
struct CheckpointAccounting {
  core::ExecutionTrace trace;
  std::optional<PriorSpend> prior_spend;
  uint64_t elapsed_ms = 0;
};

// The model host's live counters, handed once to the durable run so that its later
// checkpoints record the spend and the trace.
struct HostCounters {
  std::shared_ptr<core::ModelHostSpend> spend;
  std::shared_ptr<core::SharedExecutionTrace> trace;
  int64_t start_nanos = 0;  // monotonic, on the host's clock
  std::chrono::nanoseconds prior_elapsed{0};
};

// The spend of the counters at this moment of `clock` (the host's).
PriorSpend current_spend(const HostCounters& counters, const time::Clock& clock);

// The durable run of one mission (journal, lock, checkpoint), handed down by the lane that runs
// it durably; lanes without one pass none. Used on the run's thread only.
class DurableRunContext {
 public:
  virtual ~DurableRunContext() = default;
  // The loaded checkpoint's accounting; none when the mission starts fresh.
  virtual std::optional<CheckpointAccounting> checkpoint() const = 0;
  // The finished phases the checkpoint holds, in ladder order, and cutting them to the first
  // `count` in the checkpoint itself.
  virtual std::vector<core::PhaseRecord> checkpoint_phases() const = 0;
  virtual void keep_checkpoint_phases(size_t count) = 0;
  // Writes the checkpoint without a new phase (before every model call). A failed write is
  // logged there and never reported.
  virtual void save_phase_checkpoint() = 0;
  // Appends a finished phase to the checkpoint and writes it; failures as above.
  virtual void save_phase_checkpoint(const core::PhaseRecord& phase) = 0;
  // Called once per run with the model host's counters.
  virtual void take_host_counters(HostCounters counters) = 0;
};

// Appends a finished mission's outcome record line: the result and its use case.
using OutcomeRecordSink =
    std::function<void(const core::ResultEnvelope& result, std::string_view use_case)>;

// What the runner takes from the rest of the program, beside the context. Both members are
// required: the program builds them once at start-up, a test with its own fakes.
struct RunnerServices {
  RunnerServices(core::ModelAccessServices model_access, OutcomeRecordSink outcome_records);
  core::ModelAccessServices model_access;
  // The outcome log: one record for every finished mission.
  OutcomeRecordSink outcome_records;
};

// Hands a finished mission's record to the outcome log.
void append_outcome_record(const RunnerServices& services, const core::ResultEnvelope& result,
                           std::string_view use_case);

// The provider key of the first capsule that opens on this Mac for the provider: the scope's
// pair first, then every other accepted pair of the account store in store order.
std::optional<capsules::UnsealedProviderKey> find_pair_provider_capsule(
    const platform::Context& context, const std::filesystem::path& config_dir,
    const DeviceLinkKeyStore& store, const std::optional<PairingScope>& scope,
    std::string_view provider);

// ================================================================ file names and paths

// "{stem}.vornmission" or "{stem}.{second stem}.vornmission", both through sanitize_file_stem.
std::string mission_file_name(std::string_view first,
                              const std::optional<std::string>& second = std::nullopt);

// "." components removed, one component popped for each "..", the root kept.
std::filesystem::path normalize_path_lexically(const std::filesystem::path& path);

// The return address confined to the (already canonical) watched folder: an absolute address
// as it is, else joined to the folder; made canonical (or its parent, or lexically); refused
// with "t11 courier return address '{address}' is outside the watched folder".
Result<std::filesystem::path> confine_return_address(const std::filesystem::path& watched,
                                                     std::string_view address);

// Exact comparison.
bool list_contains_text(const std::vector<std::string>& list, std::string_view text);

// ================================================================ keys

// Key sources, as ExecutionInfo.key_source reports them.
inline constexpr std::string_view kKeySourceMission = "mission";
inline constexpr std::string_view kKeySourceCapsule = "capsule";
inline constexpr std::string_view kKeySourceMacKeychain = "mac-keychain";
inline constexpr std::string_view kKeySourceEnv = "env";
inline constexpr std::string_view kKeySourceNone = "none";

inline constexpr std::string_view kMissionKeyRefused = "kibo-mcp/mission-key-refused";
// Ends most sealed-key refusals.
inline constexpr std::string_view kResendHint = "Send the mission again from Vorn on your phone.";
// A sealed key older than this many seconds is not used.
inline constexpr int64_t kSealedKeyMaxAgeSeconds = 86'400;
// Nor one dated further ahead than this, nor a capsule dated this far from its mission's key.
inline constexpr int64_t kSealedKeyMaxSkewSeconds = 300;

// The provider key a mission runs with.
struct ResolvedMissionKey {
  std::optional<std::string> key;  // never logged
  std::string source = std::string(kKeySourceNone);
  std::optional<core::KeyDestination> destination;
};

// One usable candidate of the provider fallback order.
struct FallbackKey {
  std::string provider;
  std::string key;  // never logged
  core::KeyDestination destination;
};

// The maker's hosted model route.
struct HostedRouteConfig {
  std::string base_url;
  std::string token;  // never logged
  bool operator==(const HostedRouteConfig&) const = default;
};

// Everything key resolution settles before a mission runs.
struct MissionKeys {
  ResolvedMissionKey key;
  std::vector<FallbackKey> fallback_keys;
  std::optional<HostedRouteConfig> hosted_route;
};

// The pre-run gate of a signed mission: the pair grants mission_run, the mission is signed,
// its signature verifies under the pair's key, and it comes from the pair's owner device.
Result<void, core::MissionAuthorizationError> check_signed_mission_gate(
    const capsules::PairKeyMaterial& pair, const core::MissionEnvelope& mission);

// The thirteen checks of a mission's sealed key, at `now`: the opened key (untrimmed) with
// source "mission" and the sealed destination, or the owner-facing refusal sentence.
Result<ResolvedMissionKey> check_sealed_mission_key(const core::MissionEnvelope& mission,
                                                    const DeviceLinkKeyStore& store,
                                                    time::Timestamp now);

// The provider's entry in the provider table (built-ins overlaid by settings), exact id.
std::optional<core::KeyDestination> provider_destination(const std::filesystem::path& config_dir,
                                                         std::string_view provider);

// First match: the capsule key; a Mac key with a table destination; an environment key with
// a table destination; else no key, source "none".
ResolvedMissionKey choose_provider_key(const std::optional<capsules::UnsealedProviderKey>& capsule,
                                       const std::optional<std::string>& mac_key,
                                       const std::optional<std::string>& env_key,
                                       const std::optional<core::KeyDestination>& destination);

// The key for one provider. An addressed mission (target present) uses the pair's capsule and
// this Mac's key and never reads the environment; any other the pairing scope's capsules,
// this Mac's key and the environment. Never fails: problems are warnings and an absent key.
// The provider id is trimmed and lower-cased first.
ResolvedMissionKey resolve_pair_key_material(const platform::Context& context,
                                             const RunnerServices& services,
                                             const std::optional<std::string>& provider,
                                             const std::optional<std::string>& target_pairing_id,
                                             const DeviceLinkKeyStore& store,
                                             const std::filesystem::path& config_dir);

// A fallback candidate when the provider resolves to both a key and a destination.
std::optional<FallbackKey> resolve_pair_key_step(const platform::Context& context,
                                                 const RunnerServices& services,
                                                 std::string_view provider,
                                                 const core::MissionEnvelope& mission,
                                                 const DeviceLinkKeyStore& store,
                                                 const std::filesystem::path& config_dir);

// The settings' fallback order for the configuration folder.
std::vector<std::string> runner_fallback_order(const std::filesystem::path& config_dir);

// The candidates: the requested provider (trimmed, lower-cased) first when the order holds
// exactly that id, then the order's providers not yet listed.
std::vector<std::string> fallback_candidates(const std::vector<std::string>& order,
                                             const std::optional<std::string>& requested);

// KIBO_SARNOVEL_BACKEND_URL and KIBO_SARNOVEL_TOKEN from the context, trimmed; none unless
// both are set and not blank.
std::optional<HostedRouteConfig> hosted_route_config(const platform::Context& context);

// Key resolution of a mission, reading the clock once: the sealed key after its checks (a
// refusal is the not-run result "kibo-mcp/mission-key-refused", key source "mission"), else the
// provider's key; then the fallback keys and the hosted route.
Result<MissionKeys, core::ResultEnvelope> settle_mission_keys(
    const platform::Context& context, const RunnerServices& services,
    const core::MissionEnvelope& mission, const DeviceLinkKeyStore& store,
    const std::filesystem::path& config_dir);

// The step that runs a mission once its keys are settled (mission execution).
using MissionExecution = std::function<core::ResultEnvelope(
    const core::MissionEnvelope& mission, const MissionKeys& keys, DurableRunContext* durable,
    const std::atomic<bool>& cancel)>;

// settle_mission_keys, then `execute` with the keys; a refusal never reaches `execute`.
core::ResultEnvelope resolve_keys_and_execute(const platform::Context& context,
                                              const RunnerServices& services,
                                              const core::MissionEnvelope& mission,
                                              const DeviceLinkKeyStore& store,
                                              const std::filesystem::path& config_dir,
                                              DurableRunContext* durable,
                                              const std::atomic<bool>& cancel,
                                              const MissionExecution& execute);

// ================================================================ model route

inline constexpr std::string_view kRouteRefused = "vorn-core/route";

// A mission that is not run: its refusal code and message.
struct NotRun {
  std::string code;
  std::string message;
  bool operator==(const NotRun&) const = default;
};

// `spec.provider` trimmed (empty when absent).
std::string requested_provider(const core::MissionEnvelope& mission);
// A target pairing, a named provider and a key that is not blank.
bool is_addressed_with_key(const core::MissionEnvelope& mission,
                           const std::optional<std::string>& key);
// `spec.process.depth` when the mission has a process, else 3.
uint32_t mission_depth(const core::MissionEnvelope& mission);

// The host limits: the deep preset for a process of depth 4 or more, else the standard one.
core::ModelHostLimits engine_budget_preset(bool has_process, uint32_t depth,
                                           bool provider_fallback);

// Without a durable run the call unchanged; with one, every call first saves the checkpoint.
// The durable run must outlive the returned function.
core::ModelBackend checkpointing_model_call(core::ModelBackend call, DurableRunContext* durable);

// With a durable run: the checkpoint's spend (when it carries one) restored into the host, then
// the host's counters handed once to the durable run. Without one nothing happens.
void restore_prior_spend(core::ModelBackedHost& host, DurableRunContext* durable);

// The request options of the mission's constraints.
core::CallOptions mission_call_options(const core::MissionEnvelope& mission);

// The model the mission's key resolves to (only for a named provider with a key that is not
// blank): none when there is nothing to resolve or a failure lets the mission run on; a
// refusal ("vorn-core/route") when the failure refuses the mission.
Result<std::optional<core::CatalogResolution>, NotRun> resolve_mission_model(
    const platform::Context& context, const core::ModelAccessServices& services,
    const core::MissionEnvelope& mission, const ResolvedMissionKey& key);

// The floor's label: no provider, no key configured, or unsupported/unavailable.
std::string template_floor_label(const core::MissionEnvelope& mission, std::string_view key_source);

// The label after the run: the route label when nothing fell back, else the degraded or the
// unreachable-floor label; a floor host keeps its label.
std::string final_route_label(std::string_view route_label, bool model_backed,
                              const core::ExecutionTrace& trace);

// The route chosen for one run.
struct RouteChoice {
  std::optional<core::CatalogResolution> resolution;
  std::shared_ptr<const time::Clock> clock;  // the host's clock, kept alive beside it
  std::unique_ptr<core::ModelHost> host;
  bool model_backed = false;
  std::string label;
  uint32_t rungs = 0;  // 0 for the floor, 1 for a single route
};

// The route step: model resolution, then a ladder (hosted route or owner keys, at least two
// rungs), a single route or the template floor, with the budget preset; on a resume the
// shared trace becomes the checkpoint's. Back-off waits go to `sleeper`.
Result<RouteChoice, NotRun> choose_model_route(const platform::Context& context,
                                               const RunnerServices& services,
                                               const std::filesystem::path& config_dir,
                                               const core::MissionEnvelope& mission,
                                               const MissionKeys& keys,
                                               std::shared_ptr<core::SharedExecutionTrace> trace,
                                               DurableRunContext* durable,
                                               time::Sleeper& sleeper = time::system_sleeper());

// The not-run result of a refusal with the key source the run had.
core::ResultEnvelope not_run(const time::Clock& clock, const core::MissionEnvelope& mission,
                             const NotRun& refusal, std::string_view key_source);

// ================================================================ mission execution

inline constexpr std::string_view kProcessRefused = "vorn-core/process";
inline constexpr std::string_view kResumeInvalid = "kibo-mcp/resume-invalid";
inline constexpr std::string_view kStrictDegradedText =
    "strict mission degraded or floored; no dossier emitted";
inline constexpr std::string_view kDegradedText =
    "mission degraded or floored; do not present as finished research";
// The same warning for a coding mission, whose work is a change, not research.
inline constexpr std::string_view kDegradedCodingText =
    "mission degraded or floored; do not present the change as finished work";
// The note of a run in which the provider refused the key (authentication failed).
inline constexpr std::string_view kKeyRefusedText =
    "the model provider refused the key (authentication failed, HTTP 401 or 403); no retry "
    "was made with it — check or replace the key";
// A prior result larger than this is passed over as unreadable.
inline constexpr size_t kPriorResultMaxBytes = 16u << 20;

// Coding by the process binding when set, else by `spec.project_type` (absent is research).
bool mission_is_coding(const core::MissionEnvelope& mission);
// The controls' attack profile when not blank (untrimmed), else the effective mode.
std::string mission_attack_profile(const core::MissionEnvelope& mission);
// No repository tool request and not coding.
bool is_research_only_mission(const core::MissionEnvelope& mission);
// `spec.use_case`, except that "research" becomes "coding" for a coding mission.
std::string outcome_use_case(const core::MissionEnvelope& mission);

// The seed text of a `seed_from` mission's prior result "{stem}.result.json": the return
// folder (folder or icloud channel), then the missions folder (never watch.json's). Unreadable
// files are passed over; one that does not parse refuses ("vorn-core/process").
Result<std::string, NotRun> find_seed_text(const platform::Context& context,
                                           const core::MissionEnvelope& mission,
                                           std::string_view seed_mission_id);

// |topic tokens in the artifact| / |topic tokens|, to 4 places (halves away from zero); tokens
// are runs of ASCII letters and digits of at least 4 bytes, lower-cased. 0 for no tokens.
double topic_token_overlap(std::string_view topic, std::string_view artifact);

// The agent verdict of the same name as an outcome's legacy projection.
core::AgentVerdict verdict_of_projection(core::LegacyProjection projection);

// The phases a resume starts from: the checkpoint's, cut in the checkpoint itself to at most
// one less than the ladder's length; none when nothing is kept.
std::optional<core::ResumePrefix> resume_prefix(DurableRunContext* durable,
                                                const core::Ladder& ladder);

// Degraded by the run's accounting: with a named provider, no key or any fallback or a
// model-backed host without a success; without one, a fallback or such a host.
bool run_is_degraded(bool provider_named, std::string_view key_source, bool model_backed,
                     const core::ExecutionTrace& trace);

// Runs one mission whose key is settled: route, seed, engine, accounting and the result
// (not-run refusals, strict errors, partial results for degraded runs, normal results).
core::ResultEnvelope execute_mission(const platform::Context& context,
                                     const RunnerServices& services,
                                     const std::filesystem::path& config_dir,
                                     const core::MissionEnvelope& mission, const MissionKeys& keys,
                                     DurableRunContext* durable, const std::atomic<bool>& cancel,
                                     time::Sleeper& sleeper = time::system_sleeper(),
                                     const core::PhaseStartHook& phase_started = {});

// execute_mission as the step resolve_keys_and_execute calls; the arguments must outlive it.
// `phase_started` hears each engine phase as it starts.
MissionExecution mission_execution(const platform::Context& context,
                                   const RunnerServices& services,
                                   const std::filesystem::path& config_dir,
                                   core::PhaseStartHook phase_started = {});

// ================================================================ unsigned lane

inline constexpr std::string_view kRefusedUnsignedCoding = "kibo-mcp/refused-unsigned-coding";

// Why the unsigned lane does not run coding missions, and what to do instead.
std::string unsigned_coding_refusal_text();

// The not-run result (key source "none") of a mission whose `spec.project_type` is "coding";
// none for every other mission (the process binding is not consulted).
std::optional<core::ResultEnvelope> unsigned_lane_refusal(const time::Clock& clock,
                                                          const core::MissionEnvelope& mission);

// Runs an unsigned mission: coding missions refused, every other through key resolution and
// mission execution without a durable run; the outcome record appended for all.
core::ResultEnvelope execute_unsigned_mission(const platform::Context& context,
                                              const RunnerServices& services,
                                              const core::MissionEnvelope& mission,
                                              const DeviceLinkKeyStore& store,
                                              const std::filesystem::path& config_dir,
                                              const core::PhaseStartHook& phase_started = {});

// execute_unsigned_mission in the context's configuration folder; an error only when the
// configuration folder cannot be found.
Result<core::ResultEnvelope> execute_unsigned_mission_here(
    const platform::Context& context, const RunnerServices& services,
    const core::MissionEnvelope& mission, const DeviceLinkKeyStore& store,
    const core::PhaseStartHook& phase_started = {});

}  // namespace kibo::runner
