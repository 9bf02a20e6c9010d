// The repository tools' definitions against a hand-written golden file, the invocation digest
// against b3sum, and the refused result form.
#include "core/repo_tools/dispatch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"
#include "tests/support/files.h"
#include "tests/support/test_context.h"

namespace kibo::core {
namespace {

namespace fs = std::filesystem;

json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v ? *v : json::Value();
}

std::string b3sum_hex(const std::string& input) {
  process::Command cmd;
  cmd.program = "b3sum";
  cmd.args = {"--no-names"};
  cmd.stdin_mode = process::Input::Bytes;
  cmd.stdin_bytes = input;
  auto done = test::process_runner().run(cmd);
  EXPECT_TRUE(done.ok());
  if (!done.ok()) return {};
  return done->out.bytes.substr(0, 64);
}

TEST(RepoToolDefinitions, MatchTheGoldenFileWithSortedKeys) {
  json::Array all;
  for (RepoTool tool : kRepoTools) all.push_back(repository_tool_definitions(tool));
  const std::string golden = test::read_file(fs::path(KIBO_SOURCE_DIR) /
                                             "tests/core/golden/repo_tools/definitions.json");
  ASSERT_FALSE(golden.empty());
  // Written in member order, so the sorted order is the definitions' own.
  EXPECT_EQ(json::write(json::Value(all), {.pretty = true}), golden);
}

TEST(RepoToolDefinitions, TestRunPlanIdsComeFromTheEnumInOrder) {
  EXPECT_EQ(test_run_plan_ids(), (std::vector<std::string>{"rust_cargo_test", "python_unittest"}));
}

TEST(RepoToolDefinitions, NamesAreExactAndCaseSensitive) {
  for (RepoTool tool : kRepoTools) EXPECT_EQ(repo_tool_from_name(repo_tool_name(tool)), tool);
  for (const char* name : {"Repo_Read", "DIFF_GEN", "diff-gen", "t8", "", "repo_read "}) {
    EXPECT_FALSE(repo_tool_from_name(name).has_value()) << name;
  }
}

TEST(RepoToolInvocationDigest, NameBytesThenCompactSortedArgumentsAsB3sumHashesThem) {
  const json::Value args = parsed(R"({ "query": "ab", "path": "src", "n": {"z": 1, "a": [2.5, null]} })");
  const std::string digest = repo_tool_invocation_digest("repo_read", args);
  EXPECT_EQ(digest,
            "blake3:" + b3sum_hex(R"(repo_read{"n":{"a":[2.5,null],"z":1},"path":"src","query":"ab"})"));
}

TEST(RepoToolInvocationDigest, KeyOrderDoesNotMatterAndEveryValueDoes) {
  const std::string base = repo_tool_invocation_digest(
      "diff_gen", parsed(R"({"file_path":"a.txt","description":"d","proposed_content":"x"})"));
  EXPECT_EQ(base, repo_tool_invocation_digest(
                      "diff_gen",
                      parsed(R"({"proposed_content":"x","description":"d","file_path":"a.txt"})")));
  for (const char* other : {
           R"({"file_path":"a.txt","description":"d","proposed_content":"y"})",
           R"({"file_path":"a.txt","description":"d ","proposed_content":"x"})",
           R"({"file_path":"a.txt","description":"d","proposed_content":"x","extra":null})",
           R"({"file_path":"A.txt","description":"d","proposed_content":"x"})",
       }) {
    EXPECT_NE(base, repo_tool_invocation_digest("diff_gen", parsed(other))) << other;
  }
  EXPECT_NE(base, repo_tool_invocation_digest(
                      "repo_read",
                      parsed(R"({"file_path":"a.txt","description":"d","proposed_content":"x"})")));
}

TEST(RepoToolResult, RefusedFormCarriesAnAuthorizationReceiptWithoutIdentity) {
  const json::Value r = refused_tool_result(RepoTool::DiffGen, "blake3:00", "scope expired");
  EXPECT_EQ(json::write(r),
            R"({"error":"denied: scope expired","ok":false,"receipt":{"authorization":"refused",)"
            R"("invocation":"blake3:00","mutated":false,"outcome":"refused","phase":"authorization",)"
            R"("process_started":false,"schema":"vorn.repo_tool_receipt/1","tool":"diff_gen"},)"
            R"("schema":"vorn.repo_tool_result/1","status":"refused","tool":"diff_gen"})");
}

}  // namespace
}  // namespace kibo::core
