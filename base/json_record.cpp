#include "base/json_record.h"

#include <limits>

namespace kibo::json::record {

namespace {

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

// An integer literal within [lo, hi]; `expected` names the type ("u32").
ReadStatus read_integer(Cursor& c, std::string_view expected, int64_t lo, uint64_t hi,
                        json::Value& out) {
  auto t = c.peek_type();
  if (!t) return err(t.error());
  if (*t != json::Type::U64) return err(type_error(c, expected));
  auto n = c.read_number();
  if (!n) return err(n.error());
  const json::Value& v = n->value;
  if (!n->integer_literal || v.type() == json::Type::F64) {
    return err(c.error("invalid type: " + number_text(v) + ", expected " + std::string(expected)));
  }
  bool in_range = false;
  if (auto u = v.get_u64()) {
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
  out = static_cast<int32_t>(*v.get_i64());
  return {};
}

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

}  // namespace kibo::json::record
