#include "controls/core/owner_ipc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/ident.h"
#include "base/paths.h"
#include "platform/peer_process.h"

namespace kibo::controls {
namespace {

using Clock = std::chrono::steady_clock;

std::string with_errno(std::string_view prefix, int error) {
  return std::string(prefix) + ": " + std::strerror(error);
}

Err<IPCError> fail_text(std::string_view text) { return fail(std::string(text)); }

// Closes the socket however the exchange ends.
class SocketGuard {
 public:
  explicit SocketGuard(int fd) : fd_(fd) {}
  ~SocketGuard() { ::close(fd_); }
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Waits until the socket is ready for `events`, in slices of at most 200 ms, checking the
// cancellation before each wait and after each slice.
ControlsStatus ready(int fd, short events, Clock::time_point deadline, const Cancellation& cancel) {
  if (cancel.cancelled()) return Err(IPCError::cancelled());
  while (true) {
    const auto now = Clock::now();
    if (now >= deadline) return fail_text(owner_text::kTimedOut);
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    int slice = static_cast<int>(std::min(remaining, kWaitSlice).count());
    if (slice < 1) slice = 1;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, slice);
    if (n < 0) {
      if (errno != EINTR) return fail(with_errno("Wait for owner service", errno));
    } else if (n > 0) {
      if ((p.revents & events) != 0) return {};
      if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        return fail_text(owner_text::kConnectionEnded);
      }
    }
    if (cancel.cancelled()) return Err(IPCError::cancelled());
  }
}

// The members of the runner's answer, a null member counting as absent.
const JSONValue* present(const JSONValue& object, std::string_view key) {
  const JSONValue* v = object.find(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

}  // namespace

std::optional<std::filesystem::path> default_socket_path(const EnvironmentLookup& env) {
  auto folder = paths::config_dir_without_fallback(env);
  if (!folder) return std::nullopt;
  return owner_ipc::socket_path(*folder);
}

ControlsStatus check_runner_process(int32_t pid, const std::filesystem::path& runner_executable) {
  if (pid <= 0) return fail_text(owner_text::kUnidentified);
  // The kernel's link to the program the process runs stands in for its code object: a
  // process whose program file is gone cannot be checked at all.
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::array<char, 4096> target{};
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<size_t>(n) >= target.size()) return fail_text(owner_text::kUnverified);
  if (std::string_view(target.data(), static_cast<size_t>(n)).ends_with(" (deleted)")) {
    return fail_text(owner_text::kUnverified);
  }
  if (!platform::process_runs_executable(pid, runner_executable)) {
    return fail_text(owner_text::kNotSigned);
  }
  return {};
}

OwnerIPC::OwnerIPC(std::filesystem::path socket_path, std::filesystem::path runner_executable)
    : socket_path_(std::move(socket_path)), runner_executable_(std::move(runner_executable)) {
  worker_ = std::thread([this] { serve(); });
}

OwnerIPC::~OwnerIPC() {
  {
    std::lock_guard lock(queue_mutex_);
    stopping_ = true;
  }
  queue_changed_.notify_all();
  worker_.join();
}

void OwnerIPC::serve() {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(queue_mutex_);
      queue_changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, nothing left
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

void OwnerIPC::submit(std::string method, json::Object payload, Cancellation cancel,
                      Completion done) {
  {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back([this, method = std::move(method), payload = std::move(payload),
                      cancel = std::move(cancel), done = std::move(done)]() mutable {
      done(call(method, std::move(payload), cancel));
    });
  }
  queue_changed_.notify_all();
}

ControlsResult<JSONValue> OwnerIPC::call(std::string_view method, json::Object payload,
                                         const Cancellation& cancel) {
  std::lock_guard serial(call_mutex_);
  if (cancel.cancelled()) return Err(IPCError::cancelled());
  auto made_id = ident::random_uuid_v4(ident::UuidCase::Upper);
  if (!made_id) return fail(std::move(made_id).error());
  const std::string id = std::move(*made_id);
  json::Object request;
  request.push_back("schema", std::string(kOwnerProtocol));
  request.push_back("id", id);
  request.push_back("method", std::string(method));
  request.push_back("payload", std::move(payload));
  auto text = write_json(JSONValue(std::move(request)));
  if (!text) return Err(std::move(text).error());
  if (text->size() > kLargestRequestText) return fail_text(owner_text::kRequestTooLarge);
  text->push_back('\n');

  auto bytes = exchange(*text, cancel);
  if (!bytes) return Err(std::move(bytes).error());
  auto response = read_json(*bytes);
  if (!response) return Err(std::move(response).error());
  const JSONValue* schema = present(*response, "schema");
  const JSONValue* response_id = present(*response, "id");
  const JSONValue* ok = present(*response, "ok");
  if (!response->is_object() || schema == nullptr || !schema->is_string() ||
      response_id == nullptr || !response_id->is_string() || ok == nullptr || !ok->is_bool()) {
    return Err(IPCError::json(
        "The data couldn't be read because the runner's response lacks its schema, id or ok."));
  }
  if (schema->as_string() != kOwnerProtocol || response_id->as_string() != id) {
    return fail_text(owner_text::kOtherRequest);
  }
  const JSONValue* result = present(*response, "result");
  if (!ok->as_bool()) {
    const JSONValue* error = present(*response, "error");
    return fail(error != nullptr ? human_description(*error) : std::string(owner_text::kDeclined));
  }
  if (result == nullptr) return fail_text(owner_text::kNoResult);
  return *result;
}

ControlsResult<std::string> OwnerIPC::exchange(std::string_view frame, const Cancellation& cancel) {
  struct stat meta {};
  if (::lstat(socket_path_.c_str(), &meta) != 0 || !S_ISSOCK(meta.st_mode) ||
      meta.st_uid != ::getuid() || (meta.st_mode & 0077) != 0) {
    return fail_text(owner_text::kServiceUnavailable);
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return fail(with_errno("Open owner connection", errno));
  SocketGuard guard(fd);
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return fail(with_errno("Configure owner connection", errno));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail(with_errno("Configure owner connection", errno));
  }
  // No socket option stops SIGPIPE here: every send says MSG_NOSIGNAL instead.

  const std::string path = socket_path_.string();
  if (path.size() + 1 > kSocketPathLimit) return fail_text(owner_text::kPathTooLong);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  const auto deadline = Clock::now() + kCallDeadline;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    if (error != EINPROGRESS && error != EAGAIN && error != EINTR) {
      return fail(with_errno("Connect to Vorn", error));
    }
    if (auto r = ready(fd, POLLOUT, deadline, cancel); !r) return Err(std::move(r).error());
    int pending = 0;
    socklen_t len = sizeof pending;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) != 0 || pending != 0) {
      return fail_text(owner_text::kNotAccepted);
    }
  }

  auto peer = platform::socket_peer_credentials(fd);
  if (!peer || peer->uid != ::getuid()) return fail_text(owner_text::kOtherUser);
  if (auto checked = check_runner_process(peer->pid, runner_executable_); !checked) {
    return Err(std::move(checked).error());
  }

  const uint32_t group = platform::program_group();
  size_t sent = 0;
  while (sent < frame.size()) {
    if (auto r = ready(fd, POLLOUT, deadline, cancel); !r) return Err(std::move(r).error());
    // Every part of the frame names the program's group, which the runner takes as Vorn
    // Controls' identity; only the installed program holds it.
    const ssize_t n =
        platform::send_naming_group(fd, frame.data() + sent, frame.size() - sent, group);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    } else {
      return fail(with_errno("Send owner request", n == 0 ? EPIPE : errno));
    }
  }

  std::string received;
  std::array<char, kReceiveChunk> chunk{};
  if (auto r = ready(fd, POLLIN, deadline, cancel); !r) return Err(std::move(r).error());
  while (true) {
    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      if (auto r = ready(fd, POLLIN, deadline, cancel); !r) return Err(std::move(r).error());
      continue;
    }
    if (n <= 0) return fail_text(owner_text::kClosedEarly);
    if (received.size() + static_cast<size_t>(n) > kLargestResponse) {
      return fail_text(owner_text::kResponseTooLarge);
    }
    const size_t searched = received.size();
    received.append(chunk.data(), static_cast<size_t>(n));
    const size_t newline = received.find('\n', searched);
    if (newline == std::string::npos) {
      if (auto r = ready(fd, POLLIN, deadline, cancel); !r) return Err(std::move(r).error());
      continue;
    }
    if (newline + 1 != received.size()) return fail_text(owner_text::kTwoFrames);
    received.pop_back();
    return received;
  }
}

}  // namespace kibo::controls
