/*
 * Works on files in Google Drive's app data space over REST: lists, tracks changes, downloads,
 * uploads and deletes. Each client operation runs through DriveClient::call, which gets an access
 * token from the cache or by a refresh, hands it to the operation's lambda and then reports the
 * result to DriveAuthState. That shared state holds the last error class and a reconnect flag;
 * while the flag is up, token requests are refused before the network is used. Non-2xx answers and
 * transport failures become DriveError values in classify_drive_error. The text helpers strip
 * token-like material before remote error text enters a message.
 */
#include "runner/couriers/google_drive.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "base/case_map.h"
#include "base/ident.h"
#include "base/log.h"
#include "base/url.h"
#include "base/utf8.h"
#include "keychain/keychain.h"
#include "runner/couriers/google_client.h"
#include "runner/couriers/mail_tls.h"

namespace kibo::runner {

namespace {

// The published prefixes of Google's OAuth access tokens, refresh tokens and client secrets.
constexpr std::string_view kAccessTokenPrefix = "ya29.";
constexpr std::string_view kRefreshTokenPrefix = "1//";
constexpr std::string_view kClientSecretPrefix = "GOCSPX-";

// Matched as case-sensitive substrings by contains_secret_marker, which is why both spellings of
// the bearer scheme are listed. The trailing space keeps a word such as "bearers" from matching.
constexpr std::string_view kSecretMarkers[] = {
    kAccessTokenPrefix, kRefreshTokenPrefix, kClientSecretPrefix, "Bearer ",       "bearer ",
    "refresh_token",    "access_token",      "client_secret",     "code_verifier",
};

// The field names end in "=" here, so prose that mentions access_token survives redaction while a
// form pair such as "access_token=abc" does not. The match is by substring, so "error_code=5" is
// redacted too, through "code=".
constexpr std::string_view kRedactedWordMarkers[] = {
    kAccessTokenPrefix, kRefreshTokenPrefix, kClientSecretPrefix, "access_token=",
    "refresh_token=",   "client_secret=",    "code_verifier=",    "code=",
};

// Counted in Unicode scalars, not bytes, so the cut cannot split a multi-byte character.
constexpr size_t kRedactedMaxCharacters = 200;
constexpr size_t kErrorClassMaxCharacters = 64;

constexpr const char* kExpiredMessage =
    "Google Drive authorization expired or was revoked; reconnect Google in Vorn Controls";
// Drive returns just the fields a mask names, so the masks must list what parse_drive_file reads.
// A property added to the parser but not here would look absent in each answer.
constexpr std::string_view kFileFields = "id,name,appProperties,size,createdTime";
// nextPageToken has to be in the mask as well; without it a listing would seem to end after its
// first page.
constexpr std::string_view kListFields =
    "nextPageToken,files(id,name,appProperties,size,createdTime)";
constexpr std::string_view kChangeFields =
    "nextPageToken,newStartPageToken,changes(fileId,removed,file(id,name,appProperties,size,"
    "createdTime))";

// Upper bound for pageSize in both paged calls. clamp_page_size turns 0 into 1 and 5000 into 1000
// instead of failing the call.
constexpr uint32_t kLargestPage = 1000;
constexpr int kBoundaryDraws = 64;  // a random boundary collides almost never; a broken draw ends

// Returns -1 for a character that is no hex digit, so callers must test the sign before they use
// the value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Describes a keychain failure by its kind and, for Security, its numeric status. The final return
// covers an enum value outside the listed kinds.
std::string keychain_error_text(const keychain::KeychainError& error) {
  switch (error.kind) {
    case keychain::KeychainError::Kind::InvalidInput: return "invalid keychain input";
    case keychain::KeychainError::Kind::Security:
      return "OSStatus(" + std::to_string(error.status) + ")";
    case keychain::KeychainError::Kind::UnsupportedPlatform: return "unsupported platform";
  }
  return "unsupported platform";
}

// A view of the same bytes, not a copy: the text must outlive the span.
std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The trimmed UTF-8 value of an item; none when missing or blank.
Result<std::optional<std::string>> read_item(const platform::Context& context,
                                             std::string_view account,
                                             std::string_view not_utf8_text) {
  auto stored = keychain::keychain_get(context, kDriveKeychainService, account);
  if (!stored) return err("keychain load failed: " + keychain_error_text(stored.error()));
  if (!stored->has_value()) return std::optional<std::string>{};
  // The view points into `stored`, which therefore has to live until the trimmed value is copied
  // into the returned string.
  const std::string_view bytes(reinterpret_cast<const char*>((*stored)->data()), (*stored)->size());
  // The error is the caller's fixed text and leaves out the bytes, since they are part of a
  // secret.
  if (!utf8::is_valid(bytes)) return err(std::string(not_utf8_text));
  const std::string_view trimmed = utf8::trim(bytes);
  if (trimmed.empty()) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(trimmed));
}

Result<void> store_item(const platform::Context& context, std::string_view account,
                        std::string_view value) {
  auto stored = keychain::keychain_set(context, kDriveKeychainService, account, bytes_of(value));
  if (!stored) return err("keychain store failed: " + keychain_error_text(stored.error()));
  return {};
}

// An endpoint variable's value when it may carry the lane's secrets, else the default.
std::string endpoint_setting(const platform::Context& context, std::string_view variable,
                             const std::optional<std::string>& raw, std::string_view fallback) {
  const auto value = env_setting(raw);
  if (!value) return std::string(fallback);
  const auto parsed = url::parse(*value);
  // The override will receive tokens and the client secret, so it needs https and a non-empty
  // host. Plain http is accepted below just for loopback, and then only if the context allows it.
  bool usable = parsed.ok() && parsed->scheme == "https" && parsed->authority.has_value() &&
                !parsed->host().empty();
  if (!usable && parsed.ok() && context.google_oauth.allow_loopback_http) {
    usable = url::is_https_or_loopback_http(*parsed);
  }
  if (usable) return *value;
  // The value may be anything the owner typed; only the variable is named.
  log::warn(kGoogleDriveTarget,
            std::string(variable) + " is not an https URL; the default Google endpoint is used",
            {{"variable", json::Value(std::string(variable))}});
  return std::string(fallback);
}

// Redirects are not followed by the client's requests, so a 3xx answer counts as a failure here.
bool is_success(int status) { return status >= 200 && status < 300; }

// Leaves http_status and retry_after_ms at their defaults; classify_drive_error fills them in
// where they apply.
DriveError drive_error(DriveErrorClass error_class, std::string message) {
  DriveError e;
  e.error_class = error_class;
  e.message = std::move(message);
  return e;
}

const char* failure_kind_name(platform::HttpFailureKind kind) {
  switch (kind) {
    case platform::HttpFailureKind::InvalidRequest: return "invalid_request";
    case platform::HttpFailureKind::Resolve: return "resolve";
    case platform::HttpFailureKind::Connect: return "connect";
    case platform::HttpFailureKind::Tls: return "tls";
    case platform::HttpFailureKind::TimedOut: return "timeout";
    case platform::HttpFailureKind::ConnectionLost: return "connection_lost";
    case platform::HttpFailureKind::BodyTooLarge: return "body_too_large";
    case platform::HttpFailureKind::HeadersTooLarge: return "headers_too_large";
    case platform::HttpFailureKind::Other: break;
  }
  return "other";
}

// Retry-After as whole seconds in milliseconds, saturating; none when missing or not a number.
std::optional<uint64_t> retry_after_ms(const platform::HttpHeaders& headers) {
  const std::string* value = headers.find("Retry-After");
  if (value == nullptr) return std::nullopt;
  // Only the delay form is understood. The date form of Retry-After contains letters and gives
  // none, as do a sign and a decimal point.
  const std::string_view digits = utf8::trim_ascii(*value);
  if (digits.empty()) return std::nullopt;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t seconds = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // The test runs before the multiplication, so the sum cannot wrap. Once the value has reached
    // kMax it stays there for the remaining digits, because kMax exceeds (kMax - d) / 10 for each
    // digit.
    seconds = seconds > (kMax - d) / 10 ? kMax : seconds * 10 + d;
  }
  // A second guard for the conversion to milliseconds: "30" gives 30000, while a count above kMax
  // / 1000 gives kMax.
  return seconds > kMax / 1000 ? kMax : seconds * 1000;
}

