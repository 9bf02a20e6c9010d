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

// Installs the derivation as the result builders' outcome builder, reading `clock`; every
// result envelope built with execution accounting then carries its `outcome_v2`.
void install_outcome_builder(std::shared_ptr<const time::Clock> clock);

}  // namespace kibo::core
