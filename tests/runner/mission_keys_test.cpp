// Which key a mission runs with. Missions are signed by the Node signer and sealed keys sealed
// by the Node sealer, as the phone does; keys on this Mac are in the secret store, capsules in
// the configuration folder, environment keys in the context's environment.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "base/time.h"
#include "core/provider_capsules/provider_capsules.h"
#include "core/settings/settings_store.h"
#include "runner/keys/local_keys.h"
#include "runner/missions/durable_run.h"
#include "runner/missions/mission_keys.h"
#include "runner/missions/runner_services.h"
#include "tests/support/sealer_support.h"
#include "tests/runner/coding_support.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/test_context.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;
using testing::kOtherKeyHex;
using testing::kPairId;
using testing::kPairKeyHex;
using testing::kPhoneId;
using testing::linked_store;
using testing::pair_material;
using testing::research_mission;
using testing::signed_by_node;
using testing::test_runner_services;
using capsules::testing::SealCase;
using capsules::testing::seal_with_node;

// Day 20437 after the epoch plus 12 hours. The sealed-key cases give every age as an offset from
// this second, so the limits can be hit to the second whatever the real time is.
constexpr int64_t kNow = 1765800000;  // 2025-12-15T12:00:00Z
const std::string kSealedSecret = "sk-sealed-secret-1";
// Closing advice of most refusal texts below. The comparison is for exact equality, so a change of
// wording has to be made here too. The refusals of checks 4 and 10 give advice of their own
// instead.
const std::string kHint = "Send the mission again from Vorn on your phone.";

// ---------------------------------------------------------------- the signed-mission gate

TEST(SignedMissionGate, ChecksGrantSignatureAndOriginInOrder) {
  using Kind = core::MissionAuthorizationError::Kind;
  // The mission variants all come from this one and differ only in origin device, signature or
  // topic, so a refusal can be traced to the one thing that was changed.
  core::MissionEnvelope base = research_mission("m-gate");
  base.target_pairing_id = kPairId;
  base.spec.provider = "openai";

  core::MissionEnvelope from_phone = base;
  from_phone.origin_device = kPhoneId;
  core::MissionEnvelope no_origin = base;
  core::MissionEnvelope other_phone = base;
  other_phone.origin_device = "phone-2";

  // The origin is set before signing. That lets the missions without an origin and from another
  // phone carry a signature made with the right pair key, so only the origin check can refuse
  // them.
  const core::MissionEnvelope good = signed_by_node(from_phone, kPairKeyHex);
  const core::MissionEnvelope signed_without_origin = signed_by_node(no_origin, kPairKeyHex);
  const core::MissionEnvelope signed_by_other_phone = signed_by_node(other_phone, kPairKeyHex);
  const core::MissionEnvelope wrong_key = signed_by_node(from_phone, kOtherKeyHex);
  // A copy of the signed mission keeps the old signature while its topic grows, so the signature
  // no longer belongs to the text it comes with.
  core::MissionEnvelope tampered = good;
  tampered.spec.topic += " and a pool";

  // An empty refusal means that the gate must pass. The message of such a row is not compared.
  struct Case {
    std::string name;
    core::PairKeyMaterial pair;
    core::MissionEnvelope mission;
    std::optional<Kind> refusal;
    std::string message;
  };
  const auto granted = pair_material();
  // This pair has two capabilities but not mission_run, which shows that holding some grant is not
  // enough.
  const auto tools_only = pair_material({core::Capability::T10, core::Capability::T11});
  // The second row breaks two rules at once: the pair lacks mission_run and the mission has no
  // signature. It must be refused for the grant, which fixes that the grant is looked at before
  // the signature. In the rows about origin the grant and the signature are both good.
  const Case cases[] = {
      {"passes", granted, good, std::nullopt, ""},
      {"no mission_run, even unsigned", tools_only, from_phone, Kind::MissionRunNotGranted,
       "the pairing that sent this mission does not grant mission_run to this runner"},
      {"unsigned", granted, from_phone, Kind::Unsigned,
       "mission is unsigned (a signature is required for this courier)"},
      {"another key", granted, wrong_key, Kind::SignatureNotVerified,
       "mission signature did not verify against the pairing key"},
      {"changed after signing", granted, tampered, Kind::SignatureNotVerified,
       "mission signature did not verify against the pairing key"},
      {"verified but no origin", granted, signed_without_origin, Kind::OriginDeviceMismatch,
       "mission origin device '' is not the pairing's device 'phone-1'"},
      {"verified but another phone", granted, signed_by_other_phone, Kind::OriginDeviceMismatch,
       "mission origin device 'phone-2' is not the pairing's device 'phone-1'"},
  };
  for (const Case& c : cases) {
    auto gate = check_signed_mission_gate(c.pair, c.mission);
    // This has to be an ASSERT: going on after a mismatch could read the error of a gate that
    // passed, or the empty refusal of the row.
    ASSERT_EQ(gate.ok(), !c.refusal.has_value()) << c.name;
    if (!c.refusal) continue;
    EXPECT_EQ(gate.error().kind, *c.refusal) << c.name;
    EXPECT_EQ(gate.error().message(), c.message) << c.name;
  }
}

