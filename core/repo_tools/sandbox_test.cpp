#include "core/repo_tools/sandbox_test.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <linux/keyctl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/ident.h"
#include "base/json_arguments.h"
#include "base/json_record_writer.h"
#include "base/number.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "core/repo_tools/descriptor.h"
#include "core/repo_tools/pids_group.h"
#include "core/repo_tools/read.h"
#include "core/repo_tools/state.h"
#include "core/repo_tools/system_call_filter.h"
#include "crypto/hash.h"

namespace kibo::core {
namespace {

constexpr std::array<std::string_view, 7> kTestRunKeys = {
    "repository_root", "plan_id", "manifest_path", "package", "filter", "cwd", "timeout_secs"};

// A non-negative integer, or a text that reads as one; absent is the default.
Result<uint64_t> timeout_argument(const json::Arguments& arguments) {
  const json::Value* value = arguments.find("timeout_secs");
  if (value == nullptr) return kDefaultTestTimeoutSecs;
  if (value->is_integer()) {
    if (auto n = value->get_u64()) return *n;
  } else if (const std::string* text = value->get_string()) {
    if (auto n = number::parse_unsigned(*text)) return *n;
  }
  return err(arguments.refusal("timeout_secs", "a positive integer", *value));
}

std::optional<std::string> fully_resolved(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

bool same_components(std::string_view a, std::string_view b) {
  return path_components(a) == path_components(b);
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string_view file_name_of(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The names in one folder, sorted by bytes; none when the folder cannot be read.
std::optional<std::vector<std::string>> sorted_entries(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const bool failed = errno != 0;
  ::closedir(dir);
  if (failed) return std::nullopt;
  std::sort(names.begin(), names.end());
  return names;
}

std::string joined(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// The walk over a tree that the fingerprint and the snapshot copy share: the entry and byte
// limits counted over the whole walk.
struct WalkBudget {
  size_t entries = 0;
  uint64_t bytes = 0;
};

struct FingerprintWalk {
  crypto::Blake3Stream hash;
  WalkBudget budget;
  std::vector<char> buffer = std::vector<char>(kFingerprintPieceBytes);

  Status folder(const std::string& path, const std::string& relative) {
    auto names = sorted_entries(path);
    if (!names) return err("repository fingerprint cannot read directory");
    for (const std::string& name : *names) {
      if (name == ".git" || name == "target" || name == ".vorn-test-snapshot") continue;
      if (!utf8::is_valid(name)) return err("repository fingerprint found a non-UTF-8 path");
      if (++budget.entries > kMaxSnapshotEntries) {
        return err("repository fingerprint exceeds the bounded entry policy");
      }
      const std::string child = joined(path, name);
      const std::string child_relative = relative.empty() ? name : relative + "/" + name;
      struct stat st {};
      if (::lstat(child.c_str(), &st) != 0) {
        return err("repository fingerprint metadata unavailable");
      }
      if (S_ISLNK(st.st_mode)) return err("repository fingerprint refuses symlink entries");
      hash.update(child_relative);
      if (S_ISDIR(st.st_mode)) {
        hash.update(std::string_view("/dir"));
        if (auto inner = folder(child, child_relative); !inner) return inner;
      } else if (S_ISREG(st.st_mode)) {
        budget.bytes += static_cast<uint64_t>(st.st_size);
        if (budget.bytes > kMaxSnapshotBytes) {
          return err("repository fingerprint exceeds the bounded byte policy");
        }
        hash.update(std::string_view("/file"));
        if (auto read = file(child, static_cast<uint64_t>(st.st_size)); !read) return read;
      }
    }
    return {};
  }

  Status file(const std::string& path, uint64_t size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return err("repository fingerprint file cannot be read");
    uint64_t total = 0;
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        return err("repository fingerprint file cannot be read");
      }
      if (n == 0) break;
      total += static_cast<uint64_t>(n);
      // A file that grows while it is read still may not carry the walk past its bound.
      if (total > size && budget.bytes - size + total > kMaxSnapshotBytes) {
        ::close(fd);
        return err("repository fingerprint exceeds the bounded byte policy");
      }
      hash.update(crypto::ByteView(reinterpret_cast<const uint8_t*>(buffer.data()),
                                   static_cast<size_t>(n)));
    }
    ::close(fd);
    return {};
  }
};

struct SnapshotCopy {
  WalkBudget budget;

  Status folder(const std::string& source, const std::string& target) {
    auto names = sorted_entries(source);
    if (!names) return err("test snapshot source cannot be read");
    for (const std::string& name : *names) {
      if (name == ".git" || name == "target" || is_sensitive_path_component(name)) continue;
      if (!utf8::is_valid(name)) return err("test snapshot contains a non-UTF-8 path");
      if (++budget.entries > kMaxSnapshotEntries) {
        return err("test snapshot exceeds the bounded entry policy");
      }
      const std::string from = joined(source, name);
      const std::string to = joined(target, name);
      struct stat st {};
      if (::lstat(from.c_str(), &st) != 0) return err("test snapshot metadata unavailable");
      if (S_ISLNK(st.st_mode)) return err("test snapshot refuses symlink entries");
      if (S_ISDIR(st.st_mode)) {
        if (::mkdir(to.c_str(), 0777) != 0) {
          return err("test snapshot directory could not be created");
        }
        if (auto inner = folder(from, to); !inner) return inner;
      } else if (S_ISREG(st.st_mode)) {
        budget.bytes += static_cast<uint64_t>(st.st_size);
        if (budget.bytes > kMaxSnapshotBytes) {
          return err("test snapshot exceeds the bounded byte policy");
        }
        if (auto copied = file(from, to, st); !copied) return copied;
      }
    }
    return {};
  }

  static Status file(const std::string& from, const std::string& to, const struct stat& st) {
    const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) return err("test snapshot file could not be copied");
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
      ::close(in);
      return err("test snapshot file could not be copied");
    }
    bool ok = true;
    // The kernel copies without a trip through user space; a file that grows on the way is
    // copied only up to the size the budget counted.
    uint64_t left = static_cast<uint64_t>(st.st_size);
    while (ok && left > 0) {
      const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, left, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        char buf[65536];
        while (left > 0) {
          const ssize_t r = ::read(in, buf, std::min<uint64_t>(sizeof buf, left));
          if (r < 0 && errno == EINTR) continue;
          if (r <= 0 || !files::write_all(out, std::string_view(buf, static_cast<size_t>(r)))) {
            ok = r == 0;
            break;
          }
          left -= static_cast<uint64_t>(r);
        }
        break;
      }
      if (n <= 0) {
        ok = n == 0;  // the file shrank: the copy holds what there was
        break;
      }
      left -= static_cast<uint64_t>(n);
    }
    ::close(in);
    if (!ok) {
      ::close(out);
      return err("test snapshot file could not be copied");
    }
    // Never a set-user-ID or set-group-ID copy: the copy is ours, and ours may be root.
    const bool mode_ok = ::fchmod(out, st.st_mode & 01777) == 0;
    ::close(out);
    if (!mode_ok) return err("test snapshot permissions could not be copied");
    return {};
  }
};

constexpr std::string_view kSnapshotPrefix = "vorn-test-snapshot-";
constexpr std::string_view kProcessGroupPrefix = "vorn-test-";

// The disposable snapshot folder, locked while its run lives (the kernel drops the lock when
// the process ends, however it ends) and removed with everything in it when the run ends.
class SnapshotFolder {
 public:
  // Makes the folder, private to this user, and locks it.
  static std::optional<SnapshotFolder> create(std::string path) {
    if (::mkdir(path.c_str(), 0700) != 0) return std::nullopt;
    SnapshotFolder folder(std::move(path));
    folder.fd_ = ::open(folder.path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder.fd_ < 0 || ::flock(folder.fd_, LOCK_EX) != 0) return std::nullopt;
    return folder;
  }
  SnapshotFolder(SnapshotFolder&& other) noexcept
      : path_(std::exchange(other.path_, {})), fd_(std::exchange(other.fd_, -1)) {}
  SnapshotFolder& operator=(SnapshotFolder&&) = delete;
  SnapshotFolder(const SnapshotFolder&) = delete;
  SnapshotFolder& operator=(const SnapshotFolder&) = delete;
  ~SnapshotFolder() {
    if (!path_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& path() const { return path_; }

 private:
  explicit SnapshotFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
  int fd_ = -1;
};

// "vorn-test-snapshot-" and a UUID in its 8-4-4-4-12 lowercase hex form.
bool is_snapshot_name(std::string_view name) {
  if (name.substr(0, kSnapshotPrefix.size()) != kSnapshotPrefix) return false;
  const std::string_view uuid = name.substr(kSnapshotPrefix.size());
  if (uuid.size() != 36) return false;
  for (size_t i = 0; i < uuid.size(); ++i) {
    const char c = uuid[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Reads one output pipe to its end in pieces, keeping the first bytes and draining the rest so
// the child never blocks on a full pipe; closes the pipe.
void read_pipe(int fd, std::string& kept) {
  char piece[kTestOutputPieceBytes];
  for (;;) {
    const ssize_t n = ::read(fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (kept.size() < kTestOutputBytes) {
      kept.append(piece, std::min(static_cast<size_t>(n), kTestOutputBytes - kept.size()));
    }
  }
  ::close(fd);
}

bool regular_file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Clears the set-user-ID and set-group-ID bits of everything in the folder, links not followed,
// so that nothing set-ID is left of a run however the rest of it ends. The run's processes have
// ended, so nothing changes under the walk.
void strip_set_id_bits(const std::string& folder) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(
           folder, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    const std::string path = it->path().string();
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    if ((st.st_mode & (S_ISUID | S_ISGID)) != 0) {
      (void)::chmod(path.c_str(), st.st_mode & 01777);
    }
  }
}

}  // namespace

Result<std::string> repository_fingerprint(const std::string& folder) {
  FingerprintWalk walk;
  if (auto walked = walk.folder(folder, ""); !walked) return err(std::move(walked).error());
  return "blake3:" + crypto::digest_hex(walk.hash.digest());
}

Status copy_test_snapshot(const std::string& source, const std::string& snapshot) {
  SnapshotCopy copy;
  return copy.folder(source, snapshot);
}

namespace {

// The system's programs and libraries, read-only; a symbolic link among them (/bin -> usr/bin)
// stays a link.
constexpr std::string_view kSystemFolders[] = {"/usr",  "/bin",   "/sbin",  "/lib",
                                               "/lib32", "/lib64", "/libx32"};
// Of /etc only what linking, name and user lookup, certificates, time and Python's own set-up
// read; never the rest (host keys, TLS private keys, shadow files, the machine's secrets).
constexpr std::string_view kEtcEntries[] = {
    "alternatives", "ld.so.cache",   "ld.so.conf", "ld.so.conf.d",  "ssl/certs",
    "ssl/openssl.cnf", "ca-certificates", "ca-certificates.conf", "passwd", "group",
    "hosts",        "host.conf",     "nsswitch.conf", "gai.conf",   "localtime",
    "timezone",     "locale.alias",  "mime.types", "protocols",     "services"};
// The toolchains' own folders in a home folder that a plan needs offline: rustup's toolchains,
// cargo's programs and downloaded sources (never its credentials or configuration), pyenv,
// nvm, npm's cache (never .npmrc), user-installed programs and Python packages.
constexpr std::string_view kHomeToolchains[] = {
    ".cargo/bin", ".cargo/registry", ".cargo/git", ".rustup", ".pyenv",
    ".nvm",       ".npm/_cacache",   ".local/bin", ".local/lib"};
// Where a PATH entry is never taken from: homes, other users' and shared scratch folders,
// the kernel's and the machine's state.
constexpr std::string_view kNeverBound[] = {"/home", "/root", "/tmp", "/var", "/run",  "/proc",
                                            "/sys",  "/dev",  "/etc", "/mnt", "/media", "/srv",
                                            "/boot", "/lost+found"};
constexpr std::string_view kScratchSize = "536870912";  // bytes of each fresh tmpfs

bool is_under(std::string_view path, std::string_view folder) {
  return path_is_within(path, folder);
}

// The home folder a run gets (empty), or none when the runner's home is the root or a system
// folder, which cannot be replaced by an empty one.
std::optional<std::string> sandbox_home(const SandboxSetting& setting) {
  std::string home = setting.home;
  if (home.empty()) {
    if (auto found = paths::password_database_home()) home = found->string();
  }
  if (home.empty() || home.front() != '/' || path_components(home).empty()) return std::nullopt;
  for (std::string_view system : kSystemFolders) {
    if (is_under(home, system)) return std::nullopt;
  }
  for (std::string_view kernel : {"/proc", "/dev", "/sys", "/etc"}) {
    if (is_under(home, kernel)) return std::nullopt;
  }
  return home;
}

// A PATH entry outside the home and the system folders (/opt/node/bin, /snap/bin), shown
// read-only when nothing hidden or private lies in or around it.
std::optional<std::string> bindable_path_entry(std::string_view entry, const std::string& home,
                                               const std::vector<std::string>& hidden) {
  if (entry.empty() || entry.front() != '/') return std::nullopt;
  const std::optional<std::string> resolved = fully_resolved(std::string(entry));
  if (!resolved || !is_folder(*resolved) || path_components(*resolved).size() < 2) {
    return std::nullopt;
  }
  for (const std::string& path : {std::string(entry), *resolved}) {
    if (is_under(path, home)) return std::nullopt;
    for (std::string_view system : kSystemFolders) {
      if (is_under(path, system)) return std::nullopt;  // shown already
    }
    for (std::string_view never : kNeverBound) {
      if (is_under(path, never)) return std::nullopt;
    }
    for (std::string_view part : path_components(path)) {
      if (is_sensitive_path_component(part)) return std::nullopt;
    }
    for (const std::string& h : hidden) {
      if (is_under(path, h) || is_under(h, path)) return std::nullopt;
    }
  }
  return *resolved;
}

std::vector<std::string> path_entries(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t end = path.find(':', start);
    out.push_back(path.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

// How many processes the PID namespace of the sandbox started as `sandbox_pid` holds, counted
// in the sandbox's own /proc (seen through the root of the namespace's first process, the
// sandbox tool's child); none when it cannot be seen.
// The first process of the sandbox started as `sandbox_pid` (the init of its PID namespace,
// the sandbox tool's child); none when it has none (yet, or any more).
std::optional<pid_t> sandbox_init(pid_t sandbox_pid) {
  const std::string self = std::to_string(sandbox_pid);
  std::ifstream children("/proc/" + self + "/task/" + self + "/children");
  pid_t first = 0;
  if (!(children >> first) || first <= 0) return std::nullopt;
  return first;
}

std::optional<size_t> processes_in_sandbox(pid_t sandbox_pid) {
  const std::optional<pid_t> init = sandbox_init(sandbox_pid);
  if (!init) return std::nullopt;
  const pid_t first = *init;
  DIR* dir = ::opendir(("/proc/" + std::to_string(first) + "/root/proc").c_str());
  if (dir == nullptr) return std::nullopt;
  size_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    count += !name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos;
  }
  ::closedir(dir);
  return count;
}

// Ends a run's every process. The test leads a session (and so a group) of its own, out of
// reach of a signal to the sandbox tool's group; the end of its PID namespace's init ends
// every process in the namespace. The init is read while the sandbox tool, its unreaped
// parent, still lives, so the number is still its.
void end_sandbox(process::StartedChild& child) {
  if (const std::optional<pid_t> init = sandbox_init(child.pid())) ::kill(*init, SIGKILL);
  child.kill_group();
}

// Why bubblewrap would not build the sandbox (it could make no user namespace, drop no
// capability), when that is how the run ended: it exits 1 with its one line of "bwrap: ..."
// before the test ever ran. A test that imitates it only turns its failure into a refusal.
std::optional<std::string> sandbox_refusal(const process::ExitStatus& status,
                                           const std::string& out, const std::string& err) {
  constexpr std::string_view kToolPrefix = "bwrap: ";
  if (status.signal != 0 || status.code != 1 || !out.empty()) return std::nullopt;
  if (err.compare(0, kToolPrefix.size(), kToolPrefix) != 0) return std::nullopt;
  std::string line = err.substr(0, std::min(err.find('\n'), size_t{512}));
  return utf8::to_valid_lossy(line);
}

}  // namespace

// The sandbox around one test: no network, its own PID namespace (so killing the group ends
// every descendant, even one that left the group), an empty root with only the system's
// programs and libraries, the toolchains and the snapshot in it (read-only but for the
// working folder), a fresh /tmp, home, /dev and /proc, the environment cleared but for PATH,
// HOME and the sandbox marker, and a limit on its number of tasks.
process::Command sandbox_command(const TestPlan& plan, const SandboxSetting& setting,
                                 const std::string& snapshot, const std::string& writable,
                                 const std::string& working_dir, int system_call_filter,
                                 const std::optional<std::string>& join_group) {
  const std::string path = setting.path_variable.value_or("");
  const std::optional<std::string> own_home = sandbox_home(setting);
  const std::string home = own_home.value_or("/home/sandbox");
  std::vector<std::string> hidden;
  for (const std::string& h : setting.hidden) {
    if (h.empty() || h.front() != '/') continue;
    hidden.push_back(h);
    if (auto resolved = fully_resolved(h); resolved && *resolved != h) hidden.push_back(*resolved);
  }

  // Always a user namespace of its own with every capability dropped, whoever runs it: a
  // runner working as root would otherwise hand the test root's capabilities (reading any file
  // by handle, remounting its read-only folders, leaving its process-count group). Where no
  // user namespace can be made bubblewrap refuses to start, and the run with it. A session of
  // its own leaves the test no controlling terminal to type into. Its own cgroup namespace
  // shows it its group as the root, and nothing of the machine's layout.
  // Its own System V IPC namespace: no shared memory, queue or semaphore of the machine's.
  std::vector<std::string> a = {"--unshare-user", "--unshare-net", "--unshare-pid",
                                "--unshare-ipc", "--unshare-cgroup", "--cap-drop", "ALL",
                                "--new-session", "--die-with-parent", "--clearenv"};
  std::vector<std::string> shown;  // every folder shown from the machine, as seen inside
  auto ro_bind = [&](const std::string& source, const std::string& target) {
    a.insert(a.end(), {"--ro-bind-try", source, target});
    shown.push_back(target);
  };
  for (std::string_view system : kSystemFolders) {
    const std::string folder(system);
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      std::string target(4096, '\0');
      const ssize_t n = ::readlink(folder.c_str(), target.data(), target.size());
      if (n <= 0 || static_cast<size_t>(n) >= target.size()) continue;
      target.resize(static_cast<size_t>(n));
      a.insert(a.end(), {"--symlink", target, folder});
    } else if (S_ISDIR(st.st_mode)) {
      ro_bind(folder, folder);
    }
  }
  for (std::string_view entry : kEtcEntries) {
    const std::string file = "/etc/" + std::string(entry);
    ro_bind(file, file);
  }
  if (auto names = sorted_entries("/etc")) {
    for (const std::string& name : *names) {
      if (name.rfind("python3", 0) == 0) ro_bind("/etc/" + name, "/etc/" + name);
    }
  }
  // The key list of /proc names keys of the runner's user the test could see; it is hidden.
  a.insert(a.end(), {"--dev", "/dev", "--proc", "/proc", "--ro-bind", "/dev/null", "/proc/keys"});
  a.insert(a.end(), {"--size", std::string(kScratchSize), "--tmpfs", "/tmp"});
  a.insert(a.end(), {"--size", std::string(kScratchSize), "--tmpfs", home});
  if (own_home) {
    for (std::string_view toolchain : kHomeToolchains) {
      const std::string folder = joined(home, toolchain);
      bool inside_hidden = false;
      const std::optional<std::string> resolved = fully_resolved(folder);
      for (const std::string& h : hidden) {
        inside_hidden = inside_hidden || is_under(folder, h) ||
                        (resolved && (is_under(*resolved, h) || is_under(h, *resolved)));
      }
      if (resolved && !inside_hidden) ro_bind(*resolved, folder);
    }
  }
  for (const std::string& entry : path_entries(path)) {
    if (auto source = bindable_path_entry(entry, home, hidden)) ro_bind(*source, entry);
  }
  // Whatever of the hidden folders lies inside something shown is covered by an empty one.
  for (const std::string& h : hidden) {
    for (const std::string& folder : shown) {
      if (!is_under(h, folder)) continue;
      if (is_folder(h)) {
        a.insert(a.end(), {"--tmpfs", h});
      } else {
        a.insert(a.end(), {"--ro-bind", "/dev/null", h});
      }
      break;
    }
  }
  // Every folder bubblewrap binds is mounted nosuid: nothing set-ID runs from the copy.
  a.insert(a.end(), {"--ro-bind", snapshot, snapshot, "--bind", writable, writable});
  if (system_call_filter >= 0) a.insert(a.end(), {"--seccomp", "3"});
  a.insert(a.end(), {"--remount-ro", "/", "--setenv", "PATH", path, "--setenv", "HOME", home,
                     "--setenv", "VORN_REPO_TOOL_SANDBOX", "disposable_snapshot", "--chdir",
                     working_dir, "--"});
  if (regular_file_exists(setting.process_limiter)) {
    const std::string limit = std::to_string(kTestProcessLimit);
    a.insert(a.end(), {setting.process_limiter, "--nproc=" + limit + ":" + limit, "--"});
  }
  a.push_back(plan.program);
  a.insert(a.end(), plan.args.begin(), plan.args.end());

  process::Command c;
  if (join_group) {
    // The shell joins the group and becomes the sandbox, so that every task of the run is
    // born inside the group.
    c.program = setting.shell;
    c.args = {"-c", "echo 0 > \"$0\" && exec \"$@\"", *join_group, setting.sandbox_tool};
    c.args.insert(c.args.end(), a.begin(), a.end());
  } else {
    c.program = setting.sandbox_tool;
    c.args = std::move(a);
  }
  c.working_dir = working_dir;
  c.clear_environment = true;
  c.env_set = {{"PATH", path}, {"VORN_REPO_TOOL_SANDBOX", "disposable_snapshot"}};
  c.stdin_mode = process::Input::Null;
  c.stdout_mode = process::Output::Capture;
  c.stderr_mode = process::Output::Capture;
  c.new_process_group = true;
  c.descriptor_3 = system_call_filter;
  return c;
}

size_t remove_leftover_test_snapshots(const std::string& temp_dir, std::chrono::seconds min_age) {
  if (temp_dir.empty() || temp_dir.front() != '/') return 0;
  auto names = sorted_entries(temp_dir);
  if (!names) return 0;
  const std::time_t now = std::time(nullptr);
  size_t removed = 0;
  for (const std::string& name : *names) {
    if (!is_snapshot_name(name)) continue;
    const std::string path = joined(temp_dir, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
      continue;
    }
    if (now - st.st_mtime < min_age.count()) continue;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // A live run holds its folder's lock; holding it here keeps another sweep off as well.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
      removed += ec ? 0 : 1;
    }
    ::close(fd);
  }
  return removed;
}

Result<TestPlan> build_test_plan(std::string_view canonical_root, const json::Value& arguments,
                                 const json::Value* runner_binding) {
  const json::Object* object = arguments.get_object();
  if (object == nullptr) return err("test_run arguments must be an object");
  for (const auto& [key, value] : *object) {
    bool known = false;
    for (std::string_view accepted : kTestRunKeys) known = known || key == accepted;
    if (!known) return err("test_run received an unsupported argument");
  }

  const json::Arguments args(arguments, json::Wording::Plain);
  auto root_argument = args.checked_text("repository_root");
  if (!root_argument) return err(std::move(root_argument).error());
  if (*root_argument) {
    const std::optional<std::string> resolved = fully_resolved(**root_argument);
    if (!resolved) return err("repository_root unavailable");
    if (!same_components(*resolved, canonical_root)) {
      return err("repository_root does not match authorized scope");
    }
  }

  auto plan_id = required_string_argument(arguments, "plan_id");
  if (!plan_id) return err(std::move(plan_id).error());
  // A missing or non-string value counts as empty.
  const std::string package = args.text("package").value_or("");
  const std::string filter = args.text("filter").value_or("");
  const std::string cwd = args.text("cwd").value_or("");
  std::string manifest_path = args.text("manifest_path").value_or("");

  if (*plan_id == "rust_cargo_test" && manifest_path.empty()) {
    for (const char* candidate : {"Cargo.toml", "rust/vorn-rs/Cargo.toml"}) {
      if (resolve_repo_path(canonical_root, candidate, true)) {
        manifest_path = candidate;
        break;
      }
    }
  }

  auto timeout = timeout_argument(args);
  if (!timeout) return err(std::move(timeout).error());

  const std::pair<std::string_view, const std::string*> bounded[] = {
      {"plan_id", &*plan_id}, {"cwd", &cwd}, {"manifest_path", &manifest_path},
      {"package", &package}, {"filter", &filter}};
  const size_t bounds[] = {64, 4096, 4096, 128, 256};
  for (size_t i = 0; i < std::size(bounded); ++i) {
    const std::string& value = *bounded[i].second;
    if (value.size() > bounds[i] || has_control_character(value)) {
      return err(std::string(bounded[i].first) + " is malformed or oversized");
    }
  }

  if (*timeout < 1 || *timeout > kMaxTestTimeoutSecs) {
    return err("timeout_secs is outside the bounded allowlist");
  }

  auto resolved_cwd = resolve_repo_path(canonical_root, utf8::is_blank(cwd) ? "." : cwd, true);
  if (!resolved_cwd) return err(resolved_cwd.error().message());
  if (!is_folder(resolved_cwd->target)) return err("test cwd is not a directory");

  if (package.find('/') != std::string::npos || package.find('\\') != std::string::npos) {
    return err("package must be a plain Cargo package name");
  }
  if (filter.find_first_of(";|&$") != std::string::npos) {
    return err("test filter contains shell syntax");
  }

  TestPlan plan;
  if (*plan_id == "rust_cargo_test") {
    if (manifest_path.empty()) return err("rust_cargo_test requires manifest_path");
    auto manifest = resolve_repo_path(canonical_root, manifest_path, true);
    if (!manifest) return err(manifest.error().message());
    if (!is_regular_file(manifest->target) || file_name_of(manifest->target) != "Cargo.toml") {
      return err("manifest_path must name a Cargo.toml inside the repository");
    }
    plan.program = "cargo";
    plan.args = {"test", "--offline", "--manifest-path", manifest->relative_path};
    if (!package.empty()) {
      plan.args.push_back("--package");
      plan.args.push_back(package);
    }
    // After "--" cargo hands the filter to the test harness and never reads it as one of its
    // own options (a filter "--target-dir=..." would otherwise redirect the build).
    if (!filter.empty()) {
      plan.args.push_back("--");
      plan.args.push_back(filter);
    }
  } else if (*plan_id == "python_unittest") {
    if (!package.empty() || !manifest_path.empty()) {
      return err("python_unittest does not accept Cargo fields");
    }
    plan.program = "python3";
    plan.args = {"-m", "unittest", "discover", "-s", "tests", "-p", "test_*.py"};
    if (!filter.empty()) {
      plan.args.push_back("-k");
      plan.args.push_back(filter);
    }
  } else {
    return err("test plan is not in the runner allowlist");
  }

  plan.absolute_cwd = resolved_cwd->target;
  plan.relative_cwd = resolved_cwd->relative_path;
  plan.timeout_secs = *timeout;

  json::Object normalized;
  normalized.push_back("plan_id", *plan_id);
  normalized.push_back("manifest_path", manifest_path);
  normalized.push_back("package", package);
  normalized.push_back("filter", filter);
  normalized.push_back("timeout_secs", plan.timeout_secs);
  normalized.push_back("cwd", resolved_cwd->relative_path);
  normalized.push_back("executable", plan.program);
  normalized.push_back("argv", json::record::text_list(plan.args));
  normalized.push_back("caps", json::Object{{"network", false},
                                            {"environment", "cleared_except_path"},
                                            {"timeout_secs", plan.timeout_secs},
                                            {"output_bytes", kTestOutputBytes},
                                            {"network_isolation", "runner_venue_required"},
                                            {"process_tree", "contained_process_group"},
                                            {"write_scope", "disposable_snapshot_only"}});
  if (runner_binding != nullptr) normalized.push_back("runner_binding", *runner_binding);
  plan.normalized = std::move(normalized);
  return plan;
}

}  // namespace kibo::core

namespace kibo::core {

Result<json::Value> run_sandboxed_test(const RepositoryRoot& root, const TestPlan& plan,
                                       const SandboxSetting& setting,
                                       const SandboxTestOptions& options) {
  const std::string& canonical = root.canonical_root;
  auto repository_pre = repository_fingerprint(canonical);
  if (!repository_pre) return err(std::move(repository_pre).error());
  if (options.expected_fingerprint && *options.expected_fingerprint != *repository_pre) {
    return err("test source changed before snapshot");
  }

  auto uuid = ident::random_uuid_v4(ident::UuidCase::Lower);
  // Only an absolute folder: an empty or relative one would put the snapshot wherever the
  // process happens to stand.
  if (!uuid || setting.temp_dir.empty() || setting.temp_dir.front() != '/') {
    return err("test snapshot could not be created");
  }
  // What runs of processes now gone left behind goes first.
  remove_leftover_test_snapshots(setting.temp_dir);
  remove_stale_pids_groups(kProcessGroupPrefix, std::chrono::seconds(60));
  // A fresh random name made exclusively, private to this user, as mkdtemp would make it.
  std::optional<SnapshotFolder> made =
      SnapshotFolder::create(joined(setting.temp_dir, std::string(kSnapshotPrefix) + *uuid));
  if (!made) return err("test snapshot could not be created");
  const SnapshotFolder& snapshot = *made;

  if (auto copied = copy_test_snapshot(canonical, snapshot.path()); !copied) {
    return err(std::move(copied).error());
  }
  auto repository_again = repository_fingerprint(canonical);
  if (!repository_again || *repository_again != *repository_pre) {
    return err("test source changed during snapshot");
  }

  if (!path_is_within(plan.absolute_cwd, canonical)) {
    return err("test cwd escaped the authorized repository");
  }
  const std::vector<std::string_view> cwd_parts = path_components(plan.absolute_cwd);
  const size_t root_depth = path_components(canonical).size();
  std::string working_dir = snapshot.path();
  for (size_t i = root_depth; i < cwd_parts.size(); ++i) working_dir = joined(working_dir, cwd_parts[i]);

  auto snapshot_pre = repository_fingerprint(snapshot.path());
  if (!snapshot_pre) return err(std::move(snapshot_pre).error());

  if (!regular_file_exists(setting.sandbox_tool)) {
    return err("network isolation is unavailable: sandbox-exec is missing");
  }
  const std::string writable = fully_resolved(working_dir).value_or(working_dir);
  const std::string snapshot_seen = fully_resolved(snapshot.path()).value_or(snapshot.path());
  // Where the machine lets us, a process-count group holds the run to its task limit and
  // tells when it was reached; else the limit is set inside the sandbox alone.
  std::optional<PidsGroup> group = PidsGroup::create(std::string(kProcessGroupPrefix) + *uuid,
                                                     kTestProcessLimit);
  auto filter = test_run_system_call_filter();
  if (!filter) return err("network isolation is unavailable: " + filter.error());
  const Descriptor filter_fd(*filter);
  const process::Command command = sandbox_command(
      plan, setting, snapshot_seen, writable, writable, filter_fd.get(),
      group ? std::optional<std::string>(group->procs_file()) : std::nullopt);

  std::optional<process::StartedChild> child;
  const std::function<Result<json::Value>()> spawn = [&]() -> Result<json::Value> {
    if (setting.processes == nullptr) {
      return err("test process could not start in network sandbox: no process runner");
    }
    if (setting.clock == nullptr) {
      return err("test process could not start in network sandbox: no clock");
    }
    // The sandbox starts from a thread that first joined a new, empty session keyring of its
    // own (a thread's keyrings are its own and a child inherits them): the test holds none of
    // the runner's keys, and its filter refuses every key-management call besides.
    std::optional<Result<process::StartedChild, process::SpawnError>> started;
    std::string keyring_error;
    std::thread([&] {
      if (::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0) {
        keyring_error = std::strerror(errno);
        return;
      }
      started.emplace(setting.processes->start(command));
    }).join();
    if (!started) {
      return err("network isolation is unavailable: no session keyring of its own (" +
                 keyring_error + ")");
    }
    if (!*started) {
      return err("test process could not start in network sandbox: " +
                 started->error().message);
    }
    child.emplace(std::move(*started).value());
    const int64_t pid = child->pid();
    return json::Value(json::Object{{"process_started", true},
                                    {"pid", pid},
                                    {"process_group", pid},
                                    {"started_at", unix_now_secs(*setting.clock)}});
  };
  auto start_record = options.hook != nullptr ? options.hook->start_process(spawn) : spawn();
  if (!start_record) {
    if (child) end_sandbox(*child);
    return err(std::move(start_record).error());
  }
  if (!child) return err("process was not started");

  const int out_fd = child->take_stdout();
  const int err_fd = child->take_stderr();
  if (out_fd < 0 || err_fd < 0) {
    if (out_fd >= 0) ::close(out_fd);
    if (err_fd >= 0) ::close(err_fd);
    return err(out_fd < 0 ? "test stdout pipe unavailable" : "test stderr pipe unavailable");
  }
  std::string out_text, err_text;
  std::thread out_reader(read_pipe, out_fd, std::ref(out_text));
  std::thread err_reader(read_pipe, err_fd, std::ref(err_text));

  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  const auto deadline = started + std::chrono::seconds(plan.timeout_secs);
  std::string status;
  bool ended_by_itself = false;
  bool limit_reached = false;
  for (;;) {
    // Without a process-count group nothing tells when the limit is met; a sandbox seen full
    // has met it, and ends there (where the limit inside cannot bind, as for the superuser,
    // this is the only bound).
    if (!group) {
      const std::optional<size_t> processes = processes_in_sandbox(child->pid());
      if (processes && *processes >= kTestProcessLimit) {
        end_sandbox(*child);
        status = "failed";
        limit_reached = true;
        break;
      }
    }
    const bool cancelled =
        (options.hook != nullptr && options.hook->cancelled()) ||
        (options.cancel_marker && regular_file_exists(*options.cancel_marker));
    if (cancelled) {
      end_sandbox(*child);
      status = "cancelled";
      break;
    }
    auto exited = child->has_exited();
    if (!exited) {
      end_sandbox(*child);
      status = "error";
      break;
    }
    if (*exited) {
      ended_by_itself = true;
      break;
    }
    if (Clock::now() >= deadline) {
      end_sandbox(*child);
      status = "timeout";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const process::ExitStatus exit_status = child->reap();
  out_reader.join();
  err_reader.join();
  strip_set_id_bits(snapshot.path());
  if (ended_by_itself) {
    if (auto reason = sandbox_refusal(exit_status, out_text, err_text)) {
      return err("network isolation is unavailable: " + *reason);
    }
  }
  const auto duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  if (ended_by_itself) status = exit_status.success() ? "succeeded" : "failed";
  // A run that hit its task limit failed, whatever its own exit said.
  limit_reached = limit_reached || (group && group->limit_reached());
  group.reset();
  if (limit_reached && status == "succeeded") status = "failed";

  json::Object result;
  result.push_back("status", status);
  result.push_back("ok", status == "succeeded");
  result.push_back("tool", "test_run");
  result.push_back("executable", plan.program);
  result.push_back("argv", json::record::text_list(plan.args));
  result.push_back("cwd", plan.relative_cwd);
  result.push_back("exit_code", ended_by_itself && exit_status.signal == 0
                                    ? json::Value(exit_status.code)
                                    : json::Value());
  result.push_back("duration_ms", static_cast<int64_t>(duration_ms));
  result.push_back("stdout", redact_sensitive_content(utf8::to_valid_lossy(out_text)));
  result.push_back("stderr", redact_sensitive_content(utf8::to_valid_lossy(err_text)));
  result.push_back("output_bounded", true);
  result.push_back("network_isolation", "macos_sandbox_exec_deny_network");
  result.push_back("process_tree", "contained_process_group");
  result.push_back("tree_cleanup",
                   ended_by_itself ? "not_needed" : "process_group_killed_and_reaped");
  result.push_back("process_started", true);
  if (limit_reached) result.push_back("error", kTestProcessLimitReached);

  auto snapshot_post = repository_fingerprint(snapshot.path());
  if (!snapshot_post) return err(std::move(snapshot_post).error());
  auto repository_post = repository_fingerprint(canonical);
  if (!repository_post) return err(std::move(repository_post).error());
  const bool unchanged = *repository_post == *repository_pre;
  result.push_back("repository_identity", root.identity);
  result.push_back("repository_pre_hash", *repository_pre);
  result.push_back("repository_post_hash", *repository_post);
  result.push_back("repository_unchanged", unchanged);
  result.push_back("snapshot_pre_hash", *snapshot_pre);
  result.push_back("snapshot_post_hash", *snapshot_post);
  result.push_back("snapshot_mutated", *snapshot_post != *snapshot_pre);
  result.push_back("mutation_recovery", unchanged
                                            ? "not_needed_customer_repository_unchanged"
                                            : "customer_repository_changed_unexpectedly_no_rollback_claim");
  result.push_back("mutated", !unchanged);
  if (!unchanged) {
    result.set("ok", false);
    result.set("status", "partial");
    result.set("error",
               "authorized repository changed while the disposable test snapshot was running");
  }
  return json::Value(std::move(result));
}

}  // namespace kibo::core
