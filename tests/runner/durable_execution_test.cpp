// Durable execution of addressed missions: missions signed by the independent Node signer, a
// key store holding the pair, and a stand-in signed run; one table of outcomes, then real
// crashes of a child process (SIGKILL mid-run, restarted), lock contention with a running
// process, and a mission-resume folder another user cannot write.
#include "runner/watch/durable_execution.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "core/engine/outcome_derivation.h"
#include "runner/watch/mission_resume.h"
#include "tests/runner/coding_support.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/files.h"
#include "tests/support/test_context.h"

namespace kibo::runner {
namespace {
namespace fs = std::filesystem;
using testing::kOtherKeyHex;
using testing::kPairId;
using testing::kPairKeyHex;
using testing::kPhoneId;

// Carries no signature yet. The target pairing and origin device match the fixture's linked pair,
// so tests that need a mismatch overwrite one of them and sign afterwards.
core::MissionEnvelope addressed(const std::string& id, const std::string& topic = "solar storage") {
  core::MissionEnvelope m = testing::research_mission(id);
  m.spec.topic = topic;
  m.target_pairing_id = kPairId;
  m.origin_device = kPhoneId;
  return m;
}

// Differs from a research mission by project type alone. That is enough to take the lane without
// checkpoint or lock, so an interrupted coding mission cannot be resumed.
core::MissionEnvelope coding(const std::string& id) {
  core::MissionEnvelope m = addressed(id);
  m.spec.project_type = "coding";
  return m;
}

// Signing has to be the last step in building a mission: a field changed later would no longer
// match the signature. The argument is taken by value, so the caller's unsigned copy stays as it
// was.
core::MissionEnvelope signed_ok(core::MissionEnvelope m) {
  return testing::signed_by_node(m, kPairKeyHex);
}

// What the stand-in run did.
struct RunLog {
  // Counts runs that got past the signature gate, so a refused mission leaves it at 0.
  int runs = 0;
  // Counts the runs that were handed a checkpoint context. It stays 0 for coding missions and for
  // a lane without a journal transport.
  int with_checkpoint = 0;
};

struct Fx {
  test::TestContext t;
  fs::path config;
  // Not created here. Tests that place a file in it by hand first call ensure_resume_dir or write
  // a checkpoint, and some rows check that a refused delivery left it absent.
  fs::path dir;
  fs::path journal;
  capsules::PairKeyMaterial pair = testing::pair_material();
  // Holds the same pair as `pair`. Replacing it with an empty store is how a test removes the key
  // before delivery.
  DeviceLinkKeyStore store = testing::linked_store({testing::pair_material()});
  RunLog log;
  std::atomic<bool> cancel{false};
  // Makes the run raise `cancel` just before it returns, so a finished result exists that must not
  // be delivered.
  bool cancel_during_run = false;
  // Declared before lock_sleeper, which is built from it. Waiting for a busy lock is recorded by
  // the sleeper instead of costing real time.
  time::ManualClock lock_clock;
  time::ManualSleeper lock_sleeper{lock_clock};
  SignedMissionRun run;
  // Kept in the fixture so that the lock stays held for the whole delivery under test and is
  // dropped only with the Fx.
  std::optional<MissionLock> held_elsewhere;  // through a descriptor of its own

  Fx() {
    config = t.config_dir();
    fs::create_directories(config);
    dir = mission_resume_dir(config);
    journal = config / core::kJournalFileName;
    run = [this](const core::MissionEnvelope& m, const capsules::PairKeyMaterial& p,
                 const std::optional<fs::path>&, const DeviceLinkKeyStore&, const fs::path&,
                 DurableRunContext* checkpoint, const std::atomic<bool>&)
        -> Result<core::ResultEnvelope, core::MissionAuthorizationError> {
      // The gate comes before the counters: a mission refused here returns its authorization error
      // and does not count as a run.
      if (auto gate = check_signed_mission_gate(p, m); !gate) return Err(gate.error());
      ++log.runs;
      // The pointer is null when the lane keeps no checkpoint, so it must be tested before use.
      if (checkpoint != nullptr) {
        ++log.with_checkpoint;
        checkpoint->save_phase_checkpoint();
      }
      // Raised after the work but before the result is returned, so the caller has to notice the
      // cancellation once the run is over.
      if (cancel_during_run) cancel = true;
      // The topic is echoed into the result, and the engine label "stub" marks a result that came
      // from this run, whether fresh or read back from the spool.
      return core::build_result_envelope(*t.context().clock, m.mission_id, "stub",
                                         json::Value(json::Object{{"topic", m.spec.topic}}),
                                         std::nullopt);
    };
  }

