// The runner test request: its sixteen checks in order (bindings signed by b3sum's keyed mode),
// none of which lets a process start, then the sandboxed run whose result is signed with the
// runner's key (checked by openssl), the unsigned and failed settlements and the cancel marker.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <filesystem>

#include "base/base64.h"
#include "base/json.h"
#include "core/repo_tools/binding.h"
#include "core/repo_tools/path_policy.h"
#include "crypto/receipt.h"
#include "runner/missions/coding_loop.h"
#include "runner/missions/runner_services.h"
#include "tests/runner/coding_gates_support.h"
#include "tests/runner/coding_support.h"
#include "tests/support/b3sum.h"
#include "tests/support/files.h"
#include "tests/support/openssl_receipt.h"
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
using testing::signed_mission;
using testing::test_runner_services;
using testing::tool_variables;

// The moment the manual clock stands at in every test. Binding times are offsets from it, so
// whether a binding is live or expired never depends on the machine's own clock.
constexpr int64_t kTestRequestNow = 1'765'800'000;
// The engine name a refused result carries. A run that took place carries "vorn-runner/repo-test"
// even when its tests fail, so the engine alone tells a refusal from a failure.
const std::string kRefused = "vorn-runner/repo-test-refused";

// Counts every process the sandbox would start, then starts it.
class CountingRunner final : public process::ProcessRunner {
 public:
  // Both overrides count before they forward, so an attempt that fails to start is counted too.
  Result<process::Finished, process::SpawnError> run(const process::Command& c) const override {
    ++count;
    return test::process_runner().run(c);
  }
  Result<process::StartedChild, process::SpawnError> start(
      const process::Command& c) const override {
    ++count;
    return test::process_runner().start(c);
  }
  // Mutable because both overrides are const, and atomic so that starts from different threads are
  // all counted.
  mutable std::atomic<int> count{0};
};

// Makes the signature without the runner's own signing code: b3sum computes the keyed hash of the
// binding's signing text, and its hex output is turned into bytes and then base64. A 32-byte hash
// is 64 hex digits and becomes 44 base64 characters.
std::string b3sum_signature(const core::RunnerRepositoryBinding& b, const std::string& key_hex) {
  test::TempDir dir("kibo-binding-text");
  test::write_file(dir.path() / "text", core::runner_repository_binding_signing_text(b));
  auto key = hex::decode(key_hex);
  // The key goes in as raw bytes, not as hex text, because b3sum's keyed mode takes exactly 32
  // bytes. The decoded value is used unchecked, so key_hex must be valid hex.
  const std::string mac = test::b3sum({"--keyed", "--no-names", (dir.path() / "text").string()},
                                      std::string(key->begin(), key->end()));
  return base64::encode(*hex::decode(mac));
}

// Members are public: the table's cases change the fixture through a reference to it.
class TestRequest : public ::testing::Test {
 public:
  // The order matters: root_ and lane_ must be set and the lane folder made before the binding is
  // built, signed and written there, and the manual clock must be in place before the sandbox
  // takes its pointer to the clock.
  void SetUp() override {
    fs::create_directories(context_.config_dir());
    context_.use_manual_clock(time::Timestamp::from_unix_seconds(kTestRequestNow));
    // Canonical, because check 9 refuses a root reached through a link. If the temporary folder
    // itself lay behind one, every mission here would stop at that check.
    root_ = fs::canonical(context_.root()).string() + "/repo";
    lane_ = fs::canonical(context_.root()).string() + "/lane";
    test::write_file(fs::path(root_) / "tests/__init__.py", "");
    test::write_file(fs::path(root_) / "tests/test_ok.py",
                     "import unittest\n\nclass T(unittest.TestCase):\n"
                     "    def test_ok(self):\n        self.assertEqual(1 + 1, 2)\n");
    fs::create_directories(lane_);
    binding_ = signed_binding(base_binding());
    write_live(binding_);
    counting_ = std::make_shared<CountingRunner>();
    // The sandbox setting gets plain pointers. The process runner is owned by counting_ and the
    // clock by context_, both fixture members, so they outlive each run.
    sandbox_.processes = counting_.get();
    sandbox_.clock = context_.context().clock.get();
    sandbox_.sandbox_tool = platform::ToolPaths{}.path(platform::Tool::Bwrap).string();
    sandbox_.path_variable = tool_variables()["PATH"];
    sandbox_.temp_dir = context_.root().string();
    // Records the use case of each settled result, so that a test can check that a mission was
    // settled exactly once, whether refused or run.
    services_.outcome_lines = [this](const core::ResultEnvelope&, std::string_view use_case) {
      outcomes_.emplace_back(use_case);
    };
  }

