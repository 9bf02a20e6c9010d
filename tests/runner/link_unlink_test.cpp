// Unlinking a pair from this Mac: the simulated phone's Links in the iCloud folder and in a
// Google Drive store over the in-memory Drive, the Revoke checked by the simulator against
// this Mac's published card, the lineage and keys in the platform secret store, and the
// link-store lock held by flock(1) from another process.
#include "runner/link/unlink.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "link/drive_app_data_store.h"
#include "link/icloud_record_store.h"
#include "link/pairing_health.h"
#include "link/records.h"
#include "link_service_support.h"
#include "runner/link/link_pass_access.h"
#include "runner/link/mac_link_service.h"
#include "tests/support/phone_support.h"
#include "tests/support/memory_drive.h"
#include "tests/support/test_context.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;
using link::RecordKind;
using link::testing::run_phone;
using link::testing::text_of;

// Gives 32 consecutive byte values starting at b, wrapping past 255. filled(20) holds 20 to 51 and
// filled(60) holds 60 to 91, so the two keys that accept() stores share no byte value and a mix-up
// between them would show.
link::SecretKey32 filled(uint8_t b) {
  link::SecretKey32 k;
  for (size_t i = 0; i < 32; ++i) k.data()[i] = static_cast<uint8_t>(b + i);
  return k;
}

// Each test gets a fresh Mac identity, one simulated phone and two stores. phone_id, phone_card
// and link_hash describe the latest new_phone() or link_in() call, so the order of those calls
// decides which pair the other helpers work on.
class Unlink : public ::testing::Test {
 protected:
  // The Mac identity comes first because mac_id goes into the Links built later. The retry policy
  // gets its manual sleeper before the Drive store is built from it, so retries need no real
  // waiting.
  void SetUp() override {
    auto created = load_or_create_mac_identity(*identities, ctx.config_dir());
    ASSERT_TRUE(created.ok()) << created.error();
    mac_id = created->device_id();
    mac_pub = created->sign_pub();
    new_phone(1);
    policy.sleeper = std::make_shared<time::ManualSleeper>(drive_clock);
    drive = link::drive_app_data_store(drive_client, policy);
    // The lambda reads the members at the time of the call, so a test may change drive or
    // drive_connected_opens after SetUp. With the limit at 1, the first open makes drive_opens 1
    // and succeeds, and the second makes it 2 and returns nullopt.
    service.drive.open_store = [this]() -> std::optional<DriveLinkStore> {
      ++drive_opens;
      if (drive_connected_opens < 0 || drive_opens <= drive_connected_opens) {
        return DriveLinkStore{drive, "session-1"};
      }
      return std::nullopt;
    };
  }

  // Another simulated phone from now on.
  void new_phone(uint8_t seed) {
    // Only this first seed changes from phone to phone; the second seed passed below is the same
    // for all. It is kept because link_in() signs its Links with it.
    phone_seed = link::testing::seed_hex(seed);
    const auto card = run_phone({json::Value(link::testing::phone_card_op(phone_seed, link::testing::seed_hex(2)))});
    // ASSERT leaves only this helper, not the calling test. It still keeps the lines below from
    // indexing an empty result.
    ASSERT_EQ(card.size(), 1u);
    phone_id = text_of(card[0], "device_id");
    phone_card = text_of(card[0], "json");
  }

  // The phone's card and a Link of generation g in a store; the pair id.
  std::string link_in(const link::LinkStore& store, uint64_t g, json::Object overrides = {}) {
    // The card is stored along with the Link because unlink checks the Link's signature against
    // it; LinkChecksTable shows the error when the card is gone.
    put(store, RecordKind::Devices, phone_id, phone_card);
    json::Object op = link::testing::link_op(phone_seed, phone_id, mac_id, g);
    // Overrides are applied before the phone builds the record. A row with a wrong value therefore
    // tests a Link made with that value, not one whose bytes were altered afterwards.
    for (const auto& [k, v] : overrides) op.set(k, v);
    const auto out = run_phone({json::Value(std::move(op))});
    // ASSERT_EQ cannot be used in a function that returns a value, so the empty case is handled by
    // hand on the next line.
    EXPECT_EQ(out.size(), 1u);
    if (out.empty()) return {};
    // accept() puts this hash into the lineage, so link_in() has to run before accept() for the
    // same pair.
    link_hash = text_of(out[0], "link_hash");
    put(store, RecordKind::Links, text_of(out[0], "pair_id"), text_of(out[0], "json"));
    return text_of(out[0], "pair_id");
  }

