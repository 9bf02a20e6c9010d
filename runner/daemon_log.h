// daemon-errors.log: the record of failures of the long-running subcommands, one line each,
// in the log folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"

namespace kibo::runner {

inline constexpr std::string_view kDaemonErrorsFile = "daemon-errors.log";
inline constexpr std::string_view kDaemonErrorsPrevious = "daemon-errors.log.1";
inline constexpr uintmax_t kDaemonErrorsRotateAbove = 262'144;
inline constexpr size_t kDaemonErrorsMaxScalars = 2'000;

// One record line without its line feed: "<time> pid=<pid> kibo-mcp <version> <message>".
std::string daemon_error_line(time::Timestamp now, long pid, std::string_view message);

// Appends one record to <folder>/daemon-errors.log (0600), rotating a file above 262,144 bytes
// to daemon-errors.log.1 first. Only failure to open the file is reported. Time from the clock.
Result<void> append_daemon_error(const time::Clock& clock, const std::filesystem::path& folder,
                                 std::string_view message);

// The same as append_daemon_error, for callers that have nothing to do with a failure.
void daemon_error_sink(const time::Clock& clock, const std::filesystem::path& folder,
                       std::string_view message);

}  // namespace kibo::runner