// ---------------------------------------------------------------- sealed keys

class SealedKeyChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(context_.config_dir());
    context_.use_manual_clock(time::Timestamp::from_unix_seconds(kNow));
    // Every capsule the cases need, sealed in one run of the Node sealer.
    std::vector<SealCase> cases;
    // Cases refer to capsules by position, so the order of these calls matters. The number after
    // each call is its index, and a new capsule belongs at the end, or the indexes used in the
    // case table shift.
    auto add = [&](double timestamp, std::string provider = "openai",
                   std::string key_hex = kPairKeyHex, std::string plaintext = kSealedSecret) {
      SealCase c;
      c.pair_key_hex = std::move(key_hex);
      c.provider = std::move(provider);
      c.timestamp = timestamp;
      c.plaintext = std::move(plaintext);
      cases.push_back(std::move(c));
    };
    add(kNow);                                  // 0
    add(kNow - 86400);                          // 1
    // 86400 seconds are 24 hours, so capsule 1 sits on the age limit and capsule 2 one second past
    // it. Capsules 3 and 4 do the same for the limit of 300 seconds ahead.
    add(kNow - 86401);                          // 2
    add(kNow + 300);                            // 3
    add(kNow + 301);                            // 4
    add(kNow, "anthropic");                     // 5
    add(kNow - 301);                            // 6
    add(kNow, "openai", kOtherKeyHex);          // 7
    // The plaintext is only white space. The capsule itself opens well, which is what lets a case
    // get as far as the last check.
    add(kNow, "openai", kPairKeyHex, "  \t ");  // 8
    add(kNow, "OpenAI");                        // 9
    capsules_ = seal_with_node(cases);
    // A short answer from the sealer would leave indexes without a capsule. A fatal failure in
    // SetUp also keeps the test body from running.
    ASSERT_EQ(capsules_.size(), cases.size());
  }

  // An addressed mission from the phone whose key was sealed at `sealed_at` into capsule `i`.
  core::MissionEnvelope mission(const std::string& sealed_at, size_t capsule) const {
    // The date in the mission and the date inside the capsule are set apart from each other. A
    // case can therefore make them disagree, or pass text that is no date at all. The mission
    // comes back unsigned, since cases still change it.
    core::MissionEnvelope m = research_mission("m-sealed");
    m.target_pairing_id = kPairId;
    m.origin_device = kPhoneId;
    m.spec.provider = "openai";
    m.sealed_key = core::SealedMissionKey{
        "openai", capsules_.at(capsule), sealed_at,
        core::KeyDestination{"openai", core::ApiStyle::OpenAiChat, "https://api.openai.com/v1"}};
    return m;
  }

  // The nanoseconds count forward from the given second, also when that second is negative:
  // at(-86401, 500'000'000) is 86400.5 seconds before kNow, not 86401.5.
  static std::string at(int64_t seconds, uint32_t nanos = 0) {
    return time::format_rfc3339(time::Timestamp{kNow + seconds, nanos}, time::Fraction::AsNeeded);
  }

  // One context serves all the cases of the test, so its list of HTTP requests adds up over the
  // whole loop.
  test::TestContext context_{"kibo-sealed"};
  std::vector<std::string> capsules_;
};

