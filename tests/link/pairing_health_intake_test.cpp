// Provider capsules and health challenges from the phone simulator, through a real iCloud
// folder store and the platform secret store: what is installed, acknowledged and answered,
// and that nothing is for a store writer who lacks the phone's key.
#include "link/pairing_health_intake.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/base64.h"
#include "core/provider_capsules/provider_capsules.h"
#include "crypto/hash.h"
#include "link/icloud_record_store.h"
#include "link/labels.h"
#include "link/pairing_health_inbound.h"
#include "tests/support/phone_support.h"
#include "tests/support/sealer_support.h"
#include "tests/support/test_context.h"

namespace kibo::link {
namespace {

namespace fs = std::filesystem;
using testing::run_phone;
using testing::text_list;
using testing::text_of;
using testing::with;

// Drives capsule intake and health-challenge answering end to end against a simulated phone.
// PairedMac builds an accepted pair; the simulator produces signed JSON for the phone's records,
// put() stores it, step() gathers the state a pass needs, and the function under test runs over
// that. Outcomes are read back from the store, the config folder and the InboundReport. Report,
// refused capsules and generations live in the fixture and carry over from step to step, so a test
// clears the report when it needs clean counts. A live health check needs a capsule acknowledged
// beforehand, which apply_capsule() provides.
constexpr int64_t kIntakeNow = 1'781'000'000;  // 2026-06-09T10:13:20Z
const std::string kProviderKey = "sk-test-0123456789";

// Builds a fixed key whose byte i is b + i, cut to eight bits. A start of 20 gives 20 to 51 and a
// start of 60 gives 60 to 91, so keys from different starts differ and every run sees the same
// ones.
SecretKey32 intake_key_filled(uint8_t b) {
  SecretKey32 k;
  for (size_t i = 0; i < 32; ++i) k.data()[i] = static_cast<uint8_t>(b + i);
  return k;
}

// A store whose writes of one kind fail, over a real one.
class FailingWrites final : public LinkStore {
 public:
  // Keeps a reference to the inner store, so that store has to outlive this wrapper. Reads, lists,
  // removals and repairs pass straight through, which lets a test check the real store after a
  // failed write.
  FailingWrites(const LinkStore& inner, RecordKind kind) : inner_(inner), kind_(kind) {}
  Result<ListedIds, StoreError> list(RecordKind k) const override { return inner_.list(k); }
  Result<IdPage, StoreError> list_page(RecordKind k, const std::optional<std::string>& c,
                                       size_t n) const override {
    return inner_.list_page(k, c, n);
  }
  RecordRead read(RecordKind k, std::string_view id) const override { return inner_.read(k, id); }
  Result<void, StoreError> write(RecordKind k, std::string_view id, uint64_t g,
                                 std::string_view bytes) const override {
    // Only the chosen kind fails, and it fails before the inner store is touched, so nothing of
    // the record reaches the disk. The text "disk full" comes back in the error line the ack test
    // expects.
    if (k == kind_) return err(StoreError::io_error(StoreIoError::Kind::Other, "disk full"));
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
  RecordKind kind_;
};

// One phone linked to this Mac and accepted at generation 1, set up as the inbound pass
// leaves it: card and Link in the store, keys, manifest and lineage in the key store.
struct PairedMac {
  // Declared first because the store and the key store below are built from it; members are
  // initialized in the order of declaration and destroyed in reverse.
  test::TestContext ctx{"kibo-intake"};
  IcloudRecordStore store{ctx.root() / "VornDevices", ctx.context()};
  KeychainKeyStore keys{ctx.context()};
  MacLinkIdentity mac = *identity_from_seeds(intake_key_filled(3), intake_key_filled(4));
  std::string phone_seed = testing::seed_hex(1);
  std::string phone_id;
  std::string pair;
  std::string link_json;
  // The two pair keys cover separate byte ranges, 20 to 51 here and 60 to 91 for the wrap key, so
  // a mix-up of the two cannot go unnoticed.
  SecretKey32 pair_key = intake_key_filled(20);
  SecretKey32 wrap_key = intake_key_filled(60);
  PairGenerations generations;
  // Handed to every step made by step(), so a capsule refused during intake is still known when a
  // challenge is answered by a later step of the same test.
  RefusedCapsules refused;
  InboundReport report;
  std::string sealed_capsule;  // the capsule text the sealer made for the pair key

  // Builds the pair in dependency order: the card gives the phone id, the Link needs that id and
  // gives the pair id, and the lineage needs both along with the Link's hash. It returns void
  // because the ASSERT macros leave the function with a bare return.
  void set_up() {
    // With the clock held still, the times written into acks and receipts can be compared exactly,
    // for example an applied_at of 10:13:20 on the day of kIntakeNow.
    ctx.use_manual_clock(time::Timestamp{kIntakeNow, 0});
    const auto out = run_phone({json::Value(testing::phone_card_op(phone_seed, testing::seed_hex(2)))});
    ASSERT_EQ(out.size(), 1u);
    phone_id = text_of(out[0], "device_id");
    put(RecordKind::Devices, phone_id, text_of(out[0], "json"));
    const auto linked = run_phone({json::Value(testing::link_op(phone_seed, phone_id, mac.device_id(), 1))});
    pair = text_of(linked[0], "pair_id");
    link_json = text_of(linked[0], "json");
    put(RecordKind::Links, pair, link_json);

    PersistedPairLineage l;
    l.schema = std::string(kLineageSchema);
    l.pairing_id = pair;
    l.owner_device_id = phone_id;
    l.target_mac_id = mac.device_id();
    l.capabilities = {"missions", "repository_approval"};
    l.accepted_generation = 1;
    // This ties the lineage to one exact Link. A different Link put in the store later, even one
    // signed by the phone at the same generation, no longer matches, and the table rows for a
    // replaced Link rest on that.
    l.accepted_link_hash = text_of(linked[0], "link_hash");  // computed by the phone's side
    // Computed after the other fields are set, because the binding takes the lineage itself
    // together with both keys. Moving this line up would bind an incomplete lineage.
    l.key_material_hash = lineage_key_binding(l, pair_key, wrap_key, kKeyBindingLabel);
    ASSERT_TRUE(keys.write_lineage(pair, l));
    ASSERT_TRUE(keys.write_pair_sign_key(pair, pair_key));
    ASSERT_TRUE(keys.write_pair_wrap_key(pair, wrap_key));
    ASSERT_TRUE(keys.write_manifest(pair, PersistedManifest{phone_id, pair, l.capabilities}));
    // Checks the key store's own view before any test runs: lineage, keys and manifest have to
    // agree and yield the accepted generation, 1. A mistake in the setup then shows here and not
    // as a puzzling refusal later.
    ASSERT_EQ(*keys.verify_pair_state(pair), std::optional<uint64_t>(1));
    // The in-memory generations are filled by hand, since these tests call the intake functions
    // directly and do not scan the store first. The Revoke test at the end does scan it.
    generations.note_accepted(pair, 1);
    generations.note_ack_written(pair, 1);

    capsules::testing::SealCase c;
    // The provider key is sealed once, under the pair key, and capsule_op() reuses that text for
    // every capsule it describes, whatever provider or generation the record names.
    c.pair_key_hex = hex::encode(pair_key.view());
    c.plaintext = kProviderKey;
    c.provider = "openai";
    c.timestamp = static_cast<double>(kIntakeNow);
    const auto sealed = capsules::testing::seal_with_node({c});
    ASSERT_EQ(sealed.size(), 1u);
    sealed_capsule = sealed[0];
  }

