// The `key` subcommand: provider keys saved on this Mac, typed without echo or piped in.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/context.h"
#include "runner/cli/command.h"

namespace kibo::runner {

// Reads one key line from `fd`: without echo after a prompt on standard error when `fd` is a
// terminal, else one line as it comes (at most 64 KiB). Trailing CR and LF are removed.
Result<std::string> read_key_line(int fd, std::string_view provider);

// Runs one key action on the context's settings and secret store, reading a key from
// `input_fd`; printed lines go to `out`.
Result<void> run_key(const platform::Context& context, const commands::Key& command, int input_fd,
                     const std::function<void(std::string_view)>& out);

// The handler: standard input and standard output.
Result<void> key_main(const platform::Context& context, const commands::Key& command);

}  // namespace kibo::runner
