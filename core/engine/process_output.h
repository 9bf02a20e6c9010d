// The engine output record "vorn.engine_process/1" (`EngineOutput`, the dossier): the mission,
// depth and binding of one engine run, a `PhaseRecord` for every completed phase, the final
// artifact and the structured outputs. Two writers per record (a JSON value with sorted keys,
// and declared-order text for the resume checkpoint) and one reader per record, taking a
// parsed value or a JSON text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/result.h"
#include "core/engine/change_set.h"
#include "core/engine/evidence.h"
#include "core/engine/plan.h"
#include "core/engine/sources.h"

namespace kibo::core {

// "vorn.engine_process/1": what the executor writes into `schema`, and its default on reading.
std::string_view engine_output_schema();

// The phases of the ladders, in their order.
enum class Phase : uint8_t { Frame, Decompose, Gather, Produce, Verify, Converge };
// "frame" ... "converge": the `phase` field, the enum's JSON form, slot names of the text pack.
std::string_view phase_id(Phase phase);
// "framing" ... "convergence".
std::string_view phase_wire_name(Phase phase);
// "Framing" ... "Convergence".
std::string_view phase_display_name(Phase phase);

// How a phase was run.
enum class Primitive : uint8_t { PassThrough, ReasoningFabric, StructuredCompletion };
enum class ProcessBinding : uint8_t { Research, Coding };
// "pass_through", "reasoning_fabric", "structured_completion".
std::string_view to_text(Primitive primitive);
// "research", "coding".
std::string_view to_text(ProcessBinding binding);

// The structured answer of a phase: exactly one of a plan, an evidence base, source profiles
// or a change set. Written as an object whose only key names the variant.
struct StructuredOutput {
  using Sources = std::vector<SourceProfile>;
  std::variant<Plan, EvidenceBase, Sources, ChangeSet> value;
  bool operator==(const StructuredOutput&) const = default;
};
// "Plan", "Evidence", "Sources", "ChangeSet".
std::string_view structured_output_variant(const StructuredOutput& output);

// One produced section of a per-section phase.
struct SectionRecord {
  int64_t number = 0;
  std::string title;
  std::string body;
  std::string summary;
  uint64_t word_count = 0;
  std::optional<std::string> calibration_label;
  bool verified = false;
  bool operator==(const SectionRecord&) const = default;
};

// One completed phase.
struct PhaseRecord {
  Phase phase = Phase::Frame;
  std::string wire_name;     // stored text; not checked against `phase`
  std::string display_name;  // the same
  Primitive primitive = Primitive::PassThrough;
  std::string artifact_excerpt;
  std::optional<std::string> calibration_label;
  SourceBundle sources;
  std::vector<SectionRecord> sections;
  std::optional<StructuredOutput> structured;
  bool operator==(const PhaseRecord&) const = default;
};

// What one engine run leaves behind.
struct EngineOutput {
  std::string schema = std::string(engine_output_schema());
  std::string mission_id;
  uint8_t depth = 0;
  ProcessBinding binding = ProcessBinding::Research;
  std::vector<PhaseRecord> phases_completed;
  std::string artifact;
  std::optional<std::string> calibration_label;
  std::optional<Plan> plan;
  std::optional<EvidenceBase> evidence_base;
  SourceBundle sources;
  std::optional<ChangeSet> change_set;
  bool operator==(const EngineOutput&) const = default;
};

// ---------------------------------------------------------------- writing

// As JSON values, keys sorted at every level unless asked otherwise (the engine output in a
// result envelope). Absent labels, plan and evidence base are null; an empty `sections` and
// an absent `structured` or `change_set` are left out.
json::Value engine_output_to_value(
    const EngineOutput& output, json::record::KeyOrder order = json::record::KeyOrder::Sorted);
json::Value phase_record_to_value(
    const PhaseRecord& record, json::record::KeyOrder order = json::record::KeyOrder::Sorted);
json::Value section_record_to_value(
    const SectionRecord& record, json::record::KeyOrder order = json::record::KeyOrder::Sorted);
json::Value structured_output_to_value(
    const StructuredOutput& output, json::record::KeyOrder order = json::record::KeyOrder::Sorted);
// Appended as compact JSON text in declared order, by the same rules (the resume checkpoint).
void engine_output_serialize(std::string& out, const EngineOutput& output);
void phase_record_serialize(std::string& out, const PhaseRecord& record);
void section_record_serialize(std::string& out, const SectionRecord& record);
void structured_output_serialize(std::string& out, const StructuredOutput& output);

// ---------------------------------------------------------------- reading

// Readers at a cursor, for records that hold these (the checkpoint's `phases`); object or
// array form.
json::record::ReadStatus read_engine_output(json::Cursor& c, EngineOutput& out);
json::record::ReadStatus read_phase_record(json::Cursor& c, PhaseRecord& out);
json::record::ReadStatus read_section_record(json::Cursor& c, SectionRecord& out);
// A structured output; null reads as none.
json::record::ReadStatus read_structured_output(json::Cursor& c,
                                                std::optional<StructuredOutput>& out);

// From a parsed value (errors without a position) or a whole JSON text (errors end with
// " at line L column C").
Result<EngineOutput> engine_output_from_value(const json::record::JsonInput& input);
Result<PhaseRecord> phase_record_from_value(const json::record::JsonInput& input);
Result<SectionRecord> section_record_from_value(const json::record::JsonInput& input);
Result<std::optional<StructuredOutput>> structured_output_from_value(
    const json::record::JsonInput& input);

}  // namespace kibo::core
