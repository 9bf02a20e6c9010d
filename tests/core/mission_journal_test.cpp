// Execution journal: its file, the begin/complete/cancel rules, the lock that lets only one of
// several processes start a mission, and the bounded window that keeps replay closed.
#include "core/mission/mission_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/time.h"
#include "tests/support/files.h"
#include "tests/support/log_lines.h"
#include "tests/support/processes.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_context.h"

namespace kibo::core {
namespace {

namespace fs = std::filesystem;

using kibo::test::read_file;

// Builds a small mission that counts as signed when a time is given and as unsigned otherwise.
// Only the signed form takes part in the replay checks, which compare creation times.
MissionEnvelope journal_mission(std::string id, std::optional<std::string> created_at = std::nullopt) {
  MissionEnvelope m;
  m.schema = "vorn.mission/1";
  m.mission_id = std::move(id);
  m.spec.topic = "t";
  if (created_at) {
    m.created_at = *created_at;
    m.signature = std::string(43, 'A') + "=";  // the journal records; it does not verify
  }
  return m;
}

// The pair, app and runner ids under which most tests file their missions. The pair id doubles as
// the runner id.
const JournalKey kJournalKey{"pair-1", "net.zentrak.vornp0.kibo-mcp", "pair-1"};

class ExecutionJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cfg folder is not made here, so a test that writes the file by hand has to create it
    // first, while the journal's own calls are expected to do so themselves.
    path_ = dir_ / "cfg" / "mission-execution-journal.json";
  }
  // Begins a mission that should be accepted. A refusal is recorded as a test failure and a
  // default value is returned, so the calling test goes on without dereferencing an error.
  JournalBegin begin(const MissionEnvelope& m, const JournalKey& key = kJournalKey) {
    auto r = journal_begin(context_, path_, key, m, JournalTransport::Lan);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? *r : JournalBegin{};
  }
  // The counterpart for missions that should be refused. Unexpected acceptance is recorded as a
  // failure and gives an empty string, which then fails the text comparison too.
  std::string begin_error(const MissionEnvelope& m) {
    auto r = journal_begin(context_, path_, kJournalKey, m, JournalTransport::Lan);
    EXPECT_FALSE(r.ok());
    return r.ok() ? "" : r.error().message();
  }
  test::TestContext context_{"kibo-journal-context"};
  // Begins each mission in a process of its own, all released at the same moment.
  struct BeginCounts {
    // Started counts processes that made the entry, existing those that found it already there,
    // and failed those that got an error or did not exit normally.
    int started = 0;
    int existing = 0;
    int failed = 0;
  };
  // Each child reports through its exit code, because memory it changes is not seen by the parent:
  // 0 for started, 1 for existing, 2 for an error. The error text goes to stderr so that a failed
  // count can be explained.
  BeginCounts begin_in_processes(const std::vector<MissionEnvelope>& missions) {
    BeginCounts counts;
    const auto outcomes = test::run_in_processes(
        static_cast<int>(missions.size()), [&](int i, std::string&) {
          const MissionEnvelope& m = missions[static_cast<size_t>(i)];
          auto r = journal_begin(context_, path_, kJournalKey, m, JournalTransport::Lan);
          if (!r.ok()) {
            std::fprintf(stderr, "%s: %s\n", m.mission_id.c_str(), r.error().message().c_str());
          }
          return !r.ok() ? 2 : r->started_now ? 0 : 1;
        });
    for (const auto& child : outcomes) {
      // A negative code means the child has no exit code of its own, so it is counted with the
      // failures.
      const int code = child.exit_code >= 0 ? child.exit_code : 2;
      (code == 0 ? counts.started : code == 1 ? counts.existing : counts.failed)++;
    }
    return counts;
  }
  kibo::test::TempDir temp_{"kibo-journal"};
  // Members are initialised in the order they are declared, so temp_ has to stay above dir_, which
  // reads its path.
  const fs::path dir_ = temp_.path();
  fs::path path_;
};

