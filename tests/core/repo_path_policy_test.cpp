// The repository path policy over real trees in the system temporary folder: roots that may
// and may not be granted, relative paths resolved through links that point in, out, into
// sensitive places and nowhere, and the name tables.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/repo_tools/path_policy.h"
#include "tests/support/files.h"
#include "tests/support/b3sum.h"
#include "tests/support/temp_dir.h"

namespace kibo::core {
namespace {

namespace fs = std::filesystem;

// A repository with links in every direction, beside a folder outside it.
class RepoTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder may itself be reached through a link. Resolved targets are compared
    // with root_ plus a suffix, so the base has to be canonical before root_ is built from it.
    base_ = fs::canonical(temp_.path());
    root_ = (base_ / "repo").string();
    // The folder sits beside the repository, not in it, so "../outside" read from the root lands
    // here.
    test::write_file(base_ / "outside/file.txt", "outside\n");
    test::write_file(fs::path(root_) / "src/a.txt", "a\n");
    fs::create_directories(fs::path(root_) / "src/sub");
    test::write_file(fs::path(root_) / ".env", "KEY=1\n");
    test::write_file(fs::path(root_) / "secrets/token.txt", "x\n");
    // A relative link target is read from the folder that holds the link. From the root,
    // "src/a.txt" therefore stays inside, while "../outside/file.txt" climbs to base_ and leaves.
    fs::create_symlink("src/a.txt", fs::path(root_) / "link_in");
    fs::create_symlink("src", fs::path(root_) / "link_src");
    fs::create_symlink("../outside/file.txt", fs::path(root_) / "link_out");
    fs::create_symlink("../outside", fs::path(root_) / "link_out_dir");
    // These two links stay inside the root but lead to sensitive names, while their own names pass
    // the name check. The table expects EscapesRoot for them, not Sensitive, which is kept for
    // names the caller wrote.
    fs::create_symlink(".env", fs::path(root_) / "link_env");
    fs::create_symlink("secrets", fs::path(root_) / "link_vault_dir");
    // The target is never created, so the link exists while following it fails.
    fs::create_symlink("missing-target", fs::path(root_) / "dangling");
  }

  test::TempDir temp_{"kibo-repo-policy"};
  fs::path base_;
  // Kept as text without a trailing slash, so that root_ + "/src/a.txt" is exactly the expected
  // target.
  std::string root_;
};

// One call and its expected outcome. When refusal is set, target and relative_out are not
// compared.
struct ResolveRow {
  std::string relative;
  bool must_exist;
  std::string target;  // below the root ("" for the root); empty when refused
  // The caller's spelling with backslashes turned into slashes and the trailing slash dropped;
  // inner "//" and "./" stay. "src//sub/" comes back as "src//sub", although its target is
  // "/src/sub".
  std::string relative_out;
  std::optional<RepoPathRefusal> refusal;
};

