/*
 * Runs system tools such as launchctl, sudo and lsregister as child processes, taking their paths
 * from the context's tool table, and turns exit statuses into answers about launchd services.
 * run_launchctl captures the output and carries service_loaded and stop_background_service, while
 * run_on_terminal lends the child this program's own terminal and carries run_with_sudo. Most
 * functions keep a tool that could not be run (an error) apart from one that ran and failed;
 * launchctl_print_ok answers false for both.
 */
#include "runner/install/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "base/paths.h"
#include "base/process.h"
#include "base/utf8.h"
#include "runner/cli/config.h"

namespace kibo::runner {

bool launchd_available(const platform::Context& context) {
  return ::access(context.tool_path(platform::Tool::Launchctl).c_str(), X_OK) == 0;
}

// A non-zero exit is still a value, with success false; only a failed run is an error. The output
// holds all of standard output, then all of standard error, not in the order they were written.
Result<LaunchctlOutcome> run_launchctl(const platform::Context& context,
                                       const std::vector<std::string>& args) {
  process::Command launchctl;
  launchctl.program = context.tool_path(platform::Tool::Launchctl).string();
  launchctl.args = args;
  auto finished = context.processes->run(launchctl);
  if (!finished) return err("could not run launchctl: " + finished.error().message);
  LaunchctlOutcome outcome;
  outcome.success = finished->status.success();
  outcome.output =
      utf8::to_valid_lossy(finished->out.bytes) + utf8::to_valid_lossy(finished->err.bytes);
  return outcome;
}

Result<bool> run_on_terminal(const platform::Context& context, platform::Tool tool,
                             const std::vector<std::string>& args) {
  process::Command command;
  command.program = context.tool_path(tool).string();
  command.args = args;
  command.stdin_mode = process::Input::Inherit;
  command.stdout_mode = process::Output::Inherit;
  command.stderr_mode = process::Output::Inherit;
  // sudo reads the password from the terminal, which only its foreground group may do.
  command.new_process_group = false;
  auto finished = context.processes->run(command);
  if (!finished) return err(std::move(finished).error().message);
  return finished->status.success();
}

// False means that sudo ran but ended with a failing status, which includes a failure of the
// command it was given.
Result<bool> run_with_sudo(const platform::Context& context, const std::vector<std::string>& args) {
  auto ran = run_on_terminal(context, platform::Tool::Sudo, args);
  if (!ran) return err("could not run sudo: " + ran.error());
  return ran;
}

Status unregister_controls_app(const platform::Context& context) {
  process::Command lsregister;
  lsregister.program = context.tool_path(platform::Tool::Lsregister).string();
  lsregister.args = {"-u", install_locations(context).controls_app().string()};
  auto finished = context.processes->run(lsregister);
  if (!finished) return err("could not unregister Vorn Controls: " + finished.error().message);
  if (!finished->status.success()) {
    return err("Could not unregister Vorn Controls from LaunchServices");
  }
  return {};
}

// `launchctl print` fails for a target it cannot find, so its exit status is the answer; any other
// failing exit also reads as not loaded.
Result<bool> service_loaded(const platform::Context& context, uid_t uid) {
  auto printed = run_launchctl(context, {"print", service_target(uid)});
  if (!printed) return err(std::move(printed).error());
  return printed->success;
}

// Asks first, so that a service that is not loaded is a normal answer rather than a bootout
// failure.
Result<std::string> stop_background_service(const platform::Context& context, uid_t uid) {
  auto loaded = service_loaded(context, uid);
  if (!loaded) return err(std::move(loaded).error());
  if (!*loaded) return std::string(kServiceNotRunning);
  auto booted_out = run_launchctl(context, {"bootout", service_target(uid)});
  if (!booted_out) return err(std::move(booted_out).error());
  if (booted_out->success) return std::string(kServiceStopped);
  return err("launchd would not stop the background service: " +
             std::string(utf8::trim(booted_out->output)));
}

bool launchctl_print_ok(const platform::Context& context, std::string_view label) {
  process::Command launchctl;
  // From the tool table, like every other launchctl run; never through PATH.
  launchctl.program = context.tool_path(platform::Tool::Launchctl).string();
  // The target lies in the calling user's login domain: for uid 501 it is "gui/501/" followed by
  // the label.
  launchctl.args = {"print", "gui/" + std::to_string(::getuid()) + "/" + std::string(label)};
  launchctl.stdout_mode = process::Output::Null;
  launchctl.stderr_mode = process::Output::Null;
  auto finished = context.processes->run(launchctl);
  return finished && finished->status.success();
}

std::optional<std::string> installed_service_label(const platform::Context& context) {
  auto home = paths::home_folder(context.environment);
  if (!home) return std::nullopt;
  // The order decides: the current label wins when it is loaded or when its LaunchAgent file
  // exists, even if not loaded. The legacy label is tried last and counts only when loaded.
  if (launchctl_print_ok(context, kServiceLabel)) return std::string(kServiceLabel);
  struct stat st {};
  if (::stat(user_launch_agent_file(*home).c_str(), &st) == 0) return std::string(kServiceLabel);
  if (launchctl_print_ok(context, kLegacyServiceLabel)) return std::string(kLegacyServiceLabel);
  return std::nullopt;
}

}  // namespace kibo::runner
