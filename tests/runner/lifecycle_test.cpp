// The built kibo-mcp's start, stop and uninstall against a temporary installation and
// stand-in Mac tools that record their arguments; PATH is empty, so every tool must come from
// the tool table. uninstall runs on a real pseudo-terminal as a person who is not root.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mac_fakes.h"
#include "program_run.h"
#include "pty_session.h"
#include "runner/install/maker.h"

// The file's own namespace keeps its using-directives from the other test files of its
// folder, which are compiled together with it.
namespace lifecycle_test {

namespace fs = std::filesystem;
using namespace kibo;
using namespace kibo::runner::testing;

namespace {

using Args = std::vector<std::string>;

// The same text is spelled out as the Label in kAgentPlist and as the pkgutil receipt name in the
// uninstall tests, so changing it means changing those places too. Here it names the plist file
// and ends the launchd target that target_of builds.
constexpr const char* kLabel = "net.zentrak.vornp0.kibo-mcp";
// Used when the tests run as root, because uninstall refuses uid 0. It reaches setpriv as a
// number, so it needs no account of that name on the machine.
constexpr uid_t kPersonUid = 4242;

// The program path in this plist is the fixed /usr/local/bin one, not the temporary Mac::program,
// so an expectation about the installed program has to come from Mac::program instead.
const char* kAgentPlist =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\"><dict><key>Label</key><string>net.zentrak.vornp0.kibo-mcp</string>"
    "<key>ProgramArguments</key><array><string>/usr/local/bin/kibo-mcp</string>"
    "<string>watch</string><string>--link</string></array></dict></plist>\n";

// A temporary Mac: a home, the installed program, the LaunchAgent folder, the Applications
// folder and the tool stand-ins, all moved there by the program's test variables.
struct Mac {
  TempDir root{"kibo-lifecycle"};
  fs::path home = root.path() / "home";
  FakeMacTools tools{root.path() / "tools"};
  fs::path program = root.path() / "usr/local/bin/kibo-mcp";
  fs::path agents = root.path() / "Library/LaunchAgents";
  fs::path agent = agents / (std::string(kLabel) + ".plist");
  fs::path apps = root.path() / "Applications";
  fs::path controls = apps / "Vorn Controls.app";

  // Makes just the empty folders. A fresh Mac therefore has no program, agent or Controls app, and
  // each test installs what its case needs.
  Mac() {
    fs::create_directories(home);
    fs::create_directories(agents);
    fs::create_directories(apps);
  }

  void install_program() { write_file(program, "#!/bin/sh\n"); }
  void install_agent() { write_file(agent, kAgentPlist); }
  // The app is a folder with files inside, which is why the uninstall tests expect `rm -rf` for it
  // but a plain `rm -f` for the program and the plist.
  void install_controls() { write_file(controls / "Contents/Info.plist", "<plist/>"); }

  // Points the program's tool and installation paths into the temporary root. The home folder is
  // not in this list: it is handed separately to run_program and PtySession::program, so a new way
  // of starting the program must pass both.
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"KIBO_MCP_TOOL_DIR", tools.dir().string()},
            {"KIBO_MCP_INSTALLED_PROGRAM", program.string()},
            {"KIBO_MCP_APPLICATIONS_DIR", apps.string()},
            {"KIBO_MCP_LAUNCH_AGENTS_DIR", agents.string()},
            {"PATH", ""}};
  }

  ProgramRun run(const Args& args) const { return run_program(args, home, env()); }
};

// launchd's name for a service in a user's login session: uid 501 gives
// "gui/501/net.zentrak.vornp0.kibo-mcp". Pass the uid the program runs under, which is the test's
// own for Mac::run and PersonMac::uid for PersonMac::uninstall; with another uid neither the
// prepared state nor the expected calls would match.
std::string target_of(uid_t uid) { return "gui/" + std::to_string(uid) + "/" + kLabel; }

// A terminal shows each "\n" the program writes as "\r\n". Dropping the "\r" lets screens be
// compared with expected text written with plain "\n".
std::string without_carriage_returns(std::string text) {
  std::erase(text, '\r');
  return text;
}

