// The MCP server in-process: the stdio loop's line handling and bounds, the tool registry, and
// the dispatcher's routes and tiers with a recording owner call.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "core/quib/quib.h"
#include "runner/health/runner_doctor.h"
#include "runner/mcp/server.h"
#include "mcp_test_services.h"
#include "tests/support/files.h"
#include "tests/support/test_context.h"

namespace kibo::runner {
namespace {

using json::Object;
using json::Value;

// The enum check on probe_completion and the golden comparison both expect exactly these three
// provider ids in this order, so a change here has to be made in both. The heal ids and decision
// tools come from the program's own tables, which makes the counts asserted below move when those
// tables change.
RegistrySources fixed_sources() {
  RegistrySources s;
  s.heal_ids = heal_ids();
  s.provider_ids = {"openai", "anthropic", "acme-local"};
  s.decision_tools = core::quib_tool_definitions();
  return s;
}

// Tools are registered according to the grants, and the session starts with `initialized` false,
// so a test must do the handshake or set the flag before a tool call. A test that needs a working
// handler replaces it on `server.handlers` afterwards.
McpServer session(std::vector<core::Capability> granted = {}) {
  return tool_registry(ServerContext{std::move(granted), nullptr}, fixed_sources(),
                       runner::testing::naming_tool_handlers(),
                       runner::testing::no_repository_authority());
}

// Everything the stdio loop writes for the input.
std::string serve(McpServer& server, const std::string& input) {
  // The end of the string is the end of input, which is what lets serve_stdio return. If it
  // reports a failure, the test is marked failed but whatever was written is still handed back.
  std::istringstream in(input);
  std::ostringstream out;
  auto r = serve_stdio(server, in, out);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return out.str();
}

// Empty text gives no lines, and a last line without a line feed still counts. The number of lines
// stands for the number of responses because the loop writes one response per line.
std::vector<std::string> response_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A line that does not parse fails the test without stopping it, and the caller then gets a null
// value.
Value parsed(const std::string& line) {
  auto v = json::parse(line);
  EXPECT_TRUE(v) << line;
  return v ? *v : Value();
}

// The line feed comes from an ordinary literal joined to the raw one, since a raw string would
// keep the two characters \n as they are. Without it the next request appended to this text would
// run on into the same line.
const std::string kStdioInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})" "\n";
const std::string kStdioPing = R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n";
// This is compared as text, so it also fixes the member order: the id comes last in a response
// although the request has it earlier. It has no line feed because response_lines removes it.
const std::string kStdioPong = R"({"jsonrpc":"2.0","result":{},"id":2})";

// One tools/call line with the given id, name and arguments.
std::string call_line(int id, std::string_view name, const Value& arguments) {
  // `arguments` is written whatever its value, so tests about a call that lacks the member have to
  // spell out the request by hand.
  Value request(Object{{"jsonrpc", Value("2.0")},
                       {"id", Value(id)},
                       {"method", Value("tools/call")},
                       {"params", Value(Object{{"name", Value(name)}, {"arguments", arguments}})}});
  return json::write(request) + "\n";
}

// The one response to one tools/call on an initialized session.
Value call(McpServer& server, std::string_view name, const Value& arguments) {
  // Setting the flag directly, rather than sending `initialize`, keeps the output down to the
  // answer of this call, which the one-line check relies on. The flag stays set on the caller's
  // server afterwards.
  server.initialized = true;
  const auto lines = response_lines(serve(server, call_line(7, name, arguments)));
  EXPECT_EQ(lines.size(), 1u);
  return lines.empty() ? Value() : parsed(lines[0]);
}

// A response without a result, with empty content or with no string text gives an empty string, so
// comparing with a non-empty text also fails for those shapes.
std::string first_content_text(const Value& response) {
  const Value* content = response.find("result") ? response.find("result")->find("content") : nullptr;
  if (content == nullptr || !content->is_array() || content->as_array().empty()) return {};
  const Value* text = content->as_array()[0].find("text");
  return text && text->is_string() ? text->as_string() : std::string();
}

// ---------------------------------------------------------------- stdio bounds

