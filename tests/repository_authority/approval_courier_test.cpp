// The approval courier over a real authority database and a real iCloud record store in a
// temporary HOME, with the phone simulator as the paired phone: publication written once and
// compared before any write, stuck uploads and snapshot slots, the phone's decisions (a stale
// one no longer blocks the valid ones), intents applied even when the accepted links cannot be
// read, the checks before a snapshot is published, and the thread's start and stop.
#include "runner/authority/owner_ipc_courier.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <limits>
#include <thread>

#include "base/base64.h"
#include "platform/icloud.h"
#include "tests/support/approval_support.h"
#include "tests/repository_authority/approval_fixture.h"
#include "tests/support/log_lines.h"
#include "tests/support/stderr_capture.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;
using link::RecordKind;
using link::testing::approval_pair;

// Reports chosen files as iCloud items stuck in upload.
class StuckUploads final : public platform::UbiquityProbe {
 public:
  // Paths are matched by their exact native string, so a test has to stick the same path the store
  // builds. An unlisted path gets true, false, true; a stuck one gets true, true, false, which
  // differs in the last two values.
  std::optional<platform::UbiquityValues> probe(const fs::path& path) const override {
    std::lock_guard lock(mu_);
    if (stuck_.count(path.native()) == 0) return platform::UbiquityValues{true, false, true};
    return platform::UbiquityValues{true, true, false};
  }
  void stick(const fs::path& path) {
    std::lock_guard lock(mu_);
    stuck_.insert(path.native());
  }

 private:
  // Mutable because probe() is const and still has to lock while it reads the set that stick()
  // changes.
  mutable std::mutex mu_;
  std::set<std::string> stuck_;
};

// Joins the authority fixture to one phone and Mac pair. Published records go through a real
// record store into files, and the helpers play the phone by opening those files or sealing new
// ones. Two clocks are in play: at() sets the time the courier works with, while store_clock_
// drives only the record store's handling of stuck uploads.
class ApprovalCourierTest : public test::ApprovalFixture {
 protected:
  // The order matters: the base fixture creates links_, grant_ and store_, the grant is then tied
  // to this pair and stored, and only then are the link store and its four pairing records built.
  // The accepted pair carries generation 3, which the slot key, the envelope headers and the
  // snapshot checks all have to repeat.
  void SetUp() override {
    ApprovalFixture::SetUp();
    const auto& p = approval_pair();
    // An empty pair would let the later steps run with blank ids, so setup stops here instead.
    ASSERT_FALSE(p.pair_id.empty());
    (*links_)[0] = core::AcceptedPair{p.pair_id, p.phone_id, p.mac_id, {"t8", "t9", "t10", "t11"}, 3};
    // Both ids are set before the grant is stored, because the courier reads the stored row and
    // not this object.
    grant_.runner_identity = p.mac_id;
    grant_.pairing_id = p.pair_id;
    store_grant(*store_, grant_);

    // The store's clock starts at the real time, because the files the store writes get real
    // modification times and their age is judged against this clock.
    store_clock_ = &home_.use_manual_clock(time::Timestamp::from_unix_seconds(::time(nullptr)));
    auto devices = platform::icloud_devices_dir(home_.context());
    ASSERT_TRUE(devices.has_value());
    link::IcloudStoreSeams seams;
    // The store takes its seams at construction, so the probe is put in place first. The test
    // keeps the same shared probe and can mark files as stuck later.
    seams.ubiquity = probe_;
    link_store_ = std::make_shared<link::IcloudRecordStore>(*devices, home_.context(), seams);
    put(RecordKind::Devices, p.phone_id, p.phone_card_json);
    put(RecordKind::Devices, p.mac_id, p.mac_card_json);
    put(RecordKind::Links, p.pair_id, p.link_json);
    put(RecordKind::Acks, p.pair_id, p.ack_json);
  }

  // Writes the bytes straight to the path the store would use, without going through the store's
  // own publishing. This is how a file arrives from another device, and a second put under the
  // same kind and id replaces the first.
  void put(RecordKind kind, const std::string& id, const std::string& bytes) {
    const fs::path path = link_store_->record_path(kind, id);
    // The folder of a kind may not exist until its first record, and the write needs it.
    fs::create_directories(path.parent_path());
    test::write_file(path, bytes);
  }

  // The lambdas hold shared pointers and not the fixture, and the links are read through the
  // pointer at each call. A test may therefore change *links_ after calling this and the next pass
  // sees the change. Tests also replace single members of the returned object to make one source
  // fail.
  ApprovalCourierServices services() {
    auto store = link_store_;
    auto links = links_;
    return ApprovalCourierServices(
        []() -> Result<link::ApprovalIdentity> { return approval_pair().mac_identity(); },
        [store] { return std::vector<std::shared_ptr<const link::LinkStore>>{store}; },
        [links]() -> Result<std::vector<core::AcceptedPair>> { return *links; }, store_,
        noting_runner(), clock_);
  }

  // Turns the result into text, so that a failed comparison with "ok" prints the pass's own error.
  std::string pass(const ApprovalCourierServices& s) {
    auto r = approval_courier_pass(s);
    return r.ok() ? "ok" : r.error();
  }

  // The files of a kind, by name.
  std::map<std::string, std::string> files(RecordKind kind) {
    // Maps file name to full contents, sorted by name. Two equal maps therefore mean that no file
    // was added, removed, renamed or given other bytes.
    std::map<std::string, std::string> out;
    const fs::path folder = link_store_->root_dir() / std::string(link::folder_name(kind));
    // Iterating a folder that does not exist would throw; a kind that has never been written
    // counts as empty.
    if (!fs::exists(folder)) return out;
    for (const auto& entry : fs::directory_iterator(folder)) {
      out[entry.path().filename().string()] = test::read_file(entry.path());
    }
    return out;
  }

  // The payload the phone reads out of a published envelope.
  std::string phone_reads(const std::string& envelope) {
    const auto& p = approval_pair();
    // The phone opens the envelope with its own key seed and checks it against the signing key on
    // the Mac's card, so a payload comes back only if the courier sealed it for this phone and
    // signed it as this Mac.
    json::Object op{{"op", "open_envelope"},
                    {"envelope", envelope},
                    {"kem_seed_hex", p.phone_kem_seed},
                    {"sender_sign_pub", link::b64url_encode(p.records.mac_card.sign_pub)},
                    {"context", json::Value(p.context())}};
    const json::Value out = link::testing::run_phone_one(json::Value(std::move(op)));
    // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and this function
    // returns a string.
    EXPECT_TRUE(out.find("ok") != nullptr && *out.find("ok") == json::Value(true))
        << json::write(out);
    return link::testing::text_of(out, "payload");
  }

