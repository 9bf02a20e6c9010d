// The pair's durable state in the platform secret store: lineage and manifest records, the
// lineage rules, the key binding (checked against the phone simulator), revocation, sealed
// roots made by the simulator, and this Mac's LinkAck.
#include "link/pairing_health.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/base64.h"
#include "keychain/keychain.h"
#include "link/icloud_record_store.h"
#include "link/labels.h"
#include "tests/support/phone_support.h"
#include "tests/support/test_context.h"

namespace kibo::link {
namespace {

using testing::run_phone;
using testing::run_phone_one;
using testing::text_list;
using testing::text_of;

// The bytes count up from `b`, and the cast wraps them modulo 256: a start of 10 gives 10 to 41.
// Starts 90 and 91 therefore give keys that differ in all 32 bytes, which the wrong-key steps
// below use. The same helper also supplies seeds for identities.
SecretKey32 health_key_filled(uint8_t b) {
  SecretKey32 k;
  for (size_t i = 0; i < 32; ++i) k.data()[i] = static_cast<uint8_t>(b + i);
  return k;
}

// Keys are compared and sent to the simulator as hex text, since the JSON ops carry strings, not
// raw bytes.
std::string hex_of(const SecretKey32& k) { return hex::encode(k.view()); }

// The public key follows from the seed alone, so a test that knows the seed can rebuild the key
// and the device id at any time without storing them.
Key32 public_of(const std::string& seed_hex) { return testing::key_pair(seed_hex).public_key(); }

// A phone and this Mac with an accepted lineage at generation `g`.
struct Pair {
  // These members are initialised in declaration order and build on each other: seed, public key,
  // device id, and last the pair id from both ids. Moving one above what it reads would use a
  // member that is not yet constructed.
  std::string phone_seed = testing::seed_hex(1);
  Key32 phone_pub = public_of(phone_seed);
  std::string phone_id = device_id_for(phone_pub);
  std::string mac_seed = testing::seed_hex(5);
  Key32 mac_pub = public_of(mac_seed);
  std::string mac_id = device_id_for(mac_pub);
  // The phone id goes first. The digest depends on the order, so swapped arguments would name a
  // different pair.
  std::string pair = derive_pair_id(phone_id, mac_id);
  // The sign key holds bytes 10 to 41 and the wrap key 90 to 121. They share no byte value, so
  // code that mixed up the two keys could not give matching results.
  SecretKey32 sign = health_key_filled(10);
  SecretKey32 wrap = health_key_filled(90);

  // Builds the same record for the same arguments, so tests call it again to get the expected
  // value instead of keeping a copy. `lineage(2, 1)` is accepted at generation 2 with generation 1
  // revoked; `lineage(0, 3)` has a revocation but nothing accepted.
  PersistedPairLineage lineage(uint64_t g, uint64_t revoked = 0) const {
    PersistedPairLineage l;
    l.schema = std::string(kLineageSchema);
    l.pairing_id = pair;
    l.owner_device_id = phone_id;
    l.target_mac_id = mac_id;
    // The order counts: the key binding covers the list as ordered, and the manifest below has to
    // list the same items for the pair state to verify.
    l.capabilities = {"missions", "repository_approval"};
    l.accepted_generation = g;
    l.revoked_generation = revoked;
    // Exactly 64 characters, because validation refuses a hash of 63.
    l.accepted_link_hash = std::string(64, 'a');
    // This must come after the fields above, since the binding hashes the ids, capabilities,
    // generation and link hash already in `l`. The revoked generation and this hash field itself
    // are not covered, so `lineage(2)` and `lineage(2, 1)` carry the same key material hash.
    l.key_material_hash = lineage_key_binding(l, sign, wrap, kKeyBindingLabel);
    return l;
  }
  // Repeats the owner, pair and capabilities of `lineage()`. Change the two together, or
  // `verify_pair_state` will answer nothing for a pair stored by `store_accepted`.
  PersistedManifest manifest() const { return {phone_id, pair, {"missions", "repository_approval"}}; }

  // Keys, manifest and lineage as the inbound pass leaves them.
  void store_accepted(const DeviceLinkKeyStore& keys, uint64_t g) const {
    // A failed ASSERT leaves only this helper, not the test that called it, which then runs on
    // with a half-stored pair. The lineage write also passes the rollback rule, so a store that
    // already holds a higher generation would refuse it.
    ASSERT_TRUE(keys.write_lineage(pair, lineage(g)));
    ASSERT_TRUE(keys.write_pair_sign_key(pair, sign));
    ASSERT_TRUE(keys.write_pair_wrap_key(pair, wrap));
    ASSERT_TRUE(keys.write_manifest(pair, manifest()));
  }
};

// Returns a view, not a copy, so the text must live until the call that takes the span has
// finished.
std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// GoogleTest builds a new fixture object for each test, so the context, the key store and the pair
// are not carried over from one test to the next.
class PairingHealth : public ::testing::Test {
 protected:
  test::TestContext ctx{"kibo-pairing"};
  // Built from `ctx`, so `ctx` has to stay declared above it; members are destroyed in reverse,
  // which also lets the store go before its context.
  KeychainKeyStore keys{ctx.context()};
  Pair p;

