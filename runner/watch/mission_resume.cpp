/*
 * Persists what a journaled mission needs to survive a restart, as lock, checkpoint and result
 * spool files that share one hash-derived marker. A run takes the lock, reads any earlier
 * checkpoint and builds a sink from it; the sink then rewrites the checkpoint as phases and model
 * calls go by. When the run ends, the result is spooled before the journal entry is completed, and
 * only then may the checkpoint go. Readers compare schema and mission id with what they expect
 * before handing anything back. Failures to save progress or remove files are logged and do not
 * stop the mission.
 */
#include "runner/watch/mission_resume.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/json_record.h"
#include "base/log.h"
#include "core/engine/outcome_derivation.h"
#include "crypto/hash.h"
#include "runner/missions/model_route.h"

namespace kibo::runner {
namespace fs = std::filesystem;
namespace rec = json::record;

namespace {

constexpr std::string_view kTarget = "kibo_mcp::watch";
// Checkpoints carry phase artifacts and spools whole results; both stay far below this.
constexpr size_t kResumeFileMaxBytes = size_t{64} << 20;

// The order matters: parse_spool_file receives an index into this array, with 0 for the schema, 1
// for the mission id and anything else taken as the result.
constexpr std::string_view kSpoolKeys[] = {"schema", "mission_id", "result"};

std::string os_error(int error_number) { return std::error_code(error_number, std::generic_category()).message(); }

uint64_t saturating_add(uint64_t a, uint64_t b) {
  // Testing a against max - b avoids computing a sum that wraps. With b = 5 and a = max - 1, a
  // exceeds max - 5, so the answer is max instead of 3.
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

uint64_t millis_since(const time::Clock& clock, int64_t start_nanos) {
  const int64_t now = clock.monotonic_nanos();
  // A reading at or before the start gives 0; without this, a negative difference cast to unsigned
  // would become a huge elapsed time. Partial milliseconds are dropped, so 1,999,999 ns counts as
  // 1.
  if (now <= start_nanos) return 0;
  return static_cast<uint64_t>(now - start_nanos) / 1'000'000;
}

uint64_t millis_of(std::chrono::nanoseconds d) {
  return d.count() <= 0 ? 0 : static_cast<uint64_t>(d.count()) / 1'000'000;
}

}  // namespace

// ---------------------------------------------------------------- names

fs::path mission_resume_dir(const fs::path& config_dir) { return config_dir / kResumeFolderName; }

fs::path mission_resume_file(const fs::path& dir, std::string_view marker, std::string_view suffix) {
  std::string name(marker);
  name += '.';
  name += suffix;
  return dir / name;
}

Status ensure_resume_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err(dir.string() + ": " + ec.message());
  // The mode is set on every call, because create_directories succeeds on an existing folder
  // without touching its permissions, and a new one gets a mode shaped by the umask.
  if (::chmod(dir.c_str(), 0700) != 0) return err(dir.string() + ": " + os_error(errno));
  return {};
}

std::string runner_resume_marker(std::string_view pairing_id, std::string_view mission_id) {
  std::string input(kResumeMarkerLabel);
  // The zero bytes keep the two ids apart in the hashed text: pairing "ab" with mission "c" and
  // pairing "a" with mission "bc" would otherwise give the same marker. Each is appended as a
  // char, since a "\0" literal would append nothing.
  input += '\0';
  input += pairing_id;
  input += '\0';
  input += mission_id;
  return crypto::digest_hex(crypto::sha256(std::string_view(input)));
}

std::string mission_resume_marker_for(const core::MissionEnvelope& mission) {
  return runner_resume_marker(mission.target_pairing_id.value_or(""), mission.mission_id);
}

// ---------------------------------------------------------------- lock

Result<MissionLock> acquire_mission_lock(const fs::path& dir, std::string_view marker,
                                         time::Sleeper& sleeper) {
  if (auto made = ensure_resume_dir(dir); !made) return err(std::move(made).error());
  const fs::path path = mission_resume_file(dir, marker, kLockSuffix);
  // O_NOFOLLOW makes the open fail when the lock path is a symbolic link, and O_CLOEXEC keeps the
  // descriptor, and with it the lock, from passing to a program started through exec.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return err(path.string() + ": " + os_error(errno));
  for (int attempt = 1;; ++attempt) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // The descriptor goes to the InstanceLock here, so this path does not close it; the error
      // and busy paths below close it themselves.
      return MissionLock{files::InstanceLock(path, fd)};
    }
    // Saved at once, because the close below may overwrite errno before the message is built.
    const int e = errno;
    // An interrupted call is repeated without a pause, though the loop header still counts it as a
    // try.
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK) {
      ::close(fd);
      return err(path.string() + ": " + os_error(e));
    }
    // Checked before the pause, so the last failed try returns directly: 20 busy tries mean 19
    // pauses, about 950 ms in all.
    if (attempt >= kMissionLockTries) break;
    sleeper.sleep_for(kMissionLockPause);
  }
  ::close(fd);
  return MissionLock{};
}

