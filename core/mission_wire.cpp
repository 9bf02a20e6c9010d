/*
 * Reads typed records from a JSON cursor and prepares values for writing. read_text opens the
 * cursor and runs a record reader, which hands read_record a shape and a callback; the callback
 * picks a typed read by field index. The cursor is the shared state, so each read must consume
 * exactly its own value before the next begins. Failures pass up as ParseError and become plain
 * text in read_text.
 */
#include "core/mission_wire.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kibo::core::wire {

json::WriteOptions compact_options() {
  json::WriteOptions o;
  o.pretty = false;
  o.sort_keys = false;
  o.floats = json::FloatStyle::Envelope;
  return o;
}

json::WriteOptions pretty_options() {
  // Starting from the compact options keeps member order and float spelling the same in both
  // forms.
  json::WriteOptions o = compact_options();
  o.pretty = true;
  o.indent = 2;
  return o;
}

json::ParseOptions record_parse_options() {
  json::ParseOptions o;
  // Applies to free values taken by read_value; read_record itself refuses a repeat of a key it
  // knows.
  o.duplicate_keys = json::DuplicateKeys::LastWins;
  return o;
}

namespace {

// Words a number for an error message: 7 gives "integer `7`", 1.5 gives "floating point `1.5`".
// The value must be a number, since the default branch dereferences get_f64 unchecked.
std::string number_text(const json::Value& v) {
  std::string out;
  switch (v.type()) {
    case json::Type::U64:
      return "integer `" + std::to_string(*v.get_u64()) + "`";
    case json::Type::I64:
      return "integer `" + std::to_string(*v.get_i64()) + "`";
    default:
      json::write_double(out, *v.get_f64(), json::FloatStyle::Shortest);
      return "floating point `" + out + "`";
  }
}

template <typename T>
Result<T, ParseError> fail(ParseError e) {
  return err(std::move(e));
}

// An integer literal within [lo, hi]; `expected` names the type ("u32").
ReadStatus read_integer(Cursor& c, std::string_view expected, int64_t lo, uint64_t hi,
                        json::Value& out) {
  auto t = c.peek_type();
  if (!t) return err(t.error());
  // peek_type answers U64 for a number of whatever sort, so this turns away only non-numbers; sign
  // and fraction are judged after the read.
  if (*t != json::Type::U64) return err(type_error(c, expected));
  auto n = c.read_number();
  if (!n) return err(n.error());
  const json::Value& v = n->value;
  // A literal such as 1.0 is refused although its value is whole.
  if (!n->integer_literal || v.type() == json::Type::F64) {
    return err(c.error("invalid type: " + number_text(v) + ", expected " + std::string(expected)));
  }
  bool in_range = false;
  if (auto u = v.get_u64()) {
    // The lo <= 0 test comes first because casting a negative lo to unsigned would give a huge
    // bound and refuse ordinary values. For u8, 255 passes and 256 exceeds hi, while -1 falls to
    // the signed branch and fails against lo = 0.
    in_range = *u <= hi && (lo <= 0 || *u >= static_cast<uint64_t>(lo));
  } else if (auto i = v.get_i64()) {
    in_range = *i >= lo;
  }
  if (!in_range) {
    return err(c.error("invalid value: " + number_text(v) + ", expected " + std::string(expected)));
  }
  out = v;
  return {};
}

}  // namespace

// Consumes the offending value in order to describe it, so the caller must give up rather than try
// another read. If that value is itself malformed, its parse error is returned instead. Reading
// `true` as u32 gives "invalid type: boolean `true`, expected u32".
ParseError type_error(Cursor& c, std::string_view expected) {
  std::string found;
  auto t = c.peek_type();
  if (!t) return t.error();
  switch (*t) {
    case json::Type::Null: {
      auto r = c.read_null();
      if (!r) return r.error();
      found = "null";
      break;
    }
    case json::Type::Bool: {
      auto r = c.read_bool();
      if (!r) return r.error();
      found = *r ? "boolean `true`" : "boolean `false`";
      break;
    }
    case json::Type::String: {
      auto r = c.read_string();
      if (!r) return r.error();
      found = "string ";
      json::write_string(found, *r);
      break;
    }
    case json::Type::Array:
    case json::Type::Object: {
      auto r = c.skip_value();
      if (!r) return r.error();
      found = *t == json::Type::Array ? "sequence" : "map";
      break;
    }
    default: {
      auto r = c.read_number();
      if (!r) return r.error();
      found = number_text(r->value);
      break;
    }
  }
  return c.error("invalid type: " + found + ", expected " + std::string(expected));
}

