// Which folders may be repository roots and which paths inside a root the repository tools
// may use: the root policy, path resolution, and the sensitive-name and system-root tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/ident.h"
#include "base/result.h"

namespace kibo::core {

inline constexpr size_t kMaxRepositoryRootBytes = 4096;
inline constexpr size_t kMaxRepositoryPathBytes = 4096;

// A granted repository root after the root policy: canonical, identified, and the folder's
// file-system identity (device and inode, both kept 64-bit as Linux reports them).
struct RepositoryRoot {
  std::string canonical_root;  // absolute, every link resolved
  std::string identity;        // "blake3:" + hex of the canonical root's text
  uint64_t device_id = 0;
  uint64_t file_id = 0;
};

// The root policy reduced to what the authority and the runner's test request keep.
struct RepositoryRootIdentity {
  std::string canonical_root;
  std::string identity;
};

// A repository-relative path argument resolved inside a canonical root.
struct ResolvedRepoPath {
  std::string target;         // canonical path when it exists, else root joined with the path
  std::string relative_path;  // the argument with '\' as '/' and outer '/' removed
};

// The root policy: the canonical root folder, its identity and file-system identity, or one of
// "repository root is malformed", "repository root must be absolute and normalized",
// "repository root is sensitive", "repository root is unavailable",
// "repository root is not an allowed directory", "repository metadata unavailable".
Result<RepositoryRoot> check_repository_root(std::string_view root);

// check_repository_root reduced to the canonical root and its identity.
Result<RepositoryRootIdentity> repository_root_identity(std::string_view root);

// "blake3:" and the lowercase hex BLAKE3 of the canonical root's text (invalid UTF-8 replaced).
std::string root_identity_of(std::string_view canonical_root);

// Why a path argument was refused; callers branch on the kind, the owner reads its text.
enum class RepoPathRefusal {
  Malformed,     // "path is malformed"
  Absolute,      // "absolute paths are not allowed"
  EscapesRoot,   // "path escapes the repository root"
  Sensitive,     // "sensitive paths are not readable"
  Missing,       // "path does not exist"
  Unresolvable,  // "path cannot be resolved"
};

// A refusal of resolve_repo_path: its kind, and its fixed text wherever a message is wanted.
struct RepoPathError {
  RepoPathRefusal kind;
  std::string message() const;
};
std::ostream& operator<<(std::ostream& out, const RepoPathError& error);

// Resolves a relative path argument inside the canonical root; `must_exist` is false for
// paths a change may create.
Result<ResolvedRepoPath, RepoPathError> resolve_repo_path(std::string_view canonical_root,
                                                          std::string_view relative_path,
                                                          bool must_exist);

// True when one component of the path (folders above a repository root included) is a name
// that holds secrets: reserved names, ".env." prefixes, key-file suffixes, "secret" or
// "credential" anywhere; compared lower-cased.
bool is_sensitive_repository_path(std::string_view path);

// The sensitive-name test for a single file or folder name.
bool is_sensitive_path_component(std::string_view name);

// The file-system root, the temporary roots themselves and the system folders; a path strictly
// below a temporary root is allowed even when it lies below a system folder too.
bool is_disallowed_system_root(std::string_view path);

// The components of a path: a leading "/" is one of its own; empty and "." components are
// dropped, as splitting a path into components does.
std::vector<std::string_view> path_components(std::string_view path);
// The first `count` components joined again ("/" first when absolute).
std::string join_path_components(const std::vector<std::string_view>& parts, size_t count);

// True when `path` equals `root` or lies below it, compared component by component (repeated
// separators and inner "." components do not count).
bool path_is_within(std::string_view path, std::string_view root);

// 1 to 128 bytes of ASCII letters, digits, '-', '.' and '_' (pairing ids and the like).
inline bool is_safe_identifier(std::string_view text) { return ident::is_safe_identifier(text); }

// True when some character is U+0000 to U+001F or U+007F to U+009F.
inline bool has_control_character(std::string_view text) {
  return ident::has_control_character(text);
}

}  // namespace kibo::core
