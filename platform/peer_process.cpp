#include "platform/peer_process.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace kibo::platform {

Result<PeerCredentials> socket_peer_credentials(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return err(std::string(std::strerror(errno)));
  }
  return PeerCredentials{static_cast<uint32_t>(cred.uid), static_cast<int32_t>(cred.pid)};
}

bool process_runs_executable(int32_t pid, const std::filesystem::path& expected) {
  if (pid <= 0 || expected.empty()) return false;
  // stat through the exe link reaches the file the process was started from, even when it
  // was renamed since; comparing identities rather than names leaves no path games.
  struct stat running {};
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  if (stat(link.c_str(), &running) != 0) return false;
  struct stat wanted {};
  if (stat(expected.c_str(), &wanted) != 0) return false;
  return S_ISREG(wanted.st_mode) && running.st_dev == wanted.st_dev &&
         running.st_ino == wanted.st_ino;
}

}  // namespace kibo::platform