  // Stores a record under the generation found in its own payload, or 0 if none can be read. A
  // failed write stops only this function, not the caller, because ASSERT returns from the
  // function it stands in.
  void put(RecordKind kind, const std::string& id, const std::string& bytes) {
    auto g = payload_generation(bytes).value_or(0);
    // Device cards are always written at generation 0, whatever their payload says.
    if (kind == RecordKind::Devices) g = 0;
    ASSERT_TRUE(store.write(kind, id, g, bytes)) << folder_name(kind) << "/" << id;
  }
  // A read error counts as absent here, the same as a record that does not exist.
  bool has(RecordKind kind, const std::string& id) {
    auto r = store.read(kind, id);
    return r.ok() && r->has_value();
  }

  // Takes the store as a parameter so that a test can pass a failing wrapper in place of the real
  // one. The fixture's report is shared, so counts and errors add up over several steps unless the
  // test clears it.
  InboundStep step(const LinkStore& over, LinkCourier courier = LinkCourier::Icloud) {
    return InboundStep{over, courier, generations, mac, keys, ctx.config_dir(),
                       *ctx.context().clock, refused, report};
  }

  // Describes a capsule for the simulator to sign. The seed picks the signer: left empty it is the
  // pair's phone, and any other seed gives a well-formed record whose signature does not belong to
  // the pinned card. The capsule's generation counts separately from the Link's, which stays at 1
  // in set_up().
  json::Object capsule_op(const std::string& provider, uint64_t generation,
                          const std::string& seed = {}) const {
    json::Object o;
    o.push_back("op", "capsule");
    o.push_back("sign_seed_hex", seed.empty() ? phone_seed : seed);
    o.push_back("pair_id", pair);
    o.push_back("provider", provider);
    o.push_back("generation", std::to_string(generation));
    o.push_back("capsule_ct_hex", hex::encode(sealed_capsule));
    o.push_back("created_at", "2026-06-09T10:00:00+00:00");
    o.push_back("api_style", "openai_chat");
    o.push_back("base_url", "https://api.openai.com/v1");
    return o;
  }

  fs::path capsule_file(const std::string& provider) const {
    return core::capsule_file_path(ctx.config_dir(), pair, provider);
  }

  std::string errors() const {
    std::string out;
    for (const auto& e : report.errors) out += e + "\n";
    return out;
  }

  std::vector<std::pair<std::string, std::string>> probed;
  // What the fake probe returns: a successful check of 120 ms, within the 1000 ms budget of
  // challenge_op(). Tests overwrite it to play other outcomes.
  ProbeOutcome answer{"probe-1", std::nullopt, 120, HealthConnection::Ok};

  // The returned probe captures this fixture and reads the answer when it is called, so a test may
  // change the answer after making the probe. Every call is recorded first, which lets a test
  // prove that no live check took place.
  HealthProbe probe() {
    return [this](std::string_view id, std::string_view provider) -> Result<ProbeOutcome> {
      probed.emplace_back(std::string(id), std::string(provider));
      return answer;
    };
  }

  // Describes a challenge that passes every check, on iCloud and on Google Drive alike. Its
  // generation numbers the challenge itself and decides whether it was already answered; it is not
  // the Link's generation.
  json::Object challenge_op(uint64_t generation = 1) const {
    json::Object o;
    o.push_back("op", "challenge");
    o.push_back("sign_seed_hex", phone_seed);
    o.push_back("challenge_id", "challenge-7");
    o.push_back("pair_id", pair);
    o.push_back("app_id", "app-installation-1");
    o.push_back("runner_id", mac.device_id());
    o.push_back("identity_epoch", "1");
    o.push_back("key_generation", "1");
    // The digest covers the pair's capabilities joined by a comma, in the order set_up() grants
    // them. Change that list and this text has to follow, or the matching Google Drive row would
    // be answered with not_run.
    o.push_back("manifest_digest",
                crypto::digest_hex(crypto::sha256(std::string_view("missions,repository_approval"))));
    o.push_back("provider_id", "openai");
    o.push_back("generation", std::to_string(generation));
    // Issued 10 seconds before the fixed clock and expiring 300 seconds after it, so the challenge
    // is current when it is answered.
    o.push_back("issued_at", std::to_string(kIntakeNow - 10));
    o.push_back("expires_at", std::to_string(kIntakeNow + 300));
    o.push_back("budget_ms", "1000");
    return o;
  }

  // The capsule installed and acknowledged in an earlier pass.
  void apply_capsule() {
    put(RecordKind::Capsules, pair + ".openai",
        text_of(run_phone({json::Value(capsule_op("openai", 2))})[0], "json"));
    auto s = step(store);
    intake_provider_capsules(s);
    // Expects exactly one ack in the report, so call this once per pair and before other intake
    // has filled the report. The ack stays in the report afterwards, which is why callers often
    // clear it.
    ASSERT_EQ(report.capsule_acks.size(), 1u) << errors();
  }

  // Stores one challenge, answers it and returns the receipt found in the store. That receipt can
  // come from an earlier call: when a generation was already answered, the old receipt is still
  // there and is returned. Tests that need to know whether a new answer was made look at the
  // report and at the recorded probes.
  std::optional<HealthReceipt> answer_one(json::Object op, LinkCourier courier = LinkCourier::Icloud,
                                          std::optional<HealthProbe> with_probe = std::nullopt) {
    // The phone rewrites its challenge record in place.
    EXPECT_TRUE(store.remove(RecordKind::HealthChallenges, pair));
    put(RecordKind::HealthChallenges, pair, text_of(run_phone({json::Value(std::move(op))})[0], "json"));
    auto s = step(store, courier);
    answer_health_challenge(s, pair, with_probe ? *with_probe : probe());
    auto stored = store.read(RecordKind::Health, pair);
    if (!stored.ok() || !stored->has_value()) return std::nullopt;
    return *read_health_receipt(**stored);
  }

  // Lets the phone's side verify the stored receipt against this Mac's public signing key, so the
  // signed bytes are checked by a second implementation. A receipt has to be in the store already,
  // because the read is dereferenced directly.
  bool phone_accepts_receipt() {
    json::Object verify;
    verify.push_back("op", "verify");
    verify.push_back("record", "health_receipt");
    verify.push_back("json", **store.read(RecordKind::Health, pair));
    verify.push_back("sign_pub", b64url_encode(mac.sign_pub()));
    const auto out = run_phone({json::Value(std::move(verify))});
    // The whole reply is compared, so any additional field or an error text counts as a refusal.
    return !out.empty() && json::write(out[0]) == R"({"ok":true})";
  }
};

// The pair set up before each test.
class Intake : public ::testing::Test, public PairedMac {
 protected:
  void SetUp() override { set_up(); }
};
using Health = Intake;


// ---------------------------------------------------------------- capsules

TEST_F(Intake, SimulatorCapsuleIsInstalledAcknowledgedAndOpens) {
  // The record id is the pair id, a dot and the provider. The ack is stored under the same id in
  // its own folder, which is how a later pass finds it.
  const std::string id = pair + ".openai";
  put(RecordKind::Capsules, id, text_of(run_phone({json::Value(capsule_op("openai", 3))})[0], "json"));
  auto s = step(store);
  intake_provider_capsules(s);
  ASSERT_TRUE(report.errors.empty()) << errors();
  ASSERT_EQ(report.capsule_acks.size(), 1u);
  EXPECT_EQ(report.capsule_acks[0], std::make_tuple(pair, std::string("openai"), uint64_t{3}));

  const fs::path file = capsule_file("openai");
  ASSERT_TRUE(fs::exists(file));
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The file may be read and written by its owner only, as it holds the sealed provider key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Installation goes through a temporary file with .partial in its name; none may remain once the
  // capsule is in place.
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    EXPECT_EQ(e.path().filename().string().find(".partial"), std::string::npos) << e.path();
  }

