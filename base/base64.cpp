/*
 * Converts bytes to text and back, in two base64 alphabets and in hex. The public base64 functions
 * are thin wrappers that choose an alphabet and a padding rule and hand over to one shared encoder
 * or one shared decoder. That decoder first checks length, padding and characters, and only then
 * rebuilds the bytes, while the hex decoder checks and converts in a single loop. No state is kept
 * between calls.
 */
#include "base/base64.h"

#include <fmt/format.h>

namespace kibo::base64 {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode_with(ByteView in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes form one 24-bit number that is read back as four 6-bit indexes: "Hi!" is
    // 0x486921, giving 18, 6, 36, 33 and the text "SGkh".
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const size_t rest = in.size() - i;
  if (rest == 1) {
    // The 8 bits left fill one index and the top of a second, whose low four bits are zero: "H"
    // becomes "SA", plus "==" when padded.
    const uint32_t v = uint32_t{in[i]} << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

int value_of(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

std::string show_char(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b >= 0x21 && b < 0x7F) return fmt::format("'{}'", c);
  return fmt::format("0x{:02x}", b);
}

Result<std::vector<uint8_t>> decode_with(std::string_view text, bool url) {
  size_t data_len = text.size();
  if (!url) {
    if (text.size() % 4 != 0) return err(fmt::format("invalid base64 length {}", text.size()));
    size_t pads = 0;
    // At most two signs are removed. A third stays in the data part, so "A===" fails in the
    // character loop below as bad padding.
    while (pads < 2 && data_len > 0 && text[data_len - 1] == '=') {
      --data_len;
      ++pads;
    }
  } else if (text.size() % 4 == 1) {
    // One character beyond whole groups carries 6 bits, too few for a byte.
    return err(fmt::format("invalid base64 length {}", text.size()));
  }
  // This pass must come before the decoding: value_of gives -1 for a foreign character, and the
  // casts below would turn that into set bits across the group.
  for (size_t i = 0; i < data_len; ++i) {
    if (value_of(text[i], url) < 0) {
      if (text[i] == '=') return err(url ? "unexpected base64 padding" : "invalid base64 padding");
      return err(fmt::format("invalid base64 character {} at offset {}", show_char(text[i]), i));
    }
  }
  // A padded text whose data part leaves a single character in its last group is malformed.
  if (data_len % 4 == 1) return err("invalid base64 padding");

  std::vector<uint8_t> out;
  out.reserve(data_len / 4 * 3 + 2);
  size_t i = 0;
  for (; i + 4 <= data_len; i += 4) {
    const uint32_t v = (uint32_t(value_of(text[i], url)) << 18) |
                       (uint32_t(value_of(text[i + 1], url)) << 12) |
                       (uint32_t(value_of(text[i + 2], url)) << 6) |
                       uint32_t(value_of(text[i + 3], url));
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
  }
  const size_t rest = data_len - i;
  if (rest == 2) {
    const uint32_t v = (uint32_t(value_of(text[i], url)) << 18) |
                       (uint32_t(value_of(text[i + 1], url)) << 12);
    // Two characters carry 12 bits for one byte, so the last four must be zero: "SA==" gives
    // 0x480000 and passes, "SB==" gives 0x481000 and fails. Otherwise several texts would decode
    // to the same bytes.
    if (v & 0xFFFF) return err("non-canonical base64 trailing bits");
    out.push_back(uint8_t(v >> 16));
  } else if (rest == 3) {
    const uint32_t v = (uint32_t(value_of(text[i], url)) << 18) |
                       (uint32_t(value_of(text[i + 1], url)) << 12) |
                       (uint32_t(value_of(text[i + 2], url)) << 6);
    // Here 18 bits carry two bytes: "SGk=" leaves 0x486900, but "SGl=" leaves 0x486940 and is
    // refused.
    if (v & 0xFF) return err("non-canonical base64 trailing bits");
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 8));
  }
  return out;
}

ByteView view_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string encode(ByteView bytes) { return encode_with(bytes, kStandard, true); }
std::string encode(std::string_view bytes) { return encode(view_of(bytes)); }
std::string encode_url(ByteView bytes) { return encode_with(bytes, kUrl, false); }
std::string encode_url(std::string_view bytes) { return encode_url(view_of(bytes)); }
Result<std::vector<uint8_t>> decode(std::string_view text) { return decode_with(text, false); }
Result<std::vector<uint8_t>> decode_url(std::string_view text) { return decode_with(text, true); }

}  // namespace kibo::base64

namespace kibo::hex {

std::string encode(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string encode(std::string_view bytes) {
  return encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()),
                                         bytes.size()));
}

Result<std::vector<uint8_t>> decode(std::string_view text) {
  // The even length is what keeps text[i + 1] inside the text in the loop below.
  if (text.size() % 2 != 0) return err(fmt::format("odd hex length {}", text.size()));
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) {
      // When both digits are bad the left one is named, so the offset is that of the first fault.
      const size_t at = hi < 0 ? i : i + 1;
      const auto b = static_cast<unsigned char>(text[at]);
      const std::string shown =
          (b >= 0x21 && b < 0x7F) ? fmt::format("'{}'", text[at]) : fmt::format("0x{:02x}", b);
      return err(fmt::format("invalid hex character {} at offset {}", shown, at));
    }
    // Digits 4 and 11, from "4b" or "4B", join as 0x4B.
    out.push_back(uint8_t(hi << 4 | lo));
  }
  return out;
}

}  // namespace kibo::hex
