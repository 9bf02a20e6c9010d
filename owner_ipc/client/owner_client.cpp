/*
 * Sends a request to the runner over a private Unix socket and reads back one answer line, with a
 * time limit on each wait. Opening checks the socket file first, then connects, then checks the
 * user and program of the process at the other end, so no frame is sent before the peer has
 * passed. Every wait goes through one polling helper that watches both the deadline and the
 * caller's cancellation. Connecting and sending share one deadline, receiving has its own, and
 * both count from the start of opening. Failures carry the step at which they happened.
 */
#include "owner_ipc/client/owner_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "owner_ipc/owner_ipc.h"
#include "platform/peer_process.h"

namespace kibo::owner_ipc {
namespace {

using Kind = ClientFailure::Kind;
using Step = ClientFailure::Step;

constexpr std::chrono::milliseconds kWaitSlice{200};

Err<ClientFailure> failure(Kind kind, Step step, int error = 0) {
  return Err(ClientFailure{kind, step, error});
}

}  // namespace

Result<void, Kind> check_runner_process(int32_t pid,
                                        const std::filesystem::path& runner_executable) {
  // Zero and negative values name no single process, so they are refused before a path is built
  // from them.
  if (pid <= 0) return Err(Kind::PeerUnidentified);
  // The kernel's link to the program the process runs stands in for its code object: a
  // process whose program file is gone cannot be checked at all.
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::array<char, 4096> target{};
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  // readlink adds no terminating zero and cuts a long target without an error. A result that fills
  // all 4096 bytes may be cut, so it counts as unverified.
  if (n <= 0 || static_cast<size_t>(n) >= target.size()) return Err(Kind::PeerUnverified);
  // Linux adds this suffix to the link once the program's file has been removed, as happens when
  // an update replaces a running program.
  if (std::string_view(target.data(), static_cast<size_t>(n)).ends_with(" (deleted)")) {
    return Err(Kind::PeerReplaced);
  }
  if (!platform::process_runs_executable(pid, runner_executable)) return Err(Kind::PeerNotRunner);
  return {};
}

// Both deadlines count from the same moment, so slow sending eats into the answer's time. With
// limits of 2 and 10 seconds, a send that ends after 1.5 seconds leaves 8.5 for the answer.
OwnerConnection::OwnerConnection(UniqueFd fd, ClientSettings settings, Clock::time_point started)
    : fd_(std::move(fd)),
      settings_(std::move(settings)),
      send_deadline_(started + settings_.send_within),
      answer_deadline_(started + settings_.answer_within) {}

ClientResult<OwnerConnection> OwnerConnection::open(ClientSettings settings) {
  const auto started = Clock::now();
  struct stat meta {};
  // lstat does not follow links, so a symbolic link to a socket is seen as a link and refused
  // below.
  if (::lstat(settings.socket_path.c_str(), &meta) != 0) {
    return failure(Kind::SocketMissing, Step::Connect);
  }
  // No permission bit for group or others may be set: mode 0600 passes, while 0660 leaves 0060 and
  // is refused. Real and effective user must both own the socket, so a process running with a
  // changed effective user fails.
  if (!S_ISSOCK(meta.st_mode) || meta.st_uid != ::getuid() || meta.st_uid != ::geteuid() ||
      (meta.st_mode & 0077) != 0) {
    return failure(Kind::SocketNotPrivate, Step::Connect);
  }
  const std::string path = settings.socket_path.string();
  sockaddr_un address{};
  // The extra byte is the terminating zero, which the memcpy below copies too. With 108 bytes in
  // sun_path, a path of 107 bytes just fits, unless path_limit is lower.
  if (path.size() + 1 > std::min(settings.path_limit, sizeof address.sun_path)) {
    return failure(Kind::PathTooLong, Step::Connect);
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  // Non-blocking, so that every wait is one of ours: in slices that look at the cancellation,
  // up to the step's deadline. No socket option stops SIGPIPE here: every send says
  // MSG_NOSIGNAL instead.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.open()) return failure(Kind::NoSocket, Step::Connect, errno);
  OwnerConnection connection(std::move(fd), std::move(settings), started);
  const int socket = connection.fd_.get();

  if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    if (error != EINPROGRESS && error != EAGAIN && error != EINTR) {
      return failure(Kind::ConnectFailed, Step::Connect, error);
    }
    if (auto r = connection.ready(POLLOUT, connection.send_deadline_, Step::Connect); !r) {
      return Err(std::move(r).error());
    }
    int pending = 0;
    socklen_t len = sizeof pending;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &pending, &len) != 0 || pending != 0) {
      return failure(Kind::NotAccepted, Step::Connect);
    }
  }

  // The peer as the kernel recorded it at connect: this user, running the runner program.
  auto peer = platform::socket_peer_credentials(socket);
  if (!peer || peer->uid != ::getuid() || peer->uid != ::geteuid()) {
    return failure(Kind::PeerOtherUser, Step::Connect);
  }
  if (auto runner = check_runner_process(peer->pid, connection.settings_.runner_executable);
      !runner) {
    return failure(runner.error(), Step::Connect);
  }
  return connection;
}

