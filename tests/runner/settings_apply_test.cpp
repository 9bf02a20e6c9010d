// The `config` subcommand: its actions in-process, and staged changes applied end to end on a
// real pseudo-terminal (yes, no, and no terminal at all), in-process and through the program.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "program_run.h"
#include "pty_session.h"
#include "runner/cli/config_command.h"
#include "core/settings/settings.h"
#include "core/settings/settings_store.h"
#include "runner/program_context.h"
#include "core/settings/watch_config.h"
#include "tests/support/test_context.h"

namespace fs = std::filesystem;

namespace kibo::runner {
namespace {

using testing::PtySession;
using testing::run_without_terminal;
using testing::TempDir;

using core::get_setting;
using core::load_staged_change;
using core::read_watch_settings;
using core::staged_change_to_json;

// Gathers what a command prints, one string for each stream. The callbacks from sinks() hold a
// pointer to this object, so it must outlive the CommandOutput and stay at the same address. They
// append, so text from an earlier run stays until the object is reset.
struct Printed {
  std::string out;
  std::string warn;
  CommandOutput sinks() {
    return {[this](std::string_view t) { out += t; }, [this](std::string_view t) { warn += t; }};
  }
};

commands::Config set(std::string key, std::string value) {
  return commands::Config{config_actions::Set{std::move(key), std::move(value)}};
}

// The id in "Run `kibo-mcp config apply <id>` to review and apply it."
std::string staged_id_in(const std::string& text) {
  std::smatch m;
  // The backtick must follow the eighth hex digit, so a longer id gives no match instead of being
  // cut short: "config apply 0badf00d`" yields "0badf00d". Upper-case digits do not match.
  if (std::regex_search(text, m, std::regex("config apply ([0-9a-f]{8})`"))) return m[1];
  return {};
}

const char kStagedMessage[] =
    "This changes where keys go or which files are written. Run `kibo-mcp config apply {}` to "
    "review and apply it.\n";

std::string staged_message(const std::string& id) {
  std::string text = kStagedMessage;
  // The 2 is the length of "{}". The template must keep that placeholder: without it find()
  // returns npos and replace() throws.
  text.replace(text.find("{}"), 2, id);
  return text;
}

class ConfigCommand : public ::testing::Test {
 protected:
  Result<void> run(const commands::Config& config) {
    // Clears the last run's text, so checks after a run see only that run. Anything needed later,
    // such as a staged id, has to be copied out before the next call.
    printed = {};
    return run_config(context, root, config, printed.sinks());
  }
  TempDir tmp;
  // Initialised from tmp, so tmp must stay declared above it. The folder is not created here; a
  // test that writes into it before any command has run must create it first.
  fs::path root = tmp.path() / "config";
  Printed printed;
  test::TestContext context;
};

TEST(ConfigValueText, JsonWhenItIsJsonElseOneString) {
  EXPECT_EQ(config_value_from_text("openrouter"), json::Value("openrouter"));
  EXPECT_EQ(config_value_from_text("\"openrouter\""), json::Value("openrouter"));
  // The bare word null becomes a JSON null, not the string "null"; the tests below use this to set
  // a setting to null.
  EXPECT_EQ(config_value_from_text("null"), json::Value());
  EXPECT_EQ(config_value_from_text("10"), json::Value(10));
  EXPECT_EQ(config_value_from_text(R"(["openrouter","openai"])"),
            json::Value(json::Array{"openrouter", "openai"}));
  // Text that starts like an array but does not parse is kept whole as a string, with no error.
  EXPECT_EQ(config_value_from_text("[oops"), json::Value("[oops"));
}

// The steps build on each other: the id staged by one set is listed, discarded, then discarded
// again to get the error.
TEST_F(ConfigCommand, ListGetSetStagedDiscard) {
  ASSERT_TRUE(run(commands::Config{}).ok());
  const std::string bare = printed.out;
  ASSERT_TRUE(run(commands::Config{config_actions::List{}}).ok());
  EXPECT_EQ(printed.out, bare);
  EXPECT_EQ(bare.back(), '\n');

  ASSERT_TRUE(run(set("watch.interval_secs", "10")).ok());
  // This setting takes effect at once, with no staging, and the command prints the setting as it
  // reads back from the store.
  EXPECT_EQ(printed.out, pretty_json(*get_setting(root, "watch.interval_secs")) + "\n");
  EXPECT_EQ(read_watch_settings(root).interval_secs, std::optional<uint64_t>(10));

  // Setting watch.dir to null is staged too: the setting decides this, not the value.
  ASSERT_TRUE(run(set("watch.dir", "null")).ok());
  const std::string id = staged_id_in(printed.out);
  EXPECT_EQ(printed.out, staged_message(id));

  ASSERT_TRUE(run(commands::Config{config_actions::Staged{}}).ok());
  // The array has exactly one entry, so the interval set above, which was applied directly, left
  // nothing staged.
  EXPECT_EQ(
      printed.out,
      pretty_json(json::Value(json::Array{staged_change_to_json(*load_staged_change(root, id))})) +
          "\n");

  ASSERT_TRUE(run(commands::Config{config_actions::Discard{id}}).ok());
  EXPECT_EQ(printed.out, "Discarded " + id + ".\n");
  auto gone = run(commands::Config{config_actions::Discard{id}});
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "no staged change " + id);

