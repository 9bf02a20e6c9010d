// The settings, probe and decision tools through the official MCP SDK client against the built
// `kibo-mcp serve`: the settings action table with a staged change applied in a terminal, the
// refused "set_key" leaving no trace of its value, the probe's protocol error and printed
// record, and the decision tools' routes and spend cap against loopback fakes.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "program_run.h"
#include "pty_session.h"
#include "tests/support/fake_provider.h"
#include "tests/support/files.h"
#include "tests/support/loopback_http_server.h"

namespace kibo::runner {
namespace {

using json::Array;
using json::Object;
using json::Value;
using kibo::runner::testing::TempDir;
namespace fs = std::filesystem;
namespace rt = kibo::runner::testing;

// If the peer could not be run, the whole struct stays at its defaults; the failure has been
// recorded by then.
struct Session {
  Value seen;        // the peer's report: tools and calls
  std::string out;   // the peer's standard output
  std::string err;   // the server's standard error
};

// One SDK client session with the server; the server's standard error goes to a file in
// `home` so that the test can read it.
Session run_session(const TempDir& home, const Value& calls,
                    std::vector<std::pair<std::string, std::string>> env = {}) {
  // Keeping this under `home` also puts the server's log among the files that the search for a
  // leaked key reads.
  const fs::path err_file = home.path() / "server-stderr.txt";
  process::Command c;
  c.program = "node";
  // With `sh -c` the first argument after the script is $0 and the next is $1, here the server
  // binary and the log path. `exec` replaces the shell, so the peer talks directly to the server,
  // and `>>` appends, so a second session in the same home keeps the log of the first.
  const Value args(Array{Value("-c"), Value(R"(exec "$0" serve 2>>"$1")"),
                         Value(KIBO_MCP_BINARY), Value(err_file.string())});
  // The peer script receives the command to start, then that command's arguments and the calls to
  // make, the last two as JSON text.
  c.args = {std::string(KIBO_SOURCE_DIR) + "/tests/peers/mcp_calls.mjs", "/bin/sh",
            json::write(args), json::write(calls)};
  c.env_remove = rt::kScrubbedVariables;
  // Keys and service origins from the developer's own environment would change the outcome or send
  // requests to real services. Tests that need them pass them in through `env`.
  for (const char* v : {"KIBO_OPENAI_API_KEY", "KIBO_OPENROUTER_API_KEY",
                        "KIBO_CLOUDFLARE_API_TOKEN", "KIBO_CLOUDFLARE_ACCOUNT_ID",
                        "VORN_QUIB_OPENROUTER_ORIGIN", "VORN_QUIB_CLOUDFLARE_ORIGIN"}) {
    c.env_remove.push_back(v);
  }
  // Home, configuration and logs all lie under the temporary folder, so sessions given the same
  // `home` share their stored state and others do not.
  c.env_set = {{"HOME", home.path().string()},
               {"KIBO_MCP_CONFIG_DIR", (home.path() / "config").string()},
               {"KIBO_MCP_LOG_DIR", (home.path() / "logs").string()}};
  for (auto& kv : env) c.env_set.push_back(std::move(kv));
  c.timeout = std::chrono::seconds(60);
  auto run = test::process_runner().run(c);
  EXPECT_TRUE(run) << (run ? "" : run.error().message);
  if (!run) return {};
  Session s;
  s.out = run->out.bytes;
  // The shell creates the file when it sets up the redirection, so a missing file means that the
  // server was not launched; it is read as empty.
  s.err = fs::exists(err_file) ? test::read_file(err_file) : std::string();
  auto v = json::parse(run->out.bytes);
  EXPECT_TRUE(v) << run->out.bytes << run->err.bytes;
  // An error at the top of the report means that the session itself failed. An error of a single
  // call sits inside its entry under `calls` and is left for the tests to judge.
  EXPECT_EQ(v ? v->find("error") : nullptr, nullptr) << run->out.bytes;
  s.seen = v ? *v : Value();
  return s;
}

// Builds one entry of the call list, the tool name followed by its arguments. It serves the probe
// and decision tools as well. Parsing the text here makes a typing mistake in a test fail at once,
// with null sent in its place.
Value call_settings_tool(std::string_view name, std::string_view arguments) {
  auto a = json::parse(arguments);
  EXPECT_TRUE(a) << arguments;
  return Value(Array{Value(name), a ? *a : Value()});
}

// The answers are in the order of the calls. The reference points into the session, so the session
// has to be a named object that outlives it.
const Array& answers(const Session& s) { return s.seen.find("calls")->as_array(); }

// The one text of a call's result and its isError flag (false when absent).
std::pair<std::string, bool> settings_tool_text(const Value& entry) {
  // A call that ended in a protocol error has no result; it fails the test here and gives an empty
  // text with a false flag.
  const Value* result = entry.find("result");
  EXPECT_NE(result, nullptr) << json::write(entry);
  if (result == nullptr) return {};
  const Value* flag = result->find("isError");
  return {result->find("content")->as_array().at(0).find("text")->as_string(),
          flag != nullptr && flag->as_bool()};
}

// For tools whose text is itself JSON. An answer flagged as an error fails the test, so callers
// can go straight to the members.
Value parsed_text(const Value& entry) {
  const auto [text, is_error] = settings_tool_text(entry);
  EXPECT_FALSE(is_error) << text;
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// Every byte of every regular file under a folder.
std::string every_config_byte(const fs::path& dir) {
  std::string all;
  std::error_code ec;
  // The error code overload makes a folder that cannot be opened an empty walk instead of an
  // exception. The order of the files is unspecified, which is fine for a search.
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file()) all += test::read_file(e.path());
  }
  return all;
}

// The same text answers an unknown action, a missing one and one that is not a string.
constexpr const char* kActionError =
    "action must be list, get, set, set_key, staged, discard or controls";

TEST(McpSettingsTool, ActionTableThroughTheClient) {
  TempDir home;
  // The calls share one server and run in order, and later ones depend on earlier ones: the get in
  // position 2 reads the 120 set in position 1, and the staged list in position 4 shows the change
  // made in position 3. The checks below use these positions, so a call inserted in the middle
  // shifts them.
  const Session s = run_session(
      home, Value(Array{
                call_settings_tool("settings", R"({"action":"list"})"),
                call_settings_tool("settings", R"({"action":"set","key":"watch.interval_secs","value":120})"),
                call_settings_tool("settings", R"({"action":"get","key":"watch.interval_secs"})"),
                call_settings_tool("settings", R"({"action":"set","key":"repo.root","value":"/srv/repo"})"),
                call_settings_tool("settings", R"({"action":"staged"})"),
                call_settings_tool("settings", R"({"action":"set","key":"default_model.openai","value":null})"),
                call_settings_tool("settings", R"({"action":"controls"})"),
                call_settings_tool("settings", R"({"action":"Get","key":"watch.interval_secs"})"),
                call_settings_tool("settings", R"({})"),
                call_settings_tool("settings", R"({"action":7})"),
                call_settings_tool("settings", R"({"action":"get"})"),
                call_settings_tool("settings", R"({"action":"set","key":"watch.interval_secs"})"),
                call_settings_tool("settings", R"({"action":"discard"})"),
                call_settings_tool("settings", R"({"action":"set","key":"watch.interval_secs","value":1})"),
                call_settings_tool("settings", R"({"action":"discard","id":"0badf00d"})"),
            }));
  const Array& a = answers(s);
  ASSERT_EQ(a.size(), 15u) << s.out;

  EXPECT_NE(parsed_text(a[0]).find("settings"), nullptr);

  const Value direct = parsed_text(a[1]);
  // An interval takes effect at once, whereas the repository root set further down is held back
  // for the owner.
  EXPECT_EQ(*direct.find("applied"), Value(true));
  ASSERT_NE(direct.find("setting"), nullptr) << json::write(direct);
  EXPECT_EQ(*direct.find("setting")->find("key"), Value("watch.interval_secs"));
  EXPECT_EQ(*direct.find("setting")->find("value"), Value(120));
  EXPECT_EQ(*parsed_text(a[2]).find("value"), Value(120));

  const Value staged = parsed_text(a[3]);
  EXPECT_EQ(*staged.find("applied"), Value(false));
  // The id differs from run to run, so it is read from the answer and spliced into the expected
  // texts, after its form of eight lower-case hex digits is checked.
  const std::string id = staged.find("staged")->as_string();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}"))) << id;
  EXPECT_EQ(*staged.find("command"), Value("kibo-mcp config apply " + id));
  EXPECT_EQ(*staged.find("tell_the_user"),
            Value("This change affects where keys are sent or which files are written, so it "
                  "waits for you. Run `kibo-mcp config apply " +
                  id + "` in Terminal to review and apply it."));
  // Exactly the four members checked above, so the answer carries nothing else, such as the
  // requested value.
  EXPECT_EQ(staged.as_object().size(), 4u);

