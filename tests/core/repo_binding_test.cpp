// Runner repository bindings: signatures made by b3sum's keyed mode on its own, the structural
// rules and the time window as tables, and the strict reader.
#include "core/repo_tools/binding.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/base64.h"
#include "tests/support/b3sum.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace kibo::core {
namespace {

// Issue time in seconds that the fixtures and the time-window cases count from.
constexpr uint64_t kIssued = 1'700'000'000;

// Fills the key with the bytes 0xA0 to 0xBF. All 32 differ, so a key that is cut short or
// reordered on its way to b3sum would give another signature.
crypto::Bytes32 binding_test_key() {
  crypto::Bytes32 key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
  return key;
}

// A binding that passes the structural rules as it stands, so a test can break one rule at a time.
// The signature stays unset until signed_binding adds it.
RunnerRepositoryBinding unsigned_binding() {
  RunnerRepositoryBinding b;
  b.schema = "vorn.runner_repository_binding/1";
  b.pairing_id = "p-1";
  // Must begin with "runner:", the pairing id and a colon, so an edit of pairing_id has to change
  // this field as well to stay valid.
  b.runner_identity = "runner:p-1:build-host";
  b.repository_identity = "blake3:" + std::string(64, 'a');
  b.runner_root = "/Users/me/src/app";
  b.runner_repository_identity = "blake3:" + std::string(64, 'b');
  b.issued_at = kIssued;
  // The longest lifetime accepted; one second more is refused.
  b.expires_at = kIssued + 180;
  b.nonce = "5b0f8c3e-0c4e-4b8e-9f3a-2d7e1c6a9b01";
  return b;
}

// The keyed BLAKE3 hash of the signing text as b3sum computes it, in standard base64.
std::string b3sum_signature(const RunnerRepositoryBinding& b, const crypto::Bytes32& key) {
  // The message goes through a file because standard input is taken by the key.
  test::TempDir dir("kibo-binding");
  const auto text_file = dir.path() / "signing-text";
  test::write_file(text_file, runner_repository_binding_signing_text(b));
  // Keyed mode reads the key from standard input and the message from the file.
  const std::string mac_hex =
      test::b3sum({"--keyed", "--no-names", text_file.string()},
                  std::string(reinterpret_cast<const char*>(key.data()), key.size()));
  // The MAC arrives as hex text and is turned back into raw bytes, since the signature is base64
  // of the bytes and not of the hex digits.
  auto bytes = hex::decode(mac_hex);
  // An ASSERT cannot be used in a function that returns a value. On failure the empty text
  // returned below is a signature that does not match, so the calling test fails too.
  EXPECT_TRUE(bytes.ok());
  return bytes ? base64::encode(*bytes) : std::string();
}

// Signs the fields as they are at the time of the call. A test that wants a validly signed variant
// must edit first and pass the result in; an edit made afterwards leaves a signature over the old
// values.
RunnerRepositoryBinding signed_binding(RunnerRepositoryBinding b = unsigned_binding()) {
  b.signature = b3sum_signature(b, binding_test_key());
  return b;
}

// The values are joined by line breaks with none after the nonce, and times are written in
// decimal. The signature is not part of the text. Any change in order or separators would
// invalidate bindings already signed.
TEST(RunnerBinding, SigningTextIsTheNineValuesOnTheirOwnLines) {
  EXPECT_EQ(runner_repository_binding_signing_text(unsigned_binding()),
            "vorn.runner_repository_binding/1\n"
            "p-1\n"
            "runner:p-1:build-host\n"
            "blake3:" + std::string(64, 'a') + "\n"
            "/Users/me/src/app\n"
            "blake3:" + std::string(64, 'b') + "\n"
            "1700000000\n"
            "1700000180\n"
            "5b0f8c3e-0c4e-4b8e-9f3a-2d7e1c6a9b01");
}

TEST(RunnerBinding, BindingSignedByB3sumMatchesAndAnotherKeyDoesNot) {
  const RunnerRepositoryBinding b = signed_binding();
  // 32 bytes make 11 base64 groups of four characters, the last one padded: 44 characters.
  ASSERT_EQ(b.signature->size(), 44u);
  EXPECT_TRUE(runner_binding_matches_runner(binding_test_key(), b, kIssued));
  crypto::Bytes32 other = binding_test_key();
  // One flipped bit in the last key byte is enough, which also shows that the key is used to its
  // end.
  other[31] ^= 1;
  EXPECT_FALSE(runner_binding_matches_runner(other, b, kIssued));
}

// Each case applies one edit to a valid binding and compares the exact refusal. Where two fields
// are bad, the message shows which rule runs first, so reordering the checks breaks these cases.
TEST(RunnerBinding, StructuralRulesInTheirOrder) {
  const std::string lifetime = "runner repository binding identity or lifetime is malformed";
  const std::string root = "runner repository binding root is not absolute and normalized";
  struct Case {
    const char* name;
    // One function type for all edits lets generic lambdas of different types share the table.
    std::function<void(RunnerRepositoryBinding&)> edit;
    std::string refusal;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"as issued", [](auto&) {}, ""},
      {"schema", [](auto& b) { b.schema = "vorn.runner_repository_binding/2"; },
       "unsupported runner repository binding schema"},
      {"schema before everything else",
       [](auto& b) {
         // Both fields are bad here, and only the schema may be reported.
         b.schema = "";
         b.pairing_id = "bad id";
       },
       "unsupported runner repository binding schema"},
      {"pairing id with a space", [](auto& b) { b.pairing_id = "p 1"; },
       "runner repository binding pairing id is unsafe"},
      {"empty pairing id", [](auto& b) { b.pairing_id = ""; },
       "runner repository binding pairing id is unsafe"},
      {"identity without the closing colon", [](auto& b) { b.runner_identity = "runner:p-1"; },
       "runner repository binding identity is not paired to its runner"},
      {"identity of another pairing", [](auto& b) { b.runner_identity = "runner:p-2:host"; },
       "runner repository binding identity is not paired to its runner"},
      {"identity with a tab", [](auto& b) { b.runner_identity = "runner:p-1:a\tb"; },
       "runner repository binding runner_identity is malformed"},
      {"blank repository identity", [](auto& b) { b.repository_identity = " \t "; },
       "runner repository binding repository_identity is malformed"},
      {"runner repository identity with a line break",
       [](auto& b) { b.runner_repository_identity += "\n"; },
       "runner repository binding runner_repository_identity is malformed"},
      {"nonce of spaces", [](auto& b) { b.nonce = "   "; },
       "runner repository binding nonce is malformed"},
      {"nonce with U+0085", [](auto& b) { b.nonce = "n\xC2\x85x"; },
       "runner repository binding nonce is malformed"},
      {"blank fields reported in field order",
       [](auto& b) {
         // The nonce is blanked first, yet repository_identity must be named: the order of the
         // checks decides, not the order of the edits.
         b.nonce = "";
         b.repository_identity = "";
       },
       "runner repository binding repository_identity is malformed"},
      {"relative root", [](auto& b) { b.runner_root = "src/app"; }, root},
      {"empty root", [](auto& b) { b.runner_root = ""; }, root},
      {"root with ..", [](auto& b) { b.runner_root = "/Users/me/../x"; }, root},
      {"root ending in ..", [](auto& b) { b.runner_root = "/Users/.."; }, root},
      {"root with .", [](auto& b) { b.runner_root = "/Users/./me"; }, root},
      {"root with a control character", [](auto& b) { b.runner_root = "/Users/a\x7f"; }, root},
      {"root of 4,097 bytes", [](auto& b) { b.runner_root = "/" + std::string(4096, 'r'); },
       root},
      {"root of 4,096 bytes", [](auto& b) { b.runner_root = "/" + std::string(4095, 'r'); }, ""},
      {"file-system root", [](auto& b) { b.runner_root = "/"; }, ""},
      {"doubled and trailing separators", [](auto& b) { b.runner_root = "//Users//me/"; }, ""},
      {"dotted names are not dot components",
       [](auto& b) { b.runner_root = "/Users/.config.../..x"; }, ""},
      {"repository identity without blake3:",
       [](auto& b) { b.repository_identity = "sha256:" + std::string(64, 'a'); }, lifetime},
      {"runner repository identity in upper case",
       [](auto& b) { b.runner_repository_identity = "BLAKE3:" + std::string(64, 'b'); },
       lifetime},
      {"zero lifetime", [](auto& b) { b.expires_at = b.issued_at; }, lifetime},
      {"expires before issue", [](auto& b) { b.expires_at = b.issued_at - 1; }, lifetime},
      {"181 s", [](auto& b) { b.expires_at = b.issued_at + 181; }, lifetime},
      {"180 s", [](auto& b) { b.expires_at = b.issued_at + 180; }, ""},
      {"1 s", [](auto& b) { b.expires_at = b.issued_at + 1; }, ""},
      {"at the end of time",
       [](auto& b) {
         // Puts the window at the very top of the 64-bit range. The difference is still exactly
         // 180, so the lifetime rule must accept it without wrapping.
         b.expires_at = std::numeric_limits<uint64_t>::max();
         b.issued_at = b.expires_at - 180;
       },
       ""},
      {"missing signature is not a structural fault", [](auto& b) { b.signature.reset(); }, ""},
  };
  for (const auto& c : cases) {
    // A fresh copy per case keeps one edit from leaking into the next.
    RunnerRepositoryBinding b = unsigned_binding();
    c.edit(b);
    // Takes neither key nor time, so it judges form alone; these bindings are unsigned and many of
    // them are still accepted.
    const Status st = verify_runner_repository_binding(b);
    if (c.refusal.empty()) {
      // error() is read only on failure, as a successful status has no error to give.
      EXPECT_TRUE(st.ok()) << c.name << ": " << (st.ok() ? "" : st.error());
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error(), c.refusal) << c.name;
    }
  }
}

