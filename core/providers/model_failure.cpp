#include "core/providers/model_failure.h"

#include "base/utf8.h"

namespace kibo::core {

std::string_view failure_class_name(FailureClass failure_class) {
  switch (failure_class) {
    case FailureClass::Auth: return "auth";
    case FailureClass::ModelNotFound: return "model_not_found";
    case FailureClass::RequestRejected: return "request_rejected";
    case FailureClass::Transport: return "transport";
    case FailureClass::Truncated: return "truncated";
    case FailureClass::Parse: return "parse";
    case FailureClass::Budget: return "budget";
    case FailureClass::Timeout: return "timeout";
    case FailureClass::Unconfigured: return "unconfigured";
    case FailureClass::ProviderRefusal: return "provider_refusal";
    case FailureClass::Interrupted: return "interrupted";
    case FailureClass::ToolRefusal: return "tool_refusal";
    case FailureClass::ToolError: return "tool_error";
    case FailureClass::Cancelled: return "cancelled";
    case FailureClass::RateLimit: return "rate_limit";
  }
  return "transport";
}

namespace {

bool has(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

}  // namespace

FailureClass classify_model_failure(const ModelCallError& error) {
  using Kind = ModelCallError::Kind;
  switch (error.kind) {
    case Kind::Parse:
    case Kind::Empty: return FailureClass::Parse;
    case Kind::Truncated: return FailureClass::Truncated;
    case Kind::Budget: return FailureClass::Budget;
    case Kind::Provider: break;
  }
  const std::string m = utf8::ascii_lower(error.message);
  if (has(m, "401") || has(m, "403") || has(m, "auth") || has(m, "unauthorized")) {
    return FailureClass::Auth;
  }
  if (has(m, "404") || has(m, "does not exist") || has(m, "model_not_found")) {
    return FailureClass::ModelNotFound;
  }
  if (has(m, "429") || has(m, "rate_limit") || has(m, "rate limit") ||
      has(m, "too many requests") || has(m, "quota exceeded")) {
    return FailureClass::RateLimit;
  }
  if (has(m, "status 400") || has(m, "status 422") || has(m, "status code 400") ||
      has(m, "status code 422")) {
    return FailureClass::RequestRejected;
  }
  return FailureClass::Transport;
}

}  // namespace kibo::core