  // The ack is this Mac's, dated with the record offset, and the phone accepts it.
  const std::string ack_json = **store.read(RecordKind::CapsuleAcks, id);
  const CapsuleAck ack = *read_capsule_ack(ack_json);
  EXPECT_EQ(ack.generation, 3u);
  // Equals kIntakeNow, written with the offset +00:00 and not with Z. The text is part of a signed
  // record, so its exact form matters.
  EXPECT_EQ(ack.applied_at, "2026-06-09T10:13:20+00:00");
  json::Object verify;
  verify.push_back("op", "verify");
  verify.push_back("record", "capsule_ack");
  verify.push_back("json", ack_json);
  verify.push_back("sign_pub", b64url_encode(mac.sign_pub()));
  const auto answer = run_phone({json::Value(std::move(verify))});
  EXPECT_EQ(json::write(answer[0]), R"({"ok":true})");

  // The installed capsule opens to the key the phone sealed, under the pair key.
  core::PairKeyMaterial material;
  material.pair_id = pair;
  // The key material wants standard base64, whereas the public keys given to the simulator are
  // base64url.
  material.pair_key = base64::encode(pair_key.view());
  auto key = core::unseal_provider_capsule(ctx.context(), ctx.config_dir(), material, "openai");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->key, kProviderKey);

