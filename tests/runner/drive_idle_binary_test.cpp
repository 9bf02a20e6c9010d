// What an idle `watch --link` asks of Google Drive, counted at the loopback Google fake: the
// link thread, the doctor's cadence and the Drive mission lane together, with one Android phone
// linked through the app-data folder and with five. Counted over whole watch cycles, not time.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"

#include "tests/runner/idle_drive_support.h"

namespace kibo::runner {
namespace {

namespace rt = kibo::runner::testing;

std::string listed_targets(const rt::IdleDriveWindow& w) {
  std::string out;
  for (const std::string& t : w.targets) out += t + "\n";
  return out;
}

// The doctor's report still lists every Drive pair with the courier its Link names, as the
// link pass last saw it and when.
void expect_doctor_pairs(const rt::IdleDriveRunner& runner) {
  auto report = json::parse(rt::read_file(runner.config() / "doctor-report.json"));
  ASSERT_TRUE(report.ok());
  const json::Value* drive = nullptr;
  for (const json::Value& f : report->find("findings")->as_array()) {
    if (f.find("dimension")->as_string() == "drive_lane") drive = &f;
  }
  ASSERT_NE(drive, nullptr) << json::write(*report);
  std::vector<std::string> listed;
  for (const json::Value& pair : drive->find("pairs")->as_array()) {
    listed.push_back(pair.find("pairing_id")->as_string());
    EXPECT_EQ(json::write(*pair.find("courier")), R"("Google Drive")") << json::write(pair);
    EXPECT_EQ(json::write(*pair.find("courier_label")), R"("Google Drive")") << json::write(pair);
    const json::Value* seen = pair.find("link_seen_at");
    ASSERT_NE(seen, nullptr) << json::write(pair);
    EXPECT_TRUE(time::parse_rfc3339(seen->as_string()).ok()) << json::write(pair);
  }
  std::vector<std::string> expected = runner.pair_ids;
  std::sort(expected.begin(), expected.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, expected) << json::write(*drive);
}

rt::IdleDriveWindow idle_window(int pairs) {
  rt::IdleDriveRunner runner;
  runner.start(pairs, 1);
  if (::testing::Test::HasFatalFailure()) return {};
  rt::IdleDriveWindow w = runner.count(4);
  expect_doctor_pairs(runner);
  return w;
}

// An idle runner reads nothing per pair: no name query, no download, no listing of the whole
// folder while the changes feed reports nothing new, and no more changes polls with five
// pairs than with one beyond the link thread's own (it polls every 3 seconds, so the two runs
// may see one pass more or less in their windows).
TEST(DriveIdleRunner, IdleRequestsDoNotGrowWithTheDrivePairs) {
  const rt::IdleDriveWindow one = idle_window(1);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const rt::IdleDriveWindow five = idle_window(5);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  for (const auto* w : {&one, &five}) {
    const std::string seen = listed_targets(*w);
    EXPECT_EQ(w->cycles, 4u) << seen;
    EXPECT_EQ(w->listings, 0u) << seen;
    EXPECT_EQ(w->downloads, 0u) << seen;
    EXPECT_EQ(w->writes, 0u) << seen;
    // The mission lane's poll on every cycle, and the link thread's.
    EXPECT_GE(w->polls, w->cycles) << seen;
  }
  // Four more pairs once cost three requests each on every cycle; now at most a request a
  // cycle more, and the link passes that a longer window holds.
  EXPECT_LE(static_cast<double>(five.requests),
            static_cast<double>(one.requests + five.cycles + 1) + five.seconds / 3)
      << listed_targets(one) << "--\n" << listed_targets(five);
}

// A Drive that stops answering costs `status` and `runner-status` a few seconds in all, not a
// stall per read and pair: both come back long before a single Drive read would have given up,
// with the six pairs the lane last cached, and say what they could not read.
TEST(DriveIdleRunner, StatusAnswersWithoutWaitingOnAHangingDrive) {
  rt::IdleDriveRunner runner;
  runner.start(6, 1);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  runner.google.fail_every("/drive", test::CannedResponse::hang());

  const rt::ProgramRun report = runner.run_once({"runner-status"}, 40);
  ASSERT_EQ(report.status, 0) << report.err;
  auto parsed = json::parse(report.out);
  ASSERT_TRUE(parsed.ok()) << report.out;
  const json::Value* pairs = parsed->find("pairing_lane")->find("pairs");
  ASSERT_NE(pairs, nullptr) << report.out;
  ASSERT_EQ(pairs->as_array().size(), 6u) << report.out;
  for (const json::Value& pair : pairs->as_array()) {
    EXPECT_EQ(json::write(*pair.find("courier")), R"x("unknown (Drive not answering)")x")
        << json::write(pair);
  }

  const rt::ProgramRun status = runner.run_once({"status"}, 40);
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("linked to 6 phones"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("Google Drive's linked phones: unknown (Drive not answering)"),
            std::string::npos)
      << status.out;
  runner.google.stop_failing();
}

}  // namespace
}  // namespace kibo::runner
