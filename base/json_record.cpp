/*
 * Reads typed values and whole records straight from JSON text with a pull cursor, without
 * building a tree first. read_whole sets up the cursor, runs the caller's reader and checks that
 * nothing follows; record readers then hand each field back to a callback, which usually calls one
 * of the scalar, list or variant readers here. Each of these peeks at the kind, refuses a mismatch
 * through type_error and otherwise consumes exactly one value. The first error is returned up
 * through all callers, and the cursor isn't used for further reading after it.
 */
#include "base/json_record.h"

#include <limits>

#include "base/base64.h"

namespace kibo::json::record {

namespace {

// An integer literal within [lo, hi]; `expected` names the type ("u32").
ReadStatus read_integer(Cursor& c, std::string_view expected, int64_t lo, uint64_t hi,
                        json::Value& out) {
  auto t = c.peek_type();
  if (!t) return err(t.error());
  // peek_type answers U64 for any number, so this only separates numbers from other kinds; sign,
  // fraction and size are judged after reading.
  if (*t != json::Type::U64) return err(type_error(c, expected));
  auto n = c.read_number();
  if (!n) return err(n.error());
  const json::Value& v = n->value;
  // Two cases are type errors here: 5.0 or 5e0, not written as integers, and an integer literal
  // beyond 64 bits, which is held as F64. An integer that is merely outside the range, such as 300
  // for u8, is an invalid value instead.
  if (!n->integer_literal || v.type() == json::Type::F64) {
    return err(c.error(json::invalid_type(v, expected)));
  }
  bool in_range = false;
  if (auto u = v.get_u64()) {
    // A negative lo must not reach the cast, where it would become a huge unsigned bound; any
    // unsigned value is above it anyway. Negative numbers have no get_u64 view and take the other
    // branch, where only lo matters because hi can't be negative.
    in_range = *u <= hi && (lo <= 0 || *u >= static_cast<uint64_t>(lo));
  } else if (auto i = v.get_i64()) {
    in_range = *i >= lo;
  }
  if (!in_range) return err(c.error(json::invalid_value(v, expected)));
  out = v;
  return {};
}

// An empty list makes every field required; otherwise it is indexed like keys and needs an entry
// for each of them.
bool is_required(const RecordShape& shape, size_t k) {
  return shape.required.empty() || shape.required[k];
}

// The array form has its own list because a field can be left out there only from the end. Without
// one, the object form's rule applies.
bool is_required_in_array(const RecordShape& shape, size_t k) {
  if (shape.required_in_array.empty()) return is_required(shape, k);
  return shape.required_in_array[k];
}

// The members of an object (anything else is a type error naming `expected`): `member` gets
// each key with the cursor before its value, which it must read or skip.
ReadStatus read_members(Cursor& c, std::string_view expected,
                        const std::function<ReadStatus(const std::string&)>& member) {
  auto t = c.peek_type();
  if (!t) return err(t.error());
  if (*t != json::Type::Object) return err(type_error(c, expected));
  auto b = c.begin_object();
  if (!b) return b;
  std::string key;
  for (;;) {
    auto more = c.next_key(key);
    if (!more) return err(more.error());
    // next_key has consumed the closing brace when it answers false, so success leaves the cursor
    // just past the object.
    if (!*more) return {};
    if (auto r = member(key); !r) return r;
  }
}

}  // namespace

// Consumes the offending value before building the error, so the reported place is after it. If
// the value is itself malformed, its syntax error is returned in place of the type error.
ParseError type_error(Cursor& c, std::string_view expected) {
  auto t = c.peek_type();
  if (!t) return t.error();
  json::Value seen;
  if (*t == json::Type::Array || *t == json::Type::Object) {
    // Only the kind is named; the contents are checked, not kept.
    auto r = c.skip_value();
    if (!r) return r.error();
    // An empty container is enough, as the message names it only as "sequence" or "map".
    seen = *t == json::Type::Array ? json::Value(json::Array{}) : json::Value(json::Object{});
  } else {
    auto r = c.read_value();
    if (!r) return r.error();
    seen = std::move(*r);
  }
  return c.error(json::invalid_type(seen, expected));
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
  return read_optional(c, out, read_string);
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
  // The lower bound of 0 has ruled out negatives, so get_u64 has a value, and 255 as the upper
  // bound makes the cast lossless.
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
  return read_optional(c, out, read_u32);
}

ReadStatus read_u64(Cursor& c, uint64_t& out) {
  json::Value v;
  auto r = read_integer(c, "u64", 0, std::numeric_limits<uint64_t>::max(), v);
  if (!r) return r;
  out = *v.get_u64();
  return {};
}

ReadStatus read_i64(Cursor& c, int64_t& out) {
  json::Value v;
  auto r = read_integer(c, "i64", std::numeric_limits<int64_t>::min(),
                        static_cast<uint64_t>(std::numeric_limits<int64_t>::max()), v);
  if (!r) return r;
  // The upper bound passed above is the largest int64_t, so a number held as U64 also has an
  // int64_t view.
  out = *v.get_i64();
  return {};
}

ReadStatus read_opt_i32(Cursor& c, std::optional<int32_t>& out) {
  // at_null only looks; read_null must still consume the literal, or the enclosing object or array
  // would find it unread.
  if (c.at_null()) {
    out.reset();
    return c.read_null();
  }
  json::Value v;
  auto r = read_integer(c, "i32", std::numeric_limits<int32_t>::min(),
                        static_cast<uint64_t>(std::numeric_limits<int32_t>::max()), v);
  if (!r) return r;
  out = static_cast<int32_t>(*v.get_i64());
  return {};
}

ReadStatus read_f64(Cursor& c, double& out, bool null_is_nan) {
  // write_double writes non-finite numbers as null, and this reads them back. An infinity written
  // that way returns as NaN. Without the option a null is a type error.
  if (null_is_nan && c.at_null()) {
    out = std::numeric_limits<double>::quiet_NaN();
    return c.read_null();
  }
  auto t = c.peek_type();
  if (!t) return err(t.error());
  if (*t != json::Type::U64) return err(type_error(c, "f64"));
  auto n = c.read_number();
  if (!n) return err(n.error());
  // Integer literals are accepted as well: 3 gives 3.0, and one beyond 64 bits gives its nearest
  // double.
  out = *n->value.get_f64();
  return {};
}

ReadStatus read_opt_f64(Cursor& c, std::optional<double>& out) {
  // The lambda fixes the argument count at two; a default argument isn't part of a function's
  // type, so read_f64 passed directly would demand three.
  return read_optional(c, out, [](Cursor& cc, double& d) { return read_f64(cc, d); });
}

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
    // The callback must consume exactly one element, since has_next_element next expects a comma
    // or the closing bracket.
    auto r = element(c);
    if (!r) return r;
  }
}

