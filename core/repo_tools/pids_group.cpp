#include "core/repo_tools/pids_group.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "base/files.h"

namespace kibo::core {
namespace {

// The kernel's pseudo-files (cgroup and /proc) report no size, so they are read to their end.
std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

bool write_text(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool ok = files::write_all(fd, text).ok();
  return ::close(fd) == 0 && ok;
}

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    out.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// mountinfo writes a space, tab, newline and backslash in a path as a three-digit octal escape.
std::string unescape_mount_path(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      int value = 0;
      const auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 4, value, 8);
      if (ec == std::errc() && end == text.data() + i + 4) {
        out += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// One mounted cgroup hierarchy that can count tasks, and where this process sits in it.
struct Hierarchy {
  bool version2 = false;
  std::string mount_point;  // where it is mounted here
  std::string mount_root;   // the hierarchy's folder mounted there
  std::string own;          // this process's group in the hierarchy

  // The folder of a group of the hierarchy, when the mount shows it.
  std::optional<std::string> folder(const std::string& group) const {
    std::string rest;
    if (mount_root == "/") {
      rest = group;
    } else if (group == mount_root) {
      rest = "";
    } else if (group.rfind(mount_root + "/", 0) == 0) {
      rest = group.substr(mount_root.size());
    } else {
      return std::nullopt;
    }
    if (rest == "/") rest.clear();
    return mount_point + rest;
  }
  // Our own group first, then the top of what the mount shows.
  std::vector<std::string> parents() const {
    std::vector<std::string> out;
    if (auto mine = folder(own)) out.push_back(*mine);
    if (out.empty() || out.front() != mount_point) out.push_back(mount_point);
    return out;
  }
};

std::vector<Hierarchy> pids_hierarchies() {
  std::vector<Hierarchy> found;
  const auto groups = read_text("/proc/self/cgroup");
  const auto mounts = read_text("/proc/self/mountinfo");
  if (!groups || !mounts) return found;
  std::optional<std::string> own_v2, own_v1;
  for (const std::string& line : split(*groups, '\n')) {
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) own_v2 = path;
    for (const std::string& c : split(controllers, ',')) {
      if (c == "pids") own_v1 = path;
    }
  }
  for (const std::string& line : split(*mounts, '\n')) {
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    const std::vector<std::string> before = split(line.substr(0, dash), ' ');
    const std::vector<std::string> after = split(line.substr(dash + 3), ' ');
    if (before.size() < 5 || after.size() < 3) continue;
    Hierarchy h;
    h.mount_root = unescape_mount_path(before[3]);
    h.mount_point = unescape_mount_path(before[4]);
    if (after[0] == "cgroup2" && own_v2) {
      h.version2 = true;
      h.own = *own_v2;
    } else if (after[0] == "cgroup" && own_v1) {
      bool pids = false;
      for (const std::string& option : split(after[2], ',')) pids = pids || option == "pids";
      if (!pids) continue;
      h.own = *own_v1;
    } else {
      continue;
    }
    found.push_back(std::move(h));
  }
  // cgroup2 first: it is where the controller lives on a current system.
  std::stable_sort(found.begin(), found.end(),
                   [](const Hierarchy& a, const Hierarchy& b) { return a.version2 > b.version2; });
  return found;
}

bool lists_word(std::string_view text, std::string_view word) {
  for (const std::string& line : split(text, '\n')) {
    for (const std::string& w : split(line, ' ')) {
      if (w == word) return true;
    }
  }
  return false;
}

// In cgroup2 a child has the controller's files only when its parent hands the controller down.
bool hands_down_pids(const std::string& parent) {
  const std::string control = parent + "/cgroup.subtree_control";
  if (auto now = read_text(control); now && lists_word(*now, "pids")) return true;
  if (!write_text(control, "+pids")) return false;
  auto again = read_text(control);
  return again && lists_word(*again, "pids");
}

std::vector<pid_t> members(const std::string& group) {
  std::vector<pid_t> out;
  const auto text = read_text(group + "/cgroup.procs");
  if (!text) return out;
  for (const std::string& line : split(*text, '\n')) {
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
    if (ec == std::errc() && end == line.data() + line.size() && pid > 0) out.push_back(pid);
  }
  return out;
}

}  // namespace

std::optional<PidsGroup> PidsGroup::create(const std::string& name, uint64_t limit) {
  for (const Hierarchy& h : pids_hierarchies()) {
    for (const std::string& parent : h.parents()) {
      // Moving a process between two cgroup2 groups takes write access to the procs file of
      // the groups' common ancestor: here the parent itself.
      if (h.version2 && (::access((parent + "/cgroup.procs").c_str(), W_OK) != 0 ||
                         !hands_down_pids(parent))) {
        continue;
      }
      const std::string path = parent + "/" + name;
      if (::mkdir(path.c_str(), 0755) != 0) continue;
      if (::access((path + "/cgroup.procs").c_str(), W_OK) != 0 ||
          !write_text(path + "/pids.max", std::to_string(limit))) {
        ::rmdir(path.c_str());
        continue;
      }
      return PidsGroup(path);
    }
  }
  return std::nullopt;
}

PidsGroup::PidsGroup(PidsGroup&& other) noexcept : path_(std::exchange(other.path_, {})) {}

PidsGroup::~PidsGroup() {
  if (path_.empty()) return;
  // The run's PID namespace ends with its first process, which takes every other one with it;
  // this is the second line, for a task the namespace did not hold.
  for (int round = 0; round < 500; ++round) {
    const std::vector<pid_t> left = members(path_);
    if (left.empty()) break;
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A group whose last tasks are still being torn down refuses removal for a moment.
  for (int round = 0; round < 500; ++round) {
    if (::rmdir(path_.c_str()) == 0 || errno == ENOENT) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool PidsGroup::limit_reached() const {
  const auto events = read_text(path_ + "/pids.events");
  if (!events) return false;
  for (const std::string& line : split(*events, '\n')) {
    const std::vector<std::string> words = split(line, ' ');
    if (words.size() == 2 && words[0] == "max") return words[1] != "0";
  }
  return false;
}

size_t remove_stale_pids_groups(std::string_view prefix, std::chrono::seconds min_age) {
  const std::time_t now = std::time(nullptr);
  size_t removed = 0;
  for (const Hierarchy& h : pids_hierarchies()) {
    for (const std::string& parent : h.parents()) {
      DIR* dir = ::opendir(parent.c_str());
      if (dir == nullptr) continue;
      std::vector<std::string> names;
      while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (name.substr(0, prefix.size()) == prefix) names.emplace_back(name);
      }
      ::closedir(dir);
      for (const std::string& name : names) {
        const std::string path = parent + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (st.st_uid != ::geteuid() || now - st.st_mtime < min_age.count()) continue;
        removed += ::rmdir(path.c_str()) == 0 ? 1 : 0;  // refused while any task is in it
      }
    }
  }
  return removed;
}

}  // namespace kibo::core
