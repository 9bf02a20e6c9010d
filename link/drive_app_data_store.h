// The link store over the hidden app-data folder of the owner's Google Drive: one file per
// record named "<folder name>.<id>.json", looked up by a name query and through an index kept
// current with Drive's changes feed. Duplicate files of one record are resolved by rank.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "link/drive_app_data.h"
#include "link/drive_app_data_api.h"

namespace kibo::link {

// How often and how long a failed Drive call is retried.
struct DriveRetryPolicy {
  std::shared_ptr<time::Sleeper> sleeper;  // none: the calling thread sleeps
  uint32_t max_retries = 3;
  std::chrono::milliseconds base_delay{50};
  std::chrono::milliseconds max_delay{2000};
  // True once retrying is no longer wanted (the runner is stopping): a failed call is then
  // not tried again and a wait before a retry ends early. None: always retry.
  std::function<bool()> give_up;
};

// Pages of one listing or changes poll, and ids of the removed set, are bounded at this many.
inline constexpr uint64_t kDrivePageBound = 100'000;
inline constexpr size_t kDriveRemovedBound = 100'000;
// The page sizes of the name query and of full listings and changes polls.
inline constexpr uint32_t kDriveNameQueryPageSize = 100;
inline constexpr uint32_t kDriveListingPageSize = 1000;

// What the store knows of the folder: its position in the changes feed, the files known to
// exist and the file ids known to be deleted.
struct DriveIndex {
  std::optional<std::string> page_token;
  std::map<std::string, DriveFile> files;
  std::set<std::string> removed;
};

// The ordering key of the files of one record: generation (the payload's own, else the
// appProperty), then created time, then file id; the greater key wins.
struct CandidateRank {
  std::optional<uint64_t> generation;
  std::optional<int64_t> created_millis;
  std::string file_id;
  auto operator<=>(const CandidateRank&) const = default;
};

CandidateRank candidate_rank(const DriveFile& file, std::string_view bytes);
// "<folder name>.<id>.json"
std::string drive_file_name(RecordKind kind, std::string_view id);
// The kind and id of a record file's name; none for other names and unsafe ids.
std::optional<std::pair<RecordKind, std::string>> parse_drive_file_name(std::string_view name);
// The files.list query of one name, with "'" and "\" escaped.
std::string drive_name_query(std::string_view name);
StoreError store_error_from_drive(const DriveError& error);

// The Google Drive app-data store. Shared by the Drive lane's threads behind a shared handle;
// two mutexes guard its state, the index mutex always taken first (the refresh mutex, taken
// before both, only serializes refreshes).
class DriveAppDataStore final : public LinkStore {
 public:
  DriveAppDataStore(std::shared_ptr<DriveAppDataApi> client, DriveRetryPolicy policy);

  Result<ListedIds, StoreError> list(RecordKind kind) const override;
  Result<IdPage, StoreError> list_page(RecordKind kind, const std::optional<std::string>& cursor,
                                       size_t limit) const override;
  RecordRead read(RecordKind kind, std::string_view id) const override;
  Result<void, StoreError> write(RecordKind kind, std::string_view id, uint64_t generation,
                                 std::string_view bytes) const override;
  Result<void, StoreError> remove(RecordKind kind, std::string_view id) const override;
  Result<bool, StoreError> repair(RecordKind kind, std::string_view id) const override;
  // One changes-feed poll, then the link records of the pass: each file's bytes are downloaded
  // once (files never change; a write makes a new one) and kept while the file exists. A
  // record held by several files, or whose download failed, is read through the store.
  std::shared_ptr<const LinkStore> pass_snapshot() const override;

  // Adds the file id to the removed set and drops it from the index and the recent uploads.
  void forget_drive_file(const std::string& file_id) const;
  // Copies of the store's state, for inspection.
  DriveIndex index_snapshot() const;
  std::map<std::string, DriveFile> recent_uploads_snapshot() const;

 private:
  struct Resolved {
    DriveFile file;
    std::string bytes;
    bool deleted_loser = false;
  };
  struct Followed {
    std::string token;
    std::vector<std::string> removed;
    bool changed = false;  // the feed reported any change at all
  };

  template <typename T, typename Call>
  Result<T, DriveError> call_with_retry(Call&& call) const;
  void wait(std::chrono::milliseconds d) const;
  bool given_up() const;
  Result<std::vector<DriveFile>, DriveError> list_drive_files(const std::string& query,
                                                             uint32_t page_size) const;
  Result<std::vector<DriveFile>, StoreError> find_record_files(RecordKind kind,
                                                               std::string_view id) const;
  Result<std::optional<std::string>, StoreError> download_record_file(RecordKind kind,
                                                                      const DriveFile& file) const;
  Result<std::optional<Resolved>, StoreError> resolve_record(
      RecordKind kind, const std::vector<DriveFile>& candidates) const;
  Result<void, StoreError> delete_drive_file(const std::string& file_id) const;
  // One refresh at a time (refresh mutex); the index mutex is held only to copy the index and
  // to store the result. Without list_after_poll a good changes poll is the whole refresh; with
  // it, a poll that reports a change is followed by a full listing, and one that reports none
  // is enough on its own.
  Result<void, StoreError> refresh_drive_index(bool list_after_poll = true) const;
  Result<Followed, DriveError> rebuild_drive_index(std::map<std::string, DriveFile>& files) const;
  Result<Followed, DriveError> follow_drive_changes(const std::string& token,
                                                    std::map<std::string, DriveFile>& files) const;
  void add_removed(const std::string& file_id) const;  // index mutex held
  Result<std::vector<std::string>, StoreError> list_record_ids(RecordKind kind) const;

  std::shared_ptr<DriveAppDataApi> client_;
  DriveRetryPolicy policy_;
  mutable std::mutex refresh_mu_;
  mutable std::mutex contents_mu_;
  mutable std::map<std::string, std::string> contents_;  // file id -> bytes, for passes
  mutable std::mutex index_mu_;
  mutable DriveIndex index_;
  mutable std::mutex uploads_mu_;
  mutable std::map<std::string, DriveFile> recent_uploads_;
};

// A new store over the client, behind a shared handle.
std::shared_ptr<DriveAppDataStore> drive_app_data_store(std::shared_ptr<DriveAppDataApi> client,
                                                        DriveRetryPolicy policy);

}  // namespace kibo::link
