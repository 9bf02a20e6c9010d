#include "crypto/ed25519.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "test_support.h"

namespace kibo::crypto {
namespace {

using testing::array_at;
using testing::count_at;
using testing::member_at;
using testing::read_vectors;
using testing::str;
using testing::unhex;

// Every Wycheproof case, valid and invalid, through the same path a receipt takes: the
// public key check first, then RFC 8032 verification.
TEST(Ed25519, WycheproofVerifyTable) {
  const std::optional<json::Value> doc = read_vectors("wycheproof/ed25519_test.json");
  ASSERT_TRUE(doc.has_value());
  size_t seen = 0;
  for (const json::Value& group : array_at(*doc, "testGroups")) {
    auto pk_bytes = unhex(str(member_at(group, "publicKey"), "pk"));
    ASSERT_EQ(pk_bytes.size(), 32u);
    Ed25519PublicKey pk{};
    std::copy(pk_bytes.begin(), pk_bytes.end(), pk.begin());
    bool key_ok = ed25519_check_public_key(pk).ok();
    for (const json::Value& t : array_at(group, "tests")) {
      ++seen;
      auto msg = unhex(str(t, "msg"));
      auto sig_bytes = unhex(str(t, "sig"));
      bool accepted = false;
      if (key_ok && sig_bytes.size() == 64) {
        Ed25519Signature sig{};
        std::copy(sig_bytes.begin(), sig_bytes.end(), sig.begin());
        accepted = ed25519_verify(pk, msg, sig);
      }
      EXPECT_EQ(accepted, str(t, "result") == "valid")
          << "tcId " << count_at(t, "tcId") << " " << str(t, "comment");
    }
  }
  EXPECT_EQ(seen, count_at(*doc, "numberOfTests"));
}

// RFC 8032 section 7.1, tests 1 and 3: the seed gives the public key and the signature.
TEST(Ed25519, Rfc8032SigningVectors) {
  struct Case {
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
       "1cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760"
       "984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const Case& c : cases) {
    auto seed_bytes = unhex(c.seed);
    Ed25519Seed seed(std::span<const uint8_t, 32>(seed_bytes.data(), 32));
    auto pair = Ed25519KeyPair::from_seed(seed);
    ASSERT_TRUE(pair.ok());
    EXPECT_EQ(testing::hex_of(pair->public_key()), c.public_key);
    auto msg = unhex(c.message);
    auto sig = pair->sign(msg);
    ASSERT_TRUE(sig.ok());
    EXPECT_EQ(testing::hex_of(*sig), c.signature);
    EXPECT_TRUE(ed25519_check_public_key(pair->public_key()).ok());
    EXPECT_TRUE(ed25519_verify(pair->public_key(), msg, *sig));
  }
}

// One key pair signs many messages, one after another and from several threads at once, as
// a long-running server does: every signature is the one a fresh pair gives (Ed25519 is
// deterministic), and the empty message gives RFC 8032 test 1.
TEST(Ed25519, KeyPairSignsRepeatedlyAndConcurrently) {
  auto seed_bytes = unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const Ed25519Seed seed(std::span<const uint8_t, 32>(seed_bytes.data(), 32));
  const std::vector<std::vector<uint8_t>> messages = {
      {}, {0xaf, 0x82}, std::vector<uint8_t>(64, 0x5a), std::vector<uint8_t>(1500, 0x01)};
  std::vector<Ed25519Signature> expected;
  for (const auto& m : messages) {
    auto fresh = Ed25519KeyPair::from_seed(seed);
    ASSERT_TRUE(fresh.ok());
    auto sig = fresh->sign(m);
    ASSERT_TRUE(sig.ok());
    expected.push_back(*sig);
  }
  EXPECT_EQ(testing::hex_of(expected[0]),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
            "1cf9b46bd25bf5f0595bbe24655141438e7a100b");

  auto shared = Ed25519KeyPair::from_seed(seed);
  ASSERT_TRUE(shared.ok());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Half the threads sign through a copy: copies share the prepared context.
    threads.emplace_back([&, t, pair = *shared] {
      for (int i = 0; i < 300; ++i) {
        const size_t k = static_cast<size_t>(i + t) % messages.size();
        auto sig = (t % 2 == 0 ? *shared : pair).sign(messages[k]);
        if (!sig.ok() || *sig != expected[k]) wrong.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The eight small-order points and non-canonical encodings are refused; OpenSSL alone would
// take them.
TEST(Ed25519, PublicKeyCheckRefusesWeakAndMalformedPoints) {
  struct Case {
    const char* key;
    const char* reason;  // empty: accepted
  };
  const Case cases[] = {
      // identity, order 2, order 4 (both signs), order 8 (y and p - y, both signs)
      {"0100000000000000000000000000000000000000000000000000000000000000", "point has small order"},
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "point has small order"},
      {"0000000000000000000000000000000000000000000000000000000000000000", "point has small order"},
      {"0000000000000000000000000000000000000000000000000000000000000080", "point has small order"},
      {"26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", "point has small order"},
      {"26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85", "point has small order"},
      {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", "point has small order"},
      {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa", "point has small order"},
      // x = 0 written with the sign bit set ("negative zero")
      {"0100000000000000000000000000000000000000000000000000000000000080",
       "non-canonical point encoding"},
      // y = p + 1 and y = 2^255 - 1: not reduced
      {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "non-canonical point encoding"},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "non-canonical point encoding"},
      // y = 2 has no x on the curve
      {"0200000000000000000000000000000000000000000000000000000000000000", "point is not on the curve"},
      // the RFC 8032 test 1 key and the base point
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", ""},
      {"5866666666666666666666666666666666666666666666666666666666666666", ""},
  };
  for (const Case& c : cases) {
    auto bytes = unhex(c.key);
    Ed25519PublicKey key{};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    auto checked = ed25519_check_public_key(key);
    if (std::string(c.reason).empty()) {
      EXPECT_TRUE(checked.ok()) << c.key << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked.ok()) << c.key;
      EXPECT_EQ(checked.error(), c.reason) << c.key;
    }
  }
}

}  // namespace
}  // namespace kibo::crypto
