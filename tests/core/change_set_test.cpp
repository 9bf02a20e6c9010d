// Change sets: the four checks of parse_change_set with their texts, path normalization, the
// stored reader over both inputs, the writers, and the example applied by real git.
#include "core/engine/change_set.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/core/print_parse_error.h"
#include "tests/support/files.h"
#include "tests/support/record_inputs.h"
#include "tests/support/temp_dir.h"

namespace kibo::core {

namespace {

using Kind = StructuredParseError::Kind;

// An answer with one entry: the path and the diff as JSON texts.
std::string answer(const std::string& path, const std::string& diff) {
  // The JSON writer escapes both texts, so a row can give its diff raw, with line breaks, quotes
  // or backslashes. Summary and intent have fixed values because the checks below turn on the path
  // and the diff alone.
  json::Object file{{"path", json::Value(path)}, {"intent", json::Value("i")},
                    {"diff", json::Value(diff)}};
  json::Object o{{"summary", json::Value("s")},
                 {"files", json::Value(json::Array{json::Value(std::move(file))})}};
  return json::write(json::Value(std::move(o)));
}

// Both header lines name src/x.txt once their a/ or b/ is taken off, and the hunk header is there
// too. An entry for src/x.txt or ./src/x.txt therefore passes with this diff, and a rejected row
// that uses it fails because of its path.
const std::string kDiffX = "--- a/src/x.txt\n+++ b/src/x.txt\n@@ -1 +1 @@\n-old\n+new\n";

// White space is trimmed, backslashes become slashes, then at most one "./" and after it at most
// one "a/" or "b/" come off. The order shows in ".\a\x": it turns into "./a/x", then "a/x", then
// "x". Taking each prefix once keeps real folders, so "b/a/x" gives "a/x" and "././x" gives "./x".
// An absolute path keeps its leading slash, and a bare prefix leaves an empty path, which
// parse_change_set then refuses.
TEST(NormalizeChangePath, Table) {
  const struct {
    std::string_view in;
    std::string_view out;
  } rows[] = {
      {"./a/src/x.txt", "src/x.txt"},
      {"a/b/x", "b/x"},
      {"b/a/x", "a/x"},
      {"././x", "./x"},
      {"src\\win\\file.rs", "src/win/file.rs"},
      {".\\a\\x", "x"},
      {"  \t./src/x\n", "src/x"},
      {"\xC2\xA0src/x\xE3\x80\x80", "src/x"},  // no-break space and ideographic space
      {"/abs/x", "/abs/x"},
      {"ab/x", "ab/x"},
      {"./", ""},
      {"a/", ""},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(normalize_change_path(r.in), r.out) << r.in;
}

TEST(ParseChangeSet, AcceptedAnswersKeepTheirPaths) {
  // The object sits in a fenced block with prose on both sides, so the parser has to find it in
  // the text.
  const std::string fenced =
      "Here is the change:\n```json\n" + answer("./src/x.txt", kDiffX) + "\n```\nApply it.";
  auto r = parse_change_set(fenced);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r->files.size(), 1u);
  // The accepted entry keeps the path as it was written. Normalization serves the comparison with
  // the diff and the error texts, so a reader of the result must still expect "./" here.
  EXPECT_EQ(r->files[0].path, "./src/x.txt");
  EXPECT_EQ(r->summary, "s");

  const struct {
    std::string path;
    std::string diff;
  } accepted[] = {
      // A git header alone names the path; "@@" inside a content line passes the hunk check.
      {"src/x.txt", "diff --git a/src/x.txt b/src/x.txt\n-x @@ y\n"},
      // A "--- " line with a tab and a time stamp; lines ending in CR LF.
      {"src/x.txt", "--- src/x.txt\t2024-01-01 10:00:00\r\n+++ src/x.txt\r\n@@ -1 +1 @@\r\n"},
      // A new file: only the "+++ " line names it.
      {"b/new.txt", "--- /dev/null\n+++ b/new.txt\n@@ -0,0 +1 @@\n+n\n"},
      // Backslashes compare as slashes.
      {"src\\win\\f.rs", "--- a/src/win/f.rs\n+++ b/src/win/f.rs\n@@ -1 +1 @@\n"},
      {"src/win/f.rs", "--- a/src\\win\\f.rs\n+++ b/src\\win\\f.rs\n@@ -1 +1 @@\n"},
      // Another file in the same diff does not matter as long as the entry's own path is there.
      {"two.txt", "diff --git a/one.txt b/one.txt\n--- a/two.txt\n@@\n"},
  };
  for (const auto& a : accepted) {
    auto got = parse_change_set(answer(a.path, a.diff));
    EXPECT_TRUE(got.ok()) << a.path << "\n" << a.diff << "\n" << got.error().to_string();
  }

  // This answer is written by hand because the helper always fills in summary and intent. Both may
  // be absent and then read as empty strings, unlike files and diff, whose absence is an error in
  // the next test. The doubled backslash leaves the two characters \n in the JSON text, which the
  // parser turns into a line break.
  auto no_summary = parse_change_set(R"({"files":[{"path":"src/x.txt","diff":")" +
                                     std::string("--- a/src/x.txt\\n@@") + R"("}]})");
  ASSERT_TRUE(no_summary.ok()) << no_summary.error().to_string();
  EXPECT_EQ(no_summary->summary, "");
  EXPECT_EQ(no_summary->files[0].intent, "");
}