TEST_F(SealedKeyChecks, ThirteenChecksInOrder) {
  using Change = std::function<void(core::MissionEnvelope&)>;
  // The defaults describe a good mission: signed with the pair's key, the pair linked, no refusal.
  // A row spells out only what departs from that.
  struct Case {
    std::string name;
    std::string sealed_at;
    size_t capsule;
    Change change;                       // before signing
    std::string signing_key = kPairKeyHex;
    bool linked = true;
    std::optional<std::string> refusal{};  // none: the key is used
  };
  const Change none = [](core::MissionEnvelope&) {};
  const std::string mismatch = "This mission's key doesn't match the mission. " + kHint;
  // The number in a name is the check that must decide the case. The first row breaks several
  // rules at once, yet must get the message of check 1. Ages are cut to whole seconds after
  // subtracting: 86400.5 seconds count as 86400 and pass, although the second fields alone differ
  // by 86401. In the same way 300.5 seconds ahead count as 300. Where the date moves, the capsule
  // moves with it, so that check 9 does not refuse the mission first or in its place.
  const Case cases[] = {
      {"all checks pass", at(0), 0, none},
      {"1: no target pairing, everything else wrong too", "not a date", 5,
       [](auto& m) {
         m.target_pairing_id.reset();
         m.spec.provider = "anthropic";
         m.sealed_key->destination.base_url = "http://api.openai.com/v1";
       },
       kOtherKeyHex, false, "This mission carries a key but names no linked runner. " + kHint},
      {"2: sealed for another provider", at(0), 0,
       [](auto& m) { m.spec.provider = " Anthropic "; }, kPairKeyHex, true,
       "This mission's key is for openai but it asks for anthropic. " + kHint},
      {"2: no provider asked for", at(0), 0, [](auto& m) { m.spec.provider = "  "; },
       kPairKeyHex, true, "This mission's key is for openai but it asks for no provider. " + kHint},
      {"2: case and white space do not matter", at(0), 9,
       [](auto& m) {
         // Capsule 9 was sealed for this same spelling. The destination keeps the lower-case id
         // and the mission asks with spaces around it, so the names must be compared in a normal
         // form at each check for the key to be used.
         m.sealed_key->provider = "OpenAI";
         m.spec.provider = " openai ";
       }},
      {"3: destination of another provider", at(0), 0,
       [](auto& m) {
         // Only the destination changes. The mission and its key still agree on openai, so check 2
         // passes and check 3 has to notice the difference.
         m.sealed_key->destination = {"anthropic", core::ApiStyle::AnthropicMessages,
                                      "https://api.anthropic.com"};
       },
       kPairKeyHex, true, mismatch},
      {"4: destination refused", at(0), 0,
       [](auto& m) { m.sealed_key->destination.base_url = "http://api.openai.com/v1"; },
       kPairKeyHex, true,
       "This Mac didn't use the mission's key: the route's address http://api.openai.com/v1 "
       "isn't a secure https address. Fix it in Settings > Providers on your iPhone."},
      {"5: unreadable date", "yesterday noon", 0, none, kPairKeyHex, true,
       "This mission's key has an unreadable date. " + kHint},
      {"6: exactly 24 hours old", at(-86400), 1, none},
      {"6: 24 hours and half a second old (whole seconds)", at(-86401, 500'000'000), 2, none},
      {"6: 24 hours and a second old", at(-86401), 2, none, kPairKeyHex, true,
       "This mission is more than 24 hours old, so this Mac won't use its key. " + kHint},
      {"7: 300 s ahead", at(300), 3, none},
      {"7: 300.5 s ahead (whole seconds)", at(300, 500'000'000), 3, none},
      {"7: 301 s ahead", at(301), 4, none, kPairKeyHex, true,
       "This mission's key is dated in the future; check the clocks on your iPhone or Android "
       "phone and this runner. " + kHint},
      {"8: not a capsule", at(0), 0,
       [](auto& m) { m.sealed_key->capsule_json = R"({"kind":"v2_at_rest","v":2})"; },
       kPairKeyHex, true, "This mission's key is damaged. " + kHint},
      {"9: capsule sealed for another provider", at(0), 5, none, kPairKeyHex, true, mismatch},
      {"9: capsule dated 301 s before the key", at(0), 6, none, kPairKeyHex, true, mismatch},
      {"10: pair no longer linked", at(0), 0, none, kPairKeyHex, false,
       "This runner is no longer linked to the phone that sent this mission. Link it again from "
       "Vorn on your iPhone or Android phone."},
      {"11: signed with another key", at(0), 0, none, kOtherKeyHex, true,
       "This mission's signature doesn't match its key. " + kHint},
      {"12: capsule sealed under another key", at(0), 7, none, kPairKeyHex, true,
       "This Mac couldn't open the mission's key. " + kHint},
      {"13: blank key", at(0), 8, none, kPairKeyHex, true,
       "This mission's key is empty. " + kHint},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::MissionEnvelope m = mission(c.sealed_at, c.capsule);
    c.change(m);
    // Signing comes after the change, so the signature covers the mission as it is sent. Otherwise
    // a case that should pass could fail at check 11 because of its own edit.
    m = signed_by_node(m, c.signing_key);
    // Check 10 needs a store that does not know the pair. In the other cases the store holds the
    // pair with the same key that sealed and signed the mission.
    const DeviceLinkKeyStore store =
        c.linked ? linked_store({pair_material()}) : runner_key_store();
    const RunnerServices services = test_runner_services(context_);

    // Stays false throughout, so no case ends early through cancellation.
    std::atomic<bool> cancel{false};
    int executed = 0;
    // Must start before the call, since the refusal path may log and that text is searched for the
    // key further down.
    test::StderrCapture capture;
    // The callback stands where the mission would really be run. It counts its calls, checks the
    // keys it is handed and returns a marked result, so the test sees both whether execution was
    // reached and whether its result comes back to the caller.
    const core::ResultEnvelope result = resolve_keys_and_execute(
        context_, services, m, store, context_.config_dir(), nullptr, cancel,
        [&](const core::MissionEnvelope&, const MissionKeys& keys, DurableRunContext*,
            const std::atomic<bool>&) {
          ++executed;
          EXPECT_EQ(keys.key.key, kSealedSecret) << "the opened key, untrimmed";
          EXPECT_EQ(keys.key.source, "mission");
          // The key travels with the destination the phone named, so it has to be the one in the
          // signed mission.
          EXPECT_EQ(keys.key.destination, m.sealed_key->destination);
          core::ResultEnvelope ran;
          ran.mission_id = "ran";
          return ran;
        });
    const std::string logged = capture.text();

    if (!c.refusal) {
      EXPECT_EQ(executed, 1);
      // The id "ran" exists only in the callback's result, which proves that this result is passed
      // through rather than replaced by a new one.
      EXPECT_EQ(result.mission_id, "ran");
      continue;
    }
    EXPECT_EQ(executed, 0) << "a refused mission is not run";
    // A refusal is a full result under the mission's own id, so the sender can match it to what
    // was sent.
    EXPECT_EQ(result.mission_id, "m-sealed");
    EXPECT_EQ(result.status, core::ResultStatus::Error);
    EXPECT_EQ(result.runner.engine, "kibo-mcp/mission-key-refused");
    EXPECT_EQ(result.error, *c.refusal);
    // ASSERT, because the next lines dereference the optional.
    ASSERT_TRUE(result.runner.execution);
    // The source is still "mission" although no key was used: it tells which key was refused. The
    // model calls stay at their default value, since nothing ran.
    EXPECT_EQ(result.runner.execution->key_source, "mission");
    EXPECT_EQ(result.runner.execution->model_calls, core::ModelCalls{});
    // The key never shows, neither in the result nor in the log.
    EXPECT_EQ(core::result_envelope_compact(result).find(kSealedSecret), std::string::npos);
    EXPECT_EQ(logged.find(kSealedSecret), std::string::npos) << logged;
  }
  // Checked once after the loop, because the shared context has collected the requests of all the
  // cases, those that passed included.
  EXPECT_TRUE(context_.http().requests().empty()) << "no model and no catalog was asked";
}

