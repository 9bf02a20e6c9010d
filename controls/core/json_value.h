// The JSON values Vorn Controls sends and receives (the program's JSON core, `json::Value`),
// seen as the eight kinds the owner protocol speaks of, with their display texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "controls/core/ipc_error.h"

namespace kibo::controls {

using JSONValue = json::Value;

// The eight kinds, in their declared order. A whole number within the signed range is
// `Integer` whatever its sign; only 2^63 to 2^64 - 1 is `Unsigned`.
enum class JSONKind : uint8_t { Object, Array, String, Integer, Unsigned, Number, Bool, Null };
JSONKind kind_of(const JSONValue& value);

// Reads one JSON text; a reading failure is an `IPCError` of kind Json.
ControlsResult<JSONValue> read_json(std::string_view text);

// The compact text; fails (kind Json) when a number is not finite.
ControlsResult<std::string> write_json(const JSONValue& value);

// Indented display text: two spaces per level, " : " after keys, keys in ascending order,
// '/' unescaped; "Unable to display JSON" when the value cannot be written.
std::string pretty(const JSONValue& value);

// The sentence shown for a runner's error value: a text as is, an object's text "message",
// else the pretty text.
std::string human_description(const JSONValue& value);

}  // namespace kibo::controls
