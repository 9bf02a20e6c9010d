// A version-40 link QR code (2331 bytes) encoded by our encoder and by libqrcodegencpp at the
// same level and with the same automatic mask, and the PNG rendering of ours; the median of
// seven rounds per encoder, in microseconds per encode, and the ratio ours / theirs.
#include <qrcodegen/qrcodegen.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "runner/link/qr.h"

namespace {

double median_us(const std::function<void()>& once, int per_round) {
  std::vector<double> rounds;
  for (int r = 0; r < 7; ++r) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < per_round; ++i) once();
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    rounds.push_back(took.count() / per_round);
  }
  std::sort(rounds.begin(), rounds.end());
  return rounds[rounds.size() / 2];
}

}  // namespace

int main() {
  std::string input;
  for (int i = 0; i < 2331; ++i) input.push_back(static_cast<char>((i * 131 + 7) & 0xFF));
  const std::vector<uint8_t> bytes(input.begin(), input.end());
  size_t sink = 0;
  const double ours = median_us([&] { sink += kibo::runner::encode_qr(input)->modules.size(); }, 20);
  const double theirs = median_us(
      [&] {
        sink += static_cast<size_t>(
            qrcodegen::QrCode::encodeSegments({qrcodegen::QrSegment::makeBytes(bytes)},
                                              qrcodegen::QrCode::Ecc::MEDIUM, 1, 40, -1, false)
                .getSize());
      },
      20);
  const auto code = kibo::runner::encode_qr(input);
  const double png = median_us([&] { sink += kibo::runner::render_qr_png(*code).size(); }, 5);
  std::printf("encode, version 40, 2331 bytes: ours %.0f us, libqrcodegencpp %.0f us, ratio %.2f\n",
              ours, theirs, ours / theirs);
  std::printf("render_qr_png, version 40 (1480 x 1480 pixels): %.0f us\n", png);
  return sink == 0 ? 1 : 0;
}
