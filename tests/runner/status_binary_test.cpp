// `runner-status`, the runner_status tool and `status` from the built program: the report's
// keys in sorted order (read by Python's json with object_pairs_hook), the tool's text equal to
// the command's output through the MCP SDK client, the relay asked only with a claim, and the
// owner's overview as whole goldens.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "program_run.h"
#include "pty_session.h"
#include "runner/mcp/serve_http_token.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/processes.h"

namespace kibo::runner {
namespace {
namespace fs = std::filesystem;
namespace rt = kibo::runner::testing;
using json::Array;
using json::Object;
using json::Value;

// True when every object of the JSON text lists its keys in sorted order, by Python's reader.
bool keys_sorted_by_python(const std::string& text) {
  process::Command c;
  c.program = "python3";
  c.args = {"-c",
            "import json,sys\n"
            "ok=[True]\n"
            "def hook(pairs):\n"
            "  keys=[k for k,_ in pairs]\n"
            "  ok[0]=ok[0] and keys==sorted(keys)\n"
            "  return dict(pairs)\n"
            "json.loads(sys.stdin.read(), object_pairs_hook=hook)\n"
            "sys.exit(0 if ok[0] else 3)\n"};
  c.stdin_mode = process::Input::Bytes;
  c.stdin_bytes = text;
  c.timeout = std::chrono::seconds(30);
  auto run = test::process_runner().run(c);
  return run && run->status.success();
}

// The runner_status tool's text through the SDK client.
std::string tool_text(const fs::path& home, const std::vector<std::pair<std::string, std::string>>& env = {}) {
  process::Command c;
  c.program = "node";
  c.args = {std::string(KIBO_SOURCE_DIR) + "/tests/peers/mcp_calls.mjs", KIBO_MCP_BINARY,
            json::write(Value(Array{Value("serve")})),
            json::write(Value(Array{Value(Array{Value("runner_status"), Value(Object{})})}))};
  c.env_remove = rt::kScrubbedVariables;
  c.env_set = {{"HOME", home.string()},
               {"KIBO_MCP_CONFIG_DIR", (home / "config").string()},
               {"KIBO_MCP_LOG_DIR", (home / "logs").string()}};
  for (const auto& kv : env) c.env_set.push_back(kv);
  c.timeout = std::chrono::seconds(60);
  auto run = test::process_runner().run(c);
  EXPECT_TRUE(run.ok());
  if (!run) return {};
  auto parsed = json::parse(run->out.bytes);
  EXPECT_TRUE(parsed.ok()) << run->out.bytes << run->err.bytes;
  if (!parsed) return {};
  const Value* result = parsed->find("calls") ? parsed->find("calls")->as_array().at(0).find("result")
                                              : nullptr;
  EXPECT_NE(result, nullptr) << run->out.bytes;
  if (result == nullptr) return {};
  return result->find("content")->as_array().at(0).find("text")->as_string();
}

TEST(RunnerStatusBinary, PrettySortedOneNewlineAndTheToolSaysTheSame) {
  rt::TempDir home("kibo-runner-status");
  const rt::ProgramRun r = rt::run_program({"runner-status"}, home.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_NE(r.out.substr(r.out.size() - 2), "\n\n");
  EXPECT_EQ(r.out.substr(0, 4), "{\n  ");
  EXPECT_TRUE(keys_sorted_by_python(r.out)) << r.out;
  auto report = json::parse(r.out);
  ASSERT_TRUE(report.ok());
  std::vector<std::string> keys;
  for (const auto& [k, _] : report->as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "advice", "agent_contract_version", "corvane", "courier_health",
                      "engine_pack", "env_var_help", "google_drive_lane", "key_dir",
                      "lane_liveness", "orphan_key_namespaces", "pairing_lane", "pairing_state",
                      "pairing_thresholds", "preflight_required", "providers",
                      "receipt_key_storage", "runner", "secret_store", "serve_http", "update",
                      "usable_key_count", "watch_dir"}));
  EXPECT_EQ(json::write(*report->find("secret_store")), R"({"error":null,"readable":true})");
  EXPECT_EQ(*report->find("usable_key_count"), Value(0));
  EXPECT_TRUE(report->find("runner")->find("last_heartbeat_age_secs")->is_null());
  EXPECT_EQ(*report->find("runner")->find("version"), Value("0.4.1"));

