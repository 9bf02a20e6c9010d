/*
 * Reads a QR image into memory in stages, each refusing with its own message: the path's form, the
 * opened file's type and size, then the bytes themselves. The size is tested twice, since a file
 * may still grow after fstat.
 */
#include "controls/core/public_png.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/utf8.h"

namespace kibo::controls {
namespace {

std::string file_error(std::string_view action, int error) {
  return "The QR image couldn't be " + std::string(action) + ": " + std::strerror(error) + ".";
}

}  // namespace

ControlsResult<std::string> read_public_png(std::string_view path) {
  if (!path.starts_with("/") || path.find('\0') != std::string_view::npos) {
    return fail(std::string(png_text::kNotAbsolute));
  }
  const std::filesystem::path file{std::string(path)};
  if (utf8::ascii_lower(file.extension().string()) != ".png") {
    return fail(std::string(png_text::kNotPng));
  }
  // One open, never following a final link and never waiting on a FIFO; everything after is
  // judged on this descriptor.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // With O_NOFOLLOW, a symbolic link as the last path component fails with ELOOP, which is
    // reported as a wrong kind of file rather than an open error.
    if (errno == ELOOP) return fail(std::string(png_text::kNotRegular));
    return fail(file_error("opened", errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat meta {};
  if (::fstat(fd, &meta) != 0) return fail(file_error("examined", errno));
  // The PNG signature takes 8 bytes, so 9 demands at least one byte after it.
  if (!S_ISREG(meta.st_mode) || meta.st_size < 9 ||
      static_cast<uint64_t>(meta.st_size) > kLargestQRImage) {
    return fail(std::string(png_text::kNotRegular));
  }
  std::string bytes;
  // One byte of room beyond the limit reveals growth: if 8,388,609 bytes arrive, the image is
  // refused instead of being cut short.
  bytes.resize(kLargestQRImage + 1);
  size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return fail(file_error("read", errno));
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  bytes.resize(filled);
  if (bytes.size() > kLargestQRImage || !bytes.starts_with(kPngSignature)) {
    return fail(std::string(png_text::kInvalidFormat));
  }
  return bytes;
}

}  // namespace kibo::controls
