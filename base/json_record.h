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
#include <utility>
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
ReadStatus read_i64(Cursor& c, int64_t& out);
ReadStatus read_opt_i32(Cursor& c, std::optional<int32_t>& out);
// Any JSON number. With null_is_nan, a null (how the writers spell a non-finite float)
// reads back as NaN.
ReadStatus read_f64(Cursor& c, double& out, bool null_is_nan = false);
ReadStatus read_opt_f64(Cursor& c, std::optional<double>& out);
ReadStatus read_string_list(Cursor& c, std::vector<std::string>& out);
// A text of URL-safe base64 without padding (how the records write bytes), decoded; text that
// does not decode is refused with the decoder's reason.
ReadStatus read_base64url(Cursor& c, std::vector<uint8_t>& out);
// Any JSON value (depth still bounded by the cursor).
ReadStatus read_value(Cursor& c, Value& out);

// An object of texts read into `out` (expected "a map"). A repeated name keeps its last value,
// or with refuse_repeated is refused as "duplicate field `<name>`".
ReadStatus read_string_map(Cursor& c, std::map<std::string, std::string>& out,
                           bool refuse_repeated = false);

// A list of records: each element read by `element`.
ReadStatus read_list(Cursor& c, const std::function<ReadStatus(Cursor&)>& element);
// A list of records into `out`, each element read by `reader` (called as reader(cursor, T&)).
template <typename T, typename F>
ReadStatus read_list_into(Cursor& c, std::vector<T>& out, F reader) {
  out.clear();
  return read_list(c, [&](Cursor& cc) -> ReadStatus {
    T item{};
    auto st = reader(cc, item);
    if (!st) return st;
    out.push_back(std::move(item));
    return {};
  });
}

// An enumeration given as one of `names` (exact, case-sensitive); index into names.
ReadStatus read_variant(Cursor& c, std::span<const std::string_view> names, size_t& index);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string one_of(std::span<const std::string_view> names);
// An enumeration of unit variants, given as a name or as an object whose one key is the name
// and whose value is null. With `other` set, a name outside `names` reads as that index
// instead of being refused ("unknown variant"). Other kinds are refused as "invalid type: X,
// expected string or map", an object with no key or several keys as "invalid value: map,
// expected map with a single key", a value other than null under the key as "expected unit".
ReadStatus read_unit_variant(Cursor& c, std::span<const std::string_view> names, size_t& index,
                             std::optional<size_t> other = std::nullopt);
// An enumeration of unit variants read into its enum type, whose values follow `names`.
template <typename E>
ReadStatus read_unit_enum(Cursor& c, std::span<const std::string_view> names, E& out) {
  size_t index = 0;
  auto st = read_unit_variant(c, names, index);
  if (st) out = static_cast<E>(index);
  return st;
}
// An enumeration whose variants each carry a value: an object whose only key names the
// variant, its value read by `payload` (called with the variant's index). A bare name is
// refused as "invalid type: unit variant, expected newtype variant"; other kinds and objects
// without exactly one key as for unit variants.
ReadStatus read_newtype_variant(Cursor& c, std::span<const std::string_view> names,
                                const std::function<ReadStatus(Cursor&, size_t)>& payload);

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
};

// Reads one record from an object (or, unless object_only, from an array of member values in
// key order): calls `field` with the index of each key found; refuses repeated keys, missing
// required keys (the first in key order) and, when the shape says so, unknown keys. Members
// that do not occur keep what `out` held, so a record read into a default-made value gets its
// defaults, in the array form too (missing trailing elements). An array too short for a
// required member is "invalid length N, expected struct X with K elements"; one longer than
// the record is "invalid length N, expected fewer elements in array".
ReadStatus read_record(Cursor& c, const RecordShape& shape,
                       const std::function<ReadStatus(Cursor&, size_t)>& field);

// As read_record, for an optional member: null reads as absent (`present` false).
ReadStatus read_opt_record(Cursor& c, const RecordShape& shape, bool& present,
                           const std::function<ReadStatus(Cursor&, size_t)>& field);

// ---------------------------------------------------------------- whole records

// What a record reader reads: a JSON value already parsed, or a JSON text.
class JsonInput {
 public:
  JsonInput(const Value& value) : value_(&value) {}
  JsonInput(std::string_view text) : text_(text) {}
  JsonInput(const std::string& text) : text_(text) {}
  JsonInput(const char* text) : text_(text) {}
  // Null for a text.
  const Value* value() const { return value_; }
  std::string_view text() const { return text_; }

 private:
  const Value* value_ = nullptr;
  std::string_view text_;
};

// The cursor options of record texts: a record reader refuses a repeated field itself (to
// name it), and a repeated key it does not name is skipped like any other unknown key.
ParseOptions record_text_options();

// Reads one whole record with `reader`. From a text: the record, then only white space; an
// error reads as ParseError::to_string() gives it (" at line L column C"). From a value: the
// same reader over the value's compact text, an error as the bare message.
Result<void, std::string> read_whole(const JsonInput& input,
                                     const std::function<ReadStatus(Cursor&)>& reader);

// As read_whole, into a default-made T: `reader` is called as reader(cursor, T&).
template <typename T, typename F>
Result<T, std::string> read_whole_as(const JsonInput& input, F reader) {
  T out{};
  auto r = read_whole(input, [&](Cursor& c) { return reader(c, out); });
  if (!r) return err(std::move(r).error());
  return out;
}

// As read_whole_as for a value the caller gives up, where null means no record; the value
// is released on return.
template <typename T, typename F>
Result<std::optional<T>, std::string> read_owned_as(Value value, F reader) {
  if (value.is_null()) return std::optional<T>{};
  auto r = read_whole_as<T>(JsonInput(value), reader);
  if (!r) return err(std::move(r).error());
  return std::optional<T>(std::move(*r));
}

// How a record writer orders the keys of the objects it builds: sorted by bytes (the JSON
// values of the system) or in the record's declared order (texts written straight out).
enum class KeyOrder : uint8_t { Sorted, Declared };

// Sorts the object's keys (at every depth) when `order` is Sorted; the writers build their
// objects in declared order and finish with this.
Value ordered(Value value, KeyOrder order);

}  // namespace kibo::json::record
