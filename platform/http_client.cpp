#include "platform/http_client.h"

// Calls go through the table below, loaded at the first request, so the headers' type-check
// macros (which name the library's functions directly) are not wanted.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>

#include "base/url.h"
#include "base/utf8.h"

namespace kibo::platform {
namespace {

// Response headers beyond this are not a legitimate answer to anything this program asks.
constexpr size_t kResponseHeaderLimit = 64 * 1024;
constexpr long kMaxRedirects = 5;
constexpr const char* kUserAgent = "kibo-mcp";

// libcurl brings some thirty shared libraries with it; loading it at the first request instead
// of at start-up keeps every command that makes no request (most of them) quick to start.
struct CurlLibrary {
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  std::string load_error;  // empty when every function was found
};

template <typename F>
bool bind_symbol(void* library, const char* name, F& slot, std::string& error) {
  slot = reinterpret_cast<F>(::dlsym(library, name));
  if (slot == nullptr && error.empty()) error = std::string("libcurl lacks ") + name;
  return slot != nullptr;
}

CurlLibrary load_curl_library() {
  CurlLibrary lib;
  void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    lib.load_error = std::string("could not load libcurl: ") + (why ? why : "unknown error");
    return lib;
  }
  std::string& e = lib.load_error;
  bind_symbol(handle, "curl_global_init", lib.global_init, e);
  bind_symbol(handle, "curl_easy_init", lib.easy_init, e);
  bind_symbol(handle, "curl_easy_cleanup", lib.easy_cleanup, e);
  bind_symbol(handle, "curl_easy_setopt", lib.easy_setopt, e);
  bind_symbol(handle, "curl_easy_perform", lib.easy_perform, e);
  bind_symbol(handle, "curl_easy_getinfo", lib.easy_getinfo, e);
  bind_symbol(handle, "curl_easy_strerror", lib.easy_strerror, e);
  bind_symbol(handle, "curl_slist_append", lib.slist_append, e);
  bind_symbol(handle, "curl_slist_free_all", lib.slist_free_all, e);
  if (e.empty()) lib.global_init(CURL_GLOBAL_DEFAULT);
  return lib;  // the library stays loaded for the life of the process
}

// Loaded and initialised once, thread-safely, at the first request.
const CurlLibrary& curl() {
  static const CurlLibrary lib = load_curl_library();
  return lib;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl().easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl().slist_free_all(l); }
};

// Everything the callbacks of one transfer write into.
struct Transfer {
  size_t body_limit = 0;
  bool cut_oversized = false;
  std::string body;
  bool body_overflow = false;  // refused: longer than the limit
  bool body_cut = false;       // kept the first body_limit bytes
  std::vector<HttpHeaders::Entry> headers;
  size_t header_bytes = 0;
  bool headers_overflow = false;
  bool request_started = false;  // the connection was ready and the request about to go out
  // A caller's sink in place of `body`, with the handle to ask for the status.
  const std::function<bool(int, std::string_view)>* sink = nullptr;
  CURL* handle = nullptr;
  size_t delivered = 0;
  bool sink_stopped = false;
};

// Hands bytes to the caller's sink; false when it asked to stop.
bool deliver(Transfer& t, const char* data, size_t n) {
  if (t.sink == nullptr) {
    t.body.append(data, n);
  } else {
    long status = 0;
    curl().easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
    if (!(*t.sink)(static_cast<int>(status), std::string_view(data, n))) {
      t.sink_stopped = true;
      return false;
    }
  }
  t.delivered += n;
  return true;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const size_t room = t->body_limit - t->delivered;
  if (n <= room) return deliver(*t, data, n) ? n : 0;
  if (t->cut_oversized) {
    if (!deliver(*t, data, room)) return 0;
    t->body_cut = true;
  } else {
    t->body_overflow = true;
  }
  return 0;  // ends the transfer; the flags say why
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->header_bytes += n;
  if (t->header_bytes > kResponseHeaderLimit) {
    t->headers_overflow = true;
    return 0;
  }
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) or redirect response's fields no longer apply.
    t->headers.clear();
    return n;
  }
  if (line.empty()) return n;
  if (line.front() == ' ' || line.front() == '\t') {
    // Obsolete line folding continues the previous field.
    if (!t->headers.empty()) {
      t->headers.back().second += ' ';
      t->headers.back().second += utf8::trim_ascii(line);
    }
    return n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;  // not a field; ignore it
  t->headers.emplace_back(std::string(utf8::trim_ascii(line.substr(0, colon))),
                          std::string(utf8::trim_ascii(line.substr(colon + 1))));
  return n;
}

int on_request_ready(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->request_started = true;
  return CURL_PREREQFUNC_OK;
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool valid_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), is_token_char);
}