// A key that is missing and one whose value is not a string look the same to the caller: none.
std::optional<std::string> optional_string(const json::Value& object, std::string_view key) {
  const std::string* s = object.find_string(key);
  if (s == nullptr) return std::nullopt;
  return *s;
}

// Dropping the dashes leaves 32 hex digits, 43 characters with the prefix, which fits the
// 70-character limit for a multipart boundary. If no UUID can be drawn the result is empty, and
// the upload loop counts that as a failed draw.
std::string default_boundary() {
  auto uuid = ident::random_uuid_v4(ident::UuidCase::Lower);
  if (!uuid) return {};
  std::string hex;
  for (char c : *uuid) {
    if (c != '-') hex.push_back(c);
  }
  return "vorn_drive_" + hex;
}

uint32_t clamp_page_size(uint32_t page_size) { return std::clamp<uint32_t>(page_size, 1, kLargestPage); }

}  // namespace

std::string_view built_in_google_client_id() { return kBuiltInGoogleClientId; }

// ---------------------------------------------------------------- text hygiene

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Even an empty pair writes "=", so `out` is empty just before the first pair and the
    // separator cannot go missing.
    if (!out.empty()) out.push_back('&');
    out += url::percent_encode(name);
    out.push_back('=');
    out += url::percent_encode(value);
  }
  return out;
}

// Decodes one form component, so a caller has to split on "&" and "=" first; afterwards an encoded
// separator can't be told from a real one. "a%2Fb+c" becomes "a/b c". A "%" without two hex digits
// after it stays as it is, so "100%" comes back unchanged.
std::string decode_form_component(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // Escapes can spell arbitrary bytes, so the decoded text may be invalid UTF-8 and is repaired
  // before it is returned.
  return utf8::to_valid_lossy(bytes);
}

bool contains_secret_marker(std::string_view text) {
  return std::any_of(std::begin(kSecretMarkers), std::end(kSecretMarkers),
                     [&](std::string_view marker) { return text.find(marker) != std::string_view::npos; });
}

// Rebuilds the text word by word with single spaces between words. "Authorization: Bearer abc
// code=4" becomes "Authorization: [REDACTED_AUTH] [REDACTED] [REDACTED]": the word after "bearer",
// in any letter case, is hidden whatever it looks like, and the last word falls to its "code="
// marker.
std::string redact_secrets(std::string_view text) {
  std::string flat = utf8::to_valid_lossy(text);
  std::replace_if(flat.begin(), flat.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; },
                  ' ');
  std::string out;
  bool after_bearer = false;
  for (std::string_view word : utf8::white_space_words(flat)) {
    if (word.empty()) continue;
    std::string_view emitted = word;
    if (after_bearer) {
      emitted = "[REDACTED]";
      after_bearer = false;
    } else if (utf8::ascii_iequals(word, "bearer")) {
      emitted = "[REDACTED_AUTH]";
      after_bearer = true;
    } else if (std::any_of(std::begin(kRedactedWordMarkers), std::end(kRedactedWordMarkers),
                           [&](std::string_view m) { return word.find(m) != std::string_view::npos; })) {
      emitted = "[REDACTED]";
    }
    if (!out.empty()) out.push_back(' ');
    out += emitted;
  }
  // The cut comes after redaction. Cutting first could split a marker and leave the start of a
  // secret unrecognized.
  return utf8::truncate_scalars(out, kRedactedMaxCharacters, "...");
}

