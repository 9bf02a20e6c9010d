#include "core/repository_authority/digest.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "crypto/hash.h"

namespace kibo::core {
namespace {

void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// The shortest digits that read back as the value, placed by the value's decimal position.
void append_double(std::string& out, double value) {
  if (std::signbit(value)) out += '-';
  const double magnitude = std::abs(value);
  if (magnitude == 0) {
    out += "0.0";
    return;
  }
  char buffer[64];
  const auto done =
      std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  const std::string_view sci(buffer, static_cast<size_t>(done.ptr - buffer));
  const size_t e = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // kk with 10^(kk-1) <= |value| < 10^kk.
  const int kk = std::atoi(std::string(sci.substr(e + 1)).c_str()) + 1;
  const int n = static_cast<int>(digits.size());
  if (n <= kk && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(kk - n), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

void append_value(std::string& out, const json::Value& value) {
  switch (value.type()) {
    case json::Type::Null: out += "null"; break;
    case json::Type::Bool: out += value.as_bool() ? "true" : "false"; break;
    case json::Type::U64: out += std::to_string(*value.get_u64()); break;
    case json::Type::I64: out += std::to_string(*value.get_i64()); break;
    case json::Type::F64: append_double(out, *value.get_f64()); break;
    case json::Type::String: append_string(out, value.as_string()); break;
    case json::Type::Array: {
      out += '[';
      bool first = true;
      for (const json::Value& element : value.as_array()) {
        if (!first) out += ',';
        first = false;
        append_value(out, element);
      }
      out += ']';
      break;
    }
    case json::Type::Object: {
      std::vector<const json::Object::Member*> members;
      for (const json::Object::Member& member : value.as_object()) members.push_back(&member);
      // std::string compares bytes as unsigned characters, so a prefix sorts first.
      std::sort(members.begin(), members.end(),
                [](const json::Object::Member* a, const json::Object::Member* b) { return a->first < b->first; });
      out += '{';
      bool first = true;
      for (const json::Object::Member* member : members) {
        if (!first) out += ',';
        first = false;
        append_string(out, member->first);
        out += ':';
        append_value(out, member->second);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string canonical_json_text(const json::Value& value) {
  std::string out;
  append_value(out, value);
  return out;
}

std::string canonical_json_digest(const json::Value& value) {
  return crypto::digest_hex(crypto::blake3(crypto::as_bytes(canonical_json_text(value))));
}

}  // namespace kibo::core
