// The mission execution journal (`mission-execution-journal.json`): it makes a signed mission
// run at most once per pairing. Every load-modify-save holds an advisory lock file beside the
// journal, and the journal keeps at most 2048 entries by evicting the oldest finished ones
// while refusing a replay of anything evicted.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "core/mission/mission.h"
#include "core/mission/mission_result.h"
#include "platform/context.h"

namespace kibo::core {

inline constexpr std::string_view kJournalSchema = "vorn.mission_execution_journal/1";
inline constexpr std::string_view kJournalFileName = "mission-execution-journal.json";
inline constexpr size_t kJournalWindow = 2048;
// A journal file over this many bytes is no journal of ours (a full window is far smaller).
inline constexpr size_t kJournalByteBound = 16 * 1024 * 1024;
// How far a signed mission's `created_at` may lie ahead of this runner's clock when it is
// begun (clocks of phone and Mac differ a little; a later date is refused).
inline constexpr std::chrono::seconds kMissionClockTolerance{300};
// How long a journal operation waits for the journal's lock before it gives up.
inline constexpr std::chrono::seconds kJournalLockWait{300};

enum class JournalTransport : uint8_t { Lan, XulCourier };
enum class JournalState : uint8_t { Started, Completed, Cancelled };
std::string_view to_text(JournalTransport t);  // "lan", "xul_courier"
std::string_view to_text(JournalState s);      // "started", "completed", "cancelled"

struct JournalEntry {
  std::string pair_id;
  std::string app_id;
  std::string runner_id;
  std::string mission_id;
  std::string mission_digest;
  JournalTransport transport = JournalTransport::Lan;
  JournalState state = JournalState::Started;
  std::optional<std::string> result_digest;
  std::optional<std::string> result_status;  // "Ok", "Error" or "Partial"
  std::optional<std::string> provider;
  // The `created_at` of a signed mission, kept so that evicting the entry can raise the
  // replay floor (written only for signed missions).
  std::optional<std::string> signed_created_at;
  bool operator==(const JournalEntry&) const = default;
};

struct JournalFile {
  std::string schema = std::string(kJournalSchema);
  std::vector<JournalEntry> entries;
  // The newest signed `created_at` among evicted entries (RFC 3339), never later than the
  // eviction that set it; a signed mission created at or before it is refused. Absent until
  // an entry has been evicted.
  std::optional<std::string> evicted_created_at;
  bool operator==(const JournalFile&) const = default;
};

struct JournalKey {
  std::string pair_id;
  std::string app_id;
  std::string runner_id;
};

// Why the journal or the delivery path refused a mission.
struct DeliveryError {
  enum class Kind : uint8_t {
    InvalidEnvelope,
    Json,
    Signature,
    UnexpectedKey,
    TargetMismatch,
    JournalIo,
    JournalConflict,
  };
  Kind kind;
  std::string message_text;  // the payload: message, mission id or field
  std::string expected;      // TargetMismatch
  std::string got;           // TargetMismatch
  std::string message() const;
};

// Why a signed mission may not run.
struct MissionAuthorizationError {
  enum class Kind : uint8_t {
    Unsigned,
    SignatureNotVerified,
    OtherPairing,
    NoScopedPairing,
    MissionRunNotGranted,
    OriginDeviceMismatch,
  };
  Kind kind;
  std::string target;
  std::string runner;
  std::string origin_device;  // OriginDeviceMismatch: the mission's (empty when it has none)
  std::string pair_device;    // OriginDeviceMismatch: the pair's owner device id
  std::string message() const;
};

// Reads one entry from a JSON text (unknown members refused).
Result<JournalEntry> parse_journal_entry(std::string_view text);
json::Value journal_entry_value(const JournalEntry& entry);
// The journal file text: indented, no final line feed.
std::string render_execution_journal(const JournalFile& journal);
Result<JournalFile, DeliveryError> parse_execution_journal(std::string_view text);

Result<void, DeliveryError> validate_journal_key(const JournalKey& key);
// A missing file is an empty journal. The file is read only when it is a regular file within
// `kJournalByteBound`.
Result<JournalFile, DeliveryError> load_execution_journal(const std::filesystem::path& path);
// What can still be read of a damaged journal text: each whole entry of `entries` up to the
// first that does not read, and the replay floor when the text is JSON that holds one.
JournalFile salvage_execution_journal(std::string_view text);
Result<void, DeliveryError> save_execution_journal(const platform::Context& context,
                                                   const std::filesystem::path& path,
                                                   const JournalFile& journal);
// The advisory lock file that serializes every load-modify-save of the journal at `path`.
std::filesystem::path journal_lock_path(const std::filesystem::path& path);

struct JournalBegin {
  bool started_now = false;
  // When the mission was already journalled: the entry's state and result digest.
  JournalState state = JournalState::Started;
  std::optional<std::string> result_digest;
};

// Every operation below reads the journal under its lock. A damaged journal (it does not read
// as one, or it is not a regular file) is set aside as "{name}.damaged-{time}" and a fresh one
// begun with the entries `salvage_execution_journal` can read, told once at WARN; only a file
// that cannot be read at all, or a repair that fails, is a journal I/O error.
// The journal operations take the context for its clock (lock waits, the replay floor, the
// refusal of missions dated ahead) and its iCloud staging folder.
Result<JournalBegin, DeliveryError> journal_begin(const platform::Context& context,
                                                  const std::filesystem::path& path,
                                                  const JournalKey& key,
                                                  const MissionEnvelope& mission,
                                                  JournalTransport transport);
Result<void, DeliveryError> journal_complete(const platform::Context& context,
                                             const std::filesystem::path& path,
                                             const JournalKey& key, std::string_view mission_id,
                                             const ResultEnvelope& result);
Result<void, DeliveryError> journal_mark_cancelled(const platform::Context& context,
                                                   const std::filesystem::path& path,
                                                   const JournalKey& key,
                                                   const MissionEnvelope& mission,
                                                   JournalTransport transport);
// The journal as it stands, read under its lock (and repaired as above).
Result<JournalFile, DeliveryError> journal_snapshot(const platform::Context& context,
                                                    const std::filesystem::path& path);

struct JournalContext {
  std::filesystem::path path;
  JournalKey key;
};
// The application's reverse-DNS identifier, the `app_id` of every entry this runner writes.
inline constexpr std::string_view kJournalAppId = "net.zentrak.vornp0";
JournalContext drive_lane_journal_context(const std::filesystem::path& dir, std::string_view pair_id);

}  // namespace kibo::core