TEST(McpStdio, LineThatIsNotUtf8IsAnsweredAndReadingGoesOn) {
  // The bytes 0xff and 0xfe cannot occur in UTF-8. In the literal below, the second escape ends at
  // the backslash of the quote that follows; a hex digit placed there would become part of the
  // escape.
  McpServer server = session();
  const auto lines =
      response_lines(serve(server, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"p\xff\xfe\"}\n" + kStdioPing));
  // The assertion guards the indexing below: a lost answer stops the test here instead of reading
  // past the end of the vector.
  ASSERT_EQ(lines.size(), 2u);
  const Value error = parsed(lines[0]);
  // The id is null although the bytes contain "id":1, because no request could be read from the
  // line. -32700 is the JSON-RPC code for a parse error.
  EXPECT_EQ(*error.find("id"), Value());
  EXPECT_EQ(*error.find("error")->find("code"), Value(-32700));
  // rfind with position 0 can match at the start only, so this is a prefix test that leaves the
  // parser's own wording open.
  EXPECT_EQ(error.find("error")->find("message")->as_string().rfind("JSON parse error: ", 0), 0u);
  EXPECT_EQ(lines[1], kStdioPong);
}

TEST(McpStdio, LinesAreBoundedAtFourMebibytes) {
  McpServer server = session();
  // A ping padded with blanks to exactly the bound is read; one byte more is refused, and the
  // rest of that line is skipped up to its line feed.
  const std::string ping = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
  // The ping is 40 bytes, so 4194264 blanks bring the line to 4194304. The line feed is added
  // later and does not count towards the bound, and trailing blanks are legal JSON whitespace.
  const std::string at_bound = ping + std::string(kMaxMessageBytes - ping.size(), ' ');
  const std::string over = at_bound + " ";
  const auto lines = response_lines(serve(server, at_bound + "\n" + over + "\n" + kStdioPing));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], kStdioPong);
  // The refused line holds a well-formed ping with id 2, yet the answer carries a null id: the
  // bound is applied before the content is looked at as a request.
  EXPECT_EQ(lines[1],
            R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"JSON parse error: line longer than 4194304 bytes"},"id":null})");
  EXPECT_EQ(lines[2], kStdioPong);
}

TEST(McpStdio, OverlongLastLineWithoutLineFeedIsAnswered) {
  McpServer server = session();
  // The second line is closed by the end of input, so the loop has to report the excess there and
  // not wait for a line feed. Checking for the length message tells this refusal from a plain
  // parse error, which a run of x would also cause.
  const auto lines = response_lines(serve(server, kStdioPing + std::string(kMaxMessageBytes + 10, 'x')));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], kStdioPong);
  EXPECT_NE(lines[1].find("line longer than 4194304 bytes"), std::string::npos);
}

// ---------------------------------------------------------------- registry

