// The Google sign-in of the Drive lane through the built program: `kibo-mcp watch --dir` in a
// temporary home, Google's token endpoint and Drive API played by the loopback Google fake
// behind a TLS front whose test root the program trusts through KIBO_MCP_TEST_CA_FILE, and
// `curl` as the browser that brings Google's redirect home. The owner is first this test
// program, installed as Vorn Controls and calling the owner socket itself, then the headless
// Controls (tests/controls/runner_controls_fixture.h) with its PAM check and recording opener.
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
#include "tests/controls/runner_controls_fixture.h"
#include "tests/support/files.h"
#include "tests/support/google_drive_fake.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"
#include "tests/support/test_context.h"
#include "tests/support/tls_front.h"

namespace google_sign_in_binary_tests {
namespace {

namespace fs = std::filesystem;
using namespace kibo;
using namespace kibo::controls;

constexpr const char* kClientId = "123-fake.apps.googleusercontent.com";

using kibo::test::wait_until;

// A missing file reads as empty text, so a log or lane file can be asked for before the runner has
// written it.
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
  // The shell expands nothing inside single quotes. A callback URL needs this, because a bare `&`
  // between two parameters would end the curl command there.
  std::string out = "'";
  for (char c : text) {
    // A single quote cannot stand inside a single-quoted word, so the word is closed, an escaped
    // quote is added and the word is opened again: `it's` becomes `'it'\''s'`.
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

// The Google fake behind a TLS front with a throw-away root, and the runner's variables that
// lead to it (the test root trusted unless told otherwise).
class GoogleOverTls {
 public:
  // The certificates must be on disk before the front is built from them. A constructor cannot use
  // ASSERT macros, since they return a value-less failure from the function, so a failure is
  // recorded with EXPECT and `front_` stays empty; the fixtures then stop at `up()`.
  GoogleOverTls() {
    const std::string made = test::make_test_certificates(tls_.path(), "127.0.0.1", "IP:127.0.0.1");
    EXPECT_EQ(made, "");
    if (!made.empty()) return;
    // Port 0 lets the system choose a free port, and `base()` asks the front afterwards which one
    // it got. The front passes the decrypted traffic to the fake's own port.
    front_.emplace(0, (tls_.path() / "host.crt").string(), (tls_.path() / "host.key").string(),
                   google.server().port());
    google.set_client_id(kClientId);
    google.set_account_email("owner@example.com");
  }
  bool up() const { return front_.has_value(); }
  // Needs `front_` to hold a value, so `up()` has to be checked before this or `environment()` is
  // called.
  std::string base() const { return "https://127.0.0.1:" + std::to_string(front_->port()); }
  int failed_handshakes() const { return front_->failed_handshakes(); }
  // The token endpoint and the Drive API share one base, so a single front and certificate serve
  // both. The address of the sign-in page is not set here, which leaves the runner with Google's
  // own.
  std::vector<std::pair<std::string, std::string>> environment(bool trust_test_root = true) const {
    std::vector<std::pair<std::string, std::string>> env = {
        {"KIBO_MCP_LOG", "info"},
        {"VORN_GOOGLE_OAUTH_CLIENT_ID", kClientId},
        {"VORN_GOOGLE_OAUTH_TOKEN_URL", base() + "/token"},
        {"VORN_GOOGLE_DRIVE_API_BASE", base()}};
    if (trust_test_root) env.emplace_back("KIBO_MCP_TEST_CA_FILE", (tls_.path() / "root.crt").string());
    return env;
  }

  // Declared before `front_`, and members are destroyed in reverse order, so the front is gone
  // before the server it forwards to.
  test::GoogleDriveFake google;

 private:
  test::TempDir tls_{"kibo-google-tls"};
  std::optional<test::TlsFront> front_;
};

// The lane's refresh token as the runner's Keychain under `home` holds it (the stand-in trusts
// the program that wrote it, so it is read as that program).
std::optional<std::string> stored_refresh_token(const fs::path& home) {
  platform::FileSecretStore store(home / "Library" / "Keychains" / "kibo-mcp-secrets",
                                  fs::canonical(KIBO_MCP_BINARY).string());
  auto found = store.copy_matching("net.zentrak.vornp0.google-drive", "refresh-token");
  // Every non-zero status becomes nullopt, whatever its reason. A nullopt after a disconnect
  // therefore gets its meaning from the same lookup having found the token before.
  if (found.status != 0) return std::nullopt;
  return std::string(found.value.begin(), found.value.end());
}

// What curl, as the browser, is shown after following Google's redirect: the page, a newline
// and the status.
std::string browse_back(const std::string& redirect_uri, const std::string& query) {
  // `-w` writes the status on a line of its own after the body, so one string serves both checks:
  // its end for the status, a search for the page's text. When no HTTP answer arrives curl writes
  // 000 as the status.
  return test::command_output("curl -sS -w '\\n%{http_code}' " + quoted(redirect_uri + "?" + query) + " 2>&1");
}

// Here the test program is the owner. `start()` launches the runner and opens the client,
// `connect()` begins a sign-in and `browse_back()` plays the browser's return. SetUp does not
// start the runner, so a test calls `start()` itself, with or without trust in the test root,
// before it uses anything that goes through `ipc_`.
class GoogleSignInThroughRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.up());
    fs::create_directories(home_.path() / "missions");
    // The runner takes as Vorn Controls whoever names the group of <install>/vorn-controls:
    // here, this program, installed there and holding the test's group.
    std::string refusal;
    ASSERT_TRUE(install_.act_as_installed_controls(&refusal)) << refusal;
  }
  // GoogleTest calls this after a failed assertion too, and before the members are destroyed, so
  // the runner is stopped while its home folder and the fake still exist.
  void TearDown() override { stop(); }

