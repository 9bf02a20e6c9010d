/*
 * Reads a controls document from JSON text into typed records, writes such records back as JSON,
 * and carries a built-in document that goes through the same parser. parse_controls_document
 * checks the size, parses the text, hands the DOM to read_document and compares the schema name
 * last. The nested readers pass a path down and the first failure up as text, so an error names
 * the place where it arose. Members that no reader knows are skipped, and are therefore absent
 * when the document is written again.
 */
#include "core/reasoning/controls.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "base/json_record_writer.h"
#include "base/log.h"

namespace kibo::core {

namespace {

// The built-in document. Its content is fixed; tests compare it with the expected record.
constexpr std::string_view kBundledControlsText = R"json({
  "schema": "vorn.controls/1",
  "version": "2026-07-03",
  "minAppBuild": 1,
  "kinds": ["enum", "multiEnum", "toggle", "slider", "int", "text", "keyvalue", "secret"],
  "controls": [
    {
      "id": "projectType",
      "tier": "proprietary",
      "kind": "enum",
      "label": "Project type",
      "values": ["research", "coding"],
      "default": "research"
    },
    {
      "id": "depth",
      "tier": "proprietary",
      "kind": "enum",
      "label": "Depth",
      "values": ["brief", "survey", "deepDive", "monograph"],
      "default": "survey",
      "appliesTo": {
        "projectType": ["research"]
      }
    },
    {
      "id": "rigor",
      "tier": "proprietary",
      "kind": "enum",
      "label": "Rigor",
      "values": ["exploratory", "balanced", "skeptical", "adversarial", "formal", "forensic", "didactic", "speculative", "pragmatic", "exhaustive"],
      "default": "balanced"
    },
    {
      "id": "mode",
      "tier": "proprietary",
      "kind": "enum",
      "label": "Mode",
      "values": ["balanced", "operational", "adversarial", "full"],
      "default": "balanced"
    },
    {
      "id": "processDepth",
      "tier": "proprietary",
      "kind": "int",
      "label": "Process depth (phases)",
      "default": 3,
      "min": 1,
      "max": 6,
      "note": "author-selected phase count; how those phases assemble stays in the core"
    },
    {
      "id": "autoRevision",
      "tier": "proprietary",
      "kind": "toggle",
      "label": "Auto-revision",
      "default": false
    },
    {
      "id": "temperature",
      "tier": "provider",
      "kind": "slider",
      "label": "Temperature",
      "default": 0.7,
      "min": 0.0,
      "max": 2.0,
      "step": 0.05,
      "appliesTo": {
        "provider": ["openai", "deepseek", "anthropic"]
      }
    },
    {
      "id": "topP",
      "tier": "provider",
      "kind": "slider",
      "label": "Top-p",
      "default": 1.0,
      "min": 0.0,
      "max": 1.0,
      "step": 0.01,
      "appliesTo": {
        "provider": ["openai", "deepseek"]
      }
    },
    {
      "id": "maxTokens",
      "tier": "provider",
      "kind": "int",
      "label": "Max tokens",
      "default": 4096,
      "min": 256,
      "max": 1000000
    },
    {
      "id": "customHeaders",
      "tier": "provider",
      "kind": "keyvalue",
      "label": "Custom headers",
      "default": {}
    }
  ],
  "savedSetups": [
    {
      "id": "deep-research-default",
      "label": "Deep research (my default)",
      "values": {
        "projectType": "research",
        "depth": "monograph",
        "processDepth": 6,
        "rigor": "skeptical",
        "autoRevision": true,
        "temperature": 0.6
      }
    }
  ],
  "editSlots": [
    {
      "id": "post-frame-human",
      "after": "framing",
      "kind": "human",
      "condition": "always",
      "action": "review",
      "label": "Review the framing before decomposition"
    },
    {
      "id": "post-draft-audit",
      "after": "drafting",
      "kind": "auto",
      "condition": "autoRevision",
      "action": "tightenAnalysis",
      "label": "Auto-tighten drafted sections"
    }
  ]
}
)json";

// ------------------------------------------------------------------ typed reading over a DOM

// A reading failure with the place it happened ("controls[2]").
using ReadResult = Result<void, std::string>;

// Appends the place to a message, as in "missing field `tier` at controls[2]". An empty path means
// the document itself and leaves the message as it is.
std::string at(std::string_view message, std::string_view path) {
  std::string out(message);
  if (!path.empty()) {
    out += " at ";
    out += path;
  }
  return out;
}