TEST_F(ExecutionJournal, BeginCreatesThePrivateFileWithOneStartedEntry) {
  MissionEnvelope m = journal_mission("m-1");
  m.spec.provider = "anthropic";
  EXPECT_TRUE(begin(m).started_now);
  // The whole text is compared, which fixes field order, indentation and the omission of optional
  // fields that have no value, such as result_digest. The mission digest is computed rather than
  // written out, because it depends on the mission's content.
  const std::string expected = std::string(R"({
  "schema": "vorn.mission_execution_journal/1",
  "entries": [
    {
      "pair_id": "pair-1",
      "app_id": "net.zentrak.vornp0.kibo-mcp",
      "runner_id": "pair-1",
      "mission_id": "m-1",
      "mission_digest": ")") + mission_digest(m) + R"(",
      "transport": "lan",
      "state": "started",
      "provider": "anthropic"
    }
  ]
})";
  EXPECT_EQ(read_file(path_), expected);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type, so only the owner may read and
  // write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string before = read_file(path_);
  // Beginning the same mission again reports the stored state and leaves the bytes of the file as
  // they were.
  JournalBegin again = begin(m);
  EXPECT_FALSE(again.started_now);
  EXPECT_EQ(again.state, JournalState::Started);
  EXPECT_EQ(read_file(path_), before);
}

TEST_F(ExecutionJournal, CompleteAndCancelFollowTheStateRules) {
  ResultEnvelope result =
      error_result_envelope(*context_.context().clock, "m-1", "engine", "boom", std::nullopt,
                            std::nullopt);
  // Nothing has been journalled for m-1 yet, and a result alone must not create an entry.
  auto unstarted = journal_complete(context_, path_, kJournalKey, "m-1", result);
  ASSERT_FALSE(unstarted.ok());
  EXPECT_EQ(unstarted.error().message(),
            "invalid delivery envelope: cannot complete an unstarted mission");

  const MissionEnvelope m = journal_mission("m-1");
  begin(m);
  ASSERT_TRUE(journal_complete(context_, path_, kJournalKey, "m-1", result).ok());
  auto loaded = load_execution_journal(path_);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->entries[0].state, JournalState::Completed);
  // The stored status is that of the envelope, here Error, while the entry's own state is
  // Completed: a mission that ended with an error has still been run and must not be run again.
  EXPECT_EQ(loaded->entries[0].result_status, "Error");
  EXPECT_EQ(loaded->entries[0].result_digest, *result_digest(result));
  JournalBegin done = begin(m);
  EXPECT_EQ(done.state, JournalState::Completed);
  EXPECT_EQ(done.result_digest, *result_digest(result));

  // Cancelling is accepted after completion and may be repeated. From then on a result is refused
  // and a new begin answers Cancelled.
  ASSERT_TRUE(journal_mark_cancelled(context_, path_, kJournalKey, m, JournalTransport::Lan).ok());
  ASSERT_TRUE(journal_mark_cancelled(context_, path_, kJournalKey, m, JournalTransport::Lan).ok());
  auto cancelled = journal_complete(context_, path_, kJournalKey, "m-1", result);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().message(),
            "invalid delivery envelope: cannot complete a cancelled mission");
  EXPECT_EQ(begin(m).state, JournalState::Cancelled);

  MissionEnvelope changed = m;
  // The signature is part of what the digest covers, so the same id now has different content.
  // Both begin and cancel must refuse it instead of reusing or overwriting the entry.
  changed.signature = "x";
  EXPECT_EQ(begin_error(changed), "mission execution journal conflict for m-1");
  auto conflict =
      journal_mark_cancelled(context_, path_, kJournalKey, changed, JournalTransport::XulCourier);
  ASSERT_FALSE(conflict.ok());
  EXPECT_EQ(conflict.error().message(), "mission execution journal conflict for m-1");

  // Another pairing keeps its own entry for the same mission id.
  EXPECT_TRUE(begin(changed, JournalKey{"pair-2", kJournalKey.app_id, "pair-2"}).started_now);
  // A cancelled entry made before any start carries the transport given.
  ASSERT_TRUE(
      journal_mark_cancelled(context_, path_, kJournalKey, journal_mission("m-2"), JournalTransport::XulCourier)
          .ok());
  loaded = load_execution_journal(path_);
  ASSERT_TRUE(loaded.ok());
  // The three entries are m-1 for pair-1, m-1 for pair-2 and m-2 for pair-1. New entries go to the
  // end, so the last cancelled one is at index 2.
  ASSERT_EQ(loaded->entries.size(), 3u);
  EXPECT_EQ(loaded->entries[2].transport, JournalTransport::XulCourier);
  EXPECT_EQ(loaded->entries[2].state, JournalState::Cancelled);
}

