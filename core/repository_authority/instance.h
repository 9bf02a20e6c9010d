// Which folder on disk a repository is: its fully resolved path and its device and inode
// numbers, fixed in a `RepositoryInstance` when the owner grants it or an action is prepared,
// and compared again before the repository tools touch it.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace kibo::core {

// Where a folder lives: device and inode numbers as unsigned 64-bit decimal text.
struct FilesystemIdentity {
  std::string volume_id;
  std::string file_id;

  bool operator==(const FilesystemIdentity&) const = default;
};

// One repository folder as seen at one moment. Equal only when all four texts are equal.
struct RepositoryInstance {
  std::string canonical_root;
  FilesystemIdentity filesystem_identity;
  std::string repository_instance_id;  // canonical digest of [root, identity]

  bool operator==(const RepositoryInstance&) const = default;
};

// {"volume_id", "file_id"} in this order.
json::Value filesystem_identity_to_value(const FilesystemIdentity& identity);
// {"canonical_root", "filesystem_identity", "repository_instance_id"} in this order.
json::Value repository_instance_to_value(const RepositoryInstance& instance);
// Reads an instance object: every key required, other keys ignored.
Result<RepositoryInstance> parse_repository_instance(const json::Value& value);

// The canonical digest of the array [canonical_root, {"file_id", "volume_id"}].
std::string repository_instance_id(std::string_view canonical_root,
                                   const FilesystemIdentity& identity);

// The instance of an existing folder after the root policy, or the policy's refusal, or one of
// "repository root unavailable", "repository metadata unavailable",
// "repository root must be a directory", "repository path must be UTF-8".
Result<RepositoryInstance> repository_instance_for_root(std::string_view root);

// Recomputes the instance of the stored root and compares every field; its own refusals pass
// through, a difference gives
// "repository filesystem instance changed; reauthorization required".
Status check_repository_instance(const RepositoryInstance& stored);

}  // namespace kibo::core
