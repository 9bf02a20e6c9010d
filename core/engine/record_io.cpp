/*
 * Builds JSON lists, sorts keys, writes compact text and sets the parse options that the header's
 * two reader templates share.
 */
#include "core/engine/record_io.h"

namespace kibo::core::record_io {

json::Value string_list(const std::vector<std::string>& items) {
  json::Array a;
  a.reserve(items.size());
  for (const auto& s : items) a.emplace_back(s);
  return json::Value(std::move(a));
}

json::Value sorted(json::Value v) {
  if (v.is_object()) {
    v.as_object().sort_keys_recursive();
  } else if (v.is_array()) {
    // Arrays keep their element order; each element is sorted in turn.
    for (auto& e : v.as_array()) e = sorted(std::move(e));
  }
  return v;
}

std::string text(const json::Value& v) { return json::write(v); }

json::ParseOptions parse_options() {
  json::ParseOptions o;
  o.duplicate_keys = json::DuplicateKeys::LastWins;
  return o;
}

}  // namespace kibo::core::record_io
