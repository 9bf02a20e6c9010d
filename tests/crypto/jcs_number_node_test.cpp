// Differential test of the ECMAScript number form against Node's own String(x).
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "crypto/jcs.h"
#include "test_support.h"
#include "tests/support/temp_dir.h"

namespace kibo::crypto {
namespace {

// Going through memcpy keeps the exact bits, the sign of zero included, without breaking the
// aliasing rules.
uint64_t bits_of(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}
double from_bits(uint64_t b) {
  double d;
  std::memcpy(&d, &b, 8);
  return d;
}

// Builds the edge cases first and fills up with random values. The fixed seed repeats the same
// generator sequence on each run.
std::vector<double> sample_doubles() {
  std::vector<double> out;
  std::mt19937_64 rng(20240611);
  // Drops infinities and NaN, which the steps below can produce, and stores the rest with both
  // signs, so the list grows by two at a time.
  auto add = [&](double d) {
    if (std::isfinite(d)) {
      out.push_back(d);
      out.push_back(-d);
    }
  };
  // Takes four steps towards zero and four upwards, nine values with d itself. Above the largest
  // double the upward step gives infinity, which add drops.
  auto add_neighbours = [&](double d) {
    double lo = d, hi = d;
    for (int i = 0; i < 4; ++i) {
      lo = std::nextafter(lo, 0.0);
      hi = std::nextafter(hi, INFINITY);
      add(lo);
      add(hi);
    }
    add(d);
  };
  // Every power of ten the type holds, with neighbours: the 1e21 and 1e-7 edges among them.
  for (int e = -324; e <= 308; ++e) add_neighbours(std::strtod(("1e" + std::to_string(e)).c_str(), nullptr));
  for (double edge : {1e21, 1e-7, 1e-6, 9.999999999999999e20, 1e-323, 2.2250738585072014e-308,
                      9007199254740992.0, 1.7976931348623157e308}) {
    add_neighbours(edge);
  }
  // Short decimals and integers, where shortest digits matter most.
  for (int i = 0; i < 50000; ++i) {
    // Up to eight digits scaled by 10^-20 to 10^19; the next value is an integer below 2^53, where
    // a double is exact.
    int64_t mant = static_cast<int64_t>(rng() % 100000000);
    int scale = static_cast<int>(rng() % 40) - 20;
    add(static_cast<double>(mant) * std::pow(10.0, scale));
    add(static_cast<double>(rng() % (uint64_t{1} << 53)));
  }
  // Subnormals.
  for (int i = 0; i < 50000; ++i) add(from_bits(rng() & ((uint64_t{1} << 52) - 1)));
  // Uniform bit patterns (every exponent).
  while (out.size() < 1'100'000) add(from_bits(rng() & 0x7fffffffffffffffULL));
  return out;
}

TEST(JcsNumberAgainstNode, MillionDoublesMatchStringOfX) {
  const kibo::test::TempDir temp("kibo-jcs-node");
  const std::filesystem::path dir = temp.path();
  auto in_path = dir / "doubles.hex";
  auto out_path = dir / "strings.txt";
  auto script_path = dir / "format.js";
  std::vector<double> doubles = sample_doubles();
  ASSERT_GE(doubles.size(), 1'000'000u);
  {
    // Both streams live in this block so that they are flushed and closed before node reads the
    // files.
    std::ofstream in(in_path);
    char line[20];
    for (double d : doubles) {
      std::snprintf(line, sizeof line, "%016llx\n", static_cast<unsigned long long>(bits_of(d)));
      in << line;
    }
    std::ofstream script(script_path);
    // The 16 digits are read as two 32-bit halves because a JavaScript number cannot hold 64 bits
    // exactly: 1.0 arrives as 3ff00000 and 00000000. DataView is big-endian by default, which
    // matches the order of the digits.
    script << R"JS(
const fs = require('fs');
const [inPath, outPath] = process.argv.slice(2);
const lines = fs.readFileSync(inPath, 'latin1').split('\n');
const view = new DataView(new ArrayBuffer(8));
const out = [];
for (const line of lines) {
  if (line.length === 0) continue;
  view.setUint32(0, parseInt(line.slice(0, 8), 16));
  view.setUint32(4, parseInt(line.slice(8), 16));
  out.push(String(view.getFloat64(0)));
}
fs.writeFileSync(outPath, out.join('\n') + '\n');
)JS";
  }
  std::string cmd = "node '" + script_path.string() + "' '" + in_path.string() + "' '" +
                    out_path.string() + "'";
  int status = std::system(cmd.c_str());
  // The exit code means something only after a normal exit. A machine without node fails here
  // instead of skipping the test.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "node failed: " << cmd;
  std::ifstream results(out_path);
  std::string expected;
  size_t mismatches = 0, i = 0;
  for (; i < doubles.size() && std::getline(results, expected); ++i) {
    auto ours = jcs_format_double(doubles[i]);
    ASSERT_TRUE(ours.ok());
    // The counter rises on each mismatch, but just the first ten are printed.
    if (*ours != expected && ++mismatches <= 10) {
      ADD_FAILURE() << "bits " << std::hex << bits_of(doubles[i]) << ": ours " << *ours
                    << ", node " << expected;
    }
  }
  // Catches output with too few lines, which ends the loop early without a mismatch.
  EXPECT_EQ(i, doubles.size());
  EXPECT_EQ(mismatches, 0u);
}

}  // namespace
}  // namespace kibo::crypto
