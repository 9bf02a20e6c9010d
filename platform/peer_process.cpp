/*
 * Exchanges credentials over unix sockets and judges whether a program file or a running process
 * is the expected one. A receiver calls receive_writer_credentials once on its socket, then reads
 * with receive_from_writer; a sender names a group with send_naming_group, and program_group
 * supplies the one its own program holds. keep_program_group_for_credentials leaves that group in
 * the saved slot, which is where program_group reads it. installed_program_group gives the number
 * to expect from an installed program, and comparing it with a writer's gid is left to the caller.
 * Nothing is kept between calls.
 */
#include "platform/peer_process.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace kibo::platform {

Result<PeerCredentials> socket_peer_credentials(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return err(std::string(std::strerror(errno)));
  }
  return PeerCredentials{static_cast<uint32_t>(cred.uid), static_cast<int32_t>(cred.pid),
                         static_cast<uint32_t>(cred.gid)};
}

Status receive_writer_credentials(int fd) {
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    return err(std::string(std::strerror(errno)));
  }
  return {};
}

ssize_t receive_from_writer(int fd, void* buffer, size_t size, PeerCredentials& writer) {
  // Cleared before anything can fail, so an error, an end of stream or a message without
  // credentials leaves pid 0 and not the ids of an earlier call.
  writer = {};
  iovec data{buffer, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(16 * sizeof(int))];
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // MSG_CMSG_CLOEXEC marks arriving descriptors close-on-exec from the start, so a program started
  // by another thread before the loop below closes them does not inherit them.
  const ssize_t n = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
  if (n <= 0) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
        c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
      ucred cred{};
      std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
      writer = PeerCredentials{static_cast<uint32_t>(cred.uid), static_cast<int32_t>(cred.pid),
                               static_cast<uint32_t>(cred.gid)};
    } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      // Descriptors sent along are not wanted: close them rather than keep them.
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      // The count is the payload length over the size of an int: 12 payload bytes are 3
      // descriptors. memcpy is used because CMSG_DATA need not be aligned for the type read.
      for (size_t i = 0; i < count; ++i) {
        int passed = -1;
        std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
        if (passed >= 0) ::close(passed);
      }
    }
  }
  return n;
}

