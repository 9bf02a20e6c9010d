// Path operations on diffs and change sets. The paths a diff names are checked against git's
// own list of changed files and patchutils' lsdiff over diffs those tools wrote, where their
// definitions agree, and against a table of the rules' edge cases.
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/repo_tools/diff_paths.h"
#include "tests/support/files.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"

namespace kibo::core {
namespace {

namespace fs = std::filesystem;

// getline drops each newline and a final newline adds no extra entry, so "a\nb\n" gives two
// entries and tool output compares as one entry per line.
std::vector<std::string> diff_lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// lsdiff's list of the files a diff changes, with the first path component stripped.
std::vector<std::string> lsdiff(const fs::path& diff) {
  return diff_lines_of(test::command_output("lsdiff --strip=1 '" + diff.string() + "'"));
}

// A git repository whose staged changes cover each kind of file change.
class GitChanges : public ::testing::Test {
 protected:
  // Commits a base state, then edits the working tree and stages it, so the diff --cached calls in
  // the tests see the changes between that commit and the index.
  void SetUp() override {
    dir_ = temp_.path();
    git("init -q .");
    // git refuses to commit without an identity, so the repository gets its own and does not
    // depend on the machine's settings.
    git("config user.email t@example.com");
    git("config user.name t");
    test::write_file(dir_ / "src/x", "x\n");
    test::write_file(dir_ / "gone.txt", "old\n");
    // This file is renamed without an edit, so a rename diff shows it with no "---" or "+++" lines
    // and its paths must come from the other header lines.
    test::write_file(dir_ / "before.txt", "one\ntwo\nthree\nfour\nfive\n");
    // Ten lines with just the last one changed keep the two versions similar enough for -M to pair
    // them as a rename. A larger edit could turn the pair into a deletion and an addition.
    test::write_file(dir_ / "edited-before.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n");
    git("add -A");
    git("commit -qm init");
    test::write_file(dir_ / "src/x", "y\n");
    test::write_file(dir_ / "new.txt", "new\n");
    fs::remove(dir_ / "gone.txt");
    fs::rename(dir_ / "before.txt", dir_ / "after.txt");
    fs::rename(dir_ / "edited-before.txt", dir_ / "edited-after.txt");
    test::write_file(dir_ / "edited-after.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n11\n");
    // The -A stages deletions and untracked files too. Without it the removed file and both new
    // names would be absent from the diff.
    git("add -A");
  }

  // The arguments go through a shell, so a caller may add a pipe. Error output is merged in, which
  // puts git's own message into the text that a failing check prints.
  std::string git(const std::string& args) {
    return test::command_output("git -C '" + dir_.string() + "' " + args + " 2>&1");
  }

