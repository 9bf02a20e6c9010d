/*
 * Takes a parsed command to its exit status: context, logging, panic hook, engine settings,
 * services and then dispatch. Logging is set up before the settings are read because their
 * warnings go to the log. Long-running commands also get their log folder created and a final
 * failure recorded there. Trouble with that folder gives a warning and the run goes on.
 */
#include "runner/startup.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/files.h"
#include "base/log.h"
#include "base/utf8.h"
#include "runner/cli/command_tree.h"
#include "runner/cli/output.h"
#include "runner/daemon_log.h"
#include "runner/dispatch.h"
#include "runner/engine_settings_reading.h"
#include "runner/log_setup.h"
#include "runner/mcp/server.h"
#include "runner/panic.h"
#include "runner/program_context.h"
#include "runner/watch/watch_command.h"

namespace kibo::runner {

namespace {

void write_stderr(std::string_view text) { write_best_effort(STDERR_FILENO, text); }

}  // namespace

CommandSpec program_command_tree() {
  CommandSpec tree = build_command_tree();
  tree.subcommand_tips = standing_tool_tips();
  return tree;
}

// Only the watch command has options checked here; every other command gets nullopt.
std::optional<std::string> usage_refusal(const Command& command) {
  if (const auto* watch = std::get_if<commands::Watch>(&command)) {
    return watch_options_refusal(*watch);
  }
  return std::nullopt;
}

int run_command(const Command& command) {
  const platform::Context context = program_context();
  const bool long_running = is_long_running(command);
  set_up_logging(context, long_running);

  if (long_running) {
    auto dir = log_dir(context);
    if (!dir) {
      write_stderr("warning: could not find the log directory: " + dir.error() + "\n");
    } else if (!dir->empty()) {
      std::error_code ec;
      // The error_code form reports a failure without throwing, so it can end in a warning. A
      // folder that already exists leaves the code clear.
      std::filesystem::create_directories(*dir, ec);
      if (ec) {
        write_stderr("warning: could not create log directory " + dir->string() + ": " +
                     ec.message() + "\n");
      }
    }
  }

  install_panic_hook(context, long_running);

  LogicSolverReading solver = read_logic_solver_settings(context.text_environment());
  for (const std::string& w : solver.warnings) log::warn(kMainTarget, w);

  DecisionReading decision = read_decision_settings(context.text_environment());
  for (const std::string& w : decision.warnings) log::warn(kMainTarget, w);

  // The one record of the program's services, handed to whichever entry point runs.
  const ProgramServices services =
      program_services(context, solver.values, std::move(decision.settings));
  Result<void> outcome = dispatch(context, services, command);
  if (outcome) return 0;

  // Failures carry outside text (a provider's or a server's words): no control character of
  // it reaches the terminal.
  write_stderr("error: " + utf8::terminal_safe(outcome.error()) + "\n");
  if (long_running) {
    // The folder is looked up again, and without one the record is skipped. The result of the
    // append is dropped too, since the command has already failed and exits with 1 either way.
    if (auto dir = log_dir(context)) {
      (void)append_daemon_error(*context.clock, *dir, "exit 1: " + outcome.error());
    }
  }
  return 1;
}

}  // namespace kibo::runner
