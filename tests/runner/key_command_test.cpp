// Provider keys saved on this Mac: names, key rules and the secret store in-process; and the
// `key` subcommand through a real pseudo-terminal (echo really off, the key never shown).
#include "runner/keys/key_command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fstream>

#include "keychain/keychain.h"
#include "platform/secret_store.h"
#include "program_run.h"
#include "pty_session.h"
#include "runner/keys/local_keys.h"
#include "core/settings/settings_store.h"
#include "tests/support/test_context.h"

// The file's own namespace keeps its using-directives from the other test files of its
// folder, which are compiled together with it.
namespace key_command_test {

namespace fs = std::filesystem;
using namespace kibo;
using namespace kibo::runner;
using namespace kibo::core;
using kibo::runner::testing::PtySession;
using kibo::runner::testing::read_file;
using kibo::runner::testing::TempDir;

namespace {

const std::string kAllIds =
    "openai, anthropic, deepseek, openrouter, xai, gemini, meta, cloudflare, cloudflare-account";

// The context's configuration folder and secret store are in its temporary folder.
class LocalKeys : public ::testing::Test {
 protected:
  std::optional<std::string> stored(std::string_view id) {
    auto item = read_mac_key_item(context_, id);
    EXPECT_TRUE(item.ok());
    return item.ok() ? *item : std::nullopt;
  }

  test::TestContext context_{"kibo-local-keys"};
};

std::string everything_under(const fs::path& dir) {
  std::string all;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file()) all += read_file(e.path());
  }
  return all;
}

TEST_F(LocalKeys, NamesResolveToCanonicalIds) {
  EXPECT_EQ(*resolve_key_provider(context_, "  OpenAI \t"), "openai");
  EXPECT_EQ(*resolve_key_provider(context_, "Cloudflare-Account"), "cloudflare-account");
  auto unknown = resolve_key_provider(context_, "open ai");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "unknown provider 'open ai': use one of " + kAllIds);

  // A provider added in the settings can hold a key at once.
  const fs::path root = context_.config_dir();
  ASSERT_TRUE(
      write_setting_value(context_, root, "provider.acme",
                          *json::parse(R"({"api_style":"openai_chat","base_url":"https://a.dev"})"))
          .ok());
  EXPECT_EQ(*resolve_key_provider(context_, "ACME"), "acme");
  EXPECT_EQ(key_providers(context_).back(), "cloudflare-account");
}

TEST_F(LocalKeys, KeysAreTrimmedAndRefusedWithInnerSpace) {
  auto saved = save_mac_key(context_, " DeepSeek ", "  sk-abc123  ");
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(*saved, "deepseek");
  EXPECT_EQ(stored("deepseek"), std::optional<std::string>("sk-abc123"));

  const std::vector<std::pair<std::string, std::string>> refused = {
      {"sk-abc 123", "a provider key has no spaces; nothing was saved"},
      {"sk-abc\t123", "a provider key has no spaces; nothing was saved"},
      {"sk-abc\xC2\xA0"
       "123",
       "a provider key has no spaces; nothing was saved"},
      {"   ", "no key entered; nothing was saved"},
      {"", "no key entered; nothing was saved"},
  };
  for (const auto& [key, message] : refused) {
    auto r = save_mac_key(context_, "openai", key);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), message);
    EXPECT_EQ(r.error().find("sk-abc"), std::string::npos);
  }
  EXPECT_EQ(stored("openai"), std::nullopt);
}

TEST_F(LocalKeys, BlankStoredValuesCountAsAbsentAndRemovalNeedsNoItem) {
  ASSERT_TRUE(write_mac_key_item(context_, "xai", "   ").ok());
  ASSERT_TRUE(write_mac_key_item(context_, "gemini", "g-key").ok());
  EXPECT_EQ(read_mac_key(context_, "xai"), std::nullopt);
  EXPECT_EQ(read_mac_key(context_, " Gemini"), std::optional<std::string>("g-key"));
  EXPECT_EQ(providers_with_mac_keys(context_), std::vector<std::string>{"gemini"});
  EXPECT_TRUE(delete_mac_key(context_, "meta").ok());
  EXPECT_TRUE(delete_mac_key(context_, "gemini").ok());
  EXPECT_TRUE(providers_with_mac_keys(context_).empty());
}

TEST_F(LocalKeys, PipedKeyLosesItsLineBreakAndNothingElseIsRead) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string input = "sk-piped\r\nsecond line\n";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  std::string printed;
  auto added = run_key(context_, commands::Key{key_actions::Add{"OPENROUTER"}}, fds[0],
                       [&](std::string_view t) { printed += t; });
  ::close(fds[0]);
  ASSERT_TRUE(added.ok()) << added.error();
  EXPECT_EQ(printed,
            "Saved a openrouter key on this Mac. runner_status now counts it for missions started "
            "here.\n");
  EXPECT_EQ(stored("openrouter"), std::optional<std::string>("sk-piped"));

  printed.clear();
  ASSERT_TRUE(run_key(context_, commands::Key{key_actions::List{}}, -1, [&](std::string_view t) {
                printed += t;
              }).ok());
  EXPECT_EQ(printed, "openrouter\n");
  printed.clear();
  ASSERT_TRUE(run_key(context_, commands::Key{key_actions::Remove{"anthropic"}}, -1,
                      [&](std::string_view t) { printed += t; })
                  .ok());
  EXPECT_EQ(printed, "Removed the anthropic key saved on this Mac (if there was one).\n");
}

