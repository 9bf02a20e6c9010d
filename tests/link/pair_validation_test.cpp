// Pair validation over an in-memory store holding records made by the phone simulator and by
// this side: one table row per refusal text, the size bound, the reads it makes, the shared
// reads of the inbound steps and the generation table.
#include "link/pair_validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "crypto/hash.h"
#include "tests/support/phone_support.h"

namespace kibo::link {
namespace {

using testing::key_pair;
using testing::link_op;
using testing::phone_card_op;
using testing::revoke_op;
using testing::run_phone;
using testing::seed_hex;
using testing::text_of;
using testing::with;

// Every record of the table, made once: the simulator's by one run of it, this side's here.
struct Records {
  // The simulator gets seeds as hex text and this side builds its key pair from the same kind of
  // text. `stranger_seed` belongs to a device outside the pair and signs the records that must be
  // refused because of who made them.
  std::string phone_seed = seed_hex(1);
  std::string mac_seed = seed_hex(2);
  std::string stranger_seed = seed_hex(9);
  // `wrong_pair_id` is derived from the same two devices as `pair_id` but with the arguments
  // swapped, so it looks like a pair id yet does not match the order phone, then Mac.
  std::string phone_id, mac_id, pair_id, stranger_id, wrong_pair_id;
  // Stays empty when a simulator run returns the wrong number of answers. `SetUp` tests for that,
  // so a broken simulator is reported once per test instead of surfacing as an exception from
  // `at`.
  std::map<std::string, std::string> json;  // by name
  std::string mac_card;
  // Acks signed here.
  std::string ack, ack_gen1, ack_gen1_bad_sig, ack_empty_runner, mac_revoke;
};

// Signs before writing, because the JSON has to carry the signature: the last member starts empty
// and `sign_link_ack` fills it. The Mac's id goes into two members, and the time is fixed, so two
// acks made here for one pair differ just by generation and signature.
std::string sign_ack(const crypto::Ed25519KeyPair& mac, const std::string& pair_id,
                     const std::string& mac_id, uint64_t generation) {
  LinkAck ack{pair_id, mac_id, generation, mac_id, "2026-12-01T08:02:00.5+00:00", {}};
  EXPECT_TRUE(sign_link_ack(ack, mac).ok());
  return write_link_ack(ack);
}

// The function-local static is built on the first call and then shared as const by the tests, so
// the simulator runs just twice for the whole program. The lambda uses EXPECT rather than ASSERT
// because ASSERT needs a function returning void.
const Records& records() {
  static const Records r = [] {
    Records r;
    const auto mac = key_pair(r.mac_seed);
    r.mac_id = device_id_for(mac.public_key());
    const auto ids = run_phone({json::Object{{"op", "device_id"}, {"sign_seed_hex", r.phone_seed}},
                                json::Object{{"op", "device_id"}, {"sign_seed_hex", r.stranger_seed}}});
    // Returning here leaves `json` empty, the state `SetUp` takes as failure. Going on would index
    // answers that are not there.
    if (ids.size() != 2) return r;
    r.phone_id = text_of(ids[0], "device_id");
    r.stranger_id = text_of(ids[1], "device_id");
    r.pair_id = derive_pair_id(r.phone_id, r.mac_id);
    r.wrong_pair_id = derive_pair_id(r.mac_id, r.phone_id);
    const std::string kem = seed_hex(4);
    // The base Link sits at generation 2 so that the revokes made below at 1, 2 and 3 fall under,
    // on and above it. Moving this number means moving those too.
    const auto link2 = link_op(r.phone_seed, r.phone_id, r.mac_id, 2);
    const auto revoke = [&](uint64_t g) { return revoke_op(r.phone_seed, r.pair_id, r.phone_id, g); };
    // Each variant changes the op before the simulator builds the record from it, unlike
    // `with_short_sig` and `with_extra_key`, which edit finished text. A vector of pairs is used
    // instead of a map because answers are matched to ops by position.
    const std::vector<std::pair<std::string, json::Object>> ops = {
        {"phone_card", phone_card_op(r.phone_seed, kem)},
        {"phone_card_kind_mac", with(phone_card_op(r.phone_seed, kem), "kind", "mac")},
        {"phone_card_other_key",
         with(phone_card_op(r.stranger_seed, kem), "device_id", r.phone_id)},
        {"phone_card_empty_name", with(phone_card_op(r.phone_seed, kem), "name", "")},
        {"link", with(link2, "courier", "google_drive")},
        {"link_gen0", link_op(r.phone_seed, r.phone_id, r.mac_id, 0)},
        {"link_wrong_pair", with(link2, "pair_id", r.wrong_pair_id)},
        {"link_by_mac", with(link2, "sign_seed_hex", r.mac_seed)},
        {"link_comma", with(link2, "grant_capabilities", testing::text_list({"a,b"}))},
        {"revoke_gen1", revoke(1)},
        {"revoke_gen2", revoke(2)},
        {"revoke_gen3", revoke(3)},
        {"revoke_other_pair", revoke_op(r.phone_seed, r.wrong_pair_id, r.phone_id, 1)},
        {"revoke_stranger", revoke_op(r.stranger_seed, r.pair_id, r.stranger_id, 2)},
        {"revoke_by_phone_key_as_mac", revoke_op(r.phone_seed, r.pair_id, r.mac_id, 2)},
        {"revoke_empty_reason", with(revoke(2), "reason", "")},
    };
    std::vector<json::Value> list;
    for (const auto& [name, op] : ops) list.push_back(json::Value(op));
    const auto out = run_phone(list);
    // The size check must come before the loop, which pairs `ops[i]` with `out[i]` by index. On a
    // mismatch nothing is stored, so no record can end up under another one's name.
    if (out.size() != ops.size()) return r;
    for (size_t i = 0; i < ops.size(); ++i) r.json[ops[i].first] = text_of(out[i], "json");

    DeviceCard card = new_mac_device_card("Ana's Mac", "Mac14,2", mac.public_key(),
                                          key_pair(seed_hex(6)).public_key(), "0.4.1", "179",
                                          {"missions"}, "2026-12-01T08:00:00+00:00",
                                          "2026-12-01T08:00:00+00:00");
    EXPECT_TRUE(sign_device_card(card, mac).ok());
    r.mac_card = write_device_card(card);
    r.ack = sign_ack(mac, r.pair_id, r.mac_id, 2);
    r.ack_gen1 = sign_ack(mac, r.pair_id, r.mac_id, 1);
    // A gen-1 ack carrying the gen-2 ack's signature.
    auto bad = read_link_ack(r.ack_gen1);
    auto good = read_link_ack(r.ack);
    // The borrowed signature has the right length but covers generation 2, so this ack is wrong in
    // two ways: its signature fails and its generation is not the Link's. The text a check gives
    // therefore tells which of the two it looks at first.
    bad->sig = good->sig;
    r.ack_gen1_bad_sig = write_link_ack(*bad);
    // This copy keeps the signature made for the filled-in runner id and is not signed again. The
    // table expects "invalid Ack" for it and not "signature mismatch", so the member check has to
    // run before the signature check.
    LinkAck empty_runner = *good;
    empty_runner.runner_id = "";
    r.ack_empty_runner = write_link_ack(empty_runner);
    // Made by the Mac at the Link's own generation, to show that either device of the pair may
    // revoke it, not just the phone.
    Revoke by_mac{r.pair_id, r.mac_id, 2, "unlinked on the Mac", {}};
    EXPECT_TRUE(sign_revoke(by_mac, mac).ok());
    r.mac_revoke = write_revoke(by_mac);
    return r;
  }();
  return r;
}

// A record grown with white space after "{" to exactly `size` bytes; still the same record.
std::string padded_to(const std::string& json, size_t size) {
  // `size` must be at least the record's own length, since the subtraction is unsigned and would
  // wrap. A record of 600 bytes padded to 524,288 gets 523,688 spaces. White space between JSON
  // tokens changes no value, so a padded record still passes its signature check at the size
  // bound.
  std::string out = json;
  out.insert(1, std::string(size - json.size(), ' '));
  return out;
}

// A record with one member too many.
std::string with_extra_key(const std::string& json) {
  // Relies on the text ending in "}" with nothing after it, and on the object having at least one
  // member. `{"a":1}` becomes `{"a":1,"extra":true}`, which is still well-formed JSON, so a
  // refusal is about the unknown key and not the syntax.
  return json.substr(0, json.size() - 1) + ",\"extra\":true}";
}

// A record whose `sig` loses its last byte (86 characters become 84).
std::string with_short_sig(const std::string& json) {
  // The searched text is 7 characters long, so `at` is the first character of the signature value.
  // The cut removes the two characters from there on. What is left, 84 base64 characters, decodes
  // evenly to 63 bytes, so the refusal concerns the length and not the encoding.
  const size_t at = json.find("\"sig\":\"") + 7;
  return json.substr(0, at) + json.substr(at + 2);
}

// Each test gets a fresh fixture and so its own reader with an empty read log and a complete valid
// pair. Tests may overwrite, remove or fail records without touching one another; the shared
// `Records` stay unchanged.
class PairValidation : public ::testing::Test {
 protected:
  void SetUp() override {
    const Records& r = records();
    // A fatal failure in `SetUp` makes googletest skip the test body, so the `at` lookups below
    // and in the tests are not reached without records.
    ASSERT_FALSE(r.json.empty()) << "the phone simulator made no records";
    reader.put(RecordKind::Devices, r.phone_id, r.json.at("phone_card"));
    reader.put(RecordKind::Devices, r.mac_id, r.mac_card);
    reader.put(RecordKind::Links, r.pair_id, r.json.at("link"));
    reader.put(RecordKind::Acks, r.pair_id, r.ack);
  }
  MemoryRecordReader reader;
};

TEST_F(PairValidation, ThePhonesLinkWithThisSidesAckValidatesIntoAVerifiedPair) {
  const Records& r = records();
  // This call goes first and `validate_pair_link` second, and both log their reads in the same
  // reader. Another read placed between or before them would shift the counts checked at the end.
  auto pair = verified_accepted_pair(reader, r.pair_id);
  ASSERT_TRUE(pair.ok()) << pair.error();
  EXPECT_EQ(*pair, (VerifiedPair{r.pair_id, r.phone_id, r.mac_id,
                                 {"missions", "repository_approval"}, 2}));
  // This local hides the function `records()` for the rest of the test, which is why `r` is taken
  // at the top.
  auto records = validate_pair_link(reader, r.pair_id);
  ASSERT_TRUE(records.ok());
  EXPECT_EQ(records->link.courier, LinkCourier::GoogleDrive);
  EXPECT_EQ(records->phone_card.kind, DeviceKind::Phone);
  EXPECT_EQ(records->mac_card.device_id, r.mac_id);
  // Link, two cards, ack and revocations: five reads in that order.
  const std::vector<std::pair<RecordKind, std::string>> expected = {
      {RecordKind::Links, r.pair_id},  {RecordKind::Devices, r.phone_id},
      {RecordKind::Devices, r.mac_id}, {RecordKind::Acks, r.pair_id},
      {RecordKind::Revocations, r.pair_id}};
  const auto reads = reader.reads();
  // Ten reads are five for each of the two calls. The comparison below skips the first five and so
  // looks at the order of `validate_pair_link` alone.
  ASSERT_EQ(reads.size(), 10u);
  EXPECT_EQ(std::vector(reads.begin() + 5, reads.end()), expected);
}

// One change to an otherwise valid store, with the answer it must give. `reads` pins down where
// validation stops, so a check moved to a later or earlier step fails the row even if the text
// stays the same.
struct Row {
  const char* name;
  std::function<void(MemoryRecordReader&, const Records&)> change;
  std::string text;  // empty: validates
  size_t reads;      // reads made before it stopped
  // A pointer to member lets a row name which id to validate before any `Records` object is at
  // hand; `r.*row.pair` resolves it in the loop. Rows that leave it out use the real pair id.
  std::string Records::*pair = &Records::pair_id;  // the pair id validated
};

TEST_F(PairValidation, EveryRefusalHasItsTextAndReadsNothingAfterIt) {
  using RK = RecordKind;
  const auto io = StoreError::io_error(StoreIoError::Kind::Other, "disk gone");
  // Rows follow the reads: 1 is the Link, 2 the phone card, 3 the Mac card, 4 the ack, 5 the
  // revocations. The phone card's signature is checked before the Mac card is read, since a short
  // one stops at 2. The Link's own signature is checked after both cards, so its failures stop at
  // 3, while its members and ids are checked right after read 1.
  const std::vector<Row> rows = {
      {"store error on the Link",
       [&](auto& m, auto& r) { m.fail(RK::Links, r.pair_id, io); }, "io error: disk gone", 1},
      {"no Link", [](auto& m, auto& r) { m.remove(RK::Links, r.pair_id); }, "missing record", 1},
      {"Link of exactly 524,288 bytes",
       [](auto& m, auto& r) { m.put(RK::Links, r.pair_id, padded_to(r.json.at("link"), 524288)); },
       "", 5},
      {"Link of 524,289 bytes",
       [](auto& m, auto& r) { m.put(RK::Links, r.pair_id, padded_to(r.json.at("link"), 524289)); },
       "record too large", 1},
      {"Link with an extra key",
       [](auto& m, auto& r) { m.put(RK::Links, r.pair_id, with_extra_key(r.json.at("link"))); },
       "malformed record", 1},
      {"Link with a comma in a grant",
       [](auto& m, auto& r) { m.put(RK::Links, r.pair_id, r.json.at("link_comma")); },
       "invalid Link", 1},
      {"Link at generation 0",
       [](auto& m, auto& r) { m.put(RK::Links, r.pair_id, r.json.at("link_gen0")); },
       "pair identity mismatch", 1},
      {"Link naming another pair",
       [](auto& m, auto& r) { m.put(RK::Links, r.pair_id, r.json.at("link_wrong_pair")); },
       "pair identity mismatch", 1},
      {"Link stored under a pair id not derived from its devices",
       [](auto& m, auto& r) {
         // Here the stored id, the requested id and the Link's `pair_id` all agree, so comparing
         // them finds nothing. Deriving the id again from the two device ids is what refuses it,
         // and with one read the ack put below is not reached.
         m.put(RK::Links, r.wrong_pair_id, r.json.at("link_wrong_pair"));
         m.put(RK::Acks, r.wrong_pair_id, r.ack);
       },
       "pair identity mismatch", 1, &Records::wrong_pair_id},
      {"no phone card",
       [](auto& m, auto& r) { m.remove(RK::Devices, r.phone_id); }, "missing record", 2},
      {"phone card with an empty name",
       [](auto& m, auto& r) { m.put(RK::Devices, r.phone_id, r.json.at("phone_card_empty_name")); },
       "invalid device card", 2},
      {"phone card of kind mac",
       [](auto& m, auto& r) { m.put(RK::Devices, r.phone_id, r.json.at("phone_card_kind_mac")); },
       "device identity mismatch", 2},
      {"phone card whose id is not the hash of its key",
       [](auto& m, auto& r) { m.put(RK::Devices, r.phone_id, r.json.at("phone_card_other_key")); },
       "device identity mismatch", 2},
      {"phone card with a short sig",
       [](auto& m, auto& r) {
         m.put(RK::Devices, r.phone_id, with_short_sig(r.json.at("phone_card")));
       },
       "invalid signature length", 2},
      {"Mac card given as the phone's",
       [](auto& m, auto& r) { m.put(RK::Devices, r.phone_id, r.mac_card); },
       "device identity mismatch", 2},
      {"Mac card too large",
       [](auto& m, auto& r) { m.put(RK::Devices, r.mac_id, padded_to(r.mac_card, 524289)); },
       "record too large", 3},
      {"Mac card unreadable",
       [](auto& m, auto& r) { m.put(RK::Devices, r.mac_id, "{}"); }, "malformed record", 3},
      {"Link signed by the Mac's key",
       [](auto& m, auto& r) { m.put(RK::Links, r.pair_id, r.json.at("link_by_mac")); },
       "signature mismatch", 3},
      {"Link with a short sig",
       [](auto& m, auto& r) { m.put(RK::Links, r.pair_id, with_short_sig(r.json.at("link"))); },
       "invalid signature length", 3},
      {"no ack", [](auto& m, auto& r) { m.remove(RK::Acks, r.pair_id); }, "missing record", 4},
      {"store error on the ack",
       [&](auto& m, auto& r) {
         // The expected text quotes the path held in the error, not the record id, and passes
         // through validation unchanged.
         m.fail(RK::Acks, r.pair_id, StoreError::not_materialized("/icloud/acks/x.json"));
       },
       "record at /icloud/acks/x.json is not yet materialized (iCloud placeholder) -- request "
       "materialization and retry",
       4},
      {"ack over 524,288 bytes",
       [](auto& m, auto& r) { m.put(RK::Acks, r.pair_id, padded_to(r.ack, 524289)); },
       "record too large", 4},
      {"ack with an extra key",
       [](auto& m, auto& r) { m.put(RK::Acks, r.pair_id, with_extra_key(r.ack)); },
       "malformed record", 4},
      {"ack with an empty runner id",
       [](auto& m, auto& r) { m.put(RK::Acks, r.pair_id, r.ack_empty_runner); }, "invalid Ack", 4},
      {"ack whose signature fails, before its generation is looked at",
       [](auto& m, auto& r) { m.put(RK::Acks, r.pair_id, r.ack_gen1_bad_sig); },
       "signature mismatch", 4},
      {"gen-1 ack under a gen-2 Link",
       [](auto& m, auto& r) { m.put(RK::Acks, r.pair_id, r.ack_gen1); },
       "pair not currently accepted", 4},
      {"store error on the revocations",
       [&](auto& m, auto& r) {
         m.fail(RK::Revocations, r.pair_id, StoreError::unauthorized("token revoked"));
       },
       "store unauthorized: token revoked", 5},
      {"revoke over 524,288 bytes",
       [](auto& m, auto& r) {
         // One byte over the bound. Revocations have texts of their own: "revoke too large" and
         // "malformed revoke" where the other records give "record too large" and "malformed
         // record".
         m.put(RK::Revocations, r.pair_id, padded_to(r.json.at("revoke_gen2"), 524289));
       },
       "revoke too large", 5},
      {"revoke of exactly 524,288 bytes",
       [](auto& m, auto& r) {
         // At exactly the bound the revoke is still parsed and applied: generation 2 against the
         // Link's 2 gives "pair revoked", not the size text.
         m.put(RK::Revocations, r.pair_id, padded_to(r.json.at("revoke_gen2"), 524288));
       },
       "pair revoked", 5},
      {"revoke with an extra key",
       [](auto& m, auto& r) {
         m.put(RK::Revocations, r.pair_id, with_extra_key(r.json.at("revoke_gen2")));
       },
       "malformed revoke", 5},
      {"revoke with an empty reason",
       [](auto& m, auto& r) {
         m.put(RK::Revocations, r.pair_id, r.json.at("revoke_empty_reason"));
       },
       "invalid revoke", 5},
      {"revoke by a third device with a short sig: no signature work",
       [](auto& m, auto& r) {
         // This revoke has two faults, an author outside the pair and a short signature. Getting
         // "invalid revoker" shows the author is checked before the signature is decoded.
         m.put(RK::Revocations, r.pair_id, with_short_sig(r.json.at("revoke_stranger")));
       },
       "invalid revoker", 5},
      {"revoke naming the Mac but signed by the phone",
       [](auto& m, auto& r) {
         // The named author belongs to the pair, so the author check passes. The signature is then
         // verified with the Mac's key, and the phone's signature fails it.
         m.put(RK::Revocations, r.pair_id, r.json.at("revoke_by_phone_key_as_mac"));
       },
       "signature mismatch", 5},
      {"revoke with a short sig",
       [](auto& m, auto& r) {
         m.put(RK::Revocations, r.pair_id, with_short_sig(r.json.at("revoke_gen2")));
       },
       "invalid signature length", 5},
      {"revoke at the Link's generation",
       [](auto& m, auto& r) { m.put(RK::Revocations, r.pair_id, r.json.at("revoke_gen2")); },
       "pair revoked", 5},
      {"revoke above the Link's generation",
       [](auto& m, auto& r) { m.put(RK::Revocations, r.pair_id, r.json.at("revoke_gen3")); },
       "pair revoked", 5},
      {"revoke below the Link's generation is disregarded",
       [](auto& m, auto& r) { m.put(RK::Revocations, r.pair_id, r.json.at("revoke_gen1")); },
       "", 5},
      {"revoke naming another pair",
       [](auto& m, auto& r) {
         // Generation 1 is below the Link's 2, and the row above with that generation is
         // disregarded. Naming another pair while stored under this one still refuses, so the
         // lower generation does not excuse the mismatch.
         m.put(RK::Revocations, r.pair_id, r.json.at("revoke_other_pair"));
       },
       "pair revoked", 5},
      {"revoke signed by the Mac",
       [](auto& m, auto& r) { m.put(RK::Revocations, r.pair_id, r.mac_revoke); },
       "pair revoked", 5},
  };
  const Records& r = records();
  for (const Row& row : rows) {
    // A new reader per row keeps both the changed records and the read log from leaking into the
    // next row. The valid records go in first so that `change` can replace or remove them.
    MemoryRecordReader m;
    m.put(RecordKind::Devices, r.phone_id, r.json.at("phone_card"));
    m.put(RecordKind::Devices, r.mac_id, r.mac_card);
    m.put(RecordKind::Links, r.pair_id, r.json.at("link"));
    m.put(RecordKind::Acks, r.pair_id, r.ack);
    row.change(m, r);
    const std::string& pair_id = r.*row.pair;
    auto got = validate_pair_link(m, pair_id);
    if (row.text.empty()) {
      EXPECT_TRUE(got.ok()) << row.name << ": " << got.error();
    } else {
      ASSERT_FALSE(got.ok()) << row.name;
      EXPECT_EQ(got.error(), row.text) << row.name;
      // Run again over the same store to show that the wrapper gives the same text as
      // `validate_pair_link`. This doubles the reads of a refused row.
      auto pair = verified_accepted_pair(m, pair_id);
      ASSERT_FALSE(pair.ok());
      EXPECT_EQ(pair.error(), row.text) << row.name;
    }
    // Valid rows make one call and refused rows two, hence the factor. "no ack" stops at 4 reads,
    // so its log must hold 8.
    EXPECT_EQ(m.reads().size(), row.reads * (row.text.empty() ? 1 : 2)) << row.name;
  }
}

TEST_F(PairValidation, ValidateDeviceCardChecksTheRequestedIdAndKind) {
  const Records& r = records();
  auto phone = validate_device_card(reader, r.phone_id, DeviceKind::Phone);
  ASSERT_TRUE(phone.ok()) << phone.error();
  EXPECT_EQ(phone->name, "Owner's iPhone");
  // The card matches the requested id, so the kind asked for is the one thing that differs.
  EXPECT_EQ(validate_device_card(reader, r.phone_id, DeviceKind::Mac).error(),
            "device identity mismatch");
  // The Mac's card stored under the phone's id names another device.
  reader.put(RecordKind::Devices, r.phone_id, r.mac_card);
  // Now the stored card has the kind asked for, and its id is what must be refused. With the check
  // above, this shows that id and kind are each tested on their own.
  EXPECT_EQ(validate_device_card(reader, r.phone_id, DeviceKind::Mac).error(),
            "device identity mismatch");
  EXPECT_EQ(validate_device_card(reader, "nobody", DeviceKind::Mac).error(), "missing record");
}

TEST_F(PairValidation, PinnedCardAndLinkReadsTellMissingFromStoreErrors) {
  const Records& r = records();
  // The answer has three outcomes: a store error, an empty optional for a card that is absent or
  // unreadable, and the key itself. Hashing the key back to the phone's id proves it is the one
  // from the card.
  auto key = read_pinned_card(reader, r.phone_id);
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(key->has_value());
  EXPECT_EQ(device_id_for(**key), r.phone_id);
  // An unreadable card counts as not found; no other field is checked.
  reader.put(RecordKind::Devices, "broken", "{\"device_id\":1}");
  EXPECT_FALSE(read_pinned_card(reader, "broken")->has_value());
  EXPECT_FALSE(read_pinned_card(reader, "absent")->has_value());
  // The card is stored under an id that is not its own and has kind mac, yet its key is returned.
  // Callers that need those checks must use `validate_device_card`.
  reader.put(RecordKind::Devices, "odd-kind", r.json.at("phone_card_kind_mac"));
  EXPECT_TRUE(read_pinned_card(reader, "odd-kind")->has_value());

  auto found = read_pair_link_and_card(reader, r.pair_id);
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->link.generation, 2u);
  EXPECT_EQ(device_id_for((*found)->phone_sign_pub), r.phone_id);

