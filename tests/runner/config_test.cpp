// Program paths, the ask-tier switch, old runner bundles and this Mac's description (with
// stand-in scutil and sysctl tools).
#include "runner/cli/config.h"
#include "tests/support/test_context.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "base/version.h"
#include "tests/support/temp_dir.h"

// The file's own namespace keeps its using-directives from the other test files of its
// folder, which are compiled together with it.
namespace config_test {

namespace fs = std::filesystem;
using namespace kibo;

namespace {

using kibo::test::TempDir;


// Checks fixed program paths, an environment switch, the recognition of old bundles, their move to
// the Trash and the description of the Mac. write_tool places small executable shell scripts in a
// temporary folder, and the context's tool folder makes the code under test run those in place of
// the system's tools. The tests that touch files each work in their own TempDir, so none depends
// on another.
void write_tool(const fs::path& dir, const char* name, const std::string& script) {
  fs::path p = dir / name;
  std::ofstream(p) << "#!/bin/sh\n" << script << "\n";
  ::chmod(p.c_str(), 0755);
}

}  // namespace

TEST(ProgramPaths, FixedNames) {
  EXPECT_EQ(runner::kInstalledProgram, "/usr/local/bin/kibo-mcp");
  EXPECT_EQ(runner::user_launch_agent_file("/Users/a"),
            fs::path("/Users/a/Library/LaunchAgents/net.zentrak.vornp0.kibo-mcp.plist"));
  EXPECT_EQ(runner::launch_agents_dir("/Users/a"), fs::path("/Users/a/Library/LaunchAgents"));
  EXPECT_EQ(runner::service_target(501), "gui/501/net.zentrak.vornp0.kibo-mcp");
  // Without an argument the user id comes from the running process, so the expected text has to be
  // computed.
  EXPECT_EQ(runner::service_target(), "gui/" + std::to_string(::getuid()) + "/net.zentrak.vornp0.kibo-mcp");
}

TEST(AskTier, Table) {
  struct Case {
    const char* value;  // nullptr: unset
    bool allowed;
  };
  // Surrounding blanks, tabs and line feeds are dropped and case is ignored, but what remains must
  // be the whole word: "\tallow\n" passes and "allowed" does not.
  const Case cases[] = {{" Allow ", true}, {"ALLOW", true},  {"allow", true},   {"allowed", false},
                        {"yes", false},    {"", false},      {nullptr, false}, {"\tallow\n", true}};
  // Read at every call: each case sees the value of its moment.
  test::TestContext context;
  for (const Case& c : cases) {
    context.set_env("KIBO_MCP_ASK_TIER",
                    c.value ? std::optional<std::string>(c.value) : std::nullopt);
    EXPECT_EQ(runner::ask_tier_allowed(context), c.allowed) << (c.value ? c.value : "(unset)");
  }
  context.set_env("KIBO_MCP_ASK_TIER", "\xff");  // not UTF-8: counts as unset
  EXPECT_FALSE(runner::ask_tier_allowed(context));
}

TEST(RunnerBundle, PathTable) {
  struct Case {
    const char* path;
    bool bundle;
  };
  // The name must match in case and in full up to ".app", while text after it may follow, such as
  // ".bak-2" or a path inside the bundle. A byte that is not UTF-8 elsewhere in the path must not
  // prevent the match.
  const Case cases[] = {
      {"/Applications/VornRunner.app/Contents/MacOS/x", true},
      {"/Users/a/VornRunner.app.bak-2", true},
      {"/Applications/VornRunner2.app", false},
      {"/Applications/vornrunner.app", false},
      {"/Users/a/\xff/VornRunner.app", true},
  };
  for (const Case& c : cases) EXPECT_EQ(runner::is_runner_bundle_path(c.path), c.bundle) << c.path;
}

TEST(RunnerBundle, MoveToTrashTakesFirstFreeName) {
  TempDir tmp;
  fs::path trash = tmp.path() / ".Trash";
  // With the plain name and " 2" taken, the next choice is " 3". The free name " 1" is passed
  // over, because numbering starts at 2.
  fs::create_directories(trash / "VornRunner.app");
  fs::create_directories(trash / "VornRunner.app 2");
  fs::path bundle = tmp.path() / "Applications" / "VornRunner.app";
  fs::create_directories(bundle / "Contents");
  std::vector<std::pair<fs::path, fs::path>> moves;
  ASSERT_TRUE(runner::move_bundle_to_trash(trash, bundle, moves).ok());
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].first, bundle);
  EXPECT_EQ(moves[0].second, trash / "VornRunner.app 3");
  // The inner folder shows that the bundle arrived with its contents.
  EXPECT_TRUE(fs::is_directory(trash / "VornRunner.app 3" / "Contents"));
  EXPECT_FALSE(fs::exists(bundle));

  // The bundle is gone now, so a second move must fail. The list keeps its one entry, since it
  // records only moves that took place.
  auto missing = runner::move_bundle_to_trash(trash, bundle, moves);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("moving " + bundle.string() + " to the Trash: ", 0), 0u) << missing.error();
  EXPECT_EQ(moves.size(), 1u);
}

TEST(RunnerBundle, MoveToTrashNeverFollowsALinkedTrash) {
  TempDir tmp;
  const fs::path elsewhere = tmp.path() / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path trash = tmp.path() / ".Trash";
  // The link leads to a real folder, so a check that follows links would accept it. The refusal
  // carries the system's text for error 20, and the bundle must stay where it was.
  fs::create_directory_symlink(elsewhere, trash);
  const fs::path bundle = tmp.path() / "VornRunner.app";
  fs::create_directories(bundle);
  std::vector<std::pair<fs::path, fs::path>> moves;
  auto moved = runner::move_bundle_to_trash(trash, bundle, moves);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), "moving " + bundle.string() +
                               " to the Trash: Not a directory (os error 20)");
  EXPECT_TRUE(fs::is_directory(bundle));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_TRUE(moves.empty());
}

TEST(ThisMac, FromToolsOrFixedWords) {
  TempDir tools;
  test::TestContext context;
  context.set_tool_dir(tools.path());
  // The script prints the name only for exactly these arguments; for others the test in brackets
  // fails and so does the script. The blanks around the name must be trimmed away.
  write_tool(tools.path(), "scutil", "[ \"$1 $2\" = \"--get ComputerName\" ] && printf '  Office Mac \\n'");
  write_tool(tools.path(), "sysctl", "[ \"$1 $2\" = \"-n hw.model\" ] && echo Mac14,2");
  auto info = runner::this_mac_info(context);
  EXPECT_EQ(info.name, "Office Mac");
  EXPECT_EQ(info.model, "Mac14,2");
  EXPECT_EQ(info.version, kibo::kVersion);
  // The build number is a literal and has to be changed here together with the program's, unlike
  // the version above, which follows its constant.
  EXPECT_EQ(info.build, "179");

  write_tool(tools.path(), "scutil", "echo '   '");        // prints only blanks
  // A failing exit status voids the output even when it looks right: Mac14,2 with status 1 gives
  // the fixed word Mac.
  write_tool(tools.path(), "sysctl", "echo Mac14,2; exit 1");  // fails
  info = runner::this_mac_info(context);
  EXPECT_EQ(info.name, "This Mac");
  EXPECT_EQ(info.model, "Mac");

  fs::remove(tools.path() / "scutil");  // cannot be started
  EXPECT_EQ(runner::this_mac_info(context).name, "This Mac");
}

}  // namespace config_test
