// The services record and the outcome log behind it.
#include "runner/missions/runner_services.h"

#include <utility>

namespace kibo::runner {

RunnerServices::RunnerServices(core::ModelAccessServices model_access_in,
                               OutcomeLineSink outcome_lines_in)
    : model_access(std::move(model_access_in)), outcome_lines(std::move(outcome_lines_in)) {}

void append_outcome_line(const RunnerServices& services, const core::ResultEnvelope& result,
                           std::string_view use_case) {
  services.outcome_lines(result, use_case);
}

}  // namespace kibo::runner
