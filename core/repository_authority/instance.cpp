/*
 * Turns a folder path into a record of its resolved path, device and inode numbers and a digest
 * over them, and later tells whether that path still leads to the same folder.
 * repository_instance_for_root builds the record from the disk; check_repository_instance runs the
 * same steps again on the stored root and compares the results, so both sides are derived alike.
 * The JSON writers and the reader carry the record to and from storage without touching the disk.
 */
#include "core/repository_authority/instance.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/utf8.h"
#include "core/repo_tools/path_policy.h"
#include "core/repository_authority/digest.h"

namespace kibo::core {
namespace {

// A null value counts as present and fails on its type; the missing-field text is for an absent
// key.
Result<std::string> required_text(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (v == nullptr) return err("missing field `" + std::string(key) + "`");
  if (!v->is_string()) return err(json::invalid_type(*v, "a string"));
  return v->as_string();
}

}  // namespace

json::Value filesystem_identity_to_value(const FilesystemIdentity& identity) {
  return json::Value(
      json::Object{{"volume_id", identity.volume_id}, {"file_id", identity.file_id}});
}

json::Value repository_instance_to_value(const RepositoryInstance& instance) {
  return json::Value(json::Object{
      {"canonical_root", instance.canonical_root},
      {"filesystem_identity", filesystem_identity_to_value(instance.filesystem_identity)},
      {"repository_instance_id", instance.repository_instance_id},
  });
}

// Checks shape only: the id is taken as stored, not recomputed from root and identity. The first
// failing field, in reading order, decides the error.
Result<RepositoryInstance> parse_repository_instance(const json::Value& value) {
  if (!value.is_object()) return err(json::invalid_type(value, "struct RepositoryInstance"));
  RepositoryInstance instance;
  auto root = required_text(value, "canonical_root");
  if (!root) return err(std::move(root).error());
  instance.canonical_root = *root;
  const json::Value* identity = value.find("filesystem_identity");
  if (identity == nullptr) return err("missing field `filesystem_identity`");
  if (!identity->is_object()) {
    return err(json::invalid_type(*identity, "struct FilesystemIdentity"));
  }
  auto volume = required_text(*identity, "volume_id");
  if (!volume) return err(std::move(volume).error());
  auto file = required_text(*identity, "file_id");
  if (!file) return err(std::move(file).error());
  instance.filesystem_identity = {*volume, *file};
  auto id = required_text(value, "repository_instance_id");
  if (!id) return err(std::move(id).error());
  instance.repository_instance_id = *id;
  return instance;
}

// Changing the array order or the identity's members gives folders new ids, so instances stored
// earlier would stop matching.
std::string repository_instance_id(std::string_view canonical_root,
                                   const FilesystemIdentity& identity) {
  return canonical_json_digest(json::Value(
      json::Array{json::Value(canonical_root), filesystem_identity_to_value(identity)}));
}

Result<RepositoryInstance> repository_instance_for_root(std::string_view root) {
  Result<RepositoryRoot> policy = check_repository_root(root);
  if (!policy) return err(std::move(policy).error());

  struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
  };
  // realpath allocates the result with malloc when its second argument is null, hence std::free.
  // The std::string supplies the terminator that a string_view may lack.
  const std::unique_ptr<char, FreeDeleter> resolved(::realpath(std::string(root).c_str(), nullptr));
  if (!resolved) return err("repository root unavailable");
  struct stat st {};
  if (::stat(resolved.get(), &st) != 0) return err("repository metadata unavailable");
  if (!S_ISDIR(st.st_mode)) return err("repository root must be a directory");
  // dev_t is unsigned and 64-bit here; the conversion keeps the platform's number as is.
  FilesystemIdentity identity{std::to_string(static_cast<uint64_t>(st.st_dev)),
                              std::to_string(static_cast<uint64_t>(st.st_ino))};
  std::string canonical(resolved.get());
  if (!utf8::is_valid(canonical)) return err("repository path must be UTF-8");

  RepositoryInstance instance;
  // The id must be computed before the next two lines move `canonical` and `identity` away.
  instance.repository_instance_id = repository_instance_id(canonical, identity);
  instance.canonical_root = std::move(canonical);
  instance.filesystem_identity = std::move(identity);
  return instance;
}

Status check_repository_instance(const RepositoryInstance& stored) {
  Result<RepositoryInstance> now = repository_instance_for_root(stored.canonical_root);
  if (!now) return err(std::move(now).error());
  // A folder replaced by another at the same path keeps its root text but differs in inode, so it
  // is refused here.
  if (!(*now == stored)) {
    return err("repository filesystem instance changed; reauthorization required");
  }
  return {};
}

}  // namespace kibo::core
