#include "platform/tool_paths.h"

namespace kibo::platform {
namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string_view name;
  std::string_view macos_path;
};

// There is no default case, so a compiler that checks enum switches can report a Tool missing
// here. A value outside the enum falls through to two empty strings.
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
    // Not a macOS tool: where Debian's bubblewrap puts it.
    case Tool::Bwrap: return {"bwrap", "/usr/bin/bwrap"};
  }
  return {"", ""};
}

}  // namespace

std::string_view tool_name(Tool tool) { return entry(tool).name; }

std::string_view macos_tool_path(Tool tool) { return entry(tool).macos_path; }

ToolPaths tool_paths_from(const EnvironmentLookup& env) {
  ToolPaths paths;
  // An empty value counts as unset. Otherwise dir would hold an empty path, and joining "lsof" to
  // it would give the relative path "lsof".
  if (auto value = env(kToolDirVariable); value && !value->empty()) paths.dir = fs::path(*value);
  return paths;
}

fs::path ToolPaths::path(Tool tool) const {
  if (dir) return *dir / std::string(tool_name(tool));
  return fs::path(std::string(macos_tool_path(tool)));
}

}  // namespace kibo::platform
