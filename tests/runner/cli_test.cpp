// The command line as the owner sees it: help, version, usage errors and exit statuses of the
// real kibo-mcp binary for the whole command tree. Long help texts live in golden/; run with
// KIBO_UPDATE_GOLDEN=1 to rewrite them after a deliberate change, then review the diff.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/version.h"
#include "program_run.h"
#include "runner/cli/command.h"
#include "runner/cli/command_tree.h"
#include "runner/cli/parser.h"
#include "runner/install/maker.h"

// The file's own namespace keeps its using-directives from the other test files of its
// folder, which are compiled together with it.
namespace cli_test {

namespace fs = std::filesystem;
using namespace kibo::runner;
using namespace kibo::runner::testing;

namespace {

// Every command path that has its own help.
const std::vector<std::vector<std::string>> kHelpPaths = {
    {},
    {"serve"},
    {"serve-api"},
    {"run"},
    {"watch"},
    {"link"},
    {"unlink"},
    {"config"},
    {"config", "list"},
    {"config", "get"},
    {"config", "set"},
    {"config", "staged"},
    {"config", "apply"},
    {"config", "discard"},
    {"status"},
    {"token"},
    {"token", "create"},
    {"token", "rotate"},
    {"token", "revoke"},
    {"update"},
    {"start"},
    {"stop"},
    {"uninstall"},
    {"key"},
    {"key", "add"},
    {"key", "remove"},
    {"key", "list"},
    {"runner-status"},
    {"probe-provider"},
    {"register"},
    {"retire-legacy"},
    {"configure-watch"},
    {"news"},
};

// The words of a command path are joined with underscores and hyphens inside a word stay, so
// {"config", "set"} gives config_set.txt and {"configure-watch"} gives configure-watch.txt. The
// case table and the fixed-piece checks below spell these file names by hand, so a change of the
// scheme has to reach them and the files in golden/ too.
std::string golden_name(const std::vector<std::string>& path) {
  // The empty path stands for the help of the program itself; without this case its file would be
  // named just ".txt".
  if (path.empty()) return "top.txt";
  std::string name;
  // The separator is left out while the name is still empty, which keeps the first word free of a
  // leading underscore.
  for (const std::string& p : path) name += (name.empty() ? "" : "_") + p;
  return name + ".txt";
}

// KIBO_UPDATE_GOLDEN rewrites the help texts from the program (run
// CommandLine.HelpOfEveryCommandMatchesItsGoldenText alone for that); every other case checks
// the files as they stand, so a rewrite that lost a fixed piece still fails.
bool updating_golden() { return std::getenv("KIBO_UPDATE_GOLDEN") != nullptr; }

// Reads one expected text from the golden folder. A missing file is recorded as a test failure
// here and comes back as an empty string, so callers need no check of their own and the remaining
// cases still run.
std::string help_golden(const std::string& name) {
  const fs::path p = fs::path(KIBO_RUNNER_GOLDEN_DIR) / name;
  if (!fs::exists(p)) {
    // ADD_FAILURE records the failure without returning, which is why it fits in a function with a
    // return value; the ASSERT macros and FAIL can be used only in functions that return void.
    ADD_FAILURE() << "missing golden file " << p;
    return {};
  }
  return read_file(p);
}

// In update mode the text is written and nothing is compared, so this step accepts whatever the
// program printed. Otherwise the text has to match its file byte for byte.
void check_or_update(const std::string& name, const std::string& actual) {
  if (updating_golden()) {
    // Opening the stream empties the old file, and binary mode keeps the program's bytes as they
    // are. The stream is a temporary, so it is flushed and closed at the end of this statement,
    // before a later test reads the file.
    std::ofstream(fs::path(KIBO_RUNNER_GOLDEN_DIR) / name, std::ios::binary) << actual;
    return;
  }
  EXPECT_EQ(actual, help_golden(name)) << "golden " << name;
}

// The full standard error of a usage error, compared exactly, blank lines and last newline
// included. Callers give the message without "error: " and the usage without "Usage: ": the
// message "unexpected argument '-V' found" with the usage "kibo-mcp status" gives three
// paragraphs, the last one the hint about '--help'.
std::string usage_error(const std::string& message, const std::string& usage) {
  return "error: " + message + "\n\nUsage: " + usage + "\n\nFor more information, try '--help'.\n";
}

// A home without the folder that stands in for the iCloud container ("{home}" is the case's
// home folder).
std::string icloud_folder_missing() {
  // The placeholder stays in the text because the case table is built without knowing the test's
  // temporary folder; OutputsAndStatusesOfTheWholeTree fills it in. The path goes into the message
  // twice, so both occurrences have to be replaced.
  const std::string documents = "{home}/Library/Mobile Documents/iCloud~net~zentrak~vornp0/Documents";
  return "error: The link needs the folder that stands in for iCloud Drive on this system, " +
         documents + ", which does not exist: make it with `mkdir -p '" + documents +
         "'` and try again.\n";
}

// What start and stop say without launchctl, the case on this system.
std::string no_launch_agent(const std::string& instead) {
  // The advice that differs between the commands comes in as `instead`. It follows a semicolon and
  // gets its newline here, so callers pass a sentence that starts in lower case and has no line
  // end.
  return "error: The background service is the macOS launch agent, which this system does not "
         "have (no /bin/launchctl); " + instead + "\n";
}

// The tip of a word that names a tool of the MCP server.
std::string mcp_tool_tip(const std::string& tool) {
  // Takes the server's own spelling of the tool, which can differ from the word typed: `doctor` is
  // answered with runner_doctor and `link-qr` with link_qr. There is no newline at the end, since
  // usage_error_with_tip adds the spacing around a tip.
  return "`" + tool +
         "` is a tool of the MCP server, not a command: an AI app calls it through `kibo-mcp "
         "serve` (set your apps up with `kibo-mcp register`)";
}

// The same layout as usage_error, with the tip as an indented paragraph of its own between the
// message and the usage. The two are kept apart so that a case without a tip also proves that none
// is printed.
std::string usage_error_with_tip(const std::string& message, const std::string& tip,
                                 const std::string& usage) {
  return "error: " + message + "\n\n  tip: " + tip + "\n\nUsage: " + usage +
         "\n\nFor more information, try '--help'.\n";
}

// One run of the program and everything it should show. The arguments leave out the program name,
// and both streams are compared in full, so an empty string means that the stream must stay
// silent.
struct CommandLineCase {
  std::vector<std::string> args;
  // In the table 0 is success, 1 is a command line that parsed but whose command then failed, and
  // 2 is a usage error or a bare invocation that needed a subcommand.
  int status;
  std::string out;  // "@name" reads golden/name
  // Takes "@name" as well: the bare invocations print a whole help text here instead of on
  // standard output.
  std::string err;
};

// A leading '@' turns the rest into a golden file name, so "@key.txt" becomes the content of
// golden/key.txt. An expected output that really began with '@' could therefore not be written
// literally in the table.
std::string expand(const std::string& text) {
  return !text.empty() && text[0] == '@' ? help_golden(text.substr(1)) : text;
}

// The table is built on the first call and not during static initialization, and the reference it
// returns stays valid for the rest of the run. The rows run in this order against one shared home
// folder, so a new row must not leave behind state that a later one expects to be absent, such as
// a token.
const std::vector<CommandLineCase>& cases() {
  // Number rows sit just past a limit: 65536 is one more than a 16-bit port can hold, and
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit value. Close pairs show which
  // check answers first: `serve --port 0` lacks --http and ends with 2, while `serve --http --port
  // 0` parses and ends with 1 for want of a token. `--interval -1` counts as having no value,
  // whereas the equals sign in `--port=-1` attaches the value, which is then refused as a number.
  static const std::vector<CommandLineCase> kCases = {
      // Bare invocations print help as an error.
      {{}, 2, "", "@top.txt"},
      {{"key"}, 2, "", "@key.txt"},
      // Help and version requested explicitly.
      {{"--help"}, 0, "@top.txt", ""},
      {{"-h"}, 0, "@top.txt", ""},
      {{"help"}, 0, "@top.txt", ""},
      {{"--version"}, 0, std::string(kibo::kProgramVersionTag) + "\n", ""},
      {{"-V"}, 0, std::string(kibo::kProgramVersionTag) + "\n", ""},
      {{"help", "config", "set"}, 0, "@config_set.txt", ""},
      {{"config", "help", "set"}, 0, "@config_set.txt", ""},
      {{"key", "help", "add"}, 0, "@key_add.txt", ""},
      {{"help", "help"}, 0,
       "Print this message or the help of the given subcommand(s)\n\nUsage: kibo-mcp help "
       "[COMMAND]...\n\nArguments:\n  [COMMAND]...  Print help for the subcommand(s)\n",
       ""},
      // A help flag wins over a missing required argument.
      {{"run", "--help"}, 0, "@run.txt", ""},
      // Version exists only at the top level.
      {{"watch", "--version"}, 2, "",
       usage_error("unexpected argument '--version' found", "kibo-mcp watch [OPTIONS]")},
      {{"status", "-V"}, 2, "", usage_error("unexpected argument '-V' found", "kibo-mcp status")},
      // serve: --port needs --http and a port-sized number.
      {{"serve", "--port", "0"}, 2, "",
       usage_error("the following required arguments were not provided:\n  --http",
                   "kibo-mcp serve --http --port <PORT>")},
      {{"serve", "--http", "--port", "65536"}, 2, "",
       usage_error("invalid value '65536' for '--port <PORT>': number too large to fit in target type",
                   "kibo-mcp serve [OPTIONS]")},
      {{"serve", "--http", "--port=-1"}, 2, "",
       usage_error("invalid value '-1' for '--port <PORT>': invalid digit found in string",
                   "kibo-mcp serve [OPTIONS]")},
      {{"serve", "--http", "--port", "80x"}, 2, "",
       usage_error("invalid value '80x' for '--port <PORT>': invalid digit found in string",
                   "kibo-mcp serve [OPTIONS]")},
      {{"serve", "--http", "--port"}, 2, "",
       usage_error("a value is required for '--port <PORT>' but none was supplied",
                   "kibo-mcp serve [OPTIONS]")},
      {{"serve", "--http", "--http"}, 2, "",
       usage_error("the argument '--http' cannot be used multiple times", "kibo-mcp serve [OPTIONS]")},
      {{"serve", "--http=yes"}, 2, "",
       usage_error("unexpected value 'yes' for '--http' found; no more were expected",
                   "kibo-mcp serve [OPTIONS]")},
      {{"serve-api", "--port", "70000"}, 2, "",
       usage_error("invalid value '70000' for '--port <PORT>': number too large to fit in target type",
                   "kibo-mcp serve-api [OPTIONS]")},
      {{"serve-api", "--connect-timeout-secs", ""}, 2, "",
       usage_error("invalid value '' for '--connect-timeout-secs <CONNECT_TIMEOUT_SECS>': cannot "
                   "parse integer from empty string",
                   "kibo-mcp serve-api [OPTIONS]")},
      // Seconds: unsigned 64-bit whole numbers only.
      {{"news", "--interval", "3h"}, 2, "",
       usage_error("invalid value '3h' for '--interval <INTERVAL>': invalid digit found in string",
                   "kibo-mcp news [OPTIONS]")},
      {{"watch", "--interval", "-1"}, 2, "",
       usage_error("a value is required for '--interval <INTERVAL>' but none was supplied",
                   "kibo-mcp watch [OPTIONS]")},
      {{"watch", "--interval= 5"}, 2, "",
       usage_error("invalid value ' 5' for '--interval <INTERVAL>': invalid digit found in string",
                   "kibo-mcp watch [OPTIONS]")},
      {{"link", "--timeout", "18446744073709551616"}, 2, "",
       usage_error("invalid value '18446744073709551616' for '--timeout <TIMEOUT>': number too "
                   "large to fit in target type",
                   "kibo-mcp link [OPTIONS]")},
      // Missing and unexpected positional arguments.
      {{"run"}, 2, "",
       usage_error("the following required arguments were not provided:\n  <FILE>",
                   "kibo-mcp run <FILE>")},
      {{"unlink"}, 2, "",
       usage_error("the following required arguments were not provided:\n  <PAIR_ID>",
                   "kibo-mcp unlink <PAIR_ID>")},
      {{"config", "set", "k"}, 2, "",
       usage_error("the following required arguments were not provided:\n  <VALUE>",
                   "kibo-mcp config set <KEY> <VALUE>")},
      {{"probe-provider", "abc"}, 2, "",
       usage_error("the following required arguments were not provided:\n  <PROVIDER>",
                   "kibo-mcp probe-provider <PAIR_ID> <PROVIDER>")},
      {{"probe-provider", "a", "b", "c"}, 2, "",
       usage_error("unexpected argument 'c' found", "kibo-mcp probe-provider <PAIR_ID> <PROVIDER>")},
      {{"register", "cursor", "vscode"}, 2, "",
       usage_error("unexpected argument 'vscode' found", "kibo-mcp register [TARGET]")},
      {{"retire-legacy", "--user", "owner"}, 2, "",
       usage_error("the following required arguments were not provided:\n  --step <STEP>",
                   "kibo-mcp retire-legacy --user <USER> --step <STEP>")},
      {{"retire-legacy"}, 2, "",
       usage_error(
           "the following required arguments were not provided:\n  --user <USER>\n  --step <STEP>",
           "kibo-mcp retire-legacy --user <USER> --step <STEP>")},
      {{"configure-watch", "--interval", "9"}, 2, "",
       usage_error("the following required arguments were not provided:\n  --dir <DIR>",
                   "kibo-mcp configure-watch --dir <DIR> --interval <INTERVAL>")},
      {{"status", "extra"}, 2, "", usage_error("unexpected argument 'extra' found", "kibo-mcp status")},
      {{"start", "--now"}, 2, "", usage_error("unexpected argument '--now' found", "kibo-mcp start")},
      {{"update", "--force"}, 2, "",
       usage_error("unexpected argument '--force' found", "kibo-mcp update [OPTIONS]")},
      {{"token", "create", "x"}, 2, "",
       usage_error("unexpected argument 'x' found", "kibo-mcp token create")},
      // Unknown subcommands and actions.
      {{"nosuch"}, 2, "", usage_error("unrecognized subcommand 'nosuch'", "kibo-mcp <COMMAND>")},
      {{"token", "show"}, 2, "",
       usage_error("unrecognized subcommand 'show'", "kibo-mcp token [COMMAND]")},
      {{"key", "show"}, 2, "", usage_error("unrecognized subcommand 'show'", "kibo-mcp key <COMMAND>")},
      {{"help", "nosuch"}, 2, "", usage_error("unrecognized subcommand 'nosuch'", "kibo-mcp <COMMAND>")},
      {{"--http"}, 2, "", usage_error("unexpected argument '--http' found", "kibo-mcp <COMMAND>")},
      {{"key", "--"}, 2, "",
       usage_error("'kibo-mcp key' requires a subcommand but one was not provided\n  [subcommands: "
                   "add, remove, list, help]",
                   "kibo-mcp key <COMMAND>")},
      // Not UTF-8.
      {{"run", "\xff\xfe"}, 2, "",
       usage_error("invalid UTF-8 was detected in one or more arguments", "kibo-mcp run <FILE>")},
      {{"\xff"}, 2, "",
       usage_error("invalid UTF-8 was detected in one or more arguments", "kibo-mcp <COMMAND>")},
      // Command lines that parse reach the dispatcher; these subcommands have no handler yet.
      {{"serve"}, 0, "", ""},  // stdio: standard input is empty, so the server ends at once
      {{"serve", "--http", "--port", "0"}, 1, "",
       "error: serve --http needs a token first: run `kibo-mcp token create` in Terminal.\n"},
      {{"run", ""}, 1, "", "error: could not read mission : No such file or directory\n"},
      {{"run", "--", "--help"}, 1, "", "error: could not read mission --help: No such file or directory\n"},
      // A malformed pair id is answered first, before the store or a confirmation.
      {{"unlink", "abc", "--confirm"}, 1, "",
       "error: pair id must be a 32-character lowercase hex string\n"},
      {{"unlink", "zz"}, 1, "", "error: pair id must be a 32-character lowercase hex string\n"},
      {{"unlink", "0123456789abcdef0123456789abcdef", "--confirm"}, 1, "", icloud_folder_missing()},
      // Without launchd the background service's commands say so and what to run here (they
      // are driven against stand-in Mac tools in lifecycle_test).
      {{"start"}, 1, "",
       no_launch_agent("run the background runner in the foreground here with `kibo-mcp watch "
                       "--dir <folder>`.")},
      {{"stop"}, 1, "",
       no_launch_agent("a `kibo-mcp watch` started here runs in the foreground and stops with "
                       "Ctrl-C (or when its process is sent SIGTERM).")},
      {{"uninstall"}, 1, "",
       "error: `kibo-mcp uninstall` removes the Mac installation (its launch agent and its "
       "installer receipt), which this system does not have (no /bin/launchctl); remove what "
       "`cmake --install` put in place with `sudo xargs rm -f < build/install_manifest.txt` "
       "instead.\n"},
      {{"register", "nosuchapp"}, 1, "",
       "error: Quillmar Tallox for Mac isn't installed at /usr/local/bin/kibo-mcp, so there is "
       "nothing to point your AI apps at. Install Quillmar Tallox for Mac from " +
           std::string(kibo::runner::kMakerWebAddress) + "; the installer registers your apps.\n"},
      {{"retire-legacy", "--user", "owner", "--step", "other"}, 1, "",
       "error: no account named owner on this Mac\n"},
      {{"link", "--timeout", "30", "--no-wait"}, 1, "", icloud_folder_missing()},
      // A poll interval of 0 is refused before anything starts; one pass never waits.
      {{"watch", "--interval", "0", "--github", "o/r"}, 2, "",
       usage_error("invalid value '0' for '--interval <INTERVAL>': the poll interval is at least "
                   "1 second (use --once for a single pass)",
                   "kibo-mcp watch [OPTIONS]")},
      {{"watch", "--interval", "0", "--once", "--github", "o/r"}, 1, "",
       "error: set KIBO_GITHUB_TOKEN to use the github courier\n"},
      // A negative value gets the hint that passes it; passed, the setting's own rule answers.
      {{"config", "set", "watch.interval_secs", "-5"}, 2, "",
       usage_error_with_tip("unexpected argument '-5' found", "to pass '-5' as a value, use '-- -5'",
                            "kibo-mcp config set <KEY> <VALUE>")},
      {{"config", "set", "watch.interval_secs", "--", "-5"}, 1, "",
       "error: watch.interval_secs is a whole number of seconds from 2 to 3600\n"},
      // A tool of the MCP server typed as a subcommand: where it is.
      {{"doctor"}, 2, "",
       usage_error_with_tip("unrecognized subcommand 'doctor'", mcp_tool_tip("runner_doctor"),
                            "kibo-mcp <COMMAND>")},
      {{"help", "link-qr"}, 2, "",
       usage_error_with_tip("unrecognized subcommand 'link-qr'", mcp_tool_tip("link_qr"),
                            "kibo-mcp <COMMAND>")},
  };
  return kCases;
}

// Names a command line in failure messages. The quotes make empty and blank arguments visible:
// {"run", ""} reads kibo-mcp 'run' ''. Nothing is escaped, so this is for reading and not for
// pasting into a shell.
std::string describe(const std::vector<std::string>& args) {
  std::string s = "kibo-mcp";
  for (const std::string& a : args) s += " '" + a + "'";
  return s;
}

}  // namespace

// The `--help` run is the reference for its path: it is checked against the golden file, and the
// other spellings are then compared with its output instead of with the file. Those comparisons
// therefore still test something while the golden files are being rewritten.
TEST(CommandLine, HelpOfEveryCommandMatchesItsGoldenText) {
  TempDir home;
  for (const auto& path : kHelpPaths) {
    std::vector<std::string> args = path;
    // For the empty path this leaves `--help` as the sole argument, which asks for the top-level
    // help.
    args.push_back("--help");
    ProgramRun r = run_program(args, home.path());
    EXPECT_EQ(r.status, 0) << describe(args);
    EXPECT_EQ(r.err, "") << describe(args);
    check_or_update(golden_name(path), r.out);

    // -h and the help action print the same text.
    args.back() = "-h";
    // Just the printed text is compared for this spelling; status and standard error were checked
    // on the `--help` run.
    EXPECT_EQ(run_program(args, home.path()).out, r.out) << describe(args);
    // The empty path is left out here, as bare `help` has its own row in the case table. The paths
    // listed now have two words at most, so a deeper one would get no check through the help
    // action until this bound is raised.
    if (!path.empty() && path.size() <= 2) {
      std::vector<std::string> via_action = {"help"};
      // The action comes first and the path after it, as in `help config set`.
      via_action.insert(via_action.end(), path.begin(), path.end());
      EXPECT_EQ(run_program(via_action, home.path()).out, r.out) << describe(via_action);
    }
  }
}

// Runs the real binary once for each row and compares status and both streams. The checks do not
// stop the test, so one wrong row still lets the later ones report.
TEST(CommandLine, OutputsAndStatusesOfTheWholeTree) {
  TempDir home;
  // Takes its text by value because it edits it in place, leaving the shared static table
  // untouched.
  const auto in_home = [&home](std::string text) {
    // The search starts over after each replacement until no placeholder is left, which covers
    // texts that name the folder twice. It ends because the temporary path does not itself contain
    // "{home}".
    for (size_t at = text.find("{home}"); at != std::string::npos; at = text.find("{home}", at)) {
      // 6 is the length of "{home}", the part cut out; the path put in its place can have any
      // length.
      text.replace(at, 6, home.path().string());
    }
    return text;
  };
  for (const CommandLineCase& c : cases()) {
    ProgramRun r = run_program(c.args, home.path());
    EXPECT_EQ(r.status, c.status) << describe(c.args);
    // The golden file is read first and the home folder filled in afterwards, so a placeholder
    // would work inside a golden file too.
    EXPECT_EQ(r.out, in_home(expand(c.out))) << describe(c.args);
    EXPECT_EQ(r.err, in_home(expand(c.err))) << describe(c.args);
  }
}

// Reads the golden files and does not start the program. The help test ties those files to the
// program's output, and this one ties them to wording written out here, so a deliberate change to
// one of these pieces has to be made in both places.
TEST(CommandLine, HelpTextsCarryTheirFixedPieces) {
  const std::string top = help_golden("top.txt");
  // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
  // test: the same words further down would give npos.
  EXPECT_EQ(top.rfind("MCP companion for Vorn-P0\n\nUsage: kibo-mcp <COMMAND>\n", 0), 0u);
  // The twenty subcommands in their order, then the help action.
  size_t at = 0;
  // Each search starts after the previous match, so a name that is present but out of order fails
  // as well.
  for (std::string_view name : kSubcommandNames) {
    // The newline and indent before the name and the space after it pin the match to an entry of
    // the list: "serve" does not match the line of "serve-api", nor "config" that of
    // "configure-watch".
    size_t found = top.find("\n  " + std::string(name) + " ", at);
    // This has to stop the test: npos + 1 wraps to 0, and the next search would start again from
    // the top and lose the order.
    ASSERT_NE(found, std::string::npos) << name;
    // One character past the newline that opened the match is enough to keep the next search from
    // finding the same entry.
    at = found + 1;
  }
  // Starting from `at` also requires the help action to stand after the last subcommand.
  EXPECT_NE(top.find("\n  help ", at), std::string::npos);
  // Both options are looked for as one string, so their order, their alignment and the absence of
  // a line between them count too.
  EXPECT_NE(top.find("  -h, --help     Print help\n  -V, --version  Print version\n"), std::string::npos);

  const std::string key_add = help_golden("key_add.txt");
  // The leading newline makes this a line of its own, and the comparison below requires it to be
  // the last one of the help text.
  const std::string provider_line =
      "\nBuilt-in providers: openai, anthropic, deepseek, openrouter, xai, gemini, meta (or any "
      "custom route slug).\n";
  // The sizes are unsigned, so for a shorter text the subtraction below would wrap to a huge
  // offset and substr would throw. A missing golden file, read as an empty string, is stopped
  // here.
  ASSERT_GE(key_add.size(), provider_line.size());
  EXPECT_EQ(key_add.substr(key_add.size() - provider_line.size()), provider_line);

  // The default stands twice in this line, in the description and in the brackets, so a changed
  // default shows up in both.
  EXPECT_NE(help_golden("watch.txt").find("Poll interval in seconds (watch mode). Default 5 [default: 5]"),
            std::string::npos);
  EXPECT_NE(help_golden("link.txt").find("How long to wait for the iPhone, in seconds [default: 600]"),
            std::string::npos);
  // An empty text would pass this check, but a missing file has already been recorded as a failure
  // by help_golden.
  EXPECT_EQ(help_golden("configure-watch.txt").find("[default:"), std::string::npos);
  // Square brackets mark the subcommand as optional here, and the angle brackets of `key` on the
  // next line mark it as required, which matches the table's row where a bare `key` ends with 2.
  EXPECT_NE(help_golden("config.txt").find("Usage: kibo-mcp config [COMMAND]\n"), std::string::npos);
  EXPECT_NE(help_golden("key.txt").find("Usage: kibo-mcp key <COMMAND>\n"), std::string::npos);
}

// Calls the parser directly, which lets the test choose the program name. That name is the first
// element here, unlike the argument lists given to run_program. Its folder is dropped from the
// usage: /opt/bin/kibo-dev shows as kibo-dev.
TEST(CommandLine, UsageShowsTheNameTheProgramWasStartedUnder) {
  // `run` without its file is a simple way to get an answer that contains a usage line; a complete
  // command line would give Matches and no text to compare.
  std::variant<Matches, ParseExit> parsed =
      parse_command_line(build_command_tree(), {"/opt/bin/kibo-dev", "run"});
  // Stops the test on the wrong alternative, since std::get would throw std::bad_variant_access
  // below.
  ASSERT_TRUE(std::holds_alternative<ParseExit>(parsed));
  EXPECT_EQ(std::get<ParseExit>(parsed).text,
            usage_error("the following required arguments were not provided:\n  <FILE>",
                        "kibo-dev run <FILE>"));
}

// The version answer given before any command tree is built agrees with the parser's for
// every command line it claims, and claims no other.
TEST(CommandLine, LeadingVersionRequestAgreesWithTheParser) {
  // In these the version flag comes directly after the program name, and what follows does not
  // matter: even an unknown flag such as --no-such-flag leaves the answer a version and not a
  // usage error.
  const std::vector<std::vector<std::string>> claimed = {
      {"kibo-mcp", "--version"},
      {"kibo-mcp", "-V"},
      {"/opt/bin/kibo-dev", "--version", "serve", "--http"},
      {"kibo-mcp", "-V", "--no-such-flag"},
  };
  for (const auto& args : claimed) {
    std::optional<ParseExit> early = leading_version_request(args);
    // The optional is dereferenced below, so a request that was not claimed has to end the test
    // here.
    ASSERT_TRUE(early) << describe(args);
    std::variant<Matches, ParseExit> parsed = parse_command_line(build_command_tree(), args);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(parsed)) << describe(args);
    const ParseExit& exit = std::get<ParseExit>(parsed);
    // Text, status and output stream are compared one by one, as a caller of the early answer
    // would need all three to behave as the parser does.
    EXPECT_EQ(early->text, exit.text) << describe(args);
    EXPECT_EQ(early->status, exit.status) << describe(args);
    EXPECT_EQ(early->to_stderr, exit.to_stderr) << describe(args);
  }
  // Near misses that the shortcut has to leave alone: a list without even a program name, a flag
  // after a subcommand or after `--`, a value attached with an equals sign, and the wrong letter
  // case. A `--version` after `serve` must not be claimed, because version exists only at the top
  // level.
  const std::vector<std::vector<std::string>> left_to_the_parser = {
      {},
      {"kibo-mcp"},
      {"kibo-mcp", "serve", "--version"},
      {"kibo-mcp", "--version=1"},
      {"kibo-mcp", "--", "--version"},
      {"kibo-mcp", "-v"},
      {"kibo-mcp", "--Version"},
      {"kibo-mcp", "help", "--version"},
  };
  // Checks just that the shortcut declines these; what the parser answers for them is not looked
  // at here.
  for (const auto& args : left_to_the_parser) {
    EXPECT_FALSE(leading_version_request(args)) << describe(args);
  }
}

}  // namespace cli_test
