// Resume files: the marker against an outside digest, the folder mode, the per-mission lock
// against util-linux flock and between threads, the strict checkpoint and spool readers, the
// checkpoint sink under concurrent savers and failed writes, removals and the 14-day sweep.
#include "runner/watch/mission_resume.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/engine/outcome_derivation.h"
#include "core/engine/research.h"
#include "tests/runner/coding_support.h"
#include "tests/support/processes.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/files.h"
#include "tests/support/test_context.h"

namespace kibo::runner {
namespace {
namespace fs = std::filesystem;
using testing::research_mission;

// Polls every 10 ms for at most 6000 rounds, so a file that never appears costs about 60 seconds
// before the false return. The check comes before the sleep, so a file that already exists costs
// no wait.
bool wait_for_file(const fs::path& p) {
  for (int i = 0; i < 6000; ++i) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The primitive and phase are the same for every record made here; only wire_name and the artifact
// text differ. Tests therefore tell records apart by wire_name, which is overwritten after
// construction.
core::PhaseRecord phase(const std::string& name) {
  core::PhaseRecord r = core::new_phase_record(core::Primitive::PassThrough, core::Phase::Frame,
                                               "artifact of " + name, std::nullopt, {}, {});
  r.wire_name = name;
  return r;
}

// Has the form of a real marker, 64 hex digits, so file tests can use it as a name stem without
// computing a digest.
constexpr const char* kMarker = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The expected digests come from the sha256sum tool, so the marker code is not checked against
// itself. The doubled backslash leaves \000 for the shell's printf, which turns it into a NUL
// byte.
TEST(ResumeMarker, MatchesSha256OfLabelAndNulSeparatedIds) {
  // sha256sum of the exact bytes, built by the shell.
  const std::string expected = test::command_output(
      "printf 'vorn.resume_marker/1\\000pair-1\\000m-1' | sha256sum | cut -c1-64");
  // The captured output still ends with the newline that cut prints, so one is added to the marker
  // before comparing.
  EXPECT_EQ(runner_resume_marker("pair-1", "m-1") + "\n", expected);
  const std::string unaddressed = test::command_output(
      "printf 'vorn.resume_marker/1\\000\\000m-1' | sha256sum | cut -c1-64");
  core::MissionEnvelope m = research_mission("m-1");
  // A mission without a target pairing leaves the pairing slot empty but keeps its separator, so
  // two NUL bytes stand between the label and the mission id.
  EXPECT_EQ(mission_resume_marker_for(m) + "\n", unaddressed);
  m.target_pairing_id = "pair-1";
  EXPECT_EQ(mission_resume_marker_for(m), runner_resume_marker("pair-1", "m-1"));
  EXPECT_NE(mission_resume_marker_for(m), runner_resume_marker("", "m-1"));
  // The separators keep the two ids apart.
  EXPECT_NE(runner_resume_marker("ab", "c"), runner_resume_marker("a", "bc"));
}

TEST(ResumeFolder, NamesAndMode) {
  test::TestContext t;
  const fs::path dir = mission_resume_dir(t.config_dir());
  EXPECT_EQ(dir, t.config_dir() / "mission-resume");
  EXPECT_EQ(mission_resume_file(dir, "abc", "spool.json"), dir / "abc.spool.json");
  // The folder is made beforehand and opened to 0755, so ensure_resume_dir has to tighten an
  // existing folder and cannot pass merely by creating one with the right mode.
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  ASSERT_TRUE(ensure_resume_dir(dir).ok());
  EXPECT_EQ(test::mode_of(dir), 0700u);
}

TEST(MissionLock, HeldFileIsPrivateAndNotWritten) {
  test::TestContext t;
  const fs::path dir = mission_resume_dir(t.config_dir());
  // The folder is not prepared here, so taking the lock must also create it; the last check shows
  // that it gets mode 0700 on this path too.
  auto lock = acquire_mission_lock(dir, kMarker);
  ASSERT_TRUE(lock.ok()) << lock.error();
  ASSERT_TRUE(lock->held());
  const fs::path file = mission_resume_file(dir, kMarker, "lock");
  EXPECT_EQ(test::mode_of(file), 0600u);
  // The lock lives in the kernel, not in the file's contents. An empty file shows that no owner
  // data is stored that could go stale.
  EXPECT_EQ(fs::file_size(file), 0u);
  EXPECT_EQ(test::mode_of(dir), 0700u);
}

// The lock has to belong to the open descriptor and not to the process. A per-process record lock,
// as fcntl's F_SETLK takes, would let the second attempt succeed and two threads could work on one
// mission.
TEST(MissionLock, BusyBetweenDescriptorsOfOneProcessAfterTwentyTries) {
  test::TestContext t;
  const fs::path dir = mission_resume_dir(t.config_dir());
  auto first = acquire_mission_lock(dir, kMarker);
  ASSERT_TRUE(first.ok() && first->held());
  time::ManualClock clock;
  // The manual sleeper records the waits without spending real time.
  time::ManualSleeper sleeper(clock);
  // Filled in by the other thread and read only after join, so it needs no lock of its own.
  std::optional<Result<MissionLock>> second;
  std::thread other([&] { second = acquire_mission_lock(dir, kMarker, sleeper); });
  other.join();
  // Contention is a successful result in the busy state. An error is kept for a lock file that
  // cannot be used, as in the symbolic link test below.
  ASSERT_TRUE(second->ok()) << second->error();
  EXPECT_TRUE((*second)->busy());
  // Twenty tries have nineteen gaps: no wait comes before the first try or after the last. That
  // makes 19 x 50 ms, or 950 ms, before busy is reported.
  EXPECT_EQ(sleeper.waits(), std::vector<std::chrono::nanoseconds>(19, std::chrono::milliseconds(50)));
  // Released by hand while the object is still in scope, so the third attempt shows that release()
  // itself frees the lock and not only destruction.
  first->lock->release();
  auto third = acquire_mission_lock(dir, kMarker, sleeper);
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(third->held());
}

TEST(MissionLock, BusyWhileFlockHoldsItFreeAfterKillNine) {
  test::TestContext t;
  const fs::path dir = mission_resume_dir(t.config_dir());
  ASSERT_TRUE(ensure_resume_dir(dir).ok());
  const fs::path file = mission_resume_file(dir, kMarker, "lock");
  // The command creates this file, and flock starts the command only once it has the lock. Waiting
  // for the file therefore proves that the lock is held before the busy check runs.
  const fs::path ready = t.root() / "flock-ready";
  process::Command cmd;
  cmd.program = "flock";
  // -o: the command runs without the descriptor, so flock itself is the only holder.
  cmd.args = {"-o", "-x", file.string(), "-c", "touch " + ready.string() + "; exec sleep 600"};
  cmd.stdout_mode = process::Output::Null;
  cmd.stderr_mode = process::Output::Null;
  auto holder = test::process_runner().start(cmd);
  ASSERT_TRUE(holder.ok()) << holder.error().message;
  ASSERT_TRUE(wait_for_file(ready));
  auto busy = acquire_mission_lock(dir, kMarker);
  ASSERT_TRUE(busy.ok()) << busy.error();
  EXPECT_TRUE(busy->busy());
  // SIGKILL leaves the holder no chance to unlock. The kernel drops the lock when the descriptor
  // closes, so the lock file that stays behind does not block the next owner. Reaping first makes
  // sure the process has ended before the lock is tried again.
  holder->kill_group();
  EXPECT_EQ(holder->reap().signal, SIGKILL);
  auto free = acquire_mission_lock(dir, kMarker);
  ASSERT_TRUE(free.ok()) << free.error();
  EXPECT_TRUE(free->held());
}

// The link must be refused and not followed; otherwise the lock would be taken on a file outside
// the resume folder.
TEST(MissionLock, SymbolicLinkAtTheLockPathIsAnError) {
  test::TestContext t;
  const fs::path dir = mission_resume_dir(t.config_dir());
  ASSERT_TRUE(ensure_resume_dir(dir).ok());
  const fs::path target = t.root() / "elsewhere";
  std::ofstream(target) << "x";
  fs::create_symlink(target, mission_resume_file(dir, kMarker, "lock"));
  auto lock = acquire_mission_lock(dir, kMarker);
  ASSERT_FALSE(lock.ok());
  // The target keeps its one byte, so the failed attempt neither truncated nor wrote through the
  // link.
  EXPECT_EQ(test::read_file(target), "x");
}

// ---------------------------------------------------------------- records

const std::string kTrace =
    R"({"model_calls":{"attempted":3,"succeeded":2,"failed":1},"fallback_count":1,)"
    R"("fallbacks":[{"phase":"frame","step":"compose","reason":"parse"}],"retry_count":4,)"
    R"("transport_failure_count":5,"parse_failure_count":6,"exhausted_retry_count":7,)"
    R"("provider_switch_count":8,"recovery_events":[{"kind":"split","detail":"halved"}]})";

// Pins the exact bytes: the member order, no spaces, and an unset spend written as null instead of
// being left out.
TEST(CheckpointRecords, FreshCheckpointBytes) {
  EXPECT_EQ(render_checkpoint_file(fresh_checkpoint("m-1")),
            R"({"schema":"vorn.runner_checkpoint/1","mission_id":"m-1","attempts":0,"phases":[],)"
            R"("trace":{"model_calls":{"attempted":0,"succeeded":0,"failed":0},"fallback_count":0,)"
            R"("fallbacks":[],"retry_count":0,"transport_failure_count":0,"parse_failure_count":0,)"
            R"("exhausted_retry_count":0,"provider_switch_count":0,"recovery_events":[]},)"
            R"("spend":null,"elapsed_ms":0})");
}

TEST(CheckpointRecords, FullCheckpointRoundTrips) {
  // The quotes in the id force the writer to escape and the reader to unescape.
  CheckpointFile c = fresh_checkpoint("m-\"1\"");
  c.attempts = 2;
  c.phases = {phase("framing"), phase("decomposition")};
  auto trace = parse_execution_trace(kTrace);
  ASSERT_TRUE(trace.ok()) << trace.error();
  c.trace = *trace;
  // The token count is above 4294967295, so a 32-bit field anywhere on the way would change it.
  c.spend = PriorSpend{7, 12345678901ull, 99, true};
  // This is the largest 64-bit value. A reader that went through a double would round it, and a
  // signed one would reject it.
  c.elapsed_ms = 18'446'744'073'709'551'615ull;
  const std::string text = render_checkpoint_file(c);
  auto back = parse_checkpoint_file(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, c);
  EXPECT_EQ(render_checkpoint_file(*back), text);
  std::string written;
  execution_trace_serialize(written, c.trace);
  // The counters from retry_count to provider_switch_count hold 4 to 8 in turn, so two swapped
  // fields would show up here.
  EXPECT_EQ(written, kTrace);
}

// Each row gives a text and whether the reader must take it. The checkpoint reader embeds both
// formats, so their rules decide which saved checkpoints can be resumed.
TEST(CheckpointRecords, TraceAndSpendReaderTable) {
  struct Row {
    std::string text;
    bool ok;
  };
  // Fallbacks, all three model_calls counters and every field of a list entry are required.
  // Counters are unsigned 32-bit integers: 4294967295 passes, while 4294967296, -1 and 2.0 fail.
  // Unknown members are skipped, but a repeated member or an unknown recovery kind fails. An array
  // gives the same fields by position.
  const Row traces[] = {
      {kTrace, true},
      // Defaults for the counters and the recovery events.
      {R"({"model_calls":{"attempted":1,"succeeded":1,"failed":0},"fallback_count":0,"fallbacks":[]})", true},
      {R"({"model_calls":{"attempted":1,"succeeded":1,"failed":0},"fallback_count":0})", false},
      {R"({"model_calls":{"attempted":1,"succeeded":1},"fallback_count":0,"fallbacks":[]})", false},
      {R"({"model_calls":{"attempted":4294967296,"succeeded":1,"failed":0},"fallback_count":0,"fallbacks":[]})", false},
      {R"({"model_calls":{"attempted":4294967295,"succeeded":1,"failed":0},"fallback_count":0,"fallbacks":[]})", true},
      {R"({"model_calls":{"attempted":2.0,"succeeded":1,"failed":0},"fallback_count":0,"fallbacks":[]})", false},
      {R"({"model_calls":{"attempted":-1,"succeeded":1,"failed":0},"fallback_count":0,"fallbacks":[]})", false},
      {R"({"model_calls":[1,1,0],"fallback_count":0,"fallbacks":[]})", true},
      {R"([[1,1,0],0,[["frame","compose","parse"]],0,0,0,0,0,[["reframed","x"]]])", true},
      {R"([[1,1,0],0])", false},
      {R"({"model_calls":{"attempted":1,"succeeded":1,"failed":0},"fallback_count":0,"fallbacks":[],"future":{"a":[1]}})", true},
      {R"({"model_calls":{"attempted":1,"succeeded":1,"failed":0},"fallback_count":0,"fallback_count":1,"fallbacks":[]})", false},
      {R"({"model_calls":{"attempted":1,"succeeded":1,"failed":0},"fallback_count":0,"fallbacks":[],"recovery_events":[{"kind":"rebooted","detail":"x"}]})", false},
      {R"({"model_calls":{"attempted":1,"succeeded":1,"failed":0},"fallback_count":0,"fallbacks":[],"recovery_events":[{"kind":"compose_reserved"}]})", false},
      {R"({"model_calls":{"attempted":1,"succeeded":1,"failed":0},"fallback_count":0,"fallbacks":[{"phase":"a","step":"b"}]})", false},
  };
  for (const auto& row : traces) {
    auto r = parse_execution_trace(row.text);
    // The error text is asked for only when the read failed, since a successful result has none to
    // give.
    EXPECT_EQ(r.ok(), row.ok) << row.text << (r.ok() ? "" : " -> " + r.error());
  }
  // Rows are picked by position: 1 is the object without the optional members, 9 the all-array
  // form. A row inserted above them shifts these indexes.
  auto defaults = parse_execution_trace(traces[1].text);
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->retry_count, 0u);
  EXPECT_TRUE(defaults->recovery_events.empty());
  auto array = parse_execution_trace(traces[9].text);
  ASSERT_TRUE(array.ok());
  EXPECT_EQ(array->recovery_events.at(0).kind, core::RecoveryKind::Reframed);
  EXPECT_EQ(array->fallbacks.at(0).reason, "parse");

  // Null is a valid spend, but an object needs all four members. Calls are limited to 32 bits,
  // while tokens_reserved goes up to 18446744073709551615. A fraction such as 3.5 or a repeated
  // member fails, and an unknown member is ignored.
  const Row spends[] = {
      {"null", true},
      {R"({"calls":1,"tokens_reserved":18446744073709551615,"elapsed_ms":3,"compose_reserve_spent":false})", true},
      {R"({"calls":1,"tokens_reserved":2,"elapsed_ms":3})", false},
      {R"({"calls":4294967296,"tokens_reserved":2,"elapsed_ms":3,"compose_reserve_spent":false})", false},
      {R"({"calls":1,"tokens_reserved":2,"elapsed_ms":3.5,"compose_reserve_spent":false})", false},
      {R"([1,2,3,true])", true},
      {R"({"calls":1,"calls":1,"tokens_reserved":2,"elapsed_ms":3,"compose_reserve_spent":false})", false},
      {R"({"calls":1,"tokens_reserved":2,"elapsed_ms":3,"compose_reserve_spent":false,"note":"x"})", true},
  };
  for (const auto& row : spends) {
    auto r = parse_prior_spend(row.text);
    EXPECT_EQ(r.ok(), row.ok) << row.text << (r.ok() ? "" : " -> " + r.error());
  }
  // Null parses successfully to an empty optional, which keeps "nothing spent yet" apart from a
  // malformed text.
  EXPECT_FALSE(parse_prior_spend("null")->has_value());
  // The first star opens the result, the second the optional inside it.
  EXPECT_EQ(**parse_prior_spend("[1,2,3,true]"), (PriorSpend{1, 2, 3, true}));
}

// The top level is stricter than the nested trace and spend: an unknown member is refused here.
// Member order is free, spend may be absent, and only whitespace may follow the closing bracket.
TEST(CheckpointRecords, CheckpointReaderTable) {
  // The head already holds attempts, so the row that adds "attempts":3 is the duplicate case. It
  // ends with a comma because a trace follows it in each row that uses it.
  const std::string head = R"("schema":"vorn.runner_checkpoint/1","mission_id":"m-1","attempts":2,"phases":[],)";
  const std::string tail = R"("elapsed_ms":5)";
  struct Row {
    std::string text;
    bool ok;
  };
  const Row rows[] = {
      {"{" + head + R"("trace":)" + kTrace + R"(,"spend":null,)" + tail + "}", true},
      {"{" + head + R"("trace":)" + kTrace + "," + tail + "}", true},  // spend absent
      {"{" + tail + R"(,"trace":)" + kTrace + R"(,"phases":[],"attempts":2,"spend":[1,2,3,false],"mission_id":"m-1","schema":"vorn.runner_checkpoint/1"})", true},
      {R"(["vorn.runner_checkpoint/1","m-1",2,[],)" + kTrace + ",null,5]", true},
      {R"(["vorn.runner_checkpoint/1","m-1",2,[],)" + kTrace + ",null]", false},
      {"{" + head + R"("trace":)" + kTrace + R"(,"spend":null,"note":1,)" + tail + "}", false},
      {"{" + head + R"("attempts":3,"trace":)" + kTrace + R"(,"spend":null,)" + tail + "}", false},
      {"{" + head + R"("trace":)" + kTrace + R"(,"spend":null})", false},  // elapsed_ms missing
      {"{" + head + R"("trace":)" + kTrace + R"(,"spend":{"calls":1},)" + tail + "}", false},
      {"{" + head + R"("trace":{"model_calls":[0,0,0],"fallback_count":0},)" + tail + "}", false},
      {"{" + head + R"("trace":)" + kTrace + R"(,"spend":null,)" + tail + "} \n", true},
      {"{" + head + R"("trace":)" + kTrace + R"(,"spend":null,)" + tail + "}x", false},
      {"{" + head + R"("trace":)" + kTrace + R"(,"spend":null,"elapsed_ms":-5})", false},
  };
  for (const auto& row : rows) {
    auto r = parse_checkpoint_file(row.text);
    EXPECT_EQ(r.ok(), row.ok) << row.text << (r.ok() ? "" : " -> " + r.error());
  }
  // Row 2 has its members in another order and its spend as an array, so the checks below prove
  // that values land in the right fields and not just that the text is accepted.
  auto reordered = parse_checkpoint_file(rows[2].text);
  ASSERT_TRUE(reordered.ok());
  EXPECT_EQ(reordered->attempts, 2u);
  EXPECT_EQ(reordered->elapsed_ms, 5u);
  EXPECT_EQ(reordered->spend, (PriorSpend{1, 2, 3, false}));
  EXPECT_FALSE(parse_checkpoint_file(rows[1].text)->spend.has_value());
}

TEST(CheckpointFiles, WrittenPrivateReadBackAndOwnedByTheirMission) {
  test::TestContext t;
  const fs::path dir = mission_resume_dir(t.config_dir());
  // A missing file is a success with no value, so a first run does not look like a failure.
  EXPECT_FALSE(read_checkpoint(dir, kMarker, "m-1")->has_value());  // missing
  CheckpointFile c = fresh_checkpoint("m-1");
  c.phases = {phase("framing")};
  ASSERT_TRUE(write_checkpoint(t.context(), dir, kMarker, c).ok());
  const fs::path file = mission_resume_file(dir, kMarker, "checkpoint.json");
  EXPECT_EQ(test::mode_of(file), 0600u);
  EXPECT_EQ(test::mode_of(dir), 0700u);
  EXPECT_EQ(test::read_file(file), render_checkpoint_file(c));
  auto back = read_checkpoint(dir, kMarker, "m-1");
  ASSERT_TRUE(back.ok() && back->has_value());
  EXPECT_EQ(**back, c);
  // The marker names the file, but the mission id stored inside must match as well; a well-formed
  // checkpoint of another mission is an error, not an empty result.
  auto other = read_checkpoint(dir, kMarker, "m-2");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), "checkpoint does not belong to this mission");
  // Writing does not check the schema, reading does. Another schema gets the same error text as a
  // foreign mission id.
  c.schema = "vorn.runner_checkpoint/2";
  ASSERT_TRUE(write_checkpoint(t.context(), dir, kMarker, c).ok());
  EXPECT_EQ(read_checkpoint(dir, kMarker, "m-1").error(), "checkpoint does not belong to this mission");
  // A file cut off in the middle is reported as an error and not treated as missing.
  std::ofstream(file, std::ios::trunc) << "{\"schema\":";
  EXPECT_FALSE(read_checkpoint(dir, kMarker, "m-1").ok());
}

