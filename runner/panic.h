// The panic hook of kibo-mcp: uncaught exceptions, abort() and broken invariants end the
// process with status 101 after a log line and, for a long-running subcommand, a record in
// daemon-errors.log.
#pragma once

#include <source_location>
#include <string_view>

#include "platform/context.h"

namespace kibo::runner {

// Replaces the default reaction to uncaught exceptions and abort() with the panic hook: log
// "kibo-mcp panicked: <message>" (field location), record it in daemon-errors.log (the
// context's log folder and clock, kept by the hook) when the subcommand is long-running, and
// end with status 101.
void install_panic_hook(const platform::Context& context, bool long_running);

// A broken invariant. Runs the panic hook; on the main thread the process ends with status
// 101, on any other thread only that thread ends.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

}  // namespace kibo::runner
