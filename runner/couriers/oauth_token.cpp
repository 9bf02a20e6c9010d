#include "runner/couriers/oauth_token.h"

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
    too_large.send_state = platform::SendState::MaybeSent;
    too_large.message = "token answer larger than " + std::to_string(kTokenAnswerLimit) + " bytes";
    return err(TokenFailure{TokenFailure::Kind::TooLarge, platform::HttpOutcome(err(std::move(too_large)))});
  }
  return std::move(outcome->body);
}

}  // namespace kibo::runner
