/*
 * Reads and writes UTF-8 one character at a time. The functions that need whole characters walk
 * the text through the one decoder, decode_at, and move on by the length it returns; that length
 * is at least 1 even for broken bytes, so the walks end on any input. The encoder, append, is its
 * counterpart for functions that rebuild text. No state is kept between calls, and the returned
 * string views point into the caller's text, which must outlive them.
 */
#include "base/utf8.h"

namespace kibo::utf8 {
namespace {

inline uint8_t byte_at(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }
inline bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes instead of searching bytes, because a byte such as 0xA0 is a no-break space only as a
// scalar value: "à" is C3 A0 and holds no white space.
bool has_white_space(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    if (d.valid && is_white_space(d.scalar)) return true;
    i += d.length;
  }
  return false;
}

// The lead byte gives the number of following bytes and the top bits of the value; each following
// byte adds six bits. E2 82 AC starts with 0x2, becomes 0x82, then 0x20AC. With pos at or past the
// end the first read would be out of range, so callers check first.
Decoded decode_at(std::string_view text, size_t pos) {
  const size_t n = text.size() - pos;
  const uint8_t b0 = byte_at(text, pos);
  if (b0 < 0x80) return {b0, 1, true};
  size_t need;
  char32_t cp;
  // Bounds of the second byte per the well-formed table (Unicode 3.9, table 3-7); later bytes
  // are plain continuation bytes.
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // Narrowing the second byte is what rules out bad values: after E0, below A0 would be an
    // overlong form of a value under 0x800; after ED, above 9F would be a surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    // Likewise F0 below 90 would be overlong for a value under 0x10000, and F4 above 8F would
    // exceed U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes, C0 and C1 (overlong by nature) and F5 to FF can start nothing, so
    // they are passed one at a time.
    return {0, 1, false};
  }
  for (size_t k = 1; k <= need; ++k) {
    // The text ends inside a character: the k bytes accepted so far form one invalid step, so a
    // final E2 82 has length 2.
    if (k >= n) return {0, k, false};
    const uint8_t b = byte_at(text, pos + k);
    const bool ok = k == 1 ? (b >= lo && b <= hi) : is_continuation(b);
    // The offending byte is not consumed, as it may start a character itself: E2 41 gives an
    // invalid step of length 1, then "A".
    if (!ok) return {0, k, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

void append(std::string& out, char32_t c) {
  // Surrogates must be caught before the size tests, or the three-byte branch would encode them.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    out += kReplacement;
  } else if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

size_t valid_prefix_length(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    // ASCII bytes skip the decoder for speed only; the result would be the same.
    if (byte_at(text, i) < 0x80) {
      ++i;
      continue;
    }
    const Decoded d = decode_at(text, i);
    if (!d.valid) return i;
    i += d.length;
  }
  return i;
}

bool is_valid(std::string_view text) { return valid_prefix_length(text) == text.size(); }

// A character that would end past the limit is dropped whole: "a€" is 1 + 3 bytes, so a limit of 3
// gives "a". Invalid steps are kept or dropped whole too.
std::string_view cut_at_boundary(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t end = 0;
  while (end < text.size()) {
    const Decoded d = decode_at(text, end);
    if (end + d.length > max_bytes) break;
    end += d.length;
  }
  return text.substr(0, end);
}

size_t count_scalars(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) {
    i += byte_at(text, i) < 0x80 ? 1 : decode_at(text, i).length;
  }
  return count;
}

// The suffix does not count towards the limit: "abcd" cut to 2 with "…" gives "ab…", three
// scalars. Invalid bytes within the kept part are copied unrepaired.
std::string truncate_scalars(std::string_view text, size_t max_scalars, std::string_view suffix) {
  size_t i = 0, count = 0;
  while (i < text.size() && count < max_scalars) {
    i += decode_at(text, i).length;
    ++count;
  }
  std::string out(text.substr(0, i));
  if (i < text.size()) out += suffix;
  return out;
}

std::string to_valid_lossy(std::string_view text) {
  std::string out;
  // Only a starting size: one bad byte grows into the three bytes of U+FFFD.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    if (d.valid) {
      out.append(text.substr(i, d.length));
    } else {
      out += kReplacement;
    }
    i += d.length;
  }
  return out;
}

