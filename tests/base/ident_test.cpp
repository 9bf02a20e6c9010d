/*
 * Checks identifier rules with tables of inputs and expected answers: which texts pass as
 * identifiers, journal keys and record ids, how control characters are found and removed, how
 * texts become parts of file names, and how UUID text is laid out. The tests share no state and
 * may run in any order. The first five sit inside kibo::ident and call its functions unqualified;
 * the two UUID tests stand outside it and spell the namespace out.
 */
#include "base/ident.h"

#include <gtest/gtest.h>

namespace kibo::ident {
namespace {

TEST(SafeIdentifier, LengthAndAlphabet) {
  struct Case {
    std::string text;
    bool identifier;    // 1..128
    bool journal_key;   // 1..256
  };
  // The rows of 'a' sit on both sides of each limit: 129 bytes fail as an identifier but pass as a
  // journal key, and 257 fail as both. The NUL row needs its explicit length 3, since a plain
  // literal would end at "a" and pass.
  const Case cases[] = {
      {"pair-01.A_b", true, true},
      {"", false, false},
      {std::string(128, 'a'), true, true},
      {std::string(129, 'a'), false, true},
      {std::string(256, 'a'), false, true},
      {std::string(257, 'a'), false, false},
      {"a b", false, false},
      {"a/b", false, false},
      {".", false, false},  // would name the folder itself or its parent as a path
      {"..", false, false},
      {"...", true, true},
      {".hidden", true, true},
      {"caf\xC3\xA9", false, false},
      {std::string("a\0b", 3), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_safe_identifier(c.text), c.identifier) << testing::PrintToString(c.text);
    EXPECT_EQ(is_safe_journal_key_member(c.text), c.journal_key) << testing::PrintToString(c.text);
  }
}

TEST(SafeRecordIdentifier, AnyCharacterButControlsUpTo512Bytes) {
  struct Case {
    std::string text;
    bool ok;
  };
  // U+0085 and U+00A0 differ only in their second byte, so the check has to decode the UTF-8
  // sequence; looking at single bytes from 0x80 up could not tell them from the accepted "é".
  const Case cases[] = {
      {"req 1/\xC3\xA9", true},
      {"", false},
      {std::string(512, 'x'), true},
      {std::string(513, 'x'), false},
      {"a\tb", false},
      {"a\x7f", false},
      {"a\xC2\x85", false},   // U+0085
      {"a\xC2\xA0", true},    // U+00A0 is not a control character
  };
  for (const Case& c : cases) EXPECT_EQ(is_safe_record_identifier(c.text), c.ok) << c.text;
}

TEST(SafeRecordId, OnePathSegment) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"link-abc.json", true}, {"", false},        {".hidden", false},
      {"a/b", false},          {"a\\b", false},    {std::string("a\0", 2), false},
      {std::string(120, 'r'), true}, {std::string(121, 'r'), false}, {"a.b.", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_safe_record_id(c.text), c.ok) << c.text;
}

TEST(IdentControlCharacters, DetectAndStrip) {
  EXPECT_FALSE(has_control_character("plain \xC3\xA9"));
  EXPECT_TRUE(has_control_character("line\n"));
  EXPECT_TRUE(has_control_character("\xC2\x9F"));
  // Only the ESC goes from the colour sequence; "[31m" is ordinary text and stays.
  EXPECT_EQ(strip_control_chars("m\x1b[31m-1\r\n\xC2\x85\xC3\xA9"), "m[31m-1\xC3\xA9");
}

TEST(IdentFileComponents, SafeFileComponentAndSanitizeFileStem) {
  struct Case {
    std::string in;
    std::string component;  // safe_file_component
    std::string stem;       // sanitize_file_stem
  };
  // Both functions keep ASCII letters, digits, "-" and "_" and swap other characters one for one,
  // so a four-byte emoji gives a single mark. They differ in the mark and in the empty input,
  // where only the stem has a fallback.
  const Case cases[] = {
      {"", "", "mission"},
      {"abc_DEF9", "abc_DEF9", "abc_DEF9"},
      {"m-1.\xCE\xB1/x", "m-1___x", "m-1---x"},  // ".", "α", "/" are one character each
      {"a.b", "a_b", "a-b"},
      {"a b", "a_b", "a-b"},
      {"pair-A", "pair-A", "pair-A"},
      {"\xF0\x9F\x98\x80", "_", "-"},
      {"\xFF\xFE", "__", "--"},                  // each invalid byte is one character
  };
  for (const Case& c : cases) {
    EXPECT_EQ(safe_file_component(c.in), c.component) << testing::PrintToString(c.in);
    EXPECT_EQ(sanitize_file_stem(c.in), c.stem) << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace kibo::ident

TEST(IdentUuid, VersionAndVariantBitsSetOverAnyBytes) {
  std::array<uint8_t, 16> ones{};
  ones.fill(0xFF);
  EXPECT_EQ(kibo::ident::uuid_v4_text(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  std::array<uint8_t, 16> counting{};
  for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<uint8_t>(i * 17);
  // Byte 6 keeps its low four bits under the version digit, so 0x66 becomes 46; byte 8 keeps its
  // low six under the bits 10, so 0x88 stays 88.
  EXPECT_EQ(kibo::ident::uuid_v4_text(counting), "00112233-4455-4677-8899-aabbccddeeff");
  EXPECT_EQ(kibo::ident::uuid_v4_text({}), "00000000-0000-4000-8000-000000000000");
}

TEST(IdentUuid, TheCallerNamesTheLetterCase) {
  std::array<uint8_t, 16> counting{};
  for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<uint8_t>(i * 17);
  EXPECT_EQ(kibo::ident::uuid_v4_text(counting, kibo::ident::UuidCase::Upper),
            "00112233-4455-4677-8899-AABBCCDDEEFF");
  for (auto letters : {kibo::ident::UuidCase::Lower, kibo::ident::UuidCase::Upper}) {
    auto a = kibo::ident::random_uuid_v4(letters);
    auto b = kibo::ident::random_uuid_v4(letters);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(*a, *b);
    // 32 hex digits and four dashes make 36. The size is asserted first because indexes 14
    // (version) and 19 (variant) are read next.
    ASSERT_EQ(a->size(), 36u);
    EXPECT_EQ((*a)[14], '4');
    EXPECT_NE(std::string("89abAB").find((*a)[19]), std::string::npos) << *a;
    for (char c : *a) {
      const bool wrong_case = letters == kibo::ident::UuidCase::Lower ? (c >= 'A' && c <= 'F')
                                                                      : (c >= 'a' && c <= 'f');
      EXPECT_FALSE(wrong_case) << *a;
    }
  }
}
