// diff_apply on real files in real git repositories: reviews made by diff_gen, applied through
// the anchored descriptor chain; modes kept or set, links and replaced folders refused, racing
// writers caught before the rename and never overwritten by a rollback, no temporary file left
// behind, and receipts that OpenSSL verifies.
#include "core/repo_tools/diff_apply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/repo_tools/read.h"
#include "core/repo_tools/state.h"
#include "crypto/receipt.h"
#include "tests/support/files.h"
#include "tests/support/git_repository.h"
#include "tests/support/openssl_receipt.h"

namespace kibo::core {
namespace {

namespace fs = std::filesystem;

// The returned root stands for the folder as it is at this moment. Tests that change the tree
// choose on purpose whether to call this before or after the change.
RepositoryRoot root_of(const fs::path& folder) {
  auto root = check_repository_root(folder.string());
  EXPECT_TRUE(root.ok()) << (root.ok() ? "" : root.error());
  return root ? *root : RepositoryRoot{};
}

// The receipt must carry this value unchanged in its signed payload.
json::Value consent() {
  return json::Value(json::Object{{"authority", "durable_repository_action"}, {"call_id", "call-1"}});
}

// Names of temporary apply files anywhere below the folder.
std::vector<std::string> leftovers(const fs::path& folder) {
  // The walk goes into .git as well but does not follow links to folders, so a temporary file is
  // found wherever it lies inside the tree itself.
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(kApplyTempPrefix)) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

// The flag mutated tells whether the rename had already happened when the apply gave up. It is
// false by default, since most refusals come before anything in the tree is replaced.
void expect_refused(const Result<json::Value, RepoToolFailure>& result, std::string_view message,
                    bool mutated = false) {
  // A fatal assertion leaves only this helper, and the calling test goes on with its own checks of
  // the files.
  ASSERT_FALSE(result.ok()) << json::write(*result);
  EXPECT_EQ(result.error().message, message);
  EXPECT_EQ(result.error().mutated, mutated);
  EXPECT_FALSE(result.error().process_started);
}

// Each test makes its reviews and signs its receipts with a state of its own.
class DiffApply : public ::testing::Test {
 protected:
  // A review of `proposed` for the file at `path`, made by diff_gen from the disk content.
  // A file that does not exist yet is reviewed with an empty `current`.
  ReviewedPatch review_for(const fs::path& repo, const std::string& path, const std::string& proposed,
                           std::optional<std::string> current = std::nullopt) {
    json::Value args(json::Object{{"file_path", path},
                                  {"description", "change it"},
                                  {"proposed_content", proposed}});
    // An empty text is given for a file that does not exist yet. Without this argument diff_gen
    // takes the current content from the disk.
    if (current) args.as_object().set("current_content", *current);
    auto made = core::run_diff_gen(root_of(repo), args, state_, system_);
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error());
    if (!made.ok()) return {};
    // The answer of diff_gen holds only an id to go by here. The patch itself lies in the state,
    // so the lookup must use the same state the generator wrote to.
    auto review = core::find_review(state_, made->find("review_id")->as_string());
    EXPECT_TRUE(review.has_value());
    return review.value_or(ReviewedPatch{});
  }
  Result<json::Value, RepoToolFailure> run_diff_apply(const RepositoryRoot& root,
                                                      const ReviewedPatch& review,
                                                      const json::Value& consent,
                                                      const DiffApplyHooks* hooks = nullptr) {
    // The state given here signs the receipt, which lets a test compare the key in the receipt
    // with the fixture's own.
    return core::run_diff_apply(root, review, consent, state_, hooks);
  }

