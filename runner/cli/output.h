// What the command handlers share: writing an answer (a failed write ends the command with
// status 1), pretty JSON, and the executable path of a running process.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "platform/context.h"

namespace kibo::runner {

// The executable path of a running process, if it can be found (the kernel's answer, else
// `lsof` through the context's tool table and process runner).
std::optional<std::string> process_executable_path(const platform::Context& context, pid_t pid);

// Removes the file (a failure is ignored) and gives the error "Not installed: <reason>."
std::string not_installed(const std::filesystem::path& path, std::string_view reason);

// Two-space indentation, members sorted by key.
std::string pretty_json(const json::Value& value);

// True when one of the lines equals the text exactly.
bool contains_line(const std::vector<std::string>& lines, std::string_view text);

// Writes the text to `fd`, retrying after interruptions; any other failure ends the write
// silently. For notes and prompts on standard error, which have nowhere to report a failure.
void write_best_effort(int fd, std::string_view text);

// The named variable when set and valid UTF-8 (empty counts as set); otherwise "set {name} to
// use the IMAP/SMTP mail courier".
Result<std::string> require_mail_env(const platform::Context& context, const char* name);

// A command's answer on standard output. After the first failed write nothing more is written
// and the failure is kept, so that the handler ends with it instead of a success.
class AnswerOutput {
 public:
  explicit AnswerOutput(int fd = STDOUT_FILENO) : fd_(fd) {}

  void write(std::string_view text);
  // A sink for handlers that take one; it writes through this object, which must outlive it.
  std::function<void(std::string_view)> sink();
  // The handler's failure when it failed; else "cannot write the output: <system text>" when
  // a write failed; else success.
  Result<void> finish(Result<void> outcome) const;

 private:
  int fd_;
  std::optional<std::error_code> failure_;
};

}  // namespace kibo::runner
