#include "link/icloud_record_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/utf8.h"

namespace kibo::link {
namespace fs = std::filesystem;

namespace {

constexpr size_t kTableBound = 512;
constexpr std::string_view kStoreLogTarget = "kibo_mcp::link_store";
constexpr int64_t kDownloadSeconds = 60;
constexpr int64_t kRepairTrueSeconds = 8;
constexpr int64_t kRepairQuietSeconds = 300;
constexpr int64_t kStuckUploadSeconds = 45;

int64_t whole_seconds(int64_t earlier_nanos, int64_t later_nanos) {
  return (later_nanos - earlier_nanos) / 1'000'000'000;
}

// A process-wide table path → instant (monotonic nanoseconds), bounded at about 512 entries.
struct InstantTable {
  std::mutex mu;
  std::map<std::string, int64_t> at;

  // Makes room: entries `stale_seconds` old or older go; if that is not enough, all go.
  void prune(int64_t now, int64_t stale_seconds) {
    if (at.size() < kTableBound) return;
    std::erase_if(at, [&](const auto& e) { return whole_seconds(e.second, now) >= stale_seconds; });
    if (at.size() >= kTableBound) at.clear();
  }
};

InstantTable& download_requests() {
  static InstantTable table;
  return table;
}

InstantTable& repairs() {
  static InstantTable table;
  return table;
}

std::atomic<uint64_t> g_write_counter{0};

// The temporary files this process is writing right now; a file of this process that is not
// among them is a leftover of an earlier process that had the same id.
struct InFlight {
  std::mutex mu;
  std::set<std::string> paths;
};

InFlight& in_flight() {
  static InFlight memory;
  return memory;
}

// Removes the temporary files of this record that an earlier process with this process's id
// left beside the target (".<id>.json.tmp-<pid>" and ".<id>.json.tmp-<pid>-<n>"), never one
// that a thread of this process is still writing.
void remove_own_leftovers(const fs::path& folder, std::string_view id) {
  const std::string exact = fmt::format(".{}.json.tmp-{}", id, ::getpid());
  const std::string numbered = exact + "-";
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<fs::path> leftovers;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != exact) {
      if (!name.starts_with(numbered)) continue;
      std::string_view counter = name.substr(numbered.size());
      if (counter.empty() || counter.find_first_not_of("0123456789") != std::string_view::npos) {
        continue;
      }
    }
    leftovers.push_back(folder / std::string(name));
  }
  ::closedir(dir);
  InFlight& flight = in_flight();
  std::lock_guard lock(flight.mu);
  for (const auto& path : leftovers) {
    if (!flight.paths.contains(path.native())) (void)::unlink(path.c_str());
  }
}

// Marks a temporary file as being written for as long as it lives.
class InFlightMark {
 public:
  explicit InFlightMark(std::string path) : path_(std::move(path)) {
    std::lock_guard lock(in_flight().mu);
    in_flight().paths.insert(path_);
  }
  ~InFlightMark() {
    std::lock_guard lock(in_flight().mu);
    in_flight().paths.erase(path_);
  }
  InFlightMark(const InFlightMark&) = delete;
  InFlightMark& operator=(const InFlightMark&) = delete;

 private:
  std::string path_;
};

StoreIoError::Kind io_kind_of(int error_number) {
  switch (error_number) {
    case ENOENT: return StoreIoError::Kind::NotFound;
    case EINVAL: return StoreIoError::Kind::InvalidInput;
    default: return StoreIoError::Kind::Other;
  }
}

StoreError os_store_error(int error_number) {
  return StoreError::io_error(
      io_kind_of(error_number),
      fmt::format("{} (os error {})", std::strerror(error_number), error_number));
}

StoreError platform_store_error(const platform::IoError& error) {
  if (error.kind == platform::IoError::Kind::Os) return os_store_error(error.os_error);
  return StoreError::io_error(error.kind == platform::IoError::Kind::InvalidData
                                  ? StoreIoError::Kind::InvalidData
                                  : StoreIoError::Kind::Other,
                              error.to_string());
}