  // Asks the phone for the pair id from the two device ids alone, so it works when no store holds
  // a Link. LinkChecksTable relies on this for its unknown pair.
  std::string derived_pair() {
    return text_of(link::testing::run_phone_one(json::Value(json::Object{
                       {"op", json::Value("pair_id")}, {"phone_id", json::Value(phone_id)}, {"mac_id", json::Value(mac_id)}})),
                   "pair_id");
  }

  void put(const link::LinkStore& store, RecordKind kind, const std::string& id, const std::string& bytes) {
    // A device card is written with generation 0. Other records state their own generation, and
    // one that cannot be read counts as 0.
    const uint64_t g = kind == RecordKind::Devices ? 0 : link::payload_generation(bytes).value_or(0);
    auto w = store.write(kind, id, g, bytes);
    ASSERT_TRUE(w.ok()) << w.error().message();
  }

  std::optional<std::string> read(const link::LinkStore& store, RecordKind kind, const std::string& id) {
    // A missing record and a failed read both come back as nullopt, but the failed read also fails
    // the test. A caller that expects no record is therefore not satisfied by an error.
    auto r = store.read(kind, id);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::nullopt;
  }

  // The stored Revoke checked by the phone against this Mac's card in the same store.
  void expect_revoke_verifies(const link::LinkStore& store, const std::string& pair, uint64_t g,
                              const std::string& reason) {
    // Checks the fields first and the signatures afterwards, using nothing but what the store
    // holds, as the phone would.
    auto bytes = read(store, RecordKind::Revocations, pair);
    ASSERT_TRUE(bytes.has_value());
    auto revoke = link::read_revoke(*bytes);
    ASSERT_TRUE(revoke.ok());
    EXPECT_EQ(revoke->generation, g);
    EXPECT_EQ(revoke->reason, reason);
    EXPECT_EQ(revoke->author_device_id, mac_id);
    // The card must come from the same store as the Revoke. A Revoke without the card beside it
    // would give the phone no published key to check it with.
    auto card_bytes = read(store, RecordKind::Devices, mac_id);
    ASSERT_TRUE(card_bytes.has_value()) << "this Mac's card is in the store";
    auto card = link::read_device_card(*card_bytes);
    ASSERT_TRUE(card.ok());
    // The card is verified as a record of its own, and the key read from it then verifies the
    // Revoke. Both go to the phone in one run, so out[0] answers for the card and out[1] for the
    // Revoke.
    json::Object check_card{{"op", json::Value("verify")}, {"record", json::Value("device_card")},
                            {"json", json::Value(*card_bytes)}};
    json::Object check_revoke{{"op", json::Value("verify")}, {"record", json::Value("revoke")},
                              {"json", json::Value(*bytes)},
                              {"sign_pub", json::Value(link::b64url_encode(card->sign_pub))}};
    const auto out = run_phone({json::Value(check_card), json::Value(check_revoke)});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(out[0].find("ok")->as_bool()) << json::write(out[0]);
    EXPECT_TRUE(out[1].find("ok")->as_bool()) << json::write(out[1]);
  }