  fs::path config() const { return home_.path() / "config"; }
  fs::path socket() const { return config() / "repository-owner.sock"; }
  // The shell in `start()` sends the runner's standard error to this file; the process runner
  // itself discards that stream.
  std::string log() const { return read_or_empty(home_.path() / "watch.err"); }

  // Starts `kibo-mcp watch --dir` and waits for its owner socket.
  void start(bool trust_test_root = true) {
    process::Command c;
    c.program = "/bin/sh";
    // With `sh -c`, the first word after the script becomes `$0` and the rest `$@`, so the binary
    // and its arguments need no quoting. `exec` replaces the shell by the runner under the same
    // process id: stopping the child then stops the runner itself, and the socket's peer is the
    // expected program.
    c.args = {"-c", "exec \"$0\" \"$@\" 2>\"$KIBO_TEST_STDERR\"", KIBO_MCP_BINARY, "watch", "--dir",
              (home_.path() / "missions").string()};
    // Variables inherited from whoever runs the tests must not decide the outcome. A test root set
    // outside, for example, would defeat the run that starts without trust; `environment()` adds
    // it back below when it is wanted.
    c.env_remove = {"KIBO_MCP_LOG_JSON",  "OPENAI_API_KEY",    "ANTHROPIC_API_KEY", "OPENROUTER_API_KEY",
                    "KIBO_GITHUB_TOKEN",  "KIBO_GMAIL_TOKEN",  "KIBO_IMAP_HOST",    "KIBO_MCP_TOOL_DIR",
                    "KIBO_MCP_SECRET_STORE_DIR", "VORN_GOOGLE_OAUTH_CLIENT_SECRET",
                    "VORN_GOOGLE_OAUTH_AUTH_URL", "KIBO_MCP_TEST_CA_FILE"};
    // Home, configuration and logs all lie under the temporary folder, and `socket()`, `log()` and
    // `stored_refresh_token()` look in these same places. A path changed here must be changed
    // there too.
    c.env_set = {{"HOME", home_.path().string()},
                 {"KIBO_MCP_CONFIG_DIR", config().string()},
                 {"KIBO_MCP_LOG_DIR", (home_.path() / "logs").string()},
                 {"KIBO_MCP_INSTALLED_PROGRAM", (install_.folder() / "kibo-mcp").string()},
                 {"KIBO_TEST_STDERR", (home_.path() / "watch.err").string()}};
    for (const auto& kv : fake_.environment(trust_test_root)) c.env_set.push_back(kv);
    c.stdout_mode = process::Output::Null;
    c.stderr_mode = process::Output::Null;
    // The runner is a service that stays up until `stop()`, so the command carries no time limit.
    c.timeout.reset();
    auto started = test::process_runner().start(c);
    ASSERT_TRUE(started.ok());
    runner_.emplace(std::move(*started));
    // Starting the process returns before the runner has made its socket, so the client is created
    // only once the file is there. If it never appears, the runner's log is printed with the
    // failure.
    ASSERT_TRUE(wait_until([&] { return fs::exists(socket()); })) << log();
    // The second argument is the program that the process behind the socket has to be running; a
    // client expecting another one refuses to talk to it.
    ipc_.emplace(socket(), KIBO_MCP_BINARY);
  }