// Reduces free text to a short label of lowercase letters, digits, "-" and "_". Spaces and colons
// become "_" and other characters are dropped, so "HTTP 403: Forbidden!" gives
// "http_403__forbidden".
std::string normalize_error_class(std::string_view text) {
  const std::string head =
      utf8::truncate_scalars(utf8::to_valid_lossy(utf8::trim(text)), kErrorClassMaxCharacters, "");
  std::string out;
  for (char c : head) {
    if ((c >= '0' && c <= '9') || c == '-' || c == '_') {
      out.push_back(c);
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      out.push_back(case_map::ascii_lower(c));
    } else if (c == ' ' || c == ':') {
      out.push_back('_');
    }
  }
  // The check is made on the finished label because the mapping can itself form a marker: "refresh
  // token" turns into "refresh_token" and is replaced by "drive_error". An input with no usable
  // character ends the same way.
  if (out.empty() || contains_secret_marker(out)) return "drive_error";
  return out;
}

// Unset, blank and invalid UTF-8 values all give none, so callers fall back to their defaults in
// each of these cases.
std::optional<std::string> env_setting(const std::optional<std::string>& value) {
  if (!value || !utf8::is_valid(*value)) return std::nullopt;
  const std::string_view trimmed = utf8::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// ---------------------------------------------------------------- settings and secrets

Result<std::optional<std::string>> KeychainDriveSecretStore::read_refresh_token() {
  return read_item(context_, kRefreshTokenAccount, "keychain refresh token is not valid UTF-8");
}

Result<void> KeychainDriveSecretStore::write_refresh_token(std::string_view token) {
  const std::string_view trimmed = utf8::trim(token);
  // A blank token is an error here, and the stored one stays untouched. write_client_secret
  // differs: it accepts a blank value as success and writes nothing.
  if (trimmed.empty()) return err("refusing to store an empty refresh token");
  return store_item(context_, kRefreshTokenAccount, trimmed);
}

Result<void> KeychainDriveSecretStore::delete_refresh_token() {
  auto removed = keychain::keychain_delete(context_, kDriveKeychainService, kRefreshTokenAccount);
  if (removed) return {};
  const auto& e = removed.error();
  // Deleting an item that isn't there counts as success, so the call can be repeated.
  if (e.kind == keychain::KeychainError::Kind::Security &&
      e.status == platform::secret_status::kItemNotFound) {
    return {};
  }
  return err("keychain remove failed: " + keychain_error_text(e));
}

Result<std::optional<std::string>> KeychainDriveSecretStore::read_client_secret() {
  return read_item(context_, kClientSecretAccount, "keychain client secret is not valid UTF-8");
}

Result<void> KeychainDriveSecretStore::write_client_secret(std::string_view secret) {
  const std::string_view trimmed = utf8::trim(secret);
  // A blank secret means there is nothing to store. An existing item is neither overwritten nor
  // removed.
  if (trimmed.empty()) return {};
  return store_item(context_, kClientSecretAccount, trimmed);
}

// Builds the configuration from the environment first, then from stored or built-in values. The
// endpoint overrides are checked one by one, so a rejected one falls back to its default without
// affecting the others.
GoogleOAuthConfig google_oauth_config(const platform::Context& context, DriveSecretStore& secrets) {
  const platform::GoogleOAuthVariables& v = context.google_oauth;
  GoogleOAuthConfig config;
  config.client_id = env_setting(v.client_id).value_or(std::string(built_in_google_client_id()));
  config.client_secret = env_setting(v.client_secret);
  if (!config.client_secret) {
    auto stored = secrets.read_client_secret();
    // A keychain failure is dropped on purpose of this fallback: the config then has no client
    // secret, and the refresh form leaves that field out.
    if (stored) config.client_secret = std::move(*stored);
  }
  config.auth_url =
      endpoint_setting(context, "VORN_GOOGLE_OAUTH_AUTH_URL", v.auth_url, kGoogleAuthUrl);
  config.token_url =
      endpoint_setting(context, "VORN_GOOGLE_OAUTH_TOKEN_URL", v.token_url, kGoogleTokenUrl);
  config.api_base =
      endpoint_setting(context, "VORN_GOOGLE_DRIVE_API_BASE", v.drive_api_base, kGoogleApiBase);
  config.scope = std::string(kDriveAppDataScope);
  config.callback_window = std::chrono::seconds(300);
  config.ca_file = mail_test_ca_file(context);
  return config;
}

// ---------------------------------------------------------------- authorization bookkeeping

std::optional<std::string> DriveAuthState::last_error_class() const {
  std::lock_guard lock(class_mu_);
  return last_error_class_;
}

// The callback is kept behind a shared pointer so that mark_reconnect_required can copy it under
// the lock and run it afterwards. Replacing it during a run does not destroy the one being
// executed. An empty function removes the callback.
void DriveAuthState::set_on_reconnect_required(std::function<void()> callback) {
  auto shared = callback ? std::make_shared<const std::function<void()>>(std::move(callback))
                         : nullptr;
  std::lock_guard lock(callback_mu_);
  on_reconnect_required_ = std::move(shared);
}

void DriveAuthState::mark_reconnect_required() {
  // The exchange lets one caller see the change from false to true, so concurrent or repeated
  // marks run the callback once until a success clears the flag. The error class is written on
  // each mark, including the repeated ones.
  const bool was_set = reconnect_required_.exchange(true);
  {
    std::lock_guard lock(class_mu_);
    last_error_class_ = "reconnect_required";
  }
  if (was_set) return;
  std::shared_ptr<const std::function<void()>> callback;
  {
    std::lock_guard lock(callback_mu_);
    callback = on_reconnect_required_;
  }
  // The callback takes the lane's own locks; none of ours is held.
  if (callback) (*callback)();
}

// While a reconnect is required that class wins: a later timeout or 404-like error cannot hide
// from a reader of last_error_class that the user has to act.
void DriveAuthState::record_drive_error(DriveErrorClass error_class) {
  std::lock_guard lock(class_mu_);
  last_error_class_ =
      reconnect_required_.load() ? "reconnect_required" : drive_error_class_text(error_class);
}

// Lowering the flag also re-arms the callback for the next mark. Since drive_access_token refuses
// while the flag is up, a DriveClient call can get here with it raised only if it had obtained its
// token earlier.
void DriveAuthState::record_drive_success() {
  reconnect_required_.store(false);
  std::lock_guard lock(class_mu_);
  last_error_class_.reset();
}

// ---------------------------------------------------------------- the Drive client

std::string read_bounded_text(const platform::HttpResponse& response, size_t limit) {
  // The limit is in bytes and may fall inside a multi-byte character, so the piece is made valid
  // UTF-8 after the cut. A limit beyond the end takes the whole body.
  return utf8::to_valid_lossy(std::string_view(response.body).substr(0, limit));
}

// Turns a failed exchange into a DriveError: the status picks the class, and for 403 the reason in
// the JSON body refines it. Call it for a transport failure or a non-2xx answer; a 2xx passed in
// would come out as an HttpError.
DriveError classify_drive_error(const platform::HttpOutcome& outcome) {
  if (!outcome.ok()) {
    return drive_error(DriveErrorClass::Unavailable,
                       std::string("Drive transport ") + failure_kind_name(outcome.error().kind) +
                           ": network unavailable");
  }
  const platform::HttpResponse& response = *outcome;
  const int status = response.status;
  const std::optional<uint64_t> retry_after = retry_after_ms(response.headers);

  std::string detail;
  std::optional<std::string> reason;
  // A body cut in the middle of its JSON fails to parse and is reported as non-JSON. The class
  // then rests on the status alone, so a 403 loses its reason and becomes a plain HttpError.
  auto parsed = json::parse(read_bounded_text(response, DriveClient::kErrorBodyLimit));
  if (!parsed) {
    detail = "non-JSON error body";
  } else if (const json::Value* error = parsed->find("error"); error == nullptr || !error->is_object()) {
    detail = "unstructured error body";
  } else {
    if (const json::Value* errors = error->find("errors"); errors != nullptr && errors->is_array() &&
                                                           !errors->as_array().empty()) {
      // The first entry alone supplies the reason; further entries in the array are ignored.
      if (const std::string* r = errors->as_array().front().find_string("reason")) reason = *r;
    }
    const std::string* status_text = error->find_string("status");
    const std::string* message = error->find_string("message");
    // The message is free text from the server, so it passes through redact_secrets before it
    // joins the error.
    if (status_text && message) {
      detail = *status_text + ": " + redact_secrets(*message);
    } else if (status_text) {
      detail = *status_text;
    } else if (message) {
      detail = redact_secrets(*message);
    } else {
      detail = "Drive error";
    }
  }

  // Starts as HttpError, and the cases below replace the class where the status or reason says
  // more. HttpError results carry http_status instead.
  DriveError e = drive_error(DriveErrorClass::HttpError,
                             "Drive HTTP " + std::to_string(status) + ": " + detail);
  const auto with_retry = [&](DriveErrorClass c) {
    e.error_class = c;
    e.retry_after_ms = retry_after;
  };
  switch (status) {
    case 500:
    case 502:
    case 503:
    case 504:
      with_retry(DriveErrorClass::Unavailable);
      break;
    case 401:
      e.error_class = DriveErrorClass::Unauthorized;
      break;
    case 403:
      // A 403 can mean three things. With reason "userRateLimitExceeded" and "Retry-After: 30" it
      // becomes RateLimited with retry_after_ms 30000; a permission reason makes it Unauthorized;
      // another reason, or none, keeps HttpError with status 403. An absent reason compares
      // unequal to each of these strings.
      if (reason == "rateLimitExceeded" || reason == "userRateLimitExceeded" ||
          reason == "quotaExceeded") {
        with_retry(DriveErrorClass::RateLimited);
      } else if (reason == "insufficientPermissions" || reason == "authError") {
        e.error_class = DriveErrorClass::Unauthorized;
      } else {
        e.http_status = 403;
      }
      break;
    case 404:
      e.error_class = DriveErrorClass::NotFound;
      break;
    case 429:
      with_retry(DriveErrorClass::RateLimited);
      break;
    default:
      // Clamped before narrowing to 16 bits, so an out-of-range status cannot wrap into a
      // plausible one: 70000 becomes 65535.
      e.http_status = static_cast<uint16_t>(std::clamp(status, 0, 0xFFFF));
      break;
  }
  return e;
}

// A non-empty id is the one requirement, because later calls address the file by it. Other fields
// that are missing or of the wrong type are left at their defaults, and the file is still
// returned.
Result<DriveFile, DriveError> parse_drive_file(const json::Value& value) {
  const std::string* id = value.find_string("id");
  if (id == nullptr || id->empty()) {
    return err(drive_error(DriveErrorClass::InvalidData, "Drive file object missing id"));
  }
  DriveFile file;
  file.id = *id;
  if (const std::string* name = value.find_string("name")) file.name = *name;
  if (const json::Value* props = value.find("appProperties"); props != nullptr && props->is_object()) {
    for (const auto& [key, v] : props->as_object()) {
      // Properties whose value is not a string are skipped instead of failing the file.
      if (const std::string* s = v.get_string()) file.app_properties[key] = *s;
    }
  }
  if (const json::Value* size = value.find("size")) {
    // Drive sends 64-bit sizes as JSON strings, so a digit string is accepted as well as a number.
    // Twenty digits are enough for the largest uint64_t.
    if (auto n = size->get_u64()) {
      file.size = n;
    } else if (const std::string* s = size->get_string(); s != nullptr && !s->empty() &&
                                                          s->size() <= 20 &&
                                                          std::all_of(s->begin(), s->end(), [](char c) {
                                                            return c >= '0' && c <= '9';
                                                          })) {
      uint64_t n = 0;
      bool fits = true;
      for (char c : *s) {
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // Twenty digits can still overflow. For 18446744073709551616 the last step has n =
        // 1844674407370955161 and d = 6, and n is above (max - 6) / 10 = 1844674407370955160, so
        // the size stays absent. The same number ending in 5 fits.
        if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) {
          fits = false;
          break;
        }
        n = n * 10 + d;
      }
      if (fits) file.size = n;
    }
  }
  file.created_time = optional_string(value, "createdTime");
  return file;
}