// The 30 seconds allow for a runner clock ahead of the local one and apply to the start only. With
// expiry at kIssued + 180, that second still matches and the next does not.
TEST(RunnerBinding, InForceFromThirtySecondsBeforeIssueToExpiryInclusive) {
  const RunnerRepositoryBinding b = signed_binding();
  struct Case {
    uint64_t now;
    bool matches;
  };
  // A clock at 0 lies far before issue and checks that the early bound does not wrap round to a
  // match.
  const std::vector<Case> cases = {
      {kIssued - 31, false}, {kIssued - 30, true}, {kIssued, true},
      {kIssued + 180, true}, {kIssued + 181, false}, {0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runner_binding_matches_runner(binding_test_key(), b, c.now), c.matches) << c.now;
  }
}

TEST(RunnerBinding, SkewAllowanceSaturatesAtTheLargestTime) {
  RunnerRepositoryBinding b = unsigned_binding();
  // The times are set before signing because both are signed; setting them afterwards would make
  // the match fail for the wrong reason.
  b.expires_at = std::numeric_limits<uint64_t>::max();
  b.issued_at = b.expires_at - 10;
  b = signed_binding(b);
  // now + 30 overflows: saturating keeps issued_at <= now + 30 true.
  EXPECT_TRUE(runner_binding_matches_runner(binding_test_key(), b, std::numeric_limits<uint64_t>::max()));
  // The exact edge without overflow: now + 30 equals issued_at, and one second earlier it falls
  // one short.
  EXPECT_TRUE(runner_binding_matches_runner(binding_test_key(), b, b.issued_at - 30));
  EXPECT_FALSE(runner_binding_matches_runner(binding_test_key(), b, b.issued_at - 31));
}

