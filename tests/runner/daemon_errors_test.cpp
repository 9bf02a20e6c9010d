// daemon-errors.log and the log folder: record format, file mode, rotation, truncation, and
// what the long-running and the short-lived subcommands leave behind.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.h"
#include "base/version.h"
#include "platform/environment.h"
#include "program_run.h"
#include "runner/cli/output.h"
#include "runner/daemon_log.h"
#include "tests/support/test_context.h"

// The file's own namespace keeps its using-directives from the other test files of its
// folder, which are compiled together with it.
namespace daemon_errors_test {

namespace fs = std::filesystem;
using namespace kibo;
using namespace kibo::runner;
using namespace kibo::runner::testing;

namespace {

// Covers the error log at two levels. The first tests call append_daemon_error on a temporary
// folder and compare text, mode and rotation; the start-up tests run the built program as a child
// with its folders set through the environment, then read its status, its error output and the
// log. lines_of splits such text and kRecord takes a record apart. A last line without a line feed
// still counts as a line, while a final line feed adds no empty one.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t eol = text.find('\n', start);
    if (eol == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, eol - start));
    start = eol + 1;
  }
  return lines;
}

// For tests that match the time only by its pattern; the test of the exact text sets a
// ManualClock.
const time::SystemClock kSystemClock;

// Only the dot is escaped. That is enough while the version tag holds no other character with a
// meaning in a regex, such as a plus sign or a bracket.
std::string escaped_for_regex(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '.') out += '\\';
    out += c;
  }
  return out;
}

// Used with regex_match, which must consume the whole line, so text in front of the time fails the
// match. Group 1 is the message.
const std::regex kRecord(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z pid=\d+ )" +
                         escaped_for_regex(kibo::kProgramVersionTag) + " (.*)");

}  // namespace

TEST(DaemonErrors, RecordFormatFolderCreationAndMode) {
  TempDir dir;
  // Neither level exists yet: the first append has to create both, and the second finds them
  // there.
  const fs::path folder = dir.path() / "a" / "b";
  // The fraction is close to a full second, and the expected records still say 02Z: it is cut off,
  // not rounded up to 03.
  time::ManualClock clock(time::Timestamp{1769847302, 987654321});  // 2026-01-31T08:15:02.98Z
  ASSERT_TRUE(append_daemon_error(clock, folder, "first").ok());
  // The line feed inside the message must turn into a blank, or one record would spread over two
  // lines.
  ASSERT_TRUE(append_daemon_error(clock, folder, "second\nline").ok());
  const fs::path file = folder / "daemon-errors.log";
  const std::string pid = std::to_string(::getpid());
  const std::string tag = " " + std::string(kibo::kProgramVersionTag) + " ";
  EXPECT_EQ(read_file(file), "2026-01-31T08:15:02Z pid=" + pid + tag + "first\n" +
                                 "2026-01-31T08:15:02Z pid=" + pid + tag + "second line\n");
  EXPECT_EQ(mode_of(file), 0600u);
}

TEST(DaemonErrors, AnExistingFileIsAppendedToAndMadePrivate) {
  TempDir dir;
  const fs::path file = dir.path() / "daemon-errors.log";
  // This line is not in the record format and must survive as it is. The mode is then set to 0644
  // explicitly, since the mode of a new file depends on the umask, so that the change to 0600 can
  // be seen.
  std::ofstream(file) << "older\n";
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(append_daemon_error(kSystemClock, dir.path(), "newer").ok());
  auto lines = lines_of(read_file(file));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "older");
  std::smatch m;
  // m keeps iterators into lines[1], so that string has to stay alive and unchanged while the
  // groups are read.
  ASSERT_TRUE(std::regex_match(lines[1], m, kRecord)) << lines[1];
  EXPECT_EQ(m[1], "newer");
  EXPECT_EQ(mode_of(file), 0600u);
}