  // Writes an item straight into the keychain, past the checks and formats of `KeychainKeyStore`.
  // Tests use it to plant records and keys that the store's own writers would not produce.
  void put_raw(std::string_view service, std::string_view account, std::string_view bytes) {
    ASSERT_TRUE(keychain::keychain_set(ctx.context(), service, account, bytes_of(bytes)));
  }
};

// ---------------------------------------------------------------- records and lineage rules

TEST_F(PairingHealth, LabelsHaveTheirFixedSizes) {
  EXPECT_EQ(link_profile().key_binding_label.size(), 31u);
  // The schema text is held in each stored lineage and validation refuses a different one, so
  // changing the constant would make lineages already stored invalid.
  EXPECT_EQ(link_profile().lineage_schema, "vorn.pair-lineage/1");
  EXPECT_EQ(std::string(kDeviceLinkSchema) + std::string(kSealSaltSuffix),
            std::string("vorn.device-link/1") + std::string(kSealSaltSuffix));
}

// Each row starts from the valid `lineage(1)` and applies one change, so a refusal can be traced
// to that change.
TEST_F(PairingHealth, ValidateLineageTable) {
  struct Row {
    const char* name;
    // The change receives the account name as well as the lineage, because one of the rules
    // compares the two.
    std::function<void(PersistedPairLineage&, std::string&)> change;
    bool valid;
  };
  const std::vector<Row> rows = {
      {"accepted", [](PersistedPairLineage&, std::string&) {}, true},
      {"pair id 32 chars not hex",
       [](PersistedPairLineage& l, std::string& account) {
         // The account is changed along with the id, so the row is not refused merely because the
         // two differ.
         l.pairing_id = std::string(32, 'g');
         account = l.pairing_id;
       },
       false},
      {"pair id not the account",
       [](PersistedPairLineage&, std::string& account) { account = std::string(32, 'b'); }, false},
      {"revocation-only with empty identity",
       [](PersistedPairLineage& l, std::string&) {
         // With accepted generation 0, the ids and both hashes may be empty as long as the record
         // carries a revocation, here 4. The last row shows the contrast: an empty Mac id is
         // refused once a generation has been accepted.
         l.accepted_generation = 0;
         l.owner_device_id.clear();
         l.target_mac_id.clear();
         l.accepted_link_hash.clear();
         l.key_material_hash.clear();
         l.revoked_generation = 4;
       },
       true},
      {"63-character key material hash",
       [](PersistedPairLineage& l, std::string&) { l.key_material_hash.pop_back(); }, false},
      {"63-character link hash",
       [](PersistedPairLineage& l, std::string&) { l.accepted_link_hash.pop_back(); }, false},
      {"other schema", [](PersistedPairLineage& l, std::string&) { l.schema = "vorn.pair-lineage/2"; },
       false},
      {"owner that does not derive the pair",
       [](PersistedPairLineage& l, std::string&) { l.owner_device_id = std::string(64, 'c'); }, false},
      {"accepted without Mac id",
       [](PersistedPairLineage& l, std::string&) { l.target_mac_id.clear(); }, false},
  };
  for (const Row& row : rows) {
    // A new copy for each row keeps one row's change out of the next.
    PersistedPairLineage l = p.lineage(1);
    std::string account = p.pair;
    row.change(l, account);
    const auto r = validate_lineage(account, l, link_profile());
    EXPECT_EQ(r.ok(), row.valid) << row.name;
    if (!r.ok()) {
      // The different faults share one error text, so only the row name in the failure message
      // tells which rule was at work.
      EXPECT_EQ(r.error(), kInvalidLineage) << row.name;
    }
  }
}

// Each row puts `stored` into an empty store, tries to write `next` over it and then reads back.
// Generations may not go down, and at an equal accepted generation only the revoked generation may
// rise; writing the identical record again is allowed.
TEST_F(PairingHealth, WriteLineageRefusesRollbackTable) {
  struct Row {
    const char* name;
    PersistedPairLineage stored;
    PersistedPairLineage next;
    bool written;
  };
  PersistedPairLineage reordered = p.lineage(2);
  reordered.capabilities = {"repository_approval", "missions"};
  // The binding is computed again for the new order, so the record agrees with itself. The refusal
  // then comes from the comparison with the stored lineage of the same generation.
  reordered.key_material_hash = lineage_key_binding(reordered, p.sign, p.wrap, kKeyBindingLabel);
  PersistedPairLineage other_hash = p.lineage(2);
  other_hash.accepted_link_hash = std::string(64, 'e');
  // Accepted 0 and revoked 3, with the ids still filled in. The last row then accepts generation
  // 4, which lies above the revoked 3.
  PersistedPairLineage revoke_only = p.lineage(0, 3);
  PersistedPairLineage newer = other_hash;
  // Only the generation is raised; the key material hash is still the one made for generation 2
  // and the old link hash. `write_lineage` takes the record because it compares lineages, while
  // matching the hash with the keys is left to `verify_pair_state`.
  newer.accepted_generation = 3;
  const std::vector<Row> rows = {
      {"lower accepted generation", p.lineage(3), p.lineage(2), false},
      {"lower revoked generation", p.lineage(3, 2), p.lineage(3, 1), false},
      {"same generation, capabilities reordered", p.lineage(2), reordered, false},
      {"same generation, other link hash", p.lineage(2), other_hash, false},
      {"same lineage, higher revoked generation", p.lineage(2), p.lineage(2, 1), true},
      {"identical lineage again", p.lineage(2), p.lineage(2), true},
      {"higher accepted generation", p.lineage(2), newer, true},
      {"revocation-only, then accepted above it", revoke_only, p.lineage(4, 3), true},
  };
  for (const Row& row : rows) {
    // A context of its own for each row. In a shared store, generation 3 from the first row would
    // already block the later rows that begin at 2.
    test::TestContext fresh("kibo-lineage-row");
    KeychainKeyStore store(fresh.context());
    ASSERT_TRUE(store.write_lineage(p.pair, row.stored)) << row.name;
    const auto w = store.write_lineage(p.pair, row.next);
    EXPECT_EQ(w.ok(), row.written) << row.name;
    if (!w.ok()) {
      EXPECT_EQ(w.error(), kLineageRollback) << row.name;
    }
    const auto back = store.read_lineage(p.pair);
    ASSERT_TRUE(back.ok() && back->has_value()) << row.name;
    // The first `*` opens the Result and the second the optional. After a refused write the stored
    // record must be the old one, unchanged.
    EXPECT_EQ(**back, row.written ? row.next : row.stored) << row.name;
  }
}

TEST_F(PairingHealth, StoredLineageAndManifestReadStrictlyAndLoosely) {
  // The text ends in `}`. The next step cuts that one character and appends a further member and a
  // new brace, so the result is still well-formed JSON and only the extra key can be at fault.
  const std::string lineage_json = write_pair_lineage(p.lineage(1));
  // One extra key: the lineage is unreadable, an error and never "absent".
  put_raw(kLineageService, p.pair, lineage_json.substr(0, lineage_json.size() - 1) + ",\"extra\":1}");
  auto read = keys.read_lineage(p.pair);
  ASSERT_FALSE(read.ok());
  EXPECT_NE(read.error().find("extra"), std::string::npos) << read.error();
  // The unreadable lineage comes through as an error, not as the empty answer that a pair without
  // records gets.
  EXPECT_FALSE(keys.verify_pair_state(p.pair).ok());
  // Even the correct lineage cannot replace an unreadable one: the rollback rule needs the stored
  // generations, and without them the write is refused.
  EXPECT_FALSE(keys.write_lineage(p.pair, p.lineage(1)).ok());

  // The nine values as an array read as the lineage.
  const PersistedPairLineage l = p.lineage(1);
  // An array has no keys, so position decides: schema, pair, owner, Mac, capabilities, accepted 1,
  // revoked 0, link hash, key material hash. Reordering the values would put them into the wrong
  // fields.
  json::Array arr{json::Value(l.schema), json::Value(l.pairing_id), json::Value(l.owner_device_id),
                  json::Value(l.target_mac_id), json::Value(text_list({"missions", "repository_approval"})),
                  json::Value(1u), json::Value(0u), json::Value(l.accepted_link_hash),
                  json::Value(l.key_material_hash)};
  // Goes through `put_raw` because the item stored now is still the unreadable one, which
  // `write_lineage` would refuse to overwrite.
  put_raw(kLineageService, p.pair, json::write(json::Value(arr)));
  read = keys.read_lineage(p.pair);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(**read, l);

  // A manifest with an extra key reads; one with a key given twice does not.
  put_raw(kManifestService, p.pair,
          R"({"owner_device_id":")" + p.phone_id + R"(","pairing_id":")" + p.pair +
              R"(","capabilities":["missions","repository_approval"],"note":"x"})");
  auto manifest = keys.read_manifest(p.pair);
  ASSERT_TRUE(manifest.ok()) << manifest.error();
  // The unknown `note` is dropped, so the result equals a manifest that never had it.
  EXPECT_EQ(**manifest, p.manifest());
  put_raw(kManifestService, p.pair,
          R"({"owner_device_id":"a","owner_device_id":"b","pairing_id":"p","capabilities":[]})");
  EXPECT_FALSE(keys.read_manifest(p.pair).ok());
}

