/*
 * Converts JSON values to and from text and sorts them into the owner protocol's kinds. Both
 * writers run all_finite over the whole tree before producing any text, so one NaN or infinity
 * deep inside refuses the whole value. They differ in the outcome: write_json returns an error,
 * pretty a fixed sentence. human_description falls back on pretty and so has no failure result.
 */
#include "controls/core/json_value.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace kibo::controls {
namespace {

// JSON has no form for NaN or infinity. Only F64 can hold them, so other scalars pass and
// containers are walked recursively; an empty container passes.
bool all_finite(const JSONValue& value) {
  switch (value.type()) {
    case json::Type::F64: return std::isfinite(*value.get_f64());
    case json::Type::Array:
      return std::all_of(value.as_array().begin(), value.as_array().end(), all_finite);
    case json::Type::Object:
      for (const auto& [key, member] : value.as_object()) {
        if (!all_finite(member)) return false;
      }
      return true;
    default: return true;
  }
}

void indent(std::string& out, unsigned level) { out.append(static_cast<size_t>(level) * 2, ' '); }

// The caller has already written the indentation before the value; `level` places the closing
// bracket, and members go one level deeper. At level 0, {"b":1,"a":[]} gives four lines, with "a"
// before "b" and [] kept on its key's line, and no line break at the end.
void write_pretty(std::string& out, const JSONValue& value, unsigned level) {
  switch (value.type()) {
    case json::Type::Object: {
      const json::Object& object = value.as_object();
      if (object.empty()) {
        out += "{}";
        return;
      }
      // Pointers are sorted instead of the members, so the value keeps its own order and no
      // subtree is copied.
      std::vector<const json::Object::Member*> members;
      for (const auto& member : object) members.push_back(&member);
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->first < b->first; });
      out += "{\n";
      for (size_t i = 0; i < members.size(); ++i) {
        indent(out, level + 1);
        json::write_string(out, members[i]->first);
        out += " : ";
        write_pretty(out, members[i]->second, level + 1);
        out += i + 1 < members.size() ? ",\n" : "\n";
      }
      indent(out, level);
      out += "}";
      return;
    }
    case json::Type::Array: {
      const json::Array& array = value.as_array();
      if (array.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (size_t i = 0; i < array.size(); ++i) {
        indent(out, level + 1);
        write_pretty(out, array[i], level + 1);
        out += i + 1 < array.size() ? ",\n" : "\n";
      }
      indent(out, level);
      out += "]";
      return;
    }
    default: json::write_to(out, value); return;
  }
}

}  // namespace

JSONKind kind_of(const JSONValue& value) {
  switch (value.type()) {
    case json::Type::Object: return JSONKind::Object;
    case json::Type::Array: return JSONKind::Array;
    case json::Type::String: return JSONKind::String;
    case json::Type::I64: return JSONKind::Integer;
    case json::Type::U64:
      // An unsigned value that fits int64_t counts as Integer: 9223372036854775807 does,
      // 9223372036854775808 is Unsigned.
      return *value.get_u64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                 ? JSONKind::Integer
                 : JSONKind::Unsigned;
    case json::Type::F64: return JSONKind::Number;
    case json::Type::Bool: return JSONKind::Bool;
    case json::Type::Null: return JSONKind::Null;
  }
  return JSONKind::Null;
}

ControlsResult<JSONValue> read_json(std::string_view text) {
  auto parsed = json::parse(text);
  // Kind Json keeps connection_lost() false, so text that does not read is not taken for a lost
  // runner.
  if (!parsed) {
    return Err(IPCError::json("The data couldn't be read because it isn't in the correct format (" +
                              parsed.error().to_string() + ")."));
  }
  return std::move(parsed).value();
}

ControlsResult<std::string> write_json(const JSONValue& value) {
  if (!all_finite(value)) {
    return Err(IPCError::json("The data couldn't be written because a number is not finite."));
  }
  return json::write(value);
}

std::string pretty(const JSONValue& value) {
  if (!all_finite(value)) return "Unable to display JSON";
  std::string out;
  write_pretty(out, value, 0);
  return out;
}

std::string human_description(const JSONValue& value) {
  if (const std::string* text = value.get_string()) return *text;
  // A "message" that is not a text, as in {"message":5}, falls through to the pretty text of the
  // whole value.
  if (const JSONValue* message = value.find("message")) {
    if (const std::string* text = message->get_string()) return *text;
  }
  return controls::pretty(value);
}

}  // namespace kibo::controls
