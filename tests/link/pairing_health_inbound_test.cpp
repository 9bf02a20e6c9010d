// The inbound pass over a real iCloud folder store and the platform secret store, with Links,
// seals and Revokes made by the phone simulator: what is accepted, acknowledged, refused and
// revoked, and which errors stay silent.
#include "link/pairing_health_inbound.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/base64.h"
#include "core/provider_capsules/provider_capsules.h"
#include "link/icloud_record_store.h"
#include "link/labels.h"
#include "tests/support/phone_support.h"
#include "tests/support/test_context.h"

namespace kibo::link {
namespace {

namespace fs = std::filesystem;
using testing::run_phone;
using testing::text_list;
using testing::text_of;
using testing::with;

// The second at which the manual clock of each `Scene` stands, so a pass does not depend on the
// time the test is run.
constexpr int64_t kNow = 1'781'000'000;

// Bytes count up from `b`, so `filled(3)` is 3, 4, ... 34 and different arguments give different
// keys. The cast makes values past 255 wrap to 0.
SecretKey32 filled(uint8_t b) {
  SecretKey32 k;
  for (size_t i = 0; i < 32; ++i) k.data()[i] = static_cast<uint8_t>(b + i);
  return k;
}

// The key store over the real one, with one operation that can be made to fail.
class FlakyKeys final : public DeviceLinkKeyStore {
 public:
  // Keeps a reference, so the wrapped store must outlive this object. The same holds for
  // `ErringReads` below.
  explicit FlakyKeys(const DeviceLinkKeyStore& inner) : inner_(inner) {}
  bool fail_sign_key_write = false;
  const LinkProfile& profile() const override { return inner_.profile(); }
  Status write_pair_sign_key(std::string_view p, const SecretKey32& k) const override {
    // Fails before the inner store is called, so the key really stays unwritten, as after an
    // interrupted acceptance. The other writes go through, which is what leaves a half-finished
    // state for the next pass.
    if (fail_sign_key_write) return err(std::string("errSecIO (-36)"));
    return inner_.write_pair_sign_key(p, k);
  }
  Result<std::optional<SecretKey32>, PairKeyRead> read_pair_sign_key(
      std::string_view p) const override {
    return inner_.read_pair_sign_key(p);
  }
  Status write_pair_wrap_key(std::string_view p, const SecretKey32& k) const override {
    return inner_.write_pair_wrap_key(p, k);
  }
  Result<std::optional<SecretKey32>> read_pair_wrap_key(std::string_view p) const override {
    return inner_.read_pair_wrap_key(p);
  }
  Status write_manifest(std::string_view p, const PersistedManifest& m) const override {
    return inner_.write_manifest(p, m);
  }
  Result<std::optional<PersistedManifest>, PairKeyRead> read_manifest(
      std::string_view p) const override {
    return inner_.read_manifest(p);
  }
  Result<std::optional<PersistedPairLineage>> read_lineage(std::string_view p) const override {
    return inner_.read_lineage(p);
  }
  Status write_lineage(std::string_view p, const PersistedPairLineage& l) const override {
    return inner_.write_lineage(p, l);
  }
  Result<std::optional<uint64_t>> verify_pair_state(std::string_view p) const override {
    // Passes itself rather than asking the inner store, so the check reads through this wrapper's
    // own overrides.
    return verify_pair_state_of(*this, p);
  }
  Status delete_pair_keys(std::string_view p) const override { return inner_.delete_pair_keys(p); }

 private:
  const DeviceLinkKeyStore& inner_;
};

// A store whose reads of one record answer a chosen error, over a real one.
class ErringReads final : public LinkStore {
 public:
  explicit ErringReads(const LinkStore& inner) : inner_(inner) {}
  // Keyed by kind and id, so a single record can fail while its neighbours of the same kind still
  // read normally.
  std::map<std::pair<RecordKind, std::string>, StoreError> errors;
  std::map<RecordKind, StoreError> list_errors;
  Result<ListedIds, StoreError> list(RecordKind k) const override {
    // Covers `list` alone. `list_page` and `read` still reach the real store, so a test can hide a
    // record from the listing and leave it readable.
    if (auto it = list_errors.find(k); it != list_errors.end()) return err(it->second);
    return inner_.list(k);
  }
  Result<IdPage, StoreError> list_page(RecordKind k, const std::optional<std::string>& c,
                                       size_t n) const override {
    return inner_.list_page(k, c, n);
  }
  RecordRead read(RecordKind k, std::string_view id) const override {
    // The lookup runs before the inner store is asked, so a chosen error wins whether or not the
    // record exists. Writes are not affected: a record that cannot be read can still be written.
    auto it = errors.find({k, std::string(id)});
    if (it != errors.end()) return err(it->second);
    return inner_.read(k, id);
  }
  Result<void, StoreError> write(RecordKind k, std::string_view id, uint64_t g,
                                 std::string_view bytes) const override {
    return inner_.write(k, id, g, bytes);
  }
  Result<void, StoreError> remove(RecordKind k, std::string_view id) const override {
    return inner_.remove(k, id);
  }
  Result<bool, StoreError> repair(RecordKind k, std::string_view id) const override {
    return inner_.repair(k, id);
  }