TEST_F(ExecutionJournal, RefusalsTable) {
  struct Row {
    JournalKey key;
    MissionEnvelope mission;
    std::string message;
  };
  // Ids may have 1 to 256 characters and no control characters. The bytes C2 85 are a single
  // control character in UTF-8, so the check has to decode the text instead of looking for low
  // ASCII values only. A mission id made of blanks counts as empty.
  const Row rows[] = {
      {{std::string(257, 'p'), "a", "r"}, journal_mission("m"), "invalid delivery envelope: invalid pair_id"},
      {{"", "a", "r"}, journal_mission("m"), "invalid delivery envelope: invalid pair_id"},
      {{"p\tq", "a", "r"}, journal_mission("m"), "invalid delivery envelope: invalid pair_id"},
      {{"p\xc2\x85q", "a", "r"}, journal_mission("m"), "invalid delivery envelope: invalid pair_id"},
      {{"p", "", "r"}, journal_mission("m"), "invalid delivery envelope: invalid app_id"},
      {{"p", "a", std::string(257, 'r')}, journal_mission("m"), "invalid delivery envelope: invalid runner_id"},
      {kJournalKey, journal_mission(" "), "invalid delivery envelope: mission_id is empty"},
  };
  for (const Row& row : rows) {
    auto r = journal_begin(context_, path_, row.key, row.mission, JournalTransport::Lan);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), row.message);
  }
  // The longest permitted id, 256 characters, is accepted, which pins the limit from the other
  // side.
  EXPECT_TRUE(journal_begin(context_, path_, {std::string(256, 'p'), "a", "r"}, journal_mission("m"),
                            JournalTransport::Lan)
                  .ok());
}

TEST_F(ExecutionJournal, StoredFileRefusals) {
  // The closing brace is left off so that each case below can append fields before closing the
  // object.
  const std::string entry =
      R"({"pair_id":"p","app_id":"a","runner_id":"r","mission_id":"m","mission_digest":"d",)"
      R"("transport":"lan","state":"started")";
  struct Row {
    std::string text;
    std::string message;
  };
  const Row rows[] = {
      {R"({"schema":"vorn.mission_execution_journal/2","entries":[]})",
       "invalid delivery envelope: unsupported execution journal schema"},
      {R"({"schema":"vorn.mission_execution_journal/1","entries":[)" + entry + R"(,"note":1}]})",
       "delivery JSON error: unknown field `note`, expected one of `pair_id`, `app_id`, "
       "`runner_id`, `mission_id`, `mission_digest`, `transport`, `state`, `result_digest`, "
       "`result_status`, `provider`, `signed_created_at` at line 1 column 180"},
      {R"({"schema":"vorn.mission_execution_journal/1","entries":[{"pair_id":"p","runner_id":"r"}]})",
       "delivery JSON error: missing field `app_id` at line 1 column 87"},
  };
  fs::create_directories(path_.parent_path());
  for (const Row& row : rows) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the load reads it.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << row.text;
    auto r = load_execution_journal(path_);
    ASSERT_FALSE(r.ok()) << row.text;
    EXPECT_EQ(r.error().message(), row.message);
  }
  std::string oversize = R"({"schema":"vorn.mission_execution_journal/1","entries":[)";
  // The loop includes kJournalWindow itself, so it writes one entry more than the window may hold.
  for (size_t i = 0; i <= kJournalWindow; ++i) oversize += (i ? "," : "") + entry + "}";
  std::ofstream(path_, std::ios::binary | std::ios::trunc) << oversize << "]}";
  auto r = load_execution_journal(path_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "invalid delivery envelope: execution journal exceeds its bounded window");

  // The appended field makes state appear twice in the object, which is refused. The next case
  // cuts off the original state first, so that the capital letter is the only thing wrong.
  auto cap = parse_journal_entry(entry + R"(,"state":"Started"})");
  ASSERT_FALSE(cap.ok());
  auto variant = parse_journal_entry(entry.substr(0, entry.find(R"("state")")) + R"("state":"Started"})");
  ASSERT_FALSE(variant.ok());
  EXPECT_EQ(variant.error().substr(0, variant.error().find(" at line")),
            "unknown variant `Started`, expected one of `started`, `completed`, `cancelled`");
  auto null_status = parse_journal_entry(entry + R"(,"result_status":null})");
  ASSERT_TRUE(null_status.ok());
  // A null status is read as absent, and writing the entry back leaves the field out.
  EXPECT_EQ(json::write(journal_entry_value(*null_status)), entry + "}");
}