  // A second pass finds the ack and skips it.
  InboundReport again;
  // Built by hand rather than with step() so that it writes to a fresh report. The first pass's
  // ack would otherwise still be listed and hide whether a second one was made.
  InboundStep s2{store, LinkCourier::Icloud, generations, mac, keys, ctx.config_dir(),
                 *ctx.context().clock, refused, again};
  intake_provider_capsules(s2);
  EXPECT_EQ(again.capsules_skipped, 1u);
  EXPECT_TRUE(again.capsule_acks.empty());
}

// Runs one intake pass per row over a fresh pair and checks four things: the skip count, the error
// line, the stored ack and the installed file. A skip is silent, while a refusal gives one error
// line; neither installs anything.
TEST_F(Intake, CapsuleTable) {
  struct Row {
    const char* name;
    // Prepares the store (and the file system) for record `id`; gives the ops' results.
    std::function<void(PairedMac&, const std::string& id)> prepare;
    std::string id_suffix;
    // Skipped records are counted without an error line; a record that is refused as bad counts 0
    // here and gives a line in error instead.
    uint32_t skipped;
    std::string error;      // the one expected error line, "" for none
    bool acked;             // an ack stored for the record afterwards
    std::string installed;  // the provider whose file must exist, "" for none
  };
  auto put_capsule = [](PairedMac& t, const std::string& id, json::Object op) {
    t.put(RecordKind::Capsules, id, text_of(run_phone({json::Value(std::move(op))})[0], "json"));
  };
  const std::vector<Row> rows = {
      {"older form without destination",
       [](PairedMac& t, const std::string& id) {
         // The closing 64 bytes are mere filler, yet the row expects a quiet skip and no signature
         // error: a capsule that lacks api_style and base_url is passed over for its form alone.
         PreDestinationCapsule old{t.pair, "openai", 2, {1, 2, 3}, "2026-06-09T10:00:00+00:00",
                                   Bytes(64, 7)};
         t.put(RecordKind::Capsules, id, write_pre_destination_capsule(old));
       },
       ".openai", 1, "", false, ""},
      {"ack present, file deleted",
       [&](PairedMac& t, const std::string& id) {
         put_capsule(t, id, t.capsule_op("openai", 2));
         // A correctly signed ack at the capsule's own generation, 2, but no file on disk. The ack
         // decides: the capsule is skipped and the file is not put back.
         CapsuleAck ack{t.pair, "openai", 2, "2026-06-09T10:00:00+00:00", {}};
         ASSERT_TRUE(sign_capsule_ack(ack, t.mac.signing));
         t.put(RecordKind::CapsuleAcks, id, write_capsule_ack(ack));
       },
       ".openai", 1, "", true, ""},
      {"slash in provider",
       [&](PairedMac& t, const std::string& id) { put_capsule(t, id, t.capsule_op("team/openai", 2)); },
       ".team-openai", 0, "", true, "team/openai"},
      {"unparsable record",
       [](PairedMac& t, const std::string& id) { t.put(RecordKind::Capsules, id, R"({"generation":1})"); },
       ".openai", 0, "parsing provider capsule {id}: ", false, ""},
      {"control character in base_url",
       [&](PairedMac& t, const std::string& id) {
         // The field is changed before the simulator signs, so the signature is good and only
         // validation can refuse the record. The same holds for the challenge with a budget of 0
         // further down.
         put_capsule(t, id, with(t.capsule_op("openai", 2), "base_url", "https://x\x01"));
       },
       ".openai", 0, "validating provider capsule {id}: ", false, ""},
      {"pair not active",
       [&](PairedMac& t, const std::string& id) {
         put_capsule(t, id, t.capsule_op("openai", 2));
         // Marks generation 1, the one that was accepted, as revoked. The capsule is still well
         // signed, but an inactive pair is skipped without an error.
         t.generations.note_revoked(t.pair, 1);
       },
       ".openai", 1, "", false, ""},
      {"signed by another key",
       [&](PairedMac& t, const std::string& id) {
         // The Link and card are untouched, so the lineage check passes and the failure comes from
         // the capsule's own signature, made with seed 9 instead of the phone's seed 1.
         put_capsule(t, id, t.capsule_op("openai", 2, testing::seed_hex(9)));
       },
       ".openai", 0, "provider capsule {id}: signature does not verify", false, ""},
      // Lineage first: a store writer without the phone's key gets nothing.
      {"replaced Link",
       [&](PairedMac& t, const std::string& id) {
         // This Link is signed by the phone and stays at generation 1, but grants only missions,
         // so it is not the Link whose hash the lineage holds.
         const auto out = run_phone({json::Value(with(testing::link_op(t.phone_seed, t.phone_id, t.mac.device_id(), 1),
                                                      "grant_capabilities", text_list({"missions"}))),
                                     json::Value(t.capsule_op("openai", 2))});
         // A record that keeps its generation is removed before its replacement is written. The
         // row with a Link at generation 2 writes without removing first.
         ASSERT_TRUE(t.store.remove(RecordKind::Links, t.pair));
         t.put(RecordKind::Links, t.pair, text_of(out[0], "json"));
         t.put(RecordKind::Capsules, id, text_of(out[1], "json"));
       },
       ".openai", 0, "provider capsule {id}: no Link/pinned phone card for pair {pair}", false, ""},
      {"replaced card",
       [&](PairedMac& t, const std::string& id) {
         // The writer's own key behind the phone's device id, the Link and capsule re-signed.
         const std::string evil = testing::seed_hex(9);
         // All three records agree with one another, so checking signatures against the stored
         // card would let them pass. Only the lineage in the key store shows that this card and
         // Link are not the accepted ones.
         const auto out = run_phone(
             {json::Value(with(testing::phone_card_op(evil, testing::seed_hex(8)), "device_id", t.phone_id)),
              json::Value(testing::link_op(evil, t.phone_id, t.mac.device_id(), 1)),
              json::Value(t.capsule_op("openai", 2, evil))});
         ASSERT_TRUE(t.store.remove(RecordKind::Devices, t.phone_id));
         t.put(RecordKind::Devices, t.phone_id, text_of(out[0], "json"));
         ASSERT_TRUE(t.store.remove(RecordKind::Links, t.pair));
         t.put(RecordKind::Links, t.pair, text_of(out[1], "json"));
         t.put(RecordKind::Capsules, id, text_of(out[2], "json"));
       },
       ".openai", 0, "provider capsule {id}: no Link/pinned phone card for pair {pair}", false, ""},
      {"another phone's Link",
       [&](PairedMac& t, const std::string& id) {
         const std::string evil = testing::seed_hex(9);
         const auto card = run_phone({json::Value(testing::phone_card_op(evil, testing::seed_hex(8)))});
         const std::string evil_id = text_of(card[0], "device_id");
         // Here the other phone keeps its own device id and card, and merely claims this pair's id
         // in its Link. Card, Link and capsule again match each other, and again the lineage
         // refuses them.
         const auto out = run_phone(
             {json::Value(with(testing::link_op(evil, evil_id, t.mac.device_id(), 1), "pair_id", t.pair)),
              json::Value(t.capsule_op("openai", 2, evil))});
         t.put(RecordKind::Devices, evil_id, text_of(card[0], "json"));
         ASSERT_TRUE(t.store.remove(RecordKind::Links, t.pair));
         t.put(RecordKind::Links, t.pair, text_of(out[0], "json"));
         t.put(RecordKind::Capsules, id, text_of(out[1], "json"));
       },
       ".openai", 0, "provider capsule {id}: no Link/pinned phone card for pair {pair}", false, ""},
      {"a Link that is not the accepted one",
       [&](PairedMac& t, const std::string& id) {
         // A genuine newer Link from the right phone. The lineage still stands at generation 1, so
         // the capsule has to wait until generation 2 has been accepted.
         const auto out = run_phone({json::Value(testing::link_op(t.phone_seed, t.phone_id, t.mac.device_id(), 2)),
                                     json::Value(t.capsule_op("openai", 2))});
         t.put(RecordKind::Links, t.pair, text_of(out[0], "json"));
         t.put(RecordKind::Capsules, id, text_of(out[1], "json"));
       },
       ".openai", 0, "provider capsule {id}: no Link/pinned phone card for pair {pair}", false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Rows replace cards and Links and revoke the pair, so each gets its own PairedMac; the
    // fixture's pair is left alone.
    PairedMac t;
    t.set_up();
    const std::string id = t.pair + row.id_suffix;
    row.prepare(t, id);
    auto s = t.step(t.store);
    intake_provider_capsules(s);
    EXPECT_EQ(t.report.capsules_skipped, row.skipped);
    std::string want = row.error;
    for (auto [key, value] : {std::pair<std::string, std::string>{"{id}", id}, {"{pair}", t.pair}}) {
      // Replaces every occurrence and searches from the start each time. It ends because the
      // inserted ids do not contain the placeholder. For the replaced Link, {id} becomes the pair
      // id plus .openai and {pair} the bare pair id.
      for (size_t at; (at = want.find(key)) != std::string::npos;) want.replace(at, key.size(), value);
    }
    if (want.empty()) {
      EXPECT_TRUE(t.report.errors.empty()) << t.errors();
    } else {
      ASSERT_EQ(t.report.errors.size(), 1u) << t.errors();
      // Finding the text at position 0 makes this a prefix test, so a row can leave out the
      // parser's own wording after the colon.
      EXPECT_EQ(t.report.errors[0].rfind(want, 0), 0u) << t.report.errors[0];
    }
    EXPECT_EQ(t.has(RecordKind::CapsuleAcks, id), row.acked);
    if (!row.installed.empty()) {
      EXPECT_TRUE(fs::exists(t.capsule_file(row.installed)));
      // The name is spelled out because only the slash row installs a file. The provider
      // team/openai becomes team-openai in the record id but team_openai in the file name, so
      // neither form gains a folder level.
      EXPECT_TRUE(fs::exists(t.ctx.config_dir() / "keys" / t.pair / "team_openai.capsule.json"));
    } else {
      // Not even the pair's key folder may exist, which is stricter than looking for one file.
      EXPECT_FALSE(fs::exists(t.ctx.config_dir() / "keys" / t.pair)) << "no file installed";
    }
  }
}

// The file is installed before its ack is written, so a failed ack leaves a usable capsule that
// nobody has been told about. Without an ack the next pass treats the capsule as new and does both
// steps again.
TEST_F(Intake, FailingAckWriteKeepsTheFileAndTheNextPassRetries) {
  const std::string id = pair + ".openai";
  put(RecordKind::Capsules, id, text_of(run_phone({json::Value(capsule_op("openai", 2))})[0], "json"));
  FailingWrites failing(store, RecordKind::CapsuleAcks);
  auto s = step(failing);
  intake_provider_capsules(s);
  ASSERT_EQ(report.errors.size(), 1u);
  EXPECT_EQ(report.errors[0], "writing capsule ack for " + id + ": io error: disk full") << errors();
  EXPECT_TRUE(fs::exists(capsule_file("openai")));
  EXPECT_FALSE(has(RecordKind::CapsuleAcks, id));

  // Deleting the file makes the last checks meaningful: if it exists after the second pass, that
  // pass installed it and it is not left over from the first.
  fs::remove(capsule_file("openai"));
  InboundReport next;
  // Goes to the real store instead of the failing wrapper, with a report of its own so the first
  // pass's error does not count.
  InboundStep s2{store, LinkCourier::Icloud, generations, mac, keys, ctx.config_dir(),
                 *ctx.context().clock, refused, next};
  intake_provider_capsules(s2);
  EXPECT_TRUE(next.errors.empty());
  EXPECT_TRUE(fs::exists(capsule_file("openai")));
  EXPECT_TRUE(has(RecordKind::CapsuleAcks, id));
}

TEST_F(Intake, InstallUsesAUniqueTemporaryAndClearsOldLeftovers) {
  const fs::path target = capsule_file("openai");
  fs::create_directories(target.parent_path());
  // Two shapes of leftover for the same target: one with a fixed name and one with a number pair
  // before .partial. Both have to be gone after the next installation.
  const fs::path fixed_leftover = target.parent_path() / ".openai.capsule.json.partial";
  const fs::path dead_leftover = target.parent_path() / ".openai.capsule.json.999999999-0.partial";
  std::ofstream(fixed_leftover) << "old";
  std::ofstream(dead_leftover) << "old";
  // A fixed name would collide with a file that is in the way; a unique one does not.
  ProviderCapsule capsule{pair, "openai", 1, Bytes{'{', '}'}, "2026-06-09T10:00:00+00:00",
                          "openai_chat", "https://api.openai.com/v1", Bytes(64, 0)};
  // Called directly, without the intake's signature and lineage checks, so the record can be made
  // by hand with filler bytes in its last field.
  ASSERT_TRUE(install_capsule_file(ctx.config_dir(), capsule));
  EXPECT_FALSE(fs::exists(fixed_leftover));
  EXPECT_FALSE(fs::exists(dead_leftover));
  std::ifstream in(target);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file is not the bare capsule text: it wraps that text, here {}, with the creation time and
  // the destination made of api_style and base_url.
  EXPECT_EQ(text, core::write_capsule_envelope("{}", capsule.created_at,
                                               std::make_pair(capsule.api_style, capsule.base_url)));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(target.parent_path())) ++entries;
  // One entry means the target alone is left, so the installer's own temporary is gone as well as
  // both leftovers.
  EXPECT_EQ(entries, 1u);
}

TEST_F(Intake, FixedTemporaryNameInTheWayDoesNotBlockInstallation) {
  // Something that cannot be removed sits at the temporary name a fixed scheme would use.
  const fs::path target = capsule_file("openai");
  const fs::path blocked = target.parent_path() / ".openai.capsule.json.partial";
  // A folder with a file inside cannot be deleted by a plain remove, so the cleanup of leftovers
  // must be able to fail without stopping the installation. Creating it also creates the target's
  // parent folder.
  fs::create_directories(blocked);
  std::ofstream(blocked / "inside") << "x";
  ProviderCapsule capsule{pair, "openai", 1, Bytes{'{', '}'}, "2026-06-09T10:00:00+00:00",
                          "openai_chat", "https://api.openai.com/v1", Bytes(64, 0)};
  const auto installed = install_capsule_file(ctx.config_dir(), capsule);
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_TRUE(fs::is_regular_file(target));
}

// ---------------------------------------------------------------- health

TEST_F(Intake, ChallengeValidationTable) {
  struct Row {
    const char* name;
    std::function<void(HealthChallenge&)> change;
    std::string error;  // "" when valid
  };
  // One more than the largest u64, 18446744073709551615, which appears in a row of its own and is
  // accepted.
  const std::string max_plus_one = "18446744073709551616";
  // Rows sit on both sides of each limit: a budget of 0 fails and 1 passes, 10000 passes and 10001
  // fails. For decimals, 0 passes, 01 and the empty text are not canonical, and 1a is refused for
  // its letter. Expiry may equal the issue time of 100, but 99 is too early.
  const std::vector<Row> rows = {
      {"valid", [](HealthChallenge&) {}, ""},
      {"budget 0", [](HealthChallenge& h) { h.budget_ms = 0; },
       "invalid health field budget_ms: must be between 1 and 10000"},
      {"budget 10001", [](HealthChallenge& h) { h.budget_ms = 10001; },
       "invalid health field budget_ms: must be between 1 and 10000"},
      {"budget 1", [](HealthChallenge& h) { h.budget_ms = 1; }, ""},
      {"budget 10000", [](HealthChallenge& h) { h.budget_ms = 10000; }, ""},
      {"epoch 01", [](HealthChallenge& h) { h.identity_epoch = "01"; },
       "invalid health field identity_epoch: must be a canonical decimal u64"},
      {"epoch 0", [](HealthChallenge& h) { h.identity_epoch = "0"; }, ""},
      {"epoch empty", [](HealthChallenge& h) { h.identity_epoch = ""; },
       "invalid health field identity_epoch: must be a canonical decimal u64"},
      {"key generation 1a", [](HealthChallenge& h) { h.key_generation = "1a"; },
       "invalid health field key_generation: must contain decimal digits only"},
      {"key generation above u64", [&](HealthChallenge& h) { h.key_generation = max_plus_one; },
       "invalid health field key_generation: does not fit u64: number too large to fit in target type"},
      {"key generation u64 max", [](HealthChallenge& h) { h.key_generation = "18446744073709551615"; }, ""},
      {"runner id upper case", [](HealthChallenge& h) { h.runner_id = std::string(64, 'A'); },
       "invalid health field runner_id: must be lowercase hex for 32 bytes"},
      {"digest 63 chars", [](HealthChallenge& h) { h.manifest_digest.pop_back(); },
       "invalid health field manifest_digest: must be lowercase hex for 32 bytes"},
      {"expires equals issued", [](HealthChallenge& h) { h.expires_at = h.issued_at; }, ""},
      {"expires before issued", [](HealthChallenge& h) { h.expires_at = h.issued_at - 1; },
       "invalid health field expires_at: must not precede issued_at"},
      {"other schema", [](HealthChallenge& h) { h.schema = "vorn.pairing_health/2"; },
       "invalid health field schema: not vorn.pairing_health/1"},
      {"empty challenge id", [](HealthChallenge& h) { h.challenge_id = ""; },
       "invalid health field challenge_id: must not be empty"},
      {"129 characters", [](HealthChallenge& h) { h.app_id = std::string(129, 'a'); },
       "invalid health field app_id: is oversized"},
      {"128 two-byte characters", [](HealthChallenge& h) {
         // This gives 256 bytes but only 128 characters, and it passes while 129 plain letters do
         // not: the limit counts characters, not bytes.
         h.app_id.clear();
         for (int i = 0; i < 128; ++i) h.app_id += "\xC3\xA9";
       }, ""},
      {"C1 control", [](HealthChallenge& h) { h.pair_id = "a\xC2\x85"; },
       "invalid health field pair_id: contains a control character"},
      {"dot dot", [](HealthChallenge& h) { h.provider_id = ".."; },
       "invalid health field provider_id: is not a safe identifier"},
      {"slash", [](HealthChallenge& h) { h.provider_id = "a/b"; },
       "invalid health field provider_id: is not a safe identifier"},
  };
  for (const Row& row : rows) {
    // A valid challenge that each row changes in one field. Its last field is left empty and the
    // valid row still passes, so this validation does not cover the signature.
    HealthChallenge h{std::string(kHealthSchema), "c-1", "p", "app-1", std::string(64, 'a'), "1", "1",
                      std::string(64, 'b'), "openai", 1, 100, 200, 1000, {}};
    row.change(h);
    const auto r = validate_health_challenge(h);
    EXPECT_EQ(r.ok(), row.error.empty()) << row.name;
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), row.error) << row.name;
    }
  }
}

