// The Google sign-in against the loopback Google fake over real sockets: the browser's
// callback and the other requests a local port gets, each failure's class and page, the
// grant's checks, cancellation by a second connect, and the time limit.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "base/json.h"
#include "platform/http_client.h"
#include "runner/couriers/google_drive_lane.h"
#include "runner/couriers/google_drive_sign_in.h"
#include "tests/support/google_drive_fake.h"
#include "tests/support/raw_http.h"
#include "tests/support/test_context.h"

namespace kibo::runner::drive {
namespace {

using test::CannedResponse;
using test::GoogleDriveFake;

// Set without spaces around it, because the authorization URL is later compared with this exact
// text.
constexpr const char* kSignInClientId = "123-fake.apps.googleusercontent.com";

// The query of a URL as decoded parameters.
std::map<std::string, std::string> sign_in_query_of(const std::string& url) {
  const size_t q = url.find('?');
  return GoogleDriveFake::parameters(q == std::string::npos ? "" : std::string_view(url).substr(q + 1));
}

uint16_t port_of(const std::string& redirect_uri) {
  const std::string prefix = "http://127.0.0.1:";
  return static_cast<uint16_t>(std::stoi(redirect_uri.substr(prefix.size())));
}

// Whether the port stops listening within a few seconds (the attempt's thread ends).
bool stops_listening(uint16_t port) {
  // 500 tries with 10 ms between them make about five seconds at most. The port is polled because
  // the attempt's thread closes it in its own time, after the call or reply that ended the
  // attempt.
  for (int i = 0; i < 500; ++i) {
    if (test::connection_refused(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// What a test needs to play the browser's part, all taken from the authorization URL. A default
// one, with port 0, stands for a sign-in that did not start.
struct Attempt {
  std::string auth_url;
  std::string redirect_uri;
  std::string state;
  std::string challenge;
  uint16_t port = 0;
};

// Runs the sign-in through the real HTTP sender against the fake's endpoints, with the lane, the
// secrets and the config folder shared by the whole test. The lane is built from context_ in
// SetUp, so a test that changes the settings afterwards builds a new lane from them.
class DriveSignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = tc_.context();
    context_.http = std::make_shared<platform::CurlHttpSender>(context_.environment);
    // The fake is reached over plain http on loopback. Without this setting google_oauth_config
    // would refuse its URLs and fall back to Google's own.
    context_.google_oauth.allow_loopback_http = true;
    context_.google_oauth.client_id = kSignInClientId;
    context_.google_oauth.auth_url = fake_.auth_url();
    context_.google_oauth.token_url = fake_.token_url();
    context_.google_oauth.drive_api_base = fake_.base();
    fake_.set_account_email("owner@example.com");
    // The lane and the tests use the same secret store, so stored_token sees what a sign-in wrote.
    secrets_ = std::make_shared<KeychainDriveSecretStore>(context_);
    lane_ = std::make_shared<DriveLane>(context_, tc_.config_dir(), secrets_);
  }

  // Starts a sign-in and takes its URL apart for the test. A refusal is reported with EXPECT and
  // an empty Attempt, since gtest's ASSERT macros can't be used in a function that returns a
  // value.
  Attempt begin(json::Object payload = {}) {
    auto answer = begin_google_sign_in(lane_, payload, services_);
    EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error());
    if (!answer.ok()) return {};
    EXPECT_EQ(answer->find("state")->as_string(), "authorizing");
    // 300 seconds is the default callback_window, given to the caller as the time left to finish.
    EXPECT_EQ(answer->find("expires_in_secs")->get_u64(), 300u);
    EXPECT_EQ(answer->find("google_drive")->find("state")->as_string(), "authorizing");
    Attempt a;
    a.auth_url = answer->find("auth_url")->as_string();
    const auto q = sign_in_query_of(a.auth_url);
    a.redirect_uri = q.at("redirect_uri");
    a.state = q.at("state");
    a.challenge = q.at("code_challenge");
    a.port = port_of(a.redirect_uri);
    return a;
  }
  // Asks the fake for a fresh code tied to this attempt's challenge and redirect address, so a
  // code is made for the attempt that will redeem it.
  std::string code_for(const Attempt& a) { return fake_.issue_code(a.challenge, a.redirect_uri); }
  test::RawReply get(const Attempt& a, const std::string& target) {
    // One Host line and no body make this the plain request the server accepts as a callback; a
    // second Host or a body gets the 404 page instead.
    return test::raw_exchange(a.port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  test::RawReply callback(const Attempt& a, const std::string& query) {
    return get(a, "/oauth2callback?" + query);
  }
  bool pending() {
    // The attempt's own thread clears the pending entry, so it is read under the lane's mutex.
    std::lock_guard lock(lane_->runtime_mu);
    return lane_->runtime.pending.has_value();
  }
  json::Value snapshot() { return snapshot_json(drive_lane_snapshot(*lane_)); }
  std::string snapshot_state() { return snapshot().find("state")->as_string(); }
  // A failed read and an absent token both give nullopt here, so a test that must tell them apart
  // has to ask secrets_ itself.
  std::optional<std::string> stored_token() {
    auto t = secrets_->read_refresh_token();
    return t.ok() ? *t : std::nullopt;
  }

  // Members are destroyed in reverse order, so the fixture lets go of the lane and the secrets
  // before the fake and the test context they were built on.
  test::TestContext tc_{"drive-sign-in"};
  platform::Context context_;
  GoogleDriveFake fake_;
  std::shared_ptr<KeychainDriveSecretStore> secrets_;
  std::shared_ptr<DriveLane> lane_;
  // The first service is the identity check made before a sign-in starts, and here it succeeds.
  // The second is the follow-up to a finished sign-in, which only notes its arguments; it can run
  // away from the test's thread, hence the mutex.
  SignInServices services_{[] { return Status(); },
                           [this](const std::string& session,
                                  std::shared_ptr<const link::LinkStore> store) {
                             std::lock_guard lock(mu_);
                             follow_ups_.emplace_back(session, store != nullptr);
                           }};
  std::mutex mu_;
  // The session id of each follow-up and whether it came with a link store.
  std::vector<std::pair<std::string, bool>> follow_ups_;
};

TEST_F(DriveSignInTest, AuthorizationUrlCarriesPkceAndState) {
  const Attempt a = begin();
  ASSERT_TRUE(a.auth_url.starts_with(fake_.auth_url() + "?client_id="));
  const auto q = sign_in_query_of(a.auth_url);
  EXPECT_EQ(q.at("client_id"), kSignInClientId);
  EXPECT_EQ(q.at("response_type"), "code");
  EXPECT_EQ(q.at("scope"), "https://www.googleapis.com/auth/drive.appdata");
  EXPECT_EQ(q.at("code_challenge_method"), "S256");
  // Google gives out a refresh token only for offline access, and asking for consent makes it do
  // so again for an account that agreed before. An answer without that token fails the sign-in.
  EXPECT_EQ(q.at("access_type"), "offline");
  EXPECT_EQ(q.at("prompt"), "consent");
  EXPECT_EQ(a.state.size(), 32u);
  // An S256 challenge is a SHA-256 digest in base64url without padding: 256 bits at 6 bits a
  // character need 43 characters.
  EXPECT_EQ(a.challenge.size(), 43u);
  EXPECT_TRUE(a.redirect_uri.ends_with("/oauth2callback"));
  EXPECT_EQ(snapshot().find("auth_url")->as_string(), a.auth_url);
  // The waiting thread carries its name (the system keeps its first 15 bytes).
  bool named = false;
  // The thread may not have started or taken its name yet when begin returns, so the list of tasks
  // is read again for up to about five seconds.
  for (int i = 0; i < 500 && !named; ++i) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      // The comparison is with the shortened name of 15 characters; the full name would never
      // match here.
      named = named || name == "kibo-google-oau";
    }
    if (!named) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(named);
  ASSERT_TRUE(disconnect_drive_lane(*lane_).ok());  // ends the thread
  EXPECT_TRUE(stops_listening(a.port));
  EXPECT_FALSE(pending());
}

TEST_F(DriveSignInTest, BrowserOpensOnlyForGooglesSignInOrigin) {
  const std::filesystem::path tools = tc_.root() / "tools";
  const std::filesystem::path log = tools / "open.log";
  std::filesystem::create_directories(tools);
  {
    // The inner scope closes the stream, so the script is written out in full before it is made
    // executable and run.
    std::ofstream script(tools / "open");
    // Writes the number of arguments first and then each one on its own line. A URL passed whole
    // gives "1" and the URL; one split at its '&' signs or joined by options would give another
    // count.
    script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '" << log.string() << "'\n";
  }
  std::filesystem::permissions(tools / "open", std::filesystem::perms::owner_all);
  context_.tools.dir = tools;
  struct Row {
    std::string name;
    std::optional<std::string> auth_url;  // none: Google's default endpoint
    // Null leaves the key out of the payload, which is a different case from an explicit false.
    // Only the JSON boolean true opens the browser; the text "true" does not.
    json::Value open_browser;             // null: absent
    bool opens;
  };
  // The look-alike host starts with the same characters as Google's, and the other port shares its
  // host name, so comparing a prefix or the host alone would let one of them through. Scheme, host
  // and port have to match together.
  const std::vector<Row> rows = {
      {"default endpoint", std::nullopt, json::Value(true), true},
      {"false", std::nullopt, json::Value(false), false},
      {"absent", std::nullopt, json::Value(), false},
      {"the text true", std::nullopt, json::Value("true"), false},
      {"look-alike host", "https://accounts.google.com.example/o/oauth2/v2/auth", json::Value(true), false},
      {"other port", "https://accounts.google.com:8443/o/oauth2/v2/auth", json::Value(true), false},
      {"loopback endpoint", fake_.auth_url(), json::Value(true), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The script appends to its log, so the line of an earlier row would otherwise be read again
    // for this one.
    std::filesystem::remove(log);
    context_.google_oauth.auth_url = row.auth_url;
    lane_ = std::make_shared<DriveLane>(context_, tc_.config_dir(), secrets_);
    json::Object payload;
    if (!row.open_browser.is_null()) payload.set("open_browser", row.open_browser);
    const Attempt a = begin(std::move(payload));
    std::string opened;
    // The log is read as soon as begin returns, with no wait, so this relies on the tool having
    // finished by then. No log at all means that the tool was not run.
    if (std::filesystem::exists(log)) {
      std::ifstream in(log);
      opened.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_EQ(opened, row.opens ? "1\n" + a.auth_url + "\n" : "");
    // Ends this row's waiting thread before the next row replaces lane_.
    ASSERT_TRUE(disconnect_drive_lane(*lane_).ok());
  }
}

TEST_F(DriveSignInTest, SuccessAfterStrayRequestsStoresTheGrantAndRecordsTheSession) {
  const Attempt a = begin();
  // A connection that sends nothing is closed without a word.
  const int idle = test::connect_to(a.port);
  ::shutdown(idle, SHUT_WR);
  // Only the sending side was shut down, so the server sees the end of input without a request
  // while this side could still read an answer.
  EXPECT_EQ(test::read_to_close(idle), "");
  ::close(idle);

  const test::RawReply favicon = get(a, "/favicon.ico");
  // The reply is compared byte for byte, so a change to a header, the style or the wording has to
  // be made here too. Content-Length counts bytes: the dash in the title takes three of them.
  EXPECT_EQ(favicon.raw,
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: "
            "no-store\r\nContent-Security-Policy: default-src 'none'; style-src "
            "'unsafe-inline'\r\nConnection: close\r\nContent-Length: 608\r\n\r\n"
            "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Vorn \xE2\x80\x94 "
            "Not found</title><style>body{font-family:-apple-system,BlinkMacSystemFont,sans-serif;"
            "background:#0e1217;color:#e8eef5;display:flex;align-items:center;justify-content:center;"
            "min-height:100vh;margin:0;padding:24px}main{max-width:460px;background:#161c24;border:1px "
            "solid #2b3646;border-radius:14px;padding:28px}h1{font-size:19px;margin:0 0 10px 0}"
            "p{font-size:14px;line-height:1.5;color:#b8c4d4;margin:0}</style></head><body><main><h1>"
            "Not found</h1><p>Return to the Google Sign-In tab to finish connecting Vorn.</p></main>"
            "</body></html>");
  const test::RawReply post = test::raw_exchange(
      a.port, "POST /oauth2callback?state=" + a.state + " HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  // The state is right and only the method is wrong, so the right state alone must not end the
  // wait.
  EXPECT_EQ(post.status, 405);
  EXPECT_NE(post.body.find("Expected GET callback from Google Sign-In."), std::string::npos);
  // A local process guessing the state gets the error page; the wait goes on.
  const test::RawReply wrong = callback(a, "code=stolen&state=guess");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_NE(wrong.body.find("Invalid authorization state"), std::string::npos);
  const test::RawReply huge = test::raw_exchange(a.port, "GET /" + std::string(20'000, 'a') + "\r\n\r\n");
  EXPECT_EQ(huge.status, 404);
  // After the five stray connections the attempt is still open, and the fake has granted nothing,
  // so none of them led to a code exchange.
  EXPECT_TRUE(pending());
  EXPECT_TRUE(fake_.granted_refresh_tokens().empty());

  // The state given twice: the last one counts.
  const test::RawReply done = callback(a, "state=guess&code=" + code_for(a) + "&state=" + a.state);
  EXPECT_EQ(done.status, 200);
  EXPECT_NE(done.body.find("Google account connected"), std::string::npos);

  // These checks do not wait, so they rely on the attempt having cleared its pending entry and
  // saved its results before the page goes to the browser.
  EXPECT_FALSE(pending());
  ASSERT_EQ(fake_.granted_refresh_tokens().size(), 1u);
  EXPECT_EQ(stored_token(), fake_.granted_refresh_tokens()[0]);
  const PersistedDriveLaneState file = load_drive_lane_state(tc_.config_dir());
  EXPECT_TRUE(file.connected);
  EXPECT_EQ(file.email, "owner@example.com");
  ASSERT_TRUE(file.session_id);
  // A new session starts with its last poll set to the moment of connection.
  EXPECT_EQ(file.last_poll_at, file.connected_at);
  {
    std::lock_guard lock(mu_);
    // The follow-up ran once, with the session id that was also written to the state file.
    ASSERT_EQ(follow_ups_.size(), 1u);
    EXPECT_EQ(follow_ups_[0].first, *file.session_id);
    EXPECT_TRUE(follow_ups_[0].second);
  }
  const json::Value snap = snapshot();
  EXPECT_EQ(snap.find("state")->as_string(), "connected");
  EXPECT_EQ(snap.find("email")->as_string(), "owner@example.com");
  // The session is live: the lane opens the same store.
  auto handle = open_drive_lane(*lane_);
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->session_id, *file.session_id);
  // The page is sent before the thread is done with the port, so this one is polled and not
  // checked at once.
  EXPECT_TRUE(stops_listening(a.port));
}

TEST_F(DriveSignInTest, IdleConnectionDoesNotEndTheWait) {
  const Attempt a = begin();
  const int idle = test::connect_to(a.port);  // sends nothing; the read gives up after 5 s
  // The idle socket is closed only after this reply has come, so the success can't be owed to its
  // having gone away.
  const test::RawReply done = callback(a, "code=" + code_for(a) + "&state=" + a.state);
  ::close(idle);
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(snapshot_state(), "connected");
}

TEST_F(DriveSignInTest, FailureTable) {
  struct Case {
    std::string name;
    // Runs after the settings are put back and before the sign-in begins, so it can prepare the
    // fake or replace lane_.
    std::function<void()> arrange;
    // A function and not a text, because the query needs the state and the code of an attempt that
    // does not exist yet.
    std::function<std::string(const Attempt&)> query;
    // The class as it ends up in the state file, which may be the neutral one instead of the one
    // the failure was given.
    std::string error_class;
    std::string title;
  };
  // A callback with nothing wrong in it, so the failure has to come from the code exchange or a
  // later check.
  const auto good = [this](const Attempt& a) { return "code=" + code_for(a) + "&state=" + a.state; };
  const std::string incomplete = "Google sign-in did not complete";
  // The rows follow the path of a sign-in: the callback's parameters, the code exchange, the
  // checks of the grant, and last the probe of Drive. An error parameter wins over a code beside
  // it, and "code=+%20" decodes to two spaces, which count as no code.
  const Case cases[] = {
      {"access denied beside a code", [] {},
       [](const Attempt& a) { return "error=access_denied&code=x&state=" + a.state; },
       "oauth_access_denied", "Google sign-in cancelled"},
      {"no code", [] {}, [](const Attempt& a) { return "state=" + a.state; }, "oauth_missing_code",
       "Missing authorization code"},
      {"blank code", [] {}, [](const Attempt& a) { return "code=+%20&state=" + a.state; },
       "oauth_missing_code", "Missing authorization code"},
      {"unknown code", [] {}, [](const Attempt& a) { return "code=4/forged&state=" + a.state; },
       "oauth_invalid_grant", incomplete},
      {"refusal that is not JSON",
       [this] { fake_.fail_next("/token", CannedResponse::with_status(502, "<html>bad gateway")); },
       good, "oauth_token_http_502", incomplete},
      {"invalid_client without a secret", [this] { fake_.require_client_secret("GOCSPX-needed"); },
       // The class names a secret marker ("client_secret"), so normalizing it stores the
       // neutral class instead.
       good, "drive_error", incomplete},
      {"invalid_client with a secret",
       [this] {
         // This lane does have a secret, but not the one the fake wants. It is built again here
         // because the loop has just made one from settings without a secret.
         fake_.require_client_secret("GOCSPX-needed");
         context_.google_oauth.client_secret = "GOCSPX-other";
         lane_ = std::make_shared<DriveLane>(context_, tc_.config_dir(), secrets_);
       },
       good, "oauth_invalid_client", incomplete},
      {"answer that is not JSON",
       [this] { fake_.fail_next("/token", CannedResponse::with_status(200, "{\"access_token\":")); },
       good, "oauth_invalid_token_json", incomplete},
      {"scope without app data",
       [this] { fake_.set_granted_scope("openid https://www.googleapis.com/auth/drive.file"); }, good,
       "oauth_missing_appdata_scope", incomplete},
      {"no refresh token", [this] { fake_.omit_granted_refresh_token(true); }, good,
       "drive_error", incomplete},  // "refresh_token" is a secret marker too
      {"probe refused",
       [this] {
         // The code exchange itself succeeds in this row. The 503 from the probe becomes
         // "drive_probe_" followed by the error class text "unavailable", and the token already
         // granted must not remain in the secret store.
         fake_.fail_next("/drive/v3/changes/startPageToken",
                         GoogleDriveFake::google_error(503, "backendError", "Backend Error", "UNAVAILABLE"));
       },
       good, "drive_probe_unavailable", incomplete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake and context_ outlive a row, so whatever an earlier arrange changed is put back
    // first; otherwise the demand for a client secret would fail the rows after it for the wrong
    // reason.
    fake_.require_client_secret(std::nullopt);
    fake_.set_granted_scope("https://www.googleapis.com/auth/drive.appdata");
    fake_.omit_granted_refresh_token(false);
    context_.google_oauth.client_secret.reset();
    lane_ = std::make_shared<DriveLane>(context_, tc_.config_dir(), secrets_);
    c.arrange();
    const Attempt a = begin();
    const test::RawReply reply = callback(a, c.query(a));
    // The browser gets 400 whatever went wrong behind it, even where the fake answered 502 or 503.
    EXPECT_EQ(reply.status, 400);
    EXPECT_NE(reply.body.find("<h1>" + c.title + "</h1>"), std::string::npos) << reply.body;
    EXPECT_FALSE(pending());
    EXPECT_EQ(load_drive_lane_state(tc_.config_dir()).last_error_class, c.error_class);
    // The lane was never connected in this test, so a failure leaves it disconnected. A lane that
    // has a session becomes degraded instead.
    EXPECT_EQ(snapshot_state(), "disconnected");
    EXPECT_FALSE(stored_token()) << "a failed attempt stored a refresh token";
    EXPECT_TRUE(stops_listening(a.port));
  }
}

// The code exchange's answer is valid JSON whatever type its expires_in has (the lifetime is
// then the default) and whatever its refresh_token holds; only a non-empty text is a refresh
// token, and without one the sign-in has no grant to keep.
TEST_F(DriveSignInTest, TokenAnswerMembersOfEveryType) {
  struct Case {
    // A JSON object whose members are put into the fake's token answer, where a refresh_token
    // takes the place of the one the fake would give.
    const char* members;
    std::optional<std::string> stored;  // none: the sign-in fails for want of a refresh token
  };
  // Only expires_in varies in the first five rows, up to the largest unsigned 64-bit number, and
  // none of its forms may fail the sign-in. The later rows vary the refresh token, where a number,
  // an empty text or an object does not count as one.
  const Case cases[] = {
      {R"({"expires_in":"3600"})", "granted"},
      {R"({"expires_in":3600.0})", "granted"},
      {R"({"expires_in":-5})", "granted"},
      {R"({"expires_in":null})", "granted"},
      {R"({"expires_in":18446744073709551615})", "granted"},
      {R"({"expires_in":[1],"refresh_token":"1//given-as-text"})", "1//given-as-text"},
      {R"({"refresh_token":42})", std::nullopt},
      {R"({"refresh_token":""})", std::nullopt},
      {R"({"refresh_token":{"token":"1//x"}})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    // The rows that succeed leave a token behind, which would make the check for no stored token
    // fail in the rows after them.
    ASSERT_TRUE(secrets_->delete_refresh_token().ok());
    auto members = json::parse(c.members);
    ASSERT_TRUE(members.ok());
    fake_.set_token_answer_members(members->as_object());
    lane_ = std::make_shared<DriveLane>(context_, tc_.config_dir(), secrets_);
    const Attempt a = begin();
    const test::RawReply reply = callback(a, "code=" + code_for(a) + "&state=" + a.state);
    fake_.set_token_answer_members({});
    // The state file still holds the session of the rows that succeeded, so the failing rows check
    // the class and the secret store but not the lane's state.
    if (!c.stored) {
      EXPECT_EQ(reply.status, 400);
      // "oauth_missing_refresh_token" names a secret marker and is stored as the neutral class;
      // an answer refused as unreadable would be "oauth_invalid_token_json".
      EXPECT_EQ(load_drive_lane_state(tc_.config_dir()).last_error_class, "drive_error");
      EXPECT_FALSE(stored_token());
    } else {
      EXPECT_EQ(reply.status, 200) << reply.body;
      EXPECT_EQ(snapshot_state(), "connected");
      // "granted" stands for the fake's own token, known only after the exchange. The fake keeps
      // its grants from row to row, so this row's is the last.
      const std::string want =
          *c.stored == "granted" ? fake_.granted_refresh_tokens().back() : *c.stored;
      EXPECT_EQ(stored_token(), want);
    }
    EXPECT_TRUE(stops_listening(a.port));
  }
}

TEST_F(DriveSignInTest, FailedSignInLeavesAConnectedLaneDegraded) {
  const Attempt first = begin();
  ASSERT_EQ(callback(first, "code=" + code_for(first) + "&state=" + first.state).status, 200);
  const auto connected = load_drive_lane_state(tc_.config_dir());
  const Attempt second = begin();
  EXPECT_EQ(callback(second, "error=access_denied&state=" + second.state).status, 400);
  const auto after = load_drive_lane_state(tc_.config_dir());
  // The failed attempt only adds its error class to the file. The lane stays connected under the
  // same session id, and a connected lane with such an error shows as degraded.
  EXPECT_TRUE(after.connected);
  EXPECT_EQ(after.session_id, connected.session_id);
  EXPECT_EQ(after.last_error_class, "oauth_access_denied");
  EXPECT_EQ(snapshot_state(), "degraded");
}

TEST_F(DriveSignInTest, SecondConnectEndsTheFirstWithoutATrace) {
  const Attempt first = begin();
  const Attempt second = begin();
  EXPECT_TRUE(stops_listening(first.port));
  EXPECT_TRUE(pending());
  // The file equals a fresh state, so the attempt that was replaced recorded neither a session nor
  // an error class.
  EXPECT_EQ(load_drive_lane_state(tc_.config_dir()), new_drive_lane_state(std::nullopt));
  ASSERT_EQ(callback(second, "code=" + code_for(second) + "&state=" + second.state).status, 200);
  std::lock_guard lock(mu_);
  // One entry after two attempts: only the second, which finished, led to a follow-up.
  EXPECT_EQ(follow_ups_.size(), 1u);
}

TEST_F(DriveSignInTest, GrantOfACancelledAttemptNeverReachesTheSecretStore) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool stalled = false;
  bool release = false;
  int calls = 0;
  // Holds the first code exchange inside the fake until the test lets it go. Later calls pass
  // straight through, or the second sign-in at the end would be held as well.
  fake_.set_token_gate([&] {
    std::unique_lock lock(gate_mu);
    if (++calls != 1) return;
    stalled = true;
    gate_cv.notify_all();
    // Waiting gives up gate_mu, which the test needs in order to set release.
    gate_cv.wait(lock, [&] { return release; });
  });
  const Attempt first = begin();
  test::RawReply first_reply;
  // The callback gets no reply while the exchange is held, so it runs on a thread of its own and
  // leaves the test free to start the second attempt.
  std::thread browser([&] { first_reply = callback(first, "code=" + code_for(first) + "&state=" + first.state); });
  {
    std::unique_lock lock(gate_mu);
    // Makes sure the first exchange is under way before the second sign-in starts, so that the
    // cancellation falls between the request for the grant and its answer.
    gate_cv.wait(lock, [&] { return stalled; });
  }
  const Attempt second = begin();
  {
    std::lock_guard lock(gate_mu);
    release = true;
  }
  gate_cv.notify_all();
  browser.join();
  EXPECT_EQ(first_reply.raw, "");  // closed without a page
  // The fake did grant a token to the first attempt, so the empty secret store below shows that
  // the grant was discarded, not that there was none.
  ASSERT_EQ(fake_.granted_refresh_tokens().size(), 1u);
  EXPECT_FALSE(stored_token());
  EXPECT_EQ(load_drive_lane_state(tc_.config_dir()), new_drive_lane_state(std::nullopt));
  EXPECT_TRUE(pending());

  ASSERT_EQ(callback(second, "code=" + code_for(second) + "&state=" + second.state).status, 200);
  ASSERT_EQ(fake_.granted_refresh_tokens().size(), 2u);
  EXPECT_EQ(stored_token(), fake_.granted_refresh_tokens()[1]);
}

// Fills in the sign-in by hand and runs it on the test's own thread, because begin_google_sign_in
// would use the default window of 300 seconds.
TEST_F(DriveSignInTest, ShortenedWindowTimesOutWithoutAPage) {
  auto listener = bind_loopback_listener();
  ASSERT_TRUE(listener.ok());
  GoogleSignIn s;
  s.lane = lane_;
  s.listener_fd = listener->fd;
  s.config = google_oauth_config(context_, *secrets_);
  // With a window of zero the time is up as soon as the wait starts, so the test needs no sleep.
  s.config.callback_window = std::chrono::seconds(0);
  s.redirect_uri = "http://127.0.0.1:" + std::to_string(listener->port) + "/oauth2callback";
  s.code_verifier = std::string(43, 'v');
  s.state = std::string(32, 's');
  s.attempt_id = "attempt";
  s.cancel = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(lane_->runtime_mu);
    // The id and the cancel flag are the same as in s, so the pending entry and the run describe
    // one attempt, and the run has an entry to clear.
    lane_->runtime.pending = PendingGoogleAuthorization{"attempt", "https://x", s.cancel};
  }
  run_google_sign_in(std::move(s));
  EXPECT_FALSE(pending());
  EXPECT_EQ(load_drive_lane_state(tc_.config_dir()).last_error_class, "oauth_callback_timeout");
  // Checked at once and without polling: run_google_sign_in has returned, and the listener it was
  // given must be closed by then.
  EXPECT_TRUE(test::connection_refused(listener->port));
}

TEST_F(DriveSignInTest, StartRefusals) {
  // A blank setting falls back to the built-in client id, so this refusal appears only where the
  // built-in id is empty too.
  context_.google_oauth.client_id = " ";
  auto blank = std::make_shared<DriveLane>(context_, tc_.config_dir(), secrets_);
  auto refused = begin_google_sign_in(blank, {}, services_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Google OAuth client_id is empty");

  // An identity check that fails, with the fixture's follow-up kept. Its text reaches the caller
  // behind the prefix "this Mac's identity: ".
  const SignInServices no_identity([] { return Status(err(std::string("OSStatus(-25308)"))); },
                                   services_.follow_up);
  auto identity = begin_google_sign_in(lane_, {}, no_identity);
  ASSERT_FALSE(identity.ok());
  EXPECT_EQ(identity.error(), "this Mac's identity: OSStatus(-25308)");
  // A refused start must leave nothing behind: no pending entry, and no state file where there was
  // none before.
  EXPECT_FALSE(pending());
  EXPECT_FALSE(std::filesystem::exists(drive_lane_path(tc_.config_dir())));

  // A given client secret is stored trimmed.
  const Attempt a = begin(json::Object{{"client_secret", json::Value("  GOCSPX-given  ")}});
  EXPECT_EQ(*secrets_->read_client_secret(), "GOCSPX-given");
  ASSERT_TRUE(disconnect_drive_lane(*lane_).ok());
  EXPECT_TRUE(stops_listening(a.port));
}

TEST(DriveIdTokenEmail, ReadsDisplayEmailOnly) {
  // Builds the three parts of an ID token, of which only the middle one carries claims. The header
  // is an empty object and the last part no real signature, so the reader must take the address
  // without checking either.
  const auto token = [](const std::string& claims) {
    return GoogleDriveFake::base64url("{}") + "." + GoogleDriveFake::base64url(claims) + ".sig";
  };
  EXPECT_EQ(id_token_email(token(R"({"email":" a@b.example "})")), "a@b.example");
  EXPECT_EQ(id_token_email(token(R"({"email":"no-at"})")), std::nullopt);
  // There is an '@' in this one, yet it is refused: "ya29." is how Google's access tokens begin,
  // and such a text must not be shown as an address.
  EXPECT_EQ(id_token_email(token(R"({"email":"ya29.x@b"})")), std::nullopt);
  EXPECT_EQ(id_token_email(token(R"({"mail":"a@b"})")), std::nullopt);
  EXPECT_EQ(id_token_email("single-part"), std::nullopt);
  // Padded base64url is read too.
  std::string padded = GoogleDriveFake::base64url(R"({"email":"a@b"})");
  while (padded.size() % 4 != 0) padded.push_back('=');
  EXPECT_EQ(id_token_email("h." + padded + ".s"), "a@b");
}

// A peer that trickles its request head a byte at a time is cut off one socket time-out after
// it was accepted (on the lane's clock) and closed without a page; the wait goes on and the
// browser's own callback still completes the sign-in.
TEST_F(DriveSignInTest, ATricklingPeerIsCutOffAndTheWaitGoesOn) {
  // This clock moves only when the test advances it, so the time-out depends on the loop below and
  // not on real time. The lane is built again to take it up.
  auto clock = std::make_shared<time::ManualClock>();
  context_.clock = clock;
  lane_ = std::make_shared<DriveLane>(context_, tc_.config_dir(), secrets_);
  const Attempt a = begin();
  const int fd = test::connect_to(a.port, 5);
  ASSERT_GE(fd, 0);
  test::send_all(fd, "GET /oauth2callback?state=");
  // Each byte comes one second later on the lane's clock; the head may take five of them.
  bool cut_off = false;
  int sent = 0;
  // Gives up after 60 bytes, far more than the five seconds allowed, so a server that never cuts
  // the peer off fails the test instead of hanging it.
  for (; sent < 60 && !cut_off; ++sent) {
    clock->advance(std::chrono::seconds(1));
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would
    // end the test process.
    if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) {
      cut_off = true;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    // Waits up to 200 ms of real time for the server's thread to act on the new clock value. A
    // time-out here means that the connection is still open, and the next byte follows.
    if (::poll(&p, 1, 200) == 1) {
      char byte;
      // recv gives 0 for an orderly close and a negative value for a reset, and both count as cut
      // off. A byte received would be part of an answer, which this peer must not get.
      cut_off = ::recv(fd, &byte, 1, 0) <= 0;  // closed, never answered
      ASSERT_TRUE(cut_off) << "the trickling peer got an answer";
    }
  }
  ::close(fd);
  EXPECT_TRUE(cut_off) << "still reading after " << sent << " seconds";
  EXPECT_TRUE(pending());
  EXPECT_EQ(snapshot_state(), "authorizing");
  EXPECT_EQ(callback(a, "code=" + code_for(a) + "&state=" + a.state).status, 200);
  EXPECT_EQ(snapshot_state(), "connected");
}

// Requests that are not the browser's plain callback get a page at most and leave the wait
// going: a request sent behind a page on the same connection goes unanswered, and a callback
// with the right state but a head the server will not take, or a body, gets the 404 page.
TEST_F(DriveSignInTest, RequestsThatAreNotThePlainCallbackLeaveTheWaitGoing) {
  const Attempt a = begin();
  const std::string not_found = oauth_page_response(
      "404 Not Found", "Not found", "Return to the Google Sign-In tab to finish connecting Vorn.");
  // The code and the state are both good, so a refusal can come only from the shape of the request
  // around them.
  const std::string callback_target = "/oauth2callback?code=" + code_for(a) + "&state=" + a.state;
  struct Case {
    std::string name;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"the callback behind a page",
       "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET " + callback_target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"two hosts", "GET " + callback_target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"a body", "GET " + callback_target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole reply is compared, so in the first case a second answer behind the page would show
    // up as extra bytes.
    EXPECT_EQ(test::raw_exchange(a.port, c.request).raw, not_found);
  }
  EXPECT_TRUE(pending());
  // No case redeemed the good code it carried, and the browser's plain callback below still finds
  // the attempt waiting.
  EXPECT_TRUE(fake_.granted_refresh_tokens().empty());
  EXPECT_EQ(callback(a, "code=" + code_for(a) + "&state=" + a.state).status, 200);
  EXPECT_EQ(snapshot_state(), "connected");
}

}  // namespace
}  // namespace kibo::runner::drive
