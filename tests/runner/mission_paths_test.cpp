// Mission file names, the confinement of a return address to the watched folder (on real
// folders and links), the custom-header check, the unsigned lane's refusal of coding missions
// and the outcome log that is not kept yet.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/time.h"
#include "runner/mcp/mission_tools.h"
#include "runner/missions/mission_paths.h"
#include "runner/missions/runner_services.h"
#include "runner/missions/unsigned_lane.h"
#include "tests/support/temp_dir.h"
#include "tests/support/model_access.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;

TEST(MissionFileName, StemsAndSecondParts) {
  struct Case {
    std::string first;
    std::optional<std::string> second;
    std::string name;
  };
  // Characters outside letters, digits, dash and underscore turn into one dash each, counted as
  // characters and not bytes: in the third row the dot, the two-byte Greek letter and the slash
  // give three dashes. So "../../" becomes six dashes and no separator is left to lead into
  // another folder. An empty part becomes "mission", whereas an absent second part adds nothing.
  const Case cases[] = {
      {"a b", std::nullopt, "a-b.vornmission"},
      {"a b", "r1", "a-b.r1.vornmission"},
      {"m-1.\xCE\xB1/x", std::nullopt, "m-1---x.vornmission"},
      {"abc_DEF9", "", "abc_DEF9.mission.vornmission"},
      {"", std::nullopt, "mission.vornmission"},
      {"../../etc/passwd", std::nullopt, "------etc-passwd.vornmission"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mission_file_name(c.first, c.second), c.name) << c.first;
  }
}

TEST(NormalizePathLexically, DotsPopAndTheRootStays) {
  // Works on the text alone, so none of these paths needs to exist. A ".." with nothing left to
  // remove is dropped: "a/../../b" loses a, then has nothing to pop, and ends as "b".
  const std::pair<std::string, std::string> cases[] = {
      {"/a/./b/../c", "/a/c"},
      {"/../../x", "/x"},
      {"/a/b/", "/a/b"},
      {"a/../../b", "b"},
      {"/", "/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_path_lexically(in), fs::path(out)) << in;
}

// Builds a watched folder with a real file, a plain file where a folder might be expected and a
// link that leads out, beside a sibling folder that counts as outside.
class ConfineReturnAddress : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(watched_ / "sub");
    fs::create_directories(outside_);
    std::ofstream(watched_ / "sub" / "done.result.json") << "{}";
    std::ofstream(watched_ / "plain.txt") << "x";
    // A link inside the folder that leads out of it.
    fs::create_directory_symlink(outside_, watched_ / "escape");
  }
  test::TempDir temp_{"kibo-confine"};
  // The temporary folder may itself be reached through a link, as on macOS. Without the canonical
  // form the expected paths could differ from the resolved ones. The members below build on this
  // one, so their order matters.
  const fs::path root_ = fs::canonical(temp_.path());
  const fs::path watched_ = root_ / "watched";
  const fs::path outside_ = root_ / "elsewhere";
};

TEST_F(ConfineReturnAddress, InsideIsConfinedOutsideIsRefused) {
  struct Case {
    std::string address;
    std::optional<fs::path> confined;  // none: refused
  };
  // Relative addresses are taken from the watched folder, and an empty one means the folder
  // itself. Going up is allowed as long as the end stays inside, as in "sub/../sub/x.json". A
  // missing folder does not hide an escape: "missing/../../x.json" pops missing, then the watched
  // folder, and is refused.
  const Case cases[] = {
      {"sub/done.result.json", watched_ / "sub" / "done.result.json"},
      {"sub/new.result.json", watched_ / "sub" / "new.result.json"},  // parent made canonical
      {"later/deeper/out.json", watched_ / "later" / "deeper" / "out.json"},  // lexical
      {"sub/../sub/x.json", watched_ / "sub" / "x.json"},
      {"", watched_},
      {(watched_ / "sub" / "abs.json").string(), watched_ / "sub" / "abs.json"},
      {"../elsewhere/x.json", std::nullopt},
      {"../../x.json", std::nullopt},
      {"missing/../../x.json", std::nullopt},
      {"escape/x.json", std::nullopt},  // the link is followed out of the folder
      {(outside_ / "x.json").string(), std::nullopt},
      {"plain.txt/..", watched_},  // a file as a folder: settled lexically, not joined
  };
  for (const Case& c : cases) {
    auto got = confine_return_address(watched_, c.address);
    if (c.confined) {
      ASSERT_TRUE(got.ok()) << c.address << ": " << got.error();
      EXPECT_EQ(*got, *c.confined) << c.address;
    } else {
      ASSERT_FALSE(got.ok()) << c.address << " gave " << *got;
      // The message quotes the address as it was given, not the path it resolved to.
      EXPECT_EQ(got.error(),
                "t11 courier return address '" + c.address + "' is outside the watched folder");
    }
  }
}

TEST(ListContainsText, ExactComparison) {
  const std::vector<std::string> list = {"diff_apply", "test_run"};
  EXPECT_TRUE(list_contains_text(list, "test_run"));
  EXPECT_FALSE(list_contains_text(list, "Test_run"));
  EXPECT_FALSE(list_contains_text(list, "test_run "));
  EXPECT_FALSE(list_contains_text({}, ""));
}

