// The built kibo-mcp's retire-legacy for a person found through nss_wrapper and a temporary
// passwd file, against a temporary home, Applications folder and stand-in Mac tools; the
// step `system` runs as root, as the installer runs it.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mac_fakes.h"
#include "program_run.h"

extern char** environ;

namespace fs = std::filesystem;

namespace kibo::runner {
namespace {

using RetireArgs = std::vector<std::string>;
using testing::FakeMacTools;
using testing::json_of;
using testing::mode_of;
using testing::ProgramRun;
using testing::read_back;
using testing::run_program;
using testing::TempDir;

// Goes into the passwd and group files and into launchd targets, as in
// gui/4321/net.zentrak.vornp0.runner.watch. It must differ from 0, or a change of owner away from
// root could not be seen.
constexpr uid_t kRetiringPersonUid = 4321;
constexpr const char* kLegacyLabel = "net.zentrak.vornp0.runner.watch";

// Uses lstat, so a link reports its own owner and not its target's. A path that cannot be read
// gives the largest uid_t, which equals neither 0 nor 4321, so a missing file fails an ownership
// check instead of passing it.
uid_t owner_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// A Mac with one person, "person", whose home is a temporary folder.
struct PersonHome {
  // Has to stay the first member: members are initialised in the order they are declared, and
  // home, apps, program and tools all build their paths from it.
  TempDir root{"kibo-retire"};
  fs::path home = root.path() / "home";
  // Not created by the constructor. Some tests check that it stays absent, others that the program
  // makes it, and the rest prepare it themselves.
  fs::path trash = home / ".Trash";
  fs::path apps = root.path() / "Applications";
  fs::path program = root.path() / "usr/local/bin/kibo-mcp";
  FakeMacTools tools{root.path() / "tools"};

  PersonHome() {
    fs::create_directories(home);
    fs::create_directories(apps);
    // An empty file is enough, since the tests use only its path, as the command that older
    // entries are pointed at.
    test::write_file(program, "");
    // The home field names the temporary home, so looking up "person" through nss_wrapper leads
    // into this tree and not to a real account's folder.
    test::write_file(root.path() / "passwd",
               "root:x:0:0:root:/root:/bin/sh\nperson:x:" + std::to_string(kRetiringPersonUid) + ":" +
                   std::to_string(kRetiringPersonUid) + ":Person:" + home.string() + ":/bin/sh\n");
    test::write_file(root.path() / "group", "root:x:0:\nperson:x:" + std::to_string(kRetiringPersonUid) + ":\n");
  }

  // Passes the user and step on unchecked, so that a test can give wrong ones. The two NSS
  // variables only work together with the preloaded wrapper, and PATH is emptied so that tools
  // come from KIBO_MCP_TOOL_DIR and not from a search of the machine's own.
  ProgramRun retire(const std::string& user, const std::string& step) const {
    return run_program({"retire-legacy", "--user", user, "--step", step}, home,
                       {{"LD_PRELOAD", "/usr/lib/x86_64-linux-gnu/libnss_wrapper.so"},
                        {"NSS_WRAPPER_PASSWD", (root.path() / "passwd").string()},
                        {"NSS_WRAPPER_GROUP", (root.path() / "group").string()},
                        {"KIBO_MCP_TOOL_DIR", tools.dir().string()},
                        {"KIBO_MCP_APPLICATIONS_DIR", apps.string()},
                        {"KIBO_MCP_INSTALLED_PROGRAM", program.string()},
                        {"PATH", ""}});
  }

