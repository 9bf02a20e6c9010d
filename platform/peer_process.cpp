#include "platform/peer_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kibo::platform {

Result<PeerCredentials> socket_peer_credentials(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return err(std::string(std::strerror(errno)));
  }
  return PeerCredentials{static_cast<uint32_t>(cred.uid), static_cast<int32_t>(cred.pid)};
}

Status receive_writer_credentials(int fd) {
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    return err(std::string(std::strerror(errno)));
  }
  return {};
}

ssize_t receive_from_writer(int fd, void* buffer, size_t size, PeerCredentials& writer) {
  writer = {};
  iovec data{buffer, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
  if (n <= 0) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
        c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
      ucred cred{};
      std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
      writer = PeerCredentials{static_cast<uint32_t>(cred.uid), static_cast<int32_t>(cred.pid)};
    } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      // Descriptors sent along are not wanted: close them rather than keep them.
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int passed = -1;
        std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
        if (passed >= 0) ::close(passed);
      }
    }
  }
  return n;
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

namespace {

std::string proc_file(int32_t pid, std::string_view leaf) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(leaf);
}

// A whole file of /proc (they report no size); none when it cannot be read or passes `limit`.
std::optional<std::string> read_proc_file(const std::string& path, size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  std::array<char, 65536> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || text.size() + static_cast<size_t>(n) > limit) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// The variables that make the dynamic loader run code the program was not built with.
constexpr std::array<std::string_view, 3> kLoaderVariables = {"LD_PRELOAD", "LD_AUDIT",
                                                              "LD_LIBRARY_PATH"};

// Whether the environment entry ("NAME=value") sets the named variable.
bool entry_sets(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

Status check_environment(int32_t pid, std::span<const std::string_view> code_path_variables) {
  // The block the process was started with: the loader and the program read these at start,
  // and a program that clears a variable later (or a library that wipes its own entry, which
  // the mapping check below still sees) leaves this block as it was.
  auto environ_text = read_proc_file(proc_file(pid, "environ"), 16 * 1024 * 1024);
  if (!environ_text) return err(std::string("its environment cannot be read"));
  std::string_view rest = *environ_text;
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    for (std::span<const std::string_view> names :
         {std::span<const std::string_view>(kLoaderVariables), code_path_variables}) {
      for (std::string_view name : names) {
        if (entry_sets(entry, name)) return err("its environment sets " + std::string(name));
      }
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return {};
}

Status check_not_traced(int32_t pid) {
  auto status = read_proc_file(proc_file(pid, "status"), 1024 * 1024);
  if (!status) return err(std::string("its status cannot be read"));
  constexpr std::string_view kTracer = "\nTracerPid:";
  const size_t at = status->find(kTracer);
  if (at == std::string::npos) return err(std::string("its tracer cannot be read"));
  std::string_view value = std::string_view(*status).substr(at + kTracer.size());
  while (!value.empty() && (value.front() == '\t' || value.front() == ' ')) value.remove_prefix(1);
  long tracer = -1;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), tracer);
  if (ec != std::errc() || end == value.data()) return err(std::string("its tracer cannot be read"));
  if (tracer != 0) return err("it is being traced by process " + std::to_string(tracer));
  return {};
}

// Judges installed files and the folders above them as the process sees them; each folder is
// judged once.
class InstalledFiles {
 public:
  InstalledFiles(int32_t pid, std::span<const uint32_t> trusted_owners)
      : root_(proc_file(pid, "root")), trusted_(trusted_owners) {}

  Status check(const std::string& path) {
    if (path.empty() || path.front() != '/') return err("it maps " + path);
    std::string current = path;
    for (;;) {
      if (judged_.contains(current)) return {};
      struct stat meta {};
      // The process's own root, so that a file mounted over in its namespace is the one judged;
      // no link is followed below it (the kernel names mapped files by their resolved path).
      const std::string seen = root_ + (current == "/" ? std::string("/") : current);
      if (::lstat(seen.c_str(), &meta) != 0) return err(current + " cannot be inspected");
      if (S_ISLNK(meta.st_mode)) return err(current + " is a symbolic link");
      if (std::find(trusted_.begin(), trusted_.end(), static_cast<uint32_t>(meta.st_uid)) ==
          trusted_.end()) {
        return err(current + " is owned by user " + std::to_string(meta.st_uid));
      }
      // Others may add to a sticky folder, but not replace what a trusted owner put there.
      const bool sticky_folder = S_ISDIR(meta.st_mode) && (meta.st_mode & S_ISVTX) != 0;
      if ((meta.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_folder) {
        return err(current + " is writable by group or others");
      }
      judged_.insert(current);
      if (current == "/") return {};
      const size_t slash = current.find_last_of('/');
      current = slash == 0 ? std::string("/") : current.substr(0, slash);
    }
  }

 private:
  std::string root_;
  std::span<const uint32_t> trusted_;
  std::set<std::string> judged_;
};

Status check_mappings(int32_t pid, std::span<const uint32_t> trusted_owners) {
  auto maps = read_proc_file(proc_file(pid, "maps"), 64 * 1024 * 1024);
  if (!maps) return err(std::string("its mappings cannot be read"));
  InstalledFiles files(pid, trusted_owners);
  std::string_view rest = *maps;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // address perms offset device inode [path]
    std::array<std::string_view, 5> fields;
    bool whole = true;
    for (std::string_view& field : fields) {
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      const size_t space = line.find(' ');
      if (line.empty()) whole = false;
      field = line.substr(0, space);
      line.remove_prefix(space == std::string_view::npos ? line.size() : space);
    }
    if (!whole || fields[1].size() < 3) return err(std::string("its mappings cannot be read"));
    if (fields[1][2] != 'x') continue;
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    const std::string_view path = line;
    // Anonymous code and the kernel's own pages ([vdso]) come from no file; nor does a JIT's
    // memory file (Qt's QML engine maps its code twice through one). Only code already running
    // in the process can make either.
    if (path.empty() || path.front() == '[') continue;
    if (path.starts_with("/memfd:") && path.ends_with(" (deleted)")) continue;
    if (path.ends_with(" (deleted)")) {
      return err("it runs code from a deleted file " + std::string(path));
    }
    if (Status installed = files.check(std::string(path)); !installed) {
      return err("it runs code from " + std::string(path) + ": " + installed.error());
    }
  }
  return {};
}

}  // namespace

