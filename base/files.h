// Writing whole buffers to descriptors, atomic file writes (temporary file, full flush,
// rename) and advisory lock files that the operating system releases when their holder ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.h"
#include "base/time.h"

namespace kibo::files {

// Writes every byte to the descriptor, retrying after interruptions and short writes; the
// first write takes as much as the system accepts at once. The error is the system's.
Result<void, std::error_code> write_all(int fd, std::string_view bytes);

// Replaces the target with exactly these bytes, so that no reader ever sees a partial file.
// A symbolic link in the target's place stays: the file it names is replaced, with its
// temporary file in that file's folder. The target's folder must exist. An existing target
// keeps its mode; a new one gets 0666 minus the creation mask. The temporary file of an iCloud target is made in `icloud_stage`
// (the context's atomic-stage folder; created 0700 with its parents) when it is given and on
// the target's volume, else beside the target. Logs "wrote config: {path}" at INFO.
Status atomic_write(const std::filesystem::path& target, std::string_view bytes,
                    const std::optional<std::filesystem::path>& icloud_stage);

// The file a write of `target` replaces: the target itself, or the file its symbolic links
// lead to (followed as atomic_write does).
Result<std::filesystem::path> write_destination(const std::filesystem::path& target);

// As atomic_write (links followed likewise), for secrets and owner decisions: the target
// always ends with mode 0600.
Status atomic_write_private(const std::filesystem::path& target, std::string_view bytes,
                            const std::optional<std::filesystem::path>& icloud_stage);

// As atomic_write, for copies of the owner's files: the target ends with exactly `mode`
// (permission bits), also when it existed with another, and no "wrote config" line is logged.
Status atomic_write_with_mode(const std::filesystem::path& target, std::string_view bytes,
                              mode_t mode);

// The whole file, or none when it does not exist; an error (the system's text) when it cannot
// be read, "not a regular file" for a fifo, socket or device, and an error when it holds more
// than `max_bytes`.
Result<std::optional<std::string>> read_whole_file(const std::filesystem::path& path,
                                                   size_t max_bytes);

// As atomic_write_private, for the items of a secret store: no log line names the file, and a
// link in the item's place is replaced, never written through.
Status atomic_write_secret(const std::filesystem::path& target, std::string_view bytes);

// Removes from `folder` the temporary files that atomic writes of processes that are gone
// left behind (".<name>.kibo-mcp.tmp.<pid>..." of a pid that no longer runs); those of live
// processes stay. Gives the number removed; a folder that cannot be read gives 0.
size_t remove_abandoned_temporaries(const std::filesystem::path& folder);

// True when the target's parent folder has a component exactly "Mobile Documents"; such
// writes are staged outside iCloud Drive so that the temporary file is never uploaded.
bool is_icloud_target(const std::filesystem::path& target);

// The staging folder for temporary files of writes into `target_folder`: `stage`, created 0700
// with its parents, when that succeeds and both folders lie on the same device; else none.
std::optional<std::filesystem::path> staging_folder(
    const std::filesystem::path& target_folder, const std::optional<std::filesystem::path>& stage);

// What stat(2) tells of a path without reading it: equal stamps of a path taken at two moments
// mean its file was neither replaced nor written in between, provided its last change is older
// than the time granularity of the file system (see `settled_before`).
struct FileStamp {
  std::filesystem::path path;
  bool exists = false;
  uint64_t device = 0, inode = 0, size = 0;
  int64_t modified_nanos = 0, changed_nanos = 0;
  bool operator==(const FileStamp&) const = default;

  // Whether the last change (status or content) happened before `moment`.
  bool settled_before(time::Timestamp moment) const;
};

// The stamp of the path (symbolic links followed); a missing file is a stamp too. The
// system's text for any other failure.
Result<FileStamp> stamp_file(const std::filesystem::path& path);

// Renames `from` to `to` in one step that never replaces a file: when `to` exists the rename
// is refused with EEXIST and both stay as they were. The error is the system's.
Result<void, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                const std::filesystem::path& to);

// Flushes an open file (or folder) to the storage device: F_FULLFSYNC on macOS, fsync here.
Status full_flush(int fd);

// An exclusive advisory lock on a lock file, held while this object lives.
class InstanceLock {
 public:
  InstanceLock(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  const std::filesystem::path& path() const { return path_; }
  // Closes the file, which releases the lock; the file and its process id stay.
  void release();

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// What a lock attempt found: the lock (Acquired) or none (Held by another open file).
struct LockOutcome {
  std::optional<InstanceLock> lock;

  bool acquired() const { return lock.has_value(); }
  bool held() const { return !lock.has_value(); }
};

// Tries once to lock the file exclusively (creating it and its folders when missing); the
// holder's process id and a line feed are written into it. Errors are the file system's.
Result<LockOutcome> try_lock_file(const std::filesystem::path& path);

// As try_lock_file, but retries a held lock every 10 ms for up to 250 ms of the clock's
// monotonic time.
Result<LockOutcome> lock_file_wait(const std::filesystem::path& path, const time::Clock& clock);

// As try_lock_file, but retries a held lock every 10 ms until `wait` has passed (counted on
// the clock, and by the number of retries when the clock stands still).
Result<LockOutcome> lock_file_within(const std::filesystem::path& path,
                                     std::chrono::milliseconds wait, const time::Clock& clock);

// Locks the file exclusively, waiting for as long as another holder keeps it; the file is
// created with `mode` when missing (never through a symbolic link) and nothing is written
// into it. For short operations that processes take turns at.
Result<InstanceLock> hold_lock_file(const std::filesystem::path& path, mode_t mode);

}  // namespace kibo::files
