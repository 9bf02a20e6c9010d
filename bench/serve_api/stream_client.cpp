// A small streaming chat client for the serve-api benchmark, over plain sockets.
//   latency <port> <requests>            one stream at a time: time to the first content piece,
//                                        and each piece's delay since the provider sent it
//   throughput <port> <streams> <secs>   that many streams at once, again and again: pieces/s
//   hold <port> <streams>                opens the streams, prints "held" once each has begun,
//                                        keeps them open until standard input closes
// Pieces carry their send time as "t<monotonic ns>" (the fake provider stamps them).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// On Linux steady_clock has one time base for all processes of a machine, so this can be compared
// with stamps the provider took from its own steady_clock.
int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

const std::string kBody =
    R"({"model":"fake-model","stream":true,"messages":[{"role":"user","content":"hi"}]})";

// Returns a connected socket with the request already sent; the caller has to close it. A failed
// connect or send ends the whole program.
int open_stream(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // "Connection: close" matters because read_stream reads until the peer closes and does not stop
  // at the last chunk.
  const std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(port) +
                              "\r\nContent-Type: application/json\r\nConnection: close\r\n"
                              "Content-Length: " +
                              std::to_string(kBody.size()) + "\r\n\r\n" + kBody;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    std::perror("send");
    std::exit(1);
  }
  return fd;
}

// Reads one response, de-chunking its body, and reports each stamped piece as it arrives.
struct StreamReader {
  std::string raw;
  std::string body;
  bool head_done = false;
  bool chunked = false;
  // Offset in body up to which pieces have been reported; the next search starts here.
  size_t scanned = 0;

  // Feeds bytes; calls on_piece(stamp ns) for every new content piece.
  template <class F>
  void feed(const char* data, size_t n, F&& on_piece) {
    raw.append(data, n);
    if (!head_done) {
      const size_t end = raw.find("\r\n\r\n");
      if (end == std::string::npos) return;
      chunked = raw.substr(0, end).find("chunked") != std::string::npos;
      raw.erase(0, end + 4);
      head_done = true;
    }
    if (chunked) {
      while (true) {
        const size_t line_end = raw.find("\r\n");
        if (line_end == std::string::npos) break;
        const size_t size = std::strtoul(raw.substr(0, line_end).c_str(), nullptr, 16);
        // A chunk is taken only once whole, with its size line and closing CRLF. For
        // "5\r\nhello\r\n" line_end is 1, so 1 + 2 + 5 + 2 = 10 bytes are needed; with fewer, raw
        // waits for the next call.
        if (raw.size() < line_end + 2 + size + 2) break;
        body.append(raw, line_end + 2, size);
        raw.erase(0, line_end + 2 + size + 2);
        if (size == 0) break;
      }
    } else {
      body += raw;
      raw.clear();
    }
    static const std::string kMark = "\"content\":\"t";
    while (true) {
      const size_t at = body.find(kMark, scanned);
      if (at == std::string::npos) break;
      const size_t start = at + kMark.size();
      const size_t end = body.find('"', start);
      // A piece whose closing quote is still to come leaves scanned unchanged, so the next call
      // finds the same mark again and reports the number once, whole.
      if (end == std::string::npos) break;
      on_piece(std::strtoll(body.substr(start, end - start).c_str(), nullptr, 10));
      scanned = end;
    }
    // Drops reported text once body passes 1 MiB, so a long stream does not keep it all. Waiting
    // until more than half is scanned keeps an erase from moving more bytes than it frees.
    if (body.size() > (1 << 20) && scanned > body.size() / 2) {
      body.erase(0, scanned);
      scanned = 0;
    }
  }
};

// Takes over fd: reads until the peer closes or recv fails, then closes it. Time spent in on_piece
// delays the next recv.
template <class F>
void read_stream(int fd, F&& on_piece) {
  StreamReader reader;
  char buf[65536];
  while (true) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reader.feed(buf, static_cast<size_t>(n), on_piece);
  }
  ::close(fd);
}

// Sorts its own copy. The index is p times the size, rounded down: 0.5 of four values gives index
// 2, the third smallest. The min keeps p = 1 inside the vector.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s latency|throughput|hold <port> ...\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const auto port = static_cast<uint16_t>(std::stoul(argv[2]));
  if (mode == "latency") {
    const int requests = argc > 3 ? std::stoi(argv[3]) : 50;
    std::vector<double> first_us;
    std::vector<double> delay_us;
    for (int i = 0; i < requests; ++i) {
      // Taken before open_stream, so the first-piece time includes connecting and sending the
      // request.
      const int64_t start = now_ns();
      bool first = true;
      read_stream(open_stream(port), [&](int64_t stamp) {
        const int64_t t = now_ns();
        if (first) first_us.push_back(static_cast<double>(t - start) / 1e3);
        first = false;
        delay_us.push_back(static_cast<double>(t - stamp) / 1e3);
      });
    }
    std::printf("first_piece_median_us %.1f piece_delay_median_us %.1f piece_delay_p99_us %.1f pieces %zu\n",
                percentile(first_us, 0.5), percentile(delay_us, 0.5), percentile(delay_us, 0.99),
                delay_us.size());
    return 0;
  }
  if (mode == "throughput") {
    const int streams = std::stoi(argv[3]);
    const double seconds = std::stod(argv[4]);
    std::atomic<uint64_t> pieces{0};
    std::atomic<bool> stop{false};
    const int64_t start = now_ns();
    std::vector<std::thread> threads;
    for (int s = 0; s < streams; ++s) {
      threads.emplace_back([&] {
        // stop is looked at only between streams, so a stream under way runs to its end and its
        // pieces still count.
        while (!stop) {
          uint64_t local = 0;
          read_stream(open_stream(port), [&](int64_t) { ++local; });
          pieces += local;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : threads) t.join();
    // Measured after the joins, since the last streams can run past the requested seconds and
    // their pieces are in the total.
    const double elapsed = static_cast<double>(now_ns() - start) / 1e9;
    std::printf("pieces_per_second %.0f pieces %llu seconds %.2f\n", static_cast<double>(pieces) / elapsed,
                static_cast<unsigned long long>(pieces.load()), elapsed);
    return 0;
  }
  if (mode == "hold") {
    const int streams = std::stoi(argv[3]);
    std::vector<int> fds;
    for (int s = 0; s < streams; ++s) fds.push_back(open_stream(port));
    // All streams are open before the first wait, and each must deliver some bytes before "held"
    // is printed.
    for (int fd : fds) {
      char buf[4096];
      if (::recv(fd, buf, sizeof buf, 0) <= 0) {
        std::fprintf(stderr, "a held stream ended early\n");
        return 1;
      }
    }
    std::printf("held\n");
    // Without the flush, a reader on a pipe would not see the line while the program waits for
    // input.
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    for (int fd : fds) ::close(fd);
    return 0;
  }
  return 2;
}
