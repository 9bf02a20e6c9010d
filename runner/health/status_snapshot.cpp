// The runner health snapshot: what the status report and the doctor know of the background
// runner, read from files only (no network, no lock, no failure).
#include <algorithm>
#include <limits>

#include "base/files.h"
#include "base/log.h"
#include "base/number.h"
#include "base/time.h"
#include "base/utf8.h"
#include "core/reasoning/controls_overlay.h"
#include "core/settings/watch_config.h"
#include "platform/icloud.h"
#include "runner/health/status_report.h"
#include "runner/watch/runner_liveness.h"

namespace kibo::runner {
namespace fs = std::filesystem;

namespace {

// The largest state file read; the real ones are a few hundred bytes.
constexpr size_t kStateFileLimit = size_t{1} << 20;

// The read gives an optional inside a result. A failed read and an empty optional both come out as
// nullopt, so callers treat either one as "no data" and go on.
std::optional<std::string> read_text(const fs::path& path) {
  auto read = files::read_whole_file(path, kStateFileLimit);
  if (!read || !*read) return std::nullopt;
  return std::move(**read);
}

// The second as "+00:00" RFC 3339 text, none when it has no such form.
std::optional<std::string> rfc3339_of(uint64_t secs) {
  // Guards the signed cast below: a larger value would turn negative and be formatted as a time
  // before 1970.
  if (secs > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  std::string text = time::format_rfc3339(time::Timestamp::from_unix_seconds(static_cast<int64_t>(secs)),
                                          time::Fraction::None, time::UtcSuffix::PlusZero);
  if (text.empty()) return std::nullopt;
  return text;
}

// Age in seconds, never negative: with now 1000, a stamp of 940 gives 60 and a stamp of 1010 gives
// 0. An age of 0 therefore does not prove a recent beat, which is why heartbeat freshness is
// decided separately.
int64_t age_of(int64_t now, uint64_t at) {
  if (at > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return 0;
  const int64_t then = static_cast<int64_t>(at);
  return now > then ? now - then : 0;
}

// Gives the lane's last beat, or nullopt as soon as a step fails: no folder, no file, no JSON
// object, or a required field that is missing or of the wrong type. The caller sees one "nothing
// known" and no reason for it.
std::optional<LaneLiveness> read_lane_beat(const platform::Context& context, int64_t now) {
  const core::WatchConfig config = core::load_watch_config(context);
  std::optional<fs::path> configured;
  if (config.dir) configured = fs::path(*config.dir);
  auto folder = platform::missions_dir(context, std::nullopt, configured);
  if (!folder) return std::nullopt;
  auto text = read_text(runner_liveness_path(*folder));
  if (!text) return std::nullopt;
  auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value* schema = parsed->find("schema");
  const json::Value* epoch = parsed->find("beat_epoch");
  const json::Value* state = parsed->find("state");
  if (schema == nullptr || !schema->is_string() || schema->as_string() != kLivenessSchema) {
    return std::nullopt;
  }
  // An integer need not fit an unsigned 64-bit value (-1 does not), so the conversion is checked
  // here and the dereferences below rely on it.
  if (epoch == nullptr || !epoch->is_integer() || !epoch->get_u64()) return std::nullopt;
  if (state == nullptr || !state->is_string()) return std::nullopt;
  LaneLiveness beat;
  beat.state = state->as_string();
  beat.age_secs = age_of(now, *epoch->get_u64());
  const json::Value* at = parsed->find("beat_at");
  // The age comes from beat_epoch in either case; beat_at is only carried as text and is not
  // parsed. Without it the text is built from the epoch, and an epoch with no such text drops the
  // whole beat.
  if (at != nullptr && at->is_string()) {
    beat.last_beat = at->as_string();
  } else {
    auto written = rfc3339_of(*epoch->get_u64());
    if (!written) return std::nullopt;
    beat.last_beat = std::move(*written);
  }
  return beat;
}

// Fills the thresholds and appends to the notes. A control that yields no value leaves its field
// as it was, so the snapshot must arrive holding usable defaults.
void read_thresholds(const platform::Context& context, RunnerHealthSnapshot& snapshot) {
  std::optional<std::string> overlay;
  if (auto dir = context.config_dir()) {
    auto text = read_text(*dir / "controls.overlay.json");
    // An overlay that is blank or not valid UTF-8 counts as absent, and no note is added for it
    // here.
    if (text && utf8::is_valid(*text) && !utf8::trim(*text).empty()) overlay = std::move(text);
  }
  // The view points into overlay, so that string has to stay alive and unchanged during the call.
  auto loaded = core::load_controls_document(overlay ? std::optional<std::string_view>(*overlay)
                                                     : std::nullopt);
  if (!loaded) {
    snapshot.notes.push_back("controls floor unreadable (" + loaded.error().message() +
                             ") \u2014 compiled defaults in use");
    snapshot.thresholds = core::PairingThresholds{};
    snapshot.thresholds_from_overlay = false;
  } else {
    const auto& controls = loaded->document.controls;
    if (auto v = core::pairing_threshold_control(controls, core::kIcloudDegradedAfterAttemptsControl,
                                                 snapshot.notes)) {
      // The bounds 1 and 100 are applied before the cast, so narrowing to 32 bits loses nothing.
      snapshot.thresholds.icloud_degraded_after_attempts = static_cast<uint32_t>(
          core::clamp_pairing_threshold(1, 100, core::kIcloudDegradedAfterAttemptsControl,
                                        snapshot.notes, *v));
      snapshot.thresholds_from_overlay = true;
    }
    if (auto v = core::pairing_threshold_control(controls, core::kStaleSnapshotSecsControl,
                                                 snapshot.notes)) {
      // The range runs from 30 seconds to 86,400, which is one day.
      snapshot.thresholds.stale_snapshot_after_secs = core::clamp_pairing_threshold(
          30, 86'400, core::kStaleSnapshotSecsControl, snapshot.notes, *v);
      snapshot.thresholds_from_overlay = true;
    }
    for (const std::string& warning : loaded->overlay_warnings) snapshot.notes.push_back(warning);
  }
  // Never read from the document.
  snapshot.thresholds.runner_dead_after_secs = 30;
  // Logs whatever the notes hold, not just those added above; collect_runner_health passes a
  // snapshot whose notes are still empty.
  for (const std::string& note : snapshot.notes) {
    log::warn(kStatusTarget, "pairing threshold overlay note", {{"note", json::Value(note)}});
  }
}

}  // namespace

bool is_stopped_state(std::string_view state) { return state == "stopped"; }

// Steps 1 to 4 fill the snapshot and step 5 derives the pairing status from it, so the status has
// to come last. A source that cannot be read leaves its fields at their defaults.
RunnerHealthSnapshot collect_runner_health(const platform::Context& context,
                                           const std::optional<PairingScope>& scope) {
  RunnerHealthSnapshot snapshot;
  // Read once, so that the ages agree with each other; a clock set before 1970 counts as 0.
  const int64_t now = std::max<int64_t>(context.clock->now().seconds, 0);

  // 1. Heartbeat.
  if (auto path = config_heartbeat_path(context)) {
    if (auto text = read_text(*path)) {
      if (auto at = number::parse_unsigned(utf8::trim(*text))) {
        snapshot.heartbeat_observed = true;
        snapshot.heartbeat_age_secs = age_of(now, *at);
        // May be empty although a heartbeat was observed, so step 5 tests both.
        snapshot.last_heartbeat_at = rfc3339_of(*at);
        // One freshness rule for every reader: a heartbeat far ahead of the clock is not fresh,
        // so a dead runner does not read as alive after the clock steps back.
        snapshot.heartbeat_fresh = heartbeat_text_is_fresh(*text, now);
      }
    }
  }

  // 2. Courier health.
  if (auto dir = context.config_dir()) {
    snapshot.courier_health = core::load_courier_health(core::courier_health_path(*dir));
  }

  // 3. Lane beat.
  snapshot.lane_liveness = read_lane_beat(context, now);

  // 4. Thresholds.
  read_thresholds(context, snapshot);

  // 5. Pairing status.
  core::PairingFacts facts;
  facts.paired = scope.has_value();
  // A recorded stop counts only without a fresh heartbeat: a runner that has started again may
  // beat before the old "stopped" record is replaced.
  if (snapshot.lane_liveness && is_stopped_state(snapshot.lane_liveness->state) &&
      !snapshot.heartbeat_fresh) {
    facts.runner = core::RunnerStopped{snapshot.lane_liveness->last_beat};
  } else if (snapshot.heartbeat_observed && snapshot.last_heartbeat_at) {
    // A heartbeat that is not fresh (old, or far ahead) reads as a dead runner.
    const int64_t age = snapshot.heartbeat_fresh
                            ? snapshot.heartbeat_age_secs
                            : std::max<int64_t>(snapshot.heartbeat_age_secs,
                                                snapshot.thresholds.runner_dead_after_secs);
    // With the threshold at 30, a stamp far ahead of the clock has age 0 but is not fresh, so 30
    // is reported. If neither branch applies, facts.runner keeps its default.
    facts.runner = core::RunnerReporting{age, *snapshot.last_heartbeat_at};
  }
  const core::CourierHealth& health = snapshot.courier_health;
  if (health.consecutive_capsule_sync_failures > 0) {
    // The start of the trouble is the first recorded failure, else the last update, else empty
    // text.
    facts.icloud_trouble = core::IcloudTrouble{
        health.first_capsule_sync_failure_at.value_or(health.updated_at.value_or("")),
        health.consecutive_capsule_sync_failures};
  }
  std::optional<int64_t> snapshot_age;
  if (snapshot.heartbeat_observed) snapshot_age = snapshot.heartbeat_age_secs;
  if (health.updated_at) {
    if (auto at = time::parse_rfc3339(*health.updated_at)) {
      const int64_t age = now > at->seconds ? now - at->seconds : 0;
      // The more recent source wins: a heartbeat 400 seconds old and a courier update 20 seconds
      // old give 20. With neither, the age passed on is 0.
      snapshot_age = snapshot_age ? std::min(*snapshot_age, age) : age;
    }
  }
  facts.snapshot_age_secs = snapshot_age.value_or(0);
  snapshot.pairing_status = core::runner_status_text(facts, snapshot.thresholds);
  return snapshot;
}

}  // namespace kibo::runner
