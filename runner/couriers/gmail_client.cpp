#include "runner/couriers/gmail_client.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "base/base64.h"
#include "base/ident.h"
#include "base/log.h"
#include "base/url.h"
#include "base/utf8.h"
#include "platform/http_client.h"
#include "runner/couriers/imap_client.h"
#include "runner/couriers/mail_tls.h"
#include "runner/couriers/oauth_token.h"

namespace kibo::runner {
namespace {

constexpr std::chrono::milliseconds kGmailTimeout{30'000};
constexpr platform::RetryPolicy kGmailRetry{std::chrono::milliseconds(500), std::chrono::milliseconds(30'000), 3};

// A final outcome as the caller's value: the body as JSON, or the client's description.
Result<json::Value> read_outcome(std::string_view label, const platform::HttpOutcome& outcome) {
  if (!outcome.ok() || outcome->status < 200 || outcome->status > 299) {
    std::string text = std::string(label) + " failed: " + platform::http_outcome_text(outcome);
    if (outcome.ok() && !outcome->body.empty()) text += ": " + platform::error_body_excerpt(outcome->body);
    return err(text);
  }
  auto parsed = json::parse(outcome->body);
  if (!parsed) return err(std::string(label) + " failed: unreadable JSON answer: " + parsed.error().message);
  return std::move(*parsed);
}

platform::HttpOutcome gmail_send(const platform::Context& context, const std::string& token,
                                 platform::HttpMethod method, std::string_view url, const json::Value* body,
                                 std::size_t max_bytes, const platform::RetrySleeper& sleep) {
  const char* label = method == platform::HttpMethod::Get ? "gmail GET" : "gmail POST";
  const auto ca_file = mail_test_ca_file(context);
  return platform::send_with_retry(
      *context.clock, label, kGmailRetry,
      method == platform::HttpMethod::Get ? platform::Idempotency::Idempotent : platform::Idempotency::NonIdempotent,
      [&] {
        platform::HttpRequest request;
        request.method = method;
        request.url = std::string(url);
        request.timeout = kGmailTimeout;
        request.ca_file = ca_file;
        request.max_response_bytes = max_bytes;
        request.headers.set("Authorization", "Bearer " + token);
        if (body != nullptr) {
          request.headers.set("Content-Type", "application/json");
          request.body = json::write(*body);
        }
        return context.http->send(request);
      },
      sleep);
}

Result<json::Value> gmail_call(const platform::Context& context, GmailAuth& auth, platform::HttpMethod method,
                               std::string_view url, const json::Value* body, const platform::RetrySleeper& sleep) {
  // One token for every attempt of this call.
  auto token = auth.access_token(*context.clock);
  if (!token) return err(token.error());
  const char* label = method == platform::HttpMethod::Get ? "gmail GET" : "gmail POST";
  return read_outcome(label, gmail_send(context, *token, method, url, body,
                                        platform::kDefaultResponseBodyLimit, sleep));
}

}  // namespace

GmailEndpoints gmail_endpoints(const platform::Context& context) {
  GmailEndpoints e{KIBO_GMAIL_BASE_URL, KIBO_GMAIL_TOKEN_URL};
  if (auto b = context.endpoint_variable("KIBO_MCP_TEST_GMAIL_BASE")) e.base = *b;
  if (auto t = context.endpoint_variable("KIBO_MCP_TEST_GMAIL_TOKEN_URL")) e.token_url = *t;
  return e;
}

std::string gmail_list_url(std::string_view base, std::string_view query) {
  return std::string(base) + "/messages?q=" + url::percent_encode(query, ":");
}

Result<GmailTokenResponse> read_gmail_token_response(std::string_view text) {
  auto answer = read_token_answer(text);
  if (!answer) return err("invalid token response: " + answer.error().detail);
  // An empty token would only be refused by every call after it, as Drive refuses it here.
  if (answer->access_token.empty())
    return err(std::string("invalid token response: empty access_token"));
  return GmailTokenResponse{std::move(answer->access_token), std::move(answer->refresh_token),
                            answer->expires_in};
}

Result<GmailTokenResponse> exchange_gmail_refresh_token(const platform::Context& context,
                                                        std::string_view token_url, const FormFields& fields) {
  TokenRequest request;
  request.url = std::string(token_url);
  request.ca_file = mail_test_ca_file(context);
  request.fields = fields;
  request.timeout = kGmailTimeout;
  auto answered = request_token(context, request);
  if (!answered) {
    const platform::HttpOutcome& outcome = answered.error().outcome;
    std::string text = "token refresh failed: " + platform::http_outcome_text(outcome);
    if (outcome.ok() && !outcome->body.empty()) text += ": " + platform::error_body_excerpt(outcome->body);
    return err(text);
  }
  return read_gmail_token_response(*answered);
}

GmailAuth GmailAuth::fixed(std::string access_token) {
  GmailAuth a;
  a.fixed_token_ = std::move(access_token);
  return a;
}

GmailAuth GmailAuth::refreshing(std::string client_id, std::string client_secret, std::string refresh_token,
                                Exchanger exchanger) {
  GmailAuth a;
  a.refresh_mode_ = true;
  a.client_id_ = std::move(client_id);
  a.client_secret_ = std::move(client_secret);
  a.refresh_token_ = std::move(refresh_token);
  a.exchanger_ = std::move(exchanger);
  return a;
}

Result<std::string> GmailAuth::access_token(const time::Clock& clock) {
  if (!refresh_mode_) return fixed_token_;
  if (in_use_) std::abort();  // a nested use: a programming error
  in_use_ = true;
  struct Release {
    bool& flag;
    ~Release() { flag = false; }
  } release{in_use_};
  const auto now = clock.now();
  if (!cached_.empty() && time::Timestamp{now.seconds + 60, now.nanos} < expiry_) return cached_;
  auto answer = exchanger_({{"client_id", client_id_},
                            {"client_secret", client_secret_},
                            {"refresh_token", refresh_token_},
                            {"grant_type", "refresh_token"}});
  if (!answer) return err(answer.error());
  // Absent (or not a whole number): an hour; not positive: due again at once; and never so
  // long that the expiry instant could overflow.
  const std::int64_t lifetime =
      answer->expires_in
          ? std::clamp<std::int64_t>(*answer->expires_in, 0, kLongestTokenLifetimeSeconds)
          : 3600;
  cached_ = answer->access_token;
  expiry_ = time::Timestamp{now.seconds + lifetime, now.nanos};
  return cached_;
}

Result<GmailAuth> gmail_auth_from_environment(const platform::Context& context) {
  if (auto refresh = context.text_variable("KIBO_GMAIL_REFRESH_TOKEN")) {
    auto id = context.text_variable("GOOGLE_CLIENT_ID");
    if (!id) return err("set GOOGLE_CLIENT_ID to use Gmail OAuth refresh");
    auto secret = context.text_variable("GOOGLE_CLIENT_SECRET");
    if (!secret) return err("set GOOGLE_CLIENT_SECRET to use Gmail OAuth refresh");
    const std::string token_url = gmail_endpoints(context).token_url;
    return GmailAuth::refreshing(*id, *secret, *refresh, [context, token_url](const FormFields& fields) {
      return exchange_gmail_refresh_token(context, token_url, fields);
    });
  }
  if (auto token = context.text_variable("KIBO_GMAIL_TOKEN")) return GmailAuth::fixed(*token);
  return err(
      "set KIBO_GMAIL_REFRESH_TOKEN (+ GOOGLE_CLIENT_ID/GOOGLE_CLIENT_SECRET) for auto-refresh, or "
      "KIBO_GMAIL_TOKEN for a fixed access token");
}

Result<json::Value> gmail_get(const platform::Context& context, GmailAuth& auth, std::string_view url,
                              const platform::RetrySleeper& sleep) {
  return gmail_call(context, auth, platform::HttpMethod::Get, url, nullptr, sleep);
}

Result<json::Value, GmailGetFailure> gmail_get_bounded(const platform::Context& context, GmailAuth& auth,
                                                       std::string_view url, std::size_t max_bytes,
                                                       const platform::RetrySleeper& sleep) {
  auto token = auth.access_token(*context.clock);
  if (!token) return Err(GmailGetFailure{false, token.error()});
  const auto outcome = gmail_send(context, *token, platform::HttpMethod::Get, url, nullptr, max_bytes, sleep);
  const bool too_large = !outcome.ok() && outcome.error().kind == platform::HttpFailureKind::BodyTooLarge;
  auto read = read_outcome("gmail GET", outcome);
  if (!read) return Err(GmailGetFailure{too_large, read.error()});
  return std::move(*read);
}

Result<json::Value> gmail_post(const platform::Context& context, GmailAuth& auth, std::string_view url,
                               const json::Value& body, const platform::RetrySleeper& sleep) {
  return gmail_call(context, auth, platform::HttpMethod::Post, url, &body, sleep);
}

Status mark_gmail_read(const platform::Context& context, GmailAuth& auth, std::string_view base,
                       std::string_view message_id, const platform::RetrySleeper& sleep) {
  const json::Value body(json::Object{{"removeLabelIds", json::Value(json::Array{json::Value("UNREAD")})}});
  auto r = gmail_post(context, auth, std::string(base) + "/messages/" + url::percent_encode(message_id) + "/modify", body,
                      sleep);
  if (!r) return err(r.error());
  return {};
}

std::optional<std::string> decode_gmail_body_data(std::string_view data) {
  const auto b = data.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) data = {};
  else data = data.substr(b, data.find_last_not_of(" \t\r\n") - b + 1);
  auto bytes = base64::decode_url(data);
  if (!bytes) {
    std::string standard(data);
    for (char& c : standard) {
      if (c == '-') c = '+';
      if (c == '_') c = '/';
    }
    bytes = base64::decode(standard);
    if (!bytes) return std::nullopt;
  }
  std::string text(bytes->begin(), bytes->end());
  if (!utf8::is_valid(text)) return std::nullopt;
  return text;
}

namespace {

const std::string* gmail_body_data(const json::Value& part) {
  const auto* body = part.find("body");
  const auto* data = body != nullptr ? body->find("data") : nullptr;
  return data != nullptr ? data->get_string() : nullptr;
}

bool is_plain_text(const json::Value& part) {
  const auto* mime = part.find("mimeType");
  return mime != nullptr && mime->get_string() != nullptr && *mime->get_string() == "text/plain";
}

// The first text/plain part with readable data, depth first.
std::optional<std::string> plain_text_part(const json::Value& part) {
  if (is_plain_text(part)) {
    if (const auto* data = gmail_body_data(part)) {
      if (auto text = decode_gmail_body_data(*data)) return text;
    }
  }
  if (const auto* parts = part.find("parts"); parts != nullptr && parts->is_array()) {
    for (const auto& sub : parts->as_array()) {
      if (auto text = plain_text_part(sub)) return text;
    }
  }
  return std::nullopt;
}

// Without a plain part: the first part with data, whatever its type.
std::optional<std::string> any_text_part(const json::Value& part) {
  if (is_plain_text(part)) {
    if (const auto* data = gmail_body_data(part)) return decode_gmail_body_data(*data);
  }
  if (const auto* parts = part.find("parts"); parts != nullptr && parts->is_array()) {
    for (const auto& sub : parts->as_array()) {
      if (auto text = any_text_part(sub)) return text;
    }
    return std::nullopt;
  }
  if (const auto* data = gmail_body_data(part)) return decode_gmail_body_data(*data);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> gmail_message_text(const json::Value& part) {
  // A plain part wins wherever it sits: an alternative mail often puts its HTML part first.
  if (auto text = plain_text_part(part)) return text;
  return any_text_part(part);
}

Status consume_gmail_mission(const platform::Context& context, GmailAuth& auth, std::string_view base,
                             std::string_view mission_id, std::string_view source_key, std::string_view error,
                             const platform::RetrySleeper& sleep) {
  log::warn("mail_courier", "mail courier: consuming mission " + ident::strip_control_chars(mission_id) +
                                " after persist failure: " + std::string(error));
  return mark_gmail_read(context, auth, base, split_mail_source_key(source_key).first, sleep);
}

}  // namespace kibo::runner
