/*
 * Pulls file names out of unified diff text and judges change-set targets by their text alone; the
 * disk is not consulted, so links are not resolved here. The functions are independent and keep no
 * state. is_never_writable_path expects "/" separators, so a path with backslashes goes through
 * normalize_path_separators first.
 */
#include "core/repo_tools/diff_paths.h"

#include <algorithm>

#include "base/utf8.h"

namespace kibo::core {
namespace {

void add_path(std::vector<std::string>& paths, std::string_view token) {
  // For example, "a/src/x.cc", a tab and a time stamp yield "src/x.cc". The "/dev/null" test runs
  // before and after the prefix is cut, so neither form is listed.
  std::string_view path = token.substr(0, token.find('\t'));
  path = utf8::trim(path);
  if (path.empty() || path == "/dev/null") return;
  if (path.starts_with("a/") || path.starts_with("b/")) path.remove_prefix(2);
  if (path.empty() || path == "/dev/null") return;
  if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.emplace_back(path);
}

bool is_absolute_target(std::string_view path) {
  if (path.empty()) return false;
  if (path.front() == '/' || path.front() == '\\') return true;
  const char c = path.front();
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return letter && path.size() >= 2 && path[1] == ':';
}

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

std::vector<std::string> unified_diff_paths(std::string_view diff) {
  std::vector<std::string> paths;
  size_t start = 0;
  while (start <= diff.size()) {
    size_t end = diff.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = diff.size();
    std::string_view line = diff.substr(start, end - start);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("diff --git ")) {
      for (std::string_view token : utf8::white_space_words(line.substr(11))) add_path(paths, token);
    } else if (line.starts_with("--- ") || line.starts_with("+++ ")) {
      // The rest of the line is one token, so a path with spaces stays whole here, whereas the
      // "diff --git " line is split at white space.
      add_path(paths, line.substr(4));
    }
    if (last) break;
    start = end + 1;
  }
  return paths;
}

std::string normalize_path_separators(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

bool change_set_target_inside_root(std::string_view root, std::string_view target) {
  if (target.empty() || target.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  while (start <= target.size()) {
    size_t end = target.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = target.size();
    if (target.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  if (!is_absolute_target(target)) return true;
  if (!is_absolute_target(root)) return false;
  const std::string r = without_trailing_slashes(normalize_path_separators(root));
  const std::string t = without_trailing_slashes(normalize_path_separators(target));
  // The "/" test keeps siblings out: with root "/a/b", target "/a/bc" has 'c' at index 4 and
  // fails. Root "/" trims to an empty string, and absolute targets then pass.
  return t == r || (t.size() > r.size() && t.starts_with(r) && t[r.size()] == '/');
}

bool is_never_writable_path(std::string_view path) {
  for (std::string_view name : kNeverWritableNames) {
    if (path == name) return true;
    // ".git/config" matches, but ".gitignore" does not, since its character after the name is 'i'.
    if (path.size() > name.size() && path.starts_with(name) && path[name.size()] == '/') {
      return true;
    }
  }
  return false;
}

}  // namespace kibo::core
