// A loopback stand-in for Google's OAuth 2.0 token endpoint and the Drive v3 calls of the
// app-data space, written from Google's public documentation: the refresh_token grant
// (form-encoded POST /token, JSON answer or {"error", "error_description"}), files.list,
// the authorization endpoint of the authorization-code grant with PKCE (query checked, a 302
// back to the loopback redirect URI with a one-time code) and its token exchange (the S256
// challenge checked against the verifier), changes.getStartPageToken, changes.list (app-data
// changes only with spaces=appDataFolder), files.get with alt=media, files.create with
// uploadType=multipart (multipart/related), files.delete, Google-shaped error bodies
// ({"error": {"code", "message", "status", "errors": [{"reason"}]}}), scripted failures
// and the server's request log.
#pragma once

#include <cstdint>
#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <cctype>
#include <functional>

#include "base/json.h"
#include "tests/support/loopback_http_server.h"

namespace kibo::test {

class GoogleDriveFake {
 public:
  struct StoredFile {
    std::string id;
    std::string name;
    std::map<std::string, std::string> app_properties;
    std::string content;
    std::vector<std::string> parents;
    std::string mime_type;
    std::string created_time;
  };
  // One upload as the fake read it.
  struct Upload {
    std::string boundary;
    std::string metadata;
    std::string content;
  };

  GoogleDriveFake();

  // ---- the authorization-code grant
  // The client id the authorization endpoint and the code exchange expect.
  void set_client_id(std::string id) {
    std::lock_guard lock(mu_);
    client_id_ = std::move(id);
  }
  // The client secret a code exchange must carry (none: no secret is asked for); a missing
  // or wrong one is refused with invalid_client.
  void require_client_secret(std::optional<std::string> secret) {
    std::lock_guard lock(mu_);
    required_secret_ = std::move(secret);
  }
  // The scope member of code-exchange answers (none: left out).
  void set_granted_scope(std::optional<std::string> scope) {
    std::lock_guard lock(mu_);
    granted_scope_ = std::move(scope);
  }
  // The e-mail in the id_token of code-exchange answers (none: no id_token).
  void set_account_email(std::optional<std::string> email) {
    std::lock_guard lock(mu_);
    email_ = std::move(email);
  }
  // Leaves refresh_token out of code-exchange answers.
  void omit_granted_refresh_token(bool omit) {
    std::lock_guard lock(mu_);
    omit_refresh_ = omit;
  }
  // Runs before each answer of the token endpoint, outside the fake's lock (a test stalls it).
  void set_token_gate(std::function<void()> gate) {
    std::lock_guard lock(mu_);
    token_gate_ = std::move(gate);
  }
  // The authorization endpoint's URL.
  std::string auth_url() const { return server_.url("/o/oauth2/v2/auth"); }
  // A code as the authorization endpoint would hand it out for this challenge.
  std::string issue_code(std::string challenge, std::string redirect_uri);
  // Refresh tokens handed out by code exchanges so far.
  std::vector<std::string> granted_refresh_tokens() const {
    std::lock_guard lock(mu_);
    return granted_;
  }

  static std::string base64url(std::string_view bytes);
  static std::string s256(std::string_view verifier);

  // "http://127.0.0.1:<port>": the Drive API base and the token endpoint's host.
  std::string base() const { return server_.url(""); }
  std::string token_url() const { return server_.url("/token"); }
  LoopbackHttpServer& server() { return server_; }
  std::vector<ReceivedRequest> requests() const { return server_.requests(); }

  // The refresh token the token endpoint accepts (none: every refresh is invalid_grant).
  void accept_refresh_token(std::optional<std::string> token) {
    std::lock_guard lock(mu_);
    refresh_token_ = std::move(token);
  }
  // The expires_in of later token answers (none: the member is left out).
  void set_expires_in(std::optional<uint64_t> seconds) {
    std::lock_guard lock(mu_);
    expires_in_ = seconds;
  }
  // Members that replace, or join, those of later token answers (refreshes and code exchanges
  // alike): an odd expires_in or refresh_token. A refresh_token that is a non-empty text is
  // accepted from then on, as a rotation.
  void set_token_answer_members(json::Object members) {
    std::lock_guard lock(mu_);
    answer_members_ = std::move(members);
  }
  // The next token answer also hands out this new refresh token (Google's rotation).
  void rotate_refresh_token_to(std::string token) {
    std::lock_guard lock(mu_);
    rotate_to_ = std::move(token);
  }
  // Access tokens issued so far ("ya29.fake-1", "ya29.fake-2" ...); all stay valid unless revoked.
  std::vector<std::string> issued_tokens() const {
    std::lock_guard lock(mu_);
    return issued_;
  }
  // The access token stops being accepted.
  void revoke_access_token(const std::string& token) {
    std::lock_guard lock(mu_);
    revoked_.push_back(token);
  }
  // Accepts a token issued elsewhere (a client's initial token).
  void accept_access_token(std::string token) {
    std::lock_guard lock(mu_);
    issued_.push_back(std::move(token));
  }