ReadStatus read_string(Cursor& c, std::string& out) {
  auto t = c.peek_type();
  if (!t) return err(t.error());
  if (*t != json::Type::String) return err(type_error(c, "a string"));
  auto s = c.read_string();
  if (!s) return err(s.error());
  out = std::move(*s);
  return {};
}

ReadStatus read_opt_string(Cursor& c, std::optional<std::string>& out) {
  if (c.at_null()) {
    out.reset();
    return c.read_null();
  }
  // Reading into a local first means a failed read leaves the earlier value of out in place.
  std::string s;
  auto r = read_string(c, s);
  if (!r) return r;
  out = std::move(s);
  return {};
}

ReadStatus read_bool(Cursor& c, bool& out) {
  auto t = c.peek_type();
  if (!t) return err(t.error());
  if (*t != json::Type::Bool) return err(type_error(c, "a boolean"));
  auto b = c.read_bool();
  if (!b) return err(b.error());
  out = *b;
  return {};
}

ReadStatus read_u8(Cursor& c, uint8_t& out) {
  json::Value v;
  auto r = read_integer(c, "u8", 0, 255, v);
  if (!r) return r;
  out = static_cast<uint8_t>(*v.get_u64());
  return {};
}

ReadStatus read_u32(Cursor& c, uint32_t& out) {
  json::Value v;
  auto r = read_integer(c, "u32", 0, std::numeric_limits<uint32_t>::max(), v);
  if (!r) return r;
  out = static_cast<uint32_t>(*v.get_u64());
  return {};
}

ReadStatus read_opt_u32(Cursor& c, std::optional<uint32_t>& out) {
  if (c.at_null()) {
    out.reset();
    return c.read_null();
  }
  uint32_t v = 0;
  auto r = read_u32(c, v);
  if (!r) return r;
  out = v;
  return {};
}

ReadStatus read_u64(Cursor& c, uint64_t& out) {
  json::Value v;
  auto r = read_integer(c, "u64", 0, std::numeric_limits<uint64_t>::max(), v);
  if (!r) return r;
  out = *v.get_u64();
  return {};
}

ReadStatus read_opt_i32(Cursor& c, std::optional<int32_t>& out) {
  if (c.at_null()) {
    out.reset();
    return c.read_null();
  }
  json::Value v;
  auto r = read_integer(c, "i32", std::numeric_limits<int32_t>::min(),
                        static_cast<uint64_t>(std::numeric_limits<int32_t>::max()), v);
  if (!r) return r;
  // The cast loses nothing, as read_integer has held the value between -2147483648 and 2147483647.
  out = static_cast<int32_t>(*v.get_i64());
  return {};
}

// With null_is_nan set, null is read as a quiet NaN; without it, null is a type error like any
// other non-number.
ReadStatus read_f64(Cursor& c, double& out, bool null_is_nan) {
  if (null_is_nan && c.at_null()) {
    out = std::numeric_limits<double>::quiet_NaN();
    return c.read_null();
  }
  auto t = c.peek_type();
  if (!t) return err(t.error());
  if (*t != json::Type::U64) return err(type_error(c, "f64"));
  auto n = c.read_number();
  if (!n) return err(n.error());
  out = *n->value.get_f64();
  return {};
}

ReadStatus read_opt_f64(Cursor& c, std::optional<double>& out) {
  if (c.at_null()) {
    out.reset();
    return c.read_null();
  }
  double d = 0;
  auto r = read_f64(c, d);
  if (!r) return r;
  out = d;
  return {};
}

// The element callback must consume one whole value per call, or has_next_element would resume in
// the wrong place. The first failure ends the read, and elements the callback already stored stay
// stored.
ReadStatus read_list(Cursor& c, const std::function<ReadStatus(Cursor&)>& element) {
  auto t = c.peek_type();
  if (!t) return err(t.error());
  if (*t != json::Type::Array) return err(type_error(c, "a sequence"));
  auto b = c.begin_array();
  if (!b) return b;
  for (;;) {
    auto more = c.has_next_element();
    if (!more) return err(more.error());
    if (!*more) return {};
    auto r = element(c);
    if (!r) return r;
  }
}

ReadStatus read_string_list(Cursor& c, std::vector<std::string>& out) {
  out.clear();
  return read_list(c, [&](Cursor& cc) -> ReadStatus {
    std::string s;
    auto r = read_string(cc, s);
    if (!r) return r;
    out.push_back(std::move(s));
    return {};
  });
}

ReadStatus read_value(Cursor& c, json::Value& out) {
  auto v = c.read_value();
  if (!v) return err(v.error());
  out = std::move(*v);
  return {};
}

// The wording depends on the count: "`a`", then "`a` or `b`", then "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) {
    return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  }
  out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "`";
    out += names[i];
    out += "`";
  }
  return out;
}

