// The Google sign-in of the Drive lane through the built program: `kibo-mcp watch --dir` in a
// temporary home, Google's token endpoint and Drive API played by the loopback Google fake
// behind a TLS front whose test root the program trusts through KIBO_MCP_TEST_CA_FILE, the
// owner socket reached by this test program as the installed Vorn Controls (its path is what
// the runner accepts), and `curl` as the browser that brings Google's redirect home.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "controls/core/owner_ipc.h"
#include "controls/core/owner_state.h"
#include "platform/secret_store.h"
#include "tests/support/files.h"
#include "tests/support/google_drive_fake.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"
#include "tests/support/test_context.h"
#include "tests/support/tls_front.h"

namespace {

namespace fs = std::filesystem;
using namespace kibo;
using namespace kibo::controls;

constexpr const char* kClientId = "123-fake.apps.googleusercontent.com";

bool wait_until(const std::function<bool()>& done, int seconds = 60) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (done()) return true;
    ::usleep(50'000);
  }
  return done();
}

std::string read_or_empty(const fs::path& p) {
  return fs::exists(p) ? test::read_file(p) : std::string();
}

// The query of a URL as decoded parameters.
std::map<std::string, std::string> query_of(const std::string& url) {
  const size_t q = url.find('?');
  return test::GoogleDriveFake::parameters(q == std::string::npos ? "" : std::string_view(url).substr(q + 1));
}

// One shell word.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

class GoogleSignInThroughRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(test::make_test_certificates(tls_.path(), "127.0.0.1", "IP:127.0.0.1"), "");
    front_.emplace(0, (tls_.path() / "host.crt").string(), (tls_.path() / "host.key").string(),
                   google_.server().port());
    google_.set_client_id(kClientId);
    google_.set_account_email("owner@example.com");
    fs::create_directories(home_.path() / "missions");
    fs::create_directories(home_.path() / "install");
    // The runner accepts the peer that runs <install>/vorn-controls: here, this program.
    fs::create_symlink(fs::read_symlink("/proc/self/exe"), home_.path() / "install" / "vorn-controls");
  }
  void TearDown() override { stop(); }

  fs::path config() const { return home_.path() / "config"; }
  fs::path socket() const { return config() / "repository-owner.sock"; }
  std::string google_base() const { return "https://127.0.0.1:" + std::to_string(front_->port()); }
  std::string log() const { return read_or_empty(home_.path() / "watch.err"); }

  // Starts `kibo-mcp watch --dir` and waits for its owner socket.
  void start(bool trust_test_root = true) {
    process::Command c;
    c.program = "/bin/sh";
    c.args = {"-c", "exec \"$0\" \"$@\" 2>\"$KIBO_TEST_STDERR\"", KIBO_MCP_BINARY, "watch", "--dir",
              (home_.path() / "missions").string()};
    c.env_remove = {"KIBO_MCP_LOG_JSON",  "OPENAI_API_KEY",    "ANTHROPIC_API_KEY", "OPENROUTER_API_KEY",
                    "KIBO_GITHUB_TOKEN",  "KIBO_GMAIL_TOKEN",  "KIBO_IMAP_HOST",    "KIBO_MCP_TOOL_DIR",
                    "KIBO_MCP_SECRET_STORE_DIR", "VORN_GOOGLE_OAUTH_CLIENT_SECRET",
                    "VORN_GOOGLE_OAUTH_AUTH_URL", "KIBO_MCP_TEST_CA_FILE"};
    c.env_set = {{"HOME", home_.path().string()},
                 {"KIBO_MCP_CONFIG_DIR", config().string()},
                 {"KIBO_MCP_LOG_DIR", (home_.path() / "logs").string()},
                 {"KIBO_MCP_LOG", "info"},
                 {"KIBO_MCP_INSTALLED_PROGRAM", (home_.path() / "install" / "kibo-mcp").string()},
                 {"VORN_GOOGLE_OAUTH_CLIENT_ID", kClientId},
                 {"VORN_GOOGLE_OAUTH_TOKEN_URL", google_base() + "/token"},
                 {"VORN_GOOGLE_DRIVE_API_BASE", google_base()},
                 {"KIBO_TEST_STDERR", (home_.path() / "watch.err").string()}};
    if (trust_test_root) c.env_set.push_back({"KIBO_MCP_TEST_CA_FILE", (tls_.path() / "root.crt").string()});
    c.stdout_mode = process::Output::Null;
    c.stderr_mode = process::Output::Null;
    c.timeout.reset();
    auto started = test::process_runner().start(c);
    ASSERT_TRUE(started.ok());
    runner_.emplace(std::move(*started));
    ASSERT_TRUE(wait_until([&] { return fs::exists(socket()); })) << log();
    ipc_.emplace(socket(), KIBO_MCP_BINARY);
  }

  void stop() {
    ipc_.reset();
    if (!runner_) return;
    ::kill(runner_->pid(), SIGTERM);
    wait_until([&] {
      auto ended = runner_->has_exited();
      return !ended || *ended;
    }, 20);
    runner_->kill_group();
    runner_->reap();
    runner_.reset();
  }

  json::Value call(const std::string& method) {
    auto answer = ipc_->call(method, json::Object{});
    EXPECT_TRUE(answer.ok()) << method << ": " << (answer.ok() ? "" : answer.error().message) << "\n" << log();
    return answer.ok() ? *answer : json::Value();
  }
  // The lane as Vorn Controls reads it from the owner state.
  GoogleDriveLaneStatus lane() {
    auto state = read_owner_state(call("state"));
    EXPECT_TRUE(state.ok()) << (state.ok() ? "" : state.error().message);
    if (!state.ok() || !state->google_drive) return {};
    return *state->google_drive;
  }

  struct Attempt {
    std::string auth_url;
    std::string redirect_uri;
    std::string state;
    std::string challenge;
  };
  Attempt connect() {
    const json::Value answer = call("google_drive_connect");
    Attempt a;
    if (const std::string* url = answer.is_object() ? answer.find("auth_url")->get_string() : nullptr) a.auth_url = *url;
    const auto q = query_of(a.auth_url);
    if (q.count("redirect_uri") != 0) a.redirect_uri = q.at("redirect_uri");
    if (q.count("state") != 0) a.state = q.at("state");
    if (q.count("code_challenge") != 0) a.challenge = q.at("code_challenge");
    return a;
  }
  // What curl, as the browser, is shown after following Google's redirect: status and page.
  std::string browse_back(const Attempt& a, const std::string& query) {
    return test::command_output("curl -sS -w '\\n%{http_code}' " + quoted(a.redirect_uri + "?" + query) +
                                " 2>&1");
  }

  // The lane's refresh token as the runner's Keychain holds it (the stand-in trusts the program
  // that wrote it, so it is read as that program).
  std::optional<std::string> stored_refresh_token() {
    platform::FileSecretStore store(home_.path() / "Library" / "Keychains" / "kibo-mcp-secrets",
                                    fs::canonical(KIBO_MCP_BINARY).string());
    auto found = store.copy_matching("net.zentrak.vornp0.google-drive", "refresh-token");
    if (found.status != 0) return std::nullopt;
    return std::string(found.value.begin(), found.value.end());
  }

  test::TempDir home_{"kibo-google-bin"};
  test::TempDir tls_{"kibo-google-tls"};
  test::GoogleDriveFake google_;
  std::optional<test::TlsFront> front_;
  std::optional<process::StartedChild> runner_;
  std::optional<OwnerIPC> ipc_;
};