// Copies what it needs from the config, so later changes to the config don't reach this client.
// Passing `auth` lets several clients share one reconnect flag and error class; without it the
// client makes its own. Trailing slashes of the base are removed because each path below begins
// with one.
DriveClient::DriveClient(platform::Context context, const GoogleOAuthConfig& config,
                         std::shared_ptr<DriveSecretStore> secrets,
                         std::optional<InitialDriveToken> initial,
                         std::shared_ptr<DriveAuthState> auth)
    : context_(std::move(context)),
      api_base_(config.api_base),
      token_url_(config.token_url),
      client_id_(config.client_id),
      client_secret_(config.client_secret),
      ca_file_(config.ca_file),
      secrets_(std::move(secrets)),
      auth_(auth ? std::move(auth) : std::make_shared<DriveAuthState>()),
      boundary_draw_(default_boundary) {
  while (!api_base_.empty() && api_base_.back() == '/') api_base_.pop_back();
  // An initial token, such as one from a fresh sign-in, goes straight into the cache, so the first
  // call needs no refresh while it lasts.
  if (initial) {
    const auto lifetime = std::chrono::duration_cast<std::chrono::nanoseconds>(initial->lifetime);
    cache_ = CachedToken{initial->access_token, now_nanos() + lifetime.count()};
  }
}

