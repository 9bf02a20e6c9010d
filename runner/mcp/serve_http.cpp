/*
 * Answers MCP messages sent by POST to one path on the loopback interface. The HTTP server hands a
 * complete request to a thread pool, where the token, Origin, Host, protocol version and JSON are
 * checked in that order before a session's McpServer sees the message. An initialize builds a new
 * McpServer, and the session table stores it under a random id only if the reply is not an error;
 * later messages must bring that id. The transport binds its ports, publishes a state file, runs
 * until stopped, then finishes the pool and removes the file. The command's entry point wraps this
 * with the token check, the lock, the port choice and the stop of mission drains.
 */
#include "runner/mcp/serve_http.h"

#include <cstdio>
#include "runner/mcp/mission_tools.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/files.h"
#include "base/log.h"
#include "base/utf8.h"
#include "core/settings/settings.h"
#include "crypto/random.h"
#include "runner/http_server/http_server.h"
#include "runner/link/device_link.h"

namespace kibo::runner {

namespace fs = std::filesystem;
using http_server::Exchange;
using http_server::HeadDecision;
using http_server::RequestHead;
using http_server::Response;

namespace {

// One text covers both an absent and a wrong token, so the answer does not tell which it was.
constexpr std::string_view kBadToken =
    "missing or invalid bearer token (create one with `kibo-mcp token create`)";
constexpr std::string_view kOtherSite = "pages from other sites may not use this server";
// The client gets this fixed text when an exception ends a request; the exception's own message
// goes to the log.
constexpr std::string_view kRequestFailed = "the request failed";
constexpr std::string_view kBatched =
    "batched messages are not supported; send one message per request";
constexpr std::string_view kNeedsToken =
    "serve --http needs a token first: run `kibo-mcp token create` in Terminal.";
// A version header must equal one of these strings exactly; a request without the header is
// accepted.
constexpr std::string_view kAcceptedVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18"};
// Threads for blocking work (token checks and tool calls); more wait in line.
constexpr size_t kMostBlockingThreads = 512;

// A header value that reads as text: printable ASCII, space and tab.
bool is_visible_ascii(std::string_view text) {
  // True for an empty text as well, so callers that need content test for it themselves.
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u < 0x7f);
  });
}