  // Envelopes the phone writes into the store, one per payload.
  struct PhoneRecord {
    // The kind chooses the folder, while the schema is what the sealed header carries under
    // "kind". Both have to describe the same sort of record.
    RecordKind kind;
    std::string schema;
    std::string record_id;
    std::string payload;
    // These are copied from the payload, so the times in the header and in the payload agree
    // unless a test changes one after the record is made.
    uint64_t created_at, expires_at;
    std::optional<std::string> bound_request_hash;
  };
  // Seals all the records in one run of the phone simulator and pairs the answers with the records
  // by position. It asserts inside a void helper, so a failure ends this helper and not the
  // calling test.
  void phone_writes(const std::vector<PhoneRecord>& records) {
    const auto& p = approval_pair();
    std::vector<json::Value> ops;
    for (const PhoneRecord& r : records) {
      // The pair generation is the 3 of the accepted link, and sender and recipient run from phone
      // to Mac, the reverse of what the courier publishes.
      json::Object header{{"kind", r.schema},         {"record_id", r.record_id},
                          {"generation", 1},          {"pair_id", p.pair_id},
                          {"pair_generation", 3},     {"sender", p.phone_id},
                          {"recipient", p.mac_id},    {"created_at", r.created_at},
                          {"expires_at", r.expires_at}};
      // The key is present in every header: a decision carries the hash of the request it answers,
      // and an intent, which answers no request, carries a JSON null.
      header.push_back("bound_request_hash",
                       r.bound_request_hash ? json::Value(*r.bound_request_hash) : json::Value());
      ops.push_back(json::Value(json::Object{
          {"op", "seal_envelope"},
          {"sign_seed_hex", p.phone_seed},
          {"recipient_kem_pub", link::b64url_encode(p.records.mac_card.kem_pub)},
          {"context", json::Value(p.context())},
          {"header", json::Value(std::move(header))},
          {"payload", json::Value(r.payload)}}));
    }
    const auto out = link::testing::run_phone(ops);
    // The loop below indexes both lists together, so their lengths have to match first.
    ASSERT_EQ(out.size(), records.size());
    for (size_t i = 0; i < out.size(); ++i) {
      put(records[i].kind, records[i].record_id, link::testing::text_of(out[i], "json"));
    }
  }
  // A decision's file is named by its request and nonce.
  PhoneRecord record_of(const core::RepositoryApprovalDecision& d) {
    // The digest covers the pair, the request id and the nonce. Two answers to one request with
    // different nonces therefore lie in two files, and so do answers to two requests that share a
    // nonce. Fields outside the digest, such as the grant epoch, can be changed without moving the
    // file.
    return {RecordKind::RepositoryApprovalDecisions,
            std::string(core::kApprovalDecisionSchema),
            link::tuple_digest(core::kApprovalDecisionSchema, d.pair_id,
                               d.request_id + ":" + d.nonce),
            core::approval_decision_json(d),
            d.created_at,
            d.expires_at,
            d.request_hash};
  }
  PhoneRecord record_of(const core::RepositoryGrantIntent& g) {
    // An intent's file is named by its intent id directly, so a test that changes the nonce has to
    // set the id to match before calling this.
    return {RecordKind::RepositoryGrantIntents, std::string(core::kGrantIntentSchema),
            g.intent_id, core::grant_intent_json(g), g.created_at, g.expires_at, std::nullopt};
  }
  PhoneRecord record_of(const core::RepositoryCancellationIntent& c) {
    return {RecordKind::RepositoryCancellationIntents,
            std::string(core::kCancellationIntentSchema),
            c.intent_id,
            core::cancellation_intent_json(c),
            c.created_at,
            c.expires_at,
            std::nullopt};
  }
  // A decision as the device link requires it: its id names the request.
  core::RepositoryApprovalDecision phone_decision(const core::RepositoryApprovalRequest& r,
                                                  std::string decision, std::string nonce) {
    // The id leaves out the nonce, unlike the file name in record_of(). Two decisions on the same
    // request thus share a decision id while staying separate files.
    auto d = decision_on(r, std::move(decision), std::move(nonce));
    d.decision_id = link::tuple_digest(core::kApprovalDecisionSchema, r.recipient_pair_id,
                                       r.request_id);
    return d;
  }
  // An intent's id is named by its nonce of 64 hexadecimal digits.
  static std::string hex_nonce(char digit) { return std::string(64, digit); }
  std::string intent_id(char digit) {
    // Uses the grant intent schema. A cancellation needs its own schema in the digest, so the
    // tests compute that id themselves.
    return link::tuple_digest(core::kGrantIntentSchema, approval_pair().pair_id, hex_nonce(digit));
  }
  core::RepositoryGrantIntent phone_grant_intent(const core::RepositoryApprovalSnapshot& s,
                                                 std::string operation, char digit) {
    // The id and the nonce come from the same digit; they have to stay in step because the id is a
    // digest over that nonce.
    auto g = grant_intent(s, std::move(operation), intent_id(digit));
    g.nonce = hex_nonce(digit);
    return g;
  }

  std::string slot() {
    // Reads the slot as stored text, under the key made of the grant, the pair and link generation
    // 3. Comparing text also shows values that do not parse as numbers.
    return cli("SELECT value FROM authority_settings WHERE key='" +
               snapshot_slot_key(grant_.grant_id, approval_pair().pair_id, 3) + "'");
  }

  // Makes the file look written two minutes ago and reports it as stuck in upload.
  void wedge(const fs::path& file) {
    // Being reported as stuck is one half and the age of the file the other, so both are set. The
    // age is taken from the store's clock and not the real one: with the clock at 1000 the file is
    // stamped 880.
    probe_->stick(file);
    const time::Timestamp now = store_clock_->now();
    const timespec t{static_cast<time_t>(now.seconds - 120), 0};
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }

  // Declared before the members that work inside this HOME, so it is destroyed after them.
  test::TestContext home_{"kibo-courier-home"};
  // Not owned here: it points at the clock returned by use_manual_clock() and is null until
  // SetUp() has run.
  time::ManualClock* store_clock_ = nullptr;
  std::shared_ptr<StuckUploads> probe_ = std::make_shared<StuckUploads>();
  std::shared_ptr<link::IcloudRecordStore> link_store_;
};

// Checks that a pass compares before it writes. The first pass issues and publishes one request
// and one snapshot, and the second, at a later time, leaves both the files and the issued rows as
// they are.
TEST_F(ApprovalCourierTest, TwoPassesOverUnchangedDataWriteOnce) {
  test_run("k1");
  const auto s = services();
  ASSERT_EQ(pass(s), "ok");
  const auto requests = files(RecordKind::RepositoryApprovalRequests);
  const auto snapshots = files(RecordKind::RepositoryApprovalSnapshots);
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(snapshots.size(), 1u);
  // Both counts are joined into one string, for example "1/1", so that a single comparison covers
  // the two tables.
  const std::string rows_before = rows("issued_requests") + "/" + rows("issued_snapshots");

  // The phone reads the writer's bytes of what was issued.
  auto issued_now = issued();
  ASSERT_EQ(issued_now.requests.size(), 1u);
  EXPECT_EQ(phone_reads(requests.begin()->second),
            core::approval_request_payload(issued_now.requests[0]));
  // The file name can be worked out from the pair and the request id alone, which is what
  // published_request() relies on further down.
  EXPECT_EQ(requests.begin()->first,
            link::tuple_digest(core::kApprovalRequestSchema, approval_pair().pair_id,
                               issued_now.requests[0].request_id) +
                ".json");
  EXPECT_EQ(phone_reads(snapshots.begin()->second),
            core::approval_snapshot_payload(issued_now.snapshots[0]));

  // Two seconds pass between the passes. If the second pass took fresh times into the payload, the
  // bytes or the row counts would change here.
  at(T + 2);
  ASSERT_EQ(pass(s), "ok");
  EXPECT_EQ(files(RecordKind::RepositoryApprovalRequests), requests);
  EXPECT_EQ(files(RecordKind::RepositoryApprovalSnapshots), snapshots);
  EXPECT_EQ(rows("issued_requests") + "/" + rows("issued_snapshots"), rows_before);
}

