// Quib typed decisions: the question model, the request planner for the hosted decision
// routes (OpenRouter and Cloudflare Workers AI), the one-call runner and the tool results.
// A key never enters a plan, a view or a result; only whether one is present does.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "core/providers/provider_table.h"
#include "core/settings/engine_settings.h"
#include "platform/context.h"

namespace kibo::core {

// The route kind, numbered as stored: 0 OpenRouter, 1 Ulvane (Workers AI), 2 OpenAI
// Decisions (always refused).
using QuibRoute = DecisionRoute::Kind;
// The route of one decision role (router or judge), with the Ulvane model on route 1.
using DecisionRouteSetting = DecisionRoute;

// "openrouter_quib", "cloudflare_ulvane", "openai_decisions".
std::string_view decision_provider_id(QuibRoute route);

// ---------------------------------------------------------------- endpoints

// Where the two hosted routes live. Each is an origin (scheme, host, optional port; no path).
// Read from VORN_QUIB_OPENROUTER_ORIGIN and VORN_QUIB_CLOUDFLARE_ORIGIN when a call context is
// built; an override must be https, or http on a loopback host, else it is ignored with a
// warning.
struct QuibEndpoints {
  std::string openrouter_origin = "https://openrouter.ai";
  std::string cloudflare_origin = "https://api.cloudflare.com";
};
inline constexpr const char* kOpenrouterOriginVariable = "VORN_QUIB_OPENROUTER_ORIGIN";
inline constexpr const char* kCloudflareOriginVariable = "VORN_QUIB_CLOUDFLARE_ORIGIN";

// The endpoints the context's environment gives, each warning logged.
QuibEndpoints quib_endpoints(const platform::Context& context);
// The endpoints that the two variables' values give, with any warnings appended.
QuibEndpoints read_quib_endpoints(const char* openrouter_value, const char* cloudflare_value,
                                  std::vector<std::string>& warnings);
// The OpenRouter API base URL of a provider profile: origin + "/api/v1".
std::string openrouter_api_base_url(const QuibEndpoints& endpoints);
// True when the URL's host is the OpenRouter API host (ASCII case ignored).
bool has_openrouter_api_host(const QuibEndpoints& endpoints, std::string_view url);

// ---------------------------------------------------------------- questions

enum class QuestionType : uint8_t { Noul, Choice, Score };
// "noul", "choice", "score".
std::string_view question_type_name(QuestionType type);

struct Question {
  QuestionType type = QuestionType::Noul;
  std::string instructions;
  std::optional<json::Value> criteria;  // noul {"true","false"}, choice {key: meaning}, score [..]
};
// {"criteria"?, "instructions", "type"}.
json::Value write_question(const Question& question);

// Question name to question, in name order.
using QuestionSet = std::map<std::string, Question>;
json::Value write_question_set(const QuestionSet& set);
// Reads a map of name to question; errors read like the JSON reader's type errors.
Result<QuestionSet> read_question_set(const json::Value& value);

// A noul question whose criteria are {"true": when_true, "false": when_false}.
Question noul_question(std::string instructions, std::string when_true, std::string when_false);

struct NamedAction {
  std::string name;
  std::string description;
  QuestionSet questions;
};
// The fixed actions of quib_action, in their published order.
const std::vector<NamedAction>& named_quib_actions();

// ---------------------------------------------------------------- errors

struct QuibError {
  enum class Class : uint8_t { Invalid, Auth, OutOfCredits, Retryable, Blocked, Other, Unavailable };
  Class error_class = Class::Other;
  std::string message;
};
// "invalid", "auth", "out_of_credits", "retryable", "blocked", "other", "unavailable".
std::string_view quib_error_class_name(QuibError::Class error_class);
// The owner-facing text around the message, by class and route.
std::string quib_error_display(const QuibError& error, bool ulvane_route);
// {"display", "error": {"class", "message"}, "ok": false}.
json::Value quib_error_json(const QuibError& error, bool ulvane_route);

// The question with default noul criteria filled in, or an `invalid` error.
Result<Question, QuibError> validate_question(std::string_view name, Question question);

// The state and questions as sent, and whether the scrubber changed anything.
struct QuibRequestBody {
  json::Value state;
  QuestionSet questions;
  std::string dlp;  // "allow" or "redact"
};
Result<QuibRequestBody, QuibError> build_quib_request_body(const json::Value& state,
                                                           const QuestionSet& questions);

// ---------------------------------------------------------------- plans

// One complete HTTP request to a decision route, without its key.
struct QuibPlan {
  std::string url;
  std::string method = "POST";
  std::vector<std::pair<std::string, std::string>> headers;
  AuthSlot auth_slot = bearer_auth_slot();  // where the key goes: header, prefix + key
  json::Value body;  // keys sorted
  uint64_t timeout_ms = 60'000;
  std::string dlp;
  std::vector<std::string> receipt;
  std::optional<std::string> provider;  // "cloudflare_ulvane" on route 1
};
json::Value write_quib_plan(const QuibPlan& plan);
Result<QuibPlan> read_quib_plan(const json::Value& value);

// A planning failure and the route whose texts it wears.
struct QuibPlanError {
  QuibError error;
  bool ulvane_route = false;
};

// Plans one request to the endpoints from a planner view ({"provider", "account_id",
// "base_url", "has_key", "model", "tool", "arguments"}).
Result<QuibPlan, QuibPlanError> plan_quib(const QuibEndpoints& endpoints, const json::Value& view);
// The same over JSON text: the plan as compact JSON text, or the error object as JSON text.
Result<std::string, std::string> plan_quib_request(const QuibEndpoints& endpoints,
                                                   std::string_view view_text);

// ---------------------------------------------------------------- tools and results

// The four tool definitions {"name", "description", "parameters"}.
json::Value quib_tool_definitions();
// "router" for quib_choice; "judge" for quib_noul, quib_score and quib_action; else none.
std::optional<std::string> quib_decision_role(std::string_view tool_name);

// Sets "decision_provider" on a result object.
void set_decision_provider(json::Object& object, QuibRoute route);
// Adds "advice" to a failed result object when a key or account id is the likely cause.
void quib_auth_advice(json::Object& object, bool key_given);
// The reply's `answers`, each checked to be a typed answer.
Result<json::Value, QuibError> read_typed_answers(const json::Value& object);

// Plans, sends (through the context's HTTP sender) and reads one decision call. Never fails as
// a whole: every failure is a result object with "ok" false.
json::Object run_quib_tool(const platform::Context& context, const QuibEndpoints& endpoints,
                           std::string_view tool_name, const json::Value& arguments,
                           const DecisionRouteSetting& route,
                           const std::optional<std::string>& account_id,
                           const std::optional<std::string>& key);

// The MCP tool result: {"content": [{"type": "text", "text": compact JSON}], "isError"}.
json::Value quib_tool_result(const json::Object& object);

// Compact JSON with sorted keys, the form of every result object.
std::string quib_json_text(const json::Value& value);

}  // namespace kibo::core
