// watch.json: the background runner's lane (folder, interval, bookmark) and the repository
// the repository tools may use, so that a fixed LaunchAgent can run a bare `kibo-mcp watch`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "platform/context.h"

namespace kibo::core {

// Every field optional; absent means "not configured".
struct WatchConfig {
  std::optional<std::string> dir;
  std::optional<uint64_t> interval_secs;
  std::optional<std::string> bookmark;  // standard base64 of a security-scoped bookmark
  std::optional<std::string> coding_repo_root;
  std::optional<std::string> repository_identity;
  bool operator==(const WatchConfig&) const = default;
};

// Members in declared order, absent ones left out; pretty (two spaces), no final line feed.
json::Value watch_config_to_json(const WatchConfig& config);
std::string serialize_watch_config(const WatchConfig& config);
// One JSON object and nothing after it; unknown members ignored, null reads as absent, a
// member of the wrong type (a negative or fractional interval) fails the whole file.
Result<WatchConfig> parse_watch_config(std::string_view text);

// <root>/watch.json
std::filesystem::path watch_json_in(const std::filesystem::path& root);
// watch.json in the context's configuration folder.
Result<std::filesystem::path> watch_json_path(const platform::Context& context);

// The runner's reader, and every reader outside settings: never fails; a missing file is
// silent, an unreadable or corrupt one is logged at WARN and reads as empty.
WatchConfig load_watch_config(const platform::Context& context);
// The settings' reader: the same file, silently empty when missing, unreadable or corrupt.
WatchConfig read_watch_settings(const std::filesystem::path& root);

// What a writer finds at watch.json before it replaces the file.
struct WatchFileReading {
  enum class State : uint8_t { Missing, Parsed, Corrupt, Unreadable };
  State state = State::Missing;
  WatchConfig config;  // Parsed only
  std::string error;   // Corrupt and Unreadable
};
WatchFileReading read_watch_file(const std::filesystem::path& file);

}  // namespace kibo::core