  // An older runner bundle in Applications.
  void old_bundle(const std::string& name) {
    test::write_file(apps / name / "Contents/Info.plist", "<plist/>");
  }
};

// A running copy of sleep inside a bundle, as an older runner's process.
struct RunnerProcess {
  // Holds -1 whenever there is no child to reap. The guard in the destructor depends on this,
  // because kill with -1 would signal every process the test may reach.
  pid_t pid = -1;
  explicit RunnerProcess(const fs::path& executable) {
    fs::create_directories(executable.parent_path());
    // A copy, not a link, so that the running process's executable really lies inside the bundle.
    // copy_file carries the permission bits over, which keeps the copy executable, and it throws
    // if the target already exists.
    fs::copy_file("/bin/sleep", executable);
    std::string name = executable.string();
    std::string seconds = "600";
    // argv wants writable char pointers, hence the two named strings, which must live until
    // posix_spawn returns. The 600 seconds far outlast a test, yet end the process by itself if
    // the destructor never runs.
    char* argv[] = {name.data(), seconds.data(), nullptr};
    // After a failed spawn the value of pid is unspecified, so it is put back to -1.
    if (::posix_spawn(&pid, name.c_str(), nullptr, nullptr, argv, environ) != 0) pid = -1;
  }
  // The signal that ended it, or 0 when it is still running (it is then killed).
  int ending_signal() {
    // Polls without blocking, at most 1000 times with 10 ms between, so it gives up after about 10
    // seconds. Call it once: after a successful reap pid is -1, which waitpid takes to mean any
    // child.
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        // A normal exit becomes -1, so it is confused neither with a signal number nor with the 0
        // for a process that still runs.
        return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
      }
      ::usleep(10'000);
    }
    // pid stays set here, which is what lets the destructor kill and reap the process.
    return 0;
  }
  ~RunnerProcess() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Both wrong arguments must be refused before a tool is asked or a file is touched, so the state
// is checked once after the two runs.
TEST(RetireLegacy, RefusesUnknownAccountAndStepBeforeAnything) {
  PersonHome p;
  p.old_bundle("VornRunner.app");
  // The step is a valid one, so the account is the only thing that can be refused; the next run
  // turns this round.
  const ProgramRun unknown = p.retire("nobody-here", "system");
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "error: no account named nobody-here on this Mac\n");

  const ProgramRun step = p.retire("person", "everything");
  EXPECT_EQ(step.status, 1);
  EXPECT_EQ(step.err, "error: unknown step `everything`: registrations or system\n");

  EXPECT_TRUE(p.tools.calls().empty());
  EXPECT_TRUE(fs::exists(p.apps / "VornRunner.app"));
  // The system step makes a missing Trash even when it finds nothing to move, so its absence shows
  // that neither run got that far.
  EXPECT_FALSE(fs::exists(p.trash));
}

TEST(RetireLegacy, RegistrationsOfAnOlderRunnerAreRepointed) {
  PersonHome p;
  // No bundle is created in this test: the entry has to be recognised although nothing exists at
  // its path.
  const std::string old = (p.apps / "VornRunner.app/Contents/MacOS/kibo-mcp").string();
  // The second server, x, runs an unrelated command and must come through unchanged, as must the
  // args of the first.
  const std::string claude = "{\"mcpServers\":{\"runner\":{\"command\":\"" + old +
                             "\",\"args\":[\"serve\"]},\"x\":{\"command\":\"/bin/x\"}}}";
  test::write_file(p.home / ".claude.json", claude);
  ::chmod((p.home / ".claude.json").c_str(), 0600);
  // This entry already names the installed program, so the file must keep its bytes and Cursor
  // must not appear in the output.
  const std::string cursor =
      "{\"mcpServers\":{\"kibo-mcp\":{\"command\":\"" + p.program.string() + "\"}}}";
  test::write_file(p.home / ".cursor/mcp.json", cursor);

  const ProgramRun r = p.retire("person", "registrations");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Quillmar Tallox for Mac replaced an older runner:\n"
            "  pointed Claude Code (runner) at the new Quillmar Tallox for Mac\n");
  // Only the command text changed; the file keeps its layout and mode.
  std::string expected = claude;
  // Replaces the first occurrence, which is also the only one. The old path must be in the text,
  // since replace throws when find gives npos.
  expected.replace(expected.find(old), old.size(), p.program.string());
  EXPECT_EQ(test::read_file(p.home / ".claude.json"), expected);
  EXPECT_TRUE(json::equal_unordered(
      read_back(p.home / ".claude.json"),
      json_of("{\"mcpServers\":{\"runner\":{\"command\":\"" + p.program.string() +
              "\",\"args\":[\"serve\"]},\"x\":{\"command\":\"/bin/x\"}}}")));
  // The mode was set to 0600 before the run, so an edit that left the file with default
  // permissions would show here.
  EXPECT_EQ(mode_of(p.home / ".claude.json"), 0600u);
  EXPECT_EQ(test::read_file(p.home / ".cursor/mcp.json"), cursor);
  EXPECT_FALSE(fs::exists(p.trash));

