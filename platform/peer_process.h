// The process at the other end of a connected unix socket: its credentials as the kernel
// recorded them when it connected or with each message it wrote, and the identity of an
// installed program as a group only that program holds (the stand-in for a code signature).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "base/result.h"

namespace kibo::platform {

// The peer's user, process and group ids.
struct PeerCredentials {
  uint32_t uid = 0;
  int32_t pid = 0;
  uint32_t gid = 0;
};

// SO_PEERCRED of the socket; the system's error text when it cannot be read.
Result<PeerCredentials> socket_peer_credentials(int fd);

// Has the kernel attach the writer's credentials to every message the socket receives
// (SO_PASSCRED); a listening socket hands the setting to the connections it accepts.
Status receive_writer_credentials(int fd);

// One receive like recv(2) that also reports who wrote the bytes, as the kernel recorded it when
// they were written: a writer cannot name another process, nor a group that is none of its
// real, effective or saved groups, unless it is privileged; bytes of different writers or
// credentials never come back from one call. `writer` gets pid 0 when no credentials came with
// the bytes. A writer that names none is recorded with its real ids.
ssize_t receive_from_writer(int fd, void* buffer, size_t size, PeerCredentials& writer);

// One send like send(2) (without SIGPIPE) whose credentials name this process, its real user
// and `gid` (SCM_CREDENTIALS). The kernel refuses (EPERM) a group that is none of this
// process's real, effective or saved groups.
ssize_t send_naming_group(int fd, const void* data, size_t size, uint32_t gid);

// The group this process may name in its credentials as the program it runs: the saved
// set-group-ID, which an exec of a set-group-ID program set and which every later exec of
// another program replaces. The real group when the program was not started that way.
uint32_t program_group();

// Called first in a set-group-ID program: its effective (and so file-system) group becomes the
// real one again and the program's group stays only in the saved set, where nothing but
// credentials the program names itself carry it. Files it makes, processes it inspects and
// the checks libraries make at run time then see the user, and programs it starts never
// inherit the group. A no-op for a program not started set-group-ID.
Status keep_program_group_for_credentials();

// The group of a program installed for its identity: the path names a regular file, not a
// link, owned by root, set-group-ID (on a file system not mounted nosuid) and writable by
// neither its group nor others, and every folder the path goes through (and each folder a link
// on the way leads to) is owned by root and writable by neither group nor others, sticky or
// not, so that no user but root could have put anything there or replace it. The refusal says
// which of these fails.
Result<uint32_t> installed_program_group(const std::filesystem::path& program);

// True when the process runs exactly the file at `expected` (the same device and inode as the
// process's executable link); any failure, an empty path or a pid of 0 or below gives false.
bool process_runs_executable(int32_t pid, const std::filesystem::path& expected);

}  // namespace kibo::platform
