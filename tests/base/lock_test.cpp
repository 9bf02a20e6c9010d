// Lock files against real second holders: the util-linux flock command, forked children that
// are killed, and an exec'd child that must not inherit the lock.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/time.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

// POSIX leaves this declaration to the program; both posix_spawn calls pass it on so that the
// started programs see the test's own environment.
extern char** environ;

namespace lock_tests {

using namespace kibo;

namespace {

using kibo::test::read_file;

// Real time, for the waits that must truly elapse; the stopped-clock test brings its own clock
// instead.
const time::SystemClock kClock;

// A process started with a pipe on its standard output.
struct Holder {
  // -1 means no process. kill_and_reap signals only when this is above 0, since kill with -1 would
  // address every process it may signal.
  pid_t pid = -1;
  // Read end of the holder's pipe, owned here and closed by kill_and_reap.
  int out = -1;
  bool own_group = false;  // the holder leads its own process group (its children die with it)

  // Reads one line from the holder's output (blocks until it comes).
  std::string read_line() {
    // End of file or a read error ends the loop too, so a holder that dies early yields a partial
    // or empty line and the caller's comparison with "locked" fails. Reading one byte at a time
    // takes nothing past the newline.
    std::string line;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // waitpid returns only once the process has ended and its descriptors are closed, so its lock is
  // free when this returns. Resetting both fields makes a second call, such as the destructor's,
  // do nothing.
  void kill_and_reap() {
    if (pid > 0) {
      ::kill(own_group ? -pid : pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
    if (out >= 0) ::close(out);
    out = -1;
  }
  ~Holder() { kill_and_reap(); }
};

// `flock -o <path> -c 'echo locked; exec sleep 60'`: util-linux flock holds the lock itself
// (-o keeps it from the command) and reports once it has it.
void start_flock_holder(Holder& h, const fs::path& path) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The write end becomes the child's standard output, which is where the echoed "locked" goes.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 means a new group numbered like the child's pid. A signal to -pid then reaches flock
  // and the sleep it starts, and not the test process.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  // Keeps the characters alive that argv points to until posix_spawn has returned.
  std::string p = path.string();
  const char* argv[] = {"/usr/bin/flock", "-o", p.c_str(), "-c", "echo locked; exec sleep 60", nullptr};
  ASSERT_EQ(::posix_spawn(&h.pid, argv[0], &actions, &attr, const_cast<char**>(argv), environ), 0);
  h.own_group = true;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  // The parent's write end had to be closed first: while it stayed open, read_line would never see
  // end of file from a holder that died without a word.
  h.out = pipe_fds[0];
  // Past this line the lock is known to be taken, so the tests need no sleep to let the holder
  // start.
  ASSERT_EQ(h.read_line(), "locked");
}

// A forked child that takes the lock with try_lock_file, reports "locked" and waits to die.
void start_child_holder(Holder& h, const fs::path& path) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // own_group stays false for this holder: the child remains in the test's process group, so only
  // its pid may be signalled.
  h.pid = ::fork();
  ASSERT_GE(h.pid, 0);
  if (h.pid == 0) {
    ::close(pipe_fds[0]);
    // The outcome owns the lock and its scope never ends, because the loop below runs until
    // SIGKILL. The child therefore neither releases the lock nor runs the test's destructors,
    // which would remove the shared temporary folder.
    auto outcome = files::try_lock_file(path);
    const char* msg = (outcome.ok() && outcome->acquired()) ? "locked\n" : "failed\n";
    (void)::write(pipe_fds[1], msg, std::strlen(msg));
    for (;;) ::pause();
  }
  ::close(pipe_fds[1]);
  h.out = pipe_fds[0];
  ASSERT_EQ(h.read_line(), "locked");
}

class LockTest : public ::testing::Test {
 protected:
  kibo::test::TempDir temp_{"kibo-lock-test"};
  // Initialised from temp_, so it must stay declared after it.
  const fs::path root_ = temp_.path();
};

std::string own_pid_line() { return std::to_string(::getpid()) + "\n"; }


TEST_F(LockTest, AcquiresCreatesFoldersAndWritesPid) {
  fs::path path = root_ / "a" / "b" / "serve-http.lock";
  // Neither "a" nor "b" exists yet; the call has to make both before it can open the file.
  auto outcome = files::try_lock_file(path);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  ASSERT_TRUE(outcome->acquired());
  EXPECT_EQ(outcome->lock->path(), path);
  EXPECT_EQ(read_file(path), own_pid_line());
}

TEST_F(LockTest, SecondOpenInTheSameProcessIsHeldUntilRelease) {
  fs::path path = root_ / "x.lock";
  auto first = files::try_lock_file(path);
  ASSERT_TRUE(first.ok() && first->acquired());
  // A busy lock is an ordinary outcome, ok() with held(), and not an error. The lock counts per
  // open, so even the process that owns it is turned away.
  auto second = files::try_lock_file(path);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->held());
  first->lock->release();
  EXPECT_TRUE(fs::exists(path)) << "the lock file stays after release";
  auto third = files::try_lock_file(path);
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(third->acquired());
}

TEST_F(LockTest, HeldByFlockCommand) {
  fs::path path = root_ / "serve-http.lock";
  Holder holder;
  start_flock_holder(holder, path);

  auto once = files::try_lock_file(path);
  ASSERT_TRUE(once.ok()) << once.error();
  EXPECT_TRUE(once->held());

  auto started = std::chrono::steady_clock::now();
  auto waited = files::lock_file_wait(path, kClock);
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(waited.ok()) << waited.error();
  EXPECT_TRUE(waited->held());
  // Only a lower bound is checked, so a slow machine cannot fail the test.
  EXPECT_GE(elapsed, std::chrono::milliseconds(250)) << "it gave up without waiting";
}

TEST_F(LockTest, WaitSucceedsWhenHolderEndsSoon) {
  fs::path path = root_ / "serve-http.lock";
  Holder holder;
  start_flock_holder(holder, path);
  // The kill comes after 30 ms, well inside the 250 ms that a wait is shown to last above. The
  // thread does not reap, so the pid stays reserved until the holder's destructor waits for it.
  std::thread ender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ::kill(-holder.pid, SIGKILL);
  });
  auto waited = files::lock_file_wait(path, kClock);
  // Joined before any ASSERT, because an early return with a joinable std::thread would terminate
  // the program.
  ender.join();
  ASSERT_TRUE(waited.ok()) << waited.error();
  EXPECT_TRUE(waited->acquired());
  EXPECT_EQ(read_file(path), own_pid_line());
}