  // A bare word reads as a string, which this list setting refuses. The reason comes back in the
  // result and nothing is printed.
  auto refused = run(set("fallback_order", "openrouter"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "fallback_order is a list of provider ids");
  EXPECT_EQ(printed.out, "");
}

TEST_F(ConfigCommand, BrokenFilesAreNamedInTheOutput) {
  fs::create_directories(root);
  // The JSON is cut off on purpose. The temporary stream closes at the end of the statement, so
  // the text is on disk before the command reads it.
  std::ofstream(root / "settings.json") << "{\"values\": {";
  // A file that does not parse does not fail the get; the problem is reported through the warning
  // stream only.
  ASSERT_TRUE(run(commands::Config{config_actions::Get{"fallback_order"}}).ok());
  EXPECT_NE(
      printed.warn.find("warning: " + (root / "settings.json").string() + " does not parse ("),
      std::string::npos)
      << printed.warn;
  EXPECT_NE(printed.warn.find("keeps it as settings.json.corrupt-<time>"), std::string::npos);
}

// ---------------------------------------------------------------- apply, in-process

struct ApplyRun {
  int status;
  std::string screen;
};

// Runs `config apply <id>` in a child on a pseudo-terminal; prints "ERR:<text>" on failure.
ApplyRun apply_in_child(const platform::Context& context, const fs::path& root,
                        const std::string& id, const std::string& answer) {
  PtySession s([&] {
    AnswerOutput stdout_answer;
    auto r = run_config(context, root, commands::Config{config_actions::Apply{id}},
                        standard_streams(stdout_answer));
    // The child's result object is out of the parent's reach, so the error text travels over the
    // terminal and the parent finds it in the screen text.
    if (!r.ok()) {
      const std::string text = "ERR:" + r.error() + "\n";
      (void)!::write(STDOUT_FILENO, text.data(), text.size());
    }
    return r.ok() ? 0 : 1;
  });
  s.wait_for("Apply this change? Type yes to apply: ");
  s.type(answer);
  // Callers look for text printed after the answer, so the screen is read only once the child has
  // ended.
  const int status = s.finish();
  return {status, s.screen()};
}

TEST_F(ConfigCommand, ApplyAsksOnTheTerminalAndWritesOnlyAfterYes) {
  ASSERT_TRUE(run(set("client.cursor", "null")).ok());
  const std::string id = staged_id_in(printed.out);
  const fs::path staged = root / "settings-staged" / (id + ".json");

  // Pressing Enter alone counts as no. The change must survive this run, because the same id is
  // applied again below.
  ApplyRun declined = apply_in_child(context, root, id, "\n");
  EXPECT_EQ(declined.status, 0) << declined.screen;
  EXPECT_NE(declined.screen.find("Requested by terminal at "), std::string::npos)
      << declined.screen;
  // The terminal turns each "\n" into "\r\n", so text expected on the screen is written that way.
  EXPECT_NE(declined.screen.find("  client.cursor = null\r\nNow: {"), std::string::npos)
      << declined.screen;
  EXPECT_NE(declined.screen.find("Not applied. It stays staged; `kibo-mcp config discard " + id +
                                 "` drops it.\r\n"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(staged));
  EXPECT_FALSE(fs::exists(root / "settings.json"));

  // The answer is accepted in upper case as well.
  ApplyRun applied = apply_in_child(context, root, id, "YES\n");
  EXPECT_EQ(applied.status, 0) << applied.screen;
  EXPECT_NE(applied.screen.find("Applied.\r\n"), std::string::npos) << applied.screen;
  EXPECT_FALSE(fs::exists(staged));
  // The null is stored explicitly under the full setting name, yet the setting then reads back as
  // "not set".
  EXPECT_EQ(test::read_file(root / "settings.json"),
            "{\n  \"values\": {\n    \"client.cursor\": null\n  }\n}");
  auto cursor = get_setting(root, "client.cursor");
  EXPECT_EQ(*cursor->find("source"), json::Value("not set"));
}

TEST_F(ConfigCommand, ApplyChecksTheValueAgainWhenItIsApplied) {
  // A change staged while it passed, then hand-edited into a credential: refused, stays staged.
  ASSERT_TRUE(run(set("repo.root", "/Users/me/repo")).ok());
  const std::string id = staged_id_in(printed.out);
  const fs::path staged = root / "settings-staged" / (id + ".json");
  std::string text = test::read_file(staged);
  // The 14 is the length of "/Users/me/repo"; only the path inside the staged file changes, so it
  // still loads under the same id.
  text.replace(text.find("/Users/me/repo"), 14, "/Users/me/password");
  std::ofstream(staged, std::ios::binary | std::ios::trunc) << text;

  // The answer is yes, so the failure comes from the value check and not from declining.
  ApplyRun r = apply_in_child(context, root, id, "yes\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.screen.find("ERR:settings never hold keys or credentials (found `password`)."),
            std::string::npos)
      << r.screen;
  EXPECT_TRUE(fs::exists(staged));
  EXPECT_FALSE(fs::exists(root / "watch.json"));
}

TEST_F(ConfigCommand, ApplyWithoutATerminalIsRefused) {
  ASSERT_TRUE(run(set("watch.dir", "/Users/me/Lane")).ok());
  const std::string id = staged_id_in(printed.out);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();  // a new session has no controlling terminal
    // The child needs its own sinks. It leaves through _exit, which runs no destructors, so the
    // temporary folder is still there for the parent's checks; its exit status tells whether the
    // expected refusal came back.
    Printed p;
    auto r = run_config(context, root, commands::Config{config_actions::Apply{id}}, p.sinks());
    ::_exit(!r.ok() && r.error() ==
                           "This needs your confirmation: run it yourself in a Terminal window."
                ? 0
                : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // WEXITSTATUS means something only after a normal exit, so a child killed by a signal must fail
  // here first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(fs::exists(root / "settings-staged" / (id + ".json")));
  EXPECT_FALSE(fs::exists(root / "watch.json"));
}

// ---------------------------------------------------------------- the program

TEST(ConfigProgram, StagedChangeEndToEnd) {
  TempDir home;
  const fs::path root = home.path() / "config";
  // Each run is a separate process, so the staged change passes from one to the next only through
  // files under home.
  auto staged = run_without_terminal({"config", "set", "watch.dir", "/Users/me/Lane"}, home.path());
  ASSERT_EQ(staged.status, 0) << staged.err;
  const std::string id = staged_id_in(staged.out);
  EXPECT_EQ(staged.out, staged_message(id));
  EXPECT_FALSE(fs::exists(root / "watch.json"));

  // No terminal: refused, still staged.
  auto detached = run_without_terminal({"config", "apply", id}, home.path(), "yes\n");
  // The "yes" handed to this run does not count as confirmation without a terminal.
  EXPECT_EQ(detached.status, 1);
  EXPECT_NE(detached.err.find(
                "error: This needs your confirmation: run it yourself in a Terminal window.\n"),
            std::string::npos)
      << detached.err;
  EXPECT_TRUE(fs::exists(root / "settings-staged" / (id + ".json")));

  {  // "no": not applied, exit 0.
    PtySession s(PtySession::program({"config", "apply", id}, home.path()));
    ASSERT_TRUE(s.wait_for("Apply this change? Type yes to apply: ")) << s.screen();
    EXPECT_NE(s.screen().find("Requested by terminal at "), std::string::npos);
    EXPECT_NE(s.screen().find("  watch.dir = \"/Users/me/Lane\"\r\nNow: null\r\n"),
              std::string::npos)
        << s.screen();
    s.type("no\n");
    EXPECT_EQ(s.finish(), 0);
    EXPECT_NE(s.screen().find("Not applied. It stays staged; `kibo-mcp config discard " + id +
                              "` drops it."),
              std::string::npos);
    EXPECT_FALSE(fs::exists(root / "watch.json"));
  }
  {  // "yes": applied, the staged file is gone.
    PtySession s(PtySession::program({"config", "apply", id}, home.path()));
    ASSERT_TRUE(s.wait_for("Type yes to apply: "));
    s.type("yes\n");
    EXPECT_EQ(s.finish(), 0) << s.screen();
    EXPECT_NE(s.screen().find("Applied.\r\n"), std::string::npos) << s.screen();
  }
  // watch.dir is saved in watch.json as plain "dir", unlike client.cursor, which goes to
  // settings.json under its full name.
  EXPECT_EQ(test::read_file(root / "watch.json"), "{\n  \"dir\": \"/Users/me/Lane\"\n}");
  EXPECT_FALSE(fs::exists(root / "settings-staged" / (id + ".json")));

  auto got = run_without_terminal({"config", "get", "watch.dir"}, home.path());
  EXPECT_EQ(*json::parse(got.out)->find("source"), json::Value("user"));
  auto bare = run_without_terminal({"config"}, home.path());
  auto list = run_without_terminal({"config", "list"}, home.path());
  EXPECT_EQ(bare.out, list.out);
  // This id has the right form, eight hex digits, but was not staged here, so the lookup itself is
  // what fails.
  auto unknown = run_without_terminal({"config", "discard", "0badf00d"}, home.path());
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "error: no staged change 0badf00d\n");
}

}  // namespace
}  // namespace kibo::runner
