/*
 * Pins down the base64 and hex codecs from both sides: known vectors and round trips show what
 * they accept, and exact error strings show what they refuse. Decoders return a result holding
 * either bytes or an error, so the table loops assert which one it is before reading it.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace kibo {
namespace {

// Builds from the iterator range, so a zero byte in the decoded data does not cut the text short.
std::string text_of(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// RFC 4648 section 10.
TEST(Base64, Rfc4648Vectors) {
  struct Case {
    std::string plain, standard, url, hex;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg", "66"},
      {"fo", "Zm8=", "Zm8", "666f"},
      {"foo", "Zm9v", "Zm9v", "666f6f"},
      {"foob", "Zm9vYg==", "Zm9vYg", "666f6f62"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE", "666f6f6261"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "666f6f626172"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64::encode(c.plain), c.standard);
    EXPECT_EQ(base64::encode_url(c.plain), c.url);
    EXPECT_EQ(hex::encode(c.plain), c.hex);
    auto d = base64::decode(c.standard);
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(text_of(*d), c.plain);
    auto u = base64::decode_url(c.url);
    ASSERT_TRUE(u.ok()) << u.error();
    EXPECT_EQ(text_of(*u), c.plain);
    auto h = hex::decode(c.hex);
    ASSERT_TRUE(h.ok()) << h.error();
    EXPECT_EQ(text_of(*h), c.plain);
  }
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoCharacters) {
  // These 24 bits split into the six-bit values 62, 63, 62, 63, the only two values that the
  // alphabets spell differently.
  const std::string bytes("\xfb\xff\xbf", 3);
  EXPECT_EQ(base64::encode(bytes), "+/+/");
  EXPECT_EQ(base64::encode_url(bytes), "-_-_");
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  // As 37 leaves remainder 1 when divided by 3, the lengths 0, 37, 74 up to 222 take in every tail
  // size, and so each padding form.
  for (size_t len = 0; len <= all.size(); len += 37) {
    std::span<const uint8_t> part(all.data(), len);
    EXPECT_EQ(*base64::decode(base64::encode(part)), std::vector<uint8_t>(part.begin(), part.end()));
    EXPECT_EQ(*base64::decode_url(base64::encode_url(part)),
              std::vector<uint8_t>(part.begin(), part.end()));
  }
}

TEST(Base64, StrictDecodersRefuseWithClearErrors) {
  struct Case {
    bool url;
    std::string text;
    std::string error;
  };
  // The expected text also fixes which check wins: "Zm9v\n" is reported for its length of 5, not
  // for the newline. In "Zm9=" the '9' is 61, binary 111101, whose low two bits belong to no byte
  // and must be zero.
  const Case cases[] = {
      {false, "Zg", "invalid base64 length 2"},               // padding is required
      {false, "Zm9", "invalid base64 length 3"},
      {false, "Zg=", "invalid base64 length 3"},
      {false, "Zh==", "non-canonical base64 trailing bits"},  // 'h' leaves bits set
      {false, "Zm9=", "non-canonical base64 trailing bits"},
      {false, "Z===", "invalid base64 padding"},
      {false, "Zg=A", "invalid base64 padding"},
      {false, "====", "invalid base64 padding"},
      {false, "Zm-v", "invalid base64 character '-' at offset 2"},  // URL alphabet
      {false, "Zm9v\n", "invalid base64 length 5"},
      {false, "Zm 9", "invalid base64 character 0x20 at offset 2"},
      {true, "Zg==", "unexpected base64 padding"},
      {true, "Zm+v", "invalid base64 character '+' at offset 2"},
      {true, "Zm9/", "invalid base64 character '/' at offset 3"},
      {true, "Z", "invalid base64 length 1"},
      {true, "Zh", "non-canonical base64 trailing bits"},
  };
  for (const Case& c : cases) {
    auto r = c.url ? base64::decode_url(c.text) : base64::decode(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(Hex, DecodeAcceptsEitherCaseAndRefusesJunk) {
  EXPECT_EQ(text_of(*hex::decode("DEADbeef")), "\xde\xad\xbe\xef");
  EXPECT_EQ(hex::encode(std::string("\xde\xad\xbe\xef")), "deadbeef");
  EXPECT_EQ(hex::decode("abc").error(), "odd hex length 3");
  EXPECT_EQ(hex::decode("0g").error(), "invalid hex character 'g' at offset 1");
  // The length is even, so the character check is reached; a space is shown by its code instead of
  // in quotes.
  EXPECT_EQ(hex::decode(" 0").error(), "invalid hex character 0x20 at offset 0");
}

}  // namespace
}  // namespace kibo
