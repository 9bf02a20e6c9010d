// The durable run of a mission as the mission runner sees it: the checkpoint's accounting and
// phases, the save before each model call and after each phase, and the model host's counters
// it records. The watch lane implements it; lanes without a durable run pass none.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/time.h"
#include "core/engine/model_host.h"
#include "core/engine/process_output.h"

namespace kibo::runner {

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

}  // namespace kibo::runner
