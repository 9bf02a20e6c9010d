// Calibration of the reasoning's findings, small pure functions shared by the engine and the
// reasoning tools: the confidence label of a score, finding JSON in free model output,
// trigger-word matching and scoring over built-in catalogues, the distinct texts of a run's
// critiques and two readers of JSON arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/fenced_json.h"
#include "core/reasoning/reasoning.h"

namespace kibo::core {

// "CERTAIN" (>= 0.9), "PROBABLE" (>= 0.7), "POSSIBLE" (>= 0.5), else "INFERENCE" (NaN too).
std::string_view calibration_label(double score);

// The first balanced {...} in a model's output, fenced or not (kept in base for the engine's
// records).
using json::extract_json_object;

// A trigger that starts with a letter or digit matches only at the start of the text or after
// a character that is not a letter or digit (Unicode); any other trigger matches anywhere.
// Case-sensitive; what follows the occurrence is not examined.
bool trigger_matches(std::string_view text, std::string_view trigger);

// A position in a list of triggers.
struct TriggerCursor {
  std::span<const std::string_view> triggers;
  size_t next = 0;
};

// The next trigger from the cursor that matches, trimmed; the cursor moves past it.
std::optional<std::string_view> first_matching_trigger(std::string_view text,
                                                       TriggerCursor& cursor);

// One entry of a built-in catalogue (such as the failure catalogue of the reasoning tools).
struct CatalogEntry {
  std::string_view id;
  std::string_view title;
  std::string_view mechanism;
  std::span<const std::string_view> warning_signs;
  std::span<const std::string_view> mitigations;
  std::span<const std::string_view> triggers;
  int64_t weight = 0;
};

// A position in a catalogue.
struct CatalogCursor {
  std::span<const CatalogEntry> entries;
  size_t next = 0;
};

// An entry as returned by the matchers: owned copies plus its score.
struct ScoredCatalogEntry {
  std::string id;
  std::string title;
  std::string mechanism;
  std::vector<std::string> warning_signs;
  std::vector<std::string> mitigations;
  int64_t score = 0;
  bool operator==(const ScoredCatalogEntry&) const = default;
};

struct CatalogMatch {
  ScoredCatalogEntry entry;
  std::vector<std::string> matched_triggers;  // trimmed, in trigger order
  bool operator==(const CatalogMatch&) const = default;
};

// The next entry whose score 3 x (matching triggers) + weight is above 0.
std::optional<ScoredCatalogEntry> next_scored_catalog_entry(CatalogCursor& cursor,
                                                            std::string_view text);
// The next entry with at least one matching trigger, scored 3 x matches + weight.
std::optional<CatalogMatch> next_catalog_match(CatalogCursor& cursor, std::string_view text);

struct DistinctItems {
  std::vector<std::string> challenges;
  std::vector<std::string> mitigations;
  bool operator==(const DistinctItems&) const = default;
};

// Every distinct challenge and mitigation text, each in first-seen order.
DistinctItems distinct_item_strings(const std::vector<Critique>& critiques);

// The member's text when `value` is an object whose member `key` is a string.
std::optional<std::string> json_text_field(const json::Value& value, std::string_view key);

// The member `key` of an object; a string member holding the JSON text of an array or object
// gives that array or object, any other member is returned unchanged.
std::optional<json::Value> json_field_decoded(const json::Value& value, std::string_view key);

}  // namespace kibo::core
