// The Google sign-in of the Drive lane: OAuth 2.0 authorization code with PKCE (S256) and a
// loopback redirect to 127.0.0.1. `begin_google_sign_in` prepares the attempt for the owner
// method `google_drive_connect`; `run_google_sign_in` is the body of the thread
// "kibo-google-oauth" that waits for Google's redirect, answers the browser with a fixed page,
// exchanges the code, checks the grant and Drive access, stores the refresh token and records
// the new session.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "link/drive_app_data.h"
#include "runner/couriers/google_drive.h"
#include "runner/couriers/google_drive_lane.h"
#include "runner/http_server/http_server.h"

namespace kibo::runner::drive {

inline constexpr std::string_view kSignInThreadName = "kibo-google-oauth";
inline constexpr std::string_view kOAuthCallbackPath = "/oauth2callback";
// Bounds of the callback wait (how often it looks at the cancel flag and the window), of each
// connection's reads and writes, of one request head, and of the connections open at once.
inline constexpr std::chrono::milliseconds kAcceptPoll{40};
inline constexpr std::chrono::seconds kCallbackSocketTimeout{5};
inline constexpr size_t kRequestHeadLimit = 16'384;
inline constexpr size_t kCallbackConnections = 16;
// The part of a token refusal's body that is read.
inline constexpr size_t kTokenErrorLimit = 8 * 1024;

// Run once after a successful sign-in with the new session's id and link store.
using DriveFollowUp =
    std::function<void(const std::string& session_id, std::shared_ptr<const link::LinkStore> store)>;

// What the sign-in start uses besides the lane.
struct SignInServices {
  SignInServices(std::function<Status()> load_identity, DriveFollowUp follow_up);
  // Loads or creates this Mac's device-link identity (a caller that already did answers ok).
  std::function<Status()> load_identity;
  DriveFollowUp follow_up;
};

// Starts a sign-in: {state "authorizing", auth_url, expires_in_secs, google_drive} or the
// failure text. A pending sign-in before it is cancelled. Recognized payload members:
// client_secret (string) and open_browser (boolean).
Result<json::Value> begin_google_sign_in(const std::shared_ptr<DriveLane>& lane,
                                         const json::Object& payload,
                                         const SignInServices& services);

// A bound, non-blocking TCP listener on 127.0.0.1 and its port, served later by the
// attempt's thread.
struct LoopbackListener {
  int fd = -1;
  uint16_t port = 0;
};
// Binds 127.0.0.1 on a free port: "binding loopback OAuth listener failed: {e}",
// "configuring loopback OAuth listener failed: {e}", "reading loopback port failed: {e}".
Result<LoopbackListener> bind_loopback_listener();

// Everything one attempt's thread is handed. The thread owns the listener.
struct GoogleSignIn {
  std::shared_ptr<DriveLane> lane;
  int listener_fd = -1;
  GoogleOAuthConfig config;
  std::string redirect_uri;
  std::string code_verifier;
  std::string state;
  std::string attempt_id;
  std::shared_ptr<std::atomic<bool>> cancel;
  DriveFollowUp follow_up;
};

// The thread's body; its outcome is in the lane file and runtime. Closes the listener.
void run_google_sign_in(GoogleSignIn sign_in);

// The whole HTTP response of a fixed page.
std::string oauth_page_response(std::string_view status, std::string_view title,
                                std::string_view text);
// Answers the connection with the page, byte for byte, and ends it (write failures ignored).
void send_oauth_page(const http_server::Exchange& connection, std::string_view status,
                     std::string_view title, std::string_view text);

// The e-mail of an ID token's payload when it is usable for display; the token's signature is
// not checked.
std::optional<std::string> id_token_email(std::string_view id_token);

}  // namespace kibo::runner::drive
