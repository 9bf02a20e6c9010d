/*
 * Turns a byte string into a QR symbol at error-correction level M and draws it as terminal text
 * or as a PNG. The encoder picks the smallest version that fits, packs the bytes into a bit
 * stream, adds Reed–Solomon codewords and lays them out on a grid. The grid needs its function
 * patterns first, since placing and masking data both skip the modules marked as such. All eight
 * masks are then tried and the one with the lowest penalty is kept. Both renderers read the
 * finished symbol through one bounds-checked lookup, which also supplies the light border.
 */
#include "runner/link/qr.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>

namespace kibo::runner {
namespace {

// Level M, by version 1 to 40 (index 0 unused): error-correction codewords per block and the
// number of blocks, as ISO/IEC 18004 lists them.
constexpr std::array<int, 41> kEccPerBlock = {
    -1, 10, 16, 26, 18, 24, 16, 18, 22, 22, 26, 30, 22, 22, 24, 24, 28, 28, 26, 26, 26,
    26, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28};
constexpr std::array<int, 41> kBlocks = {
    -1, 1,  1,  1,  2,  2,  4,  4,  4,  5,  5,  5,  8,  9,  9,  10, 10, 11, 13, 14, 16,
    17, 17, 18, 20, 21, 23, 25, 26, 28, 29, 31, 33, 35, 37, 38, 40, 43, 45, 47, 49};

// Weights of the four mask penalties: a run of five like modules, a 2x2 block of one colour, a
// finder-like pattern, and each step of 5 percent away from an even balance.
constexpr int kPenaltyRun = 3;
constexpr int kPenaltyBlock = 3;
constexpr int kPenaltyFinder = 40;
constexpr int kPenaltyBalance = 10;

// Counts the modules left for data and error correction once all function patterns are taken out.
// The count need not be a multiple of 8: version 2 has 359, which makes 44 codewords and 7 spare
// modules.
int raw_data_modules(int v) {
  int result = (16 * v + 128) * v + 64;
  if (v >= 2) {
    const int a = v / 7 + 2;
    result -= (25 * a - 10) * a - 55;
    if (v >= 7) result -= 36;
  }
  return result;
}

// Version 7 has 1568 raw modules, so 196 codewords. Its 4 blocks carry 18 error-correction
// codewords each, which leaves 196 - 72 = 124 for data.
int data_codewords(int v) { return raw_data_modules(v) / 8 - kEccPerBlock[v] * kBlocks[v]; }

// ---------------------------------------------------------------- Reed–Solomon over 0x11D

uint8_t gf_multiply(uint8_t a, uint8_t b) {
  unsigned product = 0;
  for (int i = 7; i >= 0; --i) {
    // Doubles the product and, when bit 7 was set, cancels the bit that leaves the byte, so the
    // value stays below 256. For 0x80 times 2 this gives 0x100 ^ 0x11D = 0x1D.
    product = (product << 1) ^ ((product >> 7) * 0x11D);
    product ^= ((b >> i) & 1u) * a;
  }
  return static_cast<uint8_t>(product);
}

// Coefficients of the generator of degree n (highest term implied), roots α^0 … α^(n−1).
std::vector<uint8_t> rs_generator(int degree) {
  // The degree must be at least 1, since the last coefficient is set at once. That coefficient
  // makes the starting polynomial the constant 1.
  std::vector<uint8_t> poly(static_cast<size_t>(degree), 0);
  poly.back() = 1;
  uint8_t root = 1;
  for (int i = 0; i < degree; ++i) {
    for (size_t j = 0; j < poly.size(); ++j) {
      poly[j] = gf_multiply(poly[j], root);
      // Multiplies by (x - root) in place; ascending order matters because the next coefficient
      // must still be the old one. Degree 2 goes from {0, 1} to {1, 1} for root 1, then to {3, 2}
      // for root 2.
      if (j + 1 < poly.size()) poly[j] ^= poly[j + 1];
    }
    root = gf_multiply(root, 0x02);
  }
  return poly;
}

// Long division with a shift register: each data byte is added to the leading term, the register
// moves one place, and the generator times that factor is subtracted, which in this field is XOR.
// What remains after the last byte is the block's error correction.
std::vector<uint8_t> rs_remainder(const uint8_t* data, size_t length,
                                  const std::vector<uint8_t>& generator) {
  std::vector<uint8_t> rest(generator.size(), 0);
  for (size_t i = 0; i < length; ++i) {
    const uint8_t factor = data[i] ^ rest.front();
    std::rotate(rest.begin(), rest.begin() + 1, rest.end());
    rest.back() = 0;
    for (size_t j = 0; j < rest.size(); ++j) rest[j] ^= gf_multiply(generator[j], factor);
  }
  return rest;
}

// ---------------------------------------------------------------- the symbol under construction

class Grid {
 public:
  // The side runs from 21 modules at version 1 to 177 at version 40.
  explicit Grid(int version) : version_(version), size_(4 * version + 17) {
    modules_.assign(static_cast<size_t>(size_ * size_), 0);
    function_.assign(modules_.size(), 0);
  }
  int size() const { return size_; }
  bool dark(int x, int y) const { return modules_[index(x, y)] != 0; }
  bool function(int x, int y) const { return function_[index(x, y)] != 0; }
  void set(int x, int y, bool dark) { modules_[index(x, y)] = dark ? 1 : 0; }
  // Marks the module as reserved besides colouring it; from then on data placement and masking
  // leave it alone.
  void set_function(int x, int y, bool dark) {
    set(x, y, dark);
    function_[index(x, y)] = 1;
  }

