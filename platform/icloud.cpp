/*
 * Builds the iCloud folder paths from HOME and reads files by two routes that both report failures
 * as IoError: bounded_read runs a `cat` child under a deadline, while the record reader opens the
 * file in this process. The child's error text goes through classify_read_failure, which
 * file_provider_error reuses, so is_dataless_placeholder_error recognises a bare EDEADLK as well
 * as a classified failure. Download requests keep their throttling state in the context, under a
 * mutex; the record reader and the upload-state probe hold no state and are shared.
 */
#include "platform/icloud.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "base/log.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/required.h"
#include "base/time.h"
#include "base/url.h"
#include "base/utf8.h"
#include "platform/tool_paths.h"

namespace kibo::platform {

namespace {

constexpr size_t kClassifiedErrorBytes = 1024;
// Enough of the child's error text for classification and a readable message.
constexpr size_t kErrorCaptureBytes = 64 * 1024;

// Entries must stay in lower case, because the text is lowered before the search. Matching is by
// substring anywhere in the text, so a word inside a quoted file path counts too.
constexpr std::string_view kPlaceholderWords[] = {
    "resource deadlock avoided", "operation not permitted", "input/output error", "icloud",
    "fileprovider",              "file provider",           "cloud docs",         "dataless",
    "not downloaded",            "no such file or directory",
};

// Must stay relative: appending an absolute path with `/` would discard the home folder.
constexpr const char* kICloudDocuments =
    "Library/Mobile Documents/iCloud~net~zentrak~vornp0/Documents";

constexpr int64_t kMaterializationSeconds = 300;
constexpr uint32_t kMaterializationBudget = 16;

// Rounds down, so a limit of 300 is met only after 300 full seconds: 299.9 s counts as 299 and is
// still inside it.
int64_t whole_seconds_between(int64_t earlier_nanos, int64_t later_nanos) {
  return (later_nanos - earlier_nanos) / 1'000'000'000;
}

}  // namespace

std::string BoundedFileReadFailure::display() const {
  return "bounded file read failed: " + failure_class;
}

std::string BoundedFileReadFailure::debug() const {
  return "BoundedFileReadFailure { class: \"" + failure_class + "\", dataless: " +
         (dataless ? "true" : "false") + ", missing: " + (missing ? "true" : "false") + " }";
}

// Callers test the number through is_os; the text is for display only. strerror's text is copied
// at once, since a later call may overwrite its buffer.
IoError IoError::from_errno(int error_number) {
  IoError e;
  e.kind = Kind::Os;
  e.os_error = error_number;
  e.message = std::string(std::strerror(error_number)) + " (os error " +
              std::to_string(error_number) + ")";
  return e;
}

IoError IoError::other(std::string message) {
  IoError e;
  e.kind = Kind::Other;
  e.message = std::move(message);
  return e;
}

IoError IoError::invalid_data(std::string message) {
  IoError e;
  e.kind = Kind::InvalidData;
  e.message = std::move(message);
  return e;
}

// A classified failure takes precedence over the message, which classify_read_failure fills with
// the same text.
std::string IoError::to_string() const {
  if (read_failure) return read_failure->display();
  return message;
}

std::optional<std::filesystem::path> icloud_documents_dir(const Context& context) {
  auto home = paths::home_variable(context.environment);
  if (!home) return std::nullopt;
  return *home / kICloudDocuments;
}

std::optional<std::filesystem::path> icloud_mission_dir(const Context& context) {
  auto docs = icloud_documents_dir(context);
  if (!docs) return std::nullopt;
  return *docs / "VornMissions";
}

std::optional<std::filesystem::path> icloud_devices_dir(const Context& context) {
  auto docs = icloud_documents_dir(context);
  if (!docs) return std::nullopt;
  return *docs / "VornDevices";
}

Result<std::filesystem::path> missions_dir(
    const Context& context, const std::optional<std::filesystem::path>& explicit_dir,
    const std::optional<std::filesystem::path>& configured_dir) {
  if (explicit_dir) return *explicit_dir;
  if (configured_dir) return *configured_dir;
  if (auto icloud = icloud_mission_dir(context)) return *icloud;
  // Asked for last, so a failure to find the configuration folder matters only when neither folder
  // was given and HOME is missing.
  auto config = context.config_dir();
  if (!config) return err(std::move(config).error());
  return *config / "missions";
}

std::optional<bool> url_bool_property(std::string_view, std::string_view) { return std::nullopt; }

namespace {

class SystemRecordFileReader final : public RecordFileReader {
 public:
  Result<std::string, IoError> read(const std::filesystem::path& path,
                                    std::optional<size_t> max_bytes) const override {
    // Opening a FIFO for reading would wait for a writer, and reading a socket or a device
    // may never end: the open does not block, and only a regular file is read.
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Err(IoError::from_errno(errno));
    struct stat st {};
    // Examines the open descriptor, not the path, so the file checked is the file read even if the
    // path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) {
      // Saved before close, which may change errno.
      const int error_number = errno;
      ::close(fd);
      return Err(IoError::from_errno(error_number));
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return Err(IoError::invalid_data(path.string() + ": " + std::string(kNotARegularFile)));
    }
    std::string out;
    char buffer[64 * 1024];
    // A read may return fewer bytes than asked, so the loop runs until end of file or the limit.
    // With a limit of 100,000 and full reads, the first asks for 65,536 bytes and the second for
    // the remaining 34,464. A limit of 0 gives an empty string, but the file must still open and
    // be regular.
    for (;;) {
      size_t want = sizeof buffer;
      if (max_bytes) {
        if (out.size() >= *max_bytes) break;
        want = std::min(want, *max_bytes - out.size());
      }
      ssize_t n = ::read(fd, buffer, want);
      if (n < 0) {
        if (errno == EINTR) continue;
        int error_number = errno;
        ::close(fd);
        return Err(IoError::from_errno(error_number));
      }
      if (n == 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
  }
};

class SystemUbiquityProbe final : public UbiquityProbe {
 public:
  std::optional<UbiquityValues> probe(const std::filesystem::path& path) const override {
    auto url = file_url_of(path);
    if (!url) return std::nullopt;
    UbiquityValues values;
    values.is_ubiquitous = url_bool_property(*url, "NSURLIsUbiquitousItemKey");
    values.is_uploading = url_bool_property(*url, "NSURLUbiquitousItemIsUploadingKey");
    values.is_uploaded = url_bool_property(*url, "NSURLUbiquitousItemIsUploadedKey");
    return values;
  }
};

}  // namespace

std::shared_ptr<const RecordFileReader> system_record_file_reader() {
  static const auto reader = std::make_shared<const SystemRecordFileReader>();
  return reader;
}

std::shared_ptr<const UbiquityProbe> system_ubiquity_probe() {
  static const auto probe = std::make_shared<const SystemUbiquityProbe>();
  return probe;
}

std::optional<std::string> file_url_of(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.empty() || text.front() != '/') return std::nullopt;
  return "file://" + url::percent_encode(text, "/");
}

Result<std::string, IoError> bounded_read(const Context& context,
                                          const std::filesystem::path& path) {
  process::Command cmd;
  cmd.program = context.tool_path(Tool::Cat).string();
  cmd.args = {path.string()};
  cmd.stdin_mode = process::Input::Null;
  cmd.stdout_limit = kBoundedReadMaxBytes;
  cmd.stderr_limit = kErrorCaptureBytes;
  cmd.timeout = std::chrono::milliseconds(kBoundedReadDeadlineMillis);
  // A placeholder read is not worth a grace period: it is killed at once.
  cmd.kill_grace = std::chrono::milliseconds(0);

  auto ran = context.processes->run(cmd);
  // The child could not be run at all. An errno is kept as such so that is_os works on it; without
  // one, only the message is left.
  if (!ran) {
    const int e = ran.error().error_number;
    return Err(e != 0 ? IoError::from_errno(e) : IoError::other(ran.error().message));
  }
  // A read still blocked at the deadline is what a dataless file does.
  if (ran->timed_out) return Err(IoError::from_errno(EDEADLK));
  if (!ran->status.success()) return Err(classify_read_failure(ran->err.bytes));
  // Output past the limit is an error even though the child succeeded, so a caller never takes the
  // first part of a file for the whole.
  if (ran->out.truncated()) {
    return Err(IoError::invalid_data("bounded file read exceeded " +
                                     std::to_string(kBoundedReadMaxBytes) + " bytes"));
  }
  return std::move(ran->out.bytes);
}

IoError classify_read_failure(std::string_view error_text) {
  // The cut comes first and may split a character, which the UTF-8 repair then mends.
  const std::string text = utf8::ascii_lower(
      utf8::to_valid_lossy(error_text.substr(0, std::min(error_text.size(), kClassifiedErrorBytes))));
  bool placeholder = false;
  // A child that failed without any error text stays "child-error", with both flags false.
  if (!text.empty()) {
    for (std::string_view word : kPlaceholderWords) {
      if (text.find(word) != std::string::npos) {
        placeholder = true;
        break;
      }
    }
  }
  BoundedFileReadFailure failure;
  failure.failure_class = placeholder ? "icloud-placeholder" : "child-error";
  failure.dataless = placeholder;
  // This phrase is also in the placeholder list, so a missing file is reported as dataless too.
  failure.missing = text.find("no such file or directory") != std::string::npos;
  IoError e = IoError::other(failure.display());
  e.read_failure = std::move(failure);
  return e;
}

bool is_dataless_placeholder_error(const IoError& error) {
  if (error.is_os(EDEADLK)) return true;
  return error.read_failure.has_value() && error.read_failure->dataless;
}

IoError file_provider_error(IoError error) {
  if (error.is_os(EDEADLK) || error.is_os(ENOENT)) {
    // The fixed text contains phrases that set both flags. The result has kind Other, so is_os no
    // longer matches it, while is_dataless_placeholder_error still does.
    return classify_read_failure("file provider: no such file or directory");
  }
  return error;
}

MaterializationOutcome request_materialization(const Context& context,
                                               const std::filesystem::path& path) {
  const int64_t now = context.clock->monotonic_nanos();
  {
    MaterializationRequests& memory = *required(context.materialization_requests);
    std::lock_guard lock(memory.mu);
    // Comes before the budget check, so repeating the last path uses up none of the budget.
    // Requests for A, B, then A again within 300 s all pass this test, as B has replaced A.
    if (memory.last_path && *memory.last_path == path &&
        whole_seconds_between(memory.last_at_nanos, now) < kMaterializationSeconds) {
      return MaterializationOutcome::Throttled;
    }
    // Recorded before the budget is checked, so a request refused by the budget also becomes the
    // last path.
    memory.last_path = path;
    memory.last_at_nanos = now;
    // The window is fixed, not sliding: it opens with the first request and the 17th counted
    // within it is refused. The first request to arrive 300 s or more after the start opens a new
    // window and counts as its first.
    if (!memory.window_start_nanos ||
        whole_seconds_between(*memory.window_start_nanos, now) >= kMaterializationSeconds) {
      memory.window_start_nanos = now;
      memory.window_count = 1;
    } else if (memory.window_count >= kMaterializationBudget) {
      return MaterializationOutcome::Throttled;
    } else {
      memory.window_count += 1;
    }
  }
  // Stand-in for `brctl download <path>`: files here are never evicted, so there is nothing
  // to start; the request is logged as the real one would be.
  log::info("platform::icloud", "requested iCloud materialization of " + path.string());
  return MaterializationOutcome::Requested;
}

}  // namespace kibo::platform
