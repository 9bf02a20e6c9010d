// The process entry of kibo-mcp.
#include <unistd.h>

#include <string>
#include <vector>

#include "runner/cli/cli.h"
#include "runner/startup.h"

namespace {

void write_to(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kibo::runner;
  prepare_standard_streams();

  const std::vector<std::string> args(argv, argv + argc);
  std::variant<Matches, ParseExit> parsed = parse_command_line(build_command_tree(), args);
  if (const ParseExit* exit = std::get_if<ParseExit>(&parsed)) {
    write_to(exit->to_stderr ? STDERR_FILENO : STDOUT_FILENO, exit->text);
    return exit->status;
  }
  kibo::Result<Command> command = command_from_matches(std::get<Matches>(parsed));
  if (!command) {
    // Rendered with a freshly built tree, as a parse error would be.
    const std::string bin = args.empty() ? std::string(kProgramName) : args[0];
    const size_t slash = bin.rfind('/');
    ParseExit exit = render_usage_error(build_command_tree(), command.error(),
                                        slash == std::string::npos ? bin : bin.substr(slash + 1));
    write_to(STDERR_FILENO, exit.text);
    return exit.status;
  }
  return run_command(*command);
}