std::shared_ptr<DriveClient> new_drive_client(platform::Context context,
                                              const GoogleOAuthConfig& config,
                                              std::shared_ptr<DriveSecretStore> secrets,
                                              std::optional<InitialDriveToken> initial,
                                              std::shared_ptr<DriveAuthState> auth) {
  return std::make_shared<DriveClient>(std::move(context), config, std::move(secrets),
                                       std::move(initial), std::move(auth));
}

// Token expiry is measured on the monotonic clock, so a change of the wall clock neither extends
// nor ends a cached token.
int64_t DriveClient::now_nanos() const { return context_.clock->monotonic_nanos(); }

void DriveClient::clear_token_cache() {
  std::lock_guard lock(cache_mu_);
  cache_.reset();
}

// Yields the cached token if it is still valid, else refreshes and reads the cache again. The lock
// is released before the refresh, which goes over the network and takes the same lock to store its
// token.
Result<std::string, DriveError> DriveClient::drive_access_token() {
  if (auth_->reconnect_required()) return err(drive_error(DriveErrorClass::Unauthorized, kExpiredMessage));
  {
    std::lock_guard lock(cache_mu_);
    if (cache_ && cache_->expires_at_nanos > now_nanos()) return cache_->access_token;
  }
  auto refreshed = refresh_drive_access_token();
  if (!refreshed) return err(std::move(refreshed).error());
  // False means that no refresh token is stored. The refresh has already raised the flag in that
  // case, and raising it again does not repeat the callback.
  if (!*refreshed) {
    auth_->mark_reconnect_required();
    return err(drive_error(DriveErrorClass::Unauthorized, "no Google Drive refresh token configured"));
  }
  std::lock_guard lock(cache_mu_);
  // The cache is checked once more because another thread may have cleared it between the refresh
  // and this lock.
  if (!cache_) {
    return err(drive_error(DriveErrorClass::Unauthorized,
                           "token refresh completed without an access token"));
  }
  return cache_->access_token;
}

