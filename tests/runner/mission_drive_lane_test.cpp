// The Google Drive mission lane over the real Drive app-data store (an in-memory Drive folder
// behind it, with faults scripted per record), missions signed by the independent Node signer,
// cancel intents signed by a Node script with @noble/hashes, the real execution journal and
// resume files, and a stand-in model run that counts its calls.
#include "runner/couriers/mission_drive_lane.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "core/courier_health/courier_health.h"
#include "core/engine/outcome_derivation.h"
#include "core/mission/mission_journal.h"
#include "crypto/receipt.h"
#include "link/drive_app_data_store.h"
#include "runner/link/mac_link_pairs.h"
#include "runner/missions/mission_keys.h"
#include "runner/watch/watch_drive_lane.h"
#include "runner/watch/durable_execution.h"
#include "runner/watch/mission_resume.h"
#include "tests/runner/coding_support.h"
#include "tests/support/b3sum.h"
#include "tests/support/files.h"
#include "tests/support/log_lines.h"
#include "tests/support/memory_drive.h"
#include "tests/support/openssl_receipt.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/test_context.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;
using link::RecordKind;
using link::StoreError;
using testing::kPairId;
using testing::kPairKeyHex;
using testing::kOtherKeyHex;
using testing::kPhoneId;

// The real Drive store with faults scripted per operation and record, and a count of every
// call that reaches it.
class ScriptedStore final : public link::LinkStore {
 public:
  explicit ScriptedStore(std::shared_ptr<link::LinkStore> inner) : inner_(std::move(inner)) {}

  // The fault is keyed by record kind and id together, so a mission record and its result record,
  // which share one id, can fail independently. A read fault has no way to be cleared: it lasts as
  // long as the store does, unlike the write and list faults.
  void fail_read(RecordKind kind, const std::string& id, StoreError e) {
    std::lock_guard lock(mu_);
    read_fail_[{kind, id}] = std::move(e);
  }
  // An error sets the fault and nullopt lifts it, so a test can let Drive refuse a result for some
  // cycles and then accept it. Setting a fault again for the same kind and id replaces the earlier
  // one.
  void fail_write(RecordKind kind, const std::string& id, std::optional<StoreError> e) {
    std::lock_guard lock(mu_);
    if (e) {
      write_fail_[{kind, id}] = std::move(*e);
    } else {
      write_fail_.erase({kind, id});
    }
  }
  // This fault hits list_page for all record kinds, but not list, which goes straight to the inner
  // store after counting.
  void fail_list(std::optional<StoreError> e) {
    std::lock_guard lock(mu_);
    list_fail_ = std::move(e);
  }
  size_t calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Counts attempts, including reads answered with a scripted fault. Zero therefore means the lane
  // did not ask for the record at all, which is how tests prove that a foreign id was not
  // downloaded.
  size_t reads_of(RecordKind kind, const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = reads_.find({kind, id});
    return it == reads_.end() ? 0 : it->second;
  }
  std::vector<size_t> page_limits() const {
    std::lock_guard lock(mu_);
    return limits_;
  }

  Result<link::ListedIds, StoreError> list(RecordKind kind) const override {
    count();
    return inner_->list(kind);
  }
  // The call and its limit are recorded before the fault is looked at, so a refused page still
  // shows up in calls() and page_limits(). The lock is dropped before the inner store is called,
  // so a slow request does not block another thread's counters.
  Result<link::IdPage, StoreError> list_page(RecordKind kind, const std::optional<std::string>& cursor,
                                             size_t limit) const override {
    {
      std::lock_guard lock(mu_);
      ++calls_;
      limits_.push_back(limit);
      if (list_fail_) return Err(*list_fail_);
    }
    return inner_->list_page(kind, cursor, limit);
  }
  // Counting, fault lookup and the inner read happen in that order. A scripted error returns
  // without touching the real store, so the record behind it stays intact and a test can still see
  // it by reading the Drive store directly.
  link::RecordRead read(RecordKind kind, std::string_view id) const override {
    {
      std::lock_guard lock(mu_);
      ++calls_;
      ++reads_[{kind, std::string(id)}];
      if (auto it = read_fail_.find({kind, std::string(id)}); it != read_fail_.end()) {
        return Err(it->second);
      }
    }
    return inner_->read(kind, id);
  }
  // A scripted write fault returns before the inner store sees the bytes, so a refused write
  // leaves no partial or older record behind. Tests rely on this when they check that a result is
  // absent until the fault is lifted.
  Result<void, StoreError> write(RecordKind kind, std::string_view id, uint64_t generation,
                                 std::string_view bytes) const override {
    {
      std::lock_guard lock(mu_);
      ++calls_;
      if (auto it = write_fail_.find({kind, std::string(id)}); it != write_fail_.end()) {
        return Err(it->second);
      }
    }
    return inner_->write(kind, id, generation, bytes);
  }
  Result<void, StoreError> remove(RecordKind kind, std::string_view id) const override {
    count();
    return inner_->remove(kind, id);
  }
  Result<bool, StoreError> repair(RecordKind kind, std::string_view id) const override {
    count();
    return inner_->repair(kind, id);
  }

 private:
  void count() const {
    std::lock_guard lock(mu_);
    ++calls_;
  }
  std::shared_ptr<link::LinkStore> inner_;
  // The cancel watcher polls the store while a mission is still running, so two threads can be in
  // here at once; all the counters and fault tables below are touched under this mutex. It is
  // mutable, like the counters, because the LinkStore methods are const.
  mutable std::mutex mu_;
  mutable size_t calls_ = 0;
  mutable std::map<std::pair<RecordKind, std::string>, size_t> reads_;
  mutable std::vector<size_t> limits_;
  std::map<std::pair<RecordKind, std::string>, StoreError> read_fail_;
  std::map<std::pair<RecordKind, std::string>, StoreError> write_fail_;
  std::optional<StoreError> list_fail_;
};

// The two kinds of store failure lead to opposite decisions. A transient one says nothing about
// the record, so a cancel intent behind it is held and kept; invalid data condemns the record
// itself, so the intent is deleted as unreadable.
StoreError transient() { return StoreError::transient(std::nullopt, "Drive answered HTTP 503"); }
StoreError invalid_data() {
  return StoreError::io_error(link::StoreIoError::Kind::InvalidData, "mission record exceeds the bound");
}

// The lane accepts a mission only when its target_pairing_id equals the pair in the record, so the
// target must be set before signing. A caller that wants a mismatch changes the envelope
// afterwards.
core::MissionEnvelope addressed_to_lane(const std::string& id) {
  core::MissionEnvelope m = testing::research_mission(id);
  m.target_pairing_id = kPairId;
  m.origin_device = kPhoneId;
  return m;
}

// Assembles the record by hand instead of calling build_drive_mission_record, so the reader is
// tested against an independent layout. The pair argument changes only the outer pair_id:
// record_of(other, "pair-9") still carries a body addressed to pair-1.
std::string record_of(const core::MissionEnvelope& signed_mission, const std::string& pair = kPairId) {
  json::Object r;
  r.push_back("body", core::mission_envelope_value(signed_mission));
  r.push_back("generation", json::Value(1u));
  r.push_back("pair_id", json::Value(pair));
  r.push_back("schema", json::Value("vorn.mission_record/1"));
  return json::write(json::Value(std::move(r)));
}