// Turns an index into a time i seconds after midnight, so a higher index is a later mission: 3,725
// gives 01:02:05. The result is a real time of day only for i below 86,400.
std::string old_created_at(size_t i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "2026-01-01T%02zu:%02zu:%02zuZ", i / 3600, i / 60 % 60, i % 60);
  return buf;
}

// Fills the journal to its window: `finished` completed entries first, then started ones.
void fill_journal(const platform::Context& context, const fs::path& path, size_t finished) {
  // The entries are saved in one write instead of being begun one by one. They are stored oldest
  // first, and the finished ones take the lowest indexes, which is where eviction starts.
  JournalFile f;
  for (size_t i = 0; i < kJournalWindow; ++i) {
    MissionEnvelope m = journal_mission("old-" + std::to_string(i), old_created_at(i));
    JournalEntry e;
    e.pair_id = kJournalKey.pair_id;
    e.app_id = kJournalKey.app_id;
    e.runner_id = kJournalKey.runner_id;
    e.mission_id = m.mission_id;
    // The digest is that of the mission as journal_mission builds it for this id and time, so a
    // test can begin the same mission later and be recognised instead of meeting a conflict.
    e.mission_digest = mission_digest(m);
    e.state = i < finished ? JournalState::Completed : JournalState::Started;
    e.signed_created_at = m.created_at;
    f.entries.push_back(e);
  }
  ASSERT_TRUE(save_execution_journal(context, path, f).ok());
}

TEST_F(ExecutionJournal, FullWindowOfStartedEntriesRefusesNewMissions) {
  // Zero finished entries leaves nothing that may be dropped. A started mission could still be
  // running, so losing its entry would allow a second start.
  fill_journal(context_, path_, 0);
  EXPECT_EQ(begin_error(journal_mission("new")),
            "mission execution journal I/O error: mission execution journal window is full");
  auto cancel =
      journal_mark_cancelled(context_, path_, kJournalKey, journal_mission("new"), JournalTransport::Lan);
  ASSERT_FALSE(cancel.ok());
  EXPECT_EQ(cancel.error().message(),
            "mission execution journal I/O error: mission execution journal window is full");
  // A mission already in the journal needs no room, so it still gets its answer from a full
  // window.
  EXPECT_EQ(begin(journal_mission("old-7", "2026-01-01T00:00:07Z")).state, JournalState::Started);
}

