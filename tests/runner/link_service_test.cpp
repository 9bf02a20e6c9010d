// The link service over a real iCloud container folder and the platform secret store, with the
// phone simulator as the owner's phone: the pass and its lock, the thread's quiet and reporting
// passes, the accepted and attention lists, the Drive lane cache, key material, the pairing
// scope, the accepted links the repository authority trusts and the courier of a pair's Link.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/base64.h"
#include "base/log.h"
#include "crypto/hash.h"
#include "link/pairing_health_checks.h"
#include "runner/health/pair_key_health.h"
#include "tests/support/sealer_support.h"
#include "tests/support/fake_provider.h"
#include "tests/support/loopback_http_server.h"
#include "link/pairing_health_inbound.h"
#include "runner/authority/authority_services.h"
#include "runner/authority/mcp_requests.h"
#include "tests/support/git_repository.h"
#include "tests/support/stderr_capture.h"
#include "runner/authority/native_owner_requests.h"
#include "runner/authority/owner_link_services.h"
#include "runner/link/mac_link_pairs.h"
#include "runner/link/mac_link_service.h"
#include "runner/health/runner_doctor.h"
#include "runner/health/status_report.h"
#include "tests/runner/link_service_support.h"
#include "tests/runner/model_access_support.h"
#include "tests/repository_authority/refusing_action_runner.h"
#include "runner/program_model_access.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;
namespace lt = kibo::link::testing;
using testing::make_phone;
using testing::make_sealed_link;
using testing::put_record;
using testing::SimulatedLink;
using testing::SimulatedPhone;

// Sixty-four copies of one character, the length of 32 bytes in hex. Different characters give
// different phones' Links their own pairing roots; root('9') also serves as a pair id that was
// never linked, and the first 32 characters of root('b') as a record's file name.
std::string root(char c) { return std::string(64, c); }

// The key store over the real one, with answers a test can force.
class SteeredKeys final : public link::DeviceLinkKeyStore {
 public:
  // Keeps a reference only, so the wrapped store must outlive this object. The tests wrap the
  // fixture's `keys`, which lives as long as the test.
  explicit SteeredKeys(const link::DeviceLinkKeyStore& inner) : inner_(inner) {}
  // Two levels of optional tell two things apart. An empty outer value means "ask the real store";
  // an outer value holding an empty inner one forces the answer "no durable generation". Assigning
  // std::nullopt would clear the outer level and undo the steering, so the tests assign
  // std::optional<uint64_t>() instead.
  std::optional<std::optional<uint64_t>> state;
  // When set, this manifest is returned for whatever pair id is asked. It cannot force an absent
  // manifest, since empty means that the real store answers.
  std::optional<link::PersistedManifest> manifest;
  // When set, each lineage read fails with this text, while the other reads still reach the real
  // store.
  std::optional<std::string> lineage_error;
  const link::LinkProfile& profile() const override { return inner_.profile(); }
  Status write_pair_sign_key(std::string_view p, const link::SecretKey32& k) const override {
    return inner_.write_pair_sign_key(p, k);
  }
  Result<std::optional<link::SecretKey32>, link::PairKeyRead> read_pair_sign_key(
      std::string_view p) const override {
    return inner_.read_pair_sign_key(p);
  }
  Status write_pair_wrap_key(std::string_view p, const link::SecretKey32& k) const override {
    return inner_.write_pair_wrap_key(p, k);
  }
  Result<std::optional<link::SecretKey32>> read_pair_wrap_key(std::string_view p) const override {
    return inner_.read_pair_wrap_key(p);
  }
  Status write_manifest(std::string_view p, const link::PersistedManifest& m) const override {
    // Writes always go to the real store, even while the manifest is steered, so a later read
    // still returns the forced manifest and not the one just written.
    return inner_.write_manifest(p, m);
  }
  Result<std::optional<link::PersistedManifest>, link::PairKeyRead> read_manifest(
      std::string_view p) const override {
    if (manifest) return std::optional<link::PersistedManifest>(*manifest);
    return inner_.read_manifest(p);
  }
  Result<std::optional<link::PersistedPairLineage>> read_lineage(std::string_view p) const override {
    if (lineage_error) return err(*lineage_error);
    return inner_.read_lineage(p);
  }
  Status write_lineage(std::string_view p, const link::PersistedPairLineage& l) const override {
    return inner_.write_lineage(p, l);
  }
  Result<std::optional<uint64_t>> verify_pair_state(std::string_view p) const override {
    if (state) return *state;
    return inner_.verify_pair_state(p);
  }
  Status delete_pair_keys(std::string_view p) const override { return inner_.delete_pair_keys(p); }

 private:
  const link::DeviceLinkKeyStore& inner_;
};

// A home of its own for each test, with this Mac's identity, one phone and the cards of both
// already in the iCloud store. The usual path is link_phone, which only puts the Link in a store,
// then pass, which accepts it and leaves the ack and the keys behind. A Link put after the last
// pass stays waiting, and several tests depend on that order.
class LinkService : public ::testing::Test {
 protected:
  // Declared first because `devices`, `store` and `keys` are initialised from it, and members are
  // built in the order of their declaration.
  test::TestContext ctx{"kibo-link-service"};
  // SetUp creates only the parent of this folder. A test that writes a raw file below it without
  // put_record first creates the subfolder itself, as the bad-record tests do with "links".
  fs::path devices = testing::icloud_documents(ctx.home()) / "VornDevices";
  link::IcloudRecordStore store{devices, ctx.context()};
  link::KeychainKeyStore keys{ctx.context()};
  // Empty until SetUp has loaded or created the identity; link_phone dereferences it, so it can be
  // used from the test body on but not in a member initialiser.
  std::optional<link::MacLinkIdentity> mac;
  SimulatedPhone phone;

  void SetUp() override {
    // The container's documents folder stands for iCloud being present on this Mac.
    // WithoutAContainerTheThreadIdles removes it again and sees the thread do nothing.
    fs::create_directories(devices.parent_path());
    auto identity = load_or_create_mac_identity(KeychainIdentityStore(ctx.context()), ctx.config_dir());
    ASSERT_TRUE(identity.ok()) << identity.error();
    mac.emplace(std::move(*identity));
    phone = make_phone(1);
    // A Link needs its phone's card beside it: AttentionPairsAndTheirReasons leaves one phone's
    // card out, and that phone's Link is not listed. Tests with further phones therefore put their
    // cards themselves.
    put_record(store, link::RecordKind::Devices, phone.device_id, phone.card_json);
    // This Mac's card, as `link` or the link thread publishes it.
    auto card = publish_mac_card(store, *mac, MacInfo{"Studio", "Mac14,13", "0.4.1", "179"},
                                 *ctx.context().clock);
    ASSERT_TRUE(card.ok()) << card.error();
  }

  // Builds a new context at each call, so a test can replace `keys` or the Drive functions in its
  // copy without touching a later pass. The check is an EXPECT because ASSERT cannot be used in a
  // function that returns a value; the fallback context only lets the function return after the
  // failure is recorded.
  LinkServiceContext service() {
    auto c = icloud_device_store(ctx.context(), drive_lane_not_connected());
    EXPECT_TRUE(c.has_value());
    return c ? *c : LinkServiceContext{ctx.context(), {}, {}, {}, {}, drive_lane_not_connected()};
  }