// A longer wait still ends when the clock stands still (a test clock), after its retries.
TEST_F(LockTest, LongerWaitEndsUnderAStoppedClock) {
  fs::path path = root_ / "journal.lock";
  auto first = files::try_lock_file(path);
  ASSERT_TRUE(first.ok() && first->acquired());
  const time::ManualClock stopped;
  // Nothing advances this clock, so a deadline measured by it alone would never come; that the
  // call returns at all is part of the check.
  auto waited = files::lock_file_within(path, std::chrono::milliseconds(100), stopped);
  ASSERT_TRUE(waited.ok()) << waited.error();
  EXPECT_TRUE(waited->held());
  first->lock->release();
  auto after = files::lock_file_within(path, std::chrono::milliseconds(100), stopped);
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_TRUE(after->acquired());
}

TEST_F(LockTest, KilledHolderReleasesAndNewHolderWritesItsPid) {
  fs::path path = root_ / "watch-folder-x.lock";
  Holder holder;
  start_child_holder(holder, path);
  // The child reports only after try_lock_file has returned, so its pid is already in the file.
  // This must precede kill_and_reap, which resets holder.pid.
  EXPECT_EQ(read_file(path), std::to_string(holder.pid) + "\n");
  auto while_held = files::try_lock_file(path);
  ASSERT_TRUE(while_held.ok());
  EXPECT_TRUE(while_held->held());

  holder.kill_and_reap();
  auto after = files::try_lock_file(path);
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->acquired()) << "a killed holder must not leave a stale lock";
  EXPECT_EQ(read_file(path), own_pid_line());
}

