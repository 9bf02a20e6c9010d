// JSON-RPC messages, the dispatcher and the stdio transport of the MCP server.
#include "runner/mcp/server.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>
#include <utility>

#include "base/json_record.h"
#include "base/log.h"
#include "base/required.h"
#include "base/utf8.h"
#include "runner/authority/owner_ipc.h"
#include "runner/authority/owner_ipc_client.h"
#include "runner/cli/config.h"
#include "runner/mcp/mission_tools.h"
#include "runner/mcp/serve_http.h"
#include "runner/mcp/settings_tools.h"
#include "runner/mcp/tools.h"

namespace kibo::runner {

namespace {

using json::Object;
using json::Value;
namespace rec = json::record;

// The position of a name here is the index the reader's switch uses, and the list below runs in
// the same order; reorder one and the other two must follow.
constexpr std::array<std::string_view, 4> kRequestKeys = {"jsonrpc", "method", "params", "id"};
// `jsonrpc` and `method` must be present; `params` and `id` may be left out, and a request without
// an id is a notification.
constexpr std::array<bool, 4> kRequestRequired = {true, true, false, false};

// The first entry is also the answer to a client that asks for a version not listed, so the order
// matters.
constexpr std::array<std::string_view, 3> kSupportedProtocolVersions = {
    "2024-11-05", "2025-03-26", "2025-06-18"};

// Sent to clients as the version in `serverInfo`.
constexpr std::string_view kServerVersion = "0.4.1";

// A number id goes back as the client wrote it ("-0", "1E2", "1.50", "1E+400"), not as the
// value it reads as; one beyond a double's range computes as infinity but is still an id.
Value number_id(std::string_view literal) {
  auto value = json::parse(literal);
  if (!value) {
    // Reached when the literal cannot be held as a number: "-1E+400" becomes minus infinity for
    // arithmetic, while its text is kept for the reply.
    const double huge = literal.front() == '-' ? -HUGE_VAL : HUGE_VAL;
    return Value::number_with_text(huge, std::string(literal));
  }
  // When writing the value gives back the very same text, nothing more is needed. "1.50" read as
  // 1.5 and written as "1.5" would differ, so the literal is attached to the value; otherwise a
  // client that matches ids by text would miss its reply.
  if (value->number_text() != nullptr || json::write(*value) == literal) return std::move(*value);
  return Value::number_with_text(value->get_f64().value_or(0), std::string(literal));
}

}  // namespace

// ---------------------------------------------------------------- messages

Result<JsonRpcRequest, std::string> read_json_rpc_request(std::string_view text) {
  // Reads straight from the text through a cursor instead of building a document first, so the
  // id's literal is still at hand when it is reached.
  const rec::RecordShape shape{"JsonRpcRequest", kRequestKeys, kRequestRequired, false, true};
  return rec::read_whole_as<JsonRpcRequest>(
      text, [&](json::Cursor& c, JsonRpcRequest& out) {
        return rec::read_record(c, shape, [&](json::Cursor& cc, size_t i) -> rec::ReadStatus {
          switch (i) {
            case 0: return rec::read_string(cc, out.jsonrpc);
            case 1: return rec::read_string(cc, out.method);
            case 2: return rec::read_value(cc, out.params);
            default: {
              Value id;
              auto type = cc.peek_type();
              if (!type) return err(type.error());
              // The literal has to be taken before it is converted, because the converted number
              // no longer tells "1E2" from "100".
              if (*type == json::Type::U64) {
                auto literal = cc.read_number_text();
                if (!literal) return err(literal.error());
                id = number_id(*literal);
              } else {
                auto st = rec::read_value(cc, id);
                if (!st) return st;
              }
              // An explicit null id is treated like a missing one, so the dispatcher sees a single
              // form of "no id".
              if (id.is_null()) {
                out.id.reset();
              } else {
                out.id = std::move(id);
              }
              return {};
            }
          }
        });
      });
}

// Parses normally first and takes the slower path only when a number was out of range, which an id
// is allowed to be. Number ids are located, blanked out, the rest is parsed again, and the id is
// put back with its own text.
Result<json::Value, json::ParseError> parse_json_rpc_message(std::string_view text) {
  const json::ParseOptions options{.duplicate_keys = json::DuplicateKeys::LastWins};
  auto parsed = json::parse(text, options);
  if (parsed || parsed.error().kind != json::ParseErrorKind::NumberOutOfRange) return parsed;
  // Where the message's number ids stand: each is read by its grammar alone.
  json::Cursor c(text, options);
  // Only an object can carry an id, so for anything else the first error stands.
  if (!c.begin_object()) return parsed;
  struct Span {
    size_t start;
    size_t size;
  };
  // Offsets into the original text. More than one can be found, since repeated keys are let
  // through.
  std::vector<Span> ids;
  std::string key;
  while (true) {
    auto more = c.next_key(key);
    if (!more) return err(more.error());
    if (!*more) break;
    auto type = c.peek_type();
    if (!type) return err(type.error());
    // Only ids at the top level are looked at; an `id` inside `params` is passed over with its
    // enclosing value.
    if (key == "id" && *type == json::Type::U64) {
      auto literal = c.read_number_text();
      if (!literal) return err(literal.error());
      // The offset is a pointer difference, which holds only because the literal is a view into
      // `text` and not a copy.
      ids.push_back({static_cast<size_t>(literal->data() - text.data()), literal->size()});
    } else if (auto skipped = c.skip_value(); !skipped) {
      return err(skipped.error());
    }
  }
  // No number id was found, so the number out of range is somewhere else and the first error is
  // right.
  if (ids.empty()) return parsed;
  // Each id blanked to a 0 and spaces of its length: any other fault keeps its line and column.
  std::string blanked(text);
  // For example `1E400` becomes a 0 and four spaces. The length stays the same, so the spans of
  // later ids remain correct while earlier ones are replaced.
  for (const Span& id : ids) blanked.replace(id.start, id.size, "0" + std::string(id.size - 1, ' '));
  auto rest = json::parse(blanked, options);
  // A number out of range elsewhere, say in `params`, still fails here.
  if (!rest) return rest;
  // A repeated id keeps its last value, as the reader keeps it.
  const Span& last = ids.back();
  rest->as_object().set("id", number_id(text.substr(last.start, last.size)));
  return rest;
}

// Built by hand in the order `jsonrpc`, then `result` or `error`, then `id`. The id is written in
// each reply, as null when the request had none that could be read.
std::string write_json_rpc_response(const JsonRpcResponse& response) {
  // Values come sorted from their builders; the tool list keeps its definitions' own order.
  const json::WriteOptions sorted;
  std::string out = R"({"jsonrpc":"2.0")";
  if (response.result) {
    out += R"(,"result":)";
    json::write_to(out, *response.result, sorted);
  }
  if (response.error) {
    out += R"(,"error":{"code":)";
    out += std::to_string(response.error->code);
    out += R"(,"message":)";
    // The message can contain text from the client, such as an unknown method name, so it is
    // written as an escaped JSON string.
    json::write_string(out, response.error->message);
    if (response.error->data) {
      out += R"(,"data":)";
      json::write_to(out, *response.error->data, sorted);
    }
    out += '}';
  }
  out += R"(,"id":)";
  json::write_to(out, response.id, sorted);
  out += '}';
  return out;
}

// Sorts the keys of the result at this point. A caller that needs its own key order has to set the
// result afterwards, as the tool list does.
JsonRpcResponse jsonrpc_result(const std::optional<json::Value>& id, json::Value result) {
  JsonRpcResponse r;
  r.result = json::record::ordered(std::move(result), json::record::KeyOrder::Sorted);
  // An id can be any JSON value here, so it is ordered like the result; a missing one becomes
  // null.
  r.id = id ? json::record::ordered(*id, json::record::KeyOrder::Sorted) : Value();
  return r;
}

// For errors without a `data` member; the two builders that need one fill in the response
// themselves.
JsonRpcResponse jsonrpc_error(const std::optional<json::Value>& id, int32_t code,
                              std::string message) {
  JsonRpcResponse r;
  r.error = JsonRpcError{code, std::move(message), std::nullopt};
  r.id = id ? json::record::ordered(*id, json::record::KeyOrder::Sorted) : Value();
  return r;
}

// A finished JSON value rather than a response object, with a null id and its keys already in
// alphabetical order.
json::Value invalid_request_reply(std::string_view message) {
  return Value(Object{
      {"error", Value(Object{{"code", Value(kInvalidRequest)}, {"message", Value(message)}})},
      {"id", Value()},
      {"jsonrpc", Value("2.0")}});
}

// The outer keys stay in the order name, description, inputSchema; only the schema inside is
// sorted.
json::Value tool_definition_to_json(const ToolDefinition& definition) {
  // A copy, so sorting leaves the registered definition as it is.
  Value schema = definition.input_schema;
  if (schema.is_object()) schema.as_object().sort_keys_recursive();
  return Value(Object{{"name", Value(definition.name)},
                      {"description", Value(definition.description)},
                      {"inputSchema", std::move(schema)}});
}

// ---------------------------------------------------------------- tool results

json::Value error_text_result(std::string_view text) {
  // A tool failure travels as a successful JSON-RPC reply marked `isError`, so the model gets to
  // read the text; JSON-RPC errors are for faults in the call itself.
  return Value(Object{
      {"content", Value(json::Array{Value(Object{{"type", Value("text")}, {"text", Value(text)}})})},
      {"isError", Value(true)}});
}

// The whole reply is passed on as text in each case; only the `isError` mark depends on what it
// says.
json::Value owner_reply_result(const Result<json::Value, std::string>& reply) {
  if (!reply) return error_text_result(reply.error());
  const Value& v = *reply;
  bool is_error = false;
  const Value* ok = v.find("ok");
  // A false `ok` settles the matter. Otherwise `state` decides: {"ok":true,"state":"expired"} is
  // an error, {"state":"pending"} is not, and a reply with neither member counts as a success.
  if (ok != nullptr && ok->is_bool() && !ok->as_bool()) {
    is_error = true;
  } else if (const Value* state = v.find("state"); state != nullptr && state->is_string()) {
    static constexpr std::array<std::string_view, 6> kFailed = {
        "failed", "refused", "declined", "expired", "revoked", "unknown"};
    for (std::string_view s : kFailed) is_error = is_error || state->as_string() == s;
  }
  return Value(Object{
      {"content",
       Value(json::Array{Value(Object{{"type", Value("text")}, {"text", Value(json::pretty(v))}})})},
      {"isError", Value(is_error)}});
}

// ---------------------------------------------------------------- dispatch

std::string_view agent_contract_instructions() {
  // Sent as `instructions` in the `initialize` reply. The rules name tools and reply fields, so a
  // renamed tool or field has to be changed here too.
  static constexpr std::string_view kText =
      "KIBO-MCP AGENT CONTRACT v2\n"
      "1. REQUIRED_FIRST_TOOL=runner_status. Before a model mission, read runner_status and the "
      "requested provider route. A local Mac key or a supported per-mission key delivery must "
      "actually be available.\n"
      "2. When a provider is unavailable, report the exact missing route. Vorn on iPhone/iPad "
      "can deliver the selected provider key for a mission and wait for its acknowledgement. "
      "Do not ask for retired standing capsules. Never put keys in tool arguments or "
      "receipts.\n"
      "3. Use mission_submit/status/result for model-backed research. t1-t11 are local "
      "reasoning/repository tools, not model replacements. t4/t5 may use the local "
      "receipt-signing identity; tests can start bounded local processes.\n"
      "4. Read agent_verdict and runner.execution.degraded after a mission. MODEL_OK, "
      "DEGRADED, FLOOR and ERROR are different outcomes. Never claim a floor or failed run "
      "finished the research.\n"
      "5. t4 records supplied evidence and caller-asserted confidence, with explicit signing "
      "status. t5 returns an amendment node referencing a supplied parent ID; it does not "
      "verify or persist a chain.\n"
      "6. t10/t11 require the selected tool grant and an explicitly authorized repository. In "
      "allow_in_repository mode there is no repeated prompt. ask_each_time waits for the exact "
      "action in Vorn Controls on Mac or the paired iPhone/iPad inbox. Agents cannot approve "
      "their own requests.\n"
      "7. An accepted or pending repository action is not success. Read "
      "repository_action_status for its actual signed outcome. Preserve disabled choices, "
      "protected paths, exact prepared diffs and allowlisted test plans.\n"
      "8. If not linked, use link_qr; the owner links from Vorn. Open vorn-controls://show for "
      "repository setup and optional approvals.\n"
      "9. settings remains the provider/configuration surface.";
  return kText;
}

namespace {

// The handler a route goes to; null for the owner routes. The session is complete here.
const ToolHandler* handler_for(const McpServer& server, ToolRoute::Kind kind) {
  using K = ToolRoute::Kind;
  // The result points into the server's own handler set, so it is valid only until the server
  // object is replaced.
  const ToolHandlers& handlers = server.handlers.value();
  switch (kind) {
    case K::Capability: return &handlers.builtin;
    case K::Mission: return &handlers.mission;
    case K::RunnerStatus: return &handlers.runner_status;
    case K::LinkQr: return &handlers.link_qr;
    case K::Settings: return &handlers.settings;
    case K::CompletionProbe: return &handlers.completion_probe;
    case K::RunnerDoctor: return &handlers.runner_doctor;
    case K::Decision: return &handlers.decision;
    // These routes are answered by the owner call and have no handler here. The switch has no
    // default, which lets a compiler warn about a kind added later.
    case K::OwnerMethod: return nullptr;
  }
  return nullptr;
}

ToolAnswer run_handler(const McpServer& server, std::string_view name, const ToolRoute& route,
                       const Value& arguments) {
  const ToolHandler* handler = handler_for(server, route.kind);
  // A route without a handler gives the client an error text instead of a call through a null
  // pointer.
  if (handler == nullptr) {
    return error_text_result("Error: the " + std::string(name) + " tool has no handler");
  }
  return (*handler)(name, route, arguments);
}

Result<Value, std::string> owner_call(const McpServer& server, std::string_view method,
                                      Value params) {
  return server.owner_call(method, std::move(params));
}

// Turns a handler's answer into a response. A handler's error is a JSON-RPC error, which differs
// from a tool result marked `isError`; the latter arrives as a value and passes through unchanged.
JsonRpcResponse answer(const std::optional<Value>& id, ToolAnswer a) {
  if (!a) {
    JsonRpcResponse r;
    r.error = std::move(a).error();
    // The result path sorts its keys in `jsonrpc_result`; error data does not pass there, so it is
    // sorted here.
    if (r.error->data) {
      r.error->data = json::record::ordered(std::move(*r.error->data), json::record::KeyOrder::Sorted);
    }
    r.id = id ? json::record::ordered(*id, json::record::KeyOrder::Sorted) : Value();
    return r;
  }
  return jsonrpc_result(id, std::move(*a));
}

// The refusal carries structured data besides the message, so a client can see which policy
// stopped the call and which setting would let it through without parsing the sentence.
JsonRpcResponse confirmation_required(const std::optional<Value>& id, const std::string& name) {
  JsonRpcResponse r;
  r.error = JsonRpcError{
      kConfirmationRequired,
      "tool " + name +
          " requires user confirmation (policy tier: ask) and the stdio transport has no "
          "confirm channel — set KIBO_MCP_ASK_TIER=allow in the MCP server's env to delegate "
          "the confirm UX to the client",
      Value(Object{{"policy", Value("ask")},
                   {"reason", Value("confirmation_required")},
                   {"tool", Value(name)},
                   {"unattended_opt_in", Value("KIBO_MCP_ASK_TIER=allow")}})};
  r.id = id ? json::record::ordered(*id, json::record::KeyOrder::Sorted) : Value();
  return r;
}

// Asks the owner side first and runs the tool locally only when the reply expressly permits it.
// Any other reply, including a failure to reach the owner side, is returned as the result and
// nothing is read here.
JsonRpcResponse repository_read(McpServer& server, const std::optional<Value>& id,
                                const std::string& name, const ToolRoute& route,
                                const Value& arguments) {
  // Only this copy is changed. The local run further down gets the arguments as the client sent
  // them.
  Value args2 = arguments;
  const Value* root = args2.find("repository_root");
  // With a `repository_root` the path is passed on as given. Without one, a relative path would
  // mean nothing to a receiver with another working folder, so it is made absolute: "src/a.cpp" in
  // "/work/app" becomes "/work/app/src/a.cpp".
  if ((root == nullptr || !root->is_string()) && args2.is_object()) {
    // The two tools that come here name their path argument differently.
    const std::string_view key = route.index == 7 ? "path" : "file_path";
    Value* path = args2.as_object().find(key);
    if (path != nullptr && path->is_string() &&
        (path->as_string().empty() || path->as_string().front() != '/')) {
      // Without a known working folder a relative path cannot be resolved, so the call ends before
      // the owner side is asked.
      Result<std::string> cwd = server.working_dir
                                    ? server.working_dir()
                                    : Result<std::string>(err(std::string("no working folder")));
      if (!cwd) return jsonrpc_result(id, error_text_result(cwd.error()));
      *path = Value((std::filesystem::path(*cwd) / path->as_string()).string());
    }
  }
  auto reply = owner_call(server, "tool_call",
                          Value(Object{{"tool", Value(name)}, {"arguments", std::move(args2)}}));
  if (reply) {
    const Value& v = *reply;
    // Both helpers demand the right type as well as the value, so a missing or oddly typed member
    // never counts as agreement.
    const auto text_is = [&](std::string_view key, std::string_view want) {
      const Value* m = v.find(key);
      return m != nullptr && m->is_string() && m->as_string() == want;
    };
    const auto is_false = [&](std::string_view key) {
      const Value* m = v.find(key);
      return m != nullptr && m->is_bool() && !m->as_bool();
    };
    // All five must hold: the status, this very tool, the exact reason, and explicit statements
    // that nothing was changed and no process started. A reply that omits `mutated` fails the
    // test.
    if (text_is("status", "legacy_read_allowed") && text_is("tool", name) &&
        text_is("reason", "no_relevant_stored_repository_grant") && is_false("mutated") &&
        is_false("process_started")) {
      ToolAnswer local = run_handler(server, name, route, arguments);
      if (local) {
        const Value* notice = v.find("notice");
        // The owner side's notice is added as a further text item after the tool's own output. If
        // either lacks the expected form, the output goes out without it.
        Value* content = local->is_object() ? local->as_object().find("content") : nullptr;
        if (content != nullptr && content->is_array() && notice != nullptr &&
            notice->is_string()) {
          content->as_array().push_back(
              Value(Object{{"type", Value("text")}, {"text", *notice}}));
        }
      }
      return answer(id, std::move(local));
    }
  }
  return jsonrpc_result(id, owner_reply_result(reply));
}

// Picks who carries out a tool. Routes of their own kind go first; for the capability kind the
// index decides between running here, asking the owner side, and the ask tier.
JsonRpcResponse tools_call(McpServer& server, const JsonRpcRequest& request) {
  const std::optional<Value>& id = request.id;
  if (!server.initialized) {
    return jsonrpc_error(id, kInvalidRequest, "initialize handshake required before tools/call");
  }
  const Value* name_value = request.params.find("name");
  // A missing or non-string name becomes empty and is then looked up like any other.
  const std::string name =
      name_value != nullptr && name_value->is_string() ? name_value->as_string() : "";
  const Value* args_value = request.params.find("arguments");
  // The arguments may be left out, and handlers then see an empty object instead of null.
  const Value arguments = args_value != nullptr ? *args_value : Value(Object{});
  const auto found = server.tools.find(name);
  if (found == server.tools.end()) {
    return jsonrpc_error(id, kMethodNotFound, "unknown tool: " + name);
  }
  const ToolRoute route = found->second.route;
  using K = ToolRoute::Kind;
  if (route.kind == K::OwnerMethod) {
    return jsonrpc_result(id, owner_reply_result(owner_call(server, route.method, arguments)));
  }
  if (route.kind != K::Capability) return answer(id, run_handler(server, name, route, arguments));
  // Indexes 0 to 6 run in this process without asking anyone.
  if (route.index <= 6) return answer(id, run_handler(server, name, route, arguments));
  // Indexes 7 and 8 ask the owner side, with a possible local run after it.
  if (route.index == 7 || route.index == 8) {
    return repository_read(server, id, name, route, arguments);
  }
  // Indexes 9 and 10 have no local fallback: whatever the owner side replies is the result.
  if (route.index == 9 || route.index == 10) {
    auto reply = owner_call(server, "tool_call",
                            Value(Object{{"tool", Value(name)}, {"arguments", arguments}}));
    return jsonrpc_result(id, owner_reply_result(reply));
  }
  // The desktop-control tools: the ask tier, read at every call.
  if (server.ask_tier_allowed && server.ask_tier_allowed()) {
    return answer(id, run_handler(server, name, route, arguments));
  }
  return confirmation_required(id, name);
}

void log_initialized(const McpServer& server) {
  std::string names;
  for (const auto& [name, entry] : server.tools) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  log::info(kMcpTarget, "initialized with " + std::to_string(server.tools.size()) +
                            " tools: " + names);
}

}  // namespace

// Does nothing once the session is built, so it can be called before each request.
void complete_server(McpServer& server) {
  if (!server.pending) return;
  // The builder is moved out before it runs because it assigns a whole new server over this one.
  // Left in place, the function would be destroyed while executing. Clearing `pending` also
  // prevents a second build.
  std::function<void(McpServer&)> build = std::move(server.pending);
  server.pending = nullptr;
  build(server);
}

// Returns none when nothing may be sent back. The order of the checks decides which fault a client
// hears of when a request has several.
std::optional<JsonRpcResponse> MCP_dispatcher(McpServer& server, JsonRpcRequest request) {
  // Only `initialize` can be answered without the tool table; everything else waits for the
  // session to be complete.
  if (request.method != "initialize") complete_server(server);
  // Checked before the id, so a wrong version is answered even for a message without an id, with a
  // null id in the reply.
  if (request.jsonrpc != "2.0") {
    return jsonrpc_error(request.id, kInvalidRequest, "jsonrpc field must be \"2.0\"");
  }
  // A notification gets no reply. This covers an `initialize` without an id too: it is dropped
  // here and the session stays uninitialized.
  if (!request.id && request.method != "notifications/initialized") {
    log::debug(kMcpTarget, "dropping id-less request (treated as notification): " + request.method);
    return std::nullopt;
  }
  const std::optional<Value>& id = request.id;
  if (request.method == "initialize") {
    server.initialized = true;
    // With the session still to be built, its caller logs the tools once it has answered.
    if (!server.pending) log_initialized(server);
    // A listed version is echoed: "2025-03-26" gets "2025-03-26", while an unlisted one, or none
    // at all, gets "2024-11-05". The client then decides whether it can go on with that.
    std::string version(kSupportedProtocolVersions.front());
    const Value* asked = request.params.find("protocolVersion");
    if (asked != nullptr && asked->is_string()) {
      for (std::string_view v : kSupportedProtocolVersions) {
        if (asked->as_string() == v) version = std::string(v);
      }
    }
    return jsonrpc_result(
        id, Value(Object{
                {"protocolVersion", Value(version)},
                {"capabilities", Value(Object{{"tools", Value(Object{{"listChanged", Value(false)}})}})},
                {"serverInfo", Value(Object{{"name", Value("kibo-mcp")},
                                            {"version", Value(kServerVersion)}})},
                {"instructions", Value(agent_contract_instructions())}}));
  }
  // Stays silent even if the client put an id on it.
  if (request.method == "notifications/initialized") {
    log::info(kMcpTarget, "client acknowledged initialization");
    return std::nullopt;
  }
  // Answered before the handshake as well, unlike the two tool methods.
  if (request.method == "ping") return jsonrpc_result(id, Value(Object{}));
  if (request.method == "tools/list") {
    if (!server.initialized) {
      return jsonrpc_error(id, kInvalidRequest, "initialize handshake required before tools/list");
    }
    // The table is keyed by name bytes, so it is already in the order clients see.
    json::Array tools;
    tools.reserve(server.tools.size());
    for (const auto& [name, entry] : server.tools) {
      tools.push_back(tool_definition_to_json(entry.definition));
    }
    // The reply is made with an empty result first and the list put in afterwards, because passing
    // the list in would sort its keys and move `description` ahead of `name`.
    JsonRpcResponse r = jsonrpc_result(id, Value(Object{}));
    r.result = Value(Object{{"tools", Value(std::move(tools))}});
    return r;
  }
  if (request.method == "tools/call") return tools_call(server, request);
  return jsonrpc_error(id, kMethodNotFound, "unknown method: " + request.method);
}

// ---------------------------------------------------------------- start and stdio

ToolHandlers::ToolHandlers(ToolHandler builtin_in, ToolHandler mission_in,
                           ToolHandler runner_status_in, ToolHandler link_qr_in,
                           ToolHandler settings_in, ToolHandler completion_probe_in,
                           ToolHandler runner_doctor_in, ToolHandler decision_in)
    : builtin(std::move(builtin_in)),
      mission(std::move(mission_in)),
      runner_status(std::move(runner_status_in)),
      link_qr(std::move(link_qr_in)),
      settings(std::move(settings_in)),
      completion_probe(std::move(completion_probe_in)),
      runner_doctor(std::move(runner_doctor_in)),
      decision(std::move(decision_in)) {}

McpServices::McpServices(std::shared_ptr<const OutcomeLog> outcome_log_in, RunnerServices runner_in,
                         DeviceLinkKeyStore key_store_in, OwnerCall authority_in,
                         core::LogicSolverSettingsValues solver_in,
                         core::DecisionSettings decision_in, ToolHandler runner_status_in,
                         ToolHandler runner_doctor_in, ToolHandler link_qr_in,
                         std::vector<std::string> heal_ids_in,
                         std::shared_ptr<core::RepoToolState> repo_tools_in)
    : outcome_log(required(std::move(outcome_log_in))),
      runner(std::move(runner_in)),
      key_store(std::move(key_store_in)),
      authority(required(std::move(authority_in))),
      solver(solver_in),
      decision(std::move(decision_in)),
      runner_status(required(std::move(runner_status_in))),
      runner_doctor(required(std::move(runner_doctor_in))),
      link_qr(required(std::move(link_qr_in))),
      heal_ids(std::move(heal_ids_in)),
      repo_tools(required(std::move(repo_tools_in))) {}

// Collects the granted capabilities and starts the background drain. The thread begins at once,
// before a client has sent anything.
ServerContext start_mcp_server(const platform::Context& program, const McpServices& services) {
  ServerContext context;
  // A scope that is absent or cannot be loaded leaves the grants empty, and the server starts all
  // the same.
  auto scope = load_pairing_scope(services.key_store);
  if (scope && *scope) {
    for (core::Capability c : (*scope)->capabilities) {
      bool seen = false;
      // Keeps the first of each capability in its original order: A, B, A becomes A, B.
      for (core::Capability have : context.granted) seen = seen || have == c;
      if (!seen) context.granted.push_back(c);
    }
  }
  context.drain = std::make_shared<const Drain>(program, services.runner, services.key_store);
  // The thread is detached and holds its own share of the drain, so the object lives as long as
  // the loop, even after the context is gone.
  std::thread([drain = context.drain] { drain_loop(drain); }).detach();
  return context;
}

// Gathers the sources and handlers and passes them to the overload that builds the table, then
// adds the two callbacks that depend on this process.
McpServer tool_registry(const platform::Context& context, const ServerContext& server_context,
                        const McpServices& services) {
  RegistrySources sources = registry_sources(context);
  sources.heal_ids = services.heal_ids;
  InlineToolHandlers inline_tools =
      inline_tool_handlers(context, services.runner.model_access, services.key_store,
                           services.decision);
  // The mission tools get the same drain object the background thread runs, so both sides work on
  // one shared state.
  McpServer server = tool_registry(
      server_context, sources,
      ToolHandlers(builtin_tool_handler(context, services.solver, services.repo_tools),
                   mission_tool_handler(context, server_context.drain, services.key_store,
                                        services.authority),
                   services.runner_status, services.link_qr, std::move(inline_tools.settings),
                   std::move(inline_tools.completion_probe), services.runner_doctor,
                   std::move(inline_tools.decision)),
      services.authority);
  // Holds a reference, so `context` must outlive the returned server. It is evaluated when called,
  // not when the server is built.
  server.ask_tier_allowed = [&context] { return ask_tier_allowed(context); };
  server.working_dir = []() -> Result<std::string> {
    // The overload with an error code is used because a working folder that was deleted would
    // otherwise raise an exception in the middle of a tool call.
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return err(ec.message());
    return cwd.string();
  };
  return server;
}

namespace {

// Writes one response line and flushes it, in one write: a client waiting for the line's end
// is woken once, not once for the text and again for its newline.
Result<void> write_line(std::ostream& out, const std::string& text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  out.flush();
  // Tested after the flush, since buffered text may fail to go out only then.
  if (!out) return err(std::string("standard output write failed"));
  return {};
}

// Takes one line from request to reply. Faults in the text are answered and count as success; the
// returned error means the output can no longer be written.
Result<void> answer_line(McpServer& server, std::ostream& out, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::string_view text = utf8::trim(line);
  // Blank lines get no reply at all, not even a parse error.
  if (text.empty()) return {};
  auto request = read_json_rpc_request(text);
  if (!request) {
    // The request could not be read, so its id is unknown and the reply carries null.
    return write_line(out, write_json_rpc_response(jsonrpc_error(
                               std::nullopt, kParseError, "JSON parse error: " + request.error())));
  }
  // The level is checked first so that the log fields are not built when nobody will see them.
  if (log::enabled(log::Level::Debug, kMcpTarget)) {
    log::debug(kMcpTarget, "incoming MCP request",
               {{"method", Value(request->method)},
                {"request_id", request->id ? *request->id : Value()}});
  }
  std::optional<JsonRpcResponse> response = MCP_dispatcher(server, std::move(*request));
  if (!response) return {};
  const std::string text_out = write_json_rpc_response(*response);
  if (log::enabled(log::Level::Debug, kMcpTarget)) {
    // At most 200 bytes of the reply are logged, cut so that no UTF-8 character is split.
    log::debug(kMcpTarget, "outgoing MCP response",
               {{"request_id", response->id},
                {"response_preview", Value(utf8::cut_at_boundary(text_out, 200))}});
  }
  // The result is kept and returned only at the end, since the session still has to be completed
  // after the `initialize` reply.
  Result<void> written = write_line(out, text_out);
  if (server.initialized && server.pending) {
    // The `initialize` answer is out; the rest of the session is built before the next line.
    complete_server(server);
    log_initialized(server);
  }
  return written;
}

// A signal handler receives no argument of ours, so the write end of the pipe is kept here; -1
// means there is none yet.
int serve_stop_signal_pipe = -1;

// Does nothing but write a byte, because few functions may be called from a signal handler and
// write() is one of them. Locks, logging and memory allocation belong to the waiting thread.
extern "C" void on_serve_stop_signal(int /*signal_number*/) {
  const char byte = 1;
  // The result is dropped on purpose, as a handler could do nothing about a failure.
  if (serve_stop_signal_pipe >= 0) (void)!::write(serve_stop_signal_pipe, &byte, 1);
}

// SIGTERM and SIGINT end the stdio server through a thread of its own (the main thread stays
// blocked reading the client's input): no drain pass starts any more, a running mission gets
// the short grace, what is not finished goes back in the queue with the lock removed, the
// outcome posts go out, and the process ends.
void stop_on_signals(std::shared_ptr<const Drain> drain, std::shared_ptr<const OutcomeLog> outcomes) {
  int fds[2];
  // Without a pipe no handler is installed, and the signals keep the disposition they had.
  if (::pipe(fds) != 0) {
    log::warn(kMcpTarget, "stop signals cannot be caught: a stop by signal leaves claimed missions "
                          "to the next runner");
    return;
  }
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  // Set before the handlers are installed, so the first signal already finds a pipe to write to.
  serve_stop_signal_pipe = fds[1];
  // The thread takes its own shares of the drain and the log, since it is detached and may run
  // after this function has returned.
  std::thread([fd = fds[0], drain = std::move(drain), outcomes = std::move(outcomes)] {
    char byte = 0;
    // A read broken off by another signal is tried again, so only a byte in the pipe or a real
    // failure ends the wait.
    while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
    }
    log::info(kMcpTarget, "MCP server stopping on a stop signal");
    // The drains are stopped before the posts are waited for, because a mission that ends in the
    // grace time can still add one.
    stop_drains(*drain, kDrainStopGrace);
    outcomes->wait_for_posts();
    log::info(kMcpTarget, "MCP server shutting down");
    // `_exit` flushes no stdio buffers, so that is done by hand. It also skips static destructors,
    // which could otherwise run while the main thread is still using those objects.
    std::fflush(nullptr);
    ::_exit(0);
  }).detach();
  struct sigaction action {};
  action.sa_handler = on_serve_stop_signal;
  sigemptyset(&action.sa_mask);
  // Lets the main thread's blocked read resume after the handler. Without it, the interrupted read
  // could look like the end of the client's input and start the normal shutdown alongside this
  // one.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace

// Answers one line at a time, in order, until the input ends or a reply cannot be written. Lines
// are gathered byte by byte so that the size limit holds while reading, before an endless line can
// fill the memory.
Result<void> serve_stdio(McpServer& server, std::istream& in, std::ostream& out) {
  std::streambuf* buf = in.rdbuf();
  std::string line;
  for (;;) {
    line.clear();
    // Tells an empty line, which has at least its newline, from the end of input, which has
    // nothing.
    bool any = false;
    bool ended = false;
    bool overlong = false;
    for (;;) {
      // Taken from the stream's buffer directly, so no whitespace is skipped and the end of input
      // shows up as a return value instead of a stream flag.
      const int c = buf->sbumpc();
      if (c == std::char_traits<char>::eof()) {
        ended = true;
        break;
      }
      any = true;
      if (c == '\n') break;
      if (overlong) continue;
      // Tested only when one more byte arrives, so a line of exactly the limit is still accepted.
      if (line.size() == kMaxMessageBytes) {
        // The rest of this line is read and dropped; nothing of it is kept.
        overlong = true;
        // Swapping with an empty string gives the memory back; clear() would keep the full
        // capacity for the rest of the session.
        std::string().swap(line);
        continue;
      }
      line.push_back(static_cast<char>(c));
    }
    if (!any) break;
    Result<void> written;
    // A single error reply is sent for the whole line, once its end has been reached, and the next
    // line starts afresh.
    if (overlong) {
      written = write_line(out, write_json_rpc_response(jsonrpc_error(
                                    std::nullopt, kParseError,
                                    "JSON parse error: line longer than " +
                                        std::to_string(kMaxMessageBytes) + " bytes")));
    } else if (!utf8::is_valid(line)) {
      // One bad line is that line's fault, not the end of the session.
      written = write_line(
          out, write_json_rpc_response(jsonrpc_error(
                   std::nullopt, kParseError,
                   "JSON parse error: invalid UTF-8 at byte " +
                       std::to_string(utf8::valid_prefix_length(line) + 1))));
    } else {
      written = answer_line(server, out, line);
    }
    // With the output gone no later reply could arrive either, so reading stops.
    if (!written) return written;
    // A last line without a newline has been answered by now; reading on would only meet the end
    // of input again.
    if (ended) break;
  }
  return {};
}

// Runs the server from start to orderly end. The order matters: the drain must exist before
// signals can stop it, and it must be finished before the process ends.
Result<void> serve_main(const platform::Context& context, const commands::Serve& command,
                        const McpServices& services) {
  // The HTTP transport does its own start and stop, so nothing below applies to it.
  if (command.http) {
    return serve_http_main(context, command, services);
  }
  log::info(kMcpTarget, "starting MCP server (stdio)");
  const ServerContext server_context = start_mcp_server(context, services);
  stop_on_signals(server_context.drain, services.outcome_log);
  // A client starts the server and sends `initialize` at once; its answer needs no tool, so
  // the table (a good part of the start-up's memory) is built after it.
  McpServer server;
  // Captures by reference, including the local context above, which is fine because it can run
  // only while `serve_stdio` is active in this function.
  server.pending = [&context, &server_context, &services](McpServer& session) {
    McpServer built = tool_registry(context, server_context, services);
    // The assignment below replaces the whole object, so a handshake that is already done has to
    // be carried over; otherwise the next tool call would be refused as uninitialized.
    built.initialized = session.initialized;
    session = std::move(built);
    log::info(kMcpTarget, "MCP server starting (" + std::to_string(session.tools.size()) +
                              " tools registered)");
  };
  // Has to come before the first use of `std::cin` or `std::cout`. It separates them from C stdio
  // and lets them buffer on their own.
  std::ios::sync_with_stdio(false);
  // The result is kept, not returned at once, so a failed write still goes through the clean-up
  // below.
  auto served = serve_stdio(server, std::cin, std::cout);
  // The client is gone; a mission this server's drain has claimed is finished or put back in
  // the queue, and its lock removed, before the process ends, and the outcome posts of the
  // missions it finished go out.
  finish_drains(*server_context.drain);
  // Comes after the drains, since the missions they finish are what adds the last posts.
  services.outcome_log->wait_for_posts();
  if (!served) return served;
  log::info(kMcpTarget, "MCP server shutting down");
  return {};
}

}  // namespace kibo::runner
