// Test plans from `test_run` arguments over a real tree: every refusal in its order, the
// manifest fallback, the normalized request, and a dash-led filter kept away from cargo.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "core/repo_tools/sandbox_test.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace kibo::core {
namespace {

namespace fs = std::filesystem;

// Every test gets its own small repository on disk, because the plan builder resolves paths
// against real files. Tests either call plan() for the full result or refusal() when just the
// error text matters.
class TestPlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // canonical() throws when the path does not exist, so this relies on the initializer of root_
    // having created the directory. Resolving symlinks here lets later tests compare absolute
    // paths as plain strings.
    root_ = fs::canonical(dir_.path() / "repo");
    test::write_file(root_ / "Cargo.toml", "[package]\nname = \"x\"\n");
    test::write_file(root_ / "crates/a/Cargo.toml", "[package]\nname = \"a\"\n");
    // Exists so that a manifest_path naming it is refused for its file name and not for being
    // missing.
    test::write_file(root_ / "crates/a/Other.toml", "");
    test::write_file(root_ / "tests/test_x.py", "");
  }
  Result<TestPlan> plan(const std::string& arguments) {
    auto parsed = json::parse(arguments);
    // ASSERT_ macros need a void function, and this one returns a value, hence EXPECT_ with the
    // offending text attached.
    EXPECT_TRUE(parsed.ok()) << arguments;
    return build_test_plan(root_.string(), *parsed);
  }
  // The placeholder turns an unexpected success into an ordinary string mismatch, and error() is
  // not read from a result that succeeded.
  std::string refusal(const std::string& arguments) {
    auto result = plan(arguments);
    return result.ok() ? std::string("<accepted>") : result.error();
  }

  test::TempDir dir_{"kibo-test-plan"};
  // The comma operator creates the directory and then yields its path. Members initialize in
  // declaration order, so dir_ has to stay above root_.
  fs::path root_ = (fs::create_directories(dir_.path() / "repo"), dir_.path() / "repo");
};

TEST_F(TestPlanTest, RefusalsInOrder) {
  // The parent of the repository exists but is a different directory, which separates the scope
  // mismatch from the "unavailable" answer given for a path that is not there.
  const std::string outside = dir_.path().string();
  struct Case {
    std::string arguments;
    std::string refusal;
  };
  // Some rows break two rules at once and so pin which check wins. A bad repository_root with no
  // plan_id reports the root, and a 129-character package on python_unittest reports its size
  // before the ban on Cargo fields. Timeouts of -1, 1.5 and "3x" fail as numbers, whereas 0 and
  // 301 are read and then fall outside the range.
  const std::vector<Case> cases = {
      {R"([])", "test_run arguments must be an object"},
      {R"({"plan_id":"python_unittest","shell":"x"})", "test_run received an unsupported argument"},
      {R"({"repository_root":1,"plan_id":"python_unittest"})", "repository_root must be a string"},
      {R"({"repository_root":"/no/such/kibo/root"})", "repository_root unavailable"},
      {R"({"repository_root":")" + outside + R"(","plan_id":"x"})",
       "repository_root does not match authorized scope"},
      {R"({"plan_id":"  "})", "missing required argument: plan_id"},
      {R"({"plan_id":5})", "missing required argument: plan_id"},
      {R"({"plan_id":"python_unittest","timeout_secs":-1})", "timeout_secs must be a positive integer"},
      {R"({"plan_id":"python_unittest","timeout_secs":1.5})", "timeout_secs must be a positive integer"},
      {R"({"plan_id":"python_unittest","timeout_secs":"3x"})", "timeout_secs must be a positive integer"},
      {R"({"plan_id":")" + std::string(65, 'p') + R"("})", "plan_id is malformed or oversized"},
      {R"({"plan_id":"python_unittest","cwd":"a\u0007"})", "cwd is malformed or oversized"},
      {R"({"plan_id":"rust_cargo_test","manifest_path":")" + std::string(4097, 'm') + R"("})",
       "manifest_path is malformed or oversized"},
      {R"({"plan_id":"python_unittest","package":")" + std::string(129, 'k') + R"("})",
       "package is malformed or oversized"},
      {R"({"plan_id":"python_unittest","filter":")" + std::string(257, 'f') + R"("})",
       "filter is malformed or oversized"},
      {R"({"plan_id":"python_unittest","filter":"a\nb"})", "filter is malformed or oversized"},
      {R"({"plan_id":"python_unittest","timeout_secs":0})", "timeout_secs is outside the bounded allowlist"},
      {R"({"plan_id":"python_unittest","timeout_secs":301})", "timeout_secs is outside the bounded allowlist"},
      {R"({"plan_id":"python_unittest","cwd":"missing"})", "path does not exist"},
      {R"({"plan_id":"python_unittest","cwd":"../x"})", "path escapes the repository root"},
      {R"({"plan_id":"python_unittest","cwd":"Cargo.toml"})", "test cwd is not a directory"},
      {R"({"plan_id":"rust_cargo_test","package":"a/b"})", "package must be a plain Cargo package name"},
      {R"({"plan_id":"rust_cargo_test","package":"a\\b"})", "package must be a plain Cargo package name"},
      {R"({"plan_id":"python_unittest","filter":"a;b"})", "test filter contains shell syntax"},
      {R"({"plan_id":"python_unittest","filter":"a|b"})", "test filter contains shell syntax"},
      {R"({"plan_id":"python_unittest","filter":"a&b"})", "test filter contains shell syntax"},
      {R"({"plan_id":"python_unittest","filter":"$HOME"})", "test filter contains shell syntax"},
      {R"({"plan_id":"rust_cargo_test","manifest_path":"nope/Cargo.toml"})", "path does not exist"},
      {R"({"plan_id":"rust_cargo_test","manifest_path":"crates/a/Other.toml"})",
       "manifest_path must name a Cargo.toml inside the repository"},
      {R"({"plan_id":"rust_cargo_test","manifest_path":"crates"})",
       "manifest_path must name a Cargo.toml inside the repository"},
      {R"({"plan_id":"python_unittest","package":"a"})", "python_unittest does not accept Cargo fields"},
      {R"({"plan_id":"python_unittest","manifest_path":"Cargo.toml"})",
       "python_unittest does not accept Cargo fields"},
      {R"({"plan_id":"bash"})", "test plan is not in the runner allowlist"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.arguments), c.refusal) << c.arguments;
}

