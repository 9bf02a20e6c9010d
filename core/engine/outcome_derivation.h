// Outcome derivation: the outcome record "vorn.outcome/2" of one mission run, derived from the
// engine output value and the execution accounting, and the research completeness check that
// holds a full research run against its own plan and phases.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "base/json.h"
#include "base/time.h"
#include "core/engine/outcome_record.h"
#include "core/mission/mission_result.h"

namespace kibo::core {

// The completeness of a depth-6 research engine output (a JSON object whose "schema",
// "binding" and "depth" say so), or nothing when the check does not apply. A value that claims
// such a run but does not read as an engine output is INVALID. Never fails.
std::optional<ArtifactCompleteness> check_research_completeness(const json::Value& engine_output);

// The outcome record of one run. `engine_output` is null when the run left none; every time
// field holds one reading of the clock. A pure function of its inputs and the clock.
VornOutcomeV2 build_outcome_v2(const time::Clock& clock, std::string_view mission_id,
                               std::string_view engine_label, ResultStatus status,
                               const json::Value* engine_output, const ExecutionInfo& execution);

// The program's result builders: the envelopes of core/mission with the outcome record derived
// from the execution accounting (none without one), `produced_at` and every time field of the
// record from `clock`.
// A run that produced output: status "ok", the verdict from the outcome record (FLOOR when
// there is none).
ResultEnvelope build_result_envelope(const time::Clock& clock, std::string mission_id,
                                     std::string_view engine, std::optional<json::Value> output,
                                     std::optional<ExecutionInfo> execution);
// A run that failed: status "error", verdict "ERROR", the error text.
ResultEnvelope error_result_envelope(const time::Clock& clock, std::string mission_id,
                                     std::string_view engine, std::string error,
                                     std::optional<ExecutionInfo> execution);
ResultEnvelope error_result_envelope_str(const time::Clock& clock, std::string_view mission_id,
                                         std::string_view engine, const std::string& error,
                                         const std::optional<ExecutionInfo>& execution);
// A mission refused or stopped before any model call; `refusal_code` becomes the engine label.
ResultEnvelope not_run_result(const time::Clock& clock, const MissionEnvelope& mission,
                              std::string_view refusal_code, std::string error,
                              std::string_view key_source);
ResultEnvelope not_run_result_str(const time::Clock& clock, const MissionEnvelope& mission,
                                  std::string_view refusal_code, const std::string& error,
                                  std::string_view key_source);

}  // namespace kibo::core