  // The pair accepted at generation g the way the inbound pass leaves it, with a capsule file.
  void accept(const std::string& pair, uint64_t g) {
    link::PersistedPairLineage l;
    l.schema = std::string(link::kLineageSchema);
    l.pairing_id = pair;
    l.owner_device_id = phone_id;
    l.target_mac_id = mac_id;
    l.capabilities = {"missions", "repository_approval"};
    l.accepted_generation = g;
    l.accepted_link_hash = link_hash;
    // The binding is computed from the lineage, so the fields above are filled in first. It must
    // use the same two keys that are written below, or the pair state would not verify.
    l.key_material_hash = link::lineage_key_binding(l, filled(20), filled(60), link::link_profile().key_binding_label);
    ASSERT_TRUE(keys->write_lineage(pair, l));
    ASSERT_TRUE(keys->write_pair_sign_key(pair, filled(20)));
    ASSERT_TRUE(keys->write_pair_wrap_key(pair, filled(60)));
    ASSERT_TRUE(keys->write_manifest(pair, link::PersistedManifest{phone_id, pair, l.capabilities}));
    // Proves that the planted state counts as an accepted pair. Without this, a later check that
    // the state is gone could pass for a pair that was never valid.
    ASSERT_EQ(*keys->verify_pair_state(pair), std::optional<uint64_t>(g));
    fs::create_directories(ctx.config_dir() / "keys" / pair);
    // The temporary stream closes at the end of the statement, so the file is complete before
    // unlink looks at the directory.
    std::ofstream(ctx.config_dir() / "keys" / pair / "openai.capsule.json") << "{}";
  }

  // Runs on service as it stands at the moment of the call, so a test changes devices_dir or the
  // Drive settings beforehand.
  Result<uint64_t> unlink(const std::string& pair, std::string_view reason = kUnlinkReasonCli) {
    return unlink_pair(service, pair, reason);
  }

  // Members are initialised in the order they are declared. ctx has to stay first and the two key
  // stores ahead of service, because the later members are built from them.
  test::TestContext ctx{"kibo-unlink"};
  std::shared_ptr<KeychainIdentityStore> identities = std::make_shared<KeychainIdentityStore>(ctx.context());
  std::shared_ptr<link::KeychainKeyStore> keys = std::make_shared<link::KeychainKeyStore>(ctx.context());
  LinkServiceContext service{ctx.context(), ctx.root() / "VornDevices", ctx.config_dir(), identities, keys, drive_lane_not_connected()};
  // Points at the same folder as service's devices directory, so the tests read exactly what
  // unlink wrote there.
  link::IcloudRecordStore icloud{ctx.root() / "VornDevices", ctx.context()};
  time::ManualClock drive_clock;
  std::shared_ptr<test::MemoryDriveClient> drive_client = std::make_shared<test::MemoryDriveClient>();
  link::DriveRetryPolicy policy;
  std::shared_ptr<link::DriveAppDataStore> drive;
  int drive_opens = 0;
  // The default of 0 means that no open finds Drive connected, which leaves iCloud as the only
  // store in tests that don't set it.
  int drive_connected_opens = 0;  // how many opens find the lane connected; -1: all
  std::string phone_seed;
  std::string mac_id, phone_id, phone_card, link_hash;
  link::Key32 mac_pub{};
};

TEST_F(Unlink, BadRequestsAreRefusedBeforeAnythingIsWritten) {
  // The pair has a valid pending Link, so the request itself is the only reason for a refusal.
  const std::string pair = link_in(icloud, 2);
  std::string upper = pair;
  // toupper is undefined for negative char values, hence the cast to unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Row {
    std::string pair;
    std::string reason;
    std::string error;
  };
  const std::string bad_id = "pair id must be a 32-character lowercase hex string";
  // The ids fail on letter case, on a length of 31, on a character outside hex at the full length
  // of 32, and on a path component. The reasons are empty or nothing but whitespace, which counts
  // as empty because the reason is trimmed.
  const std::vector<Row> rows = {
      {upper, "r", bad_id},
      {pair.substr(0, 31), "r", bad_id},
      {pair.substr(0, 31) + "g", "r", bad_id},
      {pair.substr(0, 31) + "-", "r", bad_id},
      {std::string(32, 'A'), "r", bad_id},
      {"..", "r", bad_id},
      {pair, "", "unlink reason must not be empty"},
      {pair, " \t\n ", "unlink reason must not be empty"},
  };
  for (const Row& row : rows) {
    auto g = unlink(row.pair, row.reason);
    ASSERT_FALSE(g.ok()) << row.pair;
    EXPECT_EQ(g.error(), row.error) << row.pair;
  }
  // A successful unlink leaves a Revoke, this Mac's card and a lineage. All three are checked, so
  // a refusal that came after the first write would be noticed.
  EXPECT_EQ(icloud.list(RecordKind::Revocations)->ids.size(), 0u);
  EXPECT_FALSE(read(icloud, RecordKind::Devices, mac_id).has_value());
  EXPECT_FALSE(keys->read_lineage(pair)->has_value());
}