TEST_F(ExecutionJournal, EvictionKeepsTheWindowAndReplayClosed) {
  fill_journal(context_, path_, 2);  // old-0 and old-1 are finished; every other entry is started
  EXPECT_TRUE(begin(journal_mission("new-1", "2026-02-01T00:00:00Z")).started_now);
  auto f = load_execution_journal(path_);
  ASSERT_TRUE(f.ok());
  // The new entry replaces one, so the size stays at the window. The oldest finished entry, old-0,
  // is gone and its creation time becomes the floor that later signed missions must exceed.
  EXPECT_EQ(f->entries.size(), kJournalWindow);
  EXPECT_EQ(f->entries.front().mission_id, "old-1");
  EXPECT_EQ(f->evicted_created_at, "2026-01-01T00:00:00Z");

  // The evicted mission comes back: it is not in the journal, but it is not newer than the
  // newest evicted signed mission, so it is refused.
  EXPECT_EQ(begin_error(journal_mission("old-0", "2026-01-01T00:00:00Z")),
            "invalid delivery envelope: mission old-0 was created at '2026-01-01T00:00:00Z', not "
            "after '2026-01-01T00:00:00Z', the newest mission dropped from the execution journal; "
            "refusing a possible replay");
  // A time that cannot be read cannot be shown to lie after the floor, so the mission is refused.
  // The 46 characters compared end just after the mission id.
  EXPECT_EQ(begin_error(journal_mission("forged-time", "yesterday")).substr(0, 46),
            "invalid delivery envelope: mission forged-time");

  EXPECT_TRUE(begin(journal_mission("new-2", "2026-02-01T00:00:01Z")).started_now);  // evicts old-1
  f = load_execution_journal(path_);
  ASSERT_TRUE(f.ok());
  // Dropping old-1 moves the floor up by one second. new-1 and new-2 are only started, so they
  // give no room either.
  EXPECT_EQ(f->evicted_created_at, "2026-01-01T00:00:01Z");
  // Only started entries are left among the old ones: the window is full again.
  EXPECT_EQ(begin_error(journal_mission("new-3", "2026-02-01T00:00:02Z")),
            "mission execution journal I/O error: mission execution journal window is full");
}

// Several processes begin the same mission at once; the lock lets exactly one start it.
TEST_F(ExecutionJournal, RacingProcessesStartAMissionOnce) {
  constexpr int kProcesses = 8;
  // All copies have the same content and so the same digest. The seven that come late therefore
  // find an existing entry and do not report a conflict.
  const std::vector<MissionEnvelope> same(kProcesses, journal_mission("race", "2026-03-01T00:00:00Z"));
  const BeginCounts counts = begin_in_processes(same);
  EXPECT_EQ(counts.started, 1);
  EXPECT_EQ(counts.existing, kProcesses - 1);
  auto f = load_execution_journal(path_);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->entries.size(), 1u);
}

ResultEnvelope completed(const std::string& id) {
  // The envelope is an error result, which serves here because journal_complete takes any result
  // and moves the entry to Completed.
  return error_result_envelope(time::SystemClock(), id, "engine", "done", std::nullopt, std::nullopt);
}

