// A folder the owner chose in a file dialog, kept as a security-scoped bookmark in watch.json.
//
// Stand-in: a bookmark here is the standard base64 of the folder's absolute path, and opening
// one grants nothing beyond the path itself; the failure texts are the macOS ones.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kibo::platform {

// A resolved bookmark: the folder and whether the bookmark should be made again.
struct ResolvedFolderBookmark {
  std::filesystem::path folder;
  bool stale = false;
};

// The stored text trimmed and decoded. Failures: "bookmark base64 decode failed: {}",
// "bookmark data is empty", "could not resolve security-scoped bookmark" (not an absolute
// path), "bookmark path is not utf-8: {}".
Result<ResolvedFolderBookmark> resolve_folder_bookmark(std::string_view stored);

// The bookmark text of a folder (what configure-watch's file dialog would store).
std::string folder_bookmark_of(const std::filesystem::path& folder);

}  // namespace kibo::platform
