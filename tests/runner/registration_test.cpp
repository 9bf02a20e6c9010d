// Registering kibo-mcp in the AI apps' files and removing it again, over real files in a
// temporary home; every result is read back with Python's tomllib or Node's JSON.parse.
#include "runner/install/registration.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "mac_fakes.h"
#include "runner/install/maker.h"
#include "tests/support/files.h"
#include "tests/support/test_context.h"

namespace fs = std::filesystem;

namespace kibo::runner {
namespace {

using kibo::runner::testing::json_of;
using kibo::runner::testing::read_back;
using kibo::test::mode_of;

// Checks registering kibo-mcp in the AI apps' configuration files and removing it, down to exact
// bytes, backup copies, file modes and messages. Each case writes files into a fresh
// RegistrationHome, calls register_clients through register_apps, or the unregister functions
// directly, and compares what is on disk and what was printed with what it expects. The clock
// stands still unless a test moves it, so the name of a backup is known beforehand. Bytes and
// parsed value are checked apart, since text can look right and still mean something else to a
// parser.
constexpr int64_t kRegistrationNow = 1700000000;
// Appended to the whole file name: config.toml is copied to
// config.toml.kibo-mcp-backup.1700000000. A test that moves the clock has to build the suffix for
// its own second.
const std::string kBackupSuffix = ".kibo-mcp-backup." + std::to_string(kRegistrationNow);

// A temporary home with an installed program (moved by KIBO_MCP_INSTALLED_PROGRAM) and a
// clock standing at kRegistrationNow.
struct RegistrationHome {
  test::TestContext context{"kibo-register"};
  fs::path program;

  RegistrationHome() {
    program = context.root() / "usr/local/bin/kibo-mcp";
    // An empty file will do, as registration needs the program to be there; without it register
    // stops with an error, as NotInstalledNamesTheMakersAddress shows.
    test::write_file(program, "");
    context.set_env("KIBO_MCP_INSTALLED_PROGRAM", program.string());
    context.use_manual_clock(time::Timestamp::from_unix_seconds(kRegistrationNow));
    fs::create_directories(home());
  }
  fs::path home() const { return context.home(); }

  // "@H@" stands for the home folder, "@P@" for the installed program.
  std::string fill(std::string text) const {
    // Expected texts are written before the temporary folder is known, so they carry marks that
    // are replaced here at comparison time.
    for (auto [mark, value] : {std::pair<std::string, std::string>{"@H@", home().string()},
                               {"@P@", program.string()}}) {
      // The search goes on from the place just filled, so repeated marks are all replaced. It ends
      // because a value does not hold its own mark: "@H@/a" with home /t/h becomes "/t/h/a", and
      // no further mark is found.
      for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
        text.replace(at, mark.size(), value);
      }
    }
    return text;
  }

  struct Run {
    Status status;
    std::string out;
    std::string err;
  };
  // Without a name, register works on the apps it detects; with one, it takes that app even when
  // nothing of it is on the disk yet.
  Run register_apps(const std::optional<std::string>& name) {
    Run run;
    runner::RegistrationOutput output;
    // The pieces are appended, so a text printed in several calls is compared as one. The lambdas
    // hold run by reference, which works because run outlives the call below.
    output.out = [&](std::string_view t) { run.out += t; };
    output.err = [&](std::string_view t) { run.err += t; };
    run.status = runner::register_clients(context, name, output);
    return run;
  }
};

// The backup copies beside the file.
std::vector<fs::path> backups_of(const fs::path& file) {
  std::vector<fs::path> found;
  // directory_iterator throws on a missing folder, and some cases never create one; no folder
  // means no backups.
  if (!fs::exists(file.parent_path())) return found;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    // The second is left out of the prefix, so a copy made under an unexpected time is found as
    // well.
    if (entry.path().filename().string().starts_with(file.filename().string() + ".kibo-mcp-backup.")) {
      found.push_back(entry.path());
    }
  }
  return found;
}

