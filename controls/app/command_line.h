// Vorn Controls' own command line, read from a copy of the caller's arguments. Qt never sees
// any of them: the application object gets an argument vector the program builds itself, so no
// switch of Qt's, known today or added by a later Qt, can come from the command line.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace kibo::controls {

// What the caller asked for: help, the runner the owner service must run, the link to open.
struct CommandLine {
  bool help = false;
  std::filesystem::path runner;  // absolute; the default when --runner was not given
  std::string link;              // empty when none was given
};

// Reads `--runner <program>` (or `--runner=<program>`), `-h`/`--help` and at most one link.
// A runner must be an absolute path; any other word starting with a dash, a repeated switch
// or a second link is refused with one sentence saying so. Without --runner the runner is
// kibo-mcp beside this program when there is one, else the installed runner.
Result<CommandLine> read_command_line(int argc, const char* const* argv);

// The text --help prints.
std::string usage_text();

// The argument count and vector the application object gets: the program's name only.
int& qt_argument_count();
char** qt_arguments();

}  // namespace kibo::controls