std::optional<uint64_t> process_start_time(int32_t pid) {
  if (pid <= 0) return std::nullopt;
  auto stat_text = read_proc_file(proc_file(pid, "stat"), 64 * 1024);
  if (!stat_text) return std::nullopt;
  // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so count the fields
  // after its last closing parenthesis; the start time is field 22, the 20th after it.
  const size_t close = stat_text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat_text).substr(close + 1);
  for (int field = 3; field <= 22; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const size_t space = rest.find(' ');
    const std::string_view value = rest.substr(0, space);
    if (value.empty()) return std::nullopt;
    if (field == 22) {
      uint64_t ticks = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ticks);
      if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
      return ticks;
    }
    rest.remove_prefix(value.size());
  }
  return std::nullopt;
}

std::optional<uint64_t> unix_peer_socket_inode(int fd) {
  struct stat own {};
  if (::fstat(fd, &own) != 0 || !S_ISSOCK(own.st_mode)) return std::nullopt;
  const int diag = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diag < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    unix_diag_req body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_family = AF_UNIX;
  request.body.udiag_states = ~0u;
  request.body.udiag_ino = static_cast<uint32_t>(own.st_ino);
  request.body.udiag_show = UDIAG_SHOW_PEER;
  request.body.udiag_cookie[0] = ~0u;  // no cookie: the inode alone names the socket
  request.body.udiag_cookie[1] = ~0u;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<uint64_t> peer;
  if (::sendto(diag, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) == static_cast<ssize_t>(sizeof request)) {
    alignas(nlmsghdr) char answer[8192];
    ssize_t n;
    do {
      n = ::recv(diag, answer, sizeof answer, 0);
    } while (n < 0 && errno == EINTR);
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(answer); n > 0 && NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) break;
      const auto* message = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof *message) || message->udiag_ino != own.st_ino) break;
      int attributes_left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *message));
      for (auto* a = reinterpret_cast<rtattr*>(const_cast<unix_diag_msg*>(message) + 1);
           RTA_OK(a, attributes_left); a = RTA_NEXT(a, attributes_left)) {
        if (a->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
          uint32_t inode = 0;
          std::memcpy(&inode, RTA_DATA(a), sizeof inode);
          if (inode != 0) peer = inode;
        }
      }
      break;
    }
  }
  ::close(diag);
  return peer;
}

bool process_holds_socket_close_on_exec(int32_t pid, uint64_t socket_inode) {
  if (pid <= 0) return false;
  const std::string folder = proc_file(pid, "fd");
  DIR* fds = ::opendir(folder.c_str());
  if (fds == nullptr) return false;
  const std::string wanted = "socket:[" + std::to_string(socket_inode) + "]";
  bool held = false;
  bool every_one_marked = true;
  while (const dirent* entry = ::readdir(fds)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    char target[64];
    const ssize_t n = ::readlink((folder + "/" + std::string(name)).c_str(), target, sizeof target);
    if (n <= 0 || std::string_view(target, static_cast<size_t>(n)) != wanted) continue;
    held = true;
    // "flags:" in fdinfo is octal and carries O_CLOEXEC when the descriptor is marked.
    auto info = read_proc_file(proc_file(pid, "fdinfo/" + std::string(name)), 64 * 1024);
    const size_t at = info ? info->find("flags:") : std::string::npos;
    unsigned long flags = 0;
    bool read = false;
    if (at != std::string::npos) {
      std::string_view value = std::string_view(*info).substr(at + 6);
      while (!value.empty() && (value.front() == '\t' || value.front() == ' ')) value.remove_prefix(1);
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), flags, 8);
      read = ec == std::errc() && end != value.data();
    }
    if (!read || (flags & O_CLOEXEC) == 0) every_one_marked = false;
  }
  ::closedir(fds);
  return held && every_one_marked;
}

Status check_process_untampered(int32_t pid, std::span<const uint32_t> trusted_owners,
                                std::span<const std::string_view> code_path_variables) {
  if (pid <= 0) return err(std::string("no such process"));
  if (Status s = check_environment(pid, code_path_variables); !s) return s;
  if (Status s = check_not_traced(pid); !s) return s;
  return check_mappings(pid, trusted_owners);
}

}  // namespace kibo::platform
