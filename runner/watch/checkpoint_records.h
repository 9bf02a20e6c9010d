// The checkpoint of a resumable mission run (`vorn.runner_checkpoint/1`) and the accounting
// records it carries (`ExecutionTrace` with its model-call counts, fallback and recovery
// events, and `PriorSpend`): compact writers in declared key order and strict readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/result.h"
#include "core/engine/model_host.h"
#include "core/engine/process_output.h"
#include "runner/missions/durable_run.h"

namespace kibo::runner {

inline constexpr std::string_view kCheckpointSchema = "vorn.runner_checkpoint/1";

struct CheckpointFile {
  std::string schema = std::string(kCheckpointSchema);
  std::string mission_id;
  uint32_t attempts = 0;  // resumed runs so far
  std::vector<core::PhaseRecord> phases;
  core::ExecutionTrace trace;
  std::optional<PriorSpend> spend;
  uint64_t elapsed_ms = 0;  // over all runs
  bool operator==(const CheckpointFile&) const = default;
};

// A fresh checkpoint of a mission: attempt 0, nothing done, nothing spent.
CheckpointFile fresh_checkpoint(std::string mission_id);

// Readers at a cursor, object or array form. Repeated keys are refused, unknown keys skipped,
// numbers must be non-negative integers of the stated width. Required: every key of
// ModelCallCounts, FallbackEvent, RecoveryEvent (kind one of the five RecoveryKind names) and
// PriorSpend; `model_calls`, `fallback_count` and `fallbacks` of ExecutionTrace.
json::record::ReadStatus read_model_call_counts(json::Cursor& c, core::ModelCalls& out);
json::record::ReadStatus read_fallback_event(json::Cursor& c, core::FallbackEvent& out);
json::record::ReadStatus read_recovery_event(json::Cursor& c, core::RecoveryEvent& out);
json::record::ReadStatus read_execution_trace(json::Cursor& c, core::ExecutionTrace& out);
// null reads as no spend.
json::record::ReadStatus read_prior_spend(json::Cursor& c, std::optional<PriorSpend>& out);

// Whole texts (errors carry " at line L column C").
Result<core::ExecutionTrace> parse_execution_trace(std::string_view text);
Result<std::optional<PriorSpend>> parse_prior_spend(std::string_view text);

// The checkpoint text: any key order or the array of the seven values; `spend` null or
// absent; a repeated or unknown key refused; only white space after it.
Result<CheckpointFile> parse_checkpoint_file(std::string_view text);

// Compact, every key in declared order, `spend` null when there is none, no final line feed.
void execution_trace_serialize(std::string& out, const core::ExecutionTrace& trace);
void prior_spend_serialize(std::string& out, const std::optional<PriorSpend>& spend);
std::string render_checkpoint_file(const CheckpointFile& checkpoint);

}  // namespace kibo::runner
