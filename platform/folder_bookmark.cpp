/*
 * Turns a folder path into base64 text and back. Only decoding validates, in steps that each have
 * their own error text: base64, emptiness, absolute path, UTF-8.
 */
#include "platform/folder_bookmark.h"

#include <cstring>

#include "base/base64.h"
#include "base/utf8.h"

namespace kibo::platform {

Result<ResolvedFolderBookmark> resolve_folder_bookmark(std::string_view stored) {
  auto bytes = base64::decode(utf8::trim(stored));
  if (!bytes) return err("bookmark base64 decode failed: " + bytes.error());
  if (bytes->empty()) return err(std::string("bookmark data is empty"));
  // The file-system form stops at the first NUL, as a C path does.
  std::string path(bytes->begin(), bytes->end());
  if (const size_t nul = path.find('\0'); nul != std::string::npos) path.resize(nul);
  // Emptiness is tested again because a leading NUL has just cut the path to nothing.
  if (path.empty() || path.front() != '/') {
    return err(std::string("could not resolve security-scoped bookmark"));
  }
  if (!utf8::is_valid(path)) {
    // Counts everything from the first invalid byte on: "/a" followed by 0xFF and "b" reports 2
    // bytes.
    return err("bookmark path is not utf-8: invalid utf-8 sequence of " +
               std::to_string(path.size() - utf8::valid_prefix_length(path)) + " bytes");
  }
  return ResolvedFolderBookmark{std::filesystem::path(path), false};
}

std::string folder_bookmark_of(const std::filesystem::path& folder) {
  return base64::encode(folder.string());
}

}  // namespace kibo::platform
