#include "runner/install/retire_legacy.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <system_error>

#include "base/files.h"
#include "base/process.h"
#include "base/utf8.h"
#include "core/settings/settings.h"
#include "runner/cli/config.h"
#include "runner/cli/output.h"
#include "runner/install/registration.h"
#include "runner/install/service.h"

namespace kibo::runner {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRetiredBy = "Quillmar Tallox for Mac";

bool present(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A process id as a line of ps or launchctl gives it; none unless it is a positive number.
std::optional<pid_t> parse_pid(std::string_view text) {
  pid_t pid = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, pid);
  if (ec != std::errc() || ptr != end || pid <= 0) return std::nullopt;
  return pid;
}

// Runs a tool on this command's terminal; whether it exited with status 0, none when it could
// not be started.
std::optional<bool> run_on_terminal(const platform::Context& context, platform::Tool tool,
                                    const std::vector<std::string>& args) {
  process::Command command;
  command.program = context.tool_path(tool).string();
  command.args = args;
  command.stdin_mode = process::Input::Inherit;
  command.stdout_mode = process::Output::Inherit;
  command.stderr_mode = process::Output::Inherit;
  command.new_process_group = false;
  auto finished = context.processes->run(command);
  if (!finished) return std::nullopt;
  return finished->status.success();
}

// A tool's captured standard output; none when it could not be started.
std::optional<process::Finished> run_captured(const platform::Context& context,
                                              platform::Tool tool,
                                              const std::vector<std::string>& args) {
  process::Command command;
  command.program = context.tool_path(tool).string();
  command.args = args;
  command.stderr_mode = process::Output::Null;
  command.timeout = std::chrono::seconds(60);
  auto finished = context.processes->run(command);
  if (!finished) return std::nullopt;
  return std::move(*finished);
}

Status repoint_registrations(const platform::Context& context, const Account& account,
                             RetireReport& report) {
  auto config = context.config_dir();
  if (!config) return err(std::move(config).error());
  const std::vector<core::ClientDef> clients = core::client_defs(*config);
  const std::string program = install_locations(context).program.string();
  for (const Registration& found : find_registrations(context, account.home, clients, program)) {
    if (!is_runner_bundle_path(found.command)) continue;
    auto text = files::read_whole_file(found.file, kMaxClientConfigBytes);
    if (!text || !text->has_value()) continue;
    std::string edited = **text;
    if (!found.command.empty()) {
      for (size_t at = edited.find(found.command); at != std::string::npos;
           at = edited.find(found.command, at + program.size())) {
        edited.replace(at, found.command.size(), program);
      }
    }
    if (edited == **text) continue;
    if (auto written = files::atomic_write(found.file, edited, context.atomic_stage_dir());
        !written) {
      return err("updating " + found.file + ": " + written.error());
    }
    report.repointed.push_back(found.where + " (" + found.name + ")");
  }
  return {};
}

// The older runner's program: the executable of the process launchd runs under the legacy
// label, else the first program argument of its property list.
std::optional<std::string> legacy_program(const platform::Context& context, const Account& account,
                                          const fs::path& plist) {
  auto printed = run_launchctl(context, {"print", "gui/" + std::to_string(account.uid) + "/" +
                                                      std::string(kLegacyServiceLabel)});
  if (printed) {
    std::string_view output = printed->output;
    while (!output.empty()) {
      const size_t eol = output.find('\n');
      const std::string_view line = utf8::trim(output.substr(0, eol));
      output = eol == std::string_view::npos ? std::string_view() : output.substr(eol + 1);
      if (!line.starts_with("pid = ")) continue;
      if (auto pid = parse_pid(utf8::trim(line.substr(6)))) {
        if (auto path = process_executable_path(context, *pid)) return path;
      }
      break;
    }
  }
  auto extracted = run_captured(context, platform::Tool::Plutil,
                                {"-extract", "ProgramArguments.0", "raw", plist.string()});
  if (extracted && extracted->status.success()) {
    const std::string_view path = utf8::trim(extracted->out.bytes);
    if (!path.empty()) return utf8::to_valid_lossy(path);
  }
  return std::nullopt;
}

Status retire_system(const platform::Context& context, const Account& account,
                     const fs::path& trash, RetireReport& report) {
  std::error_code ec;
  fs::create_directories(trash, ec);
  if (ec) {
    return err("the Trash: " + ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  }

  const fs::path plist =
      account.home / "Library/LaunchAgents" / (std::string(kLegacyServiceLabel) + ".plist");
  if (auto program = legacy_program(context, account, plist);
      program && is_runner_bundle_path(*program)) {
    const std::string target =
        "gui/" + std::to_string(account.uid) + "/" + std::string(kLegacyServiceLabel);
    report.stopped =
        run_on_terminal(context, platform::Tool::Launchctl, {"bootout", target}).value_or(false);
    if (present(plist)) {
      if (auto moved = move_bundle_to_trash(trash, plist, report.moved); !moved) return moved;
    }
  }

  if (auto listed = run_captured(context, platform::Tool::Ps, {"-axo", "pid="})) {
    std::string_view out = listed->out.bytes;
    while (!out.empty()) {
      const size_t eol = out.find('\n');
      const std::string_view line = utf8::trim(out.substr(0, eol));
      out = eol == std::string_view::npos ? std::string_view() : out.substr(eol + 1);
      const auto pid = parse_pid(line);
      if (!pid || *pid == ::getpid()) continue;
      const auto path = process_executable_path(context, *pid);
      if (!path || !is_runner_bundle_path(*path)) continue;
      if (::kill(*pid, SIGTERM) == 0) ++report.ended;
    }
  }

  std::vector<fs::path> bundles;
  const fs::path applications = install_locations(context).applications;
  for (fs::directory_iterator it(applications, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_runner_bundle_path(it->path())) bundles.push_back(it->path());
  }
  std::sort(bundles.begin(), bundles.end());
  for (const fs::path& bundle : bundles) {
    if (auto moved = move_bundle_to_trash(trash, bundle, report.moved); !moved) return moved;
  }
  return {};
}

}  // namespace

std::optional<Account> find_account(const std::string& name) {
  if (name.find('\0') != std::string::npos) return std::nullopt;
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  for (;;) {
    const int rc = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    break;
  }
  if (found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
  return Account{name, found->pw_uid, fs::path(found->pw_dir)};
}

std::string retire_report_text(const RetireReport& report) {
  if (!report.stopped && report.ended == 0 && report.moved.empty() && report.repointed.empty()) {
    return std::string(kRetiredBy) + ": no older runner found.";
  }
  std::string text = std::string(kRetiredBy) + " replaced an older runner:";
  if (report.stopped) {
    text += "\n  stopped its background service (" + std::string(kLegacyServiceLabel) + ")";
  }
  if (report.ended > 0) {
    text += "\n  ended " + std::to_string(report.ended) + " program" +
            (report.ended == 1 ? "" : "s") +
            " still running from it; an AI app that was using one of them loses Vorn until it "
            "starts Vorn again";
  }
  for (const auto& [from, to] : report.moved) {
    text += "\n  moved " + from.string() + " to the Trash (" + to.string() + ")";
  }
  for (const std::string& repointed : report.repointed) {
    text += "\n  pointed " + repointed + " at the new Quillmar Tallox for Mac";
  }
  return text;
}

Result<RetireReport> retire_legacy(const platform::Context& context,
                                   const commands::RetireLegacy& options) {
  const std::optional<Account> account = find_account(options.user);
  if (!account) return err("no account named " + options.user + " on this Mac");
  if (options.step != "registrations" && options.step != "system") {
    return err("unknown step `" + options.step + "`: registrations or system");
  }
  const fs::path trash = account->home / ".Trash";
  std::error_code ec;
  const bool trash_existed = fs::exists(trash, ec);

  RetireReport report;
  Status done = options.step == "registrations" ? repoint_registrations(context, *account, report)
                                                : retire_system(context, *account, trash, report);
  if (!done) return err(std::move(done).error());

  if (!trash_existed && fs::exists(trash, ec)) {
    (void)run_on_terminal(context, platform::Tool::Chown, {account->name, trash.string()});
  }
  for (const auto& [from, to] : report.moved) {
    (void)run_on_terminal(context, platform::Tool::Chown, {"-R", account->name, to.string()});
  }
  return report;
}

Result<void> retire_legacy_main(const platform::Context& context,
                                const commands::RetireLegacy& options) {
  auto report = retire_legacy(context, options);
  if (!report) return err(std::move(report).error());
  AnswerOutput answer;
  answer.write(retire_report_text(*report) + "\n");
  return answer.finish({});
}

}  // namespace kibo::runner
