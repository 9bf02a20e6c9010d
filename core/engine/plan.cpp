/*
 * Turns a model's free-form answer into a plan and writes plans back out as JSON. parse_plan goes
 * through parse_structured_answer, which cuts the first JSON object out of the answer and hands it
 * to read_plan; that reader calls read_track for its tracks, which calls read_section_plan for its
 * sections. The writers mirror this nesting with track_value and section_value and sort, if asked,
 * only on the finished tree. The readers find their fields by position in the key tables, while
 * the writers spell the same keys again by hand.
 */
#include "core/engine/plan.h"

#include <utility>

#include "base/fenced_json.h"
#include "base/json_record_writer.h"

namespace kibo::core {

using json::Cursor;
using json::record::KeyOrder;
using json::record::ReadStatus;
using json::record::RecordShape;

namespace {

// A key's position here is the index that read_section_plan receives: "number" is at 1, so case 1
// fills out.number. section_value and plan_example repeat these names as literals, so a renamed
// key has to change in all three places.
constexpr std::string_view kSectionKeys[] = {"title",          "number",
                                             "summary",        "leadSourceName",
                                             "targetWordCount", "requiredReceipts",
                                             "citationRequirements"};
// Parallel to kSectionKeys by position; only the title must occur. For a fresh SectionPlan, an
// absent number stays 0 and an absent targetWordCount stays 1200.
constexpr bool kSectionRequired[] = {true, false, false, false, false, false, false};
constexpr std::string_view kTrackKeys[] = {"title", "purpose", "sections"};
constexpr bool kTrackRequired[] = {true, false, false};
constexpr std::string_view kPlanKeys[] = {"thesis", "tracks", "majorUnknowns",
                                          "successCriteria"};
constexpr bool kPlanRequired[] = {true, true, false, false};

// Declared order; the caller sorts.
json::Value section_value(const SectionPlan& s) {
  json::Object o;
  o.push_back("title", json::Value(s.title));
  // int64_t is long on some platforms and long long on others; the cast fixes one type for the
  // JSON value's constructor.
  o.push_back("number", json::Value(static_cast<long long>(s.number)));
  o.push_back("summary", json::Value(s.summary));
  o.push_back("leadSourceName", json::Value(s.lead_source_name));
  o.push_back("targetWordCount", json::Value(static_cast<long long>(s.target_word_count)));
  o.push_back("requiredReceipts", json::record::text_list(s.required_receipts));
  o.push_back("citationRequirements", json::record::text_list(s.citation_requirements));
  return json::Value(std::move(o));
}

json::Value track_value(const Track& t) {
  json::Object o;
  o.push_back("title", json::Value(t.title));
  o.push_back("purpose", json::Value(t.purpose));
  json::Array sections;
  sections.reserve(t.sections.size());
  for (const auto& s : t.sections) sections.push_back(section_value(s));
  o.push_back("sections", json::Value(std::move(sections)));
  return json::Value(std::move(o));
}

}  // namespace

std::string StructuredParseError::to_string() const {
  if (kind == Kind::NoObject) return "no JSON object in the " + label + " answer";
  return "invalid " + label + " answer: " + message;
}

// The decoded record travels through `reader`, which holds its target, so success carries no
// value. After a failure the target may be partly filled; parse_structured_as drops it and returns
// only the error.
Result<void, StructuredParseError> parse_structured_answer(
    std::string_view answer, std::string_view label,
    const std::function<ReadStatus(Cursor&)>& reader) {
  const auto span = json::extract_json_object(answer);
  if (!span) {
    return err(StructuredParseError{StructuredParseError::Kind::NoObject, std::string(label), {}});
  }
  // Only the extracted span is decoded, so two lines of prose before the object do not shift the
  // line that an error reports.
  auto read = json::record::read_whole(json::record::JsonInput(*span), reader);
  if (!read) {
    return err(StructuredParseError{StructuredParseError::Kind::Invalid, std::string(label),
                                    std::move(read).error()});
  }
  return {};
}

ReadStatus read_section_plan(Cursor& c, SectionPlan& out) {
  using namespace json::record;
  return read_record(c, RecordShape{"SectionPlan", kSectionKeys, kSectionRequired},
                     [&](Cursor& cc, size_t i) -> ReadStatus {
                       switch (i) {
                         case 0: return read_string(cc, out.title);
                         case 1: return read_i64(cc, out.number);
                         case 2: return read_string(cc, out.summary);
                         case 3: return read_string(cc, out.lead_source_name);
                         case 4: return read_i64(cc, out.target_word_count);
                         case 5: return read_string_list(cc, out.required_receipts);
                         default: return read_string_list(cc, out.citation_requirements);
                       }
                     });
}

ReadStatus read_track(Cursor& c, Track& out) {
  using namespace json::record;
  return read_record(c, RecordShape{"Track", kTrackKeys, kTrackRequired},
                     [&](Cursor& cc, size_t i) -> ReadStatus {
                       switch (i) {
                         case 0: return read_string(cc, out.title);
                         case 1: return read_string(cc, out.purpose);
                         default:
                           // Emptied first, so reading into a used Track replaces its sections
                           // instead of adding to them. Each element is created in place and read
                           // there; the reference from emplace_back holds for that read because
                           // the vector grows again only at the next element.
                           out.sections.clear();
                           return read_list(cc, [&](Cursor& e) {
                             return read_section_plan(e, out.sections.emplace_back());
                           });
                       }
                     });
}

ReadStatus read_plan(Cursor& c, Plan& out) {
  using namespace json::record;
  return read_record(c, RecordShape{"Plan", kPlanKeys, kPlanRequired},
                     [&](Cursor& cc, size_t i) -> ReadStatus {
                       switch (i) {
                         case 0: return read_string(cc, out.thesis);
                         case 1:
                           // Replaces the list as read_track does. If the third track fails to
                           // decode, out.tracks is left with three entries, the last one
                           // incomplete, so `out` is not usable after an error.
                           out.tracks.clear();
                           return read_list(cc, [&](Cursor& e) {
                             return read_track(e, out.tracks.emplace_back());
                           });
                         case 2: return read_string_list(cc, out.major_unknowns);
                         default: return read_string(cc, out.success_criteria);
                       }
                     });
}

Result<Plan, std::string> plan_from_value(const json::record::JsonInput& input) {
  return json::record::read_whole_as<Plan>(input, read_plan);
}

// A caller has three outcomes to tell apart: an error, a success without a plan, and a success
// with one.
Result<std::optional<Plan>, std::string> plan_from_owned_value(json::Value value) {
  return json::record::read_owned_as<Plan>(std::move(value), read_plan);
}

json::Value plan_to_value(const Plan& plan, KeyOrder order) {
  json::Object o;
  o.push_back("thesis", json::Value(plan.thesis));
  json::Array tracks;
  tracks.reserve(plan.tracks.size());
  for (const auto& t : plan.tracks) tracks.push_back(track_value(t));
  o.push_back("tracks", json::Value(std::move(tracks)));
  o.push_back("majorUnknowns", json::record::text_list(plan.major_unknowns));
  o.push_back("successCriteria", json::Value(plan.success_criteria));
  // The one place where sorting happens, after the whole tree is built. Sorted order puts
  // majorUnknowns first, then successCriteria, thesis and tracks.
  return json::record::ordered(json::Value(std::move(o)), order);
}

// Declared order is asked for explicitly because plan_to_value sorts by default, and the text
// would then begin with majorUnknowns instead of thesis.
void plan_serialize(std::string& out, const Plan& plan) {
  json::write_to(out, plan_to_value(plan, KeyOrder::Declared));
}

// The label goes into the error text: an answer of plain prose gives "no JSON object in the plan
// answer".
Result<Plan, StructuredParseError> parse_plan(std::string_view answer) {
  return parse_structured_as<Plan>(answer, "plan", read_plan);
}

// The raw string opens at the first brace and closes right after the last, which keeps newlines
// off both ends. It shows each key of the three key tables, optional ones included.
std::string plan_example() {
  // Written out rather than built: the example shows `number` before `title`.
  return R"({
  "thesis": "Municipal heat pumps cut winter emissions most where the grid is already low-carbon.",
  "tracks": [
    {
      "title": "Grid carbon intensity",
      "purpose": "Establish how clean the electricity feeding the pumps is, season by season.",
      "sections": [
        {
          "number": 1,
          "title": "Winter grid mix",
          "summary": "How the winter generation mix sets the emissions of each delivered kilowatt-hour.",
          "leadSourceName": "National grid operator annual report",
          "targetWordCount": 1200,
          "requiredReceipts": [
            "grid-mix-2023",
            "heat-pump-cop"
          ],
          "citationRequirements": [
            "primary-data"
          ]
        }
      ]
    }
  ],
  "majorUnknowns": [
    "How fast the winter peak is being decarbonised."
  ],
  "successCriteria": "Every claim traces to a cited source or is labelled as inference."
})";
}

}  // namespace kibo::core
