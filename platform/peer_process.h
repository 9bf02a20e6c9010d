// The process at the other end of a connected unix socket: its credentials as the kernel
// recorded them when it connected, and which executable that process runs (the stand-in for a
// code-signature check).
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/result.h"

namespace kibo::platform {

// The peer's user and process ids.
struct PeerCredentials {
  uint32_t uid = 0;
  int32_t pid = 0;
};

// SO_PEERCRED of the socket; the system's error text when it cannot be read.
Result<PeerCredentials> socket_peer_credentials(int fd);

// True when the process runs exactly the file at `expected` (the same device and inode as the
// process's executable link); any failure, an empty path or a pid of 0 or below gives false.
bool process_runs_executable(int32_t pid, const std::filesystem::path& expected);

}  // namespace kibo::platform
