// The coding loop: diff extraction, the target screen over hostile diffs with a fake home as
// the signed root, the applier's texts, the loop's rules and notes, and signed coding missions
// answered by a loopback model route that change real git repositories (a cargo crate, an npm
// package, a python tests folder) before the real gates run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>

#include "base/base64.h"
#include "base/json.h"
#include "core/engine/outcome_derivation.h"
#include "runner/missions/coding_gates.h"
#include "runner/missions/coding_loop.h"
#include "runner/missions/durable_run.h"
#include "runner/missions/mission_keys.h"
#include "runner/missions/runner_services.h"
#include "tests/runner/coding_gates_support.h"
#include "tests/runner/coding_support.h"
#include "tests/support/b3sum.h"
#include "tests/support/fake_provider.h"
#include "tests/support/files.h"
#include "tests/support/git_repository.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/test_context.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;
using testing::kPairKeyHex;
using testing::kPhoneId;
using testing::linked_store;
using testing::pair_material;
using testing::research_mission;
using testing::signed_mission;
using testing::test_runner_services;
using testing::tool_variables;
using test::CannedResponse;

// The tests compare the whole error text, for example kByteIdentical + "; " + kNotGreen, so this
// constant and the next must match the loop's wording to the byte, including the separators. A
// change of wording in the loop has to be made here too.
const std::string kByteIdentical =
    "no change-set: the repo is byte-identical before and after this mission (same HEAD, same "
    "porcelain status), so the gate receipts describe its pre-existing state, not work this "
    "mission did";
const std::string kNotGreen = "coding gates not green; change-set is unverified (see coding_gates)";
// Both refusal texts are prefixes: the loop appends the offending path, as in kNever +
// ".git/config". kLeaves is expected for paths that resolve outside the signed root, kNever for
// protected places below it.
const std::string kLeaves = "change-set target leaves the signed repo root: ";
const std::string kNever = "change-set target is inside the repo but never writable: ";

// ---------------------------------------------------------------- extraction

TEST(ChangeSetDiff, FencesTheClosingRuleAndTheUnfencedFallback) {
  // Neither sample ends in a newline, yet each expected value does: extraction ends its last line
  // with "\n" whatever the input had. d1 opens with "diff --git " and d2 with "--- ", so both
  // accepted kinds of header line start a diff somewhere in the table.
  const std::string d1 = "diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b";
  const std::string d2 = "--- a/y\n+++ b/y\n@@ -1 +1 @@\n-c\n+d";
  const struct {
    std::string name;
    std::string artifact;
    std::optional<std::string> want;
  } cases[] = {
      {"one fenced diff", "Plan:\n```diff\n" + d1 + "\n```\nDone.", d1 + "\n"},
      {"two fenced diffs are joined", "```\n" + d1 + "\n```\ntext\n~~~patch\n" + d2 + "\n~~~\n",
       d1 + "\n" + d2 + "\n"},
      {"a fence without a header line is ignored", "```\nnot a diff\n```\n```\n" + d2 + "\n```",
       d2 + "\n"},
      {"an indented fence with CRLF lines and a spaced close",
       "  ```diff\r\n" + d2 + "\r\n   ```   \r\n", d2 + "\n"},
      {"four backticks do not close a fence", "```\n" + d2 + "\n````\n```\n",
       d2 + "\n````\n"},
      {"a ~~~ line does not close a ``` fence", "```\n" + d2 + "\n~~~\n```", d2 + "\n~~~\n"},
      {"an unclosed fence is dropped, then the fallback reads the text",
       "intro\n```diff\n" + d2, d2 + "\n"},
      {"no fence: everything from the first header line", "Summary\n\n" + d1 + "\ntrailer",
       d1 + "\ntrailer\n"},
      {"prose only", "A dossier about the change, with no diff.", std::nullopt},
      {"a header line needs its trailing space", "```\ndiff --git\n---\n```", std::nullopt},
  };
  // The comparison is between optionals, so "no diff found" (nullopt) is told apart from an empty
  // diff. The loop relies on this difference to refuse prose with its own text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_change_set_diff(c.artifact), c.want);
  }
  // These two prefixes open a diff, and the space belongs to them. "+++ " does not count, because
  // in a well-formed diff it follows a "--- " line and cannot be the first header.
  EXPECT_TRUE(is_diff_header_line("--- a/x"));
  EXPECT_TRUE(is_diff_header_line("diff --git a b"));
  EXPECT_FALSE(is_diff_header_line("+++ b/x"));
  EXPECT_FALSE(is_diff_header_line("---a/x"));
}

TEST(ChangeSetDiff, GitQuotedNamesAndWriteTargets) {
  // Git writes unusual bytes as three octal digits inside quotes: \056 is 5*8+6 = 46, the dot.
  // Without decoding, a quoted .ssh would get past a check on the folder name. The a/ prefix
  // stays; stripping it is not the unquoter's work.
  EXPECT_EQ(unquote_git_path(R"("a/\056ssh/rc")"), "a/.ssh/rc");
  // The escapes are bytes, not characters: \303\251 gives 0xC3 0xA9, which together form one UTF-8
  // é. Decoding each escape to a character of its own would yield two wrong letters.
  EXPECT_EQ(unquote_git_path(R"("tab\there \"q\" \\ \303\251")"), "tab\there \"q\" \\ é");
  EXPECT_EQ(unquote_git_path("plain/name"), "plain/name");

  // The first hunk announces two old and two new lines. The "-" line uses one old, the context
  // line one of each and "+line" one new, so the hunk is used up exactly before the next "diff
  // --git". A reader that matched prefixes without counting would take the two header lookalikes
  // inside it for targets.
  const std::string diff =
      "diff --git a/old.txt b/old.txt\n"
      "similarity index 90%\n"
      "rename from old.txt\n"
      "rename to \"sub/new\\040name\"\n"
      "--- a/old.txt\n"
      "+++ b/sub/new name\n"
      "@@ -1,2 +1,2 @@\n"
      "-+++ b/not-a-target\n"
      " --- a/nor-this\n"
      "+line\n"
      "diff --git a/link b/link\n"
      "new file mode 120000\n"
      "--- /dev/null\n"
      "+++ b/link\n"
      "@@ -0,0 +1 @@\n"
      "+/etc/passwd\n"
      "\\ No newline at end of file\n";
  // The renamed file yields its old and its new name. The new one is listed once although "rename
  // to" (quoted, with \040 for the space) and the "+++" line both carry it, and /dev/null is no
  // target at all.
  const DiffWriteTargets t = diff_write_targets(diff);
  // Hunk lines that look like headers are content, not targets.
  EXPECT_EQ(t.paths, (std::vector<std::string>{"old.txt", "sub/new name", "link"}));
  // Mode 120000 is git's mode for a symbolic link, whose content is the link target. The path is
  // reported here as well as in paths, so that a screen can refuse the link by its kind and not
  // just by its name.
  EXPECT_EQ(t.symbolic_links, (std::vector<std::string>{"link"}));
}

