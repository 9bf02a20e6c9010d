// The authorization context of a repository tool call over real folders: which root a call
// gets, how the path argument is rewritten, and the flags that grant exactly the called tool.
#include "core/repo_tools/authorization.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace kibo::core {
namespace {

namespace fs = std::filesystem;

// The test loops compare each of these flags with the called tool, so a flag left out of this list
// goes unchecked.
const std::vector<std::string> kToolFlags = {"repo_read_authorized", "diff_gen_authorized",
                                             "diff_apply_authorized", "test_run_authorized"};

// Returns the text under a key, or the JSON of what is there in angle brackets: the number 5 gives
// "<5>" and an absent key "<null>". A wrong or lost value then shows up as a readable mismatch
// instead of a null dereference.
std::string context_text(const json::Value& context, std::string_view key) {
  const json::Value* v = context.find(key);
  return v != nullptr && v->is_string() ? v->as_string() : "<" + json::write(v ? *v : nullptr) + ">";
}

// Dereferences the parse result unchecked, so it is only fit for literals known to be valid JSON.
json::Value parsed(std::string_view text) { return *json::parse(text); }

// None of these calls gives a repository_root, so the root has to come from the path argument. An
// absolute path is split into parent and last component, except that repo_read on an existing
// folder takes the folder itself as root and "." as path. A relative or empty path stays as
// written under the current folder.
TEST(RepoAuthorizationContext, RootAndPathDerivedFromTheArguments) {
  test::TempDir dir("kibo-authz");
  const fs::path repo = dir.path() / "repo";
  // Gives the repo_read cases a real folder and a real file to tell apart; new.txt is deliberately
  // never written, since diff_gen must accept a file that does not exist yet.
  test::write_file(repo / "src" / "main.rs", "fn main() {}\n");
  const std::string cwd = fs::current_path().string();
  struct Case {
    const char* name;
    std::string tool;
    json::Value arguments;
    std::string root;
    // The argument that holds the rewritten path: "path" for repo_read, "cwd" for test_run and
    // "file_path" for the rest, an unknown tool included.
    std::string path_key;
    std::string path;
  };
  auto obj = [](std::string key, std::string value) {
    return json::Value(json::Object{{std::move(key), std::move(value)}});
  };
  // Empty and "." components drop out before the split: repo + "//src/./lib.rs/" becomes root
  // repo/src and path lib.rs. The folder repo/src is still split for diff_gen and test_run, giving
  // root repo and path src.
  const std::vector<Case> cases = {
      {"absolute folder for repo_read", "repo_read", obj("path", repo.string()), repo.string(),
       "path", "."},
      {"absolute file for repo_read", "repo_read", obj("path", (repo / "src/main.rs").string()),
       (repo / "src").string(), "path", "main.rs"},
      {"absolute folder for diff_gen is a file name", "diff_gen",
       obj("file_path", (repo / "src").string()), repo.string(), "file_path", "src"},
      {"missing file of diff_gen", "diff_gen", obj("file_path", (repo / "new.txt").string()),
       repo.string(), "file_path", "new.txt"},
      {"doubled and trailing separators", "diff_apply",
       obj("file_path", repo.string() + "//src/./lib.rs/"), repo.string() + "/src", "file_path",
       "lib.rs"},
      {"relative file_path", "diff_gen", obj("file_path", "src/main.rs"), cwd, "file_path",
       "src/main.rs"},
      {"empty path", "repo_read", obj("path", ""), cwd, "path", ""},
      {"test_run without cwd", "test_run", json::Value(json::Object{}), cwd, "cwd", "."},
      {"test_run with a non-text cwd", "test_run",
       json::Value(json::Object{{"cwd", 5}}), cwd, "cwd", "."},
      {"test_run with an absolute cwd", "test_run", obj("cwd", (repo / "src").string()),
       repo.string(), "cwd", "src"},
      {"file at the top level", "diff_gen", obj("file_path", "/x.txt"), "/", "file_path",
       "x.txt"},
      {"unknown tool uses file_path", "nope", obj("file_path", "/a/b"), "/a", "file_path", "b"},
  };
  for (const auto& c : cases) {
    auto ctx = repo_tool_authorization_context(c.arguments, c.tool);
    // Has to stop the test on failure, because the next lines dereference the result.
    ASSERT_TRUE(ctx.ok()) << c.name << ": " << ctx.error();
    EXPECT_EQ(context_text(*ctx, "repository_root"), c.root) << c.name;
    EXPECT_EQ(context_text(*ctx, c.path_key), c.path) << c.name;
  }
}

TEST(RepoAuthorizationContext, GivenRootKeepsEveryArgumentAndOnlyAddsTheFlags) {
  // Seven arguments, three of them flags with values the call must overwrite: scope_revoked and
  // repo_read_authorized are true and must become false, and chat_scope_authorized is the text
  // "no" and must become true.
  const json::Value args = parsed(
      R"({"repository_root":"relative/root","file_path":"/abs/x","patch":"p",)"
      R"("repository_identity":"blake3:abc","scope_revoked":true,"repo_read_authorized":true,)"
      R"("chat_scope_authorized":"no"})");
  auto ctx = repo_tool_authorization_context(args, "diff_apply");
  ASSERT_TRUE(ctx.ok()) << ctx.error();
  EXPECT_EQ(context_text(*ctx, "repository_root"), "relative/root");
  EXPECT_EQ(context_text(*ctx, "file_path"), "/abs/x");
  EXPECT_EQ(context_text(*ctx, "patch"), "p");
  EXPECT_EQ(context_text(*ctx, "repository_identity"), "blake3:abc");
  EXPECT_EQ(*ctx->find("scope_revoked"), json::Value(false));
  EXPECT_EQ(*ctx->find("scope_expired"), json::Value(false));
  EXPECT_EQ(*ctx->find("chat_scope_authorized"), json::Value(true));
  for (const auto& flag : kToolFlags) {
    EXPECT_EQ(*ctx->find(flag), json::Value(flag == "diff_apply_authorized")) << flag;
  }
  // Overwritten flags keep their key, so only scope_expired and the three tool flags not passed in
  // are new: 7 + 4 = 11.
  EXPECT_EQ(ctx->as_object().size(), args.as_object().size() + 4);
}

TEST(RepoAuthorizationContext, EachToolGetsOnlyItsOwnFlag) {
  // "Repo_Read" matches no flag because names are compared with their case, so all four flags must
  // be false for it.
  for (const std::string tool : {"repo_read", "diff_gen", "diff_apply", "test_run", "Repo_Read"}) {
    auto ctx = repo_tool_authorization_context(
        parsed(R"({"repository_root":"/r","path":"a","file_path":"a"})"), tool);
    ASSERT_TRUE(ctx.ok()) << tool;
    for (const auto& flag : kToolFlags) {
      EXPECT_EQ(*ctx->find(flag), json::Value(flag == tool + "_authorized")) << tool << flag;
    }
  }
}

TEST(RepoAuthorizationContext, Refusals) {
  struct Case {
    const char* name;
    std::string tool;
    std::string arguments;
    std::string refusal;
  };
  // A path needs both a parent and a last name: "//./" reduces to the root and has no parent,
  // while "/a/b/.." has a parent but ends in no usable name. A repository_root of 7 is treated as
  // not given, so the missing file_path is what gets reported.
  const std::vector<Case> cases = {
      {"diff_apply without file_path", "diff_apply", R"({"patch":"p"})",
       "missing required argument: file_path"},
      {"repo_read with a non-text path", "repo_read", R"({"path":1})",
       "missing required argument: path"},
      {"non-text root does not count as given", "diff_gen", R"({"repository_root":7})",
       "missing required argument: file_path"},
      {"the file-system root", "diff_gen", R"({"file_path":"/"})",
       "path has no repository parent"},
      {"only separators and dots", "diff_gen", R"({"file_path":"//./"})",
       "path has no repository parent"},
      {"ending in ..", "diff_gen", R"({"file_path":"/a/b/.."})", "path has no file name"},
      {"arguments that are not an object", "diff_gen", R"([1,2])",
       "missing required argument: file_path"},
  };
  for (const auto& c : cases) {
    auto ctx = repo_tool_authorization_context(parsed(c.arguments), c.tool);
    ASSERT_FALSE(ctx.ok()) << c.name;
    EXPECT_EQ(ctx.error(), c.refusal) << c.name;
  }
}

}  // namespace
}  // namespace kibo::core
