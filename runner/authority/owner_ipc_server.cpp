#include "runner/authority/owner_ipc_server.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <system_error>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/required.h"
#include "runner/authority/native_owner_requests.h"
#include "runner/authority/owner_ipc.h"

namespace kibo::runner {

namespace fs = std::filesystem;

struct AuthorityServer::Shared {
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> live{0};
  OwnerRequestRoutes routes;
  OwnerSocketSettings settings;
  int listen_fd = -1;
};

namespace {

constexpr std::string_view kLogTarget = "kibo_mcp::owner_ipc";
constexpr std::string_view kControlsRequired = kControlsRequiredText;

std::string system_error_text(int code) { return std::strerror(code); }

// Whether the request was written by Vorn Controls: the kernel named the one process that wrote
// every byte of it, and the credentials that process named carry our user and the group of the
// Controls installed for its identity. Only a process started from that installed program holds
// the group: the kernel gives it at that exec alone (not under a tracer, not in a user namespace
// where the group is not mapped), starts the program in secure mode and keeps other processes of
// the user out of it; Controls keeps the group only in its saved set, which every program it
// starts loses at its exec.
bool writer_is_controls(const std::optional<platform::PeerCredentials>& writer,
                        const Result<uint32_t>& controls_group) {
  return writer && writer->pid > 0 && writer->uid == static_cast<uint32_t>(::geteuid()) &&
         controls_group && writer->gid == *controls_group;
}

Result<json::Value> dispatch(const AuthorityServer::Shared& shared,
                             const platform::PeerCredentials& connected,
                             const std::optional<platform::PeerCredentials>& controls,
                             const Result<uint32_t>& controls_group, const json::Value& request,
                             const std::string& method) {
  try {
    if (controls) {
      if (!shared.routes.native) return err(std::string("unsupported owner method"));
      return shared.routes.native(request, *controls);
    }
    if (is_native_owner_method(method)) {
      if (!controls_group) return err(controls_not_installed_text(controls_group.error()));
      return err(std::string(kControlsRequired));
    }
    if (!shared.routes.mcp) return err(std::string("unsupported owner method"));
    return shared.routes.mcp(request, connected);
  } catch (const std::exception& e) {
    return err(std::string("repository authority request failed: ") + e.what());
  }
}

// One exchange: check the connecting user, read a request with its writer, judge that writer,
// answer, close. Each request is judged by who wrote it, not by who connected: a connection
// may be handed to another process, and a process may exec another program after connecting.
void handle_owner_connection(const AuthorityServer::Shared& shared, int fd) {
  set_socket_timeouts(fd, shared.settings.io_timeout_ms, shared.settings.io_timeout_ms);
  std::string id;
  Result<json::Value> outcome = err(std::string());
  std::optional<platform::PeerCredentials> writer;
  auto peer = check_peer_user(fd);
  if (!peer) {
    outcome = err(std::move(peer).error());
  } else if (auto frame = read_owner_frame(fd, &writer); !frame) {
    outcome = err(std::move(frame).error());
  } else if (auto request = parse_owner_request(*frame); !request) {
    outcome = err(std::move(request).error());
  } else if (Status valid = validate_owner_request(*request); !valid) {
    outcome = err(std::move(valid).error());
  } else {
    id = request->id.as_string();
    // Judged at each request, so that installing Controls needs no restart of the runner.
    const Result<uint32_t> group = controls_identity_group(shared.settings.controls_executable);
    const bool controls = writer_is_controls(writer, group);
    outcome = dispatch(shared, *peer, controls ? writer : std::nullopt, group,
                       owner_request_value(*request), request->method.as_string());
  }
  (void)write_all(fd, owner_response_frame(owner_response(id, outcome)));
  ::close(fd);
}

struct HandlerTask {
  std::shared_ptr<AuthorityServer::Shared> shared;
  int fd;
};

void* handler_thread(void* arg) {
  std::unique_ptr<HandlerTask> task(static_cast<HandlerTask*>(arg));
  handle_owner_connection(*task->shared, task->fd);
  task->shared->live.fetch_sub(1);  // the handler's last act
  return nullptr;
}

bool start_handler(std::unique_ptr<HandlerTask> task, size_t stack_bytes) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int made = pthread_create(&thread, &attr, handler_thread, task.get());
  pthread_attr_destroy(&attr);
  if (made != 0) return false;
  task.release();  // the thread owns it now
  return true;
}

// Sleeps `ms` in short slices; false when the stop flag was set meanwhile.
bool back_off(const std::atomic<bool>& stop, uint64_t ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (stop.load()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return !stop.load();
}

void owner_ipc_accept_loop(std::shared_ptr<AuthorityServer::Shared> shared) {
  // A failing accept (descriptors exhausted, say) is retried, waiting 10 ms doubling to 1 s,
  // so the socket file never outlives the service behind it.
  uint64_t wait_ms = 0;
  while (!shared->stop.load()) {
    const int fd = accept4(shared->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int code = errno;
      if (code == EINTR) continue;
      if (shared->stop.load()) break;
      if (wait_ms == 0) {
        log::warn(kLogTarget, "owner socket accept failed (" + system_error_text(code) +
                                  "); retrying with back-off");
        wait_ms = 10;
      } else {
        wait_ms = std::min<uint64_t>(wait_ms * 2, 1000);
      }
      if (!back_off(shared->stop, wait_ms)) break;
      continue;
    }
    if (wait_ms != 0) {
      log::info(kLogTarget, "owner socket accepts connections again");
      wait_ms = 0;
    }
    if (shared->stop.load()) {
      ::close(fd);
      break;
    }
    if (shared->live.fetch_add(1) >= shared->settings.max_connections) {
      shared->live.fetch_sub(1);
      ::close(fd);
      continue;
    }
    auto task = std::make_unique<HandlerTask>(HandlerTask{shared, fd});
    if (!start_handler(std::move(task), shared->settings.handler_stack_bytes)) {
      ::close(fd);
      shared->live.fetch_sub(1);
    }
  }
}

// Fills the address; false when the path does not fit.
bool socket_address(const fs::path& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// Whether a server answers on the path.
bool socket_is_live(const fs::path& path) {
  sockaddr_un address;
  if (!socket_address(path, address)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool live = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return live;
}

Result<int> listen_on(const fs::path& path) {
  const auto failed = [](int code) {
    return err("repository authority socket: " + system_error_text(code));
  };
  sockaddr_un address;
  if (!socket_address(path, address)) return failed(ENAMETOOLONG);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed(errno);
  // Set before listening, so that bytes a client writes before it is accepted carry their
  // writer too; accepted connections inherit it.
  if (Status credentials = platform::receive_writer_credentials(fd); !credentials) {
    ::close(fd);
    return err("repository authority socket: " + credentials.error());
  }
  // Bound, closed to others and listening under a name of its own, then moved into place: a
  // client never finds the path before the server listens there (it would be refused, and
  // Controls would call the runner unavailable while it starts). A path too long for the
  // staging name is bound in place.
  const fs::path staged = path.parent_path() / ("." + std::to_string(::getpid()) + ".sock");
  sockaddr_un staged_address;
  const bool staging = socket_address(staged, staged_address);
  if (staging) ::unlink(staged.c_str());  // a leftover of an earlier process with this pid
  const fs::path& bound = staging ? staged : path;
  const sockaddr_un& bound_address = staging ? staged_address : address;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&bound_address), sizeof bound_address) != 0) {
    const int code = errno;
    ::close(fd);
    return failed(code);
  }
  const auto unbind = [&](int code) {
    ::close(fd);
    ::unlink(bound.c_str());
    return failed(code);
  };
  if (::chmod(bound.c_str(), 0600) != 0 || ::listen(fd, SOMAXCONN) != 0) return unbind(errno);
  if (staging) {
    // Never over a path that came to exist meanwhile: another runner's socket stays its own.
    if (auto moved = files::rename_no_replace(staged, path); !moved) {
      return unbind(moved.error().value());
    }
  }
  return fd;
}

}  // namespace