// ---------------------------------------------------------------- sink

TEST(CheckpointSink, FreshHasNoPriorAndCountsFromZero) {
  test::TestContext t;
  auto& clock = t.use_manual_clock(time::Timestamp::from_unix_seconds(1'000'000));
  const fs::path dir = mission_resume_dir(t.config_dir());
  CheckpointSink sink(t.context(), dir, kMarker, fresh_checkpoint("m-1"));
  EXPECT_FALSE(sink.prior().has_value());
  EXPECT_FALSE(sink.checkpoint().has_value());
  // Before the runner attaches its counters a save changes neither spend nor elapsed time.
  clock.advance(std::chrono::seconds(3));
  // The three seconds passed before any counters were attached, so they must not appear in the
  // saved time.
  sink.save_phase_checkpoint();
  auto saved = read_checkpoint(dir, kMarker, "m-1");
  ASSERT_TRUE(saved.ok() && saved->has_value());
  EXPECT_FALSE((*saved)->spend.has_value());
  EXPECT_EQ((*saved)->elapsed_ms, 0u);

  auto spend = std::make_shared<core::ModelHostSpend>();
  auto trace = std::make_shared<core::SharedExecutionTrace>();
  // From here the sink reads the shared spend and trace at each save. The start reading marks
  // where elapsed time begins, and the 250 ms are time already charged to the spend.
  sink.take_host_counters(HostCounters{spend, trace, clock.monotonic_nanos(), std::chrono::milliseconds(250)});
  // A second set of counters is ignored.
  sink.take_host_counters(HostCounters{nullptr, nullptr, 0, std::chrono::hours(1)});
  spend->calls = 4;
  spend->tokens_reserved = 900;
  // The saved record holds the opposite sense: a reserve that is no longer available is written as
  // compose_reserve_spent = true.
  spend->reserved_dispatch_available = false;
  trace->update([](core::ExecutionTrace& tr) { tr.model_calls.attempted = 4; });
  clock.advance(std::chrono::milliseconds(1500));
  sink.save_phase_checkpoint(phase("framing"));
  saved = read_checkpoint(dir, kMarker, "m-1");
  ASSERT_TRUE(saved.ok() && saved->has_value());
  // The two times have different bases. The spend gets 250 ms carried in plus 1500 ms since the
  // counters were attached, giving 1750; the checkpoint's own elapsed_ms starts from its stored 0
  // and gives 1500.
  EXPECT_EQ((*saved)->spend, (PriorSpend{4, 900, 1750, true}));
  EXPECT_EQ((*saved)->elapsed_ms, 1500u);
  EXPECT_EQ((*saved)->trace.model_calls.attempted, 4u);
  ASSERT_EQ((*saved)->phases.size(), 1u);
  EXPECT_EQ((*saved)->phases[0].wire_name, "framing");
}