  // Seals a Link from phone p to this Mac's device id and KEM key at generation g, and puts it in
  // the iCloud store, or in `into` when given. Nothing is accepted yet: the ack and the pair's
  // keys appear only once a pass has run. The default grant is repeated in challenge_record's
  // manifest digest.
  SimulatedLink link_phone(const SimulatedPhone& p, uint64_t g, char r,
                           json::Array caps = lt::text_list({"t8", "mission_run"}),
                           const link::LinkStore* into = nullptr) {
    SimulatedLink l = make_sealed_link(p, mac->device_id(), mac->kem_pub, g, root(r), caps);
    put_record(into ? *into : store, link::RecordKind::Links, l.pair_id, l.json);
    return l;
  }

  // Runs one pass over iCloud with the Drive lane not connected. A failed pass fails the test and
  // gives an empty report; a pass skipped by a busy lock also gives an empty report, but without a
  // failure, so tests that need an acceptance look at the ack, the keys or the counts as well.
  link::InboundReport pass() {
    auto outcome = link_service_pass(service());
    EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : outcome.error());
    if (!outcome.ok() || !std::holds_alternative<link::InboundReport>(*outcome)) return {};
    return std::get<link::InboundReport>(*outcome);
  }
  // One line for each error in the report. Comparing the result with "" checks that there were
  // none, and on failure prints their texts instead of a count.
  static std::string lines(const link::InboundReport& r) {
    std::string out;
    for (const auto& e : r.errors) out += e + "\n";
    return out;
  }
};

// ---------------------------------------------------------------- the pass and its lock

TEST_F(LinkService, PassAcceptsALinkTheAckVerifiesInTheSimulatorAndTheNextPassWritesNothing) {
  // Three views of one acceptance: the report names it, the simulator verifies the ack as the
  // phone would, and the key store holds the same sign key the phone has. The second pass must
  // then leave all of it alone.
  const SimulatedLink l = link_phone(phone, 1, '1');
  const link::InboundReport first = pass();
  EXPECT_EQ(lines(first), "");
  ASSERT_EQ(first.acknowledged_links.size(), 1u);

  auto ack = store.read(link::RecordKind::Acks, l.pair_id);
  ASSERT_TRUE(ack.ok() && ack->has_value());
  json::Object verify;
  verify.push_back("op", "verify");
  verify.push_back("record", "link_ack");
  verify.push_back("json", **ack);
  // The ack is checked against this Mac's public signing key, handed over by the test, so the
  // verdict covers the signature and not only the record's shape.
  verify.push_back("sign_pub", link::b64url_encode(mac->sign_pub()));
  const json::Value verdict = lt::run_phone_one(json::Value(verify));
  EXPECT_TRUE(verdict.find("ok") && verdict.find("ok")->as_bool()) << json::write(verdict);

  auto material = load_pair_key_material(keys, l.pair_id);
  ASSERT_TRUE(material.ok()) << material.error();
  // The loaded key is base64 text while the simulator keeps hex, so it is decoded and written as
  // hex before the comparison.
  EXPECT_EQ(hex::encode(*base64::decode(material->pair_key)), l.sign_key_hex);

  // The file's time is taken, not its text: a second ack with equal content would pass a text
  // comparison but would still be a write to the synced folder.
  const auto before = fs::last_write_time(devices / "acks" / (l.pair_id + ".json"));
  const link::InboundReport second = pass();
  EXPECT_EQ(lines(second), "");
  EXPECT_TRUE(second.acknowledged_links.empty());
  // The Link is still seen by the second pass, but counted as unchanged instead of acknowledged.
  EXPECT_EQ(second.links_unchanged, 1u);
  EXPECT_EQ(fs::last_write_time(devices / "acks" / (l.pair_id + ".json")), before);
}

TEST_F(LinkService, BusyLockSkipsThePassAndABadFolderIsAnError) {
  // `held` stays alive to the end of the test and with it the lock, so the pass below finds it
  // taken.
  auto held = lock_link_store(ctx.config_dir());
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(std::holds_alternative<LinkStoreLock>(*held));
  auto outcome = link_service_pass(service());
  // A busy lock is a successful outcome of another type, PassSkipped, and not an error, so a
  // caller does not treat another running pass as a failure.
  ASSERT_TRUE(outcome.ok());
  EXPECT_TRUE(std::holds_alternative<PassSkipped>(*outcome));

  const fs::path file = ctx.root() / "plain-file";
  std::ofstream(file) << "x";
  // A regular file stands where a parent folder is needed, so the config folder below it cannot be
  // created, whatever rights the user running the test has.
  auto bad = lock_link_store(file / "config");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().starts_with("config dir: ")) << bad.error();
}