bool valid_header_value(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}


HttpFailure invalid_request(std::string message) {
  return {HttpFailureKind::InvalidRequest, SendState::NotSent, std::move(message)};
}

// The caller's no-proxy list; a loopback peer (base/url.h) never goes through a proxy.
std::string no_proxy_list(const url::Url& target, std::string_view no_proxy) {
  if (url::is_loopback(target.authority->host)) return "*";
  return std::string(no_proxy);
}

HttpFailureKind failure_kind(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return HttpFailureKind::InvalidRequest;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpFailureKind::Resolve;
    case CURLE_COULDNT_CONNECT:
      return HttpFailureKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpFailureKind::TimedOut;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return HttpFailureKind::Tls;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return HttpFailureKind::ConnectionLost;
    default:
      return HttpFailureKind::Other;
  }
}

std::string_view failure_prefix(HttpFailureKind kind) {
  switch (kind) {
    case HttpFailureKind::InvalidRequest: return "invalid request";
    case HttpFailureKind::Resolve: return "could not resolve host";
    case HttpFailureKind::Connect: return "connection failed";
    case HttpFailureKind::Tls: return "TLS failure";
    case HttpFailureKind::TimedOut: return "timed out";
    case HttpFailureKind::ConnectionLost: return "connection lost";
    case HttpFailureKind::BodyTooLarge: return "response body too large";
    case HttpFailureKind::HeadersTooLarge: return "response headers too large";
    case HttpFailureKind::Other: break;
  }
  return "request failed";
}

// "{prefix}: {detail}", the detail without a prefix of its own: curl's texts often begin with
// the same words ("Could not resolve host: x"), which would otherwise be said twice.
std::string failure_text(HttpFailureKind kind, std::string_view detail) {
  const std::string_view prefix = failure_prefix(kind);
  std::string_view rest = detail;
  if (utf8::ascii_lower(rest.substr(0, prefix.size())) == prefix) {
    std::string_view after = rest.substr(prefix.size());
    if (after.starts_with(':')) rest = utf8::trim_ascii(after.substr(1));
  }
  return std::string(prefix) + ": " + utf8::to_valid_lossy(rest);
}

}  // namespace