// Returns once the wanted event is there, without moving data itself. Cancellation is tested
// before the first poll as well, so a cancelled call fails even if the socket is ready.
ClientResult<void> OwnerConnection::ready(short events, Clock::time_point deadline, Step step) {
  const auto cancelled = [this] { return settings_.cancelled && settings_.cancelled(); };
  if (cancelled()) return failure(Kind::Cancelled, step);
  while (true) {
    const auto now = Clock::now();
    if (now >= deadline) return failure(Kind::TimedOut, step);
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // With 450 ms left the polls last up to 200, 200 and 50 ms, so a cancellation is noticed after
    // about 200 ms at the latest.
    int slice = static_cast<int>(std::min(remaining, kWaitSlice).count());
    // Less than a millisecond left rounds down to 0, and poll would then return at once and spin
    // until the deadline.
    if (slice < 1) slice = 1;
    pollfd p{fd_.get(), events, 0};
    const int n = ::poll(&p, 1, slice);
    if (n < 0) {
      if (errno != EINTR) return failure(Kind::WaitFailed, step, errno);
    } else if (n > 0) {
      // The wanted event is tested before the hang-up flags, because a peer that answered and
      // closed sets both, and its answer can still be read.
      if ((p.revents & events) != 0) return {};
      if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        return failure(Kind::ConnectionEnded, step);
      }
    }
    if (cancelled()) return failure(Kind::Cancelled, step);
  }
}

// A send may take only part of the frame, so the loop continues from the bytes already accepted.
// All parts share the one deadline.
ClientResult<void> OwnerConnection::send(std::string_view frame) {
  size_t sent = 0;
  while (sent < frame.size()) {
    if (auto r = ready(POLLOUT, send_deadline_, Step::Send); !r) return r;
    const ssize_t n = platform::send_naming_group(fd_.get(), frame.data() + sent,
                                                  frame.size() - sent, settings_.credentials_group);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    } else {
      // A send that returns 0 sets no errno, so EPIPE is reported instead of a stale value.
      return failure(Kind::SendFailed, Step::Send, n == 0 ? EPIPE : errno);
    }
  }
  return {};
}

ClientResult<std::string> OwnerConnection::receive() {
  std::string received;
  std::array<char, kReadChunkBytes> chunk{};
  if (auto r = ready(POLLIN, answer_deadline_, Step::Receive); !r) return Err(std::move(r).error());
  while (true) {
    const ssize_t n = ::recv(fd_.get(), chunk.data(), chunk.size(), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      if (auto r = ready(POLLIN, answer_deadline_, Step::Receive); !r) {
        return Err(std::move(r).error());
      }
      continue;
    }
    if (n < 0) return failure(Kind::ReadFailed, Step::Receive, errno);
    // The peer closed before a newline came. A partial answer is dropped, not returned.
    if (n == 0) return failure(Kind::ClosedEarly, Step::Receive);
    // Tested before appending, so the buffer never grows past the limit. The newline counts
    // towards it.
    if (received.size() + static_cast<size_t>(n) > kFrameMaxBytes) {
      return failure(Kind::TooLarge, Step::Receive);
    }
    // Earlier bytes are known to hold no newline, so the search starts at the new chunk.
    const size_t searched = received.size();
    received.append(chunk.data(), static_cast<size_t>(n));
    const size_t newline = received.find('\n', searched);
    if (newline == std::string::npos) {
      if (auto r = ready(POLLIN, answer_deadline_, Step::Receive); !r) {
        return Err(std::move(r).error());
      }
      continue;
    }
    // The newline must be the last byte received. For "ok\nx" it is at 2 and the size is 4, so 3
    // differs from 4 and the answer is refused.
    if (newline + 1 != received.size()) return failure(Kind::ExtraBytes, Step::Receive);
    received.pop_back();
    return received;
  }
}

}  // namespace kibo::owner_ipc
