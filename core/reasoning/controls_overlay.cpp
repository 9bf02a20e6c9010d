/*
 * Merges an optional overlay over the built-in controls document, and separately reads pairing
 * thresholds out of a list of controls. Loading filters the built-in kinds first, because that
 * filtered list decides which controls of either document are kept. Overlay controls, saved setups
 * and edit slots are then applied by id, and after such a merge the edit slots are checked against
 * the merged controls. Problems in single entries become lines in one warnings vector that the
 * helpers append to, while the load carries on.
 */
#include "core/reasoning/controls_overlay.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <utility>

#include "base/utf8.h"

namespace kibo::core {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view item) {
  for (const auto& s : list) {
    if (s == item) return true;
  }
  return false;
}

// Keeps tombstones and controls of a kept kind; drops the rest with a warning naming the source.
std::vector<Control> keep_known_kinds(std::vector<Control> controls,
                                      const std::vector<std::string>& kinds,
                                      std::string_view source, std::vector<std::string>& warnings) {
  std::vector<Control> kept;
  kept.reserve(controls.size());
  for (auto& c : controls) {
    // A tombstone passes whatever its kind, since it only has to name the id to remove and may
    // carry a kind that is not in the list.
    if (c.tombstone || contains(kinds, c.kind)) {
      kept.push_back(std::move(c));
    } else {
      warnings.push_back(std::string(source) + " control " + c.id + " ignored: unknown kind " +
                         c.kind);
    }
  }
  return kept;
}

// Replaces the first entry with the same id in place, or appends.
template <typename T>
void replace_or_append(std::vector<T>& list, T item) {
  // Replacing in place keeps the entry's position, so an overlay that overrides the second saved
  // setup leaves it second. New ids go to the end in the order they are given.
  for (auto& existing : list) {
    if (existing.id == item.id) {
      existing = std::move(item);
      return;
    }
  }
  list.push_back(std::move(item));
}

bool is_edit_slot_phase(std::string_view phase) {
  for (auto p : edit_slot_phases()) {
    if (p == phase) return true;
  }
  return false;
}

// Drops the edit slots that fail a check, each with one warning for its first failed reason.
void check_edit_slots(ControlSchema& doc, std::vector<std::string>& warnings) {
  std::vector<EditSlot> kept;
  kept.reserve(doc.edit_slots.size());
  for (auto& slot : doc.edit_slots) {
    std::string reason;
    if (slot.kind != "human" && slot.kind != "auto") {
      reason = "unknown kind " + slot.kind;
    } else if (!is_edit_slot_phase(slot.after)) {
      reason = "unknown phase " + slot.after;
    } else if (slot.condition != "always" &&
               [&] {
                 // The lookup uses the controls as they stand at this moment, so a slot whose
                 // deciding control was removed by an overlay tombstone is dropped. The check
                 // therefore has to run after the controls are merged.
                 for (const auto& c : doc.controls) {
                   if (c.id == slot.condition) return false;
                 }
                 return true;
               }()) {
      reason = "condition references unknown control " + slot.condition;
    } else if (slot.kind == "auto" && utf8::trim(slot.action).empty()) {
      // Whitespace alone counts as no action. A human slot may leave its action empty.
      reason = "auto slot has no action";
    }
    if (reason.empty()) {
      kept.push_back(std::move(slot));
    } else {
      warnings.push_back("edit slot " + slot.id + " dropped: " + reason);
    }
  }
  doc.edit_slots = std::move(kept);
}

// Plain decimal without exponent; a whole value without a fraction.
std::string plain_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) value = 0;  // no "-0"
  // Fixed notation needs up to 309 digits before the point for the largest doubles, hence the
  // large buffer. Without a precision, to_chars writes the shortest digits that read back to the
  // same value, so 250.0 gives "250" and 0.5 gives "0.5".
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(value);
  return std::string(buf, end);
}

}  // namespace

