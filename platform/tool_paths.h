// The one table of fixed paths of the Mac's command-line tools that the program starts.
// Tools are never looked up through PATH; test builds point the table at a folder of fakes.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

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
};

// Every tool of the table, in declaration order.
inline constexpr Tool kAllTools[] = {
    Tool::Launchctl, Tool::Pkgutil, Tool::Spctl, Tool::Open,       Tool::Brctl, Tool::Plutil,
    Tool::Scutil,    Tool::Sysctl,  Tool::Sudo,  Tool::Lsregister, Tool::Lsof,  Tool::Chown,
    Tool::Rm,        Tool::Cat,     Tool::Ps,    Tool::SandboxExec,
};

// Environment variable naming a folder of stand-in tools (<folder>/<tool name>); read once.
inline constexpr const char* kToolDirVariable = "KIBO_MCP_TOOL_DIR";

// The tool's file name, e.g. "launchctl", "sandbox-exec".
std::string_view tool_name(Tool tool);

// Where the tool lives on macOS, e.g. "/bin/launchctl", "/usr/sbin/lsof".
std::string_view macos_tool_path(Tool tool);

// The path to start: <tool folder>/<name> when a tool folder is set, else the macOS path.
std::filesystem::path tool_path(Tool tool);

// Points the table at a folder of stand-in tools (tests); none goes back to the macOS paths.
// Takes precedence over the environment variable.
void set_tool_dir(std::optional<std::filesystem::path> dir);

// The folder of stand-in tools in effect, if any.
std::optional<std::filesystem::path> tool_dir();

}  // namespace kibo::platform