HttpOutcome send_http_request(const HttpRequest& request, std::string_view no_proxy_variable) {
  // Only addresses that base/url.h reads as http or https reach libcurl, so that curl never
  // connects to a host other than the one every check in this program saw.
  const auto target = url::parse(request.url);
  if (!target || !url::is_http_or_https(*target)) {
    return err(invalid_request("invalid request: the URL is not http or https"));
  }
  if (request.method == HttpMethod::Get && !request.body.empty()) {
    return err(invalid_request("invalid request: a GET carries no body"));
  }
  for (const auto& [name, value] : request.headers.entries()) {
    // The value may be a credential: name the field, never quote the value.
    if (!valid_header_name(name)) return err(invalid_request("invalid request: bad header name"));
    if (!valid_header_value(value)) {
      return err(invalid_request("invalid request: header " + name + " holds a line break"));
    }
  }

  if (!curl().load_error.empty()) {
    return err(HttpFailure{HttpFailureKind::Other, SendState::NotSent,
                           "request failed: " + curl().load_error});
  }
  std::unique_ptr<CURL, EasyDeleter> easy(curl().easy_init());
  if (!easy) return err(HttpFailure{HttpFailureKind::Other, SendState::NotSent, "request failed: no curl handle"});
  CURL* h = easy.get();

  curl_slist* raw_list = nullptr;
  auto append = [&raw_list](const std::string& line) {
    if (curl_slist* next = curl().slist_append(raw_list, line.c_str())) raw_list = next;
  };
  for (const auto& [name, value] : request.headers.entries()) {
    append(value.empty() ? name + ";" : name + ": " + value);  // "Name;" sends an empty field
  }
  const bool carries_body = request.method != HttpMethod::Get &&
                            (request.method != HttpMethod::Delete || !request.body.empty());
  // libcurl would label a body as a form; the caller's Content-Type, or none, is what goes out.
  if (carries_body && !request.headers.contains("Content-Type")) append("Content-Type:");
  // Waiting for "100 Continue" only costs a round trip with the servers this program talks to.
  if (!request.headers.contains("Expect")) append("Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> header_list(raw_list);

  Transfer t;
  t.body_limit = request.max_response_bytes;
  t.cut_oversized = request.oversized_body == OversizedBody::Cut;
  if (request.body_sink) t.sink = &request.body_sink;
  t.handle = h;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  const std::string no_proxy = no_proxy_list(*target, no_proxy_variable);
  // A whole-call limit of zero is none (libcurl's 0); the connect limit stays below it.
  const long total_ms = std::max<long>(0, static_cast<long>(request.timeout.count()));
  const long connect_ms =
      std::clamp<long>(static_cast<long>(request.connect_timeout.count()), 1,
                       total_ms == 0 ? std::numeric_limits<long>::max() : total_ms);
  const long stall_seconds =
      request.stall_timeout.count() <= 0
          ? 0
          : static_cast<long>((request.stall_timeout.count() + 999) / 1000);

  curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl().easy_setopt(h, CURLOPT_URL, request.url.c_str());
  const char* protocols = request.https_only ? "https" : "http,https";
  curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  curl().easy_setopt(h, CURLOPT_TIMEOUT_MS, total_ms);
  curl().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  if (stall_seconds > 0) {
    // Below one byte a second for the whole window is a stall.
    curl().easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl().easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stall_seconds);
  }
  curl().easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
  curl().easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  if (request.follow_redirects) {
    curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl().easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl().easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  } else {
    curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (request.ca_file) curl().easy_setopt(h, CURLOPT_CAINFO, request.ca_file->c_str());
  if (!request.headers.contains("User-Agent")) curl().easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl().easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

  switch (request.method) {
    case HttpMethod::Get:
      curl().easy_setopt(h, CURLOPT_HTTPGET, 1L);
      break;
    case HttpMethod::Post:
      curl().easy_setopt(h, CURLOPT_POST, 1L);
      break;
    case HttpMethod::Put:
      curl().easy_setopt(h, CURLOPT_POST, 1L);
      curl().easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
      break;
    case HttpMethod::Delete:
      curl().easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
  }
  if (carries_body) {
    curl().easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl().easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl().easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl().easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl().easy_setopt(h, CURLOPT_PREREQFUNCTION, on_request_ready);
  curl().easy_setopt(h, CURLOPT_PREREQDATA, &t);
  if (!t.cut_oversized) {
    // A declared length above the limit fails before any body byte is read.
    curl().easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_response_bytes));
  }

  const CURLcode code = curl().easy_perform(h);
  long status = 0;
  curl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  const SendState sent = t.request_started ? SendState::MaybeSent : SendState::NotSent;

  const auto make_response = [&] {
    HttpResponse response;
    response.status = static_cast<int>(status);
    for (auto& [name, value] : t.headers) response.headers.add(std::move(name), std::move(value));
    response.body = std::move(t.body);
    response.body_cut = t.body_cut;
    return response;
  };

  if (code == CURLE_OK) return make_response();
  if (t.body_cut && status != 0) return make_response();
  if (t.sink_stopped) {
    return err(HttpFailure{HttpFailureKind::Other, sent, "the body's receiver stopped the transfer"});
  }
  if (t.body_overflow || code == CURLE_FILESIZE_EXCEEDED) {
    return err(HttpFailure{HttpFailureKind::BodyTooLarge, sent,
                           "response body too large: more than " +
                               std::to_string(request.max_response_bytes) + " bytes (HTTP status " +
                               std::to_string(status) + ")"});
  }
  if (t.headers_overflow) {
    return err(HttpFailure{HttpFailureKind::HeadersTooLarge, sent,
                           "response headers too large: more than " +
                               std::to_string(kResponseHeaderLimit) + " bytes"});
  }
  const HttpFailureKind kind = failure_kind(code);
  const std::string detail = error_buffer[0] != '\0' ? std::string(error_buffer) : curl().easy_strerror(code);
  return err(HttpFailure{kind, kind == HttpFailureKind::InvalidRequest ? SendState::NotSent : sent,
                         failure_text(kind, detail)});
}

CurlHttpSender::CurlHttpSender(EnvironmentLookup env) : env_(std::move(env)) {}

HttpOutcome CurlHttpSender::send(const HttpRequest& request) {
  std::string no_proxy;
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (auto value = env_(name); value && !value->empty()) {
      no_proxy = std::move(*value);
      break;
    }
  }
  return send_http_request(request, no_proxy);
}

std::string http_outcome_text(const HttpOutcome& outcome) {
  if (outcome.ok()) return "HTTP status " + std::to_string(outcome->status);
  return outcome.error().message;
}

std::string error_body_excerpt(std::string_view body, size_t max_bytes,
                               std::span<const std::string_view> secrets) {
  std::string text = utf8::to_valid_lossy(body);
  for (std::string_view secret : secrets) {
    if (secret.empty()) continue;
    size_t pos = 0;
    while ((pos = text.find(secret, pos)) != std::string::npos) {
      text.replace(pos, secret.size(), "[redacted]");
      pos += 10;
    }
  }
  return std::string(utf8::cut_at_boundary(utf8::trim(text), max_bytes));
}

}  // namespace kibo::platform
