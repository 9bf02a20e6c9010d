/*
 * Checks identifiers before they become parts of file names or keys, turns free text into
 * file-name components, and makes version-4 UUIDs. Two of the checks share one ASCII alphabet test
 * and differ only in length limit; the other two accept wider text and refuse particular
 * characters. Functions that rewrite text walk it one decoded scalar at a time, so a multi-byte
 * character counts once. Random bytes are collected first and then handed to the UUID formatter,
 * which sets the fixed bits. No state is kept between calls.
 */
#include "base/ident.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "base/utf8.h"

namespace kibo::ident {
namespace {

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool safe_alphabet(std::string_view text, size_t max_bytes) {
  if (text.empty() || text.size() > max_bytes) return false;
  if (text == "." || text == "..") return false;
  for (char c : text) {
    if (!ascii_alnum(c) && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

// Maps each scalar value (each invalid subpart counting as one) to `keep(c)` or `replacement`.
template <typename Keep>
std::string map_scalars(std::string_view text, Keep keep, char replacement) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const utf8::Decoded d = utf8::decode_at(text, i);
    const bool kept = d.valid && d.scalar < 0x80 && keep(static_cast<char>(d.scalar));
    out += kept ? static_cast<char>(d.scalar) : replacement;
    i += d.length;
  }
  return out;
}

}  // namespace

bool is_safe_identifier(std::string_view text) { return safe_alphabet(text, 128); }

bool is_safe_journal_key_member(std::string_view text) { return safe_alphabet(text, 256); }

bool is_safe_record_identifier(std::string_view text) {
  return !text.empty() && text.size() <= 512 && !has_control_character(text);
}

bool is_safe_record_id(std::string_view text) {
  // The view gets its length of 3 explicitly because it contains a NUL; built from the bare
  // literal it would end there and NUL would not be searched for.
  return !text.empty() && text.size() <= 120 && text.front() != '.' &&
         text.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool has_control_character(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const utf8::Decoded d = utf8::decode_at(text, i);
    if (d.valid && is_control_character(d.scalar)) return true;
    i += d.length;
  }
  return false;
}

std::string strip_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const utf8::Decoded d = utf8::decode_at(text, i);
    if (!d.valid) {
      out += utf8::kReplacement;
    } else if (!is_control_character(d.scalar)) {
      out.append(text.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

std::string safe_file_component(std::string_view text) {
  // One underscore stands for one scalar, not one byte: "a b/é" becomes "a_b__", although é takes
  // two bytes.
  return map_scalars(text, [](char c) { return ascii_alnum(c) || c == '-'; }, '_');
}

std::string sanitize_file_stem(std::string_view text) {
  std::string stem = map_scalars(text, [](char c) { return ascii_alnum(c) || c == '_'; }, '-');
  if (stem.empty()) return "mission";
  return stem;
}

std::string uuid_v4_text(std::array<uint8_t, 16> bytes, UuidCase letters) {
  // Only the top four bits change: 0xFF becomes 0x4F, so the third group starts with 4. The next
  // line turns 0xFF into 0xBF in the same way.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const char* hex = letters == UuidCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 0x0F];
  }
  return out;
}

Result<std::string> random_uuid_v4(UuidCase letters) {
  std::array<uint8_t, 16> bytes{};
  size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may deliver fewer bytes than asked for, so the loop continues after those already
    // filled; an interrupted call is simply repeated.
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err("random source unavailable: " + std::string(std::strerror(errno)));
    }
    filled += static_cast<size_t>(n);
  }
  return uuid_v4_text(bytes, letters);
}

}  // namespace kibo::ident
