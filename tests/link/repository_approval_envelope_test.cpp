// The approval envelope and this Mac's publications: the lifetime, identifier and digest rules,
// the strict reader and the writer, the signed bytes, the sealed root, the request check, the
// size bound of a write, the check of an envelope found in a store, and the Mac's request and
// snapshot opened by the phone simulator.
#include <gtest/gtest.h>

#include <limits>

#include "crypto/hash.h"
#include "link/repository_approval.h"
#include "tests/support/approval_support.h"

namespace kibo::link {
namespace {

using testing::approval_pair;
using testing::PairStore;
using testing::run_phone;
using testing::text_of;

// Top of the range for the last two lifetime cases, where an addition that wrapped would turn a
// far future time into a tiny number.
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// Each refusal is paired with the nearest accepted value, so a comparison that slips from < to <=
// fails here. Creation may lie at most 30 s ahead of now, expiry must be later than both now and
// creation, and expiry minus creation may not exceed the given maximum.
TEST(ApprovalLifetime, EdgesOfEachRule) {
  struct Case {
    const char* name;
    // Four integers of one type, filled by position: swapping two of them in a row still compiles
    // and quietly tests something else.
    uint64_t created, expires, now, max;
    bool ok;
  };
  // Times are offsets from the fixed testing::kNow, so the edges don't depend on the clock. The
  // 600 s row spans -1 to +599. In the row with now at kMaxU64 - 10, a wrapping now + 30 would
  // come out as 19 and creation would look far ahead; saturated, it is accepted. In the last row
  // creation and expiry are both kMaxU64, so it falls to the rule that expiry must come after
  // creation.
  const Case cases[] = {
      {"30 s ahead", testing::kNow + 30, testing::kNow + 100, testing::kNow, 600, true},
      {"31 s ahead", testing::kNow + 31, testing::kNow + 100, testing::kNow, 600, false},
      {"expiring now", testing::kNow - 10, testing::kNow, testing::kNow, 600, false},
      {"expiring next second", testing::kNow - 10, testing::kNow + 1, testing::kNow, 600, true},
      {"expiring at creation", testing::kNow + 5, testing::kNow + 5, testing::kNow, 600, false},
      {"expiring before creation", testing::kNow + 5, testing::kNow + 4, testing::kNow, 600, false},
      {"600 s", testing::kNow - 1, testing::kNow + 599, testing::kNow, 600, true},
      {"601 s", testing::kNow - 1, testing::kNow + 600, testing::kNow, 600, false},
      {"90 s", testing::kNow, testing::kNow + 90, testing::kNow, 90, true},
      {"91 s", testing::kNow, testing::kNow + 91, testing::kNow, 90, false},
      // The sum saturates: near the top of the range nothing wraps around to refuse.
      {"now at the top", kMaxU64 - 1, kMaxU64, kMaxU64 - 10, 600, true},
      {"created at the top", kMaxU64, kMaxU64, kMaxU64 - 1, 600, false},
  };
  for (const Case& c : cases) {
    auto r = check_lifetime(c.created, c.expires, c.now, c.max);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    // All the lifetime rules share one text, so a caller can't tell from the message which of them
    // refused. display() puts the refusal prefix in front of the bare message.
    if (!r.ok()) {
      EXPECT_EQ(r.error().message, "expired or invalid lifetime") << c.name;
      EXPECT_EQ(r.error().display(), "repository approval refused: expired or invalid lifetime");
    }
  }
}

// An identifier is 1 to 512 bytes of text without control characters. Spaces, slashes, colons and
// non-ASCII letters are allowed, so code that uses an identifier in a path or a separated list
// can't rely on this check to exclude them.
TEST(ApprovalIdentifiers, LengthAndControlCharactersOnly) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The limit counts bytes, not characters: the last row is 170 + 114 + 3 + 225 = 512 bytes but
  // only 510 characters, as the check mark takes three. The U+0085 literal is split in two because
  // a hex escape runs on through following hex digits and would take in the b.
  const Case cases[] = {
      {std::string(512, 'a'), true},
      {std::string(513, 'a'), false},
      {"", false},
      {"a\tb", false},
      {"a\xc2\x85" "b", false},  // U+0085
      {"a\x7f", false},
      {"a b", true},
      {"a/b", true},
      {"caf\xc3\xa9:1", true},
      {std::string(170, 'x') + std::string(114, ' ') + "\xe2\x9c\x93" + std::string(225, '/'),
       true},  // 512 bytes
  };
  for (const Case& c : cases) EXPECT_EQ(is_safe_record_identifier(c.text), c.ok) << c.text;
}

// The digest names a record by three strings, so two different triples must not hash the same
// text. Quoting and escaping each component is what keeps their borders apart.
TEST(ApprovalDigests, TupleDigestEscapesEachComponent) {
  // The text hashed is the compact JSON array of the three strings.
  EXPECT_EQ(tuple_digest("a", "b", "c"), sha256_hex("[\"a\",\"b\",\"c\"]"));
  // The quote inside the component is hashed in its escaped form, backslash first, and not as the
  // raw character.
  EXPECT_EQ(tuple_digest("a\"", "b", "c"), sha256_hex("[\"a\\\"\",\"b\",\"c\"]"));
  EXPECT_NE(tuple_digest("a\"", "b", "c"), tuple_digest("a", "\"b", "c"));
  // Joined with bare commas both triples would read a,b,c,d and share one digest; the quotes
  // around each component keep them different.
  EXPECT_NE(tuple_digest("a,b", "c", "d"), tuple_digest("a", "b,c", "d"));
  EXPECT_EQ(tuple_digest("\n\x01/\x7f", "", "\xc3\xa9"),
            sha256_hex("[\"\\n\\u0001/\x7f\",\"\",\"\xc3\xa9\"]"));
  // The expectations above call sha256_hex on their right side and would still agree if it were
  // wrong; this literal ties the hash itself to a known value.
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The phone computes the same digests from its own JSON writer.
  const auto out = run_phone({json::Object{{"op", "tuple_digest"}, {"a", "a\""}, {"b", "b"}, {"c", "c"}},
                              json::Object{{"op", "tuple_digest"}, {"a", "x\n\x01"}, {"b", "\xc3\xa9/"},
                                           {"c", "r:0011"}}});
  // Fatal, because the next two lines index into the replies; there is one reply for each
  // operation sent, in the same order.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(text_of(out[0], "digest"), tuple_digest("a\"", "b", "c"));
  EXPECT_EQ(text_of(out[1], "digest"), tuple_digest("x\n\x01", "\xc3\xa9/", "r:0011"));
}

// A fixed envelope for the format and size tests. Its hash, sealed parts and signature are filler,
// so it can be written and read back but proves nothing about keys. bound_request_hash is left
// unset and therefore writes as null.
Envelope sample_envelope() {
  Envelope e;
  e.schema = std::string(kEnvelopeSchema);
  e.kind = std::string(kApprovalRequestSchema);
  // The quotes make the writer and the associated data show their escaping.
  e.record_id = "rec \"1\"";
  e.generation = 1;
  e.pair_id = "p";
  // The largest 64-bit value: a reader or writer that went through a double would round it and
  // fail the comparison.
  e.pair_generation = 18446744073709551615ull;
  e.sender = "s";
  e.recipient = "r";
  e.created_at = 10;
  e.expires_at = 20;
  e.payload_hash = std::string(64, 'a');
  // Distinct bytes, so a swapped or dropped position shows up. The largest is 31 * 8 = 248, which
  // still fits in a byte.
  for (size_t i = 0; i < 32; ++i) e.sealed_epk[i] = static_cast<uint8_t>(i * 8);
  for (size_t i = 0; i < 12; ++i) e.sealed_nonce[i] = static_cast<uint8_t>(255 - i);
  // Three bytes 0xfb encode as -_v7, so the 48 bytes give that group 16 times, and both characters
  // that set the URL alphabet apart from the standard one appear.
  e.sealed_ct = Bytes(48, 0xfb);
  e.payload_nonce.fill(7);
  // Encodes as __4A, four characters for three bytes. The strict reader cases edit this text and
  // the size test subtracts its length, so a change here must be carried to both.
  e.ciphertext = {0xff, 0xfe, 0x00};
  e.signature = Bytes(64, 1);
  return e;
}

// The comma is chosen by whether anything has been written yet: the first byte gets none, later
// ones get one in front. An empty span gives an empty string.
std::string byte_list(std::span<const uint8_t> bytes) {
  std::string out;
  for (uint8_t b : bytes) out += (out.empty() ? "" : ",") + std::to_string(b);
  return out;
}

// Pins the writer byte for byte, because the signature is taken over this text: a changed key
// order, space or number form would make existing signatures fail. The fixed-size key and nonces
// are arrays of numbers, while sealed_ct, ciphertext and signature are unpadded base64url strings.
TEST(ApprovalEnvelope, WrittenCompactInKeyOrderWithByteArraysAndNullBinding) {
  const Envelope e = sample_envelope();
  const std::string expected =
      "{\"schema\":\"vorn.repository_approval_envelope/2\","
      "\"kind\":\"vorn.repository_approval_request/1\",\"record_id\":\"rec \\\"1\\\"\","
      "\"generation\":1,\"pair_id\":\"p\",\"pair_generation\":18446744073709551615,"
      "\"sender\":\"s\",\"recipient\":\"r\",\"created_at\":10,\"expires_at\":20,"
      "\"payload_hash\":\"" + std::string(64, 'a') + "\",\"bound_request_hash\":null,"
      "\"sealed_epk\":[" + byte_list(e.sealed_epk) + "],"
      "\"sealed_nonce\":[255,254,253,252,251,250,249,248,247,246,245,244],"
      "\"sealed_ct\":\"-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7\","
      "\"payload_nonce\":[7,7,7,7,7,7,7,7,7,7,7,7],\"ciphertext\":\"__4A\","
      "\"signature\":\"" + b64url_encode(e.signature) + "\"}";
  // Compared as whole text and not parsed first, since parsing would hide differences in order and
  // spacing.
  EXPECT_EQ(serialize_envelope(e), expected);
  // The associated data: the constant schema first, null last, nothing sealed.
  EXPECT_EQ(envelope_aad(e),
            "[\"vorn.repository_approval_envelope/2\",\"vorn.repository_approval_request/1\","
            "\"rec \\\"1\\\"\",1,\"p\",18446744073709551615,\"s\",\"r\",10,20,\"" +
                std::string(64, 'a') + "\",null]");
  // A bound envelope ends its associated data with the quoted hash where an unbound one has null.
  // The 38 characters compared at the start are the bracket, two quotes and the 35 characters of
  // the constant schema.
  Envelope bound = e;
  bound.bound_request_hash = "h";
  bound.schema = "anything";  // not read into the associated data
  EXPECT_EQ(envelope_aad(bound).substr(envelope_aad(bound).size() - 5), ",\"h\"]");
  EXPECT_EQ(envelope_aad(bound).substr(0, 38), "[\"vorn.repository_approval_envelope/2\"");
  // The signed bytes: the same text with an empty signature, nothing else changed.
  std::string signing = expected;
  // find takes the first match, which is the right one because the 86 characters of the encoded
  // signature occur in no earlier field. The signature key stays in the text with an empty string
  // as its value.
  signing.replace(signing.find(b64url_encode(e.signature)), b64url_encode(e.signature).size(), "");
  EXPECT_EQ(envelope_signing_bytes(e), signing);
}

// Writer and reader must be inverses for a null and for a set bound_request_hash, since a verifier
// rebuilds the signed bytes from the fields it has read.
TEST(ApprovalEnvelope, ReadsBackEqualFromEitherForm) {
  Envelope e = sample_envelope();
  auto back = read_envelope(serialize_envelope(e));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, e);
  e.bound_request_hash = "x";
  back = read_envelope(serialize_envelope(e));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, e);
  // The 18 values as an array, with white space around.
  auto value = json::parse(serialize_envelope(e));
  // In the array form only position tells the fields apart. The values are collected in the order
  // the writer gave its keys, so that order is part of the format.
  json::Array values;
  for (const auto& [key, v] : value->as_object()) values.push_back(v);
  auto from_array = read_envelope(" \n" + json::write(json::Value(values)) + "\t");
  ASSERT_TRUE(from_array.ok()) << from_array.error();
  EXPECT_EQ(*from_array, e);
}