  void stop() {
    // The client goes before the process it talks to.
    ipc_.reset();
    kibo::test::stop_started_child(runner_);
  }

  // A failed call is recorded as a test failure together with the runner's log, and a default
  // value is returned so that the helpers still have something to look at.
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

  // Waits until the lane has left "authorizing"; false when it has not within the wait.
  bool wait_for_settled_lane(GoogleDriveLaneStatus& status) {
    // The last status read stays in `status`, so the caller's checks look at the very answer that
    // ended the wait. Leaving "authorizing" covers success and failure alike; the caller has to
    // tell them apart.
    return wait_until([&] {
      status = lane();
      return status.state != "authorizing";
    });
  }

  // What one authorization URL carries that the redirect home needs: `state` goes back in the
  // callback, while the challenge and the redirect URI go to the fake when it issues a code. A
  // parameter missing from the URL leaves its field empty.
  struct Attempt {
    std::string auth_url;
    std::string redirect_uri;
    std::string state;
    std::string challenge;
  };
  // The sign-in page is never loaded. The runner's answer holds its URL, and the test takes from
  // it what Google would send back or bind the code to.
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
  std::string browse_back(const Attempt& a, const std::string& query) {
    // The namespace is spelled out because the member of the same name hides the free function;
    // the bare name would find only this class's own.
    return google_sign_in_binary_tests::browse_back(a.redirect_uri, query);
  }
  std::optional<std::string> stored_refresh_token() {
    return google_sign_in_binary_tests::stored_refresh_token(home_.path());
  }

  // Declared first and so destroyed last: `google_` refers into it, and the runner started later
  // talks to it.
  GoogleOverTls fake_;
  test::GoogleDriveFake& google_ = fake_.google;
  test::TempDir home_{"kibo-google-bin"};
  test::TestInstall install_;
  std::optional<process::StartedChild> runner_;
  std::optional<OwnerIPC> ipc_;
};

// The whole successful path in order: pending lane, callback, token exchange, stored token,
// disconnect. The token in the store is compared with the one the fake granted, so the value is
// followed from one end to the other.
TEST_F(GoogleSignInThroughRunner, ConnectsThroughTheLoopbackCallbackAndDisconnectRemovesTheToken) {
  start();
  const Attempt a = connect();
  // The page the owner's browser is sent to: Google's own, which Controls accepts.
  EXPECT_TRUE(is_valid_authorization_url(a.auth_url)) << a.auth_url;
  // The port is chosen at run time, so only the start and the end of the redirect URI can be
  // checked.
  EXPECT_TRUE(a.redirect_uri.starts_with("http://127.0.0.1:")) << a.auth_url;
  EXPECT_TRUE(a.redirect_uri.ends_with("/oauth2callback")) << a.auth_url;
  EXPECT_EQ(query_of(a.auth_url)["client_id"], kClientId);
  GoogleDriveLaneStatus pending = lane();
  EXPECT_EQ(pending.state, "authorizing");
  EXPECT_EQ(pending.auth_url, a.auth_url);

  // Under PKCE a code belongs to the challenge sent with the authorization request, so the fake is
  // given this attempt's challenge and redirect URI when it issues one.
  const std::string page = browse_back(a, "state=" + a.state + "&code=" + google_.issue_code(a.challenge, a.redirect_uri));
  EXPECT_TRUE(page.ends_with("\n200")) << page;
  EXPECT_NE(page.find("Google account connected"), std::string::npos) << page;

  GoogleDriveLaneStatus active;
  // The page and the lane are two separate signs of success, so the test waits for the lane rather
  // than expecting it to have changed by the time the page arrives.
  ASSERT_TRUE(wait_for_settled_lane(active)) << log();
  EXPECT_TRUE(is_active_lane(active)) << json::write(lane_status_json(active)) << "\n" << log();
  EXPECT_EQ(active.email, "owner@example.com");
  const auto granted = google_.granted_refresh_tokens();
  ASSERT_EQ(granted.size(), 1u);
  // A missing token compares unequal to any string, so this fails both for no token and for a
  // wrong one.
  EXPECT_EQ(stored_refresh_token(), granted[0]);
  // Every call reached the fake through the TLS front, none refused.
  EXPECT_EQ(fake_.failed_handshakes(), 0);
  // The follow-up published this Mac's card in the app-data folder.
  bool card = false;
  for (const auto& r : google_.requests()) card = card || r.method == "POST";
  EXPECT_TRUE(card) << log();

  const json::Value gone = call("google_drive_disconnect");
  EXPECT_TRUE(gone.is_object()) << json::write(gone);
  // The lane is read again from the owner state, so the check does not rest on the answer to the
  // disconnect call alone.
  const GoogleDriveLaneStatus after = lane();
  EXPECT_EQ(after.state, "disconnected");
  EXPECT_FALSE(after.connected);
  EXPECT_EQ(stored_refresh_token(), std::nullopt);
  // No secret reached the log: the refresh token, an access token, the code, the verifier.
  const std::string logged = log();
  // The log was read after the disconnect, so this search covers connecting, the callback and the
  // removal together.
  EXPECT_EQ(logged.find(granted[0]), std::string::npos);
  EXPECT_EQ(logged.find("ya29."), std::string::npos);
  EXPECT_EQ(logged.find("4/fake-code"), std::string::npos);
  EXPECT_EQ(logged.find("code_verifier"), std::string::npos);
  // An empty or wrong log would satisfy the four searches above. Finding the lane file's name
  // shows that they looked through what the runner really wrote.
  EXPECT_NE(logged.find("google-drive-lane.json"), std::string::npos) << "not the runner's log:\n" << logged;
}

