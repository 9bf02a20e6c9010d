// Mission execution once the keys are settled: route, seed, engine, accounting and the result
// envelope; and the mission predicates the lanes share (coding or research, attack profile,
// outcome use case).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "core/engine/executor.h"
#include "core/engine/model_host.h"
#include "core/engine/outcome_record.h"
#include "core/engine/research.h"
#include "core/mission/mission.h"
#include "core/mission/mission_result.h"
#include "platform/context.h"
#include "runner/missions/durable_run.h"
#include "runner/missions/mission_keys.h"
#include "runner/missions/not_run.h"
#include "runner/missions/runner_services.h"

namespace kibo::runner {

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

}  // namespace kibo::runner