// A session still to be built answers `initialize` before building it, then builds it once
// and keeps the handshake; any other first request builds it before its own answer, so no
// request ever meets an empty table.
TEST(McpStdio, PendingSessionIsBuiltOnceAfterTheInitializeAnswer) {
  const std::string list = R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})" "\n";
  const size_t whole = session().tools.size();
  // Without this check an empty registry would make the comparisons with `whole` below pass as
  // zero against zero.
  ASSERT_GT(whole, 0u);
  struct Case {
    std::string input;
    bool answered_before_build;  // some output already written when the build ran
    size_t tools_listed;         // tools in the last answer
  };
  // With `initialize` first, its answer is already in `out` when the build runs. With a ping or a
  // list first, the build runs while `out` is still empty. In the last case the build happens
  // although no second request follows, and the final answer is the handshake itself, which has no
  // tools member and so counts as 0.
  const std::vector<Case> cases = {
      {kStdioInitialize + list, true, whole},
      {kStdioPing + kStdioInitialize + list, false, whole},
      {list, false, 0},  // refused before the handshake, yet built first
      {kStdioInitialize, true, 0},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out;
    McpServer server;
    size_t builds = 0;
    size_t written_at_build = 0;
    // The callback overwrites the whole server object. A new session has `initialized` false, so
    // the flag is carried over first; otherwise the list request after a completed handshake would
    // be refused.
    server.pending = [&](McpServer& s) {
      ++builds;
      // The length of `out` at this moment is the evidence for the order of answer and build,
      // since the finished output would look the same either way.
      written_at_build = out.str().size();
      McpServer built = session();
      built.initialized = s.initialized;
      s = std::move(built);
    };
    ASSERT_TRUE(serve_stdio(server, in, out)) << c.input;
    EXPECT_EQ(builds, 1u) << c.input;
    EXPECT_FALSE(server.pending) << c.input;
    EXPECT_EQ(written_at_build > 0, c.answered_before_build) << c.input;
    // The expected flag is derived from the input text: the case made of tools/list alone does not
    // contain the word and must stay uninitialized.
    EXPECT_EQ(server.initialized, c.input.find("initialize") != std::string::npos) << c.input;
    const auto lines = response_lines(out.str());
    ASSERT_FALSE(lines.empty()) << c.input;
    const Value last = parsed(lines.back());
    // An error answer and an `initialize` result both lack `tools`; either leaves the pointer null
    // and is counted as 0 below.
    const Value* tools = last.find("result") ? last.find("result")->find("tools") : nullptr;
    EXPECT_EQ(tools ? tools->as_array().size() : 0u, c.tools_listed) << c.input;
  }
}

// The `initialize` answer is the same whether the session is built before or after it.
TEST(McpStdio, InitializeAnswerDoesNotDependOnTheBuiltSession) {
  McpServer built = session();
  McpServer pending;
  pending.pending = [](McpServer& s) {
    // The flag is saved before the assignment, which replaces it with the false of a new session.
    const bool initialized = s.initialized;
    s = session();
    s.initialized = initialized;
  };
  // The two calls work on separate servers and streams, so the order in which the compiler
  // evaluates them does not matter.
  EXPECT_EQ(serve(pending, kStdioInitialize), serve(built, kStdioInitialize));
  EXPECT_TRUE(pending.initialized);
  EXPECT_EQ(pending.tools.size(), built.tools.size());
}

TEST(McpRegistry, DecisionToolWithoutParametersGetsAnObjectSchema) {
  RegistrySources sources = fixed_sources();
  // The single definition has no `parameters` member at all, unlike the replacement test below,
  // where the member is present but empty. It also takes the place of the four decision tools of
  // fixed_sources.
  sources.decision_tools = Value(json::Array{
      Value(Object{{"name", Value("quib_bare")}, {"description", Value("no parameters")}})});
  McpServer server =
      tool_registry(ServerContext{}, sources, runner::testing::naming_tool_handlers(),
                    runner::testing::no_repository_authority());
  ASSERT_TRUE(server.tools.contains("quib_bare"));
  EXPECT_EQ(server.tools.at("quib_bare").definition.input_schema,
            Value(Object{{"type", Value("object")}}));
  EXPECT_EQ(server.tools.at("quib_bare").route.kind, ToolRoute::Kind::Decision);
}

TEST(McpRegistry, ToolCountsFollowTheGrants) {
  using C = core::Capability;
  struct Case {
    std::vector<C> granted;
    size_t count;
  };
  // The base is 27 tools, and each of the two Corvane grants adds one: 27 + 1 = 28, 27 + 2 = 29.
  // The other grants in the table add nothing, and a duplicate in the list is harmless.
  const std::vector<Case> cases = {
      {{}, 27},
      {{C::CorvaneRelay}, 28},
      {{C::CorvaneVorn, C::CorvaneRelay}, 29},
      {{C::MissionRun, C::T3, C::T3}, 27},
  };
  for (const auto& c : cases) {
    McpServer server = session(c.granted);
    EXPECT_EQ(server.tools.size(), c.count);
    // This holds for the last case too, where the matching capability is granted: the grant does
    // not bring the tool into the list.
    EXPECT_FALSE(server.tools.contains("mission_run"));
    EXPECT_FALSE(server.initialized);
  }
  // A repeated grant of t3 does not replace the entry of the first step.
  McpServer server = session({C::T3});
  EXPECT_EQ(server.tools.at("t3").route.kind, ToolRoute::Kind::Capability);
  EXPECT_EQ(server.tools.at("t3").route.index, 2u);
  McpServer relay = session({C::CorvaneRelay});
  // The index is not the position within the grants passed in: with this grant alone it is 12, not
  // 0.
  EXPECT_EQ(relay.tools.at("corvane_relay").route.index, 12u);
}

