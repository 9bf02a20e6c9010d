// The logging of kibo-mcp: which subcommands run long (info level, optional JSON lines, a log
// folder), the process-wide logger and the log folder.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "platform/context.h"
#include "runner/cli/command.h"

namespace kibo::runner {

// The log target of the program's entry.
inline constexpr std::string_view kMainTarget = "runner::main";

// serve-api, watch and news: info level, optional JSON lines, a log folder, daemon-errors.log.
bool is_long_running(const Command& command);

// Installs the process-wide logger for the subcommand's kind (KIBO_MCP_LOG_JSON and the clock
// from the context).
void set_up_logging(const platform::Context& context, bool long_running);

// KIBO_MCP_LOG_DIR when set (also when empty), else <configuration folder>/logs. Creates nothing.
Result<std::filesystem::path> log_dir(const platform::Context& context);

}  // namespace kibo::runner
