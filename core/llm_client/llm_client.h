// One-shot model calls: one prompt in, one text out, over a blocking HTTPS POST. The OpenAI
// chat-completions and Anthropic messages backends use the owner's key; the hosted route sends
// the prompt to the maker's model route; a backend list hands each attempt to one of several.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/providers/model_failure.h"
#include "platform/context.h"
#include "platform/http_client.h"

namespace kibo::core {

// Log target of the model-access code.
inline constexpr std::string_view kModelAccessTarget = "core::llm_client";

// The limit of one model call, from connecting to the last byte of the answer.
inline constexpr std::chrono::seconds kModelCallTimeout{300};
// The limit of connecting (name, TCP, TLS) within a model call.
inline constexpr std::chrono::seconds kModelConnectTimeout{30};
// The largest answer read from a model call; an answer beyond it fails the call.
inline constexpr size_t kModelReplyLimit = 8 * 1024 * 1024;

// ---------------------------------------------------------------- records

// Fixed per backend, from the mission's constraints.
struct CallOptions {
  std::optional<uint64_t> max_tokens;
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<std::map<std::string, std::string>> custom_headers;  // in name order
};

// One call.
struct ModelCallRequest {
  std::optional<uint64_t> max_tokens;  // replaces the backend's for this call
  std::optional<double> temperature;   // replaces the backend's for this call
  std::string prompt;                  // the single user message
  uint32_t attempt = 0;                // index within the caller's fallback sequence
  // What is left of the caller's time for this call: connect and read are both cut to it, so
  // a call never outlasts the run that makes it. None: the full kModelCallTimeout.
  std::optional<std::chrono::milliseconds> time_limit;
};

struct ModelCallOutcome {
  enum class Kind : uint8_t { Text, Failure, NoText, EmptyReply, Truncated };
  Kind kind = Kind::Failure;
  std::string text;     // Text: the reply; Failure, NoText: the message
  uint64_t limit = 0;   // Truncated: the token limit in effect
  ProviderAnswer answer;  // Failure: the provider's error answer, when one came

  static ModelCallOutcome text_of(std::string t) { return {Kind::Text, std::move(t), 0, {}}; }
  static ModelCallOutcome failure(std::string m) { return {Kind::Failure, std::move(m), 0, {}}; }
  // A failure the provider answered with an error status.
  static ModelCallOutcome answered_failure(std::string m, ProviderAnswer a) {
    return {Kind::Failure, std::move(m), 0, std::move(a)};
  }
  static ModelCallOutcome no_text(std::string m) { return {Kind::NoText, std::move(m), 0, {}}; }
  static ModelCallOutcome empty_reply() { return {Kind::EmptyReply, {}, 0, {}}; }
  static ModelCallOutcome truncated(uint64_t l) { return {Kind::Truncated, {}, l, {}}; }
  bool operator==(const ModelCallOutcome&) const = default;
};

// The error of an outcome that is not Text: Failure is Provider (with its answer), NoText Parse,
// EmptyReply Empty, Truncated Truncated with its limit. A Text outcome gives Empty when its text
// is blank.
ModelCallError model_call_error_of(const ModelCallOutcome& outcome);

// State of the OpenAI chat and Anthropic messages backends.
struct OwnerKeyBackend {
  CallOptions options;
  std::string endpoint;  // full request URL
  std::string key;       // trimmed; never logged
  std::string model;
};

struct HostedRouteEntry {
  std::string provider;
  std::string model;
};

struct HostedRouteBackend {
  std::vector<HostedRouteEntry> entries;  // never empty when built by this program
  std::string base_url;
  std::string token;  // never logged
};

// A model-call backend: one operation, call(request) -> outcome. Holds no mutable state.
using ModelBackend = std::function<ModelCallOutcome(const ModelCallRequest&)>;
using BackendList = std::vector<ModelBackend>;

// ---------------------------------------------------------------- calls

// Every call's requests go through the context's HTTP sender (tests point a provider's https
// address at a loopback fake there).
ModelCallOutcome openai_chat_call(const platform::Context& context, const OwnerKeyBackend& backend,
                                  const ModelCallRequest& request);
ModelCallOutcome anthropic_messages_call(const platform::Context& context,
                                         const OwnerKeyBackend& backend,
                                         const ModelCallRequest& request);
ModelCallOutcome hosted_route_call(const platform::Context& context,
                                   const HostedRouteBackend& backend,
                                   const ModelCallRequest& request);
// The backend at min(attempt, size - 1); an empty list is a Failure.
ModelCallOutcome backend_list_call(const BackendList& backends, const ModelCallRequest& request);

// The options with max_tokens and temperature replaced where the request has them.
CallOptions call_options_with_overrides(const CallOptions& options, const ModelCallRequest& request);

// KIBO_ANTHROPIC_MAX_TOKENS (read from the context at each call) as a positive whole number,
// else 8192 (with a warning when set but unusable).
uint64_t anthropic_max_tokens(const platform::Context& context);

// Whole milliseconds, saturating.
uint64_t duration_ms(std::chrono::nanoseconds d);

}  // namespace kibo::core