// A key item of 31, 33 or 0 bytes gives a successful read without a value. Callers see it as a
// missing key, unlike a malformed lineage, which gives an error.
TEST_F(PairingHealth, KeyOfWrongLengthReadsAbsent) {
  for (size_t n : {31u, 33u, 0u}) {
    put_raw(kSignKeyService, p.pair, std::string(n, 'k'));
    auto r = keys.read_pair_sign_key(p.pair);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value()) << n;
  }
  // The counterpart with a proper 32-byte key: it is written and must come back with the same
  // bytes.
  ASSERT_TRUE(keys.write_pair_wrap_key(p.pair, p.wrap));
  auto wrap = keys.read_pair_wrap_key(p.pair);
  ASSERT_TRUE(wrap.ok() && wrap->has_value());
  EXPECT_TRUE(std::equal((*wrap)->data(), (*wrap)->data() + 32, p.wrap.data()));
}

// Shows which inputs the key binding covers. Each row changes one input, compares the hash with
// the unchanged base and queues the same input for the simulator, whose answers are checked
// together at the end.
TEST_F(PairingHealth, KeyBindingChangeTableMatchesSimulator) {
  struct Row {
    const char* name;
    std::function<void(PersistedPairLineage&, SecretKey32&, SecretKey32&)> change;
    bool changes;
  };
  // The key rows flip one bit at the far ends, the last byte of the sign key and the first of the
  // wrap key. The last two rows must leave the hash alone: since the revoked generation is not
  // covered, a revocation can be recorded without computing a new binding.
  const std::vector<Row> rows = {
      {"one capability", [](auto& l, auto&, auto&) { l.capabilities[1] = "missions2"; }, true},
      {"capability order", [](auto& l, auto&, auto&) { std::swap(l.capabilities[0], l.capabilities[1]); }, true},
      {"generation", [](auto& l, auto&, auto&) { l.accepted_generation = 2; }, true},
      {"link hash", [](auto& l, auto&, auto&) { l.accepted_link_hash[0] = 'b'; }, true},
      {"one sign key byte", [](auto&, auto& s, auto&) { s.data()[31] ^= 1; }, true},
      {"one wrap key byte", [](auto&, auto&, auto& w) { w.data()[0] ^= 0x80; }, true},
      {"revoked generation", [](auto& l, auto&, auto&) { l.revoked_generation = 9; }, false},
      {"key material hash", [](auto& l, auto&, auto&) { l.key_material_hash = "x"; }, false},
  };
  const PersistedPairLineage base = p.lineage(1);
  const std::string base_hash = lineage_key_binding(base, p.sign, p.wrap, kKeyBindingLabel);
  std::vector<json::Value> ops;
  std::vector<std::string> ours;
  // Sends just the covered inputs, so the revoked generation and the key material hash are left
  // out. The generation travels as decimal text and the keys as hex.
  auto op_of = [&](const PersistedPairLineage& l, const SecretKey32& s, const SecretKey32& w) {
    json::Object o;
    o.push_back("op", "key_binding");
    o.push_back("pairing_id", l.pairing_id);
    o.push_back("owner_device_id", l.owner_device_id);
    o.push_back("target_mac_id", l.target_mac_id);
    json::Array caps;
    for (const auto& c : l.capabilities) caps.push_back(json::Value(c));
    o.push_back("capabilities", json::Value(std::move(caps)));
    o.push_back("accepted_generation", std::to_string(l.accepted_generation));
    o.push_back("accepted_link_hash", l.accepted_link_hash);
    o.push_back("sign_key_hex", hex_of(s));
    o.push_back("wrap_key_hex", hex_of(w));
    return json::Value(std::move(o));
  };
  // The base goes in first, so index 0 in a failure message is the base and index `i` is row `i -
  // 1`.
  ops.push_back(op_of(base, p.sign, p.wrap));
  ours.push_back(base_hash);
  for (const Row& row : rows) {
    PersistedPairLineage l = base;
    // The row's function changes its arguments in place, so it gets copies and the pair's own keys
    // stay as they are for the next row.
    SecretKey32 s = p.sign, w = p.wrap;
    row.change(l, s, w);
    const std::string h = lineage_key_binding(l, s, w, kKeyBindingLabel);
    EXPECT_EQ(h != base_hash, row.changes) << row.name;
    EXPECT_EQ(h.size(), 64u);
    ops.push_back(op_of(l, s, w));
    ours.push_back(h);
  }
  const auto theirs = run_phone(ops);
  // Stops the test if the counts differ, as the loop below indexes both lists with the same `i`.
  ASSERT_EQ(theirs.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(text_of(theirs[i], "hex"), ours[i]) << i;
}

TEST_F(PairingHealth, VerifyPairStateAnswersOnlyWhenEverythingAgrees) {
  // A store with nothing in it gives a successful result holding no generation. The outer `*`
  // requires that success.
  EXPECT_EQ(*keys.verify_pair_state(p.pair), std::nullopt);
  p.store_accepted(keys, 2);
  EXPECT_EQ(*keys.verify_pair_state(p.pair), std::optional<uint64_t>(2));

  // Revoked at the accepted generation.
  ASSERT_TRUE(keys.write_lineage(p.pair, p.lineage(2, 2)));
  // Accepted 2 with revoked 2 no longer counts: the accepted generation has to be above the
  // revoked one.
  EXPECT_EQ(*keys.verify_pair_state(p.pair), std::nullopt);

  // A second store is needed because the first now holds revoked generation 2, and `write_lineage`
  // would refuse to lower it again.
  test::TestContext other("kibo-verify");
  KeychainKeyStore fresh(other.context());
  p.store_accepted(fresh, 2);
  ASSERT_TRUE(fresh.write_manifest(p.pair, {p.phone_id, p.pair, {"missions"}}));
  EXPECT_EQ(*fresh.verify_pair_state(p.pair), std::nullopt) << "manifest differs";
  ASSERT_TRUE(fresh.write_manifest(p.pair, p.manifest()));
  // A well-formed key of the right length, but the lineage's hash was computed with the key that
  // starts at 90, so the binding no longer matches.
  ASSERT_TRUE(fresh.write_pair_wrap_key(p.pair, health_key_filled(91)));
  EXPECT_EQ(*fresh.verify_pair_state(p.pair), std::nullopt) << "wrap key not bound";
  ASSERT_TRUE(fresh.write_pair_wrap_key(p.pair, p.wrap));
  // With the manifest and the wrap key both restored the answer is 2 again; earlier failed checks
  // leave no trace in the store.
  EXPECT_EQ(*fresh.verify_pair_state(p.pair), std::optional<uint64_t>(2));
}

TEST_F(PairingHealth, DeletePairKeysGoesOnPastAMissingItem) {
  p.store_accepted(keys, 1);
  // Removes the sign key behind the store's back, so that `delete_pair_keys` meets a missing item
  // and still has to delete the wrap key and the manifest.
  ASSERT_TRUE(keychain::keychain_delete(ctx.context(), kSignKeyService, p.pair));
  ASSERT_TRUE(keys.delete_pair_keys(p.pair));
  EXPECT_FALSE(keys.read_pair_wrap_key(p.pair)->has_value());
  EXPECT_FALSE(keys.read_manifest(p.pair)->has_value());
  // The lineage has to outlive the keys, because the generations in it are what later writes are
  // compared with.
  EXPECT_TRUE(keys.read_lineage(p.pair)->has_value()) << "the lineage is never deleted";
  // Nothing left at all is not a failure either.
  EXPECT_TRUE(keys.delete_pair_keys(p.pair));
}

// A pass's view reads every item as the store held it when the view was made; what the pass
// writes through it is read afresh from then on, and a lineage write still checks the lineage
// stored now.
TEST_F(PairingHealth, PassViewReadsOnceAndAfreshWhatItWrote) {
  p.store_accepted(keys, 2);
  // Taken after the pair is stored, so it holds `lineage(2)` with nothing revoked. The write that
  // follows goes to `keys` and must not show through the view.
  const auto view = keys.pass_view();
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(keys.write_lineage(p.pair, p.lineage(2, 1)));  // outside the pass
  EXPECT_EQ(**view->read_lineage(p.pair), p.lineage(2));
  EXPECT_EQ(*view->verify_pair_state(p.pair), std::optional<uint64_t>(2));

  const PersistedManifest narrower{p.phone_id, p.pair, {"missions"}};
  ASSERT_TRUE(view->write_manifest(p.pair, narrower));
  EXPECT_EQ(**view->read_manifest(p.pair), narrower);
  // The check inside the view combines the newly written manifest, which has one capability, with
  // the lineage, which has two, and so finds no agreement.
  EXPECT_EQ(*view->verify_pair_state(p.pair), std::nullopt);

  // The view itself still shows `lineage(2)`, against which this would be an allowed repeat. The
  // refusal comes from the stored revoked generation 1, which the write would lower to 0.
  const auto refused = view->write_lineage(p.pair, p.lineage(2));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kLineageRollback);
  // Even the refused write ends the view's old reading of the lineage: the next read brings the
  // stored record with revocation 1.
  EXPECT_EQ(**view->read_lineage(p.pair), p.lineage(2, 1));

  ASSERT_TRUE(view->write_pair_wrap_key(p.pair, health_key_filled(91)));
  const auto wrap = view->read_pair_wrap_key(p.pair);
  ASSERT_TRUE(wrap.ok() && wrap->has_value());
  EXPECT_EQ(hex_of(**wrap), hex_of(health_key_filled(91)));
  // Deleting through the view acts on the store too, as the reads below through both the view and
  // `keys` confirm.
  ASSERT_TRUE(view->delete_pair_keys(p.pair));
  EXPECT_FALSE(view->read_pair_sign_key(p.pair)->has_value());
  EXPECT_FALSE(keys.read_pair_sign_key(p.pair)->has_value());
}

