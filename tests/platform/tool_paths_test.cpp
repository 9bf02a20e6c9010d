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

namespace fs = std::filesystem;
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
  };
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

// Runs `body` in a fresh child process (the environment is read once per process) and
// returns its exit status.
template <typename F>
int in_child(F body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body() ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct FakeTools {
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
  int status = in_child([&] {
    ::setenv(kToolDirVariable, fakes.dir.c_str(), 1);
    if (tool_path(Tool::Launchctl) != fakes.dir / "launchctl") return false;
    if (tool_path(Tool::SandboxExec) != fakes.dir / "sandbox-exec") return false;
    // The fake really is what gets started.
    std::string cmd = "'" + tool_path(Tool::Launchctl).string() + "' print >/dev/null";
    int rc = std::system(cmd.c_str());
    if (!WIFEXITED(rc) || WEXITSTATUS(rc) != 7) return false;
    ::unsetenv(kToolDirVariable);
    return tool_path(Tool::Launchctl) == fakes.dir / "launchctl";
  });
  EXPECT_EQ(status, 0);
}

TEST(ToolPaths, SetterOutranksEnvironmentAndCanBeUndone) {
  FakeTools fakes;
  int status = in_child([&] {
    ::setenv(kToolDirVariable, "/nowhere", 1);
    set_tool_dir(fakes.dir);
    if (tool_path(Tool::Lsof) != fakes.dir / "lsof") return false;
    set_tool_dir(std::nullopt);
    return tool_path(Tool::Lsof) == fs::path("/usr/sbin/lsof") && !tool_dir();
  });
  EXPECT_EQ(status, 0);
}

TEST(ToolPaths, NeverFoundThroughPath) {
  FakeTools fakes;
  int status = in_child([&] {
    ::unsetenv(kToolDirVariable);
    ::setenv("PATH", fakes.dir.c_str(), 1);
    return tool_path(Tool::Launchctl) == fs::path("/bin/launchctl") &&
           tool_path(Tool::Cat) == fs::path("/bin/cat");
  });
  EXPECT_EQ(status, 0);
}