// A phone with a wrong clock must not close the journal to every later signed mission: a
// mission dated ahead of the runner's clock is refused before it is journalled, and an entry
// dated ahead (the runner's own clock was wrong when it ran) never lifts the replay floor
// past the clock.
TEST_F(ExecutionJournal, FutureDatedSignedMissionNeverBlocksLaterOnes) {
  // A manual clock fixes the runner's time at noon, so the tolerance can be tested to the second:
  // 12:05:00 is exactly 300 s ahead and accepted, 12:05:01 is refused.
  const time::Timestamp start = *time::parse_rfc3339("2026-06-01T12:00:00Z");
  time::ManualClock& clock = context_.use_manual_clock(start);

  EXPECT_EQ(begin_error(journal_mission("phone-ahead", "2099-01-01T00:00:00Z")),
            "invalid delivery envelope: mission phone-ahead is dated '2099-01-01T00:00:00Z', "
            "more than 300 s ahead of this runner's clock (2026-06-01T12:00:00Z); check the "
            "clocks on your iPhone or Android phone and this runner");
  EXPECT_FALSE(begin_error(journal_mission("just-past-tolerance", "2026-06-01T12:05:01Z")).empty());
  // The refusal comes before the first write, so not even an empty journal is left behind.
  EXPECT_FALSE(fs::exists(path_));  // nothing was journalled
  ASSERT_TRUE(begin(journal_mission("within-tolerance", "2026-06-01T12:05:00Z")).started_now);
  ASSERT_TRUE(journal_complete(context_, path_, kJournalKey, "within-tolerance",
                               completed("within-tolerance"))
                  .ok());

  // The runner's clock was wrong too, so the mission ran; then the clock was put right.
  clock.set(*time::parse_rfc3339("2099-01-01T00:00:30Z"));
  ASSERT_TRUE(begin(journal_mission("both-ahead", "2099-01-01T00:00:00Z")).started_now);
  ASSERT_TRUE(journal_complete(context_, path_, kJournalKey, "both-ahead", completed("both-ahead")).ok());
  clock.set(start);

  // 2,100 ordinary missions follow. The first ones fill the window; they are written in one
  // go as the journal would hold them after running, so that the test stays quick.
  constexpr size_t kOrdinary = 2100;
  auto filled = load_execution_journal(path_);
  ASSERT_TRUE(filled.ok());
  // Two entries are already present, so this many fill the window exactly. It has to stay below
  // kOrdinary, or the loop that begins missions one by one would not run and nothing would be
  // evicted.
  const size_t kFilling = kJournalWindow - filled->entries.size();
  for (size_t i = 0; i < kFilling; ++i) {
    const MissionEnvelope m = journal_mission("ordinary-" + std::to_string(i),
                                      time::format_rfc3339({start.seconds + int64_t(i), 0}));
    JournalEntry e;
    e.pair_id = kJournalKey.pair_id;
    e.app_id = kJournalKey.app_id;
    e.runner_id = kJournalKey.runner_id;
    e.mission_id = m.mission_id;
    e.mission_digest = mission_digest(m);
    e.state = JournalState::Completed;
    e.signed_created_at = m.created_at;
    filled->entries.push_back(std::move(e));
  }
  ASSERT_TRUE(save_execution_journal(context_, path_, *filled).ok());
  // The rest run one by one, each created a minute before it arrives: every one of them
  // evicts an entry, and every one of them still runs.
  clock.set({start.seconds + 3000, 0});
  for (size_t i = kFilling; i < kOrdinary; ++i) {
    clock.advance(std::chrono::seconds(1));
    const std::string id = "ordinary-" + std::to_string(i);
    // A floor raised as far as the clock by the entry from 2099 would already refuse missions
    // created 60 s earlier, so this gap also shows that the entry does not do that.
    const std::string created = time::format_rfc3339({clock.now().seconds - 60, 0});
    auto r = journal_begin(context_, path_, kJournalKey, journal_mission(id, created), JournalTransport::Lan);
    ASSERT_TRUE(r.ok()) << id << ": " << r.error().message();
    ASSERT_TRUE(r->started_now) << id;
    // Completing each mission keeps entries available for eviction; with started entries alone the
    // window would fill up.
    ASSERT_TRUE(journal_complete(context_, path_, kJournalKey, id, completed(id)).ok()) << id;
  }
  auto f = load_execution_journal(path_);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->entries.size(), kJournalWindow);
  ASSERT_TRUE(f->evicted_created_at.has_value());
  // The recorded floor is no later than the present, although an entry from 2099 was among the
  // oldest.
  EXPECT_LE(*time::parse_rfc3339(*f->evicted_created_at), clock.now());
  // Replay stays closed for what was evicted.
  EXPECT_NE(begin_error(journal_mission("ordinary-0", time::format_rfc3339(start)))
                .find("refusing a possible replay"),
            std::string::npos);
}