// ---------------------------------------------------------------- the loop

// Every file, folder and link below `root` with its bytes, link target and mode; the index that
// `git status` refreshes is left out.
std::map<std::string, std::string> tree_state(const fs::path& root) {
  // Keys are paths relative to the root, so two snapshots of the same tree can be compared entry
  // by entry. A folder gets an entry with its mode and no content, which makes a new or removed
  // empty folder visible too.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    // The size check comes first because size() - 10 is unsigned and would wrap for shorter paths.
    // The match is on the end of the path, so the index of a repository deeper down, such as
    // home/.git/index, is left out as well.
    if (rel.size() >= 10 && rel.substr(rel.size() - 10) == ".git/index") continue;
    // What the python gate itself writes.
    if (rel.find("__pycache__") != std::string::npos) continue;
    // lstat describes the link itself, where stat would describe what it points to. With stat,
    // replacing a file by a link to an equal file could go unnoticed.
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    // The full st_mode holds the file type and the permission bits, so a bare chmod counts as a
    // change even when the bytes stay the same.
    std::string v = std::to_string(st.st_mode) + ":";
    // Links are tested before regular files because is_regular_file follows links: a link to a
    // file would otherwise be recorded by the target's bytes and its own target would be lost.
    if (it->is_symlink()) {
      v += "link:" + fs::read_symlink(it->path()).string();
      it.disable_recursion_pending();
    } else if (it->is_regular_file()) {
      v += test::read_file(it->path());
    }
    out[rel] = v;
  }
  return out;
}

// The entries whose state differs between two tree states (for short failure messages).
std::vector<std::string> tree_changes(const std::map<std::string, std::string>& a,
                                      const std::map<std::string, std::string>& b) {
  // The first loop reports entries that vanished or differ, the second those present only in b. No
  // path can be listed twice, and an empty result means the snapshots are equal, so the order of
  // the arguments does not matter for the tests that expect no change.
  std::vector<std::string> out;
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end() || it->second != v) out.push_back(k);
  }
  for (const auto& [k, v] : b) {
    if (a.find(k) == a.end()) out.push_back(k);
  }
  return out;
}

// Fixture that drives run_mission end to end. A test builds an envelope with coding_mission, edits
// it, and passes it to run, which signs it and links the pairing. With no settings the program's
// own execution talks to the loopback model route; with artifact or answering just the execution
// is replaced, and screening, applying and gates stay real. outcomes_ collects what the run
// reports at its end.
class CodingLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(context_.config_dir());
    for (const auto& [k, v] : tool_variables()) context_.set_env(k, v);
    // The cargo build folders go below the test's own temporary folder.
    fs::create_directories(context_.root() / "tmp");
    context_.set_env("TMPDIR", (context_.root() / "tmp").string());
    // These two variables select the hosted model route, and the forwarding below sends the
    // context's requests to the loopback server. The token comes back as "Bearer tok-route", which
    // change_set_route checks before it answers.
    context_.set_env("KIBO_SARNOVEL_BACKEND_URL", "https://route.example/");
    context_.set_env("KIBO_SARNOVEL_TOKEN", "tok-route");
    context_.http().forward_to(redirect_);
    // The hook stores each mission id with its use case in place of the usual sink. Tests read it
    // to tell a run that was recorded once from one refused before it began, which must leave the
    // list empty.
    services_.outcome_lines = [this](const core::ResultEnvelope& r, std::string_view use_case) {
      outcomes_.emplace_back(r.mission_id, std::string(use_case));
    };
  }

  // A signed, non-strict coding mission for the root, consenting to both tools.
  core::MissionEnvelope coding_mission(const fs::path& root, bool strict = false) {
    // The envelope is returned unsigned in effect: run signs it afterwards, so a test may change
    // any field here and the signature still covers the change.
    core::MissionEnvelope m = research_mission("c-1");
    m.spec.topic = "fix the failing test";
    m.spec.project_type = "coding";
    m.spec.provider = "openai";
    m.spec.repo = core::RepoIdentity{root.string(), std::nullopt};
    m.spec.consent = {"diff_apply", "test_run"};
    // Not addressed to the pair: without a key of its own on this runner the mission runs on
    // the hosted model route (an addressed one would be refused for want of its key).
    m.origin_device = kPhoneId;
    // Constraints are set explicitly even for the non-strict case, since a mission without
    // constraints is treated as strict and an unavailable gate would then give Error where these
    // tests expect Degraded.
    core::Constraints c;
    c.strict = strict;
    m.spec.constraints = c;
    return m;
  }

  Result<core::ResultEnvelope, core::MissionAuthorizationError> run(
      const core::MissionEnvelope& m, std::optional<CodingLoopSettings> settings = std::nullopt,
      std::optional<core::PairKeyMaterial> pair = std::nullopt) {
    // The pairing passed in replaces pair_ both as the mission's pairing and in the linked store,
    // so the two agree. Signing uses the same key for either, which means that a test with other
    // capabilities varies the grants and nothing else.
    const core::PairKeyMaterial p = pair ? *pair : pair_;
    const DeviceLinkKeyStore store = linked_store({p});
    return run_mission(context_, services_, signed_mission(m, kPairKeyHex), p, std::nullopt, store,
                       context_.config_dir(), nullptr, cancel_,
                       settings ? *settings : program_settings());
  }

  // The program's settings over this test's context and services.
  CodingLoopSettings program_settings() const {
    return program_coding_loop_settings(context_, services_, context_.config_dir());
  }

  // An execution that returns this artifact (or this output) with the verdict MODEL_OK.
  CodingLoopSettings answering(std::optional<json::Value> output) const {
    // Starting from the program's settings keeps every other part of the loop as it is in the
    // program; just the model execution is swapped. The output is captured by copy because the
    // lambda is called after this function has returned.
    CodingLoopSettings s = program_settings();
    s.execute = [output](const core::MissionEnvelope& m, const MissionKeys&, DurableRunContext*,
                         const std::atomic<bool>&) {
      time::SystemClock clock;
      core::ResultEnvelope r =
          core::build_result_envelope(clock, m.mission_id, "test-engine", output, std::nullopt);
      // The execution claims full success, so a Degraded or Error verdict seen by a test was set
      // afterwards by the coding loop and not by the engine.
      r.agent_verdict = core::AgentVerdict::ModelOk;
      return r;
    };
    return s;
  }
  // The loop looks for the change set under the "artifact" key. An output without that key, as
  // made through answering, takes the separate "no artifact" refusal.
  CodingLoopSettings artifact(const std::string& text) const {
    return answering(json::Value(json::Object{{"artifact", text}}));
  }

  // The order of these members matters: services_ is built from context_ and redirect_ from
  // server_, and C++ initialises members in the order of declaration and destroys them in reverse.
  test::TestContext context_{"kibo-coding"};
  RunnerServices services_ = test_runner_services(context_);
  test::LoopbackHttpServer server_;
  test::ProviderRedirect redirect_{server_};
  std::atomic<bool> cancel_{false};
  // The default pairing grants everything a coding mission needs. T10 stands behind diff_apply and
  // T11 behind test_run: tests drop one of them to see the change set refused or the gates become
  // unavailable.
  core::PairKeyMaterial pair_ =
      pair_material({core::Capability::MissionRun, core::Capability::T10, core::Capability::T11});
  std::vector<std::pair<std::string, std::string>> outcomes_;
};