std::string type_error(const json::Value& value, std::string_view expected, std::string_view path) {
  return at(json::invalid_type(value, expected), path);
}

// Joins a parent path and a key: "controls[2]" and "min" give "controls[2].min". At the top level
// the key stands alone, without a leading dot.
std::string member_path(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return std::string(path) + "." + std::string(key);
}

std::string element_path(std::string_view path, size_t index) {
  return std::string(path) + "[" + std::to_string(index) + "]";
}

Result<std::string, std::string> read_string(const json::Value& v, std::string_view path) {
  if (!v.is_string()) return err(type_error(v, "a string", path));
  return v.as_string();
}

Result<std::vector<std::string>, std::string> read_string_list(const json::Value& v,
                                                               std::string_view path) {
  if (!v.is_array()) return err(type_error(v, "a sequence", path));
  const auto& items = v.as_array();
  // Checked before the reserve, so an oversized list is refused without allocating for it. A list
  // of exactly the limit is accepted.
  if (items.size() > kMaxControlsListEntries) {
    return err(at("too many entries (limit " + std::to_string(kMaxControlsListEntries) + ")", path));
  }
  std::vector<std::string> out;
  out.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    // The element's own path goes along, so a wrong entry is reported as, for example,
    // controls[0].values[1], counted from zero.
    auto s = read_string(items[i], element_path(path, i));
    if (!s) return err(std::move(s).error());
    out.push_back(std::move(*s));
  }
  return out;
}

// Null succeeds with an empty optional, the same outcome as leaving the member out. The outer
// Result fails for a value that is neither null nor a string.
Result<std::optional<std::string>, std::string> read_optional_string(const json::Value& v,
                                                                     std::string_view path) {
  if (v.is_null()) return std::optional<std::string>{};
  auto s = read_string(v, path);
  if (!s) return err(std::move(s).error());
  return std::optional<std::string>(std::move(*s));
}

Result<std::optional<double>, std::string> read_optional_number(const json::Value& v,
                                                                std::string_view path) {
  if (v.is_null()) return std::optional<double>{};
  if (!v.is_number()) return err(type_error(v, "f64", path));
  // The dereference relies on the is_number check above.
  return std::optional<double>(*v.get_f64());
}

// Returns a pointer into `v`, so the value must outlive its use. When the result is null, `error`
// has been set; otherwise `error` is left untouched.
const json::Array* checked_list(const json::Value& v, std::string_view path, std::string& error) {
  if (!v.is_array()) {
    error = type_error(v, "a sequence", path);
    return nullptr;
  }
  if (v.as_array().size() > kMaxControlsListEntries) {
    error = at("too many entries (limit " + std::to_string(kMaxControlsListEntries) + ")", path);
    return nullptr;
  }
  return &v.as_array();
}

// The first required key that is missing, in declared order, or none.
std::optional<std::string> missing_field(const json::Object& obj,
                                         std::initializer_list<std::string_view> required,
                                         std::string_view path) {
  // Tests presence alone, before the callers read any member, so a missing field is reported ahead
  // of a wrong type elsewhere in the same object. A required member that is null passes here and
  // fails in its typed reader.
  for (auto key : required) {
    if (!obj.contains(key)) return at("missing field `" + std::string(key) + "`", path);
  }
  return std::nullopt;
}

// Reads a map from a key to its accepted texts, such as "provider" to ["openai", "deepseek"],
// keeping the object's iteration order. An empty map succeeds with an empty list, which the caller
// stores as a set optional, distinct from a control without the member.
Result<std::vector<AppliesToEntry>, std::string> read_applies_to(const json::Value& v,
                                                                 std::string_view path) {
  if (!v.is_object()) return err(type_error(v, "a map", path));
  std::vector<AppliesToEntry> out;
  for (const auto& [key, list] : v.as_object()) {
    auto values = read_string_list(list, member_path(path, key));
    if (!values) return err(std::move(values).error());
    out.push_back(AppliesToEntry{key, std::move(*values)});
  }
  return out;
}