TEST(ApprovalEnvelope, StrictReaderRefusals) {
  const std::string good = serialize_envelope(sample_envelope());
  // Edits the first match in a copy of the good text, so each case differs from an accepted
  // envelope in one place. The expectation reports a pattern that no longer occurs, as after a
  // change to sample_envelope or the writer.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // Only bound_request_hash may be left out; unknown, repeated and other missing keys are refused.
  // Base64 has a single accepted spelling: in __4 the last character has the value 56, whose two
  // unused low bits are zero, so it decodes to 0xff 0xfe, while __5 has the value 57 with an
  // unused bit set and is refused. Without that rule two texts would read into the same bytes.
  const std::vector<Case> cases = {
      {"bound_request_hash absent", replaced("\"bound_request_hash\":null,", ""), true},
      {"unknown key", replaced("{", "{\"extra\":1,"), false},
      {"repeated key", replaced("{", "{\"kind\":\"k\","), false},
      {"missing key", replaced("\"sender\":\"s\",", ""), false},
      {"string generation", replaced("\"generation\":1", "\"generation\":\"1\""), false},
      {"negative generation", replaced("\"generation\":1", "\"generation\":-1"), false},
      {"epk of 31 bytes", replaced("[0,8,", "["), false},
      {"nonce of 13 bytes", replaced("[255,254,", "[255,255,254,"), false},
      {"byte 256", replaced("[255,254,", "[256,254,"), false},
      {"byte as text", replaced("[255,254,", "[\"255\",254,"), false},
      {"base64 epk", replaced("\"sealed_epk\":[" + byte_list(sample_envelope().sealed_epk) + "]",
                              "\"sealed_epk\":\"" + b64url_encode(sample_envelope().sealed_epk) +
                                  "\""),
       false},
      {"padded base64", replaced("\"__4A\"", "\"__4A=\""), false},
      {"two bytes", replaced("\"__4A\"", "\"__4\""), true},
      {"spare bits set", replaced("\"__4A\"", "\"__5\""), false},
      {"standard alphabet", replaced("\"__4A\"", "\"//4A\""), false},
      {"trailing value", good + " {}", false},
      {"two values", good + good, false},
      {"array of 17", "[1]", false},
      {"top-level string", "\"x\"", false},
  };
  for (const Case& c : cases) {
    auto r = read_envelope(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.name << (r.ok() ? "" : ": " + r.error());
  }
  // Takes the first row by index, so the case without the key has to stay at the top of the table.
  auto absent = read_envelope(cases[0].text);
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->bound_request_hash.has_value());
  // Written back, the absent key is there as null.
  EXPECT_EQ(serialize_envelope(*absent), good);
}