bool is_digits(std::string_view text) {
  // An empty text passes too, which is why is_loopback_authority tests for empty digits before it
  // calls this.
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "host" or "host:port" where the host is one of this computer's three names.
bool is_loopback_authority(std::string_view text) {
  // The text is cut into a host and a rest that starts at the port's colon. "localhost:4142" gives
  // "localhost" and ":4142"; "localhost" alone gives an empty rest.
  std::string_view host;
  std::string_view rest;
  // An IPv6 host has colons of its own, so its end is the closing bracket and not the first colon:
  // "[::1]:4142" gives "[::1]" and ":4142".
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = text.substr(0, close + 1);
    rest = text.substr(close + 1);
  } else {
    // An IPv6 address without brackets fails here: "::1" has its first colon at 0, which leaves an
    // empty host and the rest "::1", whose ":1" is not all digits.
    const size_t colon = text.find(':');
    host = text.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  if (!rest.empty()) {
    // The rest has at least one character here, so substr(1) is in range. A lone ":" leaves no
    // digits and is refused, and so is anything between the bracket and the colon.
    const std::string_view digits = rest.substr(1);
    if (rest.front() != ':' || digits.empty() || digits.size() > 5 || !is_digits(digits)) {
      return false;
    }
  }
  const std::string lower = utf8::ascii_lower(host);
  // The whole host is compared, not a prefix, so "localhost.example" or "localhost/" does not
  // match.
  return lower == "localhost" || lower == "127.0.0.1" || lower == "[::1]";
}

// Sorting happens at writing time, so the order in which the functions below push members has no
// effect on the body.
std::string sorted_json(const json::Value& value) {
  return json::write(value, json::WriteOptions{.sort_keys = true});
}

Response json_response(unsigned status, std::string body) {
  return Response{status, {{"content-type", "application/json"}}, std::move(body)};
}

// Refusals at the HTTP level have the form {"error":"..."}, unlike the JSON-RPC errors built
// further down.
Response http_error_response(unsigned status, std::string_view message) {
  json::Object body;
  body.push_back("error", json::Value(message));
  Response r = json_response(status, sorted_json(json::Value(std::move(body))));
  // HTTP requires a 401 to name the authentication scheme it expects.
  if (status == 401) r.headers.push_back({"www-authenticate", "Bearer"});
  return r;
}

// The id is null because these errors are raised before a request id has been read, which is what
// JSON-RPC prescribes for that case.
json::Value jsonrpc_error_value(int32_t code, std::string_view message) {
  json::Object error;
  error.push_back("code", json::Value(static_cast<long long>(code)));
  error.push_back("message", json::Value(message));
  json::Object o;
  o.push_back("error", json::Value(std::move(error)));
  o.push_back("id", json::Value());
  o.push_back("jsonrpc", json::Value("2.0"));
  return o;
}

// Used for a body that is not accepted as a message at all. Errors that handle_http_message
// reports travel with status 200 instead, through mcp_reply_response.
Response jsonrpc_http_error(int32_t code, std::string_view message) {
  return json_response(400, sorted_json(jsonrpc_error_value(code, message)));
}

Response mcp_reply_response(const std::optional<McpHttpReply>& reply) {
  // A message that calls for no answer, such as a client's own reply, is acknowledged with 202 and
  // no body.
  if (!reply) return Response::empty(202);
  return json_response(200, reply->body);
}

Response post_only() {
  Response r = http_error_response(405, "this server answers POST only");
  // HTTP requires a 405 to list the methods that are allowed.
  r.headers.push_back({"allow", "POST"});
  return r;
}

// The reply as one JSON object with its members in sorted order, like every body here.
std::string response_body(const JsonRpcResponse& response) {
  json::Object o;
  if (response.error) {
    json::Object error;
    error.push_back("code", json::Value(static_cast<long long>(response.error->code)));
    error.push_back("message", json::Value(response.error->message));
    // The data member is left out, not written as null, when the error has none.
    if (response.error->data) error.push_back("data", *response.error->data);
    o.push_back("error", json::Value(std::move(error)));
  }
  o.push_back("id", response.id);
  o.push_back("jsonrpc", json::Value("2.0"));
  if (response.result) o.push_back("result", *response.result);
  return sorted_json(json::Value(std::move(o)));
}

// Threads for blocking work, so that no token check or tool call holds up a connection's
// event loop. A thread is added when every one is busy, up to a limit.
class BlockingPool {
 public:
  explicit BlockingPool(size_t most) : most_(most) {}
  ~BlockingPool() { shutdown(); }

  void submit(std::function<void()> task) {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    // The queue length counts the task just added, and idle_ still counts threads that were
    // notified but have not woken. With one idle thread and one task it has not yet taken, a
    // second task makes 2 > 1 and starts a thread, so it does not wait behind the first.
    if (tasks_.size() > idle_ && threads_.size() < most_) {
      threads_.emplace_back([this] { work(); });
    } else {
      // With the limit reached and every thread busy nobody hears this, and the task is still not
      // lost: a worker tests the queue before it sleeps again.
      wake_.notify_one();
    }
  }

  // Runs what is queued, then ends every thread.
  void shutdown() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) {
      // serve_http calls shutdown itself and the destructor calls it again; the joinable test lets
      // the second call pass over threads already joined.
      if (t.joinable()) t.join();
    }
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      // Counted under the lock, and counted down before a task is taken, so submit sees only
      // threads that can still take work.
      ++idle_;
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      --idle_;
      // The wait ends with an empty queue only when stopping, so a worker leaves after the queued
      // tasks have been taken and not before.
      if (tasks_.empty()) return;
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      // Runs without the lock, so other workers and submit can go on meanwhile. An exception
      // leaving a task would terminate the process; on_request catches those of handle_mcp_post.
      task();
      lock.lock();
    }
  }

  const size_t most_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  // Threads currently inside the wait in work(); guarded by mu_, like tasks_ and stopping_.
  size_t idle_ = 0;
  bool stopping_ = false;
};

