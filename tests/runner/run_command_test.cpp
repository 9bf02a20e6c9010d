// `kibo-mcp run <file>` from the built binary: where the result goes, the five summary lines,
// the exit status by verdict, the one outcome record of every run, and the files that are never
// written. The hosted model route and the outcome endpoint beside it are a loopback fake named
// by KIBO_SARNOVEL_BACKEND_URL and KIBO_SARNOVEL_TOKEN.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/mission/mission.h"
#include "core/mission/mission_result.h"
#include "tests/runner/coding_support.h"
#include "tests/runner/program_run.h"
#include "tests/support/fake_provider.h"
#include "tests/support/loopback_http_server.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;
using namespace testing;

constexpr std::string_view kProse =
    "Solar battery storage on a small farm rides through grid outages when the battery holds "
    "two days of load; storage cost is the main risk.";

// Provider keys and routes of the machine running the tests would change the route.
const std::vector<std::string> kProviderVariables = {
    "OPENAI_API_KEY",   "ANTHROPIC_API_KEY",         "OPENROUTER_API_KEY", "DEEPSEEK_API_KEY",
    "XAI_API_KEY",      "GEMINI_API_KEY",            "KIBO_SARNOVEL_BACKEND_URL",
    "KIBO_SARNOVEL_TOKEN"};

ProgramRun run_mission_file(const fs::path& file, const fs::path& home,
                            const std::vector<std::pair<std::string, std::string>>& env) {
  process::Command c = program_command({"run", file.string()}, home, env);
  for (const std::string& v : kProviderVariables) {
    bool set = false;
    for (const auto& kv : env) set = set || kv.first == v;
    if (!set) c.env_remove.push_back(v);
  }
  return finish_run(c);
}

void write_mission(const fs::path& file, const core::MissionEnvelope& m) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << core::serialize_mission_envelope(m);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The hosted route's model calls, and the outcome endpoint on the same base, which accepts
// every record.
std::function<test::CannedResponse(const test::ReceivedRequest&)> route_and_outcomes() {
  auto route = test::hosted_route_responder("tok-route", std::string(kProse));
  return [route](const test::ReceivedRequest& request) {
    if (request.method == "POST" && request.target == "/v1/outcomes") {
      return test::json_reply(json::Object{{"accepted", true}}, 201);
    }
    return route(request);
  };
}

class RunCommand : public ::testing::Test {
 protected:
  void SetUp() override { server_.set_responder(route_and_outcomes()); }
  std::vector<std::pair<std::string, std::string>> hosted_env() const {
    return {{"KIBO_SARNOVEL_BACKEND_URL", server_.url("")},
            {"KIBO_SARNOVEL_TOKEN", " tok-route "}};
  }
  TempDir home_{"kibo-run"};
  test::LoopbackHttpServer server_;
};

TEST_F(RunCommand, ResultPathsSummaryAndExitStatuses) {
  const fs::path missions = home_.path() / "missions";
  const fs::path returns = home_.path() / "returns" / "deep";
  struct Case {
    std::string name;
    std::string file_name;
    std::function<void(core::MissionEnvelope&)> change;
    bool hosted = false;
    fs::path result;
    std::string verdict;
    std::string engine;
    int status;
  };
  const std::string floor = "vorn-core/template";
  const Case cases[] = {
      {"a research mission over the hosted route", "job.vornmission",
       [](core::MissionEnvelope& m) { m.spec.provider = "openai"; }, true,
       missions / "job.result.json", "MODEL_OK",
       "vorn-core/sarnovel:openai+openrouter+anthropic+deepseek", 0},
      {"no provider: the floor", "floor.vornmission", [](core::MissionEnvelope&) {}, false,
       missions / "floor.result.json", "FLOOR", floor, 2},
      {"a coding mission is refused", "code.vornmission",
       [](core::MissionEnvelope& m) { m.spec.project_type = "coding"; }, false,
       missions / "code.result.json", "ERROR", "kibo-mcp/refused-unsigned-coding", 1},
      {"a folder return goes to its address under the sanitized id", "ret.vornmission",
       [&](core::MissionEnvelope& m) {
         m.mission_id = "m.7.x";
         m.return_channel = core::ReturnChannel{"folder", returns.string()};
       },
       false, returns / "m-7-x.result.json", "FLOOR", floor, 2},
      {"an icloud return too", "ice.vornmission",
       [&](core::MissionEnvelope& m) {
         m.mission_id = "m-ice";
         m.return_channel = core::ReturnChannel{"icloud", returns.string()};
       },
       false, returns / "m-ice.result.json", "FLOOR", floor, 2},
      {"another channel stays beside the mission", "mail.vornmission",
       [&](core::MissionEnvelope& m) {
         m.return_channel = core::ReturnChannel{"mail", returns.string()};
       },
       false, missions / "mail.result.json", "FLOOR", floor, 2},
      {"a blank address stays beside the mission", "blank.vornmission",
       [](core::MissionEnvelope& m) { m.return_channel = core::ReturnChannel{"folder", "  "}; },
       false, missions / "blank.result.json", "FLOOR", floor, 2},
      {"a file without an extension", "plain", [](core::MissionEnvelope&) {}, false,
       missions / "plain.result.json", "FLOOR", floor, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::MissionEnvelope m = research_mission("m-run");
    c.change(m);
    // Signed as the phone signs; this lane ignores the signature.
    m = signed_by_node(m, kPairKeyHex);
    ASSERT_TRUE(m.signature.has_value());
    const fs::path file = missions / c.file_name;
    write_mission(file, m);
    const ProgramRun run =
        run_mission_file(file, home_.path(), c.hosted ? hosted_env()
                                                      : std::vector<std::pair<std::string, std::string>>{});
    EXPECT_EQ(run.status, c.status) << run.err;
    const std::vector<std::string> lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 5u) << run.out;
    EXPECT_EQ(lines[0], "✓ ran mission " + file.string() + " → " + c.result.string());
    EXPECT_EQ(lines[1], "kibo-mcp verdict: " + c.verdict);
    EXPECT_EQ(lines[2], "engine: " + c.engine);
    EXPECT_EQ(lines[3].rfind("duration_ms: ", 0), 0u);
    EXPECT_EQ(lines[4], "result: " + c.result.string());
    EXPECT_FALSE(fs::exists(home_.path() / "logs" / "daemon-errors.log"));

    ASSERT_TRUE(fs::exists(c.result));
    auto result = core::parse_result_envelope(read_file(c.result));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->mission_id, m.mission_id);
    EXPECT_EQ(std::string(core::to_text(result->agent_verdict)), c.verdict);
    EXPECT_EQ(result->runner.engine, c.engine);
    EXPECT_FALSE(result->signature.has_value()) << "no signed result on this lane";
    fs::path twin = c.result;
    twin.replace_extension();
    twin += ".signed.json";
    EXPECT_FALSE(fs::exists(twin));
    if (c.hosted) {
      // Key source "none" keeps a model-driven run partial.
      EXPECT_EQ(result->status, core::ResultStatus::Partial);
      ASSERT_TRUE(result->outcome_v2.has_value());
      const json::Value* projection = result->outcome_v2->find("legacy_projection");
      ASSERT_NE(projection, nullptr);
      EXPECT_EQ(projection->as_string(), "MODEL_OK");
      ASSERT_TRUE(result->runner.execution.has_value());
      EXPECT_EQ(result->runner.execution->key_source, "none");
      EXPECT_GT(result->runner.execution->model_calls.succeeded, 0u);
      ASSERT_GT(server_.request_count(), 0u);
      for (const auto& r : server_.requests()) {
        if (r.target != "/v1/outcomes") EXPECT_EQ(r.target, "/v1/route");
      }
    }
  }
  EXPECT_FALSE(fs::exists(home_.path() / "config" / "mission-execution-journal.json"))
      << "run keeps no journal";
}

