/*
 * Checks BLAKE3, SHA-256, a 32-byte equality test and lowercase hex output against fixed answers.
 * The BLAKE3 cases come from a JSON vector file that gives an input length instead of the input,
 * so the bytes are rebuilt here; the other tests carry their data in the code.
 */
#include "crypto/hash.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace kibo::crypto {
namespace {

using testing::hex_of;
using testing::array_at;
using testing::count_at;
using testing::read_vectors;
using testing::str;

// The pattern counts 0 to 250 and starts again, so byte 251 is 0 and byte 1024 is 20. As 251 is
// odd, the pattern does not line up with BLAKE3's 1024-byte chunks, and mixing up two neighbouring
// chunks changes the hash.
std::vector<uint8_t> blake3_input(size_t len) {
  std::vector<uint8_t> input(len);
  for (size_t i = 0; i < len; ++i) input[i] = static_cast<uint8_t>(i % 251);
  return input;
}

// The official vectors: every input length, all three modes, full extended output and the
// 32-byte default that must be its prefix.
TEST(Blake3, OfficialVectorsAllModesWithExtendedOutput) {
  const std::optional<json::Value> doc = read_vectors("blake3/test_vectors.json");
  ASSERT_TRUE(doc.has_value());
  const std::string& key_text = str(*doc, "key");
  const std::string& context = str(*doc, "context_string");
  // Must hold before the copy below, which would run past the 32-byte array on a longer key.
  ASSERT_EQ(key_text.size(), 32u);
  Bytes32 key{};
  std::copy(key_text.begin(), key_text.end(), key.begin());
  const json::Array& cases = array_at(*doc, "cases");
  ASSERT_EQ(cases.size(), 35u);
  for (const json::Value& c : cases) {
    size_t len = count_at(c, "input_len");
    SCOPED_TRACE("input_len " + std::to_string(len));
    auto input = blake3_input(len);
    const std::string& hash = str(c, "hash");
    const std::string& keyed = str(c, "keyed_hash");
    const std::string& derive = str(c, "derive_key");
    // Two hex digits stand for one byte; the 32-byte default is therefore the first 64 digits.
    size_t out_len = hash.size() / 2;
    EXPECT_EQ(hex_of(blake3_xof(input, out_len)), hash);
    EXPECT_EQ(digest_hex(blake3(input)), hash.substr(0, 64));
    EXPECT_EQ(hex_of(blake3_keyed_xof(key, input, keyed.size() / 2)), keyed);
    EXPECT_EQ(digest_hex(blake3_keyed(key, input)), keyed.substr(0, 64));
    EXPECT_EQ(hex_of(blake3_derive_key_xof(context, input, derive.size() / 2)), derive);
    EXPECT_EQ(digest_hex(blake3_derive_key(context, input)), derive.substr(0, 64));
  }
}

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string input;
    const char* digest;
  };
  // The 56-byte text leaves no room for padding and length in its 64-byte block, so a second block
  // is needed.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) EXPECT_EQ(digest_hex(sha256(c.input)), c.digest);
}

TEST(ConstantTimeEq32, EveryBytePositionCounts) {
  Bytes32 a{};
  for (size_t i = 0; i < 32; ++i) a[i] = static_cast<uint8_t>(i * 7 + 1);
  EXPECT_TRUE(constant_time_eq_32(a, a));
  for (size_t i = 0; i < 32; ++i) {
    Bytes32 b = a;
    // One flipped bit in one byte must be enough to make the arrays unequal.
    b[i] ^= 0x80;
    EXPECT_FALSE(constant_time_eq_32(a, b)) << "byte " << i;
  }
}

TEST(HexLower, TwoLowercaseDigitsPerByte) {
  const uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex_lower(bytes), "000fa0ff");
}

}  // namespace
}  // namespace kibo::crypto