// ---------------------------------------------------------------- revocation

Revoke signed_revoke(const std::string& seed_hex, const std::string& pair, uint64_t g,
                     std::string author = {}) {
  Revoke r;
  r.pair_id = pair;
  // Without an author the id is derived from the signing seed. Passing one makes a Revoke that is
  // correctly signed but names a different device.
  r.author_device_id = author.empty() ? device_id_for(public_of(seed_hex)) : author;
  r.generation = g;
  r.reason = "owner unlinked the phone";
  // Signing comes last because the signature covers the fields set above. EXPECT is used since
  // ASSERT cannot return from a function that has a return value.
  EXPECT_TRUE(sign_revoke(r, testing::key_pair(seed_hex)));
  return r;
}

TEST_F(PairingHealth, RecordRevocationOneRowPerOutcome) {
  using Kind = RevocationOutcome::Kind;
  using Signed = std::pair<Revoke, Key32>;  // the Revoke and the author key it is checked with
  struct Row {
    const char* name;
    // `Accepted` is a full pair at generation 2 with nothing revoked, `ManifestOnly` has just the
    // manifest, and `Nothing` is an empty store.
    enum { Accepted, ManifestOnly, Nothing } state;
    std::function<Signed(const Pair&)> revoke;
    RevocationOutcome want;
    std::optional<uint64_t> revoked_after;  // the stored lineage's revoked generation
    // Looks at the sign key after the call. It is also false where the starting state had no keys,
    // so it does not by itself mean that keys were deleted; `keys_untouched` in `want` tells that.
    bool keys_left;
  };
  // Seed 9 belongs to neither the phone (1) nor the Mac (5), so the signature is valid but its
  // author is not part of the pair.
  const std::string third = testing::seed_hex(9);
  // Against accepted generation 2, a Revoke for 1 is recorded but leaves the keys, since 2 is
  // still above it. One for 2 is recorded and deletes them. Malformed and ignored ones leave the
  // revoked generation at 0, and an unknown pair gets no lineage at all.
  const std::vector<Row> rows = {
      {"63-byte signature", Row::Accepted,
       [](const Pair& p) {
         Revoke r = signed_revoke(p.phone_seed, p.pair, 2);
         r.sig.pop_back();
         return Signed{r, p.phone_pub};
       },
       {Kind::Malformed, {}, true}, 0, true},
      {"signed by a third device", Row::Accepted,
       [&](const Pair& p) { return Signed{signed_revoke(third, p.pair, 2), public_of(third)}; },
       {Kind::Ignored, {}, true}, 0, true},
      {"signature not by the author key", Row::Accepted,
       [](const Pair& p) { return Signed{signed_revoke(p.phone_seed, p.pair, 2), p.mac_pub}; },
       {Kind::Ignored, {}, true}, 0, true},
      {"generation 0", Row::Accepted,
       [](const Pair& p) { return Signed{signed_revoke(p.phone_seed, p.pair, 0), p.phone_pub}; },
       {Kind::Ignored, {}, true}, 0, true},
      {"author id not the signer", Row::Accepted,
       [](const Pair& p) { return Signed{signed_revoke(p.phone_seed, p.pair, 2, p.mac_id), p.phone_pub}; },
       {Kind::Ignored, {}, true}, 0, true},
      {"unknown pair", Row::Nothing,
       [](const Pair& p) { return Signed{signed_revoke(p.phone_seed, p.pair, 2), p.phone_pub}; },
       {Kind::Failed, std::string(kUnknownDurablePair), true}, std::nullopt, false},
      {"below the accepted generation", Row::Accepted,
       [](const Pair& p) { return Signed{signed_revoke(p.phone_seed, p.pair, 1), p.phone_pub}; },
       {Kind::Recorded, {}, true}, 1, true},
      {"at the accepted generation, by the Mac", Row::Accepted,
       [](const Pair& p) { return Signed{signed_revoke(p.mac_seed, p.pair, 2), p.mac_pub}; },
       {Kind::Recorded, {}, false}, 2, false},
      {"manifest only: a revocation-only lineage", Row::ManifestOnly,
       [](const Pair& p) { return Signed{signed_revoke(p.phone_seed, p.pair, 5), p.phone_pub}; },
       {Kind::Recorded, {}, true}, 5, false},
  };
  for (const Row& row : rows) {
    test::TestContext fresh("kibo-revoke-row");
    KeychainKeyStore store(fresh.context());
    if (row.state == Row::Accepted) p.store_accepted(store, 2);
    if (row.state == Row::ManifestOnly) {
      ASSERT_TRUE(store.write_manifest(p.pair, p.manifest()));
    }
    const auto [revoke, author] = row.revoke(p);
    // Empty in-memory generations for each row, so the outcome depends on the stored state and not
    // on an earlier row.
    PairGenerations generations;
    const RevocationOutcome got = record_revocation(generations, store, revoke, author);
    EXPECT_EQ(got.kind, row.want.kind) << row.name;
    EXPECT_EQ(got.failure, row.want.failure) << row.name;
    EXPECT_EQ(got.keys_untouched, row.want.keys_untouched) << row.name;
    auto lineage = store.read_lineage(p.pair);
    ASSERT_TRUE(lineage.ok()) << row.name;
    if (row.revoked_after) {
      ASSERT_TRUE(lineage->has_value()) << row.name;
      EXPECT_EQ((*lineage)->revoked_generation, *row.revoked_after) << row.name;
    } else {
      EXPECT_FALSE(lineage->has_value()) << row.name;
    }
    EXPECT_EQ(store.read_pair_sign_key(p.pair)->has_value(), row.keys_left) << row.name;
  }
}

