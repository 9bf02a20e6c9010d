/*
 * Carries out register, start, stop and uninstall, leaving the work on config files, launchd and
 * sudo to helpers and turning their results into report lines or one error. The last three check
 * for launchd first, since they act on a launch agent. Uninstall asks on the terminal before it
 * changes anything, then works in a fixed order: app entries, running service, installed files,
 * controls app, receipt. Report text goes through an AnswerOutput, whose finish gives the
 * command's result.
 */
#include "runner/install/lifecycle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/paths.h"
#include "base/utf8.h"
#include "core/settings/settings.h"
#include "runner/cli/config.h"
#include "runner/cli/output.h"
#include "runner/cli/terminal.h"
#include "runner/install/maker.h"
#include "runner/install/registration.h"
#include "runner/install/service.h"

namespace kibo::runner {
namespace fs = std::filesystem;

namespace {

// True when something is at the path, a dangling symbolic link included.
bool present(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The separator goes in only once the result has text: two paths with " and " give "a and b", one
// path stands alone and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// What `start` and `stop` say where there is no launchd (Linux): the background service is the
// macOS launch agent, and what to run here instead.
std::string no_launch_agent(const platform::Context& context, std::string_view instead) {
  return "The background service is the macOS launch agent, which this system does not have (no " +
         context.tool_path(platform::Tool::Launchctl).string() + "); " + std::string(instead);
}

// The report lines of `uninstall` after the owner said yes; the first failure ends it.
Result<std::vector<std::string>> uninstall_steps(const platform::Context& context,
                                                 const fs::path& home, const fs::path& config,
                                                 const std::vector<core::ClientDef>& clients) {
  std::vector<std::string> lines;
  // An error is only noted here and the uninstall goes on, so one unreadable app config cannot
  // block the rest. True means an entry was taken out; false means there was none and adds no
  // line.
  for (const auto& [label, removed] : unregister_everywhere(context, home, clients)) {
    if (!removed) {
      lines.push_back(label + ": could not remove Vorn: " + removed.error());
    } else if (*removed) {
      lines.push_back(label + ": Vorn removed");
    }
  }

  // The service is stopped while its program and launch agent file are still in place; if that
  // fails, both files stay.
  auto stopped = stop_background_service(context, ::getuid());
  if (!stopped) return err(std::move(stopped).error());
  lines.push_back(std::move(*stopped));

  const InstallLocations where = install_locations(context);
  std::vector<std::string> files;
  // Only paths that exist are collected, so with neither file there the sudo call is skipped.
  for (const fs::path& path : {where.program, where.launch_agent_file()}) {
    if (present(path)) files.push_back(path.string());
  }
  if (!files.empty()) {
    lines.push_back("Removing the installed files needs your Mac password.");
    std::vector<std::string> args = {context.tool_path(platform::Tool::Rm).string(), "-f"};
    args.insert(args.end(), files.begin(), files.end());
    auto removed = run_with_sudo(context, args);
    if (!removed) return err(std::move(removed).error());
    if (!*removed) {
      return err("Could not remove " + joined(files, " and ") +
                 "; nothing else was changed after that.");
    }
    lines.push_back("Removed " + joined(files, " and ") + ".");
  }

  const fs::path app = where.controls_app();
  if (present(app)) {
    // The registration is undone before the bundle is deleted; when that fails, the app stays on
    // disk and a later run finds it again.
    if (auto unregistered = unregister_controls_app(context); !unregistered) {
      return err(std::move(unregistered).error());
    }
    // An app bundle is a directory, hence -r, and -- ends the options so that the path cannot be
    // read as one.
    auto removed = run_with_sudo(
        context, {context.tool_path(platform::Tool::Rm).string(), "-rf", "--", app.string()});
    if (!removed) return err(std::move(removed).error());
    if (!*removed) {
      return err("Could not remove Vorn Controls; customer settings and keys were preserved");
    }
    lines.push_back("Removed Vorn Controls and its URL registration.");
  }

  auto forgotten = run_with_sudo(context, {context.tool_path(platform::Tool::Pkgutil).string(),
                                           "--forget", std::string(kInstallerPackageId)});
  if (!forgotten) return err(std::move(forgotten).error());
  // Forgetting drops the receipt, not files. False is no failure here: the line is left out and
  // the uninstall still succeeds.
  if (*forgotten) lines.push_back("Removed the installer receipt.");

  lines.push_back("Kept your settings and link in " + config.string() +
                  " and your keys in the Keychain. Delete that folder to forget them, and remove "
                  "this Mac in Vorn on your iPhone or Android phone.");
  return lines;
}

}  // namespace

Result<void> register_main(const platform::Context& context, const commands::Register& options) {
  AnswerOutput answer;
  RegistrationOutput output;
  output.out = answer.sink();
  // Failure lines bypass the answer and go straight to standard error, so the two streams can be
  // redirected apart.
  output.err = [](std::string_view text) { write_best_effort(STDERR_FILENO, text); };
  return answer.finish(register_clients(context, options.target, output));
}

Result<void> start_main(const platform::Context& context, const commands::Start&) {
  if (!launchd_available(context)) {
    return err(no_launch_agent(context,
                               "run the background runner in the foreground here with `kibo-mcp "
                               "watch --dir <folder>`."));
  }
  const fs::path agent = install_locations(context).launch_agent_file();
  struct stat st {};
  // stat follows links, unlike present, so a link whose target is gone counts as not installed
  // here.
  if (::stat(agent.c_str(), &st) != 0) {
    return err(
        "Quillmar Tallox for Mac's background service isn't installed. Install Quillmar Tallox "
        "for Mac from " +
        std::string(kMakerWebAddress) + ".");
  }
  const uid_t uid = ::getuid();
  auto loaded = service_loaded(context, uid);
  if (!loaded) return err(std::move(loaded).error());
  // launchd refuses to bootstrap a service that is already loaded, so this runs only when it is
  // not. For uid 501 the domain is gui/501, that user's login session.
  if (!*loaded) {
    auto bootstrapped =
        run_launchctl(context, {"bootstrap", "gui/" + std::to_string(uid), agent.string()});
    if (!bootstrapped) return err(std::move(bootstrapped).error());
    if (!bootstrapped->success) {
      return err("launchd would not load the background service: " +
                 std::string(utf8::trim(bootstrapped->output)));
    }
  }
  // Without the -k flag kickstart leaves a running instance alone, so start can be repeated.
  auto kicked = run_launchctl(context, {"kickstart", service_target(uid)});
  if (!kicked) return err(std::move(kicked).error());
  if (!kicked->success) {
    return err("launchd would not start the background service: " +
               std::string(utf8::trim(kicked->output)));
  }
  AnswerOutput answer;
  answer.write("Quillmar Tallox for Mac's background service is running.\n");
  return answer.finish({});
}

Result<void> stop_main(const platform::Context& context, const commands::Stop&) {
  if (!launchd_available(context)) {
    return err(no_launch_agent(context,
                               "a `kibo-mcp watch` started here runs in the foreground and stops "
                               "with Ctrl-C (or when its process is sent SIGTERM)."));
  }
  // The helper words the outcome itself; uninstall_steps puts the same text in its report.
  auto stopped = stop_background_service(context, ::getuid());
  if (!stopped) return err(std::move(stopped).error());
  AnswerOutput answer;
  answer.write(*stopped + "\n");
  return answer.finish({});
}

Result<void> uninstall_main(const platform::Context& context, const commands::Uninstall&) {
  if (!launchd_available(context)) {
    return err(
        "`kibo-mcp uninstall` removes the Mac installation (its launch agent and its "
        "installer receipt), which this system does not have (no " +
        context.tool_path(platform::Tool::Launchctl).string() +
        "); remove what `cmake --install` put in place with `sudo xargs rm -f < "
        "build/install_manifest.txt` instead.");
  }
  // Under sudo getuid would give 0, and uninstall_steps would then look for the service under root
  // instead of the owner.
  if (::geteuid() == 0) {
    return err(
        "Run `kibo-mcp uninstall` as yourself, not with sudo; it asks for your password when it "
        "needs it.");
  }
  // The config folder, the app list and the home folder are settled before the question, so a
  // failure here comes while nothing has changed.
  auto config = context.config_dir();
  if (!config) return err(std::move(config).error());
  const std::vector<core::ClientDef> clients = core::client_defs(*config);
  auto home = paths::home_folder(context.environment);
  if (!home) return err(std::move(home).error());

  auto confirmed = confirm_on_terminal(
      "Remove Quillmar Tallox for Mac from this Mac (the program, its background service and its "
      "entries in your AI apps)?");
  if (!confirmed) return err(std::move(confirmed).error());
  // A no is returned as an error as well, so the command does not end as a success.
  if (!*confirmed) return err("Nothing removed.");

  auto lines = uninstall_steps(context, *home, *config, clients);
  if (!lines) return err(std::move(lines).error());
  AnswerOutput answer;
  for (const std::string& line : *lines) answer.write(line + "\n");
  return answer.finish({});
}

}  // namespace kibo::runner