TEST_F(LinkService, ThreadPublishesOnceAndReportsEveryThirtySeconds) {
  // The manual clock is installed before the thread takes its context, so the thread's cadence
  // follows the advances below and the test needs no real waiting.
  time::ManualClock& clock = ctx.use_manual_clock(time::Timestamp{1'781'000'000, 0});
  // Each reporting pass builds its live probe once, over that pass's context.
  int reporting_passes = 0;
  ReportingProbe probe = [&](const LinkServiceContext& c) {
    ++reporting_passes;
    EXPECT_EQ(c.config_dir, ctx.config_dir());
    return link::probe_pass_stub();
  };
  LinkServiceThread thread(ctx.context(), drive_lane_not_connected(),
                           std::make_shared<LinkSightings>(), probe);
  // The advances add up to 0, 10, 29, 30, 59 and 60 seconds. The first cycle reports at once, 29
  // is still quiet, 30 reports, and the next interval counts from there: 59 is quiet and 60
  // reports.
  const std::vector<std::pair<int64_t, bool>> steps = {{0, true}, {10, false}, {19, false},
                                                       {1, true},  {29, false}, {1, true}};
  for (const auto& [advance, reporting] : steps) {
    clock.advance(std::chrono::seconds(advance));
    thread.cycle();
    EXPECT_EQ(thread.last_pass_reporting(), reporting) << "after " << advance << " s";
  }
  // Three reporting cycles out of six: a quiet cycle must not build the live probe at all.
  EXPECT_EQ(reporting_passes, 3);
  EXPECT_TRUE(thread.card_published());
  EXPECT_TRUE(fs::exists(devices / "devices" / (mac->device_id() + ".json")));
}

// The phone's provider capsule for a pair, sealed with the pair's sign key, at generation g.
std::string capsule_record(const SimulatedPhone& phone, const SimulatedLink& l, uint64_t g,
                           int64_t now) {
  // Two keys take part: the secret is sealed with the pair's sign key, which this Mac holds after
  // acceptance, and the record around it is signed with the phone's own seed. A capsule can
  // therefore only be opened after the pass that accepted the Link.
  capsules::testing::SealCase c;
  c.pair_key_hex = l.sign_key_hex;
  c.plaintext = "sk-from-the-phone-4711";
  c.provider = "openai";
  c.timestamp = static_cast<double>(now);
  const auto sealed = capsules::testing::seal_with_node({c});
  // If the sealing helper did not return exactly one capsule, the empty text goes into the store
  // as the record, and the caller's check of the next pass is where the test stops.
  if (sealed.size() != 1) return {};
  json::Object o;
  o.push_back("op", "capsule");
  o.push_back("sign_seed_hex", phone.seed);
  o.push_back("pair_id", l.pair_id);
  o.push_back("provider", "openai");
  // Numbers go to the simulator as strings, here and in challenge_record.
  o.push_back("generation", std::to_string(g));
  o.push_back("capsule_ct_hex", hex::encode(sealed[0]));
  // Created a minute before `now`, so under the manual clock the capsule lies in the past.
  o.push_back("created_at", time::format_rfc3339(time::Timestamp{now - 60, 0},
                                                 time::Fraction::AsNeeded, time::UtcSuffix::PlusZero));
  o.push_back("api_style", "openai_chat");
  o.push_back("base_url", "https://api.openai.com/v1");
  return lt::text_of(lt::run_phone_one(json::Value(std::move(o))), "json");
}

// The phone's health challenge for the pair's openai key at generation g.
std::string challenge_record(const SimulatedPhone& phone, const SimulatedLink& l,
                             const std::string& mac_id, uint64_t g, int64_t now) {
  // The validity window is counted from `now`: with 1781000000 it runs from 1780999995 to
  // 1781000600. A challenge left waiting through the 30 seconds of a quiet interval is thus still
  // valid when the next reporting pass reads it.
  json::Object o;
  o.push_back("op", "challenge");
  o.push_back("sign_seed_hex", phone.seed);
  o.push_back("challenge_id", "challenge-" + std::to_string(g));
  o.push_back("pair_id", l.pair_id);
  o.push_back("app_id", "app-installation-1");
  o.push_back("runner_id", mac_id);
  o.push_back("identity_epoch", "1");
  o.push_back("key_generation", "1");
  // The digest covers the capability ids joined by a comma, in the order of link_phone's default
  // grant. A test that links with other capabilities needs another digest here.
  o.push_back("manifest_digest", crypto::digest_hex(crypto::sha256(std::string_view("t8,mission_run"))));
  o.push_back("provider_id", "openai");
  o.push_back("generation", std::to_string(g));
  o.push_back("issued_at", std::to_string(now - 5));
  o.push_back("expires_at", std::to_string(now + 600));
  o.push_back("budget_ms", "5000");
  return lt::text_of(lt::run_phone_one(json::Value(std::move(o))), "json");
}

// The thread's reporting pass answers a phone's health challenge with the live provider probe
// of the status report (the loopback provider as openai): its outcome, error class and a probe
// id of its own land in the receipt. A quiet pass in between leaves the challenge for later.
TEST_F(LinkService, TheReportingPassAnswersAChallengeWithTheLiveProviderProbe) {
  constexpr int64_t kNow = 1'781'000'000;
  time::ManualClock& clock = ctx.use_manual_clock(time::Timestamp{kNow, 0});
  // The server, the redirect over it and the forwarding into it are set up before the first pass,
  // and as locals they live until the thread has made its last cycle.
  test::LoopbackHttpServer provider;
  test::ProviderRedirect redirect(provider);
  ctx.http().forward_to(redirect);
  // Atomic because the responder reads it while serving requests and the test body changes it
  // between cycles.
  std::atomic<bool> key_accepted{true};
  provider.set_responder([&](const test::ReceivedRequest& r) {
    // The model list is answered before the key is looked at, so after the switch it still
    // succeeds and only the other requests get the 401. The "auth" class in the second receipt
    // therefore comes from one of those.
    if (r.target.ends_with("/models")) return test::openai_models_page({"gpt-a"});
    if (!key_accepted) {
      return test::CannedResponse::with_status(401, R"({"error":{"message":"Incorrect API key"}})");
    }
    return test::openai_chat_reply(R"([{"thesis":"probe ok","benefits":["b"],"risks":["r"]}])");
  });

  // Two passes are needed in this order. The first accepts the Link and stores the pair's sign
  // key; the second opens the capsule that was sealed with it.
  const SimulatedLink l = link_phone(phone, 1, '1');
  ASSERT_EQ(lines(pass()), "");
  put_record(store, link::RecordKind::Capsules, l.pair_id + ".openai",
             capsule_record(phone, l, 2, kNow));
  const link::InboundReport installed = pass();
  ASSERT_EQ(lines(installed), "");
  ASSERT_EQ(installed.capsule_acks.size(), 1u);

  // Gives nullopt when the store cannot be read or holds no receipt, and fails the test when there
  // is one that does not parse. It reads the store anew at each call, so it shows what the last
  // cycle left.
  auto receipt = [&]() -> std::optional<link::HealthReceipt> {
    auto stored = store.read(link::RecordKind::Health, l.pair_id);
    if (!stored.ok() || !stored->has_value()) return std::nullopt;
    auto parsed = link::read_health_receipt(**stored);
    EXPECT_TRUE(parsed.ok());
    return parsed.ok() ? std::optional<link::HealthReceipt>(*parsed) : std::nullopt;
  };
  // A pair has one challenge record, named by its pair id, so the old one is removed before the
  // next generation is put. The new one is dated by the manual clock. An ASSERT in here leaves
  // only the lambda, not the test.
  auto rewrite_challenge = [&](uint64_t g) {
    ASSERT_TRUE(store.remove(link::RecordKind::HealthChallenges, l.pair_id));
    put_record(store, link::RecordKind::HealthChallenges, l.pair_id,
               challenge_record(phone, l, mac->device_id(), g, clock.now().seconds));
  };

  // Unlike the other threads in these tests, this one gets the program's live reporting probe,
  // which reads the provider key through the recorded model access.
  LinkServiceThread thread(
      ctx.context(), drive_lane_not_connected(), std::make_shared<LinkSightings>(),
      program_reporting_probe(recorded_model_access(ctx.context(), runner_key_store())));
  put_record(store, link::RecordKind::HealthChallenges, l.pair_id,
             challenge_record(phone, l, mac->device_id(), 1, kNow));
  // A new thread's first cycle is a reporting one, so the challenge is answered without advancing
  // the clock.
  thread.cycle();
  ASSERT_TRUE(thread.last_pass_reporting());
  auto first = receipt();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->generation, 1u);
  EXPECT_EQ(first->capsule, link::CapsuleState::Applied);
  EXPECT_EQ(first->connection, link::HealthConnection::Ok);
  EXPECT_EQ(first->error_class, std::nullopt);
  ASSERT_TRUE(first->probe_id.has_value());
  EXPECT_EQ(first->probe_id->size(), 36u) << *first->probe_id;
  // Kept as the mark for the two later checks: equal after the quiet cycle, larger after the next
  // reporting one. The exact number of requests a probe makes is left open.
  const size_t requests = provider.request_count();
  EXPECT_GE(requests, 1u);

  // Ten seconds later the pass is quiet: nothing reaches the provider, no receipt is written.
  rewrite_challenge(2);
  key_accepted = false;
  clock.advance(std::chrono::seconds(10));
  thread.cycle();
  ASSERT_FALSE(thread.last_pass_reporting());
  // The challenge of generation 2 is already in the store, yet the receipt still carries 1: the
  // quiet pass neither answered it nor used it up.
  EXPECT_EQ(receipt()->generation, 1u);
  EXPECT_EQ(provider.request_count(), requests);

  // The next reporting pass probes again; the provider now refuses the key.
  clock.advance(std::chrono::seconds(20));
  // Ten and twenty seconds make thirty since the first reporting cycle, so this one reports again.
  thread.cycle();
  ASSERT_TRUE(thread.last_pass_reporting());
  auto second = receipt();
  ASSERT_TRUE(second.has_value());
  // The waiting challenge is answered now, with its own generation, after the quiet pass had left
  // it.
  EXPECT_EQ(second->generation, 2u);
  EXPECT_EQ(second->connection, link::HealthConnection::Rejected);
  EXPECT_EQ(second->error_class, "auth");
  ASSERT_TRUE(second->probe_id.has_value());
  // A new probe id shows that a second probe was made and the first result was not used again.
  EXPECT_NE(*second->probe_id, *first->probe_id);
  EXPECT_GT(provider.request_count(), requests);
}

// The probe's own answers: a pair without key material fails with "pair key: ...", and an
// operation that does not probe (the quiet one) answers like the quiet pass's stub.
TEST_F(LinkService, ThePairKeyProbeWithoutKeysAndWithTheQuietOperation) {
  // Hides the fixture's `keys`, because the probe takes shared ownership of its key store and the
  // fixture's member cannot be shared.
  auto keys = std::make_shared<link::KeychainKeyStore>(ctx.context());
  // probe_pair_key_health returns a callable over a pair id and a provider. Nothing was linked, so
  // it fails on the missing sign key, and the error is the key material's own text with "pair key:
  // " in front.
  auto missing = probe_pair_key_health(
      program_provider_health_probe(ctx.context(),
                                    recorded_model_access(ctx.context(), runner_key_store())),
      keys)(
      root('9'), "openai");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "pair key: no device-link-v4 sign key persisted for pair " +
                                 root('9') + " -- never linked, or revoked");
  // The pair has no keys here either, but the answer is the stub's text and not the missing key,
  // so the quiet operation takes precedence over the key error.
  auto quiet = probe_pair_key_health(quiet_provider_health_probe(), keys)(root('9'), "openai");
  ASSERT_FALSE(quiet.ok());
  EXPECT_EQ(quiet.error(), link::kProbePassStubText);
}