  // Without `journaled` the transport stays unset, and the delivery then leaves no journal, spool
  // or checkpoint. The returned context points at this fixture's `cancel`.
  DurableLaneContext lane(bool journaled = true) {
    DurableLaneContext l;
    l.watch_folder = config / "watch";
    l.cancel = &cancel;
    if (journaled) l.transport = core::JournalTransport::XulCourier;
    return l;
  }
  // Enters below the key lookup: the pair's material is passed in directly, and the caller
  // controls the lane. Cases about cancellation, a missing transport or a foreign target pairing
  // therefore come through here.
  DurableOutcome execute(const core::MissionEnvelope& m, bool journaled = true) {
    return execute_mission_durably(t.context(), run, m, pair, lane(journaled), kPairId, store, config,
                                   lock_sleeper);
  }
  // Enters where an addressed mission arrives. No pair and no lane are passed, so the key has to
  // be found in the store from the mission's target pairing. `cancel` is not wired into this path.
  DurableOutcome addressed_run(const core::MissionEnvelope& m) {
    return run_addressed_mission(t.context(), run, m, config / "watch", store, config, lock_sleeper);
  }
  // Names the mission's files in the resume folder. Spool, checkpoint and lock share the marker
  // and differ in the suffix.
  std::string marker(const core::MissionEnvelope& m) { return mission_resume_marker_for(m); }
  fs::path spool(const core::MissionEnvelope& m) { return mission_resume_file(dir, marker(m), "spool.json"); }
  fs::path checkpoint(const core::MissionEnvelope& m) {
    return mission_resume_file(dir, marker(m), "checkpoint.json");
  }
  // Gives nullopt both for a journal that cannot be loaded and for an id that is not in it. A test
  // that must tell the two apart loads the journal itself.
  std::optional<core::JournalEntry> entry(const std::string& id) {
    auto f = core::load_execution_journal(journal);
    if (!f.ok()) return std::nullopt;
    for (const auto& e : f->entries) {
      if (e.mission_id == id) return e;
    }
    return std::nullopt;
  }
  // The pair id also serves as the runner id, as in execute(). An entry planted with journal_begin
  // has to use this key, or the delivery would not meet it as its own.
  core::JournalKey key() const { return {kPairId, std::string(core::kJournalAppId), kPairId}; }
  // Holds only while the configuration folder has no entry at all: no journal, no resume folder.
  // The fixture creates the folder itself and nothing inside it, so this shows that a refusal came
  // before the first write.
  bool nothing_written() const { return fs::is_empty(config); }
};

// Either `failure` is set and nothing is delivered, or the other three fields describe a delivered
// result. A refusal may take either form: an unsigned mission fails without a result, while an
// already processed one is answered with a result that carries an error.
struct Expect {
  std::optional<std::string> failure;  // Failed with this text
  std::string code;                    // else the delivered result's engine label ("stub" for a run)
  std::string message;                 // its error text (empty: none)
  std::string key_source;              // of a refusal
};

// A row is played in this order: mission, before, counters cleared, expect, delivery, after.
// Because `expect` is called after `before` but ahead of the delivery, it can read the digest an
// earlier run left in the journal.
struct Row {
  std::string name;
  std::function<core::MissionEnvelope()> mission;
  std::function<void(Fx&, const core::MissionEnvelope&)> before;  // may be empty
  // When true, the key is looked up in the store and `journaled` has no effect.
  bool addressed_entry = false;  // through run_addressed_mission
  std::function<Expect(Fx&, const core::MissionEnvelope&)> expect;
  std::function<void(Fx&, const core::MissionEnvelope&)> after;  // further checks
  // Last and defaulted, so that a row's initializer can leave it out.
  bool journaled = true;  // a lane with a journal transport
};

// Leaves a completed journal entry and a spooled result behind. The run it causes is not seen in
// the row's checks, because the table loop clears the counters afterwards.
void run_once(Fx& f, const core::MissionEnvelope& m) {
  auto first = f.execute(m);
  ASSERT_TRUE(first.delivers()) << first.failure;
}

Expect failed(std::string text) { return Expect{std::move(text), {}, {}, {}}; }
// An empty key source means that it is not checked. This also matches a spooled result, since that
// still bears the run's label; the run counter tells the two apart.
Expect ran() { return Expect{std::nullopt, "stub", "", ""}; }
Expect refused(std::string code, std::string message, std::string key_source) {
  return Expect{std::nullopt, std::move(code), std::move(message), std::move(key_source)};
}
// Builds the exact refusal text. For state "started" without a digest it ends at "not repeated.";
// for "completed" with digest "ab" it goes on with " result digest ab".
Expect already(const std::string& state, const std::optional<std::string>& digest) {
  return refused("kibo-mcp/already-processed",
                 "mission was already recorded as " + state + "; execution was not repeated." +
                     (digest ? " result digest " + *digest : ""),
                 "journal");
}

// Each row gets its own fixture, so rows do not depend on each other's order. m1 and code1 are
// signed once and captured by reference, which holds because the rows are played inside this
// function.
TEST(DurableExecution, OutcomeTable) {
  const core::MissionEnvelope m1 = signed_ok(addressed("m-1"));
  const core::MissionEnvelope code1 = signed_ok(coding("c-1"));
  std::vector<Row> rows;
  // The target is removed before signing, so the signature is good and the missing pairing is the
  // sole reason for the refusal.
  rows.push_back({"no target pairing", [] {
                    core::MissionEnvelope m = addressed("m-1");
                    m.target_pairing_id.reset();
                    return signed_ok(m);
                  }, {}, true,
                  [](Fx&, const core::MissionEnvelope&) { return failed(std::string(kNoTargetPairingText)); },
                  [](Fx& f, const core::MissionEnvelope&) { EXPECT_TRUE(f.nothing_written()); }});
  // The signature is valid, but the store no longer has the pair, so there is no key to check it
  // with. The answer is a plain failure naming the pair as revoked.
  rows.push_back({"no key material", [&] { return m1; },
                  [](Fx& f, const core::MissionEnvelope&) { f.store = testing::linked_store({}); }, true,
                  [](Fx&, const core::MissionEnvelope&) { return failed("pair 'pair-1' was revoked"); },
                  [](Fx& f, const core::MissionEnvelope&) { EXPECT_TRUE(f.nothing_written()); }});
  // Signed with the right key but aimed at pair-2. Going through execute() supplies pair-1's
  // material regardless, so the comparison with the runner's own id is what refuses it.
  rows.push_back({"another pairing", [] {
                    core::MissionEnvelope m = addressed("m-1");
                    m.target_pairing_id = "pair-2";
                    return signed_ok(m);
                  }, {}, false,
                  [](Fx&, const core::MissionEnvelope&) {
                    return failed("mission targets pairing 'pair-2', but this runner is 'pair-1'");
                  },
                  [](Fx& f, const core::MissionEnvelope&) { EXPECT_TRUE(f.nothing_written()); }});
  rows.push_back({"unsigned", [] { return addressed("m-1"); }, {}, true,
                  [](Fx&, const core::MissionEnvelope&) {
                    return failed("mission is unsigned (a signature is required for this courier)");
                  },
                  [](Fx& f, const core::MissionEnvelope&) { EXPECT_TRUE(f.nothing_written()); }});
  // A mission whose signature does not verify gets no result envelope, and nothing about it is
  // journaled. Otherwise a stranger's mission could take up an id in the journal.
  rows.push_back({"wrong key", [] { return testing::signed_by_node(addressed("m-1"), kOtherKeyHex); }, {}, true,
                  [](Fx&, const core::MissionEnvelope&) {
                    return failed("mission signature did not verify against the pairing key");
                  },
                  [](Fx& f, const core::MissionEnvelope&) { EXPECT_TRUE(f.nothing_written()); }});
  // Here the signature does verify, so the sender holds the pairing key and is answered with an
  // error result instead of a bare failure. The mission is still neither run nor journaled.
  rows.push_back({"verified but from another device", [] {
                    core::MissionEnvelope m = addressed("m-1");
                    m.origin_device = "phone-9";
                    return signed_ok(m);
                  }, {}, true,
                  [](Fx&, const core::MissionEnvelope&) {
                    return refused("kibo-mcp/unauthorized",
                                   "mission origin device 'phone-9' is not the pairing's device 'phone-1'",
                                   "capsule");
                  },
                  [](Fx& f, const core::MissionEnvelope&) {
                    EXPECT_TRUE(f.nothing_written());
                    EXPECT_EQ(f.log.runs, 0);
                  }});
  // The baseline for the other rows: after a normal run the entry is completed, the spool stays
  // for a repeated delivery, and the checkpoint is gone.
  rows.push_back({"fresh research run", [&] { return m1; }, {}, true,
                  [](Fx&, const core::MissionEnvelope&) { return ran(); },
                  [](Fx& f, const core::MissionEnvelope& m) {
                    EXPECT_EQ(f.log.runs, 1);
                    EXPECT_EQ(f.log.with_checkpoint, 1);
                    auto e = f.entry("m-1");
                    ASSERT_TRUE(e.has_value());
                    EXPECT_EQ(e->state, core::JournalState::Completed);
                    EXPECT_EQ(e->app_id, "net.zentrak.vornp0");
                    EXPECT_EQ(e->transport, core::JournalTransport::XulCourier);
                    EXPECT_TRUE(fs::exists(f.spool(m)));
                    EXPECT_FALSE(fs::exists(f.checkpoint(m)));
                  }});
  // The counters are cleared after the first run, so a "stub" result with zero runs can only have
  // been read back from the spool.
  rows.push_back({"spool delivered again", [&] { return m1; }, run_once, true,
                  [](Fx&, const core::MissionEnvelope&) { return ran(); },
                  [](Fx& f, const core::MissionEnvelope&) { EXPECT_EQ(f.log.runs, 0); }});
  // With the spool gone the result itself is lost, but the journal still holds its digest. The
  // refusal quotes that digest, and the mission is not repeated to recover the result.
  rows.push_back({"spool removed by the caller", [&] { return m1; },
                  [](Fx& f, const core::MissionEnvelope& m) {
                    run_once(f, m);
                    fs::remove(f.spool(m));
                  },
                  true,
                  [](Fx& f, const core::MissionEnvelope&) {
                    return already("completed", f.entry("m-1")->result_digest);
                  },
                  [](Fx& f, const core::MissionEnvelope&) { EXPECT_EQ(f.log.runs, 0); }});
  // The first delivery had topic "solar storage", this one "wind power", under the same id. The
  // journal entry belongs to the first content, so the second is a conflict even though its
  // signature is valid.
  rows.push_back({"same id, other mission", [] { return signed_ok(addressed("m-1", "wind power")); },
                  [&](Fx& f, const core::MissionEnvelope&) { run_once(f, m1); }, true,
                  [](Fx&, const core::MissionEnvelope&) {
                    return failed("mission execution journal conflict for m-1");
                  },
                  [](Fx& f, const core::MissionEnvelope&) { EXPECT_EQ(f.log.runs, 0); }});
  // Uses execute() because the cancel flag reaches the delivery through the lane.
  rows.push_back({"cancelled during the run", [&] { return m1; },
                  [](Fx& f, const core::MissionEnvelope&) { f.cancel_during_run = true; }, false,
                  [](Fx&, const core::MissionEnvelope&) {
                    return refused("kibo-mcp/cancelled",
                                   "mission was cancelled by the owner; its result is not delivered",
                                   "journal");
                  },
                  [](Fx& f, const core::MissionEnvelope& m) {
                    EXPECT_EQ(f.entry("m-1")->state, core::JournalState::Cancelled);
                    EXPECT_FALSE(fs::exists(f.checkpoint(m)));
                    EXPECT_FALSE(fs::exists(f.spool(m)));
                    // Delivered again: still cancelled, never run again.
                    f.cancel_during_run = false;
                    // Both flags are cleared before the second delivery, so that the cancelled
                    // answer must come from the journal entry. The run count of 1 belongs to the
                    // first delivery.
                    f.cancel = false;
                    auto again = f.execute(m);
                    ASSERT_TRUE(again.delivers());
                    EXPECT_EQ(again.result->runner.engine, "kibo-mcp/cancelled");
                    EXPECT_EQ(f.log.runs, 1);
                  }});
  // An entry that was begun and has neither spool nor checkpoint is what a killed coding run
  // leaves behind. Nobody can tell how far it got, so it is refused.
  rows.push_back({"coding mission interrupted once", [&] { return code1; },
                  [](Fx& f, const core::MissionEnvelope& m) {
                    ASSERT_TRUE(core::journal_begin(f.t.context(), f.journal, f.key(), m,
                                                    core::JournalTransport::XulCourier).ok());
                  },
                  true,
                  [](Fx&, const core::MissionEnvelope&) { return already("started", std::nullopt); },
                  [](Fx& f, const core::MissionEnvelope& m) {
                    auto again = f.execute(m);
                    ASSERT_TRUE(again.delivers());
                    EXPECT_EQ(again.result->runner.engine, "kibo-mcp/already-processed");
                    EXPECT_EQ(f.log.runs, 0);
                    // The refusal does not move the entry on, so later deliveries meet the same
                    // state and get the same answer.
                    EXPECT_EQ(f.entry("c-1")->state, core::JournalState::Started);
                  }});
  rows.push_back({"coding mission runs without checkpoint or lock", [&] { return code1; }, {}, true,
                  [](Fx&, const core::MissionEnvelope&) { return ran(); },
                  [](Fx& f, const core::MissionEnvelope& m) {
                    EXPECT_EQ(f.log.with_checkpoint, 0);
                    EXPECT_FALSE(fs::exists(mission_resume_file(f.dir, f.marker(m), "lock")));
                    EXPECT_TRUE(fs::exists(f.spool(m)));
                  }});
  // A started entry with a fresh checkpoint would normally be resumed, as the template floor test
  // shows. The held lock is the one thing that turns this delivery into a refusal.
  rows.push_back({"research started while another holds its lock", [&] { return m1; },
                  [](Fx& f, const core::MissionEnvelope& m) {
                    ASSERT_TRUE(core::journal_begin(f.t.context(), f.journal, f.key(), m,
                                                    core::JournalTransport::XulCourier).ok());
                    ASSERT_TRUE(write_checkpoint(f.t.context(), f.dir, f.marker(m), fresh_checkpoint("m-1")).ok());
                    auto lock = acquire_mission_lock(f.dir, f.marker(m));
                    ASSERT_TRUE(lock.ok() && lock->held());
                    f.held_elsewhere = std::move(*lock);
                  },
                  true,
                  [](Fx&, const core::MissionEnvelope&) { return already("started", std::nullopt); },
                  [](Fx& f, const core::MissionEnvelope& m) {
                    // The delivery waited 19 times on the manual sleeper before it gave up on the
                    // lock.
                    EXPECT_EQ(f.lock_sleeper.waits().size(), 19u);
                    EXPECT_EQ(f.log.runs, 0);
                    auto kept = read_checkpoint(f.dir, f.marker(m), "m-1");
                    ASSERT_TRUE(kept.ok() && kept->has_value());
                    EXPECT_EQ((*kept)->attempts, 0u);  // untouched by the refused delivery
                  }});
  // The file sits under m-1's marker but names m-2 inside. The id in the content decides, so the
  // spool is not delivered for m-1.
  rows.push_back({"spool of another mission", [&] { return m1; },
                  [](Fx& f, const core::MissionEnvelope& m) {
                    ASSERT_TRUE(core::journal_begin(f.t.context(), f.journal, f.key(), m,
                                                    core::JournalTransport::XulCourier).ok());
                    SpoolFile s;
                    s.mission_id = "m-2";
                    s.result = core::build_result_envelope(*f.t.context().clock, "m-2", "stub",
                                                           std::nullopt, std::nullopt);
                    // No checkpoint is written in this row, so the folder has to be made before
                    // the file can be placed in it.
                    ASSERT_TRUE(ensure_resume_dir(f.dir).ok());
                    std::ofstream(f.spool(m)) << render_spool_file(s);
                  },
                  true,
                  // No checkpoint either: refused, not run again.
                  [](Fx&, const core::MissionEnvelope&) { return already("started", std::nullopt); },
                  [](Fx& f, const core::MissionEnvelope&) { EXPECT_EQ(f.log.runs, 0); }});
  // Rebuilds the moment between saving the result and completing the entry: started, with
  // checkpoint and spool both present. The delivery must finish the bookkeeping from the spool and
  // not run the mission again.
  rows.push_back({"crash after the spool, before completion", [&] { return m1; },
                  [](Fx& f, const core::MissionEnvelope& m) {
                    ASSERT_TRUE(core::journal_begin(f.t.context(), f.journal, f.key(), m,
                                                    core::JournalTransport::XulCourier).ok());
                    ASSERT_TRUE(write_checkpoint(f.t.context(), f.dir, f.marker(m), fresh_checkpoint("m-1")).ok());
                    SpoolFile s;
                    s.mission_id = "m-1";
                    s.result = core::build_result_envelope(*f.t.context().clock, "m-1", "stub",
                                                           std::nullopt, std::nullopt);
                    std::ofstream(f.spool(m)) << render_spool_file(s);
                  },
                  true, [](Fx&, const core::MissionEnvelope&) { return ran(); },
                  [](Fx& f, const core::MissionEnvelope& m) {
                    EXPECT_EQ(f.log.runs, 0);
                    EXPECT_EQ(f.entry("m-1")->state, core::JournalState::Completed);
                    EXPECT_FALSE(fs::exists(f.checkpoint(m)));
                  }});
  // The spool is readable and has the right mission id, but its content was replaced after
  // completion. Its digest no longer equals the one in the journal, so it is withheld and the
  // refusal quotes the journal's digest.
  rows.push_back({"spool whose digest the journal does not know", [&] { return m1; },
                  [](Fx& f, const core::MissionEnvelope& m) {
                    run_once(f, m);
                    SpoolFile s;
                    s.mission_id = "m-1";
                    s.result = core::build_result_envelope(*f.t.context().clock, "m-1", "forged",
                                                           std::nullopt, std::nullopt);
                    std::ofstream(f.spool(m), std::ios::trunc) << render_spool_file(s);
                  },
                  true,
                  [](Fx& f, const core::MissionEnvelope&) {
                    return already("completed", f.entry("m-1")->result_digest);
                  },
                  [](Fx& f, const core::MissionEnvelope&) { EXPECT_EQ(f.log.runs, 0); }});
  // Once entries have been dropped, the journal cannot say whether an older mission was seen. The
  // floor settles it: a mission created in December 2025 lies below a floor of June 2026 and is
  // refused before the resume folder is made.
  rows.push_back({"replay below the eviction floor", [&] { return m1; },
                  [](Fx& f, const core::MissionEnvelope&) {
                    core::JournalFile j;
                    j.evicted_created_at = "2026-06-01T00:00:00Z";
                    ASSERT_TRUE(core::save_execution_journal(f.t.context(), f.journal, j).ok());
                  },
                  true,
                  [](Fx&, const core::MissionEnvelope&) {
                    return failed("invalid delivery envelope: mission m-1 was created at "
                                  "'2025-12-15T12:00:00Z', not after '2026-06-01T00:00:00Z', the "
                                  "newest mission dropped from the execution journal; refusing a "
                                  "possible replay");
                  },
                  [](Fx& f, const core::MissionEnvelope&) {
                    EXPECT_EQ(f.log.runs, 0);
                    EXPECT_FALSE(fs::exists(f.dir));
                  }});
  // The journal starts with exactly kJournalWindow entries, from "old-0" on. Adding m-1 must push
  // out the oldest, so the size is unchanged and "old-1" is now in front.
  rows.push_back({"full journal evicts instead of refusing", [&] { return m1; },
                  [](Fx& f, const core::MissionEnvelope&) {
                    core::JournalFile j;
                    for (size_t i = 0; i < core::kJournalWindow; ++i) {
                      core::JournalEntry e;
                      e.pair_id = kPairId;
                      e.app_id = std::string(core::kJournalAppId);
                      e.runner_id = kPairId;
                      e.mission_id = "old-" + std::to_string(i);
                      e.mission_digest = std::string(64, 'a');
                      e.state = core::JournalState::Completed;
                      j.entries.push_back(e);
                    }
                    ASSERT_TRUE(core::save_execution_journal(f.t.context(), f.journal, j).ok());
                  },
                  true, [](Fx&, const core::MissionEnvelope&) { return ran(); },
                  [](Fx& f, const core::MissionEnvelope&) {
                    auto j = core::load_execution_journal(f.journal);
                    ASSERT_TRUE(j.ok());
                    EXPECT_EQ(j->entries.size(), core::kJournalWindow);
                    EXPECT_EQ(j->entries.front().mission_id, "old-1");
                    EXPECT_EQ(f.entry("m-1")->state, core::JournalState::Completed);
                  }});
  // Without a transport there is no record to resume from or to compare with, so the run gets no
  // checkpoint context and leaves no files.
  rows.push_back({"no transport: no journal, spool or checkpoint", [&] { return m1; }, {}, false,
                  [](Fx&, const core::MissionEnvelope&) { return ran(); },
                  [](Fx& f, const core::MissionEnvelope&) {
                    EXPECT_FALSE(fs::exists(f.journal));
                    EXPECT_FALSE(fs::exists(f.dir));
                    EXPECT_EQ(f.log.with_checkpoint, 0);
                  },
                  false});

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fx f;
    const core::MissionEnvelope m = row.mission();
    if (row.before) row.before(f, m);
    // An ASSERT inside `before` returns from that lambda alone. Without this check the delivery
    // would go ahead on a half-built setup and report misleading failures.
    if (::testing::Test::HasFatalFailure()) continue;
    f.log = RunLog{};  // counts only the delivery under test
    // Has to come before the delivery, so that a digest quoted in the expectation is the one
    // recorded by the setup.
    const Expect expect = row.expect(f, m);
    const DurableOutcome got = row.addressed_entry ? f.addressed_run(m) : f.execute(m, row.journaled);
    if (expect.failure) {
      EXPECT_FALSE(got.delivers());
      EXPECT_EQ(got.failure, *expect.failure);
    } else {
      ASSERT_TRUE(got.delivers()) << got.failure;
      EXPECT_EQ(got.result->mission_id, m.mission_id);
      EXPECT_EQ(got.result->runner.engine, expect.code);
      // A missing error and an empty one count as the same here.
      EXPECT_EQ(got.result->error.value_or(""), expect.message);
      if (!expect.key_source.empty()) {
        ASSERT_TRUE(got.result->runner.execution.has_value());
        EXPECT_EQ(got.result->runner.execution->key_source, expect.key_source);
      }
    }
    if (row.after) row.after(f, m);
  }
}

// Follows one mission through its whole life: run once, answered twice from the spool, then
// refused by the journal when the spool is gone.
TEST(DurableExecution, SpoolDeliveredTwiceThenAlreadyProcessedWithItsDigest) {
  Fx f;
  const core::MissionEnvelope m = signed_ok(addressed("m-1"));
  auto first = f.addressed_run(m);
  ASSERT_TRUE(first.delivers()) << first.failure;
  EXPECT_EQ(f.log.runs, 1);
  struct stat st {};
  ASSERT_EQ(::stat(f.spool(m).c_str(), &st), 0);
  // The spool holds the mission's result, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (int i = 0; i < 2; ++i) {
    auto again = f.addressed_run(m);
    ASSERT_TRUE(again.delivers());
    // Compares whole envelopes: a redelivery must repeat the stored result exactly, not build a
    // similar one.
    EXPECT_EQ(*again.result, *first.result);
  }
  fs::remove(f.spool(m));
  auto refused = f.addressed_run(m);
  ASSERT_TRUE(refused.delivers());
  // Worked out from the envelope the first delivery returned, which ties the digest in the refusal
  // to the result that was really delivered.
  const std::string digest = *core::result_digest(*first.result);
  EXPECT_TRUE(refused.result->error->ends_with(" result digest " + digest)) << *refused.result->error;
  EXPECT_EQ(f.log.runs, 1);
}

