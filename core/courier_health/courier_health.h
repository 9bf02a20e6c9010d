// The courier-health record (courier-health.json in the configuration folder): counters that
// the couriers, the capsule sync and the mission queue keep about their failures. Members this
// program does not know are kept as they were, so no writer loses another's counters.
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
// At most this many capsule-sync failures in a row are counted.
inline constexpr uint32_t kCapsuleSyncStreakCap = 3;

struct CourierHealth {
  uint64_t capsule_sync_failures = 0;
  std::optional<std::string> last_capsule_sync_error;
  uint32_t consecutive_capsule_sync_failures = 0;      // dataless failures in a row
  std::optional<std::string> first_capsule_sync_failure_at;  // RFC 3339
  // The mission queue: claimed files it could not read, and those that were no envelope.
  uint64_t unreadable_skipped = 0;
  std::optional<std::string> last_unreadable_error;
  uint64_t invalid_quarantined = 0;
  std::optional<std::string> last_invalid_quarantine;
  // Missions the drain refused as not authorized and dropped without reply.
  uint64_t unauthorized_dropped = 0;
  std::optional<std::string> last_unauthorized_drop;
  std::optional<std::string> updated_at;                     // RFC 3339
  json::Object other_members;  // members of other couriers, written back unchanged
};

// Reads the record from its JSON text; absent members keep their defaults, null counts as absent.
Result<CourierHealth, json::ParseError> read_courier_health(std::string_view text);
// Indented JSON (two spaces): the members above in order, then the kept ones.
std::string write_courier_health(const CourierHealth& record);

// The record in the file; a missing, unreadable or unparsable file gives the empty record.
CourierHealth load_courier_health(const std::filesystem::path& path);
// Writes the record atomically; a failure is logged at WARN
// ("courier-health write to {path} failed ({error}); counters degraded") and not returned.
void save_courier_health(const platform::Context& context, const std::filesystem::path& path,
                         const CourierHealth& record);

// One failed capsule sync: counts it, records "{source}: {error}" (with the placeholder note
// when dataless) and, for a dataless failure, extends the streak (capped at 3) and notes when
// it began. `now` is an RFC 3339 text.
void note_capsule_sync_failure(CourierHealth& record, std::string_view source,
                               std::string_view error, bool dataless, const std::string& now);

// After a successful capsule sync: ends a failure streak (count 0, no first-failure time) and
// writes the record (stamped by the context's clock) only when there was one.
void record_capsule_sync_success(const platform::Context& context,
                                 const std::filesystem::path& path);

}  // namespace kibo::core
