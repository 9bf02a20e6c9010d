// Reading and writing helpers shared by the mission, result and journal records: typed reads
// over json::Cursor with the error texts every record reader reports, and the writer options
// of the record texts. Internal to the record library.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/result.h"

namespace kibo::core {
struct RouteProvenance;
}

namespace kibo::core::wire {

using json::Cursor;
using json::ParseError;
using json::record::ReadStatus;

// The text forms of the records: compact, indented (two spaces), and the shared float form.
json::WriteOptions compact_options();
json::WriteOptions pretty_options();

// Opens a cursor for a record text. Record readers find repeated keys themselves (to name the
// field); free JSON values inside records keep the last of a repeated key.
json::ParseOptions record_parse_options();

// The typed reads live in base so that the capsule reader shares them.
using json::record::one_of;
using json::record::read_bool;
using json::record::read_f64;
using json::record::read_list;
using json::record::read_opt_f64;
using json::record::read_opt_i32;
using json::record::read_opt_string;
using json::record::read_opt_u32;
using json::record::read_string;
using json::record::read_string_list;
using json::record::read_u32;
using json::record::read_u64;
using json::record::read_u8;
using json::record::read_value;
using json::record::read_variant;
using json::record::type_error;

// How one record reads: its name (for type and length errors), its keys in text order,
// which of them are required, and whether unknown keys are refused.
struct RecordShape {
  std::string_view name;
  std::span<const std::string_view> keys;
  std::span<const bool> required;
  bool deny_unknown = false;
};

// Reads one record from an object (or from an array of member values in key order): calls
// `field` with the index of each key found; refuses repeated keys, missing required keys (the
// first in key order) and, when the shape says so, unknown keys.
ReadStatus read_record(Cursor& c, const RecordShape& shape,
                       const std::function<ReadStatus(Cursor&, size_t)>& field);

// As read_record, for an optional member: null reads as absent (`present` false).
ReadStatus read_opt_record(Cursor& c, const RecordShape& shape, bool& present,
                           const std::function<ReadStatus(Cursor&, size_t)>& field);

// An optional member: null reads as absent, anything else as a value read by `reader`
// (called as reader(cursor, T&)).
template <typename T, typename F>
ReadStatus read_optional(Cursor& c, std::optional<T>& out, F reader) {
  if (c.at_null()) {
    out.reset();
    return c.read_null();
  }
  T value;
  auto st = reader(c, value);
  if (!st) return st;
  out = std::move(value);
  return {};
}

// The routing provenance the mission and the result both carry.
ReadStatus read_route_provenance(Cursor& c, RouteProvenance& r);

// Runs a whole-text reader: the record, then nothing but white space.
Result<void, std::string> read_text(std::string_view text,
                                    const std::function<ReadStatus(Cursor&)>& reader);

// Value helpers for the writers.
json::Value opt_string(const std::optional<std::string>& s);
json::Value string_list(const std::vector<std::string>& items);
// A free JSON value as the writers put it: object keys in ascending byte order at every depth,
// a NaN or infinite number as null.
json::Value sorted_copy(const json::Value& v);

}  // namespace kibo::core::wire
