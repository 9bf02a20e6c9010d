// The services record and the outcome log behind it.
#include "runner/missions/runner_services.h"

#include <mutex>
#include <utility>
#include <vector>

namespace kibo::runner {

// Passes a finished result to whichever sink the services carry. HeldOutcomes supplies a sink that
// queues records under a mutex, so a run logs as usual and its caller then takes or drops them.
RunnerServices::RunnerServices(core::ModelAccessServices model_access_in,
                               OutcomeLineSink outcome_lines_in)
    : model_access(std::move(model_access_in)), outcome_lines(std::move(outcome_lines_in)) {}

void append_outcome_line(const RunnerServices& services, const core::ResultEnvelope& result,
                           std::string_view use_case) {
  services.outcome_lines(result, use_case);
}

struct HeldOutcomes::Kept {
  std::mutex mu;
  std::vector<OutcomeRecord> records;
};

// The sink owns a share of the store, so copied services may outlive this object. kept_ is
// declared before held_ because the lambda copies it.
HeldOutcomes::HeldOutcomes(const RunnerServices& services)
    : kept_(std::make_shared<Kept>()),
      held_(services.model_access,
            [kept = kept_](const core::ResultEnvelope& result, std::string_view use_case) {
              std::lock_guard lock(kept->mu);
              kept->records.push_back(OutcomeRecord{result, std::string(use_case)});
            }) {}

std::vector<OutcomeRecord> HeldOutcomes::take() const {
  std::vector<OutcomeRecord> records;
  std::lock_guard lock(kept_->mu);
  // Swapping empties the store, so no record is returned twice.
  records.swap(kept_->records);
  return records;
}

void HeldOutcomes::drop() const {
  std::lock_guard lock(kept_->mu);
  kept_->records.clear();
}

}  // namespace kibo::runner