// Every run that finishes a mission, whatever its verdict and exit status, appends one line to
// outcomes.jsonl and posts the record once to the outcome endpoint before the process ends.
TEST_F(RunCommand, EveryFinishedMissionLeavesOneOutcomeLineAndOnePost) {
  struct Case {
    std::string id;
    std::function<void(core::MissionEnvelope&)> change;
    std::string use_case;
    std::string verdict;
    int status;
  };
  const Case cases[] = {
      {"m-hosted", [](core::MissionEnvelope& m) { m.spec.provider = "openai"; }, "research",
       "MODEL_OK", 0},
      {"m-floor", [](core::MissionEnvelope&) {}, "research", "FLOOR", 2},
      {"m-coding", [](core::MissionEnvelope& m) { m.spec.project_type = "coding"; }, "coding",
       "ERROR", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    TempDir home("kibo-run-outcome");
    core::MissionEnvelope m = research_mission(c.id);
    c.change(m);
    const fs::path file = home.path() / "missions" / (c.id + ".vornmission");
    write_mission(file, m);
    const ProgramRun run = run_mission_file(file, home.path(), hosted_env());
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.err.find("outcome records are not kept"), std::string::npos) << run.err;

    const std::vector<std::string> lines =
        lines_of(read_file(home.path() / "config" / "outcomes.jsonl"));
    ASSERT_EQ(lines.size(), 1u);
    auto line = json::parse(lines[0]);
    ASSERT_TRUE(line.ok()) << lines[0];
    EXPECT_EQ(line->find("trace_id")->as_string(), c.id);
    EXPECT_EQ(line->find("use_case")->as_string(), c.use_case);
    EXPECT_EQ(line->find("verdict")->as_string(), c.verdict);

    std::vector<test::ReceivedRequest> posts;
    for (const auto& r : server_.requests()) {
      auto body = json::parse(r.body);
      if (r.target == "/v1/outcomes" && body.ok() && body->find("trace_id") != nullptr &&
          body->find("trace_id")->as_string() == c.id) {
        posts.push_back(r);
      }
    }
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].method, "POST");
    ASSERT_NE(posts[0].header("Authorization"), nullptr);
    EXPECT_EQ(*posts[0].header("Authorization"), "Bearer tok-route");
    auto posted = json::parse(posts[0].body);
    ASSERT_TRUE(posted.ok()) << posts[0].body;
    EXPECT_TRUE(json::equal_unordered(*posted, *line)) << "the post holds the line's record";
  }
}

TEST_F(RunCommand, FilesThatCannotRunWriteNothing) {
  const fs::path missions = home_.path() / "missions";
  fs::create_directories(missions);
  const fs::path not_json = missions / "broken.vornmission";
  write_file(not_json, "this is not json\n");
  const fs::path big = missions / "big.vornmission";
  write_file(big, std::string((4u << 20) + 1, ' '));
  const fs::path missing = missions / "missing.vornmission";
  const struct {
    fs::path file;
    std::string error_start;
  } cases[] = {
      {not_json, "error: expected"},
      {big, "error: could not read mission " + big.string() + ": larger than"},
      {missing, "error: could not read mission " + missing.string() + ": No such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    const ProgramRun run = run_mission_file(c.file, home_.path(), {});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "") << "no summary";
    EXPECT_NE(run.err.find(c.error_start), std::string::npos) << run.err;
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(missions)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"big.vornmission", "broken.vornmission"}))
      << "no result file for a mission that did not parse or could not be read";
}

}  // namespace
}  // namespace kibo::runner