// Tells a file left alone from one replaced by a new file with the same bytes: the new file has
// another inode. A file that cannot be read by stat gives 0, so a missing file compares equal
// before and after.
ino_t inode_number(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

const char* kCodexBlock = "[mcp_servers.kibo-mcp]\ncommand = \"@P@\"\nargs = [\"serve\"]\n";

// Gives a std::string, because the cases join the block to literals with + and two character
// pointers cannot be added.
std::string codex_block() { return kCodexBlock; }

// What one file holds before and after a case.
struct FileCase {
  std::string path;                   // under the home folder
  std::optional<std::string> before;  // none: missing
  std::optional<std::string> after;   // exact bytes afterwards ("@H@"/"@P@" filled); none: as before
  // None skips this check. The case with integers beyond 64 bits needs that, since JSON.parse
  // reads numbers as doubles and would lose their digits; there the exact bytes are the proof.
  std::optional<std::string> value;   // what an independent parser reads afterwards (JSON text)
  bool backup = false;                // a copy with the old bytes is made beside it
};

// One call of register with everything it may touch: the files, the returned status and both
// output streams.
struct RegisterCase {
  const char* name;
  std::vector<FileCase> files;
  // None lets register detect the apps; otherwise the name the user typed, matched against an
  // app's id or its shown name.
  std::optional<std::string> target;
  std::vector<std::string> folders = {};  // made under the home folder (apps found by them)
  // Text of settings.json in the configuration folder; none leaves that file unwritten.
  std::optional<std::string> settings = {};
  std::optional<std::string> error = {};  // the call's error; none: success
  std::string out = "";
  // A text ending in a line feed is compared whole. Any other text is only the beginning, for
  // messages that go on with a parser's own reason.
  std::string err = "";
};

TEST(Register, CasesOverRealFiles) {
  // Expected even when the one named app was refused. It is absent when the call stops before it
  // tries an app, as with an unknown name or no app found.
  const std::string restart = "Restart those apps (or start a new chat) to pick up Vorn.\n";
  // Closes the parenthesis that holds the parser's reason, so it can be checked without knowing
  // that reason.
  const std::string codex_refusal_end = "). Fix or move the file, then re-run register.\n";
  // JSON comes back with sorted keys, two-space indents and no final line feed: projects,
  // numStartups, mcpServers turn into mcpServers, numStartups, projects. Codex files are edited as
  // text instead, so comments and foreign tables keep their form. A backup is expected where an
  // existing app file is rewritten, even one holding only white space, but not for a file that was
  // missing or refused, nor for a retired file losing its entry.
  const std::vector<RegisterCase> cases = {
      {"claude.json keeps projects and another server, sorted, with a backup",
       {{".claude.json",
         R"({"projects":{"/p":{"mcpServers":{"x":{"command":"x"}}}},"numStartups":3,)"
         R"("mcpServers":{"other":{"command":"/bin/other","args":[]}}})",
         "{\n  \"mcpServers\": {\n    \"kibo-mcp\": {\n      \"args\": [\n        \"serve\"\n"
         "      ],\n      \"command\": \"@P@\"\n    },\n    \"other\": {\n      \"args\": [],\n"
         "      \"command\": \"/bin/other\"\n    }\n  },\n  \"numStartups\": 3,\n"
         "  \"projects\": {\n    \"/p\": {\n      \"mcpServers\": {\n        \"x\": {\n"
         "          \"command\": \"x\"\n        }\n      }\n    }\n  }\n}",
         R"({"projects":{"/p":{"mcpServers":{"x":{"command":"x"}}}},"numStartups":3,
             "mcpServers":{"other":{"command":"/bin/other","args":[]},
                           "kibo-mcp":{"command":"@P@","args":["serve"]}}})",
         true},
        // A retired file loses the entry silently.
        {".vscode/mcp.json", R"({"servers":{"kibo-mcp":{"command":"/x"},"y":{"command":"y"}}})",
         "{\n  \"servers\": {\n    \"y\": {\n      \"command\": \"y\"\n    }\n  }\n}",
         R"({"servers":{"y":{"command":"y"}}})", false}},
       "claude-code",
       {},
       {},
       {},
       "Claude Code: Vorn registered (@H@/.claude.json)\n" + restart},
      {"a Codex table is replaced in place, its extra line gone",
       {{".codex/config.toml",
         "model = \"o3\"\n\n[mcp_servers.kibo-mcp]\ncommand = "
         "\"/Applications/VornRunner.app/Contents/MacOS/kibo-mcp\"\nenv = { A = \"1\" }\n\n"
         "[mcp_servers.other]\ncommand = \"/bin/other\"\n",
         "model = \"o3\"\n\n" + codex_block() + "[mcp_servers.other]\ncommand = \"/bin/other\"\n",
         R"({"model":"o3","mcp_servers":{"kibo-mcp":{"command":"@P@","args":["serve"]},
             "other":{"command":"/bin/other"}}})",
         true}},
       "codex",
       {},
       {},
       {},
       "Codex: Vorn registered (@H@/.codex/config.toml)\n" + restart},
      {"an array entry naming kibo-mcp is dropped, the block goes to the end",
       {{".codex/config.toml",
         "# mine\n[[mcp_servers]]\nname = \"kibo-mcp\"\ncommand = \"/old/kibo-mcp\"\n\n[profile]\nx = 1\n",
         "# mine\n[profile]\nx = 1\n\n" + codex_block(),
         R"({"profile":{"x":1},"mcp_servers":{"kibo-mcp":{"command":"@P@","args":["serve"]}}})",
         true}},
       "codex",
       {},
       {},
       {},
       "Codex: Vorn registered (@H@/.codex/config.toml)\n" + restart},
      {"array entries of another server stay: the block would join the last of them, refused",
       {{".codex/config.toml",
         "[[mcp_servers]]\nname = \"kibo-mcp\"\ncommand = \"/old/kibo-mcp\"\n\n[[mcp_servers]]\n"
         "name = \"other\"\ncommand = \"/bin/other\"\n",
         std::nullopt, std::nullopt, false}},
       "codex",
       {},
       {},
       "some apps could not be registered (see above)",
       restart,
       "Codex: not registered: refusing to modify @H@/.codex/config.toml: the edited config would "
       "not give kibo-mcp its own [mcp_servers.kibo-mcp] table ("},
      {"a Codex file without a final line feed gets one first",
       {{".codex/config.toml", "[other]\nx = 1", "[other]\nx = 1\n\n" + codex_block(),
         R"({"other":{"x":1},"mcp_servers":{"kibo-mcp":{"command":"@P@","args":["serve"]}}})",
         true}},
       "codex",
       {},
       {},
       {},
       "Codex: Vorn registered (@H@/.codex/config.toml)\n" + restart},
      {"a missing Codex file holds only the block",
       {{".codex/config.toml", std::nullopt, codex_block(),
         R"({"mcp_servers":{"kibo-mcp":{"command":"@P@","args":["serve"]}}})", false}},
       std::nullopt,
       {".codex"},
       {},
       {},
       "Codex: Vorn registered (@H@/.codex/config.toml)\n" + restart},
      {"VS Code's entry has type stdio",
       {{"Library/Application Support/Code/User/mcp.json", std::nullopt,
         "{\n  \"servers\": {\n    \"kibo-mcp\": {\n      \"args\": [\n        \"serve\"\n      ],\n"
         "      \"command\": \"@P@\",\n      \"type\": \"stdio\"\n    }\n  }\n}",
         R"({"servers":{"kibo-mcp":{"command":"@P@","args":["serve"],"type":"stdio"}}})", false}},
       "vscode",
       {},
       {},
       {},
       "VS Code: Vorn registered (@H@/Library/Application Support/Code/User/mcp.json)\n" + restart},
      {"Claude Desktop found by its name in any case, no type",
       {{"Library/Application Support/Claude/claude_desktop_config.json", "  \n",
         "{\n  \"mcpServers\": {\n    \"kibo-mcp\": {\n      \"args\": [\n        \"serve\"\n"
         "      ],\n      \"command\": \"@P@\"\n    }\n  }\n}",
         R"({"mcpServers":{"kibo-mcp":{"command":"@P@","args":["serve"]}}})", true}},
       "claude DESKTOP",
       {},
       {},
       {},
       "Claude Desktop: Vorn registered (@H@/Library/Application "
       "Support/Claude/claude_desktop_config.json)\n" +
           restart},
      {"a named app is registered though it is not detected",
       {{".cursor/mcp.json", std::nullopt, std::nullopt,
         R"({"mcpServers":{"kibo-mcp":{"command":"@P@","args":["serve"]}}})", false}},
       "cursor",
       {},
       {},
       {},
       "Cursor: Vorn registered (@H@/.cursor/mcp.json)\n" + restart},
      // Mended: an owner's integer beyond 64 bits was rewritten as 1.2345678901234568e29.
      {"an owner's integer beyond 64 bits is kept as written",
       {{".cursor/mcp.json", R"({"mcpServers":{},"seq":123456789012345678901234567890,"neg":-99999999999999999999})",
         "{\n  \"mcpServers\": {\n    \"kibo-mcp\": {\n      \"args\": [\n        \"serve\"\n"
         "      ],\n      \"command\": \"@P@\"\n    }\n  },\n  \"neg\": -99999999999999999999,\n"
         "  \"seq\": 123456789012345678901234567890\n}",
         std::nullopt, true}},
       "cursor",
       {},
       {},
       {},
       "Cursor: Vorn registered (@H@/.cursor/mcp.json)\n" + restart},
      {"a hidden app is unknown",
       {{".cursor/mcp.json", std::nullopt, std::nullopt, std::nullopt, false}},
       "Cursor",
       {".cursor"},
       R"({"values":{"client.cursor":null}})",
       "unknown app `cursor`. Known: claude-code, claude-desktop, vscode, windsurf, antigravity, "
       "codex. Add another with the settings tool (client.<id>)."},
      {"an unparsable file is left alone and the other apps are still done",
       {{".claude.json", "{not json", std::nullopt, std::nullopt, false},
        {".codex/config.toml", std::nullopt, codex_block(), std::nullopt, false}},
       std::nullopt,
       {".codex"},
       {},
       "some apps could not be registered (see above)",
       "Codex: Vorn registered (@H@/.codex/config.toml)\n" + restart,
       "Claude Code: not registered: refusing to modify @H@/.claude.json: existing config does not "
       "parse as JSON (key must be a string at line 1 column 2). Fix or move the file, then "
       "re-run register.\n"},
      {"an unparsable Codex file is left alone",
       {{".codex/config.toml", "[a\nx = 1\n", std::nullopt, std::nullopt, false}},
       "codex",
       {},
       {},
       "some apps could not be registered (see above)",
       restart,
       "Codex: not registered: refusing to modify @H@/.codex/config.toml: existing config does not "
       "parse as TOML ("},
      {"a root that is not an object",
       {{".claude.json", "[1]", std::nullopt, std::nullopt, false}},
       "claude-code",
       {},
       {},
       "some apps could not be registered (see above)",
       restart,
       "Claude Code: not registered: config root is not an object\n"},
      {"a section that is not an object",
       {{".cursor/mcp.json", R"({"mcpServers":[]})", std::nullopt, std::nullopt, false}},
       "cursor",
       {},
       {},
       "some apps could not be registered (see above)",
       restart,
       "Cursor: not registered: servers section is not an object\n"},
      {"no app found",
       {},
       std::nullopt,
       {},
       {},
       "No AI apps found on this Mac. Install one (Claude Code, Claude Desktop, Cursor, VS Code, "
       "...) and run `kibo-mcp register` again, or name one: `kibo-mcp register cursor`."},
  };

  for (const RegisterCase& c : cases) {
    SCOPED_TRACE(c.name);
    RegistrationHome h;
    // Folders, settings and files must all be in place before the call, because detection looks at
    // what is on the disk. The hidden app's case relies on it: its .cursor folder exists, and
    // still the null in settings.json makes the name unknown.
    for (const std::string& folder : c.folders) fs::create_directories(h.home() / folder);
    if (c.settings) test::write_file(h.context.config_dir() / "settings.json", *c.settings);
    for (const FileCase& f : c.files) {
      if (f.before) test::write_file(h.home() / f.path, *f.before);
    }

    const RegistrationHome::Run run = h.register_apps(c.target);

    if (c.error) {
      EXPECT_FALSE(run.status.ok());
      // EXPECT_FALSE does not leave the test, so this guard keeps error() from being read on a
      // successful status.
      if (!run.status.ok()) {
        // Compared without fill, as none of these errors carries a path.
        EXPECT_EQ(run.status.error(), *c.error);
      }
    } else {
      EXPECT_TRUE(run.status.ok()) << run.status.error();
    }
    EXPECT_EQ(run.out, h.fill(c.out));
    if (c.err.ends_with('\n')) {
      EXPECT_EQ(run.err, h.fill(c.err));
    } else {
      // The parser's reason varies; the text around it does not.
      EXPECT_TRUE(run.err.starts_with(h.fill(c.err))) << run.err;
      if (!c.err.empty()) {
        EXPECT_TRUE(run.err.ends_with(codex_refusal_end)) << run.err;
      }
    }

    for (const FileCase& f : c.files) {
      SCOPED_TRACE(f.path);
      const fs::path file = h.home() / f.path;
      // Four outcomes: new bytes given in after, old bytes kept when only before is set, no file
      // at all when nothing is set, and any layout when value stands alone. Cursor's missing file
      // is of the last kind: its parsed content matters, not its spacing.
      if (f.after) {
        EXPECT_EQ(test::read_file(file), h.fill(*f.after));
      } else if (f.before) {
        EXPECT_EQ(test::read_file(file), *f.before) << "changed";
      } else if (!f.value) {
        EXPECT_FALSE(fs::exists(file));
      }
      if (f.value) {
        // Order of keys is ignored here; where it matters, the exact bytes above have checked it.
        EXPECT_TRUE(json::equal_unordered(read_back(file), json_of(h.fill(*f.value))))
            << test::read_file(file);
      }
      const auto copies = backups_of(file);
      if (f.backup) {
        // Exactly one copy, as the next lines read copies[0]. A case that asks for a backup must
        // also set before, because the copy is compared with those old bytes.
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(copies[0].filename().string(), file.filename().string() + kBackupSuffix);
        EXPECT_EQ(test::read_file(copies[0]), *f.before);
      } else {
        EXPECT_TRUE(copies.empty());
      }
    }
  }
}