// The phone's cancel record, signed by the Node script.
std::string node_cancel_record(const std::string& pair, const std::string& mission,
                               const std::string& key_hex) {
  const std::string peers = std::string(KIBO_SOURCE_DIR) + "/tests/peers";
  process::Command cmd;
  cmd.program = "node";
  cmd.args = {peers + "/cancel_intent_signer.mjs", pair, mission, key_hex};
  cmd.working_dir = peers;
  // Bounds a hanging script to 60 seconds. A script that fails marks the test failed through
  // EXPECT, since ASSERT cannot be used in a function returning a value, and the caller then gets
  // an empty string or whatever the script printed.
  cmd.timeout = std::chrono::seconds(60);
  auto ran = test::process_runner().run(cmd);
  EXPECT_TRUE(ran.ok() && ran->status.success()) << (ran.ok() ? ran->err.bytes : ran.error().message);
  return ran.ok() ? ran->out.bytes : std::string();
}

// The text must be valid hex for at most 32 bytes: the decoded value is used without a check and
// copied into a fixed array of 32. Fewer bytes would leave zeros at the end.
crypto::Bytes32 key_of_hex(const std::string& hex_text) {
  auto bytes = hex::decode(hex_text);
  crypto::Bytes32 k{};
  std::copy(bytes->begin(), bytes->end(), k.begin());
  return k;
}

// The pair keys of the device-link key store, as the watch loop supplies them.
class KeyStorePairKeys final : public PairKeySource {
 public:
  explicit KeyStorePairKeys(DeviceLinkKeyStore store) : store_(std::move(store)) {}
  Result<core::PairKeyMaterial, core::PairKeyError> pair_key_material(
      std::string_view pair_id) const override {
    return load_pair_key_material(store_, pair_id);
  }

 private:
  // A copy taken at construction, so assigning another store to the fixture's keys later does not
  // change what this source answers. Tests that use both set the keys first or leave them alone.
  DeviceLinkKeyStore store_;
};