  // The next request whose path starts with the prefix gets this answer instead.
  void fail_next(std::string path_prefix, CannedResponse response) {
    std::lock_guard lock(mu_);
    failures_.emplace_back(std::move(path_prefix), std::move(response));
  }
  // Every request whose path starts with the prefix gets this answer until stop_failing:
  // Google down for a while rather than for a few tries.
  void fail_every(std::string path_prefix, CannedResponse response) {
    std::lock_guard lock(mu_);
    outage_.emplace(std::move(path_prefix), std::move(response));
  }
  // Every request whose whole target (path and query, as sent) contains the text gets this
  // answer until stop_failing: one record's reads failing while the rest of Drive answers.
  void fail_every_target_containing(std::string text, CannedResponse response) {
    std::lock_guard lock(mu_);
    targeted_outage_.emplace(std::move(text), std::move(response));
  }
  void stop_failing() {
    std::lock_guard lock(mu_);
    outage_.reset();
    targeted_outage_.reset();
  }
  // The next request whose path starts with the prefix is served as usual, but its answer is
  // lost: the connection closes without a byte.
  void lose_next_answer(std::string path_prefix) {
    std::lock_guard lock(mu_);
    lost_answers_.push_back(std::move(path_prefix));
  }
  // A Google-shaped error answer.
  static CannedResponse google_error(int status, std::string reason, std::string message,
                                     std::string status_text);

  // Puts a file straight into the app-data folder; returns its id.
  std::string add_file(std::string name, std::string content,
                       std::map<std::string, std::string> app_properties = {});
  std::optional<StoredFile> file(const std::string& id) const;
  // The stored files of that name.
  std::vector<StoredFile> files_named(const std::string& name) const {
    std::lock_guard lock(mu_);
    std::vector<StoredFile> out;
    for (const auto& [id, f] : files_) {
      if (f.name == name) out.push_back(f);
    }
    return out;
  }
  std::vector<Upload> uploads() const {
    std::lock_guard lock(mu_);
    return uploads_;
  }

  // '+' as space and %XX as its byte.
  static std::string form_decode(std::string_view text);
  // The decoded parameters of a query or form body.
  static std::map<std::string, std::string> parameters(std::string_view text);

 private:
  struct Change {
    std::string file_id;
    bool removed = false;
  };

  static CannedResponse json_answer(int status, const json::Value& value);

  // Page tokens of files.list: opaque to the client, with characters that need encoding.
  static constexpr std::string_view kListPagePrefix = "pg+/";

  static CannedResponse invalid_value() {
    return google_error(400, "invalidParameter", "Invalid Value", "INVALID_ARGUMENT");
  }

  // A decimal parameter after its prefix; the fallback when absent, none when malformed.
  static std::optional<size_t> number(const std::map<std::string, std::string>& params, const std::string& key,
                                      std::string_view prefix, size_t fallback);
  static json::Value file_json(const StoredFile& f);
  CannedResponse answer(const ReceivedRequest& r);
  // The request served (mutex held).
  CannedResponse serve(const ReceivedRequest& r, const std::string& path,
                       const std::map<std::string, std::string>& params);
  CannedResponse authorize(const ReceivedRequest& r, const std::map<std::string, std::string>& q);
  CannedResponse exchange_code(const std::map<std::string, std::string>& form);
  CannedResponse token(const ReceivedRequest& r);

  // Pages are index offsets into the files in id order.
  CannedResponse list(const std::map<std::string, std::string>& params);
  CannedResponse list_changes(const std::map<std::string, std::string>& params);
  CannedResponse create(const ReceivedRequest& r, const std::map<std::string, std::string>& params);

  mutable std::mutex mu_;
  std::string client_id_ = "123-fake.apps.googleusercontent.com";
  std::optional<std::string> required_secret_;
  std::optional<std::string> granted_scope_ = "https://www.googleapis.com/auth/drive.appdata";
  std::optional<std::string> email_;
  bool omit_refresh_ = false;
  std::function<void()> token_gate_;
  std::map<std::string, std::pair<std::string, std::string>> codes_;  // challenge, redirect
  uint64_t codes_minted_ = 0;
  std::vector<std::string> granted_;
  std::optional<std::string> refresh_token_;
  std::optional<std::string> rotate_to_;
  std::optional<uint64_t> expires_in_ = 3599;
  json::Object answer_members_;
  // The body with the members of set_token_answer_members in place (mutex held).
  json::Value with_answer_members(json::Object body);
  std::vector<std::string> issued_;
  std::vector<std::string> revoked_;
  std::deque<std::pair<std::string, CannedResponse>> failures_;
  std::optional<std::pair<std::string, CannedResponse>> outage_;
  std::optional<std::pair<std::string, CannedResponse>> targeted_outage_;
  std::deque<std::string> lost_answers_;
  std::map<std::string, StoredFile> files_;
  std::vector<Change> changes_;
  std::vector<Upload> uploads_;
  uint64_t next_id_ = 0;
  uint64_t minted_ = 0;
  LoopbackHttpServer server_;  // last: its threads stop before the state above goes
};

}  // namespace kibo::test