TEST_F(ApprovalCourierTest, WithoutIdentityOrStoreThePassFailsAndReadsNoIntents) {
  const auto snap = snapshot();
  // A valid revoke is already waiting in the store. A pass that got as far as reading intents
  // would leave a row in owner_messages, and that is what gives the count of 0 below its meaning.
  phone_writes({record_of(phone_grant_intent(snap, "revoke", 'a'))});

  auto s = services();
  s.load_mac_link_identity = []() -> Result<link::ApprovalIdentity> {
    return err(std::string("Link an iPhone or iPad first"));
  };
  EXPECT_EQ(pass(s), "Link an iPhone or iPad first");
  s = services();
  // Here the identity loads but the list of stores is empty, so the pass fails one step later and
  // with a different error.
  s.open_account_store = [] { return std::vector<std::shared_ptr<const link::LinkStore>>{}; };
  EXPECT_EQ(pass(s), "no courier store is available");
  EXPECT_EQ(rows("owner_messages"), "0");
  EXPECT_TRUE(files(RecordKind::RepositoryApprovalSnapshots).empty());
}

// Reading the accepted links is needed for publishing but not for the owner's intents. The pass
// therefore reports success, publishes no snapshot, and still carries out the revoke.
TEST_F(ApprovalCourierTest, UnreadableLinksStillApplyIntents) {
  const auto snap = snapshot();
  phone_writes({record_of(phone_grant_intent(snap, "revoke", 'a'))});
  auto s = services();
  s.load_accepted_links = []() -> Result<std::vector<core::AcceptedPair>> {
    return err(std::string("links unreadable"));
  };
  // Set before the capture starts, because the line looked for below is at DEBUG and its fields
  // are read as JSON.
  test::log_everything_as_json();
  test::StderrCapture capture;
  EXPECT_EQ(pass(s), "ok");
  const auto lines = test::log_lines(capture.text());
  EXPECT_TRUE(files(RecordKind::RepositoryApprovalSnapshots).empty());
  EXPECT_EQ(current_grant().state, "revoked");
  // The result text names the epoch after the change: applying the revoke raised the grant to 2.
  EXPECT_NE(result_of(intent_id('a')).find("revoke applied at grant epoch 2"), std::string::npos);
  bool logged = false;
  for (const auto& l : lines) {
    logged = logged || (l.level == "DEBUG" && l.message == "repository paired projections unavailable" &&
                        l.fields.find("error")->as_string() == "links unreadable");
  }
  EXPECT_TRUE(logged);
}

// Two pairs fail for different reasons in one pass. Each one costs only its own log line, the pass
// still ends well, and nothing is issued for either.
TEST_F(ApprovalCourierTest, APairWithoutStoreOrToolsIsLeftOutWithItsLine) {
  auto s = services();
  auto stranger = (*links_)[0];
  stranger.pair_id = "pair-elsewhere";
  // Inserting at the front moves the fixture's own pair to index 1, which is why the next change
  // addresses that index. The services were built before this and still see it, since they read
  // the list at each pass.
  links_->insert(links_->begin(), stranger);
  (*links_)[1].capabilities = {"missions"};
  test::log_everything_as_json();
  test::StderrCapture capture;
  EXPECT_EQ(pass(s), "ok");
  const auto lines = test::log_lines(capture.text());
  std::vector<std::string> seen;
  for (const auto& l : lines) {
    if (l.message == "repository pair has no residence store") {
      seen.push_back(l.message + ":" + l.fields.find("pair_id")->as_string());
    } else if (l.message == "repository pair projection unavailable") {
      seen.push_back(l.message + ":" + l.fields.find("error")->as_string());
    }
  }
  // The comparison is exact and ordered: one line for each pair, in the order of the links, and
  // the stranger did not keep the second pair from being looked at.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "repository pair has no residence store:pair-elsewhere",
                      "repository pair projection unavailable:recipient has no currently eligible "
                      "repository tool grant"}));
  EXPECT_TRUE(files(RecordKind::RepositoryApprovalSnapshots).empty());
  EXPECT_EQ(rows("issued_snapshots"), "0");
}

// A record's id and revision stand for one payload. The same payload may be published again, a
// different one under the same revision is refused, and only a higher revision may replace what is
// there.
TEST_F(ApprovalCourierTest, ChangedPayloadUnderTheSameRevisionIsNeverWritten) {
  const auto run = test_run("k1");
  auto r = issued();
  ASSERT_EQ(r.requests.size(), 1u);
  const auto identity = approval_pair().mac_identity();
  ASSERT_TRUE(publish_approval_record(*link_store_, r.requests[0], identity, T).ok());
  const auto before = files(RecordKind::RepositoryApprovalRequests);
  auto changed = r.requests[0];
  // One second less is enough to change the payload while the request id, and so the file, stays
  // the same.
  changed.expires_at -= 1;
  // Tried twice, so that a first refusal which had overwritten the reference copy would show
  // itself by letting the second attempt through.
  for (int i = 0; i < 2; ++i) {
    auto again = publish_approval_record(*link_store_, changed, identity, T + 1);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "same publication ID/revision has changed payload");
  }
  EXPECT_EQ(files(RecordKind::RepositoryApprovalRequests), before);
  // The original payload is still accepted after the refusals, even at a later time, so they did
  // not harm the published record.
  EXPECT_TRUE(publish_approval_record(*link_store_, r.requests[0], identity, T + 1).ok());

  // A newer revision of a snapshot replaces the older generation under the same file.
  auto snap = r.snapshots.at(0);
  ASSERT_TRUE(publish_approval_record(*link_store_, snap, identity, T).ok());
  // The revision goes up together with the content. With the new name alone this would be the
  // refused case above.
  snap.revision += 1;
  snap.repository_name = "renamed";
  ASSERT_TRUE(publish_approval_record(*link_store_, snap, identity, T).ok());
  const auto snapshots = files(RecordKind::RepositoryApprovalSnapshots);
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(phone_reads(snapshots.begin()->second), core::approval_snapshot_payload(snap));
}

