// Identifiers that may become parts of file names and keys, and the two ways free text is
// turned into a file-name component.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kibo::ident {

// True for 1 to 128 bytes, each an ASCII letter, an ASCII digit, '.', '-' or '_'
// (pairing ids, mission ids in file names, liveness file names); "." and ".." are refused,
// since such an id would name a folder when it becomes a path component.
bool is_safe_identifier(std::string_view text);

// The same alphabet with 1 to 256 bytes, "." and ".." refused: a member of a journal key
// (pair, app, runner id).
bool is_safe_journal_key_member(std::string_view text);

// 1 to 512 bytes of UTF-8 without a control character; every other character, spaces, '/'
// and non-ASCII letters included, is allowed (repository approval record identifiers).
bool is_safe_record_identifier(std::string_view text);

// A device-link record id usable as one path segment: 1 to 120 bytes, not beginning with
// '.', and holding no '/', '\' or NUL.
bool is_safe_record_id(std::string_view text);

// A control character: U+0000 to U+001F or U+007F to U+009F.
inline bool is_control_character(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }
// True when any character of the text is a control character (invalid UTF-8 is read lossily).
bool has_control_character(std::string_view text);
// The text without its control characters, every other character kept in order
// (invalid UTF-8 sequences become U+FFFD).
std::string strip_control_chars(std::string_view text);

// Capsule and key file names: ASCII letters, digits and '-' are kept, every other character
// (each Unicode scalar value, non-ASCII ones included) becomes one '_'. Empty stays empty.
std::string safe_file_component(std::string_view text);

// Mission and result file stems: ASCII letters, digits and '_' are kept, every other character
// becomes one '-'; an empty result is "mission".
std::string sanitize_file_stem(std::string_view text);

// The letter case of a UUID's hexadecimal digits: stored and sent ids are lower case, the
// request ids and drafts of Vorn Controls upper case.
enum class UuidCase { Lower, Upper };

// The 16 bytes as a version-4 UUID (version and RFC 4122 variant bits set) in its hyphenated
// 8-4-4-4-12 form.
std::string uuid_v4_text(std::array<uint8_t, 16> bytes, UuidCase letters = UuidCase::Lower);

// A random version-4 UUID in its hyphenated form (36 characters), its 16 bytes from the
// system random source; "random source unavailable: {e}" when that source fails.
Result<std::string> random_uuid_v4(UuidCase letters);

}  // namespace kibo::ident