// A bad record that stays in the store is logged once, and again only when it changes.
TEST_F(LinkService, ABadRecordThatStaysIsLoggedOncePerVersion) {
  fs::create_directories(devices / "links");
  const fs::path bad = devices / "links" / (root('b').substr(0, 32) + ".json");
  // Cut off in the middle of an object. The stream is a temporary that closes at the end of the
  // statement, so the text is on disk before the first cycle reads it.
  std::ofstream(bad) << "{\"generation\":";
  LinkServiceThread thread(ctx.context(), drive_lane_not_connected(),
                           std::make_shared<LinkSightings>());
  // Counts occurrences that do not overlap: after a hit the search goes on behind it.
  const auto count = [](const std::string& text, std::string_view what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
  };
  std::string logged;
  {
    test::StderrCapture capture;
    for (int i = 0; i < 3; ++i) thread.cycle();
    // Still not valid JSON, but different text, which makes it a new version of the same bad
    // record and calls for one more log entry.
    std::ofstream(bad) << "[1,";
    for (int i = 0; i < 3; ++i) thread.cycle();
    logged = capture.text();
  }
  // Six cycles, two versions of the record: one entry for the first three cycles and one for the
  // last three.
  EXPECT_EQ(count(logged, "link service pass"), 2u) << logged;
  EXPECT_EQ(count(logged, "parsing link"), 2u) << logged;
}

// A phone accepted while an old bad record stays in the store: the acceptance is logged in the
// same pass, with its pair, although the pass also found an error.
TEST_F(LinkService, AnAcceptanceIsLoggedBesideAnOldBadRecord) {
  fs::create_directories(devices / "links");
  std::ofstream(devices / "links" / (root('b').substr(0, 32) + ".json")) << "{\"generation\":";
  log::Config config;
  // The acceptance line is looked for in the log text, so the level is set to Info; NO_COLOR keeps
  // colour codes out of the text that is searched.
  config.default_level = log::Level::Info;
  config.environment = test::environment_of({{"NO_COLOR", "1"}});
  log::init(config);
  LinkServiceThread thread(ctx.context(), drive_lane_not_connected(),
                           std::make_shared<LinkSightings>());
  std::string before;
  {
    // This cycle uses up the one entry the bad record gets, and shows that "link accepted" does
    // not appear without a Link. Whatever acceptance the second capture holds must then come from
    // the new phone.
    test::StderrCapture capture;
    thread.cycle();
    before = capture.text();
  }
  ASSERT_NE(before.find("parsing link"), std::string::npos) << before;
  ASSERT_EQ(before.find("link accepted"), std::string::npos) << before;

  const SimulatedLink l = link_phone(phone, 1, '1');
  std::string logged;
  {
    test::StderrCapture capture;
    thread.cycle();
    logged = capture.text();
  }
  const size_t accepted = logged.find("link accepted");
  ASSERT_NE(accepted, std::string::npos) << logged;
  // The search for the pair id starts at the acceptance text, so an id printed earlier in the log
  // does not count.
  EXPECT_NE(logged.find(l.pair_id, accepted), std::string::npos) << logged;
  auto ack = store.read(link::RecordKind::Acks, l.pair_id);
  EXPECT_TRUE(ack.ok() && ack->has_value());
}

TEST_F(LinkService, WithoutAContainerTheThreadIdles) {
  fs::remove_all(testing::icloud_documents(ctx.home()));
  LinkServiceThread thread(ctx.context(), drive_lane_not_connected(),
                           std::make_shared<LinkSightings>());
  thread.cycle();
  // No card and no lock file: without the container the cycle ends before it takes the store's
  // lock, so an idle Mac gets no trace in its config folder.
  EXPECT_FALSE(thread.card_published());
  EXPECT_FALSE(fs::exists(ctx.config_dir() / kLinkStoreLockFile));
}

// ---------------------------------------------------------------- lists