// What every request shares.
struct HttpAppState {
  HttpAppState(std::function<McpServer()> make, fs::path dir, std::shared_ptr<const time::Clock> clock)
      : new_server(std::move(make)), config_dir(std::move(dir)), sessions(std::move(clock)) {}
  // Called from pool threads without a lock, so it may run for several clients at once.
  std::function<McpServer()> new_server;
  fs::path config_dir;
  McpSessionTable sessions;
};

// Steps of one POST /mcp, in order; the first check that fails answers.
Response handle_mcp_post(HttpAppState& app, const RequestHead& head, const std::string& body) {
  // A request without a bearer token goes through the same check, as an empty token.
  const std::optional<std::string_view> token = http_server::bearer_token(head);
  if (!bearer_token_matches(app.config_dir, token.value_or(std::string_view()))) {
    return http_error_response(401, kBadToken);
  }
  // After the token, so that a page of another site learns nothing without it: the page's
  // own Origin, and the Host it addressed, which a rebound name cannot make this computer's.
  for (std::string_view origin : head.values("origin")) {
    if (!is_loopback_origin(origin)) return http_error_response(403, kOtherSite);
  }
  const std::vector<std::string_view> hosts = head.values("host");
  // Exactly one Host is required, so a request with none or with two is refused, even if both name
  // this computer.
  if (hosts.size() != 1 || !is_loopback_host_header(hosts.front())) {
    return http_error_response(403, kOtherSite);
  }
  if (const std::string* version = head.find("mcp-protocol-version")) {
    if (!is_visible_ascii(*version) ||
        std::find(std::begin(kAcceptedVersions), std::end(kAcceptedVersions), *version) ==
            std::end(kAcceptedVersions)) {
      return http_error_response(400, "unsupported MCP-Protocol-Version");
    }
  }
  auto parsed = parse_json_rpc_message(body);
  if (!parsed) return jsonrpc_http_error(kParseError, "JSON parse error: " + parsed.error().to_string());
  if (parsed->is_array()) return jsonrpc_http_error(kInvalidRequest, kBatched);

  // The body may be valid JSON without being a request. The method then reads as "-", which is not
  // initialize, so such a message needs a session like any other.
  const json::Value* method_value = parsed->is_object() ? parsed->find("method") : nullptr;
  const std::string method =
      method_value != nullptr && method_value->is_string() ? method_value->as_string() : "-";
  log::debug(kMcpTarget, "incoming MCP HTTP message", {{"method", json::Value(method)}});

  const bool initialize = method == "initialize";
  std::shared_ptr<SharedMcpServer> server;
  if (initialize) {
    // The new server stays out of the session table until its reply is known, so a failed
    // initialize uses up no place. A session id sent along with initialize is not looked at.
    server = std::make_shared<SharedMcpServer>();
    server->server = app.new_server();
  } else {
    const std::string* id = head.find("mcp-session-id");
    if (id == nullptr || !is_visible_ascii(*id)) {
      return http_error_response(400, "missing Mcp-Session-Id: send initialize first");
    }
    // The shared pointer keeps the server alive for this request even if another client's
    // initialize pushes the session out of the table meanwhile.
    server = app.sessions.find(*id);
    if (!server) return http_error_response(404, "unknown or expired session: send initialize again");
  }

  std::optional<McpHttpReply> reply;
  {
    // Held for the whole message, tool call included, so a second message of the same session
    // waits here and occupies its pool thread while it does.
    std::lock_guard lock(server->mu);
    reply = handle_http_message(server->server, *parsed, body);
  }
  Response response = mcp_reply_response(reply);
  // Without a reply, or with an error reply, no session is opened and the client gets no id.
  if (initialize && reply && !reply->is_error) {
    auto id = app.sessions.open(server);
    // Without an id the client could not continue, so the finished initialize reply is dropped for
    // a 500.
    if (!id) return http_error_response(500, kRequestFailed);
    response.headers.push_back({"mcp-session-id", *id});
  }
  return response;
}

class McpHttpHandler final : public http_server::Handler {
 public:
  McpHttpHandler(std::shared_ptr<HttpAppState> app, std::shared_ptr<BlockingPool> pool)
      : app_(std::move(app)), pool_(std::move(pool)) {}