// The sealed root opens only with the recipient's secret key and the very context it was sealed
// under. The cases change one of these inputs at a time and leave the others as they were.
TEST(ApprovalSealedRoot, OpensOnlyUnderTheSameContextAndKey) {
  const auto secret = testing::x25519_secret(testing::seed_hex(5));
  const auto pub = crypto::x25519_public_key(secret);
  ASSERT_TRUE(pub.ok());
  const EnvelopeSealContext context{"pair", "phone", "mac", 3, {"openai", "anthropic"}, {"t10", "t11"}};
  auto root = random_bytes32();
  ASSERT_TRUE(root.ok());
  auto sealed = seal_envelope_root(*root, *pub, context);
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();
  // 48 bytes are the 32-byte root plus the 16 bytes that sealing adds. check_outgoing_envelope
  // holds sealed_ct to exactly this length.
  EXPECT_EQ(sealed->ciphertext.size(), 48u);
  auto opened = open_envelope_sealed_root(*sealed, secret, context);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_TRUE(std::equal(opened->view().begin(), opened->view().end(), root->view().begin()));

  // Each variant is a copy with one difference, so the original context and sealed root still
  // serve the rows that change something else.
  EnvelopeSealContext other_generation = context;
  other_generation.generation = 4;
  EnvelopeSealContext other_caps = context;
  other_caps.grant_capabilities = {"t10"};
  // The same providers in another order. The lists are joined as they stand, openai,anthropic
  // against anthropic,openai, so both sides must keep the order of the grant and not sort it.
  EnvelopeSealContext reordered = context;
  reordered.grant_providers = {"anthropic", "openai"};
  // 15 and 0 bytes are both less than the 16 that sealing adds, so no plaintext length can be
  // derived from them; they must come back as an ordinary refusal.
  EnvelopeSealedRoot short_ct = *sealed;
  short_ct.ciphertext.resize(15);
  EnvelopeSealedRoot empty_ct = *sealed;
  empty_ct.ciphertext.clear();
  EnvelopeSealedRoot flipped = *sealed;
  flipped.nonce[0] ^= 1;
  const auto stranger = testing::x25519_secret(testing::seed_hex(6));
  // The members are references, so everything a row names has to outlive the loop below. The
  // variants are named locals for that reason; a temporary would not do.
  struct Case {
    const char* name;
    const EnvelopeSealedRoot& sealed;
    const EnvelopeSealContext& context;
    const crypto::X25519PrivateKey& secret;
  };
  const Case cases[] = {
      {"generation", *sealed, other_generation, secret},
      {"capabilities", *sealed, other_caps, secret},
      {"provider order", *sealed, reordered, secret},
      {"15-byte ciphertext", short_ct, context, secret},
      {"empty ciphertext", empty_ct, context, secret},
      {"nonce", flipped, context, secret},
      {"other recipient", *sealed, context, stranger},
  };
  // Wrong context, wrong key and damaged input give one and the same error, so the message doesn't
  // tell which input was at fault.
  for (const Case& c : cases) {
    auto r = open_envelope_sealed_root(c.sealed, c.secret, c.context);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), "authentication failed") << c.name;
  }
  // The text that ties the root to its context: parts separated by bars, lists by commas, then the
  // ephemeral and the recipient's public key in base64url. Sealer and opener have to build it
  // identically, or opening fails.
  EXPECT_EQ(envelope_seal_info(context, sealed->ephemeral_public, *pub),
            "vorn.device-link/1|pair|phone|mac|3|openai,anthropic|t10,t11|" +
                b64url_encode(sealed->ephemeral_public) + "|" + b64url_encode(*pub));
}

