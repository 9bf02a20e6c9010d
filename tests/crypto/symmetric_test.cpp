// AES-256-GCM, HKDF-SHA256, HMAC-SHA256 and X25519: Wycheproof tables plus the RFC vectors.
#include <gtest/gtest.h>

#include "crypto/aes_gcm.h"
#include "crypto/hkdf.h"
#include "crypto/hmac.h"
#include "crypto/x25519.h"
#include "test_support.h"

namespace kibo::crypto {
namespace {

using testing::hex_of;
using testing::array_at;
using testing::count_at;
using testing::read_vectors;
using testing::str;
using testing::unhex;

// Labels a failure with the vector's own number and comment, so that it can be found in the file.
std::string tc(const json::Value& t) {
  return "tcId " + std::to_string(count_at(t, "tcId")) + " " + str(t, "comment");
}

// Every case of the file: AES-256 keys with nonces of 1 to 128 bytes run both ways; empty and
// longer nonces must be refused rather than silently used. Other key sizes do not fit the type.
TEST(AesGcm, WycheproofTable) {
  const std::optional<json::Value> doc = read_vectors("wycheproof/aes_gcm_test.json");
  ASSERT_TRUE(doc.has_value());
  // One counter takes in each case read and must equal the file's own total; the other takes in
  // those that reach the cipher, so that a table skipped almost whole cannot pass.
  size_t seen = 0, run = 0;
  for (const json::Value& group : array_at(*doc, "testGroups")) {
    for (const json::Value& t : array_at(group, "tests")) {
      ++seen;
      SCOPED_TRACE(tc(t));
      auto key_bytes = unhex(str(t, "key"));
      auto iv = unhex(str(t, "iv"));
      auto aad = unhex(str(t, "aad"));
      auto msg = unhex(str(t, "msg"));
      auto sealed = unhex(str(t, "ct"));
      auto tag = unhex(str(t, "tag"));
      // The file lists ciphertext and tag apart, while sealing returns and opening expects them
      // joined, tag last.
      sealed.insert(sealed.end(), tag.begin(), tag.end());
      bool valid = str(t, "result") == "valid";
      // This test must come before the span below, whose fixed size of 32 is a precondition that
      // the bytes have to meet.
      if (key_bytes.size() != 32) continue;  // not an AES-256 key: the type cannot hold it
      AesGcmKey key(std::span<const uint8_t, 32>(key_bytes.data(), 32));
      auto opened = aes_256_gcm_open(key, iv, aad, sealed);
      // Both directions must refuse such a nonce, whatever result the vector lists, so this branch
      // comes before the one on validity.
      if (iv.empty() || iv.size() > kAesGcmMaxNonceSize) {
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error().kind, CryptoError::Kind::InvalidLength);
        EXPECT_FALSE(aes_256_gcm_seal(key, iv, aad, msg).ok());
        continue;
      }
      ++run;
      if (valid) {
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        EXPECT_EQ(hex_of(opened->view()), hex_of(msg));
        // GCM has no randomness of its own: the same key, nonce, extra data and text give the same
        // bytes, so sealing can be compared exactly.
        auto resealed = aes_256_gcm_seal(key, iv, aad, msg);
        ASSERT_TRUE(resealed.ok());
        EXPECT_EQ(hex_of(*resealed), hex_of(sealed));
      } else {
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error().kind, CryptoError::Kind::AuthenticationFailed);
      }
    }
  }
  EXPECT_EQ(seen, count_at(*doc, "numberOfTests"));
  EXPECT_GT(run, 100u);
}

TEST(AesGcm, ChangedByteAnywhereFailsAuthentication) {
  auto key_bytes = unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  AesGcmKey key(std::span<const uint8_t, 32>(key_bytes.data(), 32));
  auto nonce = unhex("cafebabefacedbaddecaf888");
  std::vector<uint8_t> aad = {1, 2, 3};
  std::vector<uint8_t> text = {'s', 'e', 'c', 'r', 'e', 't'};
  auto sealed = aes_256_gcm_seal(key, nonce, aad, text);
  ASSERT_TRUE(sealed.ok());
  // Six bytes of text and a 16-byte tag make 22 positions, so the loop damages the ciphertext and
  // the tag alike.
  for (size_t i = 0; i < sealed->size(); ++i) {
    auto changed = *sealed;
    changed[i] ^= 1;
    auto opened = aes_256_gcm_open(key, nonce, aad, changed);
    ASSERT_FALSE(opened.ok()) << "byte " << i;
    EXPECT_EQ(opened.error().message(), "authentication failed");
  }
  // The extra data is not part of the sealed bytes, yet a change in it must break the tag too.
  EXPECT_FALSE(aes_256_gcm_open(key, nonce, std::vector<uint8_t>{1, 2, 4}, *sealed).ok());
  // Fifteen bytes cannot hold the 16-byte tag. This function calls that an invalid length, while
  // the keyed cipher tested further down reports failed authentication.
  EXPECT_EQ(aes_256_gcm_open(key, nonce, aad, std::vector<uint8_t>(15)).error().kind,
            CryptoError::Kind::InvalidLength);
}

