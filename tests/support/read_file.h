// The whole content of a file as bytes, for tests that check what was written (an empty text
// when the file cannot be opened).
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kibo::test {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace kibo::test
