/*
 * Serializes a JSON value into the canonical text of JCS (RFC 8785): no whitespace, members sorted
 * by UTF-16 key order, and one fixed spelling for strings and doubles. A recursive writer
 * dispatches on the value's type and appends to a single output string, with objects and arrays
 * calling back into it for their contents. The first error stops the recursion and is passed up
 * unchanged, at which point the string may hold a partial result. The public entry points deal
 * with that, by trimming the caller's string or dropping a local one.
 */
#include "crypto/jcs.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace kibo::crypto {

std::string JcsError::message() const {
  switch (kind) {
    case Kind::Json: return "JSON string serialization failed: " + detail;
    case Kind::Unrepresentable: return "unrepresentable number is not valid JCS";
    case Kind::NonFinite: return "NaN/Infinity is not a valid JCS number";
    case Kind::Exponent: return "exponent parse failed: " + detail;
  }
  return "unknown JCS error";
}

namespace {

// Length of the UTF-8 sequence at s[i], or 0 when it is not a valid (shortest-form,
// non-surrogate) sequence.
size_t utf8_sequence_length(std::string_view s, size_t i) {
  auto cont = [&](size_t k) {
    // The bounds test makes a sequence cut off by the end of the string count as invalid instead
    // of reading past it.
    return k < s.size() && (static_cast<uint8_t>(s[k]) & 0xc0) == 0x80;
  };
  uint8_t b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) return 1;
  // 0x80 to 0xbf are continuation bytes that cannot start a character; 0xc0 and 0xc1 could only
  // begin overlong forms of ASCII.
  if (b0 < 0xc2) return 0;
  if (b0 < 0xe0) return cont(i + 1) ? 2 : 0;
  if (b0 < 0xf0) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    uint8_t b1 = static_cast<uint8_t>(s[i + 1]);
    if (b0 == 0xe0 && b1 < 0xa0) return 0;   // overlong
    if (b0 == 0xed && b1 >= 0xa0) return 0;  // surrogate
    return 3;
  }
  if (b0 < 0xf5) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    uint8_t b1 = static_cast<uint8_t>(s[i + 1]);
    if (b0 == 0xf0 && b1 < 0x90) return 0;   // overlong
    if (b0 == 0xf4 && b1 >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

Result<void, JcsError> write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Printable ASCII that needs no escape goes out as one run rather than byte by byte.
    size_t run = i;
    while (run < s.size()) {
      const uint8_t b = static_cast<uint8_t>(s[run]);
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      // A run that reaches the end leaves no byte to examine, so the loop must stop before reading
      // s[i].
      if (i == s.size()) break;
    }
    uint8_t c = static_cast<uint8_t>(s[i]);
    if (c >= 0x80) {
      size_t n = utf8_sequence_length(s, i);
      if (n == 0) {
        return err(JcsError{JcsError::Kind::Json,
                            "invalid UTF-8 at byte " + std::to_string(i) + " of a string"});
      }
      // Characters beyond ASCII are copied as they are, since the canonical form does not escape
      // them.
      out.append(s.data() + i, n);
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return {};
}

// The first UTF-16 code unit pair of the code point at s[i] (valid UTF-8 assumed); for a
// character in the Basic Multilingual Plane the second unit is 0.
std::pair<uint16_t, uint16_t> utf16_units_at(std::string_view s, size_t i) {
  uint8_t b0 = static_cast<uint8_t>(s[i]);
  uint32_t cp;
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(s[i + k]) & 0x3f); };
  if (b0 < 0x80) cp = b0;
  else if (b0 < 0xe0) cp = ((b0 & 0x1fu) << 6) | b(1);
  else if (b0 < 0xf0) cp = ((b0 & 0x0fu) << 12) | (b(1) << 6) | b(2);
  else cp = ((b0 & 0x07u) << 18) | (b(1) << 12) | (b(2) << 6) | b(3);
  if (cp < 0x10000) return {static_cast<uint16_t>(cp), 0};
  // U+1F600 leaves 0xf600 here; its top bits 0x3d give 0xd83d and its low ten bits 0x200 give
  // 0xde00.
  cp -= 0x10000;
  return {static_cast<uint16_t>(0xd800 + (cp >> 10)), static_cast<uint16_t>(0xdc00 + (cp & 0x3ff))};
}