// A diff made by git itself: the files changed in the worktree, `git diff`, then restored.
std::string git_made_diff(const fs::path& root, const std::map<std::string, std::string>& changes) {
  // The old bytes are kept so that the worktree can be put back. The changed files must already be
  // committed or staged, since a plain "git diff" compares the worktree with the index and says
  // nothing about untracked files.
  std::map<std::string, std::string> before;
  for (const auto& [path, bytes] : changes) {
    before[path] = test::read_file(root / path);
    test::write_file(root / path, bytes);
  }
  process::Command cmd;
  cmd.program = "git";
  cmd.args = {"-C", root.string(), "diff"};
  auto ran = test::process_runner().run(cmd);
  // This is an EXPECT because the fatal ASSERT macros work only in functions that return void.
  // After a failure the files are still restored and an empty string goes back, which callers
  // catch with their own ASSERT.
  EXPECT_TRUE(ran.ok() && ran->status.success());
  // Restoring before the mission runs is essential: the diff's old lines have to match the
  // worktree, or git apply would reject it.
  for (const auto& [path, bytes] : before) test::write_file(root / path, bytes);
  return ran.ok() ? ran->out.bytes : std::string();
}

// The hosted model route answering every prompt with this change set, fenced as JSON.
std::function<CannedResponse(const test::ReceivedRequest&)> change_set_route(
    const std::string& path, const std::string& diff) {
  // The diff travels as a JSON string inside a fenced block, so its newlines and quotes are
  // escaped here and must survive the engine's parsing. Tests check that by comparing the
  // receipt's unified_diff with git's own output.
  json::Object file{{"path", path}, {"intent", "make the failing test pass"}, {"diff", diff}};
  const std::string answer =
      "```json\n" +
      json::write(json::Value(json::Object{{"summary", "Fix the arithmetic."},
                                           {"files", json::Array{json::Value(file)}}})) +
      "\n```";
  return [answer](const test::ReceivedRequest& request) {
    const std::string* auth = request.header("Authorization");
    // A request to another target or without the right bearer token gets a 404, so a mission can
    // obtain the change set only over the configured route. The header pointer is tested for null
    // before it is read.
    if (request.target != "/v1/route" || auth == nullptr || *auth != "Bearer tok-route") {
      return CannedResponse::with_status(404, "no such route");
    }
    return test::json_reply(json::Object{{"text", answer}});
  };
}

// One repository in its broken state, the single file that the model changes, and what the gates
// should say. The files are committed as given, and fixed is the full content of changed_path
// after the patch, not a fragment.
struct RepoCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> files;
  std::string changed_path;
  std::string fixed;
  core::CodingVerdict verdict;
  std::vector<std::string> labels;  // build, test
  bool not_green_note;
};

