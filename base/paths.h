// Where kibo-mcp keeps its files: the home folder, the configuration folder and the staging
// folder of iCloud writes. Nothing here keeps state between calls; the variables come from the
// lookup the caller hands in.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/environment.h"
#include "base/result.h"

namespace kibo::paths {

// Error text of home_folder when neither HOME nor the password database names one.
inline constexpr const char* kNoHomeFolder = "could not find your home folder (HOME unset?)";

// HOME when set and not empty, else the current user's home from the password database.
Result<std::filesystem::path> home_folder(const EnvironmentLookup& env);

// HOME when set and not empty (any bytes: it names a folder, not a text).
std::optional<std::filesystem::path> home_variable(const EnvironmentLookup& env);

// The home folder of the current user id from the password database, if it names one.
std::optional<std::filesystem::path> password_database_home();

// TMPDIR when set, else the per-user temporary folder of the system, else /tmp.
std::filesystem::path per_user_temp_dir(const EnvironmentLookup& env);

// KIBO_MCP_CONFIG_DIR when set and not empty, else <home>/Library/Application Support/kibo-mcp,
// else <per-user temp>/kibo-mcp-config, which is created 0700 and refused (error) when it is
// not a real folder owned by this user.
Result<std::filesystem::path> config_dir(const EnvironmentLookup& env);

// The first two steps of the configuration folder rule only (what Vorn Controls uses).
std::optional<std::filesystem::path> config_dir_without_fallback(const EnvironmentLookup& env);

// $HOME/Library/Caches/net.zentrak.vornp0/atomic-stage, where writes to iCloud targets are
// staged; none without HOME.
std::optional<std::filesystem::path> atomic_stage_dir(const EnvironmentLookup& env);

}  // namespace kibo::paths