// Field errors come first, then the checks on the entries. The prose row has neither header nor
// hunk and is told only about the header, so that check runs before the hunk check. A blank path
// is likewise told before the mismatch with the diff.
TEST(ParseChangeSet, ChecksAndTheirTexts) {
  const std::string no_files =
      "the change-set names no files — a summary with nothing to apply is a dossier, not a "
      "change-set";
  const std::string empty_path = "a change-set entry carries an empty path";
  // The texts name the normalized path: the entry ./src/x.txt is reported as src/x.txt.
  auto no_header = [](std::string_view p) {
    return "entry " + std::string(p) +
           " carries no unified-diff header (`--- ` or `diff --git `) — prose about a change is "
           "not the change";
  };
  auto no_hunk = [](std::string_view p) {
    return "entry " + std::string(p) +
           " carries no `@@` hunk header, so there is nothing for the applier to place";
  };
  // A missing field is placed at the closing brace of the object that lacks it: column 15 for the
  // outer object, column 36 for the entry. The header must start its line and end in a plain
  // space, so a leading space or a tab after "diff --git" is refused. The list of names drops a/
  // and b/, leaves out /dev/null, gives a repeated name once, and escapes quotes and backslashes.
  const struct {
    std::string answer;
    std::string message;
  } rows[] = {
      {R"({"summary":"s"})", "missing field `files` at line 1 column 15"},
      {R"({"summary":"s","files":[{"path":"x"}]})", "missing field `diff` at line 1 column 36"},
      {R"({"summary":"s","files":{}})", "invalid type: map, expected a sequence at line 1 column 25"},
      {R"({"summary":"s","files":[]})", no_files},
      {answer("   ", kDiffX), empty_path},
      {answer("./", kDiffX), empty_path},
      {answer("a/", kDiffX), empty_path},
      {answer("src/x.txt", "I changed the greeting to say hello."), no_header("src/x.txt")},
      {answer("src/x.txt", "+++ b/src/x.txt\n@@ -1 +1 @@\n"), no_header("src/x.txt")},
      {answer("src/x.txt", " --- a/src/x.txt\n+++ b/src/x.txt\n@@ -1 +1 @@\n"),
       no_header("src/x.txt")},
      {answer("src/x.txt", "diff --git\ta/src/x.txt b/src/x.txt\n@@\n"), no_header("src/x.txt")},
      {answer("./src/x.txt", "--- a/src/x.txt\n+++ b/src/x.txt\n-old\n+new\n"),
       no_hunk("src/x.txt")},
      {answer("src/x.txt", "--- a/src/y.txt\n+++ b/src/y.txt\n@@ -1 +1 @@\n"),
       "entry src/x.txt declares a path its own diff does not target (the diff names "
       "[\"src/y.txt\"])"},
      {answer("x", "diff --git a/p\"q b/r\\s\n--- /dev/null\n@@\n"),
       "entry x declares a path its own diff does not target (the diff names "
       "[\"p\\\"q\", \"r\\\\s\"])"},
      {answer("x", "--- /dev/null\n+++ /dev/null\n@@\n"),
       "entry x declares a path its own diff does not target (the diff names [])"},
      // The entry's path compares case-sensitively.
      {answer("SRC/x.txt", kDiffX),
       "entry SRC/x.txt declares a path its own diff does not target (the diff names "
       "[\"src/x.txt\"])"},
      // Two faulty entries: only the first fault is told.
      {R"({"files":[{"path":"one","diff":"prose"},{"path":"two","diff":"--- a/two"}]})",
       no_header("one")},
      {R"({"files":[{"path":"one","diff":"--- a/one\n@@"},{"path":"two","diff":"--- a/two"}]})",
       no_hunk("two")},
  };
  // The assertion has to stop the test here, because a successful result holds no error to
  // compare.
  for (const auto& r : rows) {
    auto got = parse_change_set(r.answer);
    ASSERT_FALSE(got.ok()) << r.answer;
    EXPECT_EQ(got.error(), (StructuredParseError{Kind::Invalid, "change_set", r.message}))
        << r.answer;
  }
  // Text without an object, an array at the top and an object that never closes all count as no
  // object. The message stays empty because no field was read.
  for (std::string_view none : {"no JSON here", "[1, 2]", "{\"files\": ["}) {
    auto got = parse_change_set(none);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), (StructuredParseError{Kind::NoObject, "change_set", ""})) << none;
  }
}