  EXPECT_EQ(tool_text(home.path()), r.out);
}

TEST(RunnerStatusBinary, TheRelayIsAskedOnlyWithAClaim) {
  const struct {
    const char* name;
    std::optional<test::CannedResponse> reply;  // none: no claim at all
    const char* status;
  } rows[] = {
      {"no claim", std::nullopt, "no_claim"},
      {"relay error", test::CannedResponse::with_status(500, "down"), "error"},
      {"awaiting",
       test::CannedResponse::with_status(
           200, R"({"jsonrpc":"2.0","id":1,"result":{"structuredContent":{"corvaneRelay":{"status":"awaiting_corvane"}}}})"),
       "awaiting_corvane"},
      {"reachable",
       test::CannedResponse::with_status(
           200, R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"up"}]}})"),
       "reachable"},
  };
  for (const auto& r : rows) {
    rt::TempDir home("kibo-runner-status-relay");
    test::LoopbackHttpServer backend;
    std::vector<std::pair<std::string, std::string>> env;
    if (r.reply) {
      backend.enqueue(*r.reply);
      env.push_back({"KIBO_CORVANE_CLAIM",
                     R"({"backend_url":")" + backend.url("") + R"(","jwt":"jwt-for-status"})"});
    }
    const rt::ProgramRun run = rt::run_program({"runner-status"}, home.path(), env);
    ASSERT_EQ(run.status, 0) << r.name << run.err;
    auto report = json::parse(run.out);
    ASSERT_TRUE(report.ok()) << r.name;
    EXPECT_EQ(*report->find("corvane")->find("relay_status"), Value(r.status)) << r.name;
    EXPECT_EQ(*report->find("corvane")->find("claim_present"), Value(r.reply.has_value())) << r.name;
    EXPECT_EQ(backend.request_count(), r.reply ? 1u : 0u) << r.name;
    if (r.reply) {
      const auto requests = backend.requests();
      EXPECT_NE(requests.at(0).body.find("pelk_corvane_status"), std::string::npos);
    }
  }
}

// ------------------------------------------------------------------ status

std::string token_line(const fs::path& home) {
  const rt::ProgramRun t = rt::run_program({"token"}, home);
  EXPECT_EQ(t.status, 0) << t.err;
  return t.out;
}

