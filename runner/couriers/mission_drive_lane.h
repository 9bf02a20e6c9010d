// The Google Drive mission lane: the phone's mission records in the Drive app-data folder run
// durably, answered with result records beside them, or cancelled by the owner's signed cancel
// intents. One cycle retries the results held back earlier, lists the missions of the accepted
// pairs and runs them one at a time, each with a cancel watcher beside it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/result.h"
#include "core/courier_health/courier_health.h"
#include "core/provider_capsules/pair_key_material.h"
#include "core/mission/mission.h"
#include "core/mission/mission_result.h"
#include "crypto/hash.h"
#include "link/drive_app_data.h"
#include "platform/context.h"

namespace kibo::runner {

inline constexpr std::string_view kDriveMissionRecordSchema = "vorn.mission_record/1";
inline constexpr std::string_view kMissionCancelIntentSchema = "vorn.mission_cancellation_intent/1";
// The mission listing is read this many ids at a time.
inline constexpr size_t kDriveMissionPageSize = 256;
// The link store refuses larger mission-kind records; a result record of exactly this size
// is written.
inline constexpr size_t kDriveResultRecordBound = 524'288;
inline constexpr std::string_view kResultTooLargeCode = "kibo-mcp/result-too-large";
inline constexpr std::string_view kDriveLaneKeySource = "drive_lane";
inline constexpr std::chrono::seconds kDriveCancelPollInterval{15};
// The reason of a mission kept for the next cycle begins so in the outcome and courier health.
inline constexpr std::string_view kDriveDeferredPrefix = "drive-lane/deferred: ";
// The note of a mission the owner cancelled once it had run: its result was not delivered.
inline constexpr std::string_view kCancelledAfterRunNote =
    "cancelled by the owner; no result delivered";

// ---------------------------------------------------------------- records

// A record id "<pair id>.<mission id>" split at its first dot; none without a dot.
struct DriveRecordId {
  std::string pair_id;
  std::string mission_id;
};
std::optional<DriveRecordId> split_drive_record_id(std::string_view record_id);

// The mission carried by a mission record, or the reason it is not acceptable ("not JSON: {}",
// "schema is not vorn.mission_record/1", "generation is not 1", "record pair_id does not match
// its id", "body is not a JSON object", "body is not a valid mission: {}", "mission
// target_pairing_id does not match the record's pair", "mission_id does not match the record
// id"), checked in that order. The mission's signature is not checked here.
Result<core::MissionEnvelope, std::string> parse_drive_mission_record(std::string_view bytes,
                                                                      std::string_view pair_id,
                                                                      std::string_view mission_id);

// The compact record {"body", "generation": 1, "pair_id", "schema"}; fails when the body
// cannot be rendered.
Result<std::string> build_drive_mission_record(std::string_view pair_id, const json::Value& body);

// The owner's cancel intent: exactly these members, `signature` optional.
struct MissionCancelIntent {
  std::string schema;
  std::string pair_id;
  std::string mission_id;
  std::optional<std::string> signature;  // standard base64 (padded) of the 32-byte tag
};
// Reads the intent from a record's body; an unknown, missing or mistyped member is an error.
Result<MissionCancelIntent> read_mission_cancel_intent(const json::Value& body);
// The keyed BLAKE3 of the schema id, NUL, the pair id, NUL and the mission id under the pair's
// 32-byte mission key.
crypto::Bytes32 mission_cancel_tag(const crypto::Bytes32& key, std::string_view pair_id,
                                   std::string_view mission_id);

enum class DriveCancelOutcome : uint8_t { NotCancelled, Cancelled, Held };

// Gives the pair's 32-byte mission key, or why it cannot.
using PairKeyLookup = std::function<Result<crypto::Bytes32>(std::string_view pair_id)>;

// Reads the intent under "<pair id>.<mission id>" (kind mission-cancels). Cancelled only for
// an intent whose tag verifies (compared in constant time); an invalid intent is deleted and
// answers not cancelled; an unreadable one or a key that cannot be had answers held.
DriveCancelOutcome check_drive_cancel_intent(const link::LinkStore& store, std::string_view pair_id,
                                             std::string_view mission_id,
                                             const PairKeyLookup& pair_key);
// WARN "invalid Drive cancel intent; deleting" and the delete (a failed one warned).
void discard_invalid_cancel_intent(const link::LinkStore& store, std::string_view record_id,
                                   std::string_view reason);

// ---------------------------------------------------------------- lane context

// Where the watch loop keeps its held results in the configuration folder.
inline constexpr std::string_view kDriveHeldResultsFile = "drive-held-results.json";
inline constexpr std::string_view kDriveHeldResultsSchema = "vorn.drive_held_results/1";

// Results built but not yet written to Drive, by record id. Kept by the watch loop for the
// life of the process and, once given a file, on disk with when each was first held and the
// cycles in a row that ended with any held, so that a restarted runner keeps the results it
// held and how long it has held them. Each access takes the mutex for that one operation only.
class HeldDriveResults {
 public:
  // Keeps the results in `file` (0600, rewritten whenever they change) and takes back what an
  // earlier process kept there; a file that cannot be read is warned about and left alone.
  void keep_in(std::filesystem::path file);

  std::vector<std::pair<std::string, std::string>> copy() const;  // in key order
  bool contains(std::string_view record_id) const;
  void insert(std::string record_id, std::string bytes);
  // Also forgets that the record's result was told held.
  void remove(std::string_view record_id);
  size_t size() const;

  // The lane's lasting conditions, each told once: a held result by its record id (WARN when it
  // is held, DEBUG on every later cycle that still cannot write it, INFO when it is written),
  // a deferred mission and a mission held by an unreadable journal under keys of their own.
  log::LastingConditions& told() { return told_; }