// The tips for tools typed as subcommands name only tools that every session lists.
TEST(McpRegistry, StandingToolsAreInEverySession) {
  const McpServer server = session();
  for (std::string_view name : kStandingToolNames) {
    EXPECT_TRUE(server.tools.contains(std::string(name))) << name;
  }
}

TEST(McpRegistry, SchemasOfTheRepositoryProbeDoctorAndReceiptTools) {
  McpServer server = session();
  // The explicit return type keeps this a reference into `server.tools`; with a deduced type the
  // lambda would return a copy. The references are good for as long as the server and its table
  // are left unchanged.
  const auto properties = [&](const std::string& name) -> const Value& {
    return *server.tools.at(name).definition.input_schema.find("properties");
  };
  // The schema of t8 does not offer this member, but the dispatcher still forwards it when a
  // caller sends it, as the read path test below shows.
  EXPECT_EQ(properties("t8").find("repository_root"), nullptr);
  for (const char* name : {"t9", "t10", "t11"}) {
    EXPECT_NE(properties(name).find("repository_root"), nullptr) << name;
  }
  EXPECT_EQ(*properties("probe_completion").find("provider")->find("enum"),
            Value(json::Array{Value("openai"), Value("anthropic"), Value("acme-local")}));
  EXPECT_EQ(properties("runner_doctor").find("apply_heals")->find("items")->find("enum")
                ->as_array().size(), 4u);
  // The type of the bounds is checked as well as their presence: they have to be stored as
  // floating-point numbers, and an integer of the same size would fail.
  const Value& confidence = *properties("t4").find("confidence");
  EXPECT_EQ(confidence.find("minimum")->type(), json::Type::F64);
  EXPECT_EQ(confidence.find("maximum")->type(), json::Type::F64);
  EXPECT_EQ(server.tools.at("t10").definition.description,
            server.tools.at("t11").definition.description);
  // The method name cannot be derived by cutting a prefix: that would give "action_cancel". The
  // route therefore carries the name explicitly.
  EXPECT_EQ(server.tools.at("repository_action_cancel").route.method, "cancel_action");
}

TEST(McpRegistry, ALaterEntryOfTheSameNameReplacesAnEarlierOne) {
  RegistrySources sources = fixed_sources();
  // The name collides on purpose with a tool that the registry adds itself, and this list also
  // takes the place of the usual four decision tools.
  sources.decision_tools = Value(json::Array{Value(Object{
      {"name", Value("t1")}, {"description", Value("d")}, {"parameters", Value(Object{})}})});
  McpServer server =
      tool_registry(ServerContext{}, sources, runner::testing::naming_tool_handlers(),
                    runner::testing::no_repository_authority());
  // The count below cannot tell which of the two entries survived; the route kind can.
  EXPECT_EQ(server.tools.at("t1").route.kind, ToolRoute::Kind::Decision);
  EXPECT_EQ(server.tools.size(), 23u);  // the four decision tools left out, none added
}

// ---------------------------------------------------------------- dispatcher

