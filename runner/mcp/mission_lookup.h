// The follow-up mission tools (status, result, resume, redo) and the lookups they make in the
// queue folder. They keep no state: every answer is read from the queue folder's files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "runner/mcp/mission_tools.h"

namespace kibo::runner {

// A claimed mission younger than this (by its file's modification time) is still running.
inline constexpr int64_t kResumeDropThresholdSecs = 2700;

// "<stem>.vornmission" in the folder, else the first "<stem>.*.vornmission" entry; none when
// the folder holds neither or cannot be listed.
std::optional<std::filesystem::path> find_mission_file(const std::filesystem::path& folder,
                                                       std::string_view stem);
// The mission file's text from the queue folder, `inflight/`, `processed/` or `failed/`.
std::optional<std::string> read_original_mission(const std::filesystem::path& queue,
                                                 std::string_view stem);
// Where the queue delivers the mission's "<stem>.result.json": its return folder when the
// mission names one the queue accepts, else the queue folder.
std::filesystem::path mission_result_path(const std::filesystem::path& queue,
                                          std::string_view stem);
// The trimmed text of the first non-blank reason sidecar in `failed/`.
std::optional<std::string> read_failure_reason(const std::filesystem::path& queue,
                                               std::string_view stem);

// A mission claimed in `inflight/` that no live process runs (no fresh runner heartbeat, or
// the runner's lane beat says idle, and no live drain pass holds it) is "interrupted", with
// the time it goes back to the queue.
json::Value mission_status(const platform::Context& context, const std::filesystem::path& queue,
                           const json::Value& arguments);
json::Value mission_result(const std::filesystem::path& queue, const json::Value& arguments);
json::Value mission_resume(const MissionToolServices& services, const std::filesystem::path& queue,
                           const json::Value& arguments);
json::Value mission_redo(const MissionToolServices& services, const std::filesystem::path& queue,
                         const json::Value& arguments);

}  // namespace kibo::runner