// Many processes beginning missions at the same moment queue for the journal's lock; none
// gives up while the others work through it.
TEST_F(ExecutionJournal, ManySimultaneousBeginsAllStart) {
  // Every old entry is finished, so each of the 160 missions can evict one and none is refused for
  // lack of room.
  fill_journal(context_, path_, kJournalWindow);  // a full window makes every turn at the lock longer
  constexpr int kProcesses = 160;
  std::vector<MissionEnvelope> crowd_missions;
  for (int i = 0; i < kProcesses; ++i) {
    // These missions are unsigned and have no creation time, so the floor that the evictions set
    // does not stop them.
    crowd_missions.push_back(journal_mission("crowd-" + std::to_string(i)));
  }
  EXPECT_EQ(begin_in_processes(crowd_missions).started, kProcesses);
  auto f = load_execution_journal(path_);
  ASSERT_TRUE(f.ok());
  size_t crowd = 0;
  // Started entries are not evicted, so a count below 160 would mean that one process overwrote
  // what another had written.
  for (const auto& e : f->entries) crowd += e.mission_id.starts_with("crowd-") ? 1 : 0;
  EXPECT_EQ(crowd, static_cast<size_t>(kProcesses));
}

// A damaged journal costs no mission: it is set aside under a name that says so, a fresh one
// keeps every entry that can still be read, and it is told once.
TEST_F(ExecutionJournal, DamagedJournalIsSetAsideAndBegunAfresh) {
  // The warning is read back from the log as structured lines, so the log format has to be set
  // before anything is captured.
  test::log_everything_as_json();
  const MissionEnvelope first = journal_mission("m-first", "2026-01-01T00:00:00Z");
  const MissionEnvelope second = journal_mission("m-second", "2026-01-01T00:00:01Z");
  struct Row {
    std::string name;
    // Harms the journal at the given path; whole is its text before the damage, for cases that
    // write a changed copy.
    std::function<void(const fs::path&, const std::string& whole)> damage;
    // How many of the two entries can still be read afterwards, counted from the first.
    size_t kept;
  };
  const Row rows[] = {
      {"cut in half",
       [](const fs::path& p, const std::string& whole) {
         // The first three quarters of the text hold all of m-first and only part of m-second, so
         // one entry is kept.
         std::ofstream(p, std::ios::binary | std::ios::trunc)
             << whole.substr(0, whole.size() * 3 / 4);
       },
       1},
      {"emptied", [](const fs::path& p, const std::string&) { std::ofstream(p, std::ios::trunc); },
       0},
      {"another schema",
       [](const fs::path& p, const std::string& whole) {
         std::string other = whole;
         // The replacement has the same length and changes the schema number only. Both entries
         // are still readable, so both are carried over even though the file as a whole is
         // refused.
         other.replace(other.find("journal/1"), 9, "journal/9");
         std::ofstream(p, std::ios::binary | std::ios::trunc) << other;
       },
       2},
      {"a folder",
       [](const fs::path& p, const std::string&) {
         fs::remove(p);
         // The folder has something in it, so it cannot be removed like a file or an empty folder;
         // it has to be moved aside.
         fs::create_directories(p / "inside");
       },
       0},
      {"a dangling link",
       [](const fs::path& p, const std::string&) {
         fs::remove(p);
         // A check that follows links would report that nothing is there, although the name is
         // taken.
         fs::create_symlink("nowhere", p);
       },
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the folder with whatever the previous row set aside, so that exactly one such file
    // can be expected below.
    fs::remove_all(dir_ / "cfg");
    begin(first);
    begin(second);
    const std::string whole = read_file(path_);
    row.damage(path_, whole);

    test::StderrCapture capture;
    const MissionEnvelope later = journal_mission("m-later");
    EXPECT_TRUE(begin(later).started_now);
    // The second call meets the fresh journal, finds the entry and sets nothing aside, which is
    // why one warning is expected in the end.
    EXPECT_FALSE(begin(later).started_now);
    auto f = load_execution_journal(path_);
    ASSERT_TRUE(f.ok()) << f.error().message();
    ASSERT_EQ(f->entries.size(), row.kept + 1);
    if (row.kept >= 1) {
      EXPECT_EQ(f->entries[0].mission_id, "m-first");
    }
    // A kept entry still answers; a lost one starts again.
    EXPECT_EQ(begin(first).started_now, row.kept < 1);

    std::vector<fs::path> aside;
    for (const auto& item : fs::directory_iterator(dir_ / "cfg")) {
      if (item.path().filename().string().starts_with("mission-execution-journal.json.damaged-")) {
        aside.push_back(item.path());
      }
    }
    ASSERT_EQ(aside.size(), 1u);
    // symlink_status looks at the link itself. The folder and the link have no text to compare, so
    // they skip this check, and the other rows must keep the damaged bytes unchanged.
    if (fs::is_regular_file(fs::symlink_status(aside[0]))) {
      std::string expected = whole;
      if (row.name == "cut in half") expected = whole.substr(0, whole.size() * 3 / 4);
      if (row.name == "emptied") expected.clear();
      if (row.name == "another schema")
        expected.replace(expected.find("journal/1"), 9, "journal/9");
      EXPECT_EQ(read_file(aside[0]), expected);
    }
    size_t told = 0;
    for (const auto& l : test::log_lines(capture.text())) {
      // The comparison yields 0 or 1, so told counts the warnings that name the file actually
      // found in the folder.
      told += l.level == "WARN" && l.message.starts_with("mission execution journal damaged (") &&
              l.message.find("set aside as " + aside[0].filename().string()) != std::string::npos;
    }
    EXPECT_EQ(told, 1u) << capture.text();
  }
}

// A journal this process may not read is not set aside (it may be fine): the operation fails
// as a journal I/O error, which the lanes take as a reason to keep the mission.
TEST_F(ExecutionJournal, UnreadableJournalIsAnIoErrorAndLeftAlone) {
  begin(journal_mission("m-1"));
  const std::string before = read_file(path_);
  // The folders and the lock file are opened to everyone, so the journal, which keeps its 0600
  // mode, is the one thing that the other user cannot open.
  fs::permissions(dir_, fs::perms::all);
  fs::permissions(path_.parent_path(), fs::perms::all);
  std::ofstream(journal_lock_path(path_)).flush();
  fs::permissions(journal_lock_path(path_), fs::perms::all);
  const auto outcomes = test::run_in_processes(1, [&](int, std::string& output) {
    // The group is changed first, because a process that has given up root may no longer change
    // its group. Setting the real, effective and saved ids together leaves no way back. Exit code
    // 3 means that the switch failed, so this test needs to run with the right to change users.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 3;
    auto r =
        journal_begin(context_, path_, kJournalKey, journal_mission("m-2"), JournalTransport::Lan);
    if (r.ok()) return 1;
    output = r.error().message();
    // Code 0 stands for the expected journal I/O error, 2 for an error of another kind and 1 for a
    // mission that was accepted.
    return r.error().kind == DeliveryError::Kind::JournalIo ? 0 : 2;
  });
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].exit_code, 0) << outcomes[0].output;
  EXPECT_NE(outcomes[0].output.find("Permission denied"), std::string::npos) << outcomes[0].output;
  EXPECT_EQ(read_file(path_), before);
  size_t entries = 0;
  for (const auto& item : fs::directory_iterator(path_.parent_path())) {
    // Adds one for each file set aside; the unreadable journal must leave this at zero.
    entries += item.path().filename().string().find(".damaged-") != std::string::npos;
  }
  EXPECT_EQ(entries, 0u);
}

TEST(JournalContext, DriveLaneUsesThePairIdTwice) {
  // The pair id fills both the pair and the runner place of the key, and the journal's file name
  // is added to the given folder. The app id differs from the one in kJournalKey.
  JournalContext ctx = drive_lane_journal_context("/cfg", "pair-9");
  EXPECT_EQ(ctx.path, fs::path("/cfg/mission-execution-journal.json"));
  EXPECT_EQ(ctx.key.pair_id, "pair-9");
  EXPECT_EQ(ctx.key.runner_id, "pair-9");
  EXPECT_EQ(ctx.key.app_id, "net.zentrak.vornp0");
}

}  // namespace
}  // namespace kibo::core
