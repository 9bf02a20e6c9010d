// Case mapping, the one module for it, each rule under its own name so that a caller says which
// one it means: ASCII only, Unicode's full lower-casing, Unicode's per-character (simple)
// mappings, and the part of Unicode lower-casing that ASCII patterns can see. The Unicode rules
// use ICU, loaded at its first use rather than linked: the library and its data cost the loader
// time at every start, and most runs never map a non-ASCII text. Beside them, the two other
// things callers take from ICU: NFC and the letter, mark and number categories.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kibo::case_map {

// ASCII only: A-Z and a-z swap, every other byte unchanged (UTF-8 passes through untouched).
char ascii_lower(char c);
char ascii_upper(char c);
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
// Case-insensitive equality over ASCII letters; other bytes compare exactly.
bool ascii_iequals(std::string_view a, std::string_view b);

// Full Unicode lower-casing in the root locale (context rules such as the final sigma, U+0130
// to "i" and a combining dot). Without ICU, or for text that is not valid UTF-8, the ASCII rule.
std::string unicode_lower(std::string_view text);

// Unicode's simple mappings, one character at a time, plus the one unconditional mapping to two
// characters each direction needs: U+0130 lowers to "i" and a combining dot, U+00DF uppers to
// "SS". Invalid bytes stay as they are; without ICU only ASCII letters change.
std::string simple_lower(std::string_view text);
std::string simple_upper(std::string_view text);

// Lower case as far as ASCII patterns can tell: ASCII letters, and the two non-ASCII letters
// whose lower case holds an ASCII letter (KELVIN SIGN becomes "k", capital I with dot above "i"
// and a combining dot). Every other non-ASCII letter stays non-ASCII whatever its case, so it
// can neither make nor break a match against an ASCII word; invalid UTF-8 becomes U+FFFD. Needs
// no tables, so it answers the same with or without ICU.
std::string lower_for_ascii_match(std::string_view text);

// The NFC form of UTF-8 text, so that two encodings of one accented letter compare equal; none
// when the text is not valid UTF-8 or ICU cannot be loaded.
std::optional<std::string> nfc(std::string_view text);

// Whether the character is a letter, a mark or a number (Unicode general categories L, M, N);
// without ICU, ASCII letters and digits only.
bool is_letter_mark_or_number(char32_t c);

}  // namespace kibo::case_map
