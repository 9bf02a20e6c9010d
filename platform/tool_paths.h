// The one table of fixed paths of the Mac's command-line tools that the program starts.
// Tools are never looked up through PATH; test builds point the table at a folder of fakes.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/environment.h"

namespace kibo::platform {

enum class Tool {
  Launchctl,
  Pkgutil,
  Spctl,
  Open,
  Brctl,
  Plutil,
  Scutil,
  Sysctl,
  Sudo,
  Lsregister,
  Lsof,
  Chown,
  Rm,
  Cat,
  Ps,
  SandboxExec,
  Bwrap,  // bubblewrap: the network-denied sandbox that stands in for sandbox-exec
};

// Every tool of the table, in declaration order.
inline constexpr Tool kAllTools[] = {
    Tool::Launchctl, Tool::Pkgutil, Tool::Spctl, Tool::Open,       Tool::Brctl, Tool::Plutil,
    Tool::Scutil,    Tool::Sysctl,  Tool::Sudo,  Tool::Lsregister, Tool::Lsof,  Tool::Chown,
    Tool::Rm,        Tool::Cat,     Tool::Ps,    Tool::SandboxExec,
    Tool::Bwrap,
};

// Environment variable naming a folder of stand-in tools (<folder>/<tool name>); read once, when
// the program's context is built.
inline constexpr const char* kToolDirVariable = "KIBO_MCP_TOOL_DIR";

// The tool's file name, e.g. "launchctl", "sandbox-exec".
std::string_view tool_name(Tool tool);

// Where the tool lives on macOS, e.g. "/bin/launchctl", "/usr/sbin/lsof".
std::string_view macos_tool_path(Tool tool);

// The table in effect, held by the program's context: the macOS paths, or a folder of stand-ins.
struct ToolPaths {
  std::optional<std::filesystem::path> dir;  // the folder of stand-in tools, if any

  // The path to start: <tool folder>/<name> when a tool folder is set, else the macOS path.
  std::filesystem::path path(Tool tool) const;
};

// The table the environment asks for: the folder KIBO_MCP_TOOL_DIR names when set and not
// empty, else the macOS paths.
ToolPaths tool_paths_from(const EnvironmentLookup& env);

}  // namespace kibo::platform