// The variants start from the correct MAC where they can, so what is refused is the encoding or
// the length and not a wrong hash.
TEST(RunnerBinding, SignatureMustBeStrictBase64OfExactlyThirtyTwoBytes) {
  const RunnerRepositoryBinding good = signed_binding();
  const std::vector<uint8_t> mac = *base64::decode(*good.signature);
  std::vector<uint8_t> longer = mac;
  // The first 32 bytes remain correct, so a comparison that ignored extra bytes would wrongly
  // accept this one.
  longer.push_back(0);
  const std::vector<uint8_t> shorter(mac.begin(), mac.end() - 1);
  // 32 bytes leave two over in the last group of three, so standard base64 ends in one "=", and
  // removing it leaves 43 characters.
  std::string unpadded = *good.signature;
  while (unpadded.back() == '=') unpadded.pop_back();
  struct Case {
    const char* name;
    std::optional<std::string> signature;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt},
      {"33 bytes", base64::encode(longer)},
      {"31 bytes", base64::encode(shorter)},
      {"without padding", unpadded},
      {"url-safe alphabet", base64::encode_url(mac)},
      {"with a line break", *good.signature + "\n"},
      {"not base64", std::string("not base64 at all!")},
      {"empty", std::string()},
  };
  for (const auto& c : cases) {
    RunnerRepositoryBinding b = good;
    b.signature = c.signature;
    // The structural check passes even with a missing or unreadable signature, which pins the
    // refusal below on the signature step.
    EXPECT_TRUE(verify_runner_repository_binding(b).ok()) << c.name;
    EXPECT_FALSE(runner_binding_matches_runner(binding_test_key(), b, kIssued)) << c.name;
  }
}

