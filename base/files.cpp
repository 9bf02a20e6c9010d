#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/time.h"
#include "base/utf8.h"

namespace kibo::files {
namespace fs = std::filesystem;

namespace {

std::string os_error(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

std::string failure(std::string_view action, const fs::path& path, int code) {
  return std::string(action) + " " + path.string() + ": " + os_error(code);
}

// Splits a path text at '/', dropping empty and "." components the way a path's components
// are read (a leading "." alone stays meaningful only as "no name").
std::vector<std::string_view> components(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(pos, end - pos);
    if (!part.empty() && part != ".") parts.push_back(part);
    pos = end + 1;
  }
  return parts;
}

struct TargetName {
  std::string name;    // the target's file name
  fs::path folder;     // the folder it lives in ("." for a bare name)
};

// The target's file name and folder; none when the path ends in "..", is "/" or names nothing,
// or when the name is not UTF-8.
std::optional<TargetName> split_target(const fs::path& target) {
  const std::string& text = target.native();
  auto parts = components(text);
  if (parts.empty() || parts.back() == ".." || !utf8::is_valid(parts.back())) return std::nullopt;
  TargetName out;
  out.name = std::string(parts.back());
  std::string folder = text.starts_with('/') ? "/" : "";
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!folder.empty() && folder.back() != '/') folder += '/';
    folder += parts[i];
  }
  out.folder = folder.empty() ? fs::path(".") : fs::path(folder);
  return out;
}

std::atomic<uint64_t> g_temp_counter{0};

// A per-call suffix: the counter keeps this process's calls apart, the random part keeps a
// leftover of a dead process with a recycled id from colliding.
std::string temp_suffix() {
  uint64_t counter = g_temp_counter.fetch_add(1);
  uint32_t random = 0;
  if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
    random = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", random);
  return std::to_string(::getpid()) + "." + std::to_string(counter) + "." + hex;
}

// Creates the folder and its missing parents; folders made here get mode 0700.
bool make_private_folders(const fs::path& dir) {
  std::string prefix;
  const std::string& text = dir.native();
  if (text.starts_with('/')) prefix = "/";
  for (std::string_view part : components(text)) {
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    prefix += part;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return ::stat(text.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<fs::path> staging_folder(const fs::path& target_folder,
                                       const std::optional<fs::path>& stage) {
  if (!stage || !make_private_folders(*stage)) return std::nullopt;
  struct stat parent {}, staged {};
  if (::stat(target_folder.c_str(), &parent) != 0 || ::stat(stage->c_str(), &staged) != 0) {
    return std::nullopt;
  }
  if (parent.st_dev != staged.st_dev) return std::nullopt;  // a rename cannot cross volumes
  return stage;
}

// The most symbolic links followed from one target, as the system's own limit.
constexpr int kMaxLinkHops = 40;

// A symbolic link is read from the link's folder when relative; the owner's link stays a link
// and the file it names gets the bytes.
Result<fs::path> write_destination(const fs::path& target) {
  fs::path at = target;
  for (int hops = 0; hops <= kMaxLinkHops; ++hops) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    std::string link(256, '\0');
    for (;;) {
      const ssize_t n = ::readlink(at.c_str(), link.data(), link.size());
      if (n < 0) return err(failure("could not read the link", at, errno));
      if (static_cast<size_t>(n) < link.size()) {
        link.resize(static_cast<size_t>(n));
        break;
      }
      link.resize(link.size() * 2);
    }
    fs::path next(link);
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return err(failure("could not follow the links of", target, ELOOP));
}

namespace {

// How the target's mode is chosen.
enum class ModeRule : uint8_t {
  KeepExisting,  // an existing target keeps its mode, a new one gets 0666 minus the mask
  Private,       // 0600
  Given,         // exactly the mode handed in
};

Status write_atomically(const fs::path& given_target, std::string_view bytes, ModeRule rule,
                        const std::optional<fs::path>& icloud_stage, bool log_write = true,
                        mode_t given_mode = 0600, bool through_links = true) {
  if (!split_target(given_target)) {
    return err("atomic_write: path has no file name: " + given_target.string());
  }
  fs::path target = given_target;
  if (through_links) {
    auto destination = write_destination(given_target);
    if (!destination) return err(std::move(destination).error());
    target = std::move(*destination);
  }
  auto split = split_target(target);
  if (!split) return err("atomic_write: path has no file name: " + target.string());

  fs::path temp_folder = split->folder;
  if (is_icloud_target(target)) {
    if (auto stage = staging_folder(split->folder, icloud_stage)) temp_folder = *stage;
  }

  // A private file is born 0600 and stays so. An ordinary rewrite keeps the mode the owner
  // gave the target (a private AI-app configuration must not become world-readable); its
  // temporary file is created 0600 and widened only once the bytes are in.
  std::optional<mode_t> final_mode;
  mode_t create_mode = 0666;
  if (rule == ModeRule::Private) {
    final_mode = 0600;
    create_mode = 0600;
  } else if (rule == ModeRule::Given) {
    final_mode = given_mode & 07777;
    create_mode = 0600;
  } else {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      final_mode = st.st_mode & 0777;
      create_mode = 0600;
    }
  }

  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = temp_folder / ("." + split->name + ".kibo-mcp.tmp." + temp_suffix());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return err(failure("could not create", temp, errno));

  auto abandon = [&](std::string message) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return err(std::move(message));
  };

  if (auto written = write_all(fd, bytes); !written) {
    return abandon(failure("could not write", temp, written.error().value()));
  }
  if (final_mode && ::fchmod(fd, *final_mode) != 0) {
    return abandon(failure("could not set the mode of", temp, errno));
  }
  if (auto flushed = full_flush(fd); !flushed) {
    return abandon("could not flush " + temp.string() + ": " + flushed.error());
  }
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0 && errno != EINTR) return abandon(failure("could not close", temp, errno));

  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int code = errno;
    return abandon("could not move " + temp.string() + " to " + target.string() + ": " +
                   os_error(code));
  }

  // The rename is committed; flushing the folder makes it survive a power loss. Best effort.
  int dir = ::open(split->folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)full_flush(dir);
    ::close(dir);
  }

  if (log_write) log::info("config", "wrote config: " + given_target.string());
  return {};
}

}  // namespace