TEST_F(GoogleSignInThroughRunner, ConnectsThroughTheLoopbackCallbackAndDisconnectRemovesTheToken) {
  start();
  const Attempt a = connect();
  // The page the owner's browser is sent to: Google's own, which Controls accepts.
  EXPECT_TRUE(is_valid_authorization_url(a.auth_url)) << a.auth_url;
  EXPECT_TRUE(a.redirect_uri.starts_with("http://127.0.0.1:")) << a.auth_url;
  EXPECT_TRUE(a.redirect_uri.ends_with("/oauth2callback")) << a.auth_url;
  EXPECT_EQ(query_of(a.auth_url)["client_id"], kClientId);
  GoogleDriveLaneStatus pending = lane();
  EXPECT_EQ(pending.state, "authorizing");
  EXPECT_EQ(pending.auth_url, a.auth_url);

  const std::string page = browse_back(a, "state=" + a.state + "&code=" + google_.issue_code(a.challenge, a.redirect_uri));
  EXPECT_TRUE(page.ends_with("\n200")) << page;
  EXPECT_NE(page.find("Google account connected"), std::string::npos) << page;

  GoogleDriveLaneStatus active;
  ASSERT_TRUE(wait_until([&] {
    active = lane();
    return active.state != "authorizing";
  })) << log();
  EXPECT_TRUE(is_active_lane(active)) << json::write(lane_status_json(active)) << "\n" << log();
  EXPECT_EQ(active.email, "owner@example.com");
  const auto granted = google_.granted_refresh_tokens();
  ASSERT_EQ(granted.size(), 1u);
  EXPECT_EQ(stored_refresh_token(), granted[0]);
  // Every call reached the fake through the TLS front, none refused.
  EXPECT_EQ(front_->failed_handshakes(), 0);
  // The follow-up published this Mac's card in the app-data folder.
  bool card = false;
  for (const auto& r : google_.requests()) card = card || r.method == "POST";
  EXPECT_TRUE(card) << log();

  const json::Value gone = call("google_drive_disconnect");
  EXPECT_TRUE(gone.is_object()) << json::write(gone);
  const GoogleDriveLaneStatus after = lane();
  EXPECT_EQ(after.state, "disconnected");
  EXPECT_FALSE(after.connected);
  EXPECT_EQ(stored_refresh_token(), std::nullopt);
  // No secret reached the log.
  EXPECT_EQ(log().find(granted[0]), std::string::npos);
}

TEST_F(GoogleSignInThroughRunner, AForeignStateIsTurnedAwayAndTheOwnersCallbackStillCompletes) {
  start();
  const Attempt a = connect();
  const std::string code = google_.issue_code(a.challenge, a.redirect_uri);
  const std::string refused = browse_back(a, "state=not-" + a.state + "&code=" + code);
  EXPECT_TRUE(refused.ends_with("\n400")) << refused;
  EXPECT_NE(refused.find("Invalid authorization state"), std::string::npos) << refused;
  EXPECT_EQ(lane().state, "authorizing");
  EXPECT_TRUE(google_.granted_refresh_tokens().empty());

  const std::string page = browse_back(a, "state=" + a.state + "&code=" + code);
  EXPECT_TRUE(page.ends_with("\n200")) << page;
  EXPECT_TRUE(wait_until([&] { return is_active_lane(lane()); })) << log();
}

TEST_F(GoogleSignInThroughRunner, ATokenEndpointRefusalEndsTheAttemptWithItsClass) {
  start();
  const Attempt a = connect();
  google_.fail_next("/token", test::CannedResponse::with_status(
                                  400, R"({"error": "invalid_grant", "error_description": "Bad Request"})"));
  const std::string page =
      browse_back(a, "state=" + a.state + "&code=" + google_.issue_code(a.challenge, a.redirect_uri));
  EXPECT_TRUE(page.ends_with("\n400")) << page;
  EXPECT_NE(page.find("Google sign-in did not complete"), std::string::npos) << page;
  GoogleDriveLaneStatus ended;
  ASSERT_TRUE(wait_until([&] {
    ended = lane();
    return ended.state != "authorizing";
  })) << log();
  EXPECT_EQ(ended.state, "disconnected");
  EXPECT_FALSE(is_active_lane(ended));
  EXPECT_EQ(ended.last_error_class, "oauth_invalid_grant");
  EXPECT_EQ(stored_refresh_token(), std::nullopt);
}

TEST_F(GoogleSignInThroughRunner, WithoutTheTestRootTheFakeIsNotTrusted) {
  // The endpoints stay https: an unknown certificate fails the exchange, nothing is granted.
  start(false);
  const Attempt a = connect();
  const std::string page =
      browse_back(a, "state=" + a.state + "&code=" + google_.issue_code(a.challenge, a.redirect_uri));
  EXPECT_TRUE(page.ends_with("\n400")) << page;
  GoogleDriveLaneStatus ended;
  ASSERT_TRUE(wait_until([&] {
    ended = lane();
    return ended.state != "authorizing";
  })) << log();
  EXPECT_EQ(ended.last_error_class, "oauth_token_network_error");
  EXPECT_GE(front_->failed_handshakes(), 1);
  EXPECT_TRUE(google_.granted_refresh_tokens().empty());
}

}  // namespace