// One owner's machine with its Drive folder, journal, held results and keys, kept across cycles.
// Member order matters, since each initializer uses the ones above it: the config folder comes
// from the context, the real store wraps the client, and the scripted store wraps the real one.
// The run lambda captures this, so a Lane must stay where it was built.
struct Lane {
  test::TestContext t;
  // The clock stands still, so two results built for the same mission and padding carry the same
  // time. The record bound test depends on that when it measures a record first and then lets the
  // lane build it again.
  time::ManualClock& clock = t.use_manual_clock(time::Timestamp{1'767'225'600, 0});
  fs::path config = t.config_dir();
  std::shared_ptr<test::MemoryDriveClient> client = std::make_shared<test::MemoryDriveClient>();
  std::shared_ptr<link::DriveAppDataStore> drive =
      std::make_shared<link::DriveAppDataStore>(client, link::DriveRetryPolicy{});
  // The lane goes through this wrapper, while the phone's side of the tests writes and reads
  // through drive. Scripted faults and call counts therefore concern the lane alone.
  std::shared_ptr<ScriptedStore> store = std::make_shared<ScriptedStore>(drive);
  // Lives outside the context because context() is built anew for each cycle, while a result that
  // could not be written has to survive until a later cycle delivers it.
  HeldDriveResults held;
  std::vector<std::string> accepted{kPairId};
  DeviceLinkKeyStore keys = testing::linked_store({testing::pair_material()});
  std::optional<core::PairKeyError> key_error;  // load_pair_key_material fails with this
  // Empty by default, and then the lane has no key with which to judge a cancel intent. Tests
  // about cancelling must set it before they build the context.
  std::shared_ptr<const PairKeySource> key_source;
  // Far longer than a test's mission takes, so the watcher normally does not get to look during a
  // run. A test that wants the watcher to see a cancel shortens it to 20 ms.
  std::chrono::milliseconds poll{15'000};
  // The stand-in model run.
  int runs = 0;
  size_t pad = 16;
  std::function<void(const core::MissionEnvelope&, const std::atomic<bool>&)> during_run;
  SignedMissionRun run;
  int beats = 0;

  Lane() {
    fs::create_directories(config);
    run = [this](const core::MissionEnvelope& m, const core::PairKeyMaterial& p,
                 const std::optional<fs::path>&, const DeviceLinkKeyStore&, const fs::path&,
                 DurableRunContext*, const std::atomic<bool>& cancel)
        -> Result<core::ResultEnvelope, core::MissionAuthorizationError> {
      if (auto gate = check_signed_mission_gate(p, m); !gate) return Err(gate.error());
      // As the engine does before each phase: a run whose token is already set asks no model.
      if (cancel.load()) return result_for(m.mission_id, pad);
      ++runs;
      // Called after the count and before the result is built, so a hook can write a cancel or
      // damage the journal in the middle of a run. The lane itself is blocked in execute
      // meanwhile.
      if (during_run) during_run(m, cancel);
      return result_for(m.mission_id, pad);
    };
  }

  // The text is n letters x, which JSON writes without escapes, so one more character makes the
  // result exactly one byte longer. The record bound test uses this to hit a size to the byte.
  core::ResultEnvelope result_for(const std::string& id, size_t n) const {
    return core::build_result_envelope(clock, id, "stub",
                                       json::Value(json::Object{{"text", std::string(n, 'x')}}),
                                       std::nullopt);
  }

  DriveLaneContext context() {
    DriveLaneContext c;
    c.courier_health_path = core::courier_health_path(config);
    c.config_dir = config;
    c.store = store;
    c.held_results = &held;
    // The list is read when the lane asks, not when the context is made, so a test may empty
    // accepted between cycles. It is a Result because the real list can fail to load, though this
    // one does not.
    c.accepted_pairs = [this]() -> Result<std::vector<std::string>> { return accepted; };
    c.pair_key_source = key_source;
    const fs::path resume = mission_resume_dir(config);
    // The resume folder is captured by value, so the callback does not depend on the Lane. The
    // spool file goes on each call, but the checkpoint goes only when the lane asks for it, as it
    // does for a cancelled mission that was held.
    c.remove_resume_files = [resume](std::string_view p, std::string_view m, bool checkpoint) {
      const std::string marker = runner_resume_marker(p, m);
      remove_spool_file(resume, marker);
      if (checkpoint) remove_checkpoint_file(resume, marker);
    };
    c.cancel_poll_interval = poll;
    return c;
  }

  DriveLaneRunner runner() {
    DriveLaneRunner r;
    r.load_pair_key_material =
        [this](std::string_view id) -> Result<core::PairKeyMaterial, core::PairKeyError> {
      if (key_error) return err(*key_error);
      return load_pair_key_material(keys, id);
    };
    r.execute = [this](const core::MissionEnvelope& m, const core::PairKeyMaterial& p,
                       std::string_view target, const std::atomic<bool>& cancel) {
      DurableLaneContext d;
      // The token belongs to the lane and is passed by address. Without it the run and the journal
      // would not learn of a cancel that the lane saw before or during the run.
      d.cancel = &cancel;
      // The journal entry records this transport. The test that cancels a held mission through the
      // journal passes the same value, so its entry matches the one this run made.
      d.transport = core::JournalTransport::XulCourier;
      DurableOutcome o = execute_mission_durably(t.context(), run, m, p, d, target, keys, config);
      return DriveMissionRun{std::move(o.result), std::move(o.failure), o.temporary};
    };
    r.beat_once = [this] { ++beats; };
    return r;
  }

  Result<std::vector<DriveLaneOutcome>> cycle() {
    return run_drive_mission_lane(t.context(), context(), runner());
  }

  // The phone writes a signed mission record; its record id.
  std::string phone_sends(const std::string& mission_id) {
    // Signs with the pair key and writes through drive, past the scripted store, so a scripted
    // write fault cannot stop the phone and the write is not counted as one of the lane's. The
    // record id is pair, dot, mission: \"pair-1.m-1\" for m-1.
    const core::MissionEnvelope signed_mission = testing::signed_by_node(addressed_to_lane(mission_id), kPairKeyHex);
    const std::string id = kPairId + "." + mission_id;
    auto w = drive->write(RecordKind::Missions, id, 1, record_of(signed_mission));
    EXPECT_TRUE(w.ok()) << w.error().message();
    return id;
  }
  // Signs with the pair key unless told otherwise and files the intent under the same id as the
  // mission, in its own record kind. The lane finds it there without having to list the cancels.
  void phone_cancels(const std::string& mission_id, const std::string& key_hex = kPairKeyHex) {
    auto w = drive->write(RecordKind::MissionCancels, kPairId + "." + mission_id, 1,
                          node_cancel_record(kPairId, mission_id, key_hex));
    EXPECT_TRUE(w.ok()) << w.error().message();
  }
  // Reads past the scripted store, so it shows what Drive really holds even while the lane's own
  // reads fail. An absent record gives nullopt; a read error gives nullopt as well but also fails
  // the test.
  std::optional<std::string> stored(RecordKind kind, const std::string& id) {
    auto r = drive->read(kind, id);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : std::nullopt;
  }
  // A journal that cannot be loaded looks the same as one without the mission: both give nullopt.
  // Callers that dereference the answer at once therefore expect the entry to be there.
  std::optional<core::JournalEntry> journal_entry(const std::string& mission_id) {
    auto f = core::load_execution_journal(config / core::kJournalFileName);
    if (!f.ok()) return std::nullopt;
    for (const auto& e : f->entries) {
      if (e.mission_id == mission_id) return e;
    }
    return std::nullopt;
  }
  core::CourierHealth health() { return core::load_courier_health(core::courier_health_path(config)); }
};

// ---------------------------------------------------------------- records

TEST(DriveMissionRecord, ReaderTable) {
  const core::MissionEnvelope good = testing::signed_by_node(addressed_to_lane("m-1"), kPairKeyHex);
  const json::Value body = core::mission_envelope_value(good);
  // Each row starts from a complete, valid record and spoils one thing, so the reason reported can
  // come only from that change. The outer object is rebuilt on each call and rows do not affect
  // one another.
  auto with = [&](std::function<void(json::Object&)> change) {
    json::Object r{{"body", body}, {"generation", 1u}, {"pair_id", kPairId},
                   {"schema", "vorn.mission_record/1"}};
    change(r);
    return json::write(json::Value(std::move(r)));
  };
  // These two are altered after signing, so their signatures no longer match their content. The
  // reader still answers with the target mismatch, which shows that it checks addressing and
  // leaves the signature to the gate before the run.
  core::MissionEnvelope untargeted = good;
  untargeted.target_pairing_id.reset();
  core::MissionEnvelope other_pair = good;
  other_pair.target_pairing_id = "pair-2";
  struct Case {
    const char* name;
    std::string bytes;
    std::string pair = kPairId, mission = "m-1";
    std::string reason;  // empty: accepted; a trailing ": " means a prefix
  } cases[] = {
      {"accepted", with([](json::Object&) {}), kPairId, "m-1", ""},
      {"extra members ignored", with([](json::Object& r) { r.push_back("x", 1); }), kPairId, "m-1", ""},
      {"not JSON", "{\"schema\":", kPairId, "m-1", "not JSON: "},
      {"schema missing", with([](json::Object& r) { r.erase("schema"); }), kPairId, "m-1",
       "schema is not vorn.mission_record/1"},
      {"schema other", with([](json::Object& r) { r.set("schema", "vorn.mission_record/2"); }), kPairId,
       "m-1", "schema is not vorn.mission_record/1"},
      {"not an object", "[1]", kPairId, "m-1", "schema is not vorn.mission_record/1"},
      {"generation text", with([](json::Object& r) { r.set("generation", "1"); }), kPairId, "m-1",
       "generation is not 1"},
      {"generation float", with([](json::Object& r) { r.set("generation", 1.0); }), kPairId, "m-1",
       "generation is not 1"},
      {"generation 2", with([](json::Object& r) { r.set("generation", 2u); }), kPairId, "m-1",
       "generation is not 1"},
      {"generation missing", with([](json::Object& r) { r.erase("generation"); }), kPairId, "m-1",
       "generation is not 1"},
      {"pair differs", with([](json::Object&) {}), "pair-2", "m-1", "record pair_id does not match its id"},
      {"no body", with([](json::Object& r) { r.erase("body"); }), kPairId, "m-1", "body is not a JSON object"},
      {"body array", with([](json::Object& r) { r.set("body", json::Array{}); }), kPairId, "m-1",
       "body is not a JSON object"},
      {"body no mission", with([](json::Object& r) { r.set("body", json::Object{{"a", 1}}); }), kPairId,
       "m-1", "body is not a valid mission: "},
      {"no target", with([&](json::Object& r) { r.set("body", core::mission_envelope_value(untargeted)); }),
       kPairId, "m-1", "mission target_pairing_id does not match the record's pair"},
      {"other target", with([&](json::Object& r) { r.set("body", core::mission_envelope_value(other_pair)); }),
       kPairId, "m-1", "mission target_pairing_id does not match the record's pair"},
      {"mission id differs", with([](json::Object&) {}), kPairId, "m-2", "mission_id does not match the record id"},
  };
  for (const Case& c : cases) {
    // The pair and mission passed here stand for the two halves of the record id. In the row
    // \"pair differs\" the record says pair-1 while the id says pair-2, and the reader refuses it
    // even though the record is consistent in itself.
    auto parsed = parse_drive_mission_record(c.bytes, c.pair, c.mission);
    if (c.reason.empty()) {
      ASSERT_TRUE(parsed.ok()) << c.name << ": " << parsed.error();
      EXPECT_EQ(*parsed, good) << c.name;
    } else if (c.reason.ends_with(": ")) {
      // A reason ending in a colon and a space is compared as a prefix, because the rest is the
      // JSON or envelope parser's own wording. The other reasons are compared whole.
      ASSERT_FALSE(parsed.ok()) << c.name;
      EXPECT_TRUE(parsed.error().starts_with(c.reason)) << c.name << ": " << parsed.error();
    } else {
      ASSERT_FALSE(parsed.ok()) << c.name;
      EXPECT_EQ(parsed.error(), c.reason) << c.name;
    }
  }
}

// Only the first dot separates, so mission ids may contain dots and pair ids may not:
// \"pair-1.m.2\" is pair-1 with mission m.2. The built record has its outer members in
// alphabetical order, while the body keeps the order it was given, b before a.
TEST(DriveMissionRecord, IdsSplitAtTheFirstDotAndRecordsAreBuiltInOrder) {
  auto two = split_drive_record_id("pair-1.m.2");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->pair_id, "pair-1");
  EXPECT_EQ(two->mission_id, "m.2");
  EXPECT_FALSE(split_drive_record_id("pair-1"));
  auto bytes = build_drive_mission_record("pair-1", json::Value(json::Object{{"b", 1}, {"a", 2}}));
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, R"({"body":{"b":1,"a":2},"generation":1,"pair_id":"pair-1","schema":"vorn.mission_record/1"})");
}

// ---------------------------------------------------------------- cancel intents

TEST(DriveCancelIntent, TheTagIsKeyedBlake3AsB3sumComputesIt) {
  // The zero bytes are appended as single characters because a string literal would end at them.
  // They keep the three fields apart, so moving a character from the pair to the mission gives a
  // different message. Here it is 34 + 1 + 6 + 1 + 3 = 45 bytes.
  const std::string message = std::string("vorn.mission_cancellation_intent/1") + '\0' + "pair-1" +
                              '\0' + "m.1";
  test::TempDir dir("kibo-cancel-tag");
  test::write_file(dir.path() / "msg", message);
  auto key = hex::decode(kPairKeyHex);
  // b3sum reads the raw key from standard input in keyed mode, so the hex text is decoded first.
  // The expected tag thus comes from another program and not from the code under test.
  const std::string expected =
      test::b3sum({"--keyed", (dir.path() / "msg").string()}, std::string(key->begin(), key->end()));
  EXPECT_EQ(crypto::digest_hex(mission_cancel_tag(key_of_hex(kPairKeyHex), "pair-1", "m.1")), expected);
}

TEST(DriveCancelIntent, CheckTable) {
  const std::string id = kPairId + ".m-1";
  const std::string good = node_cancel_record(kPairId, "m-1", kPairKeyHex);
  // Changes the body of a correctly signed intent and leaves the signature as it was, unless the
  // change is to the signature. Rows that rename the pair or mission expect the naming reason, so
  // that check must come before the signature check, which would fail for them too.
  auto edit = [&](std::function<void(json::Object& body)> change) {
    auto v = json::parse(good);
    json::Object& body = v->as_object().find("body")->as_object();
    change(body);
    return json::write(*v);
  };
  // The tag is 32 bytes, and these signatures are valid base64 of 31 or 33 bytes. They show that a
  // wrong length is refused as a bad signature and is not cut or padded to fit.
  auto sig_of_len = [&](size_t n) {
    return edit([n](json::Object& b) {
      b.set("signature", base64::encode(std::string(n, '\x07')));
    });
  };
  const PairKeyLookup right = [](std::string_view) -> Result<crypto::Bytes32> { return key_of_hex(kPairKeyHex); };
  // Without a key an intent can be neither trusted nor refused, so the outcome is Held and the
  // record stays. Deleting it here would lose a real cancel.
  const PairKeyLookup none = [](std::string_view) -> Result<crypto::Bytes32> { return err("no pair key source"); };
  struct Case {
    const char* name;
    std::optional<std::string> record;  // none: absent
    PairKeyLookup key;
    std::optional<StoreError> read_error;
    DriveCancelOutcome outcome;
    std::string deleted_reason;  // empty: the intent stays; ": " ending is a prefix
  } cases[] = {
      {"absent", std::nullopt, right, {}, DriveCancelOutcome::NotCancelled, ""},
      {"verifies", good, right, {}, DriveCancelOutcome::Cancelled, ""},
      {"no pair key", good, none, {}, DriveCancelOutcome::Held, ""},
      {"store unavailable", good, right, transient(), DriveCancelOutcome::Held, ""},
      {"unreadable data", good, right, invalid_data(), DriveCancelOutcome::NotCancelled, "unreadable: "},
      {"under another key", node_cancel_record(kPairId, "m-1", kOtherKeyHex), right, {},
       DriveCancelOutcome::NotCancelled, "signature does not verify under the pair key"},
      {"31-byte signature", sig_of_len(31), right, {}, DriveCancelOutcome::NotCancelled,
       "signature does not verify under the pair key"},
      {"33-byte signature", sig_of_len(33), right, {}, DriveCancelOutcome::NotCancelled,
       "signature does not verify under the pair key"},
      {"unpadded signature",
       edit([](json::Object& b) {
         // 32 bytes encode to 44 base64 characters of which the last is one padding sign. Dropping
         // it leaves all the data in place, so the row proves that the decoder insists on padding.
         std::string s = b.find("signature")->as_string();
         b.set("signature", s.substr(0, s.size() - 1));
       }),
       right, {}, DriveCancelOutcome::NotCancelled, "signature does not verify under the pair key"},
      {"no signature", edit([](json::Object& b) { b.erase("signature"); }), right, {},
       DriveCancelOutcome::NotCancelled, "signature does not verify under the pair key"},
      {"other schema", edit([](json::Object& b) { b.set("schema", "vorn.mission_cancellation_intent/2"); }),
       right, {}, DriveCancelOutcome::NotCancelled, "signature does not verify under the pair key"},
      {"extra key", edit([](json::Object& b) { b.push_back("reason", "x"); }), right, {},
       DriveCancelOutcome::NotCancelled, "body is not a cancel intent: "},
      {"missing mission id", edit([](json::Object& b) { b.erase("mission_id"); }), right, {},
       DriveCancelOutcome::NotCancelled, "body is not a cancel intent: "},
      {"wrong mission", edit([](json::Object& b) { b.set("mission_id", "m-2"); }), right, {},
       DriveCancelOutcome::NotCancelled, "intent does not name the record's pair and mission"},
      {"wrong pair", edit([](json::Object& b) { b.set("pair_id", "pair-2"); }), right, {},
       DriveCancelOutcome::NotCancelled, "intent does not name the record's pair and mission"},
      {"no body", R"({"generation":1,"pair_id":"pair-1","schema":"vorn.mission_record/1"})", right, {},
       DriveCancelOutcome::NotCancelled, "no body"},
      {"record generation text",
       R"({"body":{},"generation":"1","pair_id":"pair-1","schema":"vorn.mission_record/1"})", right, {},
       DriveCancelOutcome::NotCancelled, "generation is not 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::log_everything_as_json();
    Lane f;
    if (c.record) {
      // Written through the real store, while the check below goes through the scripted one. That
      // lets the \"unreadable data\" row fail the read and still delete a record that exists.
      ASSERT_TRUE(f.drive->write(RecordKind::MissionCancels, id, 1, *c.record).ok());
    }
    if (c.read_error) f.store->fail_read(RecordKind::MissionCancels, id, *c.read_error);
    test::StderrCapture capture;
    EXPECT_EQ(check_drive_cancel_intent(*f.store, kPairId, "m-1", c.key), c.outcome);
    const auto lines = test::log_lines(capture.text());
    const bool present = f.stored(RecordKind::MissionCancels, id).has_value();
    // An empty reason means nothing may be deleted, so the record is present exactly when the row
    // wrote one. That covers the absent row as well, where there was nothing to keep.
    if (c.deleted_reason.empty()) {
      EXPECT_EQ(present, c.record.has_value());
    } else {
      EXPECT_FALSE(present);
      bool warned = false;
      for (const auto& l : lines) {
        if (l.message != "invalid Drive cancel intent; deleting") continue;
        const std::string reason = l.fields.find("reason")->as_string();
        warned = c.deleted_reason.ends_with(": ") ? reason.starts_with(c.deleted_reason)
                                                   : reason == c.deleted_reason;
        EXPECT_TRUE(warned) << reason;
      }
      EXPECT_TRUE(warned) << capture.text();
    }
  }
}

// ---------------------------------------------------------------- one cycle

TEST(DriveMissionLane, AMissionBecomesASignedResultRecordAndItsRecordIsDeleted) {
  // The whole path once: the mission record is read, run under the journal, answered with a signed
  // result record under the same id, and then deleted. The deletion is what makes the second cycle
  // empty.
  Lane f;
  const std::string id = f.phone_sends("m-1");
  auto out = f.cycle();
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].record_id, id);
  EXPECT_EQ((*out)[0].status, "ok");
  EXPECT_TRUE((*out)[0].status_ok);
  EXPECT_EQ(f.runs, 1);
  EXPECT_EQ(f.beats, 1);
  EXPECT_FALSE(f.stored(RecordKind::Missions, id));
  auto result = f.stored(RecordKind::MissionResults, id);
  ASSERT_TRUE(result);
  auto record = json::parse(*result);
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(json::write(*record->find("pair_id")), "\"pair-1\"");
  auto twin = crypto::read_signed_receipt(json::write(*record->find("body")));
  ASSERT_TRUE(twin.ok()) << *result;
  // OpenSSL checks the signature independently of the program's own crypto, so a mistake shared by
  // its signer and its reader would not pass here.
  EXPECT_TRUE(test::openssl_verifies(*twin));
  EXPECT_EQ(twin->payload.find("mission_id")->as_string(), "m-1");
  EXPECT_EQ(f.journal_entry("m-1")->state, core::JournalState::Completed);
  // The next cycle finds nothing more to do.
  auto again = f.cycle();
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(f.runs, 1);
}

