// The mission tools over a real queue folder: mission_submit's argument checks and the mission
// files it writes (against golden files, signatures checked by the independent Node signer),
// the token budget from a catalog file, the pair a mission is signed for, the repository grant
// question of a coding mission, and the follow-up tools reading what the queue wrote.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/ident.h"
#include "base/process.h"
#include "base/json.h"
#include "base/time.h"
#include "core/engine/outcome_derivation.h"
#include "core/llm_client/model_catalog.h"
#include "core/provider_capsules/provider_capsules.h"
#include "core/mission/mission.h"
#include "core/mission/mission_result.h"
#include "platform/icloud.h"
#include "program_run.h"
#include "runner/mcp/mission_lookup.h"
#include "runner/mcp/mission_submission.h"
#include "runner/mcp/mission_tools.h"
#include "runner/watch/claim_holders.h"
#include "runner/watch/runner_liveness.h"
#include "runner/watch/watch.h"
#include "tests/support/sealer_support.h"
#include "tests/runner/coding_support.h"
#include "tests/support/files.h"
#include "tests/support/test_context.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;
namespace rt = kibo::runner::testing;
using json::Value;

// The manual clock stands here for the whole of a test, so ages, heartbeats and the times printed
// in answers are exact numbers relative to this moment.
constexpr int64_t kMissionToolsNow = 1765800000;  // 2025-12-15T12:00:00Z