ReadStatus read_string_map(Cursor& c, std::map<std::string, std::string>& out,
                           bool refuse_repeated) {
  return read_members(c, "a map", [&](const std::string& key) -> ReadStatus {
    std::string value;
    auto r = read_string(c, value);
    if (!r) return r;
    // second is false when the key was already there. The new value has replaced the old one by
    // then, so a refused repeat still leaves out changed. The map isn't cleared first, so entries
    // the caller put in count as earlier ones.
    const bool added = out.insert_or_assign(key, std::move(value)).second;
    if (!added && refuse_repeated) return err(c.error("duplicate field `" + key + "`"));
    return {};
  });
}

ReadStatus read_base64url(Cursor& c, std::vector<uint8_t>& out) {
  std::string text;
  if (auto st = read_string(c, text); !st) return st;
  auto decoded = base64::decode_url(text);
  // A decoding failure becomes a reading error placed just after the string, and out keeps its
  // former content.
  if (!decoded) return err(c.error(decoded.error()));
  out = std::move(*decoded);
  return {};
}

ReadStatus read_string_list(Cursor& c, std::vector<std::string>& out) {
  // Old content goes first, and elements are added as they are read, so a failure midway leaves
  // the ones before it.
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

// Words the expected names by their count: `a`, then `a` or `b`, then one of `a`, `b`, `c`.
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

// Accepts a variant without data as "name" or as {"name": null}. The name is looked up only after
// the whole value has been consumed, so an unknown one is reported past the closing brace.
ReadStatus read_unit_variant(Cursor& c, std::span<const std::string_view> names, size_t& index,
                             std::optional<size_t> other) {
  auto t = c.peek_type();
  if (!t) return err(t.error());
  if (*t != json::Type::String && *t != json::Type::Object) {
    return err(type_error(c, "string or map"));
  }
  std::string name;
  const bool in_object = *t == json::Type::Object;
  if (in_object) {
    if (auto b = c.begin_object(); !b) return b;
    auto first = c.next_key(name);
    if (!first) return err(first.error());
    if (!*first) return err(c.error(json::invalid_value(json::Value(json::Object{}),
                                                        "map with a single key")));
    if (!c.at_null()) return err(type_error(c, "unit"));
    if (auto n = c.read_null(); !n) return n;
    std::string extra;
    // This call must answer false: that both proves there is a single key and consumes the closing
    // brace.
    auto more = c.next_key(extra);
    if (!more) return err(more.error());
    if (*more) {
      return err(c.error(json::invalid_value(json::Value(json::Object{}),
                                             "map with a single key")));
    }
  } else {
    auto s = c.read_string();
    if (!s) return err(s.error());
    name = std::move(*s);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      index = i;
      return {};
    }
  }
  // An unknown name maps to the caller's fallback index in both forms; the name itself isn't
  // passed on.
  if (other) {
    index = *other;
    return {};
  }
  return err(c.error("unknown variant `" + name + "`, expected " + one_of(names)));
}

