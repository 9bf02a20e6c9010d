/*
 * Keeps one runner beat record per Drive pair fresh from a background thread, so that network
 * writes do not hold up the callers that report changes. Setters change the shared state under its
 * mutex and mark it dirty; the thread copies store and state out under that mutex and writes with
 * it released. A ledger owned by the thread remembers what each pair last received and decides
 * which pairs are due. A stop sets a flag and joins the thread, which sends a last round of beats
 * only if the state it copied is stopped.
 */
#include "runner/watch/drive_beat.h"

#include <pthread.h>

#include <system_error>
#include <utility>

#include "base/json.h"
#include "base/log.h"

namespace kibo::runner {

namespace {

constexpr std::string_view kTarget = "kibo_mcp::watch";

// A clock before 1970 gives 0, since the cast would turn a negative second into a huge generation.
uint64_t unix_now_secs(const time::Clock& clock) {
  const int64_t s = clock.now().seconds;
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

// The store's refusal of a generation equal to the one it holds: two beats in one second.
bool is_same_second_refusal(const link::StoreError& error) {
  return error.variant == link::StoreError::Variant::StaleGeneration &&
         error.attempted == error.stored;
}

std::vector<std::string> list_pairs(const DriveBeatStore& store) {
  if (!store.pairs) return {};
  auto listed = store.pairs();
  if (!listed) return {};  // a failed listing gives no pairs this time
  return std::move(listed).value();
}

// write_drive_beats skips a held pair even when the state has changed, so without this a pair that
// just failed would get no stopped beat in the final passes.
void clear_retry_holds(DriveBeatLedger& ledger) {
  for (auto& [id, mark] : ledger.marks) mark.retry_until.reset();
}

// Asks the ledger instead of using the count written, because a pair that got its stopped beat in
// an earlier pass is skipped and not counted again.
size_t missing_stopped(const DriveBeatLedger& ledger, const std::vector<std::string>& ids) {
  size_t missed = 0;
  for (const auto& id : ids) {
    if (last_drive_beat_state(ledger, id) != LivenessState::Stopped) ++missed;
  }
  return missed;
}

// The last word for every pair: a stopped pass, and when a pair missed it (a same-second
// refusal, a failure) one more pass once the Unix second has moved on.
void write_final_stopped_beats(const platform::Context& context, DriveBeatShared& shared,
                               DriveBeatLedger& ledger, const DriveBeatStore& store,
                               time::Sleeper& sleeper) {
  const time::Clock& clock = *context.clock;
  const std::vector<std::string> ids = list_pairs(store);
  clear_retry_holds(ledger);
  const uint64_t t0 = unix_now_secs(clock);
  shared.written.fetch_add(write_drive_beats(ledger, *store.store, ids, LivenessState::Stopped,
                                             clock.monotonic_nanos(), t0));
  if (missing_stopped(ledger, ids) == 0) {
    log::info(kTarget, "stop requested; wrote the final 'stopped' Drive beat",
              {{"pairs", json::Value(static_cast<unsigned long long>(ids.size()))}});
    return;
  }
  // With the default periods, a first pass at second 100.3 waits in 50 ms steps for about 0.7 s
  // until the clock reads 101. The deadline is monotonic, so a wall clock that is set back holds
  // the stop up for about 1.5 s only.
  const int64_t deadline = clock.monotonic_nanos() + ledger.periods.catch_up.count();
  while (unix_now_secs(clock) <= t0 && clock.monotonic_nanos() < deadline) {
    sleeper.sleep_for(ledger.periods.catch_up_step);
  }
  // The first pass may have set new holds. Pairs already marked stopped are skipped, so this pass
  // reaches only those that missed.
  clear_retry_holds(ledger);
  shared.written.fetch_add(write_drive_beats(ledger, *store.store, ids, LivenessState::Stopped,
                                             clock.monotonic_nanos(), unix_now_secs(clock)));
  const size_t missed = missing_stopped(ledger, ids);
  if (missed > 0) {
    log::warn(kTarget,
              "stop requested but the 'stopped' Drive beat was not written for every pair; the "
              "phone will read staleness",
              {{"missed", json::Value(static_cast<unsigned long long>(missed))}});
  }
}

}  // namespace

void set_drive_beat_store(DriveBeatShared& shared, std::optional<DriveBeatStore> store) {
  std::lock_guard lock(shared.mu);
  if (!store && shared.state == LivenessState::Stopped) return;
  // Compared before the move below. A swap of one store for another needs no wake, because the
  // thread copies the store afresh in each round.
  const bool presence_changed = store.has_value() != shared.store.has_value();
  shared.store = std::move(store);
  if (presence_changed) {
    shared.dirty = true;
    shared.wake.notify_all();
  }
}

void set_drive_beat_state(DriveBeatShared& shared, LivenessState state) {
  std::lock_guard lock(shared.mu);
  if (shared.state == state || shared.state == LivenessState::Stopped) return;
  shared.state = state;
  shared.dirty = true;
  shared.wake.notify_all();
}

std::string build_drive_runner_beat(uint64_t generation, LivenessState state) {
  json::Object beat;
  beat.push_back("generation", json::Value(static_cast<unsigned long long>(generation)));
  beat.push_back("schema", json::Value(kLivenessSchema));
  beat.push_back("state", json::Value(to_text(state)));
  json::WriteOptions options;
  options.sort_keys = true;
  return json::write(json::Value(std::move(beat)), options);
}

size_t write_drive_beats(DriveBeatLedger& ledger, const link::LinkStore& store,
                         const std::vector<std::string>& pair_ids, LivenessState state,
                         int64_t now_monotonic, uint64_t generation) {
  // A pair that leaves the list and returns later starts without a mark, so it is due at once.
  for (auto it = ledger.marks.begin(); it != ledger.marks.end();) {
    bool listed = false;
    for (const auto& id : pair_ids) listed = listed || id == it->first;
    it = listed ? std::next(it) : ledger.marks.erase(it);
  }
  const DriveBeatPeriods& periods = ledger.periods;
  const std::string body = build_drive_runner_beat(generation, state);
  size_t written = 0;
  for (const auto& id : pair_ids) {
    auto found = ledger.marks.find(id);
    if (found != ledger.marks.end()) {
      const PairBeatMark& mark = found->second;
      if (mark.retry_until && now_monotonic < *mark.retry_until) continue;
      // A changed state is due at once; the periods only space out repeats. With the defaults, an
      // executing beat written at 0 s is skipped at 25 s and repeated at 30 s, while a change to
      // idle at 25 s is written then.
      if (mark.last_write && mark.last_state == state) {
        const int64_t since = now_monotonic - *mark.last_write;
        if (state == LivenessState::Stopped) continue;  // a stopped beat is written once
        if (state == LivenessState::Executing && since < periods.executing.count()) continue;
        if (state == LivenessState::Idle && since < periods.idle.count()) continue;
      }
    }
    auto put = store.write(link::RecordKind::RunnerBeats, id, generation, body);
    if (put) {
      PairBeatMark& mark = ledger.marks[id];
      mark.last_state = state;
      mark.last_write = now_monotonic;
      mark.retry_until.reset();
      ++written;
    } else if (is_same_second_refusal(put.error())) {
      // No mark is touched, so a pair that was due stays due in the next round.
      log::debug(kTarget, "Drive runner beat fell in the same second; next tick",
                 {{"pair", json::Value(id)}});
    } else {
      log::debug(kTarget, "Drive runner beat not written; held for the retry interval",
                 {{"pair", json::Value(id)}, {"error", json::Value(put.error().message())}});
      // last_state and last_write stay as they were, so the pair is due again as soon as the hold
      // ends.
      ledger.marks[id].retry_until = now_monotonic + periods.retry_hold.count();
    }
  }
  return written;
}

std::optional<LivenessState> last_drive_beat_state(const DriveBeatLedger& ledger,
                                                   std::string_view pair_id) {
  auto found = ledger.marks.find(pair_id);
  if (found == ledger.marks.end()) return std::nullopt;
  return found->second.last_state;
}

void drive_beat_thread(const platform::Context& context, DriveBeatShared& shared,
                       const DriveBeatPeriods& periods, time::Sleeper& sleeper) {
  DriveBeatLedger ledger;
  ledger.periods = periods;
  const time::Clock& clock = *context.clock;
  std::optional<DriveBeatStore> store;
  LivenessState state = LivenessState::Idle;
  for (;;) {
    {
      std::unique_lock lock(shared.mu);
      // dirty is checked first because a change made during the last write pass found no one
      // waiting for its notify. An early wake does no harm: pairs not yet due are skipped.
      if (!shared.dirty && !shared.stop) shared.wake.wait_for(lock, periods.tick);
      shared.dirty = false;
      store = shared.store;
      state = shared.state;
      if (shared.stop) break;
    }
    if (!store || !store->store) continue;
    const std::vector<std::string> ids = list_pairs(*store);
    shared.written.fetch_add(write_drive_beats(ledger, *store->store, ids, state,
                                               clock.monotonic_nanos(), unix_now_secs(clock)));
  }
  if (!store || !store->store || state != LivenessState::Stopped) return;
  write_final_stopped_beats(context, shared, ledger, *store, sleeper);
}

DriveBeatHandle::~DriveBeatHandle() {
  if (shared) {
    // The flag is set under the mutex so the thread cannot miss it between its check and its wait.
    // The join comes after the lock is released, since the thread needs the mutex to see the flag.
    std::lock_guard lock(shared->mu);
    shared->stop = true;
    shared->wake.notify_all();
  }
  if (thread && thread->joinable()) thread->join();
}

std::optional<DriveBeatHandle> start_drive_beat(const platform::Context& context, bool once,
                                                bool has_drive_lane, DriveBeatPeriods periods,
                                                time::Sleeper& sleeper) {
  if (once || !has_drive_lane) return std::nullopt;
  DriveBeatHandle handle;
  handle.shared = std::make_shared<DriveBeatShared>();
  try {
    handle.thread.emplace([context, shared = handle.shared, periods, &sleeper] {
      // Linux takes at most 15 characters plus the terminator, so the name shows as
      // kibo-mcp-drive- there; a longer one would be refused.
      const std::string name(kDriveBeatThreadName.substr(0, 15));
      pthread_setname_np(pthread_self(), name.c_str());
      // An exception that left the thread function would end the whole process.
      try {
        drive_beat_thread(context, *shared, periods, sleeper);
      } catch (...) {
        // An abnormal end only stops the Drive beats; the loop and the stop still go on.
      }
    });
  } catch (const std::system_error& e) {
    handle.thread.reset();
    log::warn(kTarget, "could not spawn the Drive beat thread; the Drive lane will not beat",
              {{"error", json::Value(std::string(e.what()))}});
  }
  return handle;
}

void stop_drive_beat(std::optional<DriveBeatHandle> handle, bool stopped) {
  if (!handle || !handle->shared) return;
  if (stopped) {
    std::lock_guard lock(handle->shared->mu);
    // State and stop change under one lock, so the thread cannot see the stop without the stopped
    // state and leave out the final beat.
    handle->shared->state = LivenessState::Stopped;
    handle->shared->stop = true;
    handle->shared->wake.notify_all();
  }
  handle.reset();  // stop set, thread woken and joined
}

}  // namespace kibo::runner
