// What the mission runner takes from the rest of the program beside the context: the model
// access services and the outcome log.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// One outcome record a run handed to the outcome log: its result and use case.
struct OutcomeRecord {
  core::ResultEnvelope result;
  std::string use_case;
};

// The outcome records of a claimed mission's run, kept back until the run is settled: the
// settling writes them into the claim's settle record and logs them from there, and a run whose
// claim went back to the queue meanwhile leaves no line and no post. Runs through one object
// follow one another.
class HeldOutcomes {
 public:
  explicit HeldOutcomes(const RunnerServices& services);
  // The services to run with: the same model access, an outcome log that keeps the records.
  const RunnerServices& services() const { return held_; }
  // The records kept since the last take or drop.
  std::vector<OutcomeRecord> take() const;
  // Forgets the records kept since the last take or drop.
  void drop() const;

 private:
  struct Kept;
  std::shared_ptr<Kept> kept_;
  RunnerServices held_;
};

}  // namespace kibo::runner