// Follows a restart: the saved progress is offered as prior, the runner decides how many phases to
// keep, and later saves build on what is left.
TEST(CheckpointSink, ResumedCarriesPriorProgressAndAddsToItsTime) {
  test::TestContext t;
  auto& clock = t.use_manual_clock(time::Timestamp::from_unix_seconds(1'000'000));
  const fs::path dir = mission_resume_dir(t.config_dir());
  CheckpointFile c = fresh_checkpoint("m-1");
  c.attempts = 1;
  c.phases = {phase("framing"), phase("decomposition")};
  c.trace.retry_count = 2;
  c.elapsed_ms = 1000;
  CheckpointSink sink(t.context(), dir, kMarker, c);
  ASSERT_TRUE(sink.prior().has_value());
  EXPECT_EQ(sink.prior_elapsed_ms(), 1000u);
  auto accounting = sink.checkpoint();
  ASSERT_TRUE(accounting.has_value());
  EXPECT_EQ(accounting->elapsed_ms, 1000u);
  EXPECT_EQ(accounting->trace.retry_count, 2u);
  EXPECT_EQ(sink.checkpoint_phases().size(), 2u);
  // Keeps the first phase and drops "decomposition", so the next saved phase takes index 1 in
  // place of the dropped one.
  sink.keep_checkpoint_phases(1);
  EXPECT_EQ(sink.checkpoint_phases().size(), 1u);
  EXPECT_EQ(sink.current().phases.size(), 1u);
  // The new shared trace starts as a copy of the saved one, because a save takes its trace from
  // here; an empty one would lose the earlier counts.
  sink.take_host_counters(HostCounters{std::make_shared<core::ModelHostSpend>(),
                                       std::make_shared<core::SharedExecutionTrace>(c.trace),
                                       clock.monotonic_nanos(), std::chrono::milliseconds(1000)});
  clock.advance(std::chrono::milliseconds(500));
  sink.save_phase_checkpoint(phase("gathering"));
  auto saved = read_checkpoint(dir, kMarker, "m-1");
  ASSERT_TRUE(saved.ok() && saved->has_value());
  // Saving does not raise the attempt count; it stays as it was handed to the sink.
  EXPECT_EQ((*saved)->attempts, 1u);
  // The stored 1000 ms plus the 500 ms of this run.
  EXPECT_EQ((*saved)->elapsed_ms, 1500u);
  ASSERT_EQ((*saved)->phases.size(), 2u);
  EXPECT_EQ((*saved)->phases[1].wire_name, "gathering");
}