TEST_F(Unlink, PendingLinkGetsARevokeAndARevocationOnlyLineage) {
  const std::string pair = link_in(icloud, 3);
  ASSERT_EQ(pair, derived_pair());
  // The card is absent beforehand, so the one found by expect_revoke_verifies() was published by
  // unlink itself.
  ASSERT_FALSE(read(icloud, RecordKind::Devices, mac_id).has_value());
  auto g = unlink(pair, "  unlinked by owner on Mac CLI \n");
  ASSERT_TRUE(g.ok()) << g.error();
  // With no ack and no earlier Revoke, the Revoke takes the generation of the Link, here 3.
  EXPECT_EQ(*g, 3u);
  expect_revoke_verifies(icloud, pair, 3, "unlinked by owner on Mac CLI");
  auto lineage = keys->read_lineage(pair);
  ASSERT_TRUE(lineage.ok() && lineage->has_value());
  // The whole struct is compared, so the accepted generation, link hash and key binding must still
  // have their default values: this pair was never accepted.
  link::PersistedPairLineage want;
  want.schema = "vorn.pair-lineage/1";
  want.pairing_id = pair;
  want.owner_device_id = phone_id;
  want.target_mac_id = mac_id;
  want.revoked_generation = 3;
  EXPECT_EQ(**lineage, want);
  EXPECT_TRUE(read(icloud, RecordKind::Links, pair).has_value()) << "the Link stays";

  // A second unlink goes one generation higher.
  auto again = unlink(pair);
  ASSERT_TRUE(again.ok()) << again.error();
  // The stored Revoke is at 3 and a store takes only a greater generation, so the next one is 3 +
  // 1 = 4 although the Link is still at 3.
  EXPECT_EQ(*again, 4u);
  expect_revoke_verifies(icloud, pair, 4, std::string(kUnlinkReasonCli));
  EXPECT_EQ((*keys->read_lineage(pair))->revoked_generation, 4u);
}

TEST_F(Unlink, AcceptedPairLosesItsKeysAndCapsules) {
  const std::string pair = link_in(icloud, 2);
  accept(pair, 2);
  auto g = unlink(pair, kUnlinkReasonControls);
  ASSERT_TRUE(g.ok()) << g.error();
  EXPECT_EQ(*g, 2u);
  expect_revoke_verifies(icloud, pair, 2, std::string(kUnlinkReasonControls));
  // The keys, the manifest and the capsule directory must all be gone, not just the verified
  // state; any one left over would outlive the pairing.
  EXPECT_FALSE(keys->verify_pair_state(pair)->has_value());
  EXPECT_FALSE(keys->read_pair_sign_key(pair)->has_value());
  EXPECT_FALSE(keys->read_pair_wrap_key(pair)->has_value());
  EXPECT_FALSE(keys->read_manifest(pair)->has_value());
  EXPECT_FALSE(fs::exists(ctx.config_dir() / "keys" / pair));
  auto lineage = keys->read_lineage(pair);
  ASSERT_TRUE(lineage.ok() && lineage->has_value());
  // The lineage outlives the keys. It keeps accepted generation 2 beside a revoked generation of
  // at least 2, which is what marks the pair as revoked from then on.
  EXPECT_EQ((*lineage)->accepted_generation, 2u);
  EXPECT_GE((*lineage)->revoked_generation, 2u);
}

TEST_F(Unlink, PairKnownOnlyFromItsManifest) {
  const std::string pair = derived_pair();
  // The manifest is the only trace of this pair, as no store holds a Link. It names the phone, and
  // with no generation known anywhere the Revoke starts at 1.
  ASSERT_TRUE(keys->write_manifest(pair, link::PersistedManifest{phone_id, pair, {"missions"}}));
  auto g = unlink(pair);
  ASSERT_TRUE(g.ok()) << g.error();
  EXPECT_EQ(*g, 1u);
  expect_revoke_verifies(icloud, pair, 1, std::string(kUnlinkReasonCli));
  auto lineage = keys->read_lineage(pair);
  ASSERT_TRUE(lineage.ok() && lineage->has_value());
  EXPECT_EQ((*lineage)->accepted_generation, 0u);
  EXPECT_EQ((*lineage)->revoked_generation, 1u);
}

