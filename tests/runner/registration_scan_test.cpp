// find_registrations over real files in a temporary home, with LaunchAgents read through a
// stand-in plutil (Python's plistlib) from the tool table while PATH is empty; and the
// installed service label through a stand-in launchctl.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mac_fakes.h"
#include "runner/cli/config.h"
#include "runner/install/registration.h"
#include "runner/install/service.h"
#include "tests/support/files.h"
#include "tests/support/test_context.h"

namespace fs = std::filesystem;

namespace kibo::runner {
namespace {

using kibo::runner::Registration;

// Checks how registrations of the program are found in the AI apps' configuration files and in
// LaunchAgents, and which service label an installation reports. Each scan case writes files into
// a fresh ScanHome, runs the scan over the built-in clients and compares the records, as text,
// with the expected ones. ScanHome sends tool calls to FakeMacTools, which also records them, so a
// test can tell which tools ran. kInstalled is the path that counts as here; records for other
// commands are kept but marked elsewhere.
constexpr const char* kInstalled = "/usr/local/bin/kibo-mcp";
// Differs from kInstalled in its folder but ends in the same program name, so the cases expect it
// to be reported under whatever entry name it has, with points_here false.
constexpr const char* kOldRunner = "/Applications/VornRunner.app/Contents/MacOS/kibo-mcp";

// A context whose tools are the stand-ins and whose child processes see an empty PATH, so
// that nothing can be found through it.
struct ScanHome {
  test::TestContext context{"kibo-scan"};
  // Must stay declared after context: members are built in declaration order, and this one takes
  // its folder from context.root().
  runner::testing::FakeMacTools tools{context.root() / "tools"};

  ScanHome() {
    context.set_tool_dir(tools.dir());
    context.set_processes(std::make_shared<process::SystemProcessRunner>(
        std::vector<std::string>{"PATH=", "LANG=C.UTF-8"}));
    fs::create_directories(home());
  }
  fs::path home() const { return context.home(); }
  std::string h(const std::string& rest) const { return (home() / rest).string(); }

  // A property list made by Python's plistlib from a JSON object, XML or binary.
  void write_plist(const std::string& name, const std::string& json_text, bool binary) {
    const fs::path path = home() / "Library/LaunchAgents" / name;
    // Python's open creates the file but not its folders, so the LaunchAgents folder has to exist
    // first.
    fs::create_directories(path.parent_path());
    process::Command c;
    c.program = "/usr/bin/python3";
    // With -c, sys.argv[0] is "-c" itself, so the path is argv[1], the JSON text argv[2] and the
    // format argv[3].
    c.args = {"-c",
              "import json, plistlib, sys\n"
              "fmt = plistlib.FMT_BINARY if sys.argv[3] == 'binary' else plistlib.FMT_XML\n"
              "plistlib.dump(json.loads(sys.argv[2]), open(sys.argv[1], 'wb'), fmt=fmt)",
              path.string(), json_text, binary ? "binary" : "xml"};
    auto finished = test::process_runner().run(c);
    // ASSERT_TRUE returns from write_plist only. The test is marked failed, but the calling
    // arrange function carries on with its next step.
    ASSERT_TRUE(finished && finished->status.success());
  }

