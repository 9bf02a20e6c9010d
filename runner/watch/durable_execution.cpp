/*
 * Runs a signed mission so that one delivered twice, or cut off by a crash, is answered from
 * records instead of being run again; only research missions may resume, from a checkpoint. The
 * address check and the signature gate come first, then the journal entry, then the run, and last
 * the result is spooled and the entry completed. A lane without a transport skips the journal,
 * spool and checkpoint and just runs. The two entry points at the end load the pair's key and
 * choose the lane settings.
 */
#include "runner/watch/durable_execution.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/base64.h"
#include "base/log.h"
#include "core/engine/outcome_derivation.h"
#include "runner/missions/coding_loop.h"
#include "runner/missions/durable_run.h"
#include "runner/missions/mission_execution.h"
#include "runner/missions/mission_keys.h"
#include "runner/missions/runner_services.h"
#include "runner/watch/mission_resume.h"

namespace kibo::runner {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kibo_mcp::watch";

json::Value text(std::string_view s) { return json::Value(s); }

// Whether the mission's signature verifies under the pair's key (a key that does not decode
// to 32 bytes verifies nothing).
bool signature_verifies(const core::PairKeyMaterial& pair, const core::MissionEnvelope& mission) {
  auto bytes = base64::decode(pair.pair_key);
  core::PairKey key{};
  if (!bytes || bytes->size() != key.size()) return false;
  std::memcpy(key.data(), bytes->data(), key.size());
  const bool verified = core::verify_mission_signature(key, mission);
  std::fill(bytes->begin(), bytes->end(), uint8_t{0});
  key.fill(0);
  return verified;
}

// A refused gate: a result only for a mission whose signature verifies; anyone else gets no
// answer at all.
DurableOutcome gate_refusal(const platform::Context& context, const core::MissionEnvelope& mission,
                            const core::PairKeyMaterial& pair,
                            const core::MissionAuthorizationError& refusal) {
  if (!signature_verifies(pair, mission)) return DurableOutcome::failed(refusal.message());
  return DurableOutcome::deliver(core::not_run_result(*context.clock, mission, kUnauthorizedCode,
                                                      refusal.message(),
                                                      kKeySourceCapsule));
}

std::string resume_exhausted_text(uint32_t attempts) {
  return "mission was interrupted " + std::to_string(attempts) +
         " times while running and was not resumed again; send it again to start over";
}

// What the run of step 12 is handed: the checkpoint sink and its lock, when there are any.
struct RunGuard {
  // Declared before the sink so that it is destroyed after it: the lock outlasts everything the
  // sink does.
  std::optional<MissionLock> lock;
  std::unique_ptr<CheckpointSink> sink;
};

}  // namespace

DurableOutcome DurableOutcome::deliver(core::ResultEnvelope result) {
  DurableOutcome o;
  o.result = std::move(result);
  return o;
}

DurableOutcome DurableOutcome::failed(std::string text) {
  DurableOutcome o;
  o.failure = std::move(text);
  return o;
}

// A failure whose cause lies outside the mission, such as a locked journal or key store, so a
// later try may succeed.
DurableOutcome DurableOutcome::deferred(std::string text) {
  DurableOutcome o = failed(std::move(text));
  o.temporary = true;
  return o;
}

SignedMissionRun signed_mission_run(const platform::Context& context, const RunnerServices& services) {
  // context and services are captured by reference and must outlive the returned function.
  return [&context, &services](const core::MissionEnvelope& mission,
                               const core::PairKeyMaterial& pair,
                               const std::optional<fs::path>& watch_folder,
                               const DeviceLinkKeyStore& store, const fs::path& config_dir,
                               DurableRunContext* checkpoint, const std::atomic<bool>& cancel)
             -> Result<core::ResultEnvelope, core::MissionAuthorizationError> {
    return run_mission(context, services, mission, pair, watch_folder, store, config_dir,
                       checkpoint, cancel,
                       program_coding_loop_settings(context, services, config_dir));
  };
}

