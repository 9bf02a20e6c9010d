// `kibo-mcp serve --http`: the MCP server over Streamable HTTP on the loopback interface. One
// endpoint, one JSON-RPC message per POST and one JSON answer (or none) per POST; each client
// gets its own McpServer through a session that a successful initialize opens.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "platform/context.h"
#include "runner/cli/command.h"
#include "runner/mcp/server.h"
#include "runner/mcp/serve_http_token.h"

namespace kibo::runner {

inline constexpr std::string_view kMcpHttpPath = "/mcp";
inline constexpr uint16_t kServeHttpDefaultPort = 4142;
inline constexpr size_t kMaxMcpHttpSessions = 64;
inline constexpr std::chrono::seconds kMcpHttpSessionIdle{3600};

// One session's McpServer; the mutex is held while it handles one message, so a session's
// messages are handled one at a time and different sessions' in parallel.
struct SharedMcpServer {
  std::mutex mu;
  McpServer server;
};

// The open sessions by id, at most 64, on the clock's monotonic time.
class McpSessionTable {
 public:
  explicit McpSessionTable(std::shared_ptr<const time::Clock> clock) : clock_(std::move(clock)) {}

  // The session's server with its last use set to now; null when the id is unknown or the
  // session has been idle 3600 s or more (left for the next sweep).
  std::shared_ptr<SharedMcpServer> find(const std::string& id);
  // Opens a session for the server that answered an initialize: drops idle sessions, then
  // the least recently used while 64 are open. The new id (43 base64url characters).
  Result<std::string> open(std::shared_ptr<SharedMcpServer> server);
  size_t size() const;

 private:
  struct Entry {
    std::shared_ptr<SharedMcpServer> server;
    int64_t last_used = 0;  // monotonic nanoseconds
  };
  bool idle(const Entry& entry, int64_t now) const;

  std::shared_ptr<const time::Clock> clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> sessions_;
};

// What one message comes to: the reply's body and whether it carries an error.
struct McpHttpReply {
  std::string body;
  bool is_error = false;
};

// One POSTed JSON value (`text` is its body) through the dispatcher: a client's reply gives
// none, a value that is not a JSON-RPC request the -32600 reply, anything else the dispatcher's.
std::optional<McpHttpReply> handle_http_message(McpServer& server, const json::Value& message,
                                                std::string_view text);

// An Origin of a page on this computer: http or https, host localhost, 127.0.0.1 or [::1] in
// any case, then nothing or ":" and one to five digits.
bool is_loopback_origin(std::string_view origin);
// A Host of this computer: localhost, 127.0.0.1 or [::1] in any case, then nothing or ":" and
// one to five digits.
bool is_loopback_host_header(std::string_view host);

// What the transport needs besides its port and folder; tests run it inside their process.
struct ServeHttpHooks {
  // A fresh McpServer for each initialize.
  std::function<McpServer()> new_server;
  // Dates the state file and measures how long sessions idle.
  std::shared_ptr<const time::Clock> clock;
  // Where the port line and the banner go (standard output when empty).
  std::function<void(std::string_view line)> out;
  // The staging folder of atomic writes (the context's).
  std::optional<std::filesystem::path> atomic_stage;
  // SIGINT and SIGTERM stop the server.
  bool stop_on_signals = true;
  // Handed a function that starts the graceful stop, as a signal does; from any thread, also
  // once the server has ended (it then does nothing).
  std::function<void(std::function<void()> stop)> on_stop_handle;
  // Called once the state file is written.
  std::function<void(const ServeHttpState& state)> on_serving;
  // The IPv6 loopback listener's address.
  std::string ipv6_address = "::1";
};

// Binds the loopback listeners (an explicit port in use fails; the default falls back to a
// free port and says so), publishes serve-http.json, serves until stopped, then removes it.
Result<void> serve_http(const ServeHttpHooks& hooks, uint16_t port, bool port_is_explicit,
                        const std::filesystem::path& config_dir);

// `serve --http`: the token and the lock first, the port, then the transport.
Result<void> serve_http_main(const platform::Context& context, const commands::Serve& command,
                             const McpServices& services);

}  // namespace kibo::runner