TEST(DriveMissionLane, TheRecordBoundIsInclusive) {
  struct Case {
    size_t size;
    bool replaced;
  } cases[] = {{524'288, false}, {524'289, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Lane f;
    // Measure the record of a small result, then pad the text to the wanted size.
    auto measure = [&](size_t pad) {
      auto body = drive_result_body(f.t.context(), f.config, f.result_for("m-1", pad));
      return build_drive_mission_record(kPairId, *body)->size();
    };
    const size_t base = measure(16);
    f.pad = 16 + (c.size - base);
    // Guards the assumption that one character is one byte. If the record ever grew otherwise, the
    // test would stop here and not go on to probe the wrong side of the bound.
    ASSERT_EQ(measure(f.pad), c.size);
    const std::string id = f.phone_sends("m-1");
    auto out = f.cycle();
    ASSERT_TRUE(out.ok());
    ASSERT_EQ(out->size(), 1u);
    auto stored = f.stored(RecordKind::MissionResults, id);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(f.stored(RecordKind::Missions, id));
    const std::string message = "the result is 524289 bytes, over the Drive lane's 524288-byte record bound";
    if (!c.replaced) {
      EXPECT_EQ(stored->size(), c.size);
      EXPECT_EQ((*out)[0].status, "ok");
    } else {
      // The oversized result is replaced by a small error result that carries the message, so the
      // phone still gets an answer. The mission record is deleted in both rows, which keeps a
      // mission whose result cannot fit from running again each cycle.
      EXPECT_LT(stored->size(), 10'000u);
      EXPECT_NE(stored->find("kibo-mcp/result-too-large"), std::string::npos) << *stored;
      EXPECT_NE(stored->find(message), std::string::npos) << *stored;
      EXPECT_NE(stored->find("drive_lane"), std::string::npos);
      EXPECT_EQ((*out)[0].status, message);
      EXPECT_FALSE((*out)[0].status_ok);
    }
  }
}

TEST(DriveMissionLane, WithoutAcceptedPairsNoRequestReachesDrive) {
  Lane f;
  f.phone_sends("m-1");
  // The phone's own write went through the same client, so its calls are cleared before the cycle.
  // After that an empty call list proves the lane returned before it even listed.
  f.client->clear_calls();
  f.accepted.clear();
  auto out = f.cycle();
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->empty());
  EXPECT_EQ(f.store->calls(), 0u);
  EXPECT_TRUE(f.client->calls().empty());
}

TEST(DriveMissionLane, IdsWithoutADotOrOfOtherPairsAreNotDownloaded) {
  Lane f;
  const core::MissionEnvelope other = testing::signed_by_node(addressed_to_lane("m-9"), kPairKeyHex);
  ASSERT_TRUE(f.drive->write(RecordKind::Missions, "nodot", 1, record_of(other)).ok());
  // The outer pair_id matches the id here, so the record is well formed for pair-9. It is skipped
  // because that pair is not accepted, and it is left in place since it may belong to another
  // machine.
  ASSERT_TRUE(f.drive->write(RecordKind::Missions, "pair-9.m-9", 1, record_of(other, "pair-9")).ok());
  auto out = f.cycle();
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->empty());
  for (const std::string id : {"nodot", "pair-9.m-9"}) {
    EXPECT_EQ(f.store->reads_of(RecordKind::Missions, id), 0u) << id;
    EXPECT_EQ(f.store->reads_of(RecordKind::MissionResults, id), 0u) << id;
    EXPECT_TRUE(f.stored(RecordKind::Missions, id)) << id;
  }
  EXPECT_EQ(f.store->page_limits(), std::vector<size_t>{kDriveMissionPageSize});
}

