// The Google Drive lane's foundation: the OAuth client settings, the lane's two secrets in the
// login Keychain, the text hygiene that keeps tokens out of logs, files and messages, the
// per-session authorization bookkeeping, and the blocking Drive v3 client restricted to the
// app-data space.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "platform/context.h"
#include "platform/http.h"
#include "link/drive_app_data_api.h"
#include "runner/couriers/oauth_token.h"

namespace kibo::runner {

// The Drive records and interface the device link's app-data store reads.
using link::DriveAppDataApi;
using link::DriveChange;
using link::DriveChangePage;
using link::DriveError;
using link::DriveErrorClass;
using link::DriveFile;
using link::DriveFileList;
using link::drive_error_class_text;

// The log target of this module.
inline constexpr std::string_view kGoogleDriveTarget = "google_drive";

// Keychain service and accounts of the lane's secrets.
inline constexpr std::string_view kDriveKeychainService = "net.zentrak.vornp0.google-drive";
inline constexpr std::string_view kRefreshTokenAccount = "refresh-token";
inline constexpr std::string_view kClientSecretAccount = "oauth-client-secret";

// Google's documented endpoints and the lane's one scope.
inline constexpr std::string_view kGoogleAuthUrl = "https://accounts.google.com/o/oauth2/v2/auth";
inline constexpr std::string_view kGoogleTokenUrl = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view kGoogleApiBase = "https://www.googleapis.com";
inline constexpr std::string_view kDriveAppDataScope =
    "https://www.googleapis.com/auth/drive.appdata";

// The client identifier built into this program (the build setting KIBO_GOOGLE_OAUTH_CLIENT_ID;
// empty when the build names none).
std::string_view built_in_google_client_id();

// ---------------------------------------------------------------- text hygiene

// name=value pairs, both percent-encoded, joined with '&' in the given order.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);
// '+' as a space, "%XX" as its byte (a '%' without two hex digits stays), then the bytes read as
// UTF-8 with invalid sequences replaced.
std::string decode_form_component(std::string_view text);
// True when the text holds one of the nine token markers (case-sensitive).
bool contains_secret_marker(std::string_view text);
// The text with every token-like word replaced, words joined by single spaces, cut to 200
// characters (then "..." appended).
std::string redact_secrets(std::string_view text);
// The name the device link's code gives redact_secrets.
inline std::string redact_drive_secrets(std::string_view text) { return redact_secrets(text); }
// An error class fit to store or show: lower-case letters, digits, '-' and '_' only, at most
// 64 characters; "drive_error" when nothing is left or it looks like a token.
std::string normalize_error_class(std::string_view text);
// A start-up variable's value trimmed of white space; none when unset or blank.
std::optional<std::string> env_setting(const std::optional<std::string>& value);

// ---------------------------------------------------------------- settings and secrets

// The OAuth client settings of the lane.
struct GoogleOAuthConfig {
  std::string client_id;
  std::optional<std::string> client_secret;
  std::string auth_url;
  std::string token_url;
  std::string api_base;
  std::string scope;
  std::chrono::seconds callback_window{300};
  // Test-only trust roots (KIBO_MCP_TEST_CA_FILE) in place of the system's, for the token
  // endpoint and the Drive API; the endpoints stay https.
  std::optional<std::string> ca_file;
};

// The lane's secrets. Failures are finished texts.
class DriveSecretStore {
 public:
  virtual ~DriveSecretStore() = default;
  virtual Result<std::optional<std::string>> read_refresh_token() = 0;
  virtual Result<void> write_refresh_token(std::string_view token) = 0;
  virtual Result<void> delete_refresh_token() = 0;
  virtual Result<std::optional<std::string>> read_client_secret() = 0;
  virtual Result<void> write_client_secret(std::string_view secret) = 0;
};

// The one implementation: two generic-password items of the login Keychain (the context's
// secret store) under kDriveKeychainService, values stored trimmed as UTF-8.
class KeychainDriveSecretStore final : public DriveSecretStore {
 public:
  explicit KeychainDriveSecretStore(platform::Context context) : context_(std::move(context)) {}
  Result<std::optional<std::string>> read_refresh_token() override;
  Result<void> write_refresh_token(std::string_view token) override;
  Result<void> delete_refresh_token() override;
  Result<std::optional<std::string>> read_client_secret() override;
  Result<void> write_client_secret(std::string_view secret) override;

 private:
  platform::Context context_;
};

// The settings from the start-up variables of the context, each endpoint taken only when it is
// an https URL (loopback http too when the context allows it for tests; a refused value is
// logged at WARN by its variable's name and the default kept); the client secret from its
// variable, else the secret store (a failure leaves it absent); the test-only trust roots.
// Never fails.
GoogleOAuthConfig google_oauth_config(const platform::Context& context, DriveSecretStore& secrets);

// ---------------------------------------------------------------- authorization bookkeeping

// Shared between a session's client, the lane and the reconnect callback. The error-class
// mutex and the callback mutex are never held together.
class DriveAuthState {
 public:
  bool reconnect_required() const { return reconnect_required_.load(); }
  std::optional<std::string> last_error_class() const;
  // Installs the callback run once when reconnect_required turns true.
  void set_on_reconnect_required(std::function<void()> callback);