TEST_F(RepoTree, ResolvesRelativePathsAsTheTableSays) {
  const RepoPathRefusal escape = RepoPathRefusal::EscapesRoot;
  const RepoPathRefusal unresolved = RepoPathRefusal::Unresolvable;
  const RepoPathRefusal missing = RepoPathRefusal::Missing;
  const RepoPathRefusal absolute = RepoPathRefusal::Absolute;
  const RepoPathRefusal sensitive = RepoPathRefusal::Sensitive;
  const RepoPathRefusal malformed = RepoPathRefusal::Malformed;
  // An existing path has its links followed: "link_src/a.txt" gives "/src/a.txt". A path still to
  // be created keeps them: "link_src/new.txt" gives "/link_src/new.txt". A drive prefix counts as
  // absolute when a letter, a colon and a slash or backslash stand together, so "C:\repo" is
  // absolute, while "C:" and "1:/x" are ordinary names that happen to be missing. The split
  // literal before "b" keeps the compiler from reading that letter as another hex digit of the
  // escape.
  const std::vector<ResolveRow> rows = {
      {".", true, "", ".", std::nullopt},
      {"src/a.txt", true, "/src/a.txt", "src/a.txt", std::nullopt},
      {"src\\a.txt", true, "/src/a.txt", "src/a.txt", std::nullopt},
      {"src//sub/", true, "/src/sub", "src//sub", std::nullopt},
      {"./src/./a.txt", true, "/src/a.txt", "./src/./a.txt", std::nullopt},
      {"link_in", true, "/src/a.txt", "link_in", std::nullopt},
      {"link_src/a.txt", true, "/src/a.txt", "link_src/a.txt", std::nullopt},
      {"link_src/new.txt", false, "/link_src/new.txt", "link_src/new.txt", std::nullopt},
      {"src/new.txt", false, "/src/new.txt", "src/new.txt", std::nullopt},
      {"src/new/deeper/file.txt", false, "/src/new/deeper/file.txt", "src/new/deeper/file.txt",
       std::nullopt},
      {"src/new.txt", true, "", "", missing},
      {"", true, "", "", malformed},
      {"a\tb", false, "", "", malformed},
      {"a\xC2\x85"
       "b",
       false, "", "", malformed},
      {"/src/a.txt", true, "", "", absolute},
      {"\\src\\a.txt", true, "", "", absolute},
      {"C:\\repo", false, "", "", absolute},
      {"c:/x", false, "", "", absolute},
      {"C:", true, "", "", missing},
      {"1:/x", true, "", "", missing},
      // Refused on its text: the folder "nosuch" is never looked at.
      {"nosuch/../../x", false, "", "", escape},
      {"src/../src/a.txt", true, "", "", escape},
      {"..", false, "", "", escape},
      {".env", true, "", "", sensitive},
      {"src/.ENV.local", false, "", "", sensitive},
      {"Config/.Env.production", false, "", "", sensitive},
      {"secrets/token.txt", true, "", "", sensitive},
      {"link_out", true, "", "", escape},
      {"link_out", false, "", "", escape},
      {"link_out_dir/file.txt", true, "", "", escape},
      {"link_out_dir/new.txt", false, "", "", escape},
      {"link_env", true, "", "", escape},
      {"link_vault_dir/token.txt", true, "", "", escape},
      {"link_vault_dir/new.txt", false, "", "", escape},
      {"dangling", false, "", "", unresolved},
      {"dangling", true, "", "", missing},
      {"dangling/new.txt", false, "", "", unresolved},
  };
  for (const ResolveRow& row : rows) {
    SCOPED_TRACE(row.relative + (row.must_exist ? " (must exist)" : ""));
    const Result<ResolvedRepoPath, RepoPathError> got =
        resolve_repo_path(root_, row.relative, row.must_exist);
    // The refusal has to be established before error() is read. ASSERT leaves the test at once, so
    // rows after a failing one do not run.
    if (row.refusal) {
      ASSERT_FALSE(got.ok()) << got->target;
      EXPECT_EQ(got.error().kind, *row.refusal) << got.error();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error();
    // For "." the suffix is empty and the target is the root itself.
    EXPECT_EQ(got->target, root_ + row.target);
    EXPECT_EQ(got->relative_path, row.relative_out);
  }
}

TEST_F(RepoTree, PathLengthBoundIsCountedAfterBackslashes) {
  // The text grows two bytes at a time and may overshoot an odd bound by one. With a bound of 5,
  // the loop stops at 6 bytes and the resize below cuts it back to 5.
  std::string at_limit;
  while (at_limit.size() < kMaxRepositoryPathBytes) at_limit += "a\\";
  at_limit.resize(kMaxRepositoryPathBytes);
  // Within the bound the text is resolved (and found missing); one byte more is malformed.
  EXPECT_EQ(resolve_repo_path(root_, at_limit, true).error().kind, RepoPathRefusal::Missing);
  // The extra byte changes the refusal from Missing to Malformed, so the length is judged before
  // the disk is consulted.
  EXPECT_EQ(resolve_repo_path(root_, at_limit + "a", true).error().kind,
            RepoPathRefusal::Malformed);
}

TEST_F(RepoTree, ALinkLoopIsNeverResolved) {
  // A link may be made before its target exists, which lets the two links name each other.
  fs::create_symlink("loop_b", fs::path(root_) / "loop_a");
  fs::create_symlink("loop_a", fs::path(root_) / "loop_b");
  // A loop is answered as a dangling link is: Unresolvable when the path may be absent, Missing
  // when it must exist.
  EXPECT_EQ(resolve_repo_path(root_, "loop_a", false).error().kind, RepoPathRefusal::Unresolvable);
  EXPECT_EQ(resolve_repo_path(root_, "loop_a", true).error().kind, RepoPathRefusal::Missing);
}

// The owner reads each refusal's text; the kinds above are what callers branch on.
TEST(RepoPathError, EachRefusalSaysItsOwnText) {
  // The rows are written by hand, so a kind added to the enum is not covered until it gets a row
  // here.
  const struct {
    RepoPathRefusal kind;
    const char* text;
  } rows[] = {
      {RepoPathRefusal::Malformed, "path is malformed"},
      {RepoPathRefusal::Absolute, "absolute paths are not allowed"},
      {RepoPathRefusal::EscapesRoot, "path escapes the repository root"},
      {RepoPathRefusal::Sensitive, "sensitive paths are not readable"},
      {RepoPathRefusal::Missing, "path does not exist"},
      {RepoPathRefusal::Unresolvable, "path cannot be resolved"},
  };
  for (const auto& row : rows) EXPECT_EQ(RepoPathError{row.kind}.message(), row.text);
}

TEST_F(RepoTree, RootPolicyAcceptsAFolderBelowTheTemporaryRoot) {
  const Result<RepositoryRoot> root = check_repository_root(root_);
  ASSERT_TRUE(root.ok()) << root.error();
  // Equality holds because SetUp built root_ from a canonical base; a root spelled through a link
  // would come back changed.
  EXPECT_EQ(root->canonical_root, root_);
  // The identity is BLAKE3 of the canonical text, as b3sum computes it.
  EXPECT_EQ(root->identity, "blake3:" + test::b3sum({}, root_));
  // The struct keyword is needed because a function named stat hides the type. Device and inode
  // number together name the folder itself, whatever path leads to it, and the casts bring the
  // platform's own integer types to one width.
  struct stat st {};
  ASSERT_EQ(::stat(root_.c_str(), &st), 0);
  EXPECT_EQ(root->device_id, static_cast<uint64_t>(st.st_dev));
  EXPECT_EQ(root->file_id, static_cast<uint64_t>(st.st_ino));

  // This shorter call must agree with the full check on both the text and the identity.
  const Result<RepositoryRootIdentity> identity = repository_root_identity(root_);
  ASSERT_TRUE(identity.ok());
  EXPECT_EQ(identity->canonical_root, root_);
  EXPECT_EQ(identity->identity, root->identity);
}

TEST_F(RepoTree, SpellingsOfOneRootShareItsIdentity) {
  const std::string plain = check_repository_root(root_)->identity;
  // An absolute link beside the repository: the spelling differs completely, and following the
  // link is what brings it back to root_.
  fs::create_symlink(root_, base_ / "alias");
  std::string doubled = root_;
  // Index 1 is just behind the leading slash, so "/x/repo" becomes "//x/repo"; the list below adds
  // two more slashes at the end.
  doubled.insert(1, "/");
  for (const std::string& spelling :
       {doubled + "//", root_ + "/", root_ + "/./", (base_ / "./repo").string(),
        (base_ / "alias").string()}) {
    SCOPED_TRACE(spelling);
    const Result<RepositoryRoot> root = check_repository_root(spelling);
    ASSERT_TRUE(root.ok()) << root.error();
    EXPECT_EQ(root->canonical_root, root_);
    EXPECT_EQ(root->identity, plain);
  }
}

TEST_F(RepoTree, RootPolicyRefusalsInTheirOrder) {
  test::write_file(base_ / "plain-file", "x");
  // These folders really exist, so the refusal below comes from a segment of their path and not
  // from absence.
  fs::create_directories(base_ / "state/repo");
  fs::create_directories(base_ / ".config/repo");
  fs::create_directories(base_ / "Vault/repo");
  // The link's own name raises no objection, so the textual check passes and the refusal has to
  // come after the link is followed.
  fs::create_symlink(base_ / "state/repo", base_ / "innocent");
  fs::create_symlink("/etc", base_ / "etc-link");
  const std::string sensitive = "repository root is sensitive";
  const std::string not_normalized = "repository root must be absolute and normalized";
  // The rows follow the order of the checks: malformed text, then absolute and normalized form,
  // then sensitive names, then existence, then what the canonical path is. The first row is both
  // too long and relative, and its length decides: 4097 bytes are refused as malformed, as are a
  // slash and 4096 letters.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {std::string(4097, 'a'), "repository root is malformed"},
      {"/" + std::string(4096, 'a'), "repository root is malformed"},
      {root_ + "\n", "repository root is malformed"},
      {"", not_normalized},
      {"relative/x", not_normalized},
      {"/Users/me/../x", not_normalized},
      {root_ + "/..", not_normalized},
      {"/", sensitive},
      {"//", sensitive},
      {"/tmp", sensitive},
      {"/tmp/", sensitive},
      {"/var/db/x", sensitive},
      {"/usr/local/src", sensitive},
      {"/etc", sensitive},
      {(base_ / "state/repo").string(), sensitive},
      {(base_ / ".config/repo").string(), sensitive},
      {(base_ / "Vault/repo").string(), sensitive},
      {(base_ / "nope").string(), "repository root is unavailable"},
      {(base_ / "plain-file").string(), "repository root is not an allowed directory"},
      // Only the canonical form shows where these lead.
      {(base_ / "innocent").string(), "repository root is not an allowed directory"},
      {(base_ / "etc-link").string(), "repository root is not an allowed directory"},
  };
  for (const auto& [root, refusal] : rows) {
    // The long rows would flood a failure message, so the trace shows at most 80 bytes.
    SCOPED_TRACE(root.substr(0, 80));
    const Result<RepositoryRoot> got = check_repository_root(root);
    ASSERT_FALSE(got.ok()) << got->canonical_root;
    EXPECT_EQ(got.error(), refusal);
    // Both entry points must refuse with the same text, or a caller could get an identity for a
    // root that the full check rejects.
    const Result<RepositoryRootIdentity> identity = repository_root_identity(root);
    ASSERT_FALSE(identity.ok());
    EXPECT_EQ(identity.error(), refusal);
  }
}

