#include "base/case_map.h"

#include <gtest/gtest.h>

#include <string>

namespace kibo::case_map {
namespace {

// One input under every rule, so that where the rules part is plain to see.
TEST(CaseMap, EachRuleMapsTheSameTextItsOwnWay) {
  struct Case {
    std::string text;
    std::string ascii, unicode, simple, ascii_match;
  };
  const Case cases[] = {
      {"MiXeD", "mixed", "mixed", "mixed", "mixed"},
      // Final sigma: only the full rule looks at the context.
      {"\u03a3\u0391\u03a3", "\u03a3\u0391\u03a3", "\u03c3\u03b1\u03c2", "\u03c3\u03b1\u03c3",
       "\u03a3\u0391\u03a3"},
      // Kelvin sign: every Unicode rule gives an ASCII "k"; the ASCII rule keeps it.
      {"\u212a", "\u212a", "k", "k", "k"},
      // Dotted capital I: "i" and a combining dot by every Unicode rule.
      {"\u0130", "\u0130", "i\u0307", "i\u0307", "i\u0307"},
      {"\u00c9t\u00c9", "\u00c9t\u00c9", "\u00e9t\u00e9", "\u00e9t\u00e9", "\u00c9t\u00c9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ascii_lower(c.text), c.ascii) << c.text;
    EXPECT_EQ(unicode_lower(c.text), c.unicode) << c.text;
    EXPECT_EQ(simple_lower(c.text), c.simple) << c.text;
    EXPECT_EQ(lower_for_ascii_match(c.text), c.ascii_match) << c.text;
  }
}

TEST(CaseMap, InvalidBytesAreKeptOrReplacedAsEachRuleSays) {
  const std::string text = "A\xFF" "B";
  EXPECT_EQ(ascii_lower(text), "a\xFF" "b");
  EXPECT_EQ(unicode_lower(text), "a\xFF" "b");  // ICU refuses it: the ASCII rule
  EXPECT_EQ(simple_lower(text), "a\xFF" "b");
  EXPECT_EQ(lower_for_ascii_match(text), "a\uFFFD" "b");
}

TEST(CaseMap, UpperCasing) {
  EXPECT_EQ(ascii_upper("straße"), "STRAßE");
  EXPECT_EQ(simple_upper("straße \u0131\u017f"), "STRASSE IS");
}

TEST(CaseMap, NfcAndCategoriesComeFromTheSameLibrary) {
  EXPECT_EQ(nfc("e\u0301"), std::optional<std::string>("\u00e9"));
  EXPECT_EQ(nfc("\xFF"), std::nullopt);
  EXPECT_TRUE(is_letter_mark_or_number(U'\u00e9'));
  EXPECT_TRUE(is_letter_mark_or_number(U'\u0301'));
  EXPECT_TRUE(is_letter_mark_or_number(U'\u0663'));
  EXPECT_FALSE(is_letter_mark_or_number(U'-'));
  EXPECT_FALSE(is_letter_mark_or_number(U'\u2028'));
}

}  // namespace
}  // namespace kibo::case_map