// Kinds whose reads never wait for a download: the link pass comes back for them anyway.
bool answers_placeholder_at_once(RecordKind kind) {
  return kind == RecordKind::Capsules || kind == RecordKind::CapsuleAcks ||
         kind == RecordKind::HealthChallenges || kind == RecordKind::Health;
}

// The record id of a folder entry: "<stem>.json" with a stem that is not empty, does not begin
// with "." and is UTF-8 (temporary files, placeholders' ".icloud" names and others qualify not).
std::optional<std::string_view> record_id_of(std::string_view name) {
  constexpr std::string_view kSuffix = ".json";
  if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) return std::nullopt;
  std::string_view stem = name.substr(0, name.size() - kSuffix.size());
  if (stem.front() == '.' || !utf8::is_valid(stem)) return std::nullopt;
  return stem;
}

// Warns once per process of each entry of a record folder that is not a file (the link pass
// lists the folders every few seconds).
void warn_not_a_record_file(const fs::path& path) {
  static std::mutex mu;
  static std::set<std::string> warned;  // guarded by mu
  {
    std::lock_guard lock(mu);
    if (warned.size() >= kTableBound || !warned.insert(path.native()).second) return;
  }
  log::warn(kStoreLogTarget, "skipping a record-folder entry that is not a regular file",
            {{"path", json::Value(utf8::to_valid_lossy(path.native()))}});
}

// Reads the folder's entries, handing each qualifying id to `take` until it answers false.
// A missing folder has no entries.
template <typename Take>
Result<void, StoreError> for_each_record_id(const fs::path& folder, Take&& take) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return {};
    return Err(os_store_error(errno));
  }
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      int error_number = errno;
      ::closedir(dir);
      if (error_number != 0) return Err(os_store_error(error_number));
      return {};
    }
    auto id = record_id_of(entry->d_name);
    if (!id) continue;
    // A FIFO, a folder, a socket or a device is no record: reading one could wait for good.
    if (entry->d_type != DT_REG && entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) {
      warn_not_a_record_file(folder / entry->d_name);
      continue;
    }
    if (!take(*id)) {
      ::closedir(dir);
      return {};
    }
  }
}

void flush_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)files::full_flush(fd);
  ::close(fd);
}

}  // namespace

IcloudRecordStore::IcloudRecordStore(fs::path root_dir, platform::Context context,
                                     IcloudStoreSeams seams)
    : root_dir_(std::move(root_dir)), context_(std::move(context)), seams_(std::move(seams)) {
  if (!seams_.reader) seams_.reader = platform::system_record_file_reader();
  if (!seams_.ubiquity) seams_.ubiquity = platform::system_ubiquity_probe();
}

fs::path IcloudRecordStore::record_path(RecordKind kind, std::string_view id) const {
  return root_dir_ / std::string(folder_name(kind)) / fmt::format("{}.json", id);
}

void IcloudRecordStore::sleep(std::chrono::milliseconds d) const {
  if (seams_.sleeper) {
    seams_.sleeper->sleep_for(d);
  } else {
    time::system_sleeper().sleep_for(d);
  }
}

Result<ListedIds, StoreError> IcloudRecordStore::list(RecordKind kind) const {
  ListedIds out;
  auto walked = for_each_record_id(root_dir_ / std::string(folder_name(kind)),
                                   [&](std::string_view id) {
                                     if (out.ids.size() == kListLimit) {
                                       out.truncated = true;
                                       return false;
                                     }
                                     out.ids.emplace_back(id);
                                     return true;
                                   });
  if (!walked) return Err(walked.error());
  return out;
}

