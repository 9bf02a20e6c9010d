// `kibo-mcp serve` as AI apps run it: the official MCP SDK client against the built program,
// started directly and from the entry that `kibo-mcp register` wrote, and raw lines piped in
// with standard output compared byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "program_run.h"
#include "runner/cli/config.h"
#include "runner/mcp/server.h"

namespace kibo::runner {
namespace {

// An integer id of 90 digits, far beyond 64 bits.
constexpr std::string_view kNinetyDigits =
    "987654321098765432109876543210987654321098765432109876543210987654321098765432109876543210";

using kibo::runner::testing::ProgramRun;
using kibo::runner::testing::TempDir;
namespace rt = kibo::runner::testing;

// Compared as a whole vector, so order counts too: names are sorted by bytes, which puts t10 and
// t11 before t2. A new tool has to be added at its sorted place.
const std::vector<std::string> kUnlinkedTools = {
    "link_qr", "mission_redo", "mission_result", "mission_resume", "mission_status",
    "mission_submit", "probe_completion", "quib_action", "quib_choice", "quib_noul",
    "quib_score", "repository_action_cancel", "repository_action_status", "runner_doctor",
    "runner_status", "settings", "t1", "t10", "t11", "t2", "t3", "t4", "t5", "t6", "t7", "t8",
    "t9"};

// Runs the SDK client peer against `command` with `args`, in a private HOME and configuration.
json::Value run_sdk_client(const TempDir& home, const std::string& command,
                           const json::Value& args, std::string_view tool) {
  // The Node peer starts the server itself: it receives the command, the server's arguments as one
  // JSON text and the name of the tool to call, and prints what it saw as one JSON document.
  process::Command c;
  c.program = "node";
  c.args = {std::string(KIBO_SOURCE_DIR) + "/tests/peers/mcp_client.mjs", command,
            json::write(args), std::string(tool)};
  c.env_remove = rt::kScrubbedVariables;
  // Home, configuration and logs all lie in the temporary folder, so the run neither reads nor
  // changes the settings of the person running the tests.
  c.env_set = {{"HOME", home.path().string()},
               {"KIBO_MCP_CONFIG_DIR", (home.path() / "config").string()},
               {"KIBO_MCP_LOG_DIR", (home.path() / "logs").string()}};
  // Bounds a handshake that never completes, which would otherwise hang the test run.
  c.timeout = std::chrono::seconds(60);
  auto run = test::process_runner().run(c);
  EXPECT_TRUE(run) << (run ? "" : run.error().message);
  // ASSERT cannot be used in a function that returns a value, so the failure is recorded and an
  // empty value returned. The is_object check in expect_accepted_session then stops the test.
  if (!run) return {};
  auto v = json::parse(run->out.bytes);
  EXPECT_TRUE(v) << run->out.bytes << run->err.bytes;
  return v ? *v : json::Value();
}

// Returns void so that ASSERT works here. Each one guards the pointer that the lines after it
// follow, so they must stay ahead of those lines.
void expect_accepted_session(const json::Value& seen) {
  ASSERT_TRUE(seen.is_object()) << json::write(seen);
  ASSERT_EQ(seen.find("error"), nullptr) << json::write(seen);
  ASSERT_NE(seen.find("tools"), nullptr) << json::write(seen);
  std::vector<std::string> names;
  for (const auto& t : seen.find("tools")->as_array()) names.push_back(t.as_string());
  EXPECT_EQ(names, kUnlinkedTools);
  // The whole object is compared, so an added member fails as well, and the version has to be
  // changed here together with the program's.
  EXPECT_EQ(*seen.find("server"), json::Value(json::Object{{"name", json::Value("kibo-mcp")},
                                                         {"version", json::Value("0.4.1")}}));
  EXPECT_EQ(seen.find("instructions")->as_string(), agent_contract_instructions());
  EXPECT_EQ(*seen.find("ping"), json::Value(json::Object{}));
  // The doctor answers with its report (and the signed copy).
  const json::Value& call = *seen.find("call");
  // Success is shown by the absence of isError, not by a false value.
  EXPECT_EQ(call.find("isError"), nullptr) << json::write(call);
  ASSERT_NE(call.find("content"), nullptr) << json::write(call);
  // The report is JSON text inside the first content item and needs a second parse. Only its
  // schema name is checked, because the findings depend on the machine.
  auto report = json::parse(call.find("content")->as_array()[0].find("text")->as_string());
  ASSERT_TRUE(report);
  EXPECT_EQ(*report->find("schema"), json::Value("vorn.doctor_report/1"));
}

TEST(McpStdioBinary, SdkClientAcceptsTheToolListPingsAndCalls) {
  TempDir home;
  expect_accepted_session(run_sdk_client(home, KIBO_MCP_BINARY,
                                         json::Value(json::Array{json::Value("serve")}),
                                         "runner_doctor"));
}

// Takes both the command and the arguments from the written entry instead of repeating "serve", so
// an entry that could not start the server fails here.
TEST(McpStdioBinary, SdkClientStartsTheServerThatRegisterWrote) {
  TempDir home;
  // The variable names the built binary as the installed program, which is why the entry's command
  // is expected to equal KIBO_MCP_BINARY.
  const ProgramRun registered = rt::run_program(
      {"register", "claude-code"}, home.path(),
      {{std::string(kInstalledProgramVariable), KIBO_MCP_BINARY}});
  ASSERT_EQ(registered.status, 0) << registered.out << registered.err;
  auto config = json::parse(rt::read_file(home.path() / ".claude.json"));
  ASSERT_TRUE(config);
  const json::Value* servers = config->find("mcpServers");
  ASSERT_NE(servers, nullptr);
  // The home is new, so the entry just registered must be the only one; this also makes taking the
  // first element below valid.
  ASSERT_EQ(servers->as_object().size(), 1u);
  const json::Value& entry = servers->as_object().begin()->second;
  EXPECT_EQ(entry.find("command")->as_string(), KIBO_MCP_BINARY);
  expect_accepted_session(
      run_sdk_client(home, entry.find("command")->as_string(), *entry.find("args"),
                     "runner_doctor"));
}

// The message is pasted in without escaping, so a caller whose message holds quotes must pass them
// already escaped, as the "ping" string row does. The id is null even where the line had a
// readable one, as with the missing method and id 1.
std::string parse_error(std::string_view message) {
  return R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"JSON parse error: )" +
         std::string(message) + R"("},"id":null})" "\n";
}

