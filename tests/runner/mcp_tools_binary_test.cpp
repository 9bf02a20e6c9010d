// The capability tools through the official MCP SDK client: `kibo-mcp serve` answering the
// reasoning tools byte for byte as the golden files, a signed receipt that openssl accepts,
// and the desktop-control tools' ask tier and policy refusal on a linked server.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "crypto/receipt.h"
#include "program_run.h"
#include "tests/support/files.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/openssl_receipt.h"

namespace kibo::runner {
namespace {

using json::Array;
using json::Object;
using json::Value;
using kibo::runner::testing::TempDir;
namespace rt = kibo::runner::testing;

// Reads the golden file on every call, from the folder whose path is built into the test as
// KIBO_RUNNER_GOLDEN_DIR; the text comes back for an exact comparison.
std::string tool_golden(const std::string& name) {
  return test::read_file(std::filesystem::path(KIBO_RUNNER_GOLDEN_DIR) / "tools" / name);
}

// The SDK client's view of one session: the listed tools and one entry per call.
json::Value run_calls(const TempDir& home, const std::string& program, const Value& calls,
                      std::vector<std::pair<std::string, std::string>> env = {}) {
  process::Command c;
  c.program = "node";
  // The script takes the program, that program's arguments as a JSON array, then the calls as
  // JSON. Only kibo-mcp gets the `serve` argument; KIBO_LINKED_MCP_SERVER is started with an empty
  // list.
  c.args = {std::string(KIBO_SOURCE_DIR) + "/tests/peers/mcp_calls.mjs", program,
            program == KIBO_MCP_BINARY ? R"(["serve"])" : "[]", json::write(calls)};
  c.env_remove = rt::kScrubbedVariables;
  // A value set on the host must not choose the ask tier, the claim or the key store. A test that
  // needs one of them passes it in `env`, so a variable set below has to win over its removal
  // here.
  for (const char* v : {"KIBO_MCP_ASK_TIER", "KIBO_CORVANE_CLAIM", "KIBO_RUNNER_RECEIPT_KEY_STORE"}) {
    c.env_remove.push_back(v);
  }
  // Configuration and logs stay under the test's own folder. Two runs given the same `home` share
  // them.
  c.env_set = {{"HOME", home.path().string()},
               {"KIBO_MCP_CONFIG_DIR", (home.path() / "config").string()},
               {"KIBO_MCP_LOG_DIR", (home.path() / "logs").string()}};
  for (auto& kv : env) c.env_set.push_back(std::move(kv));
  // The limit covers the whole session: node, the server's start and every call.
  c.timeout = std::chrono::seconds(60);
  auto run = test::process_runner().run(c);
  EXPECT_TRUE(run) << (run ? "" : run.error().message);
  if (!run) return {};
  auto v = json::parse(run->out.bytes);
  EXPECT_TRUE(v) << run->out.bytes << run->err.bytes;
  // This is the session's own error. The error of a single call sits in that call's entry and does
  // not fail the run, so a test can expect one.
  EXPECT_EQ(v ? v->find("error") : nullptr, nullptr) << run->out.bytes;
  return v ? *v : Value();
}

// One entry of the list the client script takes: the pair [name, arguments]. Parsing the arguments
// here makes a mistyped literal fail with its own text.
Value call_tool(std::string_view name, std::string_view arguments) {
  auto a = json::parse(arguments);
  EXPECT_TRUE(a) << arguments;
  return Value(Array{Value(name), a ? *a : Value()});
}

// The one text of a call's result and its isError flag (false when absent).
std::pair<std::string, bool> tool_result_text(const Value& entry) {
  // An entry that carries an error instead of a result fails the test here and gives an empty text
  // and false.
  const Value* result = entry.find("result");
  EXPECT_NE(result, nullptr) << json::write(entry);
  if (result == nullptr) return {};
  const Value* flag = result->find("isError");
  return {result->find("content")->as_array().at(0).find("text")->as_string(),
          flag != nullptr && flag->as_bool()};
}

TEST(McpToolsBinary, ReasoningToolsAnswerAsTheGoldenFiles) {
  TempDir home;
  // The answers come back in the order of the calls, so case i is checked against answer i. The
  // last receipt_id reaches the tool as 4"2, and its golden text is an ordinary answer, not an
  // error. The number among the t6 constraints is accepted too, unlike the one among the t3
  // premises below.
  const std::vector<std::pair<std::string, Value>> cases = {
      {"t2_tautology.md", call_tool("t2", R"({"formula":"P | ~P"})")},
      {"t2_contradiction.md", call_tool("t2", R"({"formula":"P & ~P"})")},
      {"t2_contingent.md", call_tool("t2", R"({"formula":"P"})")},
      {"t3_modus_ponens.md", call_tool("t3", R"({"premises":["P -> Q","P"],"conclusion":"Q"})")},
      {"t3_contradictory.md", call_tool("t3", R"({"premises":["P","~P"],"conclusion":"Q"})")},
      {"t3_counterexample.md", call_tool("t3", R"({"premises":["P -> Q","Q"],"conclusion":"P"})")},
      {"t6_ship_by_friday.md",
       call_tool("t6", R"({"plan":"Move the service","constraints":[1,"ship by friday"]})")},
      {"t6_no_trigger.md", call_tool("t6", R"({"plan":"Paint the shed"})")},
      {"t7_no_trigger.md", call_tool("t7", R"({"project":"Paint the shed"})")},
      {"t5_not_an_id.md", call_tool("t5", R"({"receipt_id":"4\"2","entry":"e"})")},
  };
  Array calls;
  for (const auto& [file, c] : cases) calls.push_back(c);
  // These two follow the ten golden cases, so their answers are at cases.size() and cases.size() +
  // 1, here 10 and 11 of 12.
  calls.push_back(call_tool("t3", R"({"premises":[1],"conclusion":"Q"})"));
  calls.push_back(call_tool("t1", R"({"claim":"We should migrate"})"));
  const Value seen = run_calls(home, KIBO_MCP_BINARY, Value(std::move(calls)));
  const Array& answers = seen.find("calls")->as_array();
  // Stops the test before the indexing below can run past a short list.
  ASSERT_EQ(answers.size(), cases.size() + 2);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto [text, is_error] = tool_result_text(answers[i]);
    EXPECT_FALSE(is_error) << cases[i].first;
    EXPECT_EQ(text, tool_golden(cases[i].first)) << cases[i].first;
  }
  EXPECT_EQ(tool_result_text(answers[cases.size()]),
            std::make_pair(std::string("Error: invalid argument: premises[0] must be a string, got: 1"), true));
  // rfind with position 0 can match only at the start, so this checks the opening of the text and
  // leaves the rest of the answer open.
  EXPECT_EQ(tool_result_text(answers[cases.size() + 1]).first.rfind("## Reality Lens\n\n**Claim**: We should migrate\n", 0), 0u);
}

TEST(McpToolsBinary, SignedReceiptThroughTheClientVerifiesWithOpenssl) {
  TempDir home;
  // The "file" store puts the signing key in the configuration folder, where the last check looks
  // for it.
  const Value seen = run_calls(
      home, KIBO_MCP_BINARY,
      Value(Array{call_tool("t4", R"({"claim":"c","evidence":["e"],"confidence":0.95})"),
                  call_tool("t5", R"({"receipt_id":"17","entry":"more"})")}),
      {{"KIBO_RUNNER_RECEIPT_KEY_STORE", "file"}});
  for (const Value& answer : seen.find("calls")->as_array()) {
    const auto [text, is_error] = tool_result_text(answer);
    EXPECT_FALSE(is_error);
    ASSERT_NE(text.find("**Signed (FL-1)**"), std::string::npos) << text;
    // Skips the 8 characters of the opening fence (three backticks, "json" and the newline), so
    // `open` is the receipt's first character. The closing fence is searched from the end of the
    // text, and the difference of the two positions is the receipt's length.
    const size_t open = text.find("```json\n") + 8;
    auto receipt = crypto::read_signed_receipt(text.substr(open, text.rfind("\n```\n") - open));
    ASSERT_TRUE(receipt) << text;
    EXPECT_TRUE(test::openssl_verifies(*receipt)) << text;
  }
  // The key was created once, in the configuration folder, and both receipts carry it.
  EXPECT_TRUE(std::filesystem::exists(home.path() / "config" / "receipt-signing-ed25519.key"));
}

TEST(McpToolsBinary, DesktopControlAsksThenRefusesByPolicyWithoutTraffic) {
  TempDir home;
  test::LoopbackHttpServer backend;
  // The claim names a real listening server, so a request sent by either run would be counted
  // there.
  const std::string claim =
      R"({"backend_url":")" + backend.url("") + R"(","jwt":"never-sent"})";
  const Value calls(Array{call_tool("corvane_relay", R"({"tool":"pelk_corvane_status"})"),
                          call_tool("corvane_vorn", R"({"tool":"pelk_corvane_click","unattended":true})")});
  // Without KIBO_MCP_ASK_TIER both calls end as protocol errors with code -32002, although
  // corvane_relay is listed: the refusal comes at the call, not by hiding the tool.
  const Value asked = run_calls(home, KIBO_LINKED_MCP_SERVER, calls, {{"KIBO_CORVANE_CLAIM", claim}});
  std::vector<std::string> tools;
  for (const auto& t : asked.find("tools")->as_array()) tools.push_back(t.as_string());
  EXPECT_NE(std::find(tools.begin(), tools.end(), "corvane_relay"), tools.end());
  for (const Value& answer : asked.find("calls")->as_array()) {
    ASSERT_NE(answer.find("error"), nullptr) << json::write(answer);
    EXPECT_EQ(*answer.find("error")->find("code"), Value(-32002));
  }
  // The same calls with the ask tier at "allow" get further and meet the policy, which answers
  // with a tool result flagged isError instead of a protocol error.
  const Value allowed = run_calls(home, KIBO_LINKED_MCP_SERVER, calls,
                                  {{"KIBO_CORVANE_CLAIM", claim}, {"KIBO_MCP_ASK_TIER", "allow"}});
  for (const Value& answer : allowed.find("calls")->as_array()) {
    EXPECT_EQ(tool_result_text(answer),
              std::make_pair(std::string("Error: policy: Corvane capability not granted"), true));
  }
  // Counted over both runs, since the one backend lives through the whole test.
  EXPECT_EQ(backend.request_count(), 0u);
}

}  // namespace
}  // namespace kibo::runner