TEST(McpDispatcher, InitializeVersions) {
  // `params` is raw JSON text, and an empty string means that the member is left out of the
  // request altogether.
  struct Case {
    std::string params;
    std::string version;
  };
  // The first two versions are echoed. A string outside the accepted ones falls back to
  // 2024-11-05, even a later date such as 2025-11-25, and so do a number and a missing member. A
  // bad version is answered, not refused.
  const std::vector<Case> cases = {
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2025-11-25"})", "2024-11-05"},
      {R"({"protocolVersion":20250618})", "2024-11-05"},
      {"", "2024-11-05"},
  };
  for (const auto& c : cases) {
    McpServer server = session();
    // The opening brace is closed two statements further down, so that `params` can be inserted or
    // left out in between.
    std::string line = R"({"jsonrpc":"2.0","id":1,"method":"initialize")";
    if (!c.params.empty()) line += R"(,"params":)" + c.params;
    line += "}\n";
    const auto lines = response_lines(serve(server, line));
    ASSERT_EQ(lines.size(), 1u);
    // The result is copied because parsed() returns a temporary; a reference obtained through
    // find() would dangle after this statement.
    const Value result = *parsed(lines[0]).find("result");
    EXPECT_EQ(*result.find("protocolVersion"), Value(c.version)) << c.params;
    EXPECT_EQ(*result.find("serverInfo"),
              Value(Object{{"name", Value("kibo-mcp")}, {"version", Value("0.4.1")}}));
    EXPECT_EQ(result.find("instructions")->as_string(), agent_contract_instructions());
    EXPECT_TRUE(server.initialized);
  }
  // This counts line feeds, so lines added to or removed from the instruction text need the number
  // below changed.
  EXPECT_EQ(std::count(agent_contract_instructions().begin(), agent_contract_instructions().end(),
                       '\n'),
            9);
}

TEST(McpDispatcher, EachRouteReachesItsOwnHandler) {
  McpServer server = session();
  // The stand-by handlers put the tool name in their error text, so a route wired to the wrong
  // handler shows up as a different name.
  for (const char* name : {"runner_status", "runner_doctor", "link_qr", "settings"}) {
    const Value r = call(server, name, Value(Object{}));
    EXPECT_EQ(first_content_text(r), "Error: no " + std::string(name) + " handler in this test");
    // A handler's error comes back as a normal result with `isError` set, not as a JSON-RPC error.
    EXPECT_EQ(*r.find("result")->find("isError"), Value(true));
  }
}

TEST(McpDispatcher, CallWithoutArgumentsGivesTheHandlerAnEmptyObject) {
  McpServer server = session();
  // It starts out null, so the empty object expected after the first call can come from the
  // handler alone. The null expected after the second call in turn proves that the handler ran
  // again and overwrote that object.
  Value seen;
  server.handlers->settings = [&](std::string_view, const ToolRoute&, const Value& args) -> ToolAnswer {
    seen = args;
    return Value(Object{{"content", Value(json::Array{})}});
  };
  server.initialized = true;
  // The request is spelled out because call() would add an `arguments` member.
  serve(server, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"settings"}})" "\n");
  EXPECT_EQ(seen, Value(Object{}));
  // A null `arguments` is passed on unchanged.
  serve(server, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"settings","arguments":null}})" "\n");
  EXPECT_EQ(seen, Value());
}

// A session whose owner call records what it was sent and answers `reply`.
struct OwnerFixture {
  McpServer server = session();
  // Method and parameters of the owner calls in the order they were made; a test checks its size
  // before relying on an index.
  std::vector<std::pair<std::string, Value>> sent;
  // It can be set to an error as well, which plays an owner call that failed, as opposed to one
  // that answered with a refusal.
  Result<Value, std::string> reply = Value(Object{});
  int local_runs = 0;
  Value local_arguments;

  // The callbacks capture `this`, so a fixture must stay where it was constructed: a copy or move
  // would leave them writing into the old object. The tests keep it as a local variable for this
  // reason.
  OwnerFixture() {
    server.owner_call = [this](std::string_view method, Value params) {
      sent.emplace_back(std::string(method), std::move(params));
      return reply;
    };
    // A fixed folder makes rewritten paths predictable: "a.c" becomes "/srv/work/a.c".
    server.working_dir = []() -> Result<std::string> { return std::string("/srv/work"); };
    // The local answer has exactly one content item, so anything the dispatcher appends appears as
    // the second.
    server.handlers->builtin = [this](std::string_view, const ToolRoute&, const Value& args) -> ToolAnswer {
      ++local_runs;
      local_arguments = args;
      return Value(Object{{"content", Value(json::Array{Value(Object{
                                          {"type", Value("text")}, {"text", Value("local")}})})}});
    };
  }
};