TEST(RepoPathPolicy, SystemAndTemporaryRoots) {
  // Temporary roots are refused themselves but not what lies below them: "/tmp" is disallowed,
  // "/tmp/work" is not. System folders are refused with their contents. "/var" is one of these,
  // with exceptions below its temporary folders. A leading "/private" is looked through, though
  // "/private" alone passes. Matching is by whole segment, so "/tmpx" and "/usrx" pass, and
  // repeated slashes or "." segments change nothing.
  const std::vector<std::pair<std::string, bool>> rows = {
      {"/", true},
      {"//", true},
      {"/./", true},
      {"/tmp", true},
      {"/tmp/", true},
      {"/./tmp", true},
      {"/tmp/work", false},
      {"/tmp//work/.", false},
      {"/tmpx", false},
      {"/private/tmp", true},
      {"/private/tmp/work", false},
      {"/var/tmp", true},
      {"/var/tmp/w", false},
      {"/var/folders", true},
      {"/var/folders/ab/T", false},
      {"/private/var/folders/ab/T/x", false},
      {"/var", true},
      {"/var/db/x", true},
      {"/private/var/db", true},
      {"/private", false},
      {"/etc/x", true},
      {"/private/etc", true},
      {"/usr", true},
      {"/bin", true},
      {"/sbin/x", true},
      {"/System/Library", true},
      {"/Library/x", true},
      {"/dev/null", true},
      {"/proc/1", true},
      {"/sys", true},
      {"/home/me/repo", false},
      {"/Users/me/repo", false},
      {"/usrx", false},
  };
  for (const auto& [path, disallowed] : rows) {
    EXPECT_EQ(is_disallowed_system_root(path), disallowed) << path;
  }
}