TEST(Register, NotInstalledNamesTheMakersAddress) {
  RegistrationHome h;
  // The environment variable still names this path, so the error can quote the place where the
  // program was looked for.
  fs::remove(h.program);
  // Makes Cursor detectable, so the failure cannot come from finding no apps.
  fs::create_directories(h.home() / ".cursor");
  const RegistrationHome::Run run = h.register_apps(std::nullopt);
  ASSERT_FALSE(run.status.ok());
  EXPECT_EQ(run.status.error(),
            "Quillmar Tallox for Mac isn't installed at " + h.program.string() +
                ", so there is nothing to point your AI apps at. Install Quillmar Tallox for Mac "
                "from " + std::string(runner::kMakerWebAddress) +
                "; the installer registers your apps.");
  EXPECT_EQ(run.out, "");
  // The missing program has to be noticed before any app's file is written.
  EXPECT_FALSE(fs::exists(h.home() / ".cursor/mcp.json"));
}

TEST(Register, CodexTwiceWritesOnce) {
  RegistrationHome h;
  const fs::path file = h.home() / ".codex/config.toml";
  test::write_file(file, "model = \"o3\"\n");
  ASSERT_TRUE(h.register_apps("codex").status.ok());
  const std::string first = test::read_file(file);
  const ino_t inode = inode_number(file);
  ASSERT_EQ(backups_of(file).size(), 1u);
  // Takes away the first run's copy, so a copy found at the end can only come from the second run.
  fs::remove(backups_of(file)[0]);

  // In a later second, a wrongly made copy would get a name of its own.
  h.context.use_manual_clock(time::Timestamp::from_unix_seconds(kRegistrationNow + 5));
  ASSERT_TRUE(h.register_apps("codex").status.ok());
  EXPECT_EQ(test::read_file(file), first);
  // Equal bytes alone would also fit a rewrite with the same content; the inode shows that the
  // file was not replaced.
  EXPECT_EQ(inode_number(file), inode) << "rewritten";
  EXPECT_TRUE(backups_of(file).empty()) << "copied";
}

