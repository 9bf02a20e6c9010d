// The process at the other end of a connected unix socket: its credentials as the kernel
// recorded them when it connected, and which executable that process runs (the stand-in for a
// code-signature check).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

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

// The stand-in for library validation: why the process may be running code that was not
// installed with its program, or success when none of these holds: its environment names
// LD_PRELOAD, LD_AUDIT or LD_LIBRARY_PATH; it is being traced; it maps an executable file that
// is deleted, or that a user outside `trusted_owners` could write (the file or a folder above
// it owned by another user, or writable by group or others, a sticky folder excepted).
// Anonymous executable memory and memory files (a JIT's) are not files and pass. Files are judged as the process sees them (through its own root). Anything
// that cannot be read counts against the process.
Status check_process_untampered(int32_t pid, std::span<const uint32_t> trusted_owners);

}  // namespace kibo::platform