TEST(RepoPathPolicy, SensitiveNames) {
  // Several kinds of match meet here, all ignoring case: whole segments such as "state" at any
  // depth, parts of a name as in "topsecret", endings such as ".PEM", and names beginning with
  // ".env.".
  const std::vector<std::string> sensitive = {
      ".env", ".ENV", ".env.local", "Config/.Env.production", "server.key", "keys/prod.p12",
      "MySecrets.txt", "aws_credentials", "state", "a/state/b", "/home/me/state/repo",
      ".git", "src/.git/config", ".ssh/config", ".gnupg", ".gpg", ".aws", ".azure", ".config",
      ".codex", ".envrc", "secrets", "secret", "vault", "Keychain", "credentials", "id_rsa",
      "id_ed25519", "authorized_keys", "cert.PEM", "x.pfx", "db.kdbx", "my.netrc",
      "topsecret", "\xE2\x84\xAA" "eychain",  // KELVIN SIGN lower-cases to "k"
  };
  // The near misses that mark where each match ends: "states" and "vaults" are not the whole
  // segment, "my.env.local" does not begin with ".env.", and "pem" has no dot. The last row holds
  // a byte that is not valid UTF-8, which does not by itself make a name sensitive.
  const std::vector<std::string> plain = {
      "", "/", "id_rsa.pub", "env", "my.env.local", "keys.txt", "src/main.rs", "states",
      ".environment", "key", "pem", "vaults", ".github/workflows", "/home/me/repo",
      "a\xFF" "b",
  };
  for (const std::string& path : sensitive) {
    EXPECT_TRUE(is_sensitive_repository_path(path)) << path;
  }
  for (const std::string& path : plain) {
    EXPECT_FALSE(is_sensitive_repository_path(path)) << path;
  }
}