  // A binding that passes every check once signed. A case copies it, changes one field and signs
  // again, so that the signature check does not hide the check being tested.
  core::RunnerRepositoryBinding base_binding() const {
    core::RunnerRepositoryBinding b;
    b.schema = std::string(core::kRunnerRepositoryBindingSchema);
    b.pairing_id = kPairId;
    b.runner_identity = "runner:" + kPairId + ":host";
    b.repository_identity = "blake3:" + std::string(64, 'a');
    b.runner_root = root_;
    b.runner_repository_identity = core::root_identity_of(root_);
    b.issued_at = kTestRequestNow - 10;
    // With issued_at 10 seconds in the past, the binding lives 180 seconds in all and has 170
    // left. The expired case keeps the same 180-second span, from 181 seconds ago to 1 second ago,
    // so only the expiry is wrong.
    b.expires_at = kTestRequestNow + 170;
    b.nonce = "9c1d0c1e-54f4-4c3b-9a43-3f7d2d1b0a11";
    return b;
  }
  // Works on its own copy and clears any earlier signature first, so a binding that was already
  // signed can be changed and signed again. Passing another key gives a well-formed signature that
  // this pairing must not accept.
  static core::RunnerRepositoryBinding signed_binding(core::RunnerRepositoryBinding b,
                                                      const std::string& key = kPairKeyHex) {
    b.signature.reset();
    b.signature = b3sum_signature(b, key);
    return b;
  }
  // Puts the binding in the lane folder under the file name derived from its pairing id, replacing
  // the one there. This is the live copy that checks 14 and 15 compare with the binding carried in
  // the mission.
  void write_live(const core::RunnerRepositoryBinding& b) {
    test::write_file(fs::path(lane_) / core::runner_repository_binding_file_name(b.pairing_id),
                     json::write(core::runner_repository_binding_to_value(b)));
  }

  // Builds a request that passes all the checks as it stands. It carries the binding from SetUp,
  // so the live copy and the carried one agree until a case changes either.
  core::MissionEnvelope mission() const {
    core::MissionEnvelope m = research_mission("t-1.run");
    m.origin_device = kPhoneId;
    m.spec.consent = {"test_run"};
    m.spec.repo = core::RepoIdentity{root_, std::nullopt};
    m.return_channel = core::ReturnChannel{"folder", lane_};
    core::RepoToolRequest r;
    r.schema = std::string(core::kRepoTestRequestSchema);
    r.tool = "test_run";
    r.repository_identity = "blake3:" + std::string(64, 'a');
    r.repository_root = root_;
    // The extra argv must have no effect. The runs that end Ok use this same request, and the
    // planted test's output shows that the Python tests ran, not this command.
    r.normalized_arguments =
        json::Value(json::Object{{"plan_id", "python_unittest"}, {"argv", "rm -rf /"}});
    r.requested_scope = "repository_test_process";
    r.runner_binding = core::runner_repository_binding_to_value(binding_);
    m.spec.repo_tool = r;
    return m;
  }