TEST(CheckpointSink, ElapsedTimeSaturatesInsteadOfWrapping) {
  test::TestContext t;
  auto& clock = t.use_manual_clock(time::Timestamp::from_unix_seconds(1'000'000));
  const fs::path dir = mission_resume_dir(t.config_dir());
  CheckpointFile c = fresh_checkpoint("m-1");
  // Two below the maximum, so adding the 10 ms of this run would wrap round to 7. The sum must
  // stop at the maximum instead.
  c.elapsed_ms = ~uint64_t{0} - 2;
  CheckpointSink sink(t.context(), dir, kMarker, c);
  sink.take_host_counters(HostCounters{std::make_shared<core::ModelHostSpend>(), nullptr,
                                       clock.monotonic_nanos(), std::chrono::milliseconds(1)});
  clock.advance(std::chrono::milliseconds(10));
  sink.save_phase_checkpoint();
  EXPECT_EQ(sink.current().elapsed_ms, ~uint64_t{0});
  // The spend time is a separate sum, 1 ms carried in plus 10 ms run, and the saturated checkpoint
  // time does not affect it.
  EXPECT_EQ(sink.current().spend->elapsed_ms, 11u);
}

// A save must not wait for the engine. When the trace is locked it writes the last copy it took,
// slightly old, and still records the new phase.
TEST(CheckpointSink, BusyTraceKeepsThePreviousCopyWithoutWaiting) {
  test::TestContext t;
  const fs::path dir = mission_resume_dir(t.config_dir());
  CheckpointSink sink(t.context(), dir, kMarker, fresh_checkpoint("m-1"));
  auto trace = std::make_shared<core::SharedExecutionTrace>();
  trace->update([](core::ExecutionTrace& tr) { tr.retry_count = 1; });
  sink.take_host_counters(HostCounters{nullptr, trace, t.context().clock->monotonic_nanos(), {}});
  sink.save_phase_checkpoint();
  EXPECT_EQ(sink.current().trace.retry_count, 1u);
  // The engine holds the trace while the checkpoint is saved.
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false;
  bool release = false;
  // The thread stays inside the update callback and so keeps the trace locked. Waiting on the
  // condition variable gives up only mu, not the trace.
  std::thread engine([&] {
    trace->update([&](core::ExecutionTrace& tr) {
      tr.retry_count = 2;
      std::unique_lock lock(mu);
      holding = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    });
  });
  {
    // Without this wait the save could run before the engine has the trace, and the busy case
    // would not be tested.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return holding; });
  }
  // If this save blocked on the trace, the test would hang, because release is set only after it
  // returns.
  sink.save_phase_checkpoint(phase("framing"));
  EXPECT_EQ(sink.current().trace.retry_count, 1u);
  EXPECT_EQ(sink.current().phases.size(), 1u);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  engine.join();
  // With the trace free again, the next save picks up the newer count, so the skipped copy was
  // only delayed.
  sink.save_phase_checkpoint();
  EXPECT_EQ(sink.current().trace.retry_count, 2u);
}