TEST_F(LinkService, AcceptedOnceAcrossTwoStoresWithTheHighestAckGeneration) {
  // A second record store over an ordinary folder plays the Drive side; its records have the same
  // layout, so put_record works on both.
  link::IcloudRecordStore drive(ctx.root() / "drive-store", ctx.context());
  // The deleter does nothing because `drive` lives on the stack. The pointer only satisfies the
  // interface and must not be used after the test has ended.
  auto shared = std::shared_ptr<const link::LinkStore>(&drive, [](const link::LinkStore*) {});
  const SimulatedLink l = link_phone(phone, 1, '1');
  // The Link is accepted from iCloud alone, and only then copied to the Drive store. The pass
  // below therefore meets a pair it already knows, in two places.
  ASSERT_EQ(lines(pass()), "");
  put_record(drive, link::RecordKind::Devices, phone.device_id, phone.card_json);
  put_record(drive, link::RecordKind::Links, l.pair_id, l.json);

  LinkServiceContext c = service();
  c.drive.open_store = [shared] { return std::optional<DriveLinkStore>(DriveLinkStore{shared, "s-1"}); };
  auto outcome = link_service_pass(c);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(lines(std::get<link::InboundReport>(*outcome)), "");
  EXPECT_EQ(list_accepted_links(c), std::vector<std::string>{l.pair_id});
  // The pair is in both stores but appears once, with ack generation 1.
  EXPECT_EQ(accepted_pair_ids(c), (std::vector<std::pair<std::string, uint64_t>>{{l.pair_id, 1}}));
  // The location follows from the stores that are asked: Both with the Drive lane open, only
  // Icloud for the same pair when the lane is not connected, and Nowhere for an id in neither.
  EXPECT_EQ(pair_link_courier(ctx.context(), c.drive, l.pair_id).second, LinkLocation::Both);
  EXPECT_EQ(pair_link_courier(ctx.context(), c.drive, "nope").second, LinkLocation::Nowhere);
  EXPECT_EQ(pair_link_courier(ctx.context(), drive_lane_not_connected(), l.pair_id).second,
            LinkLocation::Icloud);
}

TEST_F(LinkService, AttentionPairsAndTheirReasons) {
  // Each further phone stands for one case: `second` waits for its first activation, `third` has
  // no card in the store, `fourth` has a sign key from earlier. The seeds differ so that the
  // device ids do too.
  const SimulatedPhone second = make_phone(7);
  const SimulatedPhone third = make_phone(9);
  const SimulatedPhone fourth = make_phone(11);
  put_record(store, link::RecordKind::Devices, second.device_id, second.card_json);
  put_record(store, link::RecordKind::Devices, fourth.device_id, fourth.card_json);
  const SimulatedLink healthy = link_phone(phone, 1, '1');
  // The pass runs before the other Links are put. Running it later would work on them as well, and
  // nothing would be left waiting for the list.
  ASSERT_EQ(lines(pass()), "");
  // Not activated yet: no lineage, no keys.
  const SimulatedLink fresh = link_phone(second, 1, '2');
  // A card that is not pinned: never listed.
  link_phone(third, 1, '3');
  // No lineage, but a stale sign key: R2.
  const SimulatedLink stale = link_phone(fourth, 2, '4');
  // The key is written directly, without lineage or manifest. Its presence alone moves this pair
  // from "not activated" to "earlier keys".
  ASSERT_TRUE(keys.write_pair_sign_key(stale.pair_id, link::SecretKey32()));

  auto listed = list_attention_pairs(service());
  ASSERT_TRUE(listed.ok()) << listed.error();
  std::vector<AttentionPair> want = {
      {fresh.pair_id, second.device_id, 1, std::string(kAttentionNotActivated)},
      {stale.pair_id, fourth.device_id, 2, std::string(kAttentionEarlierKeys)},
  };
  // Pair ids are computed from the Links, so their order is not known in advance. The expected
  // rows are sorted by pair id because the comparison covers order too, and the list is expected
  // in that order.
  std::sort(want.begin(), want.end(), [](auto& a, auto& b) { return a.pair_id < b.pair_id; });
  EXPECT_EQ(*listed, want);

  // A Revoke at the Link's generation takes the healthy pair's successor off the list too.
  put_record(store, link::RecordKind::Revocations, fresh.pair_id, testing::revoke_by(second, fresh.pair_id, 1));
  // The lineage is written by hand instead of by a pass, which would also work on the other
  // waiting Link. The revoked generation 1 equals the Link's generation 1, so there is nothing
  // left to activate for this pair.
  ASSERT_TRUE(keys.write_lineage(fresh.pair_id, [&] {
    link::PersistedPairLineage l;
    l.schema = "vorn.pair-lineage/1";
    l.pairing_id = fresh.pair_id;
    l.owner_device_id = second.device_id;
    l.target_mac_id = mac->device_id();
    l.revoked_generation = 1;
    return l;
  }()));
  listed = list_attention_pairs(service());
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  // Only the pair with the earlier key remains; the revocation of one pair does not touch the
  // other.
  EXPECT_EQ(listed->front().pair_id, stale.pair_id);
  (void)healthy;
}

TEST_F(LinkService, AKeychainErrorEndsOnlyTheAttentionList) {
  const SimulatedLink l = link_phone(phone, 1, '1');
  ASSERT_EQ(lines(pass()), "");
  const SimulatedPhone second = make_phone(7);
  put_record(store, link::RecordKind::Devices, second.device_id, second.card_json);
  // A waiting Link gives the attention list a pair whose lineage it has to look up, which is where
  // the steered error strikes.
  link_phone(second, 1, '2');
  auto steered = std::make_shared<SteeredKeys>(keys);
  steered->lineage_error = "Keychain error errSecInteractionNotAllowed (-25308)";
  LinkServiceContext c = service();
  c.keys = steered;
  // An unreadable lineage makes the whole list an error with the Keychain's own text, rather than
  // a shorter list that would look as if nothing needed attention. The accepted list below uses
  // the same context and still answers.
  auto attention = list_attention_pairs(c);
  ASSERT_FALSE(attention.ok());
  EXPECT_EQ(attention.error(), "Keychain error errSecInteractionNotAllowed (-25308)");
  EXPECT_EQ(list_accepted_links(c), std::vector<std::string>{l.pair_id});
}