// The manifest names the owner but has no field for the Mac. With the Mac as author of the Revoke,
// the new lineage must still carry both ids.
TEST_F(PairingHealth, RevocationOnlyLineageNamesTheOwnerAndTheMac) {
  ASSERT_TRUE(keys.write_manifest(p.pair, p.manifest()));
  PairGenerations generations;
  const auto got = record_revocation(generations, keys, signed_revoke(p.mac_seed, p.pair, 3),
                                     p.mac_pub);
  ASSERT_EQ(got.kind, RevocationOutcome::Kind::Recorded) << got.failure;
  const PersistedPairLineage l = **keys.read_lineage(p.pair);
  EXPECT_EQ(l.owner_device_id, p.phone_id);
  EXPECT_EQ(l.target_mac_id, p.mac_id);
  EXPECT_EQ(l.accepted_generation, 0u);
  // The recorded revocation reaches the in-memory generations too, so the pair is inactive at
  // once, without reading the store again.
  EXPECT_FALSE(generations.pair_is_active(p.pair));
  EXPECT_EQ(generations.entry(p.pair)->revoked, std::optional<uint64_t>(3));
}

TEST_F(PairingHealth, ExceptionInsideTheLineageLockPoisonsIt) {
  // A lock of its own, handed to `record_revocation` below, keeps the poisoning inside this test.
  LineageLock lock;
  // The exception does not leave `run`; it comes back as a failed result and marks the lock. From
  // then on even work that would succeed is answered with `kPoisonedLock`.
  auto thrown = lock.run<int>([]() -> Result<int> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(thrown.ok());
  EXPECT_TRUE(lock.poisoned());
  auto later = lock.run<int>([]() -> Result<int> { return 1; });
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error(), kPoisonedLock);

  p.store_accepted(keys, 2);
  PairGenerations generations;
  // The same Revoke, for generation 2 of a pair accepted at 2, would be recorded with a working
  // lock. Here it has to fail before anything is written.
  const auto got = record_revocation(generations, keys, signed_revoke(p.phone_seed, p.pair, 2),
                                     p.phone_pub, lock);
  EXPECT_EQ(got.kind, RevocationOutcome::Kind::Failed);
  EXPECT_EQ(got.failure, kPoisonedLock);
  EXPECT_EQ((*keys.read_lineage(p.pair))->revoked_generation, 0u) << "nothing written";
}