  reader.put(RecordKind::Links, "bad-link", "{\"pair_id\":\"x\"}");
  EXPECT_FALSE(read_pair_link_and_card(reader, "bad-link")->has_value());
  // The Link is still stored, but without the card the whole lookup is empty: a caller gets both
  // parts or neither.
  reader.remove(RecordKind::Devices, r.phone_id);
  EXPECT_FALSE(read_pair_link_and_card(reader, r.pair_id)->has_value());
  // The same missing card now answers an error, which must come out as an error with its variant
  // kept and not as "not found". `is_silent_store_error` depends on that variant.
  reader.fail(RecordKind::Devices, r.phone_id, StoreError::transient(std::nullopt, "busy"));
  auto transient = read_pair_link_and_card(reader, r.pair_id);
  ASSERT_FALSE(transient.ok());
  EXPECT_EQ(transient.error().variant, StoreError::Variant::Transient);
  EXPECT_TRUE(is_silent_store_error(transient.error()));
}

// ---------------------------------------------------------------- generation table

TEST(PairGenerationsTable, OperationsFollowTheirRules) {
  using Entry = PairGenerations::Entry;
  struct Step {
    char op;  // a accepted, w ack written, r revoked
    uint64_t g;
  };
  // `entry` lists the accepted, acknowledged and revoked generations in that order, `{}` meaning
  // none. `pending` is the list of acks still to be written.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Entry entry;
    bool active;
    std::vector<std::pair<std::string, uint64_t>> pending;
  };
  // A revoke at or above the accepted generation clears acceptance and ack; a lower one is
  // recorded beside them, as in `{3, 3, 2}`. An acceptance clears a revoke just when it is higher.
  // An ack is pending while the accepted generation has none at that number: after a5, w5, a6 the
  // entry is `{6, 5, {}}` and 6 is pending. Pending does not depend on being active: r4, a4 is
  // inactive yet still lists 4.
  const std::vector<Case> cases = {
      {"accepted only", {{'a', 3}}, {3, {}, {}}, true, {{"P", 3}}},
      {"revoke at the accepted generation", {{'a', 3}, {'w', 3}, {'r', 3}}, {{}, {}, 3}, false, {}},
      {"a later acceptance clears the revoke",
       {{'a', 3}, {'r', 3}, {'a', 4}},
       {4, {}, {}},
       true,
       {{"P", 4}}},
      {"a lower revoke leaves the acceptance", {{'a', 3}, {'w', 3}, {'r', 2}}, {3, 3, 2}, true, {}},
      {"revoke above the acceptance", {{'a', 3}, {'w', 3}, {'r', 5}}, {{}, {}, 5}, false, {}},
      {"the highest revoke is kept", {{'r', 5}, {'r', 2}}, {{}, {}, 5}, false, {}},
      {"acceptance at the revoked generation keeps the revoke",
       {{'r', 4}, {'a', 4}},
       {4, {}, 4},
       false,
       {{"P", 4}}},
      {"ack written at the accepted generation", {{'a', 5}, {'w', 5}}, {5, 5, {}}, true, {}},
      {"a further acceptance asks for a new ack",
       {{'a', 5}, {'w', 5}, {'a', 6}},
       {6, 5, {}},
       true,
       {{"P", 6}}},
      {"an ack alone is not an acceptance", {{'w', 2}}, {{}, 2, {}}, false, {}},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty table and applies its steps in order. The order matters: a3
    // then r3 leaves the pair revoked, while a further a4 revives it.
    PairGenerations t;
    for (const Step& s : c.steps) {
      if (s.op == 'a') t.note_accepted("P", s.g);
      if (s.op == 'w') t.note_ack_written("P", s.g);
      if (s.op == 'r') t.note_revoked("P", s.g);
    }
    EXPECT_EQ(t.entry("P"), c.entry) << c.name;
    EXPECT_EQ(t.pair_is_active("P"), c.active) << c.name;
    EXPECT_EQ(t.pending_acks(), c.pending) << c.name;
  }
}

TEST(PairGenerationsTable, PairsAreKeptApart) {
  PairGenerations t;
  // Asking about an unknown pair answers false and must not create an entry, which the next line
  // checks.
  EXPECT_FALSE(t.pair_is_active("A"));
  EXPECT_FALSE(t.entry("A").has_value());
  t.note_accepted("A", 1);
  t.note_accepted("B", 7);
  t.note_ack_written("B", 7);
  t.note_revoked("C", 1);
  EXPECT_TRUE(t.pair_is_active("A"));
  EXPECT_TRUE(t.pair_is_active("B"));
  EXPECT_FALSE(t.pair_is_active("C"));
  // A revoke for a pair that was not accepted before is still remembered, so the entry exists
  // although the pair is not active.
  EXPECT_TRUE(t.entry("C").has_value());
  // B is acknowledged at its accepted generation 7 and C has no acceptance, which leaves A as the
  // one pair waiting for an ack.
  EXPECT_EQ(t.pending_acks(), (std::vector<std::pair<std::string, uint64_t>>{{"A", 1}}));
}

}  // namespace
}  // namespace kibo::link
