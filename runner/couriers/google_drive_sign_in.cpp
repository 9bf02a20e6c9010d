/*
 * Connects a Google account through the browser. begin_google_sign_in builds the authorization
 * URL, records the attempt as the lane's pending sign-in and starts a detached thread;
 * run_google_sign_in waits there for the redirect, trades its code for tokens, probes Drive,
 * stores the refresh token and installs the new session. The redirect arrives on a loopback server
 * with an I/O thread of its own, and CallbackWait hands it to the attempt's thread. Attempts share
 * the lane's runtime under runtime_mu and a cancel flag that a newer attempt sets on the older
 * one. The lane file is written while that mutex is not held.
 */
#include "runner/couriers/google_drive_sign_in.h"

#include <pthread.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/crypto.h>

#include "base/ident.h"
#include "base/base64.h"
#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/time.h"
#include "base/unique_fd.h"
#include "base/url.h"
#include "base/utf8.h"
#include "crypto/hash.h"
#include "crypto/random.h"

namespace kibo::runner::drive {

namespace {

// The pages answered to the browser: status line, title, text.
struct OAuthPage {
  // Placed right after "HTTP/1.1 ", so it carries both the number and the reason phrase.
  std::string_view status;
  std::string_view title;
  std::string_view text;
};

// This page and the next two refuse a request while the attempt keeps waiting; the later ones
// answer the one callback that was taken.
constexpr OAuthPage kMethodPage{"405 Method Not Allowed", "Method not allowed",
                                "Expected GET callback from Google Sign-In."};
constexpr OAuthPage kNotFoundPage{"404 Not Found", "Not found",
                                  "Return to the Google Sign-In tab to finish connecting Vorn."};
constexpr OAuthPage kStatePage{
    "400 Bad Request", "Invalid authorization state",
    "This sign-in callback did not match the active Vorn session. Please start Connect Google "
    "Account again from Vorn Controls."};
constexpr OAuthPage kErrorPage{
    "400 Bad Request", "Google sign-in cancelled",
    "Google sign-in was not granted. You may close this tab and try again in Vorn Controls "
    "whenever ready."};
constexpr OAuthPage kMissingCodePage{"400 Bad Request", "Missing authorization code",
                                     "Google callback did not include an authorization code."};
// Shared by failures of the exchange, the probe and the Keychain write. The browser is not told
// which; the error class in the lane file is.
constexpr OAuthPage kIncompletePage{
    "400 Bad Request", "Google sign-in did not complete",
    "Vorn could not finish verifying Google Drive appDataFolder access. Return to Vorn "
    "Controls for details and try again."};
constexpr OAuthPage kSuccessPage{
    "200 OK", "Google account connected",
    "Google Drive appDataFolder is now connected to Vorn on this Mac. You may close this "
    "browser tab and return to Vorn Controls."};

constexpr std::string_view kPageCss =
    "body{font-family:-apple-system,BlinkMacSystemFont,sans-serif;background:#0e1217;color:#e8eef5;"
    "display:flex;align-items:center;justify-content:center;min-height:100vh;margin:0;padding:24px}"
    "main{max-width:460px;background:#161c24;border:1px solid #2b3646;border-radius:14px;"
    "padding:28px}h1{font-size:19px;margin:0 0 10px 0}p{font-size:14px;line-height:1.5;"
    "color:#b8c4d4;margin:0}";

// The final slash matters to the prefix check before the browser is opened: without it, a longer
// host name that begins with this text would match too.
constexpr std::string_view kGoogleAuthOrigin = "https://accounts.google.com/";
constexpr std::string_view kPersistFailed = "failed persisting Google Drive lane state";

using Fd = UniqueFd;
using http_server::Exchange;
using http_server::HeadDecision;
using http_server::RequestHead;

// Splits at runs of ASCII whitespace and yields no empty words: " a  b " gives "a" and "b". The
// views point into `text`, which must outlive them.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Splits first and decodes afterwards, so an encoded & or = inside a value does not cut it.
// "a=1&&b&a=2" gives a="2" and b="": empty pieces are skipped, and a name without = gets an empty
// value.
std::map<std::string, std::string> query_parameters(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      const size_t eq = piece.find('=');
      std::string name = decode_form_component(piece.substr(0, eq));
      std::string value =
          eq == std::string_view::npos ? std::string() : decode_form_component(piece.substr(eq + 1));
      out[std::move(name)] = std::move(value);  // a later duplicate replaces an earlier one
    }
    // Needed for the loop to end: npos + 1 wraps to 0, so remove_prefix would remove nothing and
    // the last piece would be read again forever.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// CRYPTO_memcmp takes the same time wherever the first difference lies. The lengths are compared
// first because it reads the same number of bytes from both sides.
bool same_secret(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  return CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// `count` is in random bytes, not characters: 24 bytes become 32 characters of text.
Result<std::string> random_url_text(size_t count) {
  auto bytes = crypto::random_bytes(count);
  if (!bytes) return err(bytes.error().message());
  std::string text = base64::encode_url(base64::ByteView(*bytes));
  // Wipes the raw bytes before their memory is released; a plain memset here could be optimized
  // away as a dead store.
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return text;
}

// A failure of the attempt: its code, and whether a page goes to the browser.
struct Failure {
  // Goes through normalize_error_class before it becomes the lane file's last_error_class.
  std::string code;
  // Null for failures that come before any callback, when there is no connection to answer on.
  // Otherwise it points at one of the constants above, which outlive the attempt.
  const OAuthPage* page = nullptr;
};

// The tokens of a successful exchange.
struct Grant {
  std::string access_token;
  std::string refresh_token;
  std::chrono::seconds lifetime = access_token_lifetime(std::nullopt);
  std::optional<std::string> email;
};

// Trades the code for tokens. The error is a short class word for the lane file, not a sentence,
// and a returned grant has a non-empty access token and refresh token.
Result<Grant, std::string> exchange_code(const GoogleSignIn& s, const std::string& code) {
  std::optional<std::string> secret = s.config.client_secret;
  // The configured secret wins over the stored one. A failed read counts as having none, and the
  // request then goes out without the field.
  if (!secret) {
    if (auto kept = s.lane->secrets()->read_client_secret(); kept.ok()) secret = *kept;
  }
  // OAuth requires redirect_uri to equal the one in the authorization URL, and code_verifier to be
  // the text whose hash was sent there as the challenge; both are carried over in GoogleSignIn.
  std::vector<std::pair<std::string, std::string>> form = {
      {"grant_type", "authorization_code"},
      {"code", code},
      {"redirect_uri", s.redirect_uri},
      {"client_id", s.config.client_id},
      {"code_verifier", s.code_verifier},
  };
  if (secret) form.emplace_back("client_secret", *secret);

  TokenRequest request;
  request.url = s.config.token_url;
  request.ca_file = s.config.ca_file;
  request.fields = std::move(form);
  request.timeout = std::chrono::milliseconds(0);
  request.connect_timeout = std::chrono::seconds(5);
  request.stall_timeout = std::chrono::seconds(15);
  auto answered = request_token(s.lane->context(), request);
  if (!answered) {
    const TokenFailure& failure = answered.error();
    // Transport and TooLarge return here, so `outcome` below is dereferenced only for Refused.
    switch (failure.kind) {
      case TokenFailure::Kind::Transport:
        return err(std::string("oauth_token_network_error"));
      case TokenFailure::Kind::TooLarge:
        return err(std::string("oauth_invalid_token_json"));
      case TokenFailure::Kind::Refused:
        break;
    }
    const platform::HttpResponse& response = *failure.outcome;
    // Only the first kTokenErrorLimit bytes are parsed. A body that is not JSON, or that the cut
    // leaves incomplete, falls back to the HTTP status: 503 gives "oauth_token_http_503".
    auto body = json::parse(std::string_view(response.body).substr(0, kTokenErrorLimit));
    if (!body) return err("oauth_token_http_" + std::to_string(response.status));
    const std::string* given = body->find_string("error");
    const std::string error = given != nullptr ? *given : "token_exchange_failed";
    // Gets a code of its own only when no secret was sent; with one sent, invalid_client takes the
    // general path below.
    if (error == "invalid_client" && !secret) return err(std::string("oauth_client_secret_missing"));
    return err("oauth_" + normalize_error_class(error));
  }
  auto answer = read_token_answer(*answered);
  if (!answer) {
    return err(std::string(answer.error().kind == TokenAnswerError::Kind::MissingAccessToken
                               ? "oauth_missing_access_token"
                               : "oauth_invalid_token_json"));
  }

  // A missing scope passes, since in OAuth it means the requested scope was granted. A present one
  // must contain the configured scope as a whole word; a longer scope that merely starts with it
  // does not count.
  if (const std::optional<std::string>& scope = answer->scope) {
    bool granted = false;
    for (std::string_view word : words(*scope)) granted = granted || word == s.config.scope;
    if (!granted) return err(std::string("oauth_missing_appdata_scope"));
  }
  Grant grant;
  if (answer->access_token.empty()) return err(std::string("oauth_missing_access_token"));
  grant.access_token = answer->access_token;
  // Without a refresh token nothing could renew the session once the access token expires, so such
  // a grant is refused as a whole.
  if (!answer->refresh_token || answer->refresh_token->empty()) {
    return err(std::string("oauth_missing_refresh_token"));
  }
  grant.refresh_token = *answer->refresh_token;
  grant.lifetime = access_token_lifetime(answer->expires_in);
  // An unreadable ID token leaves the e-mail empty and does not fail the exchange.
  if (answer->id_token) grant.email = id_token_email(*answer->id_token);
  return grant;
}

// A lane file that cannot be saved does not stop the attempt: the error is logged, with secrets
// redacted first.
void warn_persist_failure(const std::string& error) {
  log::warn(kGoogleDriveTarget, std::string(kPersistFailed),
            {{"error", json::Value(redact_secrets(error))}});
}

// Compares the id so that an attempt ending late does not clear a newer one's entry. It takes
// runtime_mu itself, so the caller must not hold it.
void remove_pending(DriveLane& lane, const std::string& attempt_id) {
  std::lock_guard lock(lane.runtime_mu);
  if (lane.runtime.pending && lane.runtime.pending->attempt_id == attempt_id) {
    lane.runtime.pending.reset();
  }
}

// A missing flag counts as not cancelled.
bool cancelled(const GoogleSignIn& s) { return s.cancel && s.cancel->load(); }

}  // namespace

// ---------------------------------------------------------------- pages

std::string oauth_page_response(std::string_view status, std::string_view title,
                                std::string_view text) {
  // The document is built before the headers because Content-Length needs its size in bytes. Title
  // and text are inserted as they stand, so callers must pass text that is already valid HTML.
  std::string doc;
  doc += "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Vorn \u2014 ";
  doc += title;
  doc += "</title><style>";
  doc += kPageCss;
  doc += "</style></head><body><main><h1>";
  doc += title;
  doc += "</h1><p>";
  doc += text;
  doc += "</p></main></body></html>";
  // The policy lets the browser load nothing but inline styles; a script, image or external
  // stylesheet added to the page would be blocked unless this header changes too.
  std::string out = "HTTP/1.1 " + std::string(status) +
                    "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
                    "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n"
                    "Connection: close\r\nContent-Length: " +
                    std::to_string(doc.size()) + "\r\n\r\n";
  out += doc;
  return out;
}

void send_oauth_page(const http_server::Exchange& connection, std::string_view status,
                     std::string_view title, std::string_view text) {
  connection.respond(http_server::Response::exact_bytes(oauth_page_response(status, title, text)));
}

namespace {

void send_page(const Exchange& connection, const OAuthPage& page) {
  send_oauth_page(connection, page.status, page.title, page.text);
}

// For refusals decided on the head alone, where there is no Exchange to answer on yet; send_page
// serves the taken callback.
http_server::Response page_response(const OAuthPage& page) {
  return http_server::Response::exact_bytes(oauth_page_response(page.status, page.title, page.text));
}

// The query of a request target as its parameters.
std::map<std::string, std::string> parameters_of(std::string_view target) {
  // A target without a question mark gives an empty map, which the state check then refuses.
  const size_t q = target.find('?');
  return query_parameters(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
}

// The loopback server's side of the wait: a page for each request that is not this
// attempt's callback (the wait goes on), and the callback itself, held for the attempt's
// thread. One callback is taken at most; requests after it, or after the wait has ended,
// are closed unanswered.
class CallbackWait final : public http_server::Handler {
 public:
  explicit CallbackWait(std::string state) : state_(std::move(state)) {}

  // Runs on the server's I/O thread, while take and end are called from the attempt's thread; mu_
  // guards what they share. state_ is const and is read without the lock.
  HeadDecision on_head(const RequestHead& head) override {
    {
      std::lock_guard lock(mu_);
      // An early exit only. The lock is dropped afterwards, so two connections can both pass this
      // point, and on_request has to check again.
      if (taken_ || ended_) return HeadDecision::close_unanswered();
    }
    if (!utf8::is_valid(head.method) || !utf8::is_valid(head.target)) {
      return HeadDecision::close_unanswered();
    }
    if (head.method != "GET") return HeadDecision::refuse(page_response(kMethodPage));
    if (head.path() != kOAuthCallbackPath) return HeadDecision::refuse(page_response(kNotFoundPage));
    const auto params = parameters_of(head.target);
    const auto state = params.find("state");
    if (state == params.end() || !same_secret(state->second, state_)) {
      // Any local process can reach this port: a wrong state is answered and the wait goes on
      // for the browser's own callback.
      return HeadDecision::refuse(page_response(kStatePage));
    }
    // A callback is a bare GET, so no body bytes are allowed; one that brings a body ends in
    // on_refusal.
    return HeadDecision::read_body(0);
  }

  void on_request(Exchange exchange) override {
    std::lock_guard lock(mu_);
    if (taken_ || ended_) {
      exchange.close_unanswered();
      return;
    }
    taken_ = true;
    callback_ = std::move(exchange);
    arrived_.notify_all();
  }

  // A head the server cannot read, or a callback with a body, is not the browser's callback.
  http_server::Response on_refusal(http_server::Response) override { return page_response(kNotFoundPage); }

  // The callback once it has come, waiting for it up to `limit`.
  std::optional<Exchange> take(std::chrono::milliseconds limit) {
    // The predicate covers a callback that came before the wait began as well as spurious
    // wake-ups. After `limit` without a callback the result is empty.
    std::unique_lock lock(mu_);
    arrived_.wait_for(lock, limit, [this] { return callback_.has_value(); });
    // Leaves callback_ empty, not merely moved from, so end() does not close an exchange the
    // caller now owns.
    return std::exchange(callback_, std::nullopt);
  }

  // Ends the wait; a callback nobody took is closed unanswered.
  void end() {
    // The flag is set under the lock on_request takes, so no callback can be stored after this has
    // run.
    std::lock_guard lock(mu_);
    ended_ = true;
    if (callback_) callback_->close_unanswered();
    callback_.reset();
  }

 private:
  const std::string state_;
  std::mutex mu_;
  std::condition_variable arrived_;
  // Stays true after take() has emptied callback_, which is what turns a second callback away.
  bool taken_ = false;
  bool ended_ = false;
  std::optional<Exchange> callback_;
};

// The attempt's loopback server on an I/O thread of its own. Ending it closes the callback's
// connection unanswered unless a page went to it, closes the listener and every connection
// still waiting for a request, and lets a page being written finish.
class CallbackServer {
 public:
  // wait_ is declared before server_ and so copies the pointer before it is moved from; swapping
  // the two members would leave wait_ null.
  explicit CallbackServer(std::shared_ptr<CallbackWait> wait)
      : wait_(wait), server_(options(), std::move(wait)) {}
  // The I/O thread captures `this`, so the object must stay where it was built.
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;
  // The order counts: the taken connection and the wait are closed first, then stop() lets run()
  // return, then the thread is joined. The join must finish before server_ is destroyed, and
  // destroying a joinable std::thread would terminate the program. After a failed start there is
  // no thread to join.
  ~CallbackServer() {
    if (connection) connection->close_unanswered();
    wait_->end();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Takes ownership of the listener whatever the result. A thread that cannot be created is
  // reported as an error, not thrown.
  Status start(Fd listener) {
    auto served = server_.serve_listener(std::move(listener));
    if (!served) return err(std::move(served).error());
    try {
      thread_ = std::thread([this] { server_.run(); });
    } catch (const std::system_error& e) {
      return err(std::string(e.what()));
    }
    return {};
  }

  // The browser's callback once it has been taken.
  std::optional<Exchange> connection;

 private:
  static http_server::ServerOptions options() {
    http_server::ServerOptions o;
    o.threads = 1;
    o.stop_on_signals = false;
    o.limits.max_connections = kCallbackConnections;
    o.limits.header_bytes = kRequestHeadLimit;
    // A head is due within one socket limit of the accept however it trickles in.
    o.limits.request_grace = kCallbackSocketTimeout;
    o.limits.min_bytes_per_second = 0;
    o.limits.idle = kCallbackSocketTimeout;
    o.limits.write = kCallbackSocketTimeout;
    return o;
  }

  std::shared_ptr<CallbackWait> wait_;
  http_server::Server server_;
  std::thread thread_;
};

}  // namespace

// ---------------------------------------------------------------- the ID token's e-mail

std::optional<std::string> id_token_email(std::string_view id_token) {
  // Takes what lies between the first and second dot: "aaa.bbb.ccc" gives "bbb". Without a second
  // dot the rest is used; without any dot there is no e-mail.
  const size_t first = id_token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view payload = id_token.substr(first + 1);
  payload = payload.substr(0, payload.find('.'));
  auto bytes = base64::decode_url(payload);
  if (!bytes) {
    std::string_view unpadded = payload;
    while (unpadded.ends_with('=')) unpadded.remove_suffix(1);
    // A second try for padded text, allowed only when the padding makes the length a multiple of
    // four: "YQ==" is retried as "YQ", while "YQ=" is refused. With nothing stripped, a retry
    // would fail the same way.
    if (unpadded.size() == payload.size() || payload.size() % 4 != 0) return std::nullopt;
    bytes = base64::decode_url(unpadded);
    if (!bytes) return std::nullopt;
  }
  auto claims = json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!claims) return std::nullopt;
  const std::string* email = claims->find_string("email");
  if (email == nullptr) return std::nullopt;
  const std::string trimmed(utf8::trim(*email));
  // The lane file is not written when it would hold a secret marker, so an e-mail containing one
  // would keep the whole state from being saved.
  if (trimmed.empty() || trimmed.find('@') == std::string::npos || contains_secret_marker(trimmed)) {
    return std::nullopt;
  }
  return trimmed;
}

// ---------------------------------------------------------------- the listener

Result<LoopbackListener> bind_loopback_listener() {
  // Port 0 lets the system pick a free port; the number is read back and becomes part of the
  // redirect URI.
  const http_server::ListenAddress loopback{"127.0.0.1", false, 0, true};
  auto opened = http_server::open_listening_socket(loopback);
  if (!opened) {
    const http_server::ListenFailure& failure = opened.error();
    switch (failure.step) {
      case http_server::ListenFailure::Step::Bind:
        return err("binding loopback OAuth listener failed: " + failure.message);
      case http_server::ListenFailure::Step::Configure:
        return err("configuring loopback OAuth listener failed: " + failure.message);
      case http_server::ListenFailure::Step::Port:
        return err("reading loopback port failed: " + failure.message);
    }
  }
  // Hands out a bare descriptor that the caller must close; begin_google_sign_in wraps it in an Fd
  // at once.
  return LoopbackListener{opened->fd.release(), opened->port};
}

// ---------------------------------------------------------------- the thread

void run_google_sign_in(GoogleSignIn s) {
  // The reference stays valid because `s` holds a shared pointer to the lane for the whole run.
  DriveLane& lane = *s.lane;
  const time::Clock& clock = lane.clock();
  // Measured on the monotonic clock, so setting the wall clock neither shortens nor extends the
  // window.
  const int64_t deadline =
      clock.monotonic_nanos() +
      std::chrono::duration_cast<std::chrono::nanoseconds>(s.config.callback_window).count();

  auto wait = std::make_shared<CallbackWait>(s.state);
  // Every return below destroys this object, which closes the listener and any callback not yet
  // answered, so the early exits need no cleanup of their own.
  CallbackServer server(wait);
  std::optional<Failure> failure;
  std::string code;
  // The Fd takes over the descriptor the start left to this thread, so it is closed even when the
  // server does not start.
  if (!server.start(Fd(s.listener_fd))) failure = Failure{"oauth_listener_io_error", nullptr};
  // 2. Wait for the one callback that carries this attempt's state.
  while (!failure) {
    // A cancelled attempt writes nothing. When a newer sign-in cancelled it, the pending entry
    // already belongs to that one.
    if (cancelled(s)) return;
    if (clock.monotonic_nanos() >= deadline) {
      failure = Failure{"oauth_callback_timeout", nullptr};
      break;
    }
    // Waits in slices of kAcceptPoll, so that cancellation and the deadline are looked at between
    // them.
    std::optional<Exchange> callback = wait->take(kAcceptPoll);
    if (!callback) continue;
    server.connection = std::move(callback);
    const auto params = parameters_of(server.connection->head().target);
    // Looked at before the code, so a callback carrying both counts as a failure.
    if (const auto error = params.find("error"); error != params.end()) {
      failure = Failure{"oauth_" + normalize_error_class(error->second), &kErrorPage};
      break;
    }
    const auto given = params.find("code");
    // Trimming is only for the test: a blank code counts as missing, but a usable one is passed on
    // exactly as received.
    if (given == params.end() || utf8::trim(given->second).empty()) {
      failure = Failure{"oauth_missing_code", &kMissingCodePage};
      break;
    }
    code = given->second;
    break;
  }

  std::optional<Grant> grant;
  if (!failure) {
    // 3. The token exchange.
    auto exchanged = exchange_code(s, code);
    if (!exchanged) {
      failure = Failure{exchanged.error(), &kIncompletePage};
    } else {
      grant = std::move(*exchanged);
    }
  }
  if (!failure) {
    // 4. The probe: the new grant must reach the app-data folder.
    auto probe_auth = std::make_shared<DriveAuthState>();
    // The probe has an authorization state of its own without a reconnect callback, so its failure
    // cannot drop the session already in use. It runs before the Keychain write, so a grant that
    // cannot reach the folder leaves the stored refresh token alone.
    auto probe = new_drive_client(lane.context(), s.config, lane.secrets(),
                                  InitialDriveToken{grant->access_token, grant->lifetime}, probe_auth);
    auto token = probe->start_page_token();
    if (!token) {
      failure = Failure{"drive_probe_" + std::string(drive_error_class_text(token.error().error_class)),
                        &kIncompletePage};
    }
  }
  if (!failure) {
    // 5. The Keychain write, decided together with the cancel flag under the runtime mutex: a
    // cancelled attempt never changes the live grant, a written one always completes.
    std::unique_lock lock(lane.runtime_mu);
    if (cancelled(s)) {
      lock.unlock();
      return;
    }
    auto written = lane.secrets()->write_refresh_token(grant->refresh_token);
    // Released before the failure path below, which writes the lane file and takes runtime_mu
    // again in remove_pending.
    lock.unlock();
    if (!written) failure = Failure{"keychain_store_failed", &kIncompletePage};
  }

  if (failure) {
    // Asked again because a cancel may have come during the exchange or the probe.
    if (cancelled(s)) return;
    const std::string error_class = normalize_error_class(failure->code);
    // Changes only the error class: a failed attempt leaves an existing connection and its cached
    // pairs in the file. The page goes out last, after the error has been recorded and the attempt
    // is no longer pending.
    auto saved = update_drive_lane_state(lane.config_dir(), clock, [&](PersistedDriveLaneState& file) {
      file.last_error_class = error_class;
      return true;
    });
    if (!saved) warn_persist_failure(saved.error());
    remove_pending(lane, s.attempt_id);
    if (server.connection && failure->page != nullptr) send_page(*server.connection, *failure->page);
    return;
  }

  // 7. Success: the new session.
  // The grant is stored by now; should the random source fail here, the attempt's own UUID
  // names the session rather than leaving it without an id.
  auto session_id = ident::random_uuid_v4(ident::UuidCase::Lower);
  const std::string id = session_id ? *session_id : s.attempt_id;
  const std::string connected_at = time::now_rfc3339(clock);
  auto auth = std::make_shared<DriveAuthState>();
  // Registered before the client gets `auth`, so that a reconnect demand from its very first use
  // finds the callback in place.
  register_reconnect_callback(lane, id, auth);
  auto client = new_drive_client(lane.context(), s.config, lane.secrets(),
                                 InitialDriveToken{grant->access_token, grant->lifetime}, auth);
  auto store = link::drive_app_data_store(client, lane.store_retry);
  auto saved = update_drive_lane_state(lane.config_dir(), clock, [&](PersistedDriveLaneState& file) {
    // Starts from a fresh state, so pairs cached under an earlier session and its last error do
    // not carry over to the new account.
    file = new_drive_lane_state(std::nullopt);
    file.connected = true;
    file.reconnect_required = false;
    file.session_id = id;
    file.email = grant->email;
    file.connected_at = connected_at;
    // The successful probe counts as the first poll; the session in memory starts with the same
    // time.
    file.last_poll_at = connected_at;
    return true;
  });
  if (!saved) warn_persist_failure(saved.error());
  {
    // The pending entry goes only if it is still this attempt's, but the session is installed
    // either way because its grant is already stored. Doing both under one lock keeps readers from
    // seeing neither. This happens even if the save above failed.
    std::lock_guard lock(lane.runtime_mu);
    if (lane.runtime.pending && lane.runtime.pending->attempt_id == s.attempt_id) {
      lane.runtime.pending.reset();
    }
    // The monotonic time marks the file as just written, so polls with an unchanged class wait out
    // kPollPersistInterval before rewriting it.
    lane.runtime.session =
        DriveLaneSession{id, connected_at, std::nullopt, clock.monotonic_nanos(), store, auth};
  }
  // Called on this thread without the runtime mutex held; the success page waits until it returns.
  if (s.follow_up) s.follow_up(id, store);
  if (server.connection) send_page(*server.connection, kSuccessPage);
}

// ---------------------------------------------------------------- the start

SignInServices::SignInServices(std::function<Status()> load_identity_in, DriveFollowUp follow_up_in)
    : load_identity(std::move(load_identity_in)), follow_up(std::move(follow_up_in)) {}

// Returns while the attempt still waits on its thread. Apart from starting that thread, the steps
// that can fail come before the pending entry is replaced, so their errors leave an earlier
// attempt running. `load_identity` must hold a callable; `follow_up` may be empty.
Result<json::Value> begin_google_sign_in(const std::shared_ptr<DriveLane>& lane,
                                         const json::Object& payload,
                                         const SignInServices& services) {
  if (Status identity = services.load_identity(); !identity) {
    return err("this Mac's identity: " + identity.error());
  }
  // Stored before the configuration is read, because google_oauth_config is given the same secret
  // store. A missing, blank or non-string value leaves the stored secret alone; a written one
  // stays even if a later step fails.
  if (const json::Value* secret = payload.find("client_secret");
      secret != nullptr && secret->is_string() && !utf8::trim(secret->as_string()).empty()) {
    if (Status saved = lane->secrets()->write_client_secret(secret->as_string()); !saved) {
      return err(std::move(saved).error());
    }
  }
  const GoogleOAuthConfig config = google_oauth_config(lane->context(), *lane->secrets());
  if (utf8::trim(config.client_id).empty()) return err(std::string("Google OAuth client_id is empty"));

  auto bound = bind_loopback_listener();
  if (!bound) return err(std::move(bound).error());
  // Closes the socket on each early return below.
  Fd listener(bound->fd);
  const std::string redirect_uri =
      "http://127.0.0.1:" + std::to_string(bound->port) + std::string(kOAuthCallbackPath);

  // 32 random bytes give at least the 43 characters PKCE demands of a verifier.
  auto verifier = random_url_text(32);
  auto state = random_url_text(24);
  auto attempt_id = ident::random_uuid_v4(ident::UuidCase::Lower);
  if (!verifier) return err(std::move(verifier).error());
  if (!state) return err(std::move(state).error());
  if (!attempt_id) return err(attempt_id.error());
  // S256 hashes the verifier's text, not the random bytes behind it, since the text is what the
  // token request sends.
  const crypto::Bytes32 digest = crypto::sha256(*verifier);
  const std::string challenge = base64::encode_url(base64::ByteView(digest));
  // access_type=offline asks for a refresh token, and prompt=consent makes Google ask again for an
  // account that agreed before; otherwise it may leave the refresh token out, which exchange_code
  // refuses.
  const std::string auth_url =
      config.auth_url + "?client_id=" + url::percent_encode(config.client_id) +
      "&redirect_uri=" + url::percent_encode(redirect_uri) +
      "&response_type=code&scope=" + url::percent_encode(config.scope) +
      "&code_challenge=" + url::percent_encode(challenge) +
      "&code_challenge_method=S256&state=" + url::percent_encode(*state) +
      "&access_type=offline&prompt=consent";

  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    // Cancelling the old attempt and replacing its entry happen under the mutex that also covers
    // the Keychain write, so the old attempt has either written its token already or will see the
    // flag.
    std::lock_guard lock(lane->runtime_mu);
    if (lane->runtime.pending && lane->runtime.pending->cancel) {
      lane->runtime.pending->cancel->store(true);
    }
    lane->runtime.pending = PendingGoogleAuthorization{*attempt_id, auth_url, cancel};
  }

