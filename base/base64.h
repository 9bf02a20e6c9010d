// Base64 (RFC 4648): the standard alphabet with padding and the URL-safe alphabet without
// padding, with strict decoders; and lowercase hexadecimal.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kibo::base64 {

using ByteView = std::span<const uint8_t>;

// Standard alphabet (A-Z a-z 0-9 + /) with "=" padding to a multiple of four.
std::string encode(ByteView bytes);
std::string encode(std::string_view bytes);
// URL-safe alphabet (A-Z a-z 0-9 - _) without padding.
std::string encode_url(ByteView bytes);
std::string encode_url(std::string_view bytes);

// Strict decoders: the text must use exactly its alphabet (no white space), the standard form
// must be padded to a multiple of four and the URL-safe form must carry no padding, and the
// unused low bits of the last character must be zero. Errors name the first fault:
// "invalid base64 character {c} at offset {n}", "invalid base64 length {n}",
// "invalid base64 padding", "unexpected base64 padding" (URL-safe form),
// "non-canonical base64 trailing bits".
Result<std::vector<uint8_t>> decode(std::string_view text);
Result<std::vector<uint8_t>> decode_url(std::string_view text);

}  // namespace kibo::base64

namespace kibo::hex {

// Two lowercase hex digits per byte.
std::string encode(std::span<const uint8_t> bytes);
std::string encode(std::string_view bytes);
// Accepts upper- and lowercase digits; errors: "odd hex length {n}",
// "invalid hex character {c} at offset {n}".
Result<std::vector<uint8_t>> decode(std::string_view text);

}  // namespace kibo::hex