// Both callbacks carry the same code and differ only in the state. The 200 for the second shows
// that the refusal ended neither the attempt nor its listener.
TEST_F(GoogleSignInThroughRunner, AForeignStateIsTurnedAwayAndTheOwnersCallbackStillCompletes) {
  start();
  const Attempt a = connect();
  const std::string code = google_.issue_code(a.challenge, a.redirect_uri);
  const std::string refused = browse_back(a, "state=not-" + a.state + "&code=" + code);
  EXPECT_TRUE(refused.ends_with("\n400")) << refused;
  EXPECT_NE(refused.find("Invalid authorization state"), std::string::npos) << refused;
  EXPECT_EQ(lane().state, "authorizing");
  // No refresh token was granted, so the turned-away callback did not lead to a completed
  // exchange.
  EXPECT_TRUE(google_.granted_refresh_tokens().empty());

  const std::string page = browse_back(a, "state=" + a.state + "&code=" + code);
  EXPECT_TRUE(page.ends_with("\n200")) << page;
  EXPECT_TRUE(wait_until([&] { return is_active_lane(lane()); })) << log();
}

TEST_F(GoogleSignInThroughRunner, ATokenEndpointRefusalEndsTheAttemptWithItsClass) {
  start();
  const Attempt a = connect();
  // Set before the callback, because it is the callback that makes the runner ask the token
  // endpoint. The refusal then meets that very request.
  google_.fail_next("/token", test::CannedResponse::with_status(
                                  400, R"({"error": "invalid_grant", "error_description": "Bad Request"})"));
  const std::string page =
      browse_back(a, "state=" + a.state + "&code=" + google_.issue_code(a.challenge, a.redirect_uri));
  // The browser's page already reports the refusal, so the runner answers the callback only after
  // it knows how the exchange went.
  EXPECT_TRUE(page.ends_with("\n400")) << page;
  EXPECT_NE(page.find("Google sign-in did not complete"), std::string::npos) << page;
  GoogleDriveLaneStatus ended;
  ASSERT_TRUE(wait_for_settled_lane(ended)) << log();
  EXPECT_EQ(ended.state, "disconnected");
  EXPECT_FALSE(is_active_lane(ended));
  // The class is built from the endpoint's error code: `invalid_grant` in the JSON body comes out
  // as `oauth_invalid_grant`.
  EXPECT_EQ(ended.last_error_class, "oauth_invalid_grant");
  EXPECT_EQ(stored_refresh_token(), std::nullopt);
}

