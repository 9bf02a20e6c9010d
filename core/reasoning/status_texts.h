// The pairing status of this Mac's runner in finished owner-facing words: state, action code
// for the phone, a headline and the next-action sentence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "core/reasoning/controls_overlay.h"

namespace kibo::core {

// The runner's last liveness report.
struct RunnerReporting {
  int64_t age_secs = 0;  // whole seconds since the beat
  std::string at;        // the beat's time text
};
struct RunnerNeverReported {};
struct RunnerStopped {
  std::string at;
};
using RunnerReport = std::variant<RunnerReporting, RunnerNeverReported, RunnerStopped>;

struct IcloudTrouble {
  std::string since;
  uint32_t attempts = 0;  // failed attempts to receive keys
};

struct PairingFacts {
  bool paired = false;
  RunnerReport runner = RunnerNeverReported{};
  std::optional<IcloudTrouble> icloud_trouble;
  int64_t snapshot_age_secs = 0;
};

struct PairingState {
  enum class Kind : uint8_t {
    Unpaired,
    Healthy,
    RunnerDead,
    RunnerStopped,
    ICloudDegraded,
    ICloudSyncTrouble,
  };
  Kind kind = Kind::Unpaired;
  std::optional<std::string> since;  // runner_dead (optional), runner_stopped, i_cloud_*
  uint32_t attempts = 0;             // i_cloud_degraded, i_cloud_sync_trouble
  bool operator==(const PairingState&) const = default;
};

// "unpaired", "healthy", "runner_dead", "runner_stopped", "i_cloud_degraded",
// "i_cloud_sync_trouble"
std::string_view pairing_state_name(PairingState::Kind kind);

enum class PairingAction : uint8_t { Pair, RePair, OpenRunner, ReSyncKeys, None };

// "pair", "re_pair", "open_runner", "re_sync_keys", "none"
std::string_view pairing_action_text(PairingAction action);

struct PairingStatus {
  PairingState state;
  PairingAction action = PairingAction::Pair;
  std::string headline;
  std::string next_action;
  bool snapshot_stale = false;
  bool operator==(const PairingStatus&) const = default;
};

// Decides the pairing state from the facts (first rule that holds) and words it.
PairingStatus runner_status_text(const PairingFacts& facts, const PairingThresholds& thresholds);

// {"state": {"state": name, fields...}, "action", "headline", "next_action", "snapshot_stale"}
json::Value pairing_status_to_json(const PairingStatus& status);

}  // namespace kibo::core