// A parse error is a non-fatal failure showing the text; the caller goes on with a default Value.
Value parsed_value(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// Every file under the folder, as relative paths.
std::vector<std::string> folder_listing(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  // A folder that does not exist lists as empty, so "nothing was written" can be checked whether
  // or not the tool created the folder.
  if (!fs::exists(folder, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Folders are listed as well as files: an empty inflight/ is one entry. Tests that compare the
    // size of the listing count on this.
    out.push_back(fs::relative(it->path(), folder).string());
  }
  // Directory iteration has no defined order; sorting makes two listings comparable.
  std::sort(out.begin(), out.end());
  return out;
}

// The age of a claim is taken from its file time against the manual clock. A file just written
// carries the real time, so a test that needs a certain age has to set it here, after the write.
void set_file_mtime(const fs::path& path, int64_t seconds) {
  const struct timespec times[2] = {{static_cast<time_t>(seconds), 0},
                                    {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Each test gets its own folder tree, with a queue, a repository and a config folder, and calls
// the tools in-process by index: 0 submit, 1 status, 2 result, 3 resume, 4 redo. The callbacks in
// services_ stand in for the runner: they record grant questions, give the prepared reply and
// count drain requests.
class MissionTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fraction of a second is set so that tests can check how it is written: created_at ends
    // in "00.123456+00:00".
    context_.use_manual_clock(time::Timestamp{kMissionToolsNow, 123456000});
    fs::create_directories(context_.config_dir());
    // Makes the local folder the mission folder. Without this file the tools use the iCloud
    // missions folder, which one test below relies on.
    rt::write_file(context_.config_dir() / "watch.json",
                   "{\"dir\": \"" + queue_.string() + "\"}");
    // An empty .git folder is enough for the repository check. "sub" has none of its own and is
    // accepted because the search goes upwards.
    fs::create_directories(repo_ / ".git");
    fs::create_directories(repo_ / "sub");
    // services_ took its first context while the fixture was being constructed, before the clock
    // was replaced, so it is taken again here.
    services_.context = context_.context();
  }

  Value call(size_t index, std::string_view arguments) {
    return run_mission_tool(services_, index, parsed_value(arguments));
  }
  // A result without isError, or with one that is not a boolean, counts as a success.
  static bool is_error(const Value& result) {
    const Value* e = result.find("isError");
    return e != nullptr && e->is_bool() && e->as_bool();
  }
  static std::string text(const Value& result) {
    return result.find("content")->as_array().at(0).find("text")->as_string();
  }
  // For successful calls. An error result fails here with its text shown, and "Error: ..." then
  // fails to parse as well, so a refusal cannot pass unnoticed.
  static Value answer(const Value& result) {
    EXPECT_FALSE(is_error(result)) << text(result);
    return parsed_value(text(result));
  }
  // The one mission file in the queue folder.
  fs::path only_mission() {
    // Looks at the top level of the queue alone: a mission in inflight/, processed/ or failed/ is
    // not found. Tests call clear_queue before a new submit to keep the count at one.
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(queue_)) {
      if (e.path().extension() == ".vornmission") found.push_back(e.path());
    }
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? fs::path() : found.front();
  }
  core::MissionEnvelope only_envelope() {
    auto m = core::read_mission_envelope(rt::read_file(only_mission()));
    EXPECT_TRUE(m) << (m ? "" : m.error());
    // After a failed read the default envelope lets the test go on and report its other
    // mismatches.
    return m ? *m : core::MissionEnvelope{};
  }
  std::string submitted_id(const Value& result) {
    return answer(result).find("mission_id")->as_string();
  }
  // Removes the folder itself and everything in it; the next accepted submit creates it again.
  // Files in the config folder, such as capsules and heartbeats, stay.
  void clear_queue() { fs::remove_all(queue_); }

  // Two pairs; the capsule for openai, when wanted, delivered for the second only.
  void link_two_pairs(bool capsule_on_second) {
    // The first pair has the default id and key, the second "pair-2" with another key, so a
    // signature tells which of the two was used.
    services_.store = rt::linked_store(
        {rt::pair_material(), rt::pair_material({core::Capability::MissionRun}, "pair-2",
                                                rt::kOtherKeyHex)});
    if (!capsule_on_second) return;
    capsules::testing::SealCase c;
    // Sealed with the second pair's key and stored under the second pair's id, so the first pair
    // has no capsule for the provider to open.
    c.pair_key_hex = rt::kOtherKeyHex;
    c.provider = "openai";
    c.plaintext = "sk-second";
    c.timestamp = kMissionToolsNow;
    auto sealed = capsules::testing::seal_with_node({c});
    // Leaves this helper before sealed[0] is read if the Node sealer returned nothing.
    ASSERT_EQ(sealed.size(), 1u);
    const fs::path file = core::capsule_file_path(context_.config_dir(), "pair-2", "openai");
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << core::write_capsule_envelope(
        sealed[0], time::now_rfc3339(*context_.context().clock),
        std::make_pair(std::string("openai_chat"), std::string("https://api.openai.com/v1")));
  }

  // The signature the Node signer gives the envelope under the key matches the written one.
  static void expect_node_signature(const core::MissionEnvelope& written, const std::string& key_hex) {
    // Fatal here because an unsigned mission has nothing to compare; the test that called the
    // helper goes on.
    ASSERT_TRUE(written.signature);
    core::MissionEnvelope unsigned_copy = written;
    // The signer must see the envelope as it was before signing, so the signature is taken out of
    // the copy first.
    unsigned_copy.signature.reset();
    const core::MissionEnvelope by_node = rt::signed_by_node(unsigned_copy, key_hex);
    EXPECT_EQ(by_node.signature, written.signature);
  }

  // Declared first because the initializers of queue_, repo_ and services_ below use it, and
  // members are initialized in the order of their declaration.
  test::TestContext context_{"kibo-mission-tools"};
  fs::path queue_ = context_.root() / "queue";
  fs::path repo_ = context_.root() / "repo";
  // The callbacks capture the fixture and touch asked_, grant_ and drains_, which are declared
  // later. That works because they run when a tool is called, after construction is complete.
  MissionToolServices services_{context_.context(), runner_key_store(),
                                [this](std::string_view method,
                                       Value params) -> Result<Value, std::string> {
                                  asked_.push_back(std::string(method) + " " + json::write(params));
                                  return grant_;
                                },
                                [this] { ++drains_; }};
  // Number of drain requests. An accepted submit or redo adds one, and so does a resume that
  // re-queues or nudges; a refusal adds none.
  int drains_ = 0;
  std::vector<std::string> asked_;
  // The reply to the next grant question. By default no grant exists, so a test that wants a
  // signed coding mission must replace it.
  Result<Value, std::string> grant_ = Value(json::Object{{"granted", Value(false)}});
};

// ---------------------------------------------------------------- mission_submit arguments

TEST_F(MissionTools, EveryArgumentErrorIsAnErrorResultAndWritesNothing) {
  // The repository path goes into both arguments and messages, since it differs from run to run.
  const std::string repo = repo_.string();
  const std::string rigors =
      "exploratory, balanced, skeptical, adversarial, formal, forensic, didactic, speculative, "
      "pragmatic, exhaustive";
  struct Case {
    std::string arguments;
    std::string message;
  };
  // Some rows fix less obvious rules. When both spellings are given the camelCase one is judged:
  // maxTokens 100 beside max_tokens 4096 reports 100. A number written 4096.0 is not an integer. A
  // null rigor is an error, although a null mode counts as not given. An empty repo_branch still
  // needs a repo_root.
  const std::vector<Case> cases = {
      {R"({})", "missing required argument: topic"},
      {R"({"topic": "   "})", "missing required argument: topic"},
      {R"({"topic": 7})", "missing required argument: topic"},
      {R"({"topic": "t", "project_type": "other"})",
       "unknown project_type (expected research or coding)"},
      {R"({"topic": "t", "repo_root": 5})", "repo_root must be a string, got 5"},
      {R"({"topic": "t", "repo_branch": ""})",
       "repo_branch requires repo_root (a branch alone does not identify a repo)"},
      {R"({"topic": "t", "repo_root": ")" + repo + R"("})",
       "repo_root is only valid with project_type 'coding' — a research mission does not run "
       "repo gates"},
      {R"({"topic": "t", "project_type": "coding", "repo_root": ")" + repo + R"(/missing"})",
       "repo_root does not exist on this runner: " + repo + "/missing"},
      {R"({"topic": "t", "project_type": "coding", "repo_root": ")" +
           (context_.root() / "watch-file").string() + R"("})",
       "repo_root is not a directory: " + (context_.root() / "watch-file").string()},
      {R"({"topic": "t", "project_type": "coding", "repo_root": ")" + queue_.parent_path().string() +
           R"("})",
       "repo_root is not inside a git repository (no .git found at or above " +
           queue_.parent_path().string() + ")"},
      {R"({"topic": "t", "project_type": "coding", "apply_change_set": true})",
       "apply_change_set requires repo_root — there is no repo to apply the change-set inside"},
      {R"({"topic": "t", "project_type": "research", "apply_change_set": true})",
       "apply_change_set requires project_type 'coding' — a research mission has no change-set "
       "to apply"},
      {R"({"topic": "t", "apply_change_set": "yes"})",
       "apply_change_set must be a boolean, got \"yes\""},
      {R"({"topic": "t", "mode": "Full"})",
       "unknown mode 'Full' (expected one of: balanced, operational, adversarial, full)"},
      {R"({"topic": "t", "rigor": "Skeptical"})",
       "unknown rigor 'Skeptical' (expected one of: " + rigors + ")"},
      {R"({"topic": "t", "rigor": null})", "rigor must be a string (one of: " + rigors + "), got null"},
      {R"({"topic": "t", "maxTokens": 255})", "maxTokens must be an integer in 256..=1000000, got 255"},
      {R"({"topic": "t", "maxTokens": 1000001})",
       "maxTokens must be an integer in 256..=1000000, got 1000001"},
      {R"({"topic": "t", "maxTokens": 4096.0})",
       "maxTokens must be an integer in 256..=1000000, got 4096.0"},
      {R"({"topic": "t", "maxTokens": null})", "maxTokens must be an integer in 256..=1000000, got null"},
      {R"({"topic": "t", "maxTokens": 100, "max_tokens": 4096})",
       "maxTokens must be an integer in 256..=1000000, got 100"},
      {R"({"topic": "t", "max_tokens": -1})", "maxTokens must be an integer in 256..=1000000, got -1"},
      {R"({"topic": "t", "temperature": 2.01})", "temperature must be a number in 0..=2, got 2.01"},
      {R"({"topic": "t", "temperature": null})", "temperature must be a number in 0..=2, got null"},
      {R"({"topic": "t", "topP": "0.5"})", "topP must be a number in 0..=1, got \"0.5\""},
      {R"({"topic": "t", "top_p": 1.5})", "topP must be a number in 0..=1, got 1.5"},
      {R"({"topic": "t", "processDepth": 7})", "processDepth must be an integer in 1..=6, got 7"},
      {R"({"topic": "t", "process_depth": 0})", "processDepth must be an integer in 1..=6, got 0"},
      {R"({"topic": "t", "depth": "deep"})",
       "unknown depth 'deep' (expected brief, survey, deepDive, or monograph)"},
      {R"({"topic": "t", "autoRevision": null})", "autoRevision must be a boolean, got null"},
      {R"({"topic": "t", "auto_revision": 1})", "autoRevision must be a boolean, got 1"},
      {R"({"topic": "t", "customHeaders": ["x"]})",
       "customHeaders must be an object of string values, got [\"x\"]"},
      {R"({"topic": "t", "custom_headers": {"x-request-id": 1}})",
       "customHeaders['x-request-id'] must be a string, got 1"},
      {R"({"topic": "t", "customHeaders": {"Authorization": "Bearer x"}})",
       "custom header 'Authorization' is not allowlisted (allowed: anthropic-beta, "
       "anthropic-version, openai-organization, openai-project, x-request-id)"},
      {R"({"topic": "t", "customHeaders": {"x-request-id": "a\nb"}})",
       "custom header 'x-request-id' has an invalid value (control characters are not allowed)"},
      {R"({"topic": "t", "customHeaders": {"x-request-id": "   "}})",
       "custom header 'x-request-id' has an empty value"},
  };
  // The rows above hold just paths, so the plain file can be created now. The row that names the
  // folder above the queue expects no .git there or higher up; the fixture's repository lies
  // beside the queue, not above it.
  rt::write_file(context_.root() / "watch-file", "not a folder");
  fs::create_directories(queue_ / "inflight");
  // The listing starts as the single entry "inflight", and comparing it after each call shows any
  // file or folder that a refused submit left behind.
  const auto before = folder_listing(queue_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const Value result = call(0, c.arguments);
    EXPECT_TRUE(is_error(result));
    EXPECT_EQ(text(result), "Error: " + c.message);
    EXPECT_EQ(folder_listing(queue_), before);
  }
  // A refused submit must not wake the drain either.
  EXPECT_EQ(drains_, 0);
}

// Mended: a mission whose file the queue would refuse to read (over 4 MiB) was answered
// "queued" and then moved to failed/ by the drain.
TEST_F(MissionTools, AMissionTheQueueCouldNotReadIsRefusedAtSubmit) {
  // The limit is 4194304 bytes for the whole file. The first topic leaves 4304 bytes for the rest
  // of the envelope and fits. The second leaves 400, so the topic alone is below the limit but the
  // finished file is over it: the check has to measure the file, not the topic.
  for (const size_t topic : {size_t{4'190'000}, size_t{4'193'904}}) {
    SCOPED_TRACE(topic);
    clear_queue();
    const Value result = call(0, R"({"topic": ")" + std::string(topic, 'x') + R"("})");
    if (topic == 4'190'000) {
      EXPECT_EQ(answer(result).find("status")->as_string(), "queued");
      // The accepted file is held against the same bound that the queue's reader uses.
      EXPECT_LE(fs::file_size(only_mission()), platform::kBoundedReadMaxBytes);
      continue;
    }
    ASSERT_TRUE(is_error(result));
    EXPECT_TRUE(text(result).starts_with("Error: mission too large: its file would be ")) << text(result);
    // Only the limit is compared, since the exact file size depends on the rest of the envelope.
    EXPECT_NE(text(result).find("over the 4194304-byte limit of a queued mission file"),
              std::string::npos)
        << text(result);
    // clear_queue removed the folder, so its absence shows that the size is checked before the
    // folder is created.
    EXPECT_FALSE(fs::exists(queue_)) << "nothing written";
  }
  // One request for the accepted mission and none for the refused one.
  EXPECT_EQ(drains_, 1);
}

