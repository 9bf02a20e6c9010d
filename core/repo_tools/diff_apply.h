// The mutating repository tool `diff_apply`: writes the proposed content of one stored review
// into the repository, once, only while the file still holds the reviewed content. Every file
// access goes through descriptors anchored at the root folder, never following a link; the
// file is replaced atomically, verified by hash, rolled back when verification fails, and the
// outcome is a receipt signed with the repository tools' key.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "core/repo_tools/descriptor.h"
#include "core/repo_tools/diff_gen.h"
#include "core/repo_tools/dispatch.h"
#include "core/repo_tools/path_policy.h"

namespace kibo::core {

// The bound on the target file and on the reviewed new content.
inline constexpr size_t kMaxApplyBytes = 524'288;
// The temporary file's name is this prefix and a version-4 UUID.
inline constexpr std::string_view kApplyTempPrefix = ".vorn-apply-";

// The target's folder opened through the anchored chain, and the target's own name in it.
struct ReviewParent {
  Descriptor folder;
  std::string name;
};

// What the target's metadata said when it was read.
struct TargetMetadata {
  mode_t mode = 0;  // the whole st_mode
  uint64_t links = 0;
  uint64_t size = 0;
};

// The target as read through its anchored parent: missing, or its bytes and metadata.
struct ReviewedTarget {
  bool exists = false;
  std::string bytes;
  TargetMetadata metadata;
};

// Points where a test may act on the file system from outside, as another writer would.
struct DiffApplyHooks {
  // After the temporary file is written and flushed, before the target's last check.
  std::function<void()> before_rename;
  // After the rename and the parent's flush, before the result is verified.
  std::function<void()> after_rename;
};

// Opens the parent folder of `relative_path` from the root folder (whose device and inode
// must still be the record's), one component at a time, never following a link.
Result<ReviewParent> open_review_parent(const RepositoryRoot& root, std::string_view relative_path);

// Reads the target without following a link: missing, or a regular file with one link of at
// most 524,288 bytes.
Result<ReviewedTarget> read_reviewed_target(int parent_fd, const std::string& name);

// Writes the bytes to a fresh ".vorn-apply-<uuid>" file beside the target (0600, or the old
// permission bits when `old` is given), flushes it, checks that the target still hashes to
// `expected_current_hash`, renames it over the target and flushes the folder. A refusal says
// whether the target was replaced; the temporary file never outlives the call.
Result<void, RepoToolFailure> replace_file_atomically(int parent_fd, const std::string& name,
                                                      std::string_view bytes,
                                                      const std::optional<TargetMetadata>& old,
                                                      std::string_view expected_current_hash,
                                                      const DiffApplyHooks* hooks = nullptr);

// Restores the state before an apply: the old bytes and mode written back, or a created file
// removed; refused when the target no longer hashes to `expected_current_hash` (the applied
// content), so a later edit is never overwritten.
Status roll_back_apply(int parent_fd, const std::string& name, bool target_existed,
                       std::string_view old_bytes, const std::optional<TargetMetadata>& old,
                       std::string_view expected_current_hash);

// The body of `diff_apply`: the review's `new_content` written over its path under the root
// checked just before. The success result object (with its receipt signed with the key of
// `state`) or the refusal with its flags. `consent` is copied into the receipt.
Result<json::Value, RepoToolFailure> run_diff_apply(const RepositoryRoot& root,
                                                    const ReviewedPatch& review,
                                                    const json::Value& consent,
                                                    const RepoToolState& state,
                                                    const DiffApplyHooks* hooks = nullptr);

// A refused apply as the prepared-action result: ok false, status "partial" when the
// repository was changed else "refused", the error text and the four flags.
json::Value diff_apply_refusal_value(const RepoToolFailure& failure);

}  // namespace kibo::core