TEST_F(LockTest, StaleFileWithLongerPidIsTakenAndRewritten) {
  fs::path path = root_ / "stale.lock";
  // The temporary stream closes at the end of the statement, so the text is on file before the
  // lock is tried. It is longer than the pid line: overwriting without truncating would leave a
  // tail.
  std::ofstream(path) << "2147483640\nleftover text\n";
  auto outcome = files::try_lock_file(path);
  ASSERT_TRUE(outcome.ok() && outcome->acquired());
  EXPECT_EQ(read_file(path), own_pid_line());
}

TEST_F(LockTest, StartedProgramsDoNotInheritTheLock) {
  fs::path path = root_ / "serve-http.lock";
  auto outcome = files::try_lock_file(path);
  ASSERT_TRUE(outcome.ok() && outcome->acquired());
  pid_t sleeper = -1;
  const char* argv[] = {"/bin/sleep", "60", nullptr};
  ASSERT_EQ(::posix_spawn(&sleeper, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  // A descriptor inherited by the sleeping program could keep the lock alive past this release,
  // and the next try would report held. The sleeper is therefore killed only after that try.
  outcome->lock->release();
  auto again = files::try_lock_file(path);
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->acquired()) << "the started program kept the lock";
}

TEST_F(LockTest, FolderThatCannotBeMadeIsAnError) {
  // A regular file stands where a parent folder is needed, so creating "sub" fails even for root.
  std::ofstream(root_ / "file") << "x";
  auto outcome = files::try_lock_file(root_ / "file" / "sub" / "x.lock");
  ASSERT_FALSE(outcome.ok());
  EXPECT_FALSE(outcome.error().empty());
}

TEST_F(LockTest, HoldWaitsForTheHolderAndWritesNothing) {
  ::umask(022);
  const fs::path path = root_ / ".lock";
  Holder holder;
  start_flock_holder(holder, path);
  std::atomic<bool> returned{false};
  // Empty until the waiter fills it, and read only after the join. It then owns the lock to the
  // end of the test, which the try below relies on.
  std::optional<Result<files::InstanceLock>> held;
  std::thread waiter([&] {
    held.emplace(files::hold_lock_file(path, 0600));
    returned = true;
  });
  // The flock command still holds the lock, so the waiter cannot have it yet.
  EXPECT_FALSE(returned.load());
  // Ending flock frees the lock and lets the waiter return; joining first would block on a lock
  // still held.
  holder.kill_and_reap();
  waiter.join();
  ASSERT_TRUE(held->ok()) << held->error();
  auto other = files::try_lock_file(path);
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other->held()) << "held while the lock object lives";
  // Unlike try_lock_file, which leaves a pid line, this call leaves the file that flock created
  // empty.
  EXPECT_EQ(read_file(path), "") << "nothing is written into the file";

  const fs::path fresh = root_ / "fresh.lock";
  auto created = files::hold_lock_file(fresh, 0600);
  ASSERT_TRUE(created.ok()) << created.error();
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // The umask set at the start takes nothing away here: 0600 & ~022 is still 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const fs::path link = root_ / "link.lock";
  // The link's target exists and can be opened, so the refusal can only be due to the link.
  ASSERT_EQ(::symlink(fresh.c_str(), link.c_str()), 0);
  EXPECT_FALSE(files::hold_lock_file(link, 0600).ok()) << "never through a symbolic link";
}

}  // namespace

}  // namespace lock_tests
