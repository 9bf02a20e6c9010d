// The holder records of a mission folder over real files and real flock locks: how a claim is
// held (a record locked by a live process, one that is gone, one of an earlier boot, one of
// another machine, none), what a finder takes back, the holder's own claims settled or put
// back under one lock, and moves that never replace a file.
#include "runner/watch/claim_holders.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/process.h"
#include "core/mission/mission.h"
#include "runner/watch/watch.h"
#include "tests/runner/coding_support.h"
#include "tests/support/files.h"
#include "tests/support/test_context.h"

namespace kibo::runner {
namespace {
namespace holder_records {

namespace fs = std::filesystem;

struct Folder {
  test::TestContext t{"kibo-holder-records"};
  fs::path queue = t.root() / "queue";

  Folder() { fs::create_directories(inflight_dir(queue)); }

  fs::path mission(const fs::path& where, const std::string& id) {
    const fs::path path = where / (id + ".vornmission");
    test::write_file(path, core::serialize_mission_envelope(testing::research_mission(id)));
    return path;
  }
  // A record written by hand, as a process of `boot` on `machine` would have left it.
  fs::path record(const std::string& name, const std::string& lines, const std::string& boot,
                  const std::string& machine) {
    const fs::path path = holders_dir(queue) / (name + ".holder");
    test::write_file(path, "kibo-holder 1\npid 4242\nmachine " + machine + "\nboot " + boot +
                               "\n" + lines);
    return path;
  }
};

// A record's lock held by this test, as its live process would hold it.
struct HeldLock {
  int fd = -1;
  explicit HeldLock(const fs::path& path) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  }
  ~HeldLock() { ::close(fd); }
};

const std::string& boot() {
  static const std::string b = process::boot_identity().value();
  return b;
}
const std::string& machine() {
  static const std::string m = process::machine_identity().value();
  return m;
}

TEST(ClaimHolders, AClaimIsHeldExactlyWhileALockIsHeldOnARecordOfThisMachineThatNamesIt) {
  using Kind = ClaimHolding::Kind;
  struct Case {
    const char* name;
    std::string lines;
    std::string boot;
    std::string machine;
    bool locked;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"no record names it", "claim other.vornmission\n", boot(), machine(), true, Kind::Unnamed},
      {"a live holder", "claim c1.vornmission\n", boot(), machine(), true, Kind::Live},
      {"a holder that is gone", "claim c1.vornmission\n", boot(), machine(), false, Kind::Gone},
      {"a holder of an earlier boot", "claim c1.vornmission\n", "an-earlier-boot", machine(), false,
       Kind::Gone},
      {"a holder of another machine", "claim c1.vornmission\n", "another-boot", "another-machine",
       false, Kind::Elsewhere},
      {"a claim its live holder ended", "claim c1.vornmission\nend c1.vornmission\n", boot(),
       machine(), true, Kind::Unnamed},
      {"claimed again after its end",
       "claim c1.vornmission\nend c1.vornmission\nclaim c1.vornmission\n", boot(), machine(), true,
       Kind::Live},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f;
    f.mission(inflight_dir(f.queue), "c1");
    const fs::path record = f.record("h", c.lines, c.boot, c.machine);
    std::optional<HeldLock> lock;
    if (c.locked) lock.emplace(record);
    const ClaimHolding holding = claim_holding(f.queue, "c1.vornmission");
    EXPECT_EQ(holding.kind, c.kind);
    if (c.kind == Kind::Live || c.kind == Kind::Elsewhere) {
      EXPECT_EQ(holding.pid, 4242);
    }
    if (c.kind == Kind::Elsewhere) {
      EXPECT_EQ(holding.machine, "another-machine");
    }
  }
}

// A finder takes back what a gone holder names, unless a live holder has claimed it since; a
// live holder's claim stays however old it is, and only a claim no record names goes back by
// its age.
TEST(ClaimHolders, APassTakesBackOnlyWhatNoLiveHolderHolds) {
  Folder f;
  LaneContext lane;
  lane.watch_folder = f.queue;
  lane.config_dir = f.t.config_dir();
  lane.courier_health = f.t.config_dir() / "courier-health.json";
  const int64_t hours_ago = time::SystemClock().now().seconds - 3 * 3600;
  for (const char* id : {"gone", "retaken", "live", "unnamed"}) {
    const fs::path claim = f.mission(inflight_dir(f.queue), id);
    const struct timespec times[2] = {{hours_ago, 0}, {hours_ago, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, claim.c_str(), times, 0), 0);
  }
  const fs::path gone = f.record(
      "gone", "claim gone.vornmission\nclaim retaken.vornmission\nclaim done.vornmission\n", boot(),
      machine());
  const fs::path live =
      f.record("live", "claim retaken.vornmission\nclaim live.vornmission\n", boot(), machine());
  HeldLock live_lock(live);

  auto claimed = scan_watch_folder(f.t.context(), lane);
  ASSERT_TRUE(claimed);
  // "gone" and "unnamed" went back to the queue and this very pass claimed them again.
  std::vector<std::string> ids;
  for (const ClaimedMission& m : *claimed) ids.push_back(m.mission.mission_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"gone", "unnamed"}));
  EXPECT_TRUE(fs::exists(inflight_dir(f.queue) / "retaken.vornmission"));
  EXPECT_TRUE(fs::exists(inflight_dir(f.queue) / "live.vornmission"));
  EXPECT_FALSE(fs::exists(f.queue / "retaken.vornmission"));
  EXPECT_FALSE(fs::exists(f.queue / "live.vornmission"));
  // The gone record stays while a claim it names is held by a live one.
  EXPECT_TRUE(fs::exists(gone));
  EXPECT_EQ(claim_holding(f.queue, "gone.vornmission").kind, ClaimHolding::Kind::Live)
      << "claimed again, by this process";
}