TEST_F(ApprovalCourierTest, AWedgedSnapshotMovesTheSlotAndTheNextPassWritesANewFile) {
  // The snapshot id is derived from a slot number, so moving the slot gives the next snapshot a
  // new id and with it a new file. The steps are: publish under slot 0, find the file stuck and
  // move to slot 1, then publish under slot 1.
  const auto s = services();
  ASSERT_EQ(pass(s), "ok");
  auto snapshots = files(RecordKind::RepositoryApprovalSnapshots);
  ASSERT_EQ(snapshots.size(), 1u);
  const fs::path wedged = link_store_->root_dir() / "repository-approval-snapshots" /
                          snapshots.begin()->first;
  wedge(wedged);
  // The id is worked out here for slot 0, so that the stale call at the end can name the snapshot
  // that was replaced.
  const std::string old_id = snapshot_id_for_slot(grant_.grant_id, approval_pair().pair_id, 3, 0);

  ASSERT_EQ(pass(s), "ok");
  EXPECT_EQ(slot(), "1");
  EXPECT_FALSE(fs::exists(wedged));  // the store removed the stuck copy
  ASSERT_EQ(pass(s), "ok");
  // The new file is not reported as stuck, so a further pass leaves the slot at 1 and does not
  // keep counting up.
  EXPECT_EQ(slot(), "1");
  snapshots = files(RecordKind::RepositoryApprovalSnapshots);
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_NE(snapshots.begin()->first, wedged.filename().string());
  EXPECT_NE(phone_reads(snapshots.begin()->second).find(
                snapshot_id_for_slot(grant_.grant_id, approval_pair().pair_id, 3, 1)),
            std::string::npos);

  // A second stuck check of the old snapshot once the slot has moved changes nothing.
  core::RepositoryApprovalSnapshot stale;
  // Only the fields that make up the slot key and the slot's id are filled in.
  stale.snapshot_id = old_id;
  stale.grant_id = grant_.grant_id;
  stale.recipient_pair_id = approval_pair().pair_id;
  stale.recipient_generation = 3;
  // The id belongs to slot 0 while the stored slot is 1. Rotation goes ahead only when the
  // snapshot is the current slot's own, so this call succeeds and does nothing; otherwise two late
  // reports on one file would skip a slot.
  EXPECT_TRUE(rotate_snapshot_slot(*store_, stale).ok());
  EXPECT_EQ(slot(), "1");
}

// A stuck request is removed by the store and written again only after its 8-second window.
TEST_F(ApprovalCourierTest, AStuckRequestIsRewrittenAfterTheStoresWindow) {
  // A request keeps its id, as it has no slot to move, so the new copy has to go to the same path
  // as the removed one.
  test_run("k1");
  const auto s = services();
  ASSERT_EQ(pass(s), "ok");
  const auto first = files(RecordKind::RepositoryApprovalRequests);
  ASSERT_EQ(first.size(), 1u);
  const fs::path file =
      link_store_->root_dir() / "repository-approval-requests" / first.begin()->first;
  wedge(file);
  ASSERT_EQ(pass(s), "ok");
  EXPECT_FALSE(fs::exists(file));
  // Tests both sides of the window: 7 seconds after the removal the file is still held back, and
  // one more second makes 8 and lets it be written. Only the store's clock moves, so the change
  // cannot come from the courier's time.
  store_clock_->advance(std::chrono::seconds(7));
  ASSERT_EQ(pass(s), "ok");
  EXPECT_FALSE(fs::exists(file));
  store_clock_->advance(std::chrono::seconds(1));
  ASSERT_EQ(pass(s), "ok");
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(phone_reads(test::read_file(file)), core::approval_request_payload(issued().requests[0]));
}

TEST_F(ApprovalCourierTest, SlotRotationFromGarbageAndAtTheLargestValue) {
  const std::string key = snapshot_slot_key(grant_.grant_id, approval_pair().pair_id, 3);
  core::RepositoryApprovalSnapshot s;
  s.grant_id = grant_.grant_id;
  s.recipient_pair_id = approval_pair().pair_id;
  s.recipient_generation = 3;
  // The stored value "many" is no number and is read as slot 0. The snapshot therefore carries the
  // id for slot 0, which matches, and the rotation writes 1.
  s.snapshot_id = snapshot_id_for_slot(s.grant_id, s.recipient_pair_id, 3, 0);
  sql("INSERT INTO authority_settings(key,value) VALUES('" + key + "','many')");
  ASSERT_TRUE(rotate_snapshot_slot(*store_, s).ok());
  EXPECT_EQ(slot(), "1");

  const uint64_t max = std::numeric_limits<uint64_t>::max();
  sql("UPDATE authority_settings SET value='" + std::to_string(max) + "'");
  // The id has to match the stored slot here too, or the call would stop as stale and never reach
  // the limit.
  s.snapshot_id = snapshot_id_for_slot(s.grant_id, s.recipient_pair_id, 3, max);
  ASSERT_TRUE(rotate_snapshot_slot(*store_, s).ok());
  // Adding one to 18446744073709551615 would wrap to 0 and bring old snapshot ids back into use.
  // The slot stays at the largest value and the call still succeeds.
  EXPECT_EQ(slot(), std::to_string(max));
}

// Each case takes a snapshot that passes, changes one thing and expects the exact error, so the
// table also shows which check answers for which field.
TEST_F(ApprovalCourierTest, SnapshotChecksBeforePublication) {
  const auto& p = approval_pair();
  const auto base = snapshot();
  struct Case {
    const char* name;
    std::function<void(core::RepositoryApprovalSnapshot&)> change;
    const char* error;
  };
  // A valid action to fill the lists with, so that the cases about counts fail for the count and
  // not for the content of an action.
  const core::RepositoryActionStatus action{"a", "h", "running", "t11 running"};
  // The two size limits are tested on both sides: 128 actions pass and 129 fail, and a detail of
  // 4096 bytes passes while 4097 fails. A fifth tool breaks the binding, whereas a bad value on a
  // known tool is reported as an unknown mode.
  const Case cases[] = {
      {"as issued", [](auto&) {}, "ok"},
      {"129 actions", [&](auto& s) { s.actions.assign(129, action); }, "snapshot binding mismatch"},
      {"128 actions", [&](auto& s) { s.actions.assign(128, action); }, "ok"},
      {"4097-byte detail",
       [&](auto& s) { s.actions.assign(1, action); s.actions[0].detail.assign(4097, 'x'); },
       "invalid action status"},
      {"4096-byte detail",
       [&](auto& s) { s.actions.assign(1, action); s.actions[0].detail.assign(4096, 'x'); }, "ok"},
      {"unknown status", [&](auto& s) { s.actions.assign(1, action); s.actions[0].status = "done"; },
       "invalid action status"},
      {"revision 0", [](auto& s) { s.revision = 0; }, "snapshot binding mismatch"},
      {"other generation", [](auto& s) { s.recipient_generation = 4; }, "snapshot binding mismatch"},
      {"five modes", [](auto& s) { s.tool_modes["t12"] = "disabled"; }, "snapshot binding mismatch"},
      {"unknown mode", [](auto& s) { s.tool_modes["t8"] = "sometimes"; }, "unknown tool/mode"},
      {"intent status", [](auto& s) { s.grant_intents.push_back({"i", "pending", ""}); },
       "invalid grant intent status"},
      {"lives 601 s", [](auto& s) { s.expires_at = s.created_at + 601; },
       "expired or invalid lifetime"},
  };
  for (const Case& c : cases) {
    // Each case works on its own copy, so that changes do not add up from one case to the next.
    auto s = base;
    c.change(s);
    auto r = check_snapshot_for_publication(s, p.records.link, T);
    EXPECT_EQ(r.ok() ? "ok" : r.error(), std::string(c.error)) << c.name;
  }
}