TEST(StoredChangeSet, BothInputsFieldRulesOnly) {
  // Stored change sets are read by the field rules alone: no applicability checks.
  auto empty = test::read_both(R"({"files": []})", change_set_from_value);
  // An empty file list is valid when it comes from storage, although parse_change_set refuses the
  // same list in an answer.
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, ChangeSet{});

  auto arrays = test::read_both(R"(["s", [["p", "i", "d"]]])", change_set_from_value);
  ASSERT_TRUE(arrays);
  // The array form goes by position: summary then files, and path, intent, diff within a file.
  EXPECT_EQ(*arrays, (ChangeSet{"s", {FileChange{"p", "i", "d"}}}));

  // Message and position are separate columns because an error from a parsed value has no
  // position, as the empty array further down shows. The array form has no defaults: ["s"] is
  // refused for its length, though an object may leave out its summary. Null is not taken as an
  // empty string either.
  const struct {
    std::string_view text;
    std::string_view message;
    std::string_view at;
  } refused[] = {
      {R"(["s"])", "invalid length 1, expected struct ChangeSet with 2 elements",
       " at line 1 column 5"},
      {R"(["s", [["p"]]])", "invalid length 1, expected struct FileChange with 3 elements",
       " at line 1 column 12"},
      {R"(["s", [["p", "i", "d", "x"]]])", "invalid length 4, expected fewer elements in array",
       " at line 1 column 27"},
      {R"({"files": [{"path": "p", "diff": null}]})", "invalid type: null, expected a string",
       " at line 1 column 37"},
      {R"({"summary": 1, "files": []})", "invalid type: integer `1`, expected a string",
       " at line 1 column 13"},
  };
  for (const auto& r : refused) {
    test::expect_refused_both(r.text, change_set_from_value, r.message, r.at);
  }
  // The second key is refused even though both lists are empty. Column 37 is the end of that
  // repeated key.
  EXPECT_EQ(change_set_from_value(R"({"files": [], "summary": "a", "files": []})").error(),
            "duplicate field `files` at line 1 column 37");

  // Null means that no change set is stored, which is a success with an empty optional. An empty
  // array is a change set with its elements missing, and so an error.
  auto none = change_set_from_owned_value(json::Value(nullptr));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto bad = change_set_from_owned_value(json::Value(json::Array{}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "invalid length 0, expected struct ChangeSet with 2 elements");
}

