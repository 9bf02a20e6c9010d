/*
 * Signs JSON payloads with Ed25519 and checks that the receipt verifies as long as its content is
 * unchanged, and that damaged or misshapen receipts give the expected error. The signature covers
 * the canonical JSON bytes, not the text as written, so member order and white space do not
 * matter. Most tests sign with a fresh key, alter a copy of the receipt and verify it. The last
 * test exchanges keys and signatures with the openssl program through files in a temporary folder.
 */
#include "crypto/receipt.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "crypto/jcs.h"
#include "test_support.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace kibo::crypto {
namespace {

namespace fs = std::filesystem;

// Makes a new seed and key on each call, so two calls give the two different keys that the
// wrong-key test needs. A value is returned, so the checks here are EXPECT and not ASSERT.
SigningKey fresh_key() {
  auto seed = generate_signing_key();
  EXPECT_TRUE(seed.ok());
  auto key = SigningKey::from_seed(*seed);
  EXPECT_TRUE(key.ok());
  return std::move(key).value();
}

json::Value receipt_parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// A file of the test's folder, written or read whole.
void write_in(const kibo::test::TempDir& dir, const std::string& name, std::string_view bytes) {
  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before a command reads it. Binary mode keeps them unchanged.
  std::ofstream(dir.path() / name, std::ios::binary) << bytes;
}
std::string read_in(const kibo::test::TempDir& dir, const std::string& name) {
  return kibo::test::read_file(dir.path() / name);
}

// Returns the raw status of std::system: 0 means the command ran and succeeded. Other values also
// cover a command that could not be started, so a nonzero result alone does not prove that a
// signature was rejected.
int run(const std::string& cmd) { return std::system((cmd + " 2>/dev/null >/dev/null").c_str()); }

TEST(Receipt, SignedReceiptVerifiesAndHasFixedShapes) {
  SigningKey key = fresh_key();
  // The count is 2^64 - 1, far above what a double holds exactly, so it must survive signing,
  // writing and reading as an integer.
  json::Value payload = receipt_parsed(R"({"mission":"m-1","count":18446744073709551615,"ok":true})");
  auto receipt = sign_receipt(key, payload);
  ASSERT_TRUE(receipt.ok());
  EXPECT_EQ(receipt->sig.alg, "EdDSA");
  EXPECT_EQ(receipt->sig.crv, "Ed25519");
  EXPECT_EQ(receipt->sig.kid, public_key_b64(key));
  // Padded base64 turns 32 bytes into 44 characters, the last one '='. The 64-byte signature has
  // no padding: 63 bytes give 84 characters and the last byte gives 2 more, 86 in all.
  EXPECT_EQ(receipt->sig.kid.size(), 44u);
  EXPECT_EQ(receipt->sig.kid.back(), '=');
  EXPECT_EQ(receipt->sig.value.size(), 86u);
  EXPECT_EQ(receipt->sig.value.find('='), std::string::npos);
  EXPECT_EQ(receipt->payload, payload);
  EXPECT_TRUE(verify_receipt(*receipt).ok());

  // Re-read from text with the members in another order and extra white space.
  std::string text = write_signed_receipt_pretty(*receipt);
  auto reread = read_signed_receipt(text);
  ASSERT_TRUE(reread.ok()) << reread.error().to_string();
  // The payload is replaced by the same data in another order. Verification canonicalizes it again
  // and so arrives at the bytes that were signed.
  reread->payload = receipt_parsed(R"({ "ok" : true, "count": 18446744073709551615, "mission":"m-1" })");
  EXPECT_TRUE(verify_receipt(*reread).ok());
  auto compact = read_signed_receipt(write_signed_receipt_compact(*receipt));
  ASSERT_TRUE(compact.ok());
  EXPECT_TRUE(verify_receipt(*compact).ok());
}

TEST(Receipt, PrettyAndCompactForms) {
  // Filled by hand with no real signature, as just the layout is compared. The members are set as
  // b, a and must come out as a, b.
  SignedReceipt r;
  r.payload = json::Value(json::Object{{"b", 1}, {"a", json::Array{}}});
  r.sig = {"EdDSA", "Ed25519", "K", "V"};
  EXPECT_EQ(write_signed_receipt_compact(r),
            R"({"payload":{"a":[],"b":1},"sig":{"alg":"EdDSA","crv":"Ed25519","kid":"K","value":"V"}})");
  EXPECT_EQ(write_signed_receipt_pretty(r),
            "{\n  \"payload\": {\n    \"a\": [],\n    \"b\": 1\n  },\n  \"sig\": {\n    \"alg\": \"EdDSA\",\n"
            "    \"crv\": \"Ed25519\",\n    \"kid\": \"K\",\n    \"value\": \"V\"\n  }\n}");
}

// Flipping any character of the payload text, the kid or the value never verifies.
TEST(Receipt, ChangedCharacterAnywhereFails) {
  SigningKey key = fresh_key();
  auto receipt = sign_receipt(key, receipt_parsed(R"({"a":"hello","n":[1,2.5,-3]})"));
  ASSERT_TRUE(receipt.ok());
  for (size_t i = 0; i < receipt->sig.kid.size() - 1; ++i) {  // the last is padding
    SignedReceipt changed = *receipt;
    // Writing A, or B where an A already stands, makes sure that the character really changes.
    changed.sig.kid[i] = changed.sig.kid[i] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(verify_receipt(changed).ok()) << "kid " << i;
  }
  // The 86 characters carry 516 bits for a 512-bit signature, so the last one has four spare bits.
  // If it is A, the change to B touches just those, and the check holds only because such a value
  // is refused when decoded.
  for (size_t i = 0; i < receipt->sig.value.size(); ++i) {
    SignedReceipt changed = *receipt;
    changed.sig.value[i] = changed.sig.value[i] == 'A' ? 'B' : 'A';
    auto v = verify_receipt(changed);
    EXPECT_FALSE(v.ok()) << "value " << i;
  }
  std::string payload_text = R"({"a":"hello","n":[1,2.5,-3]})";
  for (size_t i = 0; i < payload_text.size(); ++i) {
    // Leaves out quotes, commas, signs, dots, braces and the opening bracket. The colon and the
    // closing bracket do get through, but the changed text no longer parses and is skipped below.
    if (payload_text[i] < '0' || payload_text[i] > 'z' || payload_text[i] == '[') continue;
    std::string t = payload_text;
    // A 1 becomes 7 so that the text stays a valid number: [1,2.5,-3] turns into [7,2.5,-3]. The
    // other digits become a letter and end in a parse error.
    t[i] = t[i] == 'a' ? 'b' : (t[i] == '1' ? '7' : 'a');
    auto changed_payload = json::parse(t);
    if (!changed_payload) continue;
    SignedReceipt changed = *receipt;
    changed.payload = *changed_payload;
    auto v = verify_receipt(changed);
    ASSERT_FALSE(v.ok()) << t;
    // The receipt itself is well formed here, so the failure must come from the signature and not
    // from a malformed field.
    EXPECT_EQ(v.error().message(), "receipt signature verification failed") << t;
  }
  SignedReceipt other_alg = *receipt;
  other_alg.sig.alg = "ES256";
  EXPECT_EQ(verify_receipt(other_alg).error().message(),
            "receipt signature is malformed: unsupported alg/crv: ES256/Ed25519");
  // Signed by another key: the kid names the other key, so the signature does not verify.
  SignedReceipt other_key = *receipt;
  // The new kid is a proper public key, so it passes the format checks and fails at the signature.
  other_key.sig.kid = public_key_b64(fresh_key());
  EXPECT_EQ(verify_receipt(other_key).error().kind, ReceiptError::Kind::VerificationFailed);
}

TEST(Receipt, MalformedKidAndValueWithTheirReasons) {
  SigningKey key = fresh_key();
  auto receipt = sign_receipt(key, json::Value("x"));
  ASSERT_TRUE(receipt.ok());
  // Swaps kid and value in a copy and returns "ok" or the error message, so that each case below
  // is one string comparison.
  auto with = [&](std::string kid, std::string value) {
    SignedReceipt r = *receipt;
    r.sig.kid = std::move(kid);
    r.sig.value = std::move(value);
    auto v = verify_receipt(r);
    return v.ok() ? std::string("ok") : v.error().message();
  };
  const std::string& kid = receipt->sig.kid;
  const std::string& value = receipt->sig.value;
  // Valid base64, but of 43 bytes, so decoding succeeds and the length check is what refuses it.
  EXPECT_EQ(with(base64::encode(std::string(43, 'k')), value),
            "receipt key material is malformed: expected 32 pubkey bytes, found 43");
  // Without its '=' the kid is no longer valid padded base64. A match at position 0 pins the start
  // of the message and leaves the decoder's own wording open.
  EXPECT_EQ(with(kid.substr(0, 43), value).rfind("receipt key material is malformed: ", 0), 0u);
  // The same key in the URL-safe alphabet without padding is refused.
  std::string url_kid = kid.substr(0, 43);
  for (char& c : url_kid) c = c == '+' ? '-' : c == '/' ? '_' : c;
  EXPECT_NE(with(url_kid, value), "ok");
  // A small-order point is not a usable key.
  std::vector<uint8_t> identity(32, 0);
  // A little-endian 1 is the encoding of the curve's neutral element. It has the right length and
  // decodes to a point, so it gets as far as the check of the point's order.
  identity[0] = 1;
  EXPECT_EQ(with(base64::encode(base64::ByteView(identity)), value),
            "receipt key material is malformed: signature error: point has small order");
  auto sig63 = base64::decode_url(value);
  ASSERT_TRUE(sig63.ok());
  // The remaining 63 bytes are encoded again without error, which lets the value reach the length
  // check.
  sig63->pop_back();
  EXPECT_EQ(with(kid, base64::encode_url(base64::ByteView(*sig63))),
            "receipt signature is malformed: signature is not 64 bytes");
  EXPECT_EQ(with(kid, value + "==").rfind("receipt signature is malformed: ", 0), 0u);
  auto raw = base64::decode_url(value);
  std::string standard = base64::encode(base64::ByteView(*raw));
  // The two alphabets differ only in these characters, and a fresh key may give a signature
  // without them, so the case runs only when one occurs. Cutting at 86 removes the padding, which
  // leaves the alphabet as the sole reason to refuse.
  if (standard.find_first_of("+/") != std::string::npos) {
    EXPECT_EQ(with(kid, standard.substr(0, 86)).rfind("receipt signature is malformed: ", 0), 0u);
  }
  // The unchanged pair passes, so the errors above come from the changes and not from the receipt
  // or the helper.
  EXPECT_EQ(with(kid, value), "ok");
}

TEST(Receipt, NanPayloadCannotBeSigned) {
  // Built from objects because JSON text has no way to write NaN. The canonicalizer's message must
  // come through behind the receipt's own prefix.
  json::Value payload(json::Array{json::Value(json::Object{{"v", json::Value(std::nan(""))}})});
  auto r = sign_receipt(fresh_key(), payload);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "receipt canonicalization failed: NaN/Infinity is not a valid JCS number");
}