// A stale or mismatching decision read before a valid one no longer blocks it.
TEST_F(ApprovalCourierTest, AMismatchingDecisionNoLongerBlocksAValidOne) {
  const auto run = test_run("k1");
  const auto s = services();
  ASSERT_EQ(pass(s), "ok");
  auto r = issued();
  ASSERT_EQ(r.requests.size(), 1u);
  // Nonces chosen so that the mismatching decision's file is listed (and read) first.
  core::RepositoryApprovalDecision stale, valid;
  // The names are digests, so their order cannot be chosen directly and is found by trying pairs
  // of nonces. For two digits with different digests, one of the two orders fits, so the search
  // ends by a=1, b=0 at the latest.
  for (char a : std::string("0123456789abcdef")) {
    for (char b : std::string("0123456789abcdef")) {
      stale = phone_decision(r.requests[0], "approve", hex_nonce(a));
      // The grant is not at epoch 7, so this decision cannot match. The epoch is not part of the
      // file name, so setting it does not disturb the order being searched for.
      stale.grant_epoch = 7;
      valid = phone_decision(r.requests[0], "approve", hex_nonce(b));
      // The two digits have to differ, because a shared nonce would get both decisions left out as
      // duplicates and test something else. The goto leaves both loops with the pair just found.
      if (a != b && record_of(stale).record_id < record_of(valid).record_id) goto chosen;
    }
  }
chosen:
  // Also stops the test if the loops ran out without finding an order.
  ASSERT_LT(record_of(stale).record_id, record_of(valid).record_id);
  // Both files are there before the pass, so it meets the mismatching one first and has to carry
  // on to the valid one.
  phone_writes({record_of(stale), record_of(valid)});

  test::log_everything_as_json();
  test::StderrCapture capture;
  at(T + 1);
  ASSERT_EQ(pass(s), "ok");
  const auto lines = test::log_lines(capture.text());
  EXPECT_EQ(state_of(run.action_id), "approved");
  // The action was started exactly once, by the valid decision.
  EXPECT_EQ(*started_, std::vector<std::string>{run.action_id});
  bool logged = false;
  for (const auto& l : lines) {
    if (l.message != "repository request decisions unavailable") continue;
    logged = l.level == "DEBUG" && l.fields.find("decision_id") != nullptr &&
             l.fields.find("error")->as_string() ==
                 "decision does not match current exact request/epoch";
  }
  EXPECT_TRUE(logged);
}