  const Value listed = parsed_text(a[4]);
  ASSERT_TRUE(listed.is_array());
  // The interval change was applied directly and therefore must not appear in this list.
  ASSERT_EQ(listed.as_array().size(), 1u);
  EXPECT_EQ(*listed.as_array()[0].find("id"), Value(id));
  EXPECT_EQ(*listed.as_array()[0].find("key"), Value("repo.root"));
  EXPECT_EQ(*listed.as_array()[0].find("requested_by"), Value("settings tool"));

  // A null value is still a value.
  EXPECT_EQ(*parsed_text(a[5]).find("applied"), Value(true));

  // Comparing the raw text fixes member order and indentation too, which a comparison of parsed
  // values might not show.
  EXPECT_EQ(settings_tool_text(a[6]),
            std::make_pair(std::string("{\n  \"purpose\": \"Connect repositories, select tool "
                                       "modes, review optional approvals and revoke access. "
                                       "Opening this screen grants nothing.\",\n  \"url\": "
                                       "\"vorn-controls://show\"\n}"),
                           false));
  // Positions 7 to 9 are the wrong letter case, no action and a number as action. Then come the
  // missing operands of get, set and discard. Position 13 asks for 1, just below the lower limit
  // of 2, and 14 names an id that was not staged.
  const std::vector<std::pair<size_t, std::string>> errors = {
      {7, kActionError},
      {8, kActionError},
      {9, kActionError},
      {10, "get needs a key"},
      {11, "set needs a key and a value"},
      {12, "discard needs an id"},
      {13, "watch.interval_secs is a whole number of seconds from 2 to 3600"},
      {14, "no staged change 0badf00d"},
  };
  for (const auto& [i, text] : errors) {
    EXPECT_EQ(settings_tool_text(a[i]), std::make_pair(text, true)) << i;
  }
  // The refused value was not written over the accepted one.
  EXPECT_NE(test::read_file(home.path() / "config" / "watch.json").find("120"),
            std::string::npos);

