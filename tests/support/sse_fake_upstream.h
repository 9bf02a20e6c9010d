// A loopback model provider for tests and benchmarks: it answers every POST with a streamed
// reply in one of three public wire shapes (OpenAI chat-completion chunks, OpenAI Responses
// events, Anthropic Messages events), with controllable pacing, interim answers before the
// final one, an error status, an Anthropic error event, or a death in the middle of the stream.
// Plain POSIX sockets, one thread per connection; every request is recorded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kibo::test {

// The shape selects the event sequence built by events_of, and with it the script fields that
// count: send_done and usage are read only for OpenAiChat, the anthropic_error fields only for
// AnthropicMessages, and finish for those two but not for OpenAiResponses.
enum class SseShape : uint8_t { OpenAiChat, OpenAiResponses, AnthropicMessages };

// How the fake answers each request.
struct SseScript {
  SseShape shape = SseShape::OpenAiChat;
  std::vector<std::string> pieces = {"Hel", "lo"};
  std::string finish = "stop";  // OpenAI finish_reason or Anthropic stop_reason; "" for none
  bool send_done = true;        // OpenAI chat: the closing "data: [DONE]"
  bool usage = true;            // a usage event where the shape has one
  std::chrono::microseconds pace{0};  // pause before each content event
  // A negative value turns this off; 0 ends the stream before the first content event.
  int die_after_pieces = -1;    // close the connection abruptly after this many pieces
  int status = 200;             // other than 200: this status with error_body, no stream
  std::string error_body;
  std::string error_headers;    // further header lines of that reply, each ending in "\r\n"
  std::string content_type = "text/event-stream";
  // Interim answers sent before the final head, as they are (e.g. "HTTP/1.1 100 Continue\r\n\r\n").
  std::string interim;
  // Anthropic: an error event with this type and message after the pieces.
  std::string anthropic_error_type;
  std::string anthropic_error_message;
  bool crlf = false;  // "\r\n" line ends and separators
  // Each "@T@" in an event becomes the monotonic clock in nanoseconds when it is sent
  // (benchmarks measure the delay of each piece with it).
  bool stamp = false;
  // When not empty: after a 200 head these bytes are sent instead of the shape's events, each
  // after its pause, as they are (no separator added); then the body ends.
  struct Step {
    std::chrono::milliseconds pause{0};
    // Sent as one HTTP chunk, so it must not be empty: a chunk of size zero marks the end of the
    // body.
    std::string bytes;
  };
  std::vector<Step> steps;
};

struct FakeRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  // Compares exactly against the stored lower-case names, so pass "content-type", not
  // "Content-Type". The first of several equal headers wins. The pointer refers into this request
  // and lives no longer than it, which matters because requests() hands out copies.
  const std::string* header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return &v;
    }
    return nullptr;
  }
};

