// The maker's overlay (a cached controls.overlay.json) merged over the built-in controls
// document, and the pairing thresholds that an overlay may provide.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "core/reasoning/controls.h"

namespace kibo::core {

struct LoadedControls {
  ControlSchema document;             // the merged document
  std::vector<std::string> warnings;  // in the order they arose
  // Those of `warnings` that the overlay's own steps raised (its text, its controls, its
  // tombstones), in the same order: what the owner's status shows of a bad overlay.
  std::vector<std::string> overlay_warnings;
  // The overlay text did not read and was dropped whole: its one warning, as in `warnings`.
  std::optional<std::string> overlay_dropped;
};

// Checks the built-in document and merges the overlay text (when given) over it. A bad
// overlay never fails the load: a text that does not read is the one warning
// "overlay ignored: {error}" and the built-in document is returned; single bad entries are
// dropped with a warning each. Fails only when the built-in text itself does not read.
Result<LoadedControls, ControlsError> load_controls_document(
    std::optional<std::string_view> overlay_text);

inline constexpr std::string_view kIcloudDegradedAfterAttemptsControl =
    "pairingIcloudDegradedAfterAttempts";
inline constexpr std::string_view kStaleSnapshotSecsControl = "pairingStaleSnapshotSecs";

// The thresholds that decide the pairing status, in the order of their JSON members.
struct PairingThresholds {
  uint32_t icloud_degraded_after_attempts = 3;  // 1..=100, from the overlay
  int64_t stale_snapshot_after_secs = 300;      // 30..=86400, from the overlay
  int64_t runner_dead_after_secs = 30;          // fixed
  bool operator==(const PairingThresholds&) const = default;
};

// The numeric default of the runner-scoped control `id`, or none. A control that is absent
// or a tombstone gives none silently; any other unusable control adds one warning.
std::optional<double> pairing_threshold_control(const std::vector<Control>& controls,
                                                std::string_view id,
                                                std::vector<std::string>& warnings);

// The value clamped into min..=max (truncated toward zero inside the range); a change of 1 or
// more adds "pairing threshold {id} clamped: {value} is outside {min}..={max}, using {result}".
int64_t clamp_pairing_threshold(int64_t min, int64_t max, std::string_view id,
                                std::vector<std::string>& warnings, double value);

// The thresholds of a document's controls: each threshold control read and clamped, the
// default where a control gives nothing. Warnings go to `warnings`.
PairingThresholds read_pairing_thresholds(const std::vector<Control>& controls,
                                          std::vector<std::string>& warnings);

json::Value pairing_thresholds_to_json(const PairingThresholds& thresholds);

}  // namespace kibo::core