// Hands the whole tree to `uid` (so a person who is not root can use the temporary Mac).
void give_tree_to(const fs::path& root, uid_t uid) {
  ::lchown(root.c_str(), uid, uid);
  // The iterator does not yield the root itself, hence the separate call before the loop. lchown
  // changes a link rather than what it points to; a linked file inside the tree gets its new owner
  // when the walk reaches it.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    ::lchown(entry.path().c_str(), uid, uid);
  }
}

}  // namespace

TEST(Start, Cases) {
  const std::string t = target_of(::getuid());
  const std::string domain = "gui/" + std::to_string(::getuid());
  struct Case {
    const char* name;
    bool agent;
    std::string state;
    int status;
    std::string out;
    std::string err;
    std::vector<Args> launchctl;  // "@A@" stands for the LaunchAgent file
  };
  // Without a plist the command fails before asking launchd, so the first row expects no launchctl
  // call. In the last row the refusal is on stdout, not stderr, and " no such service\n" must
  // appear in the error with its surrounding space trimmed.
  const std::vector<Case> cases = {
      {"not installed",
       false,
       "{}",
       1,
       "",
       "error: Quillmar Tallox for Mac's background service isn't installed. Install Quillmar "
       "Tallox for Mac from " +
           std::string(runner::kMakerWebAddress) + ".\n",
       {}},
      {"not loaded: bootstrap, then kickstart",
       true,
       "{}",
       0,
       "Quillmar Tallox for Mac's background service is running.\n",
       "",
       {{"print", t}, {"bootstrap", domain, "@A@"}, {"kickstart", t}}},
      {"already loaded: only kickstart",
       true,
       R"({"services":{")" + t + R"(":{"pid":12}}})",
       0,
       "Quillmar Tallox for Mac's background service is running.\n",
       "",
       {{"print", t}, {"kickstart", t}}},
      {"bootstrap refused",
       true,
       R"({"bootstrap":{"status":5,"stderr":"Bootstrap failed: 5: Input/output error\n"}})",
       1,
       "",
       "error: launchd would not load the background service: Bootstrap failed: 5: Input/output "
       "error\n",
       {{"print", t}, {"bootstrap", domain, "@A@"}}},
      {"kickstart refused",
       true,
       R"({"services":{")" + t + R"(":{}},"kickstart":{"status":113,"stdout":" no such service\n"}})",
       1,
       "",
       "error: launchd would not start the background service: no such service\n",
       {{"print", t}, {"kickstart", t}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Mac for each row keeps recorded calls, state and an installed agent from leaking into
    // the next one.
    Mac mac;
    if (c.agent) mac.install_agent();
    mac.tools.set_state(c.state);
    const ProgramRun r = mac.run({"start"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    // The table is built before the Mac exists, so it cannot know the temporary plist path. The
    // placeholder is replaced in a copy, which then reads for example {"bootstrap", "gui/501",
    // "<root>/Library/LaunchAgents/<label>.plist"}.
    std::vector<Args> expected = c.launchctl;
    for (Args& args : expected) {
      for (std::string& a : args) {
        if (a == "@A@") a = mac.agent.string();
      }
    }
    // Comparing the whole list checks the order and also that no further launchctl call was made.
    EXPECT_EQ(mac.tools.calls_of("launchctl"), expected);
  }
}

TEST(Stop, Cases) {
  const std::string t = target_of(::getuid());
  struct Case {
    const char* name;
    std::string state;
    int status;
    std::string out;
    std::string err;
    std::vector<Args> launchctl;
  };
  // A service that is not loaded counts as success: status 0, and no bootout after print. When
  // bootout is refused, blank stdout is passed over and the stderr text is trimmed, so "  Boot-out
  // failed: 5: Input/output error\n" loses its leading spaces; with no output at all the message
  // simply ends after the colon and space.
  const std::vector<Case> cases = {
      {"not loaded", "{}", 0, "Quillmar Tallox for Mac's background service isn't running.\n", "",
       {{"print", t}}},
      {"loaded, bootout succeeds", R"({"services":{")" + t + R"(":{"pid":12}}})", 0,
       "Stopped Quillmar Tallox for Mac's background service. It starts again when you next log "
       "in, or now with `kibo-mcp start`.\n",
       "", {{"print", t}, {"bootout", t}}},
      {"bootout refused: its output trimmed",
       R"({"services":{")" + t +
           R"(":{}},"bootout":{"status":5,"stdout":"\n","stderr":"  Boot-out failed: 5: Input/output error\n"}})",
       1, "",
       "error: launchd would not stop the background service: Boot-out failed: 5: Input/output "
       "error\n",
       {{"print", t}, {"bootout", t}}},
      {"bootout refused without output", R"({"services":{")" + t + R"(":{}},"bootout":{"status":1}})",
       1, "", "error: launchd would not stop the background service: \n",
       {{"print", t}, {"bootout", t}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mac mac;
    mac.tools.set_state(c.state);
    const ProgramRun r = mac.run({"stop"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    // No placeholder is needed as in the start cases, because bootout names the service target and
    // not the plist file.
    EXPECT_EQ(mac.tools.calls_of("launchctl"), c.launchctl);
  }
}

TEST(Stop, LaunchctlThatCannotStart) {
  Mac mac;
  // There, but its interpreter is not: the start itself fails.
  write_file(mac.tools.tool("launchctl"), "#!/nonexistent/interpreter\n");
  const ProgramRun r = mac.run({"stop"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: could not run launchctl: No such file or directory (os error 2)\n");
}

// Without launchctl (Linux) there is no launch agent: each command says so in one sentence,
// with what to run here instead, and touches nothing, an installed agent and program included.
TEST(Lifecycle, WithoutLaunchdEachCommandSaysWhatToRunHere) {
  Mac mac;
  mac.install_program();
  mac.install_agent();
  fs::remove(mac.tools.tool("launchctl"));
  const std::string launchctl = mac.tools.tool("launchctl").string();
  const std::string no_agent = "error: The background service is the macOS launch agent, which "
                               "this system does not have (no " + launchctl + "); ";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"start", no_agent + "run the background runner in the foreground here with `kibo-mcp "
                           "watch --dir <folder>`.\n"},
      {"stop", no_agent + "a `kibo-mcp watch` started here runs in the foreground and stops with "
                          "Ctrl-C (or when its process is sent SIGTERM).\n"},
      {"uninstall",
       "error: `kibo-mcp uninstall` removes the Mac installation (its launch agent and its "
       "installer receipt), which this system does not have (no " + launchctl +
           "); remove what `cmake --install` put in place with `sudo xargs rm -f < "
           "build/install_manifest.txt` instead.\n"},
  };
  // One Mac serves all three commands because none of them may change anything, so the checks
  // after the loop cover them together. uninstall gets no terminal and no answer here: it must
  // fail before its question and, when the tests run as root, before its refusal of root.
  for (const auto& [command, err] : cases) {
    const ProgramRun r = mac.run({command});
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(r.out, "") << command;
    EXPECT_EQ(r.err, err) << command;
  }
  EXPECT_TRUE(mac.tools.calls().empty());
  EXPECT_TRUE(fs::exists(mac.program));
  EXPECT_TRUE(fs::exists(mac.agent));
}

// ------------------------------------------------------------------------------ uninstall

namespace {

// A temporary Mac owned by a person who is not root, with kibo-mcp registered in two apps.
struct PersonMac : Mac {
  // Tests run by an ordinary user keep that user's uid. Expected launchd targets must be built
  // from this field, not from getuid(), which is 0 when the tests run as root.
  uid_t uid = ::geteuid() == 0 ? kPersonUid : ::geteuid();

  // The JSON configuration holds a second server so that a test can see it survive, while the TOML
  // one holds nothing but the kibo-mcp table. The settings file is there to be left alone.
  PersonMac() {
    write_file(home / ".claude.json",
               "{\"mcpServers\":{\"kibo-mcp\":{\"command\":\"" + program.string() +
                   "\"},\"other\":{\"command\":\"o\"}}}");
    ::chmod((home / ".claude.json").c_str(), 0600);
    write_file(home / ".codex/config.toml",
               "[mcp_servers.kibo-mcp]\ncommand = \"" + program.string() + "\"\nargs = [\"serve\"]\n");
    write_file(home / "config/settings.json", "{\"values\":{}}");
  }

  // Runs `kibo-mcp uninstall` on a pseudo-terminal as the person, answering the question with
  // `answer`; the screen without carriage returns, and the exit status.
  std::pair<std::string, int> uninstall(const std::string& answer) {
    // Done here and not in the constructor, because tests add files, links and tool state in
    // between. When the tests run as root, those would otherwise stay root's and the person could
    // not change them.
    give_tree_to(root.path(), uid);
    std::vector<std::string> launcher;
    // As root, setpriv switches user and group and drops the supplementary groups before the
    // program starts. Otherwise the launcher stays empty and the program runs directly.
    if (::geteuid() == 0) {
      launcher = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                  "--regid=" + std::to_string(uid), "--clear-groups"};
    }
    PtySession pty(PtySession::program({"uninstall"}, home, env(), launcher));
    // If the question does not appear, nothing is typed and the run is still collected, so the
    // failure shows up in the caller's comparison of screen and status.
    if (pty.wait_for("Type yes to apply: ")) pty.type(answer);
    const int status = pty.finish();
    return {without_carriage_returns(pty.screen()), status};
  }
};

// Ends without a line break, since the terminal echoes the typed answer on the same line: the
// screen continues with "yes\n" or "y\n". Its last words are also what PersonMac::uninstall waits
// for, so the two must change together.
const char* kQuestion =
    "Remove Quillmar Tallox for Mac from this Mac (the program, its background service and its "
    "entries in your AI apps)? Type yes to apply: ";

// The expected last line of a successful uninstall, whether or not anything was installed.
std::string kept_line(const fs::path& home) {
  return "Kept your settings and link in " + (home / "config").string() +
         " and your keys in the Keychain. Delete that folder to forget them, and remove this Mac "
         "in Vorn on your iPhone or Android phone.\n";
}

}  // namespace

TEST(Uninstall, RootIsRefusedBeforeAnyQuestion) {
  Mac mac;
  mac.install_program();
  std::vector<std::string> launcher;
  // An ordinary user becomes uid 0 inside a new user namespace, so the program sees itself as root
  // without the tests needing real root rights. No answer is typed: the run has to end by itself,
  // before any question.
  if (::geteuid() != 0) launcher = {"/usr/bin/unshare", "--user", "--map-root-user"};
  PtySession pty(PtySession::program({"uninstall"}, mac.home, mac.env(), launcher));
  const int status = pty.finish();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(without_carriage_returns(pty.screen()),
            "error: Run `kibo-mcp uninstall` as yourself, not with sudo; it asks for your "
            "password when it needs it.\n");
  EXPECT_TRUE(mac.tools.calls().empty());
  EXPECT_TRUE(fs::exists(mac.program));
}

TEST(Uninstall, FullRunAnsweringYes) {
  PersonMac mac;
  mac.install_program();
  mac.install_agent();
  mac.install_controls();
  const std::string t = target_of(mac.uid);
  // The service has to be listed under the person's uid; with another one, print would find
  // nothing loaded and no bootout would follow.
  mac.tools.set_state(R"({"services":{")" + t + R"(":{"pid":77}}})");

  const auto [screen, status] = mac.uninstall("yes\n");
  EXPECT_EQ(status, 0) << screen;
  EXPECT_EQ(screen,
            std::string(kQuestion) + "yes\n" +
                "Claude Code: Vorn removed\n"
                "Codex: Vorn removed\n"
                "Stopped Quillmar Tallox for Mac's background service. It starts again when you "
                "next log in, or now with `kibo-mcp start`.\n"
                "Removing the installed files needs your Mac password.\n"
                "Removed " + mac.program.string() + " and " + mac.agent.string() + ".\n"
                "Removed Vorn Controls and its URL registration.\n"
                "Removed the installer receipt.\n" +
                kept_line(mac.home));

  const std::string rm = mac.tools.tool("rm").string();
  const std::string pkgutil = mac.tools.tool("pkgutil").string();
  std::vector<std::pair<std::string, Args>> calls;
  for (const ToolCall& call : mac.tools.calls()) {
    EXPECT_EQ(call.uid, static_cast<long>(mac.uid)) << call.tool;
    calls.emplace_back(call.tool, call.args);
  }
  // The order is part of the check: the service is stopped before its files go, the app is
  // unregistered while its bundle still exists and without sudo, and the receipt is forgotten
  // last, once the files it stands for are gone.
  const std::vector<std::pair<std::string, Args>> expected = {
      {"launchctl", {"print", t}},
      {"launchctl", {"bootout", t}},
      {"sudo", {rm, "-f", mac.program.string(), mac.agent.string()}},
      {"rm", {"-f", mac.program.string(), mac.agent.string()}},
      {"lsregister", {"-u", mac.controls.string()}},
      {"sudo", {rm, "-rf", "--", mac.controls.string()}},
      {"rm", {"-rf", "--", mac.controls.string()}},
      {"sudo", {pkgutil, "--forget", "net.zentrak.vornp0.kibo-mcp"}},
      {"pkgutil", {"--forget", "net.zentrak.vornp0.kibo-mcp"}},
  };
  EXPECT_EQ(calls, expected);

  EXPECT_FALSE(fs::exists(mac.program));
  EXPECT_FALSE(fs::exists(mac.agent));
  EXPECT_FALSE(fs::exists(mac.controls));
  // Key order is ignored, but the other server must still be there. The next check makes sure that
  // rewriting the file did not loosen its 0600 mode.
  EXPECT_TRUE(json::equal_unordered(read_back(mac.home / ".claude.json"),
                                    json_of(R"({"mcpServers":{"other":{"command":"o"}}})")));
  EXPECT_EQ(mode_of(mac.home / ".claude.json"), 0600u);
  // Taking out the file's single table, with its command and args, leaves one line break; the file
  // itself is kept.
  EXPECT_EQ(read_file(mac.home / ".codex/config.toml"), "\n");
  EXPECT_EQ(read_file(mac.home / "config/settings.json"), "{\"values\":{}}");
}

TEST(Uninstall, SudoRefusingStopsWithoutReport) {
  PersonMac mac;
  mac.install_program();
  mac.install_agent();
  mac.install_controls();
  const std::string t = target_of(mac.uid);
  mac.tools.set_state(R"({"sudo_refuses":true,"services":{")" + t + R"(":{}}})");

  // An answer in capitals with a trailing space is accepted as yes: the run gets as far as sudo.
  const auto [screen, status] = mac.uninstall("YES \n");
  EXPECT_EQ(status, 1);
  // "YES \n" is five characters, so adding 5 skips the question and the echoed answer. What
  // remains has no "Vorn removed" or "Stopped" lines, although those steps were carried out: the
  // report is not printed when removal fails.
  const std::string after = screen.substr(screen.find("YES \n") + 5);
  EXPECT_EQ(after, "Sorry, try again.\nsudo: 3 incorrect password attempts\nerror: Could not remove " +
                       mac.program.string() + " and " + mac.agent.string() +
                       "; nothing else was changed after that.\n");
  // What was done before stays done; nothing after it ran.
  EXPECT_TRUE(json::equal_unordered(read_back(mac.home / ".claude.json"),
                                    json_of(R"({"mcpServers":{"other":{"command":"o"}}})")));
  EXPECT_FALSE(mac.tools.state().find("services")->as_object().contains(t));
  EXPECT_TRUE(fs::exists(mac.program));
  EXPECT_TRUE(fs::exists(mac.controls));
  EXPECT_TRUE(mac.tools.calls_of("lsregister").empty());
  EXPECT_TRUE(mac.tools.calls_of("pkgutil").empty());
}

TEST(Uninstall, NothingInstalledAndNoReceipt) {
  PersonMac mac;
  // Makes `pkgutil --forget` fail, as when there is no receipt. uninstall must still end with
  // status 0 and just leave out the line about the receipt.
  mac.tools.set_state(R"({"pkgutil_status":1})");
  const auto [screen, status] = mac.uninstall("yes\n");
  EXPECT_EQ(status, 0) << screen;
  EXPECT_EQ(screen, std::string(kQuestion) + "yes\n" +
                        "Claude Code: Vorn removed\n"
                        "Codex: Vorn removed\n"
                        "Quillmar Tallox for Mac's background service isn't running.\n" +
                        kept_line(mac.home));
  // No password asked for files, no Controls step; only the receipt was tried.
  EXPECT_EQ(mac.tools.calls_of("sudo"),
            (std::vector<Args>{{mac.tools.tool("pkgutil").string(), "--forget",
                                "net.zentrak.vornp0.kibo-mcp"}}));
  EXPECT_TRUE(mac.tools.calls_of("lsregister").empty());
  EXPECT_TRUE(mac.tools.calls_of("rm").empty());
}

TEST(Uninstall, AnythingButYesRemovesNothing) {
  PersonMac mac;
  mac.install_program();
  const auto [screen, status] = mac.uninstall("y\n");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(screen, std::string(kQuestion) + "y\nerror: Nothing removed.\n");
  // Not even launchctl's print may run before the answer, so a refused question leaves no trace in
  // any of the tools.
  EXPECT_TRUE(mac.tools.calls().empty());
  EXPECT_TRUE(fs::exists(mac.program));
  EXPECT_NE(read_file(mac.home / ".claude.json").find("kibo-mcp"), std::string::npos);
}

// The owner keeps an AI app's configuration in their dotfiles and links it into place:
// register and uninstall rewrite the file the link names, and the link stays a link.
TEST(Uninstall, LinkedConfigurationsStayLinks) {
  PersonMac mac;
  mac.install_program();
  const fs::path dotfiles = mac.home / "dotfiles";
  fs::create_directories(mac.home / ".cursor");
  write_file(dotfiles / "cursor-mcp.json", R"({"mcpServers":{"other":{"command":"o"}}})");
  ::chmod((dotfiles / "cursor-mcp.json").c_str(), 0600);
  // A relative link resolves from its own folder, so this one leads from .cursor up to the home
  // and into dotfiles. The Codex link below is absolute, so both forms are covered.
  fs::create_symlink("../dotfiles/cursor-mcp.json", mac.home / ".cursor/mcp.json");
  fs::rename(mac.home / ".codex/config.toml", dotfiles / "codex.toml");
  fs::create_symlink(dotfiles / "codex.toml", mac.home / ".codex/config.toml");

  const ProgramRun registered = mac.run({"register", "cursor"});
  ASSERT_EQ(registered.status, 0) << registered.err;
  // Writing a new file and renaming it over this path would replace the link with a regular file
  // and leave the dotfile unchanged; the checks here catch both.
  EXPECT_TRUE(fs::is_symlink(mac.home / ".cursor/mcp.json"));
  EXPECT_TRUE(json::equal_unordered(
      read_back(dotfiles / "cursor-mcp.json"),
      json_of(R"({"mcpServers":{"kibo-mcp":{"args":["serve"],"command":")" +
              mac.program.string() + R"("},"other":{"command":"o"}}})")));
  EXPECT_EQ(mode_of(dotfiles / "cursor-mcp.json"), 0600u);

  // register ran as the user running the tests. uninstall first hands the tree over, so the person
  // can rewrite the dotfiles too.
  const auto [screen, status] = mac.uninstall("yes\n");
  EXPECT_EQ(status, 0) << screen;
  for (const char* link : {".cursor/mcp.json", ".codex/config.toml"}) {
    EXPECT_TRUE(fs::is_symlink(mac.home / link)) << link;
  }
  EXPECT_TRUE(json::equal_unordered(read_back(dotfiles / "cursor-mcp.json"),
                                    json_of(R"({"mcpServers":{"other":{"command":"o"}}})")));
  EXPECT_EQ(mode_of(dotfiles / "cursor-mcp.json"), 0600u);
  EXPECT_EQ(read_file(dotfiles / "codex.toml"), "\n");
}

}  // namespace lifecycle_test
