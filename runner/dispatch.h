// The one table from subcommand to handler.
#pragma once

#include <string_view>

#include "base/result.h"
#include "platform/context.h"
#include "runner/cli/command.h"
#include "runner/program_services.h"

namespace kibo::runner {

// A subcommand's handler over the program's context and services: success, or an error whose
// message the entry prints.
using Handler = Result<void> (*)(const platform::Context& context,
                                 const ProgramServices& services, const Command& command);

struct HandlerEntry {
  std::string_view name;  // the subcommand name, in Command's alternative order
  Handler handler;        // never null: the table is checked when the program is compiled
};

// Runs the handler of the command's subcommand.
Result<void> dispatch(const platform::Context& context, const ProgramServices& services,
                      const Command& command);

}  // namespace kibo::runner
