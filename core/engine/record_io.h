// Small shared pieces of the engine records' writers and readers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/result.h"

namespace kibo::core::record_io {

json::Value string_list(const std::vector<std::string>& items);
// A copy whose object keys are in ascending byte order at every level.
json::Value sorted(json::Value v);
// Compact text, members as they stand.
std::string text(const json::Value& v);

// Cursor options of record texts: records find repeated keys themselves, to name the field.
json::ParseOptions parse_options();

// A whole text through a cursor reader: the record, then nothing but white space; errors end
// with " at line L column C".
template <typename T, typename F>
Result<T> from_text(std::string_view text, F reader) {
  json::Cursor c(text, parse_options());
  T value{};
  auto r = reader(c, value);
  if (!r) return err(r.error().to_string());
  auto f = c.finish();
  if (!f) return err(f.error().to_string());
  return value;
}

// A parsed value through the same reader (its compact text is read); errors carry no position.
template <typename T, typename F>
Result<T> from_value(const json::Value& v, F reader) {
  const std::string written = text(v);
  json::Cursor c(written, parse_options());
  T value{};
  auto r = reader(c, value);
  if (!r) return err(std::move(r).error().message);
  return value;
}

}  // namespace kibo::core::record_io