Result<IdPage, StoreError> IcloudRecordStore::list_page(RecordKind kind,
                                                        const std::optional<std::string>& cursor,
                                                        size_t limit) const {
  const size_t page = effective_page_limit(limit);
  // Never more than page + 1 ids held while the folder is read.
  std::set<std::string, std::less<>> kept;
  auto walked = for_each_record_id(root_dir_ / std::string(folder_name(kind)),
                                   [&](std::string_view id) {
                                     if (cursor && id <= std::string_view(*cursor)) return true;
                                     if (kept.size() == page + 1 && id >= *kept.rbegin()) {
                                       return true;
                                     }
                                     kept.emplace(id);
                                     if (kept.size() > page + 1) kept.erase(std::prev(kept.end()));
                                     return true;
                                   });
  if (!walked) return Err(walked.error());
  IdPage out;
  if (kept.size() > page) {
    kept.erase(std::prev(kept.end()));
    out.next_cursor = *kept.rbegin();
  }
  out.ids.assign(kept.begin(), kept.end());
  return out;
}

RecordRead IcloudRecordStore::read(RecordKind kind, std::string_view id) const {
  if (!is_safe_record_id(id)) return Err(StoreError::unsafe_record_id(std::string(id)));
  return read_record_file(kind, record_path(kind, id));
}

RecordRead IcloudRecordStore::read_record_file(RecordKind kind, const fs::path& path) const {
  // One read: bytes, none for a missing file, an error, or (empty result) still dataless.
  auto attempt = [&]() -> std::optional<RecordRead> {
    auto bytes = seams_.reader->read(path, kBoundedPayloadLimit + 1);
    if (bytes.ok()) {
      if (bytes->size() > kBoundedPayloadLimit) return RecordRead(Err(read_bound_error(kind)));
      return RecordRead(std::optional<std::string>(std::move(*bytes)));
    }
    const platform::IoError& error = bytes.error();
    if (error.is_os(ENOENT)) return RecordRead(std::optional<std::string>());
    if (error.is_os(EDEADLK)) return std::nullopt;
    return RecordRead(Err(platform_store_error(error)));
  };

  if (auto first = attempt()) return std::move(*first);
  const bool requested = request_record_download(path);
  if (answers_placeholder_at_once(kind) || !requested) {
    return Err(StoreError::not_materialized(path.string()));
  }
  for (int i = 0; i < kPlaceholderTries; ++i) {
    sleep(kPlaceholderWait);
    if (auto again = attempt()) return std::move(*again);
  }
  return Err(StoreError::not_materialized(path.string()));
}

bool IcloudRecordStore::request_record_download(const fs::path& path) const {
  {
    InstantTable& table = download_requests();
    const int64_t now = context_.clock->monotonic_nanos();
    std::lock_guard lock(table.mu);
    auto it = table.at.find(path.native());
    if (it != table.at.end() && whole_seconds(it->second, now) < kDownloadSeconds) return false;
    table.prune(now, kDownloadSeconds);
    table.at[path.native()] = now;
  }
  process::Command command;
  command.program = context_.tool_path(platform::Tool::Brctl).string();
  command.args = {"download", path.string()};
  command.stdin_mode = process::Input::Null;
  command.stdout_mode = process::Output::Null;
  command.stderr_mode = process::Output::Null;
  auto child = context_.processes->start(command);
  // A tool that cannot be started is no error: the read waits and answers NotMaterialized.
  if (child.ok()) {
    std::thread([child = std::move(*child)]() mutable { (void)child.reap(); }).detach();
  }
  return true;
}

fs::path IcloudRecordStore::temporary_path(RecordKind kind, std::string_view id,
                                           const fs::path& folder) const {
  const auto target = folder / fmt::format("{}.json", id);
  if (files::is_icloud_target(target)) {
    if (auto stage = files::staging_folder(folder, context_.atomic_stage_dir())) {
      return *stage / fmt::format(".{}.{}.json.tmp-{}-{}", folder_name(kind), id, ::getpid(),
                                  g_write_counter.fetch_add(1));
    }
  }
  // Unique per call: two threads writing one record (the link pass and a link QR request
  // both publishing the card) must never share, remove or rename each other's file.
  return folder / fmt::format(".{}.json.tmp-{}-{}", id, ::getpid(), g_write_counter.fetch_add(1));
}

