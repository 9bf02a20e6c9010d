// The Gmail side of the mail courier: the access token (fixed, or refreshed and cached), the
// authorized REST calls with the shared retry policy, read marks, the plain text of a message.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "platform/context.h"
#include "platform/retry.h"

namespace kibo::runner {

// Where the Gmail API and the token endpoint live: fixed build values; tests point them at a
// loopback fake through KIBO_MCP_TEST_GMAIL_BASE and KIBO_MCP_TEST_GMAIL_TOKEN_URL (https, or
// plain http to loopback only).
struct GmailEndpoints {
  std::string base;       // ".../gmail/v1/users/me"
  std::string token_url;  // ".../token"
};
GmailEndpoints gmail_endpoints(const platform::Context& context);

// The listing URL for a search query, the query percent-encoded byte by byte (letters, digits
// and "-.:_~" kept, a space as "%20").
std::string gmail_list_url(std::string_view base, std::string_view query);

// The token endpoint's answer.
struct GmailTokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;  // not used
  std::optional<std::int64_t> expires_in;     // a whole number of seconds, else absent
};
// Reads the answer; a missing access_token or a repeated key fails, and a refresh_token or an
// expires_in of another type counts as absent.
Result<GmailTokenResponse> read_gmail_token_response(std::string_view text);

// Form fields in the order they are sent.
using FormFields = std::vector<std::pair<std::string, std::string>>;

// POSTs the fields form-encoded to the token URL (30 s, no retry) and reads the answer.
Result<GmailTokenResponse> exchange_gmail_refresh_token(const platform::Context& context,
                                                        std::string_view token_url, const FormFields& fields);

// The token source: a fixed access token, or one refreshed from a refresh token and kept until
// 60 s before it expires. A failed refresh leaves the cache as it was.
class GmailAuth {
 public:
  using Exchanger = std::function<Result<GmailTokenResponse>(const FormFields&)>;
  static GmailAuth fixed(std::string access_token);
  static GmailAuth refreshing(std::string client_id, std::string client_secret, std::string refresh_token,
                              Exchanger exchanger);

  // The token to send now.
  Result<std::string> access_token(const time::Clock& clock);

 private:
  bool refresh_mode_ = false;
  std::string fixed_token_;
  std::string client_id_, client_secret_, refresh_token_;
  Exchanger exchanger_;
  std::string cached_;
  time::Timestamp expiry_{};
  bool in_use_ = false;
};

// The token source the environment names: KIBO_GMAIL_REFRESH_TOKEN (with GOOGLE_CLIENT_ID and
// GOOGLE_CLIENT_SECRET) refreshes at the token endpoint, else KIBO_GMAIL_TOKEN is used as is.
Result<GmailAuth> gmail_auth_from_environment(const platform::Context& context);

// Authorized GET of a Gmail URL, retried by the shared policy ("gmail GET"); the body as JSON.
Result<json::Value> gmail_get(const platform::Context& context, GmailAuth& auth, std::string_view url,
                              const platform::RetrySleeper& sleep = platform::sleep_for_real);
// A bounded GET that failed: whether the answer was longer than the bound, and the text.
struct GmailGetFailure {
  bool too_large = false;
  std::string message;
};
// As gmail_get, refusing an answer longer than `max_bytes` (never retried).
Result<json::Value, GmailGetFailure> gmail_get_bounded(const platform::Context& context, GmailAuth& auth,
                                                       std::string_view url, std::size_t max_bytes,
                                                       const platform::RetrySleeper& sleep = platform::sleep_for_real);
// Authorized POST of a JSON body ("gmail POST"); never repeated once it may have gone out.
Result<json::Value> gmail_post(const platform::Context& context, GmailAuth& auth, std::string_view url,
                               const json::Value& body, const platform::RetrySleeper& sleep = platform::sleep_for_real);

// Removes the UNREAD label of one message.
Status mark_gmail_read(const platform::Context& context, GmailAuth& auth, std::string_view base,
                       std::string_view message_id, const platform::RetrySleeper& sleep = platform::sleep_for_real);

// Body data decoded: URL-safe base64 without padding, else with it; UTF-8 only.
std::optional<std::string> decode_gmail_body_data(std::string_view data);

// The plain text of a message part: the first text/plain part with readable data anywhere in
// the tree (depth first); without one, the first part with data, whatever its type.
std::optional<std::string> gmail_message_text(const json::Value& part);

// Marks read the message of a mission whose result could not be kept, after a warning.
Status consume_gmail_mission(const platform::Context& context, GmailAuth& auth, std::string_view base,
                             std::string_view mission_id, std::string_view source_key, std::string_view error,
                             const platform::RetrySleeper& sleep = platform::sleep_for_real);

}  // namespace kibo::runner