 private:
  const LinkStore& inner_;
};

// This Mac, the owner's phone and their shared store.
struct Scene {
  // Must stay the first member. Members are built in declaration order, and the store and the key
  // store below are made from this context.
  test::TestContext ctx{"kibo-inbound"};
  IcloudRecordStore store{ctx.root() / "VornDevices", ctx.context()};
  KeychainKeyStore keys{ctx.context()};
  // The first seed is the signing key and the second the key that roots are sealed to. Tests use
  // `filled(3)` again to sign as this Mac, and pair it with another second seed to get a Mac with
  // the same signing seed but a different sealing key.
  MacLinkIdentity mac = *identity_from_seeds(filled(3), filled(4));
  std::string phone_seed = testing::seed_hex(1);
  std::string phone_id;
  std::string pair;
  HealthProbe probe = probe_pass_stub();
  // One lock for the life of the scene, handed to each pass by address.
  LineageLock lock;

  // Has to run before the other helpers, which use `phone_id` and `pair`. Its ASSERTs return from
  // this function alone, so a caller outside the fixture must look for a fatal failure itself, as
  // the activation table does.
  void set_up() {
    ctx.use_manual_clock(time::Timestamp{kNow, 0});
    auto card = run_phone({json::Value(testing::phone_card_op(phone_seed, testing::seed_hex(2)))});
    ASSERT_EQ(card.size(), 1u);
    phone_id = text_of(card[0], "device_id");
    put(RecordKind::Devices, phone_id, text_of(card[0], "json"));
    pair = derive_pair_id(phone_id, mac.device_id());
  }

  void put(RecordKind kind, const std::string& id, const std::string& bytes) {
    // Device cards are stored at generation 0. For other kinds the generation is taken from the
    // record's own text, or 0 if it has none. The store rejects a write that is not above the
    // stored generation, so a test that replaces a record at the same generation must remove it
    // first.
    uint64_t g = kind == RecordKind::Devices ? 0 : payload_generation(bytes).value_or(0);
    ASSERT_TRUE(store.write(kind, id, g, bytes)) << folder_name(kind) << "/" << id;
  }
  // A read error counts as absent, so an expected absence does not by itself prove that the store
  // could be read.
  bool has(RecordKind kind, const std::string& id) const {
    auto r = store.read(kind, id);
    return r.ok() && r->has_value();
  }

  // Holds the Link and the two pair keys that the phone derives from the same root, so a test can
  // compare them with what the pass stored or put them in place beforehand.
  struct Made {
    std::string json;
    std::string sign_key_hex;
    std::string wrap_key_hex;
  };
  // A Link of the phone for `mac_id` at `g`, its root sealed to this Mac's key.
  Made make_link(uint64_t g, const std::string& root_hex, std::string mac_id = {},
                 json::Array capabilities = text_list({"t8", "mission_run"}),
                 std::optional<Key32> recipient = std::nullopt) {
    // The pair id below is derived from whichever Mac is used, so a Link for another Mac is
    // consistent in itself and differs just in whom it addresses.
    if (mac_id.empty()) mac_id = mac.device_id();
    const std::string pid = derive_pair_id(phone_id, mac_id);
    json::Object seal;
    seal.push_back("op", "seal_root");
    seal.push_back("root_hex", root_hex);
    // Defaults to this Mac's key. A test that passes another key gets a Link that names this Mac
    // but that it cannot unseal.
    seal.push_back("recipient_kem_pub", b64url_encode(recipient.value_or(mac.kem_pub)));
    // Ids, generation and grants go into the seal here and into the Link op further down. Keep the
    // two in step: a Link whose seal was made for other values is not the record these tests mean
    // to arrange.
    seal.push_back("pair_id", pid);
    seal.push_back("phone_id", phone_id);
    seal.push_back("mac_id", mac_id);
    seal.push_back("generation", std::to_string(g));
    seal.push_back("grant_providers", text_list({"openai"}));
    seal.push_back("grant_capabilities", json::Value(capabilities));
    json::Object keys_op;
    keys_op.push_back("op", "pair_keys");
    keys_op.push_back("root_hex", root_hex);
    // Answers come back in op order: index 0 is the seal, index 1 the pair keys.
    auto sealed = run_phone({json::Value(seal), json::Value(keys_op)});
    if (sealed.size() != 2) return {};
    // The Link needs the sealed key, nonce and ciphertext as input, so it takes a second simulator
    // run after the seal.
    json::Object op = testing::link_op(phone_seed, phone_id, mac_id, g);
    op = with(op, "grant_providers", text_list({"openai"}));
    op = with(op, "grant_capabilities", json::Value(capabilities));
    op = with(op, "sealed_epk_hex", text_of(sealed[0], "epk_hex"));
    op = with(op, "sealed_nonce_hex", text_of(sealed[0], "nonce_hex"));
    op = with(op, "sealed_ct_hex", text_of(sealed[0], "ct_hex"));
    auto linked = run_phone({json::Value(op)});
    if (linked.size() != 1) return {};
    return {text_of(linked[0], "json"), text_of(sealed[1], "sign_key_hex"),
            text_of(sealed[1], "wrap_key_hex")};
  }