// Each edit keeps the binding well formed and in force at kIssued, so only the signature can stop
// the match. That is why pairing_id and runner_identity change together, and why the time edits
// shorten the lifetime to 179 seconds instead of lengthening it.
TEST(RunnerBinding, ChangingAnySignedValueStopsTheMatch) {
  const RunnerRepositoryBinding good = signed_binding();
  const std::vector<std::function<void(RunnerRepositoryBinding&)>> edits = {
      [](auto& b) { b.pairing_id = "p-2"; b.runner_identity = "runner:p-2:build-host"; },
      [](auto& b) { b.runner_identity = "runner:p-1:other-host"; },
      [](auto& b) { b.repository_identity = "blake3:" + std::string(64, 'c'); },
      [](auto& b) { b.runner_root = "/Users/me/src/app2"; },
      [](auto& b) { b.runner_repository_identity = "blake3:" + std::string(64, 'd'); },
      [](auto& b) { b.issued_at += 1; },
      [](auto& b) { b.expires_at -= 1; },
      [](auto& b) { b.nonce = "5b0f8c3e-0c4e-4b8e-9f3a-2d7e1c6a9b02"; },
  };
  // Without this baseline the refusals below could pass for a reason unrelated to the edits.
  ASSERT_TRUE(runner_binding_matches_runner(binding_test_key(), good, kIssued));
  for (size_t i = 0; i < edits.size(); ++i) {
    RunnerRepositoryBinding b = good;
    edits[i](b);
    // Guards the table itself: an edit that broke a structural rule would be refused without the
    // signature being put to the test.
    ASSERT_TRUE(verify_runner_repository_binding(b).ok()) << i;
    EXPECT_FALSE(runner_binding_matches_runner(binding_test_key(), b, kIssued)) << i;
  }
  // The schema is signed too, but any other schema already fails the structure.
  RunnerRepositoryBinding b = good;
  b.schema = "vorn.runner_repository_binding/2";
  EXPECT_FALSE(runner_binding_matches_runner(binding_test_key(), b, kIssued));
}

TEST(RunnerBinding, StructurallyBadBindingNeverMatchesEvenWhenSigned) {
  RunnerRepositoryBinding b = unsigned_binding();
  // The bad lifetime is set before signing, so the signature is correct and the time is in the
  // window; the structural rule alone must refuse the binding.
  b.expires_at = b.issued_at + 181;
  b = signed_binding(b);
  EXPECT_FALSE(runner_binding_matches_runner(binding_test_key(), b, kIssued));
}

// Covers the round trip through both readers. The signature is made over the signing text and not
// over the JSON, so layout and white space may change without ending the match.
TEST(RunnerBinding, WrittenBindingReadsBackAndKeepsMatching) {
  const RunnerRepositoryBinding b = signed_binding();
  const json::Value v = runner_repository_binding_to_value(b);
  std::vector<std::string> keys;
  // Collects the keys in stored order, so the comparison fixes the order they are written in as
  // well as their names.
  for (const auto& [k, _] : v.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "pairing_id", "runner_identity",
                                            "repository_identity", "runner_root",
                                            "runner_repository_identity", "issued_at",
                                            "expires_at", "nonce", "signature"}));
  auto back = parse_runner_repository_binding(v);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->signature, b.signature);
  EXPECT_EQ(back->nonce, b.nonce);
  EXPECT_TRUE(runner_binding_matches_runner(binding_test_key(), *back, kIssued));
  // Pretty printing puts the fields on separate lines, unlike the compact form.
  auto from_text = parse_runner_repository_binding_text(json::write(v, {.pretty = true}));
  ASSERT_TRUE(from_text.ok()) << from_text.error().to_string();
  // Uses the last second in force, so an expiry changed by the round trip to an earlier time would
  // show here too.
  EXPECT_TRUE(runner_binding_matches_runner(binding_test_key(), *from_text, kIssued + 180));

  RunnerRepositoryBinding unsigned_one = unsigned_binding();
  // An unset signature is left out altogether and not written as null, though the reader accepts
  // both forms.
  EXPECT_EQ(runner_repository_binding_to_value(unsigned_one).find("signature"), nullptr);
}

