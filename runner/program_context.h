// The process under kibo-mcp: its standard streams and the program's context, the only code
// that reads the process environment.
#pragma once

#include "platform/context.h"

namespace kibo::runner {

// Reopens closed descriptors 0, 1 and 2 on /dev/null and ignores SIGPIPE.
void prepare_standard_streams();

// The program's context over the process environment: the environment read at each lookup,
// the system clock, the libcurl sender, the secret store and tool table the environment names,
// and the system process runner over the environment as it is now.
platform::Context program_context();

}  // namespace kibo::runner
