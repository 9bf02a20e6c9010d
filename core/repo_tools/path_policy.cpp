/*
 * Decides which folders may serve as a repository root and turns a caller's relative path into a
 * location inside such a root. Both checks work in two stages: the text is judged first, then the
 * file system resolves links and the resolved path is judged again by the same rules. Paths are
 * compared component by component, through path_components. resolve_repo_path expects the
 * canonical root that check_repository_root returned. The answers describe the disk at the time of
 * the call, and nothing is cached.
 */
#include "core/repo_tools/path_policy.h"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include "base/case_map.h"
#include "base/utf8.h"
#include "crypto/hash.h"

namespace kibo::core {
namespace {

// Matched against a whole component after lowering, so entries must be lower case.
constexpr std::array<std::string_view, 19> kReservedNames = {
    ".git",    ".ssh",   ".gnupg",   ".gpg",        ".aws",    ".azure",
    ".config", ".codex", ".env",     ".envrc",      "secrets", "secret",
    "vault",   "keychain", "credentials", "state",  "id_rsa",  "id_ed25519",
    "authorized_keys"};
constexpr std::array<std::string_view, 6> kSensitiveSuffixes = {".pem", ".key",  ".p12",
                                                                ".pfx", ".kdbx", ".netrc"};
// Matched anywhere in a component: "my_secret_notes.txt" is sensitive, though it equals no
// reserved name.
constexpr std::array<std::string_view, 2> kSensitiveParts = {"secret", "credential"};

// Both spellings are listed because macOS reaches these folders through links into /private, and
// the policy runs on the path as given and on the resolved one.
constexpr std::array<std::string_view, 6> kTemporaryRoots = {
    "/tmp", "/private/tmp", "/var/tmp", "/private/var/tmp", "/var/folders", "/private/var/folders"};
constexpr std::array<std::string_view, 12> kSystemRoots = {
    "/etc", "/private/etc", "/usr",    "/bin",     "/sbin", "/var",
    "/private/var", "/System", "/Library", "/dev", "/proc", "/sys"};

bool starts_with_components(const std::vector<std::string_view>& path,
                            const std::vector<std::string_view>& prefix) {
  if (prefix.size() > path.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (path[i] != prefix[i]) return false;
  }
  return true;
}

struct FileStatus {
  bool exists = false;
  struct stat st {};
};

FileStatus stat_following(const std::string& path) {
  FileStatus s;
  // Any failure of stat counts as not existing, including a dangling link or a folder that may not
  // be searched.
  s.exists = ::stat(path.c_str(), &s.st) == 0;
  return s;
}

bool is_symbolic_link(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The platform's canonical path: every link resolved; none when any part is missing.
std::optional<std::string> canonical_path(const std::string& path) {
  // With a null buffer realpath allocates the result with malloc, so it must be released with
  // free, also on early return.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

std::string replace_backslashes(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

bool has_parent_component(std::string_view path) {
  for (std::string_view part : path_components(path)) {
    if (part == "..") return true;
  }
  return false;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// Splits into views of the caller's text, which must outlive them. Empty and "." parts vanish but
// ".." is kept for the callers to refuse: "/a//./b/" gives "/", "a", "b".
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  if (!path.empty() && path.front() == '/') {
    out.push_back("/");
    i = 1;
  }
  while (i <= path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(i, end - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = end + 1;
  }
  return out;
}

// Joins the first count parts, and count must not exceed their number. From "/", "a", "b" a count
// of 2 gives "/a", with no doubled slash after the root.
std::string join_path_components(const std::vector<std::string_view>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (parts[i] == "/") {
      out += '/';
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out.append(parts[i]);
  }
  return out;
}


bool is_sensitive_path_component(std::string_view name) {
  const std::string lower = case_map::lower_for_ascii_match(name);
  const std::string_view l = lower;
  for (std::string_view reserved : kReservedNames) {
    if (l == reserved) return true;
  }
  if (l.starts_with(".env.")) return true;
  for (std::string_view suffix : kSensitiveSuffixes) {
    if (l.ends_with(suffix)) return true;
  }
  for (std::string_view part : kSensitiveParts) {
    if (l.find(part) != std::string_view::npos) return true;
  }
  return false;
}

bool is_sensitive_repository_path(std::string_view path) {
  for (std::string_view part : path_components(path)) {
    if (part != "/" && is_sensitive_path_component(part)) return true;
  }
  return false;
}

// The order of the loops matters. "/var/tmp/x" lies strictly below a temporary root and is allowed
// before "/var" could refuse it; "/var/log" falls to the second loop; "/tmp" itself is under no
// system root and is caught only by the last one.
bool is_disallowed_system_root(std::string_view path) {
  const std::vector<std::string_view> parts = path_components(path);
  const std::string rebuilt = join_path_components(parts, parts.size());
  if (rebuilt == "/") return true;
  for (std::string_view temporary : kTemporaryRoots) {
    const auto root = path_components(temporary);
    if (parts.size() > root.size() && starts_with_components(parts, root)) return false;
  }
  for (std::string_view system : kSystemRoots) {
    if (starts_with_components(parts, path_components(system))) return true;
  }
  for (std::string_view temporary : kTemporaryRoots) {
    if (rebuilt == temporary) return true;
  }
  return false;
}

// A path equal to the root counts as within, and "/a/bc" is not within "/a/b". A ".." is not
// resolved, so pass canonical paths.
bool path_is_within(std::string_view path, std::string_view root) {
  return starts_with_components(path_components(path), path_components(root));
}

std::string root_identity_of(std::string_view canonical_root) {
  return "blake3:" + crypto::digest_hex(crypto::blake3(
                         crypto::as_bytes(utf8::to_valid_lossy(canonical_root))));
}

Result<RepositoryRoot> check_repository_root(std::string_view root) {
  if (root.size() > kMaxRepositoryRootBytes || has_control_character(root)) {
    return err("repository root is malformed");
  }
  if (root.empty() || root.front() != '/' || has_parent_component(root)) {
    return err("repository root must be absolute and normalized");
  }
  if (is_sensitive_repository_path(root) || is_disallowed_system_root(root)) {
    return err("repository root is sensitive");
  }
  const std::optional<std::string> canonical = canonical_path(std::string(root));
  if (!canonical) return err("repository root is unavailable");
  const FileStatus status = stat_following(*canonical);
  // Repeats the policy on the resolved path: a harmless-looking link that leads to /etc passes the
  // text checks above and is stopped here.
  if (!status.exists || !S_ISDIR(status.st.st_mode) || is_sensitive_repository_path(*canonical) ||
      is_disallowed_system_root(*canonical)) {
    return err("repository root is not an allowed directory");
  }
  RepositoryRoot record;
  record.canonical_root = *canonical;
  record.identity = root_identity_of(*canonical);
  // Read again for the identity, so that a folder replaced since the check above is noticed
  // as unavailable rather than described by the old one's numbers.
  const FileStatus metadata = stat_following(*canonical);
  if (!metadata.exists) return err("repository metadata unavailable");
  record.device_id = static_cast<uint64_t>(metadata.st.st_dev);
  record.file_id = static_cast<uint64_t>(metadata.st.st_ino);
  return record;
}

Result<RepositoryRootIdentity> repository_root_identity(std::string_view root) {
  Result<RepositoryRoot> checked = check_repository_root(root);
  if (!checked) return err(std::move(checked).error());
  return RepositoryRootIdentity{checked->canonical_root, checked->identity};
}

std::string RepoPathError::message() const {
  switch (kind) {
    case RepoPathRefusal::Malformed: return "path is malformed";
    case RepoPathRefusal::Absolute: return "absolute paths are not allowed";
    case RepoPathRefusal::EscapesRoot: return "path escapes the repository root";
    case RepoPathRefusal::Sensitive: return "sensitive paths are not readable";
    case RepoPathRefusal::Missing: return "path does not exist";
    case RepoPathRefusal::Unresolvable: return "path cannot be resolved";
  }
  return "path cannot be resolved";
}

std::ostream& operator<<(std::ostream& out, const RepoPathError& error) {
  return out << error.message();
}

Result<ResolvedRepoPath, RepoPathError> resolve_repo_path(std::string_view canonical_root,
                                                          std::string_view relative_path,
                                                          bool must_exist) {
  const auto refuse = [](RepoPathRefusal kind) { return err(RepoPathError{kind}); };
  // Done before the checks, so that "..\x" is seen as "../x" and "C:\x" as "C:/x".
  const std::string relative = replace_backslashes(relative_path);
  if (relative.empty() || relative.size() > kMaxRepositoryPathBytes ||
      has_control_character(relative)) {
    return refuse(RepoPathRefusal::Malformed);
  }
  if (relative.front() == '/' ||
      (relative.size() >= 3 && is_ascii_letter(relative[0]) && relative[1] == ':' &&
       relative[2] == '/')) {
    return refuse(RepoPathRefusal::Absolute);
  }
  // After the checks above no component can be a root; ".." is the one way out.
  if (has_parent_component(relative)) return refuse(RepoPathRefusal::EscapesRoot);
  if (is_sensitive_repository_path(relative)) return refuse(RepoPathRefusal::Sensitive);

  std::string joined(canonical_root);
  if (joined.empty() || joined.back() != '/') joined += '/';
  joined += relative;

  ResolvedRepoPath resolved;
  const size_t first = relative.find_first_not_of('/');
  const size_t last = relative.find_last_not_of('/');
  // Trims only the outer slashes: "src/" becomes "src", while an inner "./" stays as the caller
  // wrote it.
  resolved.relative_path = first == std::string::npos ? "" : relative.substr(first, last - first + 1);

  if (stat_following(joined).exists) {
    const std::optional<std::string> canonical = canonical_path(joined);
    if (!canonical) return refuse(RepoPathRefusal::Unresolvable);
    // Catches links inside the repository that lead out of it. A link to a sensitive file within
    // the root is also refused as EscapesRoot, not as Sensitive.
    if (!path_is_within(*canonical, canonical_root) || is_sensitive_repository_path(*canonical)) {
      return refuse(RepoPathRefusal::EscapesRoot);
    }
    resolved.target = *canonical;
    return resolved;
  }

  if (must_exist) return refuse(RepoPathRefusal::Missing);
  // stat failed but lstat finds a link, so the name exists and its target cannot be reached.
  if (is_symbolic_link(joined)) return refuse(RepoPathRefusal::Unresolvable);
  // The nearest existing ancestor decides where a new file would land. A missing ancestor
  // that is itself a link dangles: writing through it would land wherever it points.
  const std::vector<std::string_view> parts = path_components(joined);
  std::optional<std::string> ancestor;
  // The decrement happens before the body, so the full path, already tested, is skipped. For
  // "/r/a/b.txt" the candidates are "/r/a", "/r" and "/".
  for (size_t count = parts.size(); count-- > 0;) {
    if (count == 0) break;
    const std::string candidate = join_path_components(parts, count);
    if (stat_following(candidate).exists) {
      ancestor = candidate;
      break;
    }
    if (is_symbolic_link(candidate)) return refuse(RepoPathRefusal::Unresolvable);
  }
  if (!ancestor) return refuse(RepoPathRefusal::Unresolvable);
  const std::optional<std::string> canonical_ancestor = canonical_path(*ancestor);
  if (!canonical_ancestor) return refuse(RepoPathRefusal::Unresolvable);
  // An existing folder on the way may be a link, so it is the ancestor's resolved path that must
  // lie in the root.
  if (!path_is_within(*canonical_ancestor, canonical_root) ||
      is_sensitive_repository_path(*canonical_ancestor)) {
    return refuse(RepoPathRefusal::EscapesRoot);
  }
  // Unlike the existing case, this target is the joined text, not a canonical path, because
  // realpath cannot resolve a file that does not exist yet.
  resolved.target = joined;
  return resolved;
}

}  // namespace kibo::core