TEST(CheckCustomHeaders, AllowlistValuesAndControlCharacters) {
  const std::string allowed =
      "anthropic-beta, anthropic-version, openai-organization, openai-project, x-request-id";
  struct Case {
    std::string name;
    std::string value;
    std::string accepted;  // empty: refused with `message`
    std::string message;
  };
  // The name is trimmed and lower-cased before it is looked up, and success returns that form of
  // the name. Refusals quote the name as typed, spaces included. A value of only white space
  // counts as empty. A line break in a value could start another header, so control characters are
  // refused, DEL and the C1 range included, while other text beyond ASCII passes.
  const Case cases[] = {
      {" X-Request-ID ", "abc", "x-request-id", ""},
      {"anthropic-beta", " tools-2024 ", "anthropic-beta", ""},
      {"OpenAI-Project", "p\xC3\xA9", "openai-project", ""},
      {"Authorization", "Bearer sk", "",
       "custom header 'Authorization' is not allowlisted (allowed: " + allowed + ")"},
      {"x-request-id-2", "a", "",
       "custom header 'x-request-id-2' is not allowlisted (allowed: " + allowed + ")"},
      {" X-Request-ID ", " \t", "", "custom header ' X-Request-ID ' has an empty value"},
      {"x-request-id", "a\r\nInjected: 1", "",
       "custom header 'x-request-id' has an invalid value (control characters are not allowed)"},
      {"x-request-id", "a\xC2\x85", "",  // NEL, a C1 control
       "custom header 'x-request-id' has an invalid value (control characters are not allowed)"},
      {"x-request-id", "a\x7F", "",
       "custom header 'x-request-id' has an invalid value (control characters are not allowed)"},
  };
  for (const Case& c : cases) {
    auto got = check_custom_headers(c.name, c.value);
    if (!c.accepted.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
      EXPECT_EQ(*got, c.accepted);
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error(), c.message);
    }
  }
}

// Builds a mission with no signature. The process part exists only when a binding is given, so the
// cases can have the project type and the binding disagree.
core::MissionEnvelope mission_of(std::optional<std::string> project_type,
                                 std::optional<std::string> binding) {
  core::MissionEnvelope m;
  m.schema = std::string(core::kMissionSchema);
  m.mission_id = "m-unsigned";
  m.spec.topic = "rename the config loader";
  m.spec.provider = "openai";
  m.spec.model = "gpt-4.1";
  m.spec.mode = "adversarial";
  m.spec.project_type = std::move(project_type);
  if (binding) {
    core::ProcessConfigSpec p;
    p.depth = 3;
    p.binding = std::move(binding);
    m.spec.process = p;
  }
  return m;
}

TEST(UnsignedLane, RefusesCodingByProjectTypeOnly) {
  time::ManualClock clock(time::Timestamp::from_unix_seconds(1765800000));
  struct Case {
    std::optional<std::string> project_type;
    std::optional<std::string> binding;
    bool refused;
  };
  // The comparison is exact, so "Coding" is not refused by this check. A binding of "coding" alone
  // does not cause a refusal either.
  const Case cases[] = {
      {"coding", std::nullopt, true},
      {"coding", "research", true},  // the binding is not consulted
      {"research", "coding", false},
      {std::nullopt, "coding", false},
      {"Coding", std::nullopt, false},
  };
  for (const Case& c : cases) {
    const auto result = unsigned_lane_refusal(clock, mission_of(c.project_type, c.binding));
    // ASSERT, so that the lines below read a result only where one is expected.
    ASSERT_EQ(result.has_value(), c.refused) << c.project_type.value_or("-");
    if (!result) continue;
    EXPECT_EQ(result->status, core::ResultStatus::Error);
    EXPECT_EQ(result->agent_verdict, core::AgentVerdict::Error);
    EXPECT_EQ(result->runner.engine, "kibo-mcp/refused-unsigned-coding");
    ASSERT_TRUE(result->runner.execution);
    EXPECT_EQ(result->runner.execution->key_source, "none");
    // The provider and mode the mission asked for are still reported, although the key source is
    // "none" and there is no output.
    EXPECT_EQ(result->runner.execution->requested_provider, "openai");
    EXPECT_EQ(result->runner.execution->requested_mode, "adversarial");
    EXPECT_EQ(result->error, unsigned_coding_refusal_text());
    EXPECT_FALSE(result->output.has_value());
  }
  const std::string text = unsigned_coding_refusal_text();
  // The text is checked in pieces: what is refused, why it is not run as research, and the two
  // ways to send the mission instead.
  EXPECT_TRUE(text.starts_with("coding missions require the authorized (signed) lane: gates can "
                               "only run behind a verified mission signature"));
  EXPECT_NE(text.find(" Running it as research would return prose about a change no one made. "),
            std::string::npos);
  EXPECT_NE(text.find("mission_submit (project_type 'coding' with repo_root)"), std::string::npos);
  EXPECT_NE(text.find("signed courier"), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos) << "one paragraph";
}

TEST(OutcomeRecords, TheOutcomeLogGetsEveryRecord) {
  // Declared before the services because the callback holds a reference to it.
  std::vector<std::string> seen;
  const RunnerServices services(
      test::test_model_access(),
      [&](const core::ResultEnvelope& r, std::string_view use_case) {
        // The use case arrives as a view, so it is copied into a string to be kept after the call.
        seen.push_back(r.mission_id + "/" + std::string(use_case));
      });
  core::ResultEnvelope result;
  result.mission_id = "m-1";
  append_outcome_line(services, result, "coding");
  append_outcome_line(services, result, "research");
  // Both records have the same mission id, so equal ids are not merged, and they arrive in the
  // order they were appended.
  EXPECT_EQ(seen, (std::vector<std::string>{"m-1/coding", "m-1/research"}));
}

}  // namespace
}  // namespace kibo::runner
