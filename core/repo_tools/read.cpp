/*
 * Answers a repository read request with JSON of limited size. run_repo_read checks the arguments,
 * resolves the path and branches on its metadata: a regular file is read up to a fixed number of
 * bytes and redacted line by line, while a folder is either listed or, with a query, searched
 * below. Both branches end in bound_tool_output, which measures the serialized result and cuts it
 * down when it is too long. Because the tree can change during a call, files are compared by
 * device and inode between steps, and subfolders are opened relative to their parent's descriptor.
 * Redaction carries a state from line to line, so lines must be passed in order.
 */
#include "core/repo_tools/read.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "base/case_map.h"
#include "base/json_arguments.h"
#include "base/utf8.h"
#include "core/repo_tools/descriptor.h"
#include "core/repo_tools/diff_paths.h"
#include "core/repo_tools/path_policy.h"
#include "core/repo_tools/state.h"
#include "crypto/hash.h"

namespace kibo::core {
namespace {

constexpr std::string_view kPemEnd = "-----end";
// Searched for as substrings of a line that is already lower-cased, so a marker with a capital
// letter would never match. One hit replaces the whole line, and the order of the markers makes no
// difference.
constexpr std::array<std::string_view, 13> kCredentialMarkers = {
    "api_key",       "apikey",         "access_token",      "refresh_token",
    "client_secret", "password",       "secret_key",        "authorization:",
    "bearer ",       "aws_access_key_id", "aws_secret_access_key", "x-api-key",
    "token="};

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The names in an open folder ("." and ".." left out), or none when it cannot be read. The
// descriptor stays open for the entries' own metadata.
std::optional<std::vector<std::string>> folder_names(int fd) {
  // closedir closes the descriptor it was given, so the stream gets a duplicate and the caller's
  // own descriptor stays usable for fstatat and openat.
  const int copy = ::dup(fd);
  if (copy < 0) return std::nullopt;
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(copy));
  // fdopendir takes over the descriptor only on success; after a failure the copy is still ours to
  // close.
  if (!dir) {
    ::close(copy);
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before every call so that an older error is not taken for a failed read.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::nullopt;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

// Follows every link in the path; none when part of it does not exist or cannot be reached.
// realpath allocates the result with malloc, hence the free deleter.
std::optional<std::string> canonical_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// A link counts only when it resolves inside the root and not to a sensitive place.
bool link_stays_inside(const std::string& link, std::string_view root) {
  // A dangling link has no target, so it counts as outside and its entry is left out.
  const std::optional<std::string> target = canonical_path(link);
  return target && path_is_within(*target, root) && !is_sensitive_repository_path(*target);
}

// Adds a slash only where one is missing: "/r" and "/r/" both give "/r/a" for the name "a".
std::string join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out += '/';
  out.append(name);
  return out;
}

// The entry's path below the root as the results show it.
std::string display_path(std::string_view root, std::string_view path) {
  std::string_view rest = path;
  // The prefix must end at a component boundary: with root "/r", "/r/src/a.c" becomes "src/a.c",
  // but "/repo/a.c" does not lose its first two characters. The root itself gives an empty text.
  if (path.starts_with(root) &&
      (path.size() == root.size() || path[root.size()] == '/' || root.ends_with('/'))) {
    rest.remove_prefix(root.size());
  }
  std::string text = normalize_path_separators(utf8::to_valid_lossy(rest));
  const size_t first = text.find_first_not_of('/');
  return first == std::string::npos ? std::string() : text.substr(first);
}

// `kind` is a view that owns nothing, so it may only be given text that outlives the entry; the
// code here assigns string literals. `bytes` is the size of the entry itself, which for a link is
// the link's and not its target's.
struct Entry {
  std::string path;
  std::string_view kind;
  uint64_t bytes = 0;
};

json::Value entry_to_json(const Entry& entry) {
  return json::Object{{"bytes", entry.bytes}, {"kind", entry.kind}, {"path", entry.path}};
}

// The start folder is canonical; a folder below it is opened by name from its parent without
// following a link, so a folder swapped for a link since it was examined is not entered.
Descriptor open_folder(int parent, const std::string& name) {
  const int no_follow = parent == AT_FDCWD ? 0 : O_NOFOLLOW;
  return Descriptor(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | no_follow));
}

// One level only, in the order the folder yields; folder_result sorts later. An unreadable folder
// is an error, but a single entry whose metadata cannot be had, perhaps because it has just been
// deleted, is skipped.
Result<std::vector<Entry>> list_folder(std::string_view root, const std::string& folder) {
  const Descriptor fd = open_folder(AT_FDCWD, folder);
  if (fd.get() < 0) return err("directory cannot be read");
  const std::optional<std::vector<std::string>> names = folder_names(fd.get());
  if (!names) return err("directory cannot be read");
  std::vector<Entry> entries;
  for (const std::string& name : *names) {
    // An entry's name is a single component, so the name test is the path test.
    const std::string text = utf8::to_valid_lossy(name);
    if (text == ".git" || is_sensitive_path_component(text)) continue;
    struct stat st {};
    // The system call needs the raw name; the converted text above may differ from it and serves
    // only the name test.
    if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string path = join(folder, name);
    // Links that stay inside the root keep this kind, as do pipes, sockets and devices.
    std::string_view kind = "other";
    if (S_ISDIR(st.st_mode)) {
      kind = "directory";
    } else if (S_ISREG(st.st_mode)) {
      kind = "file";
    } else if (S_ISLNK(st.st_mode) && !link_stays_inside(path, root)) {
      continue;
    }
    entries.push_back(Entry{display_path(root, path), kind, static_cast<uint64_t>(st.st_size)});
  }
  return entries;
}

// Depth first through the folders below the start, in name order, until 50 entries match.
// `open_name` names the folder relative to `parent` (a descriptor, or AT_FDCWD for the start).
Status search_folder(std::string_view root, int parent, const std::string& open_name,
                     const std::string& folder, unsigned level, std::string_view query,
                     std::vector<Entry>& found) {
  // Reaching either limit is a normal end, not an error. With the start at level 0 and a limit of
  // 5, folders at levels 0 to 5 are read and a call for level 6 returns at once.
  if (level > kMaxSearchLevel || found.size() >= kMaxSearchResults) return {};
  const Descriptor fd = open_folder(parent, open_name);
  if (fd.get() < 0) return err("directory cannot be read");
  std::optional<std::vector<std::string>> names = folder_names(fd.get());
  if (!names) return err("directory cannot be read");
  // Sorted before matching, so that the same tree gives the same 50 entries when more would match.
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    if (found.size() >= kMaxSearchResults) break;
    if (!utf8::is_valid(name) || name == ".git" || is_sensitive_path_component(name)) continue;
    struct stat st {};
    if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string path = join(folder, name);
    if (S_ISLNK(st.st_mode) && !link_stays_inside(path, root)) continue;
    // Only the name is lower-cased here; `query` must already be lower-case when it comes in. The
    // test looks at the entry's own name, not at the folders above it.
    if (contains(utf8::ascii_lower(name), query)) {
      found.push_back(Entry{display_path(root, path), S_ISDIR(st.st_mode) ? "directory" : "file",
                            static_cast<uint64_t>(st.st_size)});
    }
    // The metadata was read without following links, so a link to a folder is not a directory here
    // and is never entered, which also rules out loops through links.
    if (S_ISDIR(st.st_mode)) {
      // The folder is opened by `name` relative to this descriptor, while `path` serves the link
      // test and the display. A folder below that cannot be read ends the whole search with its
      // error.
      Status below = search_folder(root, fd.get(), name, path, level + 1, query, found);
      if (!below) return below;
    }
  }
  return {};
}