// Returns true once a new token is in the cache, false when no refresh token is stored, and an
// error otherwise. A refusal by the token endpoint raises the reconnect flag, while transport,
// server and format failures are just recorded, so a later call can try again.
Result<bool, DriveError> DriveClient::refresh_drive_access_token() {
  if (auth_->reconnect_required()) return err(drive_error(DriveErrorClass::Unauthorized, kExpiredMessage));
  auto stored = secrets_->read_refresh_token();
  if (!stored) {
    auth_->record_drive_error(DriveErrorClass::Unauthorized);
    return err(drive_error(DriveErrorClass::Unauthorized, redact_secrets(stored.error())));
  }
  if (!stored->has_value()) {
    auth_->mark_reconnect_required();
    return false;
  }
  const std::string refresh_token = std::move(**stored);

  // The secret comes from the config, then the environment variable, then the store, which may
  // have received one after this client was built. If none has it, or the store cannot be read,
  // the form goes out without the field.
  std::optional<std::string> secret = client_secret_;
  if (!secret) secret = env_setting(context_.google_oauth.client_secret);
  if (!secret) {
    if (auto kept = secrets_->read_client_secret(); kept.ok()) secret = std::move(*kept);
  }

  std::vector<std::pair<std::string, std::string>> form = {
      {"grant_type", "refresh_token"},
      {"refresh_token", refresh_token},
      {"client_id", client_id_},
  };
  if (secret) form.emplace_back("client_secret", *secret);

  TokenRequest token_request;
  token_request.url = token_url_;
  token_request.ca_file = ca_file_;
  token_request.fields = std::move(form);
  token_request.timeout = std::chrono::milliseconds(0);
  token_request.connect_timeout = std::chrono::seconds(5);
  token_request.stall_timeout = std::chrono::seconds(15);

  // For failures that leave the grant in place. The refused-grant branch below does not use it,
  // since mark_reconnect_required sets the error class itself.
  const auto fail_recorded = [&](DriveError e) -> Result<bool, DriveError> {
    auth_->record_drive_error(e.error_class);
    return err(std::move(e));
  };
  auto answered = request_token(context_, token_request);
  if (answered) {
    auto answer = read_token_answer(*answered);
    // Two bad answers are told apart: a body that could not be read is InvalidData, while a
    // readable one with a missing or empty access_token is Unauthorized.
    if (!answer && answer.error().kind != TokenAnswerError::Kind::MissingAccessToken) {
      return fail_recorded(
          drive_error(DriveErrorClass::InvalidData, "OAuth refresh response was not valid JSON"));
    }
    if (!answer || answer->access_token.empty()) {
      return fail_recorded(
          drive_error(DriveErrorClass::Unauthorized, "OAuth refresh response omitted access_token"));
    }
    const std::chrono::seconds lifetime = access_token_lifetime(answer->expires_in);
    if (answer->refresh_token && !answer->refresh_token->empty()) {
      // Google may rotate the grant's refresh token; a failed write keeps the old one usable.
      (void)secrets_->write_refresh_token(*answer->refresh_token);
    }
    {
      // The lifetime is counted from the moment the answer is processed, and the lock covers just
      // the assignment, not the request.
      std::lock_guard lock(cache_mu_);
      cache_ = CachedToken{answer->access_token,
                           now_nanos() +
                               std::chrono::duration_cast<std::chrono::nanoseconds>(lifetime).count()};
    }
    // Marks the token as untried. If Drive refuses it before a call has succeeded, after_failure
    // blames the grant and not the token's age.
    token_fresh_.store(true);
    return true;
  }
  const TokenFailure& failure = answered.error();
  // Tested before the outcome is examined: an oversized answer gets the same error as one that
  // isn't JSON.
  if (failure.kind == TokenFailure::Kind::TooLarge) {
    return fail_recorded(
        drive_error(DriveErrorClass::InvalidData, "OAuth refresh response was not valid JSON"));
  }
  const platform::HttpOutcome& outcome = failure.outcome;
  if (!outcome.ok()) return fail_recorded(classify_drive_error(outcome));
  const platform::HttpResponse& response = *outcome;

  // With these statuses the endpoint has refused the grant or the client, so repeating the same
  // form would not help. A 400 with "invalid_grant" clears the cache and raises the flag; a 503
  // skips this branch and ends as Unavailable with the flag untouched.
  if (response.status == 400 || response.status == 401 || response.status == 403) {
    // Stands in when the body is not JSON or has no error field, so the message still names a
    // cause.
    std::string error = "oauth_error";
    std::optional<std::string> description;
    if (auto body = json::parse(read_bounded_text(response, kErrorBodyLimit)); body.ok()) {
      if (const std::string* e = body->find_string("error")) error = *e;
      if (const std::string* d = body->find_string("error_description")) description = *d;
    }
    std::string detail = redact_secrets(error);
    if (description && !description->empty()) detail += ": " + redact_secrets(*description);
    clear_token_cache();
    auth_->mark_reconnect_required();
    return err(drive_error(DriveErrorClass::Unauthorized,
                           "OAuth refresh HTTP " + std::to_string(response.status) +
                               " (reconnect_required): " + detail));
  }
  return fail_recorded(classify_drive_error(outcome));
}

// Shared base of the Drive requests: bearer header, timeouts and response cap. Callers may change
// the cap or add a body before sending.
platform::HttpRequest DriveClient::request(platform::HttpMethod method, std::string url,
                                           const std::string& token) const {
  platform::HttpRequest req;
  req.method = method;
  req.url = std::move(url);
  req.ca_file = ca_file_;
  req.headers.set("Authorization", "Bearer " + token);
  req.timeout = std::chrono::milliseconds(0);
  req.connect_timeout = std::chrono::seconds(5);
  req.stall_timeout = std::chrono::seconds(15);
  // Keeps the Authorization header from being carried on to a redirect target.
  req.follow_redirects = false;
  // One byte above the limit, with the rest cut off, lets bounded_drive_json tell a body of
  // exactly kJsonLimit bytes from a longer one.
  req.max_response_bytes = kJsonLimit + 1;
  req.oversized_body = platform::OversizedBody::Cut;
  return req;
}

// Updates the shared state after a failed call. NotFound changes nothing, as a missing file says
// nothing about the health of the connection.
void DriveClient::after_failure(const DriveError& error) {
  switch (error.error_class) {
    case DriveErrorClass::Unauthorized:
      // The exchange uses up the fresh mark, so one refresh can lead to this conclusion once. A
      // refusal of a token that has already worked is recorded as Unauthorized without raising the
      // flag.
      if (token_fresh_.exchange(false)) {
        // A token refused right after its refresh: the grant itself is unusable.
        clear_token_cache();
        auth_->mark_reconnect_required();
      } else {
        auth_->record_drive_error(DriveErrorClass::Unauthorized);
      }
      break;
    case DriveErrorClass::NotFound:
      break;
    default:
      auth_->record_drive_error(error.error_class);
      break;
  }
}