// ---------------------------------------------------------------- requests

RepositoryApprovalRequest valid_request() {
  // Identity, pair id and generation 3 have to agree with the shared pair, or the cases that start
  // from this request would be refused for a reason other than the one they test.
  const auto& p = approval_pair();
  RepositoryApprovalRequest r;
  r.request_id = "act-7";
  r.action_hash = "ah-7";
  r.target_runner_identity = p.mac_id;
  r.recipient_pair_id = p.pair_id;
  r.recipient_generation = 3;
  r.repository_instance_id = "inst-1";
  r.grant_id = "grant-1";
  r.grant_epoch = 2;
  r.tool = "t10";
  r.display_payload = json::Value(json::Object{{"patch", "--- a/x\n+++ b/x\n"}});
  // Created 5 s ago and expiring in 595 s: the span is exactly the permitted 600 s, so one more
  // second is refused.
  r.created_at = testing::kNow - 5;
  r.expires_at = testing::kNow + 595;
  return r;
}

// Starts from a request that passes and changes one thing per row, so the expected text belongs to
// that change alone. The table also shows which refusals share a message: identifiers, epoch,
// addressing, tool and display payload all report the binding mismatch.
TEST(ApprovalRequestCheck, EveryStepWithItsText) {
  const auto& p = approval_pair();
  // With an empty pair id the binding comparisons below would mean nothing, so the test stops
  // here.
  ASSERT_FALSE(p.pair_id.empty());
  const std::string binding = "request identity, tool or repository binding mismatch";
  struct Case {
    const char* name;
    std::function<void(RepositoryApprovalRequest&)> change;
    std::string error;  // empty: accepted
  };
  // The 601 s row expires at kNow + 596, so only its span is wrong. A grant_id of 512 g's is
  // accepted, which shows that this check looks at the form of the id and doesn't compare it with
  // a known grant; that comparison has to happen elsewhere if it is needed. The display payload
  // must be an object, so an array or null is refused. In the last row the value alone takes
  // 262,144 bytes before the JSON around it is counted.
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"t11 granted", [](auto& r) { r.tool = "t11"; }, ""},
      {"600 s", [](auto& r) { r.expires_at = r.created_at + 600; }, ""},
      {"601 s", [](auto& r) { r.expires_at = r.created_at + 601; }, "expired or invalid lifetime"},
      {"expired", [](auto& r) { r.expires_at = testing::kNow; }, "expired or invalid lifetime"},
      {"512-byte ids", [](auto& r) { r.grant_id = std::string(512, 'g'); }, ""},
      {"513-byte request id", [](auto& r) { r.request_id = std::string(513, 'a'); }, binding},
      {"empty action hash", [](auto& r) { r.action_hash = ""; }, binding},
      {"tab in instance", [](auto& r) { r.repository_instance_id = "a\tb"; }, binding},
      {"U+0085 in grant", [](auto& r) { r.grant_id = "g\xc2\x85"; }, binding},
      {"epoch 0", [](auto& r) { r.grant_epoch = 0; }, binding},
      {"other runner", [](auto& r) { r.target_runner_identity = approval_pair().phone_id; },
       binding},
      {"other pair", [](auto& r) { r.recipient_pair_id += "0"; }, binding},
      {"other generation", [](auto& r) { r.recipient_generation = 2; }, binding},
      {"t8", [](auto& r) { r.tool = "t8"; }, binding},
      {"t9", [](auto& r) { r.tool = "t9"; }, binding},
      {"display array", [](auto& r) { r.display_payload = json::Value(json::Array{}); }, binding},
      {"display null", [](auto& r) { r.display_payload = json::Value(); }, binding},
      {"request too large",
       [](auto& r) {
         r.display_payload = json::Value(json::Object{{"p", std::string(262'144, 'x')}});
       },
       "request too large"},
  };
  for (const Case& c : cases) {
    // A fresh request for every row, so changes don't add up.
    RepositoryApprovalRequest r = valid_request();
    c.change(r);
    auto checked = validate_approval_request(r, p.records.link, testing::kNow);
    EXPECT_EQ(checked.ok() ? "" : checked.error().message, c.error) << c.name;
  }
  // A t11 request under a Link that does not grant t11.
  Link without_t11 = p.records.link;
  // The same tool passed in the table above; only the capabilities of the Link differ, so the tool
  // is judged against what this Link grants.
  without_t11.grant_capabilities = {"t10"};
  RepositoryApprovalRequest t11 = valid_request();
  t11.tool = "t11";
  auto checked = validate_approval_request(t11, without_t11, testing::kNow);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().message, binding);
}

RepositoryApprovalSnapshot valid_snapshot() {
  // Addressed to the same pair as valid_request, and its one action carries that request's id and
  // hash.
  const auto& p = approval_pair();
  RepositoryApprovalSnapshot s;
  s.snapshot_id = "snap-1";
  // Becomes the generation of the envelope, as the publication test checks with its expected 4.
  s.revision = 4;
  s.target_runner_identity = p.mac_id;
  s.recipient_pair_id = p.pair_id;
  s.recipient_generation = 3;
  s.repository_instance_id = "inst-1";
  s.grant_id = "grant-1";
  s.grant_epoch = 2;
  // Quotes in the name, so that the payload compared on the phone side contains escapes.
  s.repository_name = "kibo \"main\"";
  s.tool_modes = {{"t8", "allow_in_repository"}, {"t10", "ask_each_time"}};
  s.actions = {{"act-7", "ah-7", "awaiting_owner", "t10 awaiting_owner"}};
  s.created_at = testing::kNow;
  s.expires_at = testing::kNow + 600;
  return s;
}

// The phone simulator opening an envelope of this Mac as the phone app would.
json::Value phone_opens(const std::string& envelope_json) {
  const auto& p = approval_pair();
  // The phone opens with its own KEM seed and checks the signature with the sender's public
  // signing key. The context is passed separately and not taken from the envelope, so an envelope
  // sealed for another context fails to open.
  json::Object op{{"op", "open_envelope"},
                  {"envelope", envelope_json},
                  {"kem_seed_hex", p.phone_kem_seed},
                  {"sender_sign_pub", b64url_encode(p.records.mac_card.sign_pub)},
                  {"context", p.context()}};
  return testing::run_phone_one(json::Value(std::move(op)));
}

// Takes both publications the whole way: build, seal, sign, store, read back and open in the
// simulator. The simulator is given the stored text, so a mismatch between the two sides' formats
// fails here.
TEST(ApprovalPublication, RequestAndSnapshotOpenOnThePhoneIntoTheWritersBytes) {
  const auto& p = approval_pair();
  ASSERT_FALSE(p.pair_id.empty());
  PairStore stored;
  const ApprovalIdentity mac = p.mac_identity();
  const RepositoryApprovalRequest request = valid_request();
  ASSERT_TRUE(validate_approval_request(request, p.records.link, testing::kNow).ok());
  auto request_id = publish_approval_request(stored.store(), request, p.records, mac);
  ASSERT_TRUE(request_id.ok()) << request_id.error().message;
  // The record id follows from the schema, the pair and the request's own id, so publishing the
  // same request again addresses the same record. The schema in the digest keeps a request and a
  // snapshot with equal ids apart.
  EXPECT_EQ(*request_id, tuple_digest(kApprovalRequestSchema, p.pair_id, "act-7"));
  auto snapshot_id = publish_approval_snapshot(stored.store(), valid_snapshot(), p.records, mac);
  ASSERT_TRUE(snapshot_id.ok()) << snapshot_id.error().message;
  EXPECT_EQ(*snapshot_id, tuple_digest(kApprovalSnapshotSchema, p.pair_id, "snap-1"));

  auto request_bytes = stored.store().read(RecordKind::RepositoryApprovalRequests, *request_id);
  auto snapshot_bytes = stored.store().read(RecordKind::RepositoryApprovalSnapshots, *snapshot_id);
  // A read has two layers: it can fail, or succeed and find no record. Both are checked before the
  // double dereference below.
  ASSERT_TRUE(request_bytes.ok() && *request_bytes && snapshot_bytes.ok() && *snapshot_bytes);

  const json::Value opened_request = phone_opens(**request_bytes);
  EXPECT_TRUE(opened_request.find("ok") && opened_request.find("ok")->as_bool())
      << json::write(opened_request);
  // Exact text, not equal JSON: the phone must get the very bytes the Mac wrote, with no respacing
  // or reordering on the way.
  EXPECT_EQ(text_of(opened_request, "payload"), approval_request_payload(request));
  const json::Value opened_snapshot = phone_opens(**snapshot_bytes);
  EXPECT_EQ(text_of(opened_snapshot, "payload"), approval_snapshot_payload(valid_snapshot()))
      << json::write(opened_snapshot);

  // The header as the kinds table gives it.
  auto env = read_envelope(**request_bytes);
  ASSERT_TRUE(env.ok());
  // A request is always written as generation 1, while a snapshot takes its revision, 4 below. A
  // later revision under the same snapshot id therefore carries a greater generation.
  EXPECT_EQ(env->generation, 1u);
  EXPECT_EQ(env->sender, p.mac_id);
  EXPECT_EQ(env->recipient, p.phone_id);
  EXPECT_EQ(env->pair_generation, 3u);
  EXPECT_FALSE(env->bound_request_hash.has_value());
  EXPECT_EQ(env->payload_hash, approval_request_hash(request));
  EXPECT_EQ(env->created_at, request.created_at);
  EXPECT_EQ(env->expires_at, request.expires_at);
  EXPECT_NE((**request_bytes).find("\"bound_request_hash\":null"), std::string::npos);
  auto snap_env = read_envelope(**snapshot_bytes);
  ASSERT_TRUE(snap_env.ok());
  EXPECT_EQ(snap_env->generation, 4u);

  // Each stored publication passes the check of the courier, and only under its own id.
  EXPECT_TRUE(check_outgoing_envelope(*env, p.records.link, mac, kApprovalRequestSchema,
                                      *request_id, testing::kNow)
                  .ok());
  EXPECT_TRUE(check_outgoing_envelope(*snap_env, p.records.link, mac, kApprovalSnapshotSchema,
                                      *snapshot_id, testing::kNow)
                  .ok());

  // A tampered copy fails on the phone.
  Envelope tampered = *env;
  // One flipped bit in the ciphertext, with the signature left as it was. The expected error is
  // that of the signature, not of decryption.
  tampered.ciphertext[0] ^= 1;
  EXPECT_EQ(text_of(phone_opens(serialize_envelope(tampered)), "error"), "signature mismatch");
}

// Both refusals come from the build functions, before anything is stored.
TEST(ApprovalPublication, SenderOutsideThePairAndOversizedPayloadAreRefused) {
  const auto& p = approval_pair();
  ASSERT_FALSE(p.pair_id.empty());
  // Keys from a seed of their own, so this identity matches neither side of the pair while the
  // request itself stays valid.
  const ApprovalIdentity stranger{testing::key_pair(testing::seed_hex(9)),
                                  testing::x25519_secret(testing::seed_hex(9))};
  auto r = build_request_envelope(valid_request(), p.records, stranger);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "sender not paired");
  RepositoryApprovalSnapshot big = valid_snapshot();
  // The name alone fills 262,144 bytes, so the payload around it is larger still.
  big.repository_name = std::string(262'144, 'n');
  auto s = build_snapshot_envelope(big, p.records, p.mac_identity());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "payload too large");
}

