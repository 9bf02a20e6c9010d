#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kibo::utf8 {
namespace {

TEST(Utf8Validation, AcceptsWellFormedAndRefusesIllFormed) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9", true},                   // é
      {"\xE2\x82\xAC", true},                  // €
      {"\xF0\x9F\x98\x80", true},              // 😀
      {"\xF4\x8F\xBF\xBF", true},              // U+10FFFF
      {"\xC3", false},                         // truncated
      {"\xC0\xAF", false},                     // overlong '/'
      {"\xE0\x80\xAF", false},                 // overlong
      {"\xED\xA0\x80", false},                 // surrogate U+D800
      {"\xF4\x90\x80\x80", false},             // above U+10FFFF
      {"\xFF", false},
      {"a\x80", false},                        // stray continuation
      {std::string("a\0b", 3), true},          // NUL is a valid scalar
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(Utf8Cut, NeverSplitsACharacter) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀: 1+2+3+4 bytes
  struct Case {
    size_t max_bytes;
    size_t expected_bytes;
  };
  const Case cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 3},
                        {6, 6}, {7, 6}, {9, 6}, {10, 10}, {100, 10}};
  for (const Case& c : cases) {
    const std::string_view cut = cut_at_boundary(text, c.max_bytes);
    EXPECT_EQ(cut.size(), c.expected_bytes) << "max " << c.max_bytes;
    EXPECT_TRUE(is_valid(cut));
  }
}

TEST(Utf8Count, CountsScalarValuesNotBytes) {
  EXPECT_EQ(count_scalars(""), 0u);
  EXPECT_EQ(count_scalars("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 4u);
  // Each maximal invalid subpart counts once, as lossy repair shows it.
  EXPECT_EQ(count_scalars("a\xE2\x82z"), 3u);
  EXPECT_EQ(count_scalars("\xFF\xFF"), 2u);
}

TEST(Utf8Truncate, KeepsScalarValuesAndAddsSuffixOnlyWhenCut) {
  struct Case {
    std::string text;
    size_t max;
    std::string suffix;
    std::string expected;
  };
  const Case cases[] = {
      {"hello", 5, "\xE2\x80\xA6", "hello"},
      {"hello", 4, "\xE2\x80\xA6", "hell\xE2\x80\xA6"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "", "\xC3\xA9\xC3\xA9"},
      {"\xF0\x9F\x98\x80x", 1, "...", "\xF0\x9F\x98\x80..."},
      {"abc", 0, "", ""},
      {"", 3, "\xE2\x80\xA6", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(truncate_scalars(c.text, c.max, c.suffix), c.expected)
        << testing::PrintToString(c.text) << " max " << c.max;
  }
}

TEST(Utf8Lossy, ReplacesMaximalSubpartsWithReplacementCharacter) {
  const std::string r(kReplacement);
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"ok \xC3\xA9", "ok \xC3\xA9"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82z", r + "z"},                  // one truncated sequence, one replacement
      {"\xF0\x9F\x98", r},
      {"\xED\xA0\x80", r + r + r},             // surrogate: each byte its own subpart
      {"\xC0\xAF", r + r},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_valid_lossy(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_TRUE(is_valid(to_valid_lossy(c.in)));
  }
}

TEST(Utf8Ascii, LowerCaseCompareAndTrim) {
  EXPECT_EQ(ascii_lower("MiXeD \xC3\x89"), "mixed \xC3\x89");  // É untouched
  EXPECT_TRUE(ascii_iequals("Yes", "yEs"));
  EXPECT_FALSE(ascii_iequals("yes", "yes "));
  EXPECT_EQ(trim_ascii(" \t\r\n x y \n"), "x y");
  EXPECT_EQ(trim_ascii("\xC2\xA0x"), "\xC2\xA0x");
  EXPECT_EQ(trim("\xC2\xA0\xE3\x80\x80 x y\xE2\x80\xA8\t"), "x y");  // NBSP, ideographic space
  EXPECT_EQ(trim("\xC3\xA9"), "\xC3\xA9");
  EXPECT_TRUE(is_blank(" \xE2\x80\x83\n"));
  EXPECT_FALSE(is_blank(" . "));
}

TEST(Utf8WhiteSpace, TheUnicodeTableAndNothingBeside) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680',
                     U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F',
                     U'\u3000'}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<uint32_t>(c);
  }
  // Neighbours of the table and look-alikes that are not White_Space.
  for (char32_t c : {U'\u0008', U'\u000E', U'\u001F', U'\u0084', U'\u00A1', U'\u180E',
                     U'\u200B', U'\u2027', U'\u202A', U'\u2060', U'\uFEFF', U'x'}) {
    EXPECT_FALSE(is_white_space(c)) << static_cast<uint32_t>(c);
  }
  EXPECT_TRUE(has_white_space("sk-a\xE2\x80\x83" "b"));  // EM SPACE inside
  EXPECT_FALSE(has_white_space("sk-a\xE2\x80\x8B" "b"));  // ZERO WIDTH SPACE is not
  EXPECT_FALSE(has_white_space("a\xC2"));               // an invalid byte is not
}