// ---------------------------------------------------------------- key sources

class KeySources : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(config_);
    SealCase c;
    c.pair_key_hex = kPairKeyHex;
    c.provider = "openai";
    c.plaintext = kCapsuleKey;
    // The second capsule is for the same provider but another pair key and another plaintext.
    // Opening it needs the second pair's material, and its key cannot be confused with the first
    // pair's.
    SealCase other = c;
    other.pair_key_hex = kOtherKeyHex;
    other.plaintext = kOtherPairKey;
    sealed_ = seal_with_node({c, other});
    ASSERT_EQ(sealed_.size(), 2u);
  }

  // The phone's capsule for openai, delivered to this Mac for `pair`.
  void deliver_capsule(const std::string& pair, const std::string& capsule) {
    const fs::path file = core::capsule_file_path(config_, pair, "openai");
    // The folder has to be made on each delivery, because the case loop removes the keys folder
    // before every case.
    fs::create_directories(file.parent_path());
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before a resolve reads it. The envelope also carries the API style and address, from which
    // the expected destination of a capsule key is built.
    std::ofstream(file, std::ios::binary) << core::write_capsule_envelope(
        capsule, time::now_rfc3339(*context_.context().clock),
        std::make_pair(std::string("openai_chat"), std::string("https://api.openai.com/v1")));
  }

  ResolvedMissionKey resolve(const std::optional<std::string>& provider,
                             const std::optional<std::string>& target,
                             const DeviceLinkKeyStore& store) {
    return resolve_pair_key_material(context_, test_runner_services(context_), provider, target, store,
                                     config_);
  }

  static constexpr const char* kCapsuleKey = "sk-from-capsule";
  static constexpr const char* kOtherPairKey = "sk-from-second-pair";
  test::TestContext context_{"kibo-key-sources"};
  // Initialised from context_, so it must stay declared after it.
  const fs::path config_ = context_.config_dir();
  std::vector<std::string> sealed_;
};