// Follows the good path: an acknowledged capsule leads to one probe, whose id, duration and result
// go into the receipt, signed by this Mac and dated by the fixed clock.
TEST_F(Health, AppliedCapsuleGetsALiveCheckAndASignedReceipt) {
  apply_capsule();
  report = {};
  const auto receipt = answer_one(challenge_op());
  ASSERT_TRUE(receipt) << errors();
  EXPECT_TRUE(report.errors.empty()) << errors();
  EXPECT_EQ(probed, (std::vector<std::pair<std::string, std::string>>{{pair, "openai"}}));
  EXPECT_EQ(receipt->capsule, CapsuleState::Applied);
  EXPECT_EQ(receipt->connection, HealthConnection::Ok);
  EXPECT_EQ(receipt->probe_id, std::optional<std::string>("probe-1"));
  EXPECT_EQ(receipt->duration_ms, 120u);
  EXPECT_EQ(receipt->checked_at, static_cast<uint64_t>(kIntakeNow));
  EXPECT_EQ(receipt->generation, 1u);
  EXPECT_EQ(report.health_receipts, (std::vector<std::pair<std::string, uint64_t>>{{pair, 1}}));
  EXPECT_TRUE(phone_accepts_receipt());

  // Answered once per generation; a newer generation is answered again.
  answer_one(challenge_op());
  // The second challenge repeats generation 1, for which a receipt is stored, so it is skipped and
  // the probe count stays at 1. The report is not cleared in between, and the skip counter simply
  // moves from 0 to 1.
  EXPECT_EQ(report.challenges_skipped, 1u);
  EXPECT_EQ(probed.size(), 1u);
  const auto newer = answer_one(challenge_op(2));
  ASSERT_TRUE(newer);
  EXPECT_EQ(newer->generation, 2u);
  EXPECT_TRUE(phone_accepts_receipt());
}

