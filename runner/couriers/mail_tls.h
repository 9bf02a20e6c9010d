// A blocking TLS connection over one TCP socket for the mail clients: TLS from the first byte,
// the peer's certificate checked against the system roots (or a test-only root file) and the
// host name.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/context.h"

namespace kibo::runner {

// Where opening the connection stopped; each client words its own prefix per step.
enum class TlsOpenStep { resolve, no_address, connect, socket_timeout, server_name, tls_config, handshake };

// A failed open: the step and the cause.
struct TlsOpenFailure {
  TlsOpenStep step = TlsOpenStep::connect;
  std::string message;
};

// Where to connect and how long each step may take.
struct TlsTarget {
  std::string host;
  std::uint16_t port = 0;
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds io_timeout{30000};
  // Test-only trust roots used instead of the system's (KIBO_MCP_TEST_CA_FILE); never "no check".
  std::optional<std::string> ca_file;
};

// An open, verified TLS connection; reads and writes fail once a time limit passes.
class TlsStream {
 public:
  // Resolves the host, connects to the first address and completes the TLS handshake.
  static Result<std::unique_ptr<TlsStream>, TlsOpenFailure> open(const TlsTarget& target);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Sends all bytes.
  Status write(std::string_view bytes);
  // One line with its line end ("\n", usually after "\r"); longer than `max` bytes fails.
  Result<std::string> read_line(std::size_t max);
  // Exactly `count` bytes.
  Result<std::string> read_exact(std::size_t count);

 private:
  TlsStream() = default;
  Status fill();

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buffer_;
};

// The test-only trust roots (KIBO_MCP_TEST_CA_FILE) for the mail configurations; none in use.
std::optional<std::string> mail_test_ca_file(const platform::Context& context);

// True for a host that can name a TLS server: an IP address, or a DNS name of ASCII letters,
// digits, '-' and '.', at most 253 characters, labels 1 to 63 long.
bool valid_server_name(std::string_view host);

}  // namespace kibo::runner
