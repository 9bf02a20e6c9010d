// Outcome records: the file line against golden files, the append that survives a read-only
// configuration folder, and the post to a loopback stand-in of the outcome endpoint (sorted
// keys, the endpoint address, the token, failures, redirects, plain http to other hosts and an
// endpoint that never answers).
#include "runner/services/outcome_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/utf8.h"
#include "tests/support/fake_provider.h"
#include "tests/support/files.h"
#include "tests/support/script_peer.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/test_context.h"

namespace kibo::runner {
namespace {
namespace fs = std::filesystem;

core::ResultEnvelope plain_result() {
  core::ResultEnvelope r;
  r.schema = std::string(core::kResultSchema);
  r.mission_id = "m-plain";
  r.agent_verdict = core::AgentVerdict::Floor;
  return r;
}

core::ResultEnvelope coding_result() {
  core::ResultEnvelope r = plain_result();
  r.mission_id = "m-code";
  r.agent_verdict = core::AgentVerdict::Degraded;
  core::ExecutionInfo ex;
  ex.requested_provider = "openai";
  ex.requested_model = "gpt-4.1";
  ex.model_resolution = core::ModelResolution{"gpt-4.1", "gpt-4.1-2025-04-14", "", "fresh"};
  ex.duration_ms = 4210;
  ex.recovery_events = {{core::RecoveryKind::ProviderSwitched, "openai answered 503"}};
  r.runner.execution = ex;
  core::CodingMissionResult gates;
  for (bool passed : {true, false, true}) {
    core::GateReceipt g;
    g.passed = passed;
    gates.gate_receipts.push_back(g);
  }
  r.coding_gates = gates;
  return r;
}

std::string outcome_golden(const std::string& name) {
  return test::read_file(fs::path(KIBO_RUNNER_GOLDEN_DIR) / name);
}

TEST(OutcomeLine, LinesMatchTheGoldenFiles) {
  struct Case {
    core::ResultEnvelope result;
    std::string use_case;
    std::string file;
  };
  const std::vector<Case> cases = {
      {plain_result(), "research", "outcome_without_execution.jsonl"},
      {coding_result(), "coding", "outcome_coding_gates.jsonl"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome_line_text(build_outcome_line(c.result, c.use_case)) + "\n",
              outcome_golden(c.file))
        << c.file;
  }
  // The requested model stands when there is no resolution; empty gates count 0 of 0.
  core::ResultEnvelope r = coding_result();
  r.runner.execution->model_resolution.reset();
  r.coding_gates->gate_receipts.clear();
  const OutcomeLine record = build_outcome_line(r, "coding");
  EXPECT_EQ(record.model, "gpt-4.1");
  EXPECT_EQ(record.coding_gates, (GatesSummary{0, 0}));
}

TEST(OutcomeLine, AppendsOneLinePerMission) {
  test::TestContext t;
  append_outcome_line(t.context(), plain_result(), "research");
  append_outcome_line(t.context(), coding_result(), "coding");
  EXPECT_EQ(test::read_file(t.config_dir() / "outcomes.jsonl"),
            outcome_golden("outcome_without_execution.jsonl") + outcome_golden("outcome_coding_gates.jsonl"));
}

// ---------------------------------------------------------------- the post

struct Backend {
  test::ScriptPeer peer{"python3",
                        {std::string(KIBO_SOURCE_DIR) + "/tests/peers/outcome_backend_fake.py"}};
  std::string base() const { return "http://127.0.0.1:" + std::to_string(peer.port()); }