json::Value folder_result(std::string_view relative_path, std::string_view query,
                          std::vector<Entry> entries) {
  // Byte order of the full path differs from the search's walk: the walk finds "a", "a/x", "a-b",
  // and sorting gives "a", "a-b", "a/x", since "-" comes before "/".
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.path < b.path; });
  json::Array array;
  array.reserve(entries.size());
  for (const Entry& entry : entries) array.push_back(entry_to_json(entry));
  json::Object result;  // members added one by one, so the entries are moved, not copied
  // Seven members are added here; the eighth place is for the `output_bytes` that
  // bound_tool_output sets.
  result.reserve(8);
  result.push_back("bounded", true);
  result.push_back("entries", std::move(array));
  result.push_back("mutated", false);
  result.push_back("path", relative_path.empty() ? std::string_view(".") : relative_path);
  result.push_back("query", query);
  result.push_back("status", "ok");
  result.push_back("title", "Repository Analysis");
  return result;
}

}  // namespace

Result<BoundedFile> read_bounded_file(const std::string& path) {
  struct stat described {};
  if (::stat(path.c_str(), &described) != 0) return err("file cannot be read");
  // Non-blocking, so that a pipe put in the file's place cannot hang the call.
  const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return err("file cannot be read");
  struct stat opened {};
  // The path is looked up twice, by stat and by open; a different device or inode means that
  // another file took its place in between.
  if (::fstat(fd.get(), &opened) != 0 || opened.st_dev != described.st_dev ||
      opened.st_ino != described.st_ino) {
    return err("file cannot be read");
  }
  BoundedFile file;
  file.size = static_cast<uint64_t>(described.st_size);
  file.truncated = file.size > kMaxReadBytes;
  file.device_id = static_cast<uint64_t>(opened.st_dev);
  file.file_id = static_cast<uint64_t>(opened.st_ino);
  // A file of 300,000 bytes gives a buffer of 262,144 and is marked truncated; one of exactly
  // 262,144 is read whole and is not.
  file.bytes.resize(static_cast<size_t>(std::min<uint64_t>(file.size, kMaxReadBytes)));
  size_t done = 0;
  while (done < file.bytes.size()) {
    const ssize_t n = ::read(fd.get(), file.bytes.data() + done, file.bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before the size its metadata gave. That is refused, so a returned
    // buffer is always completely filled.
    if (n <= 0) return err("file cannot be read");
    done += static_cast<size_t>(n);
  }
  return file;
}

namespace {

// Appends the line as redaction writes it; `lower` is scratch room for its lower-case form,
// reused from line to line.
void append_redacted_line(std::string& out, std::string_view line, RedactionState& state,
                          std::string& lower) {
  lower.assign(line);
  for (char& c : lower) c = case_map::ascii_lower(c);
  const bool begin = contains(lower, kPemBegin);
  const bool end = contains(lower, kPemEnd);
  if (state.in_key_block || begin || end) {
    // The opening is handled before the end, so a line holding both leaves no block open. Without
    // an end line, everything up to the end of the text stays redacted.
    if (begin) state.in_key_block = true;
    if (end) state.in_key_block = false;
    out += kRedactedContent;
    return;
  }
  for (std::string_view marker : kCredentialMarkers) {
    if (contains(lower, marker)) {
      out += kRedactedContent;
      return;
    }
  }
  // The length is that of the whole line, not of the key: "task-runner", with 11 bytes, passes
  // unchanged although it contains the marker.
  if (line.size() > 12 && contains(lower, kApiKeyMarker)) {
    out += kRedactedApiKey;
    return;
  }
  out += line;
}

}  // namespace

// The caller must keep one state for the whole text; a fresh one inside a key block would let the
// block's inner lines through.
std::string redact_sensitive_line(std::string_view line, RedactionState& state) {
  std::string out;
  std::string lower;
  append_redacted_line(out, line, state, lower);
  return out;
}

std::string redact_sensitive_content(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::string lower;
  RedactionState state;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line;
    if (end == std::string_view::npos) {
      line = text.substr(start);
      // Puts `start` past the end of the text below, which ends the loop after a last line without
      // a newline.
      end = text.size();
    } else {
      line = text.substr(start, end - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    // Tests the position rather than whether `out` is empty, so an empty first line keeps its
    // separator. "a\r\nb\n" becomes "a\nb".
    if (start != 0) out += '\n';
    append_redacted_line(out, line, state, lower);
    start = end + 1;
  }
  return out;
}

std::string content_digest(std::string_view bytes) {
  return "blake3:" + crypto::digest_hex(crypto::blake3(crypto::as_bytes(bytes)));
}

// `max` limits the kept text only; the marker adds 12 bytes more, so callers with a hard limit
// must pass a smaller number.
std::string truncate_with_marker(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  std::string out(utf8::cut_at_boundary(text, max));
  out += kTruncatedMarker;
  return out;
}

json::Value bound_tool_output(json::Value value) {
  json::WriteOptions compact;
  compact.sort_keys = true;  // as every object of the system is written
  // One buffer for the serializations below: only the first one grows it.
  std::string text;
  json::write_to(text, value, compact);
  if (json::Object* object = value.is_object() ? &value.as_object() : nullptr) {
    object->set("output_bytes", static_cast<uint64_t>(text.size()));
  }
  text.clear();
  // Written again because `output_bytes` was just added and counts towards the limit too.
  json::write_to(text, value, compact);
  if (text.size() <= kMaxToolOutputBytes) return value;

  json::Value* content = value.is_object() ? value.as_object().find("content") : nullptr;
  if (content != nullptr && content->is_string()) {
    // The cut-down form is this same object with its content cut to the room the rest leaves.
    const json::Value original = std::move(*content);
    json::Object& object = value.as_object();
    object.set("content", "");
    text.clear();
    json::write_to(text, value, compact);
    const size_t empty_length = text.size();
    // The sizes are unsigned, so the comparison comes first to keep the subtraction from wrapping
    // round. If the rest takes 1,000 bytes, the content may have 131,072 - 1,064 = 130,008.
    const size_t budget =
        empty_length + 64 > kMaxToolOutputBytes ? 0 : kMaxToolOutputBytes - (empty_length + 64);
    object.set("content", truncate_with_marker(original.as_string(), budget));
    object.set("truncated", true);
    object.set("bounded", true);
    object.set("mutated", false);
    object.set("output_bytes", static_cast<uint64_t>(kMaxToolOutputBytes));
    return value;
  }
  // Reached by values without a text `content`, such as an oversized folder listing; `text` still
  // holds the whole serialized value.
  return json::Object{{"bounded", true},
                      {"content", truncate_with_marker(text, kMaxToolOutputBytes - 128)},
                      {"mutated", false},
                      {"schema", "vorn.repo_tool_result/1"},
                      {"status", "bounded"},
                      {"truncated", true}};
}

Result<json::Value> run_repo_read(std::string_view canonical_root, const json::Value& arguments) {
  Result<std::string> path = required_string_argument(arguments, "path");
  if (!path) return err(std::move(path).error());
  const std::string query = json::Arguments(arguments).text("query").value_or("");
  if (query.size() > kMaxQueryBytes || has_control_character(query)) {
    return err("query is malformed or oversized");
  }
  Result<ResolvedRepoPath, RepoPathError> resolved = resolve_repo_path(canonical_root, *path, true);
  if (!resolved) return err(resolved.error().message());

  struct stat st {};
  // lstat does not follow a link, so a link standing at the target is neither file nor folder and
  // meets the refusal at the end.
  if (::lstat(resolved->target.c_str(), &st) != 0) return err("path metadata unavailable");
  if (S_ISREG(st.st_mode)) {
    Result<BoundedFile> file = read_bounded_file(resolved->target);
    if (!file) return err(std::move(file).error());
    // What was read must be the file examined above, not one put in its place since.
    if (file->device_id != static_cast<uint64_t>(st.st_dev) ||
        file->file_id != static_cast<uint64_t>(st.st_ino)) {
      return err("file cannot be read");
    }
    const bool binary = !utf8::is_valid(file->bytes);
    json::Object result;
    result.reserve(11);
    result.push_back("binary", binary);
    result.push_back("bounded", true);
    result.push_back("bytes", file->size);
    result.push_back("content", binary ? std::string() : redact_sensitive_content(file->bytes));
    // Taken over the bytes as read, before redaction; for a truncated file it covers the prefix
    // only.
    result.push_back("digest", content_digest(file->bytes));
    result.push_back("kind", "file");
    result.push_back("mutated", false);
    result.push_back("path", resolved->relative_path);
    result.push_back("status", "ok");
    result.push_back("truncated", file->truncated);
    return bound_tool_output(std::move(result));
  }
  if (S_ISDIR(st.st_mode)) {
    std::vector<Entry> entries;
    if (query.empty()) {
      Result<std::vector<Entry>> listed = list_folder(canonical_root, resolved->target);
      if (!listed) return err(std::move(listed).error());
      entries = std::move(listed).value();
    } else {
      // The query is lower-cased for matching only; the result repeats it as it was given.
      Status searched = search_folder(canonical_root, AT_FDCWD, resolved->target,
                                      resolved->target, 0, utf8::ascii_lower(query), entries);
      if (!searched) return err(searched.error());
    }
    return bound_tool_output(folder_result(resolved->relative_path, query, std::move(entries)));
  }
  return err("path is not a readable file or directory");
}

}  // namespace kibo::core
