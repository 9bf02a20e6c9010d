/*
 * Runs real child processes through SystemProcessRunner and checks what comes back: captured
 * output, exit status, timeouts, environment and process group. A test builds a Command, often
 * with shell(), and passes it to run() or must_run(), which start it with kRunner unless
 * must_run() is given a runner with an environment of its own. Two of the deadline tests have the
 * child print a grandchild's pid, then poll /proc for it after the run has returned. The last
 * tests call is_alive() and start_identity() directly, one of them on a child forked by hand so
 * that it can be seen as a zombie.
 */
#include "base/process.h"
#include "tests/support/temp_dir.h"

#include <signal.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace kibo::process {
namespace process_tests {
namespace {

using namespace std::chrono_literals;

Command shell(std::string script, std::vector<std::string> extra = {}) {
  Command c;
  c.program = "/bin/sh";
  // With "sh -c" the first word after the script becomes $0, so the literal "sh" fills that place
  // and the extras start at $1. Without it the first extra would be missing from "$@".
  c.args = {"-c", std::move(script), "sh"};
  for (auto& e : extra) c.args.push_back(std::move(e));
  return c;
}

// The runner the tests start children with: its environment is what children inherit.
const SystemProcessRunner kRunner({"PATH=/usr/local/bin:/usr/bin:/bin"});

Result<Finished, SpawnError> run(const Command& c) { return kRunner.run(c); }

// A failed start is recorded with EXPECT, as ASSERT macros cannot be used in a function that
// returns a value. The caller then goes on with a default Finished, so its own checks may fail as
// well.
Finished must_run(const Command& c, const ProcessRunner& runner = kRunner) {
  auto r = runner.run(c);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  if (!r.ok()) return {};
  return std::move(r).value();
}

// A process that is gone or only waiting to be reaped by someone else.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The command name between the parentheses may hold spaces or ')' itself, so the last ')' marks
  // its end. The state letter comes two places later: in "42 (sh) Z 1" the ')' is at index 6 and
  // the 'Z' at 8.
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Waits (bounded) for a killed process to disappear; signals are delivered asynchronously.
bool ends_eventually(pid_t pid) {
  // 1000 polls of 10 ms give the process about ten seconds.
  for (int i = 0; i < 1000; ++i) {
    if (!running(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ProcessRun, PassesArgumentsVerbatimWithoutAShell) {
  // The script prints each argument followed by '|', so the empty last argument shows as a second
  // '|' at the end. Had a shell read the arguments again, "b c" would split, $(id) would run and *
  // would turn into file names.
  auto f = must_run(shell("printf '%s|' \"$@\"", {"a", "b c", "$(id)", "*", ""}));
  EXPECT_EQ(f.out.bytes, "a|b c|$(id)|*||");
  EXPECT_TRUE(f.status.success());
  EXPECT_FALSE(f.timed_out);
}

TEST(ProcessRun, ReportsExitCodesAndSignals) {
  auto exited = must_run(shell("echo oops >&2; exit 3"));
  EXPECT_EQ(exited.status.code, 3);
  EXPECT_EQ(exited.status.signal, 0);
  EXPECT_EQ(exited.err.bytes, "oops\n");
  EXPECT_EQ(exited.status.to_string(), "exit status: 3");

  // $$ is the shell's own pid, so the child ends by a signal and has no exit code; code is then
  // -1. After a normal exit it is signal that stays at 0.
  auto signalled = must_run(shell("kill -TERM $$"));
  EXPECT_EQ(signalled.status.signal, SIGTERM);
  EXPECT_EQ(signalled.status.code, -1);
  EXPECT_FALSE(signalled.status.success());
  EXPECT_EQ(signalled.status.to_string(), "signal: 15 (SIGTERM)");
}

TEST(ProcessRun, MissingProgramIsASpawnErrorNotAnExitStatus) {
  for (const char* program : {"/nonexistent/kibo-test-program", "kibo-no-such-program-x9"}) {
    Command c;
    c.program = program;
    auto r = run(c);
    ASSERT_FALSE(r.ok()) << program;
    EXPECT_EQ(r.error().error_number, ENOENT);
    EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
  }
  Command c = shell("true");
  // The program exists this time and the folder does not. Both failures carry the same system
  // text, so the message has to name the folder to tell them apart.
  c.working_dir = "/nonexistent/folder";
  auto r = run(c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "working folder /nonexistent/folder: No such file or directory (os error 2)");
}

TEST(ProcessRun, FindsBareNamesInPath) {
  Command c;
  c.program = "printf";
  c.args = {"%s", "found"};
  auto f = must_run(c);
  EXPECT_EQ(f.out.bytes, "found");
}

// Without a PATH of the command's own, a bare name is looked up in the runner's environment,
// never in this test program's.
TEST(ProcessRun, BareNamesUseTheRunnersPath) {
  const kibo::test::TempDir dir("kibo-process-path");
  const std::filesystem::path tool = dir.path() / "kibo-fake-tool";
  std::ofstream(tool) << "#!/bin/sh\necho fake tool\n";
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  Command c;
  c.program = "kibo-fake-tool";
  // This PATH holds nothing but the temporary folder. The tool still runs, because its first line
  // names /bin/sh in full and echo is built into the shell.
  const SystemProcessRunner runner({"PATH=" + dir.path().string()});
  EXPECT_EQ(must_run(c, runner).out.bytes, "fake tool\n");
  EXPECT_FALSE(kRunner.run(c).ok());
  // The command's own PATH wins over the runner's.
  c.env_set = {{"PATH", "/nonexistent"}};
  EXPECT_FALSE(runner.run(c).ok());
}

TEST(ProcessRun, DeadlineKillsAChildThatIgnoresSigterm) {
  // An ignored signal stays ignored across fork and exec, so neither the shell nor its sleep
  // reacts to SIGTERM. The run should last about 600 ms: 300 until the deadline and 300 of grace
  // before SIGKILL.
  Command c = shell("trap '' TERM; echo started; while :; do sleep 1; done");
  c.timeout = 300ms;
  c.kill_grace = 300ms;
  auto f = must_run(c);
  EXPECT_TRUE(f.timed_out);
  EXPECT_EQ(f.status.signal, SIGKILL);
  EXPECT_EQ(f.out.bytes, "started\n");
}

TEST(ProcessRun, DeadlineReachesGrandchildrenHoldingTheOutput) {
  // The grandchild ignores SIGTERM and keeps standard output open.
  Command c = shell("trap '' TERM; sleep 120 & echo $!; wait");
  c.timeout = 300ms;
  c.kill_grace = 300ms;
  auto f = must_run(c);
  EXPECT_TRUE(f.timed_out);
  // stoi stops at the newline after the pid and throws on empty output, so the script prints the
  // pid before it starts to wait.
  const pid_t grandchild = std::stoi(f.out.bytes);
  EXPECT_TRUE(ends_eventually(grandchild));
}

TEST(ProcessRun, DeadlineReachesGrandchildrenThatOutliveTheChild) {
  // The child dies on SIGTERM at once; the grandchild ignores it and holds no pipe of ours.
  Command c = shell("(trap '' TERM; exec sleep 120) >/dev/null 2>&1 & echo $!; exec sleep 120");
  c.timeout = 300ms;
  // Had the child outlived this grace, SIGKILL would have ended it. SIGTERM in the status below
  // therefore shows that the child went without the 60 seconds having to run out.
  c.kill_grace = 60s;
  auto f = must_run(c);
  EXPECT_TRUE(f.timed_out);
  EXPECT_EQ(f.status.signal, SIGTERM);
  const pid_t grandchild = std::stoi(f.out.bytes);
  EXPECT_TRUE(ends_eventually(grandchild));
}

TEST(ProcessRun, CapsEachStreamAndCountsTheRest) {
  Command c = shell("head -c 100000 /dev/zero; head -c 5000 /dev/zero >&2");
  // The limits lie on either side of what the child writes: 100000 bytes against 1000, and 5000
  // against 10000. Output past a limit must still be read and counted, or the child would block on
  // a full pipe and never exit with 0.
  c.stdout_limit = 1000;
  c.stderr_limit = 10000;
  auto f = must_run(c);
  EXPECT_EQ(f.out.bytes, std::string(1000, '\0'));
  EXPECT_EQ(f.out.total_bytes, 100000u);
  EXPECT_TRUE(f.out.truncated());
  EXPECT_EQ(f.err.bytes.size(), 5000u);
  EXPECT_FALSE(f.err.truncated());
  EXPECT_TRUE(f.status.success());
}

TEST(ProcessRun, FeedsMegabytesOfInputWhileReadingOutput) {
  // 3 MiB is far more than a pipe holds. A runner that wrote all the input before reading would
  // deadlock, with cat blocked on its output and the runner on cat's input.
  std::string input(3 << 20, '\0');
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);
  Command c;
  c.program = "/bin/cat";
  c.stdin_mode = Input::Bytes;
  c.stdin_bytes = input;
  auto f = must_run(c);
  EXPECT_EQ(f.out.total_bytes, input.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both strings in full.
  EXPECT_TRUE(f.out.bytes == input);
  EXPECT_TRUE(f.status.success());
}

TEST(ProcessRun, ChildThatIgnoresItsInputDoesNotHurtTheCaller) {
  Command c = shell("exec 0<&-; echo done");
  c.stdin_mode = Input::Bytes;
  // 2 MiB cannot fit into the pipe, so the write is still under way when the shell closes its end,
  // and it has to fail.
  c.stdin_bytes = std::string(2 << 20, 'x');
  auto f = must_run(c);  // a SIGPIPE here would end the test program
  EXPECT_EQ(f.out.bytes, "done\n");
  EXPECT_TRUE(f.status.success());
}

TEST(ProcessRun, EnvironmentOverridesRemovalsAndCleanStart) {
  const SystemProcessRunner runner(
      {"PATH=/usr/bin:/bin", "KIBO_TEST_INHERITED=from-parent", "KIBO_TEST_REMOVED=should-go"});
  // ${NAME-unset} prints "unset" when the variable is absent but nothing when it is set and empty,
  // so the test tells a removed variable from a blank one.
  Command c = shell("echo \"$KIBO_TEST_INHERITED|${KIBO_TEST_REMOVED-unset}|$KIBO_TEST_SET\"");
  c.env_remove = {"KIBO_TEST_REMOVED"};
  c.env_set = {{"KIBO_TEST_SET", "a b=c"}};
  EXPECT_EQ(must_run(c, runner).out.bytes, "from-parent|unset|a b=c\n");

  // This replaces the whole list, so KIBO_TEST_SET is gone and the last field is empty. The
  // removal from the first run still applies.
  c.env_set = {{"KIBO_TEST_INHERITED", "overridden"}};
  EXPECT_EQ(must_run(c, runner).out.bytes, "overridden|unset|\n");

  Command clean;
  // env prints exactly what it was given, while a shell could add variables such as PWD. The full
  // path spares a lookup, as PATH is cleared too.
  clean.program = "/usr/bin/env";
  clean.clear_environment = true;
  clean.env_set = {{"ONLY", "1"}};
  EXPECT_EQ(must_run(clean, runner).out.bytes, "ONLY=1\n");
}

TEST(ProcessRun, RunsInTheWorkingFolder) {
  const kibo::test::TempDir dir("kibo-process-test");
  Command c;
  c.program = "/bin/pwd";
  c.working_dir = dir.path().string();
  c.env_remove = {"PWD"};
  auto f = must_run(c);
  EXPECT_EQ(f.out.bytes, dir.path().string() + "\n");
}

TEST(ProcessRun, ChildLeadsItsOwnProcessGroup) {
  // The first line is the group id that ps reports, stripped of its padding, and the second is the
  // shell's pid. When they are equal the child leads its group, so one signal to the group can
  // reach its descendants too.
  auto f = must_run(shell("ps -o pgid= -p $$ | tr -d ' '; echo $$"));
  const auto nl = f.out.bytes.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(std::stoi(f.out.bytes.substr(0, nl)), std::stoi(f.out.bytes.substr(nl + 1)));
  EXPECT_EQ(std::stoi(f.out.bytes.substr(nl + 1)), f.pid);
}

TEST(ProcessIsAlive, OwnProcessAndAReapedChild) {
  EXPECT_TRUE(is_alive(getpid()));
  // To kill(), 0 stands for the caller's own group and -1 for every process it may signal, so a
  // plain probe with these values would succeed and wrongly report a live process.
  EXPECT_FALSE(is_alive(0));
  EXPECT_FALSE(is_alive(-1));
  auto f = must_run(shell("true"));
  EXPECT_FALSE(is_alive(f.pid));
}

// The start identity tells a running process from one that ended (a zombie included) and
// stays the same while the process runs.
TEST(ProcessStartIdentity, RunningEndedAndZombie) {
  const auto own = start_identity(getpid());
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(start_identity(getpid()), own);
  EXPECT_NE(own->find('@'), std::string::npos) << *own;
  EXPECT_FALSE(start_identity(0).has_value());
  // Start times count in clock ticks: a child forked in the tick this test program started in
  // would share its start time.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child must not return into the test framework, or the remaining tests would run twice.
    // It sleeps here until SIGKILL.
    pause();
    _exit(0);
  }
  const auto running = start_identity(child);
  ASSERT_TRUE(running.has_value());
  EXPECT_NE(running, own);
  kill(child, SIGKILL);
  // Nobody has waited for the child yet, so after SIGKILL it remains as a zombie. The loop allows
  // about two seconds for the signal to take effect.
  for (int i = 0; i < 200 && start_identity(child).has_value(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(start_identity(child).has_value()) << "a zombie counts as ended";
  // Reaping comes last because it removes the zombie that the check above depends on.
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(start_identity(child).has_value());
}

}  // namespace
}  // namespace process_tests
}  // namespace kibo::process