TEST_F(PairingHealth, NoteAcceptedGenerationAnswersOnlyAPendingAck) {
  PairGenerations generations;
  // With generation 1 revoked, accepting 2 makes the pair active and returns the pair id and
  // generation for which an ack is due. Once that ack is noted as written, the same call returns
  // nothing, so no second ack is asked for.
  generations.note_revoked(p.pair, 1);
  EXPECT_EQ(note_accepted_generation(generations, p.pair, 2),
            std::make_optional(std::make_pair(p.pair, uint64_t{2})));
  EXPECT_TRUE(generations.pair_is_active(p.pair));
  generations.note_ack_written(p.pair, 2);
  EXPECT_EQ(note_accepted_generation(generations, p.pair, 2), std::nullopt);
}

// ---------------------------------------------------------------- sealed roots

class SealedRoots : public PairingHealth {
 protected:
  MacLinkIdentity mac = *identity_from_seeds(health_key_filled(3), health_key_filled(4));
  // The ids are plain filler texts, and the Mac id is not the one of `mac`. Opening needs just the
  // same texts that were used for sealing.
  SealContext context{"0123456789abcdef0123456789abcdef", std::string(64, '1'), std::string(64, '2'),
                      7, {"openai", "anthropic"}, {"missions", "repository_approval"}};