// Wraps each Drive operation: get a token, run the body with it, report the outcome. The body runs
// at most once and there is no retry here; the caller decides on one from the error class and
// retry_after_ms. Errors the body makes itself, such as InvalidData for bad metadata, are reported
// in the same way as remote ones.
template <typename T, typename Body>
Result<T, DriveError> DriveClient::call(Body&& body) {
  auto token = drive_access_token();
  if (!token) {
    // The refresh may have recorded this failure already. If it raised the reconnect flag,
    // recording again keeps "reconnect_required" as the class.
    after_failure(token.error());
    return err(std::move(token).error());
  }
  Result<T, DriveError> result = body(*token);
  if (result.ok()) {
    // The token has now been accepted, so a later refusal is no longer taken as proof of an
    // unusable grant.
    token_fresh_.store(false);
    auth_->record_drive_success();
  } else {
    after_failure(result.error());
  }
  return result;
}

// Common gate for JSON answers: failures are classified first, then the size is checked, then the
// text is parsed. The size check precedes parsing so that a cut body is reported as too large and
// not as broken JSON.
Result<json::Value, DriveError> DriveClient::bounded_drive_json(const platform::HttpOutcome& outcome) {
  if (!outcome.ok() || !is_success(outcome->status)) return err(classify_drive_error(outcome));
  const std::string& body = outcome->body;
  if (body.size() > kJsonLimit) {
    return err(drive_error(DriveErrorClass::InvalidData, "Drive JSON response exceeded maximum size"));
  }
  // An empty 2xx body is passed on as a default value instead of a parse error.
  if (body.empty()) return json::Value();
  auto parsed = json::parse(body);
  if (!parsed) {
    return err(drive_error(DriveErrorClass::InvalidData,
                           "invalid Drive JSON payload: " + redact_secrets(parsed.error().to_string())));
  }
  return std::move(parsed).value();
}

// Fetches one page. For the next one, pass next_page_token back with the same query; when it is
// absent the listing is complete.
Result<DriveFileList, DriveError> DriveClient::list_app_data_files(
    const std::optional<std::string>& query, uint32_t page_size,
    const std::optional<std::string>& page_token) {
  return call<DriveFileList>([&](const std::string& token) -> Result<DriveFileList, DriveError> {
    std::string url = api_base_ + "/drive/v3/files?spaces=appDataFolder&pageSize=" +
                      std::to_string(clamp_page_size(page_size)) +
                      "&fields=" + url::percent_encode(kListFields);
    if (query) url += "&q=" + url::percent_encode(*query);
    if (page_token) url += "&pageToken=" + url::percent_encode(*page_token);
    auto answer = bounded_drive_json(context_.http->send(request(platform::HttpMethod::Get, url, token)));
    if (!answer) return err(std::move(answer).error());
    DriveFileList list;
    if (const json::Value* files = answer->find("files"); files != nullptr && files->is_array()) {
      for (const json::Value& element : files->as_array()) {
        auto file = parse_drive_file(element);
        // One bad entry fails the whole page, so a caller cannot mistake a shortened list for the
        // full set of files.
        if (!file) return err(std::move(file).error());
        list.files.push_back(std::move(*file));
      }
    }
    list.next_page_token = optional_string(*answer, "nextPageToken");
    return list;
  });
}

// Gives the cursor from which list_app_data_changes can start. It is required in the answer: an
// empty default would send the caller on with an unusable cursor.
Result<std::string, DriveError> DriveClient::start_page_token() {
  return call<std::string>([&](const std::string& token) -> Result<std::string, DriveError> {
    auto answer = bounded_drive_json(context_.http->send(
        request(platform::HttpMethod::Get, api_base_ + "/drive/v3/changes/startPageToken", token)));
    if (!answer) return err(std::move(answer).error());
    auto start = optional_string(*answer, "startPageToken");
    if (!start) {
      return err(drive_error(DriveErrorClass::InvalidData, "Drive startPageToken missing from response"));
    }
    return std::move(*start);
  });
}

// Fetches one page of changes after the given cursor. Drive sends nextPageToken while pages remain
// and newStartPageToken on the last one; the latter is the cursor to keep for the next poll.
Result<DriveChangePage, DriveError> DriveClient::list_app_data_changes(const std::string& page_token,
                                                                       uint32_t page_size) {
  return call<DriveChangePage>([&](const std::string& token) -> Result<DriveChangePage, DriveError> {
    const std::string url = api_base_ +
                            "/drive/v3/changes?spaces=appDataFolder&includeRemoved=true&pageSize=" +
                            std::to_string(clamp_page_size(page_size)) +
                            "&pageToken=" + url::percent_encode(page_token) +
                            "&fields=" + url::percent_encode(kChangeFields);
    auto answer = bounded_drive_json(context_.http->send(request(platform::HttpMethod::Get, url, token)));
    if (!answer) return err(std::move(answer).error());
    DriveChangePage page;
    if (const json::Value* changes = answer->find("changes"); changes != nullptr && changes->is_array()) {
      for (const json::Value& element : changes->as_array()) {
        const std::string* file_id = element.find_string("fileId");
        // An entry without a file id can't be matched to a file, so it is skipped and the rest of
        // the page is kept.
        if (file_id == nullptr || file_id->empty()) continue;
        DriveChange change;
        change.file_id = *file_id;
        const json::Value* removed = element.find("removed");
        // A missing or non-boolean flag counts as not removed. For a removed file, metadata is
        // ignored even if it was sent. An entry with neither flag nor metadata stays in the page
        // with no file set.
        change.removed = removed != nullptr && removed->is_bool() && removed->as_bool();
        if (const json::Value* file = element.find("file");
            file != nullptr && !file->is_null() && !change.removed) {
          auto parsed = parse_drive_file(*file);
          if (!parsed) return err(std::move(parsed).error());
          change.file = std::move(*parsed);
        }
        page.changes.push_back(std::move(change));
      }
    }
    page.next_page_token = optional_string(*answer, "nextPageToken");
    page.new_start_page_token = optional_string(*answer, "newStartPageToken");
    return page;
  });
}

