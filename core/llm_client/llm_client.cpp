/*
 * Turns a prompt into an HTTP POST for one of three model APIs and sorts the reply into a
 * ModelCallOutcome. Each call function merges its settings, builds a JSON body, sends it through
 * the context's HTTP sender, then tests in order for transport failure, error status, undecodable
 * JSON, truncation and text. That order matters: a cut-off reply often carries text too, so
 * truncation is tested first. backend_list_call picks a backend by attempt number, and
 * model_call_error_of turns an unsuccessful outcome into the error callers see. Nothing here keeps
 * state between calls.
 */
#include "core/llm_client/llm_client.h"

#include <algorithm>
#include <limits>

#include "base/json.h"
#include "base/json_record_writer.h"
#include "base/log.h"
#include "base/number.h"
#include "base/utf8.h"
#include "core/providers/request_headers.h"

namespace kibo::core {

namespace {

// Used when the call, the backend and the environment variable all give no usable limit. The
// warning in anthropic_max_tokens spells this number out, so change both together.
constexpr uint64_t kDefaultAnthropicMaxTokens = 8192;
// The limit a truncated reply is taken to have run into when the call named none (the model
// host's own default reservation).
constexpr uint64_t kDefaultOutputTokens = 8192;

// Null and non-string values give false, so the result of a find can be passed in unchecked.
bool is_text(const json::Value* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->as_string() == text;
}

json::Value number_value(double d) { return json::Value(d); }

// A JSON POST of one model call; its whole-call and connect limits are cut to the call's
// time limit when it has one (at least 1 ms: curl reads 0 as no limit).
platform::HttpRequest json_post(const std::string& url, std::string body,
                      std::optional<std::chrono::milliseconds> time_limit) {
  platform::HttpRequest request;
  request.method = platform::HttpMethod::Post;
  request.url = url;
  request.body = std::move(body);
  std::chrono::milliseconds whole = kModelCallTimeout;
  // The inner min keeps a caller from extending the call and the outer max keeps a spent budget
  // from becoming 0. A limit of 10 minutes gives 300 s, 5 s gives 5 s, and 0 or a negative value
  // gives 1 ms.
  if (time_limit) whole = std::max(std::chrono::milliseconds(1), std::min(whole, *time_limit));
  request.timeout = whole;
  // With 5 s left the connect limit is 5 s as well; with no time limit it stays at 30 s.
  request.connect_timeout =
      std::min<std::chrono::milliseconds>(kModelConnectTimeout, whole);
  request.max_response_bytes = kModelReplyLimit;
  return request;
}

void apply_custom_headers(platform::HttpRequest& request, const CallOptions& options) {
  if (!options.custom_headers) return;
  for (const auto& [name, value] : *options.custom_headers) request.headers.set(name, value);
}

// Sorting the keys makes the body text independent of the order in which callers set the fields.
std::string write_sorted(json::Object body) {
  json::WriteOptions options;
  options.sort_keys = true;
  return json::write(json::Value(std::move(body)), options);
}

// The error body as it may appear in a message: trimmed, at most 300 bytes, the key redacted.
std::string quoted_error_body(const platform::HttpResponse& response, std::string_view key) {
  // The span passed below points into this local array, so it is good only during the call. An
  // empty key is passed as no secret at all, so the redaction is never asked to match an empty
  // string.
  const std::string_view secrets[] = {key};
  return platform::error_body_excerpt(response.body, platform::kErrorBodyExcerptBytes,
                            key.empty() ? std::span<const std::string_view>{}
                                        : std::span<const std::string_view>(secrets));
}

// A reply with an error status: the message quotes the status and the redacted body, and the
// answer carries what the protocol says of the failure, by which it is classed.
ModelCallOutcome status_failure(std::string_view prefix, const platform::HttpResponse& response,
                                std::string_view key) {
  // Only the message gets the shortened, redacted body; provider_answer_of reads the full one.
  // Prefixes end in ": ", giving for example "anthropic request failed: status 429: ...".
  const std::string body = quoted_error_body(response, key);
  std::string text = std::string(prefix) + "status " + std::to_string(response.status);
  if (!body.empty()) text += ": " + body;
  return ModelCallOutcome::answered_failure(std::move(text),
                                            provider_answer_of(response.status, response.body));
}

}  // namespace

CallOptions call_options_with_overrides(const CallOptions& options, const ModelCallRequest& request) {
  CallOptions out = options;
  // The test is for presence, not value, so a requested temperature of 0.0 still replaces the
  // backend's 0.7. top_p and the custom headers always stay the backend's, since a request has no
  // fields for them.
  if (request.max_tokens) out.max_tokens = request.max_tokens;
  if (request.temperature) out.temperature = request.temperature;
  return out;
}

uint64_t anthropic_max_tokens(const platform::Context& context) {
  const std::optional<std::string> raw = context.text_variable("KIBO_ANTHROPIC_MAX_TOKENS");
  if (!raw) return kDefaultAnthropicMaxTokens;
  // Surrounding blanks are trimmed first, so " 4096 " gives 4096, while "0" and "abc" both take
  // the warning path.
  const Result<uint64_t> value = number::parse_unsigned(utf8::trim(*raw));
  if (!value || *value == 0) {
    log::warn(kModelAccessTarget, "KIBO_ANTHROPIC_MAX_TOKENS=" + *raw +
                                      " is not a positive integer; using 8192");
    return kDefaultAnthropicMaxTokens;
  }
  return *value;
}

uint64_t duration_ms(std::chrono::nanoseconds d) {
  // Tested before the cast, because a negative count would turn into a huge unsigned number. The
  // division rounds down: 1,999,999 ns gives 1.
  if (d.count() <= 0) return 0;
  return static_cast<uint64_t>(d.count()) / 1'000'000;
}

ModelCallOutcome openai_chat_call(const platform::Context& context, const OwnerKeyBackend& backend,
                                  const ModelCallRequest& request) {
  const CallOptions options = call_options_with_overrides(backend.options, request);
  // Both tries below go through this lambda, so they differ only in their body. Custom headers are
  // applied last, after the key and content type.
  auto send = [&](json::Object body) {
    platform::HttpRequest http =
        json_post(backend.endpoint, write_sorted(std::move(body)), request.time_limit);
    http.headers.set(provider_request_headers(ApiStyle::OpenAiChat, backend.key));
    http.headers.set("Content-Type", "application/json");
    apply_custom_headers(http, options);
    return context.http->send(http);
  };
  json::Array messages;
  messages.push_back(json::Object{{"role", "user"}, {"content", request.prompt}});

  json::Object first;
  first.set("model", backend.model);
  // Passed as a copy, because the second try may need the same messages again.
  first.set("messages", messages);
  if (options.max_tokens) first.set("max_completion_tokens", *options.max_tokens);
  // Sent even when nobody set it, as 0.0; the Anthropic call leaves an unset temperature out
  // instead.
  first.set("temperature", number_value(options.temperature.value_or(0.0)));
  if (options.top_p) first.set("top_p", number_value(*options.top_p));

  constexpr std::string_view kPrefix = "chat/completions request failed: ";
  platform::HttpOutcome outcome = send(std::move(first));
  if (!outcome) return ModelCallOutcome::failure(std::string(kPrefix) + outcome.error().message);

  if (outcome->status == 400) {
    // Lowercased once so that the searches here and the one for the token-limit name below ignore
    // case.
    const std::string lowered = utf8::ascii_lower(outcome->body);
    if (lowered.find("temperature") != std::string::npos ||
        lowered.find("top_p") != std::string::npos ||
        lowered.find("unsupported") != std::string::npos) {
      // Some models take neither sampling parameters nor the newer token-limit name.
      json::Object second;
      second.set("model", backend.model);
      second.set("messages", messages);
      if (options.max_tokens) {
        // The limit is renamed only if the error mentions the newer name. A 400 saying
        // "Unsupported parameter: 'max_completion_tokens'" leads to "max_tokens"; one about
        // temperature alone keeps the newer name.
        const bool old_name = lowered.find("max_completion_tokens") != std::string::npos;
        second.set(old_name ? "max_tokens" : "max_completion_tokens", *options.max_tokens);
      }
      // Overwrites the first outcome, so the checks below judge the second reply. There is no
      // third try: another 400 becomes a status failure.
      outcome = send(std::move(second));
      if (!outcome) return ModelCallOutcome::failure(std::string(kPrefix) + outcome.error().message);
    }
  }
  if (outcome->status >= 400) {
    return status_failure(kPrefix, *outcome, backend.key);
  }
  auto reply = json::parse(outcome->body);
  if (!reply) return ModelCallOutcome::failure("response decode failed: " + reply.error().to_string());
  const json::Value* choices = reply->find("choices");
  if (choices && choices->is_array() && !choices->as_array().empty()) {
    // A reply cut off at the token limit is not an answer, whatever text it carries.
    if (is_text(choices->as_array().front().find("finish_reason"), "length")) {
      // With no limit set, none was sent, and the reported 8192 is an assumption.
      return ModelCallOutcome::truncated(options.max_tokens.value_or(kDefaultOutputTokens));
    }
    const json::Value* message = choices->as_array().front().find("message");
    const json::Value* content = message ? message->find("content") : nullptr;
    // An empty string still counts as Text here, whereas a null or missing content falls through
    // to NoText.
    if (content && content->is_string()) return ModelCallOutcome::text_of(content->as_string());
  }
  return ModelCallOutcome::no_text("no choices[0].message.content in OpenAI response");
}

ModelCallOutcome anthropic_messages_call(const platform::Context& context,
                                         const OwnerKeyBackend& backend,
                                         const ModelCallRequest& request) {
  const CallOptions options = call_options_with_overrides(backend.options, request);
  // The environment is read only when neither the call nor the backend sets a limit. The value is
  // kept because a truncated outcome reports it.
  const uint64_t limit = options.max_tokens ? *options.max_tokens : anthropic_max_tokens(context);
  json::Array messages;
  messages.push_back(json::Object{{"role", "user"}, {"content", request.prompt}});
  json::Object body;
  body.set("model", backend.model);
  body.set("max_tokens", limit);
  body.set("messages", std::move(messages));
  if (options.temperature) body.set("temperature", number_value(*options.temperature));
  if (options.top_p) body.set("top_p", number_value(*options.top_p));

  platform::HttpRequest http =
        json_post(backend.endpoint, write_sorted(std::move(body)), request.time_limit);
  http.headers.set(provider_request_headers(ApiStyle::AnthropicMessages, backend.key));
  http.headers.set("Content-Type", "application/json");
  apply_custom_headers(http, options);

  constexpr std::string_view kPrefix = "anthropic request failed: ";
  const platform::HttpOutcome outcome = context.http->send(http);
  if (!outcome) return ModelCallOutcome::failure(std::string(kPrefix) + outcome.error().message);
  if (outcome->status >= 400) {
    return status_failure(kPrefix, *outcome, backend.key);
  }
  auto reply = json::parse(outcome->body);
  if (!reply) return ModelCallOutcome::failure("anthropic response decode: " + reply.error().to_string());
  const json::Value* stop = reply->find("stop_reason");
  if (stop && stop->is_string() && stop->as_string() == "max_tokens") {
    return ModelCallOutcome::truncated(limit);
  }
  if (const json::Value* content = reply->find("content"); content && content->is_array()) {
    // Blocks without a string "text" are skipped, and the first one that has it is the whole
    // answer.
    for (const json::Value& block : content->as_array()) {
      const json::Value* text = block.find("text");
      if (text && text->is_string()) return ModelCallOutcome::text_of(text->as_string());
    }
  }
  return ModelCallOutcome::no_text("no text content block in Anthropic response");
}

ModelCallOutcome hosted_route_call(const platform::Context& context,
                                   const HostedRouteBackend& backend,
                                   const ModelCallRequest& request) {
  // Must come before the index is computed: size() - 1 on an empty list would wrap around to a
  // huge number.
  if (backend.entries.empty()) return ModelCallOutcome::failure("sarnovel route: no route entries");
  // Attempts past the end stay on the last entry: with two entries, attempts 0, 1, 2 and 5 use
  // entries 0, 1, 1 and 1.
  const size_t index = std::min<size_t>(request.attempt, backend.entries.size() - 1);
  const HostedRouteEntry& entry = backend.entries[index];
  // Trailing slashes are removed from a copy, so the path appended below never follows a doubled
  // slash.
  std::string base = backend.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();

  json::Object body;
  // Unlike the other two calls, the limit and temperature come from the request alone, and their
  // keys are present even when unset.
  body.set("max_tokens", json::record::number_or_null(request.max_tokens));
  body.set("model", entry.model);
  body.set("prompt", request.prompt);
  body.set("provider", entry.provider);
  body.set("temperature",
           request.temperature ? number_value(*request.temperature) : json::Value());
  platform::HttpRequest http =
      json_post(base + "/v1/route", write_sorted(std::move(body)), request.time_limit);
  http.headers.set({key_header(bearer_auth_slot(), backend.token)});
  http.headers.set("Content-Type", "application/json");

  const platform::HttpOutcome outcome = context.http->send(http);
  if (!outcome) {
    return ModelCallOutcome::failure("sarnovel route: " + platform::http_outcome_text(outcome));
  }
  if (outcome->status >= 400) {
    return ModelCallOutcome::answered_failure(
        "sarnovel route: " + platform::http_outcome_text(outcome),
        provider_answer_of(outcome->status, outcome->body));
  }
  auto reply = json::parse(outcome->body);
  if (!reply) return ModelCallOutcome::failure("sarnovel decode: " + reply.error().to_string());
  // Accepts either API's way of reporting a reply cut off at the token limit.
  if (is_text(reply->find("finish_reason"), "length") ||
      is_text(reply->find("stop_reason"), "max_tokens")) {
    return ModelCallOutcome::truncated(request.max_tokens.value_or(kDefaultOutputTokens));
  }
  const json::Value* text = reply->find("text");
  if (text && text->is_string() && !utf8::is_blank(text->as_string())) {
    return ModelCallOutcome::text_of(text->as_string());
  }
  // Missing, non-string and blank text all end here, so they surface as an Empty error rather than
  // a Parse error.
  return ModelCallOutcome::empty_reply();
}

ModelCallOutcome backend_list_call(const BackendList& backends, const ModelCallRequest& request) {
  if (backends.empty()) return ModelCallOutcome::failure("no model backend is configured");
  const size_t index = std::min<size_t>(request.attempt, backends.size() - 1);
  // Calling an empty std::function would throw std::bad_function_call, so an unset slot is
  // reported as a failure instead.
  if (!backends[index]) return ModelCallOutcome::failure("no model backend is configured");
  return backends[index](request);
}

}  // namespace kibo::core

namespace kibo::core {

ModelCallError model_call_error_of(const ModelCallOutcome& outcome) {
  using Kind = ModelCallOutcome::Kind;
  // No default case, so a compiler that checks enum switches can point out a newly added Kind.
  // Text gives Empty without its content being looked at, so callers decide beforehand whether the
  // text is usable.
  switch (outcome.kind) {
    case Kind::Failure: return ModelCallError::provider(outcome.text, outcome.answer);
    case Kind::NoText: return ModelCallError::parse(outcome.text);
    case Kind::Truncated: return ModelCallError::truncated(outcome.limit);
    case Kind::EmptyReply:
    case Kind::Text: break;
  }
  return ModelCallError::empty();
}

}  // namespace kibo::core