// ---------------------------------------------------------------- the program on a terminal

TEST(KeyProgram, TypedKeyIsHiddenNeverPrintedAndListedByProviderOnly) {
  TempDir home;
  const std::string key = "sk-live-K3y-0nly-f0r-th1s-t3st";
  PtySession add(
      PtySession::program({"key", "add", " OpenAI "}, home.path(), {{"KIBO_MCP_LOG", "trace"}}));
  ASSERT_TRUE(add.wait_for("Paste your openai API key (input is hidden): ")) << add.screen();
  ASSERT_TRUE(add.wait_for_settings([](const termios& t) { return !(t.c_lflag & ECHO); }));
  add.type(key + "\n");
  EXPECT_EQ(add.finish(), 0) << add.screen();
  EXPECT_NE(add.screen().find("Saved a openai key on this Mac."), std::string::npos)
      << add.screen();
  EXPECT_EQ(add.screen().find("K3y-0nly"), std::string::npos) << add.screen();

  PtySession list(PtySession::program({"key", "list"}, home.path(), {{"KIBO_MCP_LOG", "trace"}}));
  EXPECT_EQ(list.finish(), 0);
  EXPECT_EQ(list.screen(), "openai\r\n");

  // The key is in the secret store, and in no settings file.
  EXPECT_NE(everything_under(home.path() / "secrets").find(key), std::string::npos);
  EXPECT_EQ(everything_under(home.path() / "config").find("K3y-0nly"), std::string::npos);
}

// The command's log stream, at its most detailed level, goes to a file in the log folder while
// the key is typed on the terminal: the file really holds that stream, and never the key.
TEST(KeyProgram, TypedKeyIsInNoLogLine) {
  TempDir home;
  const std::string key = "sk-live-K3y-0nly-f0r-th1s-t3st";
  const fs::path log_file = home.path() / "logs" / "key-add.log";
  fs::create_directories(log_file.parent_path());
  const auto program =
      PtySession::program({"key", "add", "openai"}, home.path(), {{"KIBO_MCP_LOG", "trace"}});
  PtySession add([&] {
    const int fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) return 126;
    return program();
  });
  ASSERT_TRUE(add.wait_for_settings([](const termios& t) { return !(t.c_lflag & ECHO); }));
  add.type(key + "\n");
  EXPECT_EQ(add.finish(), 0) << add.screen();
  // Only the echoed line break and the result reach the terminal.
  EXPECT_EQ(add.screen(),
            "\r\nSaved a openai key on this Mac. runner_status now counts it for missions "
            "started here.\r\n");
  const std::string log = read_file(log_file);
  EXPECT_NE(log.find("Paste your openai API key (input is hidden): "), std::string::npos) << log;
  EXPECT_EQ(log.find("K3y-0nly"), std::string::npos) << log;
  EXPECT_NE(everything_under(home.path() / "secrets").find(key), std::string::npos);
}

TEST(KeyProgram, ReturnAtTheHiddenPromptSavesNothing) {
  TempDir home;
  PtySession add(PtySession::program({"key", "add", "anthropic"}, home.path()));
  ASSERT_TRUE(add.wait_for("(input is hidden): ")) << add.screen();
  ASSERT_TRUE(add.wait_for_settings([](const termios& t) { return !(t.c_lflag & ECHO); }));
  add.type("\n");
  EXPECT_EQ(add.finish(), 1);
  EXPECT_NE(add.screen().find("error: no key entered; nothing was saved"), std::string::npos)
      << add.screen();

  auto listed = kibo::runner::testing::run_without_terminal({"key", "list"}, home.path());
  EXPECT_EQ(listed.out,
            "No provider keys are saved on this Mac. Add one with: kibo-mcp key add <provider>\n");
}

// Ctrl-C (and a hang-up or kill) at the hidden prompt ends the program as the signal would,
// and the terminal echoes again afterwards.
TEST(KeyProgram, InterruptAtTheHiddenPromptGivesEchoBack) {
  struct Case {
    const char* name;
    int signal;  // 0: Ctrl-C typed on the terminal
  };
  for (const Case c : {Case{"Ctrl-C", 0}, Case{"SIGTERM", SIGTERM}, Case{"SIGHUP", SIGHUP}}) {
    SCOPED_TRACE(c.name);
    TempDir home;
    PtySession add(PtySession::program({"key", "add", "anthropic"}, home.path()));
    ASSERT_TRUE(add.wait_for("(input is hidden): ")) << add.screen();
    ASSERT_TRUE(add.wait_for_settings([](const termios& t) { return !(t.c_lflag & ECHO); }));
    add.type("sk-half-typed");
    if (c.signal == 0) {
      add.type("\x03");
    } else {
      ASSERT_EQ(::kill(add.pid(), c.signal), 0);
    }
    EXPECT_EQ(add.finish(), -1) << add.screen();  // ended by the signal
    termios after{};
    ASSERT_TRUE(add.wait_for_settings([&](const termios& t) {
      after = t;
      return true;
    }));
    EXPECT_TRUE(after.c_lflag & ECHO);
    EXPECT_EQ(add.screen().find("half-typed"), std::string::npos) << add.screen();
  }
}