Result<std::string, DriveError> DriveClient::download_app_data_file(const std::string& file_id,
                                                                    std::optional<uint64_t> max_bytes) {
  return call<std::string>([&](const std::string& token) -> Result<std::string, DriveError> {
    // The caller can lower the limit but not raise it above kMediaLimit. With max_bytes 100 up to
    // 101 bytes are accepted from the network: a 100-byte file is returned and a 101-byte one is
    // refused, not truncated. A limit of 0 admits just an empty file.
    const size_t limit =
        max_bytes && *max_bytes < kMediaLimit ? static_cast<size_t>(*max_bytes) : kMediaLimit;
    platform::HttpRequest req = request(
        platform::HttpMethod::Get, api_base_ + "/drive/v3/files/" + url::percent_encode(file_id) + "?alt=media",
        token);
    req.max_response_bytes = limit + 1;
    const platform::HttpOutcome outcome = context_.http->send(req);
    if (!outcome.ok() || !is_success(outcome->status)) return err(classify_drive_error(outcome));
    if (outcome->body.size() > limit) {
      return err(drive_error(DriveErrorClass::InvalidData,
                             "Drive media payload exceeded " + std::to_string(limit) + "-byte limit"));
    }
    return outcome->body;
  });
}

// Creates a new file with each call. Drive does not require unique names, so uploading the same
// name twice leaves two files with different ids. Metadata and content go out together as the two
// parts of one multipart/related request.
Result<DriveFile, DriveError> DriveClient::upload_app_data_file(
    const std::string& name, const std::map<std::string, std::string>& app_properties,
    const std::string& content) {
  return call<DriveFile>([&](const std::string& token) -> Result<DriveFile, DriveError> {
    const auto metadata_failure = [](std::string why) {
      return err(drive_error(DriveErrorClass::InvalidData,
                             "serializing multipart metadata failed: " + std::move(why)));
    };
    // Our writer would pass invalid UTF-8 through into text that is no longer JSON.
    if (!utf8::is_valid(name)) return metadata_failure("name is not valid UTF-8");
    json::Object props;
    for (const auto& [key, value] : app_properties) {
      if (!utf8::is_valid(key) || !utf8::is_valid(value)) {
        return metadata_failure("appProperties entry is not valid UTF-8");
      }
      props.push_back(key, json::Value(value));
    }
    json::Object meta;
    meta.push_back("appProperties", json::Value(std::move(props)));
    meta.push_back("mimeType", json::Value("application/json"));
    meta.push_back("name", json::Value(name));
    // Places the file in the app data space, the one the listing and change calls query.
    meta.push_back("parents", json::Value(json::Array{json::Value("appDataFolder")}));
    const std::string metadata = json::write(json::Value(std::move(meta)));

    std::string boundary;
    // The boundary may occur in neither part, or the receiver would end that part early. An empty
    // candidate still uses up a draw, so a generator that keeps failing ends the loop after
    // kBoundaryDraws rounds.
    for (int draw = 0; draw < kBoundaryDraws; ++draw) {
      std::string candidate = boundary_draw_ ? boundary_draw_() : std::string();
      if (candidate.empty()) continue;
      if (metadata.find(candidate) == std::string::npos && content.find(candidate) == std::string::npos) {
        boundary = std::move(candidate);
        break;
      }
    }
    if (boundary.empty()) return metadata_failure("no multipart boundary could be drawn");

    std::string body;
    // Three boundaries and 116 bytes of fixed text are added to the two parts, so this estimate
    // covers the body without a second allocation.
    body.reserve(metadata.size() + content.size() + 4 * boundary.size() + 160);
    body += "--" + boundary + "\r\n";
    body += "Content-Type: application/json; charset=UTF-8\r\n\r\n";
    body += metadata;
    body += "\r\n--" + boundary + "\r\n";
    body += "Content-Type: application/json; charset=UTF-8\r\n\r\n";
    body += content;
    // The line break before the dashes belongs to the delimiter, so the content is stored without
    // an extra newline. The two dashes after the boundary close the multipart body.
    body += "\r\n--" + boundary + "--\r\n";

    platform::HttpRequest req = request(
        platform::HttpMethod::Post,
        api_base_ + "/upload/drive/v3/files?uploadType=multipart&fields=" + url::percent_encode(kFileFields),
        token);
    req.headers.set("Content-Type", "multipart/related; boundary=" + boundary);
    req.body = std::move(body);
    auto answer = bounded_drive_json(context_.http->send(req));
    if (!answer) return err(std::move(answer).error());
    // The field mask in the URL makes Drive answer with the new file's metadata, so the caller
    // learns its id without another request.
    return parse_drive_file(*answer);
  });
}

// A file that is already gone comes back as a NotFound error, which leaves the recorded state
// alone; the caller decides whether that counts as done.
Result<void, DriveError> DriveClient::delete_app_data_file(const std::string& file_id) {
  return call<void>([&](const std::string& token) -> Result<void, DriveError> {
    platform::HttpRequest req = request(platform::HttpMethod::Delete,
                                        api_base_ + "/drive/v3/files/" + url::percent_encode(file_id), token);
    // The body of a successful answer is ignored, so there is room just for the error text that
    // classify_drive_error reads.
    req.max_response_bytes = kErrorBodyLimit;
    const platform::HttpOutcome outcome = context_.http->send(req);
    if (!outcome.ok() || !is_success(outcome->status)) return err(classify_drive_error(outcome));
    return {};
  });
}

}  // namespace kibo::runner