// All rows go to one server process in turn, so their order is part of the test. Before the
// initialize row with id 7, tools/list and tools/call are refused while ping already works; after
// it the same kind of call reaches the tool lookup. A new row must be placed with that state in
// mind.
TEST(McpStdioBinary, BadInputTableByteForByte) {
  // The request object is itself one level, so 127 arrays make 128 levels and are refused, while
  // 126 make 127 and pass. The reported column is that of the bracket that goes too deep: 49
  // characters come before the arrays, and 49 + 127 = 176.
  const std::string deep_params = std::string(127, '[') + std::string(127, ']');
  const std::string allowed_params = std::string(126, '[') + std::string(126, ']');
  std::string init_reply = R"({"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},"instructions":)";
  // The instructions go through the JSON writer so that their quotes and line breaks are escaped
  // as in the server's own reply.
  json::write_string(init_reply, agent_contract_instructions());
  init_reply += R"(,"protocolVersion":"2024-11-05","serverInfo":{"name":"kibo-mcp","version":"0.4.1"}},"id":7})" "\n";
  // Each input line with what it must write (nothing for notifications and blank lines).
  const std::vector<std::pair<std::string, std::string>> table = {
      {"{", parse_error("EOF while parsing an object at line 1 column 1")},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","id":2,"method":"ping"}])",
       parse_error("invalid type: sequence, expected struct JsonRpcRequest at line 1 column 83")},
      {R"({"jsonrpc":"2.0","id":1})", parse_error("missing field `method` at line 1 column 24")},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","method":"ping"})",
       parse_error("duplicate field `method` at line 1 column 48")},
      {R"({"jsonrpc":"2.0","id":1,"method":5})",
       parse_error("invalid type: integer `5`, expected a string at line 1 column 34")},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + deep_params + "}",
       parse_error("recursion limit exceeded at line 1 column 176")},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + allowed_params + "}",
       R"({"jsonrpc":"2.0","result":{},"id":1})" "\n"},
      {"\r", ""},
      {"  \t ", ""},
      {"", ""},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"} x)",
       parse_error("trailing characters at line 1 column 42")},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\xc3(\"}", parse_error("invalid UTF-8 at byte 35")},
      {R"({"jsonrpc":"2.0 ","method":"ping"})",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"jsonrpc field must be \"2.0\""},"id":null})" "\n"},
      {R"({"jsonrpc":"1.0","method":"ping"})",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"jsonrpc field must be \"2.0\""},"id":null})" "\n"},
      {R"({"jsonrpc":"2.0","method":"ping"})", ""},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", ""},
      {R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"unknown method: resources/list"},"id":4})" "\n"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"initialize handshake required before tools/list"},"id":5})" "\n"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"t1"}})",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"initialize handshake required before tools/call"},"id":6})" "\n"},
      {R"({"jsonrpc":"2.0","id":7,"method":"initialize"})", init_reply},
      {R"({"jsonrpc":"2.0","id":70,"method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{}})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"unknown tool: "},"id":8})" "\n"},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"settings"}})",
       R"({"jsonrpc":"2.0","result":{"content":[{"text":"action must be list, get, set, set_key, staged, discard or controls","type":"text"}],"isError":true},"id":9})" "\n"},
      {" {\"jsonrpc\":\"2.0\",\"id\":\"x\",\"method\":\"ping\",\"foo\":[1]}  \r",
       R"({"jsonrpc":"2.0","result":{},"id":"x"})" "\n"},
      {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"ping"})",
       parse_error("duplicate field `id` at line 1 column 28")},
      {R"("ping")",
       parse_error(R"(invalid type: string \"ping\", expected struct JsonRpcRequest at line 1 column 6)")},
      {R"({"jsonrpc":"2.0","id":10,"method":"ping"})", R"({"jsonrpc":"2.0","result":{},"id":10})" "\n"},
      // Ids are copied unchanged, also numbers beyond 64 bits.
      {R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"})",
       R"({"jsonrpc":"2.0","result":{},"id":123456789012345678901234567890})" "\n"},
      {R"({"jsonrpc":"2.0","id":-18446744073709551617,"method":"ping"})",
       R"({"jsonrpc":"2.0","result":{},"id":-18446744073709551617})" "\n"},
      // Numbers that read as another writing of their value still go back as written.
      {R"({"jsonrpc":"2.0","id":-0,"method":"ping"})", R"({"jsonrpc":"2.0","result":{},"id":-0})" "\n"},
      {R"({"jsonrpc":"2.0","id": 1E2 ,"method":"ping"})", R"({"jsonrpc":"2.0","result":{},"id":1E2})" "\n"},
      {R"({"jsonrpc":"2.0","id":1.50,"method":"ping"})", R"({"jsonrpc":"2.0","result":{},"id":1.50})" "\n"},
      {R"({"jsonrpc":"2.0","id":-2.5e-3,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"unknown method: resources/list"},"id":-2.5e-3})" "\n"},
      {R"({"jsonrpc":"2.0","id":)" + std::string(kNinetyDigits) + R"(,"method":"ping"})",
       R"({"jsonrpc":"2.0","result":{},"id":)" + std::string(kNinetyDigits) + "}\n"},
      // Beyond a double's range an id is still an id; any other number there is refused.
      {R"({"jsonrpc":"2.0","id":1E+400,"method":"ping"})", R"({"jsonrpc":"2.0","result":{},"id":1E+400})" "\n"},
      {R"({"jsonrpc":"2.0","id":-1e400,"method":"ping"})", R"({"jsonrpc":"2.0","result":{},"id":-1e400})" "\n"},
      {R"({"jsonrpc":"2.0","id":1)" + std::string(400, '0') + R"(,"method":"ping"})",
       R"({"jsonrpc":"2.0","result":{},"id":1)" + std::string(400, '0') + "}\n"},
      {R"({"jsonrpc":"2.0","id":11,"method":"ping","params":{"n":1E+400}})",
       parse_error("number out of range at line 1 column 61")},
      {R"({"jsonrpc":"2.0","id":1E+400x,"method":"ping"})", parse_error("expected `,` or `}` at line 1 column 29")},
  };
  std::string input;
  std::string expected;
  for (const auto& [line, reply] : table) {
    // The newline that ends each input line is added here, while each expected reply carries its
    // own. Rows with an empty reply add nothing to the expected text, so any answer to a blank
    // line or a notification shifts the output and fails the comparison.
    input += line + "\n";
    expected += reply;
  }
  TempDir home;
  // The info level is needed for the shutdown message checked at the end. Log lines go to standard
  // error, which leaves standard output to the replies alone.
  process::Command c = rt::program_command({"serve"}, home.path(), {{"KIBO_MCP_LOG", "info"}});
  c.stdin_mode = process::Input::Bytes;
  // The input ends after the last row, and that end of input is what makes the server shut down.
  // It must count as a normal exit with status 0, not as an error, although many rows were bad.
  c.stdin_bytes = input;
  const ProgramRun run = rt::finish_run(c);
  EXPECT_EQ(run.status, 0) << run.err;
  // One comparison covers the whole session: a missing, extra or reordered reply fails it, and so
  // does any stray output.
  EXPECT_EQ(run.out, expected);
  EXPECT_NE(run.err.find("MCP server shutting down"), std::string::npos) << run.err;
}

