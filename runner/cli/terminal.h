// The owner's terminal: explicit consent through the controlling terminal, and a line read
// without echo for keys typed by the owner.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace kibo::runner {

// Error text when there is no controlling terminal to ask on.
inline constexpr std::string_view kNoTerminalForConfirmation =
    "This needs your confirmation: run it yourself in a Terminal window.";

// Asks "<prompt> Type yes to apply: " on /dev/tty (never standard input). True when the trimmed
// answer is "yes" in any letter case; false for anything else, an empty line included.
Result<bool> confirm_on_terminal(std::string_view prompt);

// Reads one line from the terminal on `fd` with echo off (newline echo on), restoring the
// terminal settings afterwards whether the read succeeded or not. The line keeps its line feed.
Result<std::string> read_line_without_echo(int fd);

// Writes all of `text` to `fd`, retrying after interruptions; the error is the system's text.
Result<void> write_to_terminal(int fd, std::string_view text);

}  // namespace kibo::runner