// The keyed cipher against the same vectors (12-byte nonces): each cipher is used for several
// calls, so a state left behind by one call (a failed tag included) would show in the next.
TEST(AesGcm, KeyedCipherWycheproofTableWithReuse) {
  const std::optional<json::Value> doc = read_vectors("wycheproof/aes_gcm_test.json");
  ASSERT_TRUE(doc.has_value());
  size_t run = 0;
  for (const json::Value& group : array_at(*doc, "testGroups")) {
    for (const json::Value& t : array_at(group, "tests")) {
      SCOPED_TRACE(tc(t));
      auto key_bytes = unhex(str(t, "key"));
      auto iv = unhex(str(t, "iv"));
      // The keyed cipher takes its nonce as a span of exactly 12 bytes, so cases with another
      // nonce size are left out along with the other key sizes.
      if (key_bytes.size() != 32 || iv.size() != kAesGcmNonceSize) continue;
      ++run;
      auto aad = unhex(str(t, "aad"));
      auto msg = unhex(str(t, "msg"));
      auto sealed = unhex(str(t, "ct"));
      auto tag = unhex(str(t, "tag"));
      sealed.insert(sealed.end(), tag.begin(), tag.end());
      const bool valid = str(t, "result") == "valid";
      AesGcmKey key(std::span<const uint8_t, 32>(key_bytes.data(), 32));
      auto opener = AesGcmCipher::create(key, AesGcmCipher::Direction::Open);
      auto sealer = AesGcmCipher::create(key, AesGcmCipher::Direction::Seal);
      ASSERT_TRUE(opener.ok() && sealer.ok());
      const std::span<const uint8_t, 12> nonce(iv.data(), 12);
      // The wrong tag is tried first on purpose: the proper open that follows uses the same cipher
      // and must still succeed. Invalid cases skip this step, since flipping the bit could undo
      // the very change that makes the vector invalid.
      if (valid) {
        std::vector<uint8_t> wrong = sealed;
        wrong.back() ^= 0x80;
        EXPECT_FALSE(opener->open(nonce, aad, wrong).ok());
      }
      auto opened = opener->open(nonce, aad, sealed);
      EXPECT_EQ(opened.ok(), valid);
      if (!valid) {
        EXPECT_EQ(opened.error().kind, CryptoError::Kind::AuthenticationFailed);
        continue;
      }
      EXPECT_EQ(hex_of(opened->view()), hex_of(msg));
      // Sealing twice with one cipher must give the same bytes both times, so the first call may
      // leave nothing behind that affects the second.
      for (int again = 0; again < 2; ++again) {
        auto resealed = sealer->seal(nonce, aad, msg);
        ASSERT_TRUE(resealed.ok());
        EXPECT_EQ(hex_of(*resealed), hex_of(sealed));
      }
      EXPECT_FALSE(sealer->open(nonce, aad, sealed).ok());  // one direction per cipher
    }
  }
  EXPECT_GT(run, 30u);
}

// Lengths 0, 1 and 15 are all below the 16-byte tag. One cipher serves the three calls, so a
// refusal must also leave it able to answer the next one in the same way.
TEST(AesGcm, KeyedCipherTreatsATextShorterThanItsTagAsUnauthentic) {
  AesGcmKey key;
  auto opener = AesGcmCipher::create(key, AesGcmCipher::Direction::Open);
  ASSERT_TRUE(opener.ok());
  const std::array<uint8_t, 12> nonce{};
  for (size_t n : {0, 1, 15}) {
    auto opened = opener->open(nonce, {}, std::vector<uint8_t>(n));
    ASSERT_FALSE(opened.ok()) << n;
    EXPECT_EQ(opened.error().kind, CryptoError::Kind::AuthenticationFailed) << n;
  }
}