TEST(DriveMissionLane, ListingIsPagedAndAFailedPageEndsTheCycle) {
  Lane f;
  for (int i = 0; i < 300; ++i) {
    // 300 records with a page limit of 256 need two pages, 256 and then 44. They belong to a pair
    // that is not accepted, so their contents do not matter and no mission runs.
    ASSERT_TRUE(f.drive->write(RecordKind::Missions, "pair-9.m" + std::to_string(i), 1,
                               R"({"generation":1})").ok());
  }
  auto out = f.cycle();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(f.store->page_limits(), (std::vector<size_t>{256, 256}));
  f.store->fail_list(transient());
  auto failed = f.cycle();
  // A failed listing must be an error and not an empty list, or an unreachable Drive would look
  // like a quiet one.
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().starts_with("listing Drive missions: ")) << failed.error();
}

TEST(DriveMissionLane, InvalidRecordsAreQuarantinedCountedAndNeverRun) {
  Lane f;
  core::MissionEnvelope m = testing::signed_by_node(addressed_to_lane("m-1"), kPairKeyHex);
  std::string bytes = record_of(m);
  const std::string needle = "\"generation\":1";
  // 1.0 equals 1 as a number but is written as a float, and the reader wants the integer. The
  // mission inside stays correctly signed, so the zero runs below come from the record check and
  // not from the signature gate.
  bytes.replace(bytes.find(needle), needle.size(), "\"generation\":1.0");
  ASSERT_TRUE(f.drive->write(RecordKind::Missions, "pair-1.m-1", 1, bytes).ok());
  auto out = f.cycle();
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->empty());
  EXPECT_EQ(f.runs, 0);
  EXPECT_FALSE(f.stored(RecordKind::Missions, "pair-1.m-1"));
  EXPECT_EQ(f.health().invalid_quarantined, 1u);
  // The health note starts with the lane and the record id, so someone reading it can find which
  // record was removed and why.
  EXPECT_EQ(f.health().last_invalid_quarantine, "drive pair-1.m-1: generation is not 1");
}

TEST(DriveMissionLane, AnAnsweredMissionIsCleanedUpWithoutARun) {
  Lane f;
  const std::string id = f.phone_sends("m-1");
  // The stored result has no body or signature. Its presence alone settles the mission, so the
  // lane deletes the mission record and the leftover spool without judging the answer.
  ASSERT_TRUE(f.drive->write(RecordKind::MissionResults, id, 1, R"({"generation":1})").ok());
  const fs::path spool = mission_resume_file(mission_resume_dir(f.config),
                                             runner_resume_marker(kPairId, "m-1"), "spool.json");
  test::write_file(spool, "{}");
  auto out = f.cycle();
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->empty());
  EXPECT_EQ(f.runs, 0);
  EXPECT_FALSE(f.stored(RecordKind::Missions, id));
  EXPECT_FALSE(fs::exists(spool));
}

// A stored result that cannot be read back is no answer: the mission record stays.
TEST(DriveMissionLane, AnUnreadableResultRecordLeavesTheMissionRecord) {
  test::log_everything_as_json();
  Lane f;
  const std::string id = f.phone_sends("m-1");
  // The lane can take this neither as an answer nor as its absence: the first would delete a
  // mission that may be unanswered, the second would run one that may already have been answered.
  // So it skips the mission and warns.
  f.store->fail_read(RecordKind::MissionResults, id, invalid_data());
  test::StderrCapture capture;
  auto out = f.cycle();
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->empty());
  EXPECT_EQ(f.runs, 0);
  EXPECT_TRUE(f.stored(RecordKind::Missions, id));
  bool warned = false;
  for (const auto& l : test::log_lines(capture.text())) {
    warned |= l.message == "Drive mission result unreadable; skipped this cycle";
  }
  EXPECT_TRUE(warned);
}

