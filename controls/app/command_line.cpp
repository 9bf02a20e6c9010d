/*
 * Reads the caller's arguments in one left-to-right pass, stopping with an error at the first word
 * it refuses, so a caller gets either a whole CommandLine or one message. The default runner is
 * looked up only after the pass, when no --runner was given. The static argument count and vector
 * at the end are independent of the words parsed.
 */
#include "controls/app/command_line.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <system_error>

#include "controls/core/owner_ipc.h"

namespace kibo::controls {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSeeHelp = "; see vorn-controls --help";

// kibo-mcp beside the running program (as `cmake --install` puts them), when it is a regular,
// executable file; else the installed runner.
fs::path default_runner() {
  // With an error_code, read_symlink reports failure instead of throwing; a failure falls through
  // to the installed runner.
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const fs::path beside = self.parent_path() / "kibo-mcp";
    struct stat meta {};
    // stat follows symbolic links, so a link to a regular file passes. access tests the real user
    // and group ids, not the effective ones.
    if (::stat(beside.c_str(), &meta) == 0 && S_ISREG(meta.st_mode) &&
        ::access(beside.c_str(), X_OK) == 0) {
      return beside;
    }
  }
  return fs::path(std::string(kInstalledRunner));
}

Result<fs::path> runner_value(std::string_view value) {
  if (value.empty()) return err("vorn-controls: --runner needs a program" + std::string(kSeeHelp));
  // Tested before the slash so that a forgotten value gets the clearer message: in `--runner
  // --help` the word --help is taken as the value and refused here.
  if (value.front() == '-') {
    return err("vorn-controls: the runner '" + std::string(value) +
               "' is not a program path (it starts with a dash); give --runner an absolute path");
  }
  if (value.front() != '/') {
    return err("vorn-controls: the runner '" + std::string(value) +
               "' is not an absolute path; give --runner an absolute path");
  }
  return fs::path(std::string(value));
}

}  // namespace

Result<CommandLine> read_command_line(int argc, const char* const* argv) {
  CommandLine line;
  bool runner_given = false;
  bool link_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word(argv[i] != nullptr ? argv[i] : "");
    if (word == "-h" || word == "--help") {
      // The pass goes on after help, so `--help --bogus` is still an error.
      line.help = true;
      continue;
    }
    if (word == "--runner" || word.starts_with("--runner=")) {
      if (runner_given)
        return err("vorn-controls: --runner is given twice" + std::string(kSeeHelp));
      runner_given = true;
      std::string_view value;
      if (word == "--runner") {
        if (i + 1 >= argc)
          return err("vorn-controls: --runner needs a program" + std::string(kSeeHelp));
        // Advancing i consumes the value; otherwise the next round would read it as a link.
        value = argv[++i] != nullptr ? argv[i] : "";
      } else {
        // `--runner=/opt/r` leaves `/opt/r`; a bare `--runner=` leaves an empty value, which
        // runner_value refuses.
        value = word.substr(std::string_view("--runner=").size());
      }
      auto runner = runner_value(value);
      if (!runner) return err(std::move(runner).error());
      line.runner = *runner;
      continue;
    }
    // Must come before word.front(), which is undefined on an empty view.
    if (word.empty()) {
      return err("vorn-controls: an empty argument is neither a switch nor a link" +
                 std::string(kSeeHelp));
    }
    if (word.front() == '-') {
      return err("vorn-controls: unknown switch '" + std::string(word) + "'" +
                 std::string(kSeeHelp));
    }
    if (link_given) {
      return err("vorn-controls: one link at a time ('" + std::string(word) + "' is a second)" +
                 std::string(kSeeHelp));
    }
    link_given = true;
    line.link = std::string(word);
  }
  if (!runner_given) line.runner = default_runner();
  return line;
}

std::string usage_text() {
  return "Usage: vorn-controls [--runner <program>] [<link>]\n"
         "Vorn Controls: the owner's window over the runner's owner socket.\n"
         "\n"
         "Options:\n"
         "  -h, --help           Shows this text.\n"
         "  --runner <program>   The runner program the owner service must run, an absolute\n"
         "                       path (default: kibo-mcp beside vorn-controls, else " +
         std::string(kInstalledRunner) +
         ").\n"
         "\n"
         "Arguments:\n"
         "  <link>               A vorn-controls:// link to open.\n";
}

int& qt_argument_count() {
  // Static because Qt's application object keeps a reference to the count and needs it, like the
  // vector, for its whole life.
  static int count = 1;
  return count;
}

char** qt_arguments() {
  static char name[] = "vorn-controls";
  static char* arguments[] = {name, nullptr};
  return arguments;
}

}  // namespace kibo::controls