TEST_F(MissionTools, AcceptedArgumentsShapeTheWrittenSpec) {
  const std::string sub = (repo_ / "sub").string();
  // The check runs on the spec read back from the written file, so it covers the argument handling
  // together with writing and reading the envelope.
  struct Case {
    std::string arguments;
    std::function<void(const core::MissionSpec&)> check;
  };
  const std::vector<Case> cases = {
      {R"({"topic": "t", "rigor": "skeptical"})",
       [](const auto& s) { EXPECT_EQ(s.mode, "adversarial"); }},
      {R"({"topic": "t", "rigor": "skeptical", "mode": "full"})",
       [](const auto& s) { EXPECT_EQ(s.mode, "full"); }},
      {R"({"topic": "t", "rigor": "pragmatic", "mode": null})",
       [](const auto& s) { EXPECT_EQ(s.mode, "operational"); }},
      {R"({"topic": "t", "mode": null, "depth": null, "provider": null})",
       [](const auto& s) {
         // Null is the same as leaving the argument out, so no process block is created for a null
         // depth.
         EXPECT_EQ(s.mode, std::nullopt);
         EXPECT_EQ(s.process, std::nullopt);
         EXPECT_EQ(s.provider, std::nullopt);
       }},
      {R"({"topic": "t", "maxTokens": 256})",
       [](const auto& s) { EXPECT_EQ(s.constraints->max_tokens, 256u); }},
      {R"({"topic": "t", "maxTokens": 1000000})",
       [](const auto& s) { EXPECT_EQ(s.constraints->max_tokens, 1000000u); }},
      {R"({"topic": "t", "max_tokens": 300})",
       [](const auto& s) { EXPECT_EQ(s.constraints->max_tokens, 300u); }},
      {R"({"topic": "t", "temperature": 0, "topP": 1})",
       [](const auto& s) {
         // Both ends of the ranges are included, and an integer is accepted where a number is
         // expected.
         EXPECT_EQ(s.constraints->temperature, 0.0);
         EXPECT_EQ(s.constraints->top_p, 1.0);
       }},
      {R"({"topic": "t", "temperature": 2})",
       [](const auto& s) { EXPECT_EQ(s.constraints->temperature, 2.0); }},
      {R"({"topic": "t", "depth": "deepDive"})",
       [](const auto& s) { EXPECT_EQ(s.process->depth, 4); }},
      {R"({"topic": "t", "depth": "deepDive", "processDepth": 2})",
       [](const auto& s) { EXPECT_EQ(s.process->depth, 2); }},
      {R"({"topic": "t", "autoRevision": true})",
       [](const auto& s) {
         // autoRevision alone creates a process block, which needs a depth: it gets 3. The named
         // depth "deepDive" gives 4, and a processDepth beside it wins.
         EXPECT_EQ(s.process->depth, 3);
         EXPECT_EQ(s.process->controls, (core::ControlOverlaySpec{"", true}));
       }},
      {R"({"topic": "t", "customHeaders": {"X-Request-Id": "Abc", "x-request-id ": "later"}})",
       [](const auto& s) {
         // Header names are trimmed and lower-cased before they are stored, so these two become
         // the same name and the later value replaces the earlier.
         EXPECT_EQ(s.constraints->custom_headers,
                   (std::map<std::string, std::string>{{"x-request-id", "later"}}));
       }},
      {R"({"topic": "t", "customHeaders": {}})",
       [](const auto& s) { EXPECT_EQ(s.constraints->custom_headers, std::nullopt); }},
      {R"({"topic": "t", "project_type": " coding ", "apply_change_set": null})",
       [](const auto& s) {
         // The project type is trimmed too. A coding mission is strict unless told otherwise, and
         // a null apply_change_set gives no consent.
         EXPECT_EQ(s.project_type, "coding");
         EXPECT_TRUE(s.constraints->strict);
         EXPECT_TRUE(s.consent.empty());
       }},
      {R"({"topic": "t", "project_type": "coding", "strict": false, "repo_root": ")" + sub +
           R"(", "repo_branch": "  "})",
       [&](const auto& s) {
         // The folder is stored as given, not raised to the repository root above it, and a branch
         // made of blanks is dropped.
         EXPECT_FALSE(s.constraints->strict);
         EXPECT_EQ(s.repo, (core::RepoIdentity{sub, std::nullopt}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    // only_envelope expects one file, so the mission of the previous row has to go first.
    clear_queue();
    const Value a = answer(call(0, c.arguments));
    EXPECT_EQ(a.find("status")->as_string(), "queued");
    const core::MissionEnvelope m = only_envelope();
    EXPECT_EQ(m.mission_id, a.find("mission_id")->as_string());
    // The use case stays "research" for the coding rows as well; the project type is what sets
    // them apart.
    EXPECT_EQ(m.spec.use_case, "research");
    c.check(m.spec);
  }
  // One drain request for each accepted mission.
  EXPECT_EQ(drains_, static_cast<int>(cases.size()));
}

TEST_F(MissionTools, WrittenEnvelopesMatchTheGoldenFiles) {
  const std::string golden_dir = KIBO_RUNNER_GOLDEN_DIR;
  auto golden = [&](const std::string& name) {
    // Trailing newlines of the golden file are dropped before the comparison, because the written
    // envelope does not end in one.
    std::string text = rt::read_file(golden_dir + "/" + name);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  };
  // The search goes on behind the inserted text, so a replacement that contained the searched text
  // would not loop forever.
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
    return text;
  };

  // Only a topic: no type, mode, process or budget; unsigned, under "<id>.vornmission".
  const Value minimal = answer(call(0, R"({"topic": "  x  "})"));
  // Without maxTokens there is nothing to budget, and the answer leaves the member out instead of
  // giving null.
  EXPECT_EQ(minimal.find("budget"), nullptr);
  EXPECT_EQ(json::write(minimal),
            R"({"mission_id":")" + minimal.find("mission_id")->as_string() +
                R"(","next":"poll mission_status / mission_result with this mission_id","note":"engine in the result labels how it ran; a value containing 'template' is the deterministic floor, not a model result","status":"queued"})");
  // The id is new in each run, so it is replaced by a fixed mark before the file is compared byte
  // for byte.
  const std::string id = minimal.find("mission_id")->as_string();
  EXPECT_EQ(only_mission().filename(), id + ".vornmission");
  EXPECT_EQ(replace(rt::read_file(only_mission()), id, "@ID@"),
            golden("mission_submit_minimal.vornmission"));

  // Everything given, signed for the first pair under the grant that allows the change-set.
  clear_queue();
  services_.store = rt::linked_store({rt::pair_material()});
  // Applying a change-set needs both permissions, t10 and t11, at allow_in_repository; otherwise
  // this submit would be refused.
  grant_ = Value(json::Object{{"granted", Value(true)},
                              {"t10", Value("allow_in_repository")},
                              {"t11", Value("allow_in_repository")}});
  const std::string sub = (repo_ / "sub").string();
  // Blanks around topic, context, branch and a header value, a mixed-case header name and a
  // subfolder of the repository are given so that the golden file fixes how each is written.
  const Value full = answer(call(0, R"({"topic": " Fix the flaky test ", "context": "  ci fails",
      "project_type": "coding", "repo_root": ")" + sub + R"(", "repo_branch": " main ",
      "apply_change_set": true, "rigor": "formal", "provider": "openai", "model": "gpt-x",
      "maxTokens": 4096, "temperature": 0.2, "top_p": 0.9, "depth": "brief", "autoRevision": true,
      "customHeaders": {"X-Request-Id": "abc", "anthropic-beta": " tools "}})"));
  // No catalog file exists in this test, so the ceiling is unknown and the requested 4096 is used
  // unchanged.
  EXPECT_EQ(json::write(*full.find("budget")),
            R"({"ceiling":null,"ceiling_source":"unknown","clamped":false,"effective":4096,"note":"","requested":4096})");
  const std::string full_id = full.find("mission_id")->as_string();
  EXPECT_EQ(only_mission().filename(), full_id + ".pair-1.vornmission");
  const core::MissionEnvelope written = only_envelope();
  // The signature is proved here, before it is replaced by a mark below: it changes with the
  // mission id, so the golden file cannot hold it.
  expect_node_signature(written, rt::kPairKeyHex);
  std::string text = replace(rt::read_file(only_mission()), full_id, "@ID@");
  text = replace(text, *written.signature, "@SIGNATURE@");
  EXPECT_EQ(replace(text, sub, "@REPO@"), golden("mission_submit_coding_signed.vornmission"));
}