Result<LoadedControls, ControlsError> load_controls_document(
    std::optional<std::string_view> overlay_text) {
  LoadedControls loaded;
  auto& warnings = loaded.warnings;
  auto bundled = parse_controls_document(bundled_controls_text());
  if (!bundled) return err(std::move(bundled).error());
  ControlSchema doc = std::move(*bundled);

  // This list also filters the overlay's controls further down. The kinds an overlay declares are
  // not consulted, so an overlay cannot bring in a new kind.
  std::vector<std::string> kinds;
  for (auto& kind : doc.kinds) {
    if (is_known_control_kind(kind)) {
      kinds.push_back(std::move(kind));
    } else {
      warnings.push_back("bundled kinds entry ignored (unknown): " + kind);
    }
  }
  doc.kinds = kinds;
  doc.controls = keep_known_kinds(std::move(doc.controls), kinds, "bundled", warnings);

  if (!overlay_text) {
    check_edit_slots(doc, warnings);
    loaded.document = std::move(doc);
    return loaded;
  }

  // The overlay's own steps note their warnings in both lists.
  const size_t before_overlay = warnings.size();
  // Copies the tail of `warnings` added since `before_overlay`. The start is kept as an index
  // because a push_back may reallocate the vector and invalidate iterators.
  const auto overlay_done = [&] {
    loaded.overlay_warnings.assign(warnings.begin() + static_cast<std::ptrdiff_t>(before_overlay),
                                   warnings.end());
  };
  auto overlay = parse_controls_document(*overlay_text);
  if (!overlay) {
    warnings.push_back("overlay ignored: " + overlay.error().message());
    loaded.overlay_dropped = warnings.back();
    overlay_done();
    loaded.document = std::move(doc);
    return loaded;
  }

  auto overlay_controls = keep_known_kinds(std::move(overlay->controls), kinds, "overlay", warnings);
  // Entries apply in overlay order. A tombstone followed by a control of the same id removes the
  // old entry and appends the new one at the end, while the reverse order leaves neither.
  for (auto& c : overlay_controls) {
    if (c.tombstone) {
      const size_t before = doc.controls.size();
      std::erase_if(doc.controls, [&](const Control& existing) { return existing.id == c.id; });
      // An unchanged size means that no control had this id.
      if (doc.controls.size() == before) {
        warnings.push_back("overlay tombstone for unknown control ignored: " + c.id);
      }
    } else {
      replace_or_append(doc.controls, std::move(c));
    }
  }
  // The copy is taken before check_edit_slots runs, so a dropped edit slot is reported in
  // `warnings` but not in `overlay_warnings`, even when the slot came from the overlay.
  overlay_done();
  for (auto& s : overlay->saved_setups) replace_or_append(doc.saved_setups, std::move(s));
  for (auto& s : overlay->edit_slots) replace_or_append(doc.edit_slots, std::move(s));
  doc.version = std::move(overlay->version);

  check_edit_slots(doc, warnings);
  loaded.document = std::move(doc);
  return loaded;
}

std::optional<double> pairing_threshold_control(const std::vector<Control>& controls,
                                                std::string_view id,
                                                std::vector<std::string>& warnings) {
  const Control* control = nullptr;
  for (const auto& c : controls) {
    if (c.id == id) {
      control = &c;
      break;
    }
  }
  if (control == nullptr || control->tombstone) return std::nullopt;
  const std::string prefix = "pairing threshold " + std::string(id) + " ignored: ";
  const auto* surface = applies_to_values(*control, "surface");
  if (surface == nullptr || !contains(*surface, "runner")) {
    warnings.push_back(prefix + "not runner-scoped (needs appliesTo surface=runner)");
    return std::nullopt;
  }
  if (!control->default_value) {
    warnings.push_back(prefix + "control carries no default");
    return std::nullopt;
  }
  if (!control->default_value->is_number()) {
    warnings.push_back(prefix + "value is not a number");
    return std::nullopt;
  }
  const double value = *control->default_value->get_f64();
  // Zero passes here and is left to the clamp, which raises it to the minimum of the threshold.
  if (!std::isfinite(value) || value < 0) {
    warnings.push_back(prefix + "value is not a finite non-negative number");
    return std::nullopt;
  }
  return value;
}

int64_t clamp_pairing_threshold(int64_t min, int64_t max, std::string_view id,
                                std::vector<std::string>& warnings, double value) {
  int64_t result;
  // Both bounds are tested before the cast below, because converting a double that does not fit
  // int64_t is undefined behaviour. NaN takes the minimum. Within 1..=100, 7.9 becomes 7.
  if (std::isnan(value) || value <= static_cast<double>(min)) {
    result = min;
  } else if (value >= static_cast<double>(max)) {
    result = max;
  } else {
    result = static_cast<int64_t>(std::trunc(value));
  }
  // With 1..=100, 100.4 becomes 100 silently because the change is only 0.4, while 250 becomes 100
  // and warns. The comparison is negated so that NaN warns too, since a comparison with NaN is
  // false.
  if (!(std::fabs(static_cast<double>(result) - value) < 1.0)) {
    warnings.push_back("pairing threshold " + std::string(id) + " clamped: " +
                       plain_decimal(value) + " is outside " + std::to_string(min) +
                       "..=" + std::to_string(max) + ", using " + std::to_string(result));
  }
  return result;
}

PairingThresholds read_pairing_thresholds(const std::vector<Control>& controls,
                                          std::vector<std::string>& warnings) {
  PairingThresholds t;
  if (auto v = pairing_threshold_control(controls, kIcloudDegradedAfterAttemptsControl, warnings)) {
    // The clamp to 1..=100 comes before the narrowing cast, so the value fits uint32_t.
    t.icloud_degraded_after_attempts = static_cast<uint32_t>(
        clamp_pairing_threshold(1, 100, kIcloudDegradedAfterAttemptsControl, warnings, *v));
  }
  if (auto v = pairing_threshold_control(controls, kStaleSnapshotSecsControl, warnings)) {
    t.stale_snapshot_after_secs =
        clamp_pairing_threshold(30, 86'400, kStaleSnapshotSecsControl, warnings, *v);
  }
  return t;
}

json::Value pairing_thresholds_to_json(const PairingThresholds& thresholds) {
  json::Object out;
  out.push_back("icloud_degraded_after_attempts", thresholds.icloud_degraded_after_attempts);
  out.push_back("stale_snapshot_after_secs", thresholds.stale_snapshot_after_secs);
  out.push_back("runner_dead_after_secs", thresholds.runner_dead_after_secs);
  return out;
}

}  // namespace kibo::core