// A damaged spool must not stop the delivery or pass as a result. It is logged and ignored; with a
// started entry and no checkpoint, what remains is the already processed refusal.
TEST(DurableExecution, UnreadableSpoolIsLoggedAndTreatedAsAbsent) {
  Fx f;
  const core::MissionEnvelope m = signed_ok(addressed("m-1"));
  ASSERT_TRUE(core::journal_begin(f.t.context(), f.journal, f.key(), m,
                                  core::JournalTransport::XulCourier).ok());
  ASSERT_TRUE(ensure_resume_dir(f.dir).ok());
  std::ofstream(f.spool(m)) << R"({"schema":"vorn.runner_result_spool/1","mission_id":"m-1","result":{},"x":1})";
  std::string log;
  DurableOutcome got;
  {
    // The text has to be read inside this block, while the capture is still alive.
    test::StderrCapture capture;
    got = f.execute(m);
    log = capture.text();
  }
  ASSERT_TRUE(got.delivers());
  EXPECT_EQ(got.result->runner.engine, "kibo-mcp/already-processed");
  EXPECT_NE(log.find("spooled result unreadable"), std::string::npos) << log;
  EXPECT_NE(log.find("m-1"), std::string::npos) << log;
}

// The signed run as built so far, over the template floor: the checkpoint sink is the runner's
// durable run, so phases land in the checkpoint while it runs and the file goes with the spool.
TEST(DurableExecution, SignedRunOnTheTemplateFloorResumesAndHandsCodingToTheCodingLoop) {
  Fx f;
  const RunnerServices services = testing::test_runner_services(f.t.context());
  const SignedMissionRun real = signed_mission_run(f.t.context(), services);
  std::vector<std::pair<uint32_t, size_t>> seen;  // attempts, phases when the run starts
  int saves_seen = 0;
  // Wraps the real run to look at the checkpoint from both sides: the file as it stands when the
  // run starts, and the sink's phases once it has ended. Neither could be read from disk after the
  // delivery, because completion removes the file.
  f.run = [&](const core::MissionEnvelope& m, const capsules::PairKeyMaterial& p,
              const std::optional<fs::path>& folder, const DeviceLinkKeyStore& store,
              const fs::path& config, DurableRunContext* checkpoint, const std::atomic<bool>& cancel) {
    auto saved = read_checkpoint(f.dir, f.marker(m), m.mission_id);
    if (saved.ok() && saved->has_value()) seen.emplace_back((*saved)->attempts, (*saved)->phases.size());
    auto result = real(m, p, folder, store, config, checkpoint, cancel);
    // The cast gives null for a null checkpoint or one that is no sink, and saves_seen then keeps
    // its earlier value.
    if (auto* sink = dynamic_cast<CheckpointSink*>(checkpoint)) {
      saves_seen = static_cast<int>(sink->current().phases.size());
    }
    return result;
  };
  core::MissionEnvelope research = addressed("m-floor");
  core::ProcessConfigSpec depth;
  depth.depth = 2;
  // Set before signing. With depth 2 the run goes through two phases, which is the number of saves
  // expected below.
  research.spec.process = depth;
  research = signed_ok(research);
  auto fresh = f.addressed_run(research);
  ASSERT_TRUE(fresh.delivers()) << fresh.failure;
  EXPECT_EQ(fresh.result->status, core::ResultStatus::Ok) << fresh.result->error.value_or("");
  // The checkpoint already exists when the first attempt starts, with attempt 0 and no phases.
  EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, size_t>>{{0, 0}}));
  EXPECT_EQ(saves_seen, 2);  // both phases went through the sink
  EXPECT_FALSE(fs::exists(f.checkpoint(research)));
  EXPECT_EQ(f.entry("m-floor")->state, core::JournalState::Completed);

  // Interrupted once after its first attempt: resumed as attempt 1.
  core::MissionEnvelope second = addressed("m-floor-2");
  second.spec.process = depth;
  second = signed_ok(second);
  ASSERT_TRUE(core::journal_begin(f.t.context(), f.journal, f.key(), second,
                                  core::JournalTransport::XulCourier).ok());
  // Together with the started entry this is the state a run leaves when it is killed before its
  // first phase was saved.
  ASSERT_TRUE(write_checkpoint(f.t.context(), f.dir, f.marker(second), fresh_checkpoint("m-floor-2")).ok());
  seen.clear();
  auto resumed = f.addressed_run(second);
  ASSERT_TRUE(resumed.delivers()) << resumed.failure;
  EXPECT_EQ(resumed.result->status, core::ResultStatus::Ok) << resumed.result->error.value_or("");
  // The attempt number went from 0 to 1 before the run was called. Raising it first means that a
  // crash during the resumed run is counted as well.
  EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, size_t>>{{1, 0}}));
  EXPECT_EQ(f.entry("m-floor-2")->state, core::JournalState::Completed);
  EXPECT_FALSE(fs::exists(f.checkpoint(second)));

  auto code = f.addressed_run(signed_ok(coding("c-floor")));
  ASSERT_TRUE(code.delivers()) << code.failure;
  // The coding loop itself answers: without a signed repository there is nothing to change.
  EXPECT_EQ(code.result->status, core::ResultStatus::Error);
  EXPECT_EQ(code.result->error.value_or("").rfind("coding mission carries no spec.repo", 0), 0u)
      << code.result->error.value_or("");
  // A run that ends in an error has still ended: the entry is completed, and the mission will not
  // be run again.
  EXPECT_EQ(f.entry("c-floor")->state, core::JournalState::Completed);
}

