// Start-up of kibo-mcp between parsing and the handler: the program's context (the only code
// that reads the process environment), logging, the log folder and daemon-errors.log, the
// panic hook, the engine settings from the environment, the program's services record, and the
// small functions the command handlers share.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "core/settings/engine_settings.h"
#include "platform/context.h"
#include "runner/cli/command.h"
#include "runner/cli/output.h"

namespace kibo::runner {

// The log target of the program's entry.
inline constexpr std::string_view kMainTarget = "runner::main";

// serve-api, watch and news: info level, optional JSON lines, a log folder, daemon-errors.log.
bool is_long_running(const Command& command);

// Reopens closed descriptors 0, 1 and 2 on /dev/null and ignores SIGPIPE.
void prepare_standard_streams();

// The program's context over the process environment: the environment read at each lookup,
// the system clock, the libcurl sender, the secret store and tool table the environment names,
// and the system process runner over the environment as it is now.
platform::Context program_context();

// Installs the process-wide logger for the subcommand's kind (KIBO_MCP_LOG_JSON and the clock
// from the context).
void set_up_logging(const platform::Context& context, bool long_running);

// KIBO_MCP_LOG_DIR when set (also when empty), else <configuration folder>/logs. Creates nothing.
Result<std::filesystem::path> log_dir(const platform::Context& context);

// ---------------------------------------------------------------- daemon-errors.log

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

// ---------------------------------------------------------------- panics

// Replaces the default reaction to uncaught exceptions and abort() with the panic hook: log
// "kibo-mcp panicked: <message>" (field location), record it in daemon-errors.log (the
// context's log folder and clock, kept by the hook) when the subcommand is long-running, and
// end with status 101.
void install_panic_hook(const platform::Context& context, bool long_running);

// A broken invariant. Runs the panic hook; on the main thread the process ends with status
// 101, on any other thread only that thread ends.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

// ---------------------------------------------------------------- engine settings

struct LogicSolverReading {
  core::LogicSolverSettingsValues values;
  std::vector<std::string> warnings;  // in reading order
};
LogicSolverReading read_logic_solver_settings(const EnvironmentLookup& env);

// One decision-route variable; a refused value adds one warning.
core::DecisionRoute read_decision_route(const char* name, std::vector<std::string>& warnings,
                                        const EnvironmentLookup& env);

struct DecisionReading {
  core::DecisionSettings settings;
  std::vector<std::string> warnings;  // in reading order
};
DecisionReading read_decision_settings(const EnvironmentLookup& env);

// ---------------------------------------------------------------- the entry

// Start-up from the context and logging on, then the handler; the process exit status.
int run_command(const Command& command);

}  // namespace kibo::runner
