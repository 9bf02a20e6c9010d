// Mission file names, the confinement of a return address to the watched folder, and a list
// test shared with the coding loop.
#include "runner/missions/mission_paths.h"
#include <algorithm>
#include <system_error>

#include "base/ident.h"

namespace kibo::runner {

namespace fs = std::filesystem;

std::string mission_file_name(std::string_view first, const std::optional<std::string>& second) {
  std::string name = ident::sanitize_file_stem(first);
  if (second) name += "." + ident::sanitize_file_stem(*second);
  return name + ".vornmission";
}

fs::path normalize_path_lexically(const fs::path& path) {
  std::vector<fs::path> parts;
  for (const fs::path& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  fs::path out = path.root_path();
  for (const fs::path& part : parts) out /= part;
  return out;
}

namespace {

// Component-wise: every component of `base` begins `path`.
bool starts_with_components(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator of the folder
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

fs::path settle(const fs::path& joined) {
  std::error_code ec;
  fs::path canonical = fs::canonical(joined, ec);
  if (!ec) return canonical;
  // A return file that does not exist yet: its folder made canonical, its name kept. A last
  // component of "." or ".." is no name, so that path is settled lexically.
  const fs::path parent = joined.parent_path();
  const fs::path name = joined.filename();
  if (!parent.empty() && !name.empty() && name != "." && name != ".." && parent != joined) {
    fs::path folder = fs::canonical(parent, ec);
    if (!ec) return folder / name;
  }
  return normalize_path_lexically(joined);
}

}  // namespace

Result<fs::path> confine_return_address(const fs::path& watched, std::string_view address) {
  const fs::path joined = !address.empty() && address.front() == '/'
                              ? fs::path(std::string(address))
                              : watched / fs::path(std::string(address));
  fs::path confined = settle(joined);
  if (starts_with_components(confined, watched)) return confined;
  return err("t11 courier return address '" + std::string(address) +
             "' is outside the watched folder");
}

bool list_contains_text(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace kibo::runner