  // The last upload that failed for a held result.
  void note_upload_error(std::string error);
  // At the end of a cycle: the results held now, when each was first seen held (`now` for the
  // new ones), the cycles in a row that ended with any held, and the last upload error; none
  // once nothing is held (which also forgets the error and the cycle count).
  std::optional<core::DriveResultsHeld> end_cycle(const std::string& now);

 private:
  // Writes the file (removes it once nothing is held); a failure is warned about.
  void save_locked() const;

  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> held_;
  std::map<std::string, std::string, std::less<>> held_since_;
  uint64_t held_cycles_ = 0;
  std::optional<std::string> last_upload_error_;
  std::optional<std::filesystem::path> file_;
  log::LastingConditions told_;
};

// The key material of a pair id.
class PairKeySource {
 public:
  virtual ~PairKeySource() = default;
  virtual Result<core::PairKeyMaterial, core::PairKeyError> pair_key_material(
      std::string_view pair_id) const = 0;
};
// Every lookup fails with "no pair key source".
std::shared_ptr<const PairKeySource> no_pair_key_source();
// The 32-byte mission key of key material (`pair_key`, standard base64).
Result<crypto::Bytes32> pair_mission_key(const core::PairKeyMaterial& material);

// The pair ids of the pairs accepted over Google Drive.
using AcceptedPairSource = std::function<Result<std::vector<std::string>>()>;

// What the watch loop hands one cycle (borrowed for the cycle).
struct DriveLaneContext {
  std::filesystem::path courier_health_path;
  std::filesystem::path config_dir;
  std::shared_ptr<const link::LinkStore> store;
  HeldDriveResults* held_results = nullptr;
  AcceptedPairSource accepted_pairs;
  std::shared_ptr<const PairKeySource> pair_key_source;  // none: no_pair_key_source
  // Removes a mission's result spool and, when asked, its checkpoint under `mission-resume`.
  std::function<void(std::string_view pair_id, std::string_view mission_id, bool checkpoint)>
      remove_resume_files;
  // The cancel watcher's pause between two reads of the intent.
  std::chrono::milliseconds cancel_poll_interval = kDriveCancelPollInterval;
};

// What the durable run of one mission came to: a result to store (refusals decided after the
// signature check included), or a failure text; a temporary failure (key store, journal,
// lock, disk) keeps the mission record for the next cycle.
struct DriveMissionRun {
  std::optional<core::ResultEnvelope> result;
  std::string failure;
  bool temporary = false;
};

// The runner side of a cycle: the key stores, the durable run and the beat.
struct DriveLaneRunner {
  // A failure of the key store itself keeps the mission for the next cycle.
  std::function<Result<core::PairKeyMaterial, core::PairKeyError>(std::string_view pair_id)>
      load_pair_key_material;
  // execute_mission_durably for the mission, its key material, the target pairing id and the
  // run's cancel token.
  std::function<DriveMissionRun(const core::MissionEnvelope& mission,
                                const core::PairKeyMaterial& pair, std::string_view target,
                                const std::atomic<bool>& cancel)>
      execute;
  // Once per cycle before the first run: the pulse to executing beats, the Drive beat state
  // to executing.
  std::function<void()> beat_once;
};

// One entry of a cycle's report, one per mission the cycle tried to run, in run order.
struct DriveLaneOutcome {
  std::string record_id;
  std::string mission_id;
  std::string status;  // "ok", the result's error text, or a refusal or persist text
  bool status_ok = false;
  bool cancelled = false;  // the owner cancelled it: no result was delivered
  bool deferred = false;   // kept for the next cycle; the deferral was told already
};

// ---------------------------------------------------------------- steps

// The body of a result record: the signed twin under the receipt key of the folder, else the
// plain result; fails only when the plain result cannot be rendered.
Result<json::Value> drive_result_body(const platform::Context& context,
                                      const std::filesystem::path& config_dir,
                                      const core::ResultEnvelope& result);
// Cancelled by a cancelled journal entry or a verifying cancel intent; held when the journal
// or the intent cannot be read or checked.
DriveCancelOutcome drive_mission_cancel_state(const platform::Context& context,
                                              const DriveLaneContext& lane,
                                              std::string_view record_id);
// Writes the result record (kind mission-results, generation 1); a record already stored
// counts as written. A second copy of the record found afterwards is removed.
Result<void, link::StoreError> write_drive_result_record(const link::LinkStore& store,
                                                         std::string_view record_id,
                                                         std::string_view bytes);
// Removes the mission's result spool; an id without a dot is ignored.
void remove_drive_spool(const DriveLaneContext& lane, std::string_view record_id);
// The owner's cancel: the journal entry closed as cancelled (with the mission), the held
// result dropped, spool and checkpoint removed, the mission record deleted.
void cancel_drive_mission(const platform::Context& context, const DriveLaneContext& lane,
                          std::string_view record_id,
                          const std::optional<core::MissionEnvelope>& mission);
// An invalid mission record: warned, counted in courier health, deleted.
void reject_drive_mission_record(const platform::Context& context, const DriveLaneContext& lane,
                                 std::string_view record_id, std::string_view reason);
// Deletes the mission record; a failure is warned and retried by a later cycle.
void delete_drive_mission_record(const link::LinkStore& store, std::string_view record_id,
                                 std::string_view reason);

// One cycle: held results, the listing, the runs. Fails only when a listing page cannot be
// read ("listing Drive missions: {}").
Result<std::vector<DriveLaneOutcome>> run_drive_mission_lane(const platform::Context& context,
                                                             const DriveLaneContext& lane,
                                                             const DriveLaneRunner& runner);

}  // namespace kibo::runner