TEST(DriveMissionLane, ACancelBeforeTheCycleClosesTheJournalWithoutARun) {
  Lane f;
  const std::string id = f.phone_sends("m-1");
  f.phone_cancels("m-1");
  f.key_source = std::make_shared<KeyStorePairKeys>(f.keys);
  auto out = f.cycle();
  ASSERT_TRUE(out.ok());
  // The mission is settled while the list is being built and does not reach the runner, so there
  // is no outcome for it. The journal still gets a Cancelled entry, which keeps the mission closed
  // after its record is gone.
  EXPECT_TRUE(out->empty());
  EXPECT_EQ(f.runs, 0) << "the model is never called";
  EXPECT_FALSE(f.stored(RecordKind::Missions, id));
  EXPECT_FALSE(f.stored(RecordKind::MissionResults, id));
  EXPECT_TRUE(f.stored(RecordKind::MissionCancels, id)) << "a valid intent stays";
  ASSERT_TRUE(f.journal_entry("m-1"));
  EXPECT_EQ(f.journal_entry("m-1")->state, core::JournalState::Cancelled);
}

TEST(DriveMissionLane, ACancelJustBeforeTheRunSetsTheTokenAndTheModelIsNotCalled) {
  Lane f;
  const std::string id = f.phone_sends("m-1");
  // Without a pair-key source the listing cannot check the intent: the intent is written
  // after the listing looked (the run list is built), as if the phone wrote it just then.
  f.key_source = std::make_shared<KeyStorePairKeys>(f.keys);
  auto lane = f.context();
  auto runner = f.runner();
  // A copy of the original loader, taken before it is replaced, since the replacement has to call
  // it. Loading the key is the moment used because it comes after the listing and before the run.
  auto load = runner.load_pair_key_material;
  runner.load_pair_key_material = [&](std::string_view pair) {
    f.phone_cancels("m-1");
    return load(pair);
  };
  auto out = run_drive_mission_lane(f.t.context(), lane, runner);
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ(f.runs, 0);
  EXPECT_FALSE(f.stored(RecordKind::Missions, id));
  EXPECT_FALSE(f.stored(RecordKind::MissionResults, id));
  EXPECT_EQ(f.journal_entry("m-1")->state, core::JournalState::Cancelled);
}

TEST(DriveMissionLane, ACancelDuringTheRunIsSeenByTheWatcher) {
  Lane f;
  const std::string id = f.phone_sends("m-1");
  f.key_source = std::make_shared<KeyStorePairKeys>(f.keys);
  f.poll = std::chrono::milliseconds(20);
  bool seen = false;
  f.during_run = [&](const core::MissionEnvelope&, const std::atomic<bool>& cancel) {
    f.phone_cancels("m-1");
    // Waits up to 1000 times 10 ms, about 10 s, for a token that a 20 ms poll should set soon. The
    // limit keeps a broken watcher from hanging the test; seen then stays false and fails it.
    for (int i = 0; i < 1000 && !cancel.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seen = cancel.load();
  };
  auto out = f.cycle();
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(seen);
  // The run had started, so it counts and even returns a result. That result is thrown away:
  // nothing is written to Drive and the journal ends as Cancelled.
  EXPECT_EQ(f.runs, 1);
  EXPECT_FALSE(f.stored(RecordKind::Missions, id));
  EXPECT_FALSE(f.stored(RecordKind::MissionResults, id));
  EXPECT_EQ(f.journal_entry("m-1")->state, core::JournalState::Cancelled);
  ASSERT_EQ(out->size(), 1u);
  EXPECT_FALSE((*out)[0].status_ok);
}

// The owner cancels once the run is over (the watcher has not looked yet): no result is
// delivered, and the outcome says it was cancelled rather than reporting the run's success.
TEST(DriveMissionLane, ACancelAfterTheRunIsReportedAsCancelled) {
  Lane f;
  const std::string id = f.phone_sends("m-1");
  f.key_source = std::make_shared<KeyStorePairKeys>(f.keys);
  // The hook returns at once and the poll stays at 15 s, so the token is not expected to be set.
  // The cancel has to be found by the look at the intent between the end of the run and the write
  // of the result.
  f.during_run = [&](const core::MissionEnvelope&, const std::atomic<bool>&) {
    f.phone_cancels("m-1");
  };
  auto out = f.cycle();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(f.runs, 1);
  EXPECT_FALSE(f.stored(RecordKind::Missions, id));
  EXPECT_FALSE(f.stored(RecordKind::MissionResults, id));
  ASSERT_EQ(out->size(), 1u);
  EXPECT_TRUE((*out)[0].cancelled);
  EXPECT_FALSE((*out)[0].status_ok);
  EXPECT_EQ((*out)[0].status, kCancelledAfterRunNote);
}

// A journal damaged while a mission runs is set aside at the check after the run, and the
// result is written.
TEST(DriveMissionLane, AJournalDamagedDuringTheRunIsRepairedAndTheResultWritten) {
  Lane f;
  const std::string id = f.phone_sends("m-1");
  const fs::path journal = f.config / core::kJournalFileName;
  // The hook runs inside the model run, so the journal is already in use for this mission when its
  // content is lost. The result must not be held or the mission run again because of that.
  f.during_run = [&](const core::MissionEnvelope&, const std::atomic<bool>&) {
    test::write_file(journal, "not a journal");
  };
  auto out = f.cycle();
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->size(), 1u);
  EXPECT_TRUE((*out)[0].status_ok) << (*out)[0].status;
  EXPECT_TRUE(f.stored(RecordKind::MissionResults, id));
  EXPECT_FALSE(f.stored(RecordKind::Missions, id));
  EXPECT_FALSE(f.held.contains(id));
  EXPECT_EQ(f.runs, 1);
  EXPECT_TRUE(core::load_execution_journal(journal).ok());
}

TEST(DriveMissionLane, AFailingHeldWriteIsRetriedNotRerun) {
  test::log_everything_as_json();
  Lane f;
  const std::string id = f.phone_sends("m-1");
  // Only the result record is refused; the mission record can still be read and deleted. The lane
  // must leave the mission record in place all the same, since it is the phone's request and has
  // no stored answer yet.
  f.store->fail_write(RecordKind::MissionResults, id, transient());
  auto first = f.cycle();
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->size(), 1u);
  EXPECT_TRUE((*first)[0].status.starts_with("result persist failed: writing Drive mission result: "));
  EXPECT_TRUE(f.held.contains(id));
  {
    test::StderrCapture capture;
    ASSERT_TRUE(f.cycle().ok());
    size_t still = 0;
    for (const auto& l : test::log_lines(capture.text())) {
      still += l.message == "Drive mission result still unwritten; held for the next cycle";
    }
    EXPECT_EQ(still, 1u);
  }
  // Still one run after two cycles: the mission record is listed again in the second, but the held
  // result stands in for a new run. Once the fault is lifted the third cycle writes the held
  // result and deletes the record.
  EXPECT_EQ(f.runs, 1);
  EXPECT_TRUE(f.stored(RecordKind::Missions, id));
  f.store->fail_write(RecordKind::MissionResults, id, std::nullopt);
  ASSERT_TRUE(f.cycle().ok());
  EXPECT_FALSE(f.held.contains(id));
  EXPECT_TRUE(f.stored(RecordKind::MissionResults, id));
  EXPECT_FALSE(f.stored(RecordKind::Missions, id));
  EXPECT_EQ(f.runs, 1);
  EXPECT_EQ(f.health().invalid_quarantined, 0u);
}