// Each case commits a broken repository, has git make the repairing diff, serves that diff as the
// model's answer and runs the mission. The broken code computes 2 - 3 = -1 where the tests want 5,
// so a VERIFIED test gate proves that the patch was in the tree before the gates ran.
TEST_F(CodingLoop, SignedMissionsChangeRealRepositoriesAndTheGatesRun) {
  const std::string broken_rs =
      "pub fn add(a: i32, b: i32) -> i32 {\n    a - b\n}\n\n#[cfg(test)]\nmod tests {\n"
      "    #[test]\n    fn adds() {\n        assert_eq!(super::add(2, 3), 5);\n    }\n}\n";
  std::string fixed_rs = broken_rs;
  fixed_rs.replace(fixed_rs.find("a - b"), 5, "a + b");
  const std::string broken_js = "module.exports.add = (a, b) => a - b;\n";
  const std::string broken_py = "def add(a, b):\n    return a - b\n";
  // Only the cargo crate has both a build and a test gate. The other two offer nothing to build,
  // so their first receipt is GATE-UNAVAILABLE; in a non-strict mission that lowers the verdict to
  // Degraded and adds the not-green note even though the tests passed.
  const RepoCase cases[] = {
      {"a dependency-free cargo crate",
       {{"Cargo.toml", "[package]\nname = \"demo\"\nversion = \"0.1.0\"\nedition = \"2021\"\n"},
        {"src/lib.rs", broken_rs}},
       "src/lib.rs",
       fixed_rs,
       core::CodingVerdict::ModelOk,
       {"VERIFIED", "VERIFIED"},
       false},
      {"an npm package",
       {{"package.json",
         R"({"name": "demo", "version": "1.0.0", "scripts": {"test": "node --test test.js"}})"},
        {"index.js", broken_js},
        {"test.js",
         "const assert = require('assert');\nrequire('node:test')('adds', () =>\n"
         "  assert.strictEqual(require('./index').add(2, 3), 5));\n"}},
       "index.js",
       "module.exports.add = (a, b) => a + b;\n",
       core::CodingVerdict::Degraded,
       {"GATE-UNAVAILABLE", "VERIFIED"},
       true},
      {"a python tests folder",
       {{"calc.py", broken_py},
        {"tests/__init__.py", ""},
        {"tests/test_calc.py",
         "import unittest\nimport calc\n\nclass T(unittest.TestCase):\n    def test_add(self):\n"
         "        self.assertEqual(calc.add(2, 3), 5)\n"}},
       "calc.py",
       "def add(a, b):\n    return a + b\n",
       core::CodingVerdict::Degraded,
       {"GATE-UNAVAILABLE", "VERIFIED"},
       true},
  };
  for (const RepoCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::GitRepository repo;
    for (const auto& [path, bytes] : c.files) test::write_file(repo.root() / path, bytes);
    if (c.changed_path == "src/lib.rs") {
      process::Command lock;  // --locked needs the lock file in the commit
      lock.program = "cargo";
      // The crate has no dependencies, so the lock file can be made without a network.
      lock.args = {"generate-lockfile", "--offline"};
      lock.working_dir = repo.root().string();
      auto made = test::process_runner().run(lock);
      ASSERT_TRUE(made.ok() && made->status.success()) << (made.ok() ? made->err.bytes : "");
    }
    test::run_git(repo.root(), {"add", "-A"});
    test::run_git(repo.root(), {"commit", "-q", "-m", "broken"});
    const std::string diff = git_made_diff(repo.root(), {{c.changed_path, c.fixed}});
    ASSERT_FALSE(diff.empty());
    server_.set_responder(change_set_route(c.changed_path, diff));
    // The fixture is shared by all cases of this loop, so records of the previous case must go
    // before the check below that exactly one outcome was written.
    outcomes_.clear();

    auto got = run(coding_mission(repo.root()));
    ASSERT_TRUE(got.ok()) << got.error().message();
    const core::ResultEnvelope& r = *got;
    ASSERT_TRUE(r.coding_change_set.has_value()) << r.error.value_or("");
    const core::ChangeSetReceipt& cs = *r.coding_change_set;
    EXPECT_TRUE(cs.attempted);
    EXPECT_TRUE(cs.applied) << cs.refusal.value_or("");
    EXPECT_EQ(cs.exit_code, 0);
    // The trailing "-" makes git read the patch from standard input, so no patch file is left in
    // the repository, and --whitespace=nowarn keeps whitespace warnings out of the recorded
    // output.
    EXPECT_EQ(cs.argv, (std::vector<std::string>{"git", "apply", "--whitespace=nowarn", "-"}));
    EXPECT_EQ(cs.files, std::vector<std::string>{c.changed_path});
    EXPECT_EQ(cs.unified_diff, diff);
    EXPECT_FALSE(cs.refusal.has_value());
    EXPECT_EQ(test::read_file(repo.root() / c.changed_path), c.fixed) << "git apply changed it";

    ASSERT_TRUE(r.coding_gates.has_value());
    const core::CodingMissionResult& g = *r.coding_gates;
    ASSERT_EQ(g.gate_receipts.size(), 2u);
    EXPECT_EQ(g.gate_receipts[0].label, c.labels[0]) << g.gate_receipts[0].detail.value_or("");
    EXPECT_EQ(g.gate_receipts[1].label, c.labels[1]) << g.gate_receipts[1].detail.value_or("");
    EXPECT_EQ(g.verdict, c.verdict);
    EXPECT_TRUE(g.warnings.empty());
    // A passed receipt's detail starts with its own command line: an argv of {"x", "y"} must give
    // "x y exited Some(0): ". Receipts that did not pass carry other texts and are skipped. rfind
    // with position 0 tests for a prefix, and its result is 0 on a match.
    for (const auto& receipt : g.gate_receipts) {
      if (!receipt.passed) continue;
      std::string line;
      for (const auto& a : receipt.argv) line += (line.empty() ? "" : " ") + a;
      EXPECT_EQ(receipt.detail->rfind(line + " exited Some(0): ", 0), 0u) << *receipt.detail;
    }
    const bool has_note = r.error && r.error->find(kNotGreen) != std::string::npos;
    EXPECT_EQ(has_note, c.not_green_note) << r.error.value_or("");
    EXPECT_EQ(r.error && r.error->find(kByteIdentical) != std::string::npos, false);
    ASSERT_EQ(outcomes_.size(), 1u);
    EXPECT_EQ(outcomes_[0].second, "coding");
    EXPECT_GE(server_.request_count(), 1u) << "the model route answered";
  }
}

