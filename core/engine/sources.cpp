/*
 * Converts source profiles, passages and bundles between C++ records and JSON, and reads the list
 * of profiles out of a model's answer. Writing first builds a value with keys in declared order,
 * which is then either passed through the requested key order or written straight out as text.
 * Reading goes through cursor readers that nest: a bundle reads its lists, and a list reads its
 * records. Each record reader gets a key's position in a table and picks the field by it, so the
 * tables and the switches must change together. The whole-input functions and the envelope parser
 * reuse these same readers.
 */
#include "core/engine/sources.h"

#include <utility>

#include "base/json_record_writer.h"

namespace kibo::core {

using json::Cursor;
using json::record::KeyOrder;
using json::record::ReadStatus;

namespace {

// Indexed by the numeric value of SourceRole in both directions, so the order must match the enum;
// a name inserted in the middle would shift the meaning of those after it.
constexpr std::string_view kRoleNames[] = {"primary", "corroborating", "adversarial", "expert",
                                           "dataset", "artifact",      "witness",     "other"};
// A key's position here is its case number in read_source_profile: "tags" is 5 and "openQuestions"
// is 8. profile_value spells the keys out again, so a renamed key must change in both places.
constexpr std::string_view kProfileKeys[] = {
    "name", "role",     "centralClaim", "knownBias",    "contradiction",
    "tags", "reliabilityNotes", "provenance", "openQuestions"};
// Runs parallel to kProfileKeys; a key added there needs its flag at the same position.
constexpr bool kProfileRequired[] = {false, false, false, false, false,
                                     false, false, false, false};
constexpr std::string_view kPassageKeys[] = {"url", "retrieved_at", "quote"};
// Unlike a profile, where every key is optional, a passage needs all three.
constexpr bool kPassageRequired[] = {true, true, true};
constexpr std::string_view kBundleKeys[] = {"passages", "profiles"};
constexpr bool kBundleRequired[] = {false, false};
constexpr std::string_view kEnvelopeKeys[] = {"sources"};
// An envelope must have its "sources" key, whereas a bundle may leave out both of its lists.
constexpr bool kEnvelopeRequired[] = {true};

// The order of these calls is the declared order that the serialize functions write, so moving a
// line changes their text.
json::Value profile_value(const SourceProfile& p) {
  json::Object o;
  o.push_back("name", json::Value(p.name));
  o.push_back("role", json::Value(std::string(source_role_name(p.role))));
  o.push_back("centralClaim", json::Value(p.central_claim));
  o.push_back("knownBias", json::Value(p.known_bias));
  o.push_back("contradiction", json::Value(p.contradiction));
  o.push_back("tags", json::record::text_list(p.tags));
  o.push_back("reliabilityNotes", json::Value(p.reliability_notes));
  o.push_back("provenance", json::Value(p.provenance));
  o.push_back("openQuestions", json::Value(p.open_questions));
  return json::Value(std::move(o));
}

json::Value profiles_value(std::span<const SourceProfile> profiles) {
  json::Array a;
  a.reserve(profiles.size());
  for (const auto& p : profiles) a.push_back(profile_value(p));
  return json::Value(std::move(a));
}

// Both lists are written even when empty, as [], so a bundle without sources still has its two
// keys. Passage keys use an underscore, as in "retrieved_at", while profile keys are in camel
// case; the readers expect exactly these spellings.
json::Value bundle_value(const SourceBundle& b) {
  json::Array passages;
  passages.reserve(b.passages.size());
  for (const auto& p : b.passages) {
    json::Object o;
    o.push_back("url", json::Value(p.url));
    o.push_back("retrieved_at", json::Value(p.retrieved_at));
    o.push_back("quote", json::Value(p.quote));
    passages.emplace_back(std::move(o));
  }
  json::Object o;
  o.push_back("passages", json::Value(std::move(passages)));
  o.push_back("profiles", profiles_value(b.profiles));
  return json::Value(std::move(o));
}

}  // namespace

std::string_view source_role_name(SourceRole role) {
  return kRoleNames[static_cast<size_t>(role)];
}

ReadStatus read_source_role(Cursor& c, SourceRole& out) {
  size_t index = 0;
  auto r = json::record::read_unit_variant(c, kRoleNames, index,
                                           static_cast<size_t>(SourceRole::Other));
  // The role is assigned only on success, so a failed read leaves the caller's value as it was.
  if (r) out = static_cast<SourceRole>(index);
  return r;
}

ReadStatus read_source_profile(Cursor& c, SourceProfile& out) {
  using namespace json::record;
  return read_record(c, RecordShape{"SourceProfile", kProfileKeys, kProfileRequired},
                     [&](Cursor& cc, size_t i) -> ReadStatus {
                       switch (i) {
                         case 0: return read_string(cc, out.name);
                         case 1: return read_source_role(cc, out.role);
                         case 2: return read_string(cc, out.central_claim);
                         case 3: return read_string(cc, out.known_bias);
                         case 4: return read_string(cc, out.contradiction);
                         case 5: return read_string_list(cc, out.tags);
                         case 6: return read_string(cc, out.reliability_notes);
                         case 7: return read_string(cc, out.provenance);
                         // Takes index 8, "openQuestions", and gives the lambda a return on every
                         // path. A tenth key would also land here unless it gets a case of its
                         // own.
                         default: return read_string(cc, out.open_questions);
                       }
                     });
}

ReadStatus read_source_profiles(Cursor& c, std::vector<SourceProfile>& out) {
  // Without this, reading into a vector already in use would add to its old entries.
  out.clear();
  // Each element is created in the vector first and then filled in place. If one fails, it stays
  // at the end partly read, so the list should be used only when the status is a success.
  return json::record::read_list(
      c, [&](Cursor& e) { return read_source_profile(e, out.emplace_back()); });
}

ReadStatus read_source_passage(Cursor& c, SourcePassage& out) {
  using namespace json::record;
  return read_record(c, RecordShape{"SourcePassage", kPassageKeys, kPassageRequired},
                     [&](Cursor& cc, size_t i) -> ReadStatus {
                       switch (i) {
                         case 0: return read_string(cc, out.url);
                         case 1: return read_string(cc, out.retrieved_at);
                         // Index 2, the quote, is the last key of kPassageKeys.
                         default: return read_string(cc, out.quote);
                       }
                     });
}

ReadStatus read_source_passages(Cursor& c, std::vector<SourcePassage>& out) {
  out.clear();
  return json::record::read_list(
      c, [&](Cursor& e) { return read_source_passage(e, out.emplace_back()); });
}

ReadStatus read_source_bundle(Cursor& c, SourceBundle& out) {
  using namespace json::record;
  return read_record(c, RecordShape{"SourceBundle", kBundleKeys, kBundleRequired},
                     [&](Cursor& cc, size_t i) -> ReadStatus {
                       // With two keys, whatever is not index 0 is "profiles"; a third key would
                       // need a test of its own.
                       if (i == 0) return read_source_passages(cc, out.passages);
                       return read_source_profiles(cc, out.profiles);
                     });
}

ReadStatus read_source_envelope(Cursor& c, SourceEnvelope& out) {
  using namespace json::record;
  // The index is ignored because the table holds a single key, which can only be 0.
  return read_record(c, RecordShape{"SourceEnvelope", kEnvelopeKeys, kEnvelopeRequired},
                     [&](Cursor& cc, size_t) { return read_source_profiles(cc, out.sources); });
}

Result<SourceBundle, std::string> source_bundle_from_value(const json::record::JsonInput& input) {
  // Uses the cursor reader that nested bundles go through, so a bundle on its own and one inside a
  // record follow the same rules.
  return json::record::read_whole_as<SourceBundle>(input, read_source_bundle);
}

Result<std::vector<SourceProfile>, std::string> source_profiles_from_value(
    const json::record::JsonInput& input) {
  return json::record::read_whole_as<std::vector<SourceProfile>>(input, read_source_profiles);
}

Result<std::vector<SourcePassage>, std::string> source_passages_from_value(
    const json::record::JsonInput& input) {
  return json::record::read_whole_as<std::vector<SourcePassage>>(input, read_source_passages);
}

// Takes a list despite the singular name: a single profile is passed as a span of length one and
// comes out as an array with one element.
json::Value source_profile_to_value(std::span<const SourceProfile> profiles, KeyOrder order) {
  return json::record::ordered(profiles_value(profiles), order);
}

json::Value source_bundle_to_value(const SourceBundle& bundle, KeyOrder order) {
  return json::record::ordered(bundle_value(bundle), order);
}

void sources_field_to_value(const SourceBundle& bundle, json::Object& record, KeyOrder order) {
  // The order applies to the bundle's own keys only; those of the record around it stay where the
  // caller put them.
  record.set("sources", source_bundle_to_value(bundle, order));
}

void source_profile_serialize(std::string& out, std::span<const SourceProfile> profiles) {
  // The value is written as built, with no ordering step, which is what keeps the keys in declared
  // order.
  json::write_to(out, profiles_value(profiles));
}

void source_bundle_serialize(std::string& out, const SourceBundle& bundle) {
  json::write_to(out, bundle_value(bundle));
}

Result<std::vector<SourceProfile>, StructuredParseError> parse_source_envelope(
    std::string_view answer) {
  auto envelope = parse_structured_as<SourceEnvelope>(answer, "sources", read_source_envelope);
  if (!envelope) return err(std::move(envelope).error());
  // The move is needed because a member of a local is not moved implicitly on return; without it
  // the whole list would be copied.
  return std::move(envelope->sources);
}

// A fixed text, not generated from the tables: its keys follow kProfileKeys and its role is one of
// kRoleNames. A change to either has to be made here by hand, or the example will show a form that
// read_source_envelope does not expect.
std::string sources_example() {
  return R"({
  "sources": [
    {
      "name": "National grid operator annual report",
      "role": "primary",
      "centralClaim": "Winter grid carbon intensity fell by a third over five years.",
      "knownBias": "Published by the operator, which is judged on decarbonisation targets.",
      "contradiction": "Its winter averages hide the evening peaks that independent monitors report.",
      "tags": [
        "grid",
        "emissions"
      ],
      "reliabilityNotes": "Metered data; check the peak figures against independent monitoring.",
      "provenance": "Statutory annual filing, published on the operator's website.",
      "openQuestions": "How are imported electricity flows counted in the intensity figure?"
    }
  ]
})";
}

}  // namespace kibo::core