  HeadDecision on_head(const RequestHead& head) override {
    // The path is tested before the method, so any method on another path gets 404 and not 405.
    if (head.path() != kMcpHttpPath) return HeadDecision::reply(Response::empty(404));
    // The body is read whole, up to the limit, before any check.
    if (head.method == "POST") return HeadDecision::read_body(kMaxMessageBytes);
    // No token is needed to learn that there is no event stream and no session to end.
    if (head.method == "GET" || head.method == "DELETE") return HeadDecision::reply(post_only());
    Response r = Response::empty(405);
    r.headers.push_back({"allow", "POST"});
    return HeadDecision::reply(std::move(r));
  }

  void on_request(Exchange exchange) override {
    // The task holds its own share of the state and its own copy of the exchange, because it runs
    // after on_request has returned.
    pool_->submit([app = app_, exchange] {
      Response response;
      try {
        response = handle_mcp_post(*app, exchange.head(), exchange.body());
      } catch (const std::exception& e) {
        log::error(kMcpTarget, "MCP HTTP request failed", {{"error", json::Value(e.what())}});
        response = http_error_response(500, kRequestFailed);
      } catch (...) {
        response = http_error_response(500, kRequestFailed);
      }
      exchange.respond(std::move(response));
    });
  }

 private:
  std::shared_ptr<HttpAppState> app_;
  std::shared_ptr<BlockingPool> pool_;
};

void print_line(const ServeHttpHooks& hooks, const std::string& line) {
  if (hooks.out) {
    hooks.out(line);
    return;
  }
  std::cout << line << '\n';
  // Flushed at once, so that the line also appears promptly when standard output is a pipe or a
  // file.
  std::cout.flush();
}

std::string endpoint_url(std::string_view host, uint16_t port) {
  return "http://" + std::string(host) + ":" + std::to_string(port) + std::string(kMcpHttpPath);
}

}  // namespace

// ---------------------------------------------------------------- sessions

bool McpSessionTable::idle(const Entry& entry, int64_t now) const {
  // Division drops the fraction: 3599.9 s of idling counts as 3599 and the session lives, 3600.0 s
  // ends it.
  const int64_t whole_seconds = (now - entry.last_used) / 1'000'000'000;
  return whole_seconds >= kMcpHttpSessionIdle.count();
}

std::shared_ptr<SharedMcpServer> McpSessionTable::find(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  const int64_t now = clock_->monotonic_nanos();
  // Returns before last_used is set, so a late request cannot revive an expired session, even
  // while its entry is still in the table.
  if (idle(it->second, now)) return nullptr;
  it->second.last_used = now;
  return it->second.server;
}

Result<std::string> McpSessionTable::open(std::shared_ptr<SharedMcpServer> server) {
  uint8_t bytes[32];
  // Drawn before the lock is taken and before anything is removed, so a failure leaves the table
  // as it was.
  if (!crypto::fill_random(std::span<uint8_t>(bytes))) return err("no random bytes from the system");
  std::string id =
      base64::encode_url(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  std::lock_guard lock(mu_);
  const int64_t now = clock_->monotonic_nanos();
  // Idle sessions go first, so that a live one is pushed out only if the table is still full
  // afterwards.
  std::erase_if(sessions_, [&](const auto& entry) { return idle(entry.second, now); });
  // With 64 sessions open, one pass removes the one with the smallest last_used, and the insertion
  // below brings the count back to 64.
  while (sessions_.size() >= kMaxMcpHttpSessions) {
    auto oldest = sessions_.begin();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->second.last_used < oldest->second.last_used) oldest = it;
    }
    sessions_.erase(oldest);
  }
  sessions_[id] = Entry{std::move(server), now};
  return id;
}

size_t McpSessionTable::size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

// ---------------------------------------------------------------- messages and checks