  json::Value call(test::TestContext& t, platform::HttpMethod method, const std::string& path,
                   const std::string& body = "") const {
    platform::CurlHttpSender sender(t.context().environment);
    platform::HttpRequest request;
    request.method = method;
    request.url = base() + path;
    request.body = body;
    if (!body.empty()) request.headers.set("Content-Type", "application/json");
    auto sent = sender.send(request);
    EXPECT_TRUE(sent.ok());
    if (!sent.ok()) return json::Value();
    auto parsed = json::parse(sent->body);
    EXPECT_TRUE(parsed.ok()) << sent->body;
    return parsed.ok() ? *parsed : json::Value();
  }
  json::Array log(test::TestContext& t) const {
    json::Value v = call(t, platform::HttpMethod::Get, "/_control/log");
    return v.is_array() ? v.as_array() : json::Array{};
  }
  void mode(test::TestContext& t, const std::string& mode, const std::string& location = "") {
    call(t, platform::HttpMethod::Post, "/_control/mode",
         json::write(json::Value(json::Object{{"mode", json::Value(mode)},
                                              {"location", json::Value(location)}})));
  }
};

struct PostCase {
  test::TestContext t;
  Backend backend;
  PostCase() {
    EXPECT_GT(backend.peer.port(), 0);
    test::send_for_real(t);
  }
  // Posts the record and gives what was logged.
  std::string post(const core::ResultEnvelope& result,
                   std::chrono::milliseconds limit = kOutcomePostLimit) {
    test::StderrCapture capture;
    post_outcome_line(t.context(), build_outcome_line(result, "research"), limit);
    return capture.text();
  }
};

const std::string* request_header(const json::Value& request, const std::string& name) {
  const json::Value* headers = request.find("headers");
  if (headers == nullptr) return nullptr;
  for (const auto& [key, value] : headers->as_object()) {
    if (utf8::ascii_iequals(key, name)) return &value.as_string();
  }
  return nullptr;
}

TEST(OutcomePost, SortedBodyToTheEndpointWithTheTrimmedToken) {
  PostCase c;
  c.t.set_env("KIBO_SARNOVEL_BACKEND_URL", "  " + c.backend.base() + "//  ");
  c.t.set_env("KIBO_SARNOVEL_TOKEN", "  tok en-1 \t");
  EXPECT_EQ(c.post(coding_result()), "");
  c.t.set_env("KIBO_SARNOVEL_TOKEN", "   ");
  EXPECT_EQ(c.post(plain_result()), "");
  const json::Array log = c.backend.log(c.t);
  ASSERT_EQ(log.size(), 2u);
  for (const json::Value& request : log) {
    EXPECT_EQ(request.find("method")->as_string(), "POST");
    EXPECT_EQ(request.find("path")->as_string(), "/v1/outcomes");
    ASSERT_NE(request_header(request, "Content-Type"), nullptr);
    EXPECT_EQ(*request_header(request, "Content-Type"), "application/json");
  }
  ASSERT_NE(request_header(log[0], "Authorization"), nullptr);
  EXPECT_EQ(*request_header(log[0], "Authorization"), "Bearer tok en-1");
  EXPECT_EQ(request_header(log[1], "Authorization"), nullptr);
  EXPECT_EQ(log[0].find("body")->as_string(),
            "{\"app_id\":\"vorn\",\"coding_gates\":{\"passed\":2,\"total\":3},\"latency_ms\":4210,"
            "\"model\":\"gpt-4.1-2025-04-14\",\"provider\":\"openai\",\"recovery_events\":[{"
            "\"detail\":\"openai answered 503\",\"kind\":\"provider_switched\"}],\"trace_id\":"
            "\"m-code\",\"use_case\":\"research\",\"verdict\":\"DEGRADED\"}");
  // Five keys when nothing optional is there.
  EXPECT_EQ(log[1].find("body")->as_string(),
            "{\"app_id\":\"vorn\",\"latency_ms\":0,\"trace_id\":\"m-plain\",\"use_case\":"
            "\"research\",\"verdict\":\"FLOOR\"}");
}

TEST(OutcomePost, FailuresWarnOnceAndNeverRetry) {
  PostCase c;
  c.t.set_env("KIBO_SARNOVEL_BACKEND_URL", c.backend.base());
  c.backend.mode(c.t, "fail");
  const std::string warned = c.post(plain_result());
  const std::string line = "outcome POST to " + c.backend.base() +
                           "/v1/outcomes failed (non-fatal, mission result unaffected): ";
  ASSERT_NE(warned.find(line), std::string::npos) << warned;
  EXPECT_EQ(warned.find(line), warned.rfind(line)) << "one line only";
  EXPECT_EQ(c.backend.log(c.t).size(), 1u);
}

TEST(OutcomePost, ARedirectIsNotFollowed) {
  PostCase c;
  Backend elsewhere;
  ASSERT_GT(elsewhere.peer.port(), 0);
  c.t.set_env("KIBO_SARNOVEL_BACKEND_URL", c.backend.base());
  c.t.set_env("KIBO_SARNOVEL_TOKEN", "secret-token");
  c.backend.mode(c.t, "redirect", elsewhere.base() + "/v1/outcomes");
  const std::string warned = c.post(plain_result());
  EXPECT_NE(warned.find("failed (non-fatal, mission result unaffected)"), std::string::npos)
      << warned;
  EXPECT_EQ(c.backend.log(c.t).size(), 1u);
  EXPECT_TRUE(elsewhere.log(c.t).empty()) << "the token went on to the redirect's target";
}

TEST(OutcomePost, OnlyHttpsOrLoopbackHttpAndNoCredentialsInTheWarning) {
  test::TestContext t;  // its sender records every request and sends none
  struct Case {
    std::string base;
    std::string shown;  // the endpoint as the warning names it
  };
  const std::vector<Case> cases = {
      {"http://example.com", "http://example.com/v1/outcomes"},
      {"http://10.0.0.7:8080/api/", "http://10.0.0.7:8080/api/v1/outcomes"},
      {"ftp://127.0.0.1/", "ftp://127.0.0.1/v1/outcomes"},
      {"http://owner:pa55word@127.0.0.1:9/", "http://127.0.0.1:9/v1/outcomes"},
      {"https://owner:pa55word@outcomes.example/", "https://outcomes.example/v1/outcomes"},
  };
  t.set_env("KIBO_SARNOVEL_TOKEN", "secret-token");
  for (const Case& c : cases) {
    t.set_env("KIBO_SARNOVEL_BACKEND_URL", c.base);
    test::StderrCapture capture;
    post_outcome_line(t.context(), build_outcome_line(plain_result(), "research"));
    const std::string warned = capture.text();
    EXPECT_NE(warned.find("outcome POST to " + c.shown + " failed"), std::string::npos)
        << c.base << "\n" << warned;
    EXPECT_EQ(warned.find("pa55word"), std::string::npos) << warned;
    EXPECT_EQ(warned.find("owner"), std::string::npos) << warned;
  }
  EXPECT_TRUE(t.http().requests().empty());
}

TEST(OutcomePost, ASilentEndpointEndsAtTheLimit) {
  PostCase c;
  c.t.set_env("KIBO_SARNOVEL_BACKEND_URL", c.backend.base());
  c.backend.mode(c.t, "silent");
  const std::string warned = c.post(plain_result(), std::chrono::milliseconds(1500));
  EXPECT_NE(warned.find("outcome POST to " + c.backend.base() + "/v1/outcomes failed"),
            std::string::npos)
      << warned;
}

TEST(OutcomePost, NoAddressNoRequest) {
  test::TestContext t;
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>(""),
                                           std::optional<std::string>("   ")}) {
    t.set_env("KIBO_SARNOVEL_BACKEND_URL", value);
    EXPECT_EQ(outcome_backend_url(t.context()), std::nullopt);
    test::StderrCapture capture;
    post_outcome_line(t.context(), build_outcome_line(plain_result(), "research"));
    append_outcome_line(t.context(), plain_result(), "research");
    EXPECT_EQ(capture.text(), "");
  }
  EXPECT_TRUE(t.http().requests().empty());
  EXPECT_EQ(test::read_file(t.config_dir() / "outcomes.jsonl"),
            outcome_golden("outcome_without_execution.jsonl") + outcome_golden("outcome_without_execution.jsonl") +
                outcome_golden("outcome_without_execution.jsonl"));
}

TEST(OutcomePost, AnUnwritableConfigurationFolderWarnsAndStillPosts) {
  PostCase c;
  // A file where the folder's parent should be: nothing can be created there (even by root).
  test::write_file(c.t.root() / "blocked", "");
  c.t.set_env("KIBO_MCP_CONFIG_DIR", (c.t.root() / "blocked" / "config").string());
  c.t.set_env("KIBO_SARNOVEL_BACKEND_URL", c.backend.base());
  test::StderrCapture capture;
  append_outcome_line(c.t.context(), plain_result(), "research");
  // The post runs on its own thread; wait for it to arrive.
  json::Array log;
  for (int i = 0; i < 100 && log.empty(); ++i) {
    ::usleep(50'000);
    log = c.backend.log(c.t);
  }
  const std::string warned = capture.text();
  EXPECT_NE(warned.find("outcome record append failed (non-fatal): "), std::string::npos)
      << warned;
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].find("path")->as_string(), "/v1/outcomes");
}

}  // namespace
}  // namespace kibo::runner