  std::vector<Registration> scan() {
    return runner::find_registrations(context, home(), core::builtin_clients(), kInstalled);
  }
};

// Writes one line for each record with all five fields, so a failed comparison prints readable
// text and the order of the records counts too. A bare command in Cursor's file ends as "| bare |
// kibo-mcp | elsewhere".
std::string describe_found(const std::vector<Registration>& found) {
  std::string out;
  for (const Registration& r : found) {
    out += r.where + " | " + r.file + " | " + r.name + " | " + r.command + " | " +
           (r.points_here ? "here" : "elsewhere") + "\n";
  }
  return out;
}

TEST(FindRegistrations, EdgeCases) {
  struct Case {
    const char* name;
    // Both steps are functions of the ScanHome because the paths in the files and in the expected
    // records depend on its temporary folder, which exists only once the case runs.
    std::function<void(ScanHome&)> arrange;
    std::function<std::vector<Registration>(const ScanHome&)> expected;
  };
  const std::vector<Case> cases = {
      {"an entry repeated under servers in the same file gives one record",
       [](ScanHome& s) {
         test::write_file(s.home() / ".cursor/mcp.json",
                    R"({"mcpServers":{"kibo-mcp":{"command":"/usr/local/bin/kibo-mcp"}},)"
                    R"("servers":{"kibo-mcp":{"command":"/usr/local/bin/kibo-mcp"}}})");
       },
       [](const ScanHome& s) {
         return std::vector<Registration>{
             {"Cursor", s.h(".cursor/mcp.json"), "kibo-mcp", kInstalled, true}};
       }},
      {"an old runner's program under another name, kibo-mcp running node, bare and slashed "
       "commands",
       [](ScanHome& s) {
         // Seven entries give four records. "runner" is found by its program's file name,
         // "kibo-mcp" by its entry name though it runs node, "bare" and "slashed" by their
         // commands. "other" matches in neither way, "nocmd" has no command and "numbered" has one
         // that is not text, so these three are passed over.
         test::write_file(s.home() / ".cursor/mcp.json",
                    std::string(R"({"mcpServers":{"runner":{"command":")") + kOldRunner +
                        R"("},"kibo-mcp":{"command":"node","args":["x.js"]},)"
                        R"("other":{"command":"/bin/other"},"bare":{"command":"kibo-mcp"},)"
                        R"("slashed":{"command":"/usr//local/bin/kibo-mcp/"},"nocmd":{"args":[]},)"
                        R"("numbered":{"command":5}}})");
       },
       [](const ScanHome& s) {
         const std::string f = s.h(".cursor/mcp.json");
         // Sorted by entry name, not by place in the file. "slashed" counts as here because its
         // path equals kInstalled once the doubled and final slashes are ignored, yet the record
         // keeps the command as written.
         return std::vector<Registration>{{"Cursor", f, "bare", "kibo-mcp", false},
                                          {"Cursor", f, "kibo-mcp", "node", false},
                                          {"Cursor", f, "runner", kOldRunner, false},
                                          {"Cursor", f, "slashed", "/usr//local/bin/kibo-mcp/",
                                           true}};
       }},
      {"Codex tables and array entries; a file mixing both is not TOML",
       [](ScanHome& s) {
         test::write_file(s.home() / ".codex/config.toml",
                    "[mcp_servers.kibo-mcp]\ncommand = \"/usr/local/bin/kibo-mcp\"\n"
                    "[mcp_servers.x]\ncommand = \"/bin/x\"\n");
         test::write_file(s.home() / ".windsurf/mcp.json", "{");  // retired and broken: passed over
       },
       [](const ScanHome& s) {
         return std::vector<Registration>{
             {"Codex", s.h(".codex/config.toml"), "kibo-mcp", kInstalled, true}};
       }},
      {"Codex array entries need a name and a command",
       [](ScanHome& s) {
         // The first entry is found by its program. The second has the installed command but no
         // name, so it gives no record.
         test::write_file(s.home() / ".codex/config.toml",
                    std::string("[[mcp_servers]]\nname = \"runner\"\ncommand = \"") + kOldRunner +
                        "\"\n[[mcp_servers]]\ncommand = \"/usr/local/bin/kibo-mcp\"\n");
       },
       [](const ScanHome& s) {
         return std::vector<Registration>{
             {"Codex", s.h(".codex/config.toml"), "runner", kOldRunner, false}};
       }},
      {"mixed Codex forms give nothing",
       [](ScanHome& s) {
         // In TOML one key cannot be both a table and an array of tables, so the file fails to
         // parse as a whole and even its valid first table gives no record.
         test::write_file(s.home() / ".codex/config.toml",
                    "[mcp_servers.kibo-mcp]\ncommand = \"/usr/local/bin/kibo-mcp\"\n"
                    "[[mcp_servers]]\nname = \"kibo-mcp\"\ncommand = \"/x/kibo-mcp\"\n");
       },
       [](const ScanHome&) { return std::vector<Registration>{}; }},
      {"projects of claude.json: their own map, and .mcp.json when it exists",
       [](ScanHome& s) {
         // One project has only a server map inside .claude.json, the other only a .mcp.json in
         // its own folder, so each source is seen by itself.
         const std::string with = s.h("with");
         const std::string without = s.h("without");
         test::write_file(s.home() / ".claude.json",
                    R"({"projects":{")" + without +
                        R"(":{"mcpServers":{"kibo-mcp":{"command":"/dev/kibo-mcp"}}},")" + with +
                        R"(":{}}, "mcpServers": {"kibo-mcp": {"command": "/usr/local/bin/kibo-mcp"}}})");
         test::write_file(s.home() / "with/.mcp.json",
                    R"({"mcpServers":{"dev":{"command":"/src/target/debug/kibo-mcp"}}})");
       },
       [](const ScanHome& s) {
         // The file decides the order first: ".claude.json" sorts before "with/.mcp.json". The
         // project's folder shows in the label, while the file field still names .claude.json,
         // where the entry is held.
         return std::vector<Registration>{
             {"Claude Code", s.h(".claude.json"), "kibo-mcp", kInstalled, true},
             {"Claude Code, project " + s.h("without"), s.h(".claude.json"), "kibo-mcp",
              "/dev/kibo-mcp", false},
             {"project file " + s.h("with/.mcp.json"), s.h("with/.mcp.json"), "dev",
              "/src/target/debug/kibo-mcp", false}};
       }},
      {"a retired file names itself",
       [](ScanHome& s) {
         test::write_file(s.home() / ".vscode/mcp.json",
                    std::string(R"({"servers":{"kibo-mcp":{"command":")") + kOldRunner + "\"}}}");
       },
       [](const ScanHome& s) {
         return std::vector<Registration>{{"~/.vscode/mcp.json (no app reads this file)",
                                           s.h(".vscode/mcp.json"), "kibo-mcp", kOldRunner,
                                           false}};
       }},
      {"LaunchAgents, XML and binary, by Program or first argument",
       [](ScanHome& s) {
         // The argument list is empty, so the command has to come from Program.
         s.write_plist("net.zentrak.vornp0.kibo-mcp.plist",
                       R"({"Label":"net.zentrak.vornp0.kibo-mcp","ProgramArguments":[],)"
                       R"("Program":"/usr/local/bin/kibo-mcp"})",
                       false);
         // The command is the first argument alone; "watch" is no part of the record.
         s.write_plist("net.zentrak.vornp0.runner.watch.plist",
                       std::string(R"({"Label":"net.zentrak.vornp0.runner.watch","ProgramArguments":[")") +
                           kOldRunner + R"(","watch"]})",
                       true);
         // The program name has to match whole: /bin/kibo is not kibo-mcp, so this agent is left
         // out.
         s.write_plist("other.plist", R"({"Label":"other","ProgramArguments":["/bin/kibo"]})",
                       false);
         // An agent without a Label is still reported, with an empty name.
         s.write_plist("nolabel.plist", R"({"Program":"/opt/kibo-mcp"})", false);
         // The Program would match, but the file name does not end in .plist, so it is passed
         // over.
         s.write_plist("kept.plist.bak", R"({"Label":"bak","Program":"/opt/kibo-mcp"})", false);
         // An unreadable file must not stop the scan: the agents beside it are still expected.
         test::write_file(s.home() / "Library/LaunchAgents/broken.plist", "not a property list");
       },
       [](const ScanHome& s) {
         const std::string d = s.h("Library/LaunchAgents/");
         return std::vector<Registration>{
             {"background service", d + "net.zentrak.vornp0.kibo-mcp.plist",
              "net.zentrak.vornp0.kibo-mcp", kInstalled, true},
             {"background service", d + "net.zentrak.vornp0.runner.watch.plist",
              "net.zentrak.vornp0.runner.watch", kOldRunner, false},
             {"background service", d + "nolabel.plist", "", "/opt/kibo-mcp", false}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanHome s;
    c.arrange(s);
    const auto found = s.scan();
    EXPECT_EQ(describe_found(found), describe_found(c.expected(s)));
  }
}