TEST(McpDispatcher, OwnerReplyIsErrorByOkAndState) {
  struct Case {
    Result<Value, std::string> reply;
    bool is_error;
  };
  // Among the string states shown, pending and completed are fine and refused, unknown and expired
  // are errors. An explicit `ok` of false makes an error even of pending, while `ok` true does not
  // rescue expired. A missing state, or one that is not a string such as 5, is not an error by
  // itself.
  const std::vector<Case> cases = {
      {Value(Object{{"state", Value("pending")}}), false},
      {Value(Object{{"state", Value("completed")}}), false},
      {Value(Object{}), false},
      {Value(Object{{"ok", Value(true)}}), false},
      {Value(Object{{"state", Value("refused")}}), true},
      {Value(Object{{"state", Value("unknown")}}), true},
      {Value(Object{{"ok", Value(false)}, {"state", Value("pending")}}), true},
      {Value(Object{{"ok", Value(true)}, {"state", Value("expired")}}), true},
      {Value(Object{{"state", Value(5)}}), false},
  };
  for (const auto& c : cases) {
    // A new fixture per case keeps `sent` at one entry.
    OwnerFixture f;
    f.reply = c.reply;
    const Value r = call(f.server, "repository_action_status",
                         Value(Object{{"action_id", Value("a1")}}));
    EXPECT_EQ(*r.find("result")->find("isError"), Value(c.is_error)) << json::write(*c.reply);
    // The caller gets the owner's complete reply as text, whether or not it is flagged as an
    // error.
    EXPECT_EQ(first_content_text(r), json::pretty(*c.reply));
    ASSERT_EQ(f.sent.size(), 1u);
    // For this tool the arguments become the parameters of a dedicated owner method. A tool such
    // as t10 is instead wrapped as a `tool` and `arguments` pair, as checked at the end of this
    // test.
    EXPECT_EQ(f.sent[0].first, "action_status");
    EXPECT_EQ(f.sent[0].second, Value(Object{{"action_id", Value("a1")}}));
  }
  OwnerFixture failed;
  // A failed owner call becomes an error text result and not a JSON-RPC error. The comparison
  // ignores member order.
  failed.reply = err(std::string("no runner"));
  const Value r = call(failed.server, "t10", Value(Object{}));
  EXPECT_TRUE(json::equal_unordered(*r.find("result"), error_text_result("no runner")));
  EXPECT_EQ(failed.sent[0].second,
            Value(Object{{"tool", Value("t10")}, {"arguments", Value(Object{})}}));
}

TEST(McpDispatcher, RepositoryReadPathsWithAndWithoutRoot) {
  struct Case {
    std::string tool;
    Value arguments;
    Value sent;
  };
  // t8 has its `path` rewritten and t9 its `file_path`; a relative value is joined to the working
  // folder. An absolute path, a string `repository_root` or a member the tool does not use leaves
  // the arguments alone. A root that is not a string, such as 3, does not prevent the rewrite and
  // is itself forwarded unchanged.
  const std::vector<Case> cases = {
      {"t8", Value(Object{{"path", Value("src/a.c")}}),
       Value(Object{{"path", Value("/srv/work/src/a.c")}})},
      {"t8", Value(Object{{"path", Value("src/a.c")}, {"repository_root", Value("/r")}}),
       Value(Object{{"path", Value("src/a.c")}, {"repository_root", Value("/r")}})},
      {"t8", Value(Object{{"path", Value("/abs/a.c")}}), Value(Object{{"path", Value("/abs/a.c")}})},
      {"t8", Value(Object{{"file_path", Value("a.c")}}), Value(Object{{"file_path", Value("a.c")}})},
      {"t9", Value(Object{{"file_path", Value("a.c")}}),
       Value(Object{{"file_path", Value("/srv/work/a.c")}})},
      {"t9", Value(Object{{"file_path", Value("a.c")}, {"repository_root", Value(3)}}),
       Value(Object{{"file_path", Value("/srv/work/a.c")}, {"repository_root", Value(3)}})},
  };
  for (const auto& c : cases) {
    OwnerFixture f;
    call(f.server, c.tool, c.arguments);
    ASSERT_EQ(f.sent.size(), 1u);
    EXPECT_EQ(f.sent[0].first, "tool_call");
    EXPECT_EQ(f.sent[0].second, Value(Object{{"tool", Value(c.tool)}, {"arguments", c.sent}}))
        << json::write(c.arguments);
  }
}