TEST_F(GoogleSignInThroughRunner, WithoutTheTestRootTheFakeIsNotTrusted) {
  // The endpoints stay https: an unknown certificate fails the exchange, nothing is granted.
  start(false);
  // Beginning a sign-in only produces a URL and a listener, so it works even though the runner
  // will not accept the fake's certificate. The failure shows at the exchange.
  const Attempt a = connect();
  const std::string page =
      browse_back(a, "state=" + a.state + "&code=" + google_.issue_code(a.challenge, a.redirect_uri));
  EXPECT_TRUE(page.ends_with("\n400")) << page;
  GoogleDriveLaneStatus ended;
  ASSERT_TRUE(wait_for_settled_lane(ended)) << log();
  // A class of its own for a connection that failed keeps this case apart from a refusal sent by
  // the endpoint, such as `oauth_invalid_grant`.
  EXPECT_EQ(ended.last_error_class, "oauth_token_network_error");
  // The front counts the broken handshake on its own side, independently of the runner's report,
  // so the count is waited for and not read just once.
  EXPECT_TRUE(wait_until([&] { return fake_.failed_handshakes() >= 1; }));
  EXPECT_TRUE(google_.granted_refresh_tokens().empty());
}

// ---------------------------------------------------------------- through the headless Controls

constexpr std::string_view kCompleteInBrowser =
    "Complete Google sign-in in your browser to connect Vorn's hidden app-data folder on this Mac.";
// `poll_until_notice()` compares the whole text, so this must match what Controls shows to the
// letter.
constexpr std::string_view kAccountConnected =
    "Google account connected. Open Vorn on your Android phone, sign in to the same Google "
    "account, and scan this Mac's link QR.";
constexpr std::string_view kAccountDisconnected =
    "Google account disconnected and refresh token removed from Keychain.";
// Controls gives this text under "error", while the three above arrive under "notice".
constexpr std::string_view kNothingPending =
    "No active Google authorization URL is pending. Start Connect Google Account again.";

std::string text_of(const json::Value& answer, std::string_view key) {
  const json::Value* v = answer.is_object() ? answer.find(key) : nullptr;
  return v != nullptr && v->is_string() ? v->as_string() : std::string("<none>");
}
// The list holds every page opened since the fixture started, not just those of the last command:
// a connect followed by a reopen gives two entries.
std::vector<std::string> opened_by(const json::Value& answer) {
  std::vector<std::string> out;
  const json::Value* v = answer.is_object() ? answer.find("opened") : nullptr;
  if (v == nullptr || !v->is_array()) return out;
  for (const json::Value& url : v->as_array()) out.push_back(url.as_string());
  return out;
}
// A missing or non-boolean member counts as false.
bool flag_of(const json::Value& answer, std::string_view key) {
  const json::Value* v = answer.is_object() ? answer.find(key) : nullptr;
  return v != nullptr && v->is_bool() && v->as_bool();
}

// Here the headless Controls is the owner, and a test drives it by named commands and reads the
// JSON answers. Unlike in the fixture above, SetUp leaves the runner started, Controls connected
// and the right password typed.
class GoogleSignInFromControls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.up());
    kibo::controls::testing::RunnerControlsOptions options;
    // The options are moved into the runner on the next line, so the environment has to be
    // complete by now.
    options.environment = fake_.environment();
    runner_.emplace(std::move(options));
    ASSERT_TRUE(runner_->ready());
    runner_->type_password(std::string(kibo::controls::testing::kOwnerPassword));
    ASSERT_TRUE(flag_of(runner_->controls("refresh"), "connected")) << runner_->driver_log();
  }
  // Both logs are joined, so the search for the refresh token covers Controls as well as the
  // runner.
  std::string log() const { return runner_->runner_log() + runner_->driver_log(); }
  // The lane's file as the runner last wrote it.
  json::Value lane_file() const {
    auto v = json::parse(read_or_empty(runner_->config_dir() / "google-drive-lane.json"));
    return v.ok() ? *v : json::Value();
  }
  // The sign-in poll's checks until the notice is `wanted` (at most the poll's 95).
  json::Value poll_until_notice(std::string_view wanted) {
    // The last answer is returned even when the notice never came, so callers compare the notice
    // again and can print what they got instead.
    json::Value answer;
    for (int i = 0; i < 95; ++i) {
      answer = runner_->controls("poll");
      if (text_of(answer, "notice") == wanted) break;
    }
    return answer;
  }

  GoogleOverTls fake_;
  test::GoogleDriveFake& google_ = fake_.google;
  std::optional<kibo::controls::testing::RunnerControls> runner_;
};