// The DEBUG preview of a response is its first 200 bytes at most, cut back to a character
// boundary: the reply to this ping has 35 bytes before its id, so 82 two-byte characters fit
// (199 bytes) and the 83rd, which would end at byte 201, is left out whole.
TEST(McpStdioBinary, ResponsePreviewIsCutAtACharacterBoundary) {
  TempDir home;
  std::string id;
  // 100 two-byte characters give an id of 200 bytes, so the reply is longer than the preview
  // wherever the id starts. The odd number of bytes before the id is what makes the limit fall
  // inside a character.
  for (int i = 0; i < 100; ++i) id += "\xc3\xa9";
  // The preview is written only at debug level, so with the info level of the test above there
  // would be nothing to find.
  process::Command c = rt::program_command({"serve"}, home.path(), {{"KIBO_MCP_LOG", "debug"}});
  c.stdin_mode = process::Input::Bytes;
  c.stdin_bytes = R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"ping"})" "\n";
  const ProgramRun run = rt::finish_run(c);
  // Only the log preview is shortened; the reply on standard output must still carry the full id.
  EXPECT_EQ(run.out, R"({"jsonrpc":"2.0","result":{},"id":")" + id + "\"}\n");
  const size_t at = run.err.find("response_preview=");
  ASSERT_NE(at, std::string::npos) << run.err;
  // Cuts out the one log line from the label to its end, so the same characters elsewhere in the
  // log are not counted. Without a closing newline the subtraction gives a huge length and substr
  // takes the rest.
  const std::string preview = run.err.substr(at, run.err.find('\n', at) - at);
  size_t count = 0;
  // Moves on by two bytes, the length of one such character, so each is counted once.
  for (size_t p = preview.find("\xc3\xa9"); p != std::string::npos; p = preview.find("\xc3\xa9", p + 2)) {
    ++count;
  }
  EXPECT_EQ(count, 82u) << preview;
  // These bytes are U+FFFD, the replacement character, which would show that a character had been
  // cut in half and then repaired.
  EXPECT_EQ(preview.find("\xef\xbf\xbd"), std::string::npos) << preview;
}

}  // namespace
}  // namespace kibo::runner