  // A second run sees entries that already point at the new program, so the step can be repeated
  // without further changes.
  const ProgramRun again = p.retire("person", "registrations");
  EXPECT_EQ(again.out, "Quillmar Tallox for Mac: no older runner found.\n");
}

// Sets up everything the step acts on at once, together with neighbours it must leave alone:
// another app, an earlier Trash item, a link's target and the test's own process.
TEST(RetireLegacy, SystemStopsEndsAndMovesEverythingOfTheOlderRunner) {
  PersonHome p;
  // The person's Trash already holds a VornRunner.app: the next one becomes "VornRunner.app 2".
  fs::create_directories(p.trash / "VornRunner.app");
  ::chown(p.trash.c_str(), kRetiringPersonUid, kRetiringPersonUid);
  p.old_bundle("VornRunner.app");
  p.old_bundle("VornRunner.app.bak-1");
  // Does not belong to the older runner and must still be in Applications afterwards.
  p.old_bundle("Other.app");
  // A link inside a bundle is moved, never followed when the owner changes.
  test::write_file(p.root.path() / "outside", "root's");
  fs::create_symlink(p.root.path() / "outside", p.apps / "VornRunner.app/Contents/link");
  const fs::path plist = p.home / "Library/LaunchAgents" / (std::string(kLegacyLabel) + ".plist");
  test::write_file(plist, "<plist/>");

  RunnerProcess runner(p.apps / "VornRunner.app/Contents/MacOS/VornRunner");
  ASSERT_GT(runner.pid, 0);
  const std::string target = "gui/" + std::to_string(kRetiringPersonUid) + "/" + kLegacyLabel;
  // With runner pid 900 and test pid 800 the state reads
  // {"services":{"gui/4321/...":{"pid":900}},"pids":[800,900]}. The test's own pid stands for a
  // process outside the bundles; the output must count 1 ended program, and ending the wrong one
  // would end the test.
  p.tools.set_state(R"({"services":{")" + target + R"(":{"pid":)" + std::to_string(runner.pid) +
                    R"(}},"pids":[)" + std::to_string(::getpid()) + "," +
                    std::to_string(runner.pid) + "]}");

  const ProgramRun r = p.retire("person", "system");
  EXPECT_EQ(r.status, 0) << r.err;
  // Compared whole, so the order counts too: the service is stopped first, then the running
  // program is ended, and only then are the property list and the bundles moved.
  EXPECT_EQ(r.out,
            "Quillmar Tallox for Mac replaced an older runner:\n"
            "  stopped its background service (net.zentrak.vornp0.runner.watch)\n"
            "  ended 1 program still running from it; an AI app that was using one of them loses "
            "Vorn until it starts Vorn again\n"
            "  moved " + plist.string() + " to the Trash (" +
                (p.trash / (std::string(kLegacyLabel) + ".plist")).string() + ")\n"
            "  moved " + (p.apps / "VornRunner.app").string() + " to the Trash (" +
                (p.trash / "VornRunner.app 2").string() + ")\n"
            "  moved " + (p.apps / "VornRunner.app.bak-1").string() + " to the Trash (" +
                (p.trash / "VornRunner.app.bak-1").string() + ")\n");
  // SIGTERM and not SIGKILL: the process was asked to end and did so. Only this test, as its
  // parent, can reap it and learn the signal.
  EXPECT_EQ(runner.ending_signal(), SIGTERM);

  // An exact list, so print has to come before bootout and neither may be repeated.
  EXPECT_EQ(p.tools.calls_of("launchctl"),
            (std::vector<RetireArgs>{{"print", target}, {"bootout", target}}));
  EXPECT_EQ(p.tools.calls_of("ps"), (std::vector<RetireArgs>{{"-axo", "pid="}}));
  EXPECT_TRUE(fs::exists(p.apps / "Other.app"));
  EXPECT_FALSE(fs::exists(p.apps / "VornRunner.app"));
  EXPECT_FALSE(fs::exists(plist));
  EXPECT_TRUE(fs::is_directory(p.trash / "VornRunner.app"));  // the earlier one stays

  // The moved things now belong to the person, to the bottom; the link's target does not.
  EXPECT_EQ(owner_of(p.trash / "VornRunner.app 2"), kRetiringPersonUid);
  EXPECT_EQ(owner_of(p.trash / "VornRunner.app 2/Contents/MacOS/VornRunner"), kRetiringPersonUid);
  EXPECT_EQ(owner_of(p.trash / "VornRunner.app.bak-1/Contents/Info.plist"), kRetiringPersonUid);
  EXPECT_EQ(owner_of(p.trash / (std::string(kLegacyLabel) + ".plist")), kRetiringPersonUid);
  // Would be 4321 if the change of owner had gone through the link inside the moved bundle.
  EXPECT_EQ(owner_of(p.root.path() / "outside"), 0u);
}

