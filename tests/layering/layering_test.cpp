// Every source folder's README names the folders its code may include ("May include:" followed
// by folder names in backticks, up to the first full stop). These tests hold each quoted
// #include of the tree against that line.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Folders that hold no library code of their own, relative to the root.
const std::set<std::string> kSkipped = {".git", ".ci", "tests", "bench", "scripts", "cmake",
                                        "node_modules"};

using kibo::test::read_file;

// The backticked folder names of the README's "May include:" sentence, or none when the README
// or the sentence is missing.
std::optional<std::vector<std::string>> allowed_folders(const fs::path& readme) {
  if (!fs::exists(readme)) return std::nullopt;
  const std::string text = read_file(readme);
  const size_t start = text.find("May include:");
  if (start == std::string::npos) return std::nullopt;
  std::vector<std::string> folders;
  bool in_tick = false;
  std::string current;
  for (size_t i = start + 12; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '`') {
      if (in_tick) folders.push_back(current);
      current.clear();
      in_tick = !in_tick;
    } else if (in_tick) {
      current += c;
    } else if (c == '.') {
      break;
    }
  }
  return folders;
}

bool is_source(const fs::path& path) {
  const std::string ext = path.extension().string();
  return ext == ".h" || ext == ".cpp" || ext == ".c";
}

// One line per breach: "<file>: includes <target>" or "<folder>: no May include line".
std::vector<std::string> layering_breaches(const fs::path& root) {
  std::map<std::string, std::vector<fs::path>> by_folder;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path rel = fs::relative(it->path(), root);
    const std::string top = rel.begin()->string();
    if (it->is_directory() && (kSkipped.count(top) > 0 || top.rfind("build", 0) == 0)) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && is_source(rel) && rel.has_parent_path()) {
      by_folder[rel.parent_path().generic_string()].push_back(rel);
    }
  }
  std::vector<std::string> breaches;
  for (const auto& [folder, files] : by_folder) {
    const auto allowed = allowed_folders(root / folder / "README.md");
    if (!allowed) {
      breaches.push_back(folder + ": no May include line in README.md");
      continue;
    }
    for (const fs::path& file : files) {
      std::istringstream lines(read_file(root / file));
      std::string line;
      while (std::getline(lines, line)) {
        if (line.rfind("#include \"", 0) != 0) continue;
        const size_t end = line.find('"', 10);
        if (end == std::string::npos) continue;
        const std::string target = line.substr(10, end - 10);
        const size_t slash = target.rfind('/');
        if (slash == std::string::npos) continue;  // a neighbour or an outside library
        const std::string target_folder = target.substr(0, slash);
        if (target_folder == folder) continue;
        const bool ok = std::any_of(allowed->begin(), allowed->end(), [&](const std::string& a) {
          const std::string prefix = a.ends_with("/") ? a : a + "/";
          return (target_folder + "/").rfind(prefix, 0) == 0;
        });
        if (!ok) breaches.push_back(file.generic_string() + ": includes " + target);
      }
    }
  }
  return breaches;
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(Layering, EveryIncludeOfTheTreeStaysInsideItsFolderRule) {
  const auto breaches = layering_breaches(KIBO_SOURCE_DIR);
  std::string all;
  for (const auto& b : breaches) all += b + "\n";
  EXPECT_TRUE(breaches.empty()) << all;
}

TEST(Layering, APlantedIncludeAcrossALayerIsFound) {
  kibo::test::TempDir root;
  write(root.path() / "base/README.md", "# base\nMay include: the standard library. Tests.\n");
  write(root.path() / "base/json.h", "#include <string>\n#include \"base/utf8.h\"\n");
  write(root.path() / "core/mission/README.md",
        "May include: `base/`, `core/providers/`. Never `runner/`.\n");
  write(root.path() / "core/mission/mission.cpp",
        "#include \"core/mission/mission.h\"\n#include \"base/json.h\"\n"
        "#include \"core/providers/provider_table.h\"\n#include \"core/quib/quib.h\"\n"
        "#include \"blake3.h\"\n");
  write(root.path() / "core/providers/README.md", "May include: `base/`.\n");
  write(root.path() / "core/providers/provider_table.h", "#include \"core/mission/mission.h\"\n");
  write(root.path() / "runner/keys/signing.cpp", "#include \"base/json.h\"\n");
  // Tests and builds are not library folders.
  write(root.path() / "tests/core/x_test.cpp", "#include \"runner/startup.h\"\n");
  write(root.path() / "build/gen/y.cpp", "#include \"runner/startup.h\"\n");

  auto breaches = layering_breaches(root.path());
  std::sort(breaches.begin(), breaches.end());
  const std::vector<std::string> expected = {
      "core/mission/mission.cpp: includes core/quib/quib.h",
      "core/providers/provider_table.h: includes core/mission/mission.h",
      "runner/keys: no May include line in README.md",
  };
  EXPECT_EQ(breaches, expected);
}

}  // namespace