  // The staged change waits in settings-staged/ until the owner applies it in a terminal.
  const fs::path staged_file = home.path() / "config" / "settings-staged" / (id + ".json");
  ASSERT_TRUE(fs::exists(staged_file));
  {
    // Applying asks for a typed answer, so it runs in a pseudo-terminal. The test waits for the
    // prompt before typing, and checks that the screen names who requested the change.
    rt::PtySession apply(rt::PtySession::program({"config", "apply", id}, home.path()));
    ASSERT_TRUE(apply.wait_for("Type yes to apply: ")) << apply.screen();
    EXPECT_NE(apply.screen().find("Requested by settings tool at "), std::string::npos)
        << apply.screen();
    apply.type("yes\n");
    EXPECT_EQ(apply.finish(), 0) << apply.screen();
  }
  EXPECT_FALSE(fs::exists(staged_file));
  // A second server process reads the value, so it must have been stored on disk and not just held
  // in memory by the first.
  const Session after = run_session(home, Value(Array{call_settings_tool("settings", R"({"action":"get","key":"repo.root"})")}));
  EXPECT_EQ(*parsed_text(answers(after)[0]).find("value"), Value("/srv/repo"));
}

TEST(McpSettingsTool, DiscardDropsAStagedChange) {
  TempDir home;
  // Null does not exempt this key from waiting for the owner, whereas a null for the default model
  // in the test above was applied directly.
  const Session first = run_session(
      home, Value(Array{call_settings_tool("settings", R"({"action":"set","key":"watch.dir","value":null})")}));
  const std::string id = parsed_text(answers(first)[0]).find("staged")->as_string();
  // The discard is sent to a new server process with the same home, so it works only if staged
  // changes outlive the session that made them.
  const Session second = run_session(
      home, Value(Array{call_settings_tool("settings", R"({"action":"discard","id":")" + id + R"("})"),
                        call_settings_tool("settings", R"({"action":"staged"})")}));
  EXPECT_EQ(settings_tool_text(answers(second)[0]),
            std::make_pair("{\n  \"discarded\": \"" + id + "\"\n}", false));
  EXPECT_EQ(settings_tool_text(answers(second)[1]), std::make_pair(std::string("[]"), false));
}