// The challenge allows 1000 ms. A probe that reports 1500 ms is recorded as a timeout of 1000 ms,
// and its own class, auth, is replaced. One that reports exactly 1000 ms is within budget and
// keeps its result and class.
TEST_F(Health, BudgetClamp) {
  apply_capsule();
  struct Row {
    uint64_t reported;
    HealthConnection connection;
    std::optional<std::string> error_class;
    uint64_t duration;
  };
  const std::vector<Row> rows = {
      {1500, HealthConnection::Timeout, "timeout", 1000},
      {1000, HealthConnection::Rejected, "auth", 1000},
  };
  uint64_t generation = 1;
  for (const Row& row : rows) {
    answer = ProbeOutcome{"probe-2", "auth", row.reported, HealthConnection::Rejected};
    // Each row needs a new generation, since a repeated one would be skipped and the first row's
    // receipt returned.
    const auto receipt = answer_one(challenge_op(generation++));
    ASSERT_TRUE(receipt) << errors();
    EXPECT_EQ(receipt->connection, row.connection) << row.reported;
    EXPECT_EQ(receipt->error_class, row.error_class) << row.reported;
    EXPECT_EQ(receipt->duration_ms, row.duration) << row.reported;
    EXPECT_EQ(receipt->probe_id, std::optional<std::string>("probe-2"));
    EXPECT_TRUE(phone_accepts_receipt());
  }
}

// Epoch and grant digest are compared with this Mac's values only when the record came over Google
// Drive. The same mismatch over iCloud still gets a live check, so each deviation appears once per
// courier.
TEST_F(Health, NotRunReasonsOnlyOnGoogleDrive) {
  apply_capsule();
  struct Row {
    const char* name;
    LinkCourier courier;
    std::function<json::Object(json::Object)> change;
    std::string reason;  // "" when the live check runs
  };
  const std::vector<Row> rows = {
      {"drive, epoch 2", LinkCourier::GoogleDrive,
       [](json::Object o) { return with(std::move(o), "identity_epoch", "2"); },
       "identity_epoch 2 is not the v4 epoch 1"},
      {"icloud, epoch 2", LinkCourier::Icloud,
       [](json::Object o) { return with(std::move(o), "identity_epoch", "2"); }, ""},
      {"drive, digest of another grant", LinkCourier::GoogleDrive,
       [](json::Object o) { return with(std::move(o), "manifest_digest", std::string(64, 'e')); },
       "manifest_digest does not match this runner's grant for the pair (Link generation 1)"},
      {"icloud, digest of another grant", LinkCourier::Icloud,
       [](json::Object o) { return with(std::move(o), "manifest_digest", std::string(64, 'e')); }, ""},
      {"drive, matching", LinkCourier::GoogleDrive, [](json::Object o) { return o; }, ""},
  };
  uint64_t generation = 1;
  for (const Row& row : rows) {
    // Both the report and the recorded probes are cleared, because each row counts exactly one
    // probe or none and one error or none.
    report = {};
    probed.clear();
    const auto receipt = answer_one(row.change(challenge_op(generation++)), row.courier);
    ASSERT_TRUE(receipt) << row.name << "\n" << errors();
    if (row.reason.empty()) {
      EXPECT_EQ(probed.size(), 1u) << row.name;
      EXPECT_EQ(receipt->connection, HealthConnection::Ok) << row.name;
      EXPECT_TRUE(report.errors.empty()) << row.name << errors();
    } else {
      // The mismatch is found before the probe is called, so a refused challenge costs no request
      // to the provider.
      EXPECT_TRUE(probed.empty()) << row.name;
      EXPECT_EQ(receipt->connection, HealthConnection::NotRun) << row.name;
      EXPECT_EQ(receipt->probe_id, std::nullopt) << row.name;
      ASSERT_EQ(report.errors.size(), 1u) << row.name;
      // A not_run answer is reported as an error for this Mac, yet the phone still receives a
      // signed receipt and does not wait in vain.
      EXPECT_EQ(report.errors[0], "health challenge " + pair + ": answered not_run: " + row.reason);
    }
    EXPECT_TRUE(phone_accepts_receipt()) << row.name;
  }
}

TEST_F(Health, CapsuleStatesWithoutLiveCheck) {
  // No capsule record: missing.
  auto receipt = answer_one(challenge_op(1));
  ASSERT_TRUE(receipt) << errors();
  EXPECT_EQ(receipt->capsule, CapsuleState::Missing);
  EXPECT_EQ(receipt->connection, HealthConnection::NotRun);
  // Without a probe there is no time to report, so the duration is 0.
  EXPECT_EQ(receipt->duration_ms, 0u);

  // A capsule without an ack at its generation: stale.
  put(RecordKind::Capsules, pair + ".openai",
      text_of(run_phone({json::Value(capsule_op("openai", 2))})[0], "json"));
  // The capsule is stored but intake is deliberately not run, so no ack exists for it. The
  // challenge moves to generation 2 because generation 1 has its receipt already.
  receipt = answer_one(challenge_op(2));
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->capsule, CapsuleState::Stale);
  EXPECT_EQ(receipt->connection, HealthConnection::NotRun);
  EXPECT_TRUE(probed.empty());
  EXPECT_TRUE(phone_accepts_receipt());
}

TEST_F(Health, CapsuleRefusedInTheSamePassIsInvalid) {
  put(RecordKind::Capsules, pair + ".openai",
      text_of(run_phone({json::Value(capsule_op("openai", 2, testing::seed_hex(9)))})[0], "json"));
  auto s = step(store);
  intake_provider_capsules(s);
  ASSERT_EQ(report.errors.size(), 1u);
  EXPECT_EQ(report.errors[0], "provider capsule " + pair + ".openai: signature does not verify");
  // Uses the same set of refused capsules as the intake above. That is what turns the result into
  // invalid; a capsule that merely lacks an ack is stale, as the test before this one shows.
  const auto receipt = answer_one(challenge_op());
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->capsule, CapsuleState::Invalid);
  EXPECT_EQ(receipt->connection, HealthConnection::NotRun);
  EXPECT_FALSE(fs::exists(capsule_file("openai")));
}