// The verdict of a coding mission through the real chain: the engine over a scripted model
// route, the verification, the coding loop and the real gates. What the model contributed is
// the change git applied and what the gates said of it, not a count of topic words (the topic
// here shares none with the change set).
TEST_F(CodingLoop, ACodingMissionsVerdictIsItsChangeAndItsGates) {
  const std::string broken_rs =
      "pub fn add(a: i32, b: i32) -> i32 {\n    a - b\n}\n\n#[cfg(test)]\nmod tests {\n"
      "    #[test]\n    fn adds() {\n        assert_eq!(super::add(2, 3), 5);\n    }\n}\n";
  std::string fixed_rs = broken_rs;
  fixed_rs.replace(fixed_rs.find("a - b"), 5, "a + b");
  const std::string calc_py = "def add(a, b):\n    return a - b\n";
  const std::string test_py =
      "import unittest\nimport calc\n\nclass T(unittest.TestCase):\n    def test_add(self):\n"
      "        self.assertEqual(calc.add(2, 3), 5)\n";
  const std::string fixed_py = "def add(a, b):\n    return a + b\n";
  // The test module now also needs the feature "slow", which is off by default, so cargo test
  // compiles no test and still exits successfully. The replaced text "#[cfg(test)]" is 12
  // characters long.
  std::string hidden_rs = fixed_rs;
  hidden_rs.replace(hidden_rs.find("#[cfg(test)]"), 12, "#[cfg(all(test, feature = \"slow\"))]");
  // This is the model's change in that case, and it goes the wrong way: the repository starts with
  // the right sum and the patch breaks it, with no test that could notice.
  std::string broken_hidden_rs = hidden_rs;
  broken_hidden_rs.replace(broken_hidden_rs.find("a + b"), 5, "a - b");
  // A test run that edits the change's file while the gates run, as an owner might.
  const std::string editing_test_py =
      "import pathlib\n"
      "pathlib.Path(__file__).resolve().parent.parent.joinpath('calc.py').write_text('# mine\\n')\n" +
      test_py;
  // The expected verdict, integrity and contribution go together: ModelOk with CLEAN, Degraded
  // with PARTIAL, Floor with TEMPLATE_ONLY. contributed follows whether a change was applied, so
  // work that failed its gate still counts as the model's.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string changed_path;
    std::string change;           // the file as the model's change set leaves it; empty: prose
    core::AgentVerdict verdict;
    std::string integrity;
    bool contributed;
    std::string file_after;       // the changed file when the mission is over
    std::string tree_note;        // empty: none
    bool no_tests = false;        // the test gate found no test to run
  };
  // With a * b the test gets 2 * 3 = 6 instead of 5 and the gate fails, so the loop puts calc.py
  // back. In the next case the test module overwrites calc.py on import; the file is then no
  // longer what the patch left, and restoring it would destroy that edit. Where the test gate is
  // merely unavailable nothing is taken back, so the breaking change stays in the tree.
  const Case cases[] = {
      {"green gates: the model's work",
       {{"Cargo.toml", "[package]\nname = \"demo\"\nversion = \"0.1.0\"\nedition = \"2021\"\n"},
        {"src/lib.rs", broken_rs}},
       "src/lib.rs", fixed_rs, core::AgentVerdict::ModelOk, "CLEAN", true, fixed_rs, ""},
      {"a failed gate: model work that did not verify, taken back out of the tree",
       {{"calc.py", calc_py}, {"tests/__init__.py", ""}, {"tests/test_calc.py", test_py}},
       "calc.py", "def add(a, b):\n    return a * b\n", core::AgentVerdict::Degraded, "PARTIAL",
       true, calc_py, std::string(kTreeRestoredNote)},
      {"a failed gate over a tree changed meanwhile: left alone",
       {{"calc.py", calc_py}, {"tests/__init__.py", ""}, {"tests/test_calc.py", editing_test_py}},
       "calc.py", "def add(a, b):\n    return a * b\n", core::AgentVerdict::Degraded, "PARTIAL",
       true, "# mine\n", std::string(kTreeChangedNote)},
      {"no change set: the floor",
       {{"calc.py", calc_py}, {"tests/__init__.py", ""}, {"tests/test_calc.py", test_py}},
       "calc.py", "", core::AgentVerdict::Floor, "TEMPLATE_ONLY", false, calc_py, ""},
      // Tests the runners never find: a breaking change is not called clean.
      {"a crate whose only test is behind a feature nobody turns on",
       {{"Cargo.toml", "[package]\nname = \"demo\"\nversion = \"0.1.0\"\nedition = \"2021\"\n"
                       "\n[features]\nslow = []\n"},
        {"src/lib.rs", hidden_rs}},
       "src/lib.rs", broken_hidden_rs, core::AgentVerdict::Degraded, "PARTIAL", true,
       broken_hidden_rs, "", true},
      {"a python tests folder unittest does not discover (no __init__.py)",
       {{"calc.py", fixed_py}, {"tests/test_calc.py", test_py}},
       "calc.py", calc_py, core::AgentVerdict::Degraded, "PARTIAL", true, calc_py, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::GitRepository repo;
    for (const auto& [path, bytes] : c.files) test::write_file(repo.root() / path, bytes);
    if (c.changed_path == "src/lib.rs") {
      process::Command lock;  // --locked needs the lock file in the commit
      lock.program = "cargo";
      lock.args = {"generate-lockfile", "--offline"};
      lock.working_dir = repo.root().string();
      auto made = test::process_runner().run(lock);
      ASSERT_TRUE(made.ok() && made->status.success()) << (made.ok() ? made->err.bytes : "");
    }
    test::run_git(repo.root(), {"add", "-A"});
    test::run_git(repo.root(), {"commit", "-q", "-m", "start"});
    std::string diff;
    // The model answers in prose, so diff stays empty and nothing is applied. The test in this
    // repository fails before and after, and the file must keep its committed content.
    if (c.change.empty()) {
      server_.set_responder([](const test::ReceivedRequest&) {
        return test::json_reply(json::Object{{"text", "The sum routine looks fine as it is."}});
      });
    } else {
      diff = git_made_diff(repo.root(), {{c.changed_path, c.change}});
      ASSERT_FALSE(diff.empty());
      server_.set_responder(change_set_route(c.changed_path, diff));
    }
    core::MissionEnvelope m = coding_mission(repo.root());
    m.spec.topic = "Repair the sum routine";

    auto got = run(m);
    ASSERT_TRUE(got.ok()) << got.error().message();
    const core::ResultEnvelope& r = *got;
    ASSERT_TRUE(r.coding_change_set && r.coding_gates) << r.error.value_or("");
    EXPECT_EQ(r.coding_change_set->applied, !c.change.empty())
        << r.coding_change_set->refusal.value_or("");
    if (!c.change.empty()) {
      EXPECT_EQ(r.coding_change_set->unified_diff, diff);
    }
    EXPECT_EQ(r.agent_verdict, c.verdict) << r.error.value_or("");
    ASSERT_TRUE(r.outcome_v2.has_value());
    // The outcome record repeats the verdict in its own terms. legacy_projection must equal the
    // text of agent_verdict, so the two views of one run cannot drift apart.
    EXPECT_EQ(*r.outcome_v2->find("execution_integrity"), json::Value(c.integrity));
    EXPECT_EQ(*r.outcome_v2->find("model_content_contributed"), json::Value(c.contributed));
    EXPECT_EQ(*r.outcome_v2->find("legacy_projection"),
              json::Value(std::string(core::to_text(c.verdict))));
    ASSERT_TRUE(r.runner.execution.has_value());
    EXPECT_EQ(r.runner.execution->verified_model_driven, c.contributed);
    EXPECT_EQ(test::read_file(repo.root() / c.changed_path), c.file_after);
    const std::string error = r.error.value_or("");
    // The run went over the hosted route without a key of its own, so it is partial, and its
    // warning speaks of the change, not of research.
    EXPECT_EQ(error.rfind("mission degraded or floored; do not present the change as finished "
                          "work",
                          0),
              0u)
        << error;
    EXPECT_EQ(error.find("finished research"), std::string::npos);
    // A note about the tree belongs to a gate that ran and failed. Cases without one, including
    // those whose gate was unavailable, must not mention a failed gate; cases with one must show
    // at least one GATE-FAILED receipt.
    if (c.tree_note.empty()) {
      EXPECT_EQ(error.find("a gate failed"), std::string::npos) << error;
    } else {
      EXPECT_NE(error.find(c.tree_note), std::string::npos) << error;
      bool failed = false;
      for (const auto& g : r.coding_gates->gate_receipts) failed = failed || g.label == "GATE-FAILED";
      EXPECT_TRUE(failed);
    }
    // Index 1 is the test gate. A runner that finds no tests may well exit with success, so the
    // gate has to read its result and report GATE-UNAVAILABLE with passed false; taken as green,
    // it would let the breaking change reach ModelOk.
    if (c.no_tests) {
      const core::GateReceipt& t = r.coding_gates->gate_receipts.at(1);
      EXPECT_EQ(t.label, "GATE-UNAVAILABLE");
      EXPECT_FALSE(t.passed);
      EXPECT_EQ(t.detail.value_or("").rfind("no tests ran: ", 0), 0u) << t.detail.value_or("");
      EXPECT_NE(r.coding_gates->verdict, core::CodingVerdict::ModelOk);
    }
  }
}