TEST(McpDispatcher, LegacyReadFallbackNeedsAllFiveConditions) {
  // The first five members are the conditions. `notice` is not one of them; its text is what gets
  // added to the local answer.
  const Object allowed{{"status", Value("legacy_read_allowed")},
                       {"tool", Value("t8")},
                       {"reason", Value("no_relevant_stored_repository_grant")},
                       {"mutated", Value(false)},
                       {"process_started", Value(false)},
                       {"notice", Value("read locally")}};
  {
    OwnerFixture f;
    f.reply = Value(allowed);
    const Value r = call(f.server, "t8", Value(Object{{"path", Value("a.c")}}));
    EXPECT_EQ(f.local_runs, 1);
    EXPECT_EQ(f.local_arguments, Value(Object{{"path", Value("a.c")}}));  // not the rewrite
    const auto& content = r.find("result")->find("content")->as_array();
    // The first item is the local handler's answer and the second is the owner's notice.
    ASSERT_EQ(content.size(), 2u);
    EXPECT_EQ(*content[1].find("text"), Value("read locally"));
  }
  // Each entry spoils one condition and leaves the other four intact. The tool has to be the one
  // called, so t9 fails for a t8 call, and `process_started` has to be exactly false: null is not
  // enough.
  const std::vector<std::pair<std::string, Value>> breaks = {
      {"status", Value("allowed")},  {"tool", Value("t9")},
      {"reason", Value("other")},    {"mutated", Value(true)},
      {"process_started", Value()},
  };
  for (const auto& [key, value] : breaks) {
    OwnerFixture f;
    Object reply = allowed;
    reply.set(key, value);
    f.reply = Value(reply);
    const Value r = call(f.server, "t8", Value(Object{{"path", Value("a.c")}}));
    EXPECT_EQ(f.local_runs, 0) << key;
    // Without the fallback the reply is treated like any other owner reply and passed back as
    // text.
    EXPECT_EQ(first_content_text(r), json::pretty(Value(reply))) << key;
  }
}

TEST(McpDispatcher, AskTierIsReadAtEveryCall) {
  test::TestContext context("kibo-mcp-ask");
  // The server is built once, before the variable is first set, so the differing outcomes below
  // are possible only if the setting is read at call time. The grant is needed because the relay
  // tool is not registered without it.
  McpServer server =
      tool_registry(context.context(), ServerContext{{core::Capability::CorvaneRelay}, nullptr},
                    runner::testing::test_mcp_services(context.context()));
  int runs = 0;
  server.handlers->builtin = [&](std::string_view, const ToolRoute&, const Value&) -> ToolAnswer {
    ++runs;
    return Value(Object{{"content", Value(json::Array{})}});
  };
  struct Case {
    std::optional<std::string> value;
    bool runs;
  };
  // Blanks around the word and its case are ignored, so " ALLOW " lets the call through. Unset,
  // empty and any other word such as "yes" leave the confirmation in force.
  const std::vector<Case> cases = {
      {std::nullopt, false}, {"allow", true}, {" ALLOW ", true}, {"yes", false}, {"", false}};
  for (const auto& c : cases) {
    context.set_env("KIBO_MCP_ASK_TIER", c.value);
    // `runs` adds up over the cases, so each case looks at the difference: 1 if the handler was
    // reached, 0 if the call was refused before it.
    const int before = runs;
    const Value r = call(server, "corvane_relay", Value(Object{{"tool", Value("x")}}));
    EXPECT_EQ(runs - before, c.runs ? 1 : 0) << c.value.value_or("(unset)");
    // An allowed call has no `error` member, so the refusal checks below must not be reached for
    // it.
    if (c.runs) continue;
    const Value& error = *r.find("error");
    EXPECT_EQ(*error.find("code"), Value(-32002));
    EXPECT_EQ(error.find("message")->as_string(),
              "tool corvane_relay requires user confirmation (policy tier: ask) and the stdio "
              "transport has no confirm channel \u2014 set KIBO_MCP_ASK_TIER=allow in the MCP "
              "server's env to delegate the confirm UX to the client");
    // The same facts as in the message, in a form that a client can read without parsing prose.
    EXPECT_EQ(*error.find("data"), Value(Object{{"policy", Value("ask")},
                                                {"reason", Value("confirmation_required")},
                                                {"tool", Value("corvane_relay")},
                                                {"unattended_opt_in",
                                                 Value("KIBO_MCP_ASK_TIER=allow")}}));
  }
}

