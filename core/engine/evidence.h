// What the decompose phase asks a model to lay out as already known (`EvidenceBase`), its
// JSON form and its parser.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/result.h"
#include "core/engine/plan.h"

namespace kibo::core {

// The evidence base; every field may be absent (empty).
struct EvidenceBase {
  std::string context;
  std::vector<std::string> established_facts;
  std::vector<std::string> stakeholders;
  std::vector<std::string> timeline;
  std::vector<std::string> sources_of_truth;
  std::vector<std::string> open_contradictions;
  std::vector<std::string> terminology;
  bool operator==(const EvidenceBase&) const = default;
};

// Reader at a cursor, for records that hold an evidence base; object or array form.
json::record::ReadStatus read_evidence_base(json::Cursor& c, EvidenceBase& out);

// An evidence base from a JSON value or a stored JSON text.
Result<EvidenceBase, std::string> evidence_base_from_value(const json::record::JsonInput& input);
// None for null, else as evidence_base_from_value; the value is released.
Result<std::optional<EvidenceBase>, std::string> evidence_base_from_owned_value(
    json::Value value);

// All seven fields as a JSON object (keys sorted unless asked otherwise).
json::Value evidence_base_to_value(const EvidenceBase& evidence,
                                   json::record::KeyOrder order = json::record::KeyOrder::Sorted);
// Appends the evidence base as compact JSON text in declared key order.
void evidence_base_serialize(std::string& out, const EvidenceBase& evidence);

// The decompose phase's answer, or NoObject / Invalid labelled "evidence".
Result<EvidenceBase, StructuredParseError> parse_evidence_base(std::string_view answer);
// The decompose phase's output-format example, pretty, no final newline.
std::string evidence_example();

}  // namespace kibo::core