TEST(ChangeSetWriters, BothFormsReadBackEqual) {
  // The values cover quotes, a diff of several lines, an empty intent and an empty diff.
  const ChangeSet cs{"sum \"q\"", {FileChange{"./src/x.txt", "", kDiffX}, FileChange{"b", "c", ""}}};
  // The value form has its keys in alphabetical order, while the text form below follows the order
  // of the fields. Comparing the exact texts pins both orders, which the round trip alone would
  // not notice.
  EXPECT_EQ(json::write(change_set_to_value(ChangeSet{"s", {FileChange{"p", "i", "d"}}})),
            R"({"files":[{"diff":"d","intent":"i","path":"p"}],"summary":"s"})");
  std::string text;
  change_set_serialize(text, ChangeSet{"s", {FileChange{"p", "i", "d"}}});
  EXPECT_EQ(text, R"({"summary":"s","files":[{"path":"p","intent":"i","diff":"d"}]})");
  for (const ChangeSet& c : {cs, ChangeSet{}}) {
    auto from_value = change_set_from_value(change_set_to_value(c));
    ASSERT_TRUE(from_value.ok()) << from_value.error();
    EXPECT_EQ(*from_value, c);
    std::string t;
    change_set_serialize(t, c);
    auto from_text = change_set_from_value(t);
    ASSERT_TRUE(from_text.ok()) << from_text.error();
    EXPECT_EQ(*from_text, c);
  }
}

TEST(ChangeSetExample, IsAnApplicableEditOfOneSourceFile) {
  const std::string example = change_set_example();
  auto v = json::parse(example);
  ASSERT_TRUE(v.ok());
  // Parsing the example and writing it again with an indent of two must give the same bytes, so
  // its layout is fixed too.
  EXPECT_EQ(json::write(*v, json::WriteOptions{.pretty = true, .indent = 2}), example);
  std::vector<std::string> keys;
  for (const auto& [k, value] : v->as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"summary", "files"}));
  std::vector<std::string> file_keys;
  for (const auto& [k, value] : v->find("files")->as_array().at(0).as_object()) {
    file_keys.push_back(k);
  }
  EXPECT_EQ(file_keys, (std::vector<std::string>{"path", "intent", "diff"}));

  auto cs = parse_change_set(example);
  ASSERT_TRUE(cs.ok()) << cs.error().to_string();
  ASSERT_EQ(cs->files.size(), 1u);
  const FileChange& f = cs->files[0];
  EXPECT_TRUE(f.path.starts_with("src/")) << f.path;
  EXPECT_TRUE(f.intent.starts_with("[PROPOSED] ")) << f.intent;
  // Headers with a/ and b/, one hunk that replaces one line between two context lines.
  std::vector<std::string> lines;
  // The assertion also ends the loop. Without it a last line with no newline would give npos, npos
  // + 1 wraps to 0, and the split would start again from the beginning forever.
  for (size_t start = 0; start < f.diff.size();) {
    const size_t lf = f.diff.find('\n', start);
    ASSERT_NE(lf, std::string::npos) << "the diff ends with a newline";
    lines.push_back(f.diff.substr(start, lf - start));
    start = lf + 1;
  }
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "--- a/" + f.path);
  EXPECT_EQ(lines[1], "+++ b/" + f.path);
  // Each side counts three lines: the two context lines plus the removed line on the old side, or
  // the added line on the new one.
  EXPECT_EQ(lines[2], "@@ -1,3 +1,3 @@");
  EXPECT_EQ(lines[3][0], ' ');
  EXPECT_EQ(lines[4][0], '-');
  EXPECT_EQ(lines[5][0], '+');
  EXPECT_EQ(lines[6][0], ' ');

  // Real git takes it against the file it describes.
  test::TempDir dir("kibo-change-set");
  std::string file;
  for (int i : {3, 4, 6}) file += lines[i].substr(1) + "\n";
  test::write_file(dir.path() / f.path, file);
  test::write_file(dir.path() / "change.diff", f.diff);
  // The folder becomes a repository of its own, so git resolves the paths from here and not from a
  // repository around it. With --check git only tests the patch and writes nothing, and the &&
  // chain makes a failure of any step show in the exit status.
  const std::string command = "cd '" + dir.path().string() +
                              "' && git init -q . && git apply --check change.diff";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

}  // namespace
}  // namespace kibo::core