// One acceptor thread hands each connection to its own worker, which runs serve until the client
// leaves, the script ends the connection or stop() is called. mu_ guards script_, requests_, open_
// and workers_; fd_ and port_ are set before the acceptor starts, so the threads read them without
// the lock.
class SseFakeUpstream {
 public:
  explicit SseFakeUpstream(SseScript script = {}) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("fake upstream: socket failed");
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero here, so the kernel picks a free one at bind and getsockname reads it
    // back below. Tests running side by side therefore don't compete for a fixed number.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 512) != 0) {
      ::close(fd_);
      throw std::runtime_error("fake upstream: bind failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last: the socket already listens and port_ is set, so a client may connect as soon
    // as the constructor returns.
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~SseFakeUpstream() { stop(); }
  SseFakeUpstream(const SseFakeUpstream&) = delete;
  SseFakeUpstream& operator=(const SseFakeUpstream&) = delete;

  uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Takes effect from the next request read, also on connections already open; a reply under way
  // keeps the copy that serve took.
  void set_script(SseScript script) {
    std::lock_guard lock(mu_);
    script_ = std::move(script);
  }
  std::vector<FakeRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // The order matters: the flag goes up first, then the shutdowns wake threads blocked in accept4,
  // recv or send so that they see it. A worker inside a pause is not woken, so this call can last
  // as long as that pause. A second call returns at once, so the destructor may follow an explicit
  // stop.
  void stop() {
    if (stopping_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);
    {
      std::lock_guard lock(mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    // Once the acceptor has ended, workers_ can't grow any more, so the swap below catches every
    // worker. A connection registered after the shutdown loop above needs no shutdown, because its
    // worker finds stopping_ set before reading.
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      // The threads are moved out and joined without the lock, because each worker takes mu_ at
      // its end to remove its descriptor; joining under the lock would deadlock.
      workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
    ::close(fd_);
  }

  // The events of one reply in the script's shape, each with its separator.
  static std::vector<std::string> events_of(const SseScript& s, std::string_view model) {
    const std::string nl = s.crlf ? "\r\n" : "\n";
    // The second line end forms the blank line that closes a server-sent event; without it a
    // client would go on collecting fields into the same event.
    auto data = [&](const std::string& json) { return "data: " + json + nl + nl; };
    auto named = [&](const std::string& name, const std::string& json) {
      return "event: " + name + nl + "data: " + json + nl + nl;
    };
    const std::string m = json_string(model);
    std::vector<std::string> out;
    switch (s.shape) {
      case SseShape::OpenAiChat: {
        const std::string head = R"({"id":"chatcmpl-fake","object":"chat.completion.chunk","created":1700000000,"model":)" + m;
        out.push_back(data(head + R"(,"choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})"));
        for (const std::string& p : s.pieces) {
          out.push_back(data(head + R"(,"choices":[{"index":0,"delta":{"content":)" + json_string(p) + R"(},"finish_reason":null}]})"));
        }
        if (!s.finish.empty()) {
          out.push_back(data(head + R"(,"choices":[{"index":0,"delta":{},"finish_reason":)" + json_string(s.finish) + "}]}"));
        }
        if (s.usage) {
          // This chunk has an empty choices list and counts each piece as one token: the default
          // two pieces give completion_tokens 2 and total_tokens 9 + 2 = 11.
          out.push_back(data(head + R"(,"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":)" +
                             std::to_string(s.pieces.size()) + R"(,"total_tokens":)" + std::to_string(9 + s.pieces.size()) + "}}"));
        }
        if (s.send_done) out.push_back(data("[DONE]"));
        break;
      }
      case SseShape::OpenAiResponses: {
        out.push_back(named("response.created", R"({"type":"response.created","response":{"id":"resp_fake","object":"response","status":"in_progress","model":)" + m + "}}"));
        for (const std::string& p : s.pieces) {
          out.push_back(named("response.output_text.delta", R"({"type":"response.output_text.delta","item_id":"msg_fake","output_index":0,"content_index":0,"delta":)" + json_string(p) + "}"));
        }
        out.push_back(named("response.completed", R"({"type":"response.completed","response":{"id":"resp_fake","object":"response","status":"completed","model":)" + m +
                                                       R"(,"usage":{"input_tokens":9,"output_tokens":2,"total_tokens":11}}})"));
        break;
      }
      case SseShape::AnthropicMessages: {
        out.push_back(named("message_start", R"({"type":"message_start","message":{"id":"msg_fake","type":"message","role":"assistant","content":[],"model":)" + m +
                                                 R"(,"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":9,"output_tokens":1}}})"));
        out.push_back(named("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"));
        out.push_back(named("ping", R"({"type": "ping"})"));
        for (const std::string& p : s.pieces) {
          out.push_back(named("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)" + json_string(p) + "}}"));
        }
        if (!s.anthropic_error_type.empty()) {
          out.push_back(named("error", R"({"type":"error","error":{"type":)" + json_string(s.anthropic_error_type) +
                                           R"(,"message":)" + json_string(s.anthropic_error_message) + "}}"));
          // Leaves the switch, so an error replaces content_block_stop, message_delta and
          // message_stop, and the stream has no regular ending.
          break;
        }
        out.push_back(named("content_block_stop", R"({"type":"content_block_stop","index":0})"));
        std::string delta = R"({"type":"message_delta","delta":{"stop_reason":)" +
                            (s.finish.empty() ? std::string("null") : json_string(s.finish)) +
                            R"(,"stop_sequence":null},"usage":{"output_tokens":)" + std::to_string(s.pieces.size()) + "}}";
        out.push_back(named("message_delta", delta));
        out.push_back(named("message_stop", R"({"type":"message_stop"})"));
        break;
      }
    }
    return out;
  }

  static std::string json_string(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(c);
      } else if (static_cast<unsigned char>(c) < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      } else {
        out.push_back(c);
      }
    }
    return out + "\"";
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // A failed accept ends the loop only during stop(), whose shutdown of fd_ causes it; after
        // other errors the loop tries again.
        if (stopping_) return;
        continue;
      }
      // Turns off Nagle's algorithm, so small events leave at once instead of being held back and
      // merged, which would blur the scripted pacing.
      const int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Held across both insertions, so the new worker can't remove its descriptor from open_
      // before it is listed there, nor can stop() see a half-registered connection.
      std::lock_guard lock(mu_);
      open_.push_back(c);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error return; otherwise SIGPIPE could end the whole test
      // process.
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one request (head and a Content-Length body); false when the peer is gone.
  static bool read_request(int fd, std::string& pending, FakeRequest& req) {
    char buf[16384];
    size_t head_end;
    // pending outlives the call: bytes received beyond this request stay in it and begin the next
    // one on the same connection, so it is searched before anything is received.
    while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      pending.append(buf, static_cast<size_t>(n));
    }
    const std::string head = pending.substr(0, head_end);
    pending.erase(0, head_end + 4);
    size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    const size_t sp1 = first.find(' ');
    const size_t sp2 = first.find(' ', sp1 + 1);
    req.method = first.substr(0, sp1);
    // For "POST /v1/chat HTTP/1.1" the spaces are at 4 and 13, so the target is the 13 - 4 - 1 = 8
    // characters from position 5.
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t content_length = 0;
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      const std::string line = head.substr(pos, end - pos);
      pos = end + 2;
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "content-length") content_length = std::stoul(value);
      req.headers.emplace_back(std::move(name), std::move(value));
    }
    // Part of the body may have arrived with the head, so only the remainder is awaited. Without a
    // Content-Length header the length is 0 and the body stays empty.
    while (pending.size() < content_length) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      pending.append(buf, static_cast<size_t>(n));
    }
    req.body = pending.substr(0, content_length);
    pending.erase(0, content_length);
    return true;
  }

  // Frames bytes as one HTTP chunk with the size in hexadecimal: 26 bytes are preceded by "1a".
  static std::string chunk(std::string_view bytes) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return std::string(size) + std::string(bytes) + "\r\n";
  }

  // Finds the model by plain text search, without parsing the JSON. The key must be written with
  // no space after its colon; otherwise the reply names "fake-model". The 9 is the length of the
  // searched text, opening quote of the value included.
  static std::string model_of(const std::string& body) {
    const size_t at = body.find("\"model\":\"");
    if (at == std::string::npos) return "fake-model";
    const size_t start = at + 9;
    return body.substr(start, body.find('"', start) - start);
  }

  void serve(int fd) {
    std::string pending;
    while (!stopping_) {
      FakeRequest req;
      if (!read_request(fd, pending, req)) break;
      SseScript s;
      {
        std::lock_guard lock(mu_);
        // Recorded before any byte of the answer goes out, so a client that has seen a reply will
        // find its request in requests(). The script is copied under the same lock, which is then
        // released so that slow sends and pauses don't hold up other connections.
        requests_.push_back(req);
        s = script_;
      }
      if (!s.interim.empty() && !send_all(fd, s.interim)) break;
      if (s.status != 200) {
        const std::string out = "HTTP/1.1 " + std::to_string(s.status) +
                                " Error\r\ncontent-type: application/json\r\n" + s.error_headers +
                                "content-length: " + std::to_string(s.error_body.size()) + "\r\n\r\n" +
                                s.error_body;
        if (!send_all(fd, out)) break;
        // Content-Length tells the client where this reply ends, so the connection can carry a
        // further request.
        continue;
      }
      std::string head = "HTTP/1.1 200 OK\r\ncontent-type: " + s.content_type +
                         "\r\ncache-control: no-cache\r\ntransfer-encoding: chunked\r\n\r\n";
      if (!send_all(fd, head)) break;
      if (!s.steps.empty()) {
        bool sent = true;
        for (const SseScript::Step& step : s.steps) {
          if (step.pause.count() > 0) std::this_thread::sleep_for(step.pause);
          if (stopping_ || !(sent = send_all(fd, chunk(step.bytes)))) break;
        }
        if (!sent || stopping_ || !send_all(fd, "0\r\n\r\n")) break;
        continue;
      }
      const std::vector<std::string> events = events_of(s, model_of(req.body));
      int pieces_sent = 0;
      bool alive = true;
      for (const std::string& e : events) {
        const bool is_piece = e.find("\"content\":\"") != std::string::npos ||
                              e.find("text_delta") != std::string::npos ||
                              e.find("output_text.delta") != std::string::npos;
        if (is_piece) {
          // Checked before a piece is sent: with OpenAiResponses, pieces "Hel" and "lo" and a
          // limit of 1, the created event and "Hel" go out and the loop ends on reaching "lo".
          if (s.die_after_pieces >= 0 && pieces_sent >= s.die_after_pieces) {
            alive = false;
            break;
          }
          if (s.pace.count() > 0) std::this_thread::sleep_for(s.pace);
          ++pieces_sent;
        }
        std::string out = e;
        if (s.stamp) {
          // Runs after the pause and before chunk() computes the size, so the time excludes the
          // scripted wait and the chunk length fits the replaced text.
          for (size_t at; (at = out.find("@T@")) != std::string::npos;) {
            out.replace(at, 3, std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                  std::chrono::steady_clock::now().time_since_epoch())
                                                  .count()));
          }
        }
        if (!send_all(fd, chunk(out))) {
          alive = false;
          break;
        }
      }
      if (!alive) break;  // a death in the middle: no closing chunk
      if (!send_all(fd, "0\r\n\r\n")) break;
      if (const std::string* c = req.header("connection"); c != nullptr && *c == "close") break;
    }
    ::shutdown(fd, SHUT_RDWR);
    // The lock lasts to the end of the function and so covers the close as well. Once closed, the
    // number may be reused by the system, and stop() must not find it in open_ and shut down an
    // unrelated descriptor.
    std::lock_guard lock(mu_);
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if (*it == fd) {
        open_.erase(it);
        break;
      }
    }
    ::close(fd);
  }

  SseScript script_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<FakeRequest> requests_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace kibo::test
