// Vorn Controls' client of the runner's owner socket: one request and one response per
// connection, the socket file, the peer's user and program checked before a byte is sent, every
// byte sent with credentials naming the program's group (Vorn Controls' identity when it is
// installed set-group-ID), one call at a time on the client's own thread. The socket work and
// the peer check are the shared client's (`owner_ipc/client`); here are Controls' request, its
// reading of the answer and the owner's sentence for each failure.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/environment.h"
#include "controls/core/ipc_error.h"
#include "controls/core/json_value.h"
#include "owner_ipc/owner_ipc.h"

namespace kibo::controls {

// The protocol's terms, shared with the runner.
inline constexpr std::string_view kOwnerProtocol = owner_ipc::kSchema;
inline constexpr std::string_view kOwnerSocketName = owner_ipc::kSocketName;
inline constexpr size_t kLargestRequestText = owner_ipc::kTextMaxBytes;  // without the newline
inline constexpr size_t kLargestResponse = owner_ipc::kFrameMaxBytes;    // newline included
inline constexpr std::chrono::milliseconds kCallDeadline{10'000};
inline constexpr size_t kSocketPathLimit = 104;  // path bytes and the NUL
// The runner program the owner service must run unless the app is built to expect another.
inline constexpr std::string_view kInstalledRunner = "/usr/local/bin/kibo-mcp";

// The texts of the client's failures, shown to the owner unchanged.
namespace owner_text {
inline constexpr std::string_view kRequestTooLarge = "Request exceeds the 1 MiB limit.";
inline constexpr std::string_view kServiceUnavailable =
    "Vorn's private owner service is unavailable. Open the current Quillmar Tallox for Mac "
    "installer or refresh after the runner starts.";
inline constexpr std::string_view kPathTooLong = "The owner service socket path is too long.";
inline constexpr std::string_view kNotAccepted =
    "Vorn's owner service could not accept the connection.";
inline constexpr std::string_view kOtherUser = "The owner service belongs to a different Mac user.";
inline constexpr std::string_view kUnidentified =
    "Vorn could not identify the owner service process.";
inline constexpr std::string_view kUnverified = "Vorn could not verify the owner service signature.";
// The next step after kUnverified when the runner's program was replaced since it started.
inline constexpr std::string_view kRestartRunner =
    "The runner's program was replaced on disk since it started: restart the runner (kibo-mcp "
    "watch) so that it runs the installed program.";
// The next step after the runner's refusal of a Controls that is not installed.
inline constexpr std::string_view kInstallControls =
    "This Vorn Controls is not installed: install it as root with \"cmake --install <build "
    "folder>\" and open the installed one.";
inline constexpr std::string_view kNotSigned =
    "This owner service is not the signed Quillmar Tallox for Mac runner. Install the current "
    "signed Vorn package.";
inline constexpr std::string_view kClosedEarly =
    "The owner connection closed before a complete response arrived. Refresh to check whether "
    "the request was accepted.";
inline constexpr std::string_view kResponseTooLarge = "The runner response exceeds the 1 MiB limit.";
inline constexpr std::string_view kTwoFrames = "The runner sent more than one response frame.";
inline constexpr std::string_view kTimedOut =
    "Vorn did not respond in time. Refresh to check the authoritative state before retrying an "
    "action.";
inline constexpr std::string_view kConnectionEnded =
    "The owner connection ended. Refresh to check whether the request was accepted.";
inline constexpr std::string_view kOtherRequest =
    "The runner returned a response for a different request or protocol.";
inline constexpr std::string_view kDeclined = "The runner declined this request.";
inline constexpr std::string_view kNoResult = "The runner omitted the result.";
}  // namespace owner_text

// A cancellation shared between the caller and a call in flight.
class Cancellation {
 public:
  Cancellation() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void cancel() const { flag_->store(true); }
  bool cancelled() const { return flag_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// <KIBO_MCP_CONFIG_DIR>/repository-owner.sock when that variable is set and not empty, else
// <home>/Library/Application Support/kibo-mcp/repository-owner.sock; none without a home.
std::optional<std::filesystem::path> default_socket_path(const EnvironmentLookup& env);

// The code-signature stand-in: the owner service must run the expected runner program.
// Pid 0 or below: "could not identify"; its program link unreadable: "could not verify";
// its program replaced on disk since it started: "could not verify" and the restart step;
// another program: "not the signed runner".
ControlsStatus check_runner_process(int32_t pid, const std::filesystem::path& runner_executable);

class OwnerIPC {
 public:
  using Completion = std::function<void(ControlsResult<JSONValue>)>;

  // `runner_executable` is what the peer must run; it is fixed here, never read from the
  // environment.
  explicit OwnerIPC(std::filesystem::path socket_path,
                    std::filesystem::path runner_executable = std::string(kInstalledRunner));
  ~OwnerIPC();
  OwnerIPC(const OwnerIPC&) = delete;
  OwnerIPC& operator=(const OwnerIPC&) = delete;

  const std::filesystem::path& socket_path() const { return socket_path_; }

  // One call on the calling thread (waiting for any other call of this client first): the
  // runner's `result`, or the failure.
  ControlsResult<JSONValue> call(std::string_view method, json::Object payload,
                                 const Cancellation& cancel = {});

  // The same call queued on the client's own thread; `done` runs on that thread.
  void submit(std::string method, json::Object payload, Cancellation cancel, Completion done);

  // Sends one frame (the newline included) and returns the response without its newline.
  ControlsResult<std::string> exchange(std::string_view frame, const Cancellation& cancel);

 private:
  void serve();

  std::filesystem::path socket_path_;
  std::filesystem::path runner_executable_;
  std::mutex call_mutex_;  // one exchange at a time

  std::mutex queue_mutex_;
  std::condition_variable queue_changed_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace kibo::controls
