/*
 * Converts the output of a process run and its nested records to JSON and back. The builders
 * ending in _declared assemble a tree in declared order; the to_value functions sort it on
 * request, and the serialize functions write it to text as it stands. Reading nests like the data:
 * read_engine_output uses read_phase_record for the phases, which uses read_section_record and
 * read_structured_output. Both directions rely on constant tables whose positions must agree with
 * the enumerator values, the variant's alternatives and the case numbers in the readers.
 */
#include "core/engine/process_output.h"

#include <type_traits>
#include <utility>

#include "base/json_record_writer.h"

namespace kibo::core {

namespace {

using json::Cursor;
using json::record::KeyOrder;
using json::record::ReadStatus;
namespace rec = json::record;

// Indexed by the numeric value of Phase, as are the two tables below, so all three must keep the
// enumerators' order. The ids also serve reading: value 2 is written as "gather", and "gather" is
// read back as value 2.
constexpr std::string_view kPhaseIds[] = {"frame",  "decompose", "gather",
                                          "produce", "verify",    "converge"};
constexpr std::string_view kPhaseWireNames[] = {"framing",  "decomposition", "investigation",
                                                "drafting", "verification",  "convergence"};
constexpr std::string_view kPhaseDisplayNames[] = {"Framing",  "Decomposition", "Investigation",
                                                   "Drafting", "Verification",  "Convergence"};
// Used in both directions, like kBindingNames: to_text indexes by enumerator value and the reader
// matches the text against the same table. A name inserted in the middle shifts the meaning of
// those after it.
constexpr std::string_view kPrimitiveNames[] = {"pass_through", "reasoning_fabric",
                                                "structured_completion"};
constexpr std::string_view kBindingNames[] = {"research", "coding"};
// The order follows the alternatives of StructuredOutput::value, whose index() selects the name,
// and the case numbers in read_payload. Moving an entry alone would put one kind of payload under
// another's name.
constexpr std::string_view kStructuredNames[] = {"Plan", "Evidence", "Sources", "ChangeSet"};

constexpr std::string_view kEngineOutputKeys[] = {
    "schema",   "mission_id",        "depth", "binding",       "phases_completed", "artifact",
    "calibration_label", "plan", "evidence_base", "sources", "change_set"};
// From an object only these must occur; an array must reach `calibration_label`.
constexpr bool kEngineOutputRequired[] = {false, true,  true,  true,  true, true,
                                          false, false, false, false, false};
// Array elements have no names, so position alone tells which field is meant. calibration_label is
// at index 6, which makes seven elements the shortest array accepted.
constexpr bool kEngineOutputRequiredInArray[] = {false, true,  true,  true,  true, true,
                                                 true,  false, false, false, false};

constexpr std::string_view kPhaseRecordKeys[] = {
    "phase", "wire_name", "display_name", "primitive", "artifact_excerpt",
    "calibration_label", "sources", "sections", "structured"};
// An object may leave out the last four members. phase_declared itself drops "sections" and
// "structured" when they hold nothing, so requiring either would reject the writer's own output.
constexpr bool kPhaseRecordRequired[] = {true, true, true, true, true, false, false, false, false};
// calibration_label is at index 5, so an array needs at least six elements.
constexpr bool kPhaseRecordRequiredInArray[] = {true,  true,  true,  true, true,
                                                true,  false, false, false};

constexpr std::string_view kSectionKeys[] = {"number",     "title",    "body", "summary",
                                             "word_count", "calibration_label", "verified"};
// Number, title and body are enough. read_section_record passes only this table, with no separate
// one for the array form.
constexpr bool kSectionRequired[] = {true, true, true, false, false, false, false};

json::Value name(std::string_view s) { return json::Value(std::string(s)); }

}  // namespace

std::string_view engine_output_schema() { return "vorn.engine_process/1"; }

// No range check is made here or in the lookups below; the phase must have a value from 0 to 5 to
// stay within its table.
std::string_view phase_id(Phase phase) { return kPhaseIds[static_cast<size_t>(phase)]; }
std::string_view phase_wire_name(Phase phase) {
  return kPhaseWireNames[static_cast<size_t>(phase)];
}
std::string_view phase_display_name(Phase phase) {
  return kPhaseDisplayNames[static_cast<size_t>(phase)];
}
std::string_view to_text(Primitive primitive) {
  return kPrimitiveNames[static_cast<size_t>(primitive)];
}
std::string_view to_text(ProcessBinding binding) {
  return kBindingNames[static_cast<size_t>(binding)];
}
// The view points into a constant table, so it stays valid after `output` is gone.
std::string_view structured_output_variant(const StructuredOutput& output) {
  return kStructuredNames[output.value.index()];
}

// ---------------------------------------------------------------- writing

namespace {

// The records with their members in declared order; the writers sort when asked.
json::Value structured_declared(const StructuredOutput& output) {
  // The branch is picked at compile time for each alternative. The last one takes whatever is not
  // named above it, which today is the change set, so a new alternative needs its own test before
  // it.
  json::Value payload = std::visit(
      [](const auto& v) -> json::Value {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Plan>) {
          return plan_to_value(v, KeyOrder::Declared);
        } else if constexpr (std::is_same_v<T, EvidenceBase>) {
          return evidence_base_to_value(v, KeyOrder::Declared);
        } else if constexpr (std::is_same_v<T, StructuredOutput::Sources>) {
          return source_profile_to_value(v, KeyOrder::Declared);
        } else {
          return change_set_to_value(v, KeyOrder::Declared);
        }
      },
      output.value);
  // The payload is wrapped in an object with one member named after its kind, as in {"Evidence":
  // {...}}. That name is how read_structured_output later picks the type to decode.
  json::Object o;
  o.push_back(std::string(structured_output_variant(output)), std::move(payload));
  return json::Value(std::move(o));
}

json::Value section_declared(const SectionRecord& r) {
  json::Object o;
  o.push_back("number", json::Value(static_cast<long long>(r.number)));
  o.push_back("title", json::Value(r.title));
  o.push_back("body", json::Value(r.body));
  o.push_back("summary", json::Value(r.summary));
  o.push_back("word_count", json::Value(static_cast<unsigned long long>(r.word_count)));
  // An unset label is written as null rather than left out, so the key is present in each section.
  o.push_back("calibration_label", rec::text_or_null(r.calibration_label));
  o.push_back("verified", json::Value(r.verified));
  return json::Value(std::move(o));
}

json::Value phase_declared(const PhaseRecord& r) {
  json::Object o;
  o.push_back("phase", name(phase_id(r.phase)));
  o.push_back("wire_name", json::Value(r.wire_name));
  o.push_back("display_name", json::Value(r.display_name));
  o.push_back("primitive", name(to_text(r.primitive)));
  o.push_back("artifact_excerpt", json::Value(r.artifact_excerpt));
  o.push_back("calibration_label", rec::text_or_null(r.calibration_label));
  o.push_back("sources", source_bundle_to_value(r.sources, KeyOrder::Declared));
  // An empty list writes no key at all. read_phase_record starts from a fresh record, so the
  // absent key comes back as an empty list and nothing is lost.
  if (!r.sections.empty()) {
    json::Array sections;
    sections.reserve(r.sections.size());
    for (const auto& s : r.sections) sections.push_back(section_declared(s));
    o.push_back("sections", json::Value(std::move(sections)));
  }
  // Left out when unset. The reader also takes null for this member, so both forms mean no
  // structured output.
  if (r.structured) o.push_back("structured", structured_declared(*r.structured));
  return json::Value(std::move(o));
}

json::Value engine_output_declared(const EngineOutput& r) {
  json::Object o;
  o.push_back("schema", json::Value(r.schema));
  o.push_back("mission_id", json::Value(r.mission_id));
  // Widened so that the one-byte depth is written as a number and cannot be taken for a character.
  o.push_back("depth", json::Value(static_cast<unsigned>(r.depth)));
  o.push_back("binding", name(to_text(r.binding)));
  json::Array phases;
  phases.reserve(r.phases_completed.size());
  for (const auto& p : r.phases_completed) phases.push_back(phase_declared(p));
  o.push_back("phases_completed", json::Value(std::move(phases)));
  o.push_back("artifact", json::Value(r.artifact));
  o.push_back("calibration_label", rec::text_or_null(r.calibration_label));
  // plan and evidence_base are written as null when unset, whereas change_set below loses its key
  // altogether. Code that looks for the key has to allow for both forms.
  o.push_back("plan", r.plan ? plan_to_value(*r.plan, KeyOrder::Declared) : json::Value(nullptr));
  o.push_back("evidence_base", r.evidence_base
                                   ? evidence_base_to_value(*r.evidence_base, KeyOrder::Declared)
                                   : json::Value(nullptr));
  o.push_back("sources", source_bundle_to_value(r.sources, KeyOrder::Declared));
  if (r.change_set) {
    o.push_back("change_set", change_set_to_value(*r.change_set, KeyOrder::Declared));
  }
  return json::Value(std::move(o));
}

}  // namespace