TEST(Utf8TerminalSafe, EscapesWhatATerminalMustNotGetRaw) {
  struct Case {
    std::string_view in;
    bool keep_line_breaks;
    std::string_view out;
  };
  const Case cases[] = {
      {"0.5\x1b[31mRED", true, R"(0.5\u{1b}[31mRED)"},
      {"a\nb\tc", true, "a\nb\tc"},
      {"a\nb\tc", false, R"(a\u{a}b\u{9}c)"},
      {std::string_view("\0\r\x07\x7f", 4), true, R"(\u{0}\u{d}\u{7}\u{7f})"},
      {"\xC2\x9B" "2J", true, R"(\u{9b}2J)"},                  // C1 control sequence introducer
      {"\"q\" \\ \xC3\xA9\xE2\x82\xAC", true, "\"q\" \\ \xC3\xA9\xE2\x82\xAC"},  // printable: as is
      {"a\xFF" "b", true, R"(a\x{ff}b)"},                             // invalid byte: its escape
      {"\xE2\x82", true, R"(\x{e2}\x{82})"},                          // cut sequence: each byte
      {"\xED\xA0\x80", true, R"(\x{ed}\x{a0}\x{80})"},                 // a surrogate: each byte
      {"abc\xE2\x80\xAEgnp.exe", true, R"(abc\u{202e}gnp.exe)"},       // right-to-left override
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", true,
       R"(\u{202a}\u{202b}\u{202c}\u{202d})"},                           // embeddings, pop
      {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", true,
       R"(\u{2066}\u{2067}\u{2068}\u{2069})"},                           // isolates
      {"\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C", true, R"(\u{200e}\u{200f}\u{61c})"},  // marks
      {"pay\xE2\x80\x8Bpal", true, R"(pay\u{200b}pal)"},                // zero width space
      {"\xE2\x80\x8C\xE2\x80\x8D\xE2\x81\xA0\xEF\xBB\xBF", true,
       R"(\u{200c}\u{200d}\u{2060}\u{feff})"},                           // joiners, BOM
      // Neighbours that are ordinary text: no-break space, en quad, line separator, U+2065.
      {"\xC2\xA0\xE2\x80\x80\xE2\x80\xA8\xE2\x81\xA5", true,
       "\xC2\xA0\xE2\x80\x80\xE2\x80\xA8\xE2\x81\xA5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(terminal_safe(c.in, c.keep_line_breaks), c.out) << testing::PrintToString(c.in);
  }
}

TEST(Utf8DebugQuoted, EscapesAsADebugViewDoes) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"a \"b\" \\c", R"("a \"b\" \\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string_view("\0\x01\x1b\x7f", 4), R"("\0\u{1}\u{1b}\u{7f}")"},
      {"\xC2\x85", R"("\u{85}")"},                      // C1 control NEL
      {"\xC2\xA0\xC3\xA9\xE2\x82\xAC", "\"\xC2\xA0\xC3\xA9\xE2\x82\xAC\""},  // printable: as is
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},               // invalid byte: U+FFFD
  };
  for (const Case& c : cases) EXPECT_EQ(debug_quoted(c.in), c.out) << testing::PrintToString(c.in);
  const std::vector<std::string> items = {"a", "b\"", ""};
  EXPECT_EQ(debug_quoted_list(items), R"(["a", "b\"", ""])");
  EXPECT_EQ(debug_quoted_list({}), "[]");
}

}  // namespace
}  // namespace kibo::utf8
