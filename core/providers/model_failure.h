// How one model call failed and the class of that failure. Shared by the model host, which
// records fallbacks by class, and the completion probe, which reports the class to the owner.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kibo::core {

// What a provider's answer says of a failed call, as its protocol says it: the HTTP status
// (0 when no answer came) and the type and code of a structured error body
// ({"error": {"type": ..., "code": ...}}, OpenAI's and Anthropic's shape), empty where the body
// has none. The words of the body's message never count.
struct ProviderAnswer {
  uint16_t status = 0;
  std::string error_type;
  std::string error_code;
  bool operator==(const ProviderAnswer&) const = default;
};

// The answer of a reply with this status and body: `error.type` and `error.code` when the body
// is a JSON object holding them as short texts.
ProviderAnswer provider_answer_of(int status, std::string_view body);

struct ModelCallError {
  enum class Kind : uint8_t {
    Provider,   // transport failure or the provider's error status or message
    Parse,      // the reply was not readable
    Empty,      // the reply was blank
    Truncated,  // the reply ran into the output-token limit
    Budget,     // a budget of the run was exhausted
  };
  Kind kind = Kind::Provider;
  std::string message;  // Provider, Parse: the message; Budget: the budget's name
  uint64_t limit = 0;   // Truncated: the output-token limit the call ran into
  ProviderAnswer answer;  // Provider: what the provider answered, when it answered

  static ModelCallError provider(std::string m, ProviderAnswer a = {}) {
    return {Kind::Provider, std::move(m), 0, std::move(a)};
  }
  static ModelCallError parse(std::string m) { return {Kind::Parse, std::move(m), 0, {}}; }
  static ModelCallError empty() { return {Kind::Empty, {}, 0, {}}; }
  static ModelCallError truncated(uint64_t l) { return {Kind::Truncated, {}, l, {}}; }
  static ModelCallError budget(std::string_view name) {
    return {Kind::Budget, std::string(name), 0, {}};
  }
  bool operator==(const ModelCallError&) const = default;
};

enum class FailureClass : uint8_t {
  Auth = 0,
  ModelNotFound = 1,
  RequestRejected = 2,
  Transport = 3,
  Truncated = 4,
  Parse = 5,
  Budget = 6,
  Timeout = 7,
  Unconfigured = 8,
  ProviderRefusal = 9,
  Interrupted = 10,
  ToolRefusal = 11,
  ToolError = 12,
  Cancelled = 13,
  RateLimit = 14,
};

// "auth", "model_not_found", ..., "rate_limit"
std::string_view failure_class_name(FailureClass failure_class);

// Provider failures by the provider's answer: 401 and 403 are auth, 404 model_not_found, 429
// rate_limit, 400 and 422 request_rejected; under any other status (or none) the structured
// error's code, then its type, where it names one of these classes; else transport. Parse and
// Empty are parse, Truncated truncated, Budget budget.
FailureClass classify_model_failure(const ModelCallError& error);

}  // namespace kibo::core
