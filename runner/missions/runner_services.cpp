// The services record and the outcome log behind it.
#include "runner/missions/runner_services.h"

#include <utility>

namespace kibo::runner {

RunnerServices::RunnerServices(core::ModelAccessServices model_access_in,
                               OutcomeRecordSink outcome_records_in)
    : model_access(std::move(model_access_in)), outcome_records(std::move(outcome_records_in)) {}

void append_outcome_record(const RunnerServices& services, const core::ResultEnvelope& result,
                           std::string_view use_case) {
  services.outcome_records(result, use_case);
}

}  // namespace kibo::runner