// Each thread alternates phase saves with plain saves. All 4 x 20 phases must survive, and those
// of one thread must keep their order.
TEST(CheckpointSink, SaversOnSeveralThreadsKeepEachOnesPhaseOrder) {
  test::TestContext t;
  const fs::path dir = mission_resume_dir(t.config_dir());
  CheckpointSink sink(t.context(), dir, kMarker, fresh_checkpoint("m-1"));
  constexpr int kThreads = 4;
  constexpr int kEach = 20;
  std::vector<std::thread> savers;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop changes it while the threads are starting.
    savers.emplace_back([&, i] {
      for (int k = 0; k < kEach; ++k) {
        sink.save_phase_checkpoint(phase(std::to_string(i) + ":" + std::to_string(k)));
        sink.save_phase_checkpoint();  // the model-call save in between
      }
    });
  }
  for (auto& s : savers) s.join();
  auto saved = read_checkpoint(dir, kMarker, "m-1");
  ASSERT_TRUE(saved.ok() && saved->has_value());
  // An older snapshot must not replace a newer one on disk, so snapshots have to reach the file in
  // the order they were taken.
  EXPECT_EQ(**saved, sink.current());  // the last write holds everything
  ASSERT_EQ((*saved)->phases.size(), static_cast<size_t>(kThreads * kEach));
  // Holds the next number expected from each thread. Interleaving is free: "2:0", "0:0", "2:1"
  // passes, while "2:1" before "2:0" fails.
  std::vector<int> next(kThreads, 0);
  for (const auto& p : (*saved)->phases) {
    const int thread = std::stoi(p.wire_name.substr(0, p.wire_name.find(':')));
    const int k = std::stoi(p.wire_name.substr(p.wire_name.find(':') + 1));
    EXPECT_EQ(k, next[thread]++) << p.wire_name;
  }
}