// Speaks of this delivery only: the result says not run even if an earlier delivery completed, and
// the message carries the recorded state and digest.
core::ResultEnvelope already_processed_refusal(const time::Clock& clock,
                                               const core::MissionEnvelope& mission,
                                               core::JournalState state,
                                               const std::optional<std::string>& result_digest) {
  std::string message = "mission was already recorded as " + std::string(core::to_text(state)) +
                        "; execution was not repeated.";
  if (result_digest) message += " result digest " + *result_digest;
  return core::not_run_result(clock, mission, kAlreadyProcessedCode, std::move(message),
                              kKeySourceJournal);
}

DurableOutcome execute_mission_durably(const platform::Context& context,
                                       const SignedMissionRun& run_mission,
                                       const core::MissionEnvelope& mission,
                                       const core::PairKeyMaterial& pair,
                                       const DurableLaneContext& lane,
                                       std::string_view lane_pairing_id,
                                       const DeviceLinkKeyStore& store, const fs::path& config_dir,
                                       time::Sleeper& sleeper) {
  const time::Clock& clock = *context.clock;
  const json::Value mission_field = text(mission.mission_id);

  // 1. Addressed to another pairing: no answer.
  if (mission.target_pairing_id && *mission.target_pairing_id != lane_pairing_id) {
    core::MissionAuthorizationError other{core::MissionAuthorizationError::Kind::OtherPairing,
                                          *mission.target_pairing_id, std::string(lane_pairing_id),
                                          {}, {}};
    return DurableOutcome::failed(other.message());
  }
  // 2. The gate.
  if (auto gate = check_signed_mission_gate(pair, mission); !gate) {
    // Refused before the journal is touched, so a mission that fails the gate leaves no entry and
    // no files behind.
    return gate_refusal(context, mission, pair, gate.error());
  }
  // 3. Resume names.
  const fs::path dir = mission_resume_dir(config_dir);
  // The spool, checkpoint and lock calls below all take this marker, so a repeated delivery finds
  // what the earlier run left.
  const std::string marker = mission_resume_marker_for(mission);

  const std::atomic<bool> never_cancelled{false};
  // cancel may refer to the local flag above, which has to live until the run is over.
  const std::atomic<bool>& cancel = lane.cancel != nullptr ? *lane.cancel : never_cancelled;

  const bool journaled = lane.transport.has_value();
  const fs::path journal = config_dir / core::kJournalFileName;
  const core::JournalKey key{std::string(lane_pairing_id), std::string(core::kJournalAppId),
                             std::string(lane_pairing_id)};
  RunGuard guard;

  if (journaled) {
    // 5. Old resume files go first.
    sweep_resume_files(dir, clock);
    // 5 to 9 in one locked load-modify-save of the journal: key, envelope, digest, lookup,
    // conflict, eviction, replay refusal, and the new started entry.
    auto begun = core::journal_begin(context, journal, key, mission, *lane.transport);
    if (!begun) {
      // An unreadable or locked journal says nothing about the mission.
      if (begun.error().kind == core::DeliveryError::Kind::JournalIo) {
        return DurableOutcome::deferred(begun.error().message());
      }
      return DurableOutcome::failed(begun.error().message());
    }

    // started_now is false when an earlier delivery made the entry; its state and what that run
    // left on disk then decide the answer.
    if (!begun->started_now) {
      // 10. The mission was journaled before.
      const core::JournalState state = begun->state;
      // Checked before the spool is read, so a result kept from before the cancel is removed and
      // not delivered.
      if (state == core::JournalState::Cancelled) {
        remove_spool_file(dir, marker);
        remove_checkpoint_file(dir, marker);
        return DurableOutcome::deliver(cancelled_mission_error(clock, mission));
      }
      std::optional<core::ResultEnvelope> spooled;
      if (auto read = read_spool(dir, marker, mission.mission_id); !read) {
        // A kept result the system will not hand over may still be there: the mission waits
        // for it rather than being answered as already processed.
        if (read.error().unreadable) {
          return DurableOutcome::deferred("the result kept for this mission cannot be read: " +
                                          read.error().message);
        }
        // Other read errors count as no kept result, and the flow goes on to the refusal or the
        // resume.
        log::error(kTarget, "spooled result unreadable",
                   {{"mission_id", mission_field}, {"error", text(read.error().message)}});
      } else {
        spooled = std::move(*read);
      }
      // A spooled result beside a started entry means the earlier run kept its result but the
      // journal was not completed. The entry is completed now. If that fails the result is still
      // delivered, and since the spool file is not removed here, the next delivery can take this
      // same path.
      if (spooled && state == core::JournalState::Started) {
        if (auto done = core::journal_complete(context, journal, key, mission.mission_id, *spooled);
            !done) {
          log::error(kTarget, "mission execution journal completion failed for a spooled result",
                     {{"mission_id", mission_field}, {"error", text(done.error().message())}});
        }
        remove_checkpoint_file(dir, marker);
        return DurableOutcome::deliver(std::move(*spooled));
      }
      if (spooled) {
        // The entry is past started here, so the spooled result counts only if its digest equals
        // the recorded one. A digest missing on either side is treated as a mismatch, and the flow
        // falls through to the checks below.
        auto digest = core::result_digest(*spooled);
        if (digest && begun->result_digest && *digest == *begun->result_digest) {
          return DurableOutcome::deliver(std::move(*spooled));
        }
        log::error(kTarget, "spooled result does not match the journal's result digest; not delivered",
                   {{"mission_id", mission_field}});
      }
      auto refuse = [&] {
        return DurableOutcome::deliver(
            already_processed_refusal(clock, mission, state, begun->result_digest));
      };
      if (state == core::JournalState::Completed) return refuse();
      // Started and never finished: only research resumes, and only under the lock.
      if (!is_research_only_mission(mission)) return refuse();
      // The lock is taken before the checkpoint is read, so that no other holder changes it
      // between the read and the new count. A busy lock means another process may be running the
      // mission right now, so this delivery is refused.
      auto lock = acquire_mission_lock(dir, marker, sleeper);
      if (!lock || lock->busy()) return refuse();
      guard.lock = std::move(*lock);
      auto checkpoint = read_checkpoint(dir, marker, mission.mission_id);
      // Two levels: the read itself failed, or there was no checkpoint. Either way there is
      // nothing to resume from.
      if (!checkpoint || !*checkpoint) return refuse();
      CheckpointFile resumed = std::move(**checkpoint);
      // Tested before the count goes up. With a limit of 3, a stored 2 becomes 3 and runs once
      // more, while a stored 3 ends here without a run.
      if (resumed.attempts >= kMaxResumeAttempts) {
        core::ResultEnvelope exhausted =
            core::not_run_result(clock, mission, kResumeExhaustedCode,
                                 resume_exhausted_text(resumed.attempts), kKeySourceJournal);
        // Goes through the spool and the journal like the result of a run, so that the entry is
        // closed and a later delivery can get this same answer.
        return DurableOutcome::deliver(spool_result_and_complete(
            context, journal, key, mission, dir, marker, true, std::move(exhausted)));
      }
      resumed.attempts += 1;
      // The new count is stored before the run starts; otherwise a mission that crashes the
      // process each time would never reach the limit. If it cannot be stored, the mission is not
      // run.
      if (!write_checkpoint(context, dir, marker, resumed)) return refuse();
      guard.sink = std::make_unique<CheckpointSink>(context, dir, marker, std::move(resumed));
    } else if (is_research_only_mission(mission)) {
      // 11. Fresh start of a research mission: its checkpoint under its lock.
      auto lock = acquire_mission_lock(dir, marker, sleeper);
      // Unlike a resume, a fresh mission runs even without lock or checkpoint, because its journal
      // entry was made just now and no earlier run can be repeated. The cost is that the entry
      // already says started, so after a crash the next delivery finds no checkpoint and is
      // refused.
      if (!lock) {
        log::warn(kTarget, "mission checkpoint not started; a restart will refuse this mission",
                  {{"mission_id", mission_field}, {"error", text(lock.error())}});
      } else if (lock->busy()) {
        log::warn(kTarget, "mission lock held by another process; running without a checkpoint",
                  {{"mission_id", mission_field}});
      } else {
        const CheckpointFile fresh = fresh_checkpoint(mission.mission_id);
        if (auto written = write_checkpoint(context, dir, marker, fresh); !written) {
          log::warn(kTarget, "mission checkpoint not started; a restart will refuse this mission",
                    {{"mission_id", mission_field}, {"error", text(written.error())}});
        } else {
          // Lock and sink are set together, and only once the checkpoint is written. A sink
          // therefore implies a held lock, on the resume path as well.
          guard.lock = std::move(*lock);
          guard.sink = std::make_unique<CheckpointSink>(context, dir, marker, fresh);
        }
      }
    }
  }

  // 12. The run.
  auto ran = run_mission(mission, pair, lane.watch_folder, store, config_dir, guard.sink.get(),
                         cancel);
  if (!ran) return gate_refusal(context, mission, pair, ran.error());
  // The owner's cancel is read once, after the run.
  if (cancel.load()) {
    if (journaled) {
      if (auto marked = core::journal_mark_cancelled(context, journal, key, mission, *lane.transport);
          !marked) {
        log::error(kTarget, "mission execution journal not closed as cancelled",
                   {{"mission_id", mission_field}, {"error", text(marked.error().message())}});
      }
      remove_checkpoint_file(dir, marker);
    }
    return DurableOutcome::deliver(cancelled_mission_error(clock, mission));
  }
  if (!journaled) return DurableOutcome::deliver(std::move(*ran));
  // guard lives until the function returns, so the lock is still held while the result is spooled
  // and the entry completed.
  const bool kept_checkpoint = guard.sink != nullptr;
  return DurableOutcome::deliver(spool_result_and_complete(context, journal, key, mission, dir,
                                                           marker, kept_checkpoint,
                                                           std::move(*ran)));
}