TEST_F(Health, PlaceholderProbeGivesNoReceipt) {
  apply_capsule();
  report = {};
  // This probe returns an error instead of an outcome. A probe that could not run differs from a
  // check that failed: there is nothing to sign, so only an error line results.
  const auto receipt = answer_one(challenge_op(), LinkCourier::Icloud, probe_pass_stub());
  EXPECT_FALSE(receipt);
  ASSERT_EQ(report.errors.size(), 1u);
  EXPECT_EQ(report.errors[0], "probing pair " + pair +
                                  " provider openai: provider health is checked on the probe pass");
}

// The outcome of a probe is copied into a receipt, and the receipt is validated before it is
// written. A malformed answer therefore never reaches the phone, and the error names the field at
// fault.
TEST_F(Health, ProbeAnswerThatFailsSelfValidationWritesNothing) {
  apply_capsule();
  struct Row {
    const char* name;
    ProbeOutcome outcome;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"class on success", {"probe-1", "auth", 5, HealthConnection::Ok},
       "invalid health field error_class: must be absent on success"},
      {"class with a space", {"probe-1", "bad key", 5, HealthConnection::Rejected},
       "invalid health field error_class: must be a single token"},
      {"failure without class", {"probe-1", std::nullopt, 5, HealthConnection::TransportError},
       "invalid health field error_class: required for a failed check"},
      {"probe id with a slash", {"probe/1", std::nullopt, 5, HealthConnection::Ok},
       "invalid health field probe_id: is not a safe identifier"},
  };
  for (const Row& row : rows) {
    report = {};
    answer = row.outcome;
    // Every row uses generation 1 again. That works only because no receipt is stored: had one
    // been written, the following rows would be skipped and show no error line.
    EXPECT_FALSE(answer_one(challenge_op())) << row.name;
    ASSERT_EQ(report.errors.size(), 1u) << row.name;
    EXPECT_EQ(report.errors[0],
              "health receipt for pair " + pair + " failed self-validation: " + row.error);
    EXPECT_TRUE(report.health_receipts.empty());
  }
}