TEST(Hkdf, WycheproofTable) {
  const std::optional<json::Value> doc = read_vectors("wycheproof/hkdf_sha256_test.json");
  ASSERT_TRUE(doc.has_value());
  size_t seen = 0;
  for (const json::Value& group : array_at(*doc, "testGroups")) {
    for (const json::Value& t : array_at(group, "tests")) {
      ++seen;
      SCOPED_TRACE(tc(t));
      size_t size = count_at(t, "size");
      auto okm = hkdf_sha256(unhex(str(t, "ikm")), unhex(str(t, "salt")), unhex(str(t, "info")), size);
      // A case not marked valid must fail because of its output size, the one reason for refusal
      // that this test accepts.
      if (str(t, "result") == "valid") {
        ASSERT_TRUE(okm.ok()) << okm.error().message();
        EXPECT_EQ(hex_of(okm->view()), str(t, "okm"));
      } else {
        ASSERT_FALSE(okm.ok());
        EXPECT_EQ(okm.error().kind, CryptoError::Kind::InvalidLength);
      }
    }
  }
  // The counter rises before the case is checked, so a vector file with groups lost or cut short
  // does not pass unnoticed.
  EXPECT_EQ(seen, count_at(*doc, "numberOfTests"));
}

// RFC 5869 appendix A, test cases 1 to 3.
TEST(Hkdf, Rfc5869Vectors) {
  struct Case {
    const char *ikm, *salt, *info;
    size_t length;
    const char* okm;
  };
  // Output is made in 32-byte blocks: 42 bytes need two of them and 82 need three, with the last
  // one cut. The third case runs without salt and info.
  const Case cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
       "f0f1f2f3f4f5f6f7f8f9", 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b"
       "2c2d2e2f303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
       "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b"
       "8c8d8e8f909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
       "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadb"
       "dcdddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c6"
       "5e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    auto okm = hkdf_sha256(unhex(c.ikm), unhex(c.salt), unhex(c.info), c.length);
    ASSERT_TRUE(okm.ok());
    EXPECT_EQ(hex_of(okm->view()), c.okm);
  }
  // HKDF numbers its blocks with a single byte, so the limit is 255 * 32 = 8160 bytes. The three
  // calls test zero, the limit itself and one byte above it.
  EXPECT_FALSE(hkdf_sha256(unhex("00"), {}, {}, 0).ok());
  EXPECT_TRUE(hkdf_sha256(unhex("00"), {}, {}, 8160).ok());
  EXPECT_EQ(hkdf_sha256(unhex("00"), {}, {}, 8161).error().message(),
            "invalid length: HKDF-SHA256 output must be 1 to 8160 bytes, asked 8161");
}

TEST(Hmac, WycheproofTable) {
  const std::optional<json::Value> doc = read_vectors("wycheproof/hmac_sha256_test.json");
  ASSERT_TRUE(doc.has_value());
  size_t seen = 0;
  for (const json::Value& group : array_at(*doc, "testGroups")) {
    // The file gives the tag size in bits: 128 means 16 bytes, or 32 hex digits.
    size_t tag_bytes = count_at(group, "tagSize") / 8;
    for (const json::Value& t : array_at(group, "tests")) {
      ++seen;
      SCOPED_TRACE(tc(t));
      auto key = unhex(str(t, "key"));
      auto msg = unhex(str(t, "msg"));
      auto tag = unhex(str(t, "tag"));
      bool valid = str(t, "result") == "valid";
      // The tag is passed at the length the group uses, so verification has to accept a valid
      // shortened tag as well as reject a wrong one.
      EXPECT_EQ(hmac_sha256_verify(key, msg, tag), valid);
      if (valid) {
        // The function returns the full 32-byte MAC, and a shorter tag is its leading part, so
        // just that many digits are compared.
        EXPECT_EQ(hex_of(hmac_sha256(key, msg)).substr(0, tag_bytes * 2), str(t, "tag"));
      }
    }
  }
  EXPECT_EQ(seen, count_at(*doc, "numberOfTests"));
}

// RFC 4231 test cases 1, 2, 4, 6 and 7 (HMAC-SHA-256).
TEST(Hmac, Rfc4231Vectors) {
  struct Case {
    std::string key_hex, data_hex;
    const char* mac;
  };
  // 262 hex digits give 131 bytes of 0xaa. That is longer than SHA-256's 64-byte block, so HMAC
  // must hash the key before using it.
  std::string key131(131 * 2, 'a');
  const Case cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", hex::encode(std::string_view("Hi There")),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {hex::encode(std::string_view("Jefe")),
       hex::encode(std::string_view("what do ya want for nothing?")),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"0102030405060708090a0b0c0d0e0f10111213141516171819", std::string(100, 'c') + "cd",
       ""},  // filled below
      {key131, hex::encode(std::string_view("Test Using Larger Than Block-Size Key - Hash Key First")),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {key131,
       hex::encode(std::string_view(
           "This is a test using a larger than block-size key and a larger than block-size data. "
           "The key needs to be hashed before being used by the HMAC algorithm.")),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) {
    // Data and expected value are copied out of the constant table so that the one case completed
    // in the loop can replace both.
    std::string data_hex = c.data_hex;
    const char* expected = c.mac;
    if (std::string(expected).empty()) {  // test case 4: 50 bytes of 0xcd
      data_hex.clear();
      for (int i = 0; i < 50; ++i) data_hex += "cd";
      expected = "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b";
    }
    EXPECT_EQ(hex_of(hmac_sha256(unhex(c.key_hex), unhex(data_hex))), expected);
  }
}