std::optional<McpHttpReply> handle_http_message(McpServer& server, const json::Value& message,
                                                std::string_view text) {
  // handle_mcp_post has already refused arrays with a 400; this covers callers that come here
  // directly.
  if (message.is_array()) {
    return McpHttpReply{sorted_json(invalid_request_reply(kBatched)), true};
  }
  // A client answering a request of ours: nothing to say back.
  if (message.is_object() && message.find("method") == nullptr &&
      (message.find("result") != nullptr || message.find("error") != nullptr)) {
    return std::nullopt;
  }
  // Reads the request from the text, not from the parsed value, so both arguments must come from
  // the same body.
  auto request = read_json_rpc_request(text);
  if (!request) {
    return McpHttpReply{
        sorted_json(invalid_request_reply("not a JSON-RPC message: " + request.error())), true};
  }
  std::optional<JsonRpcResponse> response = MCP_dispatcher(server, std::move(*request));
  if (!response) return std::nullopt;
  // The flag is what keeps handle_mcp_post from opening a session for a refused initialize.
  return McpHttpReply{response_body(*response), response->error.has_value()};
}

bool is_loopback_origin(std::string_view origin) {
  if (!is_visible_ascii(origin)) return false;
  std::string_view rest;
  if (origin.starts_with("http://")) {
    rest = origin.substr(7);
  } else if (origin.starts_with("https://")) {
    rest = origin.substr(8);
  } else {
    return false;
  }
  // What follows the scheme must be host and port alone; an origin with a path or a trailing slash
  // fails.
  return is_loopback_authority(rest);
}

bool is_loopback_host_header(std::string_view host) {
  return is_visible_ascii(host) && is_loopback_authority(host);
}

// ---------------------------------------------------------------- the transport

Result<void> serve_http(const ServeHttpHooks& hooks, uint16_t port, bool port_is_explicit,
                        const fs::path& config_dir) {
  auto app = std::make_shared<HttpAppState>(hooks.new_server, config_dir, hooks.clock);
  auto pool = std::make_shared<BlockingPool>(kMostBlockingThreads);
  http_server::ServerOptions options;
  options.stop_on_signals = hooks.stop_on_signals;
  options.on_stopping = [] { log::info(kMcpTarget, "MCP HTTP server stopping"); };
  http_server::Server server(std::move(options), std::make_shared<McpHttpHandler>(app, pool));

  const std::string port_text = std::to_string(port);
  http_server::ListenAddress v4{"127.0.0.1", false, port, true};
  auto bound = server.bind_listener(v4);
  bool took_free_port = false;
  // Only a port in use leads to the fallback. Other failures to bind are returned, as a different
  // port need not help.
  if (!bound && bound.error().address_in_use) {
    if (port_is_explicit) {
      return err("port " + port_text +
                 " is in use by another program. Choose another with `--port N` or `kibo-mcp "
                 "config set serve_http.port N` (0 = any free port).");
    }
    // Port 0 lets the system pick a free port; the listener's result then tells which one it was.
    v4.port = 0;
    bound = server.bind_listener(v4);
    if (!bound) return err(std::move(bound).error().message);
    took_free_port = true;
  } else if (!bound) {
    return err("could not listen on 127.0.0.1:" + port_text + ": " + bound.error().message);
  }
  // Read from the listener and not from the argument, since the two differ when port 0 was asked
  // for or the fallback was taken.
  const uint16_t bound_port = *bound;
  if (took_free_port) {
    print_line(hooks, "Port " + port_text +
                          " is in use, so serve --http took a free port. To keep one, run "
                          "`kibo-mcp config set serve_http.port <port>`.");
  }

  ServeHttpState state;
  state.schema = std::string(kServeHttpStateSchema);
  state.urls.push_back(endpoint_url("127.0.0.1", bound_port));
  // Uses the port the IPv4 listener got, so that both URLs share one number. Failure here costs
  // only the second URL.
  http_server::ListenAddress v6{hooks.ipv6_address, true, bound_port, true};
  if (auto v6_bound = server.bind_listener(v6); v6_bound) {
    state.urls.push_back(endpoint_url("[::1]", bound_port));
  } else {
    log::warn(kMcpTarget, "IPv6 loopback unavailable on port " + std::to_string(bound_port) +
                              " (" + v6_bound.error().message + "); serving 127.0.0.1 only");
  }
  state.port = bound_port;
  state.pid = static_cast<uint32_t>(::getpid());
  state.started_at = time::format_rfc3339(hooks.clock->now(), time::Fraction::AsNeeded,
                                          time::UtcSuffix::PlusZero);
  // Written after both binds, so the file lists only addresses that are really listened on.
  const fs::path state_path = serve_http_state_path(config_dir);
  if (auto written = files::atomic_write(state_path, serialize_serve_http_state(state),
                                         hooks.atomic_stage);
      !written) {
    return err(std::move(written).error());
  }
  std::string joined;
  for (const std::string& url : state.urls) joined += (joined.empty() ? "" : " and ") + url;
  print_line(hooks, "Quillmar Tallox for Mac: MCP over HTTP at " + joined +
                        " (Authorization: Bearer <your serve --http token>)");

  // Handed out before run(), which does not return until the server stops.
  if (hooks.on_stop_handle) hooks.on_stop_handle(server.stop_handle());
  if (hooks.on_serving) hooks.on_serving(state);
  server.run();
  // Every connection has had its answer; what is still queued finishes while the server's
  // event loops still exist.
  pool->shutdown();
  std::error_code ignored;
  // A state file that is already gone does not turn a normal stop into a failure.
  fs::remove(state_path, ignored);
  return {};
}

