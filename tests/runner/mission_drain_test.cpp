// The in-process drain over real folders with the real mission runner (missions without a
// provider run on the template floor; nothing leaves the machine): the heartbeat rule, the
// drain lock judged by its holder's record (its age only for a lock that names none), its
// refresh during a long pass and its release only by its creator,
// a missing queue folder, a failed scan, and the lane of the iCloud missions folder with
// missions signed by the independent Node signer.
#include "runner/mcp/mission_tools.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <thread>

#include "base/process.h"
#include "core/courier_health/courier_health.h"
#include "core/engine/outcome_derivation.h"
#include "core/mission/mission_journal.h"
#include "core/mission/mission_result.h"
#include "platform/icloud.h"
#include "runner/watch/claim_holders.h"
#include "runner/watch/runner_liveness.h"
#include "runner/watch/watch.h"
#include "tests/runner/coding_support.h"
#include "tests/support/files.h"
#include "tests/support/processes.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/test_context.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;

void set_mtime(const fs::path& path, int64_t unix_secs) {
  const struct timespec times[2] = {{unix_secs, 0}, {unix_secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// What a lock a pass of this process holds in the folder says: the process id, then the
// process's holder record with its machine and boot.
std::string own_lock(const fs::path& queue) {
  return own_drain_lock_lines(claim_holder_for(queue).value()->record_name());
}

struct DrainFx {
  test::TestContext t{"kibo-drain"};
  fs::path queue = t.root() / "queue";
  fs::path lock = queue / kDrainLockName;
  int64_t now = 0;

  // `manual`: the context's clock stands at the system's now; else it is the system clock.
  explicit DrainFx(bool manual = true, bool configured_queue = true) {
    fs::create_directories(t.config_dir());
    if (manual) now = t.use_manual_clock(time::SystemClock().now()).now().seconds;
    if (configured_queue) {
      test::write_file(t.config_dir() / "watch.json", "{\"dir\": \"" + queue.string() + "\"}");
      fs::create_directories(queue);
    }
  }
  std::shared_ptr<Drain> drain(DrainTimings timings = {}, DeviceLinkKeyStore store = runner_key_store()) {
    return std::make_shared<Drain>(t.context(), testing::test_runner_services(t.context()),
                                   std::move(store), timings);
  }
  void drop(const std::string& id) {
    test::write_file(queue / (id + ".vornmission"),
               core::serialize_mission_envelope(testing::research_mission(id)));
  }
  void heartbeat(int64_t age) {
    test::write_file(t.config_dir() / std::string(kHeartbeatFileName), std::to_string(now - age));
  }
};

TEST(MissionDrain, TheQueueFolderRule) {
  DrainFx f(true, false);
  EXPECT_EQ(mission_queue_dir(f.t.context()).value(), *platform::icloud_mission_dir(f.t.context()));
  test::write_file(f.t.config_dir() / "watch.json", "{\"dir\": \"/somewhere/else\"}");
  EXPECT_EQ(mission_queue_dir(f.t.context()).value(), fs::path("/somewhere/else"));
  f.t.set_env("HOME", std::nullopt);
  fs::remove(f.t.config_dir() / "watch.json");
  EXPECT_EQ(mission_queue_dir(f.t.context()).value(), f.t.config_dir() / "missions");
}

TEST(MissionDrain, AFreshHeartbeatKeepsTheOneShotDrainAwayAndAStaleOneLetsItRun) {
  for (const int64_t age : {10, 29, 30}) {
    SCOPED_TRACE(age);
    DrainFx f;
    f.heartbeat(age);
    f.drop("m1");
    one_shot_drain(*f.drain());
    if (age < 30) {
      EXPECT_TRUE(fs::exists(f.queue / "m1.vornmission"));
      EXPECT_FALSE(fs::exists(inflight_dir(f.queue)));
      continue;
    }
    EXPECT_TRUE(fs::exists(processed_dir(f.queue) / "m1.vornmission"));
    auto result = core::parse_result_envelope(test::read_file(f.queue / "m1.result.json"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->mission_id, "m1");
    EXPECT_EQ(result->agent_verdict, core::AgentVerdict::Floor);
    EXPECT_TRUE(fs::exists(f.queue / "m1.result.signed.json"));
    EXPECT_FALSE(fs::exists(f.lock)) << "released after the pass";
  }
}

TEST(MissionDrain, ALockIsTakenOverAtTheAgeOf121Seconds) {
  for (const int64_t age : {120, 121}) {
    SCOPED_TRACE(age);
    DrainFx f;
    f.drop("m1");
    test::write_file(f.lock, "4242\n");
    set_mtime(f.lock, f.now - age);
    drain_queue_once(*f.drain());
    if (age == 120) {
      EXPECT_TRUE(fs::exists(f.queue / "m1.vornmission"));
      EXPECT_EQ(test::read_file(f.lock), "4242\n");
      continue;
    }
    EXPECT_TRUE(fs::exists(f.queue / "m1.result.json"));
    EXPECT_FALSE(fs::exists(f.lock));
    EXPECT_FALSE(fs::exists(f.queue / ("..kibo-drain.lock.stolen." + std::to_string(::getpid()))));
  }
}

TEST(MissionDrain, AMissingQueueFolderIsNotCreated) {
  DrainFx f(true, false);
  test::write_file(f.t.config_dir() / "watch.json", "{\"dir\": \"" + f.queue.string() + "\"}");
  drain_queue_once(*f.drain());
  EXPECT_FALSE(fs::exists(f.queue));
}

TEST(MissionDrain, AFailedScanIsLoggedAndReleasesTheLock) {
  DrainFx f;
  f.drop("m1");
  test::write_file(inflight_dir(f.queue), "a file where the claim folder goes");
  std::string log;
  {
    test::StderrCapture capture;
    drain_queue_once(*f.drain());
    log = capture.text();
  }
  EXPECT_NE(log.find("kibo_mcp::mission_tools: in-process mission drain failed: "), std::string::npos)
      << log;
  EXPECT_FALSE(fs::exists(f.lock));
  EXPECT_TRUE(fs::exists(f.queue / "m1.vornmission"));
}

// The lock names its holder: the process id on the first line, then the process's holder
// record.
TEST(MissionDrain, WritePidLockFileCreatesOnlyANewFile) {
  DrainFx f;
  ASSERT_TRUE(write_pid_lock_file(f.lock));
  const std::string holder = own_lock(f.queue);
  EXPECT_TRUE(holder.starts_with(std::to_string(::getpid()) + "\nholder ")) << holder;
  EXPECT_EQ(test::read_file(f.lock), holder);
  EXPECT_FALSE(write_pid_lock_file(f.lock));
  EXPECT_EQ(test::read_file(f.lock), holder);
  for (const auto& entry : fs::directory_iterator(f.queue)) {
    if (entry.path() == holders_dir(f.queue)) continue;
    EXPECT_EQ(entry.path(), f.lock) << "nothing else is left in the folder";
  }
}

// Mended: a lock left by a process that died blocked every drain for 121 s, and the mission
// it had claimed waited two hours in inflight/; and a lock that looked old was taken from a
// pass that still ran. Now a pass holds a flock on its lock file: a lock so held stays however
// old it is, one nobody holds is taken over at once with the claims the gone record names.
TEST(MissionDrain, ALockIsJudgedByThePassThatHoldsItNotByItsAge) {
  for (const bool holder_alive : {true, false}) {
    SCOPED_TRACE(holder_alive);
    DrainFx f;
    const std::string boot = process::boot_identity().value();
    const std::string machine = process::machine_identity().value();
    const fs::path record = holders_dir(f.queue) / "h.holder";
    test::write_file(record, "kibo-holder 1\npid 4242\nmachine " + machine + "\nboot " + boot +
                                 "\nclaim m1.vornmission\n");
    std::optional<int> record_lock;
    if (holder_alive) {
      record_lock = ::open(record.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_EQ(::flock(*record_lock, LOCK_EX | LOCK_NB), 0);
    }
    f.drop("m1");
    fs::create_directories(inflight_dir(f.queue));
    fs::rename(f.queue / "m1.vornmission", inflight_dir(f.queue) / "m1.vornmission");
    const std::string lock = "4242\nholder h.holder\nmachine " + machine + "\nboot " + boot + "\n";
    test::write_file(f.lock, lock);
    std::optional<int> pass_lock;
    if (holder_alive) {
      pass_lock = ::open(f.lock.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_EQ(::flock(*pass_lock, LOCK_EX | LOCK_NB), 0);
    }
    set_mtime(f.lock, f.now - 600);
    set_mtime(inflight_dir(f.queue) / "m1.vornmission", f.now - 3 * 3600);
    drain_queue_once(*f.drain());
    if (holder_alive) {
      EXPECT_TRUE(fs::exists(inflight_dir(f.queue) / "m1.vornmission"));
      EXPECT_EQ(test::read_file(f.lock), lock);
      ::close(*record_lock);
      ::close(*pass_lock);
      continue;
    }
    EXPECT_TRUE(fs::exists(f.queue / "m1.result.json"));
    EXPECT_TRUE(fs::exists(processed_dir(f.queue) / "m1.vornmission"));
    EXPECT_FALSE(fs::exists(f.lock));
    EXPECT_FALSE(fs::exists(record)) << "the gone holder's record is removed";
  }
}

// A server that ends lets its running pass finish; the missions that pass claimed but has not
// started go back to the queue. The pass here is held in its scan by a placeholder that never
// materializes (five seconds), after claiming a1 and a2.
TEST(MissionDrain, FinishDrainsPutsClaimsNotStartedBackInTheQueue) {
  DrainFx f(false);
  f.drop("a1");
  f.drop("a2");
  test::write_file(f.queue / ".slow.vornmission.icloud", "placeholder");
  auto drain = f.drain();
  std::thread pass([&] { drain_queue_once(*drain); });
  ASSERT_TRUE(test::wait_until([&] {
    return claim_holding(f.queue, "a1.vornmission").pid == ::getpid() &&
           claim_holding(f.queue, "a2.vornmission").pid == ::getpid();
  }));
  EXPECT_TRUE(fs::exists(inflight_dir(f.queue) / "a2.vornmission"));
  finish_drains(*drain);  // returns once the pass has ended
  EXPECT_FALSE(fs::exists(f.lock));
  for (const char* id : {"a1", "a2"}) {
    EXPECT_TRUE(fs::exists(f.queue / (std::string(id) + ".vornmission"))) << id;
    EXPECT_FALSE(fs::exists(f.queue / (std::string(id) + ".result.json"))) << id;
  }
  EXPECT_TRUE(fs::is_empty(inflight_dir(f.queue)));
  pass.join();
  drain_queue_once(*drain);  // no pass starts any more
  EXPECT_TRUE(fs::exists(f.queue / "a1.vornmission"));
}

// A pass that runs longer than the stale age: a placeholder that never materializes holds
// it for the five-second window. The lease is shortened to 2 s, refreshed every 200 ms.
DrainTimings short_lease() {
  DrainTimings t;
  t.stale_lock_age = std::chrono::seconds(2);
  t.lock_refresh_period = std::chrono::milliseconds(200);
  return t;
}

// Mended: a pass of missions that run for many minutes lost its lock to the next drain.
TEST(MissionDrain, ASlowPassKeepsItsLockAndASecondDrainStaysOut) {
  DrainFx f(false);
  test::write_file(f.queue / ".slow.vornmission.icloud", "placeholder");
  auto drain = f.drain(short_lease());
  std::thread pass([&] { drain_queue_once(*drain); });
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  const ino_t held = inode_of(f.lock);
  EXPECT_NE(held, 0u) << "the pass holds its lock";
  EXPECT_EQ(test::read_file(f.lock), own_lock(f.queue));
  f.drop("m2");
  drain_queue_once(*f.drain(short_lease()));  // returns at once: the lock is fresh
  EXPECT_EQ(inode_of(f.lock), held) << "not taken over";
  EXPECT_TRUE(fs::exists(f.queue / "m2.vornmission")) << "the second drain ran nothing";
  pass.join();
  EXPECT_FALSE(fs::exists(f.lock));
}

// Mended: a pass deleted whatever lock it found at its end, also one another drain had taken
// over meanwhile.
TEST(MissionDrain, APassWhoseLockWasTakenOverLeavesTheNewOneAlone) {
  DrainFx f(false);
  test::write_file(f.queue / ".slow.vornmission.icloud", "placeholder");
  auto drain = f.drain();
  std::thread pass([&] { drain_queue_once(*drain); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_TRUE(fs::exists(f.lock));
  // Another drain of this same process takes the lock over.
  fs::remove(f.lock);
  ASSERT_TRUE(write_pid_lock_file(f.lock));
  const ino_t taken = inode_of(f.lock);
  pass.join();
  EXPECT_EQ(inode_of(f.lock), taken);
  EXPECT_EQ(test::read_file(f.lock), own_lock(f.queue));
}

// Mended: the drain ran the iCloud missions folder on the unsigned lane, without the
// signature check and the journal.
TEST(MissionDrain, TheICloudFolderRunsOnlySignedMissionsUnderTheJournal) {
  DrainFx f(true, false);
  const fs::path icloud = *platform::icloud_mission_dir(f.t.context());
  fs::create_directories(icloud);
  core::MissionEnvelope unsigned_mission = testing::research_mission("u1");
  unsigned_mission.target_pairing_id = testing::kPairId;
  unsigned_mission.origin_device = testing::kPhoneId;
  core::MissionEnvelope signed_mission = unsigned_mission;
  signed_mission.mission_id = "s1";
  signed_mission = testing::signed_by_node(signed_mission, testing::kPairKeyHex);
  ASSERT_TRUE(signed_mission.signature.has_value());
  test::write_file(icloud / "u1.pair-1.vornmission", core::serialize_mission_envelope(unsigned_mission));
  test::write_file(icloud / "s1.pair-1.vornmission", core::serialize_mission_envelope(signed_mission));

  DeviceLinkKeyStore store = testing::linked_store({testing::pair_material()});
  store.accepted_pair_ids = [] { return std::vector<std::string>{testing::kPairId}; };
  std::string log;
  {
    test::StderrCapture capture;
    drain_queue_once(*f.drain({}, store));
    log = capture.text();
  }
  // The unsigned one: dropped, counted, no answer.
  EXPECT_FALSE(fs::exists(icloud / "u1.result.json"));
  EXPECT_TRUE(fs::exists(failed_dir(icloud) / "u1.pair-1.vornmission"));
  const std::string reason = test::read_file(failed_dir(icloud) / "u1.unauthorized.txt");
  EXPECT_TRUE(reason.starts_with("unauthorized: ")) << reason;
  EXPECT_TRUE(reason.ends_with(" (dropped, no reply)")) << reason;
  const std::string why = reason.substr(14, reason.size() - 14 - 20);
  EXPECT_NE(log.find("dropping unauthorized mission u1 without reply: " + why), std::string::npos) << log;
  const core::CourierHealth h = core::load_courier_health(core::courier_health_path(f.t.config_dir()));
  EXPECT_EQ(h.unauthorized_dropped, 1u);
  EXPECT_EQ(h.last_unauthorized_drop, "u1: " + why);
  // The signed one: run under the journal and delivered with its twin.
  auto result = core::parse_result_envelope(test::read_file(icloud / "s1.result.json"));
  ASSERT_TRUE(result) << log;
  EXPECT_EQ(result->mission_id, "s1");
  EXPECT_TRUE(fs::exists(icloud / "s1.result.signed.json"));
  EXPECT_TRUE(fs::exists(processed_dir(icloud) / "s1.pair-1.vornmission"));
  auto journal = core::load_execution_journal(f.t.config_dir() / core::kJournalFileName);
  ASSERT_TRUE(journal);
  ASSERT_EQ(journal->entries.size(), 1u);
  EXPECT_EQ(journal->entries[0].mission_id, "s1");
  EXPECT_EQ(journal->entries[0].state, core::JournalState::Completed);
}

}  // namespace
}  // namespace kibo::runner