// The process may write at most a few hundred bytes per file while this lives.
class SmallFileLimit {
 public:
  // A write beyond the limit raises SIGXFSZ, which by default ends the process. Ignoring the
  // signal makes the write fail with EFBIG instead, so the code under test sees an ordinary error.
  // The limit covers the whole process, so keep the scope short.
  explicit SmallFileLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved_;
    // Only the soft limit is lowered. A process without privileges can raise that again up to the
    // hard limit, but could not restore a lowered hard limit.
    small.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  // The limit goes back before the handler, so the default action of SIGXFSZ does not return while
  // the small limit is in force.
  ~SmallFileLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t old_handler_ = nullptr;
};

TEST(CheckpointSink, FailedWriteKeepsThePreviousFileAndWarns) {
  test::TestContext t;
  const fs::path dir = mission_resume_dir(t.config_dir());
  CheckpointSink sink(t.context(), dir, kMarker, fresh_checkpoint("m-1"));
  sink.save_phase_checkpoint(phase("framing"));
  const fs::path file = mission_resume_file(dir, kMarker, "checkpoint.json");
  const std::string before = test::read_file(file);
  // The first checkpoint must fit under the coming limit, so that the failure below comes from the
  // large phase alone.
  ASSERT_LT(before.size(), 2000u);
  std::string log;
  {
    test::StderrCapture capture;
    {
      // The inner scope lifts the limit before the log is read, so only the oversized save runs
      // under it.
      SmallFileLimit limit(2000);
      core::PhaseRecord big = phase("decomposition");
      // An excerpt of 5000 bytes cannot fit in a 2000-byte file, so the write has to fail whatever
      // the other fields take up.
      big.artifact_excerpt = std::string(5000, 'x');
      sink.save_phase_checkpoint(big);
    }
    log = capture.text();
  }
  EXPECT_EQ(test::read_file(file), before);
  EXPECT_NE(log.find("mission checkpoint not saved; a restart resumes from the previous one"),
            std::string::npos)
      << log;
  // Only the checkpoint itself is in the folder; the failed write left no partial file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  // The run goes on: the next save writes everything kept in memory.
  sink.save_phase_checkpoint();
  auto saved = read_checkpoint(dir, kMarker, "m-1");
  ASSERT_TRUE(saved.ok() && saved->has_value());
  // The second phase was kept in memory although its own save failed, so the retry writes both.
  EXPECT_EQ((*saved)->phases.size(), 2u);
}

TEST(CheckpointSink, ThreeModelCallsSaveThreeTimesBeforeThem) {
  test::TestContext t;
  const fs::path dir = mission_resume_dir(t.config_dir());
  CheckpointSink sink(t.context(), dir, kMarker, fresh_checkpoint("m-1"));
  auto spend = std::make_shared<core::ModelHostSpend>();
  sink.take_host_counters(HostCounters{spend, nullptr, t.context().clock->monotonic_nanos(), {}});
  std::vector<uint32_t> seen;  // the saved call count when each call starts
  // Stands in for the model and looks at the file on disk at the moment a call starts. 99 marks a
  // checkpoint that is missing, unreadable or without a spend, and cannot be mistaken for an
  // expected count.
  core::ModelBackend inner = [&](const core::ModelCallRequest&) {
    auto saved = read_checkpoint(dir, kMarker, "m-1");
    seen.push_back(saved.ok() && saved->has_value() && (*saved)->spend ? (*saved)->spend->calls : 99);
    // Counted after the file is read, so the save before the next call is the first to include
    // this one.
    spend->calls += 1;
    return core::ModelCallOutcome{};
  };
  core::ModelBackend wrapped = checkpoint_before_model_call(sink, inner);
  for (int i = 0; i < 3; ++i) wrapped(core::ModelCallRequest{});
  // Each call finds the count of the calls finished before it: 0, then 1, then 2. A save made
  // after the call, or skipped, would change this list.
  EXPECT_EQ(seen, (std::vector<uint32_t>{0, 1, 2}));
}

// ---------------------------------------------------------------- removals and sweep