TEST(RunnerBinding, ReaderRefusalsAndWhatItSkips) {
  // The base value is signed, so the signature cases have a key to replace or remove.
  const json::Value base = runner_repository_binding_to_value(signed_binding());
  struct Case {
    const char* name;
    std::function<json::Value()> make;
    std::string error;  // empty: reads
  };
  // Returns a function that edits its own copy of the base value. Both captures are by value: the
  // edit is a parameter that is gone once this helper returns, and the base must stay unchanged
  // for the other cases.
  auto edited = [&](std::function<void(json::Object&)> edit) {
    return [base, edit] {
      json::Value v = base;
      edit(v.as_object());
      return v;
    };
  };
  // The duplicate case uses push_back, which adds a second entry under the same key, whereas set
  // replaces the existing one. Reading is strict on types and required fields but passes over
  // unknown keys, and a signature may be null or missing.
  const std::vector<Case> cases = {
      {"unknown key skipped", edited([](auto& o) { o.set("extra", json::Array{}); }), ""},
      {"null signature is absent", edited([](auto& o) { o.set("signature", nullptr); }), ""},
      {"missing signature", edited([](auto& o) { o.erase("signature"); }), ""},
      {"missing nonce", edited([](auto& o) { o.erase("nonce"); }), "missing field `nonce`"},
      {"field given twice", edited([](auto& o) { o.push_back("pairing_id", "p-1"); }),
       "duplicate field `pairing_id`"},
      {"time as text", edited([](auto& o) { o.set("issued_at", "1700000000"); }),
       "invalid type: string \"1700000000\", expected u64"},
      {"negative time", edited([](auto& o) { o.set("expires_at", -1); }),
       "invalid value: integer `-1`, expected u64"},
      {"time as float", edited([](auto& o) { o.set("issued_at", 1.5); }),
       "invalid type: floating point `1.5`, expected u64"},
      {"signature as number", edited([](auto& o) { o.set("signature", 7); }),
       "invalid type: integer `7`, expected a string"},
      {"an array", [] { return json::Value(json::Array{}); },
       "invalid type: sequence, expected struct RunnerRepositoryBinding"},
      {"a text", [] { return json::Value("binding"); },
       "invalid type: string \"binding\", expected struct RunnerRepositoryBinding"},
  };
  for (const auto& c : cases) {
    auto r = parse_runner_repository_binding(c.make());
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error());
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
  // The table only shows that a null signature reads without error; this checks that it comes out
  // as an unset value and not as empty text.
  auto null_sig = parse_runner_repository_binding(
      edited([](auto& o) { o.set("signature", nullptr); })());
  ASSERT_TRUE(null_sig.ok());
  EXPECT_FALSE(null_sig->signature.has_value());
}

TEST(RunnerBinding, TextReaderGivesPositionsAndRefusesTrailingText) {
  const std::string text = json::write(runner_repository_binding_to_value(signed_binding()));
  // White space after the value is allowed, but a second value is not, even an empty object.
  EXPECT_TRUE(parse_runner_repository_binding_text(text + " \n").ok());
  auto trailing = parse_runner_repository_binding_text(text + " {}");
  ASSERT_FALSE(trailing.ok());
  EXPECT_EQ(trailing.error().message, "trailing characters");
  auto missing = parse_runner_repository_binding_text("{\n  \"schema\": \"x\"\n}");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "missing field `pairing_id` at line 3 column 1");
}

// The pairing id goes into the name unchanged, so bindings of different pairings get different
// files.
TEST(RunnerBinding, FileNameIsPrefixPairingIdAndSuffix) {
  EXPECT_EQ(runner_repository_binding_file_name("p-1"), "runner-repository-binding.p-1.json");
}

}  // namespace
}  // namespace kibo::core
