// Start-up of kibo-mcp between parsing and the handler: the context, logging and the log
// folder, the panic hook, the engine settings from the environment, the program's services
// record, then the handler.
#pragma once

#include <optional>
#include <string>

#include "runner/cli/command.h"
#include "runner/cli/parser.h"

namespace kibo::runner {

// The command tree the program parses: the declared tree, with tips for the MCP tools a person
// may type as subcommands.
CommandSpec program_command_tree();

// A handler's refusal of values the parser accepts but the command cannot run with, given as a
// usage error before anything starts; none when the command may run.
std::optional<std::string> usage_refusal(const Command& command);

// Start-up from the context and logging on, then the handler; the process exit status.
int run_command(const Command& command);

}  // namespace kibo::runner
