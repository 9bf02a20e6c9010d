// Resolves arbitrary relative paths inside a real tree whose links point in, out, into
// sensitive places, nowhere and at each other. Whatever the text, the answer is one of the
// policy's refusals or a target that stays inside the root and is not sensitive.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "core/repo_tools/path_policy.h"

namespace {

namespace fs = std::filesystem;

fs::path tree_base;

void remove_tree() {
  std::error_code ec;
  fs::remove_all(tree_base, ec);
}

// The tree, made once per process under the system temporary folder and removed at exit.
std::string make_tree() {
  std::string base = (fs::temp_directory_path() / "kibo-fuzz-repo-XXXXXX").string();
  if (::mkdtemp(base.data()) == nullptr) std::abort();
  const fs::path b = fs::canonical(base);
  tree_base = b;
  std::atexit(remove_tree);
  const fs::path r = b / "repo";
  fs::create_directories(r / "src/sub");
  fs::create_directories(r / "secrets");
  fs::create_directories(b / "outside");
  std::ofstream(r / "src/a.txt") << "a";
  std::ofstream(r / ".env") << "k";
  std::ofstream(b / "outside/o.txt") << "o";
  fs::create_symlink("src/a.txt", r / "in");
  fs::create_symlink("src", r / "d");
  fs::create_symlink("../outside", r / "out");
  fs::create_symlink("../outside/o.txt", r / "o");
  fs::create_symlink(".env", r / "e");
  fs::create_symlink("secrets", r / "s");
  fs::create_symlink("nowhere", r / "x");
  fs::create_symlink("y", r / "z");
  fs::create_symlink("z", r / "y");
  fs::create_symlink("/", r / "src/sub/up");
  fs::create_symlink("../..", r / "src/sub/dots");
  return r.string();
}

const std::string& root() {
  static const std::string r = make_tree();
  return r;
}

const std::set<std::string> kRefusals = {
    "path is malformed",          "absolute paths are not allowed",
    "path escapes the repository root", "sensitive paths are not readable",
    "path does not exist",        "path cannot be resolved"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kibo::core;
  if (size == 0) return 0;
  const bool must_exist = (data[0] & 1) != 0;
  const std::string_view relative(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto resolved = resolve_repo_path(root(), relative, must_exist);
  if (!resolved) {
    if (kRefusals.count(resolved.error().message()) == 0) std::abort();
    return 0;
  }
  const std::string& target = resolved->target;
  const std::string& rel = resolved->relative_path;
  if (!path_is_within(target, root())) std::abort();
  if (is_sensitive_repository_path(target) || is_sensitive_repository_path(rel)) std::abort();
  if (!rel.empty() && (rel.front() == '/' || rel.back() == '/')) std::abort();
  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (must_exist && !exists) std::abort();
  if (exists) {
    // Whatever exists must, with every link resolved, still be inside and not sensitive.
    char* canonical = ::realpath(target.c_str(), nullptr);
    if (canonical == nullptr) std::abort();
    const std::string text(canonical);
    std::free(canonical);
    if (!path_is_within(text, root()) || is_sensitive_repository_path(text)) std::abort();
  }
  return 0;
}
