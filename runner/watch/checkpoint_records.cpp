/*
 * Reads and writes a mission's checkpoint as JSON. Reading is driven by tables: a shape names a
 * record's keys, and the record reader calls back with a key's index, which a switch maps to a
 * field. Writing is done by hand, with the keys in the order of the same tables. A key's position
 * therefore ties together its table, its required flags and its switch case, and a change to one
 * has to be made in the others and in the writer.
 */
#include "runner/watch/checkpoint_records.h"

namespace kibo::runner {
namespace rec = json::record;
using json::Cursor;
using rec::ReadStatus;
using rec::RecordShape;

namespace {

// The order must follow the values of core::RecoveryKind, because the reader casts an index in
// this table straight to that enum.
constexpr std::string_view kRecoveryKindNames[] = {"token_raised", "reframed", "split",
                                                   "provider_switched", "compose_reserved"};

constexpr std::string_view kCallKeys[] = {"attempted", "succeeded", "failed"};
constexpr std::string_view kFallbackKeys[] = {"phase", "step", "reason"};
constexpr std::string_view kRecoveryKeys[] = {"kind", "detail"};
constexpr std::string_view kTraceKeys[] = {
    "model_calls",         "fallback_count",          "fallbacks",
    "retry_count",         "transport_failure_count", "parse_failure_count",
    "exhausted_retry_count", "provider_switch_count", "recovery_events"};
// Runs parallel to kTraceKeys: the first three keys are required and the six after them may be
// missing.
constexpr bool kTraceRequired[] = {true, true, true, false, false, false, false, false, false};
constexpr std::string_view kSpendKeys[] = {"calls", "tokens_reserved", "elapsed_ms",
                                           "compose_reserve_spent"};
constexpr std::string_view kFileKeys[] = {"schema", "mission_id", "attempts", "phases",
                                          "trace",  "spend",      "elapsed_ms"};
// Only `spend`, at index 5, may be missing from the object form.
constexpr bool kFileRequired[] = {true, true, true, true, true, false, true};
// The array form carries all seven values, `spend` as null when there is none.
constexpr bool kFileRequiredInArray[] = {true, true, true, true, true, true, true};

template <typename T, typename F>
Result<T> parse_whole(std::string_view text, F reader) {
  return rec::read_whole_as<T>(rec::JsonInput(text), reader);
}

// Writes the key and its colon but no comma; separating members is left to the caller.
void write_key(std::string& out, std::string_view key) {
  json::write_string(out, key);
  out += ':';
}

}  // namespace

// Sets the id alone; everything else keeps the defaults of the type.
CheckpointFile fresh_checkpoint(std::string mission_id) {
  CheckpointFile c;
  c.mission_id = std::move(mission_id);
  return c;
}

// Index 2 is handled by `default`, as the last key is in the other readers that switch on an
// index. A fourth key added to the table without a case of its own would be read into `failed`.
ReadStatus read_model_call_counts(Cursor& c, core::ModelCalls& out) {
  static const RecordShape shape{"ModelCallCounts", kCallKeys, {}};
  return rec::read_record(c, shape, [&](Cursor& cc, size_t i) -> ReadStatus {
    switch (i) {
      case 0: return rec::read_u32(cc, out.attempted);
      case 1: return rec::read_u32(cc, out.succeeded);
      default: return rec::read_u32(cc, out.failed);
    }
  });
}

ReadStatus read_fallback_event(Cursor& c, core::FallbackEvent& out) {
  static const RecordShape shape{"FallbackEvent", kFallbackKeys, {}};
  return rec::read_record(c, shape, [&](Cursor& cc, size_t i) -> ReadStatus {
    switch (i) {
      case 0: return rec::read_string(cc, out.phase);
      case 1: return rec::read_string(cc, out.step);
      default: return rec::read_string(cc, out.reason);
    }
  });
}

ReadStatus read_recovery_event(Cursor& c, core::RecoveryEvent& out) {
  static const RecordShape shape{"RecoveryEvent", kRecoveryKeys, {}};
  return rec::read_record(c, shape, [&](Cursor& cc, size_t i) -> ReadStatus {
    if (i == 0) {
      size_t index = 0;
      auto st = rec::read_variant(cc, kRecoveryKindNames, index);
      // The position becomes the enum value: "split" is at index 2 and gives the kind whose value
      // is 2. The cast waits for a successful read, since the index means nothing after a failed
      // one.
      if (st) out.kind = static_cast<core::RecoveryKind>(index);
      return st;
    }
    return rec::read_string(cc, out.detail);
  });
}

ReadStatus read_execution_trace(Cursor& c, core::ExecutionTrace& out) {
  static const RecordShape shape{"ExecutionTrace", kTraceKeys, kTraceRequired};
  return rec::read_record(c, shape, [&](Cursor& cc, size_t i) -> ReadStatus {
    switch (i) {
      case 0: return read_model_call_counts(cc, out.model_calls);
      case 1: return rec::read_u32(cc, out.fallback_count);
      case 2: return rec::read_list_into(cc, out.fallbacks, read_fallback_event);
      case 3: return rec::read_u32(cc, out.retry_count);
      case 4: return rec::read_u32(cc, out.transport_failure_count);
      case 5: return rec::read_u32(cc, out.parse_failure_count);
      case 6: return rec::read_u32(cc, out.exhausted_retry_count);
      case 7: return rec::read_u32(cc, out.provider_switch_count);
      default: return rec::read_list_into(cc, out.recovery_events, read_recovery_event);
    }
  });
}

ReadStatus read_prior_spend(Cursor& c, std::optional<PriorSpend>& out) {
  static const RecordShape shape{"PriorSpend", kSpendKeys, {}};
  // The fields go into a local first, and `out` is assigned only after the whole record was read,
  // so a failure halfway leaves it as it was.
  PriorSpend spend;
  bool present = false;
  auto st = rec::read_opt_record(c, shape, present, [&](Cursor& cc, size_t i) -> ReadStatus {
    switch (i) {
      case 0: return rec::read_u32(cc, spend.calls);
      case 1: return rec::read_u64(cc, spend.tokens_reserved);
      case 2: return rec::read_u64(cc, spend.elapsed_ms);
      default: return rec::read_bool(cc, spend.compose_reserve_spent);
    }
  });
  if (!st) return st;
  if (present) {
    out = spend;
  } else {
    // An absent spend clears whatever value `out` held before.
    out.reset();
  }
  return {};
}

Result<core::ExecutionTrace> parse_execution_trace(std::string_view text) {
  return parse_whole<core::ExecutionTrace>(text, read_execution_trace);
}

Result<std::optional<PriorSpend>> parse_prior_spend(std::string_view text) {
  return parse_whole<std::optional<PriorSpend>>(text, read_prior_spend);
}

Result<CheckpointFile> parse_checkpoint_file(std::string_view text) {
  // The required flags differ by form: an object may leave `spend` out, while an array has to
  // carry a value in that place because its members are told apart by position alone.
  static const RecordShape shape{"CheckpointFile", kFileKeys,  kFileRequired,
                                 /*deny_unknown=*/true, /*object_only=*/false,
                                 kFileRequiredInArray};
  // The shape is static, so this lambda can use it without a capture.
  return parse_whole<CheckpointFile>(text, [](Cursor& c, CheckpointFile& out) -> ReadStatus {
    return rec::read_record(c, shape, [&](Cursor& cc, size_t i) -> ReadStatus {
      switch (i) {
        case 0: return rec::read_string(cc, out.schema);
        case 1: return rec::read_string(cc, out.mission_id);
        case 2: return rec::read_u32(cc, out.attempts);
        case 3: return rec::read_list_into(cc, out.phases, core::read_phase_record);
        case 4: return read_execution_trace(cc, out.trace);
        case 5: return read_prior_spend(cc, out.spend);
        default: return rec::read_u64(cc, out.elapsed_ms);
      }
    });
  });
}

// Appends to `out` and writes every member, zero counts and empty lists included, even those the
// reader lets a file leave out. Free text goes through json::write_string for its escaping; the
// numbers and fixed keys need none and are added directly.
void execution_trace_serialize(std::string& out, const core::ExecutionTrace& t) {
  out += '{';
  write_key(out, "model_calls");
  out += "{\"attempted\":" + std::to_string(t.model_calls.attempted) +
         ",\"succeeded\":" + std::to_string(t.model_calls.succeeded) +
         ",\"failed\":" + std::to_string(t.model_calls.failed) + "}";
  out += ",\"fallback_count\":" + std::to_string(t.fallback_count);
  out += ",\"fallbacks\":[";
  for (size_t i = 0; i < t.fallbacks.size(); ++i) {
    // The comma goes before each element but the first, so no elements give [] and two give one
    // comma between them.
    if (i > 0) out += ',';
    out += '{';
    write_key(out, "phase");
    json::write_string(out, t.fallbacks[i].phase);
    out += ',';
    write_key(out, "step");
    json::write_string(out, t.fallbacks[i].step);
    out += ',';
    write_key(out, "reason");
    json::write_string(out, t.fallbacks[i].reason);
    out += '}';
  }
  out += ']';
  out += ",\"retry_count\":" + std::to_string(t.retry_count);
  out += ",\"transport_failure_count\":" + std::to_string(t.transport_failure_count);
  out += ",\"parse_failure_count\":" + std::to_string(t.parse_failure_count);
  out += ",\"exhausted_retry_count\":" + std::to_string(t.exhausted_retry_count);
  out += ",\"provider_switch_count\":" + std::to_string(t.provider_switch_count);
  out += ",\"recovery_events\":[";
  for (size_t i = 0; i < t.recovery_events.size(); ++i) {
    if (i > 0) out += ',';
    out += '{';
    write_key(out, "kind");
    // This text has to be one of kRecoveryKindNames, at the place of the same kind, or the file
    // does not read back as it was written.
    json::write_string(out, core::to_text(t.recovery_events[i].kind));
    out += ',';
    write_key(out, "detail");
    json::write_string(out, t.recovery_events[i].detail);
    out += '}';
  }
  out += "]}";
}

// The caller has already written the key, so some value must follow: null stands for no spend, and
// read_prior_spend turns that back into an empty optional.
void prior_spend_serialize(std::string& out, const std::optional<PriorSpend>& spend) {
  if (!spend) {
    out += "null";
    return;
  }
  out += "{\"calls\":" + std::to_string(spend->calls) +
         ",\"tokens_reserved\":" + std::to_string(spend->tokens_reserved) +
         ",\"elapsed_ms\":" + std::to_string(spend->elapsed_ms) +
         ",\"compose_reserve_spent\":" + (spend->compose_reserve_spent ? "true" : "false") + "}";
}

// Members go out in the order of kFileKeys. The schema text comes from the record and not from a
// constant here, so rendering a parsed file again keeps the schema it had.
std::string render_checkpoint_file(const CheckpointFile& c) {
  std::string out = "{";
  write_key(out, "schema");
  json::write_string(out, c.schema);
  out += ',';
  write_key(out, "mission_id");
  json::write_string(out, c.mission_id);
  out += ",\"attempts\":" + std::to_string(c.attempts);
  out += ",\"phases\":[";
  for (size_t i = 0; i < c.phases.size(); ++i) {
    if (i > 0) out += ',';
    core::phase_record_serialize(out, c.phases[i]);
  }
  out += "],\"trace\":";
  execution_trace_serialize(out, c.trace);
  out += ",\"spend\":";
  prior_spend_serialize(out, c.spend);
  // This is the file's own elapsed time, held apart from the elapsed_ms inside `spend`.
  out += ",\"elapsed_ms\":" + std::to_string(c.elapsed_ms) + "}";
  return out;
}

}  // namespace kibo::runner