TEST(KeyProgram, PipedKeyNeedsNoPrompt) {
  TempDir home;
  auto added = kibo::runner::testing::run_without_terminal({"key", "add", "xai"}, home.path(),
                                                           "xai-piped-key\r\n");
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.err, "");
  EXPECT_EQ(
      added.out,
      "Saved a xai key on this Mac. runner_status now counts it for missions started here.\n");
  auto listed = kibo::runner::testing::run_without_terminal({"key", "list"}, home.path());
  EXPECT_EQ(listed.out, "xai\n");
  auto unknown =
      kibo::runner::testing::run_without_terminal({"key", "remove", "Nope"}, home.path());
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "error: unknown provider 'Nope': use one of " + kAllIds + "\n");
}

// A folder given as standard input (`key add openai < folder`) is named as such, with what to
// do instead, and nothing is saved.
TEST(KeyProgram, AFolderOnStandardInputIsNamedAndNothingIsSaved) {
  TempDir home;
  process::Command c =
      kibo::runner::testing::program_command({"key", "add", "openai"}, home.path(), {});
  c.args = {"-c", "dir=$1; shift; exec \"$@\" <\"$dir\"", "sh", home.path().string(), c.program,
            "key", "add", "openai"};
  c.program = "/bin/sh";
  const auto added = kibo::runner::testing::finish_run(c);
  EXPECT_EQ(added.status, 1);
  EXPECT_EQ(added.out, "");
  EXPECT_EQ(added.err,
            "error: standard input is a folder, not a key, so nothing was saved: paste the key at "
            "a terminal with `kibo-mcp key add openai`, or pipe it in with `printf '%s\\n' "
            "\"$KEY\" | kibo-mcp key add openai`.\n");
  auto listed = kibo::runner::testing::run_without_terminal({"key", "list"}, home.path());
  EXPECT_EQ(listed.out,
            "No provider keys are saved on this Mac. Add one with: kibo-mcp key add <provider>\n");
}

// A full disk under the secret store: `key add` names the file it could not write and the
// system's reason, and saves nothing. The store's folder is a small tmpfs filled to the brim.
TEST(KeyProgram, AFullDiskIsNamedWithTheFileAndTheReason) {
  TempDir home;
  const fs::path secrets = home.path() / "secrets";
  fs::create_directories(secrets);
  ASSERT_EQ(::mount("tmpfs", secrets.c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0)
      << std::strerror(errno);
  struct Unmounted {
    fs::path at;
    ~Unmounted() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{secrets};
  {
    std::ofstream filler(secrets / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
    }
  }

  auto added = kibo::runner::testing::run_without_terminal({"key", "add", "xai"}, home.path(),
                                                           "xai-key-for-a-full-disk\n");
  EXPECT_EQ(added.status, 1);
  EXPECT_EQ(added.out, "");
  EXPECT_NE(added.err.find("No space left on device"), std::string::npos) << added.err;
  EXPECT_NE(added.err.find(secrets.string() + "/"), std::string::npos) << added.err;
  EXPECT_EQ(added.err.find("xai-key-for-a-full-disk"), std::string::npos) << added.err;
  fs::remove(secrets / "filler");
  auto listed = kibo::runner::testing::run_without_terminal({"key", "list"}, home.path());
  EXPECT_EQ(listed.out,
            "No provider keys are saved on this Mac. Add one with: kibo-mcp key add <provider>\n");
}

// A secret store that cannot be read (its folder replaced by a file, which root cannot read
// either): `key list` says so and fails, instead of saying no key is saved.
TEST(KeyProgram, AnUnreadableSecretStoreFailsTheListWithTheReason) {
  TempDir home;
  std::ofstream(home.path() / "secrets") << "not a folder";
  auto listed = kibo::runner::testing::run_without_terminal({"key", "list"}, home.path());
  EXPECT_EQ(listed.status, 1);
  EXPECT_EQ(listed.out, "");
  EXPECT_EQ(listed.err.find("No provider keys"), std::string::npos) << listed.err;
  EXPECT_TRUE(listed.err.starts_with("error: the key saved on this Mac for '")) << listed.err;
  EXPECT_NE(listed.err.find("can't be read (Keychain error "), std::string::npos) << listed.err;
}

}  // namespace

}  // namespace key_command_test
