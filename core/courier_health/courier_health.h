// The courier-health record (courier-health.json in the configuration folder): counters that
// every mission lane, the capsule sync and the in-process drain keep about the missions they
// lost without an answer. This module owns the file: its path, the record, the lenient reader
// and the one writer; each change is a load-modify-save under the file's lock. Members this
// program does not know are kept after the eleven, so no writer loses another's counters.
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

inline constexpr const char* kCourierHealthFile = "courier-health.json";
// `courier-health.json` in the configuration folder.
std::filesystem::path courier_health_path(const std::filesystem::path& config_dir);
// `courier-health.json` of the context's configuration folder.
std::filesystem::path open_courier_health(const platform::Context& context);
// At most this many capsule-sync failures in a row are counted.
inline constexpr uint32_t kCapsuleSyncStreakCap = 3;

struct CourierHealth {
  uint64_t capsule_sync_failures = 0;
  std::optional<std::string> last_capsule_sync_error;
  uint32_t consecutive_capsule_sync_failures = 0;            // counted failures in a row, <= 3
  std::optional<std::string> first_capsule_sync_failure_at;  // RFC 3339
  // Missions dropped without reply because the mission handler refused them.
  uint64_t unauthorized_dropped = 0;
  std::optional<std::string> last_unauthorized_drop;
  // Claimed mission files that could not be read.
  uint64_t unreadable_skipped = 0;
  std::optional<std::string> last_unreadable_error;
  // Missions (and Drive mission records) that did not parse or validate.
  uint64_t invalid_quarantined = 0;
  std::optional<std::string> last_invalid_quarantine;
  std::optional<std::string> updated_at;  // RFC 3339
  json::Object other_members;  // members of other writers, written back unchanged
};

// Reads the record from its JSON text: every member optional, null texts absent; a member of
// the wrong type, a repeated member or trailing data is an error.
Result<CourierHealth, json::ParseError> read_courier_health(std::string_view text);
// The file's bytes: indented JSON (two spaces), the eleven members in order with null for
// absent texts, then the kept ones; no line feed after the closing brace.
Result<std::string> serialize_courier_health(const CourierHealth& record);

// The record in the file; a missing, unreadable or unparsable file gives the fresh record.
CourierHealth load_courier_health(const std::filesystem::path& path);
// Renders the record and replaces the file atomically. Failures are logged at WARN and not
// returned: "courier-health serialize failed: {error}" and
// "courier-health write to {path} failed ({error}); counters degraded".
void write_courier_health(const platform::Context& context, const std::filesystem::path& path,
                          const CourierHealth& record);

// ---------------------------------------------------------------- update operations
// Each one takes the file's lock, loads the record, changes it, stamps `updated_at` with the
// context's clock and writes it with write_courier_health; nothing is returned.

// `unauthorized_dropped` + 1; `last_unauthorized_drop` = "{mission id}: {reason}" with the
// mission id's control characters removed.
void record_unauthorized_drop(const platform::Context& context, const std::filesystem::path& path,
                              std::string_view mission_id, std::string_view reason);
// Missions a lane kept for a later cycle because a store it needs failed (the key store, the
// execution journal): no drop. Kept as the members "missions_deferred" (a count, one per
// deferral when it starts) and "last_mission_deferral" ("{mission id}: {reason}") beside the
// eleven.
inline constexpr std::string_view kMissionsDeferredMember = "missions_deferred";
inline constexpr std::string_view kLastMissionDeferralMember = "last_mission_deferral";
void record_mission_deferral(const platform::Context& context, const std::filesystem::path& path,
                             std::string_view mission_id, std::string_view reason);
// The record's count of deferred missions (0 when it has none).
uint64_t missions_deferred(const CourierHealth& record);
// `unreadable_skipped` + 1; `last_unreadable_error` = "{file}: {error}".
void record_unreadable_skip(const platform::Context& context, const std::filesystem::path& path,
                            std::string_view file, std::string_view error);
// `invalid_quarantined` + 1; `last_invalid_quarantine` = the text.
void record_invalid_quarantine(const platform::Context& context, const std::filesystem::path& path,
                               std::string_view text);
// `capsule_sync_failures` + 1; `last_capsule_sync_error` = the text; a failure that counts
// toward the streak starts it (first failure time) and extends it, capped at 3.
void record_capsule_sync_failure(const platform::Context& context,
                                 const std::filesystem::path& path, std::string_view error,
                                 bool counts_toward_streak);
// Ends a streak (count 0, no first-failure time); the file is written only when there was one.
void record_capsule_sync_success(const platform::Context& context,
                                 const std::filesystem::path& path);

// The Drive mission lane's results built but not yet uploaded: how many, since when the
// oldest waits, over how many cycles in a row, and the last upload error. Kept as the member
// "drive_results_held" beside the eleven, present only while something is held.
struct DriveResultsHeld {
  uint64_t count = 0;
  std::string oldest_since;  // RFC 3339
  uint64_t cycles = 0;
  std::optional<std::string> last_error;
  bool operator==(const DriveResultsHeld&) const = default;
};
inline constexpr std::string_view kDriveResultsHeldMember = "drive_results_held";
// The record's held results; none when nothing is held (or the member is not ours).
std::optional<DriveResultsHeld> drive_results_held(const CourierHealth& record);
// Replaces the held results (none: nothing held any more); the file is written only when
// that changes it.
void record_drive_results_held(const platform::Context& context,
                               const std::filesystem::path& path,
                               const std::optional<DriveResultsHeld>& held);

// The text of a failed capsule sync: "{source}: {error}", with the note of an evicted iCloud
// placeholder whose download was requested.
std::string capsule_sync_error_text(std::string_view source, std::string_view error,
                                    bool evicted_placeholder);

}  // namespace kibo::core
