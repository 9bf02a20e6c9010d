// The fixed names by which kibo-mcp finds itself on the Mac (installed program, background
// service label and property lists, old runner bundles), this Mac's description, and the
// KIBO_MCP_ASK_TIER switch.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/context.h"
#include "platform/tool_paths.h"

namespace kibo::runner {

// Where the installer puts the program; what AI apps are pointed at.
inline constexpr std::string_view kInstalledProgram = "/usr/local/bin/kibo-mcp";
// Label of the LaunchAgent of the background runner.
inline constexpr std::string_view kServiceLabel = "net.zentrak.vornp0.kibo-mcp";
// Label used by older installations.
inline constexpr std::string_view kLegacyServiceLabel = "net.zentrak.vornp0.runner.watch";
// The property list of the background service that the installer puts in place.
inline constexpr std::string_view kLaunchAgentFile =
    "/Library/LaunchAgents/net.zentrak.vornp0.kibo-mcp.plist";
// App bundle of older runner installations.
inline constexpr std::string_view kRunnerBundleName = "VornRunner.app";

// Variables that move the installation's fixed places, for tests (read through the context's
// environment at each call, like the tool table's KIBO_MCP_TOOL_DIR).
inline constexpr const char* kInstalledProgramVariable = "KIBO_MCP_INSTALLED_PROGRAM";
inline constexpr const char* kApplicationsDirVariable = "KIBO_MCP_APPLICATIONS_DIR";
inline constexpr const char* kLaunchAgentsDirVariable = "KIBO_MCP_LAUNCH_AGENTS_DIR";

// Where the installer puts things on this Mac.
struct InstallLocations {
  std::filesystem::path program;        // /usr/local/bin/kibo-mcp
  std::filesystem::path applications;   // /Applications
  std::filesystem::path launch_agents;  // /Library/LaunchAgents

  // <launch_agents>/net.zentrak.vornp0.kibo-mcp.plist
  std::filesystem::path launch_agent_file() const;
  // <applications>/Vorn Controls.app
  std::filesystem::path controls_app() const;
  // vorn-controls beside the program: the Vorn Controls the owner socket trusts.
  std::filesystem::path controls_program() const;
};

// The fixed places, each moved by its variable when that is set and not empty.
InstallLocations install_locations(const platform::Context& context);

// <home>/Library/LaunchAgents
std::filesystem::path launch_agents_dir(const std::filesystem::path& home);
// <home>/Library/LaunchAgents/net.zentrak.vornp0.kibo-mcp.plist
std::filesystem::path user_launch_agent_file(const std::filesystem::path& home);
// "gui/{uid}/net.zentrak.vornp0.kibo-mcp"
std::string service_target(uid_t uid);
// service_target for the current user id.
std::string service_target();

// This Mac as shown to the phone, in link records and in status output.
struct MacInfo {
  std::string name;     // the computer name, or "This Mac"
  std::string model;    // the hardware model identifier, or "Mac"
  std::string version;  // the program's version (kVersion)
  std::string build;    // "179"
};

// Asks scutil and sysctl on every call; their failures give the fixed words.
MacInfo this_mac_info(const platform::Context& context);

// The trimmed standard output of a short tool run with two arguments (the context's tool table
// and process runner); none when it cannot be started, fails, prints no text or prints bytes
// that are not UTF-8.
std::optional<std::string> command_output(const platform::Context& context, platform::Tool tool,
                                          const std::string& arg1, const std::string& arg2);

// True when KIBO_MCP_ASK_TIER (read from the context at each call), trimmed, is "allow" in any
// ASCII case.
bool ask_tier_allowed(const platform::Context& context);

// True when a component of the path is "VornRunner.app" or begins with "VornRunner.app.bak".
bool is_runner_bundle_path(const std::filesystem::path& path);

// Moves the bundle into the trash folder under its own name, or "<name> 2", "<name> 3"...
// when taken, and appends (old path, new path) to `moves`. Error text on failure. The trash
// folder is opened without following a symbolic link.
Status move_bundle_to_trash(
    const std::filesystem::path& trash, const std::filesystem::path& bundle,
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& moves);

// As above, into the folder open on `trash_fd` (whose path is `trash`), so that every move of
// one run lands in the folder that was checked.
Status move_bundle_to_trash(
    int trash_fd, const std::filesystem::path& trash, const std::filesystem::path& bundle,
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& moves);

}  // namespace kibo::runner