TEST_F(MissionTools, TokenBudgetFollowsTheCatalogCeiling) {
  core::ProviderCatalog catalog;
  catalog.schema = std::string(core::kModelCatalogSchema);
  catalog.provider = "openai";
  // Fetched at the current moment of the manual clock, so the catalog has no age.
  catalog.fetched_at = time::format_rfc3339(time::Timestamp{kMissionToolsNow, 0});
  core::DiscoveredModel model;
  model.id = "gpt-small";
  model.max_output_tokens = 8192;
  catalog.models = {model};
  // The path follows from the config folder and the provider name; this is where the submit looks
  // for the ceiling.
  rt::write_file(core::catalog_file_path(context_.config_dir() / "model_catalog", "openai"),
                 core::write_provider_catalog(catalog));

  // Asking for 100000 with a ceiling of 8192 is accepted, not refused: the mission gets 8192, and
  // the answer reports both numbers and the reason.
  const Value clamped = answer(call(
      0, R"({"topic": "t", "provider": "openai", "model": "gpt-small", "maxTokens": 100000})"));
  EXPECT_EQ(json::write(*clamped.find("budget")),
            R"j({"ceiling":8192,"ceiling_source":"catalog","clamped":true,"effective":8192,"note":"lowered to this model's declared 8192-token output ceiling (asked for 100000)","requested":100000})j");
  // The lowered number must be in the mission file itself, since the run goes by the file and not
  // by the answer.
  EXPECT_EQ(only_envelope().spec.constraints->max_tokens, 8192u);

  clear_queue();
  // A request under the ceiling is left alone: the 4096 stays, and clamped is false with an empty
  // note.
  const Value below = answer(call(
      0, R"({"topic": "t", "provider": "openai", "model": "gpt-small", "maxTokens": 4096})"));
  EXPECT_EQ(json::write(*below.find("budget")),
            R"({"ceiling":8192,"ceiling_source":"catalog","clamped":false,"effective":4096,"note":"","requested":4096})");

  clear_queue();
  // Without a provider no catalog applies, so the 100000 goes through although the openai catalog
  // is still in place.
  const Value no_provider = answer(call(0, R"({"topic": "t", "maxTokens": 100000})"));
  EXPECT_EQ(json::write(*no_provider.find("budget")),
            R"({"ceiling":null,"ceiling_source":"unknown","clamped":false,"effective":100000,"note":"","requested":100000})");
  EXPECT_EQ(only_envelope().spec.constraints->max_tokens, 100000u);
}

// ---------------------------------------------------------------- signing

TEST_F(MissionTools, TheSigningPairIsTheOneWhoseCapsuleOpens) {
  struct Case {
    std::string name;
    std::function<void()> link;
    std::string arguments;
    std::optional<std::string> pair;     // the address, also in the file name
    std::optional<std::string> key_hex;  // none: unsigned
  };
  // The order matters: the capsule file written by the second row lies in the config folder, which
  // clear_queue does not touch, so the row without a capsule has to come before it. The "no
  // provider" row then shows that a capsule on the second pair changes nothing when no provider is
  // named.
  const std::vector<Case> cases = {
      {"no capsule for the provider", [&] { link_two_pairs(false); },
       R"({"topic": "t", "provider": "openai"})", "pair-1", rt::kPairKeyHex},
      {"capsule on the second pair", [&] { link_two_pairs(true); },
       R"({"topic": "t", "provider": "openai"})", "pair-2", rt::kOtherKeyHex},
      {"no provider", [&] { link_two_pairs(true); }, R"({"topic": "t"})", "pair-1",
       rt::kPairKeyHex},
      {"pairing scope only",
       [&] {
         DeviceLinkKeyStore scope_only = rt::linked_store({rt::pair_material()}, true);
         // With no pairs in the account store, the key is found in the pairing scope alone. The
         // mission is still signed with it, but it carries no pair address, in the envelope or in
         // the file name.
         scope_only.account_store_pairs = [] { return std::vector<core::PairKeyMaterial>(); };
         services_.store = scope_only;
       },
       R"({"topic": "t"})", std::nullopt, rt::kPairKeyHex},
      {"not linked", [&] { services_.store = runner_key_store(); }, R"({"topic": "t"})",
       std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_queue();
    // Replaces the key store before the call, so no row inherits the links of the one before.
    c.link();
    const std::string id = submitted_id(call(0, c.arguments));
    // The address in the file name and the one in the envelope must agree; both are compared with
    // the same expected pair.
    EXPECT_EQ(only_mission().filename(),
              id + (c.pair ? "." + *c.pair : std::string()) + ".vornmission");
    const core::MissionEnvelope m = only_envelope();
    EXPECT_EQ(m.target_pairing_id, c.pair);
    if (c.key_hex) {
      EXPECT_EQ(m.origin_device, rt::kPhoneId);
      expect_node_signature(m, *c.key_hex);
    } else {
      // Without a key the mission carries neither an origin device nor a signature, and is still
      // accepted for the local folder.
      EXPECT_EQ(m.origin_device, std::nullopt);
      EXPECT_EQ(m.signature, std::nullopt);
    }
  }
  EXPECT_TRUE(asked_.empty()) << "research missions never ask for a grant";
}

TEST_F(MissionTools, AnUnsignedMissionIsNeverWrittenIntoTheICloudFolder) {
  // Without a configured folder the missions go to the iCloud folder.
  fs::remove(context_.config_dir() / "watch.json");
  const fs::path icloud = *platform::icloud_mission_dir(context_.context());
  // No phone is linked in the default key store, so the mission would be unsigned. It is refused
  // at the submit instead of being queued in a folder where it would be turned down later.
  const Value refused = call(0, R"({"topic": "t"})");
  EXPECT_TRUE(is_error(refused));
  EXPECT_EQ(text(refused),
            "Error: this Mac is not linked to a phone, so an unsigned mission in the iCloud "
            "missions folder would be refused; link it with link_qr, or pick a local mission "
            "folder with `kibo-mcp configure-watch --dir <folder>`.");
  EXPECT_TRUE(folder_listing(icloud).empty());
  EXPECT_EQ(drains_, 0);

  // Linking a phone is all that changes: the same arguments in the same folder are now accepted,
  // signed and addressed to the pair.
  services_.store = rt::linked_store({rt::pair_material()});
  const std::string id = submitted_id(call(0, R"({"topic": "t"})"));
  EXPECT_TRUE(fs::exists(icloud / (id + ".pair-1.vornmission")));
}

TEST_F(MissionTools, ACodingMissionIsSignedOnlyUnderAGrantThatAllowsIt) {
  services_.store = rt::linked_store({rt::pair_material()});
  const std::string root = repo_.string();
  // Two forms of the mission: this one only reports, while "apply" also asks to change the
  // repository and so needs more from the grant.
  const std::string report = R"({"topic": "t", "project_type": "coding", "repo_root": ")" + root + R"("})";
  const std::string apply =
      R"({"topic": "t", "project_type": "coding", "apply_change_set": true, "repo_root": ")" + root +
      R"("})";
  // A covering grant with a separate setting for applying a diff (t10) and for running tests
  // (t11).
  const auto grant = [](std::string t10, std::string t11) -> Result<Value, std::string> {
    return Value(json::Object{{"granted", Value(true)}, {"t10", Value(t10)}, {"t11", Value(t11)}});
  };
  const std::string no_runner =
      "cannot sign a coding mission for " + root +
      ": no background runner answered whether a repository grant covers it";
  const std::string no_grant = "Error: cannot sign a coding mission for " + root +
                               ": no active repository grant covers it; grant the repository in "
                               "Vorn Controls (vorn-controls://show)";
  struct Case {
    std::string name;
    Result<Value, std::string> reply;
    std::string arguments;
    std::string error;  // empty: written and signed
  };
  // A report-only mission needs a covering grant and nothing more: ask_each_time for both still
  // passes. A mission that applies its change-set needs allow_in_repository for both, and the
  // message names the setting that fell short. A call that fails is a refusal too, not a missing
  // grant that could be overlooked.
  const std::vector<Case> cases = {
      {"no runner", err(std::string("connect failed: No such file or directory")), report,
       "Error: " + no_runner + " (connect failed: No such file or directory); start it with "
       "`kibo-mcp start`"},
      {"no grant", Value(json::Object{{"granted", Value(false)}}), report, no_grant},
      {"ask each time, change-set", grant("ask_each_time", "allow_in_repository"), apply,
       "Error: cannot sign a coding mission that applies its change-set in " + root +
           ": diff_apply (t10) is ask_each_time, and an unattended mission cannot wait for an "
           "approval; set it to allow_in_repository in Vorn Controls (vorn-controls://show)"},
      {"tests not allowed", grant("allow_in_repository", "disabled"), apply,
       "Error: cannot sign a coding mission that applies its change-set in " + root +
           ": test_run (t11) is disabled, and an unattended mission cannot wait for an "
           "approval; set it to allow_in_repository in Vorn Controls (vorn-controls://show)"},
      {"ask each time, report only", grant("ask_each_time", "ask_each_time"), report, ""},
      {"allowed", grant("allow_in_repository", "allow_in_repository"), apply, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_queue();
    // Cleared for each row so that the comparison below also proves the question was asked exactly
    // once.
    asked_.clear();
    grant_ = c.reply;
    const Value result = call(0, c.arguments);
    // The question carries the repository path from the arguments and is asked for refused and
    // accepted missions alike.
    EXPECT_EQ(asked_, std::vector<std::string>{"repository_grant_status {\"repository_root\":\"" +
                                               root + "\"}"});
    if (!c.error.empty()) {
      EXPECT_EQ(text(result), c.error);
      EXPECT_TRUE(is_error(result));
      // A refusal leaves no file, not even an unsigned one.
      EXPECT_TRUE(folder_listing(queue_).empty());
      continue;
    }
    const std::string id = submitted_id(result);
    const core::MissionEnvelope m = only_envelope();
    EXPECT_EQ(m.mission_id, id);
    expect_node_signature(m, rt::kPairKeyHex);
  }

  // There is no mission tool without an owner call to ask: an empty one is refused where the
  // services are built.
  EXPECT_DEATH(MissionToolServices(context_.context(), runner_key_store(), nullptr, [] {}), "");

  // Redo asks again before it signs the copy.
  clear_queue();
  // This replacement does not record the questions; the rest of the test depends on the reply
  // alone.
  services_.owner_call = [this](std::string_view, Value) -> Result<Value, std::string> {
    return grant_;
  };
  grant_ = grant("allow_in_repository", "allow_in_repository");
  const std::string first = submitted_id(call(0, apply));
  // The grant that covered the first submit is withdrawn. The redo must go by the reply it gets
  // now, not by the signature the original already has.
  grant_ = Value(json::Object{{"granted", Value(false)}});
  EXPECT_EQ(text(call(4, R"({"mission_id": ")" + first + R"("})")), no_grant);
  // The single entry is the first mission; the refused redo added no copy.
  EXPECT_EQ(folder_listing(queue_).size(), 1u);
}

