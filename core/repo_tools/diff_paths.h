// Small text operations on paths shared by the coding runner, the change-set reader and the
// repository tools: the files a unified diff names, separator normalization, whether a
// change-set target stays inside a root, and the paths a change may never write.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace kibo::core {

// Names a change set may never write: each name itself and everything below it.
inline constexpr std::array<std::string_view, 1> kNeverWritableNames = {".git"};

// The repository-relative paths that the diff's "diff --git ", "--- " and "+++ " lines name,
// in order of first appearance, without duplicates; tab-separated time stamps, "/dev/null" and
// one "a/" or "b/" prefix are dropped. Hunk contents are not parsed: a removed line whose text
// begins with "-- " reads as a path line.
std::vector<std::string> unified_diff_paths(std::string_view diff);

// The text with every backslash replaced by "/".
std::string normalize_path_separators(std::string_view text);

// True when the target stays inside the root: never with a ".." component, a NUL or when
// empty; a relative target always; an absolute one only below (or at) an absolute root,
// compared exactly after separators are normalized and trailing '/' removed.
bool change_set_target_inside_root(std::string_view root, std::string_view target);

// True for a never-writable path (separators already normalized): ".git" and ".git/...".
bool is_never_writable_path(std::string_view path);

}  // namespace kibo::core