// An envelope of this Mac stored and read back: its signature, then one change at a time.
TEST(ApprovalOutgoingCheck, BindingLifetimeAndSignatureRefusals) {
  const auto& p = approval_pair();
  ASSERT_FALSE(p.pair_id.empty());
  const ApprovalIdentity mac = p.mac_identity();
  auto built = build_request_envelope(valid_request(), p.records, mac);
  ASSERT_TRUE(built.ok()) << built.error().message;
  // Kept unchanged; the cases work on copies of it. Building draws no part in the refusals, as the
  // first row shows by passing.
  const Envelope good = *built;
  const std::string id = good.record_id;
  const std::string binding = "outgoing envelope binding mismatch";
  // Re-signs after the change, so that only the change is judged.
  auto resigned = [&](Envelope e) {
    e.signature = Bytes();
    auto sig = mac.signing.sign(crypto::as_bytes(envelope_signing_bytes(e)));
    e.signature.assign(sig->begin(), sig->end());
    return e;
  };
  struct Case {
    const char* name;
    Envelope envelope;
    std::string error;
  };
  auto changed = [&](auto f) {
    Envelope e = good;
    f(e);
    return resigned(e);
  };
  // sealed_ct must be exactly 48 bytes, so one byte either way is refused. payload_hash is judged
  // by form only: 64 hex digits, in either case. The row of 64 capital A's passes although it
  // isn't the hash of this payload, so this check doesn't vouch for the content. The short
  // signature row isn't signed again, since signing would restore the full length.
  const std::vector<Case> cases = {
      {"as built", good, ""},
      {"sealed_ct 47 bytes", changed([](Envelope& e) { e.sealed_ct.resize(47); }), binding},
      {"sealed_ct 49 bytes", changed([](Envelope& e) { e.sealed_ct.push_back(0); }), binding},
      {"payload_hash 63", changed([](Envelope& e) { e.payload_hash.pop_back(); }), binding},
      {"payload_hash not hex", changed([](Envelope& e) { e.payload_hash[5] = 'g'; }), binding},
      {"uppercase payload_hash",
       changed([](Envelope& e) { e.payload_hash = std::string(64, 'A'); }), ""},
      {"ciphertext 15 bytes", changed([](Envelope& e) { e.ciphertext.resize(15); }), binding},
      {"generation 0", changed([](Envelope& e) { e.generation = 0; }), binding},
      {"schema", changed([](Envelope& e) { e.schema = "vorn.repository_approval_envelope/1"; }),
       binding},
      {"kind", changed([](Envelope& e) { e.kind = std::string(kApprovalSnapshotSchema); }),
       binding},
      {"record id", changed([](Envelope& e) { e.record_id += "0"; }), binding},
      {"sender", changed([&](Envelope& e) { e.sender = p.phone_id; }), binding},
      {"recipient", changed([&](Envelope& e) { e.recipient = p.mac_id; }), binding},
      {"pair", changed([](Envelope& e) { e.pair_id += "0"; }), binding},
      {"pair generation", changed([](Envelope& e) { e.pair_generation = 2; }), binding},
      {"601 s", changed([](Envelope& e) { e.expires_at = e.created_at + 601; }),
       "expired or invalid lifetime"},
      {"expired", changed([](Envelope& e) { e.expires_at = testing::kNow; }),
       "expired or invalid lifetime"},
      {"short signature",
       [&] {
         Envelope e = good;
         e.signature.pop_back();
         return e;
       }(),
       "invalid signature length"},
  };
  for (const Case& c : cases) {
    // The expected id and kind normally come from the envelope itself, so they agree and some
    // other rule has to refuse. Only the rows named "record id" and "kind" get the original values
    // to clash with. The choice goes by the row's name, so renaming either one means changing it
    // here too.
    const std::string expected_id = std::string(c.name) == "record id" ? id : c.envelope.record_id;
    auto r = check_outgoing_envelope(c.envelope, p.records.link, mac,
                                     std::string(c.name) == "kind" ? kApprovalRequestSchema
                                                                   : std::string_view(c.envelope.kind),
                                     expected_id, testing::kNow);
    EXPECT_EQ(r.ok() ? "" : r.error().message, c.error) << c.name;
  }
  // Not this Mac's own signature, and a Mac that is not in the pair.
  const ApprovalIdentity stranger{testing::key_pair(testing::seed_hex(9)),
                                  testing::x25519_secret(testing::seed_hex(9))};
  Envelope by_stranger = good;
  // A well-formed signature over the right bytes, but by another key, while the sender field still
  // names this Mac. Signing from good without clearing its signature is fine, as
  // envelope_signing_bytes leaves the signature out.
  auto sig = stranger.signing.sign(crypto::as_bytes(envelope_signing_bytes(good)));
  by_stranger.signature.assign(sig->begin(), sig->end());
  auto r = check_outgoing_envelope(by_stranger, p.records.link, mac, good.kind, id, testing::kNow);
  EXPECT_EQ(r.ok() ? "" : r.error().message, "signature mismatch");
  // The envelope is untouched here; the identity doing the check is the one outside the pair, and
  // that is reported as an unpaired sender, not as a bad signature.
  r = check_outgoing_envelope(good, p.records.link, stranger, good.kind, id, testing::kNow);
  EXPECT_EQ(r.ok() ? "" : r.error().message, "sender not paired");
}

