#include "platform/peer_process.h"

#include <fcntl.h>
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
constexpr std::array<std::string_view, 3> kLoaderVariables = {"LD_PRELOAD=", "LD_AUDIT=",
                                                              "LD_LIBRARY_PATH="};

Status check_environment(int32_t pid) {
  // The loader read these at start; a library may have wiped its own entry since, which the
  // mapping check below still sees.
  auto environ_text = read_proc_file(proc_file(pid, "environ"), 16 * 1024 * 1024);
  if (!environ_text) return err(std::string("its environment cannot be read"));
  std::string_view rest = *environ_text;
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    for (std::string_view name : kLoaderVariables) {
      if (entry.starts_with(name)) {
        return err("its environment sets " + std::string(name.substr(0, name.size() - 1)));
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

Status check_process_untampered(int32_t pid, std::span<const uint32_t> trusted_owners) {
  if (pid <= 0) return err(std::string("no such process"));
  if (Status s = check_environment(pid); !s) return s;
  if (Status s = check_not_traced(pid); !s) return s;
  return check_mappings(pid, trusted_owners);
}

}  // namespace kibo::platform
