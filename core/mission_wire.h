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
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace kibo::core::wire {

using json::Cursor;
using json::ParseError;
using ReadStatus = Result<void, ParseError>;

// The text forms of the records: compact, indented (two spaces), and the shared float form.
json::WriteOptions compact_options();
json::WriteOptions pretty_options();

// Opens a cursor for a record text. Record readers find repeated keys themselves (to name the
// field); free JSON values inside records keep the last of a repeated key.
json::ParseOptions record_parse_options();

// "invalid type: <what was found>, expected <expected>", after consuming the offending value.
ParseError type_error(Cursor& c, std::string_view expected);

ReadStatus read_string(Cursor& c, std::string& out);
// null reads as absent.
ReadStatus read_opt_string(Cursor& c, std::optional<std::string>& out);
ReadStatus read_bool(Cursor& c, bool& out);
ReadStatus read_u8(Cursor& c, uint8_t& out);
ReadStatus read_u32(Cursor& c, uint32_t& out);
ReadStatus read_opt_u32(Cursor& c, std::optional<uint32_t>& out);
ReadStatus read_u64(Cursor& c, uint64_t& out);
ReadStatus read_opt_i32(Cursor& c, std::optional<int32_t>& out);
// Any JSON number. With null_is_nan, a null (how the writers spell a non-finite float)
// reads back as NaN.
ReadStatus read_f64(Cursor& c, double& out, bool null_is_nan = false);
ReadStatus read_opt_f64(Cursor& c, std::optional<double>& out);
ReadStatus read_string_list(Cursor& c, std::vector<std::string>& out);
// Any JSON value (depth still bounded by the cursor).
ReadStatus read_value(Cursor& c, json::Value& out);

// A list of records: each element read by `element`.
ReadStatus read_list(Cursor& c, const std::function<ReadStatus(Cursor&)>& element);

// An enumeration given as one of `names` (exact, case-sensitive); index into names.
ReadStatus read_variant(Cursor& c, std::span<const std::string_view> names, size_t& index);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string one_of(std::span<const std::string_view> names);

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

// Runs a whole-text reader: the record, then nothing but white space.
Result<void, std::string> read_text(std::string_view text,
                                    const std::function<ReadStatus(Cursor&)>& reader);

// Value helpers for the writers.
json::Value opt_string(const std::optional<std::string>& s);
json::Value string_list(const std::vector<std::string>& items);
// A free JSON value with object keys in ascending byte order at every depth.
json::Value sorted_copy(const json::Value& v);

}  // namespace kibo::core::wire
