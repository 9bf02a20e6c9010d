// The MCP server: JSON-RPC 2.0 messages, the tool table with every tool's definition and route,
// the dispatcher with its policy tiers, and the stdio transport of `kibo-mcp serve`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "core/provider_capsules/pair_key_material.h"
#include "core/repo_tools/state.h"
#include "core/settings/engine_settings.h"
#include "platform/context.h"
#include "runner/cli/command.h"
#include "runner/cli/parser.h"
#include "runner/link/device_link.h"
#include "runner/missions/runner_services.h"
#include "runner/services/outcome_log.h"

namespace kibo::runner {

inline constexpr std::string_view kMcpTarget = "kibo_mcp::server";

// ---------------------------------------------------------------- JSON-RPC messages

inline constexpr int32_t kParseError = -32700;
inline constexpr int32_t kInvalidRequest = -32600;
inline constexpr int32_t kMethodNotFound = -32601;
inline constexpr int32_t kConfirmationRequired = -32002;

// The longest line the stdio transport reads: the HTTP transport's body limit.
inline constexpr size_t kMaxMessageBytes = 4 * 1024 * 1024;

// One incoming message.
struct JsonRpcRequest {
  std::string jsonrpc;
  std::string method;
  json::Value params;             // null when absent
  std::optional<json::Value> id;  // none when absent or null
};

// Reads one message from the text of one line: exactly one JSON object, `jsonrpc` and `method`
// texts, a member given twice or nesting of 128 levels refused. The error is the reader's text.
Result<JsonRpcRequest, std::string> read_json_rpc_request(std::string_view text);

// One message read whole as json::parse reads it (a repeated key keeps its last value), except
// that a number `id` is taken as written even beyond a double's range, as read_json_rpc_request
// takes it; every other error is the reader's, at its place.
Result<json::Value, json::ParseError> parse_json_rpc_message(std::string_view text);

struct JsonRpcError {
  int32_t code = 0;
  std::string message;
  std::optional<json::Value> data;
};

// One outgoing message; exactly one of result and error is set.
struct JsonRpcResponse {
  std::optional<json::Value> result;
  std::optional<JsonRpcError> error;
  json::Value id;  // the request's id, null when it had none
};

// One compact line without the line feed: members in declared order, values with sorted keys.
std::string write_json_rpc_response(const JsonRpcResponse& response);

JsonRpcResponse jsonrpc_result(const std::optional<json::Value>& id, json::Value result);
JsonRpcResponse jsonrpc_error(const std::optional<json::Value>& id, int32_t code,
                              std::string message);
// {"error": {"code": -32600, "message": text}, "id": null, "jsonrpc": "2.0"}
json::Value invalid_request_reply(std::string_view message);

// ---------------------------------------------------------------- tools

struct ToolDefinition {
  std::string name;
  std::string description;
  json::Value input_schema;
};
// {"name", "description", "inputSchema"} in that order, the schema's keys sorted.
json::Value tool_definition_to_json(const ToolDefinition& definition);

// Where `tools/call` sends a tool.
struct ToolRoute {
  enum class Kind : uint8_t {
    Capability,  // index: the capability index (0-10, 12, 13)
    Mission,     // index: the mission tool index
    RunnerStatus,
    LinkQr,
    Settings,
    CompletionProbe,
    RunnerDoctor,
    Decision,
    OwnerMethod,  // method: the owner-socket method
  };
  Kind kind = Kind::Capability;
  size_t index = 0;
  std::string method;
};

struct ToolEntry {
  ToolDefinition definition;
  ToolRoute route;
};

// What a tool handler answers: a tool result, or a JSON-RPC error where a tool's own rules
// say so (a missing probe provider).
using ToolAnswer = Result<json::Value, JsonRpcError>;
// One tool handler: the tool's name, its route and the call's arguments.
using ToolHandler = std::function<ToolAnswer(std::string_view name, const ToolRoute& route,
                                             const json::Value& arguments)>;

// The handlers of the tools, by route kind (the owner-method route goes to the owner call).
// Every handler is required: the constructor takes them all.
struct ToolHandlers {
  ToolHandlers(ToolHandler builtin, ToolHandler mission, ToolHandler runner_status,
               ToolHandler link_qr, ToolHandler settings, ToolHandler completion_probe,
               ToolHandler runner_doctor, ToolHandler decision);
  ToolHandler builtin;  // capability tools run here (t1-t9 locally, corvane_*)
  ToolHandler mission;
  ToolHandler runner_status;
  ToolHandler link_qr;
  ToolHandler settings;
  ToolHandler completion_probe;
  ToolHandler runner_doctor;
  ToolHandler decision;
};

// A call to the repository authority over the owner socket: the method and its params; the
// reply's result or an error text.
using OwnerCall = std::function<Result<json::Value, std::string>(std::string_view method,
                                                                 json::Value params)>;

struct Drain;

// What start_mcp_server reads once per process.
struct ServerContext {
  std::vector<core::Capability> granted;  // without repeats; empty when not linked
  // The in-process drain the loop runs; the mission tools start one-shot drains over it.
  std::shared_ptr<const Drain> drain;
};

// One MCP session: its tool table and what the dispatcher needs.
struct McpServer {
  std::map<std::string, ToolEntry> tools;  // by exact name bytes
  std::function<bool()> ask_tier_allowed;
  OwnerCall owner_call;
  bool initialized = false;
  // None only while the session is pending (below): the dispatcher completes the session
  // before it answers anything but `initialize`, so a call never meets a pending session.
  std::optional<ToolHandlers> handlers;
  // The process's working folder, for relative repository read paths.
  std::function<Result<std::string>()> working_dir;
  // Builds the whole session (table and handlers) when it is still to be built: serve over
  // stdio answers `initialize`, which needs neither, before building them. Empty once built.
  std::function<void(McpServer&)> pending;
};

// Runs the server's pending build, once; nothing when there is none.
void complete_server(McpServer& server);

// The definition of a capability tool, none for mission_run (11).
std::optional<ToolDefinition> capability_tool_definition(size_t index);
// The five mission tools in index order.
std::vector<ToolDefinition> mission_tool_definitions();

// The tools every session lists, whatever it was granted, in registry order.
inline constexpr std::string_view kStandingToolNames[] = {
    "mission_submit", "mission_status", "mission_result",           "mission_resume",
    "mission_redo",   "runner_status",  "probe_completion",         "runner_doctor",
    "settings",       "link_qr",        "repository_action_status", "repository_action_cancel",
};

// The words a person may type as a subcommand for a standing tool ("doctor", "link-qr",
// "runner_doctor"), each with the tip that the tool is reached through `kibo-mcp serve`.
std::vector<SubcommandTip> standing_tool_tips();

// What the registry reads of the rest of the program at build time.
struct RegistrySources {
  std::vector<std::string> provider_ids;  // known_provider_ids, in order
  json::Value decision_tools;             // quib_tool_definitions
  std::vector<std::string> heal_ids;      // the doctor's heal registry, in order
};
RegistrySources registry_sources(const platform::Context& context);

// Builds the tool table from the server context (27 tools, 29 with both Corvane grants) over
// the handlers and the repository authority's owner call (required).
McpServer tool_registry(const ServerContext& server_context, const RegistrySources& sources,
                        ToolHandlers handlers, OwnerCall owner_call);

// What the MCP server takes from the rest of the program, beside the context; every member
// required.
struct McpServices {
  McpServices(std::shared_ptr<const OutcomeLog> outcome_log, RunnerServices runner,
              DeviceLinkKeyStore key_store, OwnerCall authority,
              core::LogicSolverSettingsValues solver, core::DecisionSettings decision,
              ToolHandler runner_status, ToolHandler runner_doctor, ToolHandler link_qr,
              std::vector<std::string> heal_ids, std::shared_ptr<core::RepoToolState> repo_tools);
  // The outcome log whose posts the server lets finish before it ends.
  std::shared_ptr<const OutcomeLog> outcome_log;
  // Model access and the outcome log's sink, for the missions the drain runs.
  RunnerServices runner;
  // The device link's pairs: granted tools, mission signing, the drain's signed lane.
  DeviceLinkKeyStore key_store;
  // The repository authority over the owner socket.
  OwnerCall authority;
  // The logic checks' solver settings; the decision tools' routes and daily cap.
  core::LogicSolverSettingsValues solver;
  core::DecisionSettings decision;
  // The tools whose handlers live in modules this server does not include (status, doctor,
  // the link QR code over every link store, the Google Drive one included).
  ToolHandler runner_status;
  ToolHandler runner_doctor;
  ToolHandler link_qr;
  std::vector<std::string> heal_ids;  // the runner_doctor tool's heal ids, in registry order
  // The repository tools' receipt key and review table, one for the server's process.
  std::shared_ptr<core::RepoToolState> repo_tools;
};

// As above, with the program's sources, ask tier, owner call and handlers.
McpServer tool_registry(const platform::Context& context, const ServerContext& server_context,
                        const McpServices& services);

// ---------------------------------------------------------------- dispatch

// Answers one request; none for a notification.
std::optional<JsonRpcResponse> MCP_dispatcher(McpServer& server, JsonRpcRequest request);

// The `instructions` text of `initialize`.
std::string_view agent_contract_instructions();

// {"content": [{"type": "text", "text": text}], "isError": true}
json::Value error_text_result(std::string_view text);
// The tool result of an owner-call reply; isError by its `ok` and `state`.
json::Value owner_reply_result(const Result<json::Value, std::string>& reply);

// ---------------------------------------------------------------- start and stdio

// Reads the granted capabilities and starts the in-process drain loop on a detached thread
// (it keeps its own copy of the context and of the services).
ServerContext start_mcp_server(const platform::Context& context, const McpServices& services);

// The stdio loop over `in` and `out` until end of input; fails only when `out` fails.
Result<void> serve_stdio(McpServer& server, std::istream& in, std::ostream& out);

// The handler of `serve`.
Result<void> serve_main(const platform::Context& context, const commands::Serve& command,
                        const McpServices& services);

}  // namespace kibo::runner
