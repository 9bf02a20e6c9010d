/*
 * Puts the new content of a stored review into the repository and reports the outcome as a signed
 * receipt or a refusal. The path is checked by name first, then its folder is opened step by step
 * from the root, and the later reads, the rename and any rollback use that one folder descriptor.
 * Content hashes link the steps: the old hash must hold before the write and again just before the
 * rename, and the new hash must hold afterwards. A failed verification or a failed signature leads
 * to a rollback, which goes ahead only while the target still holds the applied content.
 */
#include "core/repo_tools/diff_apply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "base/ident.h"
#include "base/files.h"
#include "core/repo_tools/read.h"
#include "core/repo_tools/state.h"
#include "crypto/receipt.h"

namespace kibo::core {
namespace {

// The rollback and process flags keep the defaults of RepoToolFailure; only the rollback path in
// run_diff_apply changes them.
RepoToolFailure refusal(std::string message, bool mutated = false) {
  RepoToolFailure failure;
  failure.message = std::move(message);
  failure.mutated = mutated;
  return failure;
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A missing target digests like empty content, so a file about to be created goes through the same
// hash comparisons as an existing one.
std::string digest_of(const ReviewedTarget& target) {
  return content_digest(target.exists ? std::string_view(target.bytes) : std::string_view());
}

// True when some component of the joined path below the root exists as a symbolic link, or
// when the joined path is not below the root at all. Missing components are passed over:
// a review may create folders' worth of path that the anchored open refuses later.
bool crosses_link_or_leaves_root(const RepositoryRoot& root, std::string_view relative) {
  std::string joined;
  if (!relative.empty() && relative.front() == '/') {
    joined = std::string(relative);  // joining an absolute path replaces the root
  } else {
    joined = root.canonical_root + "/" + std::string(relative);
  }
  // This has to hold before the loop, which assumes that the joined path begins with the
  // components of the root.
  if (!path_is_within(joined, root.canonical_root)) return true;
  const std::vector<std::string_view> root_parts = path_components(root.canonical_root);
  const std::vector<std::string_view> parts = path_components(joined);
  // Starts one component past the root, so the root's own components are not tested. For root "/r"
  // and path "a/b" the checks are "/r/a" and then "/r/a/b".
  for (size_t count = root_parts.size() + 1; count <= parts.size(); ++count) {
    struct stat st {};
    const std::string prefix = join_path_components(parts, count);
    if (::lstat(prefix.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
  }
  return false;
}

}  // namespace

Result<ReviewParent> open_review_parent(const RepositoryRoot& root, std::string_view relative_path) {
  // The later opens start from this descriptor and not from the path text, so renaming the root
  // folder afterwards does not redirect them.
  Descriptor current(
      ::open(root.canonical_root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!current.open()) return err("repository descriptor unavailable");
  struct stat st {};
  if (::fstat(current.get(), &st) != 0) return err("repository descriptor metadata unavailable");
  // Compares the folder actually opened with the recorded one; a different folder now standing at
  // the same path has another device or inode number.
  if (static_cast<uint64_t>(st.st_dev) != root.device_id ||
      static_cast<uint64_t>(st.st_ino) != root.file_id) {
    return err("repository instance changed at mutation boundary");
  }

  std::vector<std::string> names;
  if (!relative_path.empty() && relative_path.front() == '/') return err("invalid reviewed path");
  size_t start = 0;
  // Empty and "." parts are dropped and ".." is refused, so "src//./a.c" becomes "src" and "a.c".
  while (start <= relative_path.size()) {
    size_t end = relative_path.find('/', start);
    if (end == std::string_view::npos) end = relative_path.size();
    const std::string_view part = relative_path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return err("invalid reviewed path");
    names.emplace_back(part);
  }
  if (names.empty()) return err("reviewed file name missing");

  // O_NOFOLLOW guards only the last component of a path, so each parent is opened on its own,
  // relative to the one before. The final name is left for the caller to open.
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    // c_str() would end at the NUL, and a shorter name than the given one would be opened.
    if (has_nul(names[i])) return err("invalid path component");
    Descriptor next(::openat(current.get(), names[i].c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.open()) return err("reviewed parent is missing, replaced or a symlink");
    current = std::move(next);
  }
  if (has_nul(names.back())) return err("invalid file name");
  return ReviewParent{std::move(current), std::move(names.back())};
}

Result<ReviewedTarget> read_reviewed_target(int parent_fd, const std::string& name) {
  // O_NONBLOCK keeps the open from waiting when the name is a FIFO without a writer; the type
  // check below then refuses it.
  Descriptor fd(::openat(parent_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.open()) {
    // Only a name that does not exist counts as missing. Other errors, such as the one for a
    // symbolic link, are refusals, so they are not mistaken for a new file.
    if (errno == ENOENT) return ReviewedTarget{};
    return err("reviewed target cannot be opened without following symlinks");
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err("reviewed file metadata unavailable");
  // A rename replaces one name only, so with a second hard link the other name would keep the old
  // content.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_size < 0 ||
      static_cast<uint64_t>(st.st_size) > kMaxApplyBytes) {
    return err("reviewed target must be a bounded regular file with one link");
  }
  ReviewedTarget target;
  target.exists = true;
  target.metadata = {st.st_mode, static_cast<uint64_t>(st.st_nlink),
                     static_cast<uint64_t>(st.st_size)};
  // One byte past the bound tells a file that grew since its metadata was read.
  std::string bytes(kMaxApplyBytes + 1, '\0');
  size_t filled = 0;
  // A read may return fewer bytes than asked for, so it repeats until the end of the file or a
  // full buffer. A full buffer means 524,289 bytes, one over the bound.
  while (filled < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err("reviewed file read failed");
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  if (filled > kMaxApplyBytes) return err("reviewed file grew beyond mutation bound");
  bytes.resize(filled);
  target.bytes = std::move(bytes);
  return target;
}

Result<void, RepoToolFailure> replace_file_atomically(int parent_fd, const std::string& name,
                                                      std::string_view bytes,
                                                      const std::optional<TargetMetadata>& old,
                                                      std::string_view expected_current_hash,
                                                      const DiffApplyHooks* hooks) {
  auto uuid = ident::random_uuid_v4(ident::UuidCase::Lower);
  if (!uuid) return err(refusal("temporary apply file could not be created"));
  const std::string temp_name = std::string(kApplyTempPrefix) + *uuid;
  // O_EXCL makes an existing file of that name an error instead of reusing it. The file lies in
  // the target's own folder because a rename cannot cross file systems, and 0600 keeps the content
  // private until the final mode is set.
  Descriptor temp(::openat(parent_fd, temp_name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!temp.open()) return err(refusal("temporary apply file could not be created"));

  // Every failure from here on leaves the target as it was and takes the temporary file away.
  auto discard = [&](std::string message) {
    temp.reset();
    ::unlinkat(parent_fd, temp_name.c_str(), 0);
    return err(refusal(std::move(message)));
  };
  if (!files::write_all(temp.get(), bytes).ok()) return discard("temporary apply write failed");
  // The creation mask may have narrowed 0600; a new file is exactly 0600, a replaced one keeps
  // the owner's permission bits.
  const mode_t mode = old ? (old->mode & 0777) : 0600;
  // The mask keeps only the nine permission bits: a st_mode of 0100755 becomes 0755, and setuid,
  // setgid and sticky bits are not carried over.
  if (::fchmod(temp.get(), mode) != 0) return discard("temporary permissions restore failed");
  // The content is flushed before the rename, so that a crash does not leave the target's name on
  // a file whose bytes were never stored.
  if (!files::full_flush(temp.get()).ok()) return discard("temporary apply sync failed");
  temp.reset();

  if (hooks != nullptr && hooks->before_rename) hooks->before_rename();
  // Read again as late as possible, because another writer may have changed the target while the
  // temporary file was written and flushed.
  Result<ReviewedTarget> current = read_reviewed_target(parent_fd, name);
  if (!current) return discard(std::move(current).error());
  if (digest_of(*current) != expected_current_hash) {
    return discard("target changed immediately before atomic rename");
  }
  if (::renameat(parent_fd, temp_name.c_str(), parent_fd, name.c_str()) != 0) {
    return discard("anchored atomic rename failed");
  }
  // Flushing the folder makes the rename itself durable. The target is already replaced and the
  // temporary name is gone, so a failure here reports a mutation and does not go through discard.
  if (!files::full_flush(parent_fd).ok()) {
    return err(refusal("parent sync failed after atomic rename", true));
  }
  return {};
}

Status roll_back_apply(int parent_fd, const std::string& name, bool target_existed,
                       std::string_view old_bytes, const std::optional<TargetMetadata>& old,
                       std::string_view expected_current_hash) {
  Result<ReviewedTarget> current = read_reviewed_target(parent_fd, name);
  if (!current) return err(std::move(current).error());
  if (digest_of(*current) != expected_current_hash) {
    return err("rollback refused to overwrite a subsequent edit");
  }
  if (target_existed) {
    // The replacement compares the hash once more after writing its temporary file, so an edit
    // made since the check above also stops the rollback.
    auto restored = replace_file_atomically(parent_fd, name, old_bytes, old, expected_current_hash);
    if (!restored) return err(std::move(restored).error().message);
    return {};
  }
  // The apply created this file, so the old state is its absence. A removal whose folder flush
  // fails also counts as a failed rollback.
  if (::unlinkat(parent_fd, name.c_str(), 0) != 0 || !files::full_flush(parent_fd).ok()) {
    return err("anchored new-file rollback failed");
  }
  return {};
}

Result<json::Value, RepoToolFailure> run_diff_apply(const RepositoryRoot& root,
                                                    const ReviewedPatch& review,
                                                    const json::Value& consent,
                                                    const RepoToolState& state,
                                                    const DiffApplyHooks* hooks) {
  if (crosses_link_or_leaves_root(root, review.path)) {
    return err(refusal("reviewed target or parent is a symlink"));
  }
  Result<ResolvedRepoPath, RepoPathError> resolved =
      resolve_repo_path(root.canonical_root, review.path, false);
  if (!resolved) return err(refusal(resolved.error().message()));
  // The path must resolve to exactly the spelling that was reviewed; one that resolves to another
  // relative path is refused.
  if (resolved->relative_path != review.path || is_sensitive_repository_path(resolved->target)) {
    return err(refusal("reviewed path is no longer allowed"));
  }

  Result<ReviewParent> parent = open_review_parent(root, review.path);
  if (!parent) return err(refusal(std::move(parent).error()));
  // Borrowed from parent, which has to stay alive until the last rollback could have run.
  const int folder = parent->folder.get();
  const std::string& name = parent->name;

  Result<ReviewedTarget> before = read_reviewed_target(folder, name);
  if (!before) return err(refusal(std::move(before).error()));
  const std::string pre_hash = digest_of(*before);
  // For a new file both sides are the digest of empty content.
  if (pre_hash != review.old_hash) {
    return err(refusal("working tree changed since the t9 review; no mutation was made"));
  }
  // Checked before anything is written, since read_reviewed_target would refuse a larger file when
  // verifying: 524,288 bytes pass and 524,289 do not.
  if (review.new_content.size() > kMaxApplyBytes) {
    return err(refusal("reviewed content exceeds the bounded mutation policy"));
  }
  // Stays empty for a new file, which makes the replacement use mode 0600.
  std::optional<TargetMetadata> old_metadata;
  if (before->exists) old_metadata = before->metadata;

  auto replaced =
      replace_file_atomically(folder, name, review.new_content, old_metadata, pre_hash, hooks);
  if (!replaced) return err(std::move(replaced).error());
  if (hooks != nullptr && hooks->after_rename) hooks->after_rename();

  // From here the repository holds the new content: every failure rolls back, and the refusal
  // says whether the rollback put the old state back.
  auto rolled_back = [&](std::string message) {
    RepoToolFailure failure = refusal(std::move(message), true);
    failure.rollback_attempted = true;
    failure.rollback_succeeded =
        roll_back_apply(folder, name, before->exists, before->bytes, old_metadata, review.new_hash)
            .ok();
    return failure;
  };

  // Reads the target back through the folder descriptor, so the receipt's hash comes from the file
  // and not from the content in memory.
  Result<ReviewedTarget> after = read_reviewed_target(folder, name);
  if (!after) return err(rolled_back(std::move(after).error()));
  const std::string post_hash = digest_of(*after);
  if (post_hash != review.new_hash) {
    // The text depends on how the rollback went, so it is filled in afterwards. The rollback needs
    // the target to hash to new_hash: if another writer's content is there, it is left alone and
    // the second message is given.
    RepoToolFailure failure = rolled_back("");
    failure.message = failure.rollback_succeeded
                          ? "post-apply verification failed; rollback completed"
                          : "post-apply verification failed and rollback failed";
    return err(std::move(failure));
  }

  json::Object payload{
      {"schema", std::string(kRepoToolReceiptSchema)},
      {"phase", "tool_outcome"},
      {"tool", "diff_apply"},
      {"outcome", "succeeded"},
      {"repository_identity", root.identity},
      {"path", review.path},
      {"review_id", review.review_id},
      {"pre_hash", pre_hash},
      {"post_hash", post_hash},
      {"bytes_written", static_cast<uint64_t>(review.new_content.size())},
      {"mutated", true},
      {"process_started", false},
      {"consent", consent},
  };
  // Signing comes after verification, so a receipt states hashes that were really seen. Without a
  // receipt the change is not meant to stay, hence the rollback on failure.
  Result<crypto::SignedReceipt> signed_receipt = state.sign(json::Value(payload));
  if (!signed_receipt) {
    return err(rolled_back("receipt signing failed after apply: receipt signing failed: " +
                           std::move(signed_receipt).error()));
  }

  json::Object result{
      {"status", "succeeded"},
      {"ok", true},
      {"tool", "diff_apply"},
      {"path", review.path},
      {"review_id", review.review_id},
      {"pre_hash", pre_hash},
      {"post_hash", post_hash},
      {"bytes_written", static_cast<uint64_t>(review.new_content.size())},
      {"mutated", true},
      {"process_started", false},
      {"signed_ledger_receipt", crypto::signed_receipt_to_value(*signed_receipt)},
  };
  // Gives the result, including the nested receipt, a key order that does not depend on the order
  // of insertion above.
  result.sort_keys_recursive();
  return json::Value(std::move(result));
}

// The status follows the mutated flag alone, so an apply that was written and then fully rolled
// back still reads "partial"; rollback_succeeded tells that case apart.
json::Value diff_apply_refusal_value(const RepoToolFailure& failure) {
  json::Object result{
      {"error", failure.message},
      {"mutated", failure.mutated},
      {"ok", false},
      {"process_started", failure.process_started},
      {"rollback_attempted", failure.rollback_attempted},
      {"rollback_succeeded", failure.rollback_succeeded},
      {"status", failure.mutated ? "partial" : "refused"},
  };
  return json::Value(std::move(result));
}

}  // namespace kibo::core