TEST(RetireLegacy, SystemWithoutOlderRunnerLeavesAnOwnedTrash) {
  PersonHome p;
  const ProgramRun r = p.retire("person", "system");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Quillmar Tallox for Mac: no older runner found.\n");
  // The program made this folder although nothing was moved into it. It ran as root, so the
  // person's ownership checked next must have been given explicitly.
  ASSERT_TRUE(fs::is_directory(p.trash));
  EXPECT_EQ(owner_of(p.trash), kRetiringPersonUid);
  // Without a pid from launchd the property list is asked; there is none.
  EXPECT_EQ(p.tools.calls_of("plutil"),
            (std::vector<RetireArgs>{{"-extract", "ProgramArguments.0", "raw",
                                (p.home / "Library/LaunchAgents" /
                                 (std::string(kLegacyLabel) + ".plist"))
                                    .string()}}));
}

// Root must not be led out of the person's Trash: a linked Trash, or one that belongs to
// someone else, is refused before anything moves.
TEST(RetireLegacy, TrashThatIsALinkOrNotThePersonsIsRefused) {
  for (const bool linked : {true, false}) {
    SCOPED_TRACE(linked ? "linked" : "owned by root");
    PersonHome p;
    const fs::path elsewhere = p.root.path() / "elsewhere";
    fs::create_directories(elsewhere);
    if (linked) {
      fs::create_symlink(elsewhere, p.trash);
    } else {
      // Made by the test as root, so it is a real folder with the wrong owner, while the other
      // case is a link.
      fs::create_directories(p.trash);
    }
    p.old_bundle("VornRunner.app");

    const ProgramRun r = p.retire("person", "system");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: the Trash: " + p.trash.string() + " is not a folder owned by person\n");
    EXPECT_TRUE(fs::exists(p.apps / "VornRunner.app"));
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_EQ(owner_of(elsewhere), 0u);
    // In the linked case this reads the link itself, because owner_of does not follow it.
    EXPECT_EQ(owner_of(p.trash), 0u);
    // The refusal comes before launchctl or ps is asked, so the older service is not stopped when
    // its files cannot be moved.
    EXPECT_TRUE(p.tools.calls().empty());
  }
}