Result<void, StoreError> IcloudRecordStore::write(RecordKind kind, std::string_view id,
                                                  uint64_t generation,
                                                  std::string_view bytes) const {
  if (!is_safe_record_id(id)) return Err(StoreError::unsafe_record_id(std::string(id)));
  if (auto rules = check_write_rules(kind, generation, bytes.size()); !rules) {
    return Err(rules.error());
  }
  const fs::path folder = root_dir_ / std::string(folder_name(kind));
  const fs::path target = record_path(kind, id);
  if (kind != RecordKind::Devices) {
    if (auto rule = check_payload_generation(kind, generation, bytes); !rule) {
      return Err(rule.error());
    }
    std::optional<std::string> stored;
    if (is_bounded_kind(kind)) {
      auto read_back = read(kind, id);
      if (!read_back) return Err(read_back.error());
      stored = std::move(*read_back);
    } else if (auto read_back = read_record_file(kind, target); read_back.ok()) {
      // Any failure of this read counts as no stored record.
      stored = std::move(*read_back);
    }
    if (stored) {
      if (auto rule = check_stored_generation(kind, generation, *stored); !rule) {
        return Err(rule.error());
      }
    }
  }

  std::error_code made;
  fs::create_directories(folder, made);
  if (made) return Err(os_store_error(made.value()));

  const fs::path temp = temporary_path(kind, id, folder);
  const InFlightMark writing(temp.native());
  remove_own_leftovers(folder, id);
  int fd;
  do {
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err(os_store_error(errno));
  auto abandon = [&](int error_number) -> Result<void, StoreError> {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return Err(os_store_error(error_number));
  };
  if (auto wrote = files::write_all(fd, bytes); !wrote) return abandon(wrote.error().value());
  if (auto flushed = files::full_flush(fd); !flushed) return abandon(EIO);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0 && errno != EINTR) return abandon(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return abandon(errno);
  flush_folder(folder);
  return {};
}

Result<void, StoreError> IcloudRecordStore::remove(RecordKind kind, std::string_view id) const {
  if (!is_safe_record_id(id)) return Err(StoreError::unsafe_record_id(std::string(id)));
  const fs::path path = record_path(kind, id);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Err(os_store_error(errno));
  return {};
}

Result<bool, StoreError> IcloudRecordStore::repair(RecordKind kind, std::string_view id) const {
  if (!is_safe_record_id(id)) return Err(StoreError::unsafe_record_id(std::string(id)));
  const fs::path path = record_path(kind, id);
  {
    InstantTable& table = repairs();
    const int64_t now = context_.clock->monotonic_nanos();
    std::lock_guard lock(table.mu);
    auto it = table.at.find(path.native());
    if (it != table.at.end()) {
      const int64_t age = whole_seconds(it->second, now);
      if (age < kRepairTrueSeconds) return true;
      if (age < kRepairQuietSeconds) return false;
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const time::Timestamp now = context_.clock->now();
  const int64_t age_nanos = (now.seconds - st.st_mtim.tv_sec) * 1'000'000'000 +
                            (static_cast<int64_t>(now.nanos) - st.st_mtim.tv_nsec);
  if (age_nanos < kStuckUploadSeconds * 1'000'000'000) return false;

  auto values = seams_.ubiquity->probe(path);
  if (!values) return false;
  // Only an iCloud item still uploading and not uploaded is a stuck copy; undetermined is not.
  if (values->is_ubiquitous != true || values->is_uploading != true ||
      values->is_uploaded != false) {
    return false;
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Err(os_store_error(errno));
  flush_folder(path.parent_path());
  {
    InstantTable& table = repairs();
    const int64_t now_mono = context_.clock->monotonic_nanos();
    std::lock_guard lock(table.mu);
    table.prune(now_mono, kRepairQuietSeconds);
    table.at[path.native()] = now_mono;
  }
  return true;
}

std::optional<IcloudRecordStore> icloud_record_store(const platform::Context& context,
                                                     IcloudStoreSeams seams) {
  auto root = platform::icloud_devices_dir(context);
  if (!root) return std::nullopt;
  return IcloudRecordStore(*root, context, std::move(seams));
}

}  // namespace kibo::link
