// UTF-8 text helpers: validation, cutting at character boundaries, counting and truncating by
// Unicode scalar values, lossy repair, and the ASCII and white-space helpers texts need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "base/case_map.h"

namespace kibo::utf8 {

// The replacement character U+FFFD as UTF-8.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// One decoded step: the scalar value and the bytes it took. An invalid sequence gives
// valid == false and length == the bytes of its maximal ill-formed subpart (at least 1).
struct Decoded {
  char32_t scalar = 0;
  size_t length = 0;
  bool valid = false;
};
// Decodes the sequence starting at `pos` (pos < text.size()).
Decoded decode_at(std::string_view text, size_t pos);

// Appends the UTF-8 form of a scalar value (surrogates and values above U+10FFFF give U+FFFD).
void append(std::string& out, char32_t scalar);

// True when the whole text is well-formed UTF-8 (no surrogates, no overlongs, <= U+10FFFF).
bool is_valid(std::string_view text);
// Length in bytes of the longest well-formed prefix.
size_t valid_prefix_length(std::string_view text);

// The longest prefix of at most `max_bytes` bytes that does not split a character.
std::string_view cut_at_boundary(std::string_view text, size_t max_bytes);

// Number of Unicode scalar values; each invalid subpart counts as one (as lossy repair shows it).
size_t count_scalars(std::string_view text);

// The first `max_scalars` scalar values of the text; when the text was longer, `suffix`
// (for example "…") is appended after them. A text that fits is returned unchanged.
std::string truncate_scalars(std::string_view text, size_t max_scalars,
                             std::string_view suffix = {});

// The text with every invalid subpart replaced by U+FFFD; valid text is unchanged.
std::string to_valid_lossy(std::string_view text);

// The ASCII case rule of the case-mapping module, under the names text code reaches for here.
using case_map::ascii_iequals;
using case_map::ascii_lower;
// Strips ASCII white space (space, tab, LF, VT, FF, CR) from both ends.
std::string_view trim_ascii(std::string_view text);
// Unicode White_Space: ASCII white space (tab to CR, space), U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000. The one table of it.
bool is_white_space(char32_t c);
// True when some character of the text is Unicode white space (invalid bytes are not).
bool has_white_space(std::string_view text);

// Strips Unicode White_Space characters (ASCII white space, U+0085, U+00A0, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000, U+1680) from both ends.
std::string_view trim(std::string_view text);
// The runs of characters between Unicode white space, in order (invalid bytes count as word
// bytes); views into the text.
std::vector<std::string_view> white_space_words(std::string_view text);
// True when the text is empty or only Unicode white space.
inline bool is_blank(std::string_view text) { return trim(text).empty(); }

// The text in double quotation marks as a debug view shows it: `"` and `\` escaped, \n \r \t
// \0 by name, other control characters (C0, DEL, C1) as \u{hex}, every other character as is;
// an invalid sequence shows as U+FFFD.
std::string debug_quoted(std::string_view text);
// The one rule for outside text on a terminal: the characters that are never written raw.
// Control characters (C0, DEL, C1: escape sequences, carriage returns, bells), bidirectional
// controls (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069: they reorder what follows)
// and zero-width characters (U+200B-U+200D, U+2060, U+FEFF: they hide text or join it).
bool needs_terminal_escape(char32_t c);
// Outside text made safe to show on a terminal: every character of needs_terminal_escape
// written as \u{hex}, every byte of an invalid sequence as \x{hex}, everything else as is.
// Line feeds and tabs stay when `keep_line_breaks` is set (a text of several lines); a text
// shown as one line gets them escaped too.
std::string terminal_safe(std::string_view text, bool keep_line_breaks = true);
// A list of texts as a debug view shows it: ["a", "b"], each text as debug_quoted gives it.
std::string debug_quoted_list(std::span<const std::string> items);

}  // namespace kibo::utf8
