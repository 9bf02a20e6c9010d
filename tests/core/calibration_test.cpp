/*
 * Checks the helpers that turn a score into a label, cut JSON out of surrounding text, match
 * trigger words against a catalog, merge critique items and read JSON arguments. Most are pure
 * functions checked by tables of input and result. The trigger and catalog functions instead take
 * a cursor that each call moves forward, so their expectations depend on call order and a new walk
 * needs a new cursor. Catalog scores build on the trigger rules, so a change to matching also
 * shows up in the catalog tests.
 */
#include "core/reasoning/calibration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kibo::core {
namespace {
using json::balanced_span_end;
using json::strip_code_fence;

// The lower bounds 0.9, 0.7 and 0.5 are inclusive and scores are not rounded: 0.8999 stays
// PROBABLE. NaN compares false with every bound and so must end in the lowest label.
TEST(CalibrationLabel, Thresholds) {
  const struct {
    double score;
    const char* label;
  } rows[] = {
      {1.0, "CERTAIN"},  {0.9, "CERTAIN"},      {0.8999, "PROBABLE"}, {0.7, "PROBABLE"},
      {0.5, "POSSIBLE"}, {0.69, "POSSIBLE"},    {0.49, "INFERENCE"},  {-1.0, "INFERENCE"},
      {std::numeric_limits<double>::quiet_NaN(), "INFERENCE"},
  };
  for (const auto& r : rows) EXPECT_EQ(calibration_label(r.score), r.label) << r.score;
}

// Text without a fence is only trimmed. After an opening fence the rest of that line is dropped if
// a line feed follows, otherwise just the backticks. The closing cut is at the last fence, so in
// the fourth row an inner fence survives.
TEST(StripCodeFence, Forms) {
  const struct {
    const char* in;
    const char* out;
  } rows[] = {
      {"  {\"a\":1}  \n", "{\"a\":1}"},
      {"```json\n{\"a\":1}\n```", "{\"a\":1}"},
      {"```  {\"a\":1}", "{\"a\":1}"},  // no line feed, no closing fence
      {"```\n[1]\n``` trailing ``` end", "[1]\n``` trailing"},
      {"```", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(strip_code_fence(r.in), r.out) << r.in;
}

// Takes the first balanced object. Braces inside strings do not count, and an escaped quote does
// not end a string; an object that never closes gives nullopt.
TEST(ExtractJsonObject, Cases) {
  EXPECT_EQ(extract_json_object("```json\n{\"a\": 1}\n```"), "{\"a\": 1}");
  EXPECT_EQ(extract_json_object("Here: {\"s\": \"a } b\", \"n\": {\"x\": 2}} done"),
            "{\"s\": \"a } b\", \"n\": {\"x\": 2}}");
  EXPECT_EQ(extract_json_object(R"(x {"q": "say \"}\" now"} y)"), R"({"q": "say \"}\" now"})");
  EXPECT_EQ(extract_json_object("{\"open\": 1"), std::nullopt);
  EXPECT_EQ(extract_json_object("no object"), std::nullopt);
  EXPECT_EQ(extract_json_object("{\"a\":1} {\"b\":2}"), "{\"a\":1}");
  // The result is the text of the span, not an offset, and the quoted bracket does not close it.
  EXPECT_EQ(balanced_span_end("text [1, [2, \"]\"], 3] more", '[', ']'), "[1, [2, \"]\"], 3]");
}

// Only the character before a match is tested: it must not be a letter or digit, while anything
// may follow, as in "tests". That character has to be decoded as UTF-8, since é and the arrow both
// end in a non-ASCII byte.
TEST(TriggerMatches, Table) {
  const struct {
    const char* text;
    const char* trigger;
    bool matches;
  } rows[] = {
      {"run the tests", "test", true},
      {"test", "test", true},
      {"contest", "test", false},
      {"contest, then test", "test", true},  // a later occurrence qualifies
      {"a vs b", " vs ", true},              // starts with a blank: plain substring
      {"avsb", " vs ", false},
      {"x-test", "test", true},
      {"Test", "test", false},               // case-sensitive
      {"éteste", "test", false},             // é is a letter
      {"→test", "test", true},               // an arrow is not
      {"٣test", "test", false},              // an Arabic-Indic digit is a digit
      {"anything", "", true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(trigger_matches(r.text, r.trigger), r.matches) << r.text << " / " << r.trigger;
  }
}

constexpr std::string_view kTriggersA[] = {"cache", " stale ", "miss"};
constexpr std::string_view kTriggersB[] = {"retry"};
constexpr std::string_view kTriggersC[] = {"cache"};
constexpr std::string_view kSigns[] = {"sign 1", "sign 2"};
constexpr std::string_view kMitigations[] = {"fix 1", "fix 2"};

// The last number is a base weight, and each matching trigger adds 3. With "cache" alone matching,
// a scores 0 + 3 = 3 and c scores -5 + 3 = -2, while b keeps its 2.
constexpr CatalogEntry kCatalog[] = {
    {"a", "A", "mech a", kSigns, kMitigations, kTriggersA, 0},
    {"b", "B", "mech b", kSigns, kMitigations, kTriggersB, 2},   // positive weight, no match
    {"c", "C", "mech c", kSigns, kMitigations, kTriggersC, -5},  // one match, negative score
};

// Matches come in the order of the trigger list, not of the text: "stale" is returned before
// "miss" although it stands later. The blanks around " stale " count for matching but are trimmed
// from the result.
TEST(TriggerCursor, WalksMatchesAndTrims) {
  TriggerCursor cursor{kTriggersA, 0};
  const std::string_view text = "a cache miss on a stale entry";
  EXPECT_EQ(first_matching_trigger(text, cursor), "cache");
  EXPECT_EQ(first_matching_trigger(text, cursor), "stale");
  EXPECT_EQ(first_matching_trigger(text, cursor), "miss");
  EXPECT_EQ(first_matching_trigger(text, cursor), std::nullopt);
}

TEST(CatalogMatching, ScoredEntriesAndMatches) {
  const std::string_view text = "the cache serves stale.";
  CatalogCursor scored{kCatalog, 0};
  auto first = next_scored_catalog_entry(scored, text);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, "a");
  EXPECT_EQ(first->score, 3);  // "cache" only: " stale " needs a blank after it
  auto second = next_scored_catalog_entry(scored, text);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, "b");
  EXPECT_EQ(second->score, 2);
  // The outer parentheses keep the comma in the braces from splitting the macro's arguments.
  EXPECT_EQ(second->warning_signs, (std::vector<std::string>{"sign 1", "sign 2"}));
  EXPECT_EQ(next_scored_catalog_entry(scored, text), std::nullopt);  // c scores -2

  // This walk selects by matches and ignores the sign of the score: b is skipped for having none
  // despite its weight, and c is returned at -2. Entry a now matches twice, giving 6.
  CatalogCursor matches{kCatalog, 0};
  auto m1 = next_catalog_match(matches, "cache with stale entries");
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->entry.id, "a");
  EXPECT_EQ(m1->matched_triggers, (std::vector<std::string>{"cache", "stale"}));
  EXPECT_EQ(m1->entry.score, 6);
  auto m2 = next_catalog_match(matches, "cache with stale entries");
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->entry.id, "c");
  EXPECT_EQ(m2->entry.score, -2);
  EXPECT_EQ(m2->entry.mitigations, (std::vector<std::string>{"fix 1", "fix 2"}));
  EXPECT_EQ(next_catalog_match(matches, "cache with stale entries"), std::nullopt);
}