// Wycheproof's acceptable cases are small-order or non-canonical peer keys: they must either
// give the listed secret or be refused as an all-zero result, never another value.
TEST(X25519, WycheproofTable) {
  const std::optional<json::Value> doc = read_vectors("wycheproof/x25519_test.json");
  ASSERT_TRUE(doc.has_value());
  size_t seen = 0;
  for (const json::Value& group : array_at(*doc, "testGroups")) {
    for (const json::Value& t : array_at(group, "tests")) {
      ++seen;
      SCOPED_TRACE(tc(t));
      auto priv_bytes = unhex(str(t, "private"));
      auto pub_bytes = unhex(str(t, "public"));
      // Both sizes are checked before use: the private key goes into a span of exactly 32 bytes,
      // and the public key is copied into an array without a bounds check.
      ASSERT_EQ(priv_bytes.size(), 32u);
      ASSERT_EQ(pub_bytes.size(), 32u);
      X25519PrivateKey priv(std::span<const uint8_t, 32>(priv_bytes.data(), 32));
      X25519PublicKey pub{};
      std::copy(pub_bytes.begin(), pub_bytes.end(), pub.begin());
      auto shared = x25519(priv, pub);
      const std::string& expected = str(t, "shared");
      // 64 zero digits are 32 zero bytes. This is tested before the listed result, because a zero
      // secret must be refused even where the file does not call the case invalid.
      bool zero = expected == std::string(64, '0');
      if (zero) {
        ASSERT_FALSE(shared.ok());
        EXPECT_EQ(shared.error().kind, CryptoError::Kind::ZeroSharedSecret);
      } else if (str(t, "result") == "valid") {
        ASSERT_TRUE(shared.ok()) << shared.error().message();
        EXPECT_EQ(hex_of(shared->view()), expected);
      } else if (shared.ok()) {
        EXPECT_EQ(hex_of(shared->view()), expected);
      }
    }
  }
  EXPECT_EQ(seen, count_at(*doc, "numberOfTests"));
}

// RFC 7748 section 5.2 (the two single-step vectors) and section 6.1 (Alice and Bob).
TEST(X25519, Rfc7748Vectors) {
  // Takes scalar and u coordinate as hex and returns the shared secret as hex, or an empty string
  // after recording a failure.
  auto run = [](const char* scalar, const char* u) {
    auto s = unhex(scalar);
    auto p = unhex(u);
    X25519PrivateKey priv(std::span<const uint8_t, 32>(s.data(), 32));
    X25519PublicKey pub{};
    std::copy(p.begin(), p.end(), pub.begin());
    auto shared = x25519(priv, pub);
    EXPECT_TRUE(shared.ok());
    return shared.ok() ? hex_of(shared->view()) : std::string();
  };
  // The scalar starts with 0xa5, whose low three bits are not clear, so the listed result appears
  // only if the scalar is clamped before the multiplication.
  EXPECT_EQ(run("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
                "e6dcad28f1175b21a1e7bb964e9fa36807245db1ba4e327d319666a86bdd3fcc"),
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
  // This u coordinate ends in 0x93, with the top bit set. X25519 ignores that bit, so the case
  // fails if it is taken as part of the number.
  EXPECT_EQ(run("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
                "e52e2b49691047769a1e3394e37da934822ab8a627a856c8c0caa7a29a469442"),
            "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957");
  const char* alice = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
  const char* bob = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
  // Derives the public key from the private scalar, so that the exchange below runs on computed
  // keys and not on the listed ones.
  auto public_of = [](const char* scalar) {
    auto s = unhex(scalar);
    X25519PrivateKey priv(std::span<const uint8_t, 32>(s.data(), 32));
    auto pub = x25519_public_key(priv);
    EXPECT_TRUE(pub.ok());
    return pub.ok() ? hex_of(*pub) : std::string();
  };
  std::string alice_pub = public_of(alice);
  std::string bob_pub = public_of(bob);
  EXPECT_EQ(alice_pub, "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(bob_pub, "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side combines its own private scalar with the other's computed public key, and both must
  // reach the same secret.
  EXPECT_EQ(run(alice, bob_pub.c_str()), shared);
  EXPECT_EQ(run(bob, alice_pub.c_str()), shared);
}

}  // namespace
}  // namespace kibo::crypto