// Key order by UTF-16 code units. UTF-8 byte order is code point order, which agrees with
// UTF-16 order everywhere except between supplementary characters and U+E000..U+FFFF, so only
// the first differing character needs decoding.
bool utf16_less(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  // One key is a prefix of the other, or they are equal: "a" sorts before "ab", and equal keys are
  // not less.
  if (i == n) return a.size() < b.size();
  // Back up to the start of the character that holds the first difference.
  while (i > 0 && (static_cast<uint8_t>(a[i]) & 0xc0) == 0x80) --i;
  // Equal bytes so far mean both keys start a character at i. U+1F600 compares as 0xd83d and so
  // sorts before U+E000, although its UTF-8 bytes are larger.
  return utf16_units_at(a, i) < utf16_units_at(b, i);
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

Result<void, JcsError> write_value(std::string& out, const json::Value& v);

// Collects pointers to the members, sorts those, then writes in sorted order; the object itself is
// neither copied nor reordered.
Result<void, JcsError> write_object(std::string& out, const json::Object& object) {
  // Most objects are small: their member list stays on the stack and is sorted by insertion
  // (stable, as the general path), sparing the allocations of a vector and of stable_sort.
  constexpr size_t kSmallObject = 16;
  const json::Object::Member* small[kSmallObject];
  std::vector<const json::Object::Member*> large;
  std::span<const json::Object::Member*> members(small, object.size());
  if (object.size() > kSmallObject) {
    large.resize(object.size());
    members = large;
  }
  size_t count = 0;
  for (const auto& m : object) {
    // Sorting decodes keys, so they must be valid UTF-8 before they are compared.
    if (!valid_utf8(m.first)) {
      return err(JcsError{JcsError::Kind::Json, "invalid UTF-8 in an object key"});
    }
    members[count++] = &m;
  }
  const auto less = [](const auto* x, const auto* y) { return utf16_less(x->first, y->first); };
  if (members.size() <= kSmallObject) {
    for (size_t i = 1; i < members.size(); ++i) {
      const json::Object::Member* x = members[i];
      size_t j = i;
      // Shifts larger keys right until x fits. The strict comparison stops at an equal key, which
      // keeps the sort stable.
      for (; j > 0 && less(x, members[j - 1]); --j) members[j] = members[j - 1];
      members[j] = x;
    }
  } else {
    std::stable_sort(members.begin(), members.end(), less);
  }
  out.push_back('{');
  bool first = true;
  for (const auto* m : members) {
    if (!first) out.push_back(',');
    first = false;
    auto key = write_string(out, m->first);
    if (!key) return key;
    out.push_back(':');
    auto value = write_value(out, m->second);
    if (!value) return value;
  }
  out.push_back('}');
  return {};
}

Result<void, JcsError> append_double(std::string& out, double d) {
  if (std::isnan(d) || std::isinf(d)) return err(JcsError{JcsError::Kind::NonFinite, ""});
  // Also catches negative zero, which is written without its sign.
  if (d == 0) {
    out.push_back('0');
    return {};
  }
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double. The
  // sign is left out here and added again before the digits.
  auto res = std::to_chars(buf, buf + sizeof(buf), std::fabs(d), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  std::string_view exp_text = sci.substr(e_pos + 1);
  // from_chars accepts a minus sign but not a plus.
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  int64_t exponent = 0;
  auto parsed = std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  if (parsed.ec != std::errc() || parsed.ptr != exp_text.data() + exp_text.size()) {
    return err(JcsError{JcsError::Kind::Exponent,
                        "invalid digit found in string \"" + std::string(exp_text) + "\""});
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // k counts the significant digits and n is the position of the decimal point relative to their
  // start. 123.45 arrives as 1.2345e+02, giving digits 12345, k = 5 and n = 3.
  const int64_t k = static_cast<int64_t>(digits.size());
  const int64_t n = exponent + 1;
  if (d < 0) out.push_back('-');
  if (k <= n && n <= 21) {
    // Whole numbers below 1e21 are padded with zeros: 100 has the digit 1 and n = 3, so two zeros
    // follow.
    out += digits;
    out.append(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    // The point falls inside the digits: with n = 3, 12345 becomes 123.45.
    out.append(digits, 0, static_cast<size_t>(n));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(n));
  } else if (-6 < n && n <= 0) {
    // Small fractions down to 1e-6 stay in plain notation: 0.00001 has n = -4, so four zeros come
    // before the 1.
    out += "0.";
    out.append(static_cast<size_t>(-n), '0');
    out += digits;
  } else {
    // All other magnitudes use an exponent with an explicit sign and no leading zeros: 1e21 has n
    // = 22 and becomes 1e+21, and 1e-7 has n = -6 and becomes 1e-7.
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    int64_t e = n - 1;
    out.push_back(e >= 0 ? '+' : '-');
    out += std::to_string(e >= 0 ? e : -e);
  }
  return {};
}

Result<void, JcsError> write_value(std::string& out, const json::Value& v) {
  switch (v.type()) {
    case json::Type::Null: out += "null"; return {};
    case json::Type::Bool: out += v.as_bool() ? "true" : "false"; return {};
    // Integers bypass append_double, so all their digits are kept: 9007199254740993 would be
    // rounded to an even neighbour as a double.
    case json::Type::U64: out += std::to_string(*v.get_u64()); return {};
    case json::Type::I64: out += std::to_string(*v.get_i64()); return {};
    case json::Type::F64: {
      auto d = v.get_f64();
      if (!d) return err(JcsError{JcsError::Kind::Unrepresentable, ""});
      return append_double(out, *d);
    }
    case json::Type::String: return write_string(out, v.as_string());
    case json::Type::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        auto r = write_value(out, element);
        if (!r) return r;
      }
      out.push_back(']');
      return {};
    }
    case json::Type::Object: return write_object(out, v.as_object());
  }
  // Each case above returns, so only a type value outside the listed ones gets here.
  return err(JcsError{JcsError::Kind::Unrepresentable, ""});
}

}  // namespace

Result<void, JcsError> jcs_canonicalize_to(std::string& out, const json::Value& value) {
  const size_t start = out.size();
  auto r = write_value(out, value);
  // Cuts off whatever was written before the error, leaving the caller's earlier text as it was.
  if (!r) out.resize(start);
  return r;
}

Result<std::string, JcsError> jcs_canonicalize(const json::Value& value) {
  std::string out;
  auto r = write_value(out, value);
  // No trimming is needed, because the partial text is local and is dropped with the error.
  if (!r) return err(std::move(r).error());
  return out;
}

Result<std::string, JcsError> jcs_format_double(double value) {
  std::string out;
  // Shares the number writer with whole documents, so a double is spelled the same way in both.
  auto r = append_double(out, value);
  if (!r) return err(std::move(r).error());
  return out;
}

}  // namespace kibo::crypto
