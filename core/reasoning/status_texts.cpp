/*
 * Turns the known facts about the phone, the Mac runner and iCloud into one status for the user. A
 * fixed order of checks picks a single state, the state selects the action and the wording, and a
 * separate function writes the result as JSON. The functions keep no state; times arrive as
 * ready-made text and ages in seconds, so no clock is read here.
 */
#include "core/reasoning/status_texts.h"

namespace kibo::core {

namespace {

using Kind = PairingState::Kind;

constexpr std::string_view kRunnerDeadNext =
    "Make sure your Mac is on and you are logged in: Quillmar Tallox starts on its own at "
    "login. Vorn on your phone will show it reconnected under Quillmar Tallox.";

// The first check that applies wins, so a more basic problem hides the later ones: iCloud trouble
// is not reported while the runner is silent. A stopped runner is tested before its silence is
// judged, so a deliberate stop does not show up as a dead runner.
PairingState decide_state(const PairingFacts& facts, const PairingThresholds& thresholds) {
  if (!facts.paired) return {Kind::Unpaired, std::nullopt, 0};
  if (const auto* stopped = std::get_if<RunnerStopped>(&facts.runner)) {
    return {Kind::RunnerStopped, stopped->at, 0};
  }
  if (std::holds_alternative<RunnerNeverReported>(facts.runner)) {
    return {Kind::RunnerDead, std::nullopt, 0};
  }
  // std::get throws if the variant holds another type, so a new runner alternative needs its own
  // check above this line.
  const auto& reporting = std::get<RunnerReporting>(facts.runner);
  // The limit itself already counts as dead: with a limit of 300, an age of 299 passes and 300
  // does not.
  if (reporting.age_secs >= thresholds.runner_dead_after_secs) {
    return {Kind::RunnerDead, reporting.at, 0};
  }
  if (facts.icloud_trouble) {
    const auto& trouble = *facts.icloud_trouble;
    // The higher level is tested first, because the test below accepts any positive count. With a
    // limit of 5, counts 1 to 4 give ICloudSyncTrouble, 5 gives ICloudDegraded, and 0 falls
    // through to Healthy.
    if (trouble.attempts >= thresholds.icloud_degraded_after_attempts) {
      return {Kind::ICloudDegraded, trouble.since, trouble.attempts};
    }
    if (trouble.attempts > 0) return {Kind::ICloudSyncTrouble, trouble.since, trouble.attempts};
  }
  return {Kind::Healthy, std::nullopt, 0};
}

}  // namespace

// These names go into the JSON, so changing one changes the output and not just a label.
std::string_view pairing_state_name(PairingState::Kind kind) {
  switch (kind) {
    case Kind::Unpaired: return "unpaired";
    case Kind::Healthy: return "healthy";
    case Kind::RunnerDead: return "runner_dead";
    case Kind::RunnerStopped: return "runner_stopped";
    case Kind::ICloudDegraded: return "i_cloud_degraded";
    case Kind::ICloudSyncTrouble: return "i_cloud_sync_trouble";
  }
  return "unpaired";
}

std::string_view pairing_action_text(PairingAction action) {
  switch (action) {
    case PairingAction::Pair: return "pair";
    case PairingAction::RePair: return "re_pair";
    case PairingAction::OpenRunner: return "open_runner";
    case PairingAction::ReSyncKeys: return "re_sync_keys";
    case PairingAction::None: return "none";
  }
  return "none";
}

PairingStatus runner_status_text(const PairingFacts& facts, const PairingThresholds& thresholds) {
  PairingStatus status;
  status.state = decide_state(facts, thresholds);
  // Judged apart from the state, so even a healthy status can be stale. Unlike the runner limit
  // this one is exclusive: with a limit of 600, an age of 600 is still fresh and 601 is stale.
  status.snapshot_stale = facts.snapshot_age_secs > thresholds.stale_snapshot_after_secs;
  const std::string since = status.state.since.value_or("");
  switch (status.state.kind) {
    case Kind::Unpaired:
      status.action = PairingAction::Pair;
      status.headline = "Your runner isn't paired yet.";
      status.next_action =
          "Open Vorn on your phone, go to Settings \u2192 Quillmar Tallox, and tap Pair your "
          "runner.";
      break;
    case Kind::RunnerStopped:
      status.action = PairingAction::OpenRunner;
      status.headline = "Your Mac runner was stopped on your Mac at " + since +
                        " \u2014 nothing is running there.";
      status.next_action =
          "Start Quillmar Tallox again when you want it working; it also starts on its own the "
          "next time you log in to your Mac. Until then Vorn keeps everything on your phone, and "
          "Quillmar Tallox in Settings will show it reconnected.";
      break;
    case Kind::RunnerDead:
      status.action = PairingAction::OpenRunner;
      // Tests the optional and not the since text above, where a missing time has become an empty
      // string. A runner that never reported has no time and gets its own sentence.
      status.headline = status.state.since
                            ? "Your Mac runner hasn't checked in since " + since + "."
                            : std::string("Your Mac runner hasn't checked in yet.");
      status.next_action = std::string(kRunnerDeadNext);
      break;
    case Kind::ICloudSyncTrouble:
      status.action = PairingAction::ReSyncKeys;
      status.headline =
          "Your Mac is having trouble receiving your keys from iCloud (since " + since + ").";
      status.next_action =
          "Check that iCloud Drive is on and signed in on your Mac, then open Vorn on your phone, "
          "go to Settings \u2192 Quillmar Tallox, and tap Re-sync keys. This message clears after "
          "a successful sync.";
      break;
    case Kind::ICloudDegraded:
      status.action = PairingAction::ReSyncKeys;
      status.headline = "Your Mac can't reach iCloud to receive your keys (since " + since + ").";
      status.next_action =
          "Check that iCloud Drive is on and signed in on your Mac, then open Vorn on your phone, "
          "go to Settings \u2192 Quillmar Tallox, and tap Re-sync keys.";
      break;
    case Kind::Healthy:
      status.action = PairingAction::None;
      status.headline = "Your Mac runner is connected and checked in.";
      status.next_action =
          "The connection needs nothing from you. You can check your runner \u2014 and your "
          "synced keys \u2014 anytime in Vorn under Settings \u2192 Quillmar Tallox.";
      break;
  }
  return status;
}

// The inner object varies with the state: unpaired and healthy carry only the name, the runner
// states add "since", and the iCloud states add "since" and "attempts". A reader must look at the
// name before expecting the other keys.
json::Value pairing_status_to_json(const PairingStatus& status) {
  json::Object state;
  state.push_back("state", pairing_state_name(status.state.kind));
  switch (status.state.kind) {
    case Kind::Unpaired:
    case Kind::Healthy:
      break;
    case Kind::RunnerDead:
      // A runner that never reported gives null here, not an empty string. Both arms are wrapped
      // in json::Value because a bare nullptr beside a std::string would be converted to a string
      // instead of a JSON null.
      state.push_back("since", status.state.since ? json::Value(*status.state.since)
                                                  : json::Value(nullptr));
      break;
    case Kind::RunnerStopped:
      state.push_back("since", status.state.since.value_or(""));
      break;
    case Kind::ICloudDegraded:
    case Kind::ICloudSyncTrouble:
      state.push_back("since", status.state.since.value_or(""));
      state.push_back("attempts", status.state.attempts);
      break;
  }
  json::Object out;
  // The inner object is complete and not read again, so it can be moved. Its own "state" key holds
  // the name, which puts the name at state.state in the output.
  out.push_back("state", std::move(state));
  out.push_back("action", pairing_action_text(status.action));
  out.push_back("headline", status.headline);
  out.push_back("next_action", status.next_action);
  out.push_back("snapshot_stale", status.snapshot_stale);
  return out;
}

}  // namespace kibo::core