  // GoogleTest builds a new fixture for each test, so neither patches nor the signing key carry
  // over from one test to the next.
  RepoToolState state_;
  time::SystemClock system_;
};

TEST_F(DiffApply, ReplacesFileKeepingModeWithVerifiedReceipt) {
  test::GitRepository repo({{"src/lib.txt", "old line\n"}});
  const fs::path file = repo.root() / "src/lib.txt";
  // The mode is set outright so that the umask of the test run does not decide it. The new file
  // takes the old one's place by a rename and would otherwise have a mode of its own.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  const ReviewedPatch review = review_for(repo.root(), "src/lib.txt", "new line\nmore\n");
  const RepositoryRoot root = root_of(repo.root());

  auto applied = run_diff_apply(root, review, consent());
  ASSERT_TRUE(applied.ok()) << applied.error().message;
  EXPECT_EQ(test::read_file(file), "new line\nmore\n");
  EXPECT_EQ(test::mode_of(file), 0644u);
  EXPECT_TRUE(leftovers(repo.root()).empty());

  const json::Value& r = *applied;
  EXPECT_EQ(*r.find("status"), json::Value("succeeded"));
  EXPECT_EQ(*r.find("ok"), json::Value(true));
  EXPECT_EQ(*r.find("mutated"), json::Value(true));
  EXPECT_EQ(*r.find("process_started"), json::Value(false));
  EXPECT_EQ(*r.find("pre_hash"), json::Value(content_digest("old line\n")));
  EXPECT_EQ(*r.find("post_hash"), json::Value(content_digest("new line\nmore\n")));
  // The count is that of the new content: 9 bytes for "new line" with its newline and 5 for "more"
  // with its own.
  EXPECT_EQ(*r.find("bytes_written"), json::Value(14u));

  auto receipt = crypto::signed_receipt_from_value(*r.find("signed_ledger_receipt"));
  ASSERT_TRUE(receipt.ok()) << receipt.error();
  // OpenSSL checks the signature independently of the code that made it, so an error shared by
  // signer and verifier cannot hide.
  EXPECT_TRUE(test::openssl_verifies(*receipt));
  auto key = state_.signing_key();
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(receipt->sig.kid, crypto::public_key_b64(**key));
  // The whole payload is compared, so an added or missing field fails the test as well. The order
  // of the keys does not count.
  json::Value expected_payload(json::Object{
      {"bytes_written", 14u},
      {"consent", consent()},
      {"mutated", true},
      {"outcome", "succeeded"},
      {"path", "src/lib.txt"},
      {"phase", "tool_outcome"},
      {"post_hash", content_digest("new line\nmore\n")},
      {"pre_hash", content_digest("old line\n")},
      {"process_started", false},
      {"repository_identity", root.identity},
      {"review_id", review.review_id},
      {"schema", "vorn.repo_tool_receipt/1"},
      {"tool", "diff_apply"},
  });
  EXPECT_TRUE(json::equal_unordered(receipt->payload, expected_payload))
      << json::write(receipt->payload);
  // A receipt whose payload was altered no longer verifies.
  receipt->payload.as_object().set("path", "src/other.txt");
  // The signature covers the path, so a receipt cannot be moved to another file. This changes the
  // receipt and therefore has to follow the comparison of the payload.
  EXPECT_FALSE(test::openssl_verifies(*receipt));

  // The same review again: the file no longer holds the reviewed content.
  expect_refused(run_diff_apply(root, review, consent()),
                 "working tree changed since the t9 review; no mutation was made");
  EXPECT_EQ(test::read_file(file), "new line\nmore\n");
}

TEST_F(DiffApply, NewFileGets0600AndCannotBeAppliedTwice) {
  test::GitRepository repo({{"README", "r\n"}});
  const ReviewedPatch review = review_for(repo.root(), "docs/new.txt", "fresh\n", "");
  // The folder is made only after the patch, which diff_gen accepts without it. The apply needs
  // it, because a missing parent is refused and not created.
  fs::create_directories(repo.root() / "docs");
  const RepositoryRoot root = root_of(repo.root());
  // The umask belongs to the whole process, so it is put back right after the call, before an
  // assertion can leave the test. With a mask of 0 the file gets exactly the mode the apply asks
  // for, which makes 0600 its own choice.
  const mode_t saved = ::umask(0);  // a permissive mask must not widen the new file
  auto applied = run_diff_apply(root, review, consent());
  ::umask(saved);
  ASSERT_TRUE(applied.ok()) << applied.error().message;
  EXPECT_EQ(test::read_file(repo.root() / "docs/new.txt"), "fresh\n");
  EXPECT_EQ(test::mode_of(repo.root() / "docs/new.txt"), 0600u);
  // A file that does not exist counts as empty content. That is also why the second apply is
  // refused: the file now holds "fresh", and its digest is no longer that of an empty text.
  EXPECT_EQ(*applied->find("pre_hash"), json::Value(content_digest("")));
  expect_refused(run_diff_apply(root, review, consent()),
                 "working tree changed since the t9 review; no mutation was made");
  EXPECT_TRUE(leftovers(repo.root()).empty());
}

TEST_F(DiffApply, FileEditedSinceReviewIsLeftAlone) {
  test::GitRepository repo({{"a.txt", "one\n"}});
  const ReviewedPatch review = review_for(repo.root(), "a.txt", "two\n");
  test::write_file(repo.root() / "a.txt", "edited\n");
  expect_refused(run_diff_apply(root_of(repo.root()), review, consent()),
                 "working tree changed since the t9 review; no mutation was made");
  // The edit must survive as it is, since the refusal comes before anything is written.
  EXPECT_EQ(test::read_file(repo.root() / "a.txt"), "edited\n");
  EXPECT_TRUE(leftovers(repo.root()).empty());
}

// Each case changes the tree after the review; the apply is refused and nothing it reaches is
// written.
TEST_F(DiffApply, RefusesLinksAndSecondHardLinks) {
  struct Case {
    std::string name;
    std::string path;
    std::function<void(const fs::path&)> change;
    std::string message;
  };
  // The files all hold the same text, so a link leads to the very content that was reviewed. A
  // comparison of digests would pass, and only the checks on links and file types can refuse.
  const std::vector<Case> cases = {
      {"target is a symlink", "a.txt",
       [](const fs::path& r) {
         fs::remove(r / "a.txt");
         fs::create_symlink(r / "elsewhere/a.txt", r / "a.txt");
       },
       "reviewed target or parent is a symlink"},
      {"parent is a symlink", "sub/a.txt",
       [](const fs::path& r) {
         fs::remove_all(r / "sub");
         fs::create_symlink(r / "elsewhere", r / "sub");
       },
       "reviewed target or parent is a symlink"},
      {"second hard link", "a.txt",
       [](const fs::path& r) { fs::create_hard_link(r / "a.txt", r / "other-name.txt"); },
       "reviewed target must be a bounded regular file with one link"},
      {"target became a folder", "a.txt",
       [](const fs::path& r) {
         fs::remove(r / "a.txt");
         fs::create_directories(r / "a.txt");
       },
       "reviewed target must be a bounded regular file with one link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::GitRepository repo(
        {{"a.txt", "same\n"}, {"sub/a.txt", "same\n"}, {"elsewhere/a.txt", "same\n"}});
    const ReviewedPatch review = review_for(repo.root(), c.path, "changed\n");
    c.change(repo.root());
    // The root is checked after the change. The refusal must therefore come from the target or its
    // parent and not from a replaced root.
    expect_refused(run_diff_apply(root_of(repo.root()), review, consent()), c.message);
    // Writing through the link would have changed this file, so its content proves that the link
    // was not followed.
    EXPECT_EQ(test::read_file(repo.root() / "elsewhere/a.txt"), "same\n");
    // This test follows links, so for the two link cases it reads the file behind the link. It
    // leaves out the case where the target became a folder.
    if (fs::is_regular_file(repo.root() / c.path)) {
      EXPECT_EQ(test::read_file(repo.root() / c.path), "same\n");
    }
    EXPECT_TRUE(leftovers(repo.root()).empty());
  }
}

TEST_F(DiffApply, RootReplacedAfterCheckIsRefused) {
  test::GitRepository repo({{"a.txt", "one\n"}});
  const ReviewedPatch review = review_for(repo.root(), "a.txt", "two\n");
  // The root has to be taken before the rename, because the test is about a root that was valid
  // when it was checked.
  const RepositoryRoot root = root_of(repo.root());
  // Same path, another folder, holding the reviewed content.
  fs::rename(repo.root(), repo.root().parent_path() / "moved");
  // Path and content both match what was reviewed, so only the identity of the folder can tell the
  // difference.
  test::write_file(repo.root() / "a.txt", "one\n");
  expect_refused(run_diff_apply(root, review, consent()),
                 "repository instance changed at mutation boundary");
  // Neither folder may change: not the newcomer at the old path, nor the repository that was moved
  // away.
  EXPECT_EQ(test::read_file(repo.root() / "a.txt"), "one\n");
  EXPECT_EQ(test::read_file(repo.root().parent_path() / "moved/a.txt"), "one\n");
}

TEST_F(DiffApply, WriterBeforeRenameKeepsItsContent) {
  test::GitRepository repo({{"a.txt", "one\n"}});
  const ReviewedPatch review = review_for(repo.root(), "a.txt", "two\n");
  DiffApplyHooks hooks;
  bool temp_seen = false;
  // The hook runs when the temporary file is already written but the target has not been replaced.
  // Exactly one leftover at this point proves that the race is placed in that gap.
  hooks.before_rename = [&] {
    temp_seen = leftovers(repo.root()).size() == 1;
    test::write_file(repo.root() / "a.txt", "racing writer\n");
  };
  // The earlier comparison with the reviewed content had passed, so it takes a second look just
  // before the rename to notice the writer. Nothing was replaced yet, and mutated stays false.
  expect_refused(run_diff_apply(root_of(repo.root()), review, consent(), &hooks),
                 "target changed immediately before atomic rename");
  EXPECT_TRUE(temp_seen);
  EXPECT_EQ(test::read_file(repo.root() / "a.txt"), "racing writer\n");
  EXPECT_TRUE(leftovers(repo.root()).empty());
}

TEST_F(DiffApply, RollbackNeverOverwritesALaterEdit) {
  test::GitRepository repo({{"a.txt", "one\n"}});
  const ReviewedPatch review = review_for(repo.root(), "a.txt", "two\n");
  DiffApplyHooks hooks;
  // The edit lands after the rename and before the verification. The target then holds neither the
  // old content nor the applied one.
  hooks.after_rename = [&] { test::write_file(repo.root() / "a.txt", "later edit\n"); };
  auto result = run_diff_apply(root_of(repo.root()), review, consent(), &hooks);
  // The verification finds foreign content and starts a rollback. Restoring "one" would destroy
  // the later edit, so the rollback refuses, and the result reports a mutation that was not
  // undone.
  expect_refused(result, "post-apply verification failed and rollback failed", true);
  EXPECT_TRUE(result.error().rollback_attempted);
  EXPECT_FALSE(result.error().rollback_succeeded);
  EXPECT_EQ(test::read_file(repo.root() / "a.txt"), "later edit\n");
  EXPECT_TRUE(leftovers(repo.root()).empty());

  json::Value value = diff_apply_refusal_value(result.error());
  // The status tells the caller that the tree was changed and not restored, which a plain failure
  // would hide.
  EXPECT_EQ(*value.find("status"), json::Value("partial"));
  EXPECT_EQ(*value.find("ok"), json::Value(false));
  EXPECT_EQ(*value.find("rollback_attempted"), json::Value(true));
}

TEST_F(DiffApply, VerificationReadRefusalCarriesRollbackFlags) {
  test::GitRepository repo({{"a.txt", "one\n"}});
  ASSERT_EQ(::chmod((repo.root() / "a.txt").c_str(), 0640), 0);
  const ReviewedPatch review = review_for(repo.root(), "a.txt", "two\n");
  DiffApplyHooks hooks;
  // A second link makes the verification read refuse after the rename.
  hooks.after_rename = [&] { fs::create_hard_link(repo.root() / "a.txt", repo.root() / "b.txt"); };
  auto result = run_diff_apply(root_of(repo.root()), review, consent(), &hooks);
  // The message is that of the refused read and not the general verification text. The flags for
  // the mutation and the rollback still have to be filled in on this path.
  expect_refused(result, "reviewed target must be a bounded regular file with one link", true);
  EXPECT_TRUE(result.error().rollback_attempted);
  // The rollback's own read meets the same second link and refuses.
  EXPECT_FALSE(result.error().rollback_succeeded);
  // The new content stays, because the rollback could not confirm what it would overwrite.
  EXPECT_EQ(test::read_file(repo.root() / "a.txt"), "two\n");
}

class RollBack : public ::testing::Test {
 protected:
  // The repository starts in the state after an apply. It must be declared before the root, since
  // members are built in the order of their declaration and the root is taken from this folder.
  test::GitRepository repo_{{"a.txt", "applied\n"}};
  RepositoryRoot root_ = root_of(repo_.root());
};

TEST_F(RollBack, RestoresOldBytesAndMode) {
  // The mode differs from the one to be restored, so the check at the end can see that the
  // rollback set it.
  ASSERT_EQ(::chmod((repo_.root() / "a.txt").c_str(), 0600), 0);
  auto parent = open_review_parent(root_, "a.txt");
  ASSERT_TRUE(parent.ok()) << parent.error();
  TargetMetadata old;
  // The mode is given as stat reports it, with the bits of the file type. Only the permission bits
  // should show on the restored file.
  old.mode = S_IFREG | 0640;
  // The flag says that the file existed before the apply, so its old bytes and mode are written
  // back. The last argument is the digest of what the apply wrote; the rollback goes ahead only
  // while the file still holds that content.
  ASSERT_TRUE(roll_back_apply(parent->folder.get(), parent->name, true, "before\n", old,
                              content_digest("applied\n"))
                  .ok());
  EXPECT_EQ(test::read_file(repo_.root() / "a.txt"), "before\n");
  EXPECT_EQ(test::mode_of(repo_.root() / "a.txt"), 0640u);
  EXPECT_TRUE(leftovers(repo_.root()).empty());
}

TEST_F(RollBack, RemovesACreatedFile) {
  auto parent = open_review_parent(root_, "a.txt");
  ASSERT_TRUE(parent.ok()) << parent.error();
  // With the flag false there is no earlier content to restore, and undoing the apply means
  // removing the file.
  ASSERT_TRUE(roll_back_apply(parent->folder.get(), parent->name, false, "", std::nullopt,
                              content_digest("applied\n"))
                  .ok());
  EXPECT_FALSE(fs::exists(repo_.root() / "a.txt"));
}

TEST_F(RollBack, RefusesALaterEdit) {
  test::write_file(repo_.root() / "a.txt", "someone else\n");
  auto parent = open_review_parent(root_, "a.txt");
  ASSERT_TRUE(parent.ok()) << parent.error();
  // The digest is that of "applied", which the file no longer holds. The check guards the removal
  // in the same way as the restoring, so someone's edit is not deleted either.
  auto rolled = roll_back_apply(parent->folder.get(), parent->name, false, "", std::nullopt,
                                content_digest("applied\n"));
  ASSERT_FALSE(rolled.ok());
  EXPECT_EQ(rolled.error(), "rollback refused to overwrite a subsequent edit");
  EXPECT_EQ(test::read_file(repo_.root() / "a.txt"), "someone else\n");
}

TEST(ReviewParent, RefusesPathsOutsideTheAnchoredChain) {
  test::GitRepository repo({{"sub/a.txt", "x\n"}, {"other/b.txt", "y\n"}});
  // The link points to a real folder inside the repository. The path link/b.txt would open without
  // trouble if links were followed.
  fs::create_symlink(repo.root() / "other", repo.root() / "link");
  const RepositoryRoot root = root_of(repo.root());
  // A ".." is refused even where the path would stay inside, as in sub/../a.txt. The two names
  // with a zero byte are built with their length of 10, because otherwise the string would end at
  // that byte. In the last row a regular file stands where a folder is needed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../a.txt", "invalid reviewed path"},
      {"sub/../a.txt", "invalid reviewed path"},
      {"/etc/passwd", "invalid reviewed path"},
      {"", "reviewed file name missing"},
      {"./.", "reviewed file name missing"},
      {std::string("su\0b/a.txt", 10), "invalid path component"},
      {std::string("sub/a\0.txt", 10), "invalid file name"},
      {"missing/a.txt", "reviewed parent is missing, replaced or a symlink"},
      {"link/b.txt", "reviewed parent is missing, replaced or a symlink"},
      {"sub/a.txt/c", "reviewed parent is missing, replaced or a symlink"},
  };
  for (const auto& [path, message] : cases) {
    auto parent = open_review_parent(root, path);
    ASSERT_FALSE(parent.ok()) << path;
    EXPECT_EQ(parent.error(), message) << path;
  }
  // Single dots and doubled slashes are skipped, so this spelling reaches the same file as
  // sub/a.txt.
  auto ok = open_review_parent(root, "./sub//a.txt");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->name, "a.txt");
}