// ---------------------------------------------------------------- follow-up tools

TEST_F(MissionTools, StatusAndResultReadTheQueueFiles) {
  const fs::path failed = failed_dir(queue_);
  fs::create_directories(inflight_dir(queue_));
  fs::create_directories(processed_dir(queue_));
  fs::create_directories(failed);
  const auto mission_file = [](const std::string& id) {
    return core::serialize_mission_envelope(rt::research_mission(id));
  };
  // The id "a b" has a blank, which becomes a dash in the file name, while the envelope and the
  // answers keep the id as it was.
  rt::write_file(queue_ / "a-b.vornmission", mission_file("a b"));
  // The file has a pair suffix, yet it is looked up by the bare id.
  rt::write_file(inflight_dir(queue_) / "run1.pair-1.vornmission", mission_file("run1"));
  // A runner's heartbeat of now: the claim is its own run.
  rt::write_file(context_.config_dir() / "runner.heartbeat", std::to_string(kMissionToolsNow));
  // In processed/ but without a result file: status calls it running and the result tool says
  // not_ready.
  rt::write_file(processed_dir(queue_) / "run2.vornmission", mission_file("run2"));
  rt::write_file(failed / "f1.vornmission", mission_file("f1"));
  // The reason is read from the text file beside the failed mission and trimmed. The empty one for
  // f2 counts as having none, and f3 shows that a refusal comes from a file ending in
  // .unauthorized.txt.
  rt::write_file(failed / "f1.error.txt", "  bad  ");
  rt::write_file(failed / "f2.vornmission", mission_file("f2"));
  rt::write_file(failed / "f2.error.txt", "");
  rt::write_file(failed / "f3.pair-1.vornmission", mission_file("f3"));
  rt::write_file(failed / "f3.pair-1.unauthorized.txt", "unauthorized: no grant\n");
  // This mission is queued and has an unreadable result at once. The result file is looked at
  // first, so the state is corrupt_result and not queued.
  rt::write_file(queue_ / "bad.vornmission", mission_file("bad"));
  rt::write_file(queue_ / "bad.result.json", "{");
  // A result without runner details is still complete: the engine is null, both flags are false
  // and the verdict falls to FLOOR.
  rt::write_file(queue_ / "bare.result.json", "{\"status\": \"ok\"}");
  rt::write_file(queue_ / "full.result.json",
                 R"({"status":"complete","runner":{"engine":"model","execution":{"degraded":true,"verified_model_driven":true}},"agent_verdict":"DEGRADED"})");

  struct Case {
    std::string id;
    std::string status;  // the status answer, compact
    std::string result;  // the result answer, compact (or the error text)
  };
  // The common end of the not_ready answers; the id is put in front of it in each row.
  const std::string not_ready = R"(","note":"no result yet — still queued or running; poll mission_status","status":"not_ready"})";
  const std::vector<Case> cases = {
      {" a b ",
       R"({"mission_id":"a b","next":"the running background runner claims it at its next cycle","state":"queued"})",
       R"({"mission_id":"a b)" + not_ready},
      {"run1", R"({"mission_id":"run1","state":"running"})", R"({"mission_id":"run1)" + not_ready},
      {"run2", R"({"mission_id":"run2","state":"running"})", R"({"mission_id":"run2)" + not_ready},
      {"f1", R"({"advice":"re-run with mission_redo","mission_id":"f1","reason":"bad","state":"failed"})",
       R"({"advice":"re-run with mission_redo","mission_id":"f1","reason":"bad","status":"failed"})"},
      {"f2",
       R"j({"advice":"re-run with mission_redo","mission_id":"f2","reason":"no reason sidecar found (quarantined by an older runner or moved by hand)","state":"failed"})j",
       R"j({"advice":"re-run with mission_redo","mission_id":"f2","reason":"no reason sidecar found (quarantined by an older runner or moved by hand)","status":"failed"})j"},
      {"f3",
       R"({"advice":"re-run with mission_redo","mission_id":"f3","reason":"unauthorized: no grant","state":"failed"})",
       R"({"advice":"re-run with mission_redo","mission_id":"f3","reason":"unauthorized: no grant","status":"failed"})"},
      {"nobody", R"({"mission_id":"nobody","state":"unknown"})", R"({"mission_id":"nobody)" + not_ready},
      {"bad",
       R"({"advice":"re-run with mission_redo; inspect the result file on the runner host","error":"result file exists but is not valid JSON: EOF while parsing an object at line 1 column 1","mission_id":"bad","state":"corrupt_result"})",
       "Error: result JSON unreadable: EOF while parsing an object at line 1 column 1"},
      {"bare",
       R"({"agent_verdict":"FLOOR","degraded":false,"engine":null,"mission_id":"bare","result_status":"ok","state":"complete","verified_model_driven":false})",
       R"({"agent_verdict":"FLOOR","degraded":false,"dossier":{"status":"ok"},"engine":null,"mission_id":"bare","result_status":"ok","status":"complete","verified_model_driven":false})"},
      {"full",
       R"({"agent_verdict":"DEGRADED","degraded":true,"engine":"model","mission_id":"full","result_status":"complete","state":"complete","verified_model_driven":true})",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string args = R"({"mission_id": ")" + c.id + R"("})";
    EXPECT_EQ(json::write(answer(call(1, args))), c.status);
    // A row with an empty result text checks the status answer alone.
    if (c.result.empty()) continue;
    const Value result = call(2, args);
    // Error results are compared by their plain text and successful ones as compact JSON, so one
    // expected string serves both kinds.
    EXPECT_EQ(is_error(result) ? text(result) : json::write(answer(result)), c.result);
  }
  // The answers are pretty text with sorted members.
  EXPECT_EQ(text(call(1, R"({"mission_id": "nobody"})")),
            "{\n  \"mission_id\": \"nobody\",\n  \"state\": \"unknown\"\n}");
  // The four follow-up tools share this check: an id that is not a string is treated as a missing
  // one.
  for (size_t tool = 1; tool <= 4; ++tool) {
    EXPECT_EQ(text(call(tool, R"({"mission_id": 5})")),
              "Error: missing required argument: mission_id");
  }
}