  std::string revoke_json(uint64_t g, const std::string& author_seed, const std::string& author_id,
                          std::string reason = "owner unlinked the phone") {
    // The seed signs and the id names the author, and they are separate arguments so that the
    // revoke can come from the phone or from this Mac. The pair is the scene's own.
    auto op = testing::revoke_op(author_seed, pair, author_id, g);
    op = with(op, "reason", json::Value(reason));
    return text_of(run_phone({json::Value(op)})[0], "json");
  }

  InboundReport pass(const LinkStore& over, const DeviceLinkKeyStore& with_keys) {
    // Generations are scanned afresh for each pass, as if the process had just started. What
    // carries over between passes is in the store, the key store and the configuration directory.
    // The scan goes through `over`, so a wrapper's errors affect it as well.
    PairGenerations generations = scan_store_generations(over);
    return process_inbound_records(InboundPass{over, LinkCourier::Icloud, generations, mac,
                                               with_keys, ctx.config_dir(), probe,
                                               *ctx.context().clock, &lock});
  }
  InboundReport pass() { return pass(store, keys); }

  // One line per error with a newline after each, so comparing with "" proves there were none and
  // comparing with one line proves there was no second.
  static std::string lines(const InboundReport& r) {
    std::string out;
    for (const auto& e : r.errors) out += e + "\n";
    return out;
  }
  std::string sign_key_hex() const {
    auto k = keys.read_pair_sign_key(pair);
    // A failed read and a missing key both give an empty string.
    return k.ok() && *k ? hex::encode((*k)->view()) : std::string();
  }
};

struct Inbound : public ::testing::Test, public Scene {
  void SetUp() override { set_up(); }
};

// 64 hex digits make a 32-byte root. Two Links built with the same character share a root and
// therefore their pair keys.
std::string root(char c) { return std::string(64, c); }

// ---------------------------------------------------------------- acceptance

TEST_F(Inbound, SecondPassOverAcceptedLinkWritesNothing) {
  const Made l = make_link(1, root('1'));
  put(RecordKind::Links, pair, l.json);

  const InboundReport first = pass();
  EXPECT_EQ(lines(first), "");
  ASSERT_EQ(first.acknowledged_links, (std::vector<std::pair<std::string, uint64_t>>{{pair, 1}}));
  EXPECT_EQ(sign_key_hex(), l.sign_key_hex);  // the phone derives the same pair key
  // Goes beyond the sign key: the stored state as a whole must verify, and answers the generation
  // it is bound to.
  EXPECT_EQ(*keys.verify_pair_state(pair), std::optional<uint64_t>(1));
  auto manifest = keys.read_manifest(pair);
  ASSERT_TRUE(manifest.ok() && *manifest);
  EXPECT_EQ((*manifest)->capabilities, (std::vector<std::string>{"t8", "mission_run"}));

  const fs::path ack = ctx.root() / "VornDevices" / "acks" / (pair + ".json");
  // An unchanged modification time shows that the second pass left the ack file alone; comparing
  // its text would not notice the same bytes being written again.
  const auto written = fs::last_write_time(ack);
  const InboundReport second = pass();
  EXPECT_EQ(lines(second), "");
  EXPECT_TRUE(second.acknowledged_links.empty());
  EXPECT_EQ(second.links_unchanged, 1u);
  EXPECT_EQ(fs::last_write_time(ack), written);
}

// The defaults describe a refused Link: nothing acknowledged, nothing unchanged, no keys. Rows
// state just what differs from that.
struct InboundRow {
  std::string name;
  // Prepares the store and key store; answers the record id the Link is stored under.
  std::function<void(Scene&)> arrange;
  // May hold {pair}, {phone} and {other}. The ids are not known until the row's scene is set up,
  // so the loop fills them in.
  std::string error;  // the pass's one error line, "" for none
  size_t acknowledged = 0;
  uint32_t unchanged = 0;
  // Describes the key store after the pass, including keys that `arrange` put there itself or
  // through an earlier pass. Several refused rows have it true because the existing key must
  // survive the refusal.
  bool keys_stored = false;
};

TEST_F(Inbound, ActivateLinkTable) {
  const std::vector<InboundRow> rows = {
      {"generation 0",
       [](Scene& t) { t.put(RecordKind::Links, t.pair, t.make_link(0, root('1')).json); },
       "activating link {pair}: phone signature does not verify against the pinned card"},
      {"another Mac",
       [](Scene& t) {
         // A made-up device id. The loop below derives {other} from the same 64 characters, so the
         // two must be changed together. The Link is stored under its own correct pair id, which
         // rules out the path mismatch.
         const std::string other = std::string(64, 'e');
         t.put(RecordKind::Links, derive_pair_id(t.phone_id, other),
               t.make_link(1, root('1'), other).json);
       },
       "activating link {other}: phone signature does not verify against the pinned card"},
      {"path mismatch",
       [](Scene& t) { t.put(RecordKind::Links, "elsewhere", t.make_link(1, root('1')).json); },
       "link path/pair identity mismatch for elsewhere"},
      {"no pinned card",
       [](Scene& t) {
         t.put(RecordKind::Links, t.pair, t.make_link(1, root('1')).json);
         ASSERT_TRUE(t.store.remove(RecordKind::Devices, t.phone_id));
       },
       "link {pair}: no pinned DeviceCard for phone_id {phone}"},
      {"revoke barrier at the Link's generation",
       [](Scene& t) {
         // A revoke at 3 blocks a Link at 3. The Link counts as unchanged with no error line,
         // since a revoked Link still lying in the store is an ordinary state.
         t.put(RecordKind::Revocations, t.pair, t.revoke_json(3, t.phone_seed, t.phone_id));
         t.put(RecordKind::Links, t.pair, t.make_link(3, root('1')).json);
       },
       "", 0, 1, false},
      {"revoke barrier below the Link's generation",
       [](Scene& t) {
         t.put(RecordKind::Revocations, t.pair, t.revoke_json(3, t.phone_seed, t.phone_id));
         // Generation 4 is above the revoked 3, so the same revoke no longer holds it back and the
         // Link is accepted.
         t.put(RecordKind::Links, t.pair, t.make_link(4, root('1')).json);
       },
       "", 1, 0, true},
      {"same generation, other text",
       [](Scene& t) {
         t.put(RecordKind::Links, t.pair, t.make_link(1, root('1')).json);
         ASSERT_EQ(lines(t.pass()), "");
         // The Link must be removed because the store would reject a second one at generation 1.
         // With the ack removed as well, the key store alone remembers the first Link, and that
         // memory has to refuse the different text.
         ASSERT_TRUE(t.store.remove(RecordKind::Links, t.pair));
         ASSERT_TRUE(t.store.remove(RecordKind::Acks, t.pair));
         t.put(RecordKind::Links, t.pair, t.make_link(1, root('2')).json);
       },
       "activating link {pair}: key material store error: same-generation Link differs from "
       "durable accepted lineage",
       0, 0, true},
      {"same root across generations",
       [](Scene& t) {
         t.put(RecordKind::Links, t.pair, t.make_link(1, root('1')).json);
         ASSERT_EQ(lines(t.pass()), "");
         // Generation 2 is above the stored 1, so this replaces the Link without a removal. A new
         // pairing must bring a new root; reusing one is refused and the earlier keys stay.
         t.put(RecordKind::Links, t.pair, t.make_link(2, root('1')).json);
       },
       "activating link {pair}: key material store error: same root reused across pairing "
       "generations; lineage is ambiguous",
       0, 0, true},
      {"legacy keys equal",
       [](Scene& t) {
         const Made l = t.make_link(1, root('1'));
         t.put(RecordKind::Links, t.pair, l.json);
         // Writes both keys and the manifest but no lineage, the state of a pair stored without
         // one. Since all three equal what this Link yields, the pass can bind them to it and
         // acknowledge.
         ASSERT_TRUE(t.keys.write_pair_sign_key(
             t.pair, SecretKey32(std::span<const uint8_t, 32>(hex::decode(l.sign_key_hex)->data(), 32))));
         ASSERT_TRUE(t.keys.write_pair_wrap_key(
             t.pair, SecretKey32(std::span<const uint8_t, 32>(hex::decode(l.wrap_key_hex)->data(), 32))));
         ASSERT_TRUE(t.keys.write_manifest(t.pair, {t.phone_id, t.pair, {"t8", "mission_run"}}));
       },
       "", 1, 0, true},
      {"legacy keys unequal",
       [](Scene& t) {
         t.put(RecordKind::Links, t.pair, t.make_link(1, root('1')).json);
         // A single foreign key with no lineage is enough to refuse. The pass neither binds the
         // Link nor deletes the key, hence `keys_stored` is true.
         ASSERT_TRUE(t.keys.write_pair_sign_key(t.pair, filled(9)));
       },
       "activating link {pair}: key material store error: legacy pair cannot bind this Link to "
       "existing keys and manifest; normal relink required",
       0, 0, true},
      {"lost ack rewritten",
       [](Scene& t) {
         t.put(RecordKind::Links, t.pair, t.make_link(1, root('1')).json);
         ASSERT_EQ(lines(t.pass()), "");
         // The keys and the lineage are complete and just the ack is missing, so accepting the
         // same Link again must be harmless and end with a new ack.
         ASSERT_TRUE(t.store.remove(RecordKind::Acks, t.pair));
       },
       "", 1, 0, true},
      {"sealed to another Mac",
       [](Scene& t) {
         // The signing seed stays the same and just the sealing key changes. The Link's ids and
         // signature therefore hold, and the failure comes from opening the seal, before a key is
         // stored.
         const Key32 other_kem = identity_from_seeds(filled(3), filled(40))->kem_pub;
         t.put(RecordKind::Links, t.pair,
               t.make_link(1, root('1'), {}, text_list({"t8"}), other_kem).json);
       },
       "activating link {pair}: unseal failed: AES-GCM decryption failed (wrong Mac, tampered "
       "AAD, or corrupted ciphertext)"},
      {"a capability this build does not know",
       [](Scene& t) {
         // One unknown capability refuses the whole Link. The known one beside it is not granted
         // on its own, and no keys are stored.
         t.put(RecordKind::Links, t.pair,
               t.make_link(1, root('1'), {}, text_list({"t8", "photo_library"})).json);
       },
       "activating link {pair}: link grants capability photo_library, which this kibo-mcp "
       "build's tool registry does not recognize"},
      {"the pinned card is a Mac's",
       [](Scene& t) {
         // The card is signed with the phone's own seed after the kind is changed, so it is the
         // kind that fails and not the signature.
         auto op = with(testing::phone_card_op(t.phone_seed, testing::seed_hex(2)), "kind",
                        json::Value("mac"));
         ASSERT_TRUE(t.store.remove(RecordKind::Devices, t.phone_id));
         t.put(RecordKind::Devices, t.phone_id, text_of(run_phone({json::Value(op)})[0], "json"));
         t.put(RecordKind::Links, t.pair, t.make_link(1, root('1')).json);
       },
       "link {pair}: pinned DeviceCard for phone_id {phone} is not valid: device identity "
       "mismatch"},
      {"the pinned card's signature does not verify",
       [](Scene& t) {
         std::string card = **t.store.read(RecordKind::Devices, t.phone_id);
         const size_t at = card.find("Owner's iPhone");
         ASSERT_NE(at, std::string::npos);
         // Replaces five characters with five, turning "Owner's iPhone" into "Other's iPhone". The
         // JSON stays well formed and the ids stay right, so the signature is what no longer fits.
         card.replace(at, 5, "Other");
         ASSERT_TRUE(t.store.remove(RecordKind::Devices, t.phone_id));
         t.put(RecordKind::Devices, t.phone_id, card);
         t.put(RecordKind::Links, t.pair, t.make_link(1, root('1')).json);
       },
       "link {pair}: pinned DeviceCard for phone_id {phone} is not valid: signature mismatch"},
  };
  for (const InboundRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row has its own directory, stores and phone, because many rows run a pass of their own
    // and would otherwise leave keys behind for the next.
    Scene t;
    t.set_up();
    row.arrange(t);
    // An ASSERT inside `set_up` or `arrange` leaves just that function. Without this check the
    // pass would run over a half-prepared store and report misleading mismatches.
    if (::testing::Test::HasFatalFailure()) return;
    const InboundReport report = t.pass();
    std::string want = row.error;
    for (auto [key, value] : {std::pair<std::string, std::string>{"{pair}", t.pair},
                              {"{phone}", t.phone_id},
                              {"{other}", derive_pair_id(t.phone_id, std::string(64, 'e'))}}) {
      // Searches again from the start after each replacement, so a placeholder used twice is
      // filled both times. The loop ends because the inserted ids do not contain a placeholder.
      for (size_t at; (at = want.find(key)) != std::string::npos;) want.replace(at, key.size(), value);
    }
    EXPECT_EQ(lines(report), want.empty() ? "" : want + "\n");
    EXPECT_EQ(report.acknowledged_links.size(), row.acknowledged);
    EXPECT_EQ(report.links_unchanged, row.unchanged);
    EXPECT_EQ(!t.sign_key_hex().empty(), row.keys_stored);
    if (row.acknowledged == 1) {
      EXPECT_TRUE(t.has(RecordKind::Acks, t.pair));
    }
  }
}

TEST_F(Inbound, RevokeBarrierRecordsRevokedGenerationWithoutAcceptance) {
  put(RecordKind::Revocations, pair, revoke_json(3, phone_seed, phone_id));
  put(RecordKind::Links, pair, make_link(3, root('1')).json);
  const InboundReport report = pass();
  EXPECT_EQ(lines(report), "");
  auto l = keys.read_lineage(pair);
  ASSERT_TRUE(l.ok() && *l);
  // The blocked Link still leaves a trace: the lineage takes over the revoked generation 3 while
  // the accepted one stays 0. The barrier is thus kept on this side as well as in the store.
  EXPECT_EQ((*l)->revoked_generation, 3u);
  EXPECT_EQ((*l)->accepted_generation, 0u);
  EXPECT_FALSE(has(RecordKind::Acks, pair));
}

TEST_F(Inbound, AcceptanceCutAfterLineageIsFinishedByTheNextPass) {
  put(RecordKind::Links, pair, make_link(1, root('1')).json);
  FlakyKeys flaky(keys);
  // Stops acceptance between two of its writes. The lineage is written before the sign key, so it
  // is there afterwards while the key and the ack are not.
  flaky.fail_sign_key_write = true;
  const InboundReport cut = pass(store, flaky);
  EXPECT_EQ(lines(cut), "activating link " + pair + ": key material store error: errSecIO (-36)\n");
  auto l = keys.read_lineage(pair);
  ASSERT_TRUE(l.ok() && *l);  // the lineage went first
  EXPECT_EQ(sign_key_hex(), "");
  EXPECT_FALSE(has(RecordKind::Acks, pair));

  // Runs with the real key store. The lineage left behind names the same Link, so the pass
  // completes the keys and the ack instead of refusing it as a conflict.
  const InboundReport finished = pass();
  EXPECT_EQ(lines(finished), "");
  EXPECT_EQ(finished.acknowledged_links.size(), 1u);
  EXPECT_EQ(*keys.verify_pair_state(pair), std::optional<uint64_t>(1));
}

TEST_F(Inbound, AckRecoveryRewritesAMissingAckOfAnAcceptedPair) {
  put(RecordKind::Links, pair, make_link(1, root('1')).json);
  ASSERT_EQ(lines(pass()), "");
  ASSERT_TRUE(store.remove(RecordKind::Acks, pair));
  // Filled by hand instead of scanned, so that both pairs count as accepted with an ack pending.
  // The new ack then shows up in `rewritten_acks`, while the lost-ack row, which scans, gets it in
  // `acknowledged_links`.
  PairGenerations generations;
  generations.note_accepted(pair, 1);
  // A pair with no lineage in the key store. Noted generations alone must not lead to an ack, so
  // it yields an error line, and the other pair is still served.
  generations.note_accepted("0123456789abcdef0123456789abcdef", 2);
  const InboundReport report = process_inbound_records(InboundPass{
      store, LinkCourier::Icloud, generations, mac, keys, ctx.config_dir(), probe,
      *ctx.context().clock, &lock});
  EXPECT_EQ(report.rewritten_acks, (std::vector<std::pair<std::string, uint64_t>>{{pair, 1}}));
  EXPECT_EQ(lines(report),
            "ack recovery lacks matching durable lineage for pair 0123456789abcdef0123456789abcdef\n");
  EXPECT_TRUE(has(RecordKind::Acks, pair));
}

TEST_F(Inbound, AckAlreadyStoredAtTheGenerationCountsAsWrittenAfterAFailedListing) {
  put(RecordKind::Links, pair, make_link(1, root('1')).json);
  ASSERT_EQ(lines(pass()), "");
  const std::string ack = **store.read(RecordKind::Acks, pair);

  ErringReads flaky(store);
  // Just the listing of acks fails, so the scan cannot learn of the ack while a direct read still
  // works. The pass must treat the stored ack as its own work done: no error, and the same text as
  // before.
  flaky.list_errors.emplace(RecordKind::Acks,
                            StoreError::transient(std::nullopt, "listing acks timed out"));
  const InboundReport report = pass(flaky, keys);
  EXPECT_EQ(lines(report), "");
  EXPECT_EQ(**store.read(RecordKind::Acks, pair), ack);

  // An ack of another generation, or not this Mac's, is still refused.
  ASSERT_TRUE(store.remove(RecordKind::Acks, pair));
  // Has the right generation but nothing that makes it this Mac's ack. The store refuses to
  // overwrite generation 1 with 1, and this time that rejection is reported.
  put(RecordKind::Acks, pair, R"({"generation":1})");
  EXPECT_EQ(lines(pass(flaky, keys)),
            "writing ack for pair " + pair +
                ": write rejected: generation 1 is not greater than the stored generation 1\n");
}

// ---------------------------------------------------------------- revocations

TEST_F(Inbound, PhoneRevokeWithPurgeMarkerAndNoCardPurgesByKindAndPrefix) {
  put(RecordKind::Links, pair, make_link(1, root('1')).json);
  ASSERT_EQ(lines(pass()), "");
  const fs::path capsules = core::capsule_file_path(ctx.config_dir(), pair, "openai").parent_path();
  fs::create_directories(capsules);
  std::ofstream(capsules / "openai.capsule.json") << "{}";
  // Records of the pair, and records of another pair that must stay.
  const std::string other = std::string(32, 'f');
  // Mission ids begin with the pair id and a dot, so the purge has to find them by prefix, while
  // the ack is stored under the bare pair id. The records of the other pair check that neither
  // match reaches too far.
  put(RecordKind::Missions, pair + ".m1", R"({"generation":1})");
  put(RecordKind::Missions, other + ".m1", R"({"generation":1})");
  put(RecordKind::Acks, other, R"({"generation":1})");
  // With the card gone the phone's key can no longer be looked up, so the revoke has to be
  // verified with the key its reason carries after "sign_pub=".
  ASSERT_TRUE(store.remove(RecordKind::Devices, phone_id));

  const std::string pub_hex = hex::encode(testing::key_pair(phone_seed).public_key());
  put(RecordKind::Revocations, pair,
      revoke_json(1, phone_seed, phone_id, std::string(kPurgeLabel) + " sign_pub=" + pub_hex));
  const InboundReport report = pass();
  // The Link is still read before the Revoke is applied; its card is gone.
  EXPECT_EQ(lines(report), "link " + pair + ": no pinned DeviceCard for phone_id " + phone_id + "\n");
  EXPECT_EQ(report.deactivated_pairs, (std::vector<std::pair<std::string, uint64_t>>{{pair, 1}}));
  EXPECT_EQ(report.capsule_dirs_removed, std::vector<std::string>{pair});
  EXPECT_FALSE(fs::exists(capsules));
  EXPECT_EQ(sign_key_hex(), "");
  EXPECT_FALSE(has(RecordKind::Links, pair));
  EXPECT_FALSE(has(RecordKind::Acks, pair));
  // The purge also deletes the Revoke that asked for it. The lineage read at the end then still
  // holds the revoked generation, although Link, ack and Revoke have left the store.
  EXPECT_FALSE(has(RecordKind::Revocations, pair));
  EXPECT_FALSE(has(RecordKind::Missions, pair + ".m1"));
  EXPECT_TRUE(has(RecordKind::Missions, other + ".m1"));
  EXPECT_TRUE(has(RecordKind::Acks, other));
  auto l = keys.read_lineage(pair);
  ASSERT_TRUE(l.ok() && *l);
  EXPECT_EQ((*l)->revoked_generation, 1u);
}

TEST_F(Inbound, SameRevokeFromThisMacPurgesNothing) {
  put(RecordKind::Links, pair, make_link(1, root('1')).json);
  ASSERT_EQ(lines(pass()), "");
  // The same bytes the scene's identity is built from, so the simulator signs this revoke as the
  // Mac.
  const std::string mac_seed = hex::encode(filled(3).view());
  const std::string pub_hex = hex::encode(mac.sign_pub());
  put(RecordKind::Revocations, pair,
      revoke_json(1, mac_seed, mac.device_id(), std::string(kPurgeLabelLong) + " sign_pub=" + pub_hex));
  const InboundReport report = pass();
  EXPECT_EQ(lines(report), "");
  // The revoke takes effect, since the pair is deactivated and its sign key deleted, but Link and
  // ack stay. The purge marker is honoured from the phone and not from this Mac.
  EXPECT_EQ(report.deactivated_pairs.size(), 1u);
  EXPECT_TRUE(has(RecordKind::Links, pair));
  EXPECT_TRUE(has(RecordKind::Acks, pair));
  EXPECT_EQ(sign_key_hex(), "");
}

TEST_F(Inbound, RevokeBelowAcceptedGenerationKeepsKeysAndCapsules) {
  put(RecordKind::Links, pair, make_link(2, root('1')).json);
  ASSERT_EQ(lines(pass()), "");
  const fs::path capsules = core::capsule_file_path(ctx.config_dir(), pair, "openai").parent_path();
  fs::create_directories(capsules);
  // Generation 1 is below the accepted 2, so this revoke belongs to an earlier pairing. It counts
  // as unchanged, and the capsule directory and the sign key must stay.
  put(RecordKind::Revocations, pair, revoke_json(1, phone_seed, phone_id));
  const InboundReport report = pass();
  EXPECT_EQ(lines(report), "");
  EXPECT_EQ(report.revocations_unchanged, 1u);
  EXPECT_TRUE(fs::exists(capsules));
  EXPECT_NE(sign_key_hex(), "");
}

TEST_F(Inbound, PurgeMarkerKeyTable) {
  // 64 digits are the exact length required: the rows with 65 and 62 give no key. Either label
  // works, in either letter case of the hex, but the label must be there, followed by a space
  // before "sign_pub=".
  const std::string hex64 = std::string(64, 'a');
  const struct {
    std::string reason;
    bool key;
  } rows[] = {
      {std::string(kPurgeLabel) + " sign_pub=" + hex64, true},
      {std::string(kPurgeLabelLong) + " sign_pub=" + hex64, true},
      {std::string(kPurgeLabel) + " sign_pub=" + std::string(64, 'A'), true},
      {std::string(kPurgeLabel) + " sign_pub=" + hex64 + "0", false},
      {std::string(kPurgeLabel) + " sign_pub=" + hex64.substr(2), false},
      {std::string(kPurgeLabel) + "sign_pub=" + hex64, false},
      {std::string(kPurgeLabel) + " sign_pub=" + std::string(63, 'a') + "g", false},
      {"owner unlinked sign_pub=" + hex64, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(purge_marker_key(row.reason).has_value(), row.key) << row.reason;
  }
}

TEST_F(Inbound, ListingStopsAtThePageBound) {
  for (int i = 0; i < 3; ++i) put(RecordKind::Missions, "p." + std::to_string(i), R"({"generation":1})");
  auto all = list_all_record_ids(store, RecordKind::Missions);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 3u);
  // A store whose cursor never ends: one page holding one id, forever.
  struct Endless final : public LinkStore {
    Result<ListedIds, StoreError> list(RecordKind) const override { return ListedIds{}; }
    Result<IdPage, StoreError> list_page(RecordKind, const std::optional<std::string>&,
                                         size_t) const override {
      // Ignores the cursor it is given and returns the same one each time, so a caller that
      // follows cursors until they run out would not stop by itself.
      return IdPage{{"x"}, std::string("x")};
    }
    RecordRead read(RecordKind, std::string_view) const override { return std::optional<std::string>(); }
    Result<void, StoreError> write(RecordKind, std::string_view, uint64_t, std::string_view) const override {
      return {};
    }
    Result<void, StoreError> remove(RecordKind, std::string_view) const override { return {}; }
    Result<bool, StoreError> repair(RecordKind, std::string_view) const override { return false; }
  } endless;
  // The last argument limits the pages to 5. The purge must then give up with the page-bound error
  // instead of looping or reporting success for a listing it did not finish.
  auto bounded = purge_unlinked_pair(endless, "pair", 5);
  ASSERT_FALSE(bounded.ok());
  EXPECT_EQ(bounded.error().message(), "io error: " + std::string(kPurgePageBound));
  // The store is a working one here, so the refusal is about the id "..", which may not be used as
  // a pair id.
  EXPECT_FALSE(purge_unlinked_pair(store, "..").ok());
}

// ---------------------------------------------------------------- silent errors

TEST_F(Inbound, SilentErrorsOnlyForTheStepsOwnRecord) {
  put(RecordKind::Links, pair, make_link(1, root('1')).json);
  // Stored under "r1" and not under the pair id, so it is a record with an error of its own and
  // does not serve as the barrier the Link is checked against.
  put(RecordKind::Revocations, "r1", revoke_json(1, phone_seed, phone_id));
  // A placeholder or transient error is silent when it hits the record being processed, which a
  // later pass can read again. The same error on a record that step merely depends on, the revoke
  // barrier or the pinned card, is reported, and so is another kind of error on the Link itself.
  const struct {
    std::string name;
    RecordKind kind;
    std::string id;
    StoreError error;
    std::string line;  // "" for silence
  } rows[] = {
      {"placeholder link", RecordKind::Links, pair, StoreError::not_materialized("/x/links.json"), ""},
      {"transient link", RecordKind::Links, pair, StoreError::transient(std::nullopt, "busy"), ""},
      {"transient revoke", RecordKind::Revocations, "r1", StoreError::transient(std::nullopt, "busy"), ""},
      {"transient barrier", RecordKind::Revocations, pair, StoreError::transient(std::nullopt, "busy"),
       "activating link " + pair + ": key material store error: cannot establish current revoke "
       "barrier: " + StoreError::transient(std::nullopt, "busy").message()},
      {"placeholder pinned card", RecordKind::Devices, phone_id,
       StoreError::not_materialized("/x/card.json"),
       "reading phone card for link " + pair + ": " +
           StoreError::not_materialized("/x/card.json").message()},
      {"other link error", RecordKind::Links, pair,
       StoreError::io_error(StoreIoError::Kind::Other, "disk"),
       "reading link " + pair + ": " + StoreError::io_error(StoreIoError::Kind::Other, "disk").message()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The wrapper is new for each row, but the store and key store are shared, so whatever one
    // row's pass writes is there for the next. Keep that in mind when adding or reordering rows.
    ErringReads erring(store);
    erring.errors.emplace(std::make_pair(row.kind, row.id), row.error);
    const InboundReport report = pass(erring, keys);
    // Lines are joined without a separator, so an unexpected second error makes the text longer
    // and fails the comparison.
    std::string got;
    for (const auto& e : report.errors) {
      if (e.find("r1") == std::string::npos) got += e;  // the r1 revoke has no lineage to bind
    }
    EXPECT_EQ(got, row.line);
  }
}

TEST_F(Inbound, MergeAppendsListsAndAddsCounters) {
  InboundReport a;
  a.errors = {"one"};
  a.links_unchanged = 2;
  InboundReport b;
  b.errors = {"two"};
  b.acknowledged_links = {{"p", 1}};
  b.links_unchanged = 3;
  b.links_truncated = true;
  // Changes the first report in place. Lists keep the first report's items ahead of the second's,
  // counters add up (2 + 3 = 5), and the truncated flag is set once either report has it.
  merge_inbound_report(a, b);
  EXPECT_EQ(a.errors, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(a.acknowledged_links.size(), 1u);
  EXPECT_EQ(a.links_unchanged, 5u);
  EXPECT_TRUE(a.links_truncated);
}

}  // namespace
}  // namespace kibo::link
