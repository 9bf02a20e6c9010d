/*
 * Turns a JSON value into one fixed text and hashes that text. A recursive writer appends each
 * value to a single output string, and strings and member names go through the same escaper.
 * Object members are sorted first, so two values that differ just in member order share a digest,
 * while array order still counts. A change to any byte written here changes the digests derived
 * from it.
 */
#include "core/repository_authority/digest.h"

#include <algorithm>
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

void append_value(std::string& out, const json::Value& value) {
  switch (value.type()) {
    case json::Type::Null: out += "null"; break;
    case json::Type::Bool: out += value.as_bool() ? "true" : "false"; break;
    case json::Type::U64: out += std::to_string(*value.get_u64()); break;
    case json::Type::I64: out += std::to_string(*value.get_i64()); break;
    // The records' one float form; an integer literal beyond 64 bits counts as its double.
    case json::Type::F64: json::write_double(out, *value.get_f64()); break;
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
      // Sorting pointers leaves the caller's value untouched. `{"b":1,"a":[2,1]}` is written as
      // `{"a":[2,1],"b":1}`.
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
