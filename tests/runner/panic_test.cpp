// The panic hook, exercised in forked children: status 101 on the main thread, the ERROR log
// line, daemon-errors.log records for long-running subcommands only, and a panic on another
// thread ending only that thread.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/version.h"
#include "program_run.h"
#include "runner/log_setup.h"
#include "runner/panic.h"
#include "tests/support/test_context.h"

namespace fs = std::filesystem;

namespace kibo::runner {
namespace {

using testing::TempDir;

struct ChildEnd {
  int status = -1;  // exit code, -1 when a signal ended it
  std::string err;
};

// Runs `body` in a forked child with its standard error on a pipe, after the start-up steps
// that matter here (logging, panic hook) for the given kind of subcommand.
ChildEnd run_child(const fs::path& log_folder, bool long_running, const std::function<void()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDERR_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    // The context has the log folder, NO_COLOR and no log filter or JSON switch.
    kibo::test::TestContext context;
    context.set_env("KIBO_MCP_LOG_DIR", log_folder.string());
    context.set_env("NO_COLOR", "1");
    set_up_logging(context, long_running);
    install_panic_hook(context, long_running);
    body();
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  ChildEnd end;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) end.err.append(buf, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  end.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return end;
}

// Lets an exception leave `body` with no handler above it (gtest would catch it otherwise).
void without_handler(const std::function<void()>& body) noexcept { body(); }

TEST(PanicHook, PanicOnTheMainThreadEndsWithStatus101AndIsRecorded) {
  TempDir dir;
  // The location is the caller's: this file and the line of the panic call just below.
  const std::string location = "tests/runner/panic_test.cpp:" + std::to_string(__LINE__ + 1);
  ChildEnd end = run_child(dir.path(), true, [] { panic("the journal lost its head"); });
  EXPECT_EQ(end.status, 101);
  EXPECT_NE(end.err.find("ERROR"), std::string::npos) << end.err;
  EXPECT_NE(end.err.find("kibo-mcp panicked: the journal lost its head"), std::string::npos) << end.err;
  EXPECT_NE(end.err.find("location=\"" + location + "\"\n"), std::string::npos) << end.err;
  const std::string log = test::read_file(dir.path() / "daemon-errors.log");
  EXPECT_NE(log.find(" " + std::string(kibo::kProgramVersionTag) + " panicked at " + location +
                     ": the journal lost its head\n"),
            std::string::npos)
      << log;
}

TEST(PanicHook, ShortLivedSubcommandsWriteNoRecord) {
  TempDir dir;
  ChildEnd end = run_child(dir.path(), false, [] { panic("broken"); });
  EXPECT_EQ(end.status, 101);
  EXPECT_NE(end.err.find("kibo-mcp panicked: broken"), std::string::npos) << end.err;
  EXPECT_FALSE(fs::exists(dir.path() / "daemon-errors.log"));
}

TEST(PanicHook, UncaughtExceptionsAndAbortArePanics) {
  struct Case {
    std::function<void()> body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[] { throw std::runtime_error("no more disk"); }, "no more disk"},
      {[] { throw 42; }, "<non-string panic payload>"},
      {[] { std::abort(); }, "aborted (SIGABRT)"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ChildEnd end = run_child(dir.path(), true, [&] { without_handler(c.body); });
    EXPECT_EQ(end.status, 101) << c.message;
    EXPECT_NE(end.err.find("kibo-mcp panicked: " + c.message), std::string::npos) << end.err;
    const std::string log = test::read_file(dir.path() / "daemon-errors.log");
    EXPECT_NE(log.find(std::string(kibo::kProgramVersionTag) + " panicked at <unknown>: " + c.message + "\n"), std::string::npos)
        << log;
  }
}

TEST(PanicHook, APanicOnAnotherThreadEndsOnlyThatThread) {
  TempDir dir;
  ChildEnd end = run_child(dir.path(), true, [] {
    bool after_panic = false;
    std::thread worker([&] {
      panic("worker gave up");
      after_panic = true;  // never reached
    });
    worker.join();
    ::_exit(after_panic ? 3 : 7);
  });
  EXPECT_EQ(end.status, 7);
  EXPECT_NE(end.err.find("kibo-mcp panicked: worker gave up"), std::string::npos) << end.err;
  EXPECT_NE(test::read_file(dir.path() / "daemon-errors.log").find(": worker gave up\n"), std::string::npos);
}

}  // namespace
}  // namespace kibo::runner