// A result Drive keeps refusing is told once at WARN when it is held, at DEBUG on each later
// cycle that cannot write it, and once at INFO when it is written: not a warning every cycle
// (hundreds an hour at the default interval).
TEST(DriveMissionLane, AHeldResultIsToldOnceWhileItWaits) {
  test::log_everything_as_json();
  Lane f;
  const std::string id = f.phone_sends("m-1");
  f.store->fail_write(RecordKind::MissionResults, id, transient());
  test::StderrCapture capture;
  ASSERT_TRUE(f.cycle().ok());
  // Seven cycles in all: the first holds the result, four more cannot write it, the sixth writes
  // it and the seventh has nothing to say. That gives the 1 WARN, 4 DEBUG and 1 INFO expected
  // below.
  for (int cycle = 0; cycle < 4; ++cycle) ASSERT_TRUE(f.cycle().ok());
  f.store->fail_write(RecordKind::MissionResults, id, std::nullopt);
  ASSERT_TRUE(f.cycle().ok());
  ASSERT_TRUE(f.cycle().ok());
  std::map<std::string, int> told;  // level and message of each line of the lane about holding
  for (const auto& l : test::log_lines(capture.text())) {
    const json::Value* record = l.fields.find("record");
    const bool about_holding = l.message.find("held") != std::string::npos ||
                               l.message.find("unwritten") != std::string::npos;
    // Lines are counted only when their record field is this mission's id, and they are keyed by
    // level and text together. Comparing the whole map also catches an extra message about holding
    // that nobody expected.
    if (about_holding && record != nullptr && record->is_string() && record->as_string() == id) {
      ++told[l.level + " " + l.message];
    }
  }
  EXPECT_EQ(told, (std::map<std::string, int>{
                      {"WARN Drive mission result held for retry", 1},
                      {"DEBUG Drive mission result still unwritten; held for the next cycle", 4},
                      {"INFO held Drive mission result written", 1},
                  }))
      << capture.text();
  EXPECT_TRUE(f.stored(RecordKind::MissionResults, id));
  EXPECT_EQ(f.runs, 1);
}