TEST_F(Unlink, StoredGenerationsDecideTheNextOne) {
  struct Row {
    const char* name;
    uint64_t link;                      // 0: no Link
    std::optional<std::string> ack;     // stored acks record
    std::optional<std::string> revoke;  // stored revocations record
    std::string want;                   // generation, or the error
  };
  // The result is the highest of the Link's generation, the ack's generation and the stored
  // Revoke's plus one. An ack of 9 over a Link of 4 gives 9, and a Revoke of 5 over a Link of 2
  // gives 6. At the 64-bit maximum the sum stays put instead of wrapping to 0, so the store
  // refuses the write. A record that cannot be read stops the unlink rather than counting as 0.
  const std::vector<Row> rows = {
      {"link only", 4, {}, {}, "4"},
      {"ack above the link", 4, R"({"generation":9})", {}, "9"},
      {"revoke of 5", 2, {}, R"({"generation":5})", "6"},
      {"revoke at the top (saturates; the store refuses it)", 2, {}, R"({"generation":18446744073709551615})",
       "writing revoke for {}: write rejected: generation 18446744073709551615 is not greater "
       "than the stored generation 18446744073709551615"},
      {"corrupt revoke", 2, {}, R"({"generation":-1})", "corrupt Revoke record for {}"},
      {"revoke not json", 2, {}, "not json", "corrupt Revoke record for {}"},
      {"corrupt ack", 2, R"({"gen":1})", {}, "corrupt LinkAck record for {}"},
  };
  // Starts at 3 because SetUp has already made the phone of seed 1, and 2 is the second seed of
  // every phone. The rows share one secret store, so a repeated phone would bring along the
  // lineage of an earlier row.
  uint8_t seed = 3;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    new_phone(seed++);  // a pair of its own for every row
    test::TempDir dir("kibo-unlink-table");
    link::IcloudRecordStore store{dir.path() / "VornDevices", ctx.context()};
    // Unlink has to look in the row's own folder, the one that store writes to; otherwise it would
    // search the fixture's folder and find no Link.
    service.devices_dir = dir.path() / "VornDevices";
    const std::string pair = link_in(store, row.link);
    // Raw records, written as a careless phone would: straight into the folder.
    const auto raw = [&](RecordKind kind, const std::string& bytes) {
      fs::create_directories(dir.path() / "VornDevices" / std::string(link::folder_name(kind)));
      std::ofstream(dir.path() / "VornDevices" / std::string(link::folder_name(kind)) / (pair + ".json")) << bytes;
    };
    if (row.ack) raw(RecordKind::Acks, *row.ack);
    if (row.revoke) raw(RecordKind::Revocations, *row.revoke);
    auto g = unlink(pair);
    std::string want = row.want;
    // Rows that expect a plain number have no placeholder and are compared as they are.
    if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, pair);
    EXPECT_EQ(g.ok() ? std::to_string(*g) : g.error(), want);
  }
}

