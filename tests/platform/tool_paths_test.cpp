// The fixed tool table: the macOS paths, the stand-in folder for tests, and never PATH.
#include "platform/tool_paths.h"
#include "tests/support/temp_dir.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/test_context.h"

namespace fs = std::filesystem;

namespace tool_paths_tests {

using namespace kibo::platform;

TEST(ToolPaths, MacOSTable) {
  struct Case {
    Tool tool;
    const char* name;
    const char* path;
  };
  const Case cases[] = {
      {Tool::Launchctl, "launchctl", "/bin/launchctl"},
      {Tool::Pkgutil, "pkgutil", "/usr/sbin/pkgutil"},
      {Tool::Spctl, "spctl", "/usr/sbin/spctl"},
      {Tool::Open, "open", "/usr/bin/open"},
      {Tool::Brctl, "brctl", "/usr/bin/brctl"},
      {Tool::Plutil, "plutil", "/usr/bin/plutil"},
      {Tool::Scutil, "scutil", "/usr/sbin/scutil"},
      {Tool::Sysctl, "sysctl", "/usr/sbin/sysctl"},
      {Tool::Sudo, "sudo", "/usr/bin/sudo"},
      {Tool::Lsregister, "lsregister",
       "/System/Library/Frameworks/CoreServices.framework/Frameworks/LaunchServices.framework/"
       "Support/lsregister"},
      {Tool::Lsof, "lsof", "/usr/sbin/lsof"},
      {Tool::Chown, "chown", "/usr/sbin/chown"},
      {Tool::Rm, "rm", "/bin/rm"},
      {Tool::Cat, "cat", "/bin/cat"},
      {Tool::Ps, "ps", "/bin/ps"},
      {Tool::SandboxExec, "sandbox-exec", "/usr/bin/sandbox-exec"},
      {Tool::Bwrap, "bwrap", "/usr/bin/bwrap"},
  };
  // Ties the hand-written rows to the list of tools, so that a new tool fails here until it has a
  // row.
  EXPECT_EQ(std::size(cases), std::size(kAllTools)) << "a tool without a row";
  for (const Case& c : cases) {
    EXPECT_EQ(tool_name(c.tool), c.name);
    EXPECT_EQ(macos_tool_path(c.tool), c.path);
  }
  std::set<std::string_view> names;
  for (Tool t : kAllTools) names.insert(tool_name(t));
  EXPECT_EQ(names.size(), std::size(kAllTools));
}

namespace {

struct FakeTools {
  // temp and dir are initialised before this body runs, although they are declared below it. The
  // stream is a temporary that closes at the end of its statement, so the script is complete
  // before it is made executable.
  FakeTools() {
    fs::path script = dir / "launchctl";
    std::ofstream(script) << "#!/bin/sh\necho fake launchctl \"$@\"\nexit 7\n";
    ::chmod(script.c_str(), 0755);
  }
  kibo::test::TempDir temp{"kibo-tool-paths"};
  const fs::path dir = temp.path();
};

}  // namespace

TEST(ToolPaths, EnvironmentFolderIsReadOnce) {
  FakeTools fakes;
  kibo::test::TestContext context;
  context.set_env(kToolDirVariable, fakes.dir.string());
  const ToolPaths tools = tool_paths_from(context.context().environment);
  EXPECT_EQ(tools.path(Tool::Launchctl), fakes.dir / "launchctl");
  // No such file was created: the path is joined from folder and name without checking that it
  // exists.
  EXPECT_EQ(tools.path(Tool::SandboxExec), fakes.dir / "sandbox-exec");
  // The fake really is what gets started.
  std::string cmd = "'" + tools.path(Tool::Launchctl).string() + "' print >/dev/null";
  // system returns a wait status, not the exit code, hence the macros below. The unusual code 7
  // can then be traced to the script.
  int rc = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_EQ(WEXITSTATUS(rc), 7);
  // The table keeps what it read when it was made.
  context.set_env(kToolDirVariable, std::nullopt);
  EXPECT_EQ(tools.path(Tool::Launchctl), fakes.dir / "launchctl");
}

TEST(ToolPaths, FolderOrTheMacOSPaths) {
  FakeTools fakes;
  ToolPaths tools{fakes.dir};
  EXPECT_EQ(tools.path(Tool::Lsof), fakes.dir / "lsof");
  // The folder is consulted at each path() call, so clearing it switches the same object to the
  // macOS paths.
  tools.dir.reset();
  EXPECT_EQ(tools.path(Tool::Lsof), fs::path("/usr/sbin/lsof"));
  // An empty variable names no folder.
  const ToolPaths empty = tool_paths_from(kibo::test::environment_of({{kToolDirVariable, ""}}));
  EXPECT_FALSE(empty.dir);
  EXPECT_EQ(empty.path(Tool::Lsof), fs::path("/usr/sbin/lsof"));
}

TEST(ToolPaths, NeverFoundThroughPath) {
  FakeTools fakes;
  // The folder holds a runnable launchctl, so a search through PATH would have found it.
  const ToolPaths tools =
      tool_paths_from(kibo::test::environment_of({{"PATH", fakes.dir.string()}}));
  EXPECT_EQ(tools.path(Tool::Launchctl), fs::path("/bin/launchctl"));
  EXPECT_EQ(tools.path(Tool::Cat), fs::path("/bin/cat"));
}

}  // namespace tool_paths_tests
