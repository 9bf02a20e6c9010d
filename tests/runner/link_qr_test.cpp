// The link QR encoder against an independent encoder (libqrcodegencpp at level M, any mask, no
// level boost), its PNG read back by libpng, pngcheck and zbarimg, and its terminal text
// turned back into pixels and decoded by zbarimg.
#include "runner/link/qr.h"

#include <gtest/gtest.h>
#include <png.h>
#include <qrcodegen/qrcodegen.hpp>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "link/pairing_health.h"
#include "link/records.h"
#include "runner/link/mac_link.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;

// Letter i is 'A' + (7 * i mod 26), so the text runs A, H, O, V, C and visits all 26 letters
// before repeating, since 7 and 26 share no factor. The tests choose n to hit capacity limits.
// Capitals alone could be packed tighter in alphanumeric mode, so the versions expected below also
// pin byte mode: 15 letters must need version 2.
std::string pattern(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('A' + (i * 7) % 26));
  return s;
}

// The counter is an int because an 8-bit one could never reach 256. The string holds a zero byte
// at the front and bytes above 127, which catches code that stops at a terminator or treats char
// as signed.
std::string every_byte() {
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// This Mac's signed card as `link` shows it, from fixed seeds.
std::string real_card() {
  // The signing seed is 1 to 32 and the other counts down from 200 to 169, so the two never
  // coincide. With the clock pinned below, no argument to the card changes between runs.
  link::SecretKey32 sign_seed, kem_seed;
  for (size_t i = 0; i < 32; ++i) {
    sign_seed.data()[i] = static_cast<uint8_t>(i + 1);
    kem_seed.data()[i] = static_cast<uint8_t>(200 - i);
  }
  auto identity = link::identity_from_seeds(sign_seed, kem_seed);
  EXPECT_TRUE(identity.ok());
  time::ManualClock clock(time::Timestamp::from_unix_seconds(1781000000));
  auto card = build_mac_card(*identity, MacInfo{"Studio", "Mac14,13", "0.4.1", "179"}, clock);
  EXPECT_TRUE(card.ok()) << card.error();
  return link::write_device_card(*card);
}

// The modules are one byte each, row after row, 1 for dark. That is the layout of QrCode::modules,
// so the tests can compare the two vectors directly.
struct Oracle {
  int version;
  int mask;
  std::vector<uint8_t> modules;
};

Oracle oracle_of(const std::string& bytes) {
  const std::vector<uint8_t> data(bytes.begin(), bytes.end());
  // makeBytes forces byte mode, which a text helper would not do for capitals. Versions 1 to 40
  // are open and -1 lets the library choose the mask. The final false matters: with boosting on, a
  // short input would be raised above level M whenever it still fitted, and the grids would
  // differ.
  const qrcodegen::QrCode qr = qrcodegen::QrCode::encodeSegments(
      {qrcodegen::QrSegment::makeBytes(data)}, qrcodegen::QrCode::Ecc::MEDIUM, 1, 40, -1, false);
  Oracle o{qr.getVersion(), qr.getMask(), {}};
  for (int y = 0; y < qr.getSize(); ++y) {
    for (int x = 0; x < qr.getSize(); ++x) o.modules.push_back(qr.getModule(x, y) ? 1 : 0);
  }
  return o;
}

// The mask number read back from the first format copy (level bits 00 for M).
int mask_of(const QrCode& code) {
  // Bits 0 to 5 run down column 8, and bit 6 skips to row 7 because row 6 is the timing pattern.
  // Bit 7 is the corner at (8, 8) and bit 8 lies at (7, 8). Bits 9 to 14 then run left along row 8
  // from column 5 to column 0, jumping the timing column.
  unsigned bits = 0;
  for (int i = 0; i <= 5; ++i) bits |= (qr_module(code, 8, i) ? 1u : 0u) << i;
  bits |= (qr_module(code, 8, 7) ? 1u : 0u) << 6;
  bits |= (qr_module(code, 8, 8) ? 1u : 0u) << 7;
  bits |= (qr_module(code, 7, 8) ? 1u : 0u) << 8;
  for (int i = 9; i < 15; ++i) bits |= (qr_module(code, 14 - i, 8) ? 1u : 0u) << i;
  // The symbol stores its format bits XORed with this constant, so a second XOR restores them. Of
  // the 15 bits the top two are the level, the next three the mask and the low ten error
  // correction: level M with mask 5 leaves 5 after the shift by 10.
  bits ^= 0x5412;
  EXPECT_EQ(bits >> 13, 0u) << "level M";
  return static_cast<int>((bits >> 10) & 7);
}

std::string write_qr_file(const fs::path& path, const std::string& bytes) {
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before its path reaches a reader. Binary mode keeps PNG and PGM bytes unchanged.
  std::ofstream(path, std::ios::binary) << bytes;
  return path.string();
}

struct Pixels {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> grey;
};

// The PNG read by libpng as 8-bit greyscale; width 0 when libpng refuses it.
Pixels read_png(const std::string& png) {
  png_image image{};
  // libpng's simplified API needs a zeroed struct with this version set before the first call.
  image.version = PNG_IMAGE_VERSION;
  Pixels out;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return out;
  // At this point the format is the one libpng found in the file. Requesting grey instead would
  // make libpng convert a colour image and hide the difference.
  if (image.format != PNG_FORMAT_GRAY) return out;
  out.grey.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means rows are packed without padding, so pixel (x, y) is at y * width + x.
  // The width is copied only after this succeeds, which keeps 0 as the sign of failure.
  if (!png_image_finish_read(&image, nullptr, out.grey.data(), 0, nullptr)) return out;
  out.width = image.width;
  out.height = image.height;
  return out;
}

TEST(LinkQr, GridsEqualTheIndependentEncoder) {
  // Most lengths sit on a capacity edge at level M: 14 bytes fill version 1 and 15 need version 2,
  // 180 fill version 9 and 181 need version 10, where the byte count field also widens from 8 to
  // 16 bits. 2331 is the most version 40 holds. A version of 0 means none is pinned and only the
  // independent encoder decides.
  const std::vector<std::pair<std::string, int>> rows = {
      {"", 1},          {pattern(14), 1},  {pattern(15), 2},  {pattern(26), 2},
      {pattern(27), 3}, {pattern(42), 3},  {pattern(180), 9}, {pattern(181), 10},
      {pattern(213), 10}, {pattern(2331), 40}, {every_byte(), 0}, {real_card(), 0},
  };
  for (const auto& [input, version] : rows) {
    SCOPED_TRACE(input.size());
    auto code = encode_qr(input);
    ASSERT_TRUE(code.ok()) << code.error();
    const Oracle o = oracle_of(input);
    if (version != 0) {
      EXPECT_EQ(code->version, version);
    }
    EXPECT_EQ(code->version, o.version);
    EXPECT_EQ(code->size, 4 * code->version + 17);
    EXPECT_EQ(mask_of(*code), o.mask);
    EXPECT_EQ(code->modules, o.modules);
  }
}

// Random contents of every length class: the mask choice (ties to the lower mask included)
// and the block layout of all forty versions agree with the independent encoder.
TEST(LinkQr, RandomInputsAgreeOnMaskAndGrid) {
  // The standard fixes this generator's output for a given seed, so the inputs repeat on every
  // platform. Plain remainders are used below because the library distributions may differ between
  // implementations.
  std::mt19937 random(44);
  std::vector<int> masks(8, 0);
  std::vector<int> versions(41, 0);
  for (int round = 0; round < 400; ++round) {
    // The first 40 rounds step evenly from 0 to 39 * 58 = 2262 bytes, which reaches version 40.
    // The other 360 stay under 700 bytes and crowd the smaller versions.
    const size_t length = round < 40 ? static_cast<size_t>(round * 58) : random() % 700;
    std::string input;
    for (size_t i = 0; i < length; ++i) input.push_back(static_cast<char>(random() & 0xFF));
    auto code = encode_qr(input);
    ASSERT_TRUE(code.ok()) << code.error();
    const Oracle o = oracle_of(input);
    ASSERT_EQ(code->version, o.version) << length;
    ASSERT_EQ(mask_of(*code), o.mask) << length;
    ASSERT_EQ(code->modules, o.modules) << length;
    ++masks[static_cast<size_t>(o.mask)];
    ++versions[static_cast<size_t>(o.version)];
  }
  // Agreement proves little about a mask that never came up, so the sample itself is checked: each
  // mask must have won at least once.
  for (int m = 0; m < 8; ++m) EXPECT_GT(masks[static_cast<size_t>(m)], 0) << "mask " << m;
  EXPECT_GT(versions[40], 0);
}

TEST(LinkQr, TooLongInputIsRefused) {
  // One byte over the 2331 that version 40 holds at level M; the last line of the test shows that
  // the limit itself is still accepted.
  auto code = encode_qr(pattern(2332));
  ASSERT_FALSE(code.ok());
  EXPECT_EQ(code.error(), "2332 bytes is too long for one QR code");
  EXPECT_TRUE(encode_qr(pattern(2331)).ok());
}

TEST(LinkQr, VersionSevenAndUpCarryBothVersionBlocks) {
  // Version 7's 18 version bits as ISO/IEC 18004 tabulates them.
  constexpr unsigned kVersion7 = 0x07C94;
  // Version 6 holds 106 bytes at level M, so 110 is the first step into version 7, the lowest
  // version with version blocks.
  auto code = encode_qr(pattern(110));
  ASSERT_TRUE(code.ok());
  ASSERT_EQ(code->version, 7);
  const int s = code->size;
  // Each block is 3 by 6 modules, beside a finder pattern. With s = 45, bit 0 is at (34, 0) and
  // bit 17 at (36, 5); the bottom left copy swaps x and y.
  for (int i = 0; i < 18; ++i) {
    const bool bit = ((kVersion7 >> i) & 1) != 0;
    EXPECT_EQ(qr_module(*code, s - 11 + i % 3, i / 3), bit) << "top right " << i;
    EXPECT_EQ(qr_module(*code, i / 3, s - 11 + i % 3), bit) << "bottom left " << i;
  }
  auto small = encode_qr(pattern(106));
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(small->version, 6);
}

TEST(LinkQr, OutsideTheSymbolIsLight) {
  auto code = encode_qr("x");
  ASSERT_TRUE(code.ok());
  // The finder corner is dark, so a function that returned false everywhere would fail here.
  EXPECT_TRUE(qr_module(*code, 0, 0));
  // Version 1 has 21 modules a side, so 21 is the first coordinate outside. An unchecked
  // row-by-row index would turn (21, 0) into (0, 1), a dark finder module.
  for (auto [x, y] : std::vector<std::pair<int, int>>{{-1, 0}, {0, -1}, {21, 0}, {0, 21}, {-5, 40}}) {
    EXPECT_FALSE(qr_module(*code, x, y)) << x << "," << y;
  }
}

TEST(LinkQr, PngOfVersionOneHasItsGeometry) {
  auto code = encode_qr(pattern(10));
  ASSERT_TRUE(code.ok());
  const std::string png = render_qr_png(*code);
  const Pixels p = read_png(png);
  // 21 modules plus a quiet zone of 4 on both sides, at 8 pixels each: 29 * 8 = 232. The symbol
  // therefore starts at pixel 32.
  ASSERT_EQ(p.width, 232u);
  ASSERT_EQ(p.height, 232u);
  for (uint32_t y = 0; y < 32; ++y) {
    for (uint32_t x = 0; x < 32; ++x) ASSERT_EQ(p.grey[y * 232 + x], 255) << x << "," << y;
  }
  EXPECT_EQ(p.grey[32 * 232 + 32], 0);
  for (int y = 0; y < code->size; ++y) {
    for (int x = 0; x < code->size; ++x) {
      const uint8_t want = qr_module(*code, x, y) ? 0 : 255;
      for (int dy = 0; dy < 8; ++dy) {
        for (int dx = 0; dx < 8; ++dx) {
          ASSERT_EQ(p.grey[static_cast<size_t>((32 + y * 8 + dy) * 232 + 32 + x * 8 + dx)], want);
        }
      }
    }
  }
  // Exactly signature, IHDR, one IDAT, IEND.
  std::vector<std::string> chunks;
  // The walk starts after the 8-byte signature. A chunk is a 4-byte big-endian length, a 4-byte
  // type, the data and a 4-byte CRC, hence the step of 12 + length. The casts stop bytes above 127
  // from being sign-extended.
  for (size_t at = 8; at + 8 <= png.size();) {
    const uint32_t length = (static_cast<uint8_t>(png[at]) << 24) | (static_cast<uint8_t>(png[at + 1]) << 16) |
                            (static_cast<uint8_t>(png[at + 2]) << 8) | static_cast<uint8_t>(png[at + 3]);
    chunks.push_back(png.substr(at + 4, 4));
    at += 12 + length;
  }
  EXPECT_EQ(chunks, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
}

TEST(LinkQr, PngsPassPngcheckAndDecodeToTheirInput) {
  test::TempDir dir("kibo-qr");
  const std::vector<std::string> inputs = {"", "kibo", pattern(15), pattern(100), pattern(400),
                                           pattern(1200), every_byte(), real_card()};
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(i);
    auto code = encode_qr(inputs[i]);
    ASSERT_TRUE(code.ok());
    const fs::path path = dir.path() / ("code" + std::to_string(i) + ".png");
    write_qr_file(path, render_qr_png(*code));
    const std::string check = test::command_output("pngcheck '" + path.string() + "' 2>&1");
    EXPECT_NE(check.find("OK:"), std::string::npos) << check;
    EXPECT_EQ(test::read_qr_code(path), inputs[i]);
  }
}

// Terminal text back to pixels: each character is two module rows, 8 pixels per module.
TEST(LinkQr, AnsiTextHasItsShapeAndDecodes) {
  for (const std::string& input : {pattern(10), real_card()}) {
    auto code = encode_qr(input);
    ASSERT_TRUE(code.ok());
    const std::string text = render_qr_ansi(*code);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      // Black on bright white: spaces show as light modules and block glyphs as dark ones,
      // whatever the terminal's own colours.
      const std::string on = "\x1b[30;107m";
      const std::string off = "\x1b[0m";
      ASSERT_EQ(line.rfind(on, 0), 0u);
      // Checked before the cut below, where a shorter line would make the unsigned length wrap.
      ASSERT_GE(line.size(), on.size() + off.size());
      ASSERT_EQ(line.substr(line.size() - off.size()), off);
      lines.push_back(line.substr(on.size(), line.size() - on.size() - off.size()));
    }
    const int columns = code->size + 4;
    // Two light modules surround the symbol, and two module rows share a line. Version 1 has 21 +
    // 4 = 25 rows, so 13 lines. The size 4v + 17 is odd, so the last line's lower half is spare.
    ASSERT_EQ(lines.size(), static_cast<size_t>((code->size + 4 + 1) / 2));
    if (code->version == 1) {
      ASSERT_EQ(lines.size(), 13u);
    }

    // Each line as module pairs (top, bottom).
    std::vector<std::vector<uint8_t>> rows;
    for (const std::string& line : lines) {
      std::vector<uint8_t> top, bottom;
      for (size_t at = 0; at < line.size();) {
        if (line[at] == ' ') {
          top.push_back(0), bottom.push_back(0), at += 1;
          continue;
        }
        // Each block glyph takes three bytes in UTF-8: U+2588 is dark in both halves, U+2580 in
        // the top and U+2584 in the bottom.
        const std::string glyph = line.substr(at, 3);
        at += 3;
        top.push_back(glyph == "\u2588" || glyph == "\u2580");
        bottom.push_back(glyph == "\u2588" || glyph == "\u2584");
        ASSERT_TRUE(glyph == "\u2588" || glyph == "\u2580" || glyph == "\u2584") << glyph;
      }
      ASSERT_EQ(top.size(), static_cast<size_t>(columns));
      rows.push_back(top);
      rows.push_back(bottom);
    }
    // Starting at -2 covers the margin too, since qr_module answers light outside the symbol.
    for (int y = -2; y < code->size + 2; ++y) {
      for (int x = -2; x < code->size + 2; ++x) {
        ASSERT_EQ(rows[static_cast<size_t>(y + 2)][static_cast<size_t>(x + 2)] != 0, qr_module(*code, x, y));
      }
    }
    // A greyscale PGM with two more modules of white around it, decoded by zbarimg.
    test::TempDir dir("kibo-qr-ansi");
    const int border = 2, scale = 6;
    const int w = (columns + 2 * border) * scale;
    const int h = (static_cast<int>(rows.size()) + 2 * border) * scale;
    std::string pgm = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    for (int py = 0; py < h; ++py) {
      for (int px = 0; px < w; ++px) {
        // Dividing before subtracting gives -2 and -1 for the first 12 pixels, which the bounds
        // test below turns white. Modules here are 6 pixels wide.
        const int r = py / scale - border, c = px / scale - border;
        const bool dark = r >= 0 && c >= 0 && r < static_cast<int>(rows.size()) && c < columns &&
                          rows[static_cast<size_t>(r)][static_cast<size_t>(c)] != 0;
        pgm.push_back(dark ? '\0' : static_cast<char>(0xFF));
      }
    }
    const fs::path path = dir.path() / "ansi.pgm";
    write_qr_file(path, pgm);
    EXPECT_EQ(test::read_qr_code(path), input);
  }
}

}  // namespace
}  // namespace kibo::runner