  // Later patterns overwrite earlier ones, so the order counts: the timing lines run the full
  // width and height, and the finders then replace their ends.
  void draw_function_patterns() {
    for (int i = 0; i < size_; ++i) {
      set_function(6, i, i % 2 == 0);
      set_function(i, 6, i % 2 == 0);
    }
    draw_finder(3, 3);
    draw_finder(size_ - 4, 3);
    draw_finder(3, size_ - 4);
    const std::vector<int> positions = alignment_positions();
    // Wraps around for version 1, whose position list is empty, but the loops below then do not
    // run.
    const size_t last = positions.size() - 1;
    for (size_t i = 0; i < positions.size(); ++i) {
      for (size_t j = 0; j < positions.size(); ++j) {
        const bool on_finder = (i == 0 && j == 0) || (i == 0 && j == last) ||
                               (i == last && j == 0);
        if (!on_finder && positions.size() > 1) draw_alignment(positions[i], positions[j]);
      }
    }
    // A placeholder that reserves the format modules before data is placed; the real mask number
    // is drawn later over the same modules.
    draw_format(0);
    draw_version();
  }

  void place_codewords(const std::vector<uint8_t>& codewords) {
    const size_t total_bits = codewords.size() * 8;
    size_t bit = 0;
    bool upward = true;
    for (int right = size_ - 1; right >= 1; right -= 2) {
      // Column 6 is the vertical timing line and belongs to no pair. At size 21 the pairs start at
      // 20, 18 and so on down to 8, then at 5, 3 and 1.
      if (right == 6) right = 5;
      for (int step = 0; step < size_; ++step) {
        const int y = upward ? size_ - 1 - step : step;
        for (int j = 0; j < 2; ++j) {
          const int x = right - j;
          // Once the codewords run out, the spare modules stay light here; masking still applies
          // to them.
          if (function(x, y) || bit >= total_bits) continue;
          set(x, y, ((codewords[bit >> 3] >> (7 - (bit & 7))) & 1) != 0);
          ++bit;
        }
      }
      upward = !upward;
    }
  }

  // Flips the data modules the mask pattern selects; applying it twice undoes it.
  void apply_mask(int mask) {
    for (int y = 0; y < size_; ++y) {
      for (int x = 0; x < size_; ++x) {
        if (function(x, y)) continue;
        bool flip = false;
        switch (mask) {
          case 0: flip = (x + y) % 2 == 0; break;
          case 1: flip = y % 2 == 0; break;
          case 2: flip = x % 3 == 0; break;
          case 3: flip = (x + y) % 3 == 0; break;
          case 4: flip = (x / 3 + y / 2) % 2 == 0; break;
          case 5: flip = x * y % 2 + x * y % 3 == 0; break;
          case 6: flip = (x * y % 2 + x * y % 3) % 2 == 0; break;
          default: flip = ((x + y) % 2 + x * y % 3) % 2 == 0; break;
        }
        if (flip) modules_[index(x, y)] ^= 1;
      }
    }
  }

