// The iCloud Drive container shared with the phone app: its folders and the missions folder,
// reading its files without hanging on dataless placeholders (a read through a short-lived
// `cat` child with a hard deadline, the sorting of its failures), the rate-limited request that
// asks iCloud to download an evicted file, and the files' iCloud properties.
//
// Stand-in: iCloud Drive is a plain folder here and the download request starts nothing.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/context.h"

namespace kibo::platform {

// ---------------------------------------------------------------- folders

// $HOME/Library/Mobile Documents/iCloud~net~zentrak~vornp0/Documents; none without HOME.
std::optional<std::filesystem::path> icloud_documents_dir(const Context& context);
// <iCloud Documents>/VornMissions; none without HOME. Existence is not checked.
std::optional<std::filesystem::path> icloud_mission_dir(const Context& context);
// <iCloud Documents>/VornDevices; none without HOME. Existence is not checked.
std::optional<std::filesystem::path> icloud_devices_dir(const Context& context);

// The folder a watch runner reads missions from: the explicit folder, the watch.json `dir`,
// the iCloud mission folder when HOME is set, else <configuration folder>/missions.
Result<std::filesystem::path> missions_dir(
    const Context& context, const std::optional<std::filesystem::path>& explicit_dir,
    const std::optional<std::filesystem::path>& configured_dir);

// A boolean resource value of a file URL (iCloud upload state on macOS). Plain folders stand
// in for iCloud Drive here and carry no such values, so the answer is always unknown.
std::optional<bool> url_bool_property(std::string_view file_url, std::string_view key);

// ---------------------------------------------------------------- bounded reads

// A classified failure of a bounded read.
struct BoundedFileReadFailure {
  std::string failure_class;  // "icloud-placeholder" or "child-error"
  bool dataless = false;      // true for "icloud-placeholder"
  bool missing = false;       // the error text named a missing file

  // "bounded file read failed: {class}"
  std::string display() const;
  // BoundedFileReadFailure { class: "child-error", dataless: false, missing: false }
  std::string debug() const;
};

// An I/O error: an operating-system error (compared by its errno symbol, never by number),
// or one of the program's own kinds with a message.
struct IoError {
  enum class Kind : uint8_t {
    Os,           // os_error holds the errno value
    Other,        // a message, possibly carrying a BoundedFileReadFailure
    InvalidData,  // content that cannot be used
  };
  Kind kind = Kind::Other;
  int os_error = 0;
  std::string message;
  std::optional<BoundedFileReadFailure> read_failure;

  static IoError from_errno(int error_number);
  static IoError other(std::string message);
  static IoError invalid_data(std::string message);

  bool is_os(int error_number) const { return kind == Kind::Os && os_error == error_number; }
  // "Resource deadlock avoided (os error 35)", or the message.
  std::string to_string() const;
};

// The fixed deadline of a bounded read, and the largest file it returns.
inline constexpr int kBoundedReadDeadlineMillis = 750;
inline constexpr size_t kBoundedReadMaxBytes = size_t{4} << 20;

// The whole content of a file read through `cat` (path from the context's tool table, started
// by its process runner). A child still
// running at the deadline is killed and the read fails with EDEADLK, as a dataless read does;
// a failing child is classified by its error text; a file over kBoundedReadMaxBytes is refused
// ("bounded file read exceeded 4194304 bytes", kind InvalidData).
Result<std::string, IoError> bounded_read(const Context& context,
                                          const std::filesystem::path& path);

// Classifies a child's error text (its first 1,024 bytes, without regard to case) into an
// error of kind Other carrying a BoundedFileReadFailure.
IoError classify_read_failure(std::string_view error_text);

// True for EDEADLK and for a classified failure with `dataless` set.
bool is_dataless_placeholder_error(const IoError& error);

// For errors of reading or listing an iCloud folder: EDEADLK and ENOENT become the placeholder
// class (dataless and missing); any other error is returned unchanged.
IoError file_provider_error(IoError error);

// ---------------------------------------------------------------- record files

// How the iCloud record store reads a record file: at most `max_bytes` bytes when given, else
// the whole file. A missing file is the ENOENT error and an evicted (dataless) placeholder the
// EDEADLK error, as the operating system reports them; tests put in a reader that reports
// EDEADLK for the paths they choose.
class RecordFileReader {
 public:
  virtual ~RecordFileReader() = default;
  virtual Result<std::string, IoError> read(const std::filesystem::path& path,
                                            std::optional<size_t> max_bytes) const = 0;
};

// The reader's refusal of anything but a regular file (a FIFO, a folder, a socket, a device).
inline constexpr std::string_view kNotARegularFile = "not a regular file";

// Reads the file itself, never waiting to open it: anything but a regular file is refused
// (kind InvalidData, "{path}: not a regular file"); files of a plain folder are never dataless.
std::shared_ptr<const RecordFileReader> system_record_file_reader();

// The three iCloud resource values of a file that tell a stuck upload; each none when
// undetermined.
struct UbiquityValues {
  std::optional<bool> is_ubiquitous;  // kCFURLIsUbiquitousItemKey
  std::optional<bool> is_uploading;   // kCFURLUbiquitousItemIsUploadingKey
  std::optional<bool> is_uploaded;    // kCFURLUbiquitousItemIsUploadedKey
};

// Reads a file's upload state afresh (the URL's cached values cleared first); none when no
// file URL can be made of the path.
class UbiquityProbe {
 public:
  virtual ~UbiquityProbe() = default;
  virtual std::optional<UbiquityValues> probe(const std::filesystem::path& path) const = 0;
};

// The values through url_bool_property: always undetermined on a plain folder.
std::shared_ptr<const UbiquityProbe> system_ubiquity_probe();

// "file://" and the path with every byte outside the unreserved set and "/" percent-encoded;
// none for a path that is not absolute.
std::optional<std::string> file_url_of(const std::filesystem::path& path);

enum class MaterializationOutcome : uint8_t { Requested, Throttled, SpawnFailed };

// Asks iCloud to download a file: at most once per path in 300 s (only the last path is
// remembered) and at most 16 requests per 300-second window, remembered by the context (every
// copy of it). Time comes from the context's clock.
MaterializationOutcome request_materialization(const Context& context,
                                               const std::filesystem::path& path);

}  // namespace kibo::platform
