#include "runner/authority/owner_ipc_client.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>

#include "runner/authority/owner_ipc.h"
#include "runner/authority/repository_authority_store.h"

namespace kibo::runner {
namespace {

// Closes the descriptor when the call ends, whichever way.
class SocketCloser {
 public:
  explicit SocketCloser(int fd) : fd_(fd) {}
  ~SocketCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  SocketCloser(const SocketCloser&) = delete;
  SocketCloser& operator=(const SocketCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

Result<json::Value> call_repository_authority(std::string_view method, json::Value payload,
                                              const AuthorityClientSettings& settings) {
  if (!is_mcp_authority_method(method)) {
    return err(std::string("MCP cannot issue owner approval or repository grants"));
  }
  struct stat meta {};
  if (::lstat(settings.socket_path.c_str(), &meta) != 0) {
    return err(std::string("Vorn repository authority is unavailable. Open ") +
               "vorn-controls://show" + " and start Quillmar Tallox for Mac.");
  }
  if (!S_ISSOCK(meta.st_mode) || meta.st_uid != ::geteuid() || (meta.st_mode & 0077) != 0) {
    return err(std::string("repository authority socket ownership or permissions invalid"));
  }

  const std::string not_running = "Quillmar Tallox for Mac repository authority is not running";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = settings.socket_path.string();
  if (path.size() >= sizeof address.sun_path) return err(not_running);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return err(not_running);
  SocketCloser closer(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return err(not_running);
  }

  auto peer = check_peer_user(fd);
  if (!peer) return err(std::move(peer).error());
  if (!platform::process_runs_executable(peer->pid, settings.runner_executable)) {
    return err(std::string("repository authority is not the designated signed Vorn worker"));
  }
  set_socket_timeouts(fd, settings.receive_timeout_ms, settings.send_timeout_ms);

  auto id = new_uuid_text();
  if (!id) return err(std::move(id).error());
  OwnerRequest request{json::Value(kOwnerIpcSchema), json::Value(*id), json::Value(method),
                       std::move(payload)};
  if (Status valid = validate_owner_request(request); !valid) return err(std::move(valid).error());
  std::string text = json::write(owner_request_value(request));
  if (text.size() >= kOwnerFrameMaxBytes) return err(std::string("repository action exceeds 1 MiB"));
  text.push_back('\n');
  if (Status written = write_all(fd, text); !written) return err(std::move(written).error());

  auto frame = read_owner_frame(fd);
  if (!frame) return err(std::move(frame).error());
  std::string_view line(*frame);
  line.remove_suffix(1);
  auto response = json::parse(line);
  if (!response) return err(std::string("invalid authority response"));
  const json::Value* schema = response->find("schema");
  const json::Value* response_id = response->find("id");
  if (schema == nullptr || !schema->is_string() || schema->as_string() != kOwnerIpcSchema ||
      response_id == nullptr || !response_id->is_string() || response_id->as_string() != *id) {
    return err(std::string("authority response identity mismatch"));
  }
  const json::Value* ok = response->find("ok");
  if (ok != nullptr && ok->is_bool() && ok->as_bool()) {
    const json::Value* result = response->find("result");
    return result != nullptr ? *result : json::Value();
  }
  const json::Value* error = response->find("error");
  if (error != nullptr && error->is_string()) return err(error->as_string());
  return err(std::string("repository action refused"));
}

}  // namespace kibo::runner
