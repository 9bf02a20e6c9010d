// Device-link records: strict readers, compact writers, field rules, signing payloads, ids
// and the signature check, against hand-written goldens, sha256sum and the openssl command.
#include "link/records.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "base/base64.h"
#include "base/process.h"
#include "crypto/hash.h"
#include "tests/support/phone_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_context.h"

namespace kibo::link {
namespace {

using testing::key_pair;
using testing::seed_hex;

// Byte `i` is `start + i * step`, cut to eight bits. Step 1 from 0 gives 0 to 31; step 0 repeats
// the start value 32 times.
Key32 key_of(uint8_t start, uint8_t step) {
  Key32 k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(start + i * step);
  return k;
}

// Byte fields of the goldens: 0..31 is "AAECAw...Hh8", 32 x ff is "___...8".
const Key32 kCounting = key_of(0, 1);
// 32 bytes are 256 bits, while 43 base64 characters hold 258. The two spare bits must be zero, so
// the last character carries 1111 followed by 00, which is 60, or `8`, and not `_`.
const Key32 kOnes = key_of(0xff, 0);
// Has the length of a signature but signs nothing. That is enough for the writers and readers,
// which do not verify it.
const Bytes kSig64(64, 0xab);
// 64 bytes become 86 characters without padding: 21 groups of `q6ur` for the first 63 bytes, then
// `qw` for the last one.
const std::string kSig64Text =
    "q6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6urqw";

// Returns a new record on each call, so a test can change its copy freely. The id is a short text
// not derived from the key, which payloads and readers accept.
DeviceCard sample_card() {
  DeviceCard d;
  d.device_id = "dev-1";
  d.kind = DeviceKind::Mac;
  d.name = "Ana's Mac";
  d.model = "Mac14,2";
  d.sign_pub = kCounting;
  d.kem_pub = kOnes;
  d.app_version = "0.4.1";
  // Empty on purpose: this field may be empty, and it leaves a blank line in the payload and `""`
  // in the JSON.
  d.runner_build = "";
  d.offered_capabilities = {"missions", "repository_approval"};
  d.created_at = "2026-12-01T08:00:00+00:00";
  d.updated_at = "2026-12-02T09:30:00.125+00:00";
  d.sig = kSig64;
  return d;
}

// Covers the edges of a link: an empty capability list, a 5-byte ciphertext and no courier. The
// tests that need a courier set it themselves.
Link sample_link() {
  Link l;
  l.pair_id = "p1";
  l.phone_id = "phone-1";
  l.mac_id = "mac-1";
  // 2^64 - 1, the largest generation. A reader or writer that passed it through a floating-point
  // number would lose its last digits, and the golden texts would no longer match.
  l.generation = 18446744073709551615ull;
  l.grant_providers = {"openai", "anthropic"};
  l.grant_capabilities = {};
  l.sealed_epk = kCounting;
  l.sealed_nonce.fill(7);
  l.sealed_ct = {1, 2, 3, 4, 5};
  l.created_at = "2026-12-01T08:01:00+00:00";
  l.sig = kSig64;
  return l;
}

LinkAck sample_ack() {
  // The values stand in field order: pair, Mac, generation, runner, date, signature. The date has
  // six fraction digits, which must survive unchanged.
  return LinkAck{"p1", "mac-1", 3, "mac-1", "2026-12-01T08:02:00.000001+00:00", kSig64};
}

// Generation 0 is accepted at this level, by writer, reader and field check; whether it revokes
// anything is decided when the Revoke is recorded.
Revoke sample_revoke() { return Revoke{"p1", "phone-1", 0, "lost phone", kSig64}; }

ProviderCapsule sample_capsule() {
  // The two texts before the signature are the API style and the base URL, which the earlier
  // capsule form does not have.
  return ProviderCapsule{"p1",    "openai", 2, {1, 2, 3, 4, 5}, "2026-12-01T08:03:00+00:00",
                         "openai_chat", "https://api.openai.com/v1", kSig64};
}

CapsuleAck sample_capsule_ack() {
  return CapsuleAck{"p1", "openai", 2, "2026-12-01T08:04:00+00:00", kSig64};
}

// ---------------------------------------------------------------- payloads

TEST(DeviceLinkPayloads, EachKindGivesItsLinesAsTheTablesList) {
  // The payload is the schema, the record kind and then the field values, one to a line, with no
  // line feed at the end. Lists are joined with commas and byte fields are base64url. The blank
  // line after the app version is the empty `runner_build`: an empty field keeps its line, so
  // later values do not move up. The signature is not part of the payload.
  EXPECT_EQ(device_card_signing_payload(sample_card()),
            "vorn.device-link/1\ndevice-card\ndev-1\nmac\nAna's Mac\nMac14,2\n"
            "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8\n"
            "__________________________________________8\n0.4.1\n\n"
            "missions,repository_approval\n2026-12-01T08:00:00+00:00\n"
            "2026-12-02T09:30:00.125+00:00");
  // The blank line after the providers is the empty capability list. The nonce, 12 bytes of 7,
  // becomes `BwcH` four times, and the five ciphertext bytes become seven characters without
  // padding.
  EXPECT_EQ(link_signing_payload(sample_link()),
            "vorn.device-link/1\nlink\np1\nphone-1\nmac-1\n18446744073709551615\n"
            "openai,anthropic\n\nAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8\n"
            "BwcHBwcHBwcHBwcH\nAQIDBAU\n2026-12-01T08:01:00+00:00");
  EXPECT_EQ(link_ack_signing_payload(sample_ack()),
            "vorn.device-link/1\nlink-ack\np1\nmac-1\n3\nmac-1\n"
            "2026-12-01T08:02:00.000001+00:00");
  EXPECT_EQ(revoke_signing_payload(sample_revoke()),
            "vorn.device-link/1\nrevoke\np1\nphone-1\n0\nlost phone");
  // API style and base URL share the last line, marked `destination:` and separated by a bar,
  // instead of taking one line each.
  EXPECT_EQ(provider_capsule_signing_payload(sample_capsule()),
            "vorn.device-link/1\nprovider-capsule\np1\nopenai\n2\nAQIDBAU\n"
            "2026-12-01T08:03:00+00:00\ndestination:openai_chat|https://api.openai.com/v1");
  EXPECT_EQ(capsule_ack_signing_payload(sample_capsule_ack()),
            "vorn.device-link/1\ncapsule-ack\np1\nopenai\n2\n2026-12-01T08:04:00+00:00");
}

TEST(DeviceLinkPayloads, APhoneCardSaysPhone) {
  DeviceCard d = sample_card();
  d.kind = DeviceKind::Phone;
  // The neighbouring line breaks are part of the searched text, so it matches only when the kind
  // fills the line right after the device id.
  EXPECT_NE(device_card_signing_payload(d).find("\ndev-1\nphone\n"), std::string::npos);
}

// ---------------------------------------------------------------- writers and round trips

TEST(DeviceLinkRecords, WritersAreCompactInTableOrder) {
  // The goldens fix the key order and the absence of white space between the tokens. They are
  // compared as whole texts, so a moved key or an added blank fails.
  EXPECT_EQ(write_link_ack(sample_ack()),
            "{\"pair_id\":\"p1\",\"mac_id\":\"mac-1\",\"generation\":3,\"runner_id\":\"mac-1\","
            "\"accepted_at\":\"2026-12-01T08:02:00.000001+00:00\",\"sig\":\"" +
                kSig64Text + "\"}");
  EXPECT_EQ(write_revoke(sample_revoke()),
            "{\"pair_id\":\"p1\",\"author_device_id\":\"phone-1\",\"generation\":0,"
            "\"reason\":\"lost phone\",\"sig\":\"" +
                kSig64Text + "\"}");
  EXPECT_EQ(write_device_card(sample_card()),
            "{\"device_id\":\"dev-1\",\"kind\":\"mac\",\"name\":\"Ana's Mac\",\"model\":\"Mac14,2\","
            "\"sign_pub\":\"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8\","
            "\"kem_pub\":\"__________________________________________8\",\"app_version\":\"0.4.1\","
            "\"runner_build\":\"\",\"offered_capabilities\":[\"missions\",\"repository_approval\"],"
            "\"created_at\":\"2026-12-01T08:00:00+00:00\","
            "\"updated_at\":\"2026-12-02T09:30:00.125+00:00\",\"sig\":\"" +
                kSig64Text + "\"}");
  Link l = sample_link();
  // An unset courier is left out altogether, not written as `null`. When it is set it comes
  // directly before `sig`, which stays the last key.
  EXPECT_EQ(write_link(l).find("courier"), std::string::npos);
  l.courier = LinkCourier::GoogleDrive;
  EXPECT_NE(write_link(l).find(",\"courier\":\"google_drive\",\"sig\":"), std::string::npos);
}

// Write, read, write again: the same bytes, and the same payload from the parsed record.
template <typename T>
void expect_round_trip(const T& record, std::string (*write)(const T&),
                       Result<T> (*read)(std::string_view)) {
  // The parsed record is compared through its written form, so the record types need no comparison
  // of their own. The writer and reader must belong to the same record type `T`.
  const std::string first = write(record);
  auto parsed = read(first);
  ASSERT_TRUE(parsed.ok()) << parsed.error() << " in " << first;
  EXPECT_EQ(write(*parsed), first);
}

TEST(DeviceLinkRecords, ReadWriteRoundTripsAreByteIdentical) {
  expect_round_trip(sample_card(), write_device_card, read_device_card);
  Link l = sample_link();
  expect_round_trip(l, write_link, read_link);
  // The link goes round a second time with a courier, since the key is written only when it is
  // set.
  l.courier = LinkCourier::Icloud;
  expect_round_trip(l, write_link, read_link);
  expect_round_trip(sample_ack(), write_link_ack, read_link_ack);
  expect_round_trip(sample_revoke(), write_revoke, read_revoke);
  expect_round_trip(sample_capsule(), write_provider_capsule, read_provider_capsule);
  const ProviderCapsule c = sample_capsule();
  // Built from the fields of the newer capsule without the destination, in the same order,
  // signature last.
  expect_round_trip(PreDestinationCapsule{c.pair_id, c.provider, c.generation, c.capsule_ct,
                                          c.created_at, c.sig},
                    write_pre_destination_capsule, read_pre_destination_capsule);
  expect_round_trip(sample_capsule_ack(), write_capsule_ack, read_capsule_ack);
}

TEST(DeviceLinkRecords, TextsAreKeptAsReadSoThePayloadIsRebuiltExactly) {
  // Escapes, key order and white space of another writer: the payload holds the texts.
  const std::string text =
      "{ \"sig\" : \"" + kSig64Text +
      "\", \"accepted_at\":\"2026-12-01T08:02:00Z\",\n\"runner_id\":\"R\\u00e9\\/x\","
      "\"generation\": 7 , \"mac_id\":\"m \\\"q\\\"\", \"pair_id\":\"p\"}";
  auto ack = read_link_ack(text);
  ASSERT_TRUE(ack.ok()) << ack.error();
  EXPECT_EQ(link_ack_signing_payload(*ack),
            "vorn.device-link/1\nlink-ack\np\nm \"q\"\n7\nR\xc3\xa9/x\n2026-12-01T08:02:00Z");
  // Writing may choose other escapes and another key order than the sender did, but the payload
  // after a second read has to be the same.
  auto again = read_link_ack(write_link_ack(*ack));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(link_ack_signing_payload(*again), link_ack_signing_payload(*ack));
}

// ---------------------------------------------------------------- strict readers

struct ReadCase {
  const char* name;
  std::string text;
  std::string error;  // the reader's text before " at line L column C"
};

// `generation` is pasted in without quotes, so a case can pass any JSON token, even a quoted text.
// `extra` lands behind the signature and must bring its own comma. An empty `sig` selects the
// valid default.
std::string ack_text(std::string_view generation, std::string_view extra = "",
                     std::string_view sig = "") {
  return "{\"pair_id\":\"p1\",\"mac_id\":\"m\",\"generation\":" + std::string(generation) +
         ",\"runner_id\":\"m\",\"accepted_at\":\"t\",\"sig\":\"" +
         std::string(sig.empty() ? std::string_view(kSig64Text) : sig) + "\"" +
         std::string(extra) + "}";
}

// `kem_pub` is a valid key here, so an error about a key can come only from the `sign_pub` that
// the case passes in.
std::string card_text(std::string_view sign_pub, std::string_view kind = "mac") {
  return "{\"device_id\":\"d\",\"kind\":\"" + std::string(kind) +
         "\",\"name\":\"n\",\"model\":\"m\",\"sign_pub\":\"" + std::string(sign_pub) +
         "\",\"kem_pub\":\"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8\",\"app_version\":\"1\","
         "\"runner_build\":\"\",\"offered_capabilities\":[],\"created_at\":\"c\","
         "\"updated_at\":\"u\",\"sig\":\"\"}";
}

// Starts from the written sample and swaps its nonce text. If the nonce in `sample_link` changes,
// `from` must follow: when it is not found, `replace` throws. The courier member goes in before
// the closing brace and needs its own leading comma.
std::string link_text(std::string_view nonce, std::string_view courier_member) {
  Link l = sample_link();
  std::string text = write_link(l);
  const std::string from = "\"sealed_nonce\":\"BwcHBwcHBwcHBwcH\"";
  text.replace(text.find(from), from.size(), "\"sealed_nonce\":\"" + std::string(nonce) + "\"");
  text.insert(text.size() - 1, std::string(courier_member));
  return text;
}

TEST(DeviceLinkRecords, ReadersRefuseWhatIsNotExactlyTheRecord) {
  // The generation must be an integer token in u64 range: 1.0 is refused although its value is
  // whole, and 2^64, one above the maximum, is reported as a floating point number. In the
  // spare-bits case the last character `9` is 61, so the lowest of the two unused bits is set,
  // where `8` would be right. A 15-character nonce holds 90 bits, enough for just 11 bytes. With
  // several keys missing, the first in table order is named.
  const std::vector<ReadCase> cases = {
      {"unknown key", ack_text("3", ",\"extra\":1"),
       "unknown field `extra`, expected one of `pair_id`, `mac_id`, `generation`, "
       "`runner_id`, `accepted_at`, `sig`"},
      {"repeated key", ack_text("3", ",\"generation\":3"), "duplicate field `generation`"},
      {"missing key", "{\"pair_id\":\"p1\"}", "missing field `mac_id`"},
      {"generation 1.0", ack_text("1.0"), "invalid type: floating point `1.0`, expected u64"},
      {"generation -1", ack_text("-1"), "invalid value: integer `-1`, expected u64"},
      {"generation 2^64", ack_text("18446744073709551616"),
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {"generation as text", ack_text("\"3\""), "invalid type: string \"3\", expected u64"},
      {"not an object", "[\"p1\",\"m\",3,\"m\",\"t\",\"\"]",
       "invalid type: sequence, expected struct LinkAck"},
      {"two values", ack_text("3") + "{}", "trailing characters"},
      {"sig with padding", ack_text("3", "", "q6urqw=="), "unexpected base64 padding"},
      {"sig in the standard alphabet", ack_text("3", "", "q6+r"),
       "invalid base64 character '+' at offset 2"},
      {"key of 44 characters ending in =",
       card_text("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="), "unexpected base64 padding"},
      {"key with spare bits set", card_text("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9"),
       "non-canonical base64 trailing bits"},
      {"key of 31 bytes", card_text("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"),
       "expected 32 bytes, got 31"},
      {"unknown kind", card_text("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", "tablet"),
       "unknown variant `tablet`, expected `phone` or `mac`"},
      {"nonce of 11 bytes", link_text("BwcHBwcHBwcHBwc", ""), "expected 12 bytes, got 11"},
      {"unknown courier", link_text("BwcHBwcHBwcHBwcH", ",\"courier\":\"dropbox\""),
       "unknown variant `dropbox`, expected `icloud` or `google_drive`"},
  };
  for (const ReadCase& c : cases) {
    // Chooses the reader by a key that occurs in one kind of text alone: `kind` for cards,
    // `phone_id` for links, and the ack reader for the rest. A new case whose text has neither key
    // is read as an ack.
    Result<void> r = [&]() -> Result<void> {
      if (c.text.find("\"kind\"") != std::string::npos) {
        auto d = read_device_card(c.text);
        if (d) return {};
        return err(d.error());
      }
      if (c.text.find("\"phone_id\"") != std::string::npos) {
        auto l = read_link(c.text);
        if (l) return {};
        return err(l.error());
      }
      auto a = read_link_ack(c.text);
      if (a) return {};
      return err(a.error());
    }();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << c.name << ": " << r.error();
    EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << c.name;
  }
}

TEST(DeviceLinkRecords, EveryReaderRefusesAKeyOfAnotherRecord) {
  // A capsule with destination is not the earlier form, nor the other way round.
  const std::string with_destination = write_provider_capsule(sample_capsule());
  // The newer form has two keys that the earlier reader does not know, and unknown keys are
  // refused.
  EXPECT_FALSE(read_pre_destination_capsule(with_destination).ok());
  const ProviderCapsule c = sample_capsule();
  const std::string earlier = write_pre_destination_capsule(
      {c.pair_id, c.provider, c.generation, c.capsule_ct, c.created_at, c.sig});
  // 25 is the length of the expected text, which cuts off the position after it. `api_style` is
  // named because it is the first of the two missing destination keys.
  EXPECT_EQ(read_provider_capsule(earlier).error().substr(0, 25), "missing field `api_style`");
  // These three pair one record's text with another record's reader. A refusal keeps a record that
  // ended up in the wrong place from being taken for a different kind.
  EXPECT_FALSE(read_revoke(write_link_ack(sample_ack())).ok());
  EXPECT_FALSE(read_capsule_ack(write_revoke(sample_revoke())).ok());
  EXPECT_FALSE(read_device_card(write_link(sample_link())).ok());
}

TEST(DeviceLinkRecords, CourierIsOptionalAndNullMeansNone) {
  const std::string base = write_link(sample_link());
  auto absent = read_link(base);
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->courier.has_value());
  std::string with_null = base;
  // Inserted before the closing brace and so behind `sig`. The reader does not depend on key
  // order, and an explicit `null` gives the same empty courier as a missing key.
  with_null.insert(with_null.size() - 1, ",\"courier\":null");
  auto null_courier = read_link(with_null);
  ASSERT_TRUE(null_courier.ok()) << null_courier.error();
  EXPECT_FALSE(null_courier->courier.has_value());
  std::string with_drive = base;
  with_drive.insert(with_drive.size() - 1, ",\"courier\":\"google_drive\"");
  auto drive = read_link(with_drive);
  ASSERT_TRUE(drive.ok());
  EXPECT_EQ(drive->courier, LinkCourier::GoogleDrive);
}

TEST(DeviceLinkRecords, SigOfAnyLengthReadsAndTheCheckRefusesIt) {
  std::string sig63;
  // 21 groups of four characters give 63 bytes, one short of a signature, with no spare bits that
  // could fail the base64 check.
  for (int i = 0; i < 21; ++i) sig63 += "q6ur";
  auto a = read_link_ack(ack_text("3", "", sig63));
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->sig.size(), 63u);
  // The reader lets the short signature through; the check is what refuses it. It reports the
  // length, not a mismatch, although this key signed nothing at all.
  EXPECT_EQ(verify_signature(kCounting, link_ack_signing_payload(*a), a->sig).error(),
            "invalid signature length");
}

// ---------------------------------------------------------------- field rules

TEST(DeviceLinkFieldRules, EdgeCasesGiveTheirVariantAndMessage) {
  using K = RecordFieldError::Kind;
  struct Case {
    const char* name;
    // A change gets all three records and touches one of them. The other two remain valid samples,
    // so the message must come from the touched record.
    std::function<void(DeviceCard&, Link&, Revoke&)> change;
    std::optional<std::string> message;  // none: passes
  };
  const std::vector<std::string> items33(33, "x");
  // The limits are tested from both sides: 256 and 257 bytes for a text, 64 and 65 for a list
  // item, 32 and 33 for the item count. An empty item is reported with the same message as one
  // that is too long. Control characters include U+007F and U+0085, while U+00A0 passes. Some
  // literals are split after a hex escape, because the `1` or `c` that follows would otherwise be
  // read as part of the escape.
  const std::vector<Case> cases = {
      {"empty runner_build", [](DeviceCard& d, Link&, Revoke&) { d.runner_build = ""; },
       std::nullopt},
      {"empty name", [](DeviceCard& d, Link&, Revoke&) { d.name = ""; }, "field name is empty"},
      {"reason of 256 bytes", [](DeviceCard&, Link&, Revoke& r) { r.reason.assign(256, 'r'); },
       std::nullopt},
      {"reason of 257 bytes", [](DeviceCard&, Link&, Revoke& r) { r.reason.assign(257, 'r'); },
       "field reason exceeds 256 bytes"},
      {"runner_build of 257 bytes",
       [](DeviceCard& d, Link&, Revoke&) { d.runner_build.assign(257, 'b'); },
       "field runner_build exceeds 256 bytes"},
      {"33 items", [&](DeviceCard&, Link& l, Revoke&) { l.grant_capabilities = items33; },
       "list grant_capabilities has 33 items, exceeding the cap of 32"},
      {"32 items of 64 bytes",
       [](DeviceCard&, Link& l, Revoke&) {
         l.grant_capabilities.assign(32, std::string(64, 'c'));
       },
       std::nullopt},
      {"item of 65 bytes",
       [](DeviceCard&, Link& l, Revoke&) { l.grant_capabilities = {"a", std::string(65, 'c')}; },
       "field grant_capabilities exceeds 64 bytes"},
      {"empty item", [](DeviceCard&, Link& l, Revoke&) { l.grant_capabilities = {"a", ""}; },
       "field grant_capabilities exceeds 64 bytes"},
      {"comma in item", [](DeviceCard&, Link& l, Revoke&) { l.grant_providers = {"a,b"}; },
       "list item in grant_providers contains a comma (would corrupt the comma-joined "
       "encoding)"},
      {"tab in model", [](DeviceCard& d, Link&, Revoke&) { d.model = "Mac\t14"; },
       "field model contains a control character (would corrupt the newline-joined preimage)"},
      {"line feed in model", [](DeviceCard& d, Link&, Revoke&) { d.model = "Mac\n14"; },
       "field model contains a control character (would corrupt the newline-joined preimage)"},
      {"U+0085 in model", [](DeviceCard& d, Link&, Revoke&) { d.model = "Mac\xc2\x85"; },
       "field model contains a control character (would corrupt the newline-joined preimage)"},
      {"U+007F in model", [](DeviceCard& d, Link&, Revoke&) { d.model = "Mac\x7f"; },
       "field model contains a control character (would corrupt the newline-joined preimage)"},
      {"U+00A0 in model", [](DeviceCard& d, Link&, Revoke&) { d.model = "Mac\xc2\xa0" "14"; },
       std::nullopt},
      {"accented letter in model", [](DeviceCard& d, Link&, Revoke&) { d.model = "M\xc3\xa0" "c"; },
       std::nullopt},
      {"control in a list item",
       [](DeviceCard& d, Link&, Revoke&) { d.offered_capabilities = {"a\x1f"}; },
       "field offered_capabilities contains a control character (would corrupt the "
       "newline-joined preimage)"},
  };
  for (const Case& c : cases) {
    DeviceCard d = sample_card();
    Link l = sample_link();
    Revoke r = sample_revoke();
    c.change(d, l, r);
    std::optional<std::string> got;
    for (const FieldCheck& check :
         {check_device_card_fields(d), check_link_fields(l), check_revoke_fields(r)}) {
      // Keeps the first failure. A record that passes leaves `got` empty, which is what a case
      // without a message expects.
      if (!check && !got) got = check.error().message();
    }
    EXPECT_EQ(got, c.message) << c.name;
  }
  // The error carries the cap of 32 and the actual count of 33 as separate values, from which the
  // message is made.
  EXPECT_EQ(check_text_list("l", items33).error(),
            (RecordFieldError{K::TooManyItems, "l", 32, 33}));
  // The last argument says whether the text must be present: the same empty text passes with
  // `false` and fails with `true`.
  EXPECT_TRUE(check_text_field("x", "", false).ok());
  EXPECT_EQ(check_text_field("x", "", true).error(), (RecordFieldError{K::Empty, "x"}));
}

TEST(DeviceLinkFieldRules, RecordsAreCheckedInTheirOrder) {
  // The card gets three faults at once, which are then repaired one by one. The reported error
  // moves from the name to `updated_at` and last to the comma in the list, so the text fields are
  // checked before the lists.
  DeviceCard d = sample_card();
  d.updated_at = "";
  d.name = std::string(300, 'n');
  d.offered_capabilities = {","};
  EXPECT_EQ(check_device_card_fields(d).error().field, "name");
  d.name = "n";
  EXPECT_EQ(check_device_card_fields(d).error().field, "updated_at");
  d.updated_at = "u";
  EXPECT_EQ(check_device_card_fields(d).error().kind, RecordFieldError::Kind::CommaInItem);
  // Identity fields are left to pair validation.
  d = sample_card();
  d.device_id = "";
  EXPECT_TRUE(check_device_card_fields(d).ok());

  Link l = sample_link();
  l.created_at = "";
  // The payload lists the providers before `created_at`, yet `created_at` is reported first: the
  // checks take texts before lists and do not follow the payload order.
  l.grant_providers = {""};
  EXPECT_EQ(check_link_fields(l).error().field, "created_at");
  LinkAck a = sample_ack();
  a.accepted_at = "";
  a.runner_id = "";
  // Both fields are empty, and the one that comes first in the record is named.
  EXPECT_EQ(check_link_ack_fields(a).error().field, "runner_id");
  ProviderCapsule c = sample_capsule();
  c.base_url = "";
  EXPECT_EQ(check_provider_capsule_fields(c).error().field, "base_url");
  CapsuleAck ca = sample_capsule_ack();
  ca.applied_at = "\n";
  EXPECT_EQ(check_capsule_ack_fields(ca).error().kind, RecordFieldError::Kind::ControlCharacter);
}

// ---------------------------------------------------------------- ids

std::string sha256sum_of(const std::string& bytes) {
  const test::TempDir dir("kibo-sha");
  const auto file = dir.path() / "in";
  // The unnamed stream is closed at the end of this statement, so the bytes are on disk before the
  // tool opens the file. Binary mode keeps them unchanged.
  std::ofstream(file, std::ios::binary) << bytes;
  process::Command cmd;
  cmd.program = "sha256sum";
  cmd.args = {file.string()};
  auto ran = test::process_runner().run(cmd);
  EXPECT_TRUE(ran.ok() && ran->status.success());
  // `sha256sum` prints 64 hex digits followed by the file name, so only the digits are kept. If
  // the tool could not be run the result is empty and the comparison in the caller fails as well.
  return ran.ok() ? ran->out.bytes.substr(0, 64) : "";
}

TEST(DeviceLinkIds, PairIdIsTheCutSha256OfTheJoinedText) {
  const std::string phone = std::string(64, 'a');
  const std::string mac = std::string(64, 'b');
  const std::string pair = derive_pair_id(phone, mac);
  // The digest covers the schema, the word `pair`, the phone id and the Mac id, separated by bars.
  // Its first 32 hex digits, 16 bytes, are the pair id.
  EXPECT_EQ(pair, sha256sum_of("vorn.device-link/1|pair|" + phone + "|" + mac).substr(0, 32));
  EXPECT_EQ(pair.size(), 32u);
  EXPECT_EQ(pair.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Swapped ids give a different pair, so callers must always pass the phone first.
  EXPECT_NE(derive_pair_id(mac, phone), pair);
  // The schema is an input here, and a different one leads to a different id for the same two
  // devices.
  EXPECT_EQ(pair_id_digest("other/1", phone, mac),
            sha256sum_of("other/1|pair|" + phone + "|" + mac).substr(0, 32));
}

TEST(DeviceLinkIds, DeviceIdIsTheSha256OfTheRawKey) {
  // The hash runs over the 32 raw key bytes, not over their base64url text.
  const std::string raw(reinterpret_cast<const char*>(kCounting.data()), kCounting.size());
  EXPECT_EQ(device_id_for(kCounting), sha256sum_of(raw));
}

// ---------------------------------------------------------------- signatures

TEST(DeviceLinkSignatures, AChangedFieldOrAShortSigIsRefused) {
  const auto mac = key_pair(seed_hex(2));
  LinkAck ack = sample_ack();
  // The ids are set before signing, because the signature covers them. A later change would make
  // the ack fail the check below.
  ack.mac_id = device_id_for(mac.public_key());
  ack.runner_id = ack.mac_id;
  ASSERT_TRUE(sign_link_ack(ack, mac).ok());
  EXPECT_TRUE(verify_signature(mac.public_key(), link_ack_signing_payload(ack), ack.sig).ok());
  LinkAck changed = ack;
  // The sample's generation is 3. Raising it to 4 changes one line of the payload while the
  // signature stays the same, so the two no longer match.
  changed.generation = 4;
  EXPECT_EQ(verify_signature(mac.public_key(), link_ack_signing_payload(changed), changed.sig)
                .error(),
            "signature mismatch");
  LinkAck short_sig = ack;
  // The payload is still the signed one, so the shortened signature alone causes the error. It is
  // reported as a wrong length, apart from a mismatch.
  short_sig.sig.pop_back();
  EXPECT_EQ(verify_signature(mac.public_key(), link_ack_signing_payload(short_sig),
                             short_sig.sig)
                .error(),
            "invalid signature length");
  // Another key, and a key of small order (the identity point), do not verify.
  EXPECT_EQ(verify_signature(key_pair(seed_hex(3)).public_key(), link_ack_signing_payload(ack),
                             ack.sig)
                .error(),
            "signature mismatch");
  Key32 identity{};
  identity[0] = 1;
  EXPECT_EQ(verify_signature(identity, link_ack_signing_payload(ack), ack.sig).error(),
            "signature mismatch");
}

TEST(DeviceLinkSignatures, SigningWritersCheckTheFieldsFirst) {
  const auto mac = key_pair(seed_hex(2));
  LinkAck ack = sample_ack();
  // Cleared so that the check further down can show that a refused signing leaves the signature
  // empty.
  ack.sig.clear();
  // A line feed inside a value would look like a field boundary in the payload, so two different
  // records could share one. The field check therefore runs before anything is signed.
  ack.runner_id = "a\nb";
  EXPECT_EQ(sign_link_ack(ack, mac).error(),
            "field runner_id contains a control character (would corrupt the newline-joined "
            "preimage)");
  EXPECT_TRUE(ack.sig.empty());
  Revoke r = sample_revoke();
  r.reason = "";
  EXPECT_EQ(sign_revoke(r, mac).error(), "field reason is empty");
  CapsuleAck ca = sample_capsule_ack();
  // The unchanged sample passes its field check, and signing replaces the filler signature with
  // one that verifies.
  ASSERT_TRUE(sign_capsule_ack(ca, mac).ok());
  EXPECT_TRUE(verify_signature(mac.public_key(), capsule_ack_signing_payload(ca), ca.sig).ok());
}

TEST(DeviceLinkSignatures, TwoLinksDifferingOnlyInCourierShareOnePayloadAndSignature) {
  const auto phone = key_pair(seed_hex(1));
  Link a = sample_link();
  Link b = a;
  b.courier = LinkCourier::Icloud;
  // The courier is not part of the payload, so one signature is valid for both links and the
  // courier can be set without signing again.
  ASSERT_EQ(link_signing_payload(a), link_signing_payload(b));
  const std::string payload = link_signing_payload(a);
  auto sig = phone.sign(crypto::as_bytes(payload));
  ASSERT_TRUE(sig.ok());
  // The signature comes back as a fixed-size array while the record holds a byte list, so it is
  // copied across.
  a.sig.assign(sig->begin(), sig->end());
  b.sig = a.sig;
  // The link with a courier also goes through its JSON form, to show that the added key does not
  // disturb the signed texts.
  auto read_b = read_link(write_link(b));
  ASSERT_TRUE(read_b.ok());
  EXPECT_TRUE(verify_signature(phone.public_key(), link_signing_payload(*read_b), read_b->sig).ok());
  EXPECT_TRUE(verify_signature(phone.public_key(), link_signing_payload(a), a.sig).ok());
}

TEST(DeviceLinkSignatures, NewMacCardSignsAndOpensslVerifiesIt) {
  const auto mac = key_pair(seed_hex(5));
  // The card comes back unsigned, with kind Mac and a device id derived from the public key.
  // Signing is then done in steps: build the payload, sign it, and set the signature, which the
  // payload leaves out.
  DeviceCard card = new_mac_device_card("Ana's Mac", "Mac14,2", mac.public_key(), kOnes, "0.4.1",
                                        "179", {"missions"}, "2026-12-01T08:00:00+00:00",
                                        "2026-12-01T08:00:00+00:00");
  EXPECT_EQ(card.device_id, device_id_for(mac.public_key()));
  EXPECT_EQ(card.kind, DeviceKind::Mac);
  EXPECT_TRUE(card.sig.empty());
  auto sig = mac.sign(crypto::as_bytes(device_card_signing_payload(card)));
  ASSERT_TRUE(sig.ok());
  set_card_signature(card, *sig);
  EXPECT_EQ(card.sig, Bytes(sig->begin(), sig->end()));

  // The openssl command line, knowing nothing of this code, checks the payload's signature.
  const test::TempDir dir("kibo-openssl");
  static const uint8_t kSpkiPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b,
                                        0x65, 0x70, 0x03, 0x21, 0x00};
  // The 12 prefix bytes and the 32 raw key bytes make up the 44-byte DER file that openssl reads
  // as a public key.
  std::string der(reinterpret_cast<const char*>(kSpkiPrefix), sizeof kSpkiPrefix);
  der.append(reinterpret_cast<const char*>(card.sign_pub.data()), 32);
  std::ofstream(dir.path() / "pub.der", std::ios::binary) << der;
  auto write_bytes = [&](const char* name, const std::string& bytes) {
    std::ofstream(dir.path() / name, std::ios::binary) << bytes;
  };
  // Writes the payload and signature files anew on each call and answers with openssl's exit
  // status. The separate EXPECT on `ran` keeps a command that could not be run from passing as a
  // refused signature.
  auto verify_with_openssl = [&](const std::string& payload, const Bytes& signature) {
    write_bytes("payload", payload);
    write_bytes("sig", std::string(signature.begin(), signature.end()));
    process::Command cmd;
    cmd.program = "openssl";
    // `-rawin` hands openssl the payload itself and not a digest of it, as the signature was made
    // over the whole text.
    cmd.args = {"pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey",
                (dir.path() / "pub.der").string(), "-rawin", "-in",
                (dir.path() / "payload").string(), "-sigfile", (dir.path() / "sig").string()};
    auto ran = test::process_runner().run(cmd);
    EXPECT_TRUE(ran.ok());
    return ran.ok() && ran->status.success();
  };
  // The check uses the card after writing and reading, so a text altered on the way through JSON
  // would show up as a failed signature.
  auto read_back = read_device_card(write_device_card(card));
  ASSERT_TRUE(read_back.ok());
  EXPECT_TRUE(verify_with_openssl(device_card_signing_payload(*read_back), read_back->sig));
  // The counter-check: with one changed field and the old signature openssl must refuse, which
  // shows that the success above was not given for just any input.
  read_back->name = "Bob's Mac";
  EXPECT_FALSE(verify_with_openssl(device_card_signing_payload(*read_back), read_back->sig));
}

}  // namespace
}  // namespace kibo::link