Result<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(std::error_code(errno, std::system_category()));
    }
    // A write that takes nothing of a non-empty buffer would repeat forever.
    if (n == 0) return err(std::make_error_code(std::errc::io_error));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

size_t remove_abandoned_temporaries(const fs::path& folder) {
  static constexpr std::string_view kMarker = ".kibo-mcp.tmp.";
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  size_t removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with('.')) continue;
    const size_t marker = name.find(kMarker);
    if (marker == std::string_view::npos) continue;
    std::string_view rest = name.substr(marker + kMarker.size());
    rest = rest.substr(0, rest.find('.'));
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (ec != std::errc() || end != rest.data() + rest.size() || pid <= 0) continue;
    // A live writer (this process included) may still rename its file into place.
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    if (::unlinkat(::dirfd(dir), entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

bool is_icloud_target(const fs::path& target) {
  auto split = split_target(target);
  fs::path folder = split ? split->folder : target.parent_path();
  for (std::string_view part : components(folder.native())) {
    if (part == "Mobile Documents") return true;
  }
  return false;
}

Result<void, std::error_code> rename_no_replace(const fs::path& from, const fs::path& to) {
#ifdef __APPLE__
  if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) return {};
#else
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
#endif
  return Err(std::error_code(errno, std::generic_category()));
}

Status full_flush(int fd) {
  for (;;) {
#ifdef __APPLE__
    if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != ENOTSUP && errno != ENOTTY && errno != EINVAL) return err(os_error(errno));
    // Some file systems refuse the full flush; an ordinary sync is the best they offer.
#endif
    if (::fsync(fd) == 0) return {};
    if (errno == EINTR) continue;
    return err(os_error(errno));
  }
}

Status atomic_write(const fs::path& target, std::string_view bytes,
                    const std::optional<fs::path>& icloud_stage) {
  return write_atomically(target, bytes, ModeRule::KeepExisting, icloud_stage);
}