TEST(McpDispatcher, ResponsesKeepTheRequestIdAndPreviewNothingElse) {
  McpServer server = session();
  // Five requests give three answers: the ping with a null id and the notification, even though it
  // carries an id, are passed over in silence. The session is not initialized, so ping and unknown
  // methods are evidently answered before the handshake.
  const auto lines = response_lines(serve(
      server, R"({"jsonrpc":"2.0","id":"abc","method":"ping","foo":1})" "\n"
              R"({"jsonrpc":"2.0","id":{"b":1,"a":[2]},"method":"ping"})" "\n"
              R"({"jsonrpc":"2.0","id":null,"method":"ping"})" "\n"
              R"({"jsonrpc":"2.0","id":9,"method":"notifications/initialized"})" "\n"
              R"({"jsonrpc":"2.0","id":3.5,"method":"nope"})" "\n"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"({"jsonrpc":"2.0","result":{},"id":"abc"})");
  // An object id comes back with its keys sorted: b, a in the request becomes a, b here. Its
  // values are unchanged.
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","result":{},"id":{"a":[2],"b":1}})");
  EXPECT_EQ(lines[2],
            R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"unknown method: nope"},"id":3.5})");
}

TEST(McpRegistry, ToolsListMatchesTheHandWrittenGolden) {
  using C = core::Capability;
  McpServer server = session({C::CorvaneRelay, C::CorvaneVorn});
  // The handshake comes first because tools/list is refused without it, so the list is the second
  // answer.
  const auto lines = response_lines(serve(server, kStdioInitialize + R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n"));
  ASSERT_EQ(lines.size(), 2u);
  // Each definition is written name, description, inputSchema.
  EXPECT_NE(lines[1].find(R"({"name":"corvane_relay","description":"Dispatch)"), std::string::npos);
  const Value listed = *parsed(lines[1]).find("result")->find("tools");
  std::string golden_text = kibo::test::read_file(std::string(KIBO_SOURCE_DIR) +
                                                  "/tests/runner/golden/mcp_tools_list.json");
  // The marker with its two quotes is 13 characters long; replacing the quotes too turns a JSON
  // string into an array. If the marker were missing from the golden, find would give npos and
  // replace would throw.
  golden_text.replace(golden_text.find(R"("@PROVIDERS@")"), 13,
                      R"(["openai", "anthropic", "acme-local"])");
  auto golden = json::parse(golden_text);
  ASSERT_TRUE(golden) << golden.error().to_string();
  std::vector<std::string> names;
  for (const Value& tool : listed.as_array()) names.push_back(tool.find("name")->as_string());
  // The 27 standing tools plus one for each of the two grants.
  EXPECT_EQ(names.size(), 29u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const Value& want : golden->as_array()) {
    const std::string& name = want.find("name")->as_string();
    const Value* got = nullptr;
    for (const Value& tool : listed.as_array()) {
      if (*tool.find("name") == *want.find("name")) got = &tool;
    }
    ASSERT_NE(got, nullptr) << name;
    // Member order is ignored here, which is why the order of name and description is checked on
    // the raw text above.
    EXPECT_TRUE(json::equal_unordered(*got, want)) << name << "\n" << json::pretty(*got);
  }
}

}  // namespace
}  // namespace kibo::runner
