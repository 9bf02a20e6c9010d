/*
 * Creates a uniquely named folder on construction and deletes its whole tree on destruction;
 * failure to create it aborts the process.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

namespace kibo::test {

TempDir::TempDir(std::string_view prefix) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();  // no test can run meaningfully without its folder
  }
  // Copied only now, because mkdtemp replaces the X characters in pattern itself.
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // With the error code, a failed removal is ignored instead of throwing from the destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace kibo::test