Result<Control, std::string> read_control(const json::Value& v, std::string_view path) {
  if (!v.is_object()) return err(type_error(v, "struct Control", path));
  const auto& obj = v.as_object();
  if (auto m = missing_field(obj, {"id", "tier", "kind", "label"}, path)) return err(*m);
  Control c;
  // Walks the members present instead of looking up expected ones: optional members keep their
  // defaults when absent, unknown keys fall through without an error, and the first bad member in
  // iteration order decides the message.
  for (const auto& [key, value] : obj) {
    const std::string p = member_path(path, key);
    // The conditional that picks the target field sends the last key to its final branch. A key
    // added to this condition must be added there too, or its text would land in `label`; the
    // grouped branches below work the same way.
    if (key == "id" || key == "kind" || key == "label") {
      auto s = read_string(value, p);
      if (!s) return err(std::move(s).error());
      (key == "id" ? c.id : key == "kind" ? c.kind : c.label) = std::move(*s);
    } else if (key == "tier") {
      auto s = read_string(value, p);
      if (!s) return err(std::move(s).error());
      if (*s == "proprietary") {
        c.tier = ControlTier::Proprietary;
      } else if (*s == "provider") {
        c.tier = ControlTier::Provider;
      } else {
        // Tier is an enumeration with no place for an unfamiliar text, so another value fails the
        // whole document. `kind`, in contrast, is stored as whatever text it holds.
        return err(at("unknown variant `" + *s + "`, expected `proprietary` or `provider`", p));
      }
    } else if (key == "values") {
      // Null is refused here, unlike in the optional members: a control without choices leaves
      // `values` out or gives an empty list.
      auto list = read_string_list(value, p);
      if (!list) return err(std::move(list).error());
      c.values = std::move(*list);
    } else if (key == "default") {
      // The value is kept as raw JSON because its type depends on the control: the built-in
      // document has a text for "depth", false for "autoRevision" and an object for
      // "customHeaders". Null counts as no default.
      if (!value.is_null()) c.default_value = value;
    } else if (key == "min" || key == "max" || key == "step") {
      auto n = read_optional_number(value, p);
      // A null bound arrives as an empty optional and is assigned like a number, leaving the field
      // without a bound.
      if (!n) return err(std::move(n).error());
      (key == "min" ? c.min : key == "max" ? c.max : c.step) = *n;
    } else if (key == "appliesTo") {
      // Null is treated as absent, so applies_to stays unset instead of becoming an empty map.
      if (value.is_null()) continue;
      auto a = read_applies_to(value, p);
      if (!a) return err(std::move(a).error());
      c.applies_to = std::move(*a);
    } else if (key == "note" || key == "risk" || key == "section" || key == "a11yId") {
      auto s = read_optional_string(value, p);
      if (!s) return err(std::move(s).error());
      (key == "note" ? c.note : key == "risk" ? c.risk : key == "section" ? c.section : c.a11y_id) =
          std::move(*s);
    } else if (key == "tombstone") {
      if (!value.is_bool()) return err(type_error(value, "a boolean", p));
      c.tombstone = value.as_bool();
    }
  }
  return c;
}

Result<SavedSetup, std::string> read_saved_setup(const json::Value& v, std::string_view path) {
  if (!v.is_object()) return err(type_error(v, "struct SavedSetup", path));
  const auto& obj = v.as_object();
  if (auto m = missing_field(obj, {"id", "label", "values"}, path)) return err(*m);
  SavedSetup s;
  for (const auto& [key, value] : obj) {
    const std::string p = member_path(path, key);
    if (key == "id" || key == "label") {
      auto t = read_string(value, p);
      if (!t) return err(std::move(t).error());
      (key == "id" ? s.id : s.label) = std::move(*t);
    } else if (key == "values") {
      if (!value.is_object()) return err(type_error(value, "a map", p));
      // The chosen values stay raw JSON under their control ids. They are not matched against the
      // document's controls, so a setup may name an id that no control has.
      s.values = value.as_object();
    }
  }
  return s;
}

Result<EditSlot, std::string> read_edit_slot(const json::Value& v, std::string_view path) {
  if (!v.is_object()) return err(type_error(v, "struct EditSlot", path));
  const auto& obj = v.as_object();
  if (auto m = missing_field(obj, {"id", "after", "kind", "label"}, path)) return err(*m);
  EditSlot slot;
  for (const auto& [key, value] : obj) {
    const std::string p = member_path(path, key);
    // Maps the key to its destination once, so the six text members share one read. An unknown key
    // yields null and is skipped before its value is looked at, whatever its type. `condition` and
    // `action` may be left out, but when present they must be strings; null is an error.
    std::string* target = key == "id"          ? &slot.id
                          : key == "after"     ? &slot.after
                          : key == "kind"      ? &slot.kind
                          : key == "condition" ? &slot.condition
                          : key == "action"    ? &slot.action
                          : key == "label"     ? &slot.label
                                               : nullptr;
    if (target == nullptr) continue;
    auto t = read_string(value, p);
    if (!t) return err(std::move(t).error());
    *target = std::move(*t);
  }
  return slot;
}