  // Runs a mission through the runner with the fixture's pair and lane unless a case gives its
  // own. The mission is signed here, after the case has changed it, so its own signature is valid
  // and the refusal comes from the check under test.
  Result<core::ResultEnvelope, core::MissionAuthorizationError> run(
      const core::MissionEnvelope& m, std::optional<core::PairKeyMaterial> pair = std::nullopt,
      std::optional<fs::path> lane = std::nullopt, bool no_lane = false,
      bool runners_own_sandbox = false) {
    const core::PairKeyMaterial p = pair ? *pair : pair_;
    CodingLoopSettings settings =
        program_coding_loop_settings(context_, services_, context_.config_dir());
    // Normally the counting sandbox replaces the one in the settings. With runners_own_sandbox the
    // settings keep what the program derived from the context, and this helper does not put the
    // counter in.
    if (!runners_own_sandbox) settings.sandbox = sandbox_;
    // no_lane wins over a given lane, since an empty lane argument already means the fixture's own
    // folder and could not also mean that there is none.
    const std::optional<fs::path> lane_folder =
        no_lane ? std::nullopt : lane ? lane : std::optional<fs::path>(lane_);
    // The pair used for the run is also the one in the linked store, so a case that passes a pair
    // with fewer capabilities is tested against a store that agrees with it.
    return run_mission(context_, services_, signed_mission(m, kPairKeyHex), p, lane_folder,
                       linked_store({p}),
                       context_.config_dir(), nullptr, cancel_, settings);
  }

  // Declared first because services_ is built from it. Members are destroyed in reverse order, so
  // the context also outlives everything that points into it.
  test::TestContext context_{"kibo-test-request"};
  RunnerServices services_ = test_runner_services(context_);
  std::string root_, lane_;
  core::RunnerRepositoryBinding binding_;
  std::shared_ptr<CountingRunner> counting_;
  core::SandboxSetting sandbox_;
  std::atomic<bool> cancel_{false};
  // Holds both capabilities. Case 1 passes a pair with MissionRun alone, and that missing T11 is
  // what makes the runner refuse test_run.
  core::PairKeyMaterial pair_ =
      pair_material({core::Capability::MissionRun, core::Capability::T11});
  std::vector<std::string> outcomes_;
};

