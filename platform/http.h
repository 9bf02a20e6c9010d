// The program's HTTP exchange as values (request, response, failure) and the sender interface
// that every request goes through. The program's context holds the sender: the libcurl client
// of http_client.h in the program, a recording or redirecting one in tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace kibo::platform {

enum class HttpMethod : uint8_t { Get, Post, Put, Delete };

// "GET", "POST", "PUT", "DELETE".
std::string_view http_method_name(HttpMethod method);

// One request header.
struct HeaderField {
  std::string name;
  std::string value;
  bool operator==(const HeaderField&) const = default;
};

// Header fields in the order they were added; names compare without regard to ASCII case.
class HttpHeaders {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Adds a field, keeping any earlier field of the same name.
  void add(std::string name, std::string value);
  // Replaces every field of that name with one field.
  void set(std::string name, std::string value);
  // Sets each field in turn (a provider's key and version headers).
  void set(const std::vector<HeaderField>& fields);
  // The value of the first field of that name, or nullptr.
  const std::string* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

// What happens to a response body longer than the request's limit.
enum class OversizedBody : uint8_t {
  Refuse,  // the call fails with HttpFailureKind::BodyTooLarge
  Cut,     // the response keeps the first bytes up to the limit and says it was cut
};

// The default response-body limit: far above any JSON answer this program reads.
inline constexpr size_t kDefaultResponseBodyLimit = 8 * 1024 * 1024;

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;  // http:// or https:// only
  HttpHeaders headers;
  // Sent with POST, PUT and DELETE; a GET with a body is refused. Without a Content-Type
  // header none is sent.
  std::string body;
  // Limit for the whole call, from connecting to the last body byte; zero: none (a call
  // bounded by `stall_timeout` instead).
  std::chrono::milliseconds timeout{30'000};
  // Limit for name resolution, TCP connect and TLS handshake (never above `timeout`).
  std::chrono::milliseconds connect_timeout{10'000};
  // Limit on a stall once connected: the call fails as timed out when no byte went either way
  // for this long (counted in whole seconds, rounded up); zero: none.
  std::chrono::milliseconds stall_timeout{0};
  size_t max_response_bytes = kDefaultResponseBodyLimit;
  OversizedBody oversized_body = OversizedBody::Refuse;
  // Redirects are answers like any other unless the caller asks to follow them (at most 5,
  // http and https only).
  bool follow_redirects = false;
  // A PEM file of trusted roots in place of the system bundle (tests with their own CA).
  std::optional<std::string> ca_file;
  // Only https, for the first request and every redirect.
  bool https_only = false;
  // When set, the body goes to it piece by piece, with the response's status, instead of into
  // HttpResponse::body (which stays empty); the limit and `oversized_body` count the bytes
  // handed over. Returning false stops the transfer and the call fails.
  std::function<bool(int status, std::string_view bytes)> body_sink;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // of the final response (interim 1xx responses are dropped)
  std::string body;
  bool body_cut = false;  // true only with OversizedBody::Cut when the body was longer
};

// Why a call produced no usable response.
enum class HttpFailureKind : uint8_t {
  InvalidRequest,    // refused before anything went out (bad URL, header with a line break)
  Resolve,           // the host name did not resolve
  Connect,           // TCP connect failed or was refused
  Tls,               // TLS handshake or certificate check failed
  TimedOut,          // the connect or whole-call limit ran out
  ConnectionLost,    // the connection broke or the server sent no valid answer
  BodyTooLarge,      // the response body exceeded the limit (OversizedBody::Refuse)
  HeadersTooLarge,   // the response headers exceeded the client's fixed limit
  Other,
};

// Whether the server may have received the request. Only a request that was certainly not
// sent can be repeated without risk when repeating would change something twice.
enum class SendState : uint8_t {
  NotSent,    // failed while resolving, connecting or in the TLS handshake
  MaybeSent,  // the request went (or started to go) out on an open connection
};

struct HttpFailure {
  HttpFailureKind kind = HttpFailureKind::Other;
  SendState send_state = SendState::NotSent;
  // English description for logs and error texts; never holds header values or the URL's
  // query, so no credential can reach it.
  std::string message;
};

// One call's outcome: an HTTP response of any status, or no response at all.
using HttpOutcome = Result<HttpResponse, HttpFailure>;

// Sends HTTP requests. One call, one request on a fresh connection; blocks until the response
// is complete, the time limit runs out or the call fails. Safe to call from any thread.
class HttpSender {
 public:
  virtual ~HttpSender() = default;
  virtual HttpOutcome send(const HttpRequest& request) = 0;
};

}  // namespace kibo::platform