TEST(DaemonErrors, LongMessagesAreCutAtTwoThousandCharacters) {
  TempDir dir;
  // 3,000 characters of two and one bytes, with line feeds among them.
  std::string message;
  // Each round adds three characters in four bytes. The literal is split because an "a" right
  // after \xA9 would be read as a further hex digit.
  for (int i = 0; i < 1000; ++i) message += "\xC3\xA9" "a\n";
  ASSERT_TRUE(append_daemon_error(kSystemClock, dir.path(), message).ok());
  auto lines = lines_of(read_file(dir.path() / "daemon-errors.log"));
  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kRecord));
  std::string expected;
  // 666 rounds give 1,998 characters and the two below complete 2,000, which take 2,667 bytes; a
  // limit counted in bytes would cut earlier. The ellipsis comes on top of the 2,000, and the cut
  // never falls inside a character.
  for (int i = 0; i < 666; ++i) expected += "\xC3\xA9" "a ";
  expected += "\xC3\xA9" "a";  // 2,000 characters
  expected += "\xE2\x80\xA6";
  EXPECT_EQ(m[1].str(), expected);

  // Exactly 2,000 characters stay as they are.
  TempDir exact;
  ASSERT_TRUE(append_daemon_error(kSystemClock, exact.path(), std::string(2000, 'x')).ok());
  auto exact_lines = lines_of(read_file(exact.path() / "daemon-errors.log"));
  ASSERT_TRUE(std::regex_match(exact_lines.at(0), m, kRecord));
  EXPECT_EQ(m[1].str(), std::string(2000, 'x'));
}

TEST(DaemonErrors, RotationAboveTheLimitOnly) {
  // 262,144 is 256 times 1,024. A log of exactly that size is still appended to, while one byte
  // more moves it aside before the new record is written.
  for (uintmax_t size : {uintmax_t{262'144}, uintmax_t{262'145}}) {
    TempDir dir;
    const fs::path file = dir.path() / "daemon-errors.log";
    const fs::path previous = dir.path() / "daemon-errors.log.1";
    std::ofstream(previous) << "oldest\n";
    // The line feed is the last of the size bytes, hence the minus one.
    std::ofstream(file) << std::string(size - 1, 'o') << "\n";
    ASSERT_TRUE(append_daemon_error(kSystemClock, dir.path(), "next").ok());
    if (size > 262'144) {
      // The old log replaces the earlier file and is not added to it: the size is 262,145, not the
      // 262,152 that the seven bytes of "oldest" and its line feed would make.
      EXPECT_EQ(fs::file_size(previous), size) << size;
      auto lines = lines_of(read_file(file));
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(std::regex_match(lines[0], kRecord));
    } else {
      EXPECT_EQ(read_file(previous), "oldest\n");
      EXPECT_GT(fs::file_size(file), size);
    }
  }
}

TEST(DaemonErrors, OnlyFailureToOpenIsReported) {
  TempDir dir;
  // A plain file in the place of a parent folder makes creation fail for every user, while missing
  // permissions would not stop root.
  const fs::path blocker = dir.path() / "file";
  std::ofstream(blocker) << "x";
  EXPECT_FALSE(append_daemon_error(kSystemClock, blocker / "sub", "m").ok());
  daemon_error_sink(kSystemClock, blocker / "sub", "ignored");  // must not throw or end the process
}

TEST(StartUp, LongRunningFailureIsRecordedShortLivedIsNot) {
  TempDir home;
  ProgramRun watch = run_program({"watch", "--github", "o/r"}, home.path());
  EXPECT_EQ(watch.status, 1);
  EXPECT_EQ(watch.err, "error: set KIBO_GITHUB_TOKEN to use the github courier\n");
  auto lines = lines_of(read_file(home.path() / "logs" / "daemon-errors.log"));
  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kRecord)) << lines[0];
  // The log repeats the message from the error output, with the exit status in front in place of
  // "error: ".
  EXPECT_EQ(m[1], "exit 1: set KIBO_GITHUB_TOKEN to use the github courier");

  TempDir other;
  // The empty path is accepted as an argument and fails only on reading, hence the gap before the
  // colon in the message. The status is 1 as for watch, so the absent log folder is due to the
  // kind of subcommand and not to the status.
  ProgramRun status = run_program({"run", ""}, other.path());
  EXPECT_EQ(status.status, 1);
  EXPECT_EQ(status.err, "error: could not read mission : No such file or directory\n");
  EXPECT_FALSE(fs::exists(other.path() / "logs"));
}