  void draw_format(int mask) {
    const unsigned data = static_cast<unsigned>(mask);  // level M's two bits are 00
    unsigned rest = data;
    // Divides the five data bits, followed by ten zeros, by 0x537 to get ten check bits. For mask
    // 1 the remainder is 0x137, so the 15 bits are 0x537 ^ 0x5412 = 0x5125.
    for (int i = 0; i < 10; ++i) rest = (rest << 1) ^ ((rest >> 9) * 0x537);
    const unsigned bits = ((data << 10) | rest) ^ 0x5412;
    const auto bit = [bits](int i) { return ((bits >> i) & 1) != 0; };
    // The first copy bends around the top-left finder and steps over row 6 and column 6, which
    // hold the timing lines.
    for (int i = 0; i <= 5; ++i) set_function(8, i, bit(i));
    set_function(8, 7, bit(6));
    set_function(8, 8, bit(7));
    set_function(7, 8, bit(8));
    for (int i = 9; i < 15; ++i) set_function(14 - i, 8, bit(i));
    // The second copy is split between the top-right and bottom-left finders, so the format
    // survives damage to one corner.
    for (int i = 0; i < 8; ++i) set_function(size_ - 1 - i, 8, bit(i));
    for (int i = 8; i < 15; ++i) set_function(8, size_ - 15 + i, bit(i));
    // This module is dark in every symbol and carries no format bit.
    set_function(8, size_ - 8, true);
  }

  long penalty() const {
    long score = 0;
    for (int line = 0; line < size_; ++line) {
      score += line_penalty([&](int i) { return dark(i, line); });
      score += line_penalty([&](int i) { return dark(line, i); });
    }
    for (int y = 0; y + 1 < size_; ++y) {
      for (int x = 0; x + 1 < size_; ++x) {
        const bool c = dark(x, y);
        // The windows overlap, so a 3x3 area of one colour counts four times and costs 12.
        if (c == dark(x + 1, y) && c == dark(x, y + 1) && c == dark(x + 1, y + 1)) {
          score += kPenaltyBlock;
        }
      }
    }
    long dark_count = 0;
    for (uint8_t m : modules_) dark_count += m;
    const long total = static_cast<long>(modules_.size());
    // Counts the full 5 percent steps away from half dark. With 441 modules, 220 dark give 0 and
    // 243 dark give (450 + 440) / 441 - 1 = 1. The side is odd, so the total is odd too, an exact
    // half cannot occur and the result is not negative.
    const long k = (std::labs(dark_count * 20 - total * 10) + total - 1) / total - 1;
    score += k * kPenaltyBalance;
    return score;
  }

  // Callable only on an rvalue because it moves the module vectors out, which leaves the grid
  // unusable.
  QrCode finish() && {
    QrCode code;
    code.version = version_;
    code.size = size_;
    code.modules = std::move(modules_);
    code.is_function = std::move(function_);
    return code;
  }

 private:
  size_t index(int x, int y) const { return static_cast<size_t>(x) + static_cast<size_t>(y) * size_; }

  void draw_finder(int cx, int cy) {
    // Reaches one module beyond the 7x7 finder to draw its light separator; the parts that fall
    // outside the symbol are skipped.
    for (int dy = -4; dy <= 4; ++dy) {
      for (int dx = -4; dx <= 4; ++dx) {
        const int x = cx + dx;
        const int y = cy + dy;
        if (x < 0 || y < 0 || x >= size_ || y >= size_) continue;
        const int distance = std::max(std::abs(dx), std::abs(dy));
        set_function(x, y, distance != 2 && distance != 4);
      }
    }
  }

  void draw_alignment(int cx, int cy) {
    for (int dy = -2; dy <= 2; ++dy) {
      for (int dx = -2; dx <= 2; ++dx) {
        set_function(cx + dx, cy + dy, std::max(std::abs(dx), std::abs(dy)) != 1);
      }
    }
  }