// Fills the top-level record. Top-level keys serve directly as paths, and list elements extend
// them to forms such as savedSetups[0].
Result<ControlSchema, std::string> read_document(const json::Value& v) {
  if (!v.is_object()) return err(type_error(v, "struct ControlSchema", ""));
  const auto& obj = v.as_object();
  if (auto m = missing_field(obj, {"schema", "version", "kinds", "controls"}, "")) return err(*m);
  ControlSchema doc;
  for (const auto& [key, value] : obj) {
    if (key == "schema" || key == "version") {
      auto s = read_string(value, key);
      if (!s) return err(std::move(s).error());
      (key == "schema" ? doc.schema : doc.version) = std::move(*s);
    } else if (key == "minAppBuild") {
      if (value.is_null()) continue;
      if (!value.is_number()) return err(type_error(value, "u32", key));
      auto n = value.get_u64();
      // Separates a wrong type, reported above, from a number that does not fit: 1.5 and
      // 4294967296 are refused here, while 4294967295 is the largest accepted. The range must be
      // checked before the cast below, which would otherwise wrap silently.
      if (!value.is_integer() || !n || *n > std::numeric_limits<uint32_t>::max()) {
        return err(at(json::invalid_value(value, "u32"), key));
      }
      doc.min_app_build = static_cast<uint32_t>(*n);
    } else if (key == "kinds") {
      auto list = read_string_list(value, key);
      if (!list) return err(std::move(list).error());
      doc.kinds = std::move(*list);
    } else if (key == "controls" || key == "savedSetups" || key == "editSlots") {
      std::string error;
      // The three lists share this type and size check; their elements differ only in the reader
      // used. One bad element discards the whole document, as nothing of `doc` is returned on
      // failure.
      const json::Array* items = checked_list(value, key, error);
      if (items == nullptr) return err(error);
      for (size_t i = 0; i < items->size(); ++i) {
        const std::string p = element_path(key, i);
        if (key == "controls") {
          auto c = read_control((*items)[i], p);
          if (!c) return err(std::move(c).error());
          doc.controls.push_back(std::move(*c));
        } else if (key == "savedSetups") {
          auto s = read_saved_setup((*items)[i], p);
          if (!s) return err(std::move(s).error());
          doc.saved_setups.push_back(std::move(*s));
        } else {
          auto s = read_edit_slot((*items)[i], p);
          if (!s) return err(std::move(s).error());
          doc.edit_slots.push_back(std::move(*s));
        }
      }
    }
  }
  return doc;
}

}  // namespace

// The inverse of the tier texts accepted by read_control, so a written document can be read again.
// The two must change together.
std::string_view control_tier_text(ControlTier tier) {
  return tier == ControlTier::Provider ? "provider" : "proprietary";
}

// Null means that the control has no condition under this key, whether or not it has conditions
// under others; a pointer to an empty list means that the condition exists but names no value. The
// pointer leads into `control` and is valid only while that record lives unchanged.
const std::vector<std::string>* applies_to_values(const Control& control, std::string_view key) {
  if (!control.applies_to) return nullptr;
  for (const auto& entry : *control.applies_to) {
    if (entry.key == key) return &entry.values;
  }
  return nullptr;
}

// `detail` depends on the kind: the schema name found, or the cause of a failed read. The JSON
// kind also covers well-formed text that is too large or has the wrong shape.
std::string ControlsError::message() const {
  if (kind == Kind::Schema) return "unsupported controls schema: " + detail;
  return "controls document is not valid JSON: " + detail;
}

// Built on first use and shared by reference afterwards. The built-in slots name two of these
// phases in `after`, "framing" and "drafting"; read_edit_slot itself accepts any text there.
const std::vector<std::string_view>& edit_slot_phases() {
  static const std::vector<std::string_view> phases = {
      "framing", "decomposition", "investigation", "drafting", "verification", "convergence"};
  return phases;
}

// Holds the same names in the same order as "kinds" in the built-in document. The reader takes a
// document's own list as it comes, without consulting this one.
const std::vector<std::string_view>& known_control_kinds() {
  static const std::vector<std::string_view> kinds = {
      "enum", "multiEnum", "toggle", "slider", "int", "text", "keyvalue", "secret"};
  return kinds;
}