TEST_F(KeySources, FirstMatchWinsAndAddressedMissionsNeverReadTheEnvironment) {
  const core::KeyDestination openai{"openai", core::ApiStyle::OpenAiChat,
                                    "https://api.openai.com/v1"};
  // Three kinds of store: no linked pair, a linked pair used for addressed missions, and a linked
  // pair with the scope flag set. Missions without a target reach a capsule only in the rows that
  // use the scoped stores.
  const auto unlinked = runner_key_store();
  const auto linked = linked_store({pair_material()});
  const auto scoped = linked_store({pair_material()}, true);
  const auto second = pair_material({core::Capability::MissionRun}, "pair-2", kOtherKeyHex);
  const auto two_pairs_scoped = linked_store({pair_material(), second}, true);

  // The four flags say which sources hold a key during the case. An expected key of none goes with
  // the source "none" and no destination.
  struct Case {
    std::string name;
    bool env = false, mac = false, capsule = false, second_capsule = false;
    std::optional<std::string> provider = "openai";
    std::optional<std::string> target;
    const DeviceLinkKeyStore* store = nullptr;
    std::optional<std::string> key;
    std::string source;
  };
  // The rows for the second pair show the difference a target makes. With only the capsule of
  // pair-2 present, a mission without a target may use it. The same mission addressed to the first
  // pair gets nothing: another pair's capsule does not count, and the environment key, though set,
  // is passed over.
  const Case cases[] = {
      {"no provider", true, true, true, false, std::nullopt, std::nullopt, &scoped, std::nullopt,
       "none"},
      {"blank provider", true, true, true, false, "  ", std::nullopt, &scoped, std::nullopt,
       "none"},
      {"environment only", true, false, false, false, "openai", std::nullopt, &unlinked,
       "sk-env-openai", "env"},
      {"provider id trimmed and lower-cased", true, false, false, false, " OpenAI ",
       std::nullopt, &unlinked, "sk-env-openai", "env"},
      {"this Mac before the environment", true, true, false, false, "openai", std::nullopt,
       &unlinked, "sk-mac-openai", "mac-keychain"},
      {"the scope's capsule before all", true, true, true, false, "openai", std::nullopt,
       &scoped, kCapsuleKey, "capsule"},
      {"another accepted pair's capsule", true, true, false, true, "openai", std::nullopt,
       &two_pairs_scoped, kOtherPairKey, "capsule"},
      {"addressed: environment not consulted", true, false, false, false, "openai", kPairId,
       &linked, std::nullopt, "none"},
      {"addressed: this Mac's key", true, true, false, false, "openai", kPairId, &linked,
       "sk-mac-openai", "mac-keychain"},
      {"addressed: the pair's capsule", true, true, true, false, "openai", kPairId, &linked,
       kCapsuleKey, "capsule"},
      {"addressed: only the addressed pair's capsule", true, false, false, true, "openai",
       kPairId, &two_pairs_scoped, std::nullopt, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The context outlives the case, so an absent key has to be cleared actively or it would leak
    // in from the row before.
    context_.set_env("KIBO_OPENAI_API_KEY", c.env ? std::optional<std::string>("sk-env-openai")
                                                  : std::nullopt);
    if (c.mac) {
      ASSERT_TRUE(save_mac_key(context_, "openai", "sk-mac-openai").ok());
    } else {
      // Also runs when there is nothing stored, as in two rows in a row without a Mac key, so
      // deleting an absent key must report success.
      ASSERT_TRUE(delete_mac_key(context_, "openai").ok());
    }
    // Removes the capsules of the earlier case. A folder that does not exist is no error for
    // remove_all.
    fs::remove_all(config_ / "keys");
    if (c.capsule) deliver_capsule(kPairId, sealed_[0]);
    if (c.second_capsule) deliver_capsule("pair-2", sealed_[1]);

    const ResolvedMissionKey got = resolve(c.provider, c.target, *c.store);
    EXPECT_EQ(got.key, c.key);
    EXPECT_EQ(got.source, c.source);
    if (c.key) {
      // The same destination is expected from all three sources, since the delivered capsules name
      // the address that openai has by default.
      EXPECT_EQ(got.destination, openai);
    } else {
      EXPECT_FALSE(got.destination.has_value());
    }
  }
}

TEST_F(KeySources, UnknownProviderKeysAreNotUsed) {
  // Neither built in nor defined in settings: its variable is not even a provider variable,
  // and a Mac key without a table destination is not used.
  context_.set_env("KIBO_ACME_LOCAL_API_KEY", "sk-acme");
  const ResolvedMissionKey unknown = resolve("acme-local", std::nullopt, runner_key_store());
  EXPECT_EQ(unknown.source, "none");
  EXPECT_FALSE(unknown.key);

  // Once the owner defines it in settings, its environment key has a destination.
  json::Object entry{{"api_style", "openai_chat"}, {"base_url", "https://llm.acme.example/v1"}};
  // Only the setting is added between the two resolves. The variable was there all along, so the
  // key turns usable because the provider now has an address to send it to.
  ASSERT_TRUE(core::write_setting_value(context_, config_, "provider.acme-local",
                                        json::Value(std::move(entry)))
                  .ok());
  const ResolvedMissionKey defined = resolve("acme-local", std::nullopt, runner_key_store());
  EXPECT_EQ(defined.source, "env");
  EXPECT_EQ(defined.key, "sk-acme");
  // The extra parentheses keep the commas inside the braces from being read as separate macro
  // arguments.
  EXPECT_EQ(defined.destination, (core::KeyDestination{"acme-local", core::ApiStyle::OpenAiChat,
                                                       "https://llm.acme.example/v1"}));
}

TEST_F(KeySources, ProblemsAreWarnedAndLeaveTheKeyAbsent) {
  // Set for both parts below. The addressed mission must ignore this key, while the mission
  // without a target falls back to it.
  context_.set_env("KIBO_OPENAI_API_KEY", "sk-env-openai");
  {
    // Each part has its own capture in its own block, so a warning from one cannot satisfy the
    // search in the other.
    test::StderrCapture capture;
    const ResolvedMissionKey got = resolve("openai", "pair-9", runner_key_store());
    EXPECT_EQ(got.source, "none");
    const std::string logged = capture.text();
    EXPECT_NE(logged.find("no key material for addressed pair during resolution for 'openai' "
                          "(pair 'pair-9' is not linked to this Mac); refusing unscoped "
                          "credentials for this addressed mission"),
              std::string::npos)
        << logged;
  }
  {
    DeviceLinkKeyStore broken = runner_key_store();
    // Only the scope lookup is replaced, with one that fails. The failure must be reported and
    // then treated as no capsule, not stop the search for a key.
    broken.pairing_scope = []() -> Result<std::optional<PairingScope>> {
      return err("account store locked");
    };
    test::StderrCapture capture;
    const ResolvedMissionKey got = resolve("openai", std::nullopt, broken);
    EXPECT_EQ(got.source, "env") << "the environment key is still used";
    const std::string logged = capture.text();
    EXPECT_NE(logged.find("'openai' (account store locked)"), std::string::npos) << logged;
    EXPECT_NE(logged.find("a capsule may exist but be unreadable"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("sk-env-openai"), std::string::npos) << logged;
  }
}

// Covers the bare choice, with the sources passed in as values and no store, file or environment
// involved.
TEST(ChooseProviderKey, FirstMatchAndNoDestinationNoKey) {
  const core::KeyDestination table{"openai", core::ApiStyle::OpenAiChat, "https://api.openai.com/v1"};
  // The capsule's address differs from the table's on purpose, which shows that a capsule key
  // keeps its own destination.
  const core::UnsealedProviderKey capsule{"sk-c", {"openai", core::ApiStyle::OpenAiChat,
                                                   "https://gw.example/v1"}};
  struct Case {
    std::optional<core::UnsealedProviderKey> capsule;
    std::optional<std::string> mac, env;
    std::optional<core::KeyDestination> destination;
    std::optional<std::string> key;
    std::string source;
    std::optional<core::KeyDestination> got_destination;
  };
  // The second row has no table destination and the capsule is still used, as it brings its own.
  // The fifth has a Mac key and an environment key but nowhere to send them, so neither is
  // returned and the source is "none".
  const Case cases[] = {
      {capsule, "sk-m", "sk-e", table, "sk-c", "capsule", capsule.destination},
      {capsule, std::nullopt, std::nullopt, std::nullopt, "sk-c", "capsule", capsule.destination},
      {std::nullopt, "sk-m", "sk-e", table, "sk-m", "mac-keychain", table},
      {std::nullopt, std::nullopt, "sk-e", table, "sk-e", "env", table},
      {std::nullopt, "sk-m", "sk-e", std::nullopt, std::nullopt, "none", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, table, std::nullopt, "none", std::nullopt},
  };
  for (const Case& c : cases) {
    const ResolvedMissionKey got = choose_provider_key(c.capsule, c.mac, c.env, c.destination);
    EXPECT_EQ(got.key, c.key);
    EXPECT_EQ(got.source, c.source);
    EXPECT_EQ(got.destination, c.got_destination);
  }
}

// ---------------------------------------------------------------- fallback keys, hosted route

TEST(FallbackCandidates, RequestedProviderFirstWhenTheOrderHoldsIt) {
  const std::vector<std::string> order = {"openrouter", "anthropic", "openai", "deepseek"};
  struct Case {
    std::optional<std::string> requested;
    std::vector<std::string> candidates;
  };
  // The requested id is trimmed and lower-cased, then moved to the front while the rest keep their
  // order. A provider that the order does not hold, such as gemini here, is not added, and a blank
  // request changes nothing.
  const Case cases[] = {
      {"OpenAI", {"openai", "openrouter", "anthropic", "deepseek"}},
      {" deepseek ", {"deepseek", "openrouter", "anthropic", "openai"}},
      {"gemini", {"openrouter", "anthropic", "openai", "deepseek"}},
      {std::nullopt, {"openrouter", "anthropic", "openai", "deepseek"}},
      {"", {"openrouter", "anthropic", "openai", "deepseek"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fallback_candidates(order, c.requested), c.candidates) << c.requested.value_or("-");
  }
}

TEST(SettleMissionKeys, FallbackKeysInCandidateOrderAndTheHostedRoute) {
  test::TestContext context("kibo-settle");
  fs::create_directories(context.config_dir());
  // The settings' order: xai is not a default candidate, so it only counts when set here.
  ASSERT_TRUE(core::write_setting_value(context, context.config_dir(), "fallback_order",
                                        json::Value(json::Array{json::Value("anthropic"),
                                                                json::Value("xai"),
                                                                json::Value("deepseek")}))
                  .ok());
  context.set_env("KIBO_DEEPSEEK_API_KEY", "sk-deepseek");
  context.set_env("KIBO_ANTHROPIC_API_KEY", "sk-anthropic");
  context.set_env("KIBO_OPENAI_API_KEY", "sk-openai");  // not in the order: no candidate
  // The spaces around both values are there to be trimmed; the last check expects them gone.
  context.set_env("KIBO_SARNOVEL_BACKEND_URL", " https://route.example ");
  context.set_env("KIBO_SARNOVEL_TOKEN", " tok ");

  // No target pairing is set here, so the environment keys may be used.
  core::MissionEnvelope m = research_mission();
  m.spec.provider = "DeepSeek";
  auto keys = settle_mission_keys(context, test_runner_services(context), m, runner_key_store(),
                                  context.config_dir());
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(keys->key.source, "env");
  EXPECT_EQ(keys->key.key, "sk-deepseek");
  std::vector<std::string> providers;
  for (const FallbackKey& k : keys->fallback_keys) providers.push_back(k.provider + "=" + k.key);
  // The order anthropic, xai, deepseek becomes deepseek, anthropic, xai because the mission asks
  // for DeepSeek. No key is set for xai, so it drops out and two entries remain. The main key's
  // provider is listed again as the first fallback.
  EXPECT_EQ(providers, (std::vector<std::string>{"deepseek=sk-deepseek", "anthropic=sk-anthropic"}));
  EXPECT_EQ(keys->hosted_route, (HostedRouteConfig{"https://route.example", "tok"}));
}

TEST(HostedRouteConfig, BothValuesMustBeSetAndNotBlank) {
  struct Case {
    std::optional<std::string> url, token;
    std::optional<HostedRouteConfig> config;
  };
  // Both values are trimmed before the test for blank, so a token of three spaces counts as
  // missing. The address is otherwise kept as written, including a final slash.
  const Case cases[] = {
      {"http://127.0.0.1:9/", "t", HostedRouteConfig{"http://127.0.0.1:9/", "t"}},
      {"  https://r.example\t", " t ", HostedRouteConfig{"https://r.example", "t"}},
      {"https://r.example", "   ", std::nullopt},
      {"https://r.example", std::nullopt, std::nullopt},
      {" ", "t", std::nullopt},
      {std::nullopt, "t", std::nullopt},
  };
  for (const Case& c : cases) {
    // A new context for each row, so no value from the row before can complete a pair that should
    // be incomplete.
    test::TestContext context("kibo-hosted");
    context.set_env("KIBO_SARNOVEL_BACKEND_URL", c.url);
    context.set_env("KIBO_SARNOVEL_TOKEN", c.token);
    EXPECT_EQ(hosted_route_config(context), c.config) << c.url.value_or("-");
  }
}

}  // namespace
}  // namespace kibo::runner