// Sorting is applied once, to the finished tree. That is why the nested converters in the builders
// are asked for Declared, whatever order the caller wants.
json::Value engine_output_to_value(const EngineOutput& r, KeyOrder order) {
  return rec::ordered(engine_output_declared(r), order);
}
json::Value phase_record_to_value(const PhaseRecord& r, KeyOrder order) {
  return rec::ordered(phase_declared(r), order);
}
json::Value section_record_to_value(const SectionRecord& r, KeyOrder order) {
  return rec::ordered(section_declared(r), order);
}
json::Value structured_output_to_value(const StructuredOutput& r, KeyOrder order) {
  return rec::ordered(structured_declared(r), order);
}
// Like the three writers below, adds to the end of `out`, so a record can be placed inside a
// larger text. The declared tree is written without a sorting pass.
void engine_output_serialize(std::string& out, const EngineOutput& r) {
  json::write_to(out, engine_output_declared(r));
}
void phase_record_serialize(std::string& out, const PhaseRecord& r) {
  json::write_to(out, phase_declared(r));
}
void section_record_serialize(std::string& out, const SectionRecord& r) {
  json::write_to(out, section_declared(r));
}
void structured_output_serialize(std::string& out, const StructuredOutput& r) {
  json::write_to(out, structured_declared(r));
}

