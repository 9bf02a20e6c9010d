/*
 * Moves an evidence base between JSON and its struct by way of parallel tables: the key names and
 * the member pointers of the six lists. The cursor, value, owned value and model answer entry
 * points all pass the same field reader on, so they share its field rules. Writing walks the same
 * tables in declared order and leaves sorting to the last step.
 */
#include "core/engine/evidence.h"

#include <utility>

namespace kibo::core {

using json::Cursor;
using json::record::KeyOrder;
using json::record::ReadStatus;

namespace {

// Order matters here: key 0 is `context` and key i belongs to kLists[i - 1]. The lists share one
// type, so a key moved without its list would still compile and would fill the wrong field.
constexpr std::string_view kEvidenceKeys[] = {"context",          "establishedFacts",
                                              "stakeholders",     "timeline",
                                              "sourcesOfTruth",   "openContradictions",
                                              "terminology"};
// Runs parallel to kEvidenceKeys, so a new key needs a flag here too.
constexpr bool kNoneRequired[] = {false, false, false, false, false, false, false};

// The six lists in declared order (after `context`).
std::vector<std::string> EvidenceBase::*const kLists[] = {
    &EvidenceBase::established_facts, &EvidenceBase::stakeholders,
    &EvidenceBase::timeline,          &EvidenceBase::sources_of_truth,
    &EvidenceBase::open_contradictions, &EvidenceBase::terminology};

}  // namespace

ReadStatus read_evidence_base(Cursor& c, EvidenceBase& out) {
  using namespace json::record;
  return read_record(c, RecordShape{"EvidenceBase", kEvidenceKeys, kNoneRequired},
                     [&](Cursor& cc, size_t i) -> ReadStatus {
                       if (i == 0) return read_string(cc, out.context);
                       // For example "sourcesOfTruth" is key 4 and lands in kLists[3], which is
                       // sources_of_truth.
                       return read_string_list(cc, out.*kLists[i - 1]);
                     });
}

Result<EvidenceBase, std::string> evidence_base_from_value(const json::record::JsonInput& input) {
  return json::record::read_whole_as<EvidenceBase>(input, read_evidence_base);
}

Result<std::optional<EvidenceBase>, std::string> evidence_base_from_owned_value(
    json::Value value) {
  return json::record::read_owned_as<EvidenceBase>(std::move(value), read_evidence_base);
}

json::Value evidence_base_to_value(const EvidenceBase& evidence, KeyOrder order) {
  json::Object o;
  o.push_back("context", json::Value(evidence.context));
  // An empty list is still written, as an empty array, so the object holds all seven keys.
  for (size_t i = 0; i < std::size(kLists); ++i) {
    json::Array a;
    for (const auto& s : evidence.*kLists[i]) a.emplace_back(s);
    o.push_back(std::string(kEvidenceKeys[i + 1]), json::Value(std::move(a)));
  }
  return json::record::ordered(json::Value(std::move(o)), order);
}

void evidence_base_serialize(std::string& out, const EvidenceBase& evidence) {
  json::write_to(out, evidence_base_to_value(evidence, KeyOrder::Declared));
}

Result<EvidenceBase, StructuredParseError> parse_evidence_base(std::string_view answer) {
  return parse_structured_as<EvidenceBase>(answer, "evidence", read_evidence_base);
}

std::string evidence_example() {
  // The raw string opens at the brace and closes right after the last one, which keeps newlines
  // off both ends. Its keys repeat kEvidenceKeys by hand, so a renamed key must change here as
  // well.
  return R"({
  "context": "Cities weigh municipal heat pumps against gas boilers as they plan winter heating.",
  "establishedFacts": [
    "Heat pumps deliver two to four units of heat per unit of electricity in mild winters."
  ],
  "stakeholders": [
    "City energy office",
    "Regional grid operator",
    "Tenant associations"
  ],
  "timeline": [
    "2021-03 - The city council adopts its net-zero heating target."
  ],
  "sourcesOfTruth": [
    "National grid operator annual report",
    "Building energy performance register"
  ],
  "openContradictions": [
    "Do cold-snap efficiency losses outweigh the savings of the milder months?"
  ],
  "terminology": [
    "COP - coefficient of performance, heat delivered per unit of electricity used."
  ]
})";
}

}  // namespace kibo::core
