// How one model call failed and the class of that failure. Shared by the model host, which
// records fallbacks by class, and the completion probe, which reports the class to the owner.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kibo::core {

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

  static ModelCallError provider(std::string m) { return {Kind::Provider, std::move(m), 0}; }
  static ModelCallError parse(std::string m) { return {Kind::Parse, std::move(m), 0}; }
  static ModelCallError empty() { return {Kind::Empty, {}, 0}; }
  static ModelCallError truncated(uint64_t l) { return {Kind::Truncated, {}, l}; }
  static ModelCallError budget(std::string_view name) {
    return {Kind::Budget, std::string(name), 0};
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

// Provider messages by the words they contain (auth before 404, so "Author not found (404)"
// is auth); Parse and Empty are parse, Truncated truncated, Budget budget.
FailureClass classify_model_failure(const ModelCallError& error);

}  // namespace kibo::core