TEST_F(GoogleSignInFromControls, ConnectReachesTheActiveLaneNoticeAndDisconnectRemovesTheToken) {
  const json::Value connecting = runner_->controls("google-connect");
  EXPECT_EQ(text_of(connecting, "error"), "<none>") << json::write(connecting) << log();
  EXPECT_EQ(text_of(connecting, "notice"), kCompleteInBrowser);
  EXPECT_TRUE(flag_of(connecting, "poll"));
  const std::vector<std::string> opened = opened_by(connecting);
  ASSERT_EQ(opened.size(), 1u) << json::write(connecting);
  const std::string auth_url = opened[0];
  EXPECT_TRUE(is_valid_authorization_url(auth_url)) << auth_url;
  // The map is const, so parameters are read with `at()`, which throws on a missing key. The two
  // counts below report a missing state or challenge before that.
  const auto q = query_of(auth_url);
  EXPECT_EQ(q.count("state"), 1u);
  EXPECT_EQ(q.count("code_challenge"), 1u);

  // Reopening while the sign-in is pending opens the same page again.
  EXPECT_EQ(opened_by(runner_->controls("google-reopen")), (std::vector<std::string>{auth_url, auth_url}));

  // A callback with another state is turned away; the sign-in still waits.
  const std::string code = google_.issue_code(q.at("code_challenge"), q.at("redirect_uri"));
  const std::string refused = browse_back(q.at("redirect_uri"), "state=x" + q.at("state") + "&code=" + code);
  EXPECT_TRUE(refused.ends_with("\n400")) << refused;
  const json::Value waiting = runner_->controls("poll");
  EXPECT_EQ(text_of(waiting, "notice"), kCompleteInBrowser) << json::write(waiting);
  EXPECT_EQ(text_of(waiting, "error"), "<none>");

  const std::string page = browse_back(q.at("redirect_uri"), "state=" + q.at("state") + "&code=" + code);
  EXPECT_TRUE(page.ends_with("\n200")) << page;
  const json::Value active = poll_until_notice(kAccountConnected);
  EXPECT_EQ(text_of(active, "notice"), kAccountConnected) << json::write(active) << log();
  EXPECT_TRUE(flag_of(active, "connected"));
  const auto granted = google_.granted_refresh_tokens();
  ASSERT_EQ(granted.size(), 1u);
  EXPECT_EQ(stored_refresh_token(runner_->home()), granted[0]);
  EXPECT_EQ(text_of(lane_file(), "email"), "owner@example.com");

  const json::Value gone = runner_->controls("google-disconnect");
  EXPECT_EQ(text_of(gone, "notice"), kAccountDisconnected) << json::write(gone) << log();
  EXPECT_EQ(text_of(gone, "error"), "<none>");
  // "connected" in an answer from Controls is its link to the runner, true since SetUp before any
  // sign-in. In the lane's file the same word is about the Google account, which is why it is
  // false there a few lines on.
  EXPECT_TRUE(flag_of(gone, "connected"));
  EXPECT_FALSE(flag_of(gone, "poll"));
  EXPECT_EQ(stored_refresh_token(runner_->home()), std::nullopt);
  EXPECT_FALSE(flag_of(lane_file(), "connected")) << json::write(lane_file());
  // Nothing is pending any more.
  EXPECT_EQ(text_of(runner_->controls("google-reopen"), "error"), kNothingPending);
  EXPECT_EQ(log().find(granted[0]), std::string::npos);
}

TEST_F(GoogleSignInFromControls, AWrongPasswordStartsNoSignIn) {
  // Replaces the right password that SetUp typed.
  runner_->type_password("wrong-horse");
  const json::Value refused = runner_->controls("google-connect");
  EXPECT_EQ(text_of(refused, "error"), "Authentication failure") << json::write(refused);
  EXPECT_TRUE(opened_by(refused).empty());
  EXPECT_FALSE(flag_of(refused, "poll"));
  // The runner was never asked: its state shows no sign-in to reopen, and Google saw nothing.
  EXPECT_TRUE(flag_of(runner_->controls("refresh"), "connected"));
  EXPECT_EQ(text_of(runner_->controls("google-reopen"), "error"), kNothingPending);
  EXPECT_TRUE(google_.requests().empty());
  // With the right one the sign-in starts.
  runner_->type_password(std::string(kibo::controls::testing::kOwnerPassword));
  // One entry and not two: the refused attempt opened nothing.
  EXPECT_EQ(opened_by(runner_->controls("google-connect")).size(), 1u);
}