  // Sets reconnect_required and the class "reconnect_required"; on the false → true change
  // only, runs the callback after releasing its mutex.
  void mark_reconnect_required();
  // The class text, or "reconnect_required" while reconnect_required is set.
  void record_drive_error(DriveErrorClass error_class);
  // Clears reconnect_required and the last class.
  void record_drive_success();

 private:
  std::atomic<bool> reconnect_required_{false};
  mutable std::mutex class_mu_;
  std::optional<std::string> last_error_class_;
  mutable std::mutex callback_mu_;
  std::shared_ptr<const std::function<void()>> on_reconnect_required_;
};

// ---------------------------------------------------------------- the Drive client

// The body of a response read up to `limit` bytes, as UTF-8 with invalid sequences replaced.
std::string read_bounded_text(const platform::HttpResponse& response, size_t limit);

// A failed exchange (no response, or a response of a failing status) as a DriveError.
DriveError classify_drive_error(const platform::HttpOutcome& outcome);

// Reads a Drive file object.
Result<DriveFile, DriveError> parse_drive_file(const json::Value& value);

// An access token handed to a new client with its remaining lifetime.
struct InitialDriveToken {
  std::string access_token;
  std::chrono::seconds lifetime{0};
};

// Draws a multipart boundary; the client's own draws "vorn_drive_" and 32 hex digits of a
// random UUID.
using BoundaryDraw = std::function<std::string()>;

// The blocking Drive v3 client of one lane session. Safe to share between threads.
class DriveClient final : public DriveAppDataApi {
 public:
  // Bounds of every exchange.
  static constexpr size_t kJsonLimit = 16 * 1024 * 1024;
  static constexpr size_t kMediaLimit = 16 * 1024 * 1024;
  static constexpr size_t kErrorBodyLimit = 8 * 1024;
  static constexpr size_t kTokenAnswerLimit = runner::kTokenAnswerLimit;  // the token client's

  DriveClient(platform::Context context, const GoogleOAuthConfig& config,
              std::shared_ptr<DriveSecretStore> secrets, std::optional<InitialDriveToken> initial,
              std::shared_ptr<DriveAuthState> auth);

  // A cached unexpired token, else a refreshed one.
  Result<std::string, DriveError> drive_access_token();

  Result<DriveFileList, DriveError> list_app_data_files(
      const std::optional<std::string>& query, uint32_t page_size,
      const std::optional<std::string>& page_token) override;
  Result<std::string, DriveError> start_page_token() override;
  Result<DriveChangePage, DriveError> list_app_data_changes(const std::string& page_token,
                                                            uint32_t page_size) override;
  Result<std::string, DriveError> download_app_data_file(
      const std::string& file_id, std::optional<uint64_t> max_bytes) override;
  Result<DriveFile, DriveError> upload_app_data_file(
      const std::string& name, const std::map<std::string, std::string>& app_properties,
      const std::string& content) override;
  Result<void, DriveError> delete_app_data_file(const std::string& file_id) override;
  Result<bool, DriveError> refresh_drive_access_token() override;

  const std::string& api_base() const { return api_base_; }
  const std::shared_ptr<DriveAuthState>& auth() const { return auth_; }
  // Replaces how boundaries are drawn (tests force a collision).
  void set_boundary_draw(BoundaryDraw draw) { boundary_draw_ = std::move(draw); }

 private:
  struct CachedToken {
    std::string access_token;
    int64_t expires_at_nanos = 0;  // on the context's monotonic clock
  };

  platform::HttpRequest request(platform::HttpMethod method, std::string url,
                                const std::string& token) const;
  // The call pattern around one Drive operation given the token.
  template <typename T, typename Body>
  Result<T, DriveError> call(Body&& body);
  void after_failure(const DriveError& error);
  Result<json::Value, DriveError> bounded_drive_json(const platform::HttpOutcome& outcome);
  void clear_token_cache();
  int64_t now_nanos() const;

  platform::Context context_;
  std::string api_base_;
  std::string token_url_;
  std::string client_id_;
  std::optional<std::string> client_secret_;
  std::optional<std::string> ca_file_;
  std::shared_ptr<DriveSecretStore> secrets_;
  std::shared_ptr<DriveAuthState> auth_;
  mutable std::mutex cache_mu_;
  std::optional<CachedToken> cache_;
  std::atomic<bool> token_fresh_{false};
  BoundaryDraw boundary_draw_;
};

// A shared client for a lane session.
std::shared_ptr<DriveClient> new_drive_client(platform::Context context,
                                              const GoogleOAuthConfig& config,
                                              std::shared_ptr<DriveSecretStore> secrets,
                                              std::optional<InitialDriveToken> initial,
                                              std::shared_ptr<DriveAuthState> auth);

}  // namespace kibo::runner