// The doctor's cadence reads each pair's Link as the last link pass saw it, with that pass's
// time: in each state (in iCloud, in both stores, broken, gone) it agrees with a fresh read of
// the stores, and nothing is read before a pass ran when there is no pass to go by.
TEST_F(LinkService, TheCadenceSeesEachLinkAsTheLastPassSawIt) {
  // One object shared by both sides: each pass writes into it and the cadence sources read from
  // it. Giving them separate objects would leave the cadence without a pass to go by.
  const auto sightings = std::make_shared<LinkSightings>();
  link::IcloudRecordStore drive(ctx.root() / "drive-store", ctx.context());
  auto shared = std::shared_ptr<const link::LinkStore>(&drive, [](const link::LinkStore*) {});
  LinkServiceContext c = service();
  c.drive.open_store = [shared] { return std::optional<DriveLinkStore>(DriveLinkStore{shared, "s-1"}); };
  const StatusSources cadence =
      cadence_status_sources(program_status_sources(ctx.context(),
                                                    testing::saved_key_model_access(ctx.context()),
                                                    c.drive),
                             c.drive, sightings);
  // Sealed directly instead of through link_phone, because this test needs the Link to name its
  // courier, "icloud".
  const SimulatedLink l = make_sealed_link(phone, mac->device_id(), mac->kem_pub, 1, root('1'),
                                           lt::text_list({"t8", "mission_run"}), "icloud");
  put_record(store, link::RecordKind::Links, l.pair_id, l.json);
  const fs::path icloud_link = devices / "links" / (l.pair_id + ".json");

  // Before any pass: a fresh read, without a time.
  EXPECT_FALSE(cadence.pair_link_courier(l.pair_id).seen_at.has_value());

  struct Row {
    std::string name;
    std::function<void()> change;
    LinkLocation location;
    std::optional<link::LinkCourier> named;
  };
  // The rows build on each other: each change starts from the stores as the row before left them,
  // so they cannot be reordered. The location says where records lie, the name what the Link
  // itself says. A broken iCloud copy still counts as a place, so the pair is in both but without
  // a name; once only the Drive copy is left, that copy still names iCloud.
  const std::vector<Row> rows = {
      {"in iCloud", [] {}, LinkLocation::Icloud, link::LinkCourier::Icloud},
      {"in both",
       [&] {
         put_record(drive, link::RecordKind::Devices, phone.device_id, phone.card_json);
         put_record(drive, link::RecordKind::Links, l.pair_id, l.json);
       },
       LinkLocation::Both, link::LinkCourier::Icloud},
      {"broken in iCloud", [&] { std::ofstream(icloud_link) << "{\"generation\":"; },
       LinkLocation::Both, std::nullopt},
      {"only in Drive", [&] { fs::remove(icloud_link); }, LinkLocation::GoogleDrive,
       link::LinkCourier::Icloud},
      {"gone", [&] { fs::remove(ctx.root() / "drive-store" / "links" / (l.pair_id + ".json")); },
       LinkLocation::Nowhere, std::nullopt},
  };
  for (const Row& row : rows) {
    row.change();
    // The change comes before the pass, so the sightings and the live read after it look at the
    // same state of the stores.
    ASSERT_TRUE(link_service_pass(c, sightings.get()).ok()) << row.name;
    const auto live = pair_link_courier(ctx.context(), c.drive, l.pair_id);
    EXPECT_EQ(live.second, row.location) << row.name;
    EXPECT_EQ(live.first, row.named) << row.name;
    const std::optional<LinkPassSightings> seen = sightings->last();
    ASSERT_TRUE(seen.has_value()) << row.name;
    // The saved sighting must equal the live read, which was checked against the same row just
    // above.
    EXPECT_EQ(sighting_of(*seen, l.pair_id), (LinkSighting{row.named, row.location})) << row.name;
    const PairLinkCourier reported = cadence.pair_link_courier(l.pair_id);
    // The reported time is the pass's own, which tells a reader how old the sighting is; a fresh
    // read has no time.
    EXPECT_EQ(reported.seen_at, std::optional<std::string>(seen->seen_at)) << row.name;
    EXPECT_TRUE(time::parse_rfc3339(seen->seen_at).ok()) << seen->seen_at;
    // The status report has its own enums, so the row's location is mapped to the matching one;
    // what is left after the first three cases is the Drive.
    const LinkFoundIn found = row.location == LinkLocation::Nowhere  ? LinkFoundIn::Nowhere
                              : row.location == LinkLocation::Icloud ? LinkFoundIn::ICloud
                              : row.location == LinkLocation::Both   ? LinkFoundIn::Both
                                                                     : LinkFoundIn::GoogleDrive;
    EXPECT_EQ(reported.found, found) << row.name;
    EXPECT_EQ(reported.named, row.named ? NamedCourier::ICloud : NamedCourier::None) << row.name;
  }
}

// ---------------------------------------------------------------- the Drive lane cache

TEST_F(LinkService, LaneCacheIsWrittenOnlyWhenConnectedOnTheSameSessionAndChanged) {
  link::IcloudRecordStore drive(ctx.root() / "drive-store", ctx.context());
  auto shared = std::shared_ptr<const link::LinkStore>(&drive, [](const link::LinkStore*) {});
  put_record(drive, link::RecordKind::Devices, phone.device_id, phone.card_json);
  // The Link goes into the Drive store only, so the pair can reach the lane cache just through the
  // Drive.
  const SimulatedLink l = link_phone(phone, 1, '1', lt::text_list({"t8", "mission_run"}), &drive);

  struct Row {
    std::string name;
    bool connected;
    std::optional<std::string> session;
    int saves;
  };
  // A save needs all conditions at once. The cached session must equal the label of the opened
  // store: "s-2" against "s-1" fails, and a cache without a session id fails although the store is
  // then opened as "legacy-session".
  const std::vector<Row> rows = {
      {"not connected", false, "s-1", 0},
      {"another session", true, "s-2", 0},
      {"no session id", true, std::nullopt, 0},
      {"connected, same session", true, "s-1", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The cache starts empty in each row, but the stores and keys keep what earlier rows did. In
    // the last row the pair was accepted long before, and it still gets into the cache, so the
    // list comes from the stores and not from a new acceptance.
    DriveLaneCache cache{row.connected, row.session, {}, {}};
    int saves = 0;
    std::vector<std::string> polls;
    LinkServiceContext c = service();
    const std::string label = row.session ? "s-1" : "legacy-session";
    // The label is copied into the lambda, while the cache functions below hold references, so
    // that a save in the first pass is what the second pass loads.
    c.drive.open_store = [shared, label] {
      return std::optional<DriveLinkStore>(DriveLinkStore{shared, label});
    };
    c.drive.load_cache = [&] { return std::optional<DriveLaneCache>(cache); };
    c.drive.save_cache = [&](const DriveLaneCache& next) {
      ++saves;
      cache = next;
    };
    // A poll without an error class is recorded as "ok", which keeps successes and failures in one
    // list of texts.
    c.drive.record_poll = [&](std::string_view lbl, std::optional<std::string_view> cls) {
      polls.push_back(std::string(lbl) + ":" + std::string(cls.value_or("ok")));
    };
    ASSERT_TRUE(link_service_pass(c).ok());
    ASSERT_TRUE(link_service_pass(c).ok());  // unchanged: never a second save
    EXPECT_EQ(saves, row.saves);
    // Each of the two passes records its poll, also in the rows that save nothing: the poll record
    // does not depend on the cache rules.
    EXPECT_EQ(polls, (std::vector<std::string>{label + ":ok", label + ":ok"}));
    if (row.saves == 1) {
      ASSERT_EQ(cache.accepted_pairs.size(), 1u);
      const CachedDriveAcceptedPair& a = cache.accepted_pairs.front();
      EXPECT_EQ(a.pair_id, l.pair_id);
      EXPECT_EQ(a.phone_id, phone.device_id);
      EXPECT_EQ(a.generation, 1u);
      EXPECT_EQ(a.ack_generation, 1u);
      EXPECT_FALSE(a.repository_verified);  // this Mac's card is not in the Drive store
      EXPECT_TRUE(cache.attention_pairs.empty());
    }
  }
}

// ---------------------------------------------------------------- key material and scope

TEST_F(LinkService, KeyMaterialTexts) {
  // The checks run in a fixed order: sign key, manifest, then capabilities. Each write below gets
  // the same pair one step further, to the next message.
  const std::string pair = std::string(32, 'a');
  auto none = load_pair_key_material(keys, pair);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no device-link-v4 sign key persisted for pair " + pair +
                                        " -- never linked, or revoked");
  EXPECT_EQ(none.error().kind(), core::PairKeyFailure::NotLinked);
  ASSERT_TRUE(keys.write_pair_sign_key(pair, link::SecretKey32()));
  EXPECT_EQ(load_pair_key_material(keys, pair).error().message(),
            "no device-link-v4 manifest persisted for pair " + pair + " -- never linked, or revoked");
  // Two unknown ids follow a known one, and the message names only "t99", the first of them.
  ASSERT_TRUE(keys.write_manifest(pair, {"phone", pair, {"t8", "t99", "nonsense"}}));
  const auto unknown = load_pair_key_material(keys, pair);
  EXPECT_EQ(unknown.error().message(),
            "pair " + pair +
                ": persisted grant names capability t99, which this kibo-mcp build's tool "
                "registry does not recognize");
  EXPECT_EQ(unknown.error().kind(), core::PairKeyFailure::UnknownCapability);
  // A grant this build does not know is told apart from a store that could not be read, so a
  // caller can see that the Keychain did answer.
  EXPECT_FALSE(unknown.error().store_failure());
  ASSERT_TRUE(keys.write_manifest(pair, {"phone", pair, {"t9", "mission_run"}}));
  auto loaded = load_pair_key_material(keys, pair);
  ASSERT_TRUE(loaded.ok());
  // The capabilities keep the order in which the manifest lists them.
  EXPECT_EQ(loaded->capabilities,
            (std::vector<core::Capability>{core::Capability::T9, core::Capability::MissionRun}));
}