TEST(ReviewedTarget, ReadsOnlyBoundedRegularFiles) {
  test::TempDir dir("kibo-apply-target");
  // The limit itself is allowed, and one byte more is refused.
  test::write_file(dir.path() / "limit", std::string(kMaxApplyBytes, 'a'));
  test::write_file(dir.path() / "over", std::string(kMaxApplyBytes + 1, 'a'));
  fs::create_directories(dir.path() / "folder");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir.path() / "limit", dir.path() / "link");
  // The targets are looked up relative to this open folder, so they do not depend on the path
  // leading to it. The descriptor has to stay open for all the reads below.
  const Descriptor folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(folder.open());

  auto limit = read_reviewed_target(folder.get(), "limit");
  ASSERT_TRUE(limit.ok()) << limit.error();
  EXPECT_TRUE(limit->exists);
  EXPECT_EQ(limit->bytes.size(), kMaxApplyBytes);
  // A missing file is a success with its flag unset and not an error, because the apply of a new
  // file starts from exactly this.
  auto missing = read_reviewed_target(folder.get(), "missing");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->exists);
  // The FIFO must not block the read: it is opened non-blocking and refused by its type.
  for (const char* name : {"over", "folder", "fifo"}) {
    auto r = read_reviewed_target(folder.get(), name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), "reviewed target must be a bounded regular file with one link") << name;
  }
  auto link = read_reviewed_target(folder.get(), "link");
  ASSERT_FALSE(link.ok());
  // The link is refused while it is being opened, before type and size can be looked at, which is
  // why its message differs. Its target, limit, would have passed the other checks.
  EXPECT_EQ(link.error(), "reviewed target cannot be opened without following symlinks");
}

