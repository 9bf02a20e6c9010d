// The process at the other end of a connected unix socket: its credentials as the kernel
// recorded them when it connected or with each message it wrote, which executable that process
// runs and whether anything was added to it (the stand-in for a code-signature check).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.h"

namespace kibo::platform {

// The peer's user and process ids.
struct PeerCredentials {
  uint32_t uid = 0;
  int32_t pid = 0;
};

// SO_PEERCRED of the socket; the system's error text when it cannot be read.
Result<PeerCredentials> socket_peer_credentials(int fd);

// Has the kernel attach the writer's credentials to every message the socket receives
// (SO_PASSCRED); a listening socket hands the setting to the connections it accepts.
Status receive_writer_credentials(int fd);

// One receive like recv(2) that also reports who wrote the bytes, as the kernel recorded it when
// they were written: a writer cannot name another process unless it is privileged, and bytes of
// different writers never come back from one call. `writer` gets pid 0 when no credentials came
// with the bytes.
ssize_t receive_from_writer(int fd, void* buffer, size_t size, PeerCredentials& writer);

// When the process started, in clock ticks since boot (it stays the same across an exec; a new
// process under a reused pid has another); none when it cannot be read.
std::optional<uint64_t> process_start_time(int32_t pid);

// The inode of the socket at the other end of a connected unix socket, from the kernel's socket
// diagnostics; none when it cannot be learned.
std::optional<uint64_t> unix_peer_socket_inode(int fd);

// True when the process holds the socket with this inode, and only in descriptors marked
// close-on-exec. A descriptor the process inherited across an exec never carries the mark.
bool process_holds_socket_close_on_exec(int32_t pid, uint64_t socket_inode);

// True when the process runs exactly the file at `expected` (the same device and inode as the
// process's executable link); any failure, an empty path or a pid of 0 or below gives false.
bool process_runs_executable(int32_t pid, const std::filesystem::path& expected);

// The stand-in for library validation: why the process may be running code that was not
// installed with its program, or success when none of these holds: its environment as it was
// started names LD_PRELOAD, LD_AUDIT, LD_LIBRARY_PATH or one of `code_path_variables` (the
// program's own ways to load code from elsewhere); it is being traced; it maps an executable file that
// is deleted, or that a user outside `trusted_owners` could write (the file or a folder above
// it owned by another user, or writable by group or others, a sticky folder excepted).
// Anonymous executable memory and memory files (a JIT's) are not files and pass. Files are judged as the process sees them (through its own root). Anything
// that cannot be read counts against the process.
Status check_process_untampered(int32_t pid, std::span<const uint32_t> trusted_owners,
                                std::span<const std::string_view> code_path_variables = {});

}  // namespace kibo::platform