// What the stop puts back is never also recorded, and what was recorded is never put back.
TEST(ClaimHolders, SettlingAndPuttingBackExcludeEachOther) {
  Folder f;
  auto holder = claim_holder_for(f.queue);
  ASSERT_TRUE(holder);
  const auto claim = [&](const std::string& id) {
    return (*holder)->claim(f.mission(f.queue, id));
  };
  const std::optional<fs::path> recorded = claim("s1");
  const std::optional<fs::path> unrecorded = claim("s2");
  ASSERT_TRUE(recorded && unrecorded);
  EXPECT_EQ(claim_holding(f.queue, "s1.vornmission").pid, ::getpid());
  // A name already claimed is not claimed again, and the queued file stays.
  f.mission(f.queue, "s2");
  EXPECT_FALSE(claim("s2"));
  EXPECT_TRUE(fs::exists(f.queue / "s2.vornmission"));
  fs::remove(f.queue / "s2.vornmission");

  int ran = 0;
  fs::create_directories(processed_dir(f.queue));
  EXPECT_TRUE((*holder)->settle(*recorded, [&] {
    ++ran;
    fs::rename(*recorded, processed_dir(f.queue) / "s1.vornmission");
  }));
  EXPECT_EQ((*holder)->stop("the test stops"), std::vector<fs::path>{f.queue / "s2.vornmission"});
  EXPECT_FALSE((*holder)->settle(*unrecorded, [&] { ++ran; }));
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(fs::exists(f.queue / "s2.vornmission"));
  EXPECT_FALSE(fs::exists(f.queue / "s1.vornmission"));
  EXPECT_TRUE(fs::is_empty(inflight_dir(f.queue)));
  EXPECT_FALSE(claim("s3")) << "nothing is claimed after the stop";
  EXPECT_TRUE(fs::exists(f.queue / "s3.vornmission"));
  EXPECT_EQ(claim_holding(f.queue, "s2.vornmission").kind, ClaimHolding::Kind::Unnamed);
}

// Mended: a put-back was written over a file queued under the same name since, and an archive
// move over an earlier copy.
TEST(ClaimHolders, AMoveNeverReplacesAFile) {
  Folder f;
  const fs::path claimed = f.mission(inflight_dir(f.queue), "q1");
  test::write_file(f.queue / "q1.vornmission", "queued anew");
  const Status back = move_claim_back(claimed, f.queue);
  ASSERT_FALSE(back);
  EXPECT_NE(back.error().find("exists (queued again since)"), std::string::npos) << back.error();
  EXPECT_EQ(test::read_file(f.queue / "q1.vornmission"), "queued anew");
  EXPECT_FALSE(fs::exists(claimed));
  EXPECT_TRUE(fs::exists(failed_dir(f.queue) / "q1.vornmission"));

  const fs::path again = f.mission(inflight_dir(f.queue), "q1");
  ASSERT_TRUE(move_into_archive(again, failed_dir(f.queue)));
  EXPECT_TRUE(fs::exists(failed_dir(f.queue) / "q1.vornmission"));
  EXPECT_TRUE(fs::exists(failed_dir(f.queue) / "q1.vornmission.1"));

  const fs::path moved = f.mission(inflight_dir(f.queue), "q2");
  ASSERT_TRUE(move_claim_back(moved, f.queue));
  EXPECT_TRUE(fs::exists(f.queue / "q2.vornmission"));
  EXPECT_FALSE(fs::exists(moved));
}

}  // namespace holder_records
}  // namespace
}  // namespace kibo::runner
