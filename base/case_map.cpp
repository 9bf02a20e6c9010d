/*
 * Maps the case of UTF-8 text, normalises it to NFC and classifies characters, with ICU looked up
 * at run time. A function-local static holds the table of ICU pointers; code that needs them asks
 * icu() for it and takes a fallback when the answer is null. Whole-text operations go from UTF-8
 * to UTF-16, through ICU and back, while the per-character ones walk the text with
 * utf8::decode_at. The ASCII functions and lower_for_ascii_match work without ICU.
 */
#include "base/case_map.h"

#include <dlfcn.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include "base/utf8.h"

namespace kibo::case_map {
namespace {

// The ICU functions this module uses, from the library loaded at the first call.
struct Icu {
  // decltype takes only the type from the ICU headers, so naming the functions here creates no
  // link-time need for the library.
  decltype(&u_strFromUTF8) from_utf8 = nullptr;
  decltype(&u_strToUTF8) to_utf8 = nullptr;
  decltype(&u_strToLower) str_to_lower = nullptr;
  decltype(&u_tolower) to_lower = nullptr;
  decltype(&u_toupper) to_upper = nullptr;
  decltype(&u_charType) char_type = nullptr;
  decltype(&unorm2_getNFCInstance) nfc_instance = nullptr;
  decltype(&unorm2_normalize) normalize = nullptr;
  // All or nothing: with one pointer missing the whole table counts as absent, so callers need not
  // test single pointers.
  bool loaded() const {
    return from_utf8 && to_utf8 && str_to_lower && to_lower && to_upper && char_type &&
           nfc_instance && normalize;
  }
};

// The headers rename every function with the version suffix (u_strToLower_72); so does the
// library's symbol table.
#define KIBO_ICU_TEXT(x) #x
// The extra level lets the argument expand before it is quoted; with # applied directly, u_tolower
// would stay without its version suffix.
#define KIBO_ICU_NAME(x) KIBO_ICU_TEXT(x)

// F comes from the slot, so the cast follows the declared signature, but nothing checks that the
// name belongs to that slot. A missing symbol leaves null.
template <typename F>
void bind(void* library, F& slot, const char* name) {
  slot = reinterpret_cast<F>(::dlsym(library, name));
}

Icu load_icu() {
  Icu icu;
  void* library =
      ::dlopen("libicuuc.so." KIBO_ICU_NAME(U_ICU_VERSION_MAJOR_NUM), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return icu;
  bind(library, icu.from_utf8, KIBO_ICU_NAME(u_strFromUTF8));
  bind(library, icu.to_utf8, KIBO_ICU_NAME(u_strToUTF8));
  bind(library, icu.str_to_lower, KIBO_ICU_NAME(u_strToLower));
  bind(library, icu.to_lower, KIBO_ICU_NAME(u_tolower));
  bind(library, icu.to_upper, KIBO_ICU_NAME(u_toupper));
  bind(library, icu.char_type, KIBO_ICU_NAME(u_charType));
  bind(library, icu.nfc_instance, KIBO_ICU_NAME(unorm2_getNFCInstance));
  bind(library, icu.normalize, KIBO_ICU_NAME(unorm2_normalize));
  return icu;  // the library stays loaded for the life of the process
}

#undef KIBO_ICU_NAME
#undef KIBO_ICU_TEXT

// Loaded once, thread-safely, at the first call; null when the library or a function is missing.
const Icu* icu() {
  // A failed load is kept too: later calls return null without trying again.
  static const Icu loaded = load_icu();
  return loaded.loaded() ? &loaded : nullptr;
}

// UTF-8 to UTF-16 and back through ICU; none on any failure (invalid UTF-8 included).
std::optional<std::u16string> to_utf16(const Icu& icu, std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  // Called without a buffer, ICU only reports the length needed and sets the overflow status,
  // which is therefore an expected answer here.
  icu.from_utf8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  std::u16string wide(static_cast<size_t>(length), u'\0');
  // ICU functions do nothing when entered with a failure status, so the overflow from the
  // measuring call must be cleared.
  status = U_ZERO_ERROR;
  icu.from_utf8(wide.data(), length, nullptr, text.data(), static_cast<int32_t>(text.size()),
                &status);
  if (U_FAILURE(status)) return std::nullopt;
  return wide;
}

std::optional<std::string> to_utf8(const Icu& icu, std::u16string_view wide) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  icu.to_utf8(nullptr, 0, &length, wide.data(), static_cast<int32_t>(wide.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  std::string out(static_cast<size_t>(length), '\0');
  status = U_ZERO_ERROR;
  icu.to_utf8(out.data(), length, nullptr, wide.data(), static_cast<int32_t>(wide.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  return out;
}

// One character at a time: ASCII by the ASCII rule, `special` first for the rest, then ICU's
// simple mapping.
template <typename Ascii, typename Special, typename Simple>
std::string map_each(std::string_view text, Ascii ascii, Special special, Simple simple) {
  std::string out;
  out.reserve(text.size());
  const Icu* loaded = icu();
  for (size_t pos = 0; pos < text.size();) {
    const utf8::Decoded d = utf8::decode_at(text, pos);
    if (!d.valid) {
      out.append(text.substr(pos, d.length));
    } else if (d.scalar < 0x80) {
      out += ascii(static_cast<char>(d.scalar));
    } else if (const std::string_view s = special(d.scalar); !s.empty()) {
      // Chosen before ICU is consulted, so these mappings apply without the library too.
      out += s;
    } else if (loaded != nullptr) {
      utf8::append(out, static_cast<char32_t>(simple(*loaded, static_cast<UChar32>(d.scalar))));
    } else {
      utf8::append(out, d.scalar);
    }
    pos += d.length;
  }
  return out;
}

}  // namespace

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string unicode_lower(std::string_view text) {
  if (text.empty()) return {};
  const Icu* loaded = icu();
  // Without the library the lower-casing of ASCII is the one that can be done.
  if (loaded == nullptr) return ascii_lower(text);
  const auto wide = to_utf16(*loaded, text);
  if (!wide) return ascii_lower(text);
  // Lower-casing may lengthen the text (U+0130 becomes two characters).
  std::u16string lower(wide->size() * 3 + 1, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  const int32_t lower_len =
      loaded->str_to_lower(lower.data(), static_cast<int32_t>(lower.size()), wide->data(),
                           static_cast<int32_t>(wide->size()), "", &status);
  // A result too long for the buffer also sets a failure status, so it ends in the ASCII rule and
  // not in cut text.
  if (U_FAILURE(status)) return ascii_lower(text);
  lower.resize(static_cast<size_t>(lower_len));
  auto out = to_utf8(*loaded, lower);
  return out ? std::move(*out) : ascii_lower(text);
}

std::string simple_lower(std::string_view text) {
  // u_tolower maps one character to one, so U+0130 would lose its dot; the bytes CC 87 are the
  // combining dot U+0307 in UTF-8.
  return map_each(
      text, [](char c) { return ascii_lower(c); },
      [](char32_t c) { return c == 0x130 ? std::string_view("i\xCC\x87") : std::string_view(); },
      [](const Icu& icu, UChar32 c) { return icu.to_lower(c); });
}

std::string simple_upper(std::string_view text) {
  // u_toupper cannot return two characters and would leave U+00DF as it is.
  return map_each(
      text, [](char c) { return ascii_upper(c); },
      [](char32_t c) { return c == 0xDF ? std::string_view("SS") : std::string_view(); },
      [](const Icu& icu, UChar32 c) { return icu.to_upper(c); });
}

// The result can differ in length from the input: U+212A shrinks from three bytes to one, U+0130
// grows from two to three. Offsets found in it therefore do not apply to the original text.
std::string lower_for_ascii_match(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const utf8::Decoded d = utf8::decode_at(text, i);
    if (!d.valid) {
      out += utf8::kReplacement;
    } else if (d.scalar < 0x80) {
      out += ascii_lower(static_cast<char>(d.scalar));
    } else if (d.scalar == 0x212A) {
      out += 'k';
    } else if (d.scalar == 0x0130) {
      out += "i\xCC\x87";
    } else {
      out.append(text.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

std::optional<std::string> nfc(std::string_view text) {
  const Icu* loaded = icu();
  if (loaded == nullptr) return std::nullopt;
  const auto wide = to_utf16(*loaded, text);
  if (!wide) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  // A shared instance owned by ICU; it must not be closed.
  const UNormalizer2* normalizer = loaded->nfc_instance(&status);
  if (U_FAILURE(status)) return std::nullopt;
  const int32_t length = static_cast<int32_t>(wide->size());
  // Measures first, like the conversions above: normalised text may be shorter or longer than its
  // source, so the length cannot be assumed.
  const int32_t needed = loaded->normalize(normalizer, wide->data(), length, nullptr, 0, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  std::u16string out(static_cast<size_t>(needed), u'\0');
  status = U_ZERO_ERROR;
  loaded->normalize(normalizer, wide->data(), length, out.data(), needed, &status);
  if (U_FAILURE(status)) return std::nullopt;
  return to_utf8(*loaded, out);
}

bool is_letter_mark_or_number(char32_t c) {
  const Icu* loaded = icu();
  if (loaded == nullptr) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  // U_MASK turns the category number into a single bit, so one AND tests all three groups: for "A"
  // the category is 1 and the mask 2, which lies in the letter group.
  const uint32_t mask = U_MASK(loaded->char_type(static_cast<UChar32>(c)));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

}  // namespace kibo::case_map
