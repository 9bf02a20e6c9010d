// The program's one blocking HTTP client (libcurl underneath): one request, one bounded
// response, per-call time limits, and failures below HTTP kept apart from HTTP answers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/environment.h"
#include "base/result.h"
#include "platform/http.h"

namespace kibo::platform {

// Sends one request on a fresh connection and blocks until the response is complete, the
// time limit runs out or the call fails. Safe to call from any thread. A loopback peer never
// goes through a proxy, nor do the hosts of `no_proxy` (the environment's no_proxy list).
HttpOutcome send_http_request(const HttpRequest& request, std::string_view no_proxy = {});

// The program's sender: send_http_request, with the no_proxy list (else NO_PROXY) that the
// environment gives at each call.
class CurlHttpSender final : public HttpSender {
 public:
  explicit CurlHttpSender(EnvironmentLookup env);
  HttpOutcome send(const HttpRequest& request) override;

 private:
  EnvironmentLookup env_;
};

// The outcome in a few words for logs and messages: "HTTP status 503" for a response,
// the failure's message otherwise.
std::string http_outcome_text(const HttpOutcome& outcome);

// The longest error-body excerpt put in a message.
inline constexpr size_t kErrorBodyExcerptBytes = 300;

// An error body made fit for a message: invalid UTF-8 repaired, each occurrence of a given
// secret replaced by "[redacted]", white space trimmed, then cut to at most `max_bytes` without
// splitting a character.
std::string error_body_excerpt(std::string_view body, size_t max_bytes = kErrorBodyExcerptBytes,
                               std::span<const std::string_view> secrets = {});

}  // namespace kibo::platform