// ---------------------------------------------------------------- reading

namespace {

// `variant` is a position in kStructuredNames: 0 decodes a Plan, 1 the evidence, 2 the sources,
// and 3 falls to the default as a ChangeSet.
ReadStatus read_payload(Cursor& c, size_t variant, StructuredOutput& out) {
  switch (variant) {
    case 0: {
      Plan plan;
      auto st = read_plan(c, plan);
      // The payload is moved in only after a successful read, here and in the other cases, so a
      // failed read leaves out.value as it was.
      if (st) out.value = std::move(plan);
      return st;
    }
    case 1: {
      EvidenceBase evidence;
      auto st = read_evidence_base(c, evidence);
      if (st) out.value = std::move(evidence);
      return st;
    }
    case 2: {
      StructuredOutput::Sources profiles;
      auto st = read_source_profiles(c, profiles);
      if (st) out.value = std::move(profiles);
      return st;
    }
    default: {
      ChangeSet change_set;
      auto st = read_change_set(c, change_set);
      if (st) out.value = std::move(change_set);
      return st;
    }
  }
}

}  // namespace

ReadStatus read_structured_output(Cursor& c, std::optional<StructuredOutput>& out) {
  // Null is handled here because read_phase_record calls this reader directly, without
  // rec::read_optional around it.
  if (c.at_null()) {
    out.reset();
    return c.read_null();
  }
  StructuredOutput output;
  auto st = rec::read_newtype_variant(c, kStructuredNames, [&](Cursor& cc, size_t variant) {
    return read_payload(cc, variant, output);
  });
  if (!st) return st;
  // Reached only once the whole variant has been read; until then the caller's optional keeps its
  // former content.
  out = std::move(output);
  return {};
}

ReadStatus read_section_record(Cursor& c, SectionRecord& r) {
  static const rec::RecordShape shape{"SectionRecord", kSectionKeys, kSectionRequired};
  // A fresh record clears whatever a reused target held, so members absent from the input end with
  // the type's defaults and not with old values. The phase and engine readers do the same.
  r = SectionRecord{};
  return rec::read_record(c, shape, [&](Cursor& cc, size_t i) -> ReadStatus {
    switch (i) {
      case 0: return rec::read_i64(cc, r.number);
      case 1: return rec::read_string(cc, r.title);
      case 2: return rec::read_string(cc, r.body);
      case 3: return rec::read_string(cc, r.summary);
      case 4: return rec::read_u64(cc, r.word_count);
      case 5: return rec::read_opt_string(cc, r.calibration_label);
      default: return rec::read_bool(cc, r.verified);
    }
  });
}

