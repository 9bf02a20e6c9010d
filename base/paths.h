// Where kibo-mcp keeps its files: the home folder, the configuration folder and the
// iCloud Drive folders shared with the phone app. Nothing here keeps state between calls.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace kibo::paths {

// Error text of home_folder when neither HOME nor the password database names one.
inline constexpr const char* kNoHomeFolder = "could not find your home folder (HOME unset?)";

// HOME when set and not empty, else the current user's home from the password database.
Result<std::filesystem::path> home_folder();

// The home folder of the current user id from the password database, if it names one.
std::optional<std::filesystem::path> password_database_home();

// TMPDIR when set, else the per-user temporary folder of the system, else /tmp.
std::filesystem::path per_user_temp_dir();

// KIBO_MCP_CONFIG_DIR when set and not empty, else <home>/Library/Application Support/kibo-mcp,
// else <per-user temp>/kibo-mcp-config, which is created 0700 and refused (error) when it is
// not a real folder owned by this user.
Result<std::filesystem::path> config_dir();

// The first two steps of the configuration folder rule only (what Vorn Controls uses).
std::optional<std::filesystem::path> config_dir_without_fallback();

// The folder a watch runner reads missions from: the explicit folder, the watch.json `dir`,
// the iCloud mission folder when HOME is set, else <configuration folder>/missions.
Result<std::filesystem::path> missions_dir(const std::optional<std::filesystem::path>& explicit_dir,
                                           const std::optional<std::filesystem::path>& configured_dir);

// $HOME/Library/Mobile Documents/iCloud~net~zentrak~vornp0/Documents; none without HOME.
std::optional<std::filesystem::path> icloud_documents_dir();
// <iCloud Documents>/VornMissions; none without HOME. Existence is not checked.
std::optional<std::filesystem::path> icloud_mission_dir();
// <iCloud Documents>/VornDevices; none without HOME. Existence is not checked.
std::optional<std::filesystem::path> icloud_devices_dir();

// $HOME/Library/Caches/net.zentrak.vornp0/atomic-stage, where writes to iCloud targets are
// staged; none without HOME.
std::optional<std::filesystem::path> atomic_stage_dir();

}  // namespace kibo::paths