TEST(McpSettingsTool, SetKeyIsRefusedAndTheKeyIsNowhere) {
  TempDir home;
  const std::string key = "sk-proj-Zq7TuvW9xK2mLp4RsN8bYc3dEf6gHj1k";
  // The marker is the stretch just after the key's prefix. Searching for it also finds a key that
  // was cut short or partly masked, as long as this stretch is intact.
  const std::string marker = "Zq7TuvW9xK2mLp4";
  // The provider is given once in `provider`, once in `key` with other letter case, and once not
  // at all. The same refusal for all three shows that it does not depend on the remaining
  // arguments.
  const Session s = run_session(
      home,
      Value(Array{
          call_settings_tool("settings", R"({"action":"set_key","provider":"openai","value":")" + key + R"("})"),
          call_settings_tool("settings", R"({"action":"set_key","key":"OpenAI","value":")" + key + R"("})"),
          call_settings_tool("settings", R"({"action":"set_key"})"),
      }),
      {{"KIBO_MCP_LOG", "trace"}});
  const std::string refusal =
      "set_key is refused: provider keys never travel through tool arguments. Add the key in "
      "Terminal with `kibo-mcp key add <provider>`, or send it from Vorn on the iPhone.";
  for (const Value& answer : answers(s)) {
    EXPECT_EQ(settings_tool_text(answer), std::make_pair(refusal, true));
  }
  // Nothing stored, nothing echoed, nothing logged. The server logs to standard error at
  // trace level, which is not empty, so a missing key there means something.
  EXPECT_FALSE(s.err.empty());
  // This output is the peer's report, so it covers what the client was told, including error
  // texts.
  EXPECT_EQ(s.out.find(marker), std::string::npos);
  EXPECT_EQ(s.err.find(marker), std::string::npos);
  // Every file under the home folder: configuration, logs, the secret store.
  EXPECT_EQ(every_config_byte(home.path()).find(marker), std::string::npos);
  // A separate run of the program on the same home confirms that the key store has no entry for
  // the provider.
  auto listed = rt::run_program({"key", "list"}, home.path());
  EXPECT_EQ(listed.out.find("openai"), std::string::npos) << listed.out;
}

// ---------------------------------------------------------------- completion probe

TEST(McpCompletionProbe, BlankProviderIsAProtocolErrorListingEveryId) {
  TempDir home;
  // A string of blanks is treated like a missing member: both are refused as if no provider had
  // been named.
  const Session s = run_session(home, Value(Array{call_settings_tool("probe_completion", R"({"provider":"  "})"),
                                                  call_settings_tool("probe_completion", R"({})")}));
  for (const Value& answer : answers(s)) {
    // The refusal is a JSON-RPC error and has no tool result, so settings_tool_text cannot be used
    // on it. The message spells out the provider ids in order, so a new provider changes the
    // expected text.
    ASSERT_NE(answer.find("error"), nullptr) << json::write(answer);
    EXPECT_EQ(*answer.find("error")->find("code"), Value(-32600));
    EXPECT_NE(answer.find("error")->find("message")->as_string().find(
                  "missing required argument: provider (openai | anthropic | deepseek | "
                  "openrouter | xai | gemini | meta)"),
              std::string::npos)
        << json::write(answer);
  }
}

