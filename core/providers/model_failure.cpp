/*
 * Sorts a failed model call into one of a fixed set of classes and gives each class its text name.
 * A reply's status and body pass through provider_answer_of, which keeps the status and the two
 * short names of a structured error; that answer travels inside a ModelCallError to
 * classify_model_failure. There the kind of failure decides first, then the HTTP status, then the
 * error's names. No state is held, and input that cannot be read becomes empty fields instead of
 * an error.
 */
#include "core/providers/model_failure.h"

#include <optional>

#include "base/json.h"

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
  // Reached only by a value outside the enumerators, such as one cast from a number. With no
  // default label in the switch, a compiler can warn when a new class has no name.
  return "transport";
}

namespace {

// A structured error's type or code longer than this is no name of the protocol's.
constexpr size_t kErrorNameMaxBytes = 64;

std::string error_name(const json::Value& error, std::string_view member) {
  const std::string* name = error.find_string(member);
  // A name of 64 bytes passes; one of 65 is dropped whole and looks to the caller like a missing
  // member.
  if (name == nullptr || name->size() > kErrorNameMaxBytes) return {};
  return *name;
}

// The class a structured error's type or code names (OpenAI's and Anthropic's documented
// names), or none.
std::optional<FailureClass> class_of_error_name(std::string_view name) {
  struct Named {
    std::string_view name;
    FailureClass failure_class;
  };
  static constexpr Named kNamed[] = {
      {"authentication_error", FailureClass::Auth},
      {"permission_error", FailureClass::Auth},
      {"invalid_api_key", FailureClass::Auth},
      {"not_found_error", FailureClass::ModelNotFound},
      {"model_not_found", FailureClass::ModelNotFound},
      {"rate_limit_error", FailureClass::RateLimit},
      {"rate_limit_exceeded", FailureClass::RateLimit},
      {"insufficient_quota", FailureClass::RateLimit},
  };
  for (const Named& n : kNamed) {
    if (n.name == name) return n.failure_class;
  }
  return std::nullopt;
}

}  // namespace

ProviderAnswer provider_answer_of(int status, std::string_view body) {
  ProviderAnswer answer;
  // A status outside 1 to 999 becomes 0, so the cast cannot wrap: 65937 would otherwise turn into
  // 401.
  answer.status = status > 0 && status <= 999 ? static_cast<uint16_t>(status) : 0;
  auto parsed = json::parse(body);
  // An HTML or empty body still returns the status, which is often enough to classify the failure.
  if (!parsed || !parsed->is_object()) return answer;
  const json::Value* error = parsed->find("error");
  if (error == nullptr || !error->is_object()) return answer;
  answer.error_type = error_name(*error, "type");
  answer.error_code = error_name(*error, "code");
  return answer;
}

FailureClass classify_model_failure(const ModelCallError& error) {
  using Kind = ModelCallError::Kind;
  switch (error.kind) {
    case Kind::Parse:
    case Kind::Empty: return FailureClass::Parse;
    case Kind::Truncated: return FailureClass::Truncated;
    case Kind::Budget: return FailureClass::Budget;
    case Kind::Provider: break;
  }
  // The status outranks the names in the body: a 429 with code `invalid_api_key` is RateLimit. A
  // 500 with that code decides nothing here and becomes Auth below.
  switch (error.answer.status) {
    case 401:
    case 403: return FailureClass::Auth;
    case 404: return FailureClass::ModelNotFound;
    case 429: return FailureClass::RateLimit;
    case 400:
    case 422: return FailureClass::RequestRejected;
    default: break;
  }
  if (auto named = class_of_error_name(error.answer.error_code)) return *named;
  if (auto named = class_of_error_name(error.answer.error_type)) return *named;
  return FailureClass::Transport;
}

}  // namespace kibo::core
