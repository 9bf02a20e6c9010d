#include "capsules/serial.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "base/base64.h"
#include "base/json.h"
#include "tests/support/sealer_support.h"

namespace kibo::capsules {
namespace {

using testing::SealCase;
using testing::seal_with_node;

const std::string kMasterHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kOtherMasterHex =
    "ff0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

MasterKey master_from_hex(const std::string& hex_text) {
  auto bytes = hex::decode(hex_text);
  EXPECT_TRUE(bytes.ok() && bytes->size() == 32);
  return MasterKey(std::span<const uint8_t, 32>(bytes->data(), 32));
}

// Capsules sealed once for the whole suite: index names what each is for.
enum Sealed : size_t {
  kPlain,
  kFractionalTimestamp,
  kMaxCiphertext,
  kOverMaxCiphertext,
  kNotUtf8,
  kLongUserId,
  kCount,
};

class CapsuleFormat : public ::testing::Test {
 protected:
  // Runs in the first case's SetUp, not in SetUpTestSuite: a sealer failure there would turn
  // every case into a skip instead of a failure.
  static void seal_once() {
    if (sealed_ != nullptr) return;
    std::vector<SealCase> cases(kCount);
    for (SealCase& c : cases) {
      c.master_key_hex = kMasterHex;
      c.plaintext = "sk-test-\u00e9-key";
    }
    cases[kFractionalTimestamp].timestamp = 1.9;
    cases[kMaxCiphertext].plaintext = std::string(65'536, 'a');
    cases[kOverMaxCiphertext].plaintext = std::string(65'537, 'a');
    cases[kNotUtf8].plaintext_hex = "41ff42";
    cases[kLongUserId].user_id = std::string(256, 'u');
    sealed_ = new std::vector<std::string>(seal_with_node(cases));
  }
  static void TearDownTestSuite() {
    delete sealed_;
    sealed_ = nullptr;
  }

  void SetUp() override {
    seal_once();
    ASSERT_EQ(sealed_->size(), kCount) << "the Node sealer did not run";
  }

  static const std::string& sealed(Sealed which) { return (*sealed_)[which]; }
  static std::vector<std::string>* sealed_;
};
std::vector<std::string>* CapsuleFormat::sealed_ = nullptr;

TEST_F(CapsuleFormat, OpensWhatTheIndependentSealerSealed) {
  const MasterKey master = master_from_hex(kMasterHex);
  auto opened = open_capsule_with_context(master, sealed(kPlain));
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  EXPECT_EQ(opened->text, "sk-test-\u00e9-key");
  EXPECT_EQ(opened->context.provider, "openai");
  EXPECT_EQ(opened->context.user_id, "owner-1");
  EXPECT_EQ(opened->context.session_id, "session-7");
  EXPECT_EQ(opened->context.network_context, NetworkContext::CLOUD);
  EXPECT_EQ(opened->context.path_hint, 1765800000);

  auto plain = open_capsule(master, sealed(kPlain));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, "sk-test-\u00e9-key");

  // Ciphertext of exactly the maximum size, a 256-byte user id and a timestamp whose fraction
  // is dropped all open.
  auto big = open_capsule(master, sealed(kMaxCiphertext));
  ASSERT_TRUE(big.ok()) << big.error().text;
  EXPECT_EQ(big->size(), 65'536u);
  EXPECT_TRUE(open_capsule(master, sealed(kLongUserId)).ok());
  auto fractional = open_capsule_with_context(master, sealed(kFractionalTimestamp));
  ASSERT_TRUE(fractional.ok()) << fractional.error().text;
  EXPECT_EQ(fractional->context.path_hint, 1);
}

TEST_F(CapsuleFormat, MemberOrderAndUnknownMembersDoNotMatter) {
  auto doc = json::parse(sealed(kPlain));
  ASSERT_TRUE(doc.ok());
  json::Object reordered;
  const auto& members = doc->as_object().members();
  for (auto it = members.rbegin(); it != members.rend(); ++it) reordered.push_back(it->first, it->second);
  reordered.push_back("extra", json::Value(json::Array{1, "x"}));
  json::Object ctx = reordered.find("ctx")->as_object();
  ctx.push_back("note", "ignored");
  reordered.set("ctx", json::Value(std::move(ctx)));
  auto opened = open_capsule(master_from_hex(kMasterHex), json::write(json::Value(reordered)));
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  EXPECT_EQ(*opened, "sk-test-\u00e9-key");
}

// One row per way a capsule is refused: how the sealed text is changed, and what comes back.
struct Refusal {
  std::string what;
  std::function<std::string(const std::string&)> change;
  CapsuleOpenError::Kind kind;
  std::string text;  // exact text, or a prefix when it ends with "..."
};

std::string with_member(const std::string& text, const std::vector<std::string>& path,
                        json::Value value) {
  auto doc = json::parse(text);
  EXPECT_TRUE(doc.ok());
  json::Value* at = &*doc;
  for (size_t i = 0; i + 1 < path.size(); ++i) at = at->as_object().find(path[i]);
  at->as_object().set(path.back(), std::move(value));
  return json::write(*doc);
}

std::string without_member(const std::string& text, const std::string& key) {
  auto doc = json::parse(text);
  EXPECT_TRUE(doc.ok());
  doc->as_object().erase(key);
  return json::write(*doc);
}

// The member's base64 decoded, changed by `edit`, and encoded again.
std::string with_bytes(const std::string& text, const std::string& key,
                       const std::function<void(std::vector<uint8_t>&)>& edit) {
  auto doc = json::parse(text);
  EXPECT_TRUE(doc.ok());
  auto bytes = base64::decode(doc->find(key)->as_string());
  EXPECT_TRUE(bytes.ok());
  edit(*bytes);
  doc->as_object().set(key, base64::encode(*bytes));
  return json::write(*doc);
}

void flip_first(std::vector<uint8_t>& b) { b[0] ^= 0x01; }

TEST_F(CapsuleFormat, RefusesEveryKindOfBadCapsule) {
  using K = CapsuleOpenError::Kind;
  const std::string auth =
      "Capsule authentication failed \u2014 classification tier mismatch or tampering detected";
  const std::vector<Refusal> rows = {
      {"not JSON", [](const std::string&) { return std::string("capsule"); }, K::Malformed,
       "expected value at line 1 column 1"},
      {"an array", [](const std::string&) { return std::string("[1]"); }, K::Malformed,
       "invalid type: sequence, expected struct CapsuleSerializedV2AtRest..."},
      {"missing ss", [](const std::string& s) { return without_member(s, "ss"); }, K::Malformed,
       "missing field `ss`..."},
      {"ss twice",
       [](const std::string& s) { return s.substr(0, s.size() - 1) + R"(,"ss":"AAAAAAAAAAAAAAAAAAAAAA=="})"; },
       K::Malformed, "duplicate field `ss`..."},
      {"v as text", [](const std::string& s) { return with_member(s, {"v"}, "2"); }, K::Malformed,
       "invalid type: string \"2\", expected u8..."},
      {"v over 255", [](const std::string& s) { return with_member(s, {"v"}, 256); }, K::Malformed,
       "invalid value: integer `256`, expected u8..."},
      {"ctx as text", [](const std::string& s) { return with_member(s, {"ctx"}, "x"); }, K::Malformed,
       "invalid type: string \"x\", expected struct SecurityContextDto..."},
      {"timestamp as text", [](const std::string& s) { return with_member(s, {"ctx", "timestamp"}, "5"); },
       K::Malformed, "invalid type: string \"5\", expected f64..."},
      {"wrong kind", [](const std::string& s) { return with_member(s, {"kind"}, "v2_at_rest "); },
       K::Refused, "InvalidStructure"},
      {"version 3", [](const std::string& s) { return with_member(s, {"v"}, 3); }, K::Refused,
       "UnsupportedVersion(3)"},
      {"ct not base64", [](const std::string& s) { return with_member(s, {"ct"}, "@@@@"); }, K::Refused,
       "InvalidStructure"},
      {"ss without padding",
       [](const std::string& s) {
         auto doc = json::parse(s);
         std::string ss = doc->find("ss")->as_string();
         while (!ss.empty() && ss.back() == '=') ss.pop_back();
         return with_member(s, {"ss"}, ss);
       },
       K::Refused, "InvalidStructure"},
      {"n of 11 bytes", [](const std::string& s) { return with_bytes(s, "n", [](auto& b) { b.pop_back(); }); },
       K::Refused, "InvalidStructure"},
      {"t of 17 bytes", [](const std::string& s) { return with_bytes(s, "t", [](auto& b) { b.push_back(0); }); },
       K::Refused, "InvalidStructure"},
      {"ss of 15 bytes", [](const std::string& s) { return with_bytes(s, "ss", [](auto& b) { b.pop_back(); }); },
       K::Refused, "InvalidStructure"},
      {"userId of 257 bytes",
       [](const std::string& s) { return with_member(s, {"ctx", "userId"}, std::string(257, 'u')); },
       K::Refused, "InvalidCtxField"},
      {"empty sessionId", [](const std::string& s) { return with_member(s, {"ctx", "sessionId"}, ""); },
       K::Refused, "InvalidCtxField"},
      {"lower-case classification",
       [](const std::string& s) { return with_member(s, {"ctx", "classification"}, "cloud"); }, K::Refused,
       "InvalidCtxField"},
      {"timestamp 0.5", [](const std::string& s) { return with_member(s, {"ctx", "timestamp"}, 0.5); },
       K::Refused, "InvalidCtxField"},
      {"timestamp 0", [](const std::string& s) { return with_member(s, {"ctx", "timestamp"}, 0); },
       K::Refused, "InvalidCtxField"},
      {"negative timestamp", [](const std::string& s) { return with_member(s, {"ctx", "timestamp"}, -5); },
       K::Refused, "InvalidCtxField"},
      {"spid of 65,536 bytes",
       [](const std::string& s) { return with_member(s, {"spid"}, std::string(65'536, 's')); }, K::Refused,
       "Invalid capsule structure"},
      {"changed ss", [](const std::string& s) { return with_bytes(s, "ss", flip_first); }, K::Refused, auth},
      {"changed nonce", [](const std::string& s) { return with_bytes(s, "n", flip_first); }, K::Refused, auth},
      {"changed tag", [](const std::string& s) { return with_bytes(s, "t", flip_first); }, K::Refused, auth},
      {"changed ciphertext", [](const std::string& s) { return with_bytes(s, "ct", flip_first); }, K::Refused,
       auth},
      {"changed spid", [](const std::string& s) { return with_member(s, {"spid"}, "profile-other"); },
       K::Refused, auth},
      {"changed provider", [](const std::string& s) { return with_member(s, {"ctx", "provider"}, "anthropic"); },
       K::Refused, auth},
      {"changed userId", [](const std::string& s) { return with_member(s, {"ctx", "userId"}, "owner-2"); },
       K::Refused, auth},
      {"changed sessionId", [](const std::string& s) { return with_member(s, {"ctx", "sessionId"}, "s-8"); },
       K::Refused, auth},
      {"changed classification",
       [](const std::string& s) { return with_member(s, {"ctx", "classification"}, "LAN"); }, K::Refused, auth},
      {"changed timestamp",
       [](const std::string& s) { return with_member(s, {"ctx", "timestamp"}, 1765800001); }, K::Refused, auth},
  };
  const MasterKey master = master_from_hex(kMasterHex);
  for (const Refusal& row : rows) {
    SCOPED_TRACE(row.what);
    auto r = open_capsule(master, row.change(sealed(kPlain)));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, row.kind);
    if (row.text.ends_with("...")) {
      EXPECT_TRUE(r.error().text.starts_with(row.text.substr(0, row.text.size() - 3))) << r.error().text;
    } else {
      EXPECT_EQ(r.error().text, row.text);
    }
  }

  // The same capsule under another master key, a ciphertext one byte over the limit, and
  // sealed bytes that are not UTF-8.
  auto other = open_capsule(master_from_hex(kOtherMasterHex), sealed(kPlain));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().text, auth);
  auto over = open_capsule(master, sealed(kOverMaxCiphertext));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text, "InvalidStructure");
  auto binary = open_capsule(master, sealed(kNotUtf8));
  ASSERT_FALSE(binary.ok());
  EXPECT_EQ(binary.error().kind, K::NotText);
  EXPECT_EQ(binary.error().text, "invalid utf-8 sequence of 1 bytes from index 1");
}

TEST_F(CapsuleFormat, FractionOfTheTimestampIsNotBound) {
  // Only the whole seconds enter the key and the additional data.
  const std::string changed = with_member(sealed(kFractionalTimestamp), {"ctx", "timestamp"}, 1.2);
  EXPECT_TRUE(open_capsule(master_from_hex(kMasterHex), changed).ok());
}

TEST_F(CapsuleFormat, OneOpenerRefusesANonceItAcceptedBefore) {
  const time::SystemClock clock;
  CapsuleOpener opener(master_from_hex(kMasterHex), clock);
  ASSERT_TRUE(opener.open(sealed(kPlain)).ok());
  auto again = opener.open(sealed(kPlain));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, CapsuleOpenError::Kind::Refused);
  EXPECT_EQ(again.error().text, "nonce reuse detected");
  // Each open_capsule call has an opener of its own.
  EXPECT_TRUE(open_capsule(master_from_hex(kMasterHex), sealed(kPlain)).ok());
  EXPECT_TRUE(open_capsule(master_from_hex(kMasterHex), sealed(kPlain)).ok());
}

TEST(CapsuleError, DisplayAndDebugTexts) {
  using K = CapsuleError::Kind;
  CapsuleError stale = CapsuleError::of(K::StaleTimestamp);
  stale.drift_secs = 400;
  stale.max_drift = 300;
  CapsuleError version = CapsuleError::of(K::VersionNotAllowed);
  version.version = 7;
  CapsuleError payload = CapsuleError::of(K::PayloadTooLarge);
  payload.count = 65536;
  CapsuleError schema = CapsuleError::of(K::Schema);
  schema.text = "bad \"x\"";
  struct Row {
    CapsuleError error;
    std::string display;
    std::string debug;
  };
  const std::vector<Row> rows = {
      {stale, "Capsule timestamp outside allowed drift (drift 400s, max 300s)",
       "StaleTimestamp { drift_secs: 400, max_drift: 300 }"},
      {version, "capsule protocol version not allowed: 7", "VersionNotAllowed { version: 7 }"},
      {payload, "Payload exceeds maximum 65536 bytes", "PayloadTooLarge(65536)"},
      {schema, "Xul capsule schema error: bad \"x\"", "Schema(\"bad \\\"x\\\"\")"},
      {CapsuleError::of(K::InvalidNetworkContext), "invalid network context (path_hint must be non-zero)",
       "InvalidNetworkContext"},
      {CapsuleError::of(K::MasterKeyLen), "Master key must be 32 bytes", "MasterKeyLen"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.error.display(), row.display);
    EXPECT_EQ(row.error.debug(), row.debug);
  }
}

TEST(SecurityContext, BoundsOfEachField) {
  EXPECT_TRUE(security_context("u", "p", "LOCAL", "s", 1.0).ok());
  EXPECT_EQ(security_context("u", "p", "LAN", "s", 2.9)->path_hint, 2);
  EXPECT_EQ(security_context("u", "p", "CLOUD", "s", 1e30)->path_hint, INT64_MAX);
  for (double bad : {0.999, -0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity()}) {
    auto r = security_context("u", "p", "LOCAL", "s", bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().kind, CapsuleError::Kind::InvalidCtxField);
  }
  EXPECT_FALSE(security_context("", "p", "LOCAL", "s", 5).ok());
  EXPECT_FALSE(security_context("u", std::string(257, 'p'), "LOCAL", "s", 5).ok());
  EXPECT_FALSE(security_context("u", "p", "Local", "s", 5).ok());
}

}  // namespace
}  // namespace kibo::capsules