// Verification rebuilds the signed text from the fields and doesn't use the text as stored.
// Spacing and key order are therefore free, while each field value is fixed.
TEST(ApprovalSignedBytes, RespacedOrReorderedStillVerifiesAnyChangedFieldDoesNot) {
  const auto& p = approval_pair();
  ASSERT_FALSE(p.pair_id.empty());
  const ApprovalIdentity mac = p.mac_identity();
  auto built = build_request_envelope(valid_request(), p.records, mac);
  ASSERT_TRUE(built.ok());
  const Envelope good = *built;
  auto verifies = [&](const Envelope& e) {
    return verify_signature(mac.signing.public_key(), envelope_signing_bytes(e), e.signature).ok();
  };
  // The stored text re-spaced and with its keys in reverse order reads into the same envelope.
  auto value = json::parse(serialize_envelope(good));
  // An object is read by key, so reversing it changes nothing; the array form, which goes by
  // position, could not be reordered like this.
  json::Object reversed;
  const auto& members = value->as_object().members();
  for (auto it = members.rbegin(); it != members.rend(); ++it) reversed.push_back(it->first, it->second);
  auto reread = read_envelope(json::write(json::Value(reversed), {.pretty = true}));
  ASSERT_TRUE(reread.ok()) << reread.error();
  EXPECT_TRUE(verifies(*reread));
  EXPECT_TRUE(check_outgoing_envelope(*reread, p.records.link, mac, good.kind, good.record_id,
                                      testing::kNow)
                  .ok());

  // One row for each field except the signature itself: 17 of the 18. A field added to the
  // envelope needs a row here, or its absence from the signed bytes would go unnoticed. The schema
  // counts here although envelope_aad ignores the field's value. An empty bound_request_hash
  // differs from an unset one, because it writes as \"\" and not as null.
  const std::vector<std::pair<const char*, std::function<void(Envelope&)>>> changes = {
      {"schema", [](Envelope& e) { e.schema += " "; }},
      {"kind", [](Envelope& e) { e.kind += " "; }},
      {"record_id", [](Envelope& e) { e.record_id += "0"; }},
      {"generation", [](Envelope& e) { e.generation++; }},
      {"pair_id", [](Envelope& e) { e.pair_id += "0"; }},
      {"pair_generation", [](Envelope& e) { e.pair_generation++; }},
      {"sender", [](Envelope& e) { e.sender += "0"; }},
      {"recipient", [](Envelope& e) { e.recipient += "0"; }},
      {"created_at", [](Envelope& e) { e.created_at++; }},
      {"expires_at", [](Envelope& e) { e.expires_at++; }},
      {"payload_hash", [](Envelope& e) { e.payload_hash[0] ^= 1; }},
      {"bound_request_hash", [](Envelope& e) { e.bound_request_hash = ""; }},
      {"sealed_epk", [](Envelope& e) { e.sealed_epk[31] ^= 1; }},
      {"sealed_nonce", [](Envelope& e) { e.sealed_nonce[0] ^= 1; }},
      {"sealed_ct", [](Envelope& e) { e.sealed_ct[47] ^= 1; }},
      {"payload_nonce", [](Envelope& e) { e.payload_nonce[11] ^= 1; }},
      {"ciphertext", [](Envelope& e) { e.ciphertext.back() ^= 1; }},
  };
  for (const auto& [name, change] : changes) {
    Envelope e = good;
    change(e);
    EXPECT_FALSE(verifies(e)) << name;
  }
}

