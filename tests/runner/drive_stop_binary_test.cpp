// Stopping `kibo-mcp watch --link` while Google Drive refuses every upload, with six Android
// phones linked through it: the runner gives up the uploads it still owes (the final 'stopped'
// beats among them) and leaves by its own stop path, releasing the folder's instance lock, so
// that a runner started right after it is not refused.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/runner/idle_drive_support.h"

namespace drive_stop_test {

namespace fs = std::filesystem;
namespace rt = kibo::runner::testing;
using kibo::test::GoogleDriveFake;

// Position of the first line holding `text` in `log`, or npos.
size_t at(const std::string& log, const std::string& text) { return log.find(text); }

TEST(DriveStop, AStopWithFailingUploadsEndsByItsOwnPathAndFreesTheFolder) {
  rt::IdleDriveRunner runner;
  runner.start(6, 1);
  // From here every upload fails as Google fails when it is down.
  runner.google.fail_every("/upload/", GoogleDriveFake::google_error(503, "backendError", "Backend Error",
                                                                     "UNAVAILABLE"));
  const kibo::process::ExitStatus ended = runner.stop_with(SIGTERM);
  const std::string log = runner.log();
  EXPECT_EQ(ended.signal, 0) << log;
  EXPECT_EQ(ended.code, 0) << log;

  // The loop left, the final 'stopped' beats were tried and given up, and the process ended by
  // its own path: the stop thread never had to end it after the grace.
  const size_t left = at(log, "stop requested — leaving the watch loop");
  const size_t given_up = at(log, "'stopped' Drive beat was not written for every pair");
  ASSERT_NE(left, std::string::npos) << log;
  ASSERT_NE(given_up, std::string::npos) << log;
  EXPECT_LT(left, given_up) << log;
  EXPECT_EQ(at(log, "exiting now so Quit means stop"), std::string::npos) << log;
  // Each pair's 'stopped' beat was tried at most three times: when the stop thread marked the
  // Drive beat stopped, in the final pass, and once more after the clock's next second (a try
  // may end before its upload, when the beat falls in the second of the stored one). No try
  // was retried: Google refused each upload at once.
  const std::vector<kibo::test::ReceivedRequest> requests = runner.google.requests();
  for (const std::string& pair : runner.pair_ids) {
    const std::string name = "\"" + kibo::link::drive_file_name(kibo::link::RecordKind::RunnerBeats, pair) + "\"";
    size_t tries = 0;
    for (size_t i = 0; i < requests.size(); ++i) {
      const std::string& body = requests[i].body;
      tries += requests[i].target.starts_with("/upload/") && body.find(name) != std::string::npos &&
               body.find(R"("state":"stopped")") != std::string::npos;
    }
    EXPECT_GE(tries, 1u) << pair;
    EXPECT_LE(tries, 3u) << pair;
  }

  // A runner started now on the same folder takes the lock.
  const fs::path second_err = runner.home() / "second.err";
  auto second = runner.start_another(second_err);
  ASSERT_TRUE(second.has_value());
  const auto second_log = [&] { return fs::exists(second_err) ? rt::read_file(second_err) : std::string(); };
  ASSERT_TRUE(kibo::test::wait_until(
      [&] {
        const std::string text = second_log();
        return text.find("single-instance lock held") != std::string::npos ||
               text.find("already polls this folder") != std::string::npos;
      },
      120))
      << second_log();
  EXPECT_EQ(second_log().find("already polls this folder"), std::string::npos) << second_log();
  EXPECT_NE(second_log().find("single-instance lock held"), std::string::npos) << second_log();
  second->kill_group();
  (void)second->reap();
}

}  // namespace drive_stop_test