ssize_t send_naming_group(int fd, const void* data, size_t size, uint32_t gid) {
  iovec bytes{const_cast<void*>(data), size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
  msghdr message{};
  message.msg_iov = &bytes;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // Not null here, since the control buffer has room for a whole header.
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_CREDENTIALS;
  c->cmsg_len = CMSG_LEN(sizeof(ucred));
  // The kernel checks these ids against the sending process, so they are read at each send: a pid
  // remembered from before a fork would be refused in the child unless it is privileged.
  const ucred cred{::getpid(), ::getuid(), static_cast<gid_t>(gid)};
  std::memcpy(CMSG_DATA(c), &cred, sizeof cred);
  return ::sendmsg(fd, &message, MSG_NOSIGNAL);
}

uint32_t program_group() {
  gid_t real = 0, effective = 0, saved = 0;
  if (::getresgid(&real, &effective, &saved) != 0) return static_cast<uint32_t>(::getgid());
  // An ordinary exec copies the effective group into the saved slot, so no separate case is needed
  // for a program started without the set-group-ID bit.
  return static_cast<uint32_t>(saved);
}

Status keep_program_group_for_credentials() {
  gid_t real = 0, effective = 0, saved = 0;
  if (::getresgid(&real, &effective, &saved) != 0) return err(std::string(std::strerror(errno)));
  // Also makes a second call harmless: after the first, effective equals real, and going on would
  // overwrite the saved group with the real one and lose it.
  if (effective == real) return {};
  // Real 1000 with effective and saved 990 becomes 1000, 1000, 990. An unprivileged process may do
  // this because each new id is one it already holds.
  if (::setresgid(real, real, effective) != 0) return err(std::string(std::strerror(errno)));
  return {};
}

namespace {

// Whether every folder the kernel walks to reach `path` (links followed, each link judged by the
// folder holding it) is root's and writable by no one else. A sticky folder is refused too:
// anyone may add to it, and a program's folder is where Qt once looked for plugins.
Status folders_closed_to_others(const std::filesystem::path& path, int links_left) {
  // The folder reached so far, with links resolved. The loop leaves out the last name of the path,
  // which the caller judges itself.
  std::filesystem::path walked = path.root_path();
  const auto check_folder = [](const std::filesystem::path& folder) -> Status {
    struct stat meta {};
    if (::lstat(folder.c_str(), &meta) != 0 || !S_ISDIR(meta.st_mode)) {
      return err(folder.string() + " cannot be inspected");
    }
    if (meta.st_uid != 0) return err(folder.string() + " is not owned by root");
    if ((meta.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return err(folder.string() + " is writable by group or others");
    }
    return {};
  };
  if (Status root = check_folder(walked); !root) return root;
  for (const std::filesystem::path& part : path.relative_path().parent_path()) {
    if (part.empty() || part == ".") continue;
    // `walked` holds no links, so its textual parent is also its real one. After a link from
    // /opt/app to /srv/app, ".." leads to /srv and not to /opt.
    const std::filesystem::path next = part == ".." ? walked.parent_path() : walked / part;
    struct stat meta {};
    if (::lstat(next.c_str(), &meta) != 0) return err(next.string() + " cannot be inspected");
    if (S_ISLNK(meta.st_mode)) {
      // The budget limits how deep links nest, not how many a path has: links side by side each
      // pass on the same number. It ends the recursion when links form a loop.
      if (links_left == 0) return err(next.string() + " goes through too many links");
      std::error_code ec;
      const std::filesystem::path target = std::filesystem::read_symlink(next, ec);
      if (ec) return err(next.string() + " cannot be inspected");
      // A relative target counts from the folder holding the link. The "x" added below stands in
      // for the last name, which the walk skips, so that /srv/app/x has /srv/app itself checked.
      const std::filesystem::path absolute = target.is_absolute() ? target : walked / target;
      // The folders on the way to the link's target, and the target itself.
      if (Status closed = folders_closed_to_others(absolute / "x", links_left - 1); !closed) {
        return closed;
      }
      // The walk goes on from the real location, so the remaining names are judged where the
      // kernel would look for them.
      walked = std::filesystem::canonical(next, ec);
      if (ec) return err(next.string() + " cannot be inspected");
      continue;
    }
    walked = next;
    if (Status folder = check_folder(walked); !folder) return folder;
  }
  return {};
}

}  // namespace

Result<uint32_t> installed_program_group(const std::filesystem::path& program) {
  std::error_code ec;
  const std::filesystem::path given = std::filesystem::absolute(program, ec).lexically_normal();
  if (ec) return err(program.string() + " cannot be found (" + ec.message() + ")");
  struct stat file {};
  if (::lstat(given.c_str(), &file) != 0) {
    return err(given.string() + " cannot be found (" + std::strerror(errno) + ")");
  }
  // A link could name any program, a set-group-ID one of another group among them.
  if (S_ISLNK(file.st_mode)) return err(given.string() + " is a symbolic link");
  if (!S_ISREG(file.st_mode)) return err(given.string() + " is not a regular file");
  if (file.st_uid != 0) return err(given.string() + " is not owned by root");
  // Without group execute the bit does not change the group on exec, so both are required: mode
  // 2755 passes, 0755 and 2745 do not.
  if ((file.st_mode & S_ISGID) == 0 || (file.st_mode & S_IXGRP) == 0) {
    return err(given.string() + " is not set-group-ID");
  }
  if ((file.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return err(given.string() + " is writable by its group or others");
  }
  if (file.st_gid == 0) return err(given.string() + " is set-group-ID to root's group");
  // On a file system mounted nosuid the kernel ignores the bit: no process would hold the group.
  struct statvfs volume {};
  if (::statvfs(given.c_str(), &volume) != 0 || (volume.f_flag & ST_NOSUID) != 0) {
    return err(given.string() + " lies on a file system mounted nosuid");
  }
  // The file's own mode is not enough: whoever can write to a folder on the way could rename
  // another file into its place.
  if (Status closed = folders_closed_to_others(given, 40); !closed) {
    return err(std::move(closed).error());
  }
  return static_cast<uint32_t>(file.st_gid);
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
  // Inode numbers are unique only within one file system, so the device has to match too.
  return S_ISREG(wanted.st_mode) && running.st_dev == wanted.st_dev &&
         running.st_ino == wanted.st_ino;
}

}  // namespace kibo::platform