TEST_F(ApprovalCourierTest, TheThreadStopsWithinAWaitOfTheFlag) {
  auto s = services();
  // Atomic because the lambda counts on the courier thread while the test thread polls.
  std::atomic<int> passes{0};
  // Failing at the first step keeps each pass short and gives it a log line that can be counted.
  s.load_mac_link_identity = [&passes]() -> Result<link::ApprovalIdentity> {
    ++passes;
    return err(std::string("Link an iPhone or iPad first"));
  };
  test::log_everything_as_json();
  test::StderrCapture capture;
  std::atomic<bool> stop{false};
  auto loop = approval_courier(s);
  std::thread courier([&] { loop(stop); });
  // The flag is raised once the first pass has begun (a loaded machine may start the thread
  // late), so the thread is in that pass or in the wait after it.
  for (int i = 0; i < 6000 && passes.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop = true;
  // The thread uses loop, stop and passes by reference, so it has to end before they go out of
  // scope. Joining also ensures that its log lines are complete before they are read.
  courier.join();
  const auto lines = test::log_lines(capture.text());
  size_t not_ready = 0;
  for (const auto& l : lines) {
    if (l.message == "repository approval courier not ready") {
      ++not_ready;
      EXPECT_EQ(l.fields.find("error")->as_string(), "Link an iPhone or iPad first");
    }
  }
  // Exactly one line means that the flag ended the wait after the first pass, with no second pass
  // begun.
  EXPECT_EQ(not_ready, 1u);
}

// ---------------------------------------------------------------- end to end

// The phone's side of the whole flow: it reads what the courier published and answers.
class ApprovalFlowTest : public ApprovalCourierTest {
 protected:
  ApprovalCourierServices executing() {
    auto s = services();
    // Replaces the noting runner with the one that really executes, so an approved action changes
    // the repository.
    s.execution = executing_action_runner(execution_);
    return s;
  }

  // A diff_apply of a.txt waiting for the owner, after a real review of the change.
  core::RepositoryAction pending_apply(const std::string& content, const std::string& key) {
    // An apply takes its review id, path and patch from a finished review, so the review is
    // prepared and executed first. It is run directly and not through the courier, and it accounts
    // for one of the execution claims counted later.
    const core::RepositoryAction review = prepare(
        core::RepoTool::DiffGen,
        test::object({{"file_path", "a.txt"}, {"description", "edit"}, {"proposed_content", content}}),
        "review-" + key);
    auto reviewed = claim_and_execute_action(store_, review.action_id, execution_);
    EXPECT_TRUE(reviewed.ok()) << (reviewed.ok() ? "" : reviewed.error());
    // A reference into review, which stays alive until the function returns.
    const json::Value& n = review.normalized_arguments;
    auto apply = prepare(core::RepoTool::DiffApply,
                         test::object({{"review_id", *n.find("review_id")},
                                       {"file_path", *n.find("file_path")},
                                       {"patch", *n.find("patch")}}),
                         key);
    // Shows that the finished review did not authorize the apply: it still waits for the owner.
    EXPECT_EQ(apply.state, "pending");
    return apply;
  }

  // The request the phone reads for the action, as published.
  core::RepositoryApprovalRequest published_request(const std::string& action_id) {
    // The action id serves as the request id, so the file name can be computed without searching
    // the folder.
    const std::string file = link::tuple_digest(core::kApprovalRequestSchema,
                                                approval_pair().pair_id, action_id) +
                             ".json";
    const auto published = files(RecordKind::RepositoryApprovalRequests);
    EXPECT_EQ(published.count(file), 1u);
    // An empty request is returned rather than calling at() on an absent key, which would throw.
    // The EXPECT above has already marked the test as failed.
    if (published.count(file) == 0) return {};
    auto request = core::parse_approval_request(phone_reads(published.at(file)));
    EXPECT_TRUE(request.ok()) << (request.ok() ? "" : request.error());
    return request.ok() ? *request : core::RepositoryApprovalRequest{};
  }

  // The newest snapshot the phone reads.
  core::RepositoryApprovalSnapshot published_snapshot() {
    const auto published = files(RecordKind::RepositoryApprovalSnapshots);
    // A newer revision replaces the older under the same file, so there should be exactly one.
    // With more than one, the first by name would not have to be the newest.
    EXPECT_EQ(published.size(), 1u);
    if (published.empty()) return {};
    auto snapshot = core::parse_approval_snapshot(phone_reads(published.begin()->second));
    EXPECT_TRUE(snapshot.ok()) << (snapshot.ok() ? "" : snapshot.error());
    return snapshot.ok() ? *snapshot : core::RepositoryApprovalSnapshot{};
  }

  std::string shown(const core::RepositoryApprovalSnapshot& s, const std::string& action_id) {
    // Returns the text the phone would show, such as "t10 succeeded". "absent" tells an action
    // that is not listed apart from one with an empty detail.
    for (const auto& a : s.actions) {
      if (a.request_id == action_id) return a.detail;
    }
    return "absent";
  }

  void wait_for_state(const std::string& action_id, const std::string& state) {
    // An approved action may finish after the pass that started it has returned, so the state is
    // polled for at most 600 times 50 ms, or 30 seconds. The assertion ends only this helper, not
    // the calling test.
    for (int i = 0; i < 600 && state_of(action_id) != state; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(state_of(action_id), state);
  }
};

TEST_F(ApprovalFlowTest, ThePhonesApprovalAppliesTheDiffOnceWithAReceipt) {
  const auto apply = pending_apply("two\n", "k1");
  const auto s = executing();
  ASSERT_EQ(pass(s), "ok");
  const auto request = published_request(apply.action_id);
  EXPECT_EQ(request.tool, "t10");
  // The action's stored state is "pending", and the snapshot words it for the phone as
  // "awaiting_owner".
  EXPECT_EQ(shown(published_snapshot(), apply.action_id), "t10 awaiting_owner");

  phone_writes({record_of(phone_decision(request, "approve", hex_nonce('7')))});
  at(T + 1);
  ASSERT_EQ(pass(s), "ok");
  wait_for_state(apply.action_id, "succeeded");
  // The file held "one" before, so this is the effect of the apply itself and not only of its
  // state.
  EXPECT_EQ(test::read_file(repo_.root() / "a.txt"), "two\n");
  EXPECT_EQ(receipts_of(apply.action_id), 1u);
  EXPECT_EQ(cli("SELECT decision FROM owner_decisions WHERE action_id='" + apply.action_id + "'"),
            "approve");

  at(T + 2);
  // The snapshot is built during a pass, so the outcome reaches the phone only with the pass after
  // the one that started the work.
  ASSERT_EQ(pass(s), "ok");
  EXPECT_EQ(shown(published_snapshot(), apply.action_id), "t10 succeeded");
  at(T + 3);
  ASSERT_EQ(pass(s), "ok");  // the decision file is read again: nothing runs twice
  EXPECT_EQ(receipts_of(apply.action_id), 1u);
  EXPECT_EQ(cli("SELECT count(*) FROM execution_claims"), "2");  // the review and the apply
}

TEST_F(ApprovalFlowTest, ADeclineNeverRunsAndACancelCancels) {
  const auto declined = pending_apply("three\n", "k1");
  const auto cancelled = test_run("k2");
  const auto s = executing();
  ASSERT_EQ(pass(s), "ok");
  // Both answers are in the store before the pass, so one pass has to settle two actions with two
  // different outcomes.
  phone_writes({record_of(phone_decision(published_request(declined.action_id), "decline",
                                         hex_nonce('1'))),
                record_of(phone_decision(published_request(cancelled.action_id), "cancel",
                                         hex_nonce('2')))});
  at(T + 1);
  ASSERT_EQ(pass(s), "ok");
  EXPECT_EQ(state_of(declined.action_id), "declined");
  EXPECT_EQ(state_of(cancelled.action_id), "cancelled");
  at(T + 2);
  ASSERT_EQ(pass(s), "ok");
  const auto snapshot = published_snapshot();
  EXPECT_EQ(shown(snapshot, declined.action_id), "t10 declined");
  EXPECT_EQ(shown(snapshot, cancelled.action_id), "t11 cancelled");
  // No receipt, an unchanged file and no sandbox start together show that neither action ran at
  // all, whatever its state says.
  EXPECT_EQ(receipts_of(declined.action_id), 0u);
  EXPECT_EQ(test::read_file(repo_.root() / "a.txt"), "one\n");
  EXPECT_EQ(sandbox_starts(), 0u);
}

TEST_F(ApprovalFlowTest, ModeAndRevokeIntentsRaiseTheEpochAndShowApplied) {
  const auto waiting = test_run("k1");
  const auto s = executing();
  ASSERT_EQ(pass(s), "ok");
  const auto seen = published_snapshot();
  auto modes = phone_grant_intent(seen, "set_modes", 'a');
  // A mode change has to name all four tools, also those that stay the same; three tools are
  // refused in a later test.
  modes.tool_modes = {{"t8", "ask_each_time"}, {"t9", "ask_each_time"},
                      {"t10", "disabled"}, {"t11", "ask_each_time"}};
  phone_writes({record_of(modes)});
  at(T + 1);
  ASSERT_EQ(pass(s), "ok");
  EXPECT_EQ(current_grant().epoch, 2u);
  // The waiting action uses t11, whose mode allows asking, and it is revoked all the same. It was
  // prepared under the earlier epoch, and raising the epoch to 2 ends what was still waiting under
  // the old one.
  EXPECT_EQ(state_of(waiting.action_id), "revoked");
  at(T + 2);
  ASSERT_EQ(pass(s), "ok");
  auto after = published_snapshot();
  EXPECT_EQ(after.grant_epoch, 2u);
  EXPECT_EQ(after.tool_modes.at("t10"), "disabled");
  ASSERT_EQ(after.grant_intents.size(), 1u);
  EXPECT_EQ(after.grant_intents[0].status, "applied");
  EXPECT_EQ(after.grant_intents[0].detail, "set_modes applied at grant epoch 2");
  EXPECT_EQ(shown(after, waiting.action_id), "t11 revoked");

  // The same file on a later pass changes nothing; a revoke from the new snapshot applies.
  phone_writes({record_of(phone_grant_intent(after, "revoke", 'b'))});
  at(T + 3);
  ASSERT_EQ(pass(s), "ok");
  EXPECT_EQ(current_grant().epoch, 3u);
  EXPECT_EQ(current_grant().state, "revoked");
  at(T + 4);
  ASSERT_EQ(pass(s), "ok");
  // A revoked grant still gets a snapshot, otherwise the phone would not learn that its revoke was
  // applied.
  after = published_snapshot();
  ASSERT_EQ(after.grant_intents.size(), 2u);
  EXPECT_EQ(after.grant_intents[0].detail, "revoke applied at grant epoch 3");
  // One row for each of the two intents: reading the first file again did not add a third.
  EXPECT_EQ(rows("owner_messages"), "2");
}

TEST_F(ApprovalFlowTest, CancellationIntentsOfAReadyAndARunningAction) {
  const auto ready = read_action("read");
  const auto running = test_run("run");
  // The state is set in the database directly, so there is no worker that could finish the action
  // or react to the cancellation during the test.
  sql("UPDATE prepared_actions SET state='running' WHERE id='" + running.action_id + "'");
  const auto s = executing();
  ASSERT_EQ(pass(s), "ok");
  const auto seen = published_snapshot();
  // The id is made again with the cancellation schema after the nonce is set, as intent_id() would
  // use the grant intent schema.
  auto cancel = [&](const core::RepositoryAction& action, char digit) {
    auto c = cancellation(seen, action, "");
    c.nonce = hex_nonce(digit);
    c.intent_id =
        link::tuple_digest(core::kCancellationIntentSchema, approval_pair().pair_id, c.nonce);
    return c;
  };
  const auto first = cancel(ready, 'c');
  const auto second = cancel(running, 'd');
  phone_writes({record_of(first), record_of(second)});
  at(T + 1);
  ASSERT_EQ(pass(s), "ok");
  EXPECT_EQ(state_of(ready.action_id), "cancelled");
  // A ready action has not begun and is cancelled outright. A running one only gets its
  // cancel_requested flag set and keeps its state, and the stored result says "running" and not
  // "cancelled".
  EXPECT_EQ(state_of(running.action_id), "running");
  EXPECT_EQ(cli("SELECT cancel_requested FROM prepared_actions WHERE id='" + running.action_id + "'"),
            "1");
  EXPECT_NE(result_of(first.intent_id).find("\"cancelled\":true"), std::string::npos);
  EXPECT_NE(result_of(second.intent_id).find("\"state\":\"running\""), std::string::npos);
  at(T + 2);
  ASSERT_EQ(pass(s), "ok");
  EXPECT_EQ(shown(published_snapshot(), ready.action_id), "t8 cancelled");
  EXPECT_EQ(rows("owner_messages"), "2");
}

// Two decision files sharing a nonce (one answering a request that does not exist) are left
// out, each named once in the pass although the store is read for each of two requests, and a
// valid decline written beside them still settles the action.
TEST_F(ApprovalFlowTest, DecisionsSharingANonceAreLeftOutAndTheOthersStillSettle) {
  const auto run = test_run("k1");
  // This second waiting request makes the pass read the decisions twice. Without it, a line
  // repeated for each request would go unnoticed.
  const auto waiting = test_run("k2");
  const auto s = services();
  ASSERT_EQ(pass(s), "ok");
  const auto request = published_request(run.action_id);
  auto elsewhere = request;
  elsewhere.request_id = "no-such-request";
  const auto approve = phone_decision(request, "approve", hex_nonce('1'));
  // Same nonce as the approval but another request id, so it gets a file of its own instead of
  // replacing the approval.
  const auto stray = phone_decision(elsewhere, "approve", hex_nonce('1'));
  const auto decline = phone_decision(request, "decline", hex_nonce('2'));
  phone_writes({record_of(approve), record_of(stray), record_of(decline)});

  test::log_everything_as_json();
  test::StderrCapture capture;
  at(T + 1);
  ASSERT_EQ(pass(s), "ok");
  // The approval is left out with its duplicate, so the decline with nonce 2 is the only answer
  // left and settles the action.
  EXPECT_EQ(state_of(run.action_id), "declined");
  EXPECT_EQ(state_of(waiting.action_id), "pending");
  EXPECT_TRUE(started_->empty());
  std::map<std::string, int> named;
  for (const auto& l : test::log_lines(capture.text())) {
    const json::Value* id = l.fields.find("record_id");
    // Other lines can carry the same message without a record id; only those that name a file are
    // counted.
    if (l.message != "repository request decisions unavailable" || id == nullptr) continue;
    EXPECT_EQ(l.level, "DEBUG");
    EXPECT_EQ(l.fields.find("error")->as_string(), "duplicate decision nonce");
    ++named[id->as_string()];
  }
  EXPECT_EQ(named, (std::map<std::string, int>{{record_of(approve).record_id, 1},
                                               {record_of(stray).record_id, 1}}));
}

// A second grant whose row no longer verifies is passed over: the phone still gets the
// request and snapshot of the grant that does.
TEST_F(ApprovalFlowTest, ADamagedGrantDoesNotHideTheOthers) {
  test::GitRepository elsewhere({{"b.txt", "b\n"}});
  core::RepositoryGrant other = make_grant(elsewhere.root());
  other.grant_id = "0f0e0d0c-0b0a-4908-8706-050403020100";
  other.runner_identity = approval_pair().mac_id;
  // Both grants belong to the same pair, so the damaged one is met in the same round of publishing
  // as the good one.
  other.pairing_id = approval_pair().pair_id;
  store_grant(*store_, other);
  // The body is changed in the database behind the store's back, so what was written with it no
  // longer fits it.
  sql("UPDATE repository_grants SET body=replace(body,'python_unittest','other_plan') WHERE id='" +
      other.grant_id + "'");
  const auto run = test_run("k1");
  ASSERT_EQ(pass(services()), "ok");
  EXPECT_EQ(published_request(run.action_id).request_id, run.action_id);
  EXPECT_EQ(published_snapshot().grant_id, grant_.grant_id);
}

// The phone cancels a pending action (refused: only ready or running ones can be cancelled),
// then approves it. The refused intent, read again within its lifetime once the action runs,
// stays refused, and its refusal reaches the phone in the snapshot.
TEST_F(ApprovalFlowTest, ARefusedCancellationNeverCancelsTheActionLater) {
  const auto run = test_run("k1");
  const auto s = services();
  ASSERT_EQ(pass(s), "ok");
  const auto seen = published_snapshot();
  auto c = cancellation(seen, run, "");
  c.nonce = hex_nonce('c');
  c.intent_id = link::tuple_digest(core::kCancellationIntentSchema, approval_pair().pair_id, c.nonce);
  phone_writes({record_of(c)});
  at(T + 1);
  ASSERT_EQ(pass(s), "ok");
  // The refusal leaves the action pending, so it can still be approved.
  EXPECT_EQ(state_of(run.action_id), "pending");

  phone_writes({record_of(phone_decision(published_request(run.action_id), "approve",
                                         hex_nonce('a')))});
  at(T + 2);
  ASSERT_EQ(pass(s), "ok");
  EXPECT_EQ(*started_, std::vector<std::string>{run.action_id});
  // The noting runner executes nothing, so the state is moved on by hand. The action is now of the
  // kind that a cancellation may stop, which is the moment when reading the old intent anew could
  // do harm.
  sql("UPDATE prepared_actions SET state='running' WHERE id='" + run.action_id + "'");
  at(T + 3);
  ASSERT_EQ(pass(s), "ok");
  EXPECT_EQ(state_of(run.action_id), "running");
  // The flag shows what the state alone would not: a cancellation accepted now would leave the
  // state at "running" and set this to 1.
  EXPECT_EQ(cli("SELECT cancel_requested FROM prepared_actions WHERE id='" + run.action_id + "'"),
            "0");
  at(T + 4);
  ASSERT_EQ(pass(s), "ok");
  const auto after = published_snapshot();
  // Cancellation outcomes travel in the same list as those of grant intents.
  ASSERT_EQ(after.grant_intents.size(), 1u);
  EXPECT_EQ(after.grant_intents[0].intent_id, c.intent_id);
  EXPECT_EQ(after.grant_intents[0].status, "rejected");
  EXPECT_EQ(after.grant_intents[0].detail,
            "action is already terminal or not authorized; cancellation does not undo writes");
}

// Intents whose envelope verifies but whose content the authority refuses: each gets its
// stored status with the reason, and the grant stays as it was.
TEST_F(ApprovalFlowTest, RefusedIntentsAreStoredWithTheirReason) {
  const auto s = services();
  ASSERT_EQ(pass(s), "ok");
  const auto seen = published_snapshot();
  // Kept to show at the end that none of the refused intents raised the epoch.
  const uint64_t epoch = current_grant().epoch;
  struct Case {
    std::string name;
    std::function<void(core::RepositoryGrantIntent&)> change;
    std::string status, detail;
  };
  // Each case starts as a valid set_modes and breaks one rule. The expired one moves its start
  // back 80 seconds and lives 60, so it ends 20 seconds before the original start while staying
  // under the 90-second limit; it is stored as "expired" and the others as "rejected".
  const std::vector<Case> cases = {
      {"set_modes with three tools", [](auto& g) { g.tool_modes.erase("t11"); }, "rejected",
       "complete mode map required"},
      {"revoke with modes", [](auto& g) { g.operation = "revoke"; }, "rejected",
       "revoke cannot set modes"},
      {"unknown operation", [](auto& g) { g.operation = "rename"; }, "rejected",
       "unsupported grant intent operation"},
      {"a lifetime of 91 s", [](auto& g) { g.expires_at = g.created_at + 91; }, "rejected",
       "grant intent lifetime is longer than 90 seconds"},
      {"a mode outside the three", [](auto& g) { g.tool_modes["t9"] = "always"; }, "rejected",
       "grant intent tool_modes.t9 is not a tool mode; allowed modes: disabled, "
       "allow_in_repository, ask_each_time"},
      {"expired", [](auto& g) { g.created_at -= 80; g.expires_at = g.created_at + 60; },
       "expired", "grant intent expired"},
      {"unknown grant", [](auto& g) { g.grant_id = "no-such-grant"; }, "rejected",
       "no such repository grant exists on this Mac"},
  };
  std::vector<PhoneRecord> records;
  std::vector<std::string> ids;
  char digit = '2';  // a hex digit for each case, apart from the late cancellation's
  // Counting up from '2' reaches '9' after eight cases. The next character is no hex digit, so a
  // ninth case would need another way to choose its nonce.
  ASSERT_LE(cases.size(), 8u);
  for (const Case& c : cases) {
    // The id and nonce are fixed before the change and no case touches them, so each result can be
    // found by its id afterwards.
    auto g = phone_grant_intent(seen, "set_modes", digit++);
    c.change(g);
    records.push_back(record_of(g));
    ids.push_back(g.intent_id);
  }
  auto late = cancellation(seen, read_action("r"), "");
  late.nonce = hex_nonce('1');
  late.intent_id =
      link::tuple_digest(core::kCancellationIntentSchema, approval_pair().pair_id, late.nonce);
  // One second over 90. For a cancellation this is stored with the text for an expired intent, not
  // with a message about its lifetime as for a grant intent.
  late.expires_at = late.created_at + 91;
  records.push_back(record_of(late));
  phone_writes(records);
  at(T + 30);
  ASSERT_EQ(pass(s), "ok");
  for (size_t i = 0; i < cases.size(); ++i) {
    auto status = core::parse_grant_intent_status(result_of(ids[i]));
    ASSERT_TRUE(status.ok()) << cases[i].name << ": " << result_of(ids[i]);
    EXPECT_EQ(status->status, cases[i].status) << cases[i].name;
    EXPECT_EQ(status->detail, cases[i].detail) << cases[i].name;
  }
  auto refused = core::parse_grant_intent_status(result_of(late.intent_id));
  ASSERT_TRUE(refused.ok()) << result_of(late.intent_id);
  EXPECT_EQ(refused->status, "rejected");
  EXPECT_EQ(refused->detail, "cancellation intent expired");
  // Seven refused intents and one refused cancellation have left the grant's epoch where it was.
  EXPECT_EQ(current_grant().epoch, epoch);

  // The phone learns every outcome from its next snapshot, also that of the intent naming a
  // grant this Mac does not hold.
  at(T + 31);
  ASSERT_EQ(pass(s), "ok");
  const auto next = published_snapshot();
  for (size_t i = 0; i < cases.size(); ++i) {
    // Needed because the checks in the loop run only for a matching entry; without the flag an
    // intent that is not listed would pass unnoticed.
    bool listed = false;
    for (const auto& shown : next.grant_intents) {
      if (shown.intent_id != ids[i]) continue;
      listed = true;
      EXPECT_EQ(shown.status, cases[i].status) << cases[i].name;
      EXPECT_EQ(shown.detail, cases[i].detail) << cases[i].name;
    }
    EXPECT_TRUE(listed) << cases[i].name;
  }
}

// The same approval delivered twice in one pass is recorded once and starts one worker; the
// second is expected and logged at DEBUG.
TEST_F(ApprovalFlowTest, AnApprovalDeliveredTwiceStartsOneWorker) {
  const auto run = test_run("k1");
  const auto s = services();
  ASSERT_EQ(pass(s), "ok");
  const auto request = published_request(run.action_id);
  // The nonces differ, so these are two files and neither is left out as a duplicate. The second
  // has to be recognised by the action having been decided already.
  phone_writes({record_of(phone_decision(request, "approve", hex_nonce('1'))),
                record_of(phone_decision(request, "approve", hex_nonce('2')))});
  test::log_everything_as_json();
  test::StderrCapture capture;
  at(T + 1);
  ASSERT_EQ(pass(s), "ok");
  EXPECT_EQ(state_of(run.action_id), "approved");
  EXPECT_EQ(*started_, std::vector<std::string>{run.action_id});
  bool noted = false;
  for (const auto& l : test::log_lines(capture.text())) {
    // A repeated delivery is ordinary, so no line of this pass may be a warning.
    EXPECT_NE(l.level, "WARN") << l.message;
    noted |= l.message == "repository decision already applied" && l.level == "DEBUG";
  }
  EXPECT_TRUE(noted);
}

}  // namespace
}  // namespace kibo::runner