  // Has to send the same values as `context`, because the seal is bound to them. The two lists are
  // written out again here, so a change to `context` needs the same change in this op.
  json::Value seal_op(const std::string& root_hex) const {
    json::Object o;
    o.push_back("op", "seal_root");
    o.push_back("root_hex", root_hex);
    o.push_back("recipient_kem_pub", b64url_encode(mac.kem_pub));
    o.push_back("pair_id", context.pair_id);
    o.push_back("phone_id", context.phone_id);
    o.push_back("mac_id", context.mac_id);
    o.push_back("generation", std::to_string(context.generation));
    o.push_back("grant_providers", text_list({"openai", "anthropic"}));
    o.push_back("grant_capabilities", text_list({"missions", "repository_approval"}));
    return json::Value(std::move(o));
  }

  // Turns the simulator's hex answer into a `SealedRoot`. The key and nonce are copied into
  // fixed-size arrays, so the answer must not be longer than those fields.
  static SealedRoot sealed_of(const json::Value& v) {
    SealedRoot s;
    s.ciphertext = *hex::decode(text_of(v, "ct_hex"));
    const auto epk = *hex::decode(text_of(v, "epk_hex"));
    const auto nonce = *hex::decode(text_of(v, "nonce_hex"));
    std::copy(epk.begin(), epk.end(), s.ephemeral_pub.begin());
    std::copy(nonce.begin(), nonce.end(), s.nonce.begin());
    return s;
  }
};

