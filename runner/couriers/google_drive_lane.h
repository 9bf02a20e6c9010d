// What the Google Drive lane remembers and shows: the lane file `google-drive-lane.json` with
// the sign-in session, the last poll and error and the pairs cached for Android phones; the
// program's lane with its pending sign-in and active session; opening the session's
// app-data link store, recording polls, the reconnect callback, disconnecting, and the
// owner-facing snapshot.
//
// Lock order: the runtime mutex may be held while a DriveAuthState mutex is taken, never the
// reverse; the lane file's lock (a process mutex and `google-drive-lane.json.lock`) is never
// taken while the runtime mutex is held, and the runtime mutex never while the file lock is.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "link/drive_app_data.h"
#include "link/drive_app_data_store.h"
#include "link/drive_lane_cache.h"
#include "platform/context.h"
#include "runner/couriers/google_drive.h"

namespace kibo::runner::drive {

inline constexpr std::string_view kDriveLaneSchema = "vorn.google-drive-lane/v1";
inline constexpr std::string_view kDriveLaneFileName = "google-drive-lane.json";
inline constexpr std::string_view kDriveLaneLockName = "google-drive-lane.json.lock";
// The session id of a connected lane file written before sessions had ids.
inline constexpr std::string_view kLegacySessionId = "legacy-session";
// A writer of the lane file waits this long for the file's lock before it gives up.
inline constexpr std::chrono::milliseconds kLaneFileLockWait{250};
// A poll with an unchanged class rewrites the file at most this often per session.
inline constexpr std::chrono::seconds kPollPersistInterval{10};

// The cached pairs of the lane file: the device link's records.
using link::CachedDriveAcceptedPair;
using link::CachedDriveAttentionPair;

// The lane file, members in written order.
struct PersistedDriveLaneState {
  std::string schema{kDriveLaneSchema};
  bool connected = false;
  bool reconnect_required = false;
  std::optional<std::string> session_id;
  std::optional<std::string> email;
  std::optional<std::string> connected_at;
  std::optional<std::string> last_poll_at;
  std::optional<std::string> last_error_class;
  std::vector<CachedDriveAcceptedPair> accepted_pairs;
  std::vector<CachedDriveAttentionPair> attention_pairs;
  bool operator==(const PersistedDriveLaneState&) const = default;
};

// Readers of the cached pair records (unknown members ignored; repeated or missing ones, and
// wrong types, refused).
Result<CachedDriveAcceptedPair> read_cached_accepted_pair(const json::Value& value);
Result<CachedDriveAttentionPair> read_cached_attention_pair(const json::Value& value);
// The whole lane file's text; an error for anything that is not a lane state.
Result<PersistedDriveLaneState> parse_drive_lane_state(std::string_view text);
// Two-space indented JSON, no final newline; absent members and empty lists left out.
std::string serialize_drive_lane_state(const PersistedDriveLaneState& state);

std::filesystem::path drive_lane_path(const std::filesystem::path& config_dir);
PersistedDriveLaneState new_drive_lane_state(std::optional<std::string> last_error_class);
// Never fails: unreadable is a fresh state, unparsable a fresh one of class
// "corrupt_state_file".
PersistedDriveLaneState load_drive_lane_state(const std::filesystem::path& config_dir);
// Writes the file (0600) unless it would hold a secret marker. Failures: "creating config dir:
// {e}", "serializing drive lane state: {e}", "refusing to persist google-drive-lane.json:
// redaction check failed", "writing google-drive-lane.json: {e}".
Status save_drive_lane_state(const std::filesystem::path& config_dir,
                             const PersistedDriveLaneState& state);

// One load-modify-save of the lane file under the process's lane-file mutex and the advisory
// lock `google-drive-lane.json.lock`, each waited for at most 250 ms ("writing
// google-drive-lane.json: timed out waiting for google-drive-lane.json.lock"). `change` says
// whether to save. Every writer of the lane file goes through here, so a slow writer cannot
// restore an older state over a newer one.
Status update_drive_lane_state(const std::filesystem::path& config_dir, const time::Clock& clock,
                               const std::function<bool(PersistedDriveLaneState&)>& change);

// A sign-in waiting for Google's redirect.
struct PendingGoogleAuthorization {
  std::string attempt_id;
  std::string auth_url;
  std::shared_ptr<std::atomic<bool>> cancel;
};

// The session of the current sign-in: its store and authorization state.
struct DriveLaneSession {
  std::string session_id;
  std::optional<std::string> last_poll_at;
  std::optional<std::string> last_error_class;
  std::optional<int64_t> last_persisted;  // monotonic nanoseconds of the last poll write
  std::shared_ptr<link::DriveAppDataStore> store;
  std::shared_ptr<DriveAuthState> auth;
};

struct DriveLaneRuntime {
  std::optional<PendingGoogleAuthorization> pending;
  std::optional<DriveLaneSession> session;
};

// One Google Drive lane per configuration directory. Held behind a shared pointer: the
// reconnect callbacks of its sessions keep only a weak reference to it.
class DriveLane : public std::enable_shared_from_this<DriveLane> {
 public:
  DriveLane(platform::Context context, std::filesystem::path config_dir,
            std::shared_ptr<DriveSecretStore> secrets);