Result<uint32_t> controls_identity_group(const fs::path& controls_executable) {
  auto group = platform::installed_program_group(controls_executable);
  if (!group) return err(std::move(group).error());
  // The user's own groups: any program of the user may name its real group, and a
  // supplementary one through newgrp.
  std::vector<gid_t> held = {::getgid()};
  const int count = ::getgroups(0, nullptr);
  if (count > 0) {
    std::vector<gid_t> supplementary(static_cast<size_t>(count));
    const int n = ::getgroups(count, supplementary.data());
    if (n < 0) return err(system_error_text(errno));
    held.insert(held.end(), supplementary.begin(), supplementary.begin() + n);
  }
  if (std::find(held.begin(), held.end(), static_cast<gid_t>(*group)) != held.end()) {
    return err(controls_executable.string() + " is set-group-ID to group " +
               std::to_string(*group) + ", a group of this runner's user");
  }
  return *group;
}

std::string controls_not_installed_text(std::string_view reason) {
  return std::string(kControlsRequiredText) +
         ": Vorn Controls is not installed for its identity (" + std::string(reason) +
         "); install it as root with `cmake --install <build folder>`, which makes it "
         "root-owned and set-group-ID to its own group";
}

AuthorityServer::AuthorityServer(std::shared_ptr<Shared> shared, fs::path socket_path,
                                 std::thread accept_loop, std::thread courier)
    : shared_(std::move(shared)), socket_path_(std::move(socket_path)),
      accept_loop_(std::move(accept_loop)), courier_(std::move(courier)) {}

AuthorityServer::~AuthorityServer() {
  shared_->stop.store(true);
  // A blocked accept returns for this connection and the loop sees the flag.
  sockaddr_un address;
  if (socket_address(socket_path_, address)) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      (void)::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
      ::close(fd);
    }
  }
  // When that connection cannot be made (descriptors exhausted, the socket file replaced),
  // shutting the listening socket down still wakes the accept.
  ::shutdown(shared_->listen_fd, SHUT_RDWR);
  if (accept_loop_.joinable()) accept_loop_.join();
  ::close(shared_->listen_fd);
  if (courier_.joinable()) courier_.join();
  std::error_code ignored;
  fs::remove(socket_path_, ignored);
}

