// The owner socket server inside `watch`: the start of the repository authority (store, folder
// checks, stale-socket probe, the 0600 socket), the accept loop with its limit of 16 live
// connections, one handler thread per connection and the shutdown. Each request is judged by the process the kernel names as its writer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "base/json.h"
#include "base/process.h"
#include "base/result.h"
#include "owner_ipc/owner_ipc.h"
#include "platform/peer_process.h"
#include "platform/tool_paths.h"
#include "runner/authority/mcp_requests.h"
#include "runner/authority/owner_services.h"
#include "runner/authority/repository_authority_store.h"

namespace kibo::runner {

// A method handler: the rebuilt request object and the peer; its result or error text.
using OwnerRequestHandler = std::function<Result<json::Value>(
    const json::Value& request, const platform::PeerCredentials& peer)>;

// Where a validated request goes: every request of Vorn Controls to `native`, an MCP-set
// request of any other same-user peer to `mcp`.
struct OwnerRequestRoutes {
  OwnerRequestHandler native;
  OwnerRequestHandler mcp;
};

// The refusal of a native method to any writer but Vorn Controls.
inline constexpr std::string_view kControlsRequiredText = owner_ipc::kControlsRequiredText;

// The group only the Vorn Controls installed at `controls_executable` holds
// (`installed_program_group`), when it is none of this user's groups (its real group and its
// supplementary ones, which any program of the user could name); else why Controls is not
// installed for its identity.
Result<uint32_t> controls_identity_group(const std::filesystem::path& controls_executable);

// The refusal of native methods while Controls is not installed for its identity: the usual
// refusal, the reason and the install step that mends it.
std::string controls_not_installed_text(std::string_view reason);

// The socket layer's settings; tests shorten the time-outs and name their own Controls.
struct OwnerSocketSettings {
  // Vorn Controls as installed: its group in a writer's credentials makes the writer Controls.
  std::filesystem::path controls_executable;
  uint64_t io_timeout_ms = 5000;              // each receive and each send
  size_t handler_stack_bytes = 2 * 1024 * 1024;
  uint32_t max_connections = 16;
};

// The running server; destroying it is the shutdown (stop flag, wake the accept, join the
// accept loop and the courier, remove the socket file). Handlers still running finish alone.
class AuthorityServer {
 public:
  struct Shared;
  AuthorityServer(std::shared_ptr<Shared> shared, std::filesystem::path socket_path,
                  std::thread accept_loop, std::thread courier);
  ~AuthorityServer();
  AuthorityServer(const AuthorityServer&) = delete;
  AuthorityServer& operator=(const AuthorityServer&) = delete;

  const std::filesystem::path& socket_path() const { return socket_path_; }
  // Connections accepted and not yet closed by their handler.
  uint32_t live_connections() const;
  // The stop flag the accept loop and the approval courier read.
  const std::atomic<bool>& stop_flag() const;

 private:
  std::shared_ptr<Shared> shared_;
  std::filesystem::path socket_path_;
  std::thread accept_loop_;
  std::thread courier_;
};

// A loop run beside the accept loop until the stop flag is set (the approval courier).
using StopAwareLoop = std::function<void(const std::atomic<bool>& stop)>;

// Folder checks, stale-socket probe, bind and listen, mode 0600, then the accept loop and the
// optional courier thread. Refusals: "authority socket has no parent", "repository authority
// directory ownership or permissions invalid", "refusing to replace a non-owned authority
// socket path", "repository authority is already running", "repository authority socket: "
// and the cause, or the system's text.
Result<std::unique_ptr<AuthorityServer>> serve_owner_socket(const std::filesystem::path& socket_path,
                                                            OwnerRequestRoutes routes,
                                                            OwnerSocketSettings settings,
                                                            StopAwareLoop courier = {});

// What `start_repository_authority` needs. The constructor takes every member and refuses
// null services or processes and an empty courier start.
struct RepositoryAuthorityStart {
  // Makes the approval courier's loop from the store the start opened.
  using CourierStart = std::function<StopAwareLoop(std::shared_ptr<AuthorityStore>)>;
  RepositoryAuthorityStart(bool single_cycle, std::filesystem::path config_dir,
                           std::shared_ptr<const AuthorityServices> services,
                           AuthorityStoreOptions store_options, OwnerSocketSettings socket,
                           ActionRunner execution, OwnerServices owner_services,
                           platform::ToolPaths tools,
                           std::shared_ptr<const process::ProcessRunner> processes,
                           CourierStart approval_courier);
  bool single_cycle;  // `watch --once`: no authority, no socket
  std::filesystem::path config_dir;
  std::shared_ptr<const AuthorityServices> services;
  AuthorityStoreOptions store_options;
  OwnerSocketSettings socket;
  ActionRunner execution;  // `executing_action_runner({})` refuses test runs without a sandbox
  // The device link and the Drive lane, which Vorn Controls' requests use.
  OwnerServices owner_services;
  platform::ToolPaths tools;
  std::shared_ptr<const process::ProcessRunner> processes;
  CourierStart approval_courier;  // `no_approval_courier()`: the socket alone
};

// A start without an approval courier.
RepositoryAuthorityStart::CourierStart no_approval_courier();

// Opens the store and serves the socket; the routes and the approval courier hold the store
// opened here. Null for a single-cycle run.
Result<std::unique_ptr<AuthorityServer>> start_repository_authority(RepositoryAuthorityStart start);

}  // namespace kibo::runner