  const platform::Context& context() const { return context_; }
  const std::filesystem::path& config_dir() const { return config_dir_; }
  const std::shared_ptr<DriveSecretStore>& secrets() const { return secrets_; }
  const time::Clock& clock() const { return *context_.clock; }

  // Retry settings of every app-data store the lane builds.
  link::DriveRetryPolicy store_retry;

  // The runtime and its mutex.
  mutable std::mutex runtime_mu;
  DriveLaneRuntime runtime;

  // Test seam: runs inside a poll's load-modify-save of the lane file, between load and save.
  std::function<void()> poll_save_hook;

 private:
  platform::Context context_;
  std::filesystem::path config_dir_;
  std::shared_ptr<DriveSecretStore> secrets_;
};

// A lane over the context's configuration directory and the Keychain secret store. The
// program builds one at start-up and hands it to every user; an error without a configuration
// directory.
Result<std::shared_ptr<DriveLane>> new_drive_lane(const platform::Context& context);

// The session's id and its app-data store.
struct OpenedDriveStore {
  std::string session_id;
  std::shared_ptr<link::DriveAppDataStore> store;
};

// The store of the connected session (built on first use); none when the file is not
// connected, needs reconnecting, or no refresh token is stored.
std::optional<OpenedDriveStore> open_drive_link_store(DriveLane& lane);

// Reads the pair ids of the cached accepted pairs afresh on every call.
using AcceptedPairSource = std::function<std::vector<std::string>()>;

// What the watch loop works with for one cycle.
struct DriveLaneHandle {
  std::string session_id;
  std::shared_ptr<const link::LinkStore> store;
  AcceptedPairSource accepted_pairs;
};

// open_drive_link_store with the accepted-pair source; none when no store opens.
std::optional<DriveLaneHandle> open_drive_lane(DriveLane& lane);

// Records one poll of the session: the error given only when the poll failed (a class word
// of the caller). The file is rewritten at most once per 10 s unless the class changed; save
// failures are ignored.
void record_drive_poll(DriveLane& lane, std::string_view session_id,
                       std::optional<std::string_view> error);

// Installs on `auth` the callback that drops this session and marks its lane file
// reconnect_required.
void register_reconnect_callback(DriveLane& lane, const std::string& session_id,
                                 const std::shared_ptr<DriveAuthState>& auth);
// The callback's body.
void on_drive_reconnect_required(DriveLane& lane, const std::string& session_id);

// The link pass's refresh of the cached pair lists: replaces both, only while the file is
// connected with this session id and only when either list changed.
Status store_drive_cached_pairs(const std::filesystem::path& config_dir, const time::Clock& clock,
                                std::string_view session_id,
                                std::vector<CachedDriveAcceptedPair> accepted,
                                std::vector<CachedDriveAttentionPair> attention);

// The cached accepted pairs while the file is connected, else none.
std::vector<CachedDriveAcceptedPair> drive_accepted_pairs(const std::filesystem::path& config_dir);

// Mission results held back this many cycles in a row make a connected lane degraded.
inline constexpr uint64_t kHeldResultsDegradedCycles = 3;
// The error class of a lane degraded only by held results.
inline constexpr std::string_view kResultsHeldClass = "results_held";

// The mission results waiting for Drive, as the lane shows them.
struct HeldResultsView {
  uint64_t count = 0;
  uint64_t cycles = 0;
  std::string oldest_since;
  std::optional<int64_t> oldest_age_seconds;  // none when the time does not read
  std::optional<std::string> last_error;
};

// The owner-facing view of the lane.
struct GoogleDriveLaneSnapshot {
  bool connected = false;
  bool reconnect_required = false;
  std::string state;  // authorizing, connected, degraded, reconnect_needed, disconnected
  std::optional<std::string> email;
  std::optional<std::string> connected_at;
  std::optional<std::string> last_poll_at;
  std::optional<std::string> last_error_class;
  bool client_configured = false;
  std::optional<std::string> auth_url;
  std::optional<HeldResultsView> results_held;  // while any result waits
};

GoogleDriveLaneSnapshot drive_lane_snapshot(DriveLane& lane);
// Keys in sorted order; absent texts as null; auth_url and results_held left out when absent.
json::Value snapshot_json(const GoogleDriveLaneSnapshot& snapshot);

// The owner's sentence about results held back for several cycles, from the snapshot's JSON:
// "{n} mission result(s) waiting to upload to Google Drive for {cycles} cycles, the oldest for
// {age}; last upload error: {error}"; none while nothing has been held that long.
std::optional<std::string> held_results_notice(const json::Value& snapshot);

// Cancels a pending sign-in, drops the session, removes the refresh token and saves a fresh
// lane file; the first failure is the result. The client secret stays.
Status disconnect_drive_lane(DriveLane& lane);

}  // namespace kibo::runner::drive