// ---------------------------------------------------------------- checkpoint

Status write_checkpoint(const platform::Context& context, const fs::path& dir,
                        std::string_view marker, const CheckpointFile& checkpoint) {
  if (auto made = ensure_resume_dir(dir); !made) return made;
  return files::atomic_write_private(mission_resume_file(dir, marker, kCheckpointSuffix),
                                     render_checkpoint_file(checkpoint), context.atomic_stage_dir());
}

Result<std::optional<CheckpointFile>> read_checkpoint(const fs::path& dir, std::string_view marker,
                                                      std::string_view mission_id) {
  auto text = files::read_whole_file(mission_resume_file(dir, marker, kCheckpointSuffix),
                                     kResumeFileMaxBytes);
  if (!text) return err(std::move(text).error());
  if (!*text) return std::optional<CheckpointFile>{};
  auto parsed = parse_checkpoint_file(**text);
  if (!parsed) return err(std::move(parsed).error());
  // A file that parses may still carry another schema or mission id; refusing it here keeps
  // foreign phases and spend out of this run.
  if (parsed->schema != kCheckpointSchema || parsed->mission_id != mission_id) {
    return err("checkpoint does not belong to this mission");
  }
  return std::optional<CheckpointFile>(std::move(*parsed));
}

CheckpointSink::CheckpointSink(platform::Context context, fs::path dir, std::string marker,
                               CheckpointFile checkpoint)
    : context_(std::move(context)), dir_(std::move(dir)), marker_(std::move(marker)) {
  // A checkpoint with no spend, no phases and zero elapsed time counts as a fresh start and leaves
  // prior_ empty. The prior values are copied, and the elapsed time read, before the checkpoint is
  // moved into current_.
  if (checkpoint.spend || !checkpoint.phases.empty() || checkpoint.elapsed_ms != 0) {
    prior_ = PriorProgress{checkpoint.phases, checkpoint.trace, checkpoint.spend};
  }
  prior_elapsed_ms_ = checkpoint.elapsed_ms;
  current_ = std::move(checkpoint);
}

CheckpointFile CheckpointSink::current() const {
  std::lock_guard lock(mu_);
  return current_;
}

void CheckpointSink::save_phase_checkpoint(const std::optional<core::PhaseRecord>& phase) {
  // Held through the file write as well, so that a slower save cannot replace the file with an
  // older state than the one a later save wrote.
  std::lock_guard lock(mu_);
  if (phase) current_.phases.push_back(*phase);
  // Until take_host_counters has supplied the sources, the spend, trace and elapsed time stay as
  // the loaded checkpoint had them, and only the phase list can grow.
  if (sources_) {
    const time::Clock& clock = *context_.clock;
    PriorSpend spend;
    if (sources_->spend) {
      spend.calls = sources_->spend->calls.load();
      spend.tokens_reserved = sources_->spend->tokens_reserved.load();
      // Inverted on purpose: the counter says whether the reserved dispatch is still available,
      // the checkpoint whether it has been spent.
      spend.compose_reserve_spent = !sources_->spend->reserved_dispatch_available.load();
    }
    spend.elapsed_ms = saturating_add(millis_of(sources_->prior_elapsed),
                                      millis_since(clock, sources_->start_nanos));
    current_.spend = spend;
    // Never wait for the engine holding the trace: a busy trace keeps the previous copy.
    if (sources_->trace) {
      if (auto copy = sources_->trace->try_snapshot()) current_.trace = std::move(*copy);
    }
    // Computed afresh from the run's start and not added to the last saved value, so repeated
    // saves do not count time twice. With 60,000 ms carried over and 5,000 ms since the start,
    // each save at that moment stores 65,000.
    current_.elapsed_ms = saturating_add(prior_ ? prior_elapsed_ms_ : 0,
                                         millis_since(clock, sources_->start_nanos));
  }
  // A failed write leaves current_ updated in memory, so the next successful save also includes
  // this phase.
  if (auto st = write_checkpoint(context_, dir_, marker_, current_); !st) {
    log::warn(kTarget, "mission checkpoint not saved; a restart resumes from the previous one",
              {{"error", json::Value(st.error())}});
  }
}

