// The folder bookmark stand-in: a stored bookmark reads back as its folder, and each unusable
// one fails with the text the watch command logs.
#include "platform/folder_bookmark.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"

namespace kibo::platform {
namespace {

TEST(FolderBookmark, ResolvesOrSaysWhyNot) {
  struct Case {
    std::string stored;
    std::string folder;  // empty: fails
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {folder_bookmark_of("/Users/me/Missions"), "/Users/me/Missions", ""},
      {" \n" + folder_bookmark_of("/tmp/q") + "\t", "/tmp/q", ""},  // trimmed
      {base64::encode(std::string("/tmp/q\0tail", 11)), "/tmp/q", ""},  // up to the NUL
      {"%%%not base64", "", "bookmark base64 decode failed: "},
      {"   ", "", "bookmark data is empty"},
      {base64::encode(std::string("relative/q")), "", "could not resolve security-scoped bookmark"},
      {base64::encode(std::string("/tmp/\xff\xfe")), "", "bookmark path is not utf-8: "},
  };
  for (const Case& c : cases) {
    auto resolved = resolve_folder_bookmark(c.stored);
    if (c.folder.empty()) {
      ASSERT_FALSE(resolved.ok()) << c.stored;
      EXPECT_EQ(resolved.error().rfind(c.error_prefix, 0), 0u) << resolved.error();
    } else {
      ASSERT_TRUE(resolved.ok()) << c.stored << ": " << resolved.error();
      EXPECT_EQ(resolved->folder, c.folder);
      EXPECT_FALSE(resolved->stale);
    }
  }
}

}  // namespace
}  // namespace kibo::platform