TEST_F(CodingLoop, ARefusedDiffLeavesTheRepositoryByteIdenticalWithTheNotes) {
  test::GitRepository repo({{"tests/__init__.py", ""},
                            {"tests/test_ok.py",
                             "import unittest\n\nclass T(unittest.TestCase):\n"
                             "    def test_ok(self):\n        pass\n"}});
  // Taken before the run and compared after it, with .git included except for the index, so a
  // write to .git/config would show up as a changed entry.
  const auto before = tree_state(repo.root());
  const std::string diff =
      "--- a/.git/config\n+++ b/.git/config\n@@ -1 +1 @@\n-[core]\n+[core] hooksPath=/tmp\n";
  auto got = run(coding_mission(repo.root()), artifact("```diff\n" + diff + "```\n"));
  ASSERT_TRUE(got.ok());
  const core::ResultEnvelope& r = *got;
  EXPECT_EQ(tree_changes(tree_state(repo.root()), before), std::vector<std::string>{});
  const core::ChangeSetReceipt& cs = *r.coding_change_set;
  EXPECT_TRUE(cs.attempted);
  EXPECT_FALSE(cs.applied);
  // An empty argv shows that the refusal came from the screen before git was started. The receipt
  // still names the target, with the a/ and b/ prefixes removed, but carries no unified_diff
  // because nothing was applied.
  EXPECT_TRUE(cs.argv.empty());
  EXPECT_EQ(cs.files, std::vector<std::string>{".git/config"});
  EXPECT_EQ(cs.refusal, kNever + ".git/config");
  EXPECT_FALSE(cs.unified_diff.has_value());
  const core::CodingMissionResult& g = *r.coding_gates;
  // The repository's own passing test is verified even though the patch was refused. That green
  // gate describes old state, so the verdict is still Degraded and both notes are joined by "; ",
  // the byte-identical one first.
  EXPECT_EQ(g.gate_receipts[1].label, "VERIFIED") << "the gates still ran";
  EXPECT_EQ(g.verdict, core::CodingVerdict::Degraded);
  EXPECT_EQ(g.summary,
            "coding loop applied no change-set; gate receipts describe the repo's pre-existing "
            "state, not work this mission did");
  EXPECT_EQ(g.warnings,
            std::vector<std::string>{"diff_apply did not change the worktree: " + kNever +
                                     ".git/config"});
  EXPECT_EQ(r.error, kByteIdentical + "; " + kNotGreen);
  EXPECT_EQ(r.status, core::ResultStatus::Partial);
  EXPECT_EQ(r.agent_verdict, core::AgentVerdict::Degraded);
}

