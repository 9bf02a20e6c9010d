// The one client of the owner socket, for both processes that call the runner: the MCP servers
// (`runner/authority/owner_ipc_client`) and Vorn Controls (`controls/core/owner_ipc`). A
// connection carries one request frame and one response frame. Before a byte is written the
// socket file must be a private socket of this user and the peer, by the credentials the
// kernel recorded when it connected, the runner program of this user. Every byte written names
// a group in its credentials. Failures are kinds; each caller words them for its own reader.
#pragma once

#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace kibo::owner_ipc {

struct ClientFailure {
  enum class Kind : uint8_t {
    SocketMissing,     // nothing at the socket path
    SocketNotPrivate,  // not a socket, another user's, or open to its group or others
    PathTooLong,       // the path does not fit the settings' limit
    NoSocket,          // the socket could not be made (`error`)
    ConnectFailed,     // the connection failed at once (`error`)
    NotAccepted,       // the connection failed while waiting for it
    PeerOtherUser,     // the peer's credentials cannot be read or name another user
    PeerUnidentified,  // the peer has no process id
    PeerUnverified,    // the peer's program file cannot be read
    PeerReplaced,      // the peer's program file was removed or replaced since it started
    PeerNotRunner,     // the peer runs another program than the runner
    SendFailed,        // (`error`)
    ReadFailed,        // (`error`)
    WaitFailed,        // waiting on the socket failed (`error`)
    ConnectionEnded,   // the socket reported an error or a hang-up while waiting
    TimedOut,          // the step's deadline passed
    ClosedEarly,       // the connection ended before the response's line feed
    TooLarge,          // the response exceeds the frame limit
    ExtraBytes,        // bytes followed the response's line feed
    Cancelled,         // the caller cancelled
  };
  // Where it happened: connecting (the peer check included), sending or receiving.
  enum class Step : uint8_t { Connect, Send, Receive };

  Kind kind;
  Step step;
  int error = 0;  // the system's error number where the kind has one, else 0
  bool operator==(const ClientFailure&) const = default;
};

template <typename T>
using ClientResult = Result<T, ClientFailure>;

struct ClientSettings {
  std::filesystem::path socket_path;
  // The program the peer must run.
  std::filesystem::path runner_executable;
  // The group every byte's credentials name (SCM_CREDENTIALS): one this process holds.
  uint32_t credentials_group = 0;
  // The longest socket path, its NUL included.
  size_t path_limit = sizeof(sockaddr_un::sun_path);
  // Connecting and sending end this long after the connection starts, the response this long.
  std::chrono::milliseconds send_within{5'000};
  std::chrono::milliseconds answer_within{10'000};
  // Asked before each wait and after each wait of at most 200 ms; empty: never cancelled.
  std::function<bool()> cancelled;
};

// The peer check on its own: the process `pid` runs the file at `runner_executable`, judged by
// the kernel's link to its program (a program file since removed cannot be checked). The kind
// (PeerUnidentified, PeerUnverified or PeerNotRunner) when it does not.
Result<void, ClientFailure::Kind> check_runner_process(
    int32_t pid, const std::filesystem::path& runner_executable);

class OwnerConnection {
 public:
  // Checks the socket file, connects and checks the peer: its user (both this process's real
  // and effective user) and its program; nothing is written.
  static ClientResult<OwnerConnection> open(ClientSettings settings);

  // Writes the request frame (its line feed included) whole.
  ClientResult<void> send(std::string_view frame);

  // Reads the one response frame and returns it without its line feed: at most the frame
  // limit, and nothing after it.
  ClientResult<std::string> receive();

 private:
  using Clock = std::chrono::steady_clock;
  OwnerConnection(UniqueFd fd, ClientSettings settings, Clock::time_point started);
  ClientResult<void> ready(short events, Clock::time_point deadline, ClientFailure::Step step);

  UniqueFd fd_;
  ClientSettings settings_;
  Clock::time_point send_deadline_;
  Clock::time_point answer_deadline_;
};

}  // namespace kibo::owner_ipc