// Covers the ways a challenge is turned away before the probe: unreadable, invalid, badly signed,
// inactive pair, or a lineage that does not match. The inactive pair is a silent skip, the others
// give one error line.
TEST_F(Health, BadChallengesWriteNothing) {
  struct Row {
    const char* name;
    std::function<void(PairedMac&)> prepare;
    std::string error;  // prefix; {pair} replaced
    uint32_t skipped;
  };
  const std::vector<Row> rows = {
      {"not JSON", [](PairedMac& t) { t.put(RecordKind::HealthChallenges, t.pair, R"({"generation":1)"); },
       "parsing health challenge {pair}: ", 0},
      {"budget 0",
       [](PairedMac& t) {
         t.put(RecordKind::HealthChallenges, t.pair,
               text_of(run_phone({json::Value(with(t.challenge_op(), "budget_ms", "0"))})[0], "json"));
       },
       "validating health challenge {pair}: invalid health field budget_ms: must be between 1 and 10000", 0},
      {"signed by another key",
       [](PairedMac& t) {
         // Only the signer is changed, so the challenge is valid in content and the pair's own
         // card and Link still match the lineage.
         t.put(RecordKind::HealthChallenges, t.pair,
               text_of(run_phone({json::Value(with(t.challenge_op(), "sign_seed_hex", testing::seed_hex(9)))})[0],
                       "json"));
       },
       "health challenge {pair}: signature does not verify", 0},
      {"pair not active",
       [](PairedMac& t) {
         t.put(RecordKind::HealthChallenges, t.pair, text_of(run_phone({json::Value(t.challenge_op())})[0], "json"));
         t.generations.note_revoked(t.pair, 1);
       },
       "", 1},
      // Lineage first: a replaced Link or card, or a Link that is not the accepted one.
      {"replaced Link",
       [](PairedMac& t) {
         // Differs from the accepted Link only in the providers it grants. Generation and signer
         // are the same, so the content alone makes it a different Link.
         const auto out = run_phone({json::Value(with(testing::link_op(t.phone_seed, t.phone_id, t.mac.device_id(), 1),
                                                      "grant_providers", text_list({"openai"}))),
                                     json::Value(t.challenge_op())});
         ASSERT_TRUE(t.store.remove(RecordKind::Links, t.pair));
         t.put(RecordKind::Links, t.pair, text_of(out[0], "json"));
         t.put(RecordKind::HealthChallenges, t.pair, text_of(out[1], "json"));
       },
       "health challenge {pair}: no Link/pinned phone card", 0},
      {"replaced card",
       [](PairedMac& t) {
         const std::string evil = testing::seed_hex(9);
         // The stored card, Link and challenge all carry the same foreign key and fit together, so
         // only the lineage can tell them from the pair's own.
         const auto out = run_phone(
             {json::Value(with(testing::phone_card_op(evil, testing::seed_hex(8)), "device_id", t.phone_id)),
              json::Value(testing::link_op(evil, t.phone_id, t.mac.device_id(), 1)),
              json::Value(with(t.challenge_op(), "sign_seed_hex", evil))});
         ASSERT_TRUE(t.store.remove(RecordKind::Devices, t.phone_id));
         t.put(RecordKind::Devices, t.phone_id, text_of(out[0], "json"));
         ASSERT_TRUE(t.store.remove(RecordKind::Links, t.pair));
         t.put(RecordKind::Links, t.pair, text_of(out[1], "json"));
         t.put(RecordKind::HealthChallenges, t.pair, text_of(out[2], "json"));
       },
       "health challenge {pair}: no Link/pinned phone card", 0},
      {"a Link that is not the accepted one",
       [](PairedMac& t) {
         const auto out = run_phone({json::Value(testing::link_op(t.phone_seed, t.phone_id, t.mac.device_id(), 2)),
                                     json::Value(t.challenge_op())});
         t.put(RecordKind::Links, t.pair, text_of(out[0], "json"));
         t.put(RecordKind::HealthChallenges, t.pair, text_of(out[1], "json"));
       },
       "health challenge {pair}: no Link/pinned phone card", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PairedMac t;
    t.set_up();
    // The capsule is acknowledged first, while the pair is still intact. A live check would then
    // be possible, so a missing receipt can only be due to what the row prepares afterwards.
    t.apply_capsule();
    t.report = {};
    row.prepare(t);
    auto s = t.step(t.store);
    answer_health_challenge(s, t.pair, t.probe());
    EXPECT_EQ(t.report.challenges_skipped, row.skipped);
    std::string want = row.error;
    // One replacement is enough, as each expected text holds the placeholder at most once; 6 is
    // the length of {pair}.
    if (auto at = want.find("{pair}"); at != std::string::npos) want.replace(at, 6, t.pair);
    if (want.empty()) {
      EXPECT_TRUE(t.report.errors.empty()) << t.errors();
    } else {
      ASSERT_EQ(t.report.errors.size(), 1u) << t.errors();
      EXPECT_EQ(t.report.errors[0].rfind(want, 0), 0u) << t.report.errors[0];
    }
    EXPECT_FALSE(t.has(RecordKind::Health, t.pair));
    EXPECT_TRUE(t.probed.empty());
  }
}

// Checks a receipt against the challenge it answers. Identifying fields have to match the
// challenge, and capsule state, connection, probe id and error class have to fit together.
TEST_F(Health, ReceiptSelfValidationTable) {
  HealthChallenge c{std::string(kHealthSchema), "c-1", "p", "app-1", std::string(64, 'a'), "1", "1",
                    std::string(64, 'b'), "openai", 4, 100, 200, 1000, {}};
  // Copies the challenge's fields into a receipt that passes, and makes a new one per call so that
  // no row sees another row's change.
  auto base = [&] {
    HealthReceipt r{c.schema, c.challenge_id, c.pair_id, c.app_id, c.runner_id, c.identity_epoch,
                    c.key_generation, c.manifest_digest, c.provider_id, c.generation,
                    CapsuleState::Applied, HealthConnection::Ok, "probe-1", std::nullopt, 10, 5, {}};
    return r;
  };
  struct Row {
    const char* name;
    std::function<void(HealthReceipt&)> change;
    std::string error;
  };
  // Each row alters the passing receipt just enough to break one rule. Setting the connection to
  // not_run, for instance, leaves probe-1 in place, and that leftover id is what is refused. A
  // generation of 5 fails against the challenge's 4, and 1001 ms against its budget of 1000.
  const std::vector<Row> rows = {
      {"valid", [](HealthReceipt&) {}, ""},
      {"other generation", [](HealthReceipt& r) { r.generation = 5; },
       "health receipt does not match the challenge: generation"},
      {"other app", [](HealthReceipt& r) { r.app_id = "app-2"; },
       "health receipt does not match the challenge: app_id"},
      {"checked_at 0", [](HealthReceipt& r) { r.checked_at = 0; },
       "invalid health field checked_at: must be positive"},
      {"over budget", [](HealthReceipt& r) { r.duration_ms = 1001; },
       "invalid health field duration_ms: exceeds the challenge budget"},
      {"check on a stale capsule", [](HealthReceipt& r) { r.capsule = CapsuleState::Stale; },
       "invalid health field connection: must be not_run when the selected capsule was not applied"},
      {"probe id with not_run", [](HealthReceipt& r) { r.connection = HealthConnection::NotRun; },
       "invalid health field probe_id: must be absent when not_run"},
      {"no probe id", [](HealthReceipt& r) { r.probe_id.reset(); },
       "invalid health field probe_id: required for a connection check"},
      {"class on success", [](HealthReceipt& r) { r.error_class = "auth"; },
       "invalid health field error_class: must be absent on success"},
      {"failure without class", [](HealthReceipt& r) { r.connection = HealthConnection::Rejected; },
       "invalid health field error_class: required for a failed check"},
      {"class with a space",
       [](HealthReceipt& r) {
         r.connection = HealthConnection::Rejected;
         r.error_class = "bad key";
       },
       "invalid health field error_class: must be a single token"},
  };
  for (const Row& row : rows) {
    HealthReceipt r = base();
    row.change(r);
    const auto v = validate_health_receipt(r, c);
    EXPECT_EQ(v.ok(), row.error.empty()) << row.name;
    if (!v.ok()) {
      EXPECT_EQ(v.error().message(), row.error) << row.name;
    }
  }
}

// ---------------------------------------------------------------- a Revoke that does not bind

// A Revoke at the pair's generation that the pair's phone did not sign leaves the pair as it
// was: the whole pass installs and acknowledges its capsule and answers its challenge, and the
// Revoke's file gives its one error line.
TEST_F(Health, RevokeThatDoesNotVerifyLeavesThePairActive) {
  const std::string foreign_seed = testing::seed_hex(9);
  const auto foreign_card =
      run_phone({json::Value(testing::phone_card_op(foreign_seed, testing::seed_hex(10)))});
  ASSERT_EQ(foreign_card.size(), 1u);
  const std::string foreign_id = text_of(foreign_card[0], "device_id");
  struct Row {
    std::string name;
    std::string author_id;  // signed with the foreign key in every row
    bool pin_foreign_card;
  };
  // In the first row the Revoke names the phone but carries a foreign signature. In the second it
  // names its true signer, whose card is in the store. Both expect the same error, so having some
  // pinned card is not enough: it must be the card of the pair's phone. The fixture's phone_id
  // serves for each row's pair, as both are set up from the same seeds.
  const std::vector<Row> rows = {
      {"the phone's id, a foreign key", phone_id, false},
      {"a foreign device with its own pinned card", foreign_id, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PairedMac t;
    t.set_up();
    if (row.pin_foreign_card) t.put(RecordKind::Devices, foreign_id, text_of(foreign_card[0], "json"));
    // The generation given is 1, the one the pair was accepted at, so nothing but the signature
    // keeps this Revoke from applying.
    t.put(RecordKind::Revocations, t.pair,
          text_of(run_phone({json::Value(testing::revoke_op(foreign_seed, t.pair, row.author_id, 1))})[0],
                  "json"));
    t.put(RecordKind::Capsules, t.pair + ".openai",
          text_of(run_phone({json::Value(t.capsule_op("openai", 2))})[0], "json"));
    t.put(RecordKind::HealthChallenges, t.pair,
          text_of(run_phone({json::Value(t.challenge_op())})[0], "json"));

    // The second pass shows that the outcome is stable: the Revoke file stays in the store and
    // gives its error line again, and the pair remains active.
    for (int pass = 0; pass < 2; ++pass) {
      // Generations are read from the store itself, with the Revoke file already in it, and not
      // noted by hand. The pass has to end with the pair active in spite of that file.
      PairGenerations generations = scan_store_generations(t.store);
      const HealthProbe probe = t.probe();
      const InboundReport report = process_inbound_records(InboundPass{
          t.store, LinkCourier::Icloud, generations, t.mac, t.keys, t.ctx.config_dir(), probe,
          *t.ctx.context().clock, nullptr});
      std::string lines;
      for (const auto& e : report.errors) lines += e + "\n";
      // Comparing the joined text demands exactly one error line, so the capsule and the challenge
      // have to go through without a complaint of their own.
      EXPECT_EQ(lines, "deactivating link " + t.pair +
                           ": phone signature does not verify against the pinned card\n");
      EXPECT_TRUE(generations.pair_is_active(t.pair));
      EXPECT_TRUE(report.deactivated_pairs.empty());
      // Only the first pass has anything to do; by the second, the ack and the receipt for
      // generation 1 are already stored.
      if (pass == 0) {
        EXPECT_EQ(report.capsule_acks.size(), 1u);
        EXPECT_EQ(report.health_receipts,
                  (std::vector<std::pair<std::string, uint64_t>>{{t.pair, 1}}));
      }
    }
    EXPECT_TRUE(fs::exists(t.capsule_file("openai")));
    EXPECT_TRUE(t.has(RecordKind::CapsuleAcks, t.pair + ".openai"));
    // The key store has to be untouched too: the pair still verifies at generation 1, and the
    // lineage has no revoked generation written into it.
    EXPECT_EQ(*t.keys.verify_pair_state(t.pair), std::optional<uint64_t>(1));
    auto lineage = t.keys.read_lineage(t.pair);
    ASSERT_TRUE(lineage.ok() && *lineage);
    EXPECT_EQ((*lineage)->revoked_generation, 0u);
  }
}

}  // namespace
}  // namespace kibo::link