TEST(FindRegistrations, SortedByFileThenName) {
  ScanHome s;
  // "z" stands before "a" in the file, and .claude.json is written after this one, so neither
  // order below can come from the order of writing.
  test::write_file(s.home() / ".cursor/mcp.json",
             R"({"mcpServers":{"z":{"command":"/a/kibo-mcp"},"a":{"command":"/b/kibo-mcp"}}})");
  // The command "x" has nothing to do with the program; this record is found by its entry name.
  test::write_file(s.home() / ".claude.json", R"({"mcpServers":{"kibo-mcp":{"command":"x"}}})");
  const auto found = s.scan();
  ASSERT_EQ(found.size(), 3u) << describe_found(found);
  EXPECT_EQ(found[0].file, s.h(".claude.json"));
  EXPECT_EQ(found[1].name, "a");
  EXPECT_EQ(found[2].name, "z");
  // The scan only reads.
  for (const auto& call : s.tools.calls()) EXPECT_EQ(call.tool, "plutil");
}

// Which label an installation uses, asked of the stand-in launchctl from the tool table.
TEST(InstalledServiceLabel, Cases) {
  const std::string uid = std::to_string(::getuid());
  const std::string service = "gui/" + uid + "/net.zentrak.vornp0.kibo-mcp";
  const std::string legacy = "gui/" + uid + "/net.zentrak.vornp0.runner.watch";
  struct Case {
    const char* name;
    std::string state;
    bool user_file;
    std::optional<std::string> expected;
  };
  // With both services loaded the kibo-mcp label wins, although the state lists the legacy one
  // first.
  const std::vector<Case> cases = {
      {"only the per-user file", "{}", true, "net.zentrak.vornp0.kibo-mcp"},
      {"only the legacy service loaded", R"({"services":{")" + legacy + R"(":{}}})", false,
       "net.zentrak.vornp0.runner.watch"},
      {"both loaded", R"({"services":{")" + legacy + R"(":{},")" + service + R"(":{}}})", false,
       "net.zentrak.vornp0.kibo-mcp"},
      {"nothing", "{}", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanHome s;
    s.tools.set_state(c.state);
    // The content holds no Label, so the expected label comes from the file being there and not
    // from what it says.
    if (c.user_file) test::write_file(runner::user_launch_agent_file(s.home()), "<plist/>");
    EXPECT_EQ(runner::installed_service_label(s.context), c.expected);
    EXPECT_FALSE(s.tools.calls_of("launchctl").empty());
  }
}

}  // namespace
}  // namespace kibo::runner