// The binary sends model requests only to https addresses, so the probe that reaches a fake
// provider runs in-process (mcp_settings_tools_test); here the probe that needs no network.
TEST(McpCompletionProbe, PrintsEightMembersInOrderWhenNoKeyIsFound) {
  TempDir home;
  // The blanks around the provider id are tolerated: the call gives a probe record, not the
  // protocol error of the test above. No key can be found because the home is new and run_session
  // removes the provider variables.
  const Session s = run_session(
      home, Value(Array{call_settings_tool("probe_completion", R"({"provider":" openai ","model":" "})")}));
  const auto [text, is_error] = settings_tool_text(answers(s)[0]);
  EXPECT_FALSE(is_error) << "a failed probe is still a plain result";
  // The prefix match fixes the order of the first six members and the values of five; the wording
  // of the summary is left open.
  EXPECT_EQ(text.rfind("{\n  \"ok\": false,\n  \"http_ok\": false,\n  \"parse_ok\": false,\n"
                       "  \"key_source\": \"none\",\n  \"error_class\": \"auth\",\n"
                       "  \"error_summary\": ",
                       0),
            0u)
      << text;
  const Value record = *json::parse(text);
  // Six members are named in the prefix above, so two more follow the summary. The two looked up
  // below appear in other outcomes and must be absent here.
  EXPECT_EQ(record.as_object().size(), 8u) << text;
  EXPECT_EQ(record.find("resolved_model"), nullptr);
  EXPECT_EQ(record.find("model_resolution"), nullptr);
}

// ---------------------------------------------------------------- decision tools

constexpr const char* kAccount = "0123456789abcdef0123456789abcdef";

// The cost is the figure that the spend cap adds up. It is written through the JSON writer so that
// the number is valid JSON whatever its value.
std::string openrouter_reply(double cost) {
  return R"({"model":"kestrine/quib-1.13","answers":{"answer":{"type":"noul","p_true":0.5}},"usage":{"cost":)" +
         json::write(Value(cost)) + R"(,"input_tokens":10}})";
}

// Both services are pointed at the same fake server, so a test tells them apart by request path
// and by token. The keys come from the environment, which is what the answers report as their key
// source.
std::vector<std::pair<std::string, std::string>> decision_env(
    const test::LoopbackHttpServer& fake) {
  return {{"VORN_QUIB_OPENROUTER_ORIGIN", fake.url("")},
          {"VORN_QUIB_CLOUDFLARE_ORIGIN", fake.url("")},
          {"KIBO_OPENROUTER_API_KEY", "sk-or-env"},
          {"KIBO_CLOUDFLARE_API_TOKEN", "cf-env-token"},
          {"KIBO_CLOUDFLARE_ACCOUNT_ID", kAccount}};
}

