/*
 * Sends one form POST to a token endpoint, turns the JSON of the answer into a token, and works
 * out how long that token may be used. The three functions share no state and do not call each
 * other: a caller hands the text from request_token to read_token_answer, and the expires_in found
 * there to access_token_lifetime. Nothing is retried here.
 */
#include "runner/couriers/oauth_token.h"

#include <algorithm>
#include <limits>

#include "base/json.h"
#include "runner/couriers/google_drive.h"

namespace kibo::runner {

Result<std::string, TokenFailure> request_token(const platform::Context& context,
                                                const TokenRequest& request) {
  platform::HttpRequest req;
  req.method = platform::HttpMethod::Post;
  req.url = request.url;
  req.ca_file = request.ca_file;
  req.headers.set("Content-Type", "application/x-www-form-urlencoded");
  req.body = form_encode(request.fields);
  req.timeout = request.timeout;
  req.connect_timeout = request.connect_timeout;
  req.stall_timeout = request.stall_timeout;
  // A followed redirect could carry the form's credentials to another address; a 3xx answer ends
  // up as Refused instead.
  req.follow_redirects = false;
  // One byte past the limit tells an answer at the limit from a longer one; a refusal's body
  // is kept cut, for its error member.
  req.max_response_bytes = kTokenAnswerLimit + 1;
  req.oversized_body = platform::OversizedBody::Cut;
  platform::HttpOutcome outcome = context.http->send(req);
  if (!outcome.ok()) return err(TokenFailure{TokenFailure::Kind::Transport, std::move(outcome)});
  if (outcome->status < 200 || outcome->status > 299) {
    if (outcome->body.size() > kTokenAnswerLimit) outcome->body.resize(kTokenAnswerLimit);
    return err(TokenFailure{TokenFailure::Kind::Refused, std::move(outcome)});
  }
  if (outcome->body_cut || outcome->body.size() > kTokenAnswerLimit) {
    platform::HttpFailure too_large;
    too_large.kind = platform::HttpFailureKind::BodyTooLarge;
    // The server has answered, so the request must not be reported as unsent: a one-time code in
    // it may already be used up.
    too_large.send_state = platform::SendState::MaybeSent;
    too_large.message = "token answer larger than " + std::to_string(kTokenAnswerLimit) + " bytes";
    return err(TokenFailure{TokenFailure::Kind::TooLarge, platform::HttpOutcome(err(std::move(too_large)))});
  }
  return std::move(outcome->body);
}

Result<TokenAnswer, TokenAnswerError> read_token_answer(std::string_view text) {
  using Kind = TokenAnswerError::Kind;
  auto parsed = json::parse(text);
  if (!parsed) return err(TokenAnswerError{Kind::NotJson, parsed.error().message});
  if (!parsed->is_object()) return err(TokenAnswerError{Kind::Malformed, "not an object"});
  TokenAnswer answer;
  const std::string* access = parsed->find_string("access_token");
  if (access == nullptr) return err(TokenAnswerError{Kind::MissingAccessToken, "missing access_token"});
  answer.access_token = *access;
  if (const std::string* refresh = parsed->find_string("refresh_token"); refresh && !refresh->empty()) {
    answer.refresh_token = *refresh;
  }
  // A whole number from 2^63 up that still fits 64 unsigned bits becomes the largest signed value,
  // which access_token_lifetime then holds to its cap.
  if (const json::Value* expires = parsed->find("expires_in"); expires != nullptr) {
    if (const std::optional<int64_t> seconds = expires->get_i64()) {
      answer.expires_in = *seconds;
    } else if (expires->get_u64()) {
      answer.expires_in = std::numeric_limits<int64_t>::max();  // beyond any bound anyway
    }
  }
  if (const std::string* scope = parsed->find_string("scope")) answer.scope = *scope;
  if (const std::string* id_token = parsed->find_string("id_token")) answer.id_token = *id_token;
  return answer;
}

std::chrono::seconds access_token_lifetime(std::optional<int64_t> expires_in) {
  constexpr int64_t kMarginSeconds = 60;
  constexpr int64_t kShortestSeconds = 30;
  // An absent or negative value is taken as an hour, which gives 3540 seconds.
  if (!expires_in || *expires_in < 0) return std::chrono::seconds(3600 - kMarginSeconds);
  // Testing before subtracting keeps the result from going below zero. 3600 gives 3540, while 45
  // gives 0 and is then raised to 30.
  const int64_t left = *expires_in > kMarginSeconds ? *expires_in - kMarginSeconds : 0;
  return std::chrono::seconds(
      std::min<int64_t>(std::max(left, kShortestSeconds), kLongestTokenLifetimeSeconds));
}

}  // namespace kibo::runner