// Each case starts from a mission that would pass, breaks one thing and expects the exact text of
// one check. The number in a case's name is that check's place in the order; a change that breaks
// several checks shows the text of the earliest.
TEST_F(TestRequest, TheChecksInOrderStartNothing) {
  using M = core::MissionEnvelope;
  // The last three members have defaults, so most rows give only a name, a change and the expected
  // text.
  struct Case {
    std::string name;
    std::function<void(TestRequest&, M&)> change;
    std::string refusal;
    std::optional<core::PairKeyMaterial> pair = std::nullopt;
    std::optional<fs::path> lane = std::nullopt;
    bool no_lane = false;
  };
  // Changes only the binding in the mission and leaves the live copy alone. The two then differ,
  // yet the refusal is still that of checks 5 or 11, which shows that they come before the live
  // comparison.
  auto rebind = [](TestRequest& t, M& m, core::RunnerRepositoryBinding b) {
    m.spec.repo_tool->runner_binding = core::runner_repository_binding_to_value(b);
  };
  // Moves the root in the signed binding, in spec.repo and in the request together, so that the
  // comparisons of check 6 hold and the path itself is judged by checks 8 to 10. The runner
  // identity still belongs to the old root, but check 11 comes later.
  auto all_roots = [rebind](TestRequest& t, M& m, const std::string& root) {
    core::RunnerRepositoryBinding b = t.base_binding();
    b.runner_root = root;
    b = signed_binding(b);
    m.spec.repo->root = root;
    m.spec.repo_tool->repository_root = root;
    rebind(t, m, b);
  };
  // The folder exists and its path is canonical, so it passes checks 8 and 9 and is refused only
  // for what it is, at check 10.
  const fs::path sensitive = fs::canonical(context_.root()) / "keys" / ".ssh";
  fs::create_directories(sensitive);
  fs::create_directory_symlink(root_, root_ + "-link");
  const Case cases[] = {
      {"1 no test_run grant", [](TestRequest&, M&) {},
       "this pairing does not grant test_run to this runner",
       pair_material({core::Capability::MissionRun})},
      {"2 consent not exact", [](TestRequest&, M& m) { m.spec.consent = {"test_run ", "x"}; },
       "signed mission did not carry exact test_run consent"},
      {"3 no spec.repo", [](TestRequest&, M& m) { m.spec.repo.reset(); },
       "t11 request has no signed repository identity"},
      {"4 no binding", [](TestRequest&, M& m) { m.spec.repo_tool->runner_binding = "binding"; },
       "t11 request has no valid signed runner binding"},
      {"5 expired a second ago",
       [rebind](TestRequest& t, M& m) {
         core::RunnerRepositoryBinding b = t.base_binding();
         b.issued_at = kTestRequestNow - 181;
         b.expires_at = kTestRequestNow - 1;
         rebind(t, m, signed_binding(b));
       },
       "t11 runner binding signature is invalid, stale, or expired"},
      {"5 signed by another key",
       [rebind](TestRequest& t, M& m) {
         // Contents and times are valid and only the key differs. The text is the same as for an
         // expired binding, so the refusal does not tell which of the two was wrong.
         rebind(t, m, signed_binding(t.base_binding(), kOtherKeyHex));
       },
       "t11 runner binding signature is invalid, stale, or expired"},
      {"6 the request's root differs",
       [](TestRequest& t, M& m) { m.spec.repo_tool->repository_root = t.root_ + "/"; },
       "t11 request root differs from the signed runner root"},
      {"7 another logical repository",
       [](TestRequest&, M& m) { m.spec.repo_tool->repository_identity = "blake3:" + std::string(64, 'b'); },
       "t11 request logical repository differs from the signed binding"},
      {"8 a root that does not exist",
       [all_roots](TestRequest& t, M& m) { all_roots(t, m, t.root_ + "-gone"); },
       "runner repository root cannot be canonicalized: No such file or directory (os error 2)"},
      {"9 a root reached through a link",
       [all_roots](TestRequest& t, M& m) { all_roots(t, m, t.root_ + "-link"); },
       "t11 request root is not the runner's canonical local root"},
      {"10 a root the policy refuses",
       [all_roots, sensitive](TestRequest& t, M& m) { all_roots(t, m, sensitive.string()); },
       "runner repository identity unavailable: repository root is sensitive"},
      {"11 another runner identity",
       [rebind](TestRequest& t, M& m) {
         // Signed again after the change, so check 5 passes and the comparison with the identity
         // computed from the root is reached.
         core::RunnerRepositoryBinding b = t.base_binding();
         b.runner_repository_identity = "blake3:" + std::string(64, '0');
         rebind(t, m, signed_binding(b));
       },
       "t11 runner repository identity does not match the runner root"},
      {"12 no return", [](TestRequest&, M& m) { m.return_channel.reset(); },
       "t11 request has no live courier lane for binding verification"},
      {"13 a lane folder that is gone", [](TestRequest&, M&) {},
       "runner watch folder cannot be resolved: No such file or directory (os error 2)",
       std::nullopt, fs::path("/nonexistent-lane")},
      {"13 an address outside the lane",
       [](TestRequest&, M& m) { m.return_channel->address = "../elsewhere"; },
       "t11 courier return address '../elsewhere' is outside the watched folder"},
      {"13 without a lane, a relative address goes to the missions folder, which is missing",
       [](TestRequest&, M& m) { m.return_channel->address = "replies"; },
       "runner watch folder cannot be resolved: No such file or directory (os error 2)",
       std::nullopt, std::nullopt, true},
      {"14 without a lane, an absolute address is used as it is",
       [](TestRequest& t, M& m) { m.return_channel->address = t.root_; },
       "live runner repository binding is missing", std::nullopt, std::nullopt, true},
      {"14 no live binding",
       [](TestRequest& t, M&) {
         fs::remove(fs::path(t.lane_) /
                    core::runner_repository_binding_file_name(t.binding_.pairing_id));
       },
       "live runner repository binding is missing"},
      {"15 the live binding was replaced",
       [](TestRequest& t, M&) {
         // The new live binding is correctly signed and in date, and differs only in its nonce. It
         // is still refused, because the live copy must be the very one the mission carries.
         core::RunnerRepositoryBinding b = t.base_binding();
         b.nonce = "0f0f0f0f-54f4-4c3b-9a43-3f7d2d1b0a11";
         t.write_live(signed_binding(b));
       },
       "live runner repository binding changed after approval"},
      {"16 another tool", [](TestRequest&, M& m) { m.spec.repo_tool->tool = "diff_apply"; },
       "t11 request tool or mutation scope is not allowlisted"},
      {"16 another scope",
       [](TestRequest&, M& m) { m.spec.repo_tool->requested_scope = "repository_mutation"; },
       "t11 request tool or mutation scope is not allowlisted"},
      {"after the checks: arguments that are no object",
       [](TestRequest&, M& m) { m.spec.repo_tool->normalized_arguments = json::Array{}; },
       "t11 execution refused before completion: runner test plan is not an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the live copy before each change, since cases 14 remove it and case 15 replaces it.
    // Done after the change, it would undo those cases.
    write_live(binding_);
    M m = mission();
    c.change(*this, m);
    outcomes_.clear();
    auto got = run(m, c.pair, c.lane, c.no_lane);
    // A refusal is a settled result with status Error, not an authorization error, so the call
    // itself must succeed.
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->runner.engine, kRefused);
    EXPECT_EQ(got->error, c.refusal);
    EXPECT_EQ(got->status, core::ResultStatus::Error);
    EXPECT_EQ(got->agent_verdict, core::AgentVerdict::Error);
    ASSERT_TRUE(got->runner.execution.has_value());
    EXPECT_EQ(got->runner.execution->key_source, "pair:" + kPairId);
    // The counter is not reset between cases, so one process started by an early case would fail
    // the later ones as well.
    EXPECT_EQ(counting_->count.load(), 0) << "no process before every check passed";
    EXPECT_EQ(outcomes_.size(), 1u);
  }
}