  std::vector<int> alignment_positions() const {
    if (version_ == 1) return {};
    const int a = version_ / 7 + 2;
    // Spaces the centres evenly, by an even step, back from the far edge; any unevenness falls
    // between the first two. Version 7 has size 45, a = 3 and step 70 / 8 * 2 = 16, giving 6, 22
    // and 38.
    const int step = (version_ * 8 + a * 3 + 5) / (a * 4 - 4) * 2;
    std::vector<int> positions{6};
    for (int k = a - 2; k >= 0; --k) positions.push_back(size_ - 7 - k * step);
    return positions;
  }

  void draw_version() {
    if (version_ < 7) return;
    unsigned rest = static_cast<unsigned>(version_);
    // Works like the format bits, with twelve check bits: version 7 leaves the remainder 0xC94, so
    // the 18 bits are 0x07C94.
    for (int i = 0; i < 12; ++i) rest = (rest << 1) ^ ((rest >> 11) * 0x1F25);
    const unsigned bits = (static_cast<unsigned>(version_) << 12) | rest;
    for (int i = 0; i < 18; ++i) {
      const bool on = ((bits >> i) & 1) != 0;
      // Fills a block three modules wide and six high beside the top-right finder; swapping the
      // coordinates gives its mirror beside the bottom-left one.
      const int a = size_ - 11 + i % 3;
      const int b = i / 3;
      set_function(a, b, on);
      set_function(b, a, on);
    }
  }

  // Runs of five or more and finder-like patterns along one row or column; the symbol's
  // edge counts as a light run as long as the symbol is wide.
  template <typename Dark>
  long line_penalty(Dark dark_at) const {
    long score = 0;
    std::array<int, 7> history{};  // most recent run first
    const auto push = [&](int run) {
      // Only the first run finds a zero here, since that run is stored at least as long as the
      // symbol is wide.
      if (history[0] == 0) run += size_;  // the light edge before the first run
      std::copy_backward(history.begin(), history.end() - 1, history.end());
      history[0] = run;
    };
    const auto finder_like = [&]() -> long {
      // Looks for dark, light, dark, light, dark in the ratio 1:1:3:1:1, with at least four units
      // of light on one side and one on the other. A pattern with four on both sides counts twice.
      const int n = history[1];
      const bool core = n > 0 && history[2] == n && history[3] == n * 3 && history[4] == n &&
                        history[5] == n;
      return (core && history[0] >= n * 4 && history[6] >= n ? 1 : 0) +
             (core && history[6] >= n * 4 && history[0] >= n ? 1 : 0);
    };
    // Every line is taken to start light. One that starts dark first pushes a light run of length
    // 0, which keeps light and dark alternating in the history.
    bool colour = false;
    int run = 0;
    for (int i = 0; i < size_; ++i) {
      if (dark_at(i) == colour) {
        ++run;
        // A run of 5 costs 3 and each further module 1, so a run of 7 costs 5.
        if (run == 5) {
          score += kPenaltyRun;
        } else if (run > 5) {
          ++score;
        }
      } else {
        push(run);
        // Checked only when a light run has just ended, so that the newest entry is the light side
        // of a possible pattern.
        if (!colour) score += finder_like() * kPenaltyFinder;
        colour = dark_at(i);
        run = 1;
      }
    }
    // A line that ends dark stores that run first; the light run after it then consists of the
    // edge alone.
    if (colour) {
      push(run);
      run = 0;
    }
    push(run + size_);  // the light edge after the last run
    score += finder_like() * kPenaltyFinder;
    return score;
  }

  int version_;
  int size_;
  // Both vectors go row by row, x + y * size, with 1 for dark and for reserved.
  std::vector<uint8_t> modules_;
  std::vector<uint8_t> function_;
};

// Bits appended most significant first.
class BitStream {
 public:
  void append(uint32_t value, int width) {
    for (int i = width - 1; i >= 0; --i) bits_.push_back(static_cast<uint8_t>((value >> i) & 1));
  }
  size_t size() const { return bits_.size(); }
  // Bits beyond the last whole byte would be dropped, so callers fill the stream to a byte
  // boundary first.
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> out(bits_.size() / 8, 0);
    for (size_t i = 0; i < out.size() * 8; ++i) out[i >> 3] |= bits_[i] << (7 - (i & 7));
    return out;
  }