TEST(StatusBinary, AFreshMachine) {
  rt::TempDir home("kibo-status-fresh");
  const std::string exe = fs::canonical(KIBO_MCP_BINARY).string();
  const rt::ProgramRun r = rt::run_program(
      {"status"}, home.path(), {{"KIBO_MCP_INSTALLED_PROGRAM", (home.path() / "none").string()}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Quillmar Tallox 0.4.1 (build 179)\n"
            "Program:  " + exe + " -- Quillmar Tallox for Mac isn't installed at " +
                (home.path() / "none").string() + "\n"
            "Controls: not installed for its identity -- " + (home.path() / "vorn-controls").string() +
            " cannot be found (No such file or directory); install it as root with `cmake "
            "--install <build folder>`\n"
            "Link:     iCloud Drive isn't ready for Vorn on this Mac. Sign in to iCloud with the "
            "same Apple Account as your iPhone, turn on iCloud Drive, open Vorn on the iPhone "
            "once, then try again.\n"
            "Keys:     none yet -- send one from Vorn on your iPhone, or `kibo-mcp key add <provider>`\n"
            "AI apps:  none registered\n"
            "Updates:  not checked yet -- `kibo-mcp update --check`\n"
            "HTTP:     " + token_line(home.path()) +
            "          serve --http not running\n");
}

// A file where the configuration folder belongs: the overview says what is wrong and how to
// mend it, rather than showing settings, link and keys as none or advising a new token.
TEST(StatusBinary, AFileInPlaceOfTheConfigurationFolder) {
  rt::TempDir home("kibo-status-config-file");
  const fs::path config = home.path() / "config";
  rt::write_file(config, "not a folder\n");
  const rt::ProgramRun r = rt::run_program({"status"}, home.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: the configuration folder " + config.string() +
                       " is not a folder, so this Mac's settings, link and keys cannot be read: "
                       "move it aside (kibo-mcp makes the folder again) or set "
                       "KIBO_MCP_CONFIG_DIR to a folder\n");
}

// Whether the Vorn Controls beside the installed program is the one the owner socket trusts:
// installed for its identity (root-owned, set-group-ID to its own group, in folders no one else
// may write, sticky or not, and no link), or why not and the install step that mends it.
TEST(StatusBinary, TheControlsLine) {
  rt::TempDir home("kibo-status-controls");
  const kibo::test::TestInstall install;
  const fs::path bin = install.folder();
  const fs::path controls = bin / "vorn-controls";
  auto controls_line = [&] {
    const rt::ProgramRun r = rt::run_program(
        {"status"}, home.path(), {{"KIBO_MCP_INSTALLED_PROGRAM", (bin / "kibo-mcp").string()}});
    EXPECT_EQ(r.status, 0) << r.err;
    const size_t start = r.out.find("Controls:");
    return r.out.substr(start, r.out.find('\n', start) - start);
  };
  const auto refused = [&](const std::string& reason) {
    return "Controls: not installed for its identity -- " + reason +
           "; install it as root with `cmake --install <build folder>`";
  };
  fs::copy_file(KIBO_MCP_BINARY, controls);
  EXPECT_EQ(controls_line(), refused(controls.string() + " is not set-group-ID"));
  std::string refusal;
  ASSERT_TRUE(install.install_as_controls(KIBO_MCP_BINARY, &refusal)) << refusal;
  EXPECT_EQ(controls_line(), "Controls: " + controls.string() + " (installed for its identity)");

  // Its folder open to others' writes, sticky or not.
  for (const fs::perms mode : {fs::perms::all | fs::perms::sticky_bit, fs::perms::all}) {
    fs::permissions(bin, mode, fs::perm_options::replace);
    EXPECT_EQ(controls_line(), refused(bin.string() + " is writable by group or others"));
  }
  fs::permissions(bin, fs::perms::owner_all, fs::perm_options::replace);

  // A link at its place, even to a program installed for an identity.
  fs::rename(controls, bin / "elsewhere");
  fs::create_symlink(bin / "elsewhere", controls);
  EXPECT_EQ(controls_line(), refused(controls.string() + " is a symbolic link"));
}

TEST(StatusBinary, ProgramLineAndStagedSettings) {
  rt::TempDir home("kibo-status-program");
  const std::string exe = fs::canonical(KIBO_MCP_BINARY).string();
  const fs::path link = home.path() / "installed-kibo-mcp";
  fs::create_symlink(exe, link);
  const fs::path other = home.path() / "other-kibo-mcp";
  rt::write_file(other, "#!/bin/sh\n");

  auto program_line = [&](const fs::path& installed) {
    const rt::ProgramRun r =
        rt::run_program({"status"}, home.path(), {{"KIBO_MCP_INSTALLED_PROGRAM", installed.string()}});
    EXPECT_EQ(r.status, 0) << r.err;
    const size_t start = r.out.find("Program:");
    return r.out.substr(start, r.out.find('\n', start) - start);
  };
  EXPECT_EQ(program_line(link), "Program:  " + link.string() + " (the installed copy)");
  EXPECT_EQ(program_line(other),
            "Program:  " + exe + " -- not the installed copy (" + other.string() + ")");

  // Staged changes: one, then two.
  for (int n : {1, 2}) {
    const rt::ProgramRun staged = rt::run_program(
        {"config", "set", "repo.root", "/srv/repo" + std::to_string(n)}, home.path());
    ASSERT_EQ(staged.status, 0) << staged.err << staged.out;
    const rt::ProgramRun r = rt::run_program({"status"}, home.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string tail =
        "\nSettings: " + std::to_string(n) + (n == 1 ? " change" : " changes") +
        " waiting for you -- `kibo-mcp config staged`, then `kibo-mcp config apply <id>`\n";
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
  }
}


TEST(StatusBinary, ARunningServeHttpShowsInBothReports) {
  rt::TempDir home("kibo-status-http");
  const fs::path config = home.path() / "config";
  fs::create_directories(config);
  StoredToken record;
  record.schema = std::string(kServeHttpTokenSchema);
  record.sha256 = token_sha256_hex("kibo_http_status-test-token");
  record.id = record.sha256.substr(0, 8);
  record.created_at = "2026-12-16T10:00:00Z";
  rt::write_file(serve_http_token_path(config), serialize_stored_token(record));

  process::Command serve = rt::program_command({"serve", "--http", "--port", "0"}, home.path(), {});
  serve.stdout_mode = process::Output::Null;
  serve.stderr_mode = process::Output::Null;
  auto child = test::process_runner().start(serve);
  ASSERT_TRUE(child.ok());
  std::optional<ServeHttpState> state;
  for (int i = 0; i < 1000 && !state; ++i) {
    state = load_serve_http_state(config);
    if (!state) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(state) << "serve --http did not come up";

  const rt::ProgramRun report = rt::run_program({"runner-status"}, home.path());
  ASSERT_EQ(report.status, 0) << report.err;
  auto parsed = json::parse(report.out);
  ASSERT_TRUE(parsed.ok());
  Array urls;
  for (const std::string& url : state->urls) urls.push_back(Value(url));
  EXPECT_EQ(*parsed->find("serve_http"),
            Value(Object{{"port", Value(state->port)}, {"running", Value(true)}, {"urls", Value(urls)}}));

  const rt::ProgramRun status = rt::run_program({"status"}, home.path());
  ASSERT_EQ(status.status, 0) << status.err;
  std::string joined;
  for (const std::string& url : state->urls) joined += (joined.empty() ? "" : " and ") + url;
  EXPECT_NE(status.out.find("\n          serve --http running at " + joined + "\n"), std::string::npos)
      << status.out;
  child->kill_group();
  child->reap();
}

// Text from other programs' files (here an AI app's project file) is shown with its control
// characters written out: none of them reaches the owner's terminal, where a
// carriage return or an escape sequence could rewrite the warning about that very entry.
TEST(StatusBinary, OutsideTextNeverReachesTheTerminalRaw) {
  // A carriage return, an erase-line escape sequence, a bell and a C1 control sequence
  // introducer (U+009B), and how the report writes them.
  const std::string hostile = "a\rb\x1b[2Kc\x07" "d\xC2\x9B" "2Je";
  const std::string written = R"(a\u{d}b\u{1b}[2Kc\u{7}d\u{9b}2Je)";
  const auto quoted = [](const std::string& text) { return json::write(Value(text)); };

  struct Case {
    std::string name;
    // Writes the outside files into the home folder.
    std::function<void(const fs::path& home)> arrange;
  };
  // An app's project file, listed in ~/.claude.json, with the text in one place.
  const auto project = [&](const std::string& folder, const std::string& server,
                           const std::string& command) {
    return [=](const fs::path& home) {
      const fs::path dir = home / folder;
      rt::write_file(home / ".claude.json",
                     "{\"projects\":{" + quoted(dir.string()) + ":{}}}");
      rt::write_file(dir / ".mcp.json", "{\"mcpServers\":{" + quoted(server) +
                                            ":{\"command\":" + quoted(command) + "}}}");
    };
  };
  const std::vector<Case> cases = {
      {"app where and file (the project folder)", project("proj" + hostile, "kibo-mcp", "/dev/kibo-mcp")},
      {"app name", project("proj", "kibo" + hostile, "/dev/kibo-mcp")},
      {"app command", project("proj", "kibo-mcp", "/dev/kibo-mcp" + hostile)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::TempDir home("kibo-status-escape");
    c.arrange(home.path());
    const rt::ProgramRun r = rt::run_program({"status"}, home.path());
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string raw : {"\r", "\x1b", "\x07", "\xC2\x9B"}) {
      EXPECT_EQ(r.out.find(raw), std::string::npos) << ::testing::PrintToString(r.out);
    }
    EXPECT_NE(r.out.find(written), std::string::npos) << ::testing::PrintToString(r.out);
  }
}

// One rule for outside text on a terminal, through the built program on a real
// pseudo-terminal: an escape sequence (C0), a C1 control, a right-to-left override, a zero-width
// space and an invalid UTF-8 byte reach the terminal only as escapes, whether they come in an
// AI app's project file (`status`, which still warns about a command that is not UTF-8), in a
// command's error or in a log line.
TEST(StatusBinary, OutsideTextOnATerminalIsShownEscapedByOneRule) {
  const struct Row {
    const char* name;
    std::string raw;
    std::string shown;       // as text lines show it
    std::string shown_json;  // inside a log line's quoted field
  } rows[] = {
      {"C0", "\x1b[2K", R"(\u{1b}[2K)", R"(\u001b[2K)"},
      {"C1", "\xC2\x9B" "2J", R"(\u{9b}2J)", R"(\u009b2J)"},
      {"U+202E", "\xE2\x80\xAE" "txt.exe", R"(\u{202e}txt.exe)", R"(\u202etxt.exe)"},
      {"U+200B", "pay\xE2\x80\x8Bpal", R"(pay\u{200b}pal)", R"(pay\u200bpal)"},
      {"invalid UTF-8", "bad\xFF" "byte", R"(bad\x{ff}byte)", R"(bad\ufffdbyte)"},
  };
  // What the terminal showed, with the line ends the terminal adds taken back out.
  const auto on_terminal = [](const std::vector<std::string>& args, const fs::path& home,
                              std::vector<std::pair<std::string, std::string>> env = {}) {
    rt::PtySession session(rt::PtySession::program(args, home, std::move(env)));
    const int status = session.finish();
    std::string screen = session.screen();
    for (size_t at = screen.find("\r\n"); at != std::string::npos; at = screen.find("\r\n", at)) {
      screen.erase(at, 1);
    }
    return std::make_pair(status, screen);
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    rt::TempDir home("kibo-terminal-text");
    // An AI app's project file whose entry starts another kibo-mcp.
    const fs::path project = home.path() / "proj";
    rt::write_file(home.path() / ".claude.json",
                   "{\"projects\":{" + json::write(Value(project.string())) + ":{}}}");
    // As an app writes it: JSON escapes for the C0 controls, every other byte as it is.
    rt::write_file(project / ".mcp.json",
                   "{\"mcpServers\":{\"kibo-mcp\":{\"command\":" +
                       json::write(Value("/opt/" + row.raw + "/kibo-mcp")) + "}}}");
    const auto [status_code, status_screen] = on_terminal({"status"}, home.path());
    EXPECT_EQ(status_code, 0) << status_screen;
    EXPECT_NE(status_screen.find("\"kibo-mcp\" runs /opt/" + row.shown + "/kibo-mcp  ("),
              std::string::npos)
        << ::testing::PrintToString(status_screen);
    EXPECT_EQ(status_screen.find(row.raw), std::string::npos) << ::testing::PrintToString(status_screen);

    // A command's error quoting it: a home folder whose name holds the text is a file, so the
    // watch folder under it cannot be made.
    const fs::path file_home = home.path() / ("h" + row.raw);
    rt::write_file(file_home, "not a folder");
    const auto [error_code, error_screen] =
        on_terminal({"watch", "--once"}, home.path(), {{"HOME", file_home.string()}});
    EXPECT_EQ(error_code, 1) << error_screen;
    EXPECT_NE(error_screen.find("error: watch folder " + home.path().string() + "/h" + row.shown +
                                "/Library/Mobile Documents/"),
              std::string::npos)
        << ::testing::PrintToString(error_screen);
    EXPECT_EQ(error_screen.find(row.raw), std::string::npos) << ::testing::PrintToString(error_screen);

    // A log line quoting it: the log filter the owner set is echoed in its warning.
    const auto [log_code, log_screen] =
        on_terminal({"status"}, home.path(), {{"KIBO_MCP_LOG", "x=" + row.raw}});
    EXPECT_EQ(log_code, 0) << log_screen;
    EXPECT_NE(log_screen.find("ignoring invalid log filter"), std::string::npos)
        << ::testing::PrintToString(log_screen);
    EXPECT_NE(log_screen.find("value=\"x=" + row.shown_json + "\""), std::string::npos)
        << ::testing::PrintToString(log_screen);
    EXPECT_EQ(log_screen.find(row.raw), std::string::npos) << ::testing::PrintToString(log_screen);
  }
}

}  // namespace
}  // namespace kibo::runner
