// Repository instances over real folders (links resolved, a folder replaced at the same path,
// a folder renamed away) and the canonical JSON text and digest from which their ids come.
#include "core/repository_authority/instance.h"

#include <sys/stat.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "core/repository_authority/digest.h"
#include "tests/support/b3sum.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace kibo::core {
namespace {

namespace fs = std::filesystem;

TEST(CanonicalJson, TextFollowsTheFixedForm) {
  const std::vector<std::pair<json::Value, std::string>> cases = {
      {json::Value(nullptr), "null"},
      {json::Value(true), "true"},
      {json::Value(-12), "-12"},
      {json::Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {json::Value(100.0), "100.0"},
      {json::Value(0.0), "0.0"},
      {json::Value(-0.0), "-0.0"},
      {json::Value(12.5), "12.5"},
      {json::Value(0.001), "0.001"},
      {json::Value(0.0001), "0.0001"},
      {json::Value(0.00001), "0.00001"},
      {json::Value(0.000001), "1e-6"},
      {json::Value(1e16), "1e16"},
      {json::Value(1e15), "1000000000000000.0"},
      {json::Value(1.5e-6), "1.5e-6"},
      {json::Value(-2.5e20), "-2.5e20"},
      {json::Value(0.1 + 0.2), "0.30000000000000004"},
      {json::Value("q\"b\\s/\x7f\b\t\n\f\r\x01\x1f é"),
       "\"q\\\"b\\\\s/\x7f\\b\\t\\n\\f\\r\\u0001\\u001f é\""},
      {json::Value(json::Array{}), "[]"},
      {json::Value(json::Object{}), "{}"},
      {json::Value(json::Object{{"ab", 1}, {"a", json::Array{json::Value(1), json::Value("x")}},
                                {"B", json::Object{{"z", 1}, {"y", 2}}}, {"\xc3\xa9", 3}}),
       "{\"B\":{\"y\":2,\"z\":1},\"a\":[1,\"x\"],\"ab\":1,\"\xc3\xa9\":3}"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(canonical_json_text(value), text) << text;
}

TEST(CanonicalJson, DigestIsBlake3OfTheText) {
  // The keys are given as k, then a, while the expected text has a first, so the digest must cover
  // the sorted text and not the order of construction.
  json::Value v(json::Object{{"k", 1.5}, {"a", "x"}});
  EXPECT_EQ(canonical_json_digest(v), test::b3sum({}, "{\"a\":\"x\",\"k\":1.5}"));
}

TEST(RepositoryInstance, IdIsTheDigestOfRootAndIdentity) {
  // Both ids are decimal strings. The first is the largest uint64 value, which must reach the
  // hashed text in quotes and with every digit intact.
  FilesystemIdentity identity{"18446744073709551615", "42"};
  // The hashed text is a two-element array of root and identity, written canonically: the quote in
  // the root is escaped and file_id sorts before volume_id.
  EXPECT_EQ(repository_instance_id("/tmp/r\"x", identity),
            test::b3sum({}, "[\"/tmp/r\\\"x\",{\"file_id\":\"42\",\"volume_id\":\"18446744073709551615\"}]"));
  // The same inode on another volume is another instance.
  EXPECT_NE(repository_instance_id("/tmp/r", {"1", "42"}), repository_instance_id("/tmp/r", {"2", "42"}));
}

TEST(RepositoryInstance, ForRootResolvesLinksAndReadsTheFolder) {
  test::TempDir dir("kibo-instance");
  const fs::path repo = dir.path() / "repo";
  fs::create_directories(repo);
  fs::create_directory_symlink(repo, dir.path() / "one");
  fs::create_directory_symlink(repo, dir.path() / "two");

  auto direct = repository_instance_for_root(repo.string());
  ASSERT_TRUE(direct.ok()) << direct.error();
  struct stat st {};
  ASSERT_EQ(::stat(repo.c_str(), &st), 0);
  // The expected root is resolved too, because the temporary directory's own path may run through
  // a link.
  EXPECT_EQ(direct->canonical_root, fs::canonical(repo).string());
  EXPECT_EQ(direct->filesystem_identity.volume_id, std::to_string(st.st_dev));
  EXPECT_EQ(direct->filesystem_identity.file_id, std::to_string(st.st_ino));
  EXPECT_EQ(direct->repository_instance_id,
            repository_instance_id(direct->canonical_root, direct->filesystem_identity));
  // Equality with the direct instance shows that the link's name leaves no trace: root, identity
  // and id are those of the folder it leads to.
  for (const char* link : {"one", "two"}) {
    auto through = repository_instance_for_root((dir.path() / link).string());
    ASSERT_TRUE(through.ok()) << through.error();
    EXPECT_EQ(*through, *direct) << link;
  }

  auto round = parse_repository_instance(repository_instance_to_value(*direct));
  ASSERT_TRUE(round.ok()) << round.error();
  EXPECT_EQ(*round, *direct);
  // A find result of 0 means that the text starts with this key.
  EXPECT_EQ(json::write(repository_instance_to_value(*direct)).find("{\"canonical_root\""), 0u);
  json::Value missing = repository_instance_to_value(*direct);
  missing.as_object().erase("repository_instance_id");
  EXPECT_EQ(parse_repository_instance(missing).error(), "missing field `repository_instance_id`");
}

// Creating an instance reports the root check's own message for each kind of refusal. "/" is
// absolute and exists, yet is still refused.
TEST(RepositoryInstance, RootPolicyRefusalsPassThrough) {
  test::TempDir dir("kibo-instance");
  test::write_file(dir.path() / "file", "x");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {(dir.path() / "file").string(), "repository root is not an allowed directory"},
      {(dir.path() / "absent").string(), "repository root is unavailable"},
      {"relative/path", "repository root must be absolute and normalized"},
      {"/", "repository root is sensitive"},
  };
  for (const auto& [root, message] : cases) {
    auto r = repository_instance_for_root(root);
    // Stops here if a root is accepted, since error() is read next.
    ASSERT_FALSE(r.ok()) << root;
    EXPECT_EQ(r.error(), message) << root;
  }
}

TEST(RepositoryInstance, CheckNoticesAReplacedOrMovedFolder) {
  test::TempDir dir("kibo-instance");
  const fs::path repo = dir.path() / "repo";
  fs::create_directories(repo);
  auto stored = repository_instance_for_root(repo.string());
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_TRUE(check_repository_instance(*stored).ok());

  RepositoryInstance altered = *stored;
  // Picks a character that differs from the present one whatever it is. Root and identity stay
  // true, so only a comparison of the id itself can catch this.
  altered.repository_instance_id[0] = altered.repository_instance_id[0] == 'a' ? 'b' : 'a';
  EXPECT_EQ(check_repository_instance(altered).error(),
            "repository filesystem instance changed; reauthorization required");

  // Deleted and made again at the same path (the old one kept aside so its inode stays taken).
  fs::rename(repo, dir.path() / "aside");
  // The path resolves as before, but the new folder has another inode, so the stored identity no
  // longer fits.
  fs::create_directories(repo);
  EXPECT_EQ(check_repository_instance(*stored).error(),
            "repository filesystem instance changed; reauthorization required");
  // With nothing at the path the root error comes back instead of the changed-instance one,
  // although the original folder still exists under "aside".
  fs::remove_all(repo);
  EXPECT_EQ(check_repository_instance(*stored).error(), "repository root is unavailable");
}

}  // namespace
}  // namespace kibo::core