TEST(ResumeFiles, RemovalsAreQuietForMissingFilesAndWarnOtherwise) {
  test::TestContext t;
  const fs::path dir = mission_resume_dir(t.config_dir());
  ASSERT_TRUE(ensure_resume_dir(dir).ok());
  std::string log;
  {
    test::StderrCapture capture;
    // A run may end without ever writing these files, so removing a missing one must log nothing.
    remove_spool_file(dir, kMarker);
    remove_checkpoint_file(dir, kMarker);
    log = capture.text();
  }
  EXPECT_EQ(log, "");
  const fs::path stuck = mission_resume_file(dir, kMarker, "spool.json");
  fs::create_directories(stuck / "inner");  // unlink cannot remove a folder
  {
    test::StderrCapture capture;
    remove_spool_file(dir, kMarker);
    log = capture.text();
  }
  // The failure is only logged, with the path; the caller gets no error to handle.
  EXPECT_NE(log.find("mission resume file not removed"), std::string::npos) << log;
  EXPECT_NE(log.find(stuck.string()), std::string::npos) << log;
}

// Age is measured from the modification time against the clock passed in, and the file name plays
// no part: locks and unrelated files are removed too.
TEST(ResumeFiles, SweepRemovesOnlyEntriesOlderThanFourteenDays) {
  test::TestContext t;
  const int64_t now = 1'800'000'000;
  t.use_manual_clock(time::Timestamp::from_unix_seconds(now));
  const fs::path dir = mission_resume_dir(t.config_dir());
  ASSERT_TRUE(ensure_resume_dir(dir).ok());
  struct Row {
    std::string name;
    int64_t age;
    bool kept;
  };
  // Fourteen days are 14 x 86400 = 1209600 seconds. That exact age is kept and one second more is
  // removed. A time in the future gives a negative age and is kept.
  const Row rows[] = {
      {"a.spool.json", 1'209'600, true},
      {"a.checkpoint.json", 1'209'601, false},
      {"b.lock", 5'000'000, false},
      {"stray.txt", 2'000'000, false},
      {"c.lock", 10, true},
      {"future.lock", -100, true},
  };
  for (const auto& row : rows) {
    const fs::path p = dir / row.name;
    std::ofstream(p) << "x";
    const timespec times[2] = {{now - row.age, 0}, {now - row.age, 0}};
    // Set after the file is written, because writing stamps it with the real time while the test's
    // clock is fixed at another moment.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  sweep_resume_files(dir, *t.context().clock);
  for (const auto& row : rows) EXPECT_EQ(fs::exists(dir / row.name), row.kept) << row.name;
  sweep_resume_files(t.root() / "missing", *t.context().clock);  // nothing to list: nothing done
}

// ---------------------------------------------------------------- spool

core::ResultEnvelope stub_result(const time::Clock& clock, const std::string& id) {
  return core::build_result_envelope(clock, id, "stub", json::Value(json::Object{{"text", "done"}}),
                                     std::nullopt);
}

TEST(ResultSpool, BytesAndStrictReader) {
  test::TestContext t;
  t.use_manual_clock(time::Timestamp::from_unix_seconds(1'800'000'000));
  SpoolFile spool;
  spool.mission_id = "m-1";
  spool.result = stub_result(*t.context().clock, "m-1");
  const std::string text = render_spool_file(spool);
  const std::string result_text = core::result_envelope_compact(spool.result);
  // The result is embedded byte for byte in its compact form, with no second encoding as a string.
  EXPECT_EQ(text, R"({"schema":"vorn.runner_result_spool/1","mission_id":"m-1","result":)" + result_text + "}");
  struct Row {
    std::string text;
    bool ok;
  };
  // Member order and the positional form are free, but a missing, unknown or repeated member
  // fails. The result must itself be a complete envelope, so one with only a mission_id is
  // refused.
  const Row rows[] = {
      {text, true},
      {R"({"result":)" + result_text + R"(, "mission_id":"m-1","schema":"vorn.runner_result_spool/1"})", true},
      {R"(["vorn.runner_result_spool/1","m-1",)" + result_text + "]", true},
      {R"(["vorn.runner_result_spool/1","m-1"])", false},
      {R"({"schema":"vorn.runner_result_spool/1","mission_id":"m-1","result":)" + result_text + R"(,"x":1})", false},
      {R"({"schema":"vorn.runner_result_spool/1","mission_id":"m-1","mission_id":"m-1","result":)" + result_text + "}", false},
      {R"({"schema":"vorn.runner_result_spool/1","mission_id":"m-1","result":{"mission_id":"m-1"}})", false},
      {R"({"schema":"vorn.runner_result_spool/1","mission_id":"m-1"})", false},
  };
  for (const auto& row : rows) {
    auto r = parse_spool_file(row.text);
    EXPECT_EQ(r.ok(), row.ok) << row.text << (r.ok() ? "" : " -> " + r.error());
    if (r.ok()) {
      // Every accepted form must give the same result, not merely parse.
      EXPECT_EQ(r->result, spool.result);
    }
  }
}

// A mission already started in the journal, with its marker and folder, as it stands just before a
// result arrives. The spool tests use it to complete, cancel or reread that one mission.
struct JournalFixture {
  test::TestContext t;
  fs::path config;
  fs::path dir;
  fs::path journal;
  core::JournalKey key{"pair-1", std::string(core::kJournalAppId), "pair-1"};
  core::MissionEnvelope mission = research_mission("m-1");
  std::string marker;
  JournalFixture() {
    config = t.config_dir();
    dir = mission_resume_dir(config);
    journal = config / core::kJournalFileName;
    // Set before the marker is computed and the journal entry begun, since the marker depends on
    // the pairing id.
    mission.target_pairing_id = "pair-1";
    marker = mission_resume_marker_for(mission);
    auto begun = core::journal_begin(t.context(), journal, key, mission, core::JournalTransport::XulCourier);
    // Gtest's ASSERT macros return from the function and cannot be used in a constructor, so a
    // failed start is recorded and the test goes on.
    EXPECT_TRUE(begun.ok() && begun->started_now);
  }
  // Reads the journal from disk each time, so it shows what was saved. The first entry is enough
  // because the fixture starts only one mission; a failed or empty load gives a default entry.
  core::JournalEntry entry() {
    auto f = core::load_execution_journal(journal);
    EXPECT_TRUE(f.ok());
    return f.ok() && !f->entries.empty() ? f->entries.front() : core::JournalEntry{};
  }
};

TEST(ResultSpool, SpoolThenCompleteThenRemoveTheCheckpoint) {
  JournalFixture f;
  // Written first so that its removal on completion can be observed.
  ASSERT_TRUE(write_checkpoint(f.t.context(), f.dir, f.marker, fresh_checkpoint("m-1")).ok());
  const core::ResultEnvelope result = stub_result(*f.t.context().clock, "m-1");
  const core::ResultEnvelope back = spool_result_and_complete(f.t.context(), f.journal, f.key,
                                                              f.mission, f.dir, f.marker, true, result);
  EXPECT_EQ(back, result);
  const fs::path spool = mission_resume_file(f.dir, f.marker, "spool.json");
  EXPECT_EQ(test::mode_of(spool), 0600u);
  auto read = read_spool(f.dir, f.marker, "m-1");
  ASSERT_TRUE(read.ok() && read->has_value()) << (read.ok() ? "" : read.error().message);
  EXPECT_EQ(**read, result);
  EXPECT_EQ(read_spool(f.dir, f.marker, "m-2").error().message,
            "spooled result does not belong to this mission");
  // A spool of another mission was read without trouble, so it must not be flagged as unreadable,
  // which would tell the caller to wait.
  EXPECT_FALSE(read_spool(f.dir, f.marker, "m-2").error().unreadable);
  EXPECT_EQ(f.entry().state, core::JournalState::Completed);
  // The journal keeps the digest of the result, which ties the entry to the spooled content.
  EXPECT_EQ(f.entry().result_digest, *core::result_digest(result));
  EXPECT_FALSE(fs::exists(mission_resume_file(f.dir, f.marker, "checkpoint.json")));
}

// A spool the system will not hand over is the store's failure (the mission waits for it); one
// that is no spool file is damaged (the result is gone).
TEST(ResultSpool, AReadTheSystemRefusesIsToldFromADamagedSpool) {
  JournalFixture f;
  const core::ResultEnvelope result = stub_result(*f.t.context().clock, "m-1");
  spool_result_and_complete(f.t.context(), f.journal, f.key, f.mission, f.dir, f.marker, true, result);
  const fs::path spool = mission_resume_file(f.dir, f.marker, "spool.json");
  ASSERT_TRUE(fs::exists(spool));
  // Another user may pass through the folders but not read the 0600 spool.
  for (fs::path p = f.dir; p != p.root_path() && p != fs::temp_directory_path(); p = p.parent_path()) {
    fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  }
  // Runs in a child process because dropped user ids cannot be taken back here. Exit code 0 means
  // the error was flagged unreadable, 1 that the read succeeded, 2 that the flag was not set, and
  // 3 that the ids could not be changed.
  const auto outcomes = test::run_in_processes(1, [&](int, std::string& output) {
    // The group ids go first: once the user id is given up, the process may no longer change its
    // groups.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 3;
    auto read = read_spool(f.dir, f.marker, "m-1");
    if (read.ok()) return 1;
    output = read.error().message;
    return read.error().unreadable ? 0 : 2;
  });
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].exit_code, 0) << outcomes[0].output;

  // A folder in place of the spool file can never become a result by waiting, so it counts as
  // damage although the system also refuses to read it.
  fs::remove(spool);
  fs::create_directory(spool);
  auto folder = read_spool(f.dir, f.marker, "m-1");
  ASSERT_FALSE(folder.ok());
  EXPECT_FALSE(folder.error().unreadable) << folder.error().message;
}

TEST(ResultSpool, EntryCancelledMeanwhileKeepsTheSpoolAndLogsTheJournalsText) {
  JournalFixture f;
  // The cancellation reaches the journal before the result does, so the completion step has to be
  // refused.
  ASSERT_TRUE(core::journal_mark_cancelled(f.t.context(), f.journal, f.key, f.mission,
                                           core::JournalTransport::XulCourier).ok());
  ASSERT_TRUE(write_checkpoint(f.t.context(), f.dir, f.marker, fresh_checkpoint("m-1")).ok());
  const core::ResultEnvelope result = stub_result(*f.t.context().clock, "m-1");
  std::string log;
  {
    test::StderrCapture capture;
    // The refused completion is logged and the result is still handed back unchanged.
    EXPECT_EQ(spool_result_and_complete(f.t.context(), f.journal, f.key, f.mission, f.dir, f.marker,
                                        true, result),
              result);
    log = capture.text();
  }
  EXPECT_NE(log.find("mission execution journal completion failed"), std::string::npos) << log;
  EXPECT_NE(log.find("cannot complete a cancelled mission"), std::string::npos) << log;
  // The spool is kept although the journal refused the result, while the checkpoint goes because
  // the work is finished and there is nothing to resume.
  EXPECT_TRUE(fs::exists(mission_resume_file(f.dir, f.marker, "spool.json")));
  EXPECT_FALSE(fs::exists(mission_resume_file(f.dir, f.marker, "checkpoint.json")));
  EXPECT_EQ(f.entry().state, core::JournalState::Cancelled);
}

// The owner's cancellation is answered with an error envelope under the mission's own id, so the
// reply can still be matched to its mission. The engine name and key source show that it came from
// the journal and not from a model run.
TEST(ResultSpool, CancelledMissionError) {
  test::TestContext t;
  const core::ResultEnvelope r = cancelled_mission_error(*t.context().clock, research_mission("m-1"));
  EXPECT_EQ(r.mission_id, "m-1");
  EXPECT_EQ(r.status, core::ResultStatus::Error);
  EXPECT_EQ(r.error, "mission was cancelled by the owner; its result is not delivered");
  EXPECT_EQ(r.runner.engine, "kibo-mcp/cancelled");
  ASSERT_TRUE(r.runner.execution.has_value());
  EXPECT_EQ(r.runner.execution->key_source, "journal");
}

}  // namespace
}  // namespace kibo::runner