std::optional<CheckpointAccounting> CheckpointSink::checkpoint() const {
  if (!prior_) return std::nullopt;
  return CheckpointAccounting{prior_->trace, prior_->spend, prior_elapsed_ms_};
}

std::vector<core::PhaseRecord> CheckpointSink::checkpoint_phases() const {
  return prior_ ? prior_->phases : std::vector<core::PhaseRecord>{};
}

// Cuts both the carried-over phases and the ones to be saved, so the two lists agree on where the
// run resumes. With five phases, a count of 2 keeps the first two and a count of 7 changes
// nothing. The file itself changes only at the next save.
void CheckpointSink::keep_checkpoint_phases(size_t count) {
  std::lock_guard lock(mu_);
  if (prior_ && prior_->phases.size() > count) prior_->phases.resize(count);
  if (current_.phases.size() > count) current_.phases.resize(count);
}

void CheckpointSink::take_host_counters(HostCounters counters) {
  std::lock_guard lock(mu_);
  if (!sources_) sources_ = std::move(counters);
}

core::ModelBackend checkpoint_before_model_call(CheckpointSink& sink, core::ModelBackend inner) {
  return checkpointing_model_call(std::move(inner), &sink);
}

// ---------------------------------------------------------------- removals and sweep

void remove_resume_file(const fs::path& path) {
  // A missing file counts as removed, so removals can be repeated without noise.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  log::warn(kTarget, "mission resume file not removed",
            {{"path", json::Value(path.string())}, {"error", json::Value(os_error(errno))}});
}

void remove_spool_file(const fs::path& dir, std::string_view marker) {
  remove_resume_file(mission_resume_file(dir, marker, kSpoolSuffix));
}

void remove_checkpoint_file(const fs::path& dir, std::string_view marker) {
  remove_resume_file(mission_resume_file(dir, marker, kCheckpointSuffix));
}

void sweep_resume_files(const fs::path& dir, const time::Clock& clock) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  const time::Timestamp now = clock.now();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path path = it->path();
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link is judged by its own age, and the unlink
    // removes the link and not its target.
    if (::lstat(path.c_str(), &st) != 0) continue;
    const time::Timestamp modified{st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec)};
    if (modified > now) continue;
    int64_t age = now.seconds - modified.seconds;
    // From 90.7 s to 100.2 s the seconds differ by 10, but only 9 whole seconds have passed. An
    // entry aged exactly the limit therefore stays.
    if (now.nanos < modified.nanos) --age;  // whole seconds elapsed
    if (age > kResumeFileMaxAgeSecs) remove_resume_file(path);
  }
}

// ---------------------------------------------------------------- result spool

std::string render_spool_file(const SpoolFile& spool) {
  std::string out = "{\"schema\":";
  json::write_string(out, spool.schema);
  out += ",\"mission_id\":";
  json::write_string(out, spool.mission_id);
  out += ",\"result\":";
  // Already rendered JSON, inserted as a nested object and not escaped as a string;
  // parse_spool_file cuts the same text out again.
  out += core::result_envelope_compact(spool.result);
  out += '}';
  return out;
}