TEST_F(LinkService, ScopeIsTheFirstPairWithTheUnionOfGrants) {
  EXPECT_FALSE(read_pairing_scope(ctx.context(), keys).has_value());
  const SimulatedPhone second = make_phone(7);
  put_record(store, link::RecordKind::Devices, second.device_id, second.card_json);
  const SimulatedLink a = link_phone(phone, 1, '1', lt::text_list({"t8"}));
  const SimulatedLink b = link_phone(second, 1, '2', lt::text_list({"t9", "t8"}));
  ASSERT_EQ(lines(pass()), "");
  auto scope = read_pairing_scope(ctx.context(), keys);
  ASSERT_TRUE(scope.has_value());
  // Which of the two pair ids is smaller is not known in advance, so the test works it out. The
  // scope takes the pair with the smaller id, not the one linked first.
  const std::string first = std::min(a.pair_id, b.pair_id);
  EXPECT_EQ(scope->pair.pair_id, std::optional<std::string>(first));
  // The union starts with the first pair's grants in their own order and adds what is new. With
  // `a` first, t8 is followed by t9; with `b` first, t9 and t8 are already there and `a` adds
  // nothing.
  const std::vector<core::Capability> union_first_a = {core::Capability::T8, core::Capability::T9};
  const std::vector<core::Capability> union_first_b = {core::Capability::T9, core::Capability::T8};
  EXPECT_EQ(scope->capabilities, first == a.pair_id ? union_first_a : union_first_b);

  // A pair whose key material does not load is accepted nowhere.
  ASSERT_TRUE(keys.write_manifest(b.pair_id, {second.device_id, b.pair_id, {"t9", "bogus"}}));
  // One unknown id is enough to drop the whole pair, although "t9" beside it is known. The store
  // interface below gives the same answer as the direct list.
  EXPECT_EQ(list_account_store_pairs(ctx.context(), keys).size(), 1u);
  auto store_pairs = device_link_key_store(ctx.context()).account_store_pairs();
  ASSERT_EQ(store_pairs.size(), 1u);
  EXPECT_EQ(store_pairs.front().pair_id, std::optional<std::string>(a.pair_id));
}

TEST_F(LinkService, NoScopeForAnOnlyPairWithoutCapabilities) {
  const SimulatedLink a = link_phone(phone, 1, '1', lt::text_list({"t8"}));
  ASSERT_EQ(lines(pass()), "");
  // An empty grant still loads as key material, so the pair stays listed, but a pair without
  // capabilities yields no scope.
  ASSERT_TRUE(keys.write_manifest(a.pair_id, {phone.device_id, a.pair_id, {}}));
  EXPECT_EQ(list_account_store_pairs(ctx.context(), keys).size(), 1u);
  EXPECT_FALSE(read_pairing_scope(ctx.context(), keys).has_value());
}

// ---------------------------------------------------------------- accepted links

TEST_F(LinkService, AcceptedLinksChecksTable) {
  const SimulatedLink l = link_phone(phone, 1, '1', lt::text_list({"t8", "mission_run"}));
  ASSERT_EQ(lines(pass()), "");
  struct Row {
    std::string name;
    std::function<void(SteeredKeys&)> steer;
    bool kept;
  };
  // The letter in a row's name is the check it aims at. The accepted pair has generation 1, this
  // phone as owner, and t8 with mission_run; each row changes one of these. Grants are compared
  // without regard to order, so reordering keeps the Link, while one id more or fewer drops it.
  const std::vector<Row> rows = {
      {"everything agrees", [](SteeredKeys&) {}, true},
      {"a: no durable generation", [](SteeredKeys& k) { k.state = std::optional<uint64_t>(); }, false},
      {"a: another generation", [](SteeredKeys& k) { k.state = std::optional<uint64_t>(2); }, false},
      {"c: another owner",
       [&](SteeredKeys& k) { k.manifest = link::PersistedManifest{"x", l.pair_id, {"t8", "mission_run"}}; },
       false},
      {"c: another pairing id",
       [&](SteeredKeys& k) {
         k.manifest = link::PersistedManifest{phone.device_id, "other", {"t8", "mission_run"}};
       },
       false},
      {"d: no capability",
       [&](SteeredKeys& k) { k.manifest = link::PersistedManifest{phone.device_id, l.pair_id, {}}; },
       false},
      {"e: reordered grants",
       [&](SteeredKeys& k) {
         k.manifest = link::PersistedManifest{phone.device_id, l.pair_id, {"mission_run", "t8"}};
       },
       true},
      {"e: one extra id",
       [&](SteeredKeys& k) {
         k.manifest = link::PersistedManifest{phone.device_id, l.pair_id, {"t8", "mission_run", "t9"}};
       },
       false},
      {"e: one id fewer",
       [&](SteeredKeys& k) { k.manifest = link::PersistedManifest{phone.device_id, l.pair_id, {"t8"}}; },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new wrapper for each row, so a forced answer does not carry over into the next.
    SteeredKeys steered(keys);
    row.steer(steered);
    auto links = load_accepted_links(ctx.context(), steered);
    // A Link that fails a check is left out of the result without making the load an error, so one
    // bad pair would not hide the others.
    ASSERT_TRUE(links.ok()) << links.error();
    EXPECT_EQ(links->size(), row.kept ? 1u : 0u);
  }
  auto links = load_accepted_links(ctx.context(), keys);
  ASSERT_TRUE(links.ok() && links->size() == 1u);
  auto grant = require_link_capability(links->front(), RepositoryTool::T8);
  ASSERT_TRUE(grant.ok());
  // The grant carries what an action has to be bound to: this Mac, the pair and the Link's
  // generation.
  EXPECT_EQ(*grant, (AcceptedLinkGrant{mac->device_id(), l.pair_id, 1}));
  // The Link holds only t8 and mission_run, so it is refused for t10 although it is itself
  // accepted.
  auto refused = require_link_capability(links->front(), RepositoryTool::T10);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "the current signed Link does not grant t10");
}