TEST(Receipt, ReadingRefusesWrongShapes) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"payload":1})", "missing field `sig`"},
      {R"({"payload":1,"sig":{"alg":"EdDSA","crv":"Ed25519","value":"v"}})", "missing field `kid`"},
      {R"([1])", "invalid type: sequence, expected struct SignedReceipt"},
      {R"({"payload":1,"sig":"x"})", "invalid type: string \"x\", expected struct ReceiptSignature"},
      {R"({"payload":1,"sig":{"alg":"EdDSA","crv":"Ed25519","kid":"k","value":"v"},"payload":2})",
       "duplicate field `payload`"},
  };
  for (const Case& c : cases) {
    auto r = read_signed_receipt(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
  // Unknown members are ignored at both levels, and a null payload counts as present. The odd alg
  // and crv are accepted too: reading checks the shape, and verifying is what refuses an
  // unsupported pair.
  auto ok = signed_receipt_from_value(
      receipt_parsed(R"({"extra":0,"payload":null,"sig":{"alg":"a","crv":"c","kid":"k","value":"v","x":1}})"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->sig.kid, "k");
}

// Interoperability with OpenSSL's command line in both directions over the canonical bytes.
TEST(Receipt, InteroperatesWithOpensslCommandLine) {
  kibo::test::TempDir dir("kibo-receipt");
  SigningKey key = fresh_key();
  // The keys are out of order and the values include 1e21 and a non-ASCII letter, so the canonical
  // bytes differ from this text. Openssl sees nothing but those bytes, which is why they are
  // pinned below.
  json::Value payload = receipt_parsed(R"({"z":[1,2.5,"é"],"a":{"k":1e21,"j":null}})");
  auto receipt = sign_receipt(key, payload);
  ASSERT_TRUE(receipt.ok());
  auto canonical = jcs_canonicalize(payload);
  ASSERT_TRUE(canonical.ok());
  EXPECT_EQ(*canonical, "{\"a\":{\"j\":null,\"k\":1e+21},\"z\":[1,2.5,\"é\"]}");
  // Our receipt, checked by openssl with the kid as a DER public key.
  auto pub = base64::decode(receipt->sig.kid);
  auto sig = base64::decode_url(receipt->sig.value);
  ASSERT_TRUE(pub.ok() && sig.ok());
  // The length is given because the header contains a NUL as its last byte, where a C string would
  // end. These 12 bytes and the 32-byte key make up the 44 bytes that are also expected of
  // openssl's own file.
  std::string der("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);
  der.append(pub->begin(), pub->end());
  write_in(dir, "pub.der", der);
  write_in(dir, "msg", *canonical);
  write_in(dir, "sig", std::string(sig->begin(), sig->end()));
  std::string p = dir.path().string();
  std::string verify = "openssl pkeyutl -verify -rawin -pubin -keyform DER -inkey " + p +
                       "/pub.der -in " + p + "/msg -sigfile " + p + "/sig";
  EXPECT_EQ(run(verify), 0);
  std::string tampered = *canonical;
  // Third from the end is the closing quote of the last string. The text stops being JSON, but
  // that does not matter to openssl, which verifies plain bytes.
  tampered[tampered.size() - 3] = 'e';
  write_in(dir, "msg", tampered);
  EXPECT_NE(run(verify), 0);

  // A signature made by openssl, checked here.
  ASSERT_EQ(run("openssl genpkey -algorithm ed25519 -out " + p + "/k.pem"), 0);
  ASSERT_EQ(run("openssl pkey -in " + p + "/k.pem -pubout -outform DER -out " + p + "/k.pub.der"), 0);
  // The file still holds the tampered text, so the canonical bytes must be put back before openssl
  // signs it.
  write_in(dir, "msg", *canonical);
  ASSERT_EQ(run("openssl pkeyutl -sign -rawin -inkey " + p + "/k.pem -in " + p + "/msg -out " + p +
                "/k.sig"),
            0);
  std::string their_der = read_in(dir, "k.pub.der");
  std::string their_sig = read_in(dir, "k.sig");
  ASSERT_EQ(their_der.size(), 44u);
  ASSERT_EQ(their_sig.size(), 64u);
  SignedReceipt theirs;
  theirs.payload = payload;
  // Skipping the 12 header bytes leaves the raw key, which goes into the kid as padded base64,
  // while the signature uses the URL-safe form.
  theirs.sig = {"EdDSA", "Ed25519", base64::encode(std::string_view(their_der).substr(12)),
                base64::encode_url(their_sig)};
  EXPECT_TRUE(verify_receipt(theirs).ok());
  // Changing null to 0 alters the canonical bytes, so openssl's signature must no longer match.
  theirs.payload = receipt_parsed(R"({"z":[1,2.5,"é"],"a":{"k":1e21,"j":0}})");
  EXPECT_EQ(verify_receipt(theirs).error().kind, ReceiptError::Kind::VerificationFailed);
}

}  // namespace
}  // namespace kibo::crypto