  test::TempDir temp_{"kibo-diff-paths"};
  fs::path dir_;
};

TEST_F(GitChanges, RenamesNameBothSidesAsGitListsThem) {
  const std::string diff = git("diff --cached -M");
  // git's own list: one line per change, a rename with its old and new path.
  std::vector<std::string> expected;
  // With -z git ends each status and each path with a NUL, and tr turns those into line ends. A
  // rename then reads as three lines: R100, before.txt, after.txt.
  for (const std::string& line : diff_lines_of(git("diff --cached -M --name-status -z | tr '\\0' '\\n'"))) {
    // A line that begins with a capital letter is taken as a status, so the fixture's paths must
    // start with something else; a README.md here would be dropped from the expected list.
    if (line.empty() || (line[0] >= 'A' && line[0] <= 'Z')) continue;  // status letters
    expected.push_back(line);
  }
  // Three plain changes name one path each and two renames name two each: 3 + 2 * 2 = 7. The
  // comparison below also checks the order.
  ASSERT_EQ(expected.size(), 7u) << git("diff --cached -M --name-status");
  EXPECT_EQ(unified_diff_paths(diff), expected) << diff;
}

TEST_F(GitChanges, AgreesWithLsdiffOnGitDiffs) {
  const fs::path file = dir_ / "changes.diff";
  // Without rename detection each rename is a deletion plus an addition, so there are seven
  // entries with one path each, and lsdiff's per-file list can match.
  test::write_file(file, git("diff --cached --no-renames"));
  const std::vector<std::string> listed = lsdiff(file);
  ASSERT_EQ(listed.size(), 7u);
  EXPECT_EQ(unified_diff_paths(test::read_file(file)), listed);
}

TEST_F(GitChanges, AgreesWithLsdiffOnTimeStampedHeaders) {
  // diff -ruN between two trees: "--- a/path<TAB>time stamp" headers, and a side that does
  // not exist named with its path and the epoch time rather than /dev/null.
  const fs::path a = dir_ / "trees/a";
  const fs::path b = dir_ / "trees/b";
  test::write_file(a / "keep.txt", "1\n");
  test::write_file(a / "old_only.txt", "gone\n");
  test::write_file(a / "sub/changed.c", "int x;\n");
  test::write_file(b / "keep.txt", "2\n");
  test::write_file(b / "new_only.txt", "here\n");
  test::write_file(b / "sub/changed.c", "int y;\n");
  // Running inside trees makes the headers start with a/ or b/, the single component that lsdiff
  // is told to strip.
  const std::string diff =
      test::command_output("cd '" + (dir_ / "trees").string() + "' && diff -ruN a b");
  // Confirms that the tab and time stamp are really there, as the test would otherwise pass on
  // plain headers.
  ASSERT_NE(diff.find("--- a/keep.txt\t"), std::string::npos) << diff;
  const fs::path file = dir_ / "stamped.diff";
  test::write_file(file, diff);
  const std::vector<std::string> listed = lsdiff(file);
  ASSERT_EQ(listed.size(), 4u) << diff;
  EXPECT_EQ(unified_diff_paths(diff), listed);
}

struct DiffRow {
  const char* name;
  std::string diff;
  std::vector<std::string> paths;
};

TEST(RepoDiffPaths, EdgeCases) {
  // Paths come out once each, in order of first appearance: "diff --git a/p q b/p q" splits at
  // blanks into p, q, p, q and yields p, q. Lines are judged without tracking hunks, so a removed
  // "-- note" reads as "--- note" and adds a path. One a/ or b/ is cut first, and an empty rest or
  // /dev/null is dropped after that: "a//dev/null" becomes "/dev/null" and vanishes.
  const std::vector<DiffRow> rows = {
      {"one file", "diff --git a/src/x b/src/x\nindex 1..2\n--- a/src/x\n+++ b/src/x\n@@ -1 +1 @@\n-x\n+y\n",
       {"src/x"}},
      {"new file", "--- /dev/null\n+++ b/new.txt\n@@ -0,0 +1 @@\n+n\n", {"new.txt"}},
      {"deleted file", "--- a/old.txt\n+++ /dev/null\n@@ -1 +0,0 @@\n-o\n", {"old.txt"}},
      {"time stamp", "--- a/x.c\t2024-01-02 03:04:05.000000000 +0000\n+++ b/x.c\t2024-01-02\n",
       {"x.c"}},
      {"removed line that looks like a header", "--- a/f\n+++ b/f\n@@ -1 +1 @@\n--- note\n",
       {"f", "note"}},
      {"CRLF line ends", "--- a/w.txt\r\n+++ b/w.txt\r\n", {"w.txt"}},
      {"only one prefix removed", "--- a/a/b\n+++ b/b/a\n", {"a/b", "b/a"}},
      {"prefix then /dev/null", "--- a//dev/null\n+++ b/\n", {}},
      {"unprefixed names", "--- old.txt\n+++ new.txt\n", {"old.txt", "new.txt"}},
      {"git header tokens", "diff --git a/p q b/p q\n", {"p", "q"}},
      {"surrounding white space", "---   a/padded.txt  \n", {"padded.txt"}},
      {"hunk and content lines ignored", "@@ -1 +1 @@\n+++\n-x\n+y\n index\n", {}},
      {"empty text", "", {}},
      {"no final newline", "+++ b/last", {"last"}},
      {"header without a space", "---a/x\n+++\tb/y\n", {}},
  };
  for (const DiffRow& row : rows) {
    EXPECT_EQ(unified_diff_paths(row.diff), row.paths) << row.name;
  }
}

TEST(RepoDiffPaths, SeparatorsAndNeverWritablePaths) {
  EXPECT_EQ(normalize_path_separators("src\\win\\file.rs"), "src/win/file.rs");
  // The literal holds two backslashes, and each becomes its own slash; runs are not collapsed.
  EXPECT_EQ(normalize_path_separators("a/b\\\\c d"), "a/b//c d");
  // The match is on the whole first component and its exact letter case, so a nested .git folder
  // or a longer name such as .gitignore does not count.
  EXPECT_TRUE(is_never_writable_path(".git"));
  EXPECT_TRUE(is_never_writable_path(".git/config"));
  EXPECT_TRUE(is_never_writable_path(".git/"));
  EXPECT_FALSE(is_never_writable_path("src/.git/config"));
  EXPECT_FALSE(is_never_writable_path(".gitignore"));
  EXPECT_FALSE(is_never_writable_path(".github/workflows/ci.yml"));
  EXPECT_FALSE(is_never_writable_path(".GIT/config"));
}

TEST(RepoDiffPaths, TargetInsideRoot) {
  // The fields are std::string so that a target can hold a NUL byte; the row with one passes its
  // length of 3, as a plain literal would end at the "a".
  struct Row {
    std::string root;
    std::string target;
    bool inside;
  };
  // The root must match in whole components, so /rx/a is outside /r. A ".." component is refused
  // even where it would resolve inside, as in /r/src/../x, while "..a" is an ordinary name.
  // Backslashes count as separators, and letter case matters, for drive letters too.
  const std::vector<Row> rows = {
      {"/r", "/r/src/a", true},
      {"/r", "/rx/a", false},
      {"/r/", "/r", true},
      {"/r", "/r/", true},
      {"/r", "src/../../x", false},
      {"/r", "/r/src/../x", false},
      {"/r", "a\\..\\b", false},
      {"/r", "..", false},
      {"/r", "src/a", true},
      {"/r", "src/..a/b", true},
      {"/r", "", false},
      {"/r", std::string("a\0b", 3), false},
      {"relative", "/r/a", false},
      {"C:\\repo", "C:\\repo\\src\\a.rs", true},
      {"C:\\repo", "c:\\repo\\src", false},
      {"C:/repo", "D:/repo/x", false},
      {"/R", "/r/a", false},
      {"/r", "\\r\\a", true},
      {"/", "/anything", true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(change_set_target_inside_root(row.root, row.target), row.inside)
        << row.root << " | " << row.target;
  }
}

}  // namespace
}  // namespace kibo::core
