#include "platform/tool_paths.h"

#include <cstdlib>
#include <mutex>

namespace kibo::platform {
namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string_view name;
  std::string_view macos_path;
};

constexpr Entry entry(Tool tool) {
  switch (tool) {
    case Tool::Launchctl: return {"launchctl", "/bin/launchctl"};
    case Tool::Pkgutil: return {"pkgutil", "/usr/sbin/pkgutil"};
    case Tool::Spctl: return {"spctl", "/usr/sbin/spctl"};
    case Tool::Open: return {"open", "/usr/bin/open"};
    case Tool::Brctl: return {"brctl", "/usr/bin/brctl"};
    case Tool::Plutil: return {"plutil", "/usr/bin/plutil"};
    case Tool::Scutil: return {"scutil", "/usr/sbin/scutil"};
    case Tool::Sysctl: return {"sysctl", "/usr/sbin/sysctl"};
    case Tool::Sudo: return {"sudo", "/usr/bin/sudo"};
    case Tool::Lsregister:
      return {"lsregister",
              "/System/Library/Frameworks/CoreServices.framework/Frameworks/"
              "LaunchServices.framework/Support/lsregister"};
    case Tool::Lsof: return {"lsof", "/usr/sbin/lsof"};
    case Tool::Chown: return {"chown", "/usr/sbin/chown"};
    case Tool::Rm: return {"rm", "/bin/rm"};
    case Tool::Cat: return {"cat", "/bin/cat"};
    case Tool::Ps: return {"ps", "/bin/ps"};
    case Tool::SandboxExec: return {"sandbox-exec", "/usr/bin/sandbox-exec"};
  }
  return {"", ""};
}

struct ToolDir {
  std::mutex mutex;
  bool read_environment = false;
  std::optional<fs::path> dir;
};

ToolDir& state() {
  static ToolDir s;
  return s;
}

}  // namespace

std::string_view tool_name(Tool tool) { return entry(tool).name; }

std::string_view macos_tool_path(Tool tool) { return entry(tool).macos_path; }

std::optional<fs::path> tool_dir() {
  ToolDir& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.read_environment) {
    s.read_environment = true;
    const char* value = std::getenv(kToolDirVariable);
    if (value != nullptr && *value != '\0') s.dir = fs::path(value);
  }
  return s.dir;
}

void set_tool_dir(std::optional<fs::path> dir) {
  ToolDir& s = state();
  std::lock_guard lock(s.mutex);
  s.read_environment = true;  // an explicit choice outranks the environment from now on
  s.dir = std::move(dir);
}

fs::path tool_path(Tool tool) {
  if (auto dir = tool_dir()) return *dir / std::string(tool_name(tool));
  return fs::path(std::string(macos_tool_path(tool)));
}

}  // namespace kibo::platform
