// The resume files of a journaled mission in `mission-resume` of the configuration folder, all
// named by the mission's marker: the result spool, the checkpoint of a research run, and the
// lock file that keeps two processes from running one mission at once. Also the checkpoint
// sink through which a running mission saves its progress, the removals and the sweep.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/result.h"
#include "base/time.h"
#include "core/engine/model_host.h"
#include "core/llm_client/llm_client.h"
#include "core/mission/mission.h"
#include "core/mission/mission_journal.h"
#include "core/mission/mission_result.h"
#include "platform/context.h"
#include "runner/missions/durable_run.h"
#include "runner/watch/checkpoint_records.h"

namespace kibo::runner {

inline constexpr std::string_view kResumeFolderName = "mission-resume";
// The marker's domain label; markers of files on disk depend on it, so it never changes.
inline constexpr std::string_view kResumeMarkerLabel = "vorn.resume_marker/1";
static_assert(kResumeMarkerLabel.size() == 20);
inline constexpr std::string_view kSpoolSuffix = "spool.json";
inline constexpr std::string_view kCheckpointSuffix = "checkpoint.json";
inline constexpr std::string_view kLockSuffix = "lock";
inline constexpr std::string_view kSpoolSchema = "vorn.runner_result_spool/1";
inline constexpr int kMissionLockTries = 20;
inline constexpr std::chrono::milliseconds kMissionLockPause{50};
// Resume files untouched for longer than this are swept (14 days).
inline constexpr int64_t kResumeFileMaxAgeSecs = 1'209'600;
inline constexpr std::string_view kCancelledCode = "kibo-mcp/cancelled";
inline constexpr std::string_view kCancelledMessage =
    "mission was cancelled by the owner; its result is not delivered";
inline constexpr std::string_view kKeySourceJournal = "journal";

// ---------------------------------------------------------------- names

std::filesystem::path mission_resume_dir(const std::filesystem::path& config_dir);
// The folder joined with "{marker}.{suffix}".
std::filesystem::path mission_resume_file(const std::filesystem::path& dir,
                                          std::string_view marker, std::string_view suffix);
// Creates the folder with its parents and sets its mode to 0700.
Status ensure_resume_dir(const std::filesystem::path& dir);

// Lowercase hex SHA-256 of label, 0x00, pairing id, 0x00, mission id.
std::string runner_resume_marker(std::string_view pairing_id, std::string_view mission_id);
// The marker of the mission's `target_pairing_id` (empty when it has none) and `mission_id`.
std::string mission_resume_marker_for(const core::MissionEnvelope& mission);

// ---------------------------------------------------------------- lock

// A lock attempt: the held lock, or none when another holder kept it through every try.
struct MissionLock {
  std::optional<files::InstanceLock> lock;
  bool held() const { return lock.has_value(); }
  bool busy() const { return !lock.has_value(); }
};

// The mission's lock file (mode 0600, never through a symbolic link, never truncated), locked
// exclusively: up to 20 tries 50 ms apart (pauses go to `sleeper`). Busy is not an error.
Result<MissionLock> acquire_mission_lock(const std::filesystem::path& dir, std::string_view marker,
                                         time::Sleeper& sleeper = time::system_sleeper());

// ---------------------------------------------------------------- checkpoint

// Compact through atomic_write_private, after ensure_resume_dir.
Status write_checkpoint(const platform::Context& context, const std::filesystem::path& dir,
                        std::string_view marker, const CheckpointFile& checkpoint);
// None when the file does not exist; an error when it cannot be read or parsed, and
// "checkpoint does not belong to this mission" for another schema or mission id.
Result<std::optional<CheckpointFile>> read_checkpoint(const std::filesystem::path& dir,
                                                      std::string_view marker,
                                                      std::string_view mission_id);

// The progress a sink carries over from the checkpoint it was made from.
struct PriorProgress {
  std::vector<core::PhaseRecord> phases;
  core::ExecutionTrace trace;
  std::optional<PriorSpend> spend;
};

// One resumable run's checkpoint: the run and its engine save through it from any thread;
// one mutex keeps the updates and writes in call order.
class CheckpointSink final : public DurableRunContext {
 public:
  CheckpointSink(platform::Context context, std::filesystem::path dir, std::string marker,
                 CheckpointFile checkpoint);