ReadStatus read_newtype_variant(Cursor& c, std::span<const std::string_view> names,
                                const std::function<ReadStatus(Cursor&, size_t)>& payload) {
  auto t = c.peek_type();
  if (!t) return err(t.error());
  if (*t == json::Type::String) {
    size_t index = 0;
    // A bare string is refused either way. read_variant first reports a name that isn't in the
    // list; a listed one gets the error that its payload is lacking.
    if (auto r = read_variant(c, names, index); !r) return r;
    return err(c.error("invalid type: unit variant, expected newtype variant"));
  }
  if (*t != json::Type::Object) return err(type_error(c, "string or map"));
  if (auto b = c.begin_object(); !b) return b;
  const std::string single =
      json::invalid_value(json::Value(json::Object{}), "map with a single key");
  std::string name;
  auto first = c.next_key(name);
  if (!first) return err(first.error());
  if (!*first) return err(c.error(single));
  // names.size() stands for "not found", as no valid index can equal it.
  size_t index = names.size();
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) index = i;
  }
  // Must come before payload, which is given the index to decide how to read the value.
  if (index == names.size()) {
    return err(c.error("unknown variant `" + name + "`, expected " + one_of(names)));
  }
  // payload has to consume the member's value, or the next_key below would not stand at the comma
  // or brace it expects.
  if (auto r = payload(c, index); !r) return r;
  std::string extra;
  auto more = c.next_key(extra);
  if (!more) return err(more.error());
  if (*more) return err(c.error(single));
  return {};
}