TEST_F(Unlink, LinkChecksTable) {
  const std::string other_mac = std::string(64, 'e');
  struct Row {
    const char* name;
    // A function rather than a ready id, so the records are written when the row's turn comes. The
    // rows share one iCloud folder and mostly the same pair id, and would overwrite each other if
    // all were set up at once.
    std::function<std::string()> setup;  // the pair id
    std::string error;                   // "{}" is the pair id
  };
  const std::vector<Row> rows = {
      {"another Mac",
       [&] {
         // The pair id is given explicitly so that the record keeps the id derived for this Mac
         // although it names another one. The Mac check is then what refuses it.
         return link_in(icloud, 2, {{"mac_id", json::Value(other_mac)},
                                    {"pair_id", json::Value(derived_pair())}});
       },
       "pair {} belongs to another Mac"},
      {"pair id not derived", [&] { return link_in(icloud, 2, {{"pair_id", json::Value(std::string(32, 'a'))}}); },
       "link {} pair identity mismatch"},
      {"no pinned card",
       [&] {
         const std::string p = link_in(icloud, 2);
         // link_in() has just stored the card, so it is taken away again here. The next row's
         // link_in() puts it back.
         EXPECT_TRUE(icloud.remove(RecordKind::Devices, phone_id).ok());
         return p;
       },
       "link {}: missing or invalid pinned phone DeviceCard"},
      {"signed by another phone",
       [&] { return link_in(icloud, 2, {{"sign_seed_hex", json::Value(link::testing::seed_hex(9))}}); },
       "link {}: phone signature does not verify"},
      {"nothing known", [&] { return derived_pair(); }, "pair {} is not linked or pending for this Mac"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string pair = row.setup();
    auto g = unlink(pair);
    std::string want = row.error;
    want.replace(want.find("{}"), 2, pair);
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error(), want);
    EXPECT_FALSE(read(icloud, RecordKind::Revocations, pair).has_value());
    // Clears the Link for the next row; the last row depends on it, since it expects the same pair
    // to be unknown. That row has no Link to remove, so removing a missing record must succeed
    // too.
    EXPECT_TRUE(icloud.remove(RecordKind::Links, pair).ok());
  }
}

TEST_F(Unlink, ALinkInBothStoresIsRefused) {
  drive_connected_opens = -1;
  const std::string pair = link_in(icloud, 2);
  // The same phone and Mac give the same pair id in both stores, which is what makes this a split
  // pair and not two pairs.
  ASSERT_EQ(link_in(*drive, 2), pair);
  auto g = unlink(pair);
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error(), "pair " + pair +
                           " is present in more than one courier store; unlink refused until the "
                           "split is resolved");
  // Neither store may get a Revoke, because revoking in one would leave the Link in the other
  // standing.
  EXPECT_FALSE(read(icloud, RecordKind::Revocations, pair).has_value());
  EXPECT_FALSE(read(*drive, RecordKind::Revocations, pair).has_value());
}

TEST_F(Unlink, GoogleDriveLinkIsRevokedThere) {
  drive_connected_opens = -1;
  const std::string pair = link_in(*drive, 5);
  auto g = unlink(pair);
  ASSERT_TRUE(g.ok()) << g.error();
  EXPECT_EQ(*g, 5u);
  expect_revoke_verifies(*drive, pair, 5, std::string(kUnlinkReasonCli));
  // The Revoke belongs in the store that holds the Link, so iCloud must stay without one.
  EXPECT_FALSE(read(icloud, RecordKind::Revocations, pair).has_value());
}

TEST_F(Unlink, GoogleDriveDisconnectedMeanwhile) {
  drive_connected_opens = 1;  // connected while the stores are searched, gone when reopened
  const std::string pair = link_in(*drive, 5);
  auto g = unlink(pair);
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error(), "Google Drive is not connected on this Mac");
  // Refused opens are counted too. Two means that the search found Drive connected and the
  // reopening did not.
  EXPECT_EQ(drive_opens, 2);
}

TEST_F(Unlink, NoIdentityYet) {
  // Removes the identity that SetUp created. mac_id still holds the old id, so a well-formed pair
  // id can be derived, and unlink must report the lack of an identity instead of creating a new
  // one.
  ASSERT_TRUE(identities->delete_identity());
  auto g = unlink(derived_pair());
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error(), "This Mac has no device-link identity yet.");
}