Result<void> serve_http_main(const platform::Context& context, const commands::Serve& command,
                             const McpServices& services) {
  log::info(kMcpTarget, "starting MCP server (Streamable HTTP on 127.0.0.1)");
  auto dir = context.config_dir();
  if (!dir) return err(std::move(dir).error());
  // No lock is taken, and nothing is written, for a server that could not answer anyone.
  auto token = load_serve_http_token(*dir);
  if (!token) return err(std::move(token).error());
  if (!token->has_value()) return err(std::string(kNeedsToken));

  auto lock = files::lock_file_wait(serve_http_lock_path(*dir), *context.clock);
  if (!lock) return err(std::move(lock).error());
  // Here held() means that another process has the lock. The variable lives to the end of this
  // function, so the lock covers the whole time the server runs.
  if (lock->held()) {
    // The other server takes the lock before it writes its state, so there may be no URL to name
    // yet.
    const std::optional<ServeHttpState> running = load_serve_http_state(*dir);
    const std::string where =
        running && !running->urls.empty() ? running->urls.front() : std::string("this Mac");
    return err("serve --http is already running at " + where);
  }

  // The command line wins over the setting, and the setting over 4142. A port from either of the
  // first two counts as explicit, so serve_http fails if it is in use instead of moving to
  // another.
  uint16_t port = kServeHttpDefaultPort;
  bool port_is_explicit = false;
  if (command.port) {
    port = *command.port;
    port_is_explicit = true;
  } else if (auto setting = core::serve_http_port_setting(*dir)) {
    port = *setting;
    port_is_explicit = true;
  }

  const ServerContext server_context = start_mcp_server(context, services);
  ServeHttpHooks hooks;
  // The context and services are captured by reference, which holds because serve_http returns
  // before this function does. Each client's server is built on the same server_context, and so
  // shares its drain.
  hooks.new_server = [&context, server_context, &services] {
    return tool_registry(context, server_context, services);
  };
  hooks.clock = context.clock;
  hooks.atomic_stage = context.atomic_stage_dir();
  Result<void> served = serve_http(hooks, port, port_is_explicit, *dir);
  // Stopped (by a signal): no drain pass starts any more; a running mission gets the short
  // grace, else it goes back in the queue with the lock removed.
  const bool drains_ended = stop_drains(*server_context.drain, kDrainStopGrace);
  // The outcome posts of missions the drain finished go out before the process ends.
  services.outcome_log->wait_for_posts();
  if (!drains_ended) {
    // A pass still runs a mission it can no longer hand on; the process ends here.
    log::info(kMcpTarget, "MCP server shutting down");
    // _exit does not flush the C streams and runs no destructors, so buffered output is written
    // here and the pass still running does not see its objects destroyed. The state file needs no
    // care: serve_http removed it when it stopped normally.
    std::fflush(nullptr);
    ::_exit(served ? 0 : 1);
  }
  return served;
}

}  // namespace kibo::runner