TEST_F(GoogleSignInFromControls, ATokenEndpointRefusalEndsThePollWithoutTheNotice) {
  const json::Value connecting = runner_->controls("google-connect");
  const std::vector<std::string> opened = opened_by(connecting);
  ASSERT_EQ(opened.size(), 1u) << json::write(connecting) << log();
  const auto q = query_of(opened[0]);
  google_.fail_next("/token", test::CannedResponse::with_status(
                                  400, R"({"error": "invalid_grant", "error_description": "Bad Request"})"));
  const std::string page = browse_back(
      q.at("redirect_uri"),
      "state=" + q.at("state") + "&code=" + google_.issue_code(q.at("code_challenge"), q.at("redirect_uri")));
  EXPECT_TRUE(page.ends_with("\n400")) << page;
  // The poll sees the lane leave "authorizing" for an inactive state and ends silently.
  for (int i = 0; i < 3; ++i) {
    // Several checks in a row show that the ending is stable: the notice of the connect stays, and
    // neither an error nor the connected text follows later.
    const json::Value checked = runner_->controls("poll");
    EXPECT_EQ(text_of(checked, "notice"), kCompleteInBrowser) << json::write(checked);
    EXPECT_EQ(text_of(checked, "error"), "<none>");
  }
  // Since the answers carry no error, the reason for the failure is looked up in the lane's file.
  EXPECT_EQ(text_of(lane_file(), "last_error_class"), "oauth_invalid_grant") << json::write(lane_file());
  EXPECT_EQ(stored_refresh_token(runner_->home()), std::nullopt);
}

TEST_F(GoogleSignInFromControls, ASecondConnectReplacesTheFirstWhoseCallbackFindsNobody) {
  const std::vector<std::string> first = opened_by(runner_->controls("google-connect"));
  ASSERT_EQ(first.size(), 1u) << log();
  const json::Value again = runner_->controls("google-connect");
  const std::vector<std::string> opened = opened_by(again);
  // The record keeps growing, so `opened[0]` is the first attempt's page and `opened[1]` the
  // second's.
  ASSERT_EQ(opened.size(), 2u) << json::write(again);
  EXPECT_NE(opened[1], first[0]);
  EXPECT_TRUE(flag_of(again, "poll"));
  const auto old_q = query_of(first[0]);
  const auto q = query_of(opened[1]);
  EXPECT_NE(old_q.at("state"), q.at("state"));
  // The first attempt's thread ends and takes its listener with it.
  EXPECT_TRUE(wait_until([&] {
    // The probe carries no query, so it cannot complete an attempt. Only the status is printed,
    // and 000 means that no HTTP answer came. `; true` lets the shell end with success although
    // curl fails on the refused connection.
    return test::command_output("curl -s -o /dev/null -w '%{http_code}' " + quoted(old_q.at("redirect_uri")) +
                                "; true") == "000";
  })) << first[0];
  // The state and code are the right ones for the first attempt, so the missing listener is the
  // only thing that stops them.
  const std::string stale = browse_back(old_q.at("redirect_uri"),
      "state=" + old_q.at("state") + "&code=" + google_.issue_code(old_q.at("code_challenge"), old_q.at("redirect_uri")));
  EXPECT_TRUE(stale.ends_with("\n000")) << stale;

  const std::string page = browse_back(
      q.at("redirect_uri"),
      "state=" + q.at("state") + "&code=" + google_.issue_code(q.at("code_challenge"), q.at("redirect_uri")));
  EXPECT_TRUE(page.ends_with("\n200")) << page;
  EXPECT_EQ(text_of(poll_until_notice(kAccountConnected), "notice"), kAccountConnected) << log();
  // One token for two attempts: only the second was exchanged.
  EXPECT_EQ(google_.granted_refresh_tokens().size(), 1u);
}

}  // namespace
}  // namespace google_sign_in_binary_tests