ReadStatus read_phase_record(Cursor& c, PhaseRecord& r) {
  static const rec::RecordShape shape{"PhaseRecord", kPhaseRecordKeys, kPhaseRecordRequired,
                                      false, false, kPhaseRecordRequiredInArray};
  r = PhaseRecord{};
  return rec::read_record(c, shape, [&](Cursor& cc, size_t i) -> ReadStatus {
    switch (i) {
      // This member alone decides the phase, and it must be an id such as "verify", not the wire
      // name "verification". wire_name and display_name are stored as read and are not compared
      // with the tables.
      case 0: return rec::read_unit_enum(cc, kPhaseIds, r.phase);
      case 1: return rec::read_string(cc, r.wire_name);
      case 2: return rec::read_string(cc, r.display_name);
      case 3: return rec::read_unit_enum(cc, kPrimitiveNames, r.primitive);
      case 4: return rec::read_string(cc, r.artifact_excerpt);
      case 5: return rec::read_opt_string(cc, r.calibration_label);
      case 6: return read_source_bundle(cc, r.sources);
      // Each element goes through read_section_record, so the rules for a section are the same
      // here as for one read on its own.
      case 7: return rec::read_list_into(cc, r.sections, read_section_record);
      default: return read_structured_output(cc, r.structured);
    }
  });
}

ReadStatus read_engine_output(Cursor& c, EngineOutput& r) {
  static const rec::RecordShape shape{"EngineOutput", kEngineOutputKeys, kEngineOutputRequired,
                                      false, false, kEngineOutputRequiredInArray};
  r = EngineOutput{};
  return rec::read_record(c, shape, [&](Cursor& cc, size_t i) -> ReadStatus {
    switch (i) {
      // The schema text is stored as read, without comparing it with engine_output_schema(). When
      // an object lacks the key, the field keeps the default of EngineOutput.
      case 0: return rec::read_string(cc, r.schema);
      case 1: return rec::read_string(cc, r.mission_id);
      case 2: return rec::read_u8(cc, r.depth);
      case 3: return rec::read_unit_enum(cc, kBindingNames, r.binding);
      case 4: return rec::read_list_into(cc, r.phases_completed, read_phase_record);
      case 5: return rec::read_string(cc, r.artifact);
      case 6: return rec::read_opt_string(cc, r.calibration_label);
      // read_optional turns the null that the writer puts for an unset plan or evidence base back
      // into an empty optional. change_set goes through it too, although the writer omits that key
      // instead.
      case 7: return rec::read_optional(cc, r.plan, read_plan);
      case 8: return rec::read_optional(cc, r.evidence_base, read_evidence_base);
      // sources is a plain member, not an optional; without the key it stays the default bundle
      // set by the reset above.
      case 9: return read_source_bundle(cc, r.sources);
      default: return rec::read_optional(cc, r.change_set, read_change_set);
    }
  });
}

// This and the functions below run a cursor reader over a complete input and return the record by
// value, so a caller sees either a whole record or an error, never a half-filled one.
Result<EngineOutput> engine_output_from_value(const rec::JsonInput& input) {
  return rec::read_whole_as<EngineOutput>(input, read_engine_output);
}
Result<PhaseRecord> phase_record_from_value(const rec::JsonInput& input) {
  return rec::read_whole_as<PhaseRecord>(input, read_phase_record);
}
Result<SectionRecord> section_record_from_value(const rec::JsonInput& input) {
  return rec::read_whole_as<SectionRecord>(input, read_section_record);
}
// The result has two layers: an error for input that does not decode, and a success with an empty
// optional for JSON null.
Result<std::optional<StructuredOutput>> structured_output_from_value(const rec::JsonInput& input) {
  return rec::read_whole_as<std::optional<StructuredOutput>>(input, read_structured_output);
}

}  // namespace kibo::core
