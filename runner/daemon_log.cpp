/*
 * Formats a failure as one bounded text line and appends it to a log file that is first moved
 * aside when it has grown too large. The append builds its record through the line formatter and
 * adds the line feed itself; the sink is the same append with its result dropped.
 */
#include "runner/daemon_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/files.h"
#include "base/utf8.h"
#include "base/version.h"

namespace kibo::runner {

std::string daemon_error_line(time::Timestamp now, long pid, std::string_view message) {
  std::string text(message);
  for (char& c : text) {
    // A line feed inside the message would split one record over several lines.
    if (c == '\n') c = ' ';
  }
  text = utf8::truncate_scalars(utf8::to_valid_lossy(text), kDaemonErrorsMaxScalars, "\xE2\x80\xA6");
  return time::format_rfc3339(time::Timestamp::from_unix_seconds(now.seconds)) +
         " pid=" + std::to_string(pid) + " " + std::string(kProgramVersionTag) + " " + text;
}

Result<void> append_daemon_error(const time::Clock& clock, const std::filesystem::path& folder,
                                 std::string_view message) {
  namespace fs = std::filesystem;
  const fs::path file = folder / kDaemonErrorsFile;
  std::error_code ec;
  const uintmax_t size = fs::file_size(file, ec);
  // A missing file sets ec, so the first record skips the rotation. The rename replaces an earlier
  // daemon-errors.log.1, so one older file is kept.
  if (!ec && size > kDaemonErrorsRotateAbove) fs::rename(file, folder / kDaemonErrorsPrevious, ec);
  if (!folder.empty()) fs::create_directories(folder, ec);

  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return err(std::string(std::strerror(errno)));
  (void)::fchmod(fd, 0600);
  const std::string line =
      daemon_error_line(clock.now(), static_cast<long>(::getpid()), message) + "\n";
  // One write as a rule (O_APPEND), so that concurrent appends stay whole lines.
  (void)files::write_all(fd, line);
  ::close(fd);
  return {};
}

void daemon_error_sink(const time::Clock& clock, const std::filesystem::path& folder,
                       std::string_view message) {
  (void)append_daemon_error(clock, folder, message);
}

}  // namespace kibo::runner