// Unlike Codex files, JSON files are written again even when the entry is already right, so the
// second run makes a copy although the bytes stay the same.
TEST(Register, JsonIsRewrittenAndBackedUpEveryRun) {
  RegistrationHome h;
  const fs::path file = h.home() / ".cursor/mcp.json";
  ASSERT_TRUE(h.register_apps("cursor").status.ok());
  const std::string first = test::read_file(file);
  EXPECT_TRUE(backups_of(file).empty());  // there was nothing to copy
  ASSERT_TRUE(h.register_apps("cursor").status.ok());
  EXPECT_EQ(test::read_file(file), first);
  // Both runs fall in the same second. The first had no file to copy, so this one copy belongs to
  // the second run and holds the first run's result.
  ASSERT_EQ(backups_of(file).size(), 1u);
  EXPECT_EQ(test::read_file(backups_of(file)[0]), first);
}

// Spellings the line matcher does not know, and layouts where the block would not become
// kibo-mcp's own table: refused, the file untouched and no copy made.
TEST(Register, CodexEditsThatWouldNotGiveOurTableAreRefused) {
  // There are two ways to fail. A table spelled another way, such as with a quoted key, is not
  // taken out, and the appended block would define it a second time, which TOML forbids. After an
  // [[mcp_servers]] entry that stays, a [mcp_servers.kibo-mcp] header means a table inside that
  // last entry, not one of its own. The entry written name="kibo-mcp", without spaces, stays for
  // the same reason as a quoted key: the matcher looks at the text.
  const char* fixtures[] = {
      "[mcp_servers.\"kibo-mcp\"]\ncommand = \"/x\"\nargs = [\"serve\"]\n",
      "[mcp_servers]\nkibo-mcp = { command = \"/x\", args = [\"serve\"] }\n",
      "mcp_servers.kibo-mcp.command = \"/x\"\n",
      "[[mcp_servers]]\nname = \"other\"\ncommand = \"/bin/other\"\n",
      "[[mcp_servers]]\nname=\"kibo-mcp\"\ncommand = \"/x\"\n",
      "[mcp_servers.kibo-mcp] # ours\ncommand = \"/x\"\n",
      "[mcp_servers.kibo-mcp.env]\nA = \"1\"\n",
      "[mcp_servers.'kibo-mcp']\ncommand = \"/x\"\n",
  };
  for (const char* fixture : fixtures) {
    SCOPED_TRACE(fixture);
    RegistrationHome h;
    const fs::path file = h.home() / ".codex/config.toml";
    test::write_file(file, fixture);
    const RegistrationHome::Run run = h.register_apps("codex");
    ASSERT_FALSE(run.status.ok());
    EXPECT_EQ(run.status.error(), "some apps could not be registered (see above)");
    // Stops at the opening parenthesis; the reason that follows differs from fixture to fixture,
    // and the closing text is checked separately.
    const std::string prefix = "Codex: not registered: refusing to modify " + file.string() +
                               ": the edited config would not give kibo-mcp its own "
                               "[mcp_servers.kibo-mcp] table (";
    EXPECT_TRUE(run.err.starts_with(prefix)) << run.err;
    EXPECT_TRUE(run.err.ends_with("). Fix or move the file, then re-run register.\n")) << run.err;
    EXPECT_EQ(test::read_file(file), fixture);
    // The edited text has to be judged before the backup is made, otherwise a refused run would
    // leave a copy behind.
    EXPECT_TRUE(backups_of(file).empty());
  }
}