Result<SpoolFile> parse_spool_file(std::string_view text) {
  static const rec::RecordShape shape{"SpoolFile", kSpoolKeys, {}, /*deny_unknown=*/true};
  json::Cursor c(text, rec::record_text_options());
  SpoolFile out;
  std::string_view result_text;
  auto st = rec::read_record(c, shape, [&](json::Cursor& cc, size_t i) -> rec::ReadStatus {
    if (i == 0) return rec::read_string(cc, out.schema);
    if (i == 1) return rec::read_string(cc, out.mission_id);
    // The result keeps its own strict reader: take its text as it stands.
    const size_t start = cc.offset();
    auto skipped = cc.skip_value();
    if (!skipped) return skipped;
    result_text = text.substr(start, cc.offset() - start);
    // The slice may begin with the separator or white space before the value. No JSON value starts
    // with one of these characters, so stripping them cannot cut into the result.
    while (!result_text.empty() && std::strchr(" \t\r\n:,", result_text.front()) != nullptr) {
      result_text.remove_prefix(1);
    }
    return {};
  });
  if (st) st = c.finish();
  if (!st) return err(st.error().to_string());
  auto result = core::parse_result_envelope(result_text);
  if (!result) return err("result: " + result.error());
  out.result = std::move(*result);
  return out;
}

Result<std::optional<core::ResultEnvelope>, SpoolReadError> read_spool(
    const fs::path& dir, std::string_view marker, std::string_view mission_id) {
  const fs::path path = mission_resume_file(dir, marker, kSpoolSuffix);
  const auto damaged = [](std::string message) { return SpoolReadError{false, std::move(message)}; };
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in place of the spool is reported as damaged
  // by the regular-file check below.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<core::ResultEnvelope>{};
    return err(SpoolReadError{true, path.string() + ": " + std::strerror(errno)});
  }
  if (!S_ISREG(st.st_mode)) return err(damaged(path.string() + " is not a regular file"));
  // Checked ahead of the read, whose errors are reported as unreadable: an oversized file will not
  // improve by waiting, so it has to count as damaged.
  if (static_cast<uint64_t>(st.st_size) > kResumeFileMaxBytes) {
    return err(damaged(path.string() + " exceeds its bound"));
  }
  auto text = files::read_whole_file(path, kResumeFileMaxBytes);
  if (!text) return err(SpoolReadError{true, std::move(text).error()});
  // The file can vanish between the lstat and the read; that is the same as having no spool.
  if (!*text) return std::optional<core::ResultEnvelope>{};
  auto spool = parse_spool_file(**text);
  if (!spool) return err(damaged(std::move(spool).error()));
  if (spool->schema != kSpoolSchema || spool->mission_id != mission_id) {
    return err(damaged("spooled result does not belong to this mission"));
  }
  return std::optional<core::ResultEnvelope>(std::move(spool->result));
}

core::ResultEnvelope spool_result_and_complete(const platform::Context& context,
                                               const fs::path& journal, const core::JournalKey& key,
                                               const core::MissionEnvelope& mission,
                                               const fs::path& dir, std::string_view marker,
                                               bool remove_checkpoint, core::ResultEnvelope result) {
  SpoolFile spool;
  spool.mission_id = result.mission_id;
  spool.result = result;
  Status written = ensure_resume_dir(dir);
  if (written) {
    written = files::atomic_write_private(mission_resume_file(dir, marker, kSpoolSuffix),
                                          render_spool_file(spool), context.atomic_stage_dir());
  }
  // Returning here skips both the journal completion and the checkpoint removal. A completed entry
  // without a spool would leave a restart with no stored result to deliver.
  if (!written) {
    log::error(kTarget, "mission result not spooled; journal left started so a restart does not drop it",
               {{"mission_id", json::Value(mission.mission_id)},
                {"error", json::Value(written.error())}});
    return result;
  }
  // A failure here is only logged, since the result is already on disk in the spool; the
  // checkpoint is still removed when asked.
  if (auto done = core::journal_complete(context, journal, key, mission.mission_id, result); !done) {
    log::error(kTarget, "mission execution journal completion failed",
               {{"mission_id", json::Value(mission.mission_id)},
                {"error", json::Value(done.error().message())}});
  }
  if (remove_checkpoint) remove_checkpoint_file(dir, marker);
  return result;
}

core::ResultEnvelope cancelled_mission_error(const time::Clock& clock,
                                             const core::MissionEnvelope& mission) {
  return core::not_run_result(clock, mission, kCancelledCode, std::string(kCancelledMessage),
                              kKeySourceJournal);
}

}  // namespace kibo::runner
