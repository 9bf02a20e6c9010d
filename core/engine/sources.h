// The source records: profiles that the gather phase asks a model for (`SourceProfile` with
// its `SourceRole`), quoted passages, and the bundle a phase record and the engine output
// carry; their JSON forms and the gather phase's parser.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/result.h"
#include "core/engine/plan.h"

namespace kibo::core {

// The part a source plays; wire names in this order.
enum class SourceRole : uint8_t {
  Primary,
  Corroborating,
  Adversarial,
  Expert,
  Dataset,
  Artifact,
  Witness,
  Other,
};

// "primary" ... "other".
std::string_view source_role_name(SourceRole role);

// One profiled source; every field may be absent.
struct SourceProfile {
  std::string name;
  SourceRole role = SourceRole::Other;
  std::string central_claim;
  std::string known_bias;
  std::string contradiction;
  std::vector<std::string> tags;
  std::string reliability_notes;
  std::string provenance;
  std::string open_questions;
  bool operator==(const SourceProfile&) const = default;
};

// The gather phase's answer: the profiles, required.
struct SourceEnvelope {
  std::vector<SourceProfile> sources;
  bool operator==(const SourceEnvelope&) const = default;
};

// One quoted passage; every field required.
struct SourcePassage {
  std::string url;
  std::string retrieved_at;
  std::string quote;
  bool operator==(const SourcePassage&) const = default;
};

// The sources of a phase record or an engine output.
struct SourceBundle {
  std::vector<SourcePassage> passages;
  std::vector<SourceProfile> profiles;
  bool operator==(const SourceBundle&) const = default;
};

// Readers at a cursor. A role is a string (or {"name": null}): the first seven names exactly,
// any other text `other`; every other kind is refused.
json::record::ReadStatus read_source_role(json::Cursor& c, SourceRole& out);
json::record::ReadStatus read_source_profile(json::Cursor& c, SourceProfile& out);
json::record::ReadStatus read_source_profiles(json::Cursor& c, std::vector<SourceProfile>& out);
json::record::ReadStatus read_source_passage(json::Cursor& c, SourcePassage& out);
json::record::ReadStatus read_source_passages(json::Cursor& c, std::vector<SourcePassage>& out);
json::record::ReadStatus read_source_bundle(json::Cursor& c, SourceBundle& out);
json::record::ReadStatus read_source_envelope(json::Cursor& c, SourceEnvelope& out);

// Whole readers over a JSON value or a stored JSON text.
Result<SourceBundle, std::string> source_bundle_from_value(const json::record::JsonInput& input);
Result<std::vector<SourceProfile>, std::string> source_profiles_from_value(
    const json::record::JsonInput& input);
Result<std::vector<SourcePassage>, std::string> source_passages_from_value(
    const json::record::JsonInput& input);

// Writers: every field, keys sorted unless asked otherwise.
json::Value source_profile_to_value(std::span<const SourceProfile> profiles,
                                    json::record::KeyOrder order = json::record::KeyOrder::Sorted);
json::Value source_bundle_to_value(const SourceBundle& bundle,
                                   json::record::KeyOrder order = json::record::KeyOrder::Sorted);
// The record being written gains the key "sources" holding the bundle ("passages" before
// "profiles").
void sources_field_to_value(const SourceBundle& bundle, json::Object& record,
                            json::record::KeyOrder order = json::record::KeyOrder::Sorted);
// Append compact JSON text in declared key order (the resume checkpoint).
void source_profile_serialize(std::string& out, std::span<const SourceProfile> profiles);
void source_bundle_serialize(std::string& out, const SourceBundle& bundle);

// The gather phase's answer as its list of profiles, or NoObject / Invalid labelled "sources".
Result<std::vector<SourceProfile>, StructuredParseError> parse_source_envelope(
    std::string_view answer);
// The gather phase's output-format example, pretty, no final newline.
std::string sources_example();

}  // namespace kibo::core
