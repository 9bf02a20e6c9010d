// The watch command's folder set-up in this process: the wait for an iCloud folder on a manual
// clock with probe errors put in (back-off, give-up, daemon-error lines, `brctl download`
// every 300 s through a fake tool, no zombie left), the errors that end it at once, and the
// component-wise comparison that picks the addressed lane.
#include "runner/watch/watch_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/test_context.h"

namespace kibo::runner {
namespace {
namespace fs = std::filesystem;
using std::chrono::seconds;

struct Wait {
  test::TestContext t{"kibo-folder-wait"};
  time::ManualClock& clock = t.use_manual_clock(time::Timestamp::from_unix_seconds(1'767'323'045));
  time::ManualSleeper sleeper{clock};
  fs::path folder = t.root() / "VornMissions";
  fs::path brctl_log = t.root() / "brctl.log";
  std::vector<std::string> daemon_lines;
  std::vector<pid_t> children;
  int probes = 0;

  Wait() {
    const fs::path tools = t.root() / "tools";
    test::write_file(tools / "brctl", "#!/bin/sh\necho \"$@\" >> '" + brctl_log.string() + "'\n");
    ::chmod((tools / "brctl").c_str(), 0755);
    t.set_tool_dir(tools);
  }

  // The probe fails with `error` for the first `failures` probes (all of them when negative).
  FolderWaitSeams seams(int error, int failures) {
    FolderWaitSeams s;
    s.sleeper = &sleeper;
    s.probe = [this, error, failures](const fs::path&) -> Result<void, platform::IoError> {
      ++probes;
      if (failures < 0 || probes <= failures) return Err(platform::IoError::from_errno(error));
      return {};
    };
    // The program's start through the tool table, then a wait for the child to end, so that
    // each later probe finds it ended (the manual clock does not move the real one).
    s.start_download = [this](const fs::path& f) {
      process::Command c;
      c.program = t.context().tool_path(platform::Tool::Brctl).string();
      c.args = {"download", f.string()};
      c.stdout_mode = process::Output::Null;
      c.stderr_mode = process::Output::Null;
      auto started = t.context().processes->start(c);
      if (started) {
        children.push_back(started->pid());
        for (int i = 0; i < 500; ++i) {
          auto ended = started->has_exited();
          if (!ended || *ended) break;
          ::usleep(2'000);
        }
      }
      return started;
    };
    return s;
  }
  Result<void, platform::IoError> run(bool may_wait, FolderWaitSeams s) {
    return wait_for_watch_folder(t.context(), folder, may_wait,
                                 [this](std::string_view l) { daemon_lines.emplace_back(l); }, s);
  }
  std::vector<std::string> brctl_calls() const {
    std::vector<std::string> out;
    if (!fs::exists(brctl_log)) return out;
    std::string text = test::read_file(brctl_log);
    for (size_t start = 0; start < text.size();) {
      const size_t end = text.find('\n', start);
      out.push_back(text.substr(start, end - start));
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
  }
};

TEST(FolderWait, GivesUpAtTheThirtyFourthProbeAfter1815Seconds) {
  Wait w;
  test::StderrCapture capture;
  auto waited = w.run(true, w.seams(EPERM, -1));
  const std::string logged = capture.text();
  ASSERT_FALSE(waited.ok());
  EXPECT_TRUE(waited.error().is_os(EPERM));
  EXPECT_EQ(w.probes, 34);
  // 5, 10, 20, 40, then 60 s each: 29 naps of 60 s.
  std::vector<std::chrono::nanoseconds> expected = {seconds(5), seconds(10), seconds(20),
                                                    seconds(40)};
  for (int i = 0; i < 29; ++i) expected.push_back(seconds(60));
  EXPECT_EQ(w.sleeper.waits(), expected);
  const std::string dir = w.folder.string();
  const std::string why = platform::IoError::from_errno(EPERM).to_string();
  std::vector<std::string> lines;
  for (int attempt : {1, 10, 20, 30}) {
    lines.push_back("watch folder " + dir + " not available (attempt " + std::to_string(attempt) +
                    "), waiting: " + why);
  }
  lines.push_back("watch folder " + dir + " still not available after 34 attempt(s), 1815s of "
                  "waiting; giving up: " + why);
  EXPECT_EQ(w.daemon_lines, lines);
  // At 0, 315, 615, 915, 1215 and 1515 s of waiting: never twice within 300 s.
  EXPECT_EQ(w.brctl_calls(), std::vector<std::string>(6, "download " + dir));
  size_t warnings = 0;
  const std::string warning = "iCloud watch folder is not available yet; waiting instead of exiting";
  for (size_t at = logged.find(warning); at != std::string::npos; at = logged.find(warning, at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 33u);
  // The last download was handed to the reaper thread: no child stays a zombie.
  for (pid_t pid : w.children) {
    for (int i = 0; i < 200 && process::is_alive(pid); ++i) ::usleep(10'000);
    EXPECT_FALSE(process::is_alive(pid)) << pid;
  }
}

TEST(FolderWait, BecomesAvailableAfterTwoFailures) {
  Wait w;
  ASSERT_TRUE(w.run(true, w.seams(EDEADLK, 2)).ok());
  EXPECT_EQ(w.probes, 3);
  EXPECT_EQ(w.daemon_lines.back(), "watch folder " + w.folder.string() +
                                       " became available after 2 failed attempt(s), 15s of "
                                       "waiting");
  EXPECT_EQ(w.brctl_calls().size(), 1u);
}

TEST(FolderWait, EndsAtOnceWithoutWaitingOrForOtherErrors) {
  struct Case {
    bool may_wait;
    int error;
  };
  for (const Case& c : {Case{false, EPERM}, Case{false, EDEADLK}, Case{true, EACCES},
                        Case{true, ENOSPC}}) {
    Wait w;
    auto waited = w.run(c.may_wait, w.seams(c.error, -1));
    ASSERT_FALSE(waited.ok());
    EXPECT_TRUE(waited.error().is_os(c.error));
    EXPECT_EQ(w.probes, 1);
    EXPECT_TRUE(w.sleeper.waits().empty());
    EXPECT_TRUE(w.brctl_calls().empty());
    EXPECT_TRUE(w.daemon_lines.empty());
  }
}

TEST(FolderWait, TheRealProbeCreatesAMissingFolder) {
  Wait w;
  w.folder = w.t.root() / "a" / "b" / "missions";
  FolderWaitSeams s;
  s.sleeper = &w.sleeper;
  ASSERT_TRUE(w.run(false, s).ok());
  EXPECT_TRUE(fs::is_directory(w.folder));
}

TEST(SamePathComponents, NoResolution) {
  test::TestContext t;
  const fs::path real = t.root() / "icloud" / "VornMissions";
  fs::create_directories(real);
  fs::create_directory_symlink(real, t.root() / "link");
  EXPECT_TRUE(same_path_components(real, real.string() + "/"));
  EXPECT_TRUE(same_path_components(real, fs::path(t.root().string() + "//icloud/VornMissions")));
  EXPECT_FALSE(same_path_components(real, t.root() / "link"));
  EXPECT_FALSE(same_path_components(real, real / ".."));
  EXPECT_FALSE(same_path_components(real, t.root() / "icloud"));
}

}  // namespace
}  // namespace kibo::runner