Status atomic_write_private(const fs::path& target, std::string_view bytes,
                            const std::optional<fs::path>& icloud_stage) {
  return write_atomically(target, bytes, ModeRule::Private, icloud_stage);
}

Status atomic_write_with_mode(const fs::path& target, std::string_view bytes, mode_t mode) {
  return write_atomically(target, bytes, ModeRule::Given, std::nullopt, false, mode, false);
}

bool FileStamp::settled_before(time::Timestamp moment) const {
  const std::optional<int64_t> limit = moment.unix_nanos();
  if (!limit) return moment.seconds > 0;
  return std::max(modified_nanos, changed_nanos) < *limit;
}

Result<FileStamp> stamp_file(const fs::path& path) {
  FileStamp stamp;
  stamp.path = path;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return stamp;
    return err(std::string(std::strerror(errno)));
  }
  const auto nanos = [](const struct timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  stamp.exists = true;
  stamp.device = static_cast<uint64_t>(st.st_dev);
  stamp.inode = static_cast<uint64_t>(st.st_ino);
  stamp.size = static_cast<uint64_t>(st.st_size);
  stamp.modified_nanos = nanos(st.st_mtim);
  stamp.changed_nanos = nanos(st.st_ctim);
  return stamp;
}

Result<std::optional<std::string>> read_whole_file(const fs::path& path, size_t max_bytes) {
  // Non-blocking open, so a fifo in the file's place cannot hold the caller up.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return err(os_error(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    return err(os_error(code));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return err(os_error(EISDIR));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return err("not a regular file");
  }
  // A file already larger than the bound is refused before a byte of it is read.
  if (static_cast<uintmax_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return err("larger than " + std::to_string(max_bytes) + " bytes");
  }
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return err(os_error(code));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > max_bytes) {
      ::close(fd);
      return err("larger than " + std::to_string(max_bytes) + " bytes");
    }
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

Status atomic_write_secret(const fs::path& target, std::string_view bytes) {
  return write_atomically(target, bytes, ModeRule::Private, std::nullopt, false, 0600, false);
}

// ---- lock files ----

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_) {
  other.fd_ = -1;
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

InstanceLock::~InstanceLock() { release(); }

void InstanceLock::release() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Result<LockOutcome> try_lock_file(const fs::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
      return err("could not create " + path.parent_path().string() + ": " + ec.message() +
                 " (os error " + std::to_string(ec.value()) + ")");
    }
  }
  // Close-on-exec: a child process must not inherit the lock and keep it after we end.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return err(failure("could not open", path, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int code = errno;
    ::close(fd);
    if (code == EWOULDBLOCK) return LockOutcome{};
    return err(failure("could not lock", path, code));
  }
  // The process id is information for the owner; failing to write it does not undo the lock.
  while (::ftruncate(fd, 0) != 0 && errno == EINTR) {
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  (void)::pwrite(fd, pid.data(), pid.size(), 0);
  return LockOutcome{InstanceLock(path, fd)};
}

Result<InstanceLock> hold_lock_file(const fs::path& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return err(failure("could not open", path, errno));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int code = errno;
    ::close(fd);
    return err(failure("could not lock", path, code));
  }
  return InstanceLock(path, fd);
}

Result<LockOutcome> lock_file_wait(const fs::path& path, const time::Clock& clock) {
  return lock_file_within(path, std::chrono::milliseconds(250), clock);
}

Result<LockOutcome> lock_file_within(const fs::path& path, std::chrono::milliseconds wait,
                                     const time::Clock& clock) {
  constexpr auto kRetry = std::chrono::milliseconds(10);
  const int64_t deadline = clock.monotonic_nanos() + std::chrono::nanoseconds(wait).count();
  // The sleeps alone already cover the wait; the cap also ends it under a clock that does
  // not move (tests).
  const int64_t max_attempts = wait / kRetry;
  for (int64_t attempt = 0;; ++attempt) {
    auto outcome = try_lock_file(path);
    if (!outcome || outcome->acquired()) return outcome;
    if (clock.monotonic_nanos() >= deadline || attempt >= max_attempts) return outcome;
    std::this_thread::sleep_for(kRetry);
  }
}

}  // namespace kibo::files
