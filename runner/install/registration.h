// The program's entry in the AI apps' MCP configuration files: registering it (JSON maps and
// the Codex TOML file, each existing file backed up first), removing it again, the files older
// versions wrote, and the scan for every entry on this Mac that can start the program.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/settings/settings.h"
#include "platform/context.h"

namespace kibo::runner {

// The largest AI-app configuration file read (~/.claude.json grows with its history).
inline constexpr size_t kMaxClientConfigBytes = size_t{64} << 20;

// A file older versions registered the program in, which no app reads.
struct RetiredConfigFile {
  std::string_view path;  // "~/..."
  core::ClientFormat format;
};

inline constexpr RetiredConfigFile kRetiredConfigFiles[] = {
    {"~/.vscode/mcp.json", core::ClientFormat::JsonServers},
    {"~/.windsurf/mcp.json", core::ClientFormat::JsonMcpServers},
    {"~/.agents/mcp_config.json", core::ClientFormat::JsonServers},
};

// "~/x" becomes <home>/x; any other text is taken as a path unchanged.
std::filesystem::path expand_home(const std::filesystem::path& home, std::string_view path);

// The apps, in list order, whose `detect` path exists (file or folder).
std::vector<core::ClientDef> detect_installed_clients(const std::filesystem::path& home,
                                                      const std::vector<core::ClientDef>& clients);

// Writes the entry pointing at `program` into one app's file by its format's procedure. The
// error is the target's error text; a file that does not parse is left as it was.
Status write_registration(const platform::Context& context, core::ClientFormat format,
                          const std::filesystem::path& path, const std::filesystem::path& program);

// Where register_clients prints its lines.
struct RegistrationOutput {
  std::function<void(std::string_view)> out;  // standard output
  std::function<void(std::string_view)> err;  // standard error
};

// The `register` command: the named app (found by id or by name in any ASCII case, registered
// whether or not it is detected) or every app found on this Mac; one line per app, then the
// closing hint. Fails when any app failed.
Status register_clients(const platform::Context& context, const std::optional<std::string>& name,
                        const RegistrationOutput& output);

// Removes the entry from one file: true when the file was rewritten without it, false when
// there was nothing to remove. No backup is made.
Result<bool> unregister_from_file(const platform::Context& context, core::ClientFormat format,
                                  const std::filesystem::path& path);

// unregister_from_file over every app of the list (label: the app's name), then over the
// retired files (label: the "~/" path).
std::vector<std::pair<std::string, Result<bool>>> unregister_everywhere(
    const platform::Context& context, const std::filesystem::path& home,
    const std::vector<core::ClientDef>& clients);

// The `where` of a LaunchAgent's entry: a background service, not an AI app's.
inline constexpr std::string_view kBackgroundServiceWhere = "background service";

// One entry on this Mac that can start the program.
struct Registration {
  std::string where;    // who reads it: an app's name, a project, a file, "background service"
  std::string file;     // the file that holds it
  std::string name;     // the server's key or name, or the service's Label
  std::string command;  // the program it starts
  bool points_here = false;  // command is the expected program
  bool operator==(const Registration&) const = default;
};

// True when the two texts name the same path component by component (repeated and trailing
// slashes do not matter).
bool same_program_path(std::string_view a, std::string_view b);

// Every entry that starts a program named kibo-mcp or is itself named "kibo-mcp": the apps'
// files, the projects of ~/.claude.json, the retired files and ~/Library/LaunchAgents (read
// through plutil from the tool table). Sorted by file then name, repeats dropped. Only reads;
// whatever cannot be read or parsed is passed over; texts that are not UTF-8 are kept as bytes.
std::vector<Registration> find_registrations(const platform::Context& context,
                                             const std::filesystem::path& home,
                                             const std::vector<core::ClientDef>& clients,
                                             std::string_view expected_program);

}  // namespace kibo::runner