// Duplicates are dropped across all critiques, separately for each list. Comparison is
// case-sensitive, so "C1" stays beside "c1".
TEST(DistinctItemStrings, FirstSeenOrder) {
  const std::vector<Critique> critiques = {
      {"H1", {"c1", "c2"}, {"m1"}, "balanced"},
      {"H2", {"c2", "c3", "c1"}, {"m1", "m2"}, "balanced"},
      {"H3", {"C1"}, {}, "balanced"},
  };
  const DistinctItems items = distinct_item_strings(critiques);
  EXPECT_EQ(items.challenges, (std::vector<std::string>{"c1", "c2", "c3", "C1"}));
  EXPECT_EQ(items.mitigations, (std::vector<std::string>{"m1", "m2"}));
}

// A text field is returned only if it is a string; numbers are not converted. Decoding replaces a
// string only when it parses to an array or object, so "42" and the broken "[1," remain strings,
// and values that are not strings pass unchanged.
TEST(JsonArguments, TextFieldAndDecodedField) {
  auto args = json::parse(R"({"s":"text","n":42,"list":"[1,2]","obj":"{\"a\":1}",)"
                          R"("num_text":"42","bad":"[1,","arr":[3]})");
  ASSERT_TRUE(args.ok());
  EXPECT_EQ(json_text_field(*args, "s"), "text");
  EXPECT_EQ(json_text_field(*args, "n"), std::nullopt);
  EXPECT_EQ(json_text_field(*args, "missing"), std::nullopt);
  EXPECT_EQ(json_text_field(json::Value("s"), "s"), std::nullopt);

  EXPECT_EQ(json_field_decoded(*args, "missing"), std::nullopt);
  EXPECT_EQ(json_field_decoded(*args, "n"), json::Value(42));
  EXPECT_EQ(json_field_decoded(*args, "list"), (json::Value(json::Array{1, 2})));
  EXPECT_EQ(json::write(*json_field_decoded(*args, "obj")), R"({"a":1})");
  EXPECT_EQ(json_field_decoded(*args, "num_text"), json::Value("42"));
  EXPECT_EQ(json_field_decoded(*args, "bad"), json::Value("[1,"));
  EXPECT_EQ(json_field_decoded(*args, "arr"), (json::Value(json::Array{3})));
}

}  // namespace
}  // namespace kibo::core
