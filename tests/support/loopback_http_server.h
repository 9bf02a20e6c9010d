// A scripted HTTP/1.1 server on the loopback interface for tests: it answers each connection
// with the next canned response from a queue and records every request it received.
// One request per connection ("Connection: close"); plain POSIX sockets, one thread per
// connection so that a hanging answer does not hold up the next one.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kibo::test {

// What the server does with one connection.
struct CannedResponse {
  enum class Action : uint8_t {
    Respond,       // send the response below
    Hang,          // read the request, then answer nothing until the client gives up
    CloseAtOnce,   // read the request, then close without a byte
    RawAtOnce,     // on accept, before reading anything, send `body` as raw bytes and close
  };
  Action action = Action::Respond;
  int status = 200;
  std::string reason;  // empty: a standard phrase for the status
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Without Content-Length the body ends when the connection closes.
  bool send_content_length = true;
  std::chrono::milliseconds delay{0};  // before the response goes out
  // When given, the response waits until the flag is set (or the client gives up, or the
  // server stops): a request held open for as long as the test wants, released by an event.
  std::shared_ptr<const std::atomic<bool>> held_until;

  static CannedResponse with_status(int status, std::string body = {});
  static CannedResponse hang();
  static CannedResponse close_at_once();
  static CannedResponse raw_at_once(std::string bytes);
  CannedResponse& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

// One request as the server read it.
struct ReceivedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (ASCII case ignored), or nullptr.
  const std::string* header(std::string_view name) const;
};

class LoopbackHttpServer {
 public:
  enum class Family : uint8_t { V4, V6 };

  explicit LoopbackHttpServer(Family family = Family::V4);

  ~LoopbackHttpServer() { stop(); }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" (or "http://[::1]:<port>") followed by the path.
  std::string url(std::string_view path = "/") const {
    const std::string host = family_ == Family::V4 ? "127.0.0.1" : "[::1]";
    return "http://" + host + ":" + std::to_string(port_) + std::string(path);
  }

  // Queues the answer for the next connection that has none yet.
  void enqueue(CannedResponse response) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(response));
  }

  // Answers every request that finds the script empty (instead of a 500).
  void set_responder(std::function<CannedResponse(const ReceivedRequest&)> responder) {
    std::lock_guard lock(mu_);
    responder_ = std::move(responder);
  }

  std::vector<ReceivedRequest> requests() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  size_t request_count() const {
    std::lock_guard lock(mu_);
    return received_.size();
  }

  // Stops accepting, releases hanging connections and joins every thread.
  void stop();

 private:
  static constexpr size_t kRequestLimit = 16 * 1024 * 1024;
  static bool bind_loopback(int fd, Family family);
  static uint16_t bound_port(int fd);
  static std::string reason_for(int status);
  static bool send_all(int fd, std::string_view data);
  void accept_loop();

  // Reads one request; false when the peer closed or sent something unreadable.
  static bool read_request(int fd, ReceivedRequest& out, bool& expects_continue);

  // Waits until the server stops or the peer closes its side; true when stopping.
  bool wait_for_stop_or_peer_close(int fd, std::chrono::milliseconds limit);
  void serve(int fd);
  void answer(int fd, const CannedResponse& response);

  Family family_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  std::function<CannedResponse(const ReceivedRequest&)> responder_;
  std::deque<CannedResponse> script_;
  std::vector<ReceivedRequest> received_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A loopback port that refuses connections: bound but never listening, and held for the
// object's lifetime so that no other program can take it meanwhile. On 127.0.0.1, or on ::1.
class RefusingLoopbackPort {
 public:
  explicit RefusingLoopbackPort(bool ipv6 = false);
  ~RefusingLoopbackPort();
  RefusingLoopbackPort(const RefusingLoopbackPort&) = delete;
  RefusingLoopbackPort& operator=(const RefusingLoopbackPort&) = delete;

  uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/") const {
    return std::string(ipv6_ ? "http://[::1]:" : "http://127.0.0.1:") + std::to_string(port_) +
           std::string(path);
  }

 private:
  bool ipv6_ = false;
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace kibo::test