// Mended: a claim that nothing runs any more (its runner or drain ended) was reported as
// "running" until the stale-claim rule took it back two hours later, and a drain's claims were
// judged by the process ids its lock named. Now the holder record of the claim decides: locked
// by a live process, the mission is running in that process; nobody holding it, it goes back
// at once. Only a claim no record of this machine names falls back on the runner's beats and
// the age rule.
TEST_F(MissionTools, StatusAnswersFromTheHolderOfTheClaim) {
  const fs::path claimed = inflight_dir(queue_) / "c1.vornmission";
  const fs::path heartbeat = context_.config_dir() / "runner.heartbeat";
  // The runner's own statement of what it is doing, kept in the queue folder. The heartbeat in the
  // config folder says just that it is alive.
  const fs::path lane_beat = queue_ / "runner-liveness.json";
  const fs::path record = holders_dir(queue_) / "h.holder";
  // A record counts as one of this machine when it bears these identities, so the live rows write
  // the real values and the foreign row writes others.
  const std::string boot = process::boot_identity().value();
  const std::string machine = process::machine_identity().value();
  const auto write_record = [&](const std::string& record_machine, const std::string& record_boot,
                                const std::string& name) {
    rt::write_file(record, "kibo-holder 1\npid 4242\nmachine " + record_machine + "\nboot " +
                               record_boot + "\nclaim " + name + "\n");
  };
  // The lock is what marks a holder as alive; the process id in the record is merely reported. An
  // flock belongs to the open file and not to the process, so the tool, opening the record itself,
  // meets the lock although it runs in the same process.
  std::optional<int> record_lock;
  const auto lock_record = [&] {
    record_lock = ::open(record.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(*record_lock, LOCK_EX | LOCK_NB), 0);
  };
  // The claim is 200 seconds old, so it dates from 11:56:40, and the stale-claim rule of two hours
  // gives 13:56:40.
  const std::string interrupted_after =
      R"({"mission_id":"c1","note":"the run that claimed it ended before it finished; it goes back to the queue after 2025-12-15T13:56:40Z and runs then","state":"interrupted"})";
  const std::string running = R"({"mission_id":"c1","state":"running"})";
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string status;
  };
  // The rows go from no evidence to the strongest. A heartbeat alone means running, an idle
  // statement from the runner overrules it, and a locked record that names the claim settles it
  // and adds the process id. A locked record that names another claim says nothing about this one,
  // so the age rule answers.
  const std::vector<Case> cases = {
      {"no runner and no drain", [] {}, interrupted_after},
      {"a live runner", [&] { rt::write_file(heartbeat, std::to_string(kMissionToolsNow - 5)); },
       running},
      {"a live runner that says it is idle",
       [&] {
         rt::write_file(heartbeat, std::to_string(kMissionToolsNow - 5));
         rt::write_file(lane_beat, build_liveness_beat(kMissionToolsNow - 20, LivenessState::Idle));
       },
       interrupted_after},
      {"a live runner executing",
       [&] {
         rt::write_file(heartbeat, std::to_string(kMissionToolsNow - 5));
         rt::write_file(lane_beat, build_liveness_beat(kMissionToolsNow - 20, LivenessState::Executing));
       },
       running},
      {"a live holder",
       [&] {
         write_record(machine, boot, "c1.vornmission");
         lock_record();
       },
       R"({"mission_id":"c1","pid":4242,"state":"running"})"},
      {"a live holder that names another claim",
       [&] {
         write_record(machine, boot, "c2.vornmission");
         lock_record();
       },
       interrupted_after},
      // Live as far as this machine can know: where it is held, never "interrupted".
      {"a holder of another machine",
       [&] { write_record("elsewhere", "another-boot", "c1.vornmission"); },
       R"({"machine":"elsewhere","mission_id":"c1","note":"claimed by process 4242 on another )"
       R"(machine (machine elsewhere) sharing this folder; this machine cannot tell whether it )"
       R"(still runs, so it is left to it","pid":4242,"state":"running"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_queue();
    rt::write_file(claimed, core::serialize_mission_envelope(rt::research_mission("c1")));
    // Set after the write, which would otherwise leave the real time on the file; the time in the
    // "interrupted" note is computed from it.
    set_file_mtime(claimed, kMissionToolsNow - 200);
    // The heartbeat lies in the config folder, which clear_queue does not empty, so a beat of the
    // previous row would keep a runner alive.
    fs::remove(heartbeat);
    c.setup();
    EXPECT_EQ(json::write(answer(call(1, R"({"mission_id": "c1"})"))), c.status);
    // Closing the descriptor releases the lock. The reset after it keeps the next row from closing
    // the same number again.
    if (record_lock) ::close(*record_lock);
    record_lock.reset();
  }
  // A holder that is gone (its record locked by nobody): the status call itself puts the claim
  // back at once and says who takes it next.
  const std::string back =
      R"(","note":"the run that claimed it ended before it finished; it is back in the queue and )";
  const std::string by_drain = "the next drain pass of an MCP server claims it within seconds";
  const std::string by_runner = "the running background runner claims it at its next cycle";
  const std::vector<std::pair<bool, std::string>> takers = {
      {false, R"({"mission_id":"c1","next":")" + by_drain + back + by_drain + R"(","state":"queued"})"},
      {true, R"({"mission_id":"c1","next":")" + by_runner + back + by_runner + R"(","state":"queued"})"},
  };
  // The same put-back is tried with and without a runner, because the answer names who claims the
  // mission next: the runner when its heartbeat is recent, otherwise the drain of an MCP server.
  for (const auto& [runner_alive, expected] : takers) {
    SCOPED_TRACE(runner_alive ? "runner alive" : "no runner");
    clear_queue();
    rt::write_file(claimed, core::serialize_mission_envelope(rt::research_mission("c1")));
    fs::remove(heartbeat);
    if (runner_alive) rt::write_file(heartbeat, std::to_string(kMissionToolsNow - 5));
    // Written but not locked, which is how a holder that has ended looks. The claim's time is not
    // set back here: with a gone holder the mission does not wait for the two hours.
    write_record(machine, boot, "c1.vornmission");
    EXPECT_EQ(json::write(answer(call(1, R"({"mission_id": "c1"})"))), expected);
    // A status call is not a pure read in this case: it moves the mission file back into the
    // queue.
    EXPECT_TRUE(fs::exists(queue_ / "c1.vornmission"));
    EXPECT_FALSE(fs::exists(claimed));
    EXPECT_FALSE(fs::exists(record)) << "the gone holder's record is removed";
  }
}