 private:
  std::vector<uint8_t> bits_;
};

// Data codewords split into blocks (short ones first), each with its ECC, then interleaved.
std::vector<uint8_t> with_error_correction(const std::vector<uint8_t>& data, int version) {
  const int blocks = kBlocks[version];
  const int ecc_length = kEccPerBlock[version];
  const int raw_codewords = raw_data_modules(version) / 8;
  // Version 8 has 242 codewords in 4 blocks: 242 % 4 = 2, so two short blocks of 60 and two of 61.
  // Less 22 for error correction, they hold 38, 38, 39 and 39 data codewords. When the division is
  // even, all blocks count as short.
  const int short_blocks = blocks - raw_codewords % blocks;
  const int short_length = raw_codewords / blocks;
  const std::vector<uint8_t> generator = rs_generator(ecc_length);

  std::vector<std::vector<uint8_t>> parts;  // every block padded to the long length
  size_t offset = 0;
  for (int b = 0; b < blocks; ++b) {
    const int data_length = short_length - ecc_length + (b < short_blocks ? 0 : 1);
    std::vector<uint8_t> block(data.begin() + static_cast<long>(offset),
                               data.begin() + static_cast<long>(offset + data_length));
    offset += static_cast<size_t>(data_length);
    const std::vector<uint8_t> ecc = rs_remainder(block.data(), block.size(), generator);
    // Added after the error correction is computed, so the filler does not enter it; it only lines
    // up the error-correction part of all blocks.
    if (b < short_blocks) block.push_back(0);  // the index short blocks lack
    block.insert(block.end(), ecc.begin(), ecc.end());
    parts.push_back(std::move(block));
  }

  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(raw_codewords));
  const size_t skipped = static_cast<size_t>(short_length - ecc_length);
  // Takes the first codeword of every block, then the second, and so on, which spreads local
  // damage over several blocks. The filler of the short blocks is left out.
  for (size_t i = 0; i < parts.front().size(); ++i) {
    for (int b = 0; b < blocks; ++b) {
      if (i == skipped && b < short_blocks) continue;
      out.push_back(parts[static_cast<size_t>(b)][i]);
    }
  }
  return out;
}

// Most significant byte first, the order PNG uses for its integers.
void put_u32(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

}  // namespace

// Fails only when the input exceeds version 40, which holds 2331 bytes at this level. Empty input
// still gives a version 1 symbol.
Result<QrCode> encode_qr(std::string_view bytes) {
  const size_t count = bytes.size();
  int version = 0;
  int count_bits = 0;
  for (int v = 1; v <= 40; ++v) {
    // The length field widens from version 10 on, so the bits needed must be worked out per
    // version. Fourteen bytes need 4 + 8 + 112 = 124 of version 1's 128 bits; fifteen need 132 and
    // move to version 2.
    const int width = v <= 9 ? 8 : 16;
    if (count >> width != 0) continue;
    const size_t needed = 4 + static_cast<size_t>(width) + 8 * count;
    if (needed <= 8 * static_cast<size_t>(data_codewords(v))) {
      version = v;
      count_bits = width;
      break;
    }
  }
  if (version == 0) return err(std::to_string(count) + " bytes is too long for one QR code");

  const size_t capacity_bits = 8 * static_cast<size_t>(data_codewords(version));
  BitStream stream;
  stream.append(0b0100, 4);
  stream.append(static_cast<uint32_t>(count), count_bits);
  for (char c : bytes) stream.append(static_cast<uint8_t>(c), 8);
  // Up to four zero bits end the data, fewer if the capacity is reached first.
  stream.append(0, static_cast<int>(std::min<size_t>(4, capacity_bits - stream.size())));
  stream.append(0, static_cast<int>((8 - stream.size() % 8) % 8));
  // The XOR switches the filler between 0xEC and 0x11 until the capacity is full. Ten bytes in
  // version 1 reach 96 bits and get four filler codewords.
  for (uint8_t pad = 0xEC; stream.size() < capacity_bits; pad ^= 0xEC ^ 0x11) stream.append(pad, 8);

  Grid grid(version);
  grid.draw_function_patterns();
  grid.place_codewords(with_error_correction(stream.bytes(), version));

  int best_mask = 0;
  long best_score = std::numeric_limits<long>::max();
  for (int mask = 0; mask < 8; ++mask) {
    grid.apply_mask(mask);
    // Drawn before scoring because the format modules count towards the penalty and differ by
    // mask.
    grid.draw_format(mask);
    const long score = grid.penalty();
    // Strictly less, so the lowest mask number wins a tie.
    if (score < best_score) {
      best_score = score;
      best_mask = mask;
    }
    // Masking is its own inverse, so this restores the plain data for the next try.
    grid.apply_mask(mask);
  }
  grid.apply_mask(best_mask);
  // Needed again, since the loop left the format bits of mask 7 in the grid.
  grid.draw_format(best_mask);
  return std::move(grid).finish();
}

