// The link QR code: QR code model 2 in byte mode at error-correction level M, with the
// version and mask chosen automatically, and its two renderings (terminal text and PNG).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kibo::runner {

// An encoded symbol; `modules` and `is_function` are size × size, index x + y × size.
struct QrCode {
  int version = 1;  // 1 to 40
  int size = 21;    // 4 × version + 17
  std::vector<uint8_t> modules;      // 1 = dark
  std::vector<uint8_t> is_function;  // finder, separator, timing, alignment, format, version
};

// The symbol of these bytes, or "{n} bytes is too long for one QR code".
Result<QrCode> encode_qr(std::string_view bytes);

// Dark or light; every coordinate outside the symbol is light (the quiet zone).
bool qr_module(const QrCode& code, int x, int y);

// Two module rows per line in half blocks, black on bright white, with a two-module quiet
// zone; every line starts with ESC "[30;107m" and ends with ESC "[0m" and a newline.
std::string render_qr_ansi(const QrCode& code);

// An 8-bit greyscale PNG, 8 pixels per module, a 4-module quiet zone, one IDAT chunk.
std::string render_qr_png(const QrCode& code);

// One PNG chunk appended to `out`: length, type, data, CRC-32 of type and data.
void write_png_chunk(std::string& out, std::string_view type, std::string_view data);

}  // namespace kibo::runner