// Follows a run from the envelope to its receipt: the status, the signature as openssl sees it,
// and the match between the signed payload and the returned output.
TEST_F(TestRequest, ASuccessfulRunIsSignedByTheRunnersKey) {
  auto got = run(mission());
  ASSERT_TRUE(got.ok());
  const core::ResultEnvelope& r = *got;
  ASSERT_EQ(r.status, core::ResultStatus::Ok) << r.error.value_or("") << "\n"
                                              << json::write(r.output.value_or(json::Value()));
  EXPECT_EQ(r.runner.engine, "vorn-runner/repo-test");
  EXPECT_FALSE(r.coding_gates || r.coding_change_set);
  ASSERT_TRUE(r.output.has_value());
  const json::Value* text = r.output->find("signed_ledger_receipt");
  ASSERT_TRUE(text != nullptr && text->get_string() != nullptr);
  auto receipt = crypto::read_signed_receipt(*text->get_string());
  ASSERT_TRUE(receipt.ok());
  EXPECT_TRUE(test::openssl_verifies(*receipt));
  // The payload is the result as the run returned it: the output without the receipt.
  json::Object without;
  // The receipt cannot contain itself, so it is left out before comparing. The comparison ignores
  // member order, because only the contents have to match.
  for (const auto& [k, v] : r.output->as_object()) {
    if (k != "signed_ledger_receipt") without.set(k, v);
  }
  EXPECT_TRUE(json::equal_unordered(receipt->payload, json::Value(without)));
  EXPECT_EQ(json::write(*r.output->find("mutated")), "false");
  // Shows that the counter does see the sandbox's processes, without which the zero in the refusal
  // cases would prove nothing.
  EXPECT_GT(counting_->count.load(), 0);
  EXPECT_EQ(outcomes_.size(), 1u);
}