TEST_F(MissionTools, StatusFindsTheResultWhereTheQueueDeliveredIt) {
  // Missions that name a return folder: inside the queue folder (relative and absolute), and
  // one outside it, whose result the queue writes into the queue folder instead.
  fs::create_directories(queue_);
  const std::vector<std::pair<std::string, std::string>> returns = {
      {"rel", "answers"}, {"abs", (queue_ / "abs-answers").string()}, {"out", "/tmp"}};
  for (const auto& [id, address] : returns) {
    core::MissionEnvelope m = rt::research_mission(id);
    m.return_channel = core::ReturnChannel{"folder", address};
    rt::write_file(queue_ / (id + ".vornmission"), core::serialize_mission_envelope(m));
  }
  // The lane has the same queue and config folders as the tools, so what it claims and delivers is
  // what the follow-up calls must find.
  LaneContext lane;
  lane.watch_folder = queue_;
  lane.config_dir = context_.config_dir();
  lane.courier_health = context_.config_dir() / "courier-health.json";
  // Claims the missions as the drain would; the loop below then stores a result for each one
  // without running it.
  auto claimed = scan_watch_folder(context_.context(), lane);
  ASSERT_TRUE(claimed);
  ASSERT_EQ(claimed->size(), returns.size());
  for (const ClaimedMission& c : *claimed) {
    // "delivered" is the engine name, chosen so that the status answer can be recognised as coming
    // from this very result.
    auto result = core::build_result_envelope(*context_.context().clock, c.mission.mission_id,
                                              "delivered", Value(json::Object{}), std::nullopt);
    ASSERT_TRUE(persist_folder_result(context_.context(), lane, c, result));
  }
  // A relative return folder is taken from the queue folder. The result for "/tmp" lands beside
  // the queue's own files.
  ASSERT_TRUE(fs::exists(queue_ / "answers" / "rel.result.json"));
  ASSERT_TRUE(fs::exists(queue_ / "out.result.json"));
  for (const auto& [id, address] : returns) {
    SCOPED_TRACE(id);
    const Value status = answer(call(1, R"({"mission_id": ")" + id + R"("})"));
    EXPECT_EQ(status.find("state")->as_string(), "complete");
    EXPECT_EQ(status.find("engine")->as_string(), "delivered");
    // Resume has to find the result in the same places as status; otherwise it would not answer
    // "none" for a mission delivered to its own return folder.
    EXPECT_EQ(answer(call(3, R"({"mission_id": ")" + id + R"("})")).find("action")->as_string(),
              "none");
  }
}

