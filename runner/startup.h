// Start-up of kibo-mcp between parsing and the handler: the context, logging and the log
// folder, the panic hook, the engine settings from the environment, the program's services
// record, then the handler.
#pragma once

#include "runner/cli/command.h"

namespace kibo::runner {

// Start-up from the context and logging on, then the handler; the process exit status.
int run_command(const Command& command);

}  // namespace kibo::runner