TEST_F(LinkService, AcceptedLinksNeedThisMacsIdentityAndThisMac) {
  const SimulatedLink l = link_phone(phone, 1, '1', lt::text_list({"t8", "mission_run"}));
  ASSERT_EQ(lines(pass()), "");
  // b: another identity on this Mac no longer matches the Link's Mac.
  ASSERT_TRUE(KeychainIdentityStore(ctx.context()).delete_identity());
  // Without an identity no Link can be matched to this Mac, which is an error that tells the owner
  // what to do.
  auto none = load_accepted_links(ctx.context(), keys);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "Link an iPhone or iPad first");
  // The new identity has another device id than the one the Link was sealed to. The load then
  // succeeds with an empty list, unlike the missing identity above.
  ASSERT_TRUE(load_or_create_mac_identity(KeychainIdentityStore(ctx.context()), ctx.config_dir()));
  auto other = load_accepted_links(ctx.context(), keys);
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other->empty());
  (void)l;
}

TEST_F(LinkService, TheAuthorityAcceptsAReadUntilThePhoneRevokes) {
  const SimulatedLink l = link_phone(phone, 1, '1', lt::text_list({"t8", "mission_run"}));
  ASSERT_EQ(lines(pass()), "");
  const auto authority = runner_authority_services(
      ctx.context(), accepted_links_source(ctx.context(), std::make_shared<link::KeychainKeyStore>(ctx.context())));
  fs::create_directories(ctx.config_dir());
  // The config folder is limited to its owner before the authority's database is opened in it;
  // "replace" also removes rights that the folder had before.
  fs::permissions(ctx.config_dir(), fs::perms::owner_all, fs::perm_options::replace);
  auto opened = authority_store_open(ctx.config_dir() / "repository-authority.sqlite3", authority,
                                     {.clock = ctx.context().clock});
  ASSERT_TRUE(opened.ok()) << opened.error();
  const test::GitRepository repo({{"a.txt", "one\n"}});
  // Builds the same request at each call, with the same id. After the revocation the repeated id
  // is still refused, so the earlier answer is not simply given again.
  const auto read = [&]() {
    const json::Value request(json::Object{
        {"schema", json::Value("vorn.owner_ipc/1")},
        {"id", json::Value("5d0c7f5e-1b2a-4c3d-9e8f-7a6b5c4d3e2f")},
        {"method", json::Value("tool_call")},
        {"payload", json::Value(json::Object{
                        {"tool", json::Value("t8")},
                        {"arguments", json::Value(json::Object{
                                          {"path", json::Value((repo.root() / "a.txt").string())}})}})}});
    return handle_mcp_authority_request(*opened, test::refusing_action_runner(), request, 501, 812);
  };
  auto direct = read();
  ASSERT_TRUE(direct.ok()) << direct.error();
  EXPECT_NE(json::write(*direct->find("result")).find("one"), std::string::npos);
  EXPECT_EQ(direct->find("receipt")->find("payload")->find("tool")->as_string(), "t8");
  // The Link does not grant t9, so the authority names no pairing for that tool even while the
  // pair is accepted.
  EXPECT_FALSE(authority->accepted_pairing_for_tool("t9").ok());

  put_record(store, link::RecordKind::Revocations, l.pair_id, testing::revoke_by(phone, l.pair_id, 1));
  // The Revoke takes effect through the pass, which deactivates the pair. The authority was opened
  // before and is not opened again, so its next answer shows that it asks for the accepted Links
  // anew.
  const link::InboundReport revoked = pass();
  EXPECT_EQ(lines(revoked), "");
  EXPECT_EQ(revoked.deactivated_pairs.size(), 1u);
  auto refused = read();
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("t8"), std::string::npos) << refused.error();
  // The pair's key material can no longer be loaded either, so the revocation reaches past the
  // authority's own decision.
  EXPECT_FALSE(load_pair_key_material(keys, l.pair_id).ok());
}

TEST_F(LinkService, OwnerRequestsSeeTheSamePairs) {
  const SimulatedLink l = link_phone(phone, 1, '1', lt::text_list({"t8", "mission_run"}));
  ASSERT_EQ(lines(pass()), "");
  const SimulatedPhone second = make_phone(7);
  put_record(store, link::RecordKind::Devices, second.device_id, second.card_json);
  // Put after the pass, so this pair is waiting while the first is accepted; the two views below
  // must each show one and not the other.
  const SimulatedLink waiting = link_phone(second, 1, '2');

  // The Drive lane is not reached by these views.
  const OwnerServices services{
      program_owner_link_services(ctx.context(), drive_lane_not_connected()), nullptr};
  // Compared as written JSON, so the field names, their order and the order of the capabilities
  // are all part of what is checked.
  EXPECT_EQ(json::write(paired_device_views(services).value()),
            R"([{"pair_id":")" + l.pair_id + R"(","device_id":")" + phone.device_id +
                R"(","generation":1,"capabilities":["t8","mission_run"]}])");
  const json::Value attention = attention_device_views(services);
  ASSERT_TRUE(attention.is_array());
  ASSERT_EQ(attention.as_array().size(), 1u);
  EXPECT_EQ(attention.as_array()[0].find("pair_id")->as_string(), waiting.pair_id);
  auto opened = services.link->open_icloud_device_store();
  ASSERT_TRUE(opened.ok());
  // The owner's unlink is the link service's own.
  auto unlinked = services.link->unlink_pair(**opened, l.pair_id, "x");
  ASSERT_TRUE(unlinked.ok()) << unlinked.error();
  EXPECT_EQ(*unlinked, 1u);
  // The pair is gone from the view straight after the unlink, with no pass in between.
  EXPECT_EQ(json::write(paired_device_views(services).value()), "[]");
}

TEST_F(LinkService, ReadLinkRecordAndReconnectNotice) {
  // Valid JSON that lacks the other fields of a Link, so it is the record's reader that rejects it
  // and not the JSON parser.
  put_record(store, link::RecordKind::Links, "broken", R"({"generation":1})");
  auto broken = read_link_record(store, "broken");
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().message().starts_with("io error: link record does not parse: "))
      << broken.error().message();
  // A record that is not there is a success with an empty value; only one that is there and cannot
  // be read is an error. Callers need both checks.
  auto absent = read_link_record(store, "absent");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());

  DriveLaneAccess drive = drive_lane_not_connected();
  // A lane that is simply not connected gives no notice, so an owner who does not use Google Drive
  // is not asked to reconnect it.
  EXPECT_FALSE(drive_reconnect_notice(drive).notice.has_value());
  // Only the status function is replaced, since the notice is built from the snapshot; the state's
  // name goes into the text unchanged.
  drive.status = [] { return DriveLaneSnapshot{"token_revoked", false, true}; };
  EXPECT_EQ(drive_reconnect_notice(drive).notice,
            std::optional<std::string>(
                "Google Drive needs to be reconnected on this Mac (state: token_revoked)"));
  drive.status = [] { return DriveLaneSnapshot{"connected", true, false}; };
  const DriveReconnectNotice quiet = drive_reconnect_notice(drive);
  EXPECT_FALSE(quiet.notice.has_value());
  EXPECT_TRUE(quiet.connected);
}

}  // namespace
}  // namespace kibo::runner