// The index is a position in names, so callers must keep that list in step with whatever they look
// up by it. The match is exact, and index is left alone on failure.
ReadStatus read_variant(Cursor& c, std::span<const std::string_view> names, size_t& index) {
  auto t = c.peek_type();
  if (!t) return err(t.error());
  if (*t != json::Type::String) return err(type_error(c, "a string"));
  auto s = c.read_string();
  if (!s) return err(s.error());
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == *s) {
      index = i;
      return {};
    }
  }
  return err(c.error("unknown variant `" + *s + "`, expected " + one_of(names)));
}

ReadStatus read_record(Cursor& c, const RecordShape& shape,
                       const std::function<ReadStatus(Cursor&, size_t)>& field) {
  // A record may come as an object or as an array of its fields in shape order. The required flags
  // must run parallel to the keys, as both are indexed alike. A field that is neither required nor
  // present gets no callback, so the caller's initial value stands.
  auto t = c.peek_type();
  if (!t) return err(t.error());
  std::vector<bool> seen(shape.keys.size(), false);
  if (*t == json::Type::Array) {
    auto b = c.begin_array();
    if (!b) return b;
    size_t i = 0;
    for (;;) {
      auto more = c.has_next_element();
      if (!more) return err(more.error());
      if (!*more) break;
      if (i >= shape.keys.size()) return err(c.error("trailing characters"));
      auto r = field(c, i);
      if (!r) return r;
      seen[i++] = true;
    }
    // Only trailing fields can be absent from an array. With three keys and two elements, i is 2
    // and just the third key is checked; if required, the error begins "invalid length 2".
    for (size_t k = i; k < shape.keys.size(); ++k) {
      if (shape.required[k]) {
        return err(c.error("invalid length " + std::to_string(i) + ", expected struct " +
                           std::string(shape.name) + " with " +
                           std::to_string(shape.keys.size()) + " elements"));
      }
    }
    return {};
  }
  if (*t != json::Type::Object) {
    return err(type_error(c, "struct " + std::string(shape.name)));
  }
  auto b = c.begin_object();
  if (!b) return b;
  std::string key;
  for (;;) {
    auto more = c.next_key(key);
    if (!more) return err(more.error());
    if (!*more) break;
    size_t index = shape.keys.size();
    for (size_t k = 0; k < shape.keys.size(); ++k) {
      if (shape.keys[k] == key) {
        index = k;
        break;
      }
    }
    if (index == shape.keys.size()) {
      if (shape.deny_unknown) {
        return err(c.error("unknown field `" + key + "`, expected " + one_of(shape.keys)));
      }
      // The unused value still has to be passed over, or next_key would meet it where a key
      // belongs.
      auto s = c.skip_value();
      if (!s) return s;
      continue;
    }
    // Checked before the callback runs, so a repeat cannot overwrite the first value.
    if (seen[index]) return err(c.error("duplicate field `" + key + "`"));
    auto r = field(c, index);
    if (!r) return r;
    seen[index] = true;
  }
  // Waits for the end of the object because keys may come in any order; the first one missing in
  // shape order is named.
  for (size_t k = 0; k < shape.keys.size(); ++k) {
    if (shape.required[k] && !seen[k]) {
      return err(c.error("missing field `" + std::string(shape.keys[k]) + "`"));
    }
  }
  return {};
}

ReadStatus read_opt_record(Cursor& c, const RecordShape& shape, bool& present,
                           const std::function<ReadStatus(Cursor&, size_t)>& field) {
  if (c.at_null()) {
    present = false;
    return c.read_null();
  }
  // Set before the record is read, so it means "not null", not "read successfully".
  present = true;
  return read_record(c, shape, field);
}

Result<void, std::string> read_text(std::string_view text,
                                    const std::function<ReadStatus(Cursor&)>& reader) {
  Cursor c(text, record_parse_options());
  auto r = reader(c);
  if (!r) return err(r.error().to_string());
  auto f = c.finish();
  if (!f) return err(f.error().to_string());
  return {};
}

json::Value opt_string(const std::optional<std::string>& s) {
  // An absent string becomes null, which keeps it distinct from a present but empty one.
  if (!s) return json::Value(nullptr);
  return json::Value(*s);
}

json::Value string_list(const std::vector<std::string>& items) {
  json::Array a;
  a.reserve(items.size());
  for (const auto& s : items) a.emplace_back(s);
  return json::Value(std::move(a));
}

// Recurses through objects and arrays, but only object members move: {"b":1,"a":{"d":2,"c":3}}
// becomes {"a":{"c":3,"d":2},"b":1}, while array elements keep their order.
json::Value sorted_copy(const json::Value& v) {
  if (v.is_object()) {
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
  return v;
}

}  // namespace kibo::core::wire