  // Present when the checkpoint had a spend, a phase or a non-zero elapsed time.
  const std::optional<PriorProgress>& prior() const { return prior_; }
  uint64_t prior_elapsed_ms() const { return prior_elapsed_ms_; }
  // A copy of the checkpoint as it stands.
  CheckpointFile current() const;

  // Brings the checkpoint up to date (a phase appended, spend, trace by try-lock, elapsed
  // time) and writes it; a failed write is a WARN and the file keeps its previous content.
  void save_phase_checkpoint(const std::optional<core::PhaseRecord>& phase);

  // The mission runner's view (runner/missions/durable_run.h).
  std::optional<CheckpointAccounting> checkpoint() const override;
  std::vector<core::PhaseRecord> checkpoint_phases() const override;
  void keep_checkpoint_phases(size_t count) override;
  void save_phase_checkpoint() override { save_phase_checkpoint(std::nullopt); }
  void save_phase_checkpoint(const core::PhaseRecord& phase) override {
    save_phase_checkpoint(std::optional<core::PhaseRecord>(phase));
  }
  // The spend and trace sources; only the first call counts.
  void take_host_counters(HostCounters counters) override;

 private:
  platform::Context context_;
  std::filesystem::path dir_;
  std::string marker_;
  std::optional<PriorProgress> prior_;
  uint64_t prior_elapsed_ms_ = 0;
  mutable std::mutex mu_;
  CheckpointFile current_;
  std::optional<HostCounters> sources_;
};

// The model call of a resumable run: saves the checkpoint (no phase), then calls `inner` with
// the same request. The sink must outlive the returned function.
core::ModelBackend checkpoint_before_model_call(CheckpointSink& sink, core::ModelBackend inner);

// ---------------------------------------------------------------- removals and sweep

// Unlinks the path; not found is silent, any other failure a WARN.
void remove_resume_file(const std::filesystem::path& path);
void remove_spool_file(const std::filesystem::path& dir, std::string_view marker);
void remove_checkpoint_file(const std::filesystem::path& dir, std::string_view marker);
// Removes every entry of the folder last modified more than 14 days before the clock's now
// (entries dated ahead or unreadable stay); a folder that cannot be listed is left alone.
void sweep_resume_files(const std::filesystem::path& dir, const time::Clock& clock);

// ---------------------------------------------------------------- result spool

struct SpoolFile {
  std::string schema = std::string(kSpoolSchema);
  std::string mission_id;
  core::ResultEnvelope result;
};

// Compact, keys schema, mission_id, result, no final line feed.
std::string render_spool_file(const SpoolFile& spool);
// Exactly the three keys in any order, or the array of the three values; schema and mission
// id are checked by the caller.
Result<SpoolFile> parse_spool_file(std::string_view text);
// Why a spooled result could not be had. `unreadable` is the store's failure (the system
// refused the read): the result may still be there, so the mission waits. Otherwise the file
// is damaged (not a regular file, too large, no spool, another schema or mission).
struct SpoolReadError {
  bool unreadable = false;
  std::string message;
};

// The mission's spooled result: none when there is no file; an error for any other read
// failure, a text that is no spool, another schema, or "spooled result does not belong to
// this mission".
Result<std::optional<core::ResultEnvelope>, SpoolReadError> read_spool(
    const std::filesystem::path& dir, std::string_view marker, std::string_view mission_id);

// Spools the result (0600, folder 0700 first), then completes the journal entry, then removes
// the checkpoint when asked. The result comes back unchanged whatever fails; a failed spool
// leaves the journal started and the checkpoint in place (ERROR lines name the mission).
core::ResultEnvelope spool_result_and_complete(const platform::Context& context,
                                               const std::filesystem::path& journal,
                                               const core::JournalKey& key,
                                               const core::MissionEnvelope& mission,
                                               const std::filesystem::path& dir,
                                               std::string_view marker, bool remove_checkpoint,
                                               core::ResultEnvelope result);

// The not-run result of a mission the owner cancelled ("kibo-mcp/cancelled", key source
// "journal").
core::ResultEnvelope cancelled_mission_error(const time::Clock& clock,
                                             const core::MissionEnvelope& mission);

}  // namespace kibo::runner
