// What the mission runner takes from the rest of the program beside the context: the model
// access services and the outcome log.
#pragma once

#include <functional>
#include <string_view>

#include "core/llm_client/llm_routes.h"
#include "core/mission/mission_result.h"

namespace kibo::runner {

// Appends a finished mission's outcome line: the result and its use case.
using OutcomeLineSink =
    std::function<void(const core::ResultEnvelope& result, std::string_view use_case)>;

// What the runner takes from the rest of the program, beside the context. Both members are
// required: the program builds them once at start-up, a test with its own fakes.
struct RunnerServices {
  RunnerServices(core::ModelAccessServices model_access, OutcomeLineSink outcome_lines);
  core::ModelAccessServices model_access;
  // The outcome log: one record for every finished mission.
  OutcomeLineSink outcome_lines;
};

// Hands a finished mission's record to the outcome log.
void append_outcome_line(const RunnerServices& services, const core::ResultEnvelope& result,
                           std::string_view use_case);

}  // namespace kibo::runner
