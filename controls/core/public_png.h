// The runner's public link-QR image, read from the path the runner handed back: an absolute
// local .png path, a regular file (never through a link) of 9 bytes to 8 MiB that begins with
// the PNG signature. The file is opened once and judged by its descriptor, so nothing can be
// swapped in between the check and the read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "controls/core/ipc_error.h"

namespace kibo::controls {

inline constexpr size_t kLargestQRImage = 8'388'608;
inline constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

namespace png_text {
inline constexpr std::string_view kNotAbsolute =
    "The runner did not return an absolute local QR image path.";
inline constexpr std::string_view kNotPng = "The runner's QR image must be a local PNG file.";
inline constexpr std::string_view kNotRegular =
    "The public QR image is not a regular PNG within the display limit.";
inline constexpr std::string_view kInvalidFormat =
    "The runner's public QR image has an invalid PNG format.";
}  // namespace png_text

// The file's bytes, or the failure (the file service's own text for an open or read error).
ControlsResult<std::string> read_public_png(std::string_view path);

}  // namespace kibo::controls