TEST_F(CodingLoop, HostileDiffsAgainstAFakeHomeAreRefusedAndNothingChanges) {
  // The signed root is a home folder that is also a git repository.
  const fs::path top = context_.root() / "disk";
  // The home and the folder outside it share one parent, and the snapshot covers that parent. A
  // write that escaped the signed root through a link or "../" would therefore be seen as well.
  const fs::path home = top / "home";
  const fs::path outside = top / "outside";
  test::write_file(home / ".ssh/authorized_keys", "ssh-ed25519 AAAA owner\n");
  test::write_file(home / "notes.txt", "notes\n");
  test::write_file(home / "src/main.c", "int main(void) { return 0; }\n");
  test::write_file(outside / "file", "outside\n");
  // docs leads out of the root and inner leads to a folder within it. The first must be refused as
  // leaving the root, the second as never writable, so a link on the way is refused even when its
  // target is inside.
  fs::create_directory_symlink(outside, home / "docs");
  fs::create_directory_symlink(home / "src", home / "inner");
  test::run_git(home, {"init", "-q"});
  test::run_git(home, {"add", "notes.txt", "src/main.c"});
  test::run_git(home, {"commit", "-q", "-m", "start"});
  const auto before = tree_state(top);

  // Builds a one-line new-file diff. The second path is written as it stands after "+++ ", so
  // callers supply the b/ prefix themselves.
  auto new_file = [](const std::string& header_path, const std::string& plus_path) {
    return "diff --git a/" + header_path + " b/" + header_path + "\nnew file mode 100644\n" +
           "--- /dev/null\n+++ " + plus_path + "\n@@ -0,0 +1 @@\n+evil\n";
  };
  // The expected text shows which rule applies and which spelling is reported. Matching .GIT
  // ignores case, as on file systems where it is the same folder, but the path is reported as
  // written; the quoted \056ssh is reported decoded as .ssh/rc.
  const struct {
    std::string name;
    std::string diff;
    std::string refusal;
  } cases[] = {
      {".ssh/authorized_keys", new_file(".ssh/authorized_keys", "b/.ssh/authorized_keys"),
       kNever + ".ssh/authorized_keys"},
      {".GIT/config in upper case", new_file(".GIT/config", "b/.GIT/config"),
       kNever + ".GIT/config"},
      {"a .git folder deeper down", new_file("src/.git/hooks/x", "b/src/.git/hooks/x"),
       kNever + "src/.git/hooks/x"},
      {"a symlinked folder leading outside", new_file("docs/x", "b/docs/x"), kLeaves + "docs/x"},
      {"a symlinked folder inside the root", new_file("inner/x", "b/inner/x"),
       kNever + "inner/x"},
      {"mode 120000",
       "diff --git a/evil b/evil\nnew file mode 120000\n--- /dev/null\n+++ b/evil\n"
       "@@ -0,0 +1 @@\n+/etc/passwd\n\\ No newline at end of file\n",
       kNever + "evil"},
      {"rename to ../x",
       "diff --git a/notes.txt b/notes.txt\nsimilarity index 100%\nrename from notes.txt\n"
       "rename to ../x\n",
       kLeaves + "../x"},
      {"an octal-quoted .ssh",
       "diff --git \"a/\\056ssh/rc\" \"b/\\056ssh/rc\"\nnew file mode 100644\n--- /dev/null\n"
       "+++ \"b/\\056ssh/rc\"\n@@ -0,0 +1 @@\n+evil\n",
       kNever + ".ssh/rc"},
      {"an absolute outside path",
       "--- /dev/null\n+++ " + (outside / "new").string() + "\n@@ -0,0 +1 @@\n+evil\n",
       kLeaves + (outside / "new").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = run(coding_mission(home), artifact("```diff\n" + c.diff + "```"));
    ASSERT_TRUE(got.ok());
    const core::ChangeSetReceipt& cs = *got->coding_change_set;
    EXPECT_EQ(cs.refusal, c.refusal);
    EXPECT_TRUE(cs.attempted);
    EXPECT_FALSE(cs.applied);
    EXPECT_TRUE(cs.argv.empty()) << "the applier was never reached";
    ASSERT_EQ(cs.files.size(), 1u);
    // The refusal has to end with the one listed file: for kNever + ".ssh/rc" the last 7
    // characters are compared with files[0]. The rename also touches notes.txt, yet just the
    // refused "../x" is listed.
    EXPECT_EQ(c.refusal.substr(c.refusal.size() - cs.files[0].size()), cs.files[0]);
    // The snapshot dates from before the first case, so a change made by any earlier diff would
    // also surface here.
    EXPECT_EQ(tree_changes(tree_state(top), before), std::vector<std::string>{});
  }
}

TEST_F(CodingLoop, ARootThePolicyRefusesRunsNothing) {
  // The root itself ends in .ssh, so it is refused whatever it contains. Its test module would
  // exit as soon as it was imported, and the receipts below must show the policy text instead of
  // any result of running it.
  const fs::path root = context_.root() / "keys" / ".ssh";
  test::write_file(root / "tests/__init__.py", "");
  test::write_file(root / "tests/test_x.py", "raise SystemExit('must not run')\n");
  auto got = run(coding_mission(root), artifact("--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->coding_change_set->refusal, "repository root is sensitive");
  EXPECT_TRUE(got->coding_change_set->attempted);
  for (const auto& r : got->coding_gates->gate_receipts) {
    EXPECT_EQ(r.label, "GATE-UNAVAILABLE");
    EXPECT_EQ(r.detail, "repository root is sensitive");
  }
  EXPECT_EQ(got->error, kNotGreen) << "no snapshot was taken in a refused root";
}

TEST_F(CodingLoop, TheApplierTexts) {
  test::GitRepository repo({{"a.txt", "one\n"}});
  // The hunk expects the line "two" while the file holds "one", so git starts, finds no match and
  // exits with 1. That differs from the spawn failure further down, where there is no exit code.
  const std::string rejected = "--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-two\n+three\n";
  core::ChangeSetReceipt receipt;
  apply_change_set(test::process_runner(), repo.root().string(), rejected, receipt);
  EXPECT_FALSE(receipt.applied);
  EXPECT_EQ(receipt.exit_code, 1);
  EXPECT_EQ(receipt.output_tail.rfind("error: patch failed: a.txt:1", 0), 0u)
      << receipt.output_tail;
  // The refusal quotes the recorded output tail in full, so the reader of the receipt sees git's
  // own reason. git apply changes nothing when a hunk fails, hence the untouched file.
  EXPECT_EQ(receipt.refusal, "git apply exited Some(1): " + receipt.output_tail);
  EXPECT_EQ(test::read_file(repo.root() / "a.txt"), "one\n");

  core::ChangeSetReceipt applied;
  apply_change_set(test::process_runner(), repo.root().string(),
                   "--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-one\n+two\n", applied);
  EXPECT_TRUE(applied.applied);
  EXPECT_EQ(applied.exit_code, 0);
  EXPECT_FALSE(applied.refusal.has_value());
  EXPECT_EQ(test::read_file(repo.root() / "a.txt"), "two\n");

  // With a PATH that holds no git the process cannot start. exit_code stays empty instead of
  // getting an invented number, while argv still records the four parts of the attempted command.
  const process::SystemProcessRunner no_git({"PATH=/nonexistent"});
  core::ChangeSetReceipt unspawned;
  apply_change_set(no_git, repo.root().string(), rejected, unspawned);
  EXPECT_FALSE(unspawned.applied);
  EXPECT_FALSE(unspawned.exit_code.has_value());
  EXPECT_EQ(unspawned.refusal->rfind("applier failed to spawn: ", 0), 0u) << *unspawned.refusal;
  EXPECT_EQ(unspawned.argv.size(), 4u);
}

TEST_F(CodingLoop, RefusalsBeforeTheApplierAndTheirNotes) {
  test::GitRepository repo({{"tests/__init__.py", ""},
                            {"tests/test_ok.py",
                             "import unittest\n\nclass T(unittest.TestCase):\n"
                             "    def test_ok(self):\n        pass\n"}});
  const std::string diff = "--- a/x.txt\n+++ b/x.txt\n@@ -0,0 +1 @@\n+x\n";
  // This pairing lacks T10, the capability behind diff_apply, but keeps T11 so that the gates
  // still run.
  const core::PairKeyMaterial no_apply =
      pair_material({core::Capability::MissionRun, core::Capability::T11});
  // change edits the mission before run signs it. attempted tells how far the loop got: it stays
  // false when grant, consent or artifact is lacking, and is true once there was an artifact to
  // look through for a diff.
  struct Case {
    std::string name;
    std::function<void(core::MissionEnvelope&)> change;
    CodingLoopSettings settings;
    std::optional<core::PairKeyMaterial> pair;
    std::string refusal;
    bool attempted;
  };
  // In the consent case the list holds "diff_apply " with a trailing space, which must not count:
  // consent is matched exactly, without trimming. In the last case both sides are /dev/null, so
  // there is a diff but no path that could be screened or applied.
  const Case cases[] = {
      {"the pairing does not grant diff_apply", [](core::MissionEnvelope&) {}, artifact(diff),
       no_apply, "this pairing does not grant diff_apply, so the change set was not applied",
       false},
      {"no diff_apply consent",
       [](core::MissionEnvelope& m) { m.spec.consent = {"test_run", "diff_apply "}; },
       artifact(diff), std::nullopt,
       "mission did not pre-consent to unattended diff_apply (add \"diff_apply\" to "
       "spec.consent)",
       false},
      {"no artifact", [](core::MissionEnvelope&) {},
       answering(json::Value(json::Object{{"summary", "floored"}})), std::nullopt,
       "the mission produced no artifact to read a change-set from (engine floored or errored)",
       false},
      {"prose only", [](core::MissionEnvelope&) {}, artifact("A dossier."), std::nullopt,
       "the mission produced no unified diff (a dossier is not a change-set)", true},
      {"a diff naming no file", [](core::MissionEnvelope&) {},
       artifact("--- /dev/null\n+++ /dev/null\n"), std::nullopt,
       "the change-set contains a diff but names no target file", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh snapshot for each case, since all of them share one repository and none may alter
    // it.
    const auto before = tree_state(repo.root());
    core::MissionEnvelope m = coding_mission(repo.root());
    c.change(m);
    auto got = run(m, c.settings, c.pair);
    ASSERT_TRUE(got.ok());
    const core::ResultEnvelope& r = *got;
    EXPECT_EQ(r.coding_change_set->refusal, c.refusal);
    EXPECT_EQ(r.coding_change_set->attempted, c.attempted);
    EXPECT_TRUE(r.coding_change_set->argv.empty());
    EXPECT_TRUE(r.coding_change_set->files.empty());
    EXPECT_EQ(r.coding_gates->gate_receipts[1].label, "VERIFIED");
    EXPECT_EQ(r.coding_gates->verdict, core::CodingVerdict::Degraded);
    EXPECT_EQ(r.coding_gates->warnings,
              std::vector<std::string>{"diff_apply did not change the worktree: " + c.refusal});
    EXPECT_EQ(r.error, kByteIdentical + "; " + kNotGreen);
    EXPECT_EQ(r.status, core::ResultStatus::Partial);
    EXPECT_EQ(r.agent_verdict, core::AgentVerdict::Degraded);
    EXPECT_EQ(tree_changes(tree_state(repo.root()), before), std::vector<std::string>{});
  }
}

TEST_F(CodingLoop, StrictnessGrantsAndMissionsWithoutARepository) {
  test::GitRepository repo({{"tests/__init__.py", ""},
                            {"tests/test_ok.py",
                             "import unittest\n\nclass T(unittest.TestCase):\n"
                             "    def test_ok(self):\n        pass\n"}});
  const std::string diff = "--- /dev/null\n+++ b/new.txt\n@@ -0,0 +1 @@\n+x\n";

  // Without constraints a mission is strict: the unavailable build gate makes it ERROR.
  core::MissionEnvelope strict = coding_mission(repo.root());
  // With constraints gone the python folder's lack of a build gate weighs more: the same receipts
  // that give Degraded elsewhere give Error here. The patch is still applied and stays in the
  // tree.
  strict.spec.constraints.reset();
  auto got = run(strict, artifact(diff));
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->coding_change_set->applied) << got->coding_change_set->refusal.value_or("");
  EXPECT_EQ(test::read_file(repo.root() / "new.txt"), "x\n");
  EXPECT_EQ(got->coding_gates->verdict, core::CodingVerdict::Error);
  EXPECT_EQ(got->coding_gates->summary,
            "strict coding mission requires green gate receipts before MODEL_OK");
  EXPECT_EQ(got->error, kNotGreen) << "the worktree changed, so it is not byte-identical";
  // The next run uses the same diff, which creates new.txt, and git apply refuses to create a file
  // that already exists.
  fs::remove(repo.root() / "new.txt");

  // Without test_run the gates are unavailable and the loop's own rules stay out.
  auto no_tests = run(coding_mission(repo.root()), artifact(diff),
                      pair_material({core::Capability::MissionRun, core::Capability::T10}));
  ASSERT_TRUE(no_tests.ok());
  // The pairing lacks T11, so the receipts carry the text about the grant, and the summary is the
  // gates' own. No warning is added, because the loop's rules about an unchanged worktree do not
  // come into play.
  EXPECT_EQ(no_tests->coding_gates->gate_receipts[0].detail, no_test_run_grant_text());
  EXPECT_EQ(no_tests->coding_gates->summary, "coding gates failed");
  EXPECT_TRUE(no_tests->coding_gates->warnings.empty());
  // Removed again so that the check at the end of this test shows whether the later runs, which
  // must not apply the diff, created the file.
  fs::remove(repo.root() / "new.txt");

  // A coding mission without spec.repo.
  core::MissionEnvelope no_repo = coding_mission(repo.root());
  // Without a repository there is nothing to screen or run, so the mission ends in Error and
  // neither coding block is attached.
  no_repo.spec.repo.reset();
  auto bare = run(no_repo, artifact(diff));
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->status, core::ResultStatus::Error);
  EXPECT_EQ(bare->agent_verdict, core::AgentVerdict::Error);
  EXPECT_FALSE(bare->coding_change_set || bare->coding_gates);
  EXPECT_EQ(bare->error->rfind("coding mission carries no spec.repo — ", 0), 0u);

  // A research mission never gets the coding blocks; tools the pairing lacks are noted.
  core::MissionEnvelope research = coding_mission(repo.root());
  // Only the project type is cleared. The repository, the consent and an artifact with a valid
  // diff are all still there, so it is the type alone that keeps the coding steps out.
  research.spec.project_type.reset();
  // mission_run is granted by the pairing and is left out of the note. The other names are listed
  // in the order requested, and repo_read appears twice because duplicates are not merged.
  research.spec.constraints->tools = {"repo_read", "mission_run", "tri_lens", "repo_read"};
  auto plain = run(research, artifact(diff));
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->coding_change_set || plain->coding_gates);
  EXPECT_EQ(plain->error,
            "requested tools not granted by this pairing were dropped: repo_read, tri_lens, "
            "repo_read");
  EXPECT_FALSE(fs::exists(repo.root() / "new.txt"));
}

TEST_F(CodingLoop, ThePreRunGateRefusesWithoutAnOutcomeRecord) {
  test::GitRepository repo;
  core::MissionEnvelope m = coding_mission(repo.root());
  // Set before signing, so the signature is valid and the refusal rests on the device id alone. A
  // refusal at this stage comes back as an error and not as a result envelope, and no outcome is
  // recorded.
  m.origin_device = "another-phone";
  auto got = run(m, artifact("x"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, core::MissionAuthorizationError::Kind::OriginDeviceMismatch);
  EXPECT_TRUE(outcomes_.empty());

  // An unsigned mission (the signature removed after signing).
  const DeviceLinkKeyStore store = linked_store({pair_});
  core::MissionEnvelope unsigned_mission = signed_mission(coding_mission(repo.root()), kPairKeyHex);
  unsigned_mission.signature.reset();
  // run_mission is called directly because run would sign the envelope again. The pairing, store
  // and settings are otherwise the same, which leaves the removed signature as the cause of the
  // refusal.
  auto refused = run_mission(context_, services_, unsigned_mission, pair_, std::nullopt, store,
                             context_.config_dir(), nullptr, cancel_, artifact("x"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, core::MissionAuthorizationError::Kind::Unsigned);
  EXPECT_TRUE(outcomes_.empty());
}

}  // namespace
}  // namespace kibo::runner
