// The process entry of kibo-mcp.
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "runner/cli/command.h"
#include "runner/cli/command_tree.h"
#include "runner/cli/output.h"
#include "runner/cli/parser.h"
#include "runner/program_context.h"
#include "runner/startup.h"

int main(int argc, char** argv) {
  using namespace kibo::runner;
  prepare_standard_streams();

  // Keeps argv[0], which the usage errors below need for the program's name; with argc 0 the
  // vector is simply empty.
  const std::vector<std::string> args(argv, argv + argc);
  std::optional<ParseExit> version = leading_version_request(args);
  // A leading version request skips the parser, so the remaining arguments are not checked. Both
  // outcomes share one variant so that the branch below prints either.
  std::variant<Matches, ParseExit> parsed =
      version ? std::variant<Matches, ParseExit>(std::move(*version))
              : parse_command_line(program_command_tree(), args);
  if (const ParseExit* exit = std::get_if<ParseExit>(&parsed)) {
    if (exit->to_stderr) {
      write_best_effort(STDERR_FILENO, exit->text);
      return exit->status;
    }
    // Help and version asked for: an answer like any other, so it must be written whole.
    AnswerOutput answer;
    answer.write(exit->text);
    // A failed write replaces the parser's status with 1, so a caller does not take a cut-off
    // answer for a complete one.
    if (auto done = answer.finish({}); !done) {
      write_best_effort(STDERR_FILENO, "error: " + kibo::utf8::terminal_safe(done.error()) + "\n");
      return 1;
    }
    return exit->status;
  }
  kibo::Result<Command> command = command_from_matches(std::get<Matches>(parsed));
  // Rendered with a freshly built tree, as a parse error would be.
  const std::string bin = args.empty() ? std::string(kProgramName) : args[0];
  // "/opt/bin/kibo-mcp" gives "kibo-mcp"; a name without a slash is used whole.
  const size_t slash = bin.rfind('/');
  const std::string bin_name = slash == std::string::npos ? bin : bin.substr(slash + 1);
  if (!command) {
    ParseExit exit = render_usage_error(build_command_tree(), command.error(), bin_name);
    write_best_effort(STDERR_FILENO, exit.text);
    return exit.status;
  }
  // Needs the built command, hence after the check above, and comes before run_command so that a
  // refused command never starts.
  if (std::optional<std::string> refused = usage_refusal(*command)) {
    ParseExit exit = render_usage_error(build_command_tree(), {std::string(command_name(*command))},
                                        *refused, bin_name);
    write_best_effort(STDERR_FILENO, exit.text);
    return exit.status;
  }
  return run_command(*command);
}