// ---------------------------------------------------------------- real processes

struct ChildRun {
  std::string line;  // "DELIVER ..." or "FAILED ..."
  std::string err;
  // "DELIVER " is eight characters long, so substr(8) leaves the envelope's JSON. A "FAILED" line
  // and JSON that does not parse both give nullopt.
  std::optional<core::ResultEnvelope> result() const {
    if (!line.starts_with("DELIVER ")) return std::nullopt;
    auto r = core::parse_result_envelope(line.substr(8));
    return r.ok() ? std::optional<core::ResultEnvelope>(*r) : std::nullopt;
  }
};

// Runs the mission in child processes that share one configuration folder, so journal, checkpoint
// and spool outlive a killed child as they would a crashed runner. The mission is written once and
// each child reads the same signed bytes.
struct ProcessFx {
  test::TempDir root{"kibo-durable"};
  fs::path config = root.path() / "config";
  fs::path mission_file = root.path() / "mission.json";
  // Appears when a child in "hang" mode has reached the inside of the mission. Its text is the
  // attempt number, or "none" when the run has no checkpoint.
  fs::path ready = root.path() / "ready";

  explicit ProcessFx(const core::MissionEnvelope& m) {
    fs::create_directories(config);
    std::ofstream(mission_file, std::ios::binary) << core::serialize_mission_envelope(m);
  }
  process::Command command(const std::string& mode) const {
    process::Command cmd;
    cmd.program = KIBO_DURABLE_MISSION_CHILD;
    // The child takes these by position. The unwritable folder test puts further arguments in
    // front of them, so their order among themselves must stay.
    cmd.args = {config.string(), mission_file.string(), mode, ready.string(), kPairKeyHex, kPhoneId};
    cmd.timeout = std::chrono::seconds(120);
    return cmd;
  }
  // Starts a run that stops inside the mission, waits until it is there, and kills it.
  std::string crash_mid_run() {
    // A file left by the previous crash would end the wait at once, and the new child would be
    // killed before it reached the mission.
    fs::remove(ready);
    auto child = test::process_runner().start(command("hang"));
    EXPECT_TRUE(child.ok());
    if (!child.ok()) return "";
    // At most 6000 waits of 10 ms, about a minute, so a child that never gets there cannot hang
    // the test.
    for (int i = 0; i < 6000 && !fs::exists(ready); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the attempts text is flushed
    const std::string attempts = test::read_file(ready);
    child->kill_group();
    // Death by SIGKILL shows that the child was still inside the mission and had not ended by
    // itself, so no cleanup of its own has run.
    EXPECT_EQ(child->reap().signal, SIGKILL);
    return attempts;
  }
  ChildRun finish(const process::Command& cmd) const {
    auto ran = test::process_runner().run(cmd);
    EXPECT_TRUE(ran.ok());
    if (!ran.ok()) return {};
    std::string out = ran->out.bytes;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return {out, ran->err.bytes};
  }
  ChildRun finish() const { return finish(command("finish")); }
  std::optional<core::JournalEntry> entry() const {
    auto f = core::load_execution_journal(config / core::kJournalFileName);
    if (!f.ok() || f->entries.empty()) return std::nullopt;
    // The first entry is enough because each process test delivers a single mission into its own
    // folder.
    return f->entries.front();
  }
};

TEST(DurableExecutionProcesses, ResearchKilledFourTimesThenResumeExhausted) {
  const core::MissionEnvelope m = signed_ok(addressed("m-crash"));
  ProcessFx p(m);
  std::vector<std::string> attempts;
  for (int i = 0; i < 4; ++i) attempts.push_back(p.crash_mid_run());
  // The first run is attempt 0 and each restart adds one, so the fourth child is on attempt 3, the
  // last that is allowed to run.
  EXPECT_EQ(attempts, (std::vector<std::string>{"0", "1", "2", "3"}));
  ASSERT_TRUE(p.entry().has_value());
  EXPECT_EQ(p.entry()->state, core::JournalState::Started);

  const ChildRun fifth = p.finish();
  auto result = fifth.result();
  ASSERT_TRUE(result.has_value()) << fifth.line << fifth.err;
  // The fifth delivery finds three resumes used up and answers without running, which keeps a
  // mission that crashes its runner from doing so for ever.
  EXPECT_EQ(result->runner.engine, "kibo-mcp/resume-exhausted");
  EXPECT_EQ(result->error, "mission was interrupted 3 times while running and was not resumed again; "
                           "send it again to start over");
  EXPECT_EQ(result->runner.execution->key_source, "journal");
  // Giving up counts as an outcome: the refusal is completed in the journal with its digest and
  // spooled like a normal result. That is why the sixth delivery returns the identical envelope.
  EXPECT_EQ(p.entry()->state, core::JournalState::Completed);
  EXPECT_EQ(p.entry()->result_digest, *core::result_digest(*result));
  const fs::path dir = mission_resume_dir(p.config);
  const std::string marker = mission_resume_marker_for(m);
  auto spooled = read_spool(dir, marker, "m-crash");
  ASSERT_TRUE(spooled.ok() && spooled->has_value());
  EXPECT_EQ(**spooled, *result);
  EXPECT_FALSE(fs::exists(mission_resume_file(dir, marker, "checkpoint.json")));
  // Delivered again from the spool: the same refusal, nothing run.
  const ChildRun sixth = p.finish();
  ASSERT_TRUE(sixth.result().has_value()) << sixth.line;
  EXPECT_EQ(*sixth.result(), *result);
}

TEST(DurableExecutionProcesses, CodingMissionKilledOnceIsAlreadyProcessedForGood) {
  const core::MissionEnvelope m = signed_ok(coding("c-crash"));
  ProcessFx p(m);
  EXPECT_EQ(p.crash_mid_run(), "none");  // coding runs keep no checkpoint
  // Two deliveries show that the refusal is lasting: the first one must not change the entry in a
  // way that lets the second run.
  for (int i = 0; i < 2; ++i) {
    const ChildRun again = p.finish();
    auto result = again.result();
    ASSERT_TRUE(result.has_value()) << again.line << again.err;
    EXPECT_EQ(result->runner.engine, "kibo-mcp/already-processed");
    EXPECT_EQ(result->error, "mission was already recorded as started; execution was not repeated.");
  }
  EXPECT_EQ(p.entry()->state, core::JournalState::Started);
}

TEST(DurableExecutionProcesses, MissionRunningInAnotherProcessIsRefusedNotRunTwice) {
  const core::MissionEnvelope m = signed_ok(addressed("m-busy"));
  ProcessFx p(m);
  auto child = test::process_runner().start(p.command("hang"));
  ASSERT_TRUE(child.ok());
  for (int i = 0; i < 6000 && !fs::exists(p.ready); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The second process may start only once the first is inside the mission and so holds its lock;
  // earlier, the two would race for it.
  ASSERT_TRUE(fs::exists(p.ready));
  // A second delivery while the first process runs it: the lock is busy, the mission refused.
  const ChildRun second = p.finish();
  auto result = second.result();
  ASSERT_TRUE(result.has_value()) << second.line << second.err;
  EXPECT_EQ(result->runner.engine, "kibo-mcp/already-processed");
  // Killed only after the second delivery has answered, so the lock was held throughout that
  // delivery.
  child->kill_group();
  child->reap();
  // The checkpoint was not advanced by the refused delivery.
  auto kept = read_checkpoint(mission_resume_dir(p.config), mission_resume_marker_for(m), "m-busy");
  ASSERT_TRUE(kept.ok() && kept->has_value());
  // Still 0: had the refused delivery raised the number, mere redeliveries would use up the
  // attempts meant for real crashes.
  EXPECT_EQ((*kept)->attempts, 0u);
}

TEST(DurableExecutionProcesses, UnwritableResumeFolderStillDeliversAndKeepsTheEntryStarted) {
  const core::MissionEnvelope m = signed_ok(addressed("m-nospool"));
  ProcessFx p(m);
  // Run as another user: the configuration folder is open to it, mission-resume is not.
  fs::permissions(p.root.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  // The child must be able to write the journal here, since the test is about a spool that fails
  // while the journal works.
  fs::permissions(p.config, fs::perms::all);
  fs::permissions(p.mission_file, fs::perms::owner_read | fs::perms::owner_write |
                                      fs::perms::group_read | fs::perms::others_read);
  const fs::path dir = mission_resume_dir(p.config);
  // Created in advance and closed to others. If it were missing, the child could create its own in
  // the open configuration folder, and the spool would succeed.
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  process::Command cmd = p.command("finish");
  // setpriv's options go first, then the child program, then its own arguments. cmd.program is
  // read here, before the next line replaces it. Changing the user id needs privileges, so the
  // test process must have them.
  cmd.args.insert(cmd.args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", cmd.program});
  cmd.program = "setpriv";
  const ChildRun run = p.finish(cmd);
  auto result = run.result();
  ASSERT_TRUE(result.has_value()) << run.line << run.err;
  EXPECT_EQ(result->runner.engine, "stub");
  // The result was delivered but is not on disk. Completing the entry would claim a stored result
  // that a restart could not find, so it stays started.
  EXPECT_EQ(p.entry()->state, core::JournalState::Started);
  EXPECT_NE(run.err.find("mission result not spooled; journal left started so a restart does not drop it"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("m-nospool"), std::string::npos) << run.err;
  EXPECT_TRUE(fs::is_empty(dir));
}

}  // namespace
}  // namespace kibo::runner