std::string_view trim_ascii(std::string_view text) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t b = 0, e = text.size();
  while (b < e && space(text[b])) ++b;
  while (e > b && space(text[e - 1])) --e;
  return text.substr(b, e - b);
}

std::string_view trim(std::string_view text) {
  size_t b = 0;
  while (b < text.size()) {
    const Decoded d = decode_at(text, b);
    if (!d.valid || !is_white_space(d.scalar)) break;
    b += d.length;
  }
  size_t e = text.size();
  while (e > b) {
    // Step back to the start of the last character (at most 3 continuation bytes).
    size_t s = e - 1;
    while (s > b && e - s < 4 && is_continuation(byte_at(text, s))) --s;
    const Decoded d = decode_at(text, s);
    // The decoded character must end exactly at e. In 20 80 the step back lands on the space,
    // which ends one byte early, so the stray 80 stays and trimming stops.
    if (!d.valid || s + d.length != e || !is_white_space(d.scalar)) break;
    e = s;
  }
  return text.substr(b, e - b);
}

namespace {

// A character as "\u{hex}", lower-case hex without leading zeros.
void append_control_escape(std::string& out, char32_t c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u{";
  int shift = 20;
  while (shift > 0 && ((c >> shift) & 15) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 15]);
  out += "}";
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    const char32_t c = d.valid ? d.scalar : 0xFFFD;
    i += d.length;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
          append_control_escape(out, c);
        } else {
          append(out, c);
        }
    }
  }
  out += "\"";
  return out;
}

// Line feed and tab count as well; terminal_safe makes the exception for them, not this rule.
bool needs_terminal_escape(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case 0x061C:                                           // Arabic letter mark
    case 0x200B: case 0x200C: case 0x200D:                 // zero width space, non-joiner, joiner
    case 0x200E: case 0x200F:                              // left-to-right and right-to-left marks
    case 0x2060:                                           // word joiner
    case 0xFEFF:                                           // zero width no-break space
      return true;
    default: break;
  }
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string terminal_safe(std::string_view text, bool keep_line_breaks) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    if (!d.valid) {
      for (size_t k = 0; k < d.length; ++k) {
        // Unsigned, because a plain char may be negative and would then index outside kHex. The
        // "\x" form tells a raw byte from a decoded character: a lone FF shows as "\x{ff}".
        const auto b = static_cast<unsigned char>(text[i + k]);
        out += "\\x{";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
        out += "}";
      }
      i += d.length;
      continue;
    }
    const char32_t c = d.scalar;
    i += d.length;
    // Carriage return is left out on purpose of the rule: it can move the cursor back over written
    // text, so it is escaped even when line breaks are kept.
    const bool line_break = c == '\n' || c == '\t';
    if (needs_terminal_escape(c) && !(line_break && keep_line_breaks)) {
      append_control_escape(out, c);
    } else {
      append(out, c);
    }
  }
  return out;
}

std::string debug_quoted_list(std::span<const std::string> items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quoted(items[i]);
  }
  return out + "]";
}

std::vector<std::string_view> white_space_words(std::string_view text) {
  std::vector<std::string_view> words;
  // npos means that no word is open; otherwise start is the first byte of the current word.
  size_t start = std::string_view::npos;
  for (size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_at(text, pos);
    const bool space = d.valid && is_white_space(d.scalar);
    if (space && start != std::string_view::npos) {
      words.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = pos;
    }
    pos += d.length;
  }
  // A word that reaches the end of the text has no white space after it to close it.
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

}  // namespace kibo::utf8