// Coordinates outside the symbol read as light, which lets the renderers draw the quiet border by
// simply running past the edges.
bool qr_module(const QrCode& code, int x, int y) {
  if (x < 0 || y < 0 || x >= code.size || y >= code.size) return false;
  return code.modules[static_cast<size_t>(x) + static_cast<size_t>(y) * code.size] != 0;
}

std::string render_qr_ansi(const QrCode& code) {
  std::string out;
  // Each text line shows two module rows by means of half blocks. The side is odd, so the last
  // line reaches one row further: at size 21 it covers rows 22 and 23, giving two light rows above
  // and three below.
  for (int y = -2; y < code.size + 2; y += 2) {
    // Sets black on bright white explicitly, so dark modules stay dark on a terminal with a dark
    // theme; the reset before each newline keeps the colours from spilling over.
    out += "\x1b[30;107m";
    for (int x = -2; x <= code.size + 1; ++x) {
      const bool top = qr_module(code, x, y);
      const bool bottom = qr_module(code, x, y + 1);
      if (top && bottom) {
        out += "\u2588";
      } else if (top) {
        out += "\u2580";
      } else if (bottom) {
        out += "\u2584";
      } else {
        out += ' ';
      }
    }
    out += "\x1b[0m\n";
  }
  return out;
}

// The length counts the data alone, while the checksum covers the type and the data but not the
// length.
void write_png_chunk(std::string& out, std::string_view type, std::string_view data) {
  put_u32(out, static_cast<uint32_t>(data.size()));
  out.append(type);
  out.append(data);
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(type.data()), static_cast<uInt>(type.size()));
  // zlib answers a null buffer with the initial value, so empty data is not passed at all.
  // A chunk's data is far below 4 GiB here (at most about 2 MB of zlib stream).
  if (!data.empty()) {
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  }
  put_u32(out, static_cast<uint32_t>(crc));
}

std::string render_qr_png(const QrCode& code) {
  constexpr int kScale = 8;
  constexpr int kQuiet = 4;
  // Version 1 gives 8 * (21 + 8) = 232 pixels a side. Each row takes one byte more for its filter
  // type.
  const int side = kScale * (code.size + 2 * kQuiet);
  const size_t row_bytes = static_cast<size_t>(side) + 1;

  std::string raw(row_bytes * static_cast<size_t>(side), '\0');
  for (int py = 0; py < side; ++py) {
    char* row = raw.data() + row_bytes * static_cast<size_t>(py);
    row[0] = 0;  // filter type None
    // The division comes before the shift, so pixels 0 to 31 land on -4 to -1, the quiet zone, and
    // pixel 32 starts module 0.
    const int y = py / kScale - kQuiet;
    for (int px = 0; px < side; ++px) {
      const int x = px / kScale - kQuiet;
      row[1 + px] = qr_module(code, x, y) ? static_cast<char>(0) : static_cast<char>(0xFF);
    }
  }

  // Holds the buffer's capacity going in and the compressed length coming out, to which the string
  // is then cut.
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  // Only a too-small buffer or too little memory can fail here; the bound rules out the first.
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                Z_DEFAULT_COMPRESSION) != Z_OK) {
    std::abort();
  }
  packed.resize(packed_size);

  std::string header;
  put_u32(header, static_cast<uint32_t>(side));
  put_u32(header, static_cast<uint32_t>(side));
  header += std::string("\x08\x00\x00\x00\x00", 5);  // depth 8, greyscale, deflate, no filter, no interlace

  std::string png("\x89PNG\r\n\x1a\n", 8);
  write_png_chunk(png, "IHDR", header);
  write_png_chunk(png, "IDAT", packed);
  write_png_chunk(png, "IEND", {});
  return png;
}

}  // namespace kibo::runner