TEST(StartUp, LogFolderDefaultsToTheConfigurationFolder) {
  TempDir home;
  // The command is put together here because this test needs the log folder variable to be absent,
  // with only HOME and the configuration folder given.
  process::Command c;
  c.program = KIBO_MCP_BINARY;
  // Saving over a folder fails the command.
  fs::create_directories(home.path() / "cfg" / "news.json");
  c.args = {"news", "--save", "--once"};
  c.env_remove = kScrubbedVariables;  // KIBO_MCP_LOG_DIR unset
  c.env_set = {{"HOME", home.path().string()}, {"KIBO_MCP_CONFIG_DIR", (home.path() / "cfg").string()}};
  auto finished = test::process_runner().run(c);
  ASSERT_TRUE(finished.ok());
  EXPECT_EQ(finished->status.code, 1);
  const std::string log = read_file(home.path() / "cfg" / "logs" / "daemon-errors.log");
  EXPECT_NE(log.find("exit 1: "), std::string::npos) << log;
}

TEST(StartUp, UncreatableLogFolderWarnsAndGoesOn) {
  TempDir home;
  const fs::path blocker = home.path() / "not-a-folder";
  std::ofstream(blocker) << "x";
  const fs::path logs = blocker / "logs";
  fs::create_directories(home.path() / "config" / "news.json");  // the save fails
  ProgramRun r = run_program({"news", "--save", "--once"}, home.path(),
                             {{"KIBO_MCP_LOG_DIR", logs.string()}});
  EXPECT_EQ(r.status, 1);
  // The warning has to open the output and the command's own error has to follow it. This order
  // shows that the program went on to its work after the folder could not be created.
  EXPECT_TRUE(r.err.starts_with("warning: could not create log directory " + logs.string() +
                                ": Not a directory\n"))
      << r.err;
  EXPECT_NE(r.err.find("\nerror: "), std::string::npos) << r.err;
}

TEST(StartUp, JsonLinesOnlyForLongRunningSubcommands) {
  TempDir home;
  // Any value turns JSON lines on for watch, 0 included.
  ProgramRun watch = run_program({"watch", "--github", "o/r"}, home.path(),
                                 {{"KIBO_MCP_LOG_JSON", "0"}, {"VORN_LOGIC_SOLVER", "maybe"}});
  // The solver value that is neither on nor off is there to provoke one warning in both runs, so
  // that its form can be compared. The closing error line stays plain text even with JSON lines
  // on.
  auto lines = lines_of(watch.err);
  ASSERT_EQ(lines.size(), 2u) << watch.err;
  EXPECT_EQ(lines[0].front(), '{') << lines[0];
  EXPECT_NE(lines[0].find("VORN_LOGIC_SOLVER=maybe is not on/off; the solver stays on"),
            std::string::npos);
  EXPECT_EQ(lines[1], "error: set KIBO_GITHUB_TOKEN to use the github courier");

  // A short-lived command never reads it.
  ProgramRun status = run_program({"run", ""}, home.path(),
                                  {{"KIBO_MCP_LOG_JSON", "1"}, {"VORN_LOGIC_SOLVER", "maybe"}});
  lines = lines_of(status.err);
  ASSERT_EQ(lines.size(), 2u) << status.err;
  EXPECT_NE(lines[0].front(), '{') << lines[0];
  EXPECT_NE(lines[0].find("VORN_LOGIC_SOLVER=maybe is not on/off; the solver stays on"),
            std::string::npos);
}

