// The read tool on a large tree: `generate` builds the tree, `search` and `read` run
// run_repo_read a number of times and print the mean time of one call.
//   bench_repo_read generate <folder>
//   bench_repo_read search <root> <query> [calls]
//   bench_repo_read read <root> <path> [calls]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.h"
#include "core/repo_tools/path_policy.h"
#include "core/repo_tools/read.h"

namespace {

namespace fs = std::filesystem;
using namespace kibo;

// Four folders per level down to level 6 (5,461 folders), twelve small files in each; the
// folders of level 6 also hold one "needle-<n>.rs". The search never reads level 6, so a
// search for "needle" finds nothing and walks every folder it may read (1,365 of them).
void generate_tree(const fs::path& folder, int level, int& counter) {
  fs::create_directories(folder);
  for (int i = 0; i < 12; ++i) {
    std::ofstream(folder / ("file_" + std::to_string(i) + ".txt")) << "line " << counter++ << "\n";
  }
  if (level == 6) {
    std::ofstream(folder / ("needle-" + std::to_string(counter) + ".rs")) << "x\n";
    return;
  }
  for (int i = 0; i < 4; ++i) generate_tree(folder / ("dir_" + std::to_string(i)), level + 1, counter);
}

// 262,144 bytes of configuration-like lines, one in eight of them holding a credential.
void generate_big_file(const fs::path& path) {
  std::string text;
  for (int i = 0; text.size() < 262'144; ++i) {
    switch (i % 8) {
      case 0: text += "db_password = \"hunter" + std::to_string(i) + "\"\n"; break;
      case 3: text += "Authorization: Bearer abc" + std::to_string(i) + "\n"; break;
      default: text += "setting_" + std::to_string(i) + " = value number " + std::to_string(i) + "\n";
    }
  }
  text.resize(262'144);
  std::ofstream(path, std::ios::binary) << text;
}

int run_calls(const std::string& root_text, const json::Value& arguments, int calls) {
  const auto root = core::check_repository_root(root_text);
  if (!root) {
    std::fprintf(stderr, "%s\n", root.error().c_str());
    return 1;
  }
  size_t entries = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) {
    const auto result = core::run_repo_read(root->canonical_root, arguments);
    if (!result) {
      std::fprintf(stderr, "%s\n", result.error().c_str());
      return 1;
    }
    const json::Value* list = result->find("entries");
    entries = list != nullptr ? list->as_array().size() : 0;
  }
  const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.1f us per call, %d calls, %zu entries\n", us / calls, calls, entries);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "generate" && argc == 3) {
    int counter = 0;
    generate_tree(fs::path(argv[2]) / "tree", 0, counter);
    generate_big_file(fs::path(argv[2]) / "tree" / "big.conf");
    return 0;
  }
  if ((mode == "search" || mode == "read") && argc >= 4) {
    const int calls = argc > 4 ? std::atoi(argv[4]) : 1;
    json::Object arguments;
    if (mode == "search") {
      arguments.set("path", ".");
      arguments.set("query", argv[3]);
    } else {
      arguments.set("path", argv[3]);
    }
    return run_calls(argv[2], json::Value(std::move(arguments)), calls < 1 ? 1 : calls);
  }
  std::fprintf(stderr, "usage: bench_repo_read generate <folder> | search <root> <query> [calls] | read <root> <path> [calls]\n");
  return 2;
}
