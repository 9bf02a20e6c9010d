// The one record writer, beside json_record.h's reader: the typed member values every record
// writer shares (an optional text or number as null when absent, a list of texts, bytes as
// unpadded URL-safe base64) and ObjectWriter, which builds one object whose members stand in
// the order they are written. json::write of what it builds (compact) is the record's text:
// a record that is signed or compared byte for byte keeps its bytes while its writer writes
// the same members in the same order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/json.h"

namespace kibo::json::record {

// A number a record writes: any arithmetic type but bool (a flag is not a number).
template <typename N>
concept RecordNumber = std::is_arithmetic_v<N> && !std::is_same_v<N, bool>;

// ---------------------------------------------------------------- member values

// The text, or null when absent.
Value text_or_null(const std::optional<std::string>& text);

// The number as json::Value holds it (an integer stays an integer, a float a float), or null
// when absent.
template <RecordNumber N>
Value number_or_null(const std::optional<N>& number) {
  return number ? Value(*number) : Value();
}

// The texts as an array of strings, in their order.
Value text_list(std::span<const std::string> texts);

// The bytes as unpadded URL-safe base64 text.
Value base64url(std::span<const uint8_t> bytes);

// ---------------------------------------------------------------- objects

// Builds one object member by member. Each call appends: the caller writes each key once,
// and the members keep the order of the calls. Where a record leaves out an absent member
// rather than writing null, the `_if_present` forms say so by name.
class ObjectWriter {
 public:
  ObjectWriter() = default;

  ObjectWriter& text(std::string_view key, std::string_view value);
  // null when absent
  ObjectWriter& text_or_null(std::string_view key, const std::optional<std::string>& value);
  // no member when absent
  ObjectWriter& text_if_present(std::string_view key, const std::optional<std::string>& value);

  template <RecordNumber N>
  ObjectWriter& number(std::string_view key, N value) {
    return this->value(key, Value(value));
  }
  // null when absent
  template <RecordNumber N>
  ObjectWriter& number_or_null(std::string_view key, const std::optional<N>& value) {
    return this->value(key, record::number_or_null(value));
  }
  // no member when absent
  template <RecordNumber N>
  ObjectWriter& number_if_present(std::string_view key, const std::optional<N>& value) {
    if (value) number(key, *value);
    return *this;
  }

  ObjectWriter& boolean(std::string_view key, bool value);
  ObjectWriter& text_list(std::string_view key, std::span<const std::string> texts);
  ObjectWriter& base64url(std::string_view key, std::span<const uint8_t> bytes);
  // Any value as it is (a nested record, an array the caller built).
  ObjectWriter& value(std::string_view key, Value value);

  // The object built, given up: the writer is empty after either.
  Object finish() { return std::exchange(object_, Object()); }
  // Its compact text.
  std::string write();

 private:
  Object object_;
};

}  // namespace kibo::json::record
