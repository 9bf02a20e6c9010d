// The system-call filter of a sandboxed test run: what a container runtime's default profile
// refuses, the kernel's key management among it, and no file made set-user-ID or set-group-ID.
#pragma once

#include "base/result.h"

namespace kibo::core {

// The filter compiled for the kernel (classic BPF for this machine's architecture, the form
// bubblewrap's --seccomp reads) into a memory file positioned at its start; its descriptor
// (close-on-exec, the caller closes it), or why it could not be made.
Result<int> test_run_system_call_filter();

}  // namespace kibo::core
