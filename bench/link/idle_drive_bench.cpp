// An idle runner's Google Drive requests: a real `kibo-mcp watch --link` at its default poll
// interval against the loopback Google fake, with N Android phones linked through the app-data
// folder. After the phones are accepted and their first runner beats written, it counts every
// request the fake receives over whole watch cycles (the link thread, the doctor's cadence and
// the Drive mission lane together) and prints the rate per minute with the kinds of request.
//   bench_idle_drive <cycles> <pairs>...
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/runner/idle_drive_support.h"

namespace {

size_t bench_cycles = 12;
std::vector<int> bench_pairs;

TEST(IdleDriveBench, RequestsPerMinute) {
  std::printf("%6s %7s %8s %9s %6s %9s %10s %7s %9s\n", "pairs", "cycles", "seconds", "requests",
              "polls", "listings", "downloads", "writes", "per min");
  for (const int pairs : bench_pairs) {
    kibo::runner::testing::IdleDriveRunner runner;
    runner.start(pairs, 5);
    ASSERT_FALSE(HasFatalFailure());
    const kibo::runner::testing::IdleDriveWindow w = runner.count(bench_cycles);
    std::printf("%6d %7zu %8.1f %9zu %6zu %9zu %10zu %7zu %9.1f\n", pairs, w.cycles, w.seconds,
                w.requests, w.polls, w.listings, w.downloads, w.writes,
                w.seconds > 0 ? static_cast<double>(w.requests) * 60.0 / w.seconds : 0.0);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_idle_drive <cycles> <pairs>...\n");
    return 2;
  }
  bench_cycles = std::strtoul(argv[1], nullptr, 10);
  for (int i = 2; i < argc; ++i) bench_pairs.push_back(std::atoi(argv[i]));
  return RUN_ALL_TESTS();
}