TEST_F(MissionTools, ResumeRequeuesOnlyAClaimedMissionPastTheThreshold) {
  const fs::path inflight = inflight_dir(queue_);
  fs::create_directories(inflight);
  fs::create_directories(processed_dir(queue_));
  fs::create_directories(failed_dir(queue_));
  // Puts a mission into inflight/ with a claim of the given age in seconds.
  const auto claim = [&](const std::string& id, int64_t age) {
    const fs::path file = inflight / (id + ".vornmission");
    rt::write_file(file, core::serialize_mission_envelope(rt::research_mission(id)));
    set_file_mtime(file, kMissionToolsNow - age);
  };
  const auto resume = [&](const std::string& args) { return json::write(answer(call(3, args))); };
  const std::string waiting =
      R"(","note":"still running — a real mission takes 25–35 min. Resume again if it stays running past that, or pass force=true if you know the runner was interrupted."})";
  const std::string resumed = R"(","note":"re-queued a dropped long mission — poll mission_result"})";
  // A runner is alive: its claims are running.
  const fs::path heartbeat = context_.config_dir() / "runner.heartbeat";
  rt::write_file(heartbeat, std::to_string(kMissionToolsNow));

  // The threshold is 2700 seconds, or 45 minutes, and it is included: a claim of 2699 seconds is
  // left to the runner, and the one of 2700 below is taken back.
  claim("young", 2699);
  EXPECT_EQ(resume(R"({"mission_id": "young"})"), R"({"action":"waiting","mission_id":"young)" + waiting);
  EXPECT_TRUE(fs::exists(inflight / "young.vornmission"));
  EXPECT_EQ(drains_, 0);

  claim("old", 2700);
  // The file must move, not be copied: left in inflight/ as well, the same mission would be both
  // claimed and queued.
  EXPECT_EQ(resume(R"({"mission_id": "old"})"), R"({"action":"resumed","mission_id":"old)" + resumed);
  EXPECT_TRUE(fs::exists(queue_ / "old.vornmission"));
  EXPECT_FALSE(fs::exists(inflight / "old.vornmission"));
  EXPECT_EQ(drains_, 1);

  // Force skips the age rule even for a claim made this very second.
  claim("fresh", 0);
  EXPECT_EQ(resume(R"({"mission_id": "fresh", "force": true})"),
            R"({"action":"resumed","mission_id":"fresh)" + resumed);
  EXPECT_TRUE(fs::exists(queue_ / "fresh.vornmission"));
  EXPECT_EQ(drains_, 2);

  // Mended: with no runner and no drain alive the claim is stranded; it goes back at once.
  fs::remove(heartbeat);
  // At 60 seconds this claim is far below the threshold; what allows the resume is that no runner
  // beats any more.
  claim("stranded", 60);
  EXPECT_EQ(resume(R"({"mission_id": "stranded"})"), R"({"action":"resumed","mission_id":"stranded)" + resumed);
  EXPECT_TRUE(fs::exists(queue_ / "stranded.vornmission"));
  EXPECT_EQ(drains_, 3);
  // The runner is alive again for the cases that follow.
  rt::write_file(heartbeat, std::to_string(kMissionToolsNow));

  // A claim a live process holds is never taken from it, not by age and not by force.
  {
    // Far past the 2700 seconds and asked for with force, so the lock on the record is the one
    // thing that can keep the claim in place.
    claim("held", 10'000);
    const fs::path record = holders_dir(queue_) / "h.holder";
    rt::write_file(record, "kibo-holder 1\npid 4242\nmachine " + process::machine_identity().value() +
                               "\nboot " + process::boot_identity().value() +
                               "\nclaim held.vornmission\n");
    // The lock held on this descriptor plays the live process. It is released when the descriptor
    // is closed, and the next call sees the holder as gone.
    const int lock = ::open(record.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(resume(R"({"mission_id": "held", "force": true})"),
              R"({"action":"waiting","mission_id":"held","note":"still running in process 4242, which holds its claim; a run that ends before it finishes puts it back in the queue at once"})");
    EXPECT_TRUE(fs::exists(inflight / "held.vornmission"));
    ::close(lock);
    // Its holder gone, it goes back at once.
    EXPECT_EQ(resume(R"({"mission_id": "held"})"), R"({"action":"resumed","mission_id":"held)" + resumed);
    EXPECT_TRUE(fs::exists(queue_ / "held.vornmission"));
    EXPECT_EQ(drains_, 4);
  }

  // Queued already: a nudge.
  EXPECT_EQ(resume(R"({"mission_id": "fresh"})"),
            R"({"action":"renudged","mission_id":"fresh","note":"still queued — nudged the runner to drain it"})");
  // The nudge is one more drain request; the file stays where it is.
  EXPECT_EQ(drains_, 5);

  // Delivered (its file in processed/), even with its result gone: never run again.
  const fs::path done = processed_dir(queue_) / "done.vornmission";
  rt::write_file(done, core::serialize_mission_envelope(rt::research_mission("done")));
  // Old enough to pass the threshold, and the call uses force, so neither can be what stops the
  // resume: being in processed/ is.
  set_file_mtime(done, kMissionToolsNow - 10'000);
  EXPECT_EQ(resume(R"({"mission_id": "done", "force": true})"),
            R"({"action":"none","mission_id":"done","note":"mission already complete — use mission_redo to run it again"})");
  EXPECT_TRUE(fs::exists(done));
  EXPECT_FALSE(fs::exists(queue_ / "done.vornmission"));

  // The content is no valid mission, which does not matter here: its place in failed/ decides the
  // answer.
  rt::write_file(failed_dir(queue_) / "broke.vornmission", "{}");
  EXPECT_EQ(resume(R"({"mission_id": "broke"})"),
            R"({"action":"none","mission_id":"broke","note":"mission failed — use mission_redo to run it again"})");
  EXPECT_EQ(resume(R"({"mission_id": "ghost"})"),
            R"({"action":"none","mission_id":"ghost","note":"unknown mission_id — nothing queued, running, or completed under it"})");
  // Still five: the three "none" answers asked for no drain.
  EXPECT_EQ(drains_, 5);

  // A missing queue folder: unknown to every follow-up tool.
  fs::remove_all(queue_);
  // The folder is gone, and the tools answer as for an unknown id instead of failing.
  EXPECT_EQ(json::write(answer(call(1, R"({"mission_id": "old"})"))),
            R"({"mission_id":"old","state":"unknown"})");
  EXPECT_EQ(answer(call(2, R"({"mission_id": "old"})")).find("status")->as_string(), "not_ready");
  EXPECT_EQ(answer(call(3, R"({"mission_id": "old"})")).find("action")->as_string(), "none");
}

TEST_F(MissionTools, RedoQueuesTheOriginalSpecUnderANewId) {
  EXPECT_EQ(text(call(4, R"({"mission_id": "ghost"})")),
            "Error: original mission spec not found — submit a fresh mission instead");
  fs::create_directories(processed_dir(queue_));
  // The dot in the id becomes a dash in the file name, so the lookup has to map the id the same
  // way.
  core::MissionEnvelope original = rt::research_mission("orig.1");
  original.spec.mode = "operational";
  original.spec.provider = "openai";
  original.spec.process = core::ProcessConfigSpec{4, std::nullopt, std::nullopt, std::nullopt};
  // The return folder, address, origin and signature belong to the original delivery. They are set
  // here so that the copy can be shown to drop them, while the spec fields above must be kept.
  original.return_channel = core::ReturnChannel{"folder", "answers"};
  original.target_pairing_id = "pair-9";
  original.origin_device = "phone-9";
  original.signature = "c2lnbmF0dXJl";
  const fs::path original_file = processed_dir(queue_) / "orig-1.pair-9.vornmission";
  const std::string original_text = core::serialize_mission_envelope(original);
  rt::write_file(original_file, original_text);
  // A file that is found but cannot be read gives a different error from an id that is not found.
  rt::write_file(failed_dir(queue_) / "junk.vornmission", "{not json");

  EXPECT_EQ(text(call(4, R"({"mission_id": "orig.1", "mode": "deep"})")),
            "Error: unknown mode 'deep' (expected one of: balanced, operational, adversarial, full)");
  EXPECT_TRUE(text(call(4, R"({"mission_id": "junk"})"))
                  .starts_with("Error: original mission envelope is unreadable: "));
  // The wrong mode and the unreadable original were both refused before a new file was written.
  EXPECT_EQ(folder_listing(queue_).size(), 4u);  // processed/, its file, failed/ and its file
  EXPECT_EQ(drains_, 0);

  for (const std::optional<std::string>& mode : {std::optional<std::string>(), std::optional<std::string>("full")}) {
    SCOPED_TRACE(mode.value_or("(same mode)"));
    // The id is padded with blanks and must be trimmed. The provider is not a string and is
    // ignored, so the copy keeps "openai"; the model is a valid change and is taken.
    const std::string args = R"({"mission_id": " orig.1 ", "model": "gpt-x", "provider": 5)" +
                             (mode ? R"(, "mode": ")" + *mode + "\"" : std::string()) + "}";
    const Value a = answer(call(4, args));
    const std::string new_id = a.find("mission_id")->as_string();
    EXPECT_EQ(json::write(a), R"({"mission_id":")" + new_id +
                                  R"(","next":"poll mission_status / mission_result with the NEW mission_id","redo_of":"orig.1","status":"queued"})");
    EXPECT_NE(new_id, "orig.1");
    auto copy = core::read_mission_envelope(rt::read_file(queue_ / (new_id + ".vornmission")));
    ASSERT_TRUE(copy);
    core::MissionSpec expected = original.spec;
    // Without a mode argument the copy keeps the original "operational"; with one it runs in
    // "full".
    expected.mode = mode.value_or("operational");
    expected.model = "gpt-x";
    EXPECT_EQ(copy->spec, expected);
    // The copy is stamped with the time of the redo, including the fraction set on the manual
    // clock.
    EXPECT_EQ(copy->created_at, "2025-12-15T12:00:00.123456+00:00");
    EXPECT_EQ(copy->return_channel, std::nullopt);
    EXPECT_EQ(copy->sealed_key, std::nullopt);
    // No phone is linked in this test, so the copy is unsigned. The old signature must not be
    // carried over, since it was made for another id and time.
    EXPECT_EQ(copy->signature, std::nullopt);
    EXPECT_EQ(copy->target_pairing_id, std::nullopt);
    EXPECT_EQ(copy->origin_device, std::nullopt);
    // Removed so that the next round starts from the same queue.
    fs::remove(queue_ / (new_id + ".vornmission"));
  }
  // Redo reads the original and leaves its file byte for byte as it was.
  EXPECT_EQ(rt::read_file(original_file), original_text);
  // Two accepted redos, two requests; the refusals at the start added none.
  EXPECT_EQ(drains_, 2);
}

// The runner moves a finished mission from inflight/ to processed/ while an app asks for a
// redo: a name found in inflight/ that can no longer be read there is looked for further on.
TEST_F(MissionTools, RedoFindsAMissionMovedOnWhileItWasLookedUp) {
  fs::create_directories(processed_dir(queue_));
  // The readable copy, in the folder the mission moves to; the lookup must get this far.
  rt::write_file(processed_dir(queue_) / "moved-1.vornmission",
                 core::serialize_mission_envelope(rt::research_mission("moved.1")));
  // What the moment between the listing and the read looks like: the name is there, its
  // bytes are not.
  fs::create_directories(inflight_dir(queue_) / "moved-1.vornmission");
  const Value a = answer(call(4, R"({"mission_id": "moved.1"})"));
  // Fatal, and it prints the whole answer, because the next line dereferences the member.
  ASSERT_NE(a.find("redo_of"), nullptr) << json::write(a);
  EXPECT_EQ(a.find("redo_of")->as_string(), "moved.1");
  EXPECT_EQ(a.find("status")->as_string(), "queued");
}

}  // namespace
}  // namespace kibo::runner