// A private configuration stays private: the rewrite and the backup keep 0600, also over a
// wider copy left from the same second.
TEST(Register, ModesOfConfigAndBackupAreKept) {
  // One JSON and one TOML file, since the two formats are edited in different ways and both must
  // keep the mode.
  for (const char* relative : {".claude.json", ".codex/config.toml"}) {
    SCOPED_TRACE(relative);
    RegistrationHome h;
    const fs::path file = h.home() / relative;
    const bool codex = std::string(relative).ends_with(".toml");
    const char* app = codex ? "codex" : "claude-code";
    test::write_file(file, codex ? "[other]\nx = 1\n" : R"({"mcpServers":{"x":{"command":"x"}}})");
    ::chmod(file.c_str(), 0600);

    ASSERT_TRUE(h.register_apps(app).status.ok());
    EXPECT_EQ(mode_of(file), 0600u);
    const fs::path fresh = fs::path(file.string() + kBackupSuffix);
    ASSERT_TRUE(fs::exists(fresh));
    // The old configuration is in this copy, so a wider mode here would open to others what the
    // file itself keeps closed.
    EXPECT_EQ(mode_of(fresh), 0600u);

    // Another run in a later second finds a wider copy under its backup name.
    const int64_t later = kRegistrationNow + 7;
    h.context.use_manual_clock(time::Timestamp::from_unix_seconds(later));
    const fs::path stale = fs::path(file.string() + ".kibo-mcp-backup." + std::to_string(later));
    // Takes the very name the next backup will get, with other content and a mode that lets
    // everyone read it.
    test::write_file(stale, "older copy");
    ::chmod(stale.c_str(), 0644);
    if (codex) test::write_file(file, "[other]\nx = 2\n");  // a change, so that Codex is written
    ASSERT_TRUE(h.register_apps(app).status.ok());
    EXPECT_EQ(mode_of(file), 0600u);
    // Writing into an existing file keeps that file's mode, so a plain overwrite would have left
    // 0644 here.
    EXPECT_EQ(mode_of(stale), 0600u);
    // Shows that the old copy was really replaced; the mode alone could have been changed without
    // a new backup.
    EXPECT_NE(test::read_file(stale), "older copy");

    const auto format = codex ? core::ClientFormat::CodexToml : core::ClientFormat::JsonMcpServers;
    // Removing the entry rewrites the file too, so the mode is checked once more after it.
    auto removed = runner::unregister_from_file(h.context, format, file);
    ASSERT_TRUE(removed.ok());
    EXPECT_TRUE(*removed);
    EXPECT_EQ(mode_of(file), 0600u);
  }
}

