// Reading the runner's public QR image: real PNG files from qrencode, the size limits, the
// path rules, links and FIFOs, and files swapped for links or FIFOs while they are read.
#include "controls/core/public_png.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"

namespace kibo::controls {
namespace public_png_tests {
namespace {

namespace fs = std::filesystem;
using namespace png_text;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string outcome(const ControlsResult<std::string>& r) {
  return r.ok() ? "bytes " + std::to_string(r->size()) : r.error().message;
}

class PublicPngTest : public ::testing::Test {
 protected:
  // A real QR code image of the text, written by qrencode.
  fs::path qr(const std::string& name, const std::string& text) {
    const fs::path path = dir_.path() / name;
    test::command_output("qrencode -o '" + path.string() + "' '" + text + "'");
    return path;
  }
  test::TempDir dir_{"kibo-public-png"};
};

TEST_F(PublicPngTest, AQrencodeImageIsReadWhole) {
  const fs::path path = qr("link-qr.png", "vorn-link:abc");
  ASSERT_TRUE(slurp(path).starts_with(kPngSignature));
  auto r = read_public_png(path.string());
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, slurp(path));
  // The extension in capitals is a PNG all the same.
  fs::copy_file(path, dir_.path() / "LINK.PNG");
  EXPECT_EQ(outcome(read_public_png((dir_.path() / "LINK.PNG").string())),
            "bytes " + std::to_string(slurp(path).size()));
}

TEST_F(PublicPngTest, PathsSizesAndKindsOfFileGiveTheirTexts) {
  const std::string png(kPngSignature);
  write(dir_.path() / "eight.png", png);
  write(dir_.path() / "nine.png", png + "x");
  write(dir_.path() / "limit.png", png + std::string(kLargestQRImage - png.size(), 'x'));
  write(dir_.path() / "over.png", png + std::string(kLargestQRImage + 1 - png.size(), 'x'));
  write(dir_.path() / "plain.png", "not a png at all");
  write(dir_.path() / "image.gif", png + "x");
  fs::create_symlink(qr("target.png", "t"), dir_.path() / "link.png");
  ASSERT_EQ(mkfifo((dir_.path() / "fifo.png").c_str(), 0600), 0);
  fs::create_directory(dir_.path() / "folder.png");

  struct Case {
    std::string path;
    std::string expected;
  };
  const std::string d = dir_.path().string() + "/";
  const std::vector<Case> cases = {
      {"link-qr.png", std::string(kNotAbsolute)},
      {"./nine.png", std::string(kNotAbsolute)},
      {d + "nine.png" + std::string(1, '\0') + "x.png", std::string(kNotAbsolute)},
      {d + "image.gif", std::string(kNotPng)},
      {d + "nine", std::string(kNotPng)},
      {d + "eight.png", std::string(kNotRegular)},
      {d + "nine.png", "bytes 9"},
      {d + "limit.png", "bytes " + std::to_string(kLargestQRImage)},
      {d + "over.png", std::string(kNotRegular)},
      {d + "plain.png", std::string(kInvalidFormat)},
      {d + "link.png", std::string(kNotRegular)},
      {d + "fifo.png", std::string(kNotRegular)},
      {d + "folder.png", std::string(kNotRegular)},
      {d + "missing.png", "The QR image couldn't be opened: No such file or directory."},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(read_public_png(c.path)), c.expected) << c.path;
}

// The name is replaced again and again, atomically, by a regular PNG, a link to another PNG
// and a FIFO; every read gives the regular file's bytes or a refusal, never the link target's
// bytes, and never waits on the FIFO.
TEST_F(PublicPngTest, SwappingFileLinkAndFifoUnderTheNameNeverYieldsTheTarget) {
  const fs::path name = dir_.path() / "link-qr.png";
  const fs::path regular = qr("regular.png", "the public code");
  const fs::path secret = qr("secret.png", "a private file the runner never published");
  ASSERT_NE(slurp(regular), slurp(secret));
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    int round = 0;
    while (!stop.load()) {
      const fs::path next = dir_.path() / ("next-" + std::to_string(round % 3));
      std::error_code ignored;
      fs::remove(next, ignored);
      switch (round % 3) {
        case 0: fs::copy_file(regular, next, ignored); break;
        case 1: fs::create_symlink(secret, next, ignored); break;
        case 2: mkfifo(next.c_str(), 0600); break;
      }
      ::rename(next.c_str(), name.c_str());
      ++round;
    }
  });
  const std::string allowed = slurp(regular);
  // On a loaded machine the swapper may not run for a while: read on until the regular file
  // was seen as well, so the check covers all three kinds.
  int regular_reads = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int i = 0; i < 20'000 || (regular_reads == 0 && std::chrono::steady_clock::now() < give_up);
       ++i) {
    auto r = read_public_png(name.string());
    if (r.ok()) {
      ASSERT_EQ(*r, allowed) << "read " << i << " reached the link's target";
      ++regular_reads;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_GT(regular_reads, 0);
}

}  // namespace
}  // namespace public_png_tests
}  // namespace kibo::controls