  GoogleSignIn sign_in;
  sign_in.lane = lane;
  // Only the number is copied. `listener` keeps ownership until the thread exists, so a failed
  // start still closes the socket.
  sign_in.listener_fd = listener.get();
  sign_in.config = config;
  sign_in.redirect_uri = redirect_uri;
  sign_in.code_verifier = *verifier;
  sign_in.state = *state;
  sign_in.attempt_id = *attempt_id;
  sign_in.cancel = cancel;
  sign_in.follow_up = services.follow_up;
  try {
    // Detached because nobody joins it; the job's shared pointer keeps the lane alive. The name is
    // cut to 15 characters because Linux allows 16 bytes with the terminator.
    std::thread([job = std::move(sign_in)]() mutable {
      ::pthread_setname_np(::pthread_self(), std::string(kSignInThreadName.substr(0, 15)).c_str());
      run_google_sign_in(std::move(job));
    }).detach();
    (void)listener.release();  // the thread owns it now
  } catch (const std::system_error& e) {
    // Nothing would ever end this attempt: it does not stay pending.
    cancel->store(true);
    remove_pending(*lane, *attempt_id);
    return err("spawning OAuth callback worker failed: " + std::string(e.what()));
  }

  const json::Value* open_browser = payload.find("open_browser");
  // Requires a JSON true, and an authorization URL at Google's own origin; any other configured
  // URL is only returned to the caller. The listener is already open here, so even a quick
  // redirect finds it. The outcome of the command is ignored, since the answer carries the URL as
  // well.
  if (open_browser != nullptr && open_browser->is_bool() && open_browser->as_bool() &&
      auth_url.starts_with(kGoogleAuthOrigin) && lane->context().processes) {
    process::Command command;
    command.program = lane->context().tool_path(platform::Tool::Open).string();
    command.args = {auth_url};
    command.stdout_mode = process::Output::Inherit;
    command.stderr_mode = process::Output::Inherit;
    (void)lane->context().processes->run(command);
  }
  return json::Value(json::Object{
      {"state", "authorizing"},
      {"auth_url", auth_url},
      {"expires_in_secs", static_cast<uint64_t>(config.callback_window.count())},
      {"google_drive", snapshot_json(drive_lane_snapshot(*lane))},
  });
}

}  // namespace kibo::runner::drive