namespace {

DurableOutcome run_with_pair_of(const platform::Context& context, const SignedMissionRun& run_mission,
                                const core::MissionEnvelope& mission, DurableLaneContext lane,
                                const DeviceLinkKeyStore& store, const fs::path& config_dir,
                                time::Sleeper& sleeper) {
  // The target picks the key and is also passed on as the lane's pairing id, so the address check
  // in execute_mission_durably cannot refuse a mission that comes through here.
  if (!mission.target_pairing_id) return DurableOutcome::failed(std::string(kNoTargetPairingText));
  auto pair = load_pair_key_material(store, *mission.target_pairing_id);
  if (!pair) {
    // The key store's own failure (locked, unreadable): the mission waits for it.
    if (pair.error().store_failure()) return DurableOutcome::deferred(pair.error().message());
    return DurableOutcome::failed(pair.error().message());
  }
  return execute_mission_durably(context, run_mission, mission, *pair, lane,
                                 *mission.target_pairing_id, store, config_dir, sleeper);
}

}  // namespace

DurableOutcome run_addressed_mission(const platform::Context& context,
                                     const SignedMissionRun& run_mission,
                                     const core::MissionEnvelope& mission,
                                     const std::optional<fs::path>& watch_folder,
                                     const DeviceLinkKeyStore& store, const fs::path& config_dir,
                                     time::Sleeper& sleeper) {
  DurableLaneContext lane;
  lane.watch_folder = watch_folder;
  // The watch folder decides whether the mission is journaled: without one, a repeated mission
  // runs again and an interrupted one cannot be resumed.
  if (watch_folder) lane.transport = core::JournalTransport::XulCourier;
  return run_with_pair_of(context, run_mission, mission, lane, store, config_dir, sleeper);
}

DurableOutcome run_journaled_courier_mission(const platform::Context& context,
                                             const SignedMissionRun& run_mission,
                                             const core::MissionEnvelope& mission,
                                             const DeviceLinkKeyStore& store,
                                             const fs::path& config_dir, time::Sleeper& sleeper) {
  DurableLaneContext lane;
  // Journaled although no watch folder is set, unlike in run_addressed_mission, where the one
  // depends on the other.
  lane.transport = core::JournalTransport::XulCourier;
  return run_with_pair_of(context, run_mission, mission, lane, store, config_dir, sleeper);
}

}  // namespace kibo::runner
