/*
 * Works out where the program, its apps and its background service live on this Mac, describes the
 * machine by running small system tools, and moves old runner bundles to the Trash. Paths and
 * tools come through the platform context, so environment variables can redirect the install
 * locations. Failures to describe the Mac fall back to plain defaults, while a failed move is
 * returned as an error.
 */
#include "runner/cli/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "base/process.h"
#include "base/utf8.h"
#include "base/version.h"

namespace kibo::runner {
namespace fs = std::filesystem;

fs::path InstallLocations::launch_agent_file() const {
  return launch_agents / (std::string(kServiceLabel) + ".plist");
}

fs::path InstallLocations::controls_app() const { return applications / "Vorn Controls.app"; }

fs::path InstallLocations::controls_program() const { return program.parent_path() / "vorn-controls"; }

InstallLocations install_locations(const platform::Context& context) {
  // An override that is set but empty counts as unset. `fixed` may view a temporary path, as it
  // does for launch_agents, so its text is copied into the returned path.
  auto place = [&](const char* variable, std::string_view fixed) {
    std::optional<std::string> value = context.variable(variable);
    return value && !value->empty() ? fs::path(*value) : fs::path(std::string(fixed));
  };
  InstallLocations where;
  where.program = place(kInstalledProgramVariable, kInstalledProgram);
  where.applications = place(kApplicationsDirVariable, "/Applications");
  where.launch_agents =
      place(kLaunchAgentsDirVariable, fs::path(std::string(kLaunchAgentFile)).parent_path().native());
  return where;
}

fs::path launch_agents_dir(const fs::path& home) { return home / "Library/LaunchAgents"; }

fs::path user_launch_agent_file(const fs::path& home) {
  return launch_agents_dir(home) / (std::string(kServiceLabel) + ".plist");
}

// For user 501 this gives `gui/501/` followed by the label, launchd's name for a service in that
// user's login session.
std::string service_target(uid_t uid) {
  return "gui/" + std::to_string(uid) + "/" + std::string(kServiceLabel);
}

std::string service_target() { return service_target(::getuid()); }

std::optional<std::string> command_output(const platform::Context& context, platform::Tool tool,
                                          const std::string& arg1, const std::string& arg2) {
  process::Command command;
  command.program = context.tool_path(tool).string();
  command.args = {arg1, arg2};
  command.stdout_limit = 64 * 1024;
  command.stderr_mode = process::Output::Null;
  // A description of the Mac is never worth hanging a command for.
  command.timeout = std::chrono::seconds(10);
  auto finished = context.processes->run(command);
  // Output cut off at the 64 KiB limit is dropped whole, so a partial value is never returned.
  if (!finished || !finished->status.success() || finished->out.truncated()) return std::nullopt;
  const std::string& bytes = finished->out.bytes;
  if (!utf8::is_valid(bytes)) return std::nullopt;
  std::string_view trimmed = utf8::trim(bytes);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

MacInfo this_mac_info(const platform::Context& context) {
  MacInfo info;
  info.name = command_output(context, platform::Tool::Scutil, "--get", "ComputerName")
                  .value_or("This Mac");
  info.model = command_output(context, platform::Tool::Sysctl, "-n", "hw.model").value_or("Mac");
  info.version = kVersion;
  info.build = "179";
  return info;
}

bool ask_tier_allowed(const platform::Context& context) {
  const std::optional<std::string> value = context.text_variable("KIBO_MCP_ASK_TIER");
  if (!value) return false;
  return utf8::ascii_iequals(utf8::trim(*value), "allow");
}

// Checks every component, so a path inside a bundle matches as well as the bundle itself. The
// prefix also takes in numbered backups such as `VornRunner.app.bak2`.
bool is_runner_bundle_path(const fs::path& path) {
  for (const fs::path& component : path) {
    const std::string& text = component.native();
    if (!utf8::is_valid(text)) continue;
    if (text == kRunnerBundleName || text.starts_with("VornRunner.app.bak")) return true;
  }
  return false;
}

namespace {

std::string os_error_text(int code) {
  return std::error_code(code, std::system_category()).message() + " (os error " +
         std::to_string(code) + ")";
}

}  // namespace

Status move_bundle_to_trash(const fs::path& trash, const fs::path& bundle,
                            std::vector<std::pair<fs::path, fs::path>>& moves) {
  // O_NOFOLLOW refuses a Trash that is itself a symlink. The name check and the rename then both
  // work on this descriptor, even if the path is changed meanwhile.
  const int fd = ::open(trash.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return err("moving " + bundle.string() + " to the Trash: " + os_error_text(errno));
  }
  Status moved = move_bundle_to_trash(fd, trash, bundle, moves);
  ::close(fd);
  return moved;
}

Status move_bundle_to_trash(int trash_fd, const fs::path& trash, const fs::path& bundle,
                            std::vector<std::pair<fs::path, fs::path>>& moves) {
  // A trailing slash leaves filename() empty, so `/Apps/X.app/` takes `X.app` from the parent
  // path.
  fs::path last = bundle.has_filename() ? bundle.filename() : bundle.parent_path().filename();
  std::string name = last.native();
  if (name.empty() || name == "." || name == ".." || !utf8::is_valid(name)) {
    name = std::string(kRunnerBundleName);
  }
  std::string taken = name;
  struct stat st {};
  // If `X.app` is taken it tries `X.app 2`, then `X.app 3`, always building on the original name.
  // Not following symlinks makes a dangling link count as taken.
  for (int n = 2; ::fstatat(trash_fd, taken.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0; ++n) {
    taken = name + " " + std::to_string(n);
  }
  if (::renameat(AT_FDCWD, bundle.c_str(), trash_fd, taken.c_str()) != 0) {
    return err("moving " + bundle.string() + " to the Trash: " + os_error_text(errno));
  }
  // Recorded after the rename has succeeded, so a failed move adds no entry.
  moves.emplace_back(bundle, trash / taken);
  return {};
}

}  // namespace kibo::runner
