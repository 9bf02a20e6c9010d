/*
 * Builds the JSON context for one repository tool call from a copy of the call's arguments. If the
 * arguments hold no repository root as text, one is derived from the tool's path argument: a
 * relative path keeps its form under the process's current folder, while an absolute path is split
 * into a folder and a name. The scope and tool flags are set last, after the copied arguments.
 */
#include "core/repo_tools/authorization.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/json_arguments.h"
#include "base/utf8.h"
#include "core/repo_tools/path_policy.h"

namespace kibo::core {

namespace {

// The process's current folder, or the platform's error text.
Result<std::string, std::string> current_folder() {
  std::vector<char> buf(4096);
  for (;;) {
    // ERANGE means the buffer was too small, so it doubles (4,096, then 8,192) and tries again;
    // another error ends the search.
    if (::getcwd(buf.data(), buf.size()) != nullptr) break;
    if (errno != ERANGE) {
      return err(std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")");
    }
    buf.resize(buf.size() * 2);
  }
  std::string cwd(buf.data());
  // The context is JSON text; a folder name that is not UTF-8 cannot travel in it.
  if (!utf8::is_valid(cwd)) return err("current working directory is not valid UTF-8");
  return cwd;
}

bool is_existing_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string_view path_key_of(std::string_view tool) {
  if (tool == "repo_read") return "path";
  if (tool == "test_run") return "cwd";
  return "file_path";
}

}  // namespace

Result<json::Value, std::string> repo_tool_authorization_context(const json::Value& arguments,
                                                                 std::string_view tool) {
  json::Object context = arguments.is_object() ? arguments.as_object() : json::Object{};
  const json::Arguments given(arguments);
  if (!given.text("repository_root")) {
    const std::string key(path_key_of(tool));
    std::string value;
    if (std::optional<std::string> v = given.text(key)) {
      value = std::move(*v);
    } else if (tool == "test_run") {
      value = ".";
    } else {
      return err("missing required argument: " + key);
    }
    std::string root;
    std::string path = value;
    // An empty value counts as relative: the root is the current folder and the path stays empty.
    if (value.empty() || value.front() != '/') {
      auto cwd = current_folder();
      if (!cwd) return err(cwd.error());
      root = std::move(*cwd);
    } else if (tool == "repo_read" && is_existing_folder(value)) {
      // A folder is its own root: "/work/app" is not split into "/work" and "app".
      root = value;
      path = ".";
    } else {
      // The value is absolute, so its first component is "/".
      const std::vector<std::string_view> parts = path_components(value);
      // "/a/b.txt" has the parts "/", "a" and "b.txt", giving root "/a" and path "b.txt"; "/"
      // alone has one part and is refused.
      if (parts.size() < 2) return err("path has no repository parent");
      if (parts.back() == "..") return err("path has no file name");
      root = join_path_components(parts, parts.size() - 1);
      path = std::string(parts.back());
    }
    context.set("repository_root", root);
    context.set(key, path);
  }
  context.set("chat_scope_authorized", true);
  context.set("repo_read_authorized", tool == "repo_read");
  context.set("diff_gen_authorized", tool == "diff_gen");
  context.set("diff_apply_authorized", tool == "diff_apply");
  context.set("test_run_authorized", tool == "test_run");
  context.set("scope_revoked", false);
  context.set("scope_expired", false);
  return json::Value(std::move(context));
}

}  // namespace kibo::core