TEST(SharedFunctions, SmallHelpers) {
  EXPECT_TRUE(contains_line({"a", "pkg: net.zentrak", "b"}, "pkg: net.zentrak"));
  // A line must match as a whole, so a trailing blank is enough to fail. An empty list does not
  // contain the empty line either.
  EXPECT_FALSE(contains_line({"a", "pkg: net.zentrak "}, "pkg: net.zentrak"));
  EXPECT_FALSE(contains_line({}, ""));

  TempDir dir;
  const fs::path download = dir.path() / "x.pkg";
  std::ofstream(download) << "bytes";
  // Besides forming the sentence, not_installed deletes the download. A file that is already gone
  // changes nothing in the answer.
  EXPECT_EQ(not_installed(download, "the package is not signed"),
            "Not installed: the package is not signed.");
  EXPECT_FALSE(fs::exists(download));
  EXPECT_EQ(not_installed(download, "again"), "Not installed: again.");  // already gone

  json::Object o;
  o.push_back("b", json::Value(1));
  o.push_back("a", json::Value(json::Array{json::Value(true)}));
  // The keys were added as b and then a, but come out sorted, with two blanks for each level.
  EXPECT_EQ(pretty_json(json::Value(o)), "{\n  \"a\": [\n    true\n  ],\n  \"b\": 1\n}");

  test::TestContext context;
  auto self = process_executable_path(context, ::getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(fs::path(*self), fs::canonical("/proc/self/exe"));
  // This number lies far above the process ids that the system gives out, so no process can be
  // found under it.
  EXPECT_FALSE(process_executable_path(context, 0x7ffffff0).has_value());
}

TEST(StartUp, ClosedStandardDescriptorsAreReopenedOnDevNull) {
  // With descriptors 1 and 2 closed, a file opened later would take their numbers and the
  // program's own messages would land inside daemon-errors.log.
  TempDir home;
  const fs::path logs = home.path() / "logs";
  // The child's environment: this test's, with the program's folders and a warning to log.
  std::vector<std::string> env;
  for (const std::string& entry : platform::process_environment_entries()) {
    const std::string name = entry.substr(0, entry.find('='));
    // These names are left out first and then added again below, because a name listed twice
    // leaves open which value counts. KIBO_GITHUB_TOKEN is not added again: its absence makes
    // watch fail.
    if (name != "KIBO_MCP_LOG_DIR" && name != "KIBO_MCP_CONFIG_DIR" && name != "HOME" &&
        name != "VORN_LOGIC_SOLVER" && name != "KIBO_GITHUB_TOKEN") {
      env.push_back(entry);
    }
  }
  env.push_back("KIBO_MCP_LOG_DIR=" + logs.string());
  env.push_back("KIBO_MCP_CONFIG_DIR=" + (home.path() / "config").string());
  env.push_back("HOME=" + home.path().string());
  env.push_back("VORN_LOGIC_SOLVER=maybe");
  std::vector<char*> envp;
  // The pointers refer to the strings inside env, so nothing may be added to env from here on.
  // execle expects the list to end with a null pointer.
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // Everything that allocates is done before the fork; the child only closes, executes and, if
  // that fails, leaves through _exit with 127, without running the test program's own exit
  // handlers.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
    ::execle(KIBO_MCP_BINARY, "kibo-mcp", "watch", "--github", "o/r", static_cast<char*>(nullptr),
            envp.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The exit status has a meaning only for a child that ended by itself; one killed by a signal
  // stops the test here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  auto lines = lines_of(read_file(logs / "daemon-errors.log"));
  // Exactly one record may be there. Had the log file received descriptor 1 or 2, the solver
  // warning and the error line would appear in it as extra lines.
  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kRecord)) << lines[0];
  EXPECT_EQ(m[1], "exit 1: set KIBO_GITHUB_TOKEN to use the github courier");
}

}  // namespace daemon_errors_test
