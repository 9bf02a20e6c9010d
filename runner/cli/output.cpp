/*
 * Gives the command handlers shared help with output, process lookup and environment variables. A
 * handler writes its answer through AnswerOutput, directly or by way of the sink, and passes its
 * own outcome to finish at the end, which turns a kept write failure into an error. The process
 * lookup tries the /proc link first and falls back to parsing what lsof prints.
 */
#include "runner/cli/output.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/files.h"
#include "base/process.h"
#include "base/utf8.h"

namespace kibo::runner {

std::optional<std::string> process_executable_path(const platform::Context& context, pid_t pid) {
  // The kernel's own answer first (the stand-in for proc_pidpath).
  char buf[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // readlink adds no terminating zero, so the length comes from its result. Where /proc does not
  // exist the call fails and lsof is asked instead.
  if (n > 0) return utf8::to_valid_lossy(std::string_view(buf, static_cast<size_t>(n)));

  process::Command lsof;
  lsof.program = context.tool_path(platform::Tool::Lsof).string();
  // -a requires both the process id and the "txt" descriptor to match, -F n prints one field per
  // line with names marked by a leading "n", and -w silences warnings.
  lsof.args = {"-a", "-p", std::to_string(pid), "-d", "txt", "-F", "n", "-w"};
  lsof.stderr_mode = process::Output::Null;
  lsof.timeout = std::chrono::seconds(10);
  auto finished = context.processes->run(lsof);
  if (!finished) return std::nullopt;
  std::string_view out = finished->out.bytes;
  while (!out.empty()) {
    const size_t eol = out.find('\n');
    std::string_view line = out.substr(0, eol);
    // Lines look like "p123", "ftxt" or "n/usr/bin/tool". The first "n" line decides: an absolute
    // path is the answer, anything else means none.
    if (!line.empty() && line[0] == 'n') {
      line.remove_prefix(1);
      if (!line.empty() && line[0] == '/') return utf8::to_valid_lossy(line);
      return std::nullopt;
    }
    if (eol == std::string_view::npos) break;
    out.remove_prefix(eol + 1);
  }
  return std::nullopt;
}

std::string not_installed(const std::filesystem::path& path, std::string_view reason) {
  std::error_code ec;
  // The overload with an error code keeps a failed removal from throwing.
  std::filesystem::remove(path, ec);
  return "Not installed: " + std::string(reason) + ".";
}

std::string pretty_json(const json::Value& value) { return json::pretty(value); }

bool contains_line(const std::vector<std::string>& lines, std::string_view text) {
  for (const std::string& line : lines) {
    if (line == text) return true;
  }
  return false;
}

void write_best_effort(int fd, std::string_view text) { (void)files::write_all(fd, text); }

void AnswerOutput::write(std::string_view text) {
  // Keeps the first failure, which is the one finish reports.
  if (failure_) return;
  if (auto written = files::write_all(fd_, text); !written) failure_ = written.error();
}

std::function<void(std::string_view)> AnswerOutput::sink() {
  return [this](std::string_view text) { write(text); };
}

Result<void> AnswerOutput::finish(Result<void> outcome) const {
  // The handler's own error outranks a failed write.
  if (!outcome) return outcome;
  if (failure_) return err("cannot write the output: " + failure_->message());
  return {};
}

Result<std::string> require_mail_env(const platform::Context& context, const char* name) {
  if (auto value = context.text_variable(name)) return std::move(*value);
  return err("set " + std::string(name) + " to use the IMAP/SMTP mail courier");
}

}  // namespace kibo::runner
