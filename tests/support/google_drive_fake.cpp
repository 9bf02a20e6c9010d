// The loopback stand-in for Google's token endpoint and Drive v3 (see google_drive_fake.h).
#include "tests/support/google_drive_fake.h"

#include <openssl/evp.h>

namespace kibo::test {

// Every request reaches the responder set here, which runs the token gate if one is set and passes
// the request to answer(). That method takes mu_ for the rest of the request, tries the scripted
// failures and then lets serve() route to the OAuth or Drive handlers, which rely on the mutex
// being held and must not lock it again. A code from authorize() or issue_code() buys a refresh
// token and an access token in exchange_code(), token() trades refresh tokens for more access
// tokens, and serve() demands one of those on Drive calls. Drive state is files_, the present
// contents, plus changes_, an append-only log whose indexes double as change-page tokens.
GoogleDriveFake::GoogleDriveFake() {
  server_.set_responder([this](const ReceivedRequest& r) {
    std::function<void()> gate;
    {
      // The gate is copied under the lock but run after its release: a stalled gate would
      // otherwise block each setter and getter, and a gate that calls back into the fake would
      // deadlock on the non-recursive mutex.
      std::lock_guard lock(mu_);
      if (r.target.starts_with("/token")) gate = token_gate_;
    }
    // Runs ahead of answer(), so scripted failures for the token endpoint wait for the gate too.
    if (gate) gate();
    return answer(r);
  });
}

// Skips the checks of authorize() but shares its counter and map, so codes from both sources stay
// distinct and are redeemed alike. The challenge must equal s256() of the verifier sent later, and
// the redirect URI must match exactly.
std::string GoogleDriveFake::issue_code(std::string challenge, std::string redirect_uri) {
  std::lock_guard lock(mu_);
  const std::string code = "4/fake-code-" + std::to_string(++codes_minted_);
  codes_[code] = {std::move(challenge), std::move(redirect_uri)};
  return code;
}

// Produces no '=' padding, as PKCE challenges and JWT segments require. Example: "M" is 01001101,
// which gives 010011 (19, 'T') and a leftover 01.
std::string GoogleDriveFake::base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // At most 4 bits wait here from earlier bytes, so 12 are in use at most; older bits fall off
    // the top of the unsigned accumulator, and the mask with 63 hides those still there.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  // The 2 or 4 leftover bits are filled with zeros on the right: the 01 left from "M" becomes
  // 010000 (16, 'Q'), making "TQ".
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

std::string GoogleDriveFake::s256(std::string_view verifier) {
  unsigned char digest[32];
  unsigned int length = 0;
  // SHA-256 writes 32 bytes, so the encoded result has 43 characters (42 full groups of 6 bits and
  // one of 4), the length authorize() insists on.
  EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr);
  return base64url(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// The status is sent twice, as the HTTP status and as "code", while the reason appears only inside
// the "errors" entry, whose domain is fixed whatever the reason.
CannedResponse GoogleDriveFake::google_error(int status, std::string reason, std::string message, std::string status_text) {
  json::Object error{{"code", json::Value(status)},
                     {"message", json::Value(std::move(message))},
                     {"errors", json::Value(json::Array{json::Value(json::Object{
                                    {"domain", json::Value("usageLimits")},
                                    {"reason", json::Value(std::move(reason))}})})},
                     {"status", json::Value(std::move(status_text))}};
  CannedResponse r = CannedResponse::with_status(
      status, json::write(json::Value(json::Object{{"error", json::Value(std::move(error))}})));
  r.header("Content-Type", "application/json; charset=UTF-8");
  return r;
}

std::string GoogleDriveFake::add_file(std::string name, std::string content, std::map<std::string, std::string> app_properties) {
  std::lock_guard lock(mu_);
  StoredFile f;
  f.id = "file" + std::to_string(++next_id_);
  f.name = std::move(name);
  f.content = std::move(content);
  f.app_properties = std::move(app_properties);
  f.parents = {"appDataFolder"};
  f.mime_type = "application/json";
  f.created_time = "2026-12-16T12:00:00.000Z";
  // Logged like an upload over HTTP, so a client polling the change feed sees files that a test
  // plants directly.
  changes_.push_back({f.id, false});
  // Copied first because the move on the next line takes the id out of f.
  const std::string id = f.id;
  files_.emplace(id, std::move(f));
  return id;
}

// Hands back a copy, so the caller keeps no reference into the map once the lock is released; a
// deleted or unknown id gives nullopt.
std::optional<GoogleDriveFake::StoredFile> GoogleDriveFake::file(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = files_.find(id);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

std::string GoogleDriveFake::form_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Splits on the raw '&' and first '=' before decoding, so an escaped "%26" stays inside its value
// and "a=b=c" gives "a" the value "b=c". A name without '=' gets an empty value, and a repeated
// name keeps its last one.
std::map<std::string, std::string> GoogleDriveFake::parameters(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    const size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    const size_t eq = pair.find('=');
    out[form_decode(pair.substr(0, eq))] =
        eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return out;
}

CannedResponse GoogleDriveFake::json_answer(int status, const json::Value& value) {
  CannedResponse r = CannedResponse::with_status(status, json::write(value));
  r.header("Content-Type", "application/json; charset=UTF-8");
  return r;
}

// Callers must tell the results apart: an absent key yields the fallback unchecked, while a
// present but malformed value yields nullopt. With the prefix "pg+/", "pg+/200" gives 200 and
// "200" gives nullopt.
std::optional<size_t> GoogleDriveFake::number(const std::map<std::string, std::string>& params, const std::string& key, std::string_view prefix, size_t fallback) {
  auto it = params.find(key);
  if (it == params.end()) return fallback;
  std::string_view text = it->second;
  if (!text.starts_with(prefix)) return std::nullopt;
  text.remove_prefix(prefix.size());
  // Nine digits at most keep n below 1,000,000,000, so the sum cannot overflow and no parsed value
  // can equal the SIZE_MAX fallback of list_changes().
  if (text.empty() || text.size() > 9) return std::nullopt;
  size_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return n;
}

json::Value GoogleDriveFake::file_json(const StoredFile& f) {
  json::Object props;
  for (const auto& [k, v] : f.app_properties) props.push_back(k, json::Value(v));
  // The size is written as a string, since Drive's JSON carries 64-bit integers that way.
  return json::Value(json::Object{{"id", json::Value(f.id)},
                                  {"name", json::Value(f.name)},
                                  {"appProperties", json::Value(std::move(props))},
                                  {"size", json::Value(std::to_string(f.content.size()))},
                                  {"createdTime", json::Value(f.created_time)}});
}

// Holds the lock for the whole request, so requests are served one at a time. Precedence is
// one-shot failures, the path outage, the targeted outage, lost answers, then normal service; a
// request stopped by an earlier step leaves the later queues untouched.
CannedResponse GoogleDriveFake::answer(const ReceivedRequest& r) {
  std::lock_guard lock(mu_);
  const size_t q = r.target.find('?');
  const std::string path = r.target.substr(0, q);
  const auto params = parameters(q == std::string::npos ? std::string_view() : std::string_view(r.target).substr(q + 1));
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (path.starts_with(it->first)) {
      // Moved out before the erase destroys the entry; returning at once also means the
      // invalidated iterator is not used again.
      CannedResponse scripted = std::move(it->second);
      failures_.erase(it);
      return scripted;
    }
  }
  if (outage_ && path.starts_with(outage_->first)) return outage_->second;
  // Looks in the raw target, query included and still percent-encoded, so the text must be given
  // in its encoded form.
  if (targeted_outage_ && r.target.find(targeted_outage_->first) != std::string::npos) {
    return targeted_outage_->second;
  }
  for (auto it = lost_answers_.begin(); it != lost_answers_.end(); ++it) {
    if (path.starts_with(*it)) {
      // The entry is used up, then the request is really carried out: a create stores its file and
      // a refresh mints its token, although the client only sees the connection close. This lets a
      // test check retries after an unknown outcome.
      lost_answers_.erase(it);
      (void)serve(r, path, params);
      return CannedResponse::close_at_once();
    }
  }
  return serve(r, path, params);
}

CannedResponse GoogleDriveFake::serve(const ReceivedRequest& r, const std::string& path,
                                      const std::map<std::string, std::string>& params) {
  // The two OAuth endpoints are routed before the bearer check, because a client calling them may
  // not have an access token yet.
  if (path == "/token") return token(r);
  if (path == "/o/oauth2/v2/auth") return authorize(r, params);

  const std::string* auth = r.header("Authorization");
  // Revocation wins over issue: a token in both lists is refused, even if it is accepted again
  // later. The 7 is the length of "Bearer ".
  const bool authorized =
      auth != nullptr && auth->starts_with("Bearer ") &&
      std::find(issued_.begin(), issued_.end(), auth->substr(7)) != issued_.end() &&
      std::find(revoked_.begin(), revoked_.end(), auth->substr(7)) == revoked_.end();
  if (!authorized) {
    return google_error(401, "authError", "Request had invalid authentication credentials.",
                        "UNAUTHENTICATED");
  }

  if (r.method == "GET" && path == "/drive/v3/files") return list(params);
  if (r.method == "GET" && path == "/drive/v3/changes/startPageToken") {
    return json_answer(200, json::Value(json::Object{
                                {"kind", json::Value("drive#startPageToken")},
                                {"startPageToken", json::Value(std::to_string(changes_.size()))}}));
  }
  if (r.method == "GET" && path == "/drive/v3/changes") return list_changes(params);
  if (r.method == "POST" && path == "/upload/drive/v3/files") return create(r, params);
  if (path.starts_with("/drive/v3/files/")) {
    // 16 is the length of "/drive/v3/files/". The path is still encoded here, so the id is decoded
    // before the lookup.
    const std::string id = form_decode(path.substr(16));
    auto it = files_.find(id);
    // Checked before the method, so deleting the same file twice answers 404 the second time.
    if (it == files_.end()) {
      return google_error(404, "notFound", "File not found: " + id + ".", "NOT_FOUND");
    }
    if (r.method == "GET" && params.count("alt") && params.at("alt") == "media") {
      CannedResponse media = CannedResponse::with_status(200, it->second.content);
      media.header("Content-Type", "application/octet-stream");
      return media;
    }
    if (r.method == "DELETE") {
      files_.erase(it);
      // The id is its own string, still valid after the erase. The file's earlier log entries
      // stay, since removing them would shift the indexes clients hold as page tokens.
      changes_.push_back({id, true});
      return CannedResponse::with_status(204);
    }
  }
  // Also reached for a known file with an unsupported call, such as a GET without alt=media.
  return google_error(400, "badRequest", "Invalid request.", "INVALID_ARGUMENT");
}

CannedResponse GoogleDriveFake::authorize(const ReceivedRequest& r, const std::map<std::string, std::string>& q) {
  // A missing parameter reads as empty and so fails the comparisons below, with no separate
  // presence checks.
  const auto value = [&](const char* k) { return q.count(k) ? q.at(k) : std::string(); };
  const std::string redirect = value("redirect_uri");
  // Values are compared after decoding and must match exactly, so an extra scope is refused. The
  // 43 characters are the length of an unpadded S256 challenge.
  const bool ok = r.method == "GET" && value("client_id") == client_id_ &&
                  value("response_type") == "code" &&
                  value("scope") == "https://www.googleapis.com/auth/drive.appdata" &&
                  value("code_challenge_method") == "S256" && value("code_challenge").size() == 43 &&
                  redirect.starts_with("http://127.0.0.1:") && redirect.ends_with("/oauth2callback") &&
                  value("state").size() == 32 && value("access_type") == "offline" &&
                  value("prompt") == "consent";
  if (!ok) return CannedResponse::with_status(400, "Error 400: invalid_request");
  const std::string code = "4/fake-code-" + std::to_string(++codes_minted_);
  codes_[code] = {value("code_challenge"), redirect};
  CannedResponse moved = CannedResponse::with_status(302);
  std::string state;
  for (char c : value("state")) {
    // The state goes into the URL unencoded, so only letters, digits, '-' and '_' are kept. Its
    // length was checked before this filter, so a state with other characters comes back shorter
    // and will not match the client's own. The cast matters because isalnum is undefined for
    // negative values.
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') state.push_back(c);
  }
  moved.header("Location", redirect + "?state=" + state + "&code=" + code +
                               "&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive.appdata");
  return moved;
}

// The secret is checked first and has its own error; an unknown code, wrong client, wrong redirect
// or wrong verifier all give the same invalid_grant. A failed attempt leaves the code in place, so
// it can still be redeemed.
CannedResponse GoogleDriveFake::exchange_code(const std::map<std::string, std::string>& form) {
  const auto value = [&](const char* k) { return form.count(k) ? form.at(k) : std::string(); };
  if (required_secret_ && value("client_secret") != *required_secret_) {
    return json_answer(401, json::Value(json::Object{{"error", json::Value("invalid_client")},
                                                     {"error_description", json::Value("Unauthorized")}}));
  }
  auto it = codes_.find(value("code"));
  // The end check must come first, as the later comparisons dereference the iterator.
  if (it == codes_.end() || value("client_id") != client_id_ ||
      value("redirect_uri") != it->second.second || s256(value("code_verifier")) != it->second.first) {
    return json_answer(400, json::Value(json::Object{{"error", json::Value("invalid_grant")},
                                                     {"error_description", json::Value("Bad Request")}}));
  }
  codes_.erase(it);  // one use only
  // The counter is shared with the refresh path, so access tokens stay unique across both; the
  // refresh token below reuses the number, pairing "ya29.fake-3" with "1//fake-granted-3".
  const std::string access = "ya29.fake-" + std::to_string(++minted_);
  issued_.push_back(access);
  json::Object body{{"access_token", json::Value(access)}, {"expires_in", json::Value(3599)}};
  if (!omit_refresh_) {
    const std::string refresh = "1//fake-granted-" + std::to_string(minted_);
    granted_.push_back(refresh);
    // Only one refresh token is accepted at a time, so a new grant replaces the previous one. When
    // the refresh token is omitted, the one accepted before remains valid.
    refresh_token_ = refresh;
    body.push_back("refresh_token", json::Value(refresh));
  }
  if (granted_scope_) body.push_back("scope", json::Value(*granted_scope_));
  body.push_back("token_type", json::Value("Bearer"));
  if (email_) {
    const std::string claims = json::write(json::Value(json::Object{
        {"iss", json::Value("https://accounts.google.com")}, {"email", json::Value(*email_)}}));
    // Has the three dot-separated parts of a JWT, but the last is a fixed text not computed from
    // the others, so it suits only clients that read the claims without verifying the signature.
    body.push_back("id_token", json::Value(base64url(R"({"alg":"RS256"})") + "." +
                                           base64url(claims) + ".c2ln"));
  }
  return json_answer(200, with_answer_members(std::move(body)));
}

// Called last by both token paths, so these members override whatever was built before, including
// a rotated refresh token. A refresh_token that is empty or not a string is still sent but does
// not change which one is accepted.
json::Value GoogleDriveFake::with_answer_members(json::Object body) {
  for (const auto& [key, value] : answer_members_) {
    body.set(key, value);
    if (key == "refresh_token" && value.is_string() && !value.as_string().empty()) {
      refresh_token_ = value.as_string();
    }
  }
  return json::Value(std::move(body));
}

CannedResponse GoogleDriveFake::token(const ReceivedRequest& r) {
  const auto form = parameters(r.body);
  const std::string* type = r.header("Content-Type");
  // The content type must match exactly; a charset suffix sends the request on to the
  // unsupported_grant_type answer.
  if (r.method == "POST" && type != nullptr && *type == "application/x-www-form-urlencoded" &&
      form.count("grant_type") && form.at("grant_type") == "authorization_code") {
    return exchange_code(form);
  }
  if (r.method != "POST" || type == nullptr || *type != "application/x-www-form-urlencoded" ||
      !form.count("grant_type") || form.at("grant_type") != "refresh_token") {
    return json_answer(400, json::Value(json::Object{{"error", json::Value("unsupported_grant_type")}}));
  }
  // With no accepted token set, each refresh is refused, whatever it carries.
  if (!refresh_token_ || !form.count("refresh_token") || form.at("refresh_token") != *refresh_token_) {
    return json_answer(400, json::Value(json::Object{
                                {"error", json::Value("invalid_grant")},
                                {"error_description", json::Value("Token has been expired or revoked.")}}));
  }
  const std::string access = "ya29.fake-" + std::to_string(++minted_);
  issued_.push_back(access);
  json::Object body{{"access_token", json::Value(access)}};
  if (expires_in_) body.push_back("expires_in", json::Value(*expires_in_));
  body.push_back("scope", json::Value("https://www.googleapis.com/auth/drive.appdata"));
  body.push_back("token_type", json::Value("Bearer"));
  if (rotate_to_) {
    body.push_back("refresh_token", json::Value(*rotate_to_));
    // From here the old refresh token is refused.
    refresh_token_ = std::move(rotate_to_);
    // A moved-from optional still holds a value, so without this reset the next refresh would
    // rotate again, to a leftover string.
    rotate_to_.reset();
  }
  return json_answer(200, with_answer_members(std::move(body)));
}

CannedResponse GoogleDriveFake::list(const std::map<std::string, std::string>& params) {
  if (!params.count("spaces") || params.at("spaces") != "appDataFolder") {
    return google_error(403, "insufficientScopes", "The granted scopes do not allow use of the space.",
                        "PERMISSION_DENIED");
  }
  // An absent pageSize means 100 and an absent pageToken means the start; malformed values and
  // sizes outside 1 to 1000 are refused below.
  const auto size = number(params, "pageSize", "", 100);
  const auto start = number(params, "pageToken", kListPagePrefix, 0);
  if (!size || !start || *size < 1 || *size > 1000) return invalid_value();
  json::Array files;
  size_t i = 0;
  // The map sorts ids as text, so "file10" comes before "file2". Offsets count positions at the
  // time of the request, so a file added or deleted between two pages can shift the rest.
  for (const auto& [id, f] : files_) {
    if (i >= *start && i < *start + *size) files.push_back(file_json(f));
    ++i;
  }
  json::Object body{{"kind", json::Value("drive#fileList")}};
  // With 250 files and a size of 100, the pages hand out "pg+/100" and "pg+/200"; the third stops
  // because 300 is not below 250. A start past the end gives an empty page without a token.
  if (*start + *size < files_.size()) {
    body.push_back("nextPageToken", json::Value(std::string(kListPagePrefix) + std::to_string(*start + *size)));
  }
  body.push_back("files", json::Value(std::move(files)));
  return json_answer(200, json::Value(std::move(body)));
}

CannedResponse GoogleDriveFake::list_changes(const std::map<std::string, std::string>& params) {
  // Unlike list(), this call requires a page token: SIZE_MAX marks it as absent, and the check
  // below refuses it.
  const auto start_token = number(params, "pageToken", "", SIZE_MAX);
  const auto page_size = number(params, "pageSize", "", 100);
  if (!start_token || *start_token == SIZE_MAX || !page_size || *page_size < 1 || *page_size > 1000) {
    return invalid_value();
  }
  const size_t start = *start_token;
  const size_t size = *page_size;
  // Every file here lives in the app-data folder, which only spaces=appDataFolder shows;
  // without it (the default space is "drive") the feed moves on with no changes.
  bool app_data = false;
  if (auto it = params.find("spaces"); it != params.end()) {
    std::string_view spaces = it->second;
    while (!spaces.empty()) {
      const size_t comma = spaces.find(',');
      // Names are compared exactly, so a space after a comma would keep "appDataFolder" from
      // matching.
      if (spaces.substr(0, comma) == "appDataFolder") app_data = true;
      spaces = comma == std::string_view::npos ? std::string_view() : spaces.substr(comma + 1);
    }
  }
  const bool include_removed = !params.count("includeRemoved") || params.at("includeRemoved") != "false";
  json::Array changes;
  size_t i = start;
  // The page size limits log entries scanned, not changes returned: skipped entries still advance
  // i, so a page may be empty and yet carry a nextPageToken. The client has to keep following
  // tokens.
  for (; i < changes_.size() && i < start + size; ++i) {
    const Change& c = changes_[i];
    if (!app_data || (c.removed && !include_removed)) continue;
    json::Object change{{"kind", json::Value("drive#change")},
                        {"changeType", json::Value("file")},
                        {"fileId", json::Value(c.file_id)},
                        {"removed", json::Value(c.removed)}};
    // Shows the file as it is now, not as it was at the change. If it has since been deleted, its
    // creation entry goes out without a "file" member and the removal follows as its own entry.
    if (!c.removed && files_.count(c.file_id)) change.push_back("file", file_json(files_.at(c.file_id)));
    changes.push_back(json::Value(std::move(change)));
  }
  json::Object body{{"kind", json::Value("drive#changeList")}};
  // With five entries, a start of 2 and a size of 2, i ends at 4 and nextPageToken is "4"; the
  // following page ends at 5 and gives newStartPageToken "5", from which the client polls later.
  if (i < changes_.size()) {
    body.push_back("nextPageToken", json::Value(std::to_string(i)));
  } else {
    body.push_back("newStartPageToken", json::Value(std::to_string(i)));
  }
  body.push_back("changes", json::Value(std::move(changes)));
  return json_answer(200, json::Value(std::move(body)));
}

CannedResponse GoogleDriveFake::create(const ReceivedRequest& r, const std::map<std::string, std::string>& params) {
  const std::string* type = r.header("Content-Type");
  const std::string prefix = "multipart/related; boundary=";
  if (!params.count("uploadType") || params.at("uploadType") != "multipart" || type == nullptr ||
      !type->starts_with(prefix)) {
    return google_error(400, "badContent", "Media type not supported.", "INVALID_ARGUMENT");
  }
  // Everything after "boundary=" is taken literally, so quotes or further parameters would become
  // part of the boundary.
  const std::string boundary = type->substr(prefix.size());
  // Parts: "--B\r\n<headers>\r\n\r\n<data>\r\n--B..." ending "--B--".
  std::vector<std::string> parts;
  const std::string delimiter = "--" + boundary;
  size_t pos = r.body.find(delimiter);
  while (pos != std::string::npos) {
    pos += delimiter.size();
    // Two dashes right after the delimiter mark the closing one.
    if (r.body.compare(pos, 2, "--") == 0) break;
    const size_t headers_end = r.body.find("\r\n\r\n", pos);
    const size_t next = r.body.find("\r\n" + delimiter, headers_end);
    if (headers_end == std::string::npos || next == std::string::npos) break;
    // Skips the 4 bytes of the blank line and stops before the CRLF that belongs to the next
    // delimiter, so the content is kept byte for byte. The part's own headers are not looked at.
    parts.push_back(r.body.substr(headers_end + 4, next - headers_end - 4));
    // Steps over that CRLF to land on the next delimiter, where the loop expects to start.
    pos = next + 2;
  }
  // A body cut off midway leaves the loop early with too few parts and is refused here; the first
  // part is the metadata, the second the content.
  if (parts.size() != 2) {
    return google_error(400, "badContent", "Malformed multipart body.", "INVALID_ARGUMENT");
  }
  auto meta = json::parse(parts[0]);
  if (!meta || !meta->is_object()) {
    return google_error(400, "parseError", "Parse Error", "INVALID_ARGUMENT");
  }
  // Recorded only once the metadata has parsed as an object, so refused uploads do not appear in
  // uploads().
  uploads_.push_back({boundary, parts[0], parts[1]});
  StoredFile f;
  f.id = "file" + std::to_string(++next_id_);
  // Metadata members that are missing or of another type are skipped rather than refused, leaving
  // the field empty.
  if (const std::string* name = meta->find("name") ? meta->find("name")->get_string() : nullptr) f.name = *name;
  if (const json::Value* props = meta->find("appProperties"); props && props->is_object()) {
    for (const auto& [k, v] : props->as_object()) {
      if (v.is_string()) f.app_properties[k] = v.as_string();
    }
  }
  if (const json::Value* parents = meta->find("parents"); parents && parents->is_array()) {
    for (const auto& p : parents->as_array()) {
      if (p.is_string()) f.parents.push_back(p.as_string());
    }
  }
  if (const json::Value* mime = meta->find("mimeType"); mime && mime->is_string()) f.mime_type = mime->as_string();
  f.content = parts[1];
  f.created_time = "2026-12-16T12:00:00.000Z";
  changes_.push_back({f.id, false});
  // Built before the next line moves f into the map and empties it.
  const json::Value answer_body = file_json(f);
  files_.emplace(f.id, std::move(f));
  return json_answer(200, answer_body);
}

}  // namespace kibo::test