// A held result meets the owner's cancel, or a result record stored meanwhile.
TEST(DriveMissionLane, HeldResultsTable) {
  struct Case {
    const char* name;
    std::function<void(Lane&, const std::string& id)> meanwhile;
    bool result_stored;
  } cases[] = {
      {"cancelled by the owner", [](Lane& f, const std::string&) { f.phone_cancels("m-1"); }, false},
      {"cancelled in the journal",
       [](Lane& f, const std::string&) {
         // Marks the journal through the path and key the lane itself uses for this pair. There is
         // no cancel record on Drive in this row, so the journal alone must stop the held result.
         core::JournalContext j = core::drive_lane_journal_context(f.config, kPairId);
         ASSERT_TRUE(core::journal_mark_cancelled(f.t.context(), j.path, j.key,
                                                  testing::signed_by_node(addressed_to_lane("m-1"), kPairKeyHex),
                                                  core::JournalTransport::XulCourier)
                         .ok());
       },
       false},
      {"a result already stored counts as written",
       [](Lane& f, const std::string& id) {
         // Written past the fault and marked with a member the lane's own record does not have. If
         // the lane overwrote it with the held result, the check for \"first\" below would fail.
         ASSERT_TRUE(f.drive->write(RecordKind::MissionResults, id, 1, R"({"generation":1,"first":true})").ok());
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lane f;
    f.key_source = std::make_shared<KeyStorePairKeys>(f.keys);
    const std::string id = f.phone_sends("m-1");
    f.store->fail_write(RecordKind::MissionResults, id, transient());
    ASSERT_TRUE(f.cycle().ok());
    ASSERT_TRUE(f.held.contains(id));
    const fs::path resume = mission_resume_dir(f.config);
    const std::string marker = runner_resume_marker(kPairId, "m-1");
    // The checkpoint is planted by hand, while the spool file is only asserted, because the run
    // above must have left it. Both should be gone after a cancel; for a stored result only the
    // spool is checked.
    test::write_file(mission_resume_file(resume, marker, "checkpoint.json"), "{}");
    ASSERT_TRUE(fs::exists(mission_resume_file(resume, marker, "spool.json")));
    c.meanwhile(f, id);
    // The fault is lifted before the deciding cycle, so a write would now succeed. An absent
    // result therefore means the lane chose not to deliver it, not that it could not.
    f.store->fail_write(RecordKind::MissionResults, id, std::nullopt);
    auto out = f.cycle();
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(out->empty());
    EXPECT_FALSE(f.held.contains(id));
    EXPECT_FALSE(f.stored(RecordKind::Missions, id));
    EXPECT_FALSE(fs::exists(mission_resume_file(resume, marker, "spool.json")));
    auto stored = f.stored(RecordKind::MissionResults, id);
    EXPECT_EQ(stored.has_value(), c.result_stored);
    if (stored) {
      EXPECT_NE(stored->find("\"first\":true"), std::string::npos) << "the stored record stays";
    }
    if (!c.result_stored) {
      EXPECT_FALSE(fs::exists(mission_resume_file(resume, marker, "checkpoint.json")));
      EXPECT_EQ(f.journal_entry("m-1")->state, core::JournalState::Cancelled);
    }
    EXPECT_EQ(f.runs, 1);
  }
}

TEST(DriveMissionLane, RefusalsTable) {
  struct Case {
    const char* name;
    std::function<void(Lane&)> setup;
    bool record_kept;
    std::string status_prefix;
  } cases[] = {
      {"key store failure is deferred",
       [](Lane& f) {
         f.key_error = core::PairKeyError(core::PairKeyFailure::StoreLocked,
                                          "key material store error: keychain locked");
       },
       true, "deferred: key material store error: keychain locked (retried next cycle)"},
      {"revoked pair is dropped", [](Lane& f) { f.keys = testing::linked_store({}); }, false,
       "unauthorized: pair 'pair-1' was revoked (dropped, no reply)"},
      {"signature under another key is dropped",
       [](Lane& f) {
         f.keys = testing::linked_store(
             {testing::pair_material({core::Capability::MissionRun}, kPairId, kOtherKeyHex)});
       },
       false, "unauthorized: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lane f;
    const std::string id = f.phone_sends("m-1");
    c.setup(f);
    // Two cycles separate the two kinds of refusal. A deferred mission comes back with the same
    // status, and a dropped one is gone, so the second cycle is empty and the loop ends there.
    for (int cycle = 1; cycle <= 2; ++cycle) {
      auto out = f.cycle();
      ASSERT_TRUE(out.ok());
      if (!c.record_kept && cycle == 2) {
        EXPECT_TRUE(out->empty());
        break;
      }
      ASSERT_EQ(out->size(), 1u);
      EXPECT_TRUE((*out)[0].status.starts_with(c.status_prefix)) << (*out)[0].status;
      // A deferral is no drop, and it is counted once however many cycles it lasts.
      EXPECT_EQ(f.health().unauthorized_dropped, c.record_kept ? 0u : static_cast<uint64_t>(cycle));
      EXPECT_EQ(core::missions_deferred(f.health()), c.record_kept ? 1u : 0u);
    }
    EXPECT_EQ(f.runs, 0);
    EXPECT_EQ(f.stored(RecordKind::Missions, id).has_value(), c.record_kept);
    EXPECT_FALSE(f.stored(RecordKind::MissionResults, id));
  }
}

// A locked pair key store for several cycles is a deferral, not a drop: the record stays, it is
// told once at WARN and counted once, and the mission runs once when the store answers again.
TEST(DriveMissionLane, ALockedKeyStoreDefersTheMissionUntilItAnswers) {
  test::log_everything_as_json();
  Lane f;
  const std::string id = f.phone_sends("m-1");
  f.key_error = core::PairKeyError(core::PairKeyFailure::StoreLocked,
                                   "key material store error: keychain locked");
  test::StderrCapture capture;
  for (int cycle = 0; cycle < 4; ++cycle) {
    auto out = f.cycle();
    ASSERT_TRUE(out.ok());
    ASSERT_EQ(out->size(), 1u);
    EXPECT_TRUE((*out)[0].deferred);
  }
  f.key_error.reset();
  auto out = f.cycle();
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->size(), 1u);
  EXPECT_TRUE((*out)[0].status_ok) << (*out)[0].status;
  // Empty because the mission was answered in the cycle before. Together with the single run this
  // shows that four deferrals did not pile up into several runs.
  EXPECT_TRUE(f.cycle()->empty());
  EXPECT_EQ(f.runs, 1);
  EXPECT_TRUE(f.stored(RecordKind::MissionResults, id).has_value());
  EXPECT_EQ(f.health().unauthorized_dropped, 0u);
  // The count stays at 1 after the mission has run: it tells how many missions were ever deferred,
  // not how many are waiting now.
  EXPECT_EQ(core::missions_deferred(f.health()), 1u);
  std::map<std::string, int> levels;
  for (const auto& l : test::log_lines(capture.text())) {
    if (l.message == "mission deferred; kept for the next cycle") ++levels[l.level];
    if (l.message == "deferred mission taken up again") ++levels["taken up " + l.level];
    EXPECT_EQ(l.message.find("dropping unauthorized mission"), std::string::npos) << l.message;
  }
  // Four deferred cycles give one WARN and then three at DEBUG. The map returns 0 for a level that
  // was not logged, so a missing line fails the comparison and nothing else breaks.
  EXPECT_EQ(levels["WARN"], 1) << capture.text();
  EXPECT_EQ(levels["DEBUG"], 3) << capture.text();
  EXPECT_EQ(levels["taken up INFO"], 1) << capture.text();
}

// A damaged execution journal holds no Drive mission back: it is set aside and begun afresh,
// and the waiting mission and a later one each run once.
TEST(DriveMissionLane, ADamagedJournalIsRepairedAndTheMissionRuns) {
  struct Row {
    std::string name;
    std::function<void(const fs::path&)> damage;
  };
  const Row rows[] = {
      {"cut in half", [](const fs::path& j) { fs::resize_file(j, fs::file_size(j) / 2); }},
      {"emptied", [](const fs::path& j) { fs::resize_file(j, 0); }},
      {"a folder",
       [](const fs::path& j) {
         fs::remove(j);
         // The folder gets a child so that it is not empty. An empty one could be removed by a
         // plain rmdir, while this one has to be moved aside or removed with its contents.
         fs::create_directories(j / "x");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Lane f;
    // A first mission runs so that there is a real journal to damage; cutting a file in half needs
    // one with content. It is also the first of the three runs counted at the end.
    f.phone_sends("m-0");
    ASSERT_TRUE(f.cycle().ok());
    ASSERT_EQ(f.runs, 1);
    const fs::path journal = f.config / core::kJournalFileName;
    row.damage(journal);
    const std::string id = f.phone_sends("m-1");
    auto out = f.cycle();
    ASSERT_TRUE(out.ok());
    ASSERT_EQ(out->size(), 1u);
    EXPECT_TRUE((*out)[0].status_ok) << (*out)[0].status;
    EXPECT_TRUE(f.stored(RecordKind::MissionResults, id).has_value());
    EXPECT_FALSE(f.stored(RecordKind::Missions, id).has_value());
    const std::string later = f.phone_sends("m-2");
    ASSERT_TRUE(f.cycle().ok());
    EXPECT_TRUE(f.stored(RecordKind::MissionResults, later).has_value());
    EXPECT_EQ(f.runs, 3);
    EXPECT_TRUE(fs::is_regular_file(journal));
    EXPECT_EQ(f.health().unauthorized_dropped, 0u);
  }
}

// A Keychain that refuses every read until the owner unlocks it.
class LockedSecretStore final : public platform::SecretStore {
 public:
  // Adding, updating and removing are refused in the same way, so code that tries to repair or
  // rewrite a key gets no further than a read. The status is what the key store turns into
  // StoreLocked, and the value beside it is empty.
  platform::SecretLookup copy_matching(std::string_view, std::string_view) override {
    return {platform::secret_status::kInteractionNotAllowed, {}};
  }
  platform::SecretStatus add(std::string_view, std::string_view, std::span<const uint8_t>) override {
    return platform::secret_status::kInteractionNotAllowed;
  }
  platform::SecretStatus update(std::string_view, std::string_view, std::span<const uint8_t>) override {
    return platform::secret_status::kInteractionNotAllowed;
  }
  platform::SecretStatus remove(std::string_view, std::string_view) override {
    return platform::secret_status::kInteractionNotAllowed;
  }
};

// The program's pair key store over a locked Keychain: the mission is kept for the next cycle
// on the store's kind of failure, whatever words the failure carries.
TEST(DriveMissionLane, ALockedPairKeyStoreKeepsTheMissionForTheNextCycle) {
  Lane f;
  const std::string id = f.phone_sends("m-1");
  // The locked store must be in the context before the key store is made from it. The direct load
  // below pins the kind of failure first, so a wrong kind is reported there and not as a puzzling
  // lane status.
  f.t.set_secret_store(std::make_shared<LockedSecretStore>());
  f.keys = device_link_key_store(f.t.context());
  const auto loaded = load_pair_key_material(f.keys, kPairId);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().kind(), core::PairKeyFailure::StoreLocked) << loaded.error().message();
  for (int cycle = 1; cycle <= 2; ++cycle) {
    auto out = f.cycle();
    ASSERT_TRUE(out.ok()) << out.error();
    ASSERT_EQ(out->size(), 1u);
    EXPECT_TRUE((*out)[0].status.starts_with("deferred: key material store error"))
        << (*out)[0].status;
    EXPECT_TRUE(f.stored(RecordKind::Missions, id)) << "cycle " << cycle;
  }
  EXPECT_EQ(f.runs, 0);
  EXPECT_FALSE(f.stored(RecordKind::MissionResults, id));
}

// The journal's lock held by another process: the mission may not start, and it is kept.
TEST(DriveMissionLane, AJournalLockHeldByFlockDefersTheMission) {
  Lane f;
  struct Hurrying final : time::Clock {
    time::Timestamp now() const override { return time::Timestamp{1'767'225'600, 0}; }
    // Each reading is 2 s later than the one before: 0, 2, 4 and so on. A wait for the journal's
    // lock that is timed on this clock runs out after a few readings, without the test waiting in
    // real time. The counter is mutable since the method is const.
    int64_t monotonic_nanos() const override { return ticks.fetch_add(1) * 2'000'000'000LL; }
    mutable std::atomic<int64_t> ticks{0};
  };
  f.t.use_clock(std::make_shared<Hurrying>());
  const std::string id = f.phone_sends("m-1");
  fs::path lock = f.config / core::kJournalFileName;
  // Appends to the file name; joining with a slash would make a path inside the journal instead.
  lock += ".lock";
  // The child makes itself a group leader and becomes flock, which starts sleep while the lock is
  // held. Sleep inherits the locked descriptor, so ending flock alone would leave the journal
  // locked for up to 60 s. The kill below goes to the negative id and so ends the whole group.
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::setpgid(0, 0);
    ::execlp("flock", "flock", lock.c_str(), "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // flock creates the file before it takes the lock, so the file's presence is not yet proof. The
  // wait allows up to 5 s for it to appear and then another 100 ms for the lock to be taken.
  for (int i = 0; i < 500 && !fs::exists(lock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The result is kept and checked only after the holder has been killed and reaped. A failing
  // ASSERT returns from the test at once and would otherwise leave the child running.
  auto out = f.cycle();
  ::kill(-holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->size(), 1u);
  EXPECT_TRUE((*out)[0].status.starts_with("deferred: mission execution journal I/O error: "))
      << (*out)[0].status;
  EXPECT_TRUE(f.stored(RecordKind::Missions, id));
  EXPECT_EQ(f.runs, 0);
}

}  // namespace
}  // namespace kibo::runner
