// A fresh folder under the system's temporary folder, removed with everything in it.
#pragma once

#include <filesystem>
#include <string_view>

namespace kibo::test {

class TempDir {
 public:
  // The folder's name starts with the prefix ("kibo-" and the test's word, say).
  explicit TempDir(std::string_view prefix = "kibo-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kibo::test