TEST_F(TestPlanTest, CargoPlanIsNormalized) {
  // The input is deliberately untidy: the timeout is a string and the root ends in a slash, yet
  // both must be accepted.
  auto p = plan(R"({"plan_id":"rust_cargo_test","package":"a","filter":"two words",)"
                R"("timeout_secs":"30","cwd":"crates","repository_root":")" +
                root_.string() + R"(/"})");
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->program, "cargo");
  // The filter with a space stays a single argument, so it reaches the harness as one value and is
  // not split into words.
  const std::vector<std::string> args = {"test",    "--offline", "--manifest-path", "Cargo.toml",
                                         "--package", "a",       "--",              "two words"};
  EXPECT_EQ(p->args, args);
  EXPECT_EQ(p->timeout_secs, 30u);
  EXPECT_EQ(p->absolute_cwd, (root_ / "crates").string());
  // The normalized request carries the timeout as the number 30, both at the top level and under
  // caps, and leaves repository_root out.
  auto expected = json::parse(R"({"plan_id":"rust_cargo_test","manifest_path":"Cargo.toml",)"
                              R"("package":"a","filter":"two words","timeout_secs":30,"cwd":"crates",)"
                              R"("executable":"cargo","argv":["test","--offline","--manifest-path",)"
                              R"("Cargo.toml","--package","a","--","two words"],"caps":{"network":false,)"
                              R"("environment":"cleared_except_path","timeout_secs":30,)"
                              R"("output_bytes":65536,"network_isolation":"runner_venue_required",)"
                              R"("process_tree":"contained_process_group",)"
                              R"("write_scope":"disposable_snapshot_only"}})");
  EXPECT_EQ(json::write(p->normalized), json::write(*expected));
}

TEST_F(TestPlanTest, ManifestFallsBackToTheNestedCrate) {
  // With the root manifest gone, crates/a/Cargo.toml is still on disk, so the refusal below shows
  // that the fallback does not pick up just any nested crate.
  fs::remove(root_ / "Cargo.toml");
  EXPECT_EQ(refusal(R"({"plan_id":"rust_cargo_test"})"), "rust_cargo_test requires manifest_path");
  // An empty file is enough here, since the plan is built without needing valid manifest contents.
  test::write_file(root_ / "rust/vorn-rs/Cargo.toml", "");
  // A manifest_path that is not a string counts as absent and triggers the fallback, unlike
  // repository_root, where a number is refused.
  auto p = plan(R"({"plan_id":"rust_cargo_test","manifest_path":5})");
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->args[3], "rust/vorn-rs/Cargo.toml");
  EXPECT_EQ(*p->normalized.find("manifest_path"), json::Value("rust/vorn-rs/Cargo.toml"));
  // No timeout was given, so this is the default; one second more is refused in RefusalsInOrder.
  EXPECT_EQ(p->timeout_secs, 300u);
}

TEST_F(TestPlanTest, PythonPlanAndRunnerBinding) {
  const json::Value binding = json::Object{{"pairing_id", "p1"}};
  // A blank cwd is treated as omitted, which is why the plan runs in the repository root.
  auto parsed = json::parse(R"({"plan_id":"python_unittest","filter":"-x y","cwd":" "})");
  // Called directly because the plan() helper has no way to pass a runner binding.
  auto p = build_test_plan(root_.string(), *parsed, &binding);
  ASSERT_TRUE(p.ok()) << p.error();
  const std::vector<std::string> args = {"-m", "unittest", "discover", "-s", "tests",
                                         "-p", "test_*.py", "-k",      "-x y"};
  EXPECT_EQ(p->args, args);
  EXPECT_EQ(p->absolute_cwd, root_.string());
  EXPECT_EQ(*p->normalized.find("runner_binding"), binding);
  EXPECT_EQ(*p->normalized.find("executable"), json::Value("python3"));
}

// A filter is never one of cargo's own options: whatever follows "--" goes to the harness.
TEST_F(TestPlanTest, DashLedFilterFollowsTheSeparator) {
  // Each value would be read as an option by cargo itself if it came before the separator.
  for (const char* filter : {"--target-dir=/tmp/x", "--config=build.rustc='x'", "-p"}) {
    auto p = plan(std::string(R"({"plan_id":"rust_cargo_test","filter":")") + filter + R"("})");
    ASSERT_TRUE(p.ok()) << p.error();
    // size() is unsigned, so with fewer than two arguments the index size() - 2 would wrap around
    // to a huge number.
    ASSERT_GE(p->args.size(), 2u);
    EXPECT_EQ(p->args[p->args.size() - 2], "--");
    EXPECT_EQ(p->args.back(), filter);
  }
}

}  // namespace
}  // namespace kibo::core
