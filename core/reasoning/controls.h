// The controls document "vorn.controls/1": the settings that shape a mission (process and
// model-request controls), saved setups and edit slots. One document is built into the
// program; an overlay of the same schema may be merged over it (controls_overlay.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace kibo::core {

inline constexpr std::string_view kControlsSchema = "vorn.controls/1";

// Largest document text that is read at all; a cached overlay is outside input.
inline constexpr size_t kMaxControlsDocumentBytes = 1 << 20;
// Largest number of entries in each list of a document (kinds, controls, saved setups,
// edit slots).
inline constexpr size_t kMaxControlsListEntries = 1024;

enum class ControlTier : uint8_t { Proprietary, Provider };

std::string_view control_tier_text(ControlTier tier);  // "proprietary", "provider"

// One scope key of `appliesTo` with the values it admits ("*" stands for any value).
struct AppliesToEntry {
  std::string key;
  std::vector<std::string> values;
  bool operator==(const AppliesToEntry&) const = default;
};

struct Control {
  std::string id;
  ControlTier tier = ControlTier::Proprietary;
  std::string kind;
  std::string label;
  std::vector<std::string> values;
  std::optional<json::Value> default_value;  // `default`; absent and null are none
  std::optional<double> min;
  std::optional<double> max;
  std::optional<double> step;
  std::optional<std::vector<AppliesToEntry>> applies_to;  // `appliesTo`, in document order
  std::optional<std::string> note;
  std::optional<std::string> risk;
  std::optional<std::string> section;
  std::optional<std::string> a11y_id;  // `a11yId`
  bool tombstone = false;
  bool operator==(const Control&) const = default;
};

// The values `appliesTo` lists under a key, or null when the control has no such key.
const std::vector<std::string>* applies_to_values(const Control& control, std::string_view key);

struct SavedSetup {
  std::string id;
  std::string label;
  json::Object values;  // control id to that control's value
  bool operator==(const SavedSetup&) const = default;
};

struct EditSlot {
  std::string id;
  std::string after;                // the phase after which the slot applies
  std::string kind;                 // "human" or "auto"
  std::string condition = "always"; // "always" or the id of a deciding control
  std::string action;
  std::string label;
  bool operator==(const EditSlot&) const = default;
};

struct ControlSchema {
  std::string schema;
  std::string version;
  std::optional<uint32_t> min_app_build;  // `minAppBuild`
  std::vector<std::string> kinds;
  std::vector<Control> controls;
  std::vector<SavedSetup> saved_setups;  // `savedSetups`
  std::vector<EditSlot> edit_slots;      // `editSlots`
  bool operator==(const ControlSchema&) const = default;
};

// The error of reading one document text.
struct ControlsError {
  enum class Kind : uint8_t {
    Json,    // not a valid document; `detail` is the JSON reader's description
    Schema,  // another schema; `detail` is the schema text found
  };
  Kind kind = Kind::Json;
  std::string detail;

  // "controls document is not valid JSON: {detail}" / "unsupported controls schema: {detail}"
  std::string message() const;
};

// The phases an edit slot may name in `after`, in ladder order.
const std::vector<std::string_view>& edit_slot_phases();
// The eight control kinds the program knows.
const std::vector<std::string_view>& known_control_kinds();
bool is_known_control_kind(std::string_view kind);

// Reads one document text. Unknown keys are ignored at every level; a missing required key,
// a key given twice or a value of the wrong type refuses the text (Json); a schema other
// than "vorn.controls/1" refuses the read document (Schema). Nothing else is checked.
Result<ControlSchema, ControlsError> parse_controls_document(std::string_view text);

// The built-in document text (two-space indented, ending in a newline).
std::string_view bundled_controls_text();
// The built-in document, read afresh on each call. The text is fixed; a failure to read it
// is a broken build and stops the process.
ControlSchema bundled_controls();

// The document as a JSON object with camelCase keys in declared order; optional members that
// are none and `tombstone` false are left out, lists always written.
json::Value controls_document_to_json(const ControlSchema& document);

}  // namespace kibo::core