// Size is measured on the written text, not on the ciphertext: base64url adds a third, so the
// limit is reached with far fewer ciphertext bytes than 524,288.
TEST(ApprovalWrite, TheBoundIsTheSerialisedSizeAndStoreErrorsPassThrough) {
  const auto& p = approval_pair();
  ASSERT_FALSE(p.pair_id.empty());
  PairStore stored;
  Envelope e = sample_envelope();
  // Set before base is measured, because the length of the id is part of the size.
  e.record_id = tuple_digest(kApprovalRequestSchema, p.pair_id, "big");
  e.generation = 1;
  const size_t base = serialize_envelope(e).size() - 4;  // without the 3 ciphertext bytes' text
  // Ciphertext bytes in multiples of 3 write as 4 characters each; the rest pads the record id.
  auto sized = [&](size_t total) {
    Envelope s = e;
    const size_t room = total - base;
    s.ciphertext.assign(room / 4 * 3, 0x42);
    s.pair_id = std::string(room % 4 + 1, 'p');
    return s;
  };
  // Exactly 512 KiB is still accepted and one byte more is not. The asserted sizes check the
  // arithmetic of the helper before the writer is judged by it.
  const Envelope exact = sized(524'288);
  ASSERT_EQ(serialize_envelope(exact).size(), 524'288u);
  const Envelope over = sized(524'289);
  ASSERT_EQ(serialize_envelope(over).size(), 524'289u);
  // The signature and sealed parts are filler, and the write still succeeds: encode_envelope
  // doesn't verify them, which is the task of check_outgoing_envelope.
  auto written = encode_envelope(stored.store(), RecordKind::RepositoryApprovalRequests, exact);
  ASSERT_TRUE(written.ok()) << written.error().message;
  EXPECT_EQ(*written, exact.record_id);
  auto back = stored.store().read(RecordKind::RepositoryApprovalRequests, exact.record_id);
  ASSERT_TRUE(back.ok() && *back);
  EXPECT_EQ(**back, serialize_envelope(exact));
  Envelope over_other = over;
  // A new id, so the refusal can't come from the record already stored. A digest has the same
  // length whatever its input, so the envelope stays one byte over the limit.
  over_other.record_id = tuple_digest(kApprovalRequestSchema, p.pair_id, "bigger");
  auto refused = encode_envelope(stored.store(), RecordKind::RepositoryApprovalRequests, over_other);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "envelope too large");
  EXPECT_FALSE(
      stored.store().read(RecordKind::RepositoryApprovalRequests, over_other.record_id)->has_value());
  // The store's own refusal: the same generation again.
  auto stale = encode_envelope(stored.store(), RecordKind::RepositoryApprovalRequests, exact);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().message,
            "write rejected: generation 1 is not greater than the stored generation 1");
}

}  // namespace
}  // namespace kibo::link
