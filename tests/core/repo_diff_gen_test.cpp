// diff_gen over real git repositories: the diff format (goldens for a created file and the
// changed-line bound), the checks in their order, binary and truncated sources, the review
// record, old lines redacted in every copy of the diff, and the bounded review table.
#include "core/repo_tools/diff_gen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/repo_tools/read.h"
#include "core/repo_tools/state.h"
#include "tests/support/files.h"
#include "tests/support/git_repository.h"
#include "tests/support/test_context.h"

namespace kibo::core {
namespace {

RepositoryRoot repo_root_of(const test::GitRepository& repo) {
  auto root = check_repository_root(repo.root().string());
  EXPECT_TRUE(root.ok()) << (root.ok() ? "" : root.error());
  return root ? *root : RepositoryRoot{};
}

json::Value args(std::string file_path, std::string description, std::string proposed,
                 std::optional<std::string> current = std::nullopt) {
  json::Object o{{"file_path", std::move(file_path)},
                 {"description", std::move(description)},
                 {"proposed_content", std::move(proposed)}};
  if (current) o.set("current_content", std::move(*current));
  return json::Value(std::move(o));
}

std::string field(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  return f == nullptr ? "<missing>" : f->is_string() ? f->as_string() : json::write(*f);
}

std::string numbered_lines(size_t count, std::string_view stem) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += std::string(stem) + std::to_string(i) + "\n";
  return out;
}

// A manual clock far from the system clock's time.
time::ManualClock fresh_clock() {
  return time::ManualClock(time::Timestamp::from_unix_seconds(5'000'000'000));
}

// Each test keeps its reviews in a state of its own; calls without a clock take the system's.
class DiffGen : public ::testing::Test {
 protected:
  Result<json::Value> run_diff_gen(const RepositoryRoot& root, const json::Value& arguments,
                                   const time::Clock& clock) {
    return core::run_diff_gen(root, arguments, state_, clock);
  }
  Result<json::Value> run_diff_gen(const RepositoryRoot& root, const json::Value& arguments) {
    return run_diff_gen(root, arguments, system_);
  }
  std::optional<ReviewedPatch> find_review(std::string_view id) const {
    return core::find_review(state_, id);
  }
  size_t review_count() const { return state_.review_count(); }

 private:
  RepoToolState state_;
  time::SystemClock system_;
};

TEST_F(DiffGen, CreatedFileGolden) {
  test::GitRepository repo;
  time::ManualClock clock(time::Timestamp::from_unix_seconds(1'750'000'000));
  auto r = run_diff_gen(repo_root_of(repo), args("src/new.txt", "create it", "x\n", ""), clock);
  ASSERT_TRUE(r.ok()) << r.error();
  const std::string review_id = field(*r, "review_id");
  ASSERT_EQ(review_id.size(), 43u);
  ASSERT_TRUE(review_id.starts_with("review-"));
  json::Value expected = *json::parse(
      R"({"applied":false,"binary":false,"current_bytes":0,"current_content":"",)"
      R"("current_hash":"blake3:af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262",)"
      R"("description":"create it","executed":false,"mutated":false,"path":"src/new.txt",)"
      R"("proposed_hash":"",)"
      R"("review_id":"","review_only":true,"staged":false,"status":"context_ready",)"
      R"("title":"Diff Generation","truncated":false,)"
      R"("unified_diff":"--- a/src/new.txt\n+++ b/src/new.txt\n@@ -0,0 +1,1 @@\n+x\n"})");
  expected.as_object().set("review_id", review_id);
  expected.as_object().set("proposed_hash", content_digest("x\n"));
  json::Value got = *r;
  ASSERT_NE(got.find("output_bytes"), nullptr);
  const json::Value output_bytes = *got.find("output_bytes");
  got.as_object().erase("output_bytes");
  EXPECT_EQ(output_bytes, json::Value(static_cast<uint64_t>(json::write(got).size())));
  EXPECT_EQ(json::write(got), json::write(expected));

  auto review = find_review(review_id);
  ASSERT_TRUE(review.has_value());
  EXPECT_EQ(review->root_identity, repo_root_of(repo).identity);
  EXPECT_EQ(review->path, "src/new.txt");
  EXPECT_EQ(review->new_content, "x\n");
  EXPECT_EQ(review->patch, field(*r, "unified_diff"));
  EXPECT_EQ(review->old_hash, content_digest(""));
  EXPECT_EQ(review->new_hash, content_digest("x\n"));
  EXPECT_EQ(review->created_at, 1'750'000'000u);
  auto back = parse_reviewed_patch(reviewed_patch_to_value(*review));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(json::write(reviewed_patch_to_value(*back)), json::write(reviewed_patch_to_value(*review)));
}

// Each line ends at its newline; a final newline is no extra line, and a last line without one
// is marked as git marks it. A side without lines starts at 0.
TEST_F(DiffGen, DiffTextEndsLinesAtNewlinesAndMarksAMissingFinalNewline) {
  struct Case {
    std::string old_text, new_text, diff;
  };
  const std::string no_newline = "\\ No newline at end of file\n";
  const std::vector<Case> cases = {
      {"", "", "--- a/f\n+++ b/f\n@@ -0,0 +0,0 @@\n"},
      {"a", "", "--- a/f\n+++ b/f\n@@ -1,1 +0,0 @@\n-a\n" + no_newline},
      {"a\nb\n", "a\nb", "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n-a\n-b\n+a\n+b\n" + no_newline},
      {"a\r\nb", "a\r\n",
       "--- a/f\n+++ b/f\n@@ -1,2 +1,1 @@\n-a\r\n-b\n" + no_newline + "+a\r\n"},
      {"\n\n", "-x\n", "--- a/f\n+++ b/f\n@@ -1,2 +1,1 @@\n-\n-\n+-x\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(review_diff_text("f", c.old_text, c.new_text), c.diff) << c.old_text;
  }
}

TEST_F(DiffGen, ChangedLinesLeaveOutHeadersAndDoubledSigns) {
  EXPECT_EQ(count_changed_lines(review_diff_text("f", "a\nb", "c")), 3u);
  EXPECT_EQ(count_changed_lines(review_diff_text("f", "--old\nb", "++new\r\nc")), 2u);
  EXPECT_EQ(count_changed_lines("--- a/f\r\n+++ b/f\r\n@@ -1,1 +1,1 @@\r\n-a\r\n+b\r\n"), 2u);
  EXPECT_EQ(count_changed_lines(""), 0u);
}

TEST_F(DiffGen, ChangedLineBoundGolden) {
  test::GitRepository repo({{"big.txt", numbered_lines(1000, "old ")}});
  const RepositoryRoot root = repo_root_of(repo);
  // 1,000 old lines against 1,001 new: 2,001.
  auto over = run_diff_gen(root, args("big.txt", "grow", numbered_lines(1001, "new ")));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "proposed change exceeds the bounded mutation policy");
  // 1,000 against 1,000: exactly 2,000, accepted.
  auto at = run_diff_gen(root, args("big.txt", "rewrite", numbered_lines(1000, "new ")));
  ASSERT_TRUE(at.ok()) << at.error();
  const std::string diff = field(*at, "unified_diff");
  EXPECT_TRUE(diff.starts_with("--- a/big.txt\n+++ b/big.txt\n@@ -1,1000 +1,1000 @@\n-old 0\n"));
  EXPECT_TRUE(diff.ends_with("+new 998\n+new 999\n"));
  EXPECT_EQ(count_changed_lines(diff), 2000u);
  // A new line that itself begins with "++" does not count: 2,001 lines, 2,000 counted.
  auto doubled = run_diff_gen(root, args("big.txt", "grow", "++x\n" + numbered_lines(1000, "new ")));
  EXPECT_TRUE(doubled.ok()) << doubled.error();
  // Few lines but more than 65,536 bytes of diff.
  auto wide = run_diff_gen(root, args("big.txt", "wide", std::string(60'000, 'w')));
  ASSERT_FALSE(wide.ok());
  EXPECT_EQ(wide.error(), "proposed change exceeds the bounded mutation policy");
}

// The review diff is one git itself applies: `git apply --check` accepts it on the reviewed
// file, and applying it gives exactly the proposed content.
TEST_F(DiffGen, ReviewDiffsApplyWithGit) {
  struct Case {
    std::string name, old_text, new_text;
  };
  const std::vector<Case> cases = {
      {"a changed line, final newlines kept", "fn add() {\n    a - b\n}\n",
       "fn add() {\n    a + b\n}\n"},
      {"the final newline dropped", "one\ntwo\n", "one\ntwo"},
      {"a final newline added", "one\ntwo", "one\ntwo\nthree\n"},
      {"an empty file filled", "", "x\n"},
      {"a file emptied", "gone\n", ""},
      {"carriage returns kept", "a\r\nb\r\n", "a\r\nc\r\n"},
      {"blank lines", "\n\n", "-x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::GitRepository repo({{"f.txt", c.old_text}});
    const std::string diff = review_diff_text("f.txt", c.old_text, c.new_text);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"apply", "--check", "-"}, std::vector<std::string>{"apply", "-"}}) {
      process::Command git;
      git.program = "git";
      git.args = args;
      git.working_dir = repo.root().string();
      git.stdin_mode = process::Input::Bytes;
      git.stdin_bytes = diff;
      auto ran = test::process_runner().run(git);
      ASSERT_TRUE(ran.ok());
      ASSERT_TRUE(ran->status.success()) << ran->err.bytes << "\n" << diff;
    }
    EXPECT_EQ(test::read_file(repo.root() / "f.txt"), c.new_text);
  }
}

TEST_F(DiffGen, RefusalsInTheirOrder) {
  test::GitRepository repo({{"a.txt", "hello\n"}, {"keys/k.txt", "x"}});
  const RepositoryRoot root = repo_root_of(repo);
  const std::string too_long_description(16'385, 'd');
  struct Case {
    const char* name;
    json::Value arguments;
    std::string refusal;
  };
  json::Object no_path{{"description", "d"}, {"proposed_content", "p"}};
  json::Object no_description{{"file_path", "a.txt"}, {"proposed_content", "p"}};
  json::Object no_proposed{{"file_path", "a.txt"}, {"description", "d"}};
  json::Object number_current{{"file_path", "missing.txt"}, {"description", "d"},
                              {"proposed_content", "p"}, {"current_content", 5}};
  const std::vector<Case> cases = {
      {"no file_path", json::Value(no_path), "missing required argument: file_path"},
      {"blank file_path before a blank description", args(" ", " ", "p"),
       "missing required argument: file_path"},
      {"no description", json::Value(no_description), "missing required argument: description"},
      {"no proposed_content", json::Value(no_proposed),
       "missing required argument: proposed_content"},
      {"blank proposed_content", args("a.txt", "d", "\n\t "),
       "missing required argument: proposed_content"},
      {"not an object", json::Value(json::Array{}), "missing required argument: file_path"},
      {"description with a newline", args("a.txt", "one\ntwo", "p"),
       "description is malformed or oversized"},
      {"description with U+0085", args("a.txt", "one\xC2\x85two", "p"),
       "description is malformed or oversized"},
      {"description too long", args("a.txt", too_long_description, "p"),
       "description is malformed or oversized"},
      {"description checked before the path", args("../x", "a\tb", "p"),
       "description is malformed or oversized"},
      {"proposed with NUL", args("a.txt", "d", std::string("a\0b", 3)),
       "proposed_content is malformed or oversized"},
      {"proposed too long", args("a.txt", "d", std::string(262'145, 'p')),
       "proposed_content is malformed or oversized"},
      {"path escaping", args("src/../../x", "d", "p"), "path escapes the repository root"},
      {"absolute path", args("/etc/passwd", "d", "p"), "absolute paths are not allowed"},
      {"drive letter", args("C:\\repo", "d", "p"), "absolute paths are not allowed"},
      {"sensitive path", args("config/.env.local", "d", "p"), "sensitive paths are not readable"},
      {"proposed of 262,144 bytes passes its own check",
       args("a.txt", "d", std::string(262'144, 'p'), ""),
       "proposed change exceeds the bounded mutation policy"},
      {"oversized current_content", args("a.txt", "d", "p", std::string(262'145, 'c')),
       "current_content is oversized"},
      {"missing file without current_content", args("missing.txt", "d", "p"),
       "file cannot be read"},
      {"current_content that is not text reads the disk", json::Value(number_current),
       "file cannot be read"},
      {"folder", args("keys", "d", "p"), "file cannot be read"},
      {"sensitive source", args("a.txt", "d", "p", "X-Key: sk-1234567890abcdef"),
       "review refused because the source content contains sensitive material"},
      {"source checked before proposed", args("a.txt", "d", "password=1", "Bearer abc"),
       "review refused because the source content contains sensitive material"},
      {"authorization in any case", args("a.txt", "d", "AUTHORIZATION: Basic x"),
       "review refused because the proposed content contains sensitive material"},
      {"GitHub token prefix", args("a.txt", "d", "t = ghp_abc"),
       "review refused because the proposed content contains sensitive material"},
      {"Slack bot token prefix", args("a.txt", "d", "t = xoxb-abc"),
       "review refused because the proposed content contains sensitive material"},
      {"PEM armour", args("a.txt", "d", "-----BEGIN OPENSSH PRIVATE KEY-----\n"),
       "review refused because the proposed content contains sensitive material"},
      {"key marker in a text over 12 bytes", args("a.txt", "d", "sk-1234567890"),
       "review refused because the proposed content contains sensitive material"},
  };
  const size_t before = review_count();
  for (const auto& c : cases) {
    auto r = run_diff_gen(root, c.arguments);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.refusal) << c.name;
  }
  EXPECT_EQ(review_count(), before);
  EXPECT_EQ(test::read_file(repo.root() / "a.txt"), "hello\n");
}

TEST_F(DiffGen, LinksOutOfTheRootOrIntoSensitiveNamesAreRefusedBeforeReading) {
  test::GitRepository repo({{"a.txt", "hello\n"}, {"conf/.env", "TOKEN=1\n"}});
  test::TempDir outside("kibo-outside");
  test::write_file(outside.path() / "secret-free.txt", "outside\n");
  std::filesystem::create_symlink(outside.path() / "secret-free.txt", repo.root() / "out.txt");
  std::filesystem::create_symlink(outside.path(), repo.root() / "out-dir");
  std::filesystem::create_symlink(repo.root() / "conf/.env", repo.root() / "env-link");
  std::filesystem::create_symlink(repo.root() / "gone.txt", repo.root() / "dangling");
  const RepositoryRoot root = repo_root_of(repo);
  struct Case {
    const char* path;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"out.txt", "path escapes the repository root"},
      {"out-dir/new.txt", "path escapes the repository root"},
      {"env-link", "path escapes the repository root"},
      {"dangling", "path cannot be resolved"},
  };
  for (const auto& c : cases) {
    // With and without current_content: the path is refused before any content is looked at.
    for (const auto& current : {std::optional<std::string>(), std::optional<std::string>("x")}) {
      auto r = run_diff_gen(root, args(c.path, "d", "p", current));
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.error(), c.refusal) << c.path;
    }
  }
}

TEST_F(DiffGen, AcceptedEdgesOfTheChecks) {
  test::GitRepository repo({{"a.txt", "hello\n"}});
  const RepositoryRoot root = repo_root_of(repo);
  struct Case {
    const char* name;
    json::Value arguments;
  };
  const std::vector<Case> cases = {
      {"token= is not a reason to refuse", args("a.txt", "d", "token=abc\n")},
      {"password without = neither", args("a.txt", "d", "password: x\n")},
      {"key marker in a text of 12 bytes", args("a.txt", "d", "sk-12345678\n")},
      {"description of 16,384 bytes", args("a.txt", std::string(16'384, 'd'), "p")},
      {"a diff just under 65,536 bytes", args("a.txt", "d", std::string(65'000, 'p'), "")},
      {"path with backslashes and a trailing separator", args("dir\\b.txt/", "d", "p", "")},
      {"new file in a new folder", args("new/deeper/b.txt", "d", "p", "")},
  };
  for (const auto& c : cases) {
    auto r = run_diff_gen(root, c.arguments);
    EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error());
  }
  auto slashed = run_diff_gen(root, args("dir\\b.txt/", "d", "p", "old\n"));
  ASSERT_TRUE(slashed.ok());
  EXPECT_EQ(field(*slashed, "path"), "dir/b.txt");
  EXPECT_EQ(field(*slashed, "unified_diff"),
            "--- a/dir/b.txt\n+++ b/dir/b.txt\n@@ -1,1 +1,1 @@\n-old\n+p\n"
            "\\ No newline at end of file\n");
}

TEST_F(DiffGen, NonTextSourceGivesNoDiffAndNoReview) {
  test::GitRepository repo({{"blob.bin", std::string("\xff\xfe\x00\x01", 4)}});
  const size_t before = review_count();
  auto r = run_diff_gen(repo_root_of(repo), args("blob.bin", "replace", "text\n"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(field(*r, "binary"), "true");
  EXPECT_EQ(field(*r, "unified_diff"), "null");
  EXPECT_EQ(field(*r, "review_id"), "null");
  EXPECT_EQ(field(*r, "proposed_hash"), "");
  EXPECT_EQ(field(*r, "current_hash"), content_digest(""));
  EXPECT_EQ(field(*r, "current_content"), "");
  EXPECT_EQ(field(*r, "current_bytes"), "4");
  EXPECT_EQ(review_count(), before);
}

TEST_F(DiffGen, LargeSourceIsReadOnlyToTheBound) {
  // 300,001 bytes whose 262,144-byte cut splits a two-byte character: the part read is not
  // text, so the call reports it as binary, truncated, with the whole size.
  std::string big = "a";
  while (big.size() < 300'001) big += "\xC3\xA9";
  test::GitRepository repo({{"big.txt", big}, {"plain.txt", std::string(300'000, 'z')}});
  auto r = run_diff_gen(repo_root_of(repo), args("big.txt", "shrink", "small\n"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(field(*r, "binary"), "true");
  EXPECT_EQ(field(*r, "truncated"), "true");
  EXPECT_EQ(field(*r, "current_bytes"), std::to_string(big.size()));
  // A text source that large always makes a diff beyond 65,536 bytes.
  auto plain = run_diff_gen(repo_root_of(repo), args("plain.txt", "shrink", "small\n"));
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error(), "proposed change exceeds the bounded mutation policy");
}

TEST_F(DiffGen, SameArgumentsTwiceGiveTwoReviews) {
  test::GitRepository repo({{"a.txt", "one\n"}});
  const RepositoryRoot root = repo_root_of(repo);
  auto first = run_diff_gen(root, args("a.txt", "d", "two\n"));
  auto second = run_diff_gen(root, args("a.txt", "d", "two\n"));
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(field(*first, "review_id"), field(*second, "review_id"));
  EXPECT_TRUE(find_review(field(*first, "review_id")).has_value());
  EXPECT_TRUE(find_review(field(*second, "review_id")).has_value());
  EXPECT_EQ(field(*first, "unified_diff"), field(*second, "unified_diff"));
}

// Old lines that hold secrets leave through no copy of the diff: the result, the review and
// its patch show them redacted, line for line.
TEST_F(DiffGen, SecretOldLinesAreRedactedInTheDiffAndTheReview) {
  const std::string source =
      "host = db.internal\r\n"
      "Password: hunter2-very-secret\r\n"
      "aws_secret_access_key = wJalrXUtnFEMIK7MDENGbPxRfiCYzEXAMPLEKEY\n"
      "-----END CERTIFICATE-----\n"
      "port = 5432";
  test::GitRepository repo({{"config/db.ini", source}});
  const RepositoryRoot root = repo_root_of(repo);
  auto r = run_diff_gen(root, args("config/db.ini", "drop the password", "host = db\n"));
  ASSERT_TRUE(r.ok()) << r.error();
  auto review = find_review(field(*r, "review_id"));
  ASSERT_TRUE(review.has_value());

  const std::string expected_diff =
      "--- a/config/db.ini\n+++ b/config/db.ini\n@@ -1,5 +1,1 @@\n"
      "-host = db.internal\r\n"
      "-[REDACTED SENSITIVE CONTENT]\n"
      "-[REDACTED SENSITIVE CONTENT]\n"
      "-[REDACTED SENSITIVE CONTENT]\n"
      "-port = 5432\n"
      "\\ No newline at end of file\n"
      "+host = db\n";
  EXPECT_EQ(field(*r, "unified_diff"), expected_diff);
  EXPECT_EQ(review->patch, expected_diff);
  EXPECT_EQ(review->old_hash, content_digest(source));
  EXPECT_EQ(field(*r, "current_hash"), content_digest(source));

  const std::string everything = json::write(*r) + json::write(reviewed_patch_to_value(*review));
  for (const char* secret : {"hunter2", "wJalrXUtnFEMIK7MDENG", "Password", "password",
                             "aws_secret_access_key", "END CERTIFICATE"}) {
    EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
  }
}

TEST_F(DiffGen, PemBlockStateCarriesAcrossOldLines) {
  // The diff body on its own: every line of a key block is redacted, the lines after it stay.
  const std::string old_text =
      "a\n-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBg\n\n-----END PRIVATE KEY-----\nb\r\n";
  EXPECT_EQ(review_diff_text("k", old_text, ""),
            "--- a/k\n+++ b/k\n@@ -1,6 +0,0 @@\n-a\n"
            "-[REDACTED SENSITIVE CONTENT]\n-[REDACTED SENSITIVE CONTENT]\n"
            "-[REDACTED SENSITIVE CONTENT]\n-[REDACTED SENSITIVE CONTENT]\n-b\r\n");
}

// The review table keeps reviews for 600 s and at most kMaxReviews of them, whatever the
// process does for how long.
TEST_F(DiffGen, ExpiredReviewsAreGoneAfterTheNextInsert) {
  test::GitRepository repo({{"a.txt", "one\n"}});
  const RepositoryRoot root = repo_root_of(repo);
  time::ManualClock clock = fresh_clock();
  auto first = run_diff_gen(root, args("a.txt", "d", "two\n"), clock);
  ASSERT_TRUE(first.ok()) << first.error();
  clock.advance(std::chrono::seconds(600));
  auto second = run_diff_gen(root, args("a.txt", "d", "three\n"), clock);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_TRUE(find_review(field(*first, "review_id")).has_value()) << "600 s old is still live";
  EXPECT_EQ(review_count(), 2u);
  clock.advance(std::chrono::seconds(1));
  auto third = run_diff_gen(root, args("a.txt", "d", "four\n"), clock);
  ASSERT_TRUE(third.ok()) << third.error();
  EXPECT_FALSE(find_review(field(*first, "review_id")).has_value());
  EXPECT_TRUE(find_review(field(*second, "review_id")).has_value());
  EXPECT_TRUE(find_review(field(*third, "review_id")).has_value());
  EXPECT_EQ(review_count(), 2u);
}

TEST_F(DiffGen, ManyCallsKeepTheTableBounded) {
  test::GitRepository repo({{"a.txt", std::string(30'000, 'o')}});
  const RepositoryRoot root = repo_root_of(repo);
  time::ManualClock clock = fresh_clock();
  std::vector<std::string> ids;
  for (size_t i = 0; i < 3 * kMaxReviews; ++i) {
    auto r = run_diff_gen(root, args("a.txt", "d", std::string(30'000, 'n')), clock);
    ASSERT_TRUE(r.ok()) << r.error();
    ids.push_back(field(*r, "review_id"));
    EXPECT_LE(review_count(), kMaxReviews);
    if (i % 7 == 0) clock.advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(review_count(), kMaxReviews);
  // The oldest went first; the newest kMaxReviews are the ones kept.
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(find_review(ids[i]).has_value(), i >= ids.size() - kMaxReviews) << i;
  }
}

}  // namespace
}  // namespace kibo::core
