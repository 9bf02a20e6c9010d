// What the mission runner takes from the rest of the program beside the context: the model
// access services and the outcome log.
#pragma once

#include <functional>
#include <memory>
#include <string>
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

// The outcome records of a claimed mission's run, kept back until the run may record: a run
// whose claim went back to the queue meanwhile leaves no line and no post. Runs through one
// object follow one another.
class HeldOutcomes {
 public:
  explicit HeldOutcomes(const RunnerServices& services);
  // The services to run with: the same model access, an outcome log that keeps the records.
  const RunnerServices& services() const { return held_; }
  // Hands the records kept since the last release or drop to the real outcome log.
  void release() const;
  // Forgets the records kept since the last release or drop.
  void drop() const;

 private:
  struct Kept;
  std::shared_ptr<Kept> kept_;
  OutcomeLineSink real_;
  RunnerServices held_;
};

}  // namespace kibo::runner