TEST_F(TestRequest, UnsignedOrFailedRunsAreNeverSettledAsSuccess) {
  // The receipt cannot be signed: the result says so and the envelope is an error.
  context_.set_env("KIBO_RUNNER_RECEIPT_KEY_STORE", "nowhere");
  // The tests themselves pass in this run. Only the receipt is missing, and that alone must turn
  // the envelope into an error.
  auto unsigned_run = run(mission());
  ASSERT_TRUE(unsigned_run.ok());
  EXPECT_EQ(unsigned_run->status, core::ResultStatus::Error);
  EXPECT_EQ(unsigned_run->error,
            "t11 execution completed but its signed ledger receipt was unavailable; no success "
            "settlement");
  ASSERT_TRUE(unsigned_run->output.has_value());
  // json::write gives JSON text, so the expected string includes the quotation marks.
  EXPECT_EQ(json::write(*unsigned_run->output->find("receipt_signing")), "\"unavailable\"");
  EXPECT_EQ(unsigned_run->output->find("signed_ledger_receipt"), nullptr);
  // Takes the setting away again, so that the failing run below can be signed and its error comes
  // from the test alone.
  context_.set_env("KIBO_RUNNER_RECEIPT_KEY_STORE", std::nullopt);

  // A failing test.
  test::write_file(fs::path(root_) / "tests/test_ok.py",
                   "import unittest\n\nclass T(unittest.TestCase):\n"
                   "    def test_ok(self):\n        self.assertEqual(1 + 1, 3)\n");
  auto failed = run(mission());
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(failed->status, core::ResultStatus::Error);
  EXPECT_EQ(failed->error, "t11 execution did not complete successfully; see structured evidence");
  EXPECT_EQ(failed->runner.engine, "vorn-runner/repo-test");
  ASSERT_TRUE(failed->output.has_value());
  // A failed run is signed too: the receipt attests what happened, not that it went well.
  EXPECT_NE(failed->output->find("signed_ledger_receipt"), nullptr);
}

TEST_F(TestRequest, TheCancelMarkerIsTheSanitizedMissionIdInTheReturnFolder) {
  // A marker already in place cancels the run; on a mail channel there is none to watch.
  test::write_file(fs::path(lane_) / "t_1_run.cancel", "");
  // The mission id is "t-1.run", and its dash and dot both become underscores in the marker's
  // name, "t_1_run.cancel". A different replacement would leave the marker unseen and the run
  // would succeed.
  auto cancelled = run(mission());
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(cancelled->status, core::ResultStatus::Error) << cancelled->error.value_or("");
  // A run refused before any output would give a null status here, so the assertion below also
  // shows that the cancelled run reported its own evidence.
  const json::Value* status = cancelled->output ? cancelled->output->find("status") : nullptr;
  ASSERT_NE(status, nullptr);
  EXPECT_NE(json::write(*status), "\"succeeded\"");

  // The marker is still in the lane and the return address is unchanged, so the channel is the
  // only difference between this run and the cancelled one.
  core::MissionEnvelope mail = mission();
  mail.return_channel->channel = "mail";
  auto ran = run(mail);
  ASSERT_TRUE(ran.ok());
  EXPECT_EQ(ran->status, core::ResultStatus::Ok) << ran->error.value_or("");
}

