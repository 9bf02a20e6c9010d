// The link store over a folder of the iCloud container: one JSON file per record at
// <root>/<folder name>/<id>.json, shared with the phone app through iCloud Drive.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "link/drive_app_data.h"
#include "platform/context.h"
#include "platform/icloud.h"

namespace kibo::link {

// What the iCloud store reads files, upload states and waits through; the defaults are the
// system's. Tests put in a reader that reports chosen files as evicted, a probe that reports
// stuck uploads and a sleeper that does not sleep.
struct IcloudStoreSeams {
  std::shared_ptr<const platform::RecordFileReader> reader = platform::system_record_file_reader();
  std::shared_ptr<const platform::UbiquityProbe> ubiquity = platform::system_ubiquity_probe();
  std::shared_ptr<time::Sleeper> sleeper;  // none: the calling thread sleeps
};

// Waits of a read that met an evicted placeholder: 8 more tries, 250 ms apart.
inline constexpr int kPlaceholderTries = 8;
inline constexpr std::chrono::milliseconds kPlaceholderWait{250};

// Records as files in an iCloud Drive folder. Cheap to build and drop: it holds its root, the
// context (HOME, clock, tools, process runner) and the seams; the download-request and repair
// tables are process-wide.
class IcloudRecordStore final : public LinkStore {
 public:
  // The staging folder's name under ~/Library/Caches.
  static constexpr std::string_view kAppId = "net.zentrak.vornp0";

  IcloudRecordStore(std::filesystem::path root_dir, platform::Context context,
                    IcloudStoreSeams seams = {});

  const std::filesystem::path& root_dir() const { return root_dir_; }
  // <root>/<folder name>/<id>.json
  std::filesystem::path record_path(RecordKind kind, std::string_view id) const;

  Result<ListedIds, StoreError> list(RecordKind kind) const override;
  Result<IdPage, StoreError> list_page(RecordKind kind, const std::optional<std::string>& cursor,
                                       size_t limit) const override;
  RecordRead read(RecordKind kind, std::string_view id) const override;
  Result<void, StoreError> write(RecordKind kind, std::string_view id, uint64_t generation,
                                 std::string_view bytes) const override;
  Result<void, StoreError> remove(RecordKind kind, std::string_view id) const override;
  Result<bool, StoreError> repair(RecordKind kind, std::string_view id) const override;

  // Starts `brctl download <path>` unless one was asked for that path in the last 59 whole
  // seconds; true when asked now (also when the tool could not be started).
  bool request_record_download(const std::filesystem::path& path) const;

  // The temporary file of one write of the record into `folder`: in the staging folder when
  // the folder lies in iCloud Drive ("Mobile Documents"), HOME is set and the staging folder is
  // on the folder's device, else beside the target. Unique per call.
  std::filesystem::path temporary_path(RecordKind kind, std::string_view id,
                                       const std::filesystem::path& folder) const;

 private:
  RecordRead read_record_file(RecordKind kind, const std::filesystem::path& path) const;
  void sleep(std::chrono::milliseconds d) const;

  std::filesystem::path root_dir_;
  platform::Context context_;
  IcloudStoreSeams seams_;
};

// The store over the container's VornDevices folder; none without HOME.
std::optional<IcloudRecordStore> icloud_record_store(const platform::Context& context,
                                                     IcloudStoreSeams seams = {});

}  // namespace kibo::link