// The comparison is exact and case-sensitive: "multiEnum" is known, "multienum" is not.
bool is_known_control_kind(std::string_view kind) {
  for (auto k : known_control_kinds()) {
    if (k == kind) return true;
  }
  return false;
}

Result<ControlSchema, ControlsError> parse_controls_document(std::string_view text) {
  // Comes before parsing, so the work and memory spent on an oversized text stay small. The limit
  // counts bytes, not characters, and a text of exactly that size passes.
  if (text.size() > kMaxControlsDocumentBytes) {
    return err(ControlsError{ControlsError::Kind::Json,
                             "document is larger than " +
                                 std::to_string(kMaxControlsDocumentBytes) + " bytes"});
  }
  auto value = json::parse(text);
  if (!value) return err(ControlsError{ControlsError::Kind::Json, value.error().to_string()});
  auto doc = read_document(*value);
  if (!doc) return err(ControlsError{ControlsError::Kind::Json, std::move(doc).error()});
  // Compared after the typed read, so a document of another schema gets the Schema error only if
  // its members also fit this layout. If a required field is missing, the caller sees the Json
  // kind instead.
  if (doc->schema != kControlsSchema) {
    return err(ControlsError{ControlsError::Kind::Schema, doc->schema});
  }
  return std::move(*doc);
}

std::string_view bundled_controls_text() { return kBundledControlsText; }

// Parses the built-in text anew on each call and returns an independent record that the caller may
// change.
ControlSchema bundled_controls() {
  auto doc = parse_controls_document(kBundledControlsText);
  if (!doc) {
    // The text is part of the program, so a failure here comes from an edit to it or to the
    // reader, not from user input. The cause is logged before the abort, since callers have no
    // error to handle.
    log::error("core::controls", "bundled controls.default.json must parse",
               {{"error", json::Value(doc.error().message())}});
    std::abort();
  }
  return std::move(*doc);
}

// Writes members in a fixed order, whatever order the source document had. Unset optional members
// are left out instead of being written as null, while lists are written even when empty, so a
// control read without `values`, such as "processDepth", gains that member. Reading the result
// gives the same fields again.
json::Value controls_document_to_json(const ControlSchema& document) {
  json::Object out;
  out.push_back("schema", document.schema);
  out.push_back("version", document.version);
  if (document.min_app_build) out.push_back("minAppBuild", *document.min_app_build);
  out.push_back("kinds", json::record::text_list(document.kinds));
  json::Array controls;
  for (const auto& c : document.controls) {
    json::Object o;
    o.push_back("id", c.id);
    o.push_back("tier", control_tier_text(c.tier));
    o.push_back("kind", c.kind);
    o.push_back("label", c.label);
    o.push_back("values", json::record::text_list(c.values));
    if (c.default_value) o.push_back("default", *c.default_value);
    if (c.min) o.push_back("min", *c.min);
    if (c.max) o.push_back("max", *c.max);
    if (c.step) o.push_back("step", *c.step);
    // A set but empty map is written as an empty object, preserving its difference from an absent
    // one.
    if (c.applies_to) {
      json::Object applies;
      for (const auto& entry : *c.applies_to) {
        applies.push_back(entry.key, json::record::text_list(entry.values));
      }
      o.push_back("appliesTo", std::move(applies));
    }
    if (c.note) o.push_back("note", *c.note);
    if (c.risk) o.push_back("risk", *c.risk);
    if (c.section) o.push_back("section", *c.section);
    if (c.a11y_id) o.push_back("a11yId", *c.a11y_id);
    // Written just for a tombstoned control; false is expressed by leaving the member out.
    if (c.tombstone) o.push_back("tombstone", true);
    controls.emplace_back(std::move(o));
  }
  out.push_back("controls", std::move(controls));
  json::Array setups;
  for (const auto& s : document.saved_setups) {
    setups.emplace_back(json::Object{{"id", s.id}, {"label", s.label}, {"values", s.values}});
  }
  out.push_back("savedSetups", std::move(setups));
  json::Array slots;
  for (const auto& s : document.edit_slots) {
    // All six texts are written, including `condition` and `action` when the source left them out,
    // so a rewritten slot can have more members than the one read.
    slots.emplace_back(json::Object{{"id", s.id},
                                    {"after", s.after},
                                    {"kind", s.kind},
                                    {"condition", s.condition},
                                    {"action", s.action},
                                    {"label", s.label}});
  }
  out.push_back("editSlots", std::move(slots));
  return out;
}

}  // namespace kibo::core
