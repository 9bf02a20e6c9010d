// The one strict record reader over json::Cursor: a record's members by name (repeated,
// missing and, when asked, unknown keys refused), and the typed reads of member values, each of
// which consumes a value that does not fit and reports it in the usual wording ("invalid type:
// string \"x\", expected u32"). Shared by every record reader that reads JSON text. A
// namespace of its own keeps these out of argument-dependent lookup on Cursor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace kibo::json::record {

using ReadStatus = Result<void, ParseError>;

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
ReadStatus read_value(Cursor& c, Value& out);

// An object of texts read into `out` (expected "a map"). A repeated name keeps its last value,
// or with refuse_repeated is refused as "duplicate field `<name>`".
ReadStatus read_string_map(Cursor& c, std::map<std::string, std::string>& out,
                           bool refuse_repeated = false);

// A list of records: each element read by `element`.
ReadStatus read_list(Cursor& c, const std::function<ReadStatus(Cursor&)>& element);

// An enumeration given as one of `names` (exact, case-sensitive); index into names.
ReadStatus read_variant(Cursor& c, std::span<const std::string_view> names, size_t& index);
// An enumeration whose variants carry nothing, given as "Name" or as an object whose only key
// names it and holds null ({"Name": null}); index into names.
ReadStatus read_unit_variant(Cursor& c, std::span<const std::string_view> names, size_t& index);
// An enumeration whose variants each carry a value: an object whose only key names the
// variant, its value read by `payload` (called with the variant's index). A bare name is
// refused, since it carries nothing.
ReadStatus read_newtype_variant(Cursor& c, std::span<const std::string_view> names,
                                const std::function<ReadStatus(Cursor&, size_t)>& payload);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string one_of(std::span<const std::string_view> names);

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

// How one record reads: its name (for type and length errors), its keys in text order, which
// of them are required (an empty span: all of them), whether unknown keys are refused, and
// whether only the object form is accepted.
struct RecordShape {
  std::string_view name;
  std::span<const std::string_view> keys;
  std::span<const bool> required;
  bool deny_unknown = false;
  bool object_only = false;
  // Which keys an array must reach (an empty span: those of `required`): a record may take
  // an optional field as absent from an object but still want its element in an array.
  std::span<const bool> required_in_array = {};
  // An array longer than the keys is refused as "trailing characters", or when this is set as
  // "invalid length <N>, expected fewer elements in array" (N counting every element).
  bool count_long_arrays = false;
};

// Reads one record from an object (or, unless object_only, from an array of member values in
// key order): calls `field` with the index of each key found; refuses repeated keys, missing
// required keys (the first in key order) and, when the shape says so, unknown keys.
ReadStatus read_record(Cursor& c, const RecordShape& shape,
                       const std::function<ReadStatus(Cursor&, size_t)>& field);

// As read_record, for an optional member: null reads as absent (`present` false).
ReadStatus read_opt_record(Cursor& c, const RecordShape& shape, bool& present,
                           const std::function<ReadStatus(Cursor&, size_t)>& field);

}  // namespace kibo::json::record