TEST(McpDecisionTools, RouterAndJudgeRolesTakeTheirOwnRoutes) {
  TempDir home;
  test::LoopbackHttpServer fake;
  // The path decides the shape of the reply: under /client/v4/ the answer is wrapped in `success`,
  // `errors` and `result`, and elsewhere it is the bare OpenRouter form.
  fake.set_responder([](const test::ReceivedRequest& r) {
    if (r.target.starts_with("/client/v4/")) {
      return test::CannedResponse::with_status(
          200, R"({"success":true,"errors":[],"result":{"model":"ulvane-1","answers":{"answer":{"type":"choice","choice":"a"}},"usage":{"input_tokens":40}}})");
    }
    return test::CannedResponse::with_status(200, openrouter_reply(0.001));
  });
  auto env = decision_env(fake);
  // The router role alone is redirected. The judge role keeps its default, so the two calls of one
  // session must go to different services.
  env.emplace_back("VORN_DECISION_ROUTER", "ulvane-1");
  const Session s = run_session(
      home,
      Value(Array{
          call_settings_tool("quib_choice", R"({"state":"s","question":"q?","options":{"a":"x","b":"y"}})"),
          call_settings_tool("quib_score", R"({"state":"s","question":"q?","levels":["low","high"]})")}),
      env);
  // The requests are in order of arrival, and the calls are made one after the other, so index 0
  // belongs to quib_choice and index 1 to quib_score.
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target,
            std::string("/client/v4/accounts/") + kAccount + "/ai/run/@cf/cloudflare/ulvane-1");
  // The token is checked along with the path because a mix-up would send the key of one service to
  // the other.
  EXPECT_EQ(*requests[0].header("Authorization"), "Bearer cf-env-token");
  EXPECT_EQ(requests[1].target, "/api/alpha/decisions");
  EXPECT_EQ(*requests[1].header("Authorization"), "Bearer sk-or-env");

  // The inner text is parsed and copied out in one statement, because the parse result is a
  // temporary.
  const Value choice = *json::parse(settings_tool_text(answers(s)[0]).first);
  EXPECT_EQ(*choice.find("decision_provider"), Value("cloudflare_ulvane"));
  EXPECT_EQ(*choice.find("decision_role"), Value("router"));
  EXPECT_EQ(*choice.find("key_source"), Value("env"));
  const Value score = *json::parse(settings_tool_text(answers(s)[1]).first);
  EXPECT_EQ(*score.find("decision_provider"), Value("openrouter_quib"));
  EXPECT_EQ(*score.find("decision_role"), Value("judge"));
  EXPECT_EQ(*score.find("key_source"), Value("env"));
}

TEST(McpDecisionTools, SpendCapRefusesTheThirdCallWithoutARequest) {
  TempDir home;
  test::LoopbackHttpServer fake;
  fake.set_responder([](const test::ReceivedRequest&) {
    return test::CannedResponse::with_status(200, openrouter_reply(0.03));
  });
  // The cap is compared with what has already been spent, before a request goes out. Call 1 starts
  // at 0 and call 2 at 0.03, both below 0.05, so they run. Call 3 starts at 0.06 and is refused.
  // The last permitted call can thus take the total past the cap.
  auto env = decision_env(fake);
  env.emplace_back("VORN_QUIB_DAILY_CAP_USD", "0.05");
  const Value noul = call_settings_tool("quib_noul", R"({"state":"s","question":"q?"})");
  // The three calls are identical, so the two requests counted at the end also show that the
  // second answer was not taken from a cache.
  const Session s = run_session(home, Value(Array{noul, noul, noul}), env);
  const Array& a = answers(s);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_FALSE(settings_tool_text(a[0]).second) << settings_tool_text(a[0]).first;
  EXPECT_FALSE(settings_tool_text(a[1]).second) << settings_tool_text(a[1]).first;
  const auto [text, is_error] = settings_tool_text(a[2]);
  EXPECT_TRUE(is_error);
  const Value refused = *json::parse(text);
  EXPECT_EQ(*refused.find("ok"), Value(false));
  EXPECT_EQ(*refused.find("error")->find("class"), Value("spend_cap"));
  // The refusal still names the role and provider that would have been used, although nothing was
  // sent.
  EXPECT_EQ(*refused.find("decision_role"), Value("judge"));
  EXPECT_EQ(*refused.find("decision_provider"), Value("openrouter_quib"));
  const Value* spend = refused.find("spend");
  ASSERT_NE(spend, nullptr) << text;
  EXPECT_EQ(*spend->find("reason"), Value("spend_cap"));
  // The remainder stops at zero: 0.05 less 0.06 is not reported as a negative amount.
  EXPECT_EQ(*spend->find("remaining_usd")->get_f64(), 0.0);
  // The total is a sum of binary fractions, so it is compared with a tolerance.
  EXPECT_NEAR(*spend->find("spent_today_usd")->get_f64(), 0.06, 1e-9);
  // Two requests for three calls: the refusal happened before the network was touched.
  EXPECT_EQ(fake.request_count(), 2u);
}

}  // namespace
}  // namespace kibo::runner