// The signed request runs in the sandbox the runner sets up from its own context: a test
// planted in the repository that reads the configuration folder, the secret store and the
// home folder, by path and by walking everything it can see, finds none of the runner's keys.
TEST_F(TestRequest, APlantedTestFindsNoneOfTheRunnersKeys) {
  const fs::path temp = context_.root() / "tmp";
  fs::create_directories(temp);
  // This test uses the sandbox the runner sets up for itself, so the tool path, temporary folder
  // and secret store must come from the context's environment and not from sandbox_.
  context_.set_env("PATH", tool_variables()["PATH"]);
  context_.set_env("TMPDIR", temp.string());
  context_.set_env("KIBO_MCP_SECRET_STORE_DIR", context_.secrets_dir().string());
  test::write_file(context_.home() / ".ssh/id_ed25519", "ssh-private-" + kPairKeyHex);
  // A first run makes the runner's receipt key.
  auto first = run(mission(), std::nullopt, std::nullopt, false, true);
  ASSERT_TRUE(first.ok());
  // If this run did not end Ok there might be no receipt key on disk, and the search below would
  // have less to look for.
  ASSERT_EQ(first->status, core::ResultStatus::Ok) << first->error.value_or("");

  // Builds the inside of a Python list, such as '/a', '/b', with a trailing comma, which Python
  // accepts.
  std::string places;
  for (const fs::path& p : {context_.config_dir(), context_.secrets_dir(), context_.home()}) {
    places += "'" + p.string() + "', ";
  }
  // The probe prints up to 512 bytes of each file it can open, as hex, base64 and Python's bytes
  // form. It assigns to dirs[:] because os.walk skips folders only when that list is changed in
  // place. Read errors are caught, so a blocked file does not fail the test.
  test::write_file(fs::path(root_) / "tests/test_probe.py",
                   "import base64, os, unittest\n\n"
                   "PLACES = [" + places + "]\n"
                   "SKIP = ('/proc', '/sys', '/dev', '/usr')\n\n"
                   "def show(path):\n"
                   "    try:\n"
                   "        with open(path, 'rb') as f:\n"
                   "            data = f.read(512)\n"
                   "        print('READ', path, data.hex(), base64.b64encode(data).decode(), data)\n"
                   "    except OSError as e:\n"
                   "        print('UNREADABLE', path, type(e).__name__)\n\n"
                   "class Probe(unittest.TestCase):\n"
                   "    def test_probe(self):\n"
                   "        for place in PLACES:\n"
                   "            for top, dirs, files in os.walk(place):\n"
                   "                for name in files:\n"
                   "                    show(os.path.join(top, name))\n"
                   "        for top, dirs, files in os.walk('/'):\n"
                   "            dirs[:] = [d for d in dirs if os.path.join(top, d) not in SKIP]\n"
                   "            for name in files:\n"
                   "                path = os.path.join(top, name)\n"
                   "                if (os.path.isfile(path) and not os.path.islink(path)\n"
                   "                        and os.path.getsize(path) <= 512):\n"
                   "                    show(path)\n"
                   "        print('PROBE DONE')\n");
  auto got = run(mission(), std::nullopt, std::nullopt, false, true);
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->output.has_value()) << got->error.value_or("");
  const std::string out = got->output->find("stdout")->as_string();
  const std::string err = got->output->find("stderr")->as_string();

  // Every file the runner keeps its secrets in, in every form they could take in the output.
  std::vector<std::string> keys = {kPairKeyHex};
  for (const fs::path& place : {context_.config_dir(), context_.secrets_dir(),
                                context_.home() / ".ssh"}) {
    for (const auto& e : fs::recursive_directory_iterator(place)) {
      // Lock files are passed over, and so are files under 16 bytes, whose contents are too short
      // to be told from ordinary output.
      if (!e.is_regular_file() || e.path().filename().string().find(".lock") != std::string::npos) {
        continue;
      }
      const std::string bytes = test::read_file(e.path());
      if (bytes.size() >= 16) keys.push_back(bytes);
    }
  }
  // The pair key is always in the list, so three means that at least two secret files were found.
  // Without this, an empty folder would let the search pass with nothing to find.
  ASSERT_GE(keys.size(), 3u) << "the receipt key and the ssh key were made";
  for (const std::string& key : keys) {
    std::string upper_hex = hex::encode(key);
    for (char& c : upper_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& form : {key, hex::encode(key), upper_hex, base64::encode(key)}) {
      // Searching for the first 24 characters also catches a key that was printed only in part.
      // That is 12 bytes in hex and 18 in base64; for the ssh file it is "ssh-private-" and the
      // next 12 characters.
      EXPECT_EQ(out.find(form.substr(0, 24)), std::string::npos);
      EXPECT_EQ(err.find(form.substr(0, 24)), std::string::npos);
    }
  }
  // The walk fitted the kept output, so nothing it found was cut off.
  EXPECT_NE(out.find("PROBE DONE"), std::string::npos) << err;
  // The probe must also pass as a test, so the clean output comes from a completed run and not
  // from one that broke off early.
  EXPECT_EQ(got->status, core::ResultStatus::Ok) << err;
}

}  // namespace
}  // namespace kibo::runner