uint32_t AuthorityServer::live_connections() const { return shared_->live.load(); }

const std::atomic<bool>& AuthorityServer::stop_flag() const { return shared_->stop; }

Result<std::unique_ptr<AuthorityServer>> serve_owner_socket(const fs::path& socket_path,
                                                            OwnerRequestRoutes routes,
                                                            OwnerSocketSettings settings,
                                                            StopAwareLoop courier) {
  const fs::path folder = socket_path.parent_path();
  if (folder.empty()) return err(std::string("authority socket has no parent"));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return err(ec.message());

  struct stat meta {};
  if (::lstat(folder.c_str(), &meta) != 0) return err(system_error_text(errno));
  if (!S_ISDIR(meta.st_mode) || meta.st_uid != ::geteuid() ||
      (meta.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return err(std::string("repository authority directory ownership or permissions invalid"));
  }

  if (::lstat(socket_path.c_str(), &meta) == 0) {
    if (!S_ISSOCK(meta.st_mode) || meta.st_uid != ::geteuid()) {
      return err(std::string("refusing to replace a non-owned authority socket path"));
    }
    if (socket_is_live(socket_path)) {
      return err(std::string("repository authority is already running"));
    }
    if (::unlink(socket_path.c_str()) != 0) return err(system_error_text(errno));
  }

  auto listening = listen_on(socket_path);
  if (!listening) return err(std::move(listening).error());

  auto shared = std::make_shared<AuthorityServer::Shared>();
  shared->routes = std::move(routes);
  shared->settings = std::move(settings);
  shared->listen_fd = *listening;
  std::thread accept_thread;
  std::thread courier_thread;
  try {
    accept_thread = std::thread(owner_ipc_accept_loop, shared);
    if (courier) {
      courier_thread = std::thread([shared, courier = std::move(courier)] { courier(shared->stop); });
    }
  } catch (const std::system_error& e) {
    // The release of the partial server stops the loop if it started and closes the socket.
    auto partial = std::make_unique<AuthorityServer>(shared, socket_path, std::move(accept_thread),
                                                     std::thread());
    partial.reset();
    return err(std::string(e.code().message()));
  }
  return std::make_unique<AuthorityServer>(std::move(shared), socket_path, std::move(accept_thread),
                                           std::move(courier_thread));
}

RepositoryAuthorityStart::RepositoryAuthorityStart(
    bool single_cycle_in, std::filesystem::path config_dir_in,
    std::shared_ptr<const AuthorityServices> services_in, AuthorityStoreOptions store_options_in,
    OwnerSocketSettings socket_in, ActionRunner execution_in, OwnerServices owner_services_in,
    platform::ToolPaths tools_in, std::shared_ptr<const process::ProcessRunner> processes_in,
    CourierStart approval_courier_in)
    : single_cycle(single_cycle_in),
      config_dir(std::move(config_dir_in)),
      services(required(std::move(services_in))),
      store_options(std::move(store_options_in)),
      socket(std::move(socket_in)),
      execution(std::move(execution_in)),
      owner_services(std::move(owner_services_in)),
      tools(std::move(tools_in)),
      processes(required(std::move(processes_in))),
      approval_courier(required(std::move(approval_courier_in))) {}

RepositoryAuthorityStart::CourierStart no_approval_courier() {
  return [](std::shared_ptr<AuthorityStore>) { return StopAwareLoop(); };
}

Result<std::unique_ptr<AuthorityServer>> start_repository_authority(RepositoryAuthorityStart start) {
  if (start.single_cycle) return std::unique_ptr<AuthorityServer>();
  auto store = authority_store_open(start.config_dir / "repository-authority.sqlite3",
                                    start.services, start.store_options);
  if (!store) return err(std::move(store).error());

  OwnerRequestRoutes routes;
  NativeOwnerSettings native{
      .config_dir = start.config_dir,
      .services = std::move(start.owner_services),
      .tools = std::move(start.tools),
      .processes = std::move(start.processes),
      // The routes hold the store they serve; none of them looks it up again.
      .methods = OwnerMethodSettings{.authority = *store, .execution = start.execution},
  };
  routes.native = [native = std::move(native)](
                      const json::Value& request,
                      const platform::PeerCredentials& peer) -> Result<json::Value> {
    return handle_native_owner_request(request, peer, native);
  };
  routes.mcp = [store = *store, execution = std::move(start.execution)](
                   const json::Value& request,
                   const platform::PeerCredentials& peer) -> Result<json::Value> {
    return handle_mcp_authority_request(store, execution, request, peer.uid, peer.pid);
  };
  StopAwareLoop courier = start.approval_courier(*store);
  return serve_owner_socket(owner_socket_path(start.config_dir), std::move(routes),
                            std::move(start.socket), std::move(courier));
}

}  // namespace kibo::runner