// A pair accepted by the link service's own pass, then unlinked: the next pass keeps it
// revoked, and the pass lists it no more.
TEST_F(Unlink, PairAcceptedByThePassIsRevoked) {
  // The full identity is needed here because the sealed Link is made for this Mac's kem_pub, which
  // the fixture doesn't keep.
  auto mac = load_existing_identity(*identities);
  ASSERT_TRUE(mac.ok() && mac->has_value());
  const testing::SimulatedPhone phone = testing::make_phone(5);
  testing::put_record(icloud, RecordKind::Devices, phone.device_id, phone.card_json);
  const testing::SimulatedLink l = testing::make_sealed_link(
      phone, mac_id, (*mac)->kem_pub, 3, std::string(64, '7'), link::testing::text_list({"t8"}));
  testing::put_record(icloud, RecordKind::Links, l.pair_id, l.json);
  // Here the real pass writes the lineage and keys that accept() plants by hand in other tests, so
  // unlink is tried on the state the pass actually leaves.
  auto pass = standard_link_pass_access().link_service_pass(service);
  ASSERT_TRUE(pass.ok() && pass->has_value()) << (pass.ok() ? "" : pass.error());
  ASSERT_EQ((*pass)->acknowledged_links.size(), 1u);
  EXPECT_EQ(list_accepted_links(service), std::vector<std::string>{l.pair_id});
  fs::create_directories(ctx.config_dir() / "keys" / l.pair_id);
  std::ofstream(ctx.config_dir() / "keys" / l.pair_id / "openai.capsule.json") << "{}";

  auto g = unlink(l.pair_id);
  ASSERT_TRUE(g.ok()) << g.error();
  EXPECT_EQ(*g, 3u);
  expect_revoke_verifies(icloud, l.pair_id, 3, std::string(kUnlinkReasonCli));
  EXPECT_FALSE(keys->read_pair_sign_key(l.pair_id)->has_value());
  EXPECT_FALSE(fs::exists(ctx.config_dir() / "keys" / l.pair_id));
  EXPECT_TRUE(list_accepted_links(service).empty());
  auto again = standard_link_pass_access().link_service_pass(service);
  // The Link of generation 3 is still in the folder when this pass runs. Only the recorded
  // revocation keeps it from being accepted again.
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(list_accepted_links(service).empty()) << "the Link of generation 3 stays revoked";
}

// flock(1) in another process holds link-store.lock. Unlink waits out a holder of a few
// seconds, and gives up on one that keeps it (counted on a manual clock) without writing.
TEST_F(Unlink, BusyLinkStoreLock) {
  const std::string pair = link_in(icloud, 2);
  // The directory must exist before flock(1) can create the lock file in it.
  fs::create_directories(ctx.config_dir());
  const fs::path lock = ctx.config_dir() / "link-store.lock";
  const auto hold = [&](int seconds) {
    // The child makes itself the leader of a new process group. flock(1) runs sleep as its own
    // child, which inherits the locked descriptor, so killing flock alone would leave the lock
    // held; kill with the negative pid reaches both.
    const pid_t child = ::fork();
    if (child == 0) {
      ::setpgid(0, 0);
      ::execlp("flock", "flock", lock.c_str(), "sleep", std::to_string(seconds).c_str(), nullptr);
      ::_exit(127);
    }
    // Until the holder has it.
    for (int i = 0; i < 500; ++i) {
      // Probes at most 500 times, 10 ms apart, so a holder that never starts costs about five
      // seconds and not an endless wait.
      auto probe = files::try_lock_file(lock);
      if (probe.ok() && probe->held()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return child;
  };
  int status = 0;
  {
    time::ManualClock& clock = ctx.use_manual_clock();
    // A copy, so that only the first half of the test runs on the manual clock. service keeps the
    // platform it was built with for the second half.
    LinkServiceContext counted = service;
    counted.platform = ctx.context();
    time::ManualSleeper sleeper(clock);
    // The holder would keep the lock for 600 seconds, but the manual sleeper only counts the
    // waits, so giving up takes no such time.
    const pid_t holder = hold(600);
    auto g = unlink_pair(counted, pair, kUnlinkReasonCli, sleeper);
    ::kill(-holder, SIGKILL);
    ::waitpid(holder, &status, 0);
    // The checks come after the holder is killed and reaped, because a failed ASSERT leaves the
    // test at once and would leave the process behind.
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error(), "timed out waiting for Vorn link store lock");
    std::chrono::nanoseconds waited{0};
    for (auto w : sleeper.waits()) waited += w;
    // Adds up the requested waits to show that unlink used its whole allowance before giving up,
    // and did not fail on the first busy try.
    EXPECT_GT(waited, std::chrono::seconds(kLinkStoreLockWaitSeconds));
    EXPECT_FALSE(read(icloud, RecordKind::Revocations, pair).has_value());
  }

  const pid_t holder = hold(4);
  auto later = unlink(pair);
  ASSERT_TRUE(later.ok()) << later.error();
  // Generation 2 is the Link's own. Had the timed-out attempt left a Revoke of 2 behind, this one
  // would be 3.
  EXPECT_EQ(*later, 2u);
  ::waitpid(holder, &status, 0);
}

// A Drive client whose changes feed stops at a gate until the test opens it.
class GatedDrive final : public link::DriveAppDataApi {
 public:
  // The gate starts open, so the wrapper only forwards calls until close() is called.
  explicit GatedDrive(std::shared_ptr<link::DriveAppDataApi> inner) : inner_(std::move(inner)) {}
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  void open() {
    std::lock_guard lock(mu_);
    closed_ = false;
    cv_.notify_all();
  }
  // Blocks without a timeout until a call stands at the gate. Use it only after close(): with the
  // gate open, waiting_ can be true and false again before this thread looks.
  void wait_until_waiting() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_; });
  }

  Result<link::DriveFileList, link::DriveError> list_app_data_files(
      const std::optional<std::string>& q, uint32_t n, const std::optional<std::string>& t) override {
    // Calls other than the changes feed go straight to the inner client, so a closed gate stops a
    // pass at one known point.
    return inner_->list_app_data_files(q, n, t);
  }
  Result<std::string, link::DriveError> start_page_token() override {
    return inner_->start_page_token();
  }
  Result<link::DriveChangePage, link::DriveError> list_app_data_changes(const std::string& t,
                                                                       uint32_t n) override {
    {
      std::unique_lock lock(mu_);
      // Set and announced before waiting, so that wait_until_waiting() wakes up. Both directions
      // share one condition variable, and each waiter tests its own flag after a wake-up.
      waiting_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !closed_; });
      waiting_ = false;
    }
    // The inner call runs after the lock is released, so open() and close() never have to wait for
    // it.
    return inner_->list_app_data_changes(t, n);
  }
  Result<std::string, link::DriveError> download_app_data_file(const std::string& id,
                                                               std::optional<uint64_t> max) override {
    return inner_->download_app_data_file(id, max);
  }
  Result<link::DriveFile, link::DriveError> upload_app_data_file(
      const std::string& name, const std::map<std::string, std::string>& p,
      const std::string& content) override {
    return inner_->upload_app_data_file(name, p, content);
  }
  Result<void, link::DriveError> delete_app_data_file(const std::string& id) override {
    return inner_->delete_app_data_file(id);
  }
  Result<bool, link::DriveError> refresh_drive_access_token() override {
    return inner_->refresh_drive_access_token();
  }

 private:
  std::shared_ptr<link::DriveAppDataApi> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  bool waiting_ = false;
};