TEST(Unregister, CasesOverRealFiles) {
  struct Case {
    const char* name;
    core::ClientFormat format;
    std::string path;
    std::optional<std::string> before;
    // True when an entry was removed, false when there was nothing to remove, and an error when
    // the file does not parse.
    Result<bool> expected;
    std::optional<std::string> after;  // none: untouched (same bytes, same file)
    std::optional<std::string> value = {};
  };
  const auto json_map = core::ClientFormat::JsonMcpServers;
  const auto codex = core::ClientFormat::CodexToml;
  // In b.json the entry sits under "servers", which this format does not look at, so nothing is
  // removed. In e.toml the table and the entry written name = "kibo-mcp" go, while name="kibo-mcp"
  // without spaces stays, and the parsed value still lists it. A rewritten Codex file has plain
  // line feeds: "top = 1\r\n" becomes "top = 1\n".
  const std::vector<Case> cases = {
      {"the entry goes, another server stays", json_map, "a.json",
       R"({"mcpServers":{"kibo-mcp":{"command":"/x"},"other":{"command":"o"}},"z":1})", true,
       "{\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": \"o\"\n    }\n  },\n"
       "  \"z\": 1\n}",
       R"({"mcpServers":{"other":{"command":"o"}},"z":1})"},
      {"no mcpServers member", json_map, "b.json", R"({"servers":{"kibo-mcp":{}}})", false,
       std::nullopt},
      {"white space only", json_map, "c.json", " \n", false, std::nullopt},
      {"a missing file", json_map, "missing.json", std::nullopt, false, std::nullopt},
      {"a JSON file that does not parse", json_map, "d.json", "{", Result<bool>(err(std::string(
           "refusing to modify @H@/d.json: existing config does not parse as JSON (EOF while "
           "parsing an object at line 1 column 1)"))),
       std::nullopt},
      {"a Codex table and an array entry of ours go, the rest stays", codex, "e.toml",
       "top = 1\r\n[mcp_servers.kibo-mcp]\ncommand = \"/x\"\n\n[[mcp_servers]]\nname = "
       "\"kibo-mcp\"\n[[mcp_servers]]\nname = \"other\"\n[[mcp_servers]]\nname=\"kibo-mcp\"\n"
       "[tail]\n",
       true,
       "top = 1\n[[mcp_servers]]\nname = \"other\"\n[[mcp_servers]]\nname=\"kibo-mcp\"\n[tail]\n",
       R"({"top":1,"mcp_servers":[{"name":"other"},{"name":"kibo-mcp"}],"tail":{}})"},
      {"a Codex file without the table is not written", codex, "f.toml",
       "[mcp_servers.other]\ncommand = \"o\"\n", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegistrationHome h;
    const fs::path file = h.home() / c.path;
    if (c.before) test::write_file(file, *c.before);
    // Taken before the call, to show afterwards that a file with nothing to remove was not
    // replaced by an equal one.
    const ino_t inode = inode_number(file);
    auto removed = runner::unregister_from_file(h.context, c.format, file);
    ASSERT_EQ(removed.ok(), c.expected.ok()) << (removed ? "" : removed.error());
    if (removed.ok()) {
      EXPECT_EQ(*removed, *c.expected);
    } else {
      // The message quotes the file's full path, so the expected text needs its home folder filled
      // in.
      EXPECT_EQ(removed.error(), h.fill(c.expected.error()));
    }
    if (c.after) {
      EXPECT_EQ(test::read_file(file), *c.after);
    } else if (c.before) {
      EXPECT_EQ(test::read_file(file), *c.before);
      EXPECT_EQ(inode_number(file), inode) << "rewritten";
    }
    if (c.value) {
      EXPECT_TRUE(json::equal_unordered(read_back(file), json_of(*c.value)));
    }
    // Holds for the rewritten files as well: unlike registering, removing an entry makes no copy.
    EXPECT_TRUE(backups_of(file).empty());
  }
}

TEST(Unregister, EverywhereLabelsAppsThenRetiredFiles) {
  RegistrationHome h;
  test::write_file(h.home() / ".cursor/mcp.json", R"({"mcpServers":{"kibo-mcp":{"command":"/x"}}})");
  test::write_file(h.home() / ".windsurf/mcp.json", R"({"mcpServers":{"kibo-mcp":{"command":"/x"}}})");
  test::write_file(h.home() / ".codex/config.toml", "[broken");  // no table named: nothing to do
  // Broken on purpose and first in the list of apps, so the later results show that one failure
  // does not stop the rest.
  test::write_file(h.home() / ".claude.json", "{");
  const auto results = runner::unregister_everywhere(h.context, h.home(), core::builtin_clients());
  std::vector<std::string> labels;
  for (const auto& [label, result] : results) labels.push_back(label);
  // The apps come first in their own order, then the retired files by path. Files that do not
  // exist have a result too, so the positions used below are fixed.
  EXPECT_EQ(labels, (std::vector<std::string>{"Claude Code", "Claude Desktop", "Cursor", "VS Code",
                                              "Windsurf", "Antigravity", "Codex",
                                              "~/.vscode/mcp.json", "~/.windsurf/mcp.json",
                                              "~/.agents/mcp_config.json"}));
  EXPECT_FALSE(results[0].second.ok());  // Claude Code's file does not parse
  EXPECT_TRUE(results[2].second.ok() && *results[2].second);
  // Codex's file is not valid TOML, yet the answer is a plain false and no error, while Claude
  // Code's broken JSON is one.
  EXPECT_TRUE(results[6].second.ok() && !*results[6].second);
  // Position 8 is the retired ~/.windsurf/mcp.json, where the entry was found and removed; the app
  // Windsurf has its own result at position 4.
  EXPECT_TRUE(results[8].second.ok() && *results[8].second);
  // Only the entry goes; the emptied mcpServers map stays in the file.
  EXPECT_EQ(test::read_file(h.home() / ".cursor/mcp.json"), "{\n  \"mcpServers\": {}\n}");
}

}  // namespace
}  // namespace kibo::runner
