#include "runner/install/retire_legacy.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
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

// The person's Trash, open without following a link, so that root only ever moves into and
// hands over the folder it checked.
struct TrashFolder {
  fs::path path;
  int fd = -1;
  bool created = false;  // made by this run (then root owns it until step 6 hands it over)

  TrashFolder() = default;
  TrashFolder(const TrashFolder&) = delete;
  TrashFolder& operator=(const TrashFolder&) = delete;
  ~TrashFolder() {
    if (fd >= 0) ::close(fd);
  }
};

// Makes the Trash when missing and opens it; a Trash that is a link, not a folder or someone
// else's is refused, since this step runs as root in a home the person controls.
Status open_trash(const Account& account, TrashFolder& trash) {
  const std::string refusal =
      "the Trash: " + trash.path.string() + " is not a folder owned by " + account.name;
  struct stat st {};
  if (::lstat(trash.path.c_str(), &st) != 0) {
    std::error_code ec;
    fs::create_directories(trash.path.parent_path(), ec);
    if (ec) {
      return err("the Trash: " + ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    }
    if (::mkdir(trash.path.c_str(), 0777) == 0) {
      trash.created = true;
    } else if (errno != EEXIST) {
      return err("the Trash: " + std::error_code(errno, std::system_category()).message() +
                 " (os error " + std::to_string(errno) + ")");
    }
  }
  trash.fd = ::open(trash.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (trash.fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return err(refusal);
    return err("the Trash: " + std::error_code(errno, std::system_category()).message() +
               " (os error " + std::to_string(errno) + ")");
  }
  if (::fstat(trash.fd, &st) != 0 || !S_ISDIR(st.st_mode)) return err(refusal);
  if (!trash.created && st.st_uid != account.uid) return err(refusal);
  return {};
}

// Hands one entry of the folder on `dir_fd`, and everything below it, to the person, never
// following a link. Contents go first and the folder last, so nothing can be slipped into a
// folder the person already owns while it is being walked; a file with more than one name
// could be another file's hard link and is left as it is.
void give_tree(int dir_fd, const char* name, uid_t uid, int depth) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISDIR(st.st_mode) && depth < 256) {
    const int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      if (DIR* dir = ::fdopendir(fd)) {
        while (const dirent* entry = ::readdir(dir)) {
          if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
          }
          give_tree(::dirfd(dir), entry->d_name, uid, depth + 1);
        }
        ::closedir(dir);
      } else {
        ::close(fd);
      }
    }
  }
  if (S_ISREG(st.st_mode) && st.st_nlink > 1) return;
  (void)::fchownat(dir_fd, name, uid, static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW);
}

Status repoint_registrations(const platform::Context& context, const Account& account,
                             RetireReport& report) {
  auto config = context.config_dir();
  if (!config) return err(std::move(config).error());
  const std::vector<core::ClientDef> clients = core::client_defs(*config);
  const std::string program = install_locations(context).program.string();
  for (const Registration& found : find_registrations(context, account.home, clients, program)) {
    // Only AI apps' entries are pointed at the new program. The older runner's LaunchAgent is
    // retired by the step `system`, which finds it by the program it names; repointed, it
    // would start the new program beside the new service at the next login.
    if (found.where == kBackgroundServiceWhere) continue;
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
                     TrashFolder& trash, RetireReport& report) {
  if (auto opened = open_trash(account, trash); !opened) return opened;

  const fs::path plist =
      account.home / "Library/LaunchAgents" / (std::string(kLegacyServiceLabel) + ".plist");
  if (auto program = legacy_program(context, account, plist);
      program && is_runner_bundle_path(*program)) {
    const std::string target =
        "gui/" + std::to_string(account.uid) + "/" + std::string(kLegacyServiceLabel);
    report.stopped =
        run_on_terminal(context, platform::Tool::Launchctl, {"bootout", target}).value_or(false);
    if (present(plist)) {
      if (auto moved = move_bundle_to_trash(trash.fd, trash.path, plist, report.moved); !moved) {
        return moved;
      }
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

  std::error_code ec;
  std::vector<fs::path> bundles;
  const fs::path applications = install_locations(context).applications;
  for (fs::directory_iterator it(applications, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_runner_bundle_path(it->path())) bundles.push_back(it->path());
  }
  std::sort(bundles.begin(), bundles.end());
  for (const fs::path& bundle : bundles) {
    if (auto moved = move_bundle_to_trash(trash.fd, trash.path, bundle, report.moved); !moved) {
      return moved;
    }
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
  TrashFolder trash;
  trash.path = account->home / ".Trash";

  RetireReport report;
  Status done = options.step == "registrations" ? repoint_registrations(context, *account, report)
                                                : retire_system(context, *account, trash, report);
  if (!done) return err(std::move(done).error());

  // Root made or filled the Trash: the person gets what is theirs, without following links.
  if (trash.fd >= 0) {
    if (trash.created) (void)::fchown(trash.fd, account->uid, static_cast<gid_t>(-1));
    for (const auto& [from, to] : report.moved) {
      give_tree(trash.fd, to.filename().c_str(), account->uid, 0);
    }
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
