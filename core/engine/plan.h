// The investigation plan that the frame phase asks a model for (`Plan` with its tracks and
// planned sections), its JSON form, and the structured-answer procedure that every research
// parser shares: the first object of the answer decoded strictly, or `StructuredParseError`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/result.h"

namespace kibo::core {

// Why a model's structured answer gave no record. `label` names the answer's kind ("plan",
// "evidence", "sources", "change_set").
struct StructuredParseError {
  enum class Kind : uint8_t {
    NoObject,  // the answer holds no balanced JSON object
    Invalid,   // the object did not decode, or a check failed; `message` says which
  };
  Kind kind = Kind::NoObject;
  std::string label;
  std::string message;  // empty for NoObject

  // "no JSON object in the <label> answer" or "invalid <label> answer: <message>".
  std::string to_string() const;
  bool operator==(const StructuredParseError&) const = default;
};

// The shared procedure: locate the answer's first balanced object (a code fence dropped),
// decode it with `reader` as strict JSON (errors with line and column within the object).
Result<void, StructuredParseError> parse_structured_answer(
    std::string_view answer, std::string_view label,
    const std::function<json::record::ReadStatus(json::Cursor&)>& reader);

// As parse_structured_answer, into a default-made T: `reader` is called as reader(cursor, T&).
template <typename T, typename F>
Result<T, StructuredParseError> parse_structured_as(std::string_view answer,
                                                    std::string_view label, F reader) {
  T out{};
  auto r = parse_structured_answer(answer, label, [&](json::Cursor& c) { return reader(c, out); });
  if (!r) return err(std::move(r).error());
  return out;
}

// One planned section of the report. Declared (and text-written) order: title before number.
struct SectionPlan {
  std::string title;
  int64_t number = 0;
  std::string summary;
  std::string lead_source_name;
  int64_t target_word_count = 1200;
  std::vector<std::string> required_receipts;
  std::vector<std::string> citation_requirements;
  bool operator==(const SectionPlan&) const = default;
};

// One line of inquiry.
struct Track {
  std::string title;
  std::string purpose;
  std::vector<SectionPlan> sections;
  bool operator==(const Track&) const = default;
};

// One investigation plan.
struct Plan {
  std::string thesis;
  std::vector<Track> tracks;
  std::vector<std::string> major_unknowns;
  std::string success_criteria;
  bool operator==(const Plan&) const = default;
};

// Readers at a cursor, for records that hold a plan; object or array form.
json::record::ReadStatus read_section_plan(json::Cursor& c, SectionPlan& out);
json::record::ReadStatus read_track(json::Cursor& c, Track& out);
json::record::ReadStatus read_plan(json::Cursor& c, Plan& out);

// A plan from a JSON value or a stored JSON text (the decoder's message on failure; from
// text with line and column).
Result<Plan, std::string> plan_from_value(const json::record::JsonInput& input);
// No plan for null, else as plan_from_value; the value is released.
Result<std::optional<Plan>, std::string> plan_from_owned_value(json::Value value);

// The plan as a JSON object with every field written (keys sorted unless asked otherwise).
json::Value plan_to_value(const Plan& plan,
                          json::record::KeyOrder order = json::record::KeyOrder::Sorted);
// Appends the plan as compact JSON text in declared key order (the resume checkpoint).
void plan_serialize(std::string& out, const Plan& plan);

// The frame phase's answer as a plan, or NoObject / Invalid labelled "plan".
Result<Plan, StructuredParseError> parse_plan(std::string_view answer);
// The frame phase's output-format example: one complete plan, pretty, no final newline.
std::string plan_example();

}  // namespace kibo::core