TEST_F(SealedRoots, SimulatorSealsOpenAndTamperedOnesFail) {
  const std::string root_hex = hex_of(health_key_filled(40));
  // Both seals come from one simulator run. The second root has one byte more, 33 instead of 32,
  // and is sealed correctly otherwise.
  const auto sealed = run_phone({seal_op(root_hex), seal_op(root_hex + "ff")});
  ASSERT_EQ(sealed.size(), 2u);

  auto opened = open_sealed_root(sealed_of(sealed[0]), mac, context);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(hex_of(*opened), root_hex);

  struct Row {
    const char* name;
    std::function<void(SealedRoot&, SealContext&)> change;
    SealError::Kind want;
  };
  // The first three rows leave the sealed bytes alone and change the context, so they show that
  // capabilities, generation and Mac id are bound into the seal. The 15-byte ciphertext is shorter
  // than the 16 bytes that sealing adds to a root, and is reported like any other failed
  // authentication.
  const std::vector<Row> rows = {
      {"one capability changed", [](SealedRoot&, SealContext& c) { c.grant_capabilities[1] = "missions"; },
       SealError::Kind::AuthenticationFailed},
      {"generation changed", [](SealedRoot&, SealContext& c) { c.generation = 8; },
       SealError::Kind::AuthenticationFailed},
      {"Mac id changed", [](SealedRoot&, SealContext& c) { c.mac_id[0] = '3'; },
       SealError::Kind::AuthenticationFailed},
      {"15-byte ciphertext", [](SealedRoot& s, SealContext&) { s.ciphertext.resize(15); },
       SealError::Kind::AuthenticationFailed},
      {"flipped ciphertext bit", [](SealedRoot& s, SealContext&) { s.ciphertext[0] ^= 1; },
       SealError::Kind::AuthenticationFailed},
  };
  for (const Row& row : rows) {
    // Decoded anew for each row, so a changed or shortened ciphertext does not carry over.
    SealedRoot s = sealed_of(sealed[0]);
    SealContext c = context;
    row.change(s, c);
    auto r = open_sealed_root(s, mac, c);
    ASSERT_FALSE(r.ok()) << row.name;
    EXPECT_EQ(r.error().kind, row.want) << row.name;
  }
  // Key and context are right, so this one decrypts; its 33 bytes are refused only afterwards,
  // with a different error kind from the tampered seals.
  auto long_root = open_sealed_root(sealed_of(sealed[1]), mac, context);
  ASSERT_FALSE(long_root.ok());
  EXPECT_EQ(long_root.error().kind, SealError::Kind::WrongLength);
  EXPECT_EQ(long_root.error().message(), "decrypted root is not 32 bytes");

  // Another Mac's key cannot open it.
  const MacLinkIdentity other = *identity_from_seeds(health_key_filled(5), health_key_filled(6));
  EXPECT_FALSE(open_sealed_root(sealed_of(sealed[0]), other, context).ok());
}

TEST_F(SealedRoots, OwnSealingRoundTrips) {
  auto sealed = seal_root(health_key_filled(77), mac.kem_pub, context);
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  // 32 bytes of root and 16 that the seal adds.
  EXPECT_EQ(sealed->ciphertext.size(), 48u);
  auto opened = open_sealed_root(*sealed, mac, context);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(hex_of(*opened), hex_of(health_key_filled(77)));
}

TEST_F(SealedRoots, SealInfoHasNineFields) {
  const std::string info = seal_info(context, Key32{}, mac.kem_pub);
  // `rfind` with position 0 matches only at the start, so this checks the prefix: schema first,
  // then the pair id.
  EXPECT_EQ(info.rfind("vorn.device-link/1|0123456789abcdef0123456789abcdef|", 0), 0u) << info;
  EXPECT_NE(info.find("|7|openai,anthropic|missions,repository_approval|"), std::string::npos);
  // Eight bars separate nine fields. The lists are joined with commas, so their length does not
  // change the count.
  EXPECT_EQ(std::count(info.begin(), info.end(), '|'), 8);
}

// ---------------------------------------------------------------- LinkAck

TEST_F(PairingHealth, LinkAckIsSignedAndDatedWithTheRecordOffset) {
  // Set before the ack is written, since its date is taken from this clock. 1,781,000,000 seconds
  // is 2026-06-09 10:13:20 UTC and the 250,000,000 nanoseconds become `.250`, giving the text
  // expected below with `+00:00` and not `Z`.
  ctx.use_manual_clock(time::Timestamp{1'781'000'000, 250'000'000});
  const MacLinkIdentity mac = *identity_from_seeds(health_key_filled(3), health_key_filled(4));
  IcloudRecordStore store(ctx.root() / "devices", ctx.context());
  ASSERT_TRUE(write_link_ack(store, mac, p.pair, 4, *ctx.context().clock));
  auto stored = store.read(RecordKind::Acks, p.pair);
  ASSERT_TRUE(stored.ok() && stored->has_value());
  const LinkAck ack = *read_link_ack(**stored);
  EXPECT_EQ(ack.generation, 4u);
  EXPECT_EQ(ack.mac_id, mac.device_id());
  // The ack names this Mac twice, as the Mac of the pair and as the runner, both with its device
  // id.
  EXPECT_EQ(ack.runner_id, mac.device_id());
  EXPECT_EQ(ack.accepted_at, "2026-06-09T10:13:20.250+00:00");

  json::Object verify;
  verify.push_back("op", "verify");
  verify.push_back("record", "link_ack");
  // The stored text goes to the simulator as it is, so the signature is checked on what was really
  // written and not on a record built again here.
  verify.push_back("json", **stored);
  verify.push_back("sign_pub", b64url_encode(mac.sign_pub()));
  const json::Value answer = run_phone_one(json::Value(std::move(verify)));
  // `ok` must be present and a boolean before it is read; if not, the expectation fails and prints
  // the whole answer.
  EXPECT_TRUE(answer.find("ok") && answer.find("ok")->is_bool() && answer.find("ok")->as_bool())
      << json::write(answer);
}

}  // namespace
}  // namespace kibo::link