TEST(RepoPathPolicy, SafeIdentifiersAndControlCharacters) {
  EXPECT_TRUE(is_safe_identifier("pair-01.A_b"));
  EXPECT_TRUE(is_safe_identifier(std::string(128, 'a')));
  // The bound is 128 bytes: 128 pass, 129 do not. Dots are allowed inside a name, yet "." and ".."
  // are refused because as path segments they would mean a folder.
  for (const std::string& refused :
       {std::string(), std::string(129, 'a'), std::string("a b"), std::string("a/b"),
        std::string("caf\xC3\xA9"), std::string("."), std::string("..")}) {
    EXPECT_FALSE(is_safe_identifier(refused)) << refused;
  }
  // The null byte is built by count, since a literal "\0" would give an empty string. In UTF-8 the
  // second control range, U+0080 to U+009F, is written as C2 80 to C2 9F, so one byte alone cannot
  // decide.
  for (const std::string& control : {std::string("a\tb"), std::string(1, '\0'),
                                     std::string("\x7F"), std::string("\xC2\x85"),
                                     std::string("\xC2\x9F")}) {
    EXPECT_TRUE(has_control_character(control));
  }
  // C2 A0 is the first character past that range, and an empty string has nothing to object to.
  for (const std::string& clean :
       {std::string("plain"), std::string("\xC2\xA0"), std::string("\xC2\xA1"), std::string()}) {
    EXPECT_FALSE(has_control_character(clean));
  }
}

}  // namespace
}  // namespace kibo::core