// The installer's order: `registrations` as the person, then `system` as root. The older
// runner's LaunchAgent, in either property-list form, is left to the second step, which stops
// it and moves it to the Trash; the first step points only the AI apps' entries anew.
TEST(RetireLegacy, InstallersOrderRetiresTheOlderLaunchAgentInBothForms) {
  for (const char* form : {"xml", "binary"}) {
    SCOPED_TRACE(form);
    PersonHome p;
    const std::string old = (p.apps / "VornRunner.app/Contents/MacOS/kibo-mcp").string();
    p.old_bundle("VornRunner.app");
    test::write_file(p.home / ".cursor/mcp.json",
               "{\"mcpServers\":{\"kibo-mcp\":{\"command\":\"" + old + "\"}}}");
    const fs::path plist =
        p.home / "Library/LaunchAgents" / (std::string(kLegacyLabel) + ".plist");
    fs::create_directories(plist.parent_path());
    process::Command make;
    make.program = "/usr/bin/python3";
    // After -c, sys.argv[0] is "-c" itself, so the label is argv[1], the old program argv[2], the
    // output path argv[3] and the form argv[4]. Changing the order of these arguments means
    // changing the script.
    make.args = {"-c",
                 "import plistlib, sys\n"
                 "doc = {'Label': sys.argv[1], 'ProgramArguments': [sys.argv[2], 'watch'],"
                 " 'RunAtLoad': True}\n"
                 "fmt = plistlib.FMT_BINARY if sys.argv[4] == 'binary' else plistlib.FMT_XML\n"
                 "open(sys.argv[3], 'wb').write(plistlib.dumps(doc, fmt=fmt))\n",
                 kLegacyLabel, old, plist.string(), form};
    make.timeout = std::chrono::seconds(60);
    auto made = test::process_runner().run(make);
    ASSERT_TRUE(made && made->status.success());
    // Kept to show twice that the bytes do not change: after the first step, where the file stays
    // in place, and after the second, where it lies in the Trash.
    const std::string plist_bytes = test::read_file(plist);
    const std::string target = "gui/" + std::to_string(kRetiringPersonUid) + "/" + kLegacyLabel;
    // The service is loaded but has no pid, and no running processes are listed, so the system
    // step reports a stopped service and no ended program.
    p.tools.set_state(R"({"services":{")" + target + R"(":{}}})");

    const ProgramRun registrations = p.retire("person", "registrations");
    EXPECT_EQ(registrations.status, 0) << registrations.err;
    EXPECT_EQ(registrations.out,
              "Quillmar Tallox for Mac replaced an older runner:\n"
              "  pointed Cursor (kibo-mcp) at the new Quillmar Tallox for Mac\n");
    EXPECT_EQ(test::read_file(plist), plist_bytes);
    EXPECT_TRUE(json::equal_unordered(
        read_back(p.home / ".cursor/mcp.json"),
        json_of("{\"mcpServers\":{\"kibo-mcp\":{\"command\":\"" + p.program.string() + "\"}}}")));

    const ProgramRun system = p.retire("person", "system");
    EXPECT_EQ(system.status, 0) << system.err;
    const fs::path trashed = p.trash / (std::string(kLegacyLabel) + ".plist");
    EXPECT_EQ(system.out,
              "Quillmar Tallox for Mac replaced an older runner:\n"
              "  stopped its background service (net.zentrak.vornp0.runner.watch)\n"
              "  moved " + plist.string() + " to the Trash (" + trashed.string() + ")\n"
              "  moved " + (p.apps / "VornRunner.app").string() + " to the Trash (" +
                  (p.trash / "VornRunner.app").string() + ")\n");
    // The recorded calls cover both steps, so this also shows that registrations did not call
    // launchctl.
    EXPECT_EQ(p.tools.calls_of("launchctl"),
              (std::vector<RetireArgs>{{"print", target}, {"bootout", target}}));
    EXPECT_FALSE(fs::exists(plist));
    EXPECT_EQ(test::read_file(trashed), plist_bytes);
  }
}

}  // namespace
}  // namespace kibo::runner