TEST_F(DiffApply, OversizedContentAndDisallowedPathsAreRefused) {
  test::GitRepository repo({{"a.txt", "one\n"}});
  const RepositoryRoot root = root_of(repo.root());
  ReviewedPatch review = review_for(repo.root(), "a.txt", "two\n");
  ReviewedPatch big = review;
  big.new_content = std::string(kMaxApplyBytes + 1, 'b');
  // The digest is made to fit the larger content, so that the refusal can come only from the size.
  big.new_hash = content_digest(big.new_content);
  expect_refused(run_diff_apply(root, big, consent()),
                 "reviewed content exceeds the bounded mutation policy");
  ReviewedPatch unnormalized = review;
  // The slash at the end makes the path differ from its normalized form. It is refused and not
  // quietly corrected to a.txt.
  unnormalized.path = "a.txt/";
  expect_refused(run_diff_apply(root, unnormalized, consent()), "reviewed path is no longer allowed");
  ReviewedPatch escaping = review;
  escaping.path = "../a.txt";
  expect_refused(run_diff_apply(root, escaping, consent()), "path escapes the repository root");
  ReviewedPatch sensitive = review;
  sensitive.path = ".env";
  // The file .env does not exist, so the digest of an empty text matches the disk. Only the rule
  // on sensitive paths is left to refuse it.
  sensitive.old_hash = content_digest("");
  expect_refused(run_diff_apply(root, sensitive, consent()), "sensitive paths are not readable");
  EXPECT_EQ(test::read_file(repo.root() / "a.txt"), "one\n");
  // The refusal must come before a file is created, not only before one is overwritten.
  EXPECT_FALSE(fs::exists(repo.root() / ".env"));
}

}  // namespace
}  // namespace kibo::core
