/*
 * Finds trigger words in a text at word starts and turns the hits into scored catalogue results,
 * beside small stand-alone helpers for labels, deduplication and JSON arguments. The trigger
 * walker and the two catalogue walkers are resumable: a call moves the caller's cursor past what
 * it examined, so repeating it with the same cursor and text lists the results until an empty
 * optional ends the loop. All three rest on trigger_matches, which decodes UTF-8 to judge the word
 * boundary. Cursors and catalogue entries merely view their strings, while returned entries own
 * copies.
 */
#include "core/reasoning/calibration.h"

#include <clocale>
#include <cmath>
#include <cwctype>
#include <locale.h>
#include <unordered_set>
#include <wctype.h>

#include "base/utf8.h"

namespace kibo::core {

namespace {

// Unicode letters and digits come from the C library's UTF-8 character classes, which do not
// depend on the process locale.
bool is_letter_or_digit(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  // Created once on the first non-ASCII character and kept for the life of the process, so later
  // calls pay no set-up.
  static const locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8_locale == static_cast<locale_t>(0)) return true;  // most non-ASCII text is letters
  return iswalnum_l(static_cast<wint_t>(c), utf8_locale) != 0;
}

// The character that ends just before byte `pos`, or none for an invalid sequence.
std::optional<char32_t> char_before(std::string_view text, size_t pos) {
  // Needs pos > 0. Steps back over continuation bytes (10xxxxxx), looking at no more than four
  // bytes: for a two-byte letter ending at pos 2, start goes from 1 to 0.
  size_t start = pos - 1;
  while (start > 0 && pos - start < 4 &&
         (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  const auto d = utf8::decode_at(text, start);
  // The length check refuses a stray continuation byte after a complete character, where the
  // decoded sequence would end before pos.
  if (!d.valid || start + d.length != pos) return std::nullopt;
  return d.scalar;
}

std::vector<std::string> owned(std::span<const std::string_view> items) {
  return std::vector<std::string>(items.begin(), items.end());
}

ScoredCatalogEntry scored(const CatalogEntry& e, int64_t score) {
  return ScoredCatalogEntry{std::string(e.id),        std::string(e.title),
                            std::string(e.mechanism), owned(e.warning_signs),
                            owned(e.mitigations),     score};
}

}  // namespace

std::string_view calibration_label(double score) {
  if (score >= 0.9) return "CERTAIN";
  if (score >= 0.7) return "PROBABLE";
  if (score >= 0.5) return "POSSIBLE";
  return "INFERENCE";
}

bool trigger_matches(std::string_view text, std::string_view trigger) {
  if (trigger.empty()) return true;
  const auto first = utf8::decode_at(trigger, 0);
  if (!first.valid || !is_letter_or_digit(first.scalar)) {
    return text.find(trigger) != std::string_view::npos;
  }
  // A rejected hit does not end the search. For "art" in "smart art" the hit at 2 follows "m" and
  // is passed over; the one at 6 follows a space and matches.
  for (size_t pos = text.find(trigger); pos != std::string_view::npos;
       pos = text.find(trigger, pos + 1)) {
    if (pos == 0) return true;
    const auto before = char_before(text, pos);
    if (!before || !is_letter_or_digit(*before)) return true;
  }
  return false;
}

std::optional<std::string_view> first_matching_trigger(std::string_view text,
                                                       TriggerCursor& cursor) {
  while (cursor.next < cursor.triggers.size()) {
    const std::string_view trigger = cursor.triggers[cursor.next++];
    // Matching uses the untrimmed trigger, so spaces in it take part; trimming affects just the
    // returned text.
    if (trigger_matches(text, trigger)) return utf8::trim(trigger);
  }
  return std::nullopt;
}

std::optional<ScoredCatalogEntry> next_scored_catalog_entry(CatalogCursor& cursor,
                                                            std::string_view text) {
  while (cursor.next < cursor.entries.size()) {
    const CatalogEntry& e = cursor.entries[cursor.next++];
    int64_t count = 0;
    for (auto t : e.triggers) count += trigger_matches(text, t) ? 1 : 0;
    // An entry without hits is still returned if its weight is positive, and a negative weight can
    // suppress hits: two hits with weight -6 give 0 and are skipped.
    const int64_t score = 3 * count + e.weight;
    if (score > 0) return scored(e, score);
  }
  return std::nullopt;
}

std::optional<CatalogMatch> next_catalog_match(CatalogCursor& cursor, std::string_view text) {
  while (cursor.next < cursor.entries.size()) {
    const CatalogEntry& e = cursor.entries[cursor.next++];
    std::vector<std::string> matched;
    TriggerCursor triggers{e.triggers, 0};
    while (auto t = first_matching_trigger(text, triggers)) matched.emplace_back(*t);
    if (matched.empty()) continue;
    // A hit is enough here whatever the score: one hit with weight -4 is returned with -1.
    const int64_t score = 3 * static_cast<int64_t>(matched.size()) + e.weight;
    return CatalogMatch{scored(e, score), std::move(matched)};
  }
  return std::nullopt;
}

DistinctItems distinct_item_strings(const std::vector<Critique>& critiques) {
  DistinctItems out;
  // The views point into `critiques`, which stays unchanged, and not into `out`, whose strings may
  // move as its vectors grow.
  std::unordered_set<std::string_view> seen_challenges;
  std::unordered_set<std::string_view> seen_mitigations;
  for (const auto& c : critiques) {
    for (const auto& s : c.challenges) {
      if (seen_challenges.insert(s).second) out.challenges.push_back(s);
    }
    for (const auto& s : c.mitigations) {
      if (seen_mitigations.insert(s).second) out.mitigations.push_back(s);
    }
  }
  return out;
}

std::optional<std::string> json_text_field(const json::Value& value, std::string_view key) {
  const json::Value* member = value.find(key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->as_string();
}

std::optional<json::Value> json_field_decoded(const json::Value& value, std::string_view key) {
  const json::Value* member = value.find(key);
  if (member == nullptr) return std::nullopt;
  if (!member->is_string()) return *member;
  auto decoded = json::parse(member->as_string());
  // Text that parses to a scalar stays a string: "5" is returned as text, "[5]" as an array.
  if (decoded && (decoded->is_array() || decoded->is_object())) return std::move(*decoded);
  return *member;
}

}  // namespace kibo::core