// A pass that waits on Google Drive does not hold link-store.lock meanwhile: unlink goes
// through at once, and the pass finishes afterwards.
TEST_F(Unlink, UnlinkGoesThroughWhileAPassWaitsOnDrive) {
  drive_connected_opens = -1;
  const std::string pair = link_in(icloud, 2);
  auto gated = std::make_shared<GatedDrive>(drive_client);
  // Replaces the fixture's store. The open_store lambda reads this member on each call, so the
  // pass and unlink both get the gated one.
  drive = link::drive_app_data_store(gated, policy);
  gated->close();
  // Starts as an error, so a pass that never ran fails the last check. The thread writes it, and
  // it is read only after join().
  LinkPassOutcome pass = err(std::string("not run"));
  std::thread passing([&] { pass = standard_link_pass_access().link_service_pass(service); });
  // From here on the pass is known to stand at the closed gate, so the test does not depend on
  // thread timing.
  gated->wait_until_waiting();

  // The gate opens only after this call returns. If the pass held the lock while waiting, unlink
  // could not succeed here.
  auto g = unlink(pair);
  gated->open();
  // Opened and joined before any ASSERT, because destroying a thread that is still joinable ends
  // the whole process.
  passing.join();
  ASSERT_TRUE(g.ok()) << g.error();
  EXPECT_EQ(*g, 2u);
  expect_revoke_verifies(icloud, pair, 2, std::string(kUnlinkReasonCli));
  ASSERT_TRUE(pass.ok()) << pass.error();
}

}  // namespace
}  // namespace kibo::runner
