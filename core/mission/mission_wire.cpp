/*
 * Supplies the text options and reading helpers shared by several record types, leaving the
 * parsing itself to base/json_record. read_text runs a caller's record reader over a whole text,
 * and read_route_provenance is a reader that can serve inside another record's. For output,
 * sorted_copy reorders a free JSON value before it is written, because the options here leave key
 * sorting off.
 */
#include "core/mission/mission_wire.h"

#include "core/mission/mission.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kibo::core::wire {

json::WriteOptions compact_options() {
  json::WriteOptions o;
  o.pretty = false;
  o.sort_keys = false;
  return o;
}

json::WriteOptions pretty_options() {
  json::WriteOptions o = compact_options();
  o.pretty = true;
  o.indent = 2;
  return o;
}

json::ParseOptions record_parse_options() { return json::record::record_text_options(); }

ReadStatus read_route_provenance(Cursor& c, RouteProvenance& r) {
  static constexpr std::string_view kKeys[] = {"chosen_route", "mechanism",
                                               "runner_health_at_choice"};
  static constexpr bool kRequired[] = {true, true, true};
  const RecordShape shape{"RouteProvenance", kKeys, kRequired};
  // The index is a position in kKeys, so the switch and the key list have to be reordered
  // together; the default branch takes the third key.
  return read_record(c, shape, [&](Cursor& cc, size_t i) -> ReadStatus {
    switch (i) {
      case 0: return read_string(cc, r.chosen_route);
      case 1: return read_string(cc, r.mechanism);
      default: return read_string(cc, r.runner_health_at_choice);
    }
  });
}

Result<void, std::string> read_text(std::string_view text,
                                    const std::function<ReadStatus(Cursor&)>& reader) {
  return json::record::read_whole(json::record::JsonInput(text), reader);
}

json::Value sorted_copy(const json::Value& v) {
  if (v.is_object()) {
    // Sorting pointers leaves the source object untouched and copies each member once, straight
    // into its final place.
    std::vector<const json::Object::Member*> members;
    for (const auto& m : v.as_object()) members.push_back(&m);
    std::sort(members.begin(), members.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    json::Object sorted;
    for (const auto* m : members) sorted.push_back(m->first, sorted_copy(m->second));
    return json::Value(std::move(sorted));
  }
  if (v.is_array()) {
    json::Array a;
    a.reserve(v.as_array().size());
    for (const auto& e : v.as_array()) a.push_back(sorted_copy(e));
    return json::Value(std::move(a));
  }
  // The writers spell a NaN or an infinity as null; the value says the same, so that it can
  // be canonicalised and signed.
  if (v.type() == json::Type::F64 && !std::isfinite(*v.get_f64())) return json::Value(nullptr);
  return v;
}

}  // namespace kibo::core::wire