ReadStatus read_record(Cursor& c, const RecordShape& shape,
                       const std::function<ReadStatus(Cursor&, size_t)>& field) {
  auto t = c.peek_type();
  if (!t) return err(t.error());
  std::vector<bool> seen(shape.keys.size(), false);
  // In the array form element i is field i of keys. With object_only set, an array falls through
  // to read_members, which refuses it as a type error.
  if (*t == json::Type::Array && !shape.object_only) {
    auto b = c.begin_array();
    if (!b) return b;
    size_t i = 0;
    for (;;) {
      auto more = c.has_next_element();
      if (!more) return err(more.error());
      if (!*more) break;
      // With 2 keys and 4 elements, i is 2 here: the loop skips the third element at n = 2 and the
      // fourth at n = 3, then reports length 4.
      if (i >= shape.keys.size()) {
        // Counted to the end, so the text names the array's whole length.
        for (size_t n = i;; ++n) {
          auto skipped = c.skip_value();
          if (!skipped) return skipped;
          auto again = c.has_next_element();
          if (!again) return err(again.error());
          if (!*again) {
            return err(c.error("invalid length " + std::to_string(n + 1) +
                               ", expected fewer elements in array"));
          }
        }
      }
      auto r = field(c, i);
      if (!r) return r;
      seen[i++] = true;
    }
    // A short array passes if every field it leaves out is optional in array form: with 3 keys and
    // an optional third, 2 elements are enough, while 1 is refused as "invalid length 1".
    for (size_t k = i; k < shape.keys.size(); ++k) {
      if (is_required_in_array(shape, k)) {
        return err(c.error("invalid length " + std::to_string(i) + ", expected struct " +
                           std::string(shape.name) + " with " +
                           std::to_string(shape.keys.size()) + " elements"));
      }
    }
    return {};
  }
  auto walked = read_members(c, "struct " + std::string(shape.name),
                             [&](const std::string& key) -> ReadStatus {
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
      // The value of an unknown key must still be consumed to reach the next member, and its
      // syntax is checked on the way.
      return c.skip_value();
    }
    // Checked before the value is read, so the field callback runs at most once for each declared
    // key. Repeats of unknown keys never get here.
    if (seen[index]) return err(c.error("duplicate field `" + key + "`"));
    auto r = field(c, index);
    if (!r) return r;
    seen[index] = true;
    return {};
  });
  if (!walked) return walked;
  // Runs only once the whole object is read, since members may come in any order. Of several
  // missing fields, the first in declared order is named.
  for (size_t k = 0; k < shape.keys.size(); ++k) {
    if (is_required(shape, k) && !seen[k]) {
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
  // Set before reading, so present is true even when the record then fails.
  present = true;
  return read_record(c, shape, field);
}

ParseOptions record_text_options() {
  ParseOptions o;
  // Lets the later value win where repeated keys are left to the cursor, as in a member read
  // whole; read_record still refuses a repeated declared field itself.
  o.duplicate_keys = DuplicateKeys::LastWins;
  return o;
}

Result<void, std::string> read_whole(const JsonInput& input,
                                     const std::function<ReadStatus(Cursor&)>& reader) {
  if (const Value* v = input.value()) {
    // One reader for both inputs: the value goes through its own compact text, whose
    // positions mean nothing to the caller and are left out.
    const std::string text = write(*v);
    // The cursor works on a view of text, so text must stay alive until finish has run.
    Cursor c(text, record_text_options());
    auto r = reader(c);
    if (!r) return err(r.error().message);
    auto f = c.finish();
    if (!f) return err(f.error().message);
    return {};
  }
  Cursor c(input.text(), record_text_options());
  auto r = reader(c);
  if (!r) return err(r.error().to_string());
  // The reader stops after its own value, so text such as {} x is only refused here, as trailing
  // characters.
  auto f = c.finish();
  if (!f) return err(f.error().to_string());
  return {};
}

Value ordered(Value value, KeyOrder order) {
  if (order == KeyOrder::Sorted && value.is_object()) value.as_object().sort_keys_recursive();
  if (order == KeyOrder::Sorted && value.is_array()) {
    // A top-level array has no keys of its own, so each element is ordered in turn, and arrays
    // directly inside it by the same recursion: [{"b":1,"a":2}] becomes [{"a":2,"b":1}]. Moving
    // out and back spares a copy of each element.
    for (auto& element : value.as_array()) element = ordered(std::move(element), order);
  }
  return value;
}

}  // namespace kibo::json::record
