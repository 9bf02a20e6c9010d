// The Drive v3 client against the loopback Google fake: each call's request, the token cache
// and refresh, the error classes and bounds. Every error text and log line of these tests is
// searched for the secrets.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/utf8.h"
#include "keychain/keychain.h"
#include "base/url.h"
#include "platform/http_client.h"
#include "runner/couriers/google_drive.h"
#include "tests/support/google_drive_fake.h"
#include "tests/support/processes.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/test_context.h"

namespace kibo::runner {
namespace {

using test::CannedResponse;
using test::GoogleDriveFake;

// The secrets have distinctive values because TearDown looks for them as plain substrings in logs,
// files and error texts.
constexpr const char* kRefreshToken = "1//fake-refresh-secret";
constexpr const char* kClientSecret = "GOCSPX-fake-client-secret";
constexpr const char* kClientId = "123-fake.apps.googleusercontent.com";
// The text a call fails with once a reconnect is required, as opposed to the text of the refusal
// that led there.
constexpr const char* kExpired =
    "Google Drive authorization expired or was revoked; reconnect Google in Vorn Controls";

// Joins the curl sender and the Keychain secret store to a loopback fake, so requests cross a
// socket before their bytes are compared, while a manual clock lets tokens expire without waiting.
// Tests change context_, fake_ or auth_ first and then call client(), which builds a client from
// what the fixture holds at that moment.
class DriveClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = &tc_.use_manual_clock(time::Timestamp{});
    context_ = tc_.context();
    context_.http = std::make_shared<platform::CurlHttpSender>(context_.environment);
    context_.google_oauth.allow_loopback_http = true;
    context_.google_oauth.token_url = fake_.token_url();
    // The surplus slashes are deliberate: the client has to drop them, or the request targets
    // compared below would start with more than one slash.
    context_.google_oauth.drive_api_base = fake_.base() + "//";
    context_.google_oauth.client_id = kClientId;
    context_.google_oauth.client_secret = kClientSecret;
    secrets_ = std::make_shared<KeychainDriveSecretStore>(context_);
    // The same token goes into the store and into the fake's accepted list. If the two differed,
    // refreshes would be refused as invalid_grant and the tests would end in the reconnect state.
    ASSERT_TRUE(secrets_->write_refresh_token(kRefreshToken).ok());
    fake_.accept_refresh_token(kRefreshToken);
    auth_ = std::make_shared<DriveAuthState>();
    // Capturing starts last, so the log searched in TearDown covers the test body and not the
    // setup.
    capture_ = std::make_unique<test::StderrCapture>();
  }

  // Runs after each test of the fixture, so a new test gets the leak search for free as long as it
  // hands its errors to failure().
  void TearDown() override {
    const std::string log = capture_->text();
    // The prefix ya29. covers the access tokens issued by the fake as well as those the tests make
    // up, without listing them.
    std::vector<std::string> secrets = {kRefreshToken, kClientSecret, "ya29."};
    for (const std::string& secret : secrets) {
      EXPECT_EQ(log.find(secret), std::string::npos) << "log holds " << secret << ":\n" << log;
      // No file the client could have written holds one (the secret store is the Keychain).
      for (const auto& entry : std::filesystem::recursive_directory_iterator(tc_.root())) {
        // The secrets directory is left out because that is where the stored refresh token is
        // supposed to be.
        if (!entry.is_regular_file() || entry.path().string().starts_with(tc_.secrets_dir().string())) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes.find(secret), std::string::npos) << entry.path() << " holds " << secret;
      }
      for (const std::string& text : texts_) {
        EXPECT_EQ(text.find(secret), std::string::npos) << "error text holds " << secret << ": " << text;
      }
    }
  }

  // Reads the OAuth settings anew on each call and shares auth_ with the client. A test that swaps
  // auth_ or edits context_ must therefore do so before calling this; a client built earlier keeps
  // the state object it was given.
  std::shared_ptr<DriveClient> client(std::optional<InitialDriveToken> initial = std::nullopt) {
    return new_drive_client(context_, google_oauth_config(context_, *secrets_), secrets_,
                            std::move(initial), auth_);
  }

  // Every failure passes through here, so TearDown can search its text.
  template <typename T>
  DriveError failure(const Result<T, DriveError>& result) {
    // A call that unexpectedly succeeded is reported here and yields an empty error, so the test
    // carries on without reading error() from a success.
    EXPECT_FALSE(result.ok());
    if (result.ok()) return {};
    texts_.push_back(result.error().message);
    return result.error();
  }

  // Counts the refreshes sent so far. The fake's request log runs on through a whole test, so
  // tests with several rows take the count beforehand and compare the difference.
  size_t token_requests() const {
    size_t n = 0;
    for (const auto& r : fake_.requests()) n += r.target == "/token";
    return n;
  }
  // Needs at least one received request, since back() on an empty list is undefined. It returns a
  // copy, which stays valid when further requests arrive.
  test::ReceivedRequest last_request() const { return fake_.requests().back(); }

  // Members are destroyed in reverse order, so tc_, declared first, outlives the context, the
  // store and the capture that were set up with it.
  test::TestContext tc_{"drive-client"};
  time::ManualClock* clock_ = nullptr;
  platform::Context context_;
  GoogleDriveFake fake_;
  std::shared_ptr<KeychainDriveSecretStore> secrets_;
  std::shared_ptr<DriveAuthState> auth_;
  std::unique_ptr<test::StderrCapture> capture_;
  std::vector<std::string> texts_;
};

// Gives the text after the first question mark, or an empty string when the target has no query.
std::string query_of(const std::string& target) {
  const size_t q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

// Takes the operations through one shared history in the fake, so their order matters. The change
// counter starts at 0, the upload becomes change 1, the file added directly becomes change 2 and
// the delete becomes change 3, which is why the last listing ends at token 3.
TEST_F(DriveClientTest, SixCallsInTheAppDataSpace) {
  auto drive = client();
  EXPECT_EQ(drive->api_base(), fake_.base());  // trailing slashes dropped

  auto start = drive->start_page_token();
  ASSERT_TRUE(start.ok()) << start.error().message;
  EXPECT_EQ(*start, "0");
  {
    // The refresh came first, in its documented form and member order.
    const auto requests = fake_.requests();
    // Building the client sent nothing: the first API call found no token, posted to /token and
    // then made its own request, giving two requests.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/token");
    EXPECT_EQ(*requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
    // Comparing with the encoded form, rather than with decoded parameters, also fixes the order
    // of the fields.
    EXPECT_EQ(requests[0].body, form_encode({{"grant_type", "refresh_token"},
                                             {"refresh_token", kRefreshToken},
                                             {"client_id", kClientId},
                                             {"client_secret", kClientSecret}}));
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].target, "/drive/v3/changes/startPageToken");
    EXPECT_EQ(*requests[1].header("Authorization"), "Bearer ya29.fake-1");
  }

  // The properties are passed with z before kind on purpose. They come back as a map, and the
  // metadata text checked below has kind first, so the caller's order has no effect on the bytes
  // sent.
  auto uploaded = drive->upload_app_data_file("mission one.json", {{"z", "last"}, {"kind", "mission"}},
                                              "{\"hello\":\"world\"}");
  ASSERT_TRUE(uploaded.ok()) << uploaded.error().message;
  EXPECT_FALSE(uploaded->id.empty());
  EXPECT_EQ(uploaded->name, "mission one.json");
  // The content {"hello":"world"} is 17 bytes long, so size counts the content part and not the
  // multipart body around it.
  EXPECT_EQ(uploaded->size, 17u);
  EXPECT_EQ(uploaded->created_time, "2026-12-16T12:00:00.000Z");
  EXPECT_EQ(uploaded->app_properties, (std::map<std::string, std::string>{{"kind", "mission"}, {"z", "last"}}));
  {
    const auto r = last_request();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/upload/drive/v3/files?uploadType=multipart&fields=id%2Cname%2CappProperties%2Csize%2CcreatedTime");
    const auto stored = fake_.file(uploaded->id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->parents, std::vector<std::string>{"appDataFolder"});
    EXPECT_EQ(stored->content, "{\"hello\":\"world\"}");
    // The metadata is compared as text: its members stand in alphabetical order, and the parent
    // appDataFolder is added by the client, not by the caller.
    EXPECT_EQ(fake_.uploads().back().metadata,
              "{\"appProperties\":{\"kind\":\"mission\",\"z\":\"last\"},\"mimeType\":\"application/json\","
              "\"name\":\"mission one.json\",\"parents\":[\"appDataFolder\"]}");
  }
  // Placed in the fake without going through the client, so the listings hold a file this client
  // did not upload, and the change log gains a second entry.
  const std::string other = fake_.add_file("b.json", "12345", {{"kind", "card"}});

  auto list = drive->list_app_data_files(std::nullopt, 100, std::nullopt);
  ASSERT_TRUE(list.ok()) << list.error().message;
  ASSERT_EQ(list->files.size(), 2u);
  // Compares the whole record, so the upload answer and the list answer must be read into equal
  // fields, creation time and properties included.
  EXPECT_EQ(list->files[0], *uploaded);
  EXPECT_EQ(list->files[1].id, other);
  EXPECT_EQ(list->files[1].size, 5u);
  EXPECT_EQ(list->next_page_token, std::nullopt);
  EXPECT_EQ(last_request().target,
            "/drive/v3/files?spaces=appDataFolder&pageSize=100&fields=nextPageToken%2Cfiles%28id%2Cname%2C"
            "appProperties%2Csize%2CcreatedTime%29");

  // Following the page token, which needs encoding, gives the next page.
  auto first = drive->list_app_data_files(std::nullopt, 1, std::nullopt);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->files.size(), 1u);
  // The token holds a plus and a slash because a raw plus in a query is commonly decoded as a
  // space, which would make the second page request fail to match.
  EXPECT_EQ(first->next_page_token, "pg+/1");
  auto second = drive->list_app_data_files(std::nullopt, 1, first->next_page_token);
  ASSERT_TRUE(second.ok()) << second.error().message;
  ASSERT_EQ(second->files.size(), 1u);
  EXPECT_EQ(second->files[0].id, other);
  EXPECT_EQ(second->next_page_token, std::nullopt);

  // Starting at token 0 with a page size of 1 returns just the upload. More changes are waiting,
  // so the answer carries the next page token 1 and not a new start token.
  auto changes = drive->list_app_data_changes(*start, 1);
  ASSERT_TRUE(changes.ok()) << changes.error().message;
  ASSERT_EQ(changes->changes.size(), 1u);
  EXPECT_EQ(changes->changes[0].file_id, uploaded->id);
  EXPECT_FALSE(changes->changes[0].removed);
  ASSERT_TRUE(changes->changes[0].file);
  EXPECT_EQ(*changes->changes[0].file, *uploaded);
  EXPECT_EQ(changes->next_page_token, "1");
  EXPECT_EQ(last_request().target,
            "/drive/v3/changes?spaces=appDataFolder&includeRemoved=true&pageSize=1&pageToken=0&fields="
            "nextPageToken%2CnewStartPageToken%2Cchanges%28fileId%2Cremoved%2Cfile%28id%2Cname%2C"
            "appProperties%2Csize%2CcreatedTime%29%29");

  auto bytes = drive->download_app_data_file(other, std::nullopt);
  ASSERT_TRUE(bytes.ok()) << bytes.error().message;
  EXPECT_EQ(*bytes, "12345");
  EXPECT_EQ(last_request().method, "GET");
  EXPECT_EQ(last_request().target, "/drive/v3/files/" + other + "?alt=media");

  ASSERT_TRUE(drive->delete_app_data_file(uploaded->id).ok());
  EXPECT_EQ(last_request().method, "DELETE");
  EXPECT_EQ(last_request().target, "/drive/v3/files/" + uploaded->id);
  EXPECT_FALSE(fake_.file(uploaded->id));

  // Continues from token 1 and finds two entries, the added file and the deletion. The deletion is
  // marked removed and has no file record, so a reader has to go by file_id.
  auto rest = drive->list_app_data_changes(*changes->next_page_token, 10);
  ASSERT_TRUE(rest.ok());
  ASSERT_EQ(rest->changes.size(), 2u);
  EXPECT_EQ(rest->changes[1].file_id, uploaded->id);
  EXPECT_TRUE(rest->changes[1].removed);
  EXPECT_FALSE(rest->changes[1].file);
  EXPECT_EQ(rest->new_start_page_token, "3");

  // One refresh served every call; success leaves no class behind.
  EXPECT_EQ(token_requests(), 1u);
  EXPECT_EQ(auth_->last_error_class(), std::nullopt);
  for (const auto& r : fake_.requests()) {
    if (r.target != "/token") {
      EXPECT_EQ(*r.header("Authorization"), "Bearer ya29.fake-1");
    }
  }
}

// Page sizes are clamped to the range 1 to 1000: 0 is sent as 1 and 5000 as 1000. The query and
// page token hold quotes, spaces, an ampersand, an equals sign and a plus, which would break the
// URL if they were sent unencoded.
TEST_F(DriveClientTest, PageSizesAndCallerValuesAsReceived) {
  auto drive = client();
  const std::string query = "name = 'mission one' and appProperties has { key='kind' and value=\"a&b\" }";
  const std::vector<std::pair<uint32_t, std::string>> sizes = {{0, "1"}, {1, "1"}, {1000, "1000"}, {5000, "1000"}};
  for (const auto& [size, sent] : sizes) {
    auto list = drive->list_app_data_files(query, size, std::string("pg+/0"));
    ASSERT_TRUE(list.ok()) << list.error().message;
    // Decoding the target shows that the server gets the caller's exact values; the search further
    // down checks the encoded bytes and that q stands before pageToken.
    const auto params = GoogleDriveFake::parameters(query_of(last_request().target));
    EXPECT_EQ(params.at("pageSize"), sent);
    EXPECT_EQ(params.at("q"), query);
    EXPECT_EQ(params.at("pageToken"), "pg+/0");
    EXPECT_EQ(params.at("spaces"), "appDataFolder");
    EXPECT_NE(last_request().target.find("&q=" + url::percent_encode(query) + "&pageToken=pg%2B%2F0"),
              std::string::npos);
  }
  // The lower clamp holds for the change listing too.
  auto changes = drive->list_app_data_changes("5", 0);
  ASSERT_TRUE(changes.ok());
  EXPECT_EQ(GoogleDriveFake::parameters(query_of(last_request().target)).at("pageSize"), "1");
  // A file id with reserved characters stays one path segment.
  auto missing = drive->download_app_data_file("a/b?c", std::nullopt);
  EXPECT_EQ(failure(missing).error_class, DriveErrorClass::NotFound);
  EXPECT_EQ(last_request().target, "/drive/v3/files/a%2Fb%3Fc?alt=media");
}

// One canned answer and what must come of it. In the table http_status is set just for HttpError
// rows, as the other classes already say what to do, and recorded is the text left in the auth
// state.
struct ClassRow {
  std::string name;
  CannedResponse answer;
  DriveErrorClass error_class;
  std::string message;
  std::optional<uint64_t> retry_after_ms;
  std::optional<uint16_t> http_status;
  std::optional<std::string> recorded;
};

// A 403 is decided by its reason: rate limits and quota give RateLimited, insufficientPermissions
// gives Unauthorized, anything else here gives HttpError. A 429 is RateLimited whatever its body.
// 500, 502, 503 and 504 are Unavailable, while 501 stays an HttpError.
TEST_F(DriveClientTest, ClassifiesEveryFailure) {
  const auto error = GoogleDriveFake::google_error;
  const auto raw = [](int status, std::string body) { return CannedResponse::with_status(status, std::move(body)); };
  // Retry-After is turned from seconds into milliseconds, so 7 becomes 7000. A 0 is kept as 0,
  // distinct from no value; a date gives none; a number too large for 64 bits saturates at
  // UINT64_MAX. An HttpError drops the header, as the 403 row with a 9 shows. Messages join the
  // status text and message that exist, and fall back to fixed words for an empty, unstructured or
  // non-JSON error.
  const std::vector<ClassRow> rows = {
      {"403 user rate limit with Retry-After",
       error(403, "userRateLimitExceeded", "User rate limit exceeded.", "PERMISSION_DENIED").header("Retry-After", "7"),
       DriveErrorClass::RateLimited, "Drive HTTP 403: PERMISSION_DENIED: User rate limit exceeded.", 7000, std::nullopt,
       "rate_limited"},
      {"403 rate limit without Retry-After", error(403, "rateLimitExceeded", "Rate limit exceeded", "PERMISSION_DENIED"),
       DriveErrorClass::RateLimited, "Drive HTTP 403: PERMISSION_DENIED: Rate limit exceeded", std::nullopt,
       std::nullopt, "rate_limited"},
      {"403 quota", error(403, "quotaExceeded", "Quota", "PERMISSION_DENIED").header("Retry-After", "0"),
       DriveErrorClass::RateLimited, "Drive HTTP 403: PERMISSION_DENIED: Quota", 0, std::nullopt, "rate_limited"},
      {"403 insufficient permissions", error(403, "insufficientPermissions", "No.", "PERMISSION_DENIED"),
       DriveErrorClass::Unauthorized, "Drive HTTP 403: PERMISSION_DENIED: No.", std::nullopt, std::nullopt,
       "unauthorized"},
      {"403 other reason", error(403, "domainPolicy", "Policy.", "PERMISSION_DENIED").header("Retry-After", "9"),
       DriveErrorClass::HttpError, "Drive HTTP 403: PERMISSION_DENIED: Policy.", std::nullopt, 403, "http_error"},
      {"429 with Retry-After", error(429, "rateLimitExceeded", "Slow down", "RESOURCE_EXHAUSTED").header("Retry-After", "3"),
       DriveErrorClass::RateLimited, "Drive HTTP 429: RESOURCE_EXHAUSTED: Slow down", 3000, std::nullopt,
       "rate_limited"},
      {"429 Retry-After as a date", raw(429, "").header("Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"),
       DriveErrorClass::RateLimited, "Drive HTTP 429: non-JSON error body", std::nullopt, std::nullopt, "rate_limited"},
      {"500", raw(500, "{\"error\":{\"message\":\"Internal\"}}"), DriveErrorClass::Unavailable,
       "Drive HTTP 500: Internal", std::nullopt, std::nullopt, "unavailable"},
      {"503 with Retry-After", error(503, "backendError", "Backend", "UNAVAILABLE").header("Retry-After", "120"),
       DriveErrorClass::Unavailable, "Drive HTTP 503: UNAVAILABLE: Backend", 120000, std::nullopt, "unavailable"},
      {"504 saturating Retry-After", raw(504, "{\"error\":{\"status\":\"DEADLINE_EXCEEDED\"}}")
                                         .header("Retry-After", "99999999999999999999"),
       DriveErrorClass::Unavailable, "Drive HTTP 504: DEADLINE_EXCEEDED", UINT64_MAX, std::nullopt, "unavailable"},
      {"502 non-JSON", raw(502, "<html>bad gateway</html>"), DriveErrorClass::Unavailable,
       "Drive HTTP 502: non-JSON error body", std::nullopt, std::nullopt, "unavailable"},
      {"501", raw(501, "{\"error\":{}}"), DriveErrorClass::HttpError, "Drive HTTP 501: Drive error", std::nullopt, 501,
       "http_error"},
      {"409 unstructured", raw(409, "{\"error\":\"conflict\"}"), DriveErrorClass::HttpError,
       "Drive HTTP 409: unstructured error body", std::nullopt, 409, "http_error"},
      {"302 not followed", raw(302, "").header("Location", "http://127.0.0.1:1/elsewhere"), DriveErrorClass::HttpError,
       "Drive HTTP 302: non-JSON error body", std::nullopt, 302, "http_error"},
      {"400 message holding a token",
       error(400, "badRequest", "bad header Bearer ya29.leaked and access_token=ya29.x end", "INVALID_ARGUMENT"),
       DriveErrorClass::HttpError,
       "Drive HTTP 400: INVALID_ARGUMENT: bad header [REDACTED_AUTH] [REDACTED] and [REDACTED] end", std::nullopt,
       400, "http_error"},
      {"connection closed", CannedResponse::close_at_once(), DriveErrorClass::Unavailable,
       "Drive transport connection_lost: network unavailable", std::nullopt, std::nullopt, "unavailable"},
  };
  auto drive = client();
  // Fetches the access token before the first canned failure, so each row meets a cached token and
  // the single refresh counted at the end holds.
  ASSERT_TRUE(drive->start_page_token().ok());
  for (const ClassRow& row : rows) {
    SCOPED_TRACE(row.name);
    // The canned answer serves one request to this path, so each row arms its own just before the
    // call.
    fake_.fail_next("/drive/v3/files", row.answer);
    const DriveError e = failure(drive->list_app_data_files(std::nullopt, 10, std::nullopt));
    EXPECT_EQ(e.error_class, row.error_class);
    EXPECT_EQ(e.message, row.message);
    EXPECT_EQ(e.retry_after_ms, row.retry_after_ms);
    EXPECT_EQ(e.http_status, row.http_status);
    EXPECT_EQ(auth_->last_error_class(), row.recorded);
    // Even the Unauthorized row stops short of a reconnect: a missing permission on a call is not
    // a refused login.
    EXPECT_FALSE(auth_->reconnect_required());
  }
  // A 404 on delete leaves the class as it was.
  const DriveError gone = failure(drive->delete_app_data_file("no-such-file"));
  EXPECT_EQ(gone.error_class, DriveErrorClass::NotFound);
  EXPECT_EQ(gone.message, "Drive HTTP 404: NOT_FOUND: File not found: no-such-file.");
  // The value is still the one from the last row, the closed connection. A missing file says
  // nothing about the state of the link to Drive, so NotFound does not overwrite it.
  EXPECT_EQ(auth_->last_error_class(), "unavailable");
  // A success clears it; no further refresh was needed all along.
  ASSERT_TRUE(drive->start_page_token().ok());
  EXPECT_EQ(auth_->last_error_class(), std::nullopt);
  EXPECT_EQ(token_requests(), 1u);
}

TEST_F(DriveClientTest, ClassifiesAnUnreachableServer) {
  // The classifier is first called directly with a hand-made failure, then reached through a
  // refused connection. Both must give the same text, without the detail "refused" from the
  // transport.
  const platform::HttpOutcome refused = err(platform::HttpFailure{platform::HttpFailureKind::Connect,
                                                                  platform::SendState::NotSent, "refused"});
  const DriveError e = classify_drive_error(refused);
  EXPECT_EQ(e.error_class, DriveErrorClass::Unavailable);
  EXPECT_EQ(e.message, "Drive transport connect: network unavailable");
  EXPECT_EQ(e.retry_after_ms, std::nullopt);

  // Only the API address changes, and before client() is called. The token URL still points at the
  // fake, so the refresh succeeds and the failure comes from the list call itself.
  context_.google_oauth.drive_api_base = "http://127.0.0.1:1";  // nothing listens there
  auto drive = client();
  const DriveError real = failure(drive->list_app_data_files(std::nullopt, 1, std::nullopt));
  EXPECT_EQ(real.message, "Drive transport connect: network unavailable");
}

struct AnswerRow {
  std::string name;
  std::string body;
  std::optional<std::string> message;  // none: the call succeeds
};

// These answers all arrive with status 200, so the faults lie in the body. A wrong file entry or
// broken JSON is InvalidData, whereas an empty body or a files member that is no array reads as an
// empty list.
TEST_F(DriveClientTest, BadListAndChangeAnswers) {
  auto drive = client();
  const std::vector<AnswerRow> list_rows = {
      {"file without id", R"({"files":[{"id":"a"},{"name":"x"}]})", "Drive file object missing id"},
      {"file with empty id", R"({"files":[{"id":""}]})", "Drive file object missing id"},
      {"file not an object", R"({"files":[7]})", "Drive file object missing id"},
      {"not JSON", "<html>", "invalid Drive JSON payload: expected value at line 1 column 1"},
      {"empty body", "", std::nullopt},
      {"files not an array", R"({"files":{}})", std::nullopt},
  };
  for (const AnswerRow& row : list_rows) {
    SCOPED_TRACE(row.name);
    fake_.fail_next("/drive/v3/files", CannedResponse::with_status(200, row.body));
    auto list = drive->list_app_data_files(std::nullopt, 10, std::nullopt);
    if (row.message) {
      // One bad entry fails the whole page, even after a good one: in the first row the file with
      // id a is discarded along with the nameless failure. A caller thus gets a full page or an
      // error, not a part of a page.
      const DriveError e = failure(list);
      EXPECT_EQ(e.error_class, DriveErrorClass::InvalidData);
      EXPECT_EQ(e.message, *row.message);
      EXPECT_EQ(auth_->last_error_class(), "invalid_data");
    } else {
      ASSERT_TRUE(list.ok());
      EXPECT_TRUE(list->files.empty());
    }
  }

  // Apart from the id, wrong members cost just themselves and not the page. A size may be a number
  // or decimal digits in a string; 12a and a value beyond 64 bits leave it unset. A name of the
  // wrong type becomes empty, and the property n is dropped because its value 5 is not a string.
  fake_.fail_next("/drive/v3/files",
                  CannedResponse::with_status(200, R"({"files":[
      {"id":"s1","size":"1234","appProperties":{"a":"x","n":5,"b":"y"}},
      {"id":"s2","size":"12a","name":7},
      {"id":"s3","size":77},
      {"id":"s4","size":"99999999999999999999999"}],"nextPageToken":"p2"})"));
  auto sizes = drive->list_app_data_files(std::nullopt, 10, std::nullopt);
  ASSERT_TRUE(sizes.ok());
  ASSERT_EQ(sizes->files.size(), 4u);
  EXPECT_EQ(sizes->files[0].size, 1234u);
  EXPECT_EQ(sizes->files[0].app_properties, (std::map<std::string, std::string>{{"a", "x"}, {"b", "y"}}));
  EXPECT_EQ(sizes->files[1].size, std::nullopt);
  EXPECT_EQ(sizes->files[1].name, "");
  EXPECT_EQ(sizes->files[2].size, 77u);
  EXPECT_EQ(sizes->files[3].size, std::nullopt);
  EXPECT_EQ(sizes->next_page_token, "p2");

  // Five entries go in and three come out: the first two lack a usable fileId and are skipped,
  // although their file records are sound. A removed change gives no file even if the answer
  // includes one, and removed counts as true just for a JSON true, so "yes" reads as false.
  fake_.fail_next("/drive/v3/changes", CannedResponse::with_status(200, R"({"changes":[
      {"removed":false,"file":{"id":"x"}},
      {"fileId":"","file":{"id":"y"}},
      {"fileId":"gone","removed":true,"file":{"id":"gone"}},
      {"fileId":"odd","removed":"yes","file":null},
      {"fileId":"kept","removed":false,"file":{"id":"kept","size":"3"}}],"newStartPageToken":"9"})"));
  auto changes = drive->list_app_data_changes("1", 10);
  ASSERT_TRUE(changes.ok());
  ASSERT_EQ(changes->changes.size(), 3u);
  EXPECT_EQ(changes->changes[0].file_id, "gone");
  EXPECT_TRUE(changes->changes[0].removed);
  EXPECT_FALSE(changes->changes[0].file);
  EXPECT_EQ(changes->changes[1].file_id, "odd");
  EXPECT_FALSE(changes->changes[1].removed);
  EXPECT_FALSE(changes->changes[1].file);
  ASSERT_TRUE(changes->changes[2].file);
  EXPECT_EQ(changes->changes[2].file->size, 3u);
  EXPECT_EQ(changes->new_start_page_token, "9");

  // In contrast to an entry without fileId, which is skipped, an entry with a fileId but a file
  // record lacking its id fails the whole answer.
  fake_.fail_next("/drive/v3/changes", CannedResponse::with_status(200, R"({"changes":[{"fileId":"b","file":{}}]})"));
  EXPECT_EQ(failure(drive->list_app_data_changes("1", 10)).message, "Drive file object missing id");

  fake_.fail_next("/drive/v3/changes/startPageToken", CannedResponse::with_status(200, R"({"kind":"x"})"));
  const DriveError start = failure(drive->start_page_token());
  EXPECT_EQ(start.error_class, DriveErrorClass::InvalidData);
  EXPECT_EQ(start.message, "Drive startPageToken missing from response");
}

TEST_F(DriveClientTest, JsonAnswerBound) {
  auto drive = client();
  // Valid JSON of exactly 16 MiB is read; one byte more is refused.
  std::string fits = R"({"files":[],"pad":")";
  // Leaves two bytes for the closing quote and brace. The opening text is 19 bytes, so the padding
  // is 16777216 - 19 - 2 = 16777195 bytes.
  fits += std::string(DriveClient::kJsonLimit - fits.size() - 2, 'x') + "\"}";
  ASSERT_EQ(fits.size(), DriveClient::kJsonLimit);
  fake_.fail_next("/drive/v3/files", CannedResponse::with_status(200, fits));
  ASSERT_TRUE(drive->list_app_data_files(std::nullopt, 1, std::nullopt).ok());

  std::string over = fits;
  // The extra byte goes inside the padding string, ahead of the closing quote and brace. The text
  // stays valid JSON, so size is the one reason left to refuse it.
  over.insert(over.size() - 2, "x");
  fake_.fail_next("/drive/v3/files", CannedResponse::with_status(200, over));
  const DriveError e = failure(drive->list_app_data_files(std::nullopt, 1, std::nullopt));
  EXPECT_EQ(e.error_class, DriveErrorClass::InvalidData);
  EXPECT_EQ(e.message, "Drive JSON response exceeded maximum size");
}

// The limit is inclusive: ten bytes pass a limit of 10 and eleven are refused. An oversized file
// gives an error, not a shortened result.
TEST_F(DriveClientTest, DownloadAtItsLimitAndOneByteOver) {
  auto drive = client();
  const std::string ten = fake_.add_file("ten", "0123456789");
  const std::string eleven = fake_.add_file("eleven", "0123456789A");
  auto at = drive->download_app_data_file(ten, 10);
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(*at, "0123456789");
  const DriveError over = failure(drive->download_app_data_file(eleven, 10));
  EXPECT_EQ(over.error_class, DriveErrorClass::InvalidData);
  EXPECT_EQ(over.message, "Drive media payload exceeded 10-byte limit");

  // A caller's limit above 16 MiB is 16 MiB.
  const std::string big = fake_.add_file("big", std::string(DriveClient::kMediaLimit + 1, 'm'));
  // The message names the limit in force and not the one asked for: the caller passes 2^40, and
  // the text says 16777216.
  EXPECT_EQ(failure(drive->download_app_data_file(big, uint64_t{1} << 40)).message,
            "Drive media payload exceeded 16777216-byte limit");
  const std::string full = fake_.add_file("full", std::string(DriveClient::kMediaLimit, 'm'));
  // Without a caller's limit the same 16 MiB maximum applies, and a file of exactly that size
  // still passes.
  auto whole = drive->download_app_data_file(full, std::nullopt);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->size(), DriveClient::kMediaLimit);
}

TEST_F(DriveClientTest, TokenLifetimeFromExpiresIn) {
  struct Row {
    std::optional<uint64_t> expires_in;
    int64_t lifetime_seconds;
  };
  // The lifetime is expires_in less 60 seconds, but at least 30: 3600 gives 3540, 91 gives 31, and
  // 90, 45 and 0 all give 30. A missing value is treated like 3600. The small values show that the
  // floor can outlast the lifetime the server announced.
  for (const Row& row : std::vector<Row>{{45, 30}, {3600, 3540}, {std::nullopt, 3540}, {0, 30}, {90, 30}, {91, 31}}) {
    SCOPED_TRACE(row.expires_in ? std::to_string(*row.expires_in) : "absent");
    fake_.set_expires_in(row.expires_in);
    // A new state and a new client for each row start with an empty token cache, so the first call
    // has to refresh.
    auth_ = std::make_shared<DriveAuthState>();
    auto drive = client();
    const size_t before = token_requests();
    ASSERT_TRUE(drive->start_page_token().ok());
    EXPECT_EQ(token_requests(), before + 1);
    // One nanosecond before the end the token is still used; at the end itself it is not. A token
    // is valid while the time is strictly before its expiry.
    clock_->advance(std::chrono::seconds(row.lifetime_seconds) - std::chrono::nanoseconds(1));
    ASSERT_TRUE(drive->start_page_token().ok());
    EXPECT_EQ(token_requests(), before + 1);  // still cached
    clock_->advance(std::chrono::nanoseconds(1));
    ASSERT_TRUE(drive->start_page_token().ok());
    EXPECT_EQ(token_requests(), before + 2);  // expired at its instant
  }
}

// A token answer is valid JSON whatever type its expires_in and refresh_token have: a lifetime
// that is not an unsigned whole number is the default 59 minutes, a huge one is bounded, and a
// refresh_token is taken only as a non-empty text.
TEST_F(DriveClientTest, TokenAnswerMembersOfEveryType) {
  struct Row {
    const char* members;  // JSON object text merged into the answer
    int64_t lifetime_seconds;
    const char* stored_refresh_token;
  };
  // The upper bound is 2^32 = 4294967296 seconds after the 60 are taken off: 4294967356 lands
  // exactly on it, and 4294967355 falls one second short and is left as it is.
  constexpr int64_t kLongest = int64_t{1} << 32;
  // 120.0 and 1.2e2 get the default although their value is whole, because the notation counts;
  // read as 120 they would give 60. The rows about refresh_token set no lifetime of their own, and
  // their 3539 seconds match an expires_in of 3599 in the fake's own answer.
  const Row rows[] = {
      {R"({"expires_in":3600})", 3540, kRefreshToken},
      {R"({"expires_in":"3600"})", 3540, kRefreshToken},
      {R"({"expires_in":120.0})", 3540, kRefreshToken},
      {R"({"expires_in":1.2e2})", 3540, kRefreshToken},
      {R"({"expires_in":-120})", 3540, kRefreshToken},
      {R"({"expires_in":null})", 3540, kRefreshToken},
      {R"({"expires_in":true})", 3540, kRefreshToken},
      {R"({"expires_in":{"s":1}})", 3540, kRefreshToken},
      {R"({"expires_in":123456789012345678901234567890})", 3540, kRefreshToken},
      {R"({"expires_in":9223372036854775807})", kLongest, kRefreshToken},
      {R"({"expires_in":18446744073709551615})", kLongest, kRefreshToken},
      {R"({"expires_in":4294967356})", kLongest, kRefreshToken},
      {R"({"expires_in":4294967355})", kLongest - 1, kRefreshToken},
      {R"({"refresh_token":42})", 3539, kRefreshToken},
      {R"({"refresh_token":""})", 3539, kRefreshToken},
      {R"({"refresh_token":null})", 3539, kRefreshToken},
      {R"({"refresh_token":["1//x"]})", 3539, kRefreshToken},
      {R"({"refresh_token":"1//rotated"})", 3539, "1//rotated"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.members);
    // Store and fake go back to the same token before each row, so a row that rotates the token
    // cannot affect the one after it.
    ASSERT_TRUE(secrets_->write_refresh_token(kRefreshToken).ok());
    fake_.accept_refresh_token(kRefreshToken);
    auto members = json::parse(row.members);
    ASSERT_TRUE(members.ok());
    fake_.set_token_answer_members(members->as_object());
    auth_ = std::make_shared<DriveAuthState>();
    auto drive = client();
    const size_t before = token_requests();
    auto first = drive->start_page_token();
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_EQ(token_requests(), before + 1);
    // Values of the wrong type and the empty string must leave the stored token alone; overwriting
    // it would lose the one credential that can get new access tokens.
    EXPECT_EQ(secrets_->read_refresh_token()->value_or(""), row.stored_refresh_token);
    // Taken back before the clock moves, so the row's odd members shape the first token answer and
    // the later refresh gets a plain one.
    fake_.set_token_answer_members({});
    clock_->advance(std::chrono::seconds(row.lifetime_seconds) - std::chrono::nanoseconds(1));
    ASSERT_TRUE(drive->start_page_token().ok());
    EXPECT_EQ(token_requests(), before + 1);  // still cached
    clock_->advance(std::chrono::nanoseconds(1));
    ASSERT_TRUE(drive->start_page_token().ok());
    EXPECT_EQ(token_requests(), before + 2);  // expired at its instant
  }
}

// A token handed over at construction spares the first refresh: no token request is made while it
// lives. Once its 100 seconds are over, the next call refreshes and sends the fake's first issued
// token.
TEST_F(DriveClientTest, InitialTokenIsUsedUntilItExpires) {
  // The fake has to be told about this token, since it did not issue it itself.
  fake_.accept_access_token("ya29.initial");
  auto drive = client(InitialDriveToken{"ya29.initial", std::chrono::seconds(100)});
  ASSERT_TRUE(drive->start_page_token().ok());
  EXPECT_EQ(*last_request().header("Authorization"), "Bearer ya29.initial");
  EXPECT_EQ(token_requests(), 0u);
  clock_->advance(std::chrono::seconds(100));
  ASSERT_TRUE(drive->start_page_token().ok());
  EXPECT_EQ(token_requests(), 1u);
  EXPECT_EQ(*last_request().header("Authorization"), "Bearer ya29.fake-1");
}

TEST_F(DriveClientTest, RotatedRefreshTokenIsWrittenBack) {
  fake_.rotate_refresh_token_to("1//rotated-secret");
  auto drive = client();
  // An explicit refresh goes to the server even when the cached token is still good. The two calls
  // in this test, with no time passing between them, therefore leave two issued tokens.
  auto refreshed = drive->refresh_drive_access_token();
  ASSERT_TRUE(refreshed.ok());
  EXPECT_TRUE(*refreshed);
  EXPECT_EQ(*secrets_->read_refresh_token(), "1//rotated-secret");
  // The old one is no longer accepted by the fake; the next refresh sends the new one.
  ASSERT_TRUE(drive->refresh_drive_access_token().ok());
  EXPECT_EQ(GoogleDriveFake::parameters(last_request().body).at("refresh_token"), "1//rotated-secret");
  EXPECT_EQ(fake_.issued_tokens().size(), 2u);
}

TEST_F(DriveClientTest, RefreshWithoutClientSecretLeavesItOut) {
  // Must come before client(), which reads the OAuth settings when it is called. With no secret in
  // the context or in the store, the field is absent from the form and not sent empty.
  context_.google_oauth.client_secret.reset();
  auto drive = client();
  ASSERT_TRUE(drive->refresh_drive_access_token().ok());
  EXPECT_EQ(last_request().body, form_encode({{"grant_type", "refresh_token"},
                                              {"refresh_token", kRefreshToken},
                                              {"client_id", kClientId}}));
  // Kept in the Keychain, it is sent.
  ASSERT_TRUE(secrets_->write_client_secret(kClientSecret).ok());
  // A second client is built here so that the settings are looked up again and the secret now in
  // the store is found.
  ASSERT_TRUE(client()->refresh_drive_access_token().ok());
  EXPECT_EQ(GoogleDriveFake::parameters(last_request().body).at("client_secret"), kClientSecret);
}

// Follows a refused refresh from the server's answer to the lasting state. The statuses 400, 401
// and 403 all mean that the refresh token no longer works, so the client records
// reconnect_required, runs the callback once and stops sending.
TEST_F(DriveClientTest, RefusedRefreshRequiresReconnectOnce) {
  for (int status : {400, 401, 403}) {
    SCOPED_TRACE(status);
    // Each status needs its own state, because reconnect_required persists and would make the next
    // client fail before it sent anything. Replacing it also drops the callback, which refers to
    // the runs variable of this pass.
    auth_ = std::make_shared<DriveAuthState>();
    int runs = 0;
    auth_->set_on_reconnect_required([&] { ++runs; });
    // The first token is valid for the fake but expired by the clock, so it is the refresh and not
    // the list call that meets the canned refusal.
    fake_.accept_access_token("ya29.cached");
    auto drive = client(InitialDriveToken{"ya29.cached", std::chrono::seconds(10)});
    clock_->advance(std::chrono::seconds(10));  // the cached token expired: a refresh is due
    fake_.fail_next("/token", CannedResponse::with_status(
                                  status, R"({"error":"invalid_grant","error_description":"Bad refresh_token=1//x"})"));
    const DriveError e = failure(drive->list_app_data_files(std::nullopt, 1, std::nullopt));
    EXPECT_EQ(e.error_class, DriveErrorClass::Unauthorized);
    // The server's description is quoted in the error, but the refresh_token value inside it is
    // replaced, so the text can be logged or shown.
    EXPECT_EQ(e.message, "OAuth refresh HTTP " + std::to_string(status) +
                             " (reconnect_required): invalid_grant: Bad [REDACTED]");
    EXPECT_TRUE(auth_->reconnect_required());
    EXPECT_EQ(auth_->last_error_class(), "reconnect_required");
    EXPECT_EQ(runs, 1);

    // Every later call fails at once, sending nothing.
    const size_t sent = fake_.requests().size();
    EXPECT_EQ(failure(drive->start_page_token()).message, kExpired);
    EXPECT_EQ(failure(drive->refresh_drive_access_token()).message, kExpired);
    EXPECT_EQ(fake_.requests().size(), sent);
    EXPECT_EQ(runs, 1);
  }
  // A body that is not JSON names the OAuth error generically.
  auth_ = std::make_shared<DriveAuthState>();
  fake_.fail_next("/token", CannedResponse::with_status(401, "nope"));
  EXPECT_EQ(failure(client()->start_page_token()).message, "OAuth refresh HTTP 401 (reconnect_required): oauth_error");
}

// Two calls reach the refused refresh at about the same time, and the reconnect callback must
// still run once. Both threads wait on go, so that starting one thread does not give it a head
// start.
TEST_F(DriveClientTest, TwoThreadsMeetingARefusedRefreshRunTheCallbackOnce) {
  fake_.accept_refresh_token(std::nullopt);  // every refresh is invalid_grant
  // Atomic because either thread may be the one that runs the callback.
  std::atomic<int> runs{0};
  auth_->set_on_reconnect_required([&] { runs.fetch_add(1); });
  auto drive = client();
  std::atomic<bool> go{false};
  // Sized before the threads start and written by index, so each thread has its own slot and needs
  // no lock. The errors are added to texts_ after the joins, because failure() appends to a plain
  // vector.
  std::vector<DriveError> errors(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      auto r = drive->list_app_data_files(std::nullopt, 1, std::nullopt);
      if (!r.ok()) errors[i] = r.error();
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  // Just the class is compared. A thread may be turned down by the server or by the state the
  // other one left behind, and those two cases have different texts.
  for (const DriveError& e : errors) {
    texts_.push_back(e.message);
    EXPECT_EQ(e.error_class, DriveErrorClass::Unauthorized);
  }
  EXPECT_TRUE(auth_->reconnect_required());
}

// A 401 means different things depending on the token. If an older token is refused, it may simply
// have been withdrawn; if one fresh from a refresh is refused, another refresh would not help, so
// a reconnect is required.
TEST_F(DriveClientTest, UnauthorizedRightAfterRefreshVersusWithAnOlderToken) {
  // An older cached token refused: only the class is recorded; the cache stays.
  fake_.accept_access_token("ya29.older");
  auto drive = client(InitialDriveToken{"ya29.older", std::chrono::seconds(600)});
  fake_.fail_next("/drive/v3/files", GoogleDriveFake::google_error(401, "authError", "Invalid Credentials",
                                                                   "UNAUTHENTICATED"));
  const DriveError older = failure(drive->list_app_data_files(std::nullopt, 1, std::nullopt));
  EXPECT_EQ(older.error_class, DriveErrorClass::Unauthorized);
  EXPECT_FALSE(auth_->reconnect_required());
  EXPECT_EQ(auth_->last_error_class(), "unauthorized");
  // The canned 401 is used up, and the call succeeds with the same old token and no token request,
  // which shows that the cache was kept.
  ASSERT_TRUE(drive->start_page_token().ok());
  EXPECT_EQ(*last_request().header("Authorization"), "Bearer ya29.older");
  EXPECT_EQ(token_requests(), 0u);

  // A token refused right after its refresh: reconnect, cache emptied.
  int runs = 0;
  auth_->set_on_reconnect_required([&] { ++runs; });
  // Replaces the older token with ya29.fake-1, which no call has used yet. Revoking it at once
  // makes its very first use fail.
  ASSERT_TRUE(drive->refresh_drive_access_token().ok());
  fake_.revoke_access_token("ya29.fake-1");
  const DriveError fresh = failure(drive->start_page_token());
  EXPECT_EQ(fresh.error_class, DriveErrorClass::Unauthorized);
  EXPECT_TRUE(auth_->reconnect_required());
  EXPECT_EQ(runs, 1);
  // Asking for the token directly fails as well: the emptied cache is not refilled by another
  // refresh.
  EXPECT_EQ(failure(drive->drive_access_token()).message, kExpired);

  // After a success with the fresh token, a later refusal is an ordinary one.
  auth_ = std::make_shared<DriveAuthState>();
  auto second = client();
  ASSERT_TRUE(second->start_page_token().ok());  // refresh, then success
  // The call below goes to /drive/v3/changes/startPageToken, so the path given here covers targets
  // that begin with it.
  fake_.fail_next("/drive/v3/changes", GoogleDriveFake::google_error(401, "authError", "Invalid", "UNAUTHENTICATED"));
  failure(second->start_page_token());
  EXPECT_FALSE(auth_->reconnect_required());
  EXPECT_EQ(auth_->last_error_class(), "unauthorized");
}

// A refresh can fail without the refresh token being refused. None of these rows requires a
// reconnect, so a later attempt stays possible.
TEST_F(DriveClientTest, RefreshFailures) {
  struct Row {
    std::string name;
    CannedResponse answer;
    DriveErrorClass error_class;
    std::string message;
    std::string recorded;
  };
  // The padding alone is as long as the limit, so the whole answer exceeds it. The text is valid
  // JSON with a token in it; size is the cause, although the error reads the same as for broken
  // JSON.
  std::string huge = R"({"access_token":"ya29.big","pad":")" + std::string(DriveClient::kTokenAnswerLimit, 'p') + "\"}";
  const std::vector<Row> rows = {
      {"not JSON", CannedResponse::with_status(200, "access_token=ya29.x"), DriveErrorClass::InvalidData,
       "OAuth refresh response was not valid JSON", "invalid_data"},
      {"over 32 KiB", CannedResponse::with_status(200, huge), DriveErrorClass::InvalidData,
       "OAuth refresh response was not valid JSON", "invalid_data"},
      {"without access_token", CannedResponse::with_status(200, R"({"token_type":"Bearer"})"),
       DriveErrorClass::Unauthorized, "OAuth refresh response omitted access_token", "unauthorized"},
      {"empty access_token", CannedResponse::with_status(200, R"({"access_token":""})"), DriveErrorClass::Unauthorized,
       "OAuth refresh response omitted access_token", "unauthorized"},
      {"500", CannedResponse::with_status(500, R"({"error":"internal_failure"})"), DriveErrorClass::Unavailable,
       "Drive HTTP 500: unstructured error body", "unavailable"},
      {"429", CannedResponse::with_status(429, "").header("Retry-After", "2"), DriveErrorClass::RateLimited,
       "Drive HTTP 429: non-JSON error body", "rate_limited"},
      {"closed", CannedResponse::close_at_once(), DriveErrorClass::Unavailable,
       "Drive transport connection_lost: network unavailable", "unavailable"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new state per row makes the recorded class come from that row and not from the one before.
    auth_ = std::make_shared<DriveAuthState>();
    auto drive = client();
    fake_.fail_next("/token", row.answer);
    const DriveError e = failure(drive->refresh_drive_access_token());
    EXPECT_EQ(e.error_class, row.error_class);
    EXPECT_EQ(e.message, row.message);
    EXPECT_EQ(auth_->last_error_class(), row.recorded);
    EXPECT_FALSE(auth_->reconnect_required());
  }
}

TEST_F(DriveClientTest, MissingOrUnreadableRefreshToken) {
  ASSERT_TRUE(secrets_->delete_refresh_token().ok());
  int runs = 0;
  auth_->set_on_reconnect_required([&] { ++runs; });
  auto drive = client();
  // With no refresh token stored there is nothing to send, so the call fails ahead of any request
  // and asks for a reconnect. Any of the Drive calls would do here; the delete is just one that
  // needs a token.
  const DriveError none = failure(drive->delete_app_data_file("x"));
  EXPECT_EQ(none.error_class, DriveErrorClass::Unauthorized);
  EXPECT_EQ(none.message, "no Google Drive refresh token configured");
  EXPECT_TRUE(auth_->reconnect_required());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(token_requests(), 0u);

  // A Keychain whose item is not UTF-8: the failure text, recorded, no reconnect.
  auth_ = std::make_shared<DriveAuthState>();
  // 0xC3 opens a two-byte UTF-8 sequence whose second byte is absent. It is written with
  // keychain_set, under the same service and account the store reads, so that raw bytes get in.
  const std::vector<uint8_t> invalid = {0xC3};
  ASSERT_TRUE(keychain::keychain_set(context_, kDriveKeychainService, kRefreshTokenAccount, invalid).ok());
  const DriveError bad = failure(client()->start_page_token());
  EXPECT_EQ(bad.error_class, DriveErrorClass::Unauthorized);
  EXPECT_EQ(bad.message, "keychain refresh token is not valid UTF-8");
  // An item that cannot be read is kept apart from one that is missing: the class is recorded, but
  // the user is not sent to reconnect.
  EXPECT_FALSE(auth_->reconnect_required());
  EXPECT_EQ(auth_->last_error_class(), "unauthorized");
}

// Has an independent MIME parser read the body, so the multipart format is not judged solely by
// the fake.
TEST_F(DriveClientTest, UploadBodyReadByPythonsEmailPackage) {
  auto drive = client();
  // The first boundary drawn occurs in the content: a second one is drawn.
  std::vector<std::string> draws = {"vorn_drive_aaaa", "vorn_drive_bbbb"};
  size_t next = 0;
  // Replaces the random boundary with a fixed series. The index stops at the last entry, so a
  // surplus draw repeats it and does not read past the end, while next still counts it and fails
  // the check below.
  drive->set_boundary_draw([&] { return draws[std::min(next++, draws.size() - 1)]; });
  // Holds the first boundary with its leading dashes, a two-byte character and a final line break,
  // the last because the line break ahead of a boundary belongs to the boundary and must not eat
  // into the content.
  const std::string content = "{\"note\":\"--vorn_drive_aaaa\",\"text\":\"caf\xC3\xA9\"}\r\n";
  auto uploaded = drive->upload_app_data_file("r\xC3\xA9sult.json", {{"pair", "p1"}, {"kind", "result"}}, content);
  ASSERT_TRUE(uploaded.ok()) << uploaded.error().message;
  EXPECT_EQ(next, 2u);
  const auto request = last_request();
  EXPECT_EQ(*request.header("Content-Type"), "multipart/related; boundary=vorn_drive_bbbb");
  EXPECT_EQ(fake_.file(uploaded->id)->content, content);

  test::TempDir dir("drive-multipart");
  const auto path = dir.path() / "body";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Python opens it.
  std::ofstream(path, std::ios::binary) << request.body;
  // The content type is passed as a separate argument because the file holds the body alone, and a
  // parser cannot split that without the boundary.
  const std::string out = test::command_output(
      std::string("python3 '") + KIBO_SOURCE_DIR + "/tests/couriers/multipart_check.py' '" + path.string() +
      "' 'multipart/related; boundary=vorn_drive_bbbb'");
  auto parsed = json::parse(out);
  ASSERT_TRUE(parsed.ok()) << out;
  EXPECT_EQ(parsed->find("subtype")->as_string(), "related");
  EXPECT_EQ(parsed->find("boundary")->as_string(), "vorn_drive_bbbb");
  // Python's email parser notes malformed structure as defects and carries on, so parsing without
  // an exception would prove little.
  EXPECT_TRUE(parsed->find("defects")->as_array().empty()) << out;
  const auto& parts = parsed->find("parts")->as_array();
  // Metadata first and content second, which is the order that a multipart/related upload to Drive
  // relies on.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].find("content_type")->as_string(), "application/json; charset=UTF-8");
  EXPECT_EQ(parts[1].find("content_type")->as_string(), "application/json; charset=UTF-8");
  auto metadata = json::parse(parts[0].find("payload")->as_string());
  ASSERT_TRUE(metadata.ok());
  std::vector<std::string> keys;
  for (const auto& [key, value] : metadata->as_object()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"appProperties", "mimeType", "name", "parents"}));
  EXPECT_EQ(json::write(*metadata->find("appProperties")), R"({"kind":"result","pair":"p1"})");
  EXPECT_EQ(json::write(*metadata->find("parents")), R"(["appDataFolder"])");
  // Python read the content as latin-1: its bytes, re-encoded one for one.
  std::string bytes;
  // Latin-1 maps each byte to the code point of the same number, so the bytes C3 A9 arrive as
  // U+00C3 and U+00A9, each of them two bytes long in the JSON. Decoding to scalars and narrowing
  // each to one char gives C3 A9 back.
  for (char32_t c : [&] {
         std::u32string u;
         const std::string& s = parts[1].find("payload")->as_string();
         for (size_t i = 0; i < s.size();) {
           auto d = utf8::decode_at(s, i);
           u.push_back(d.scalar);
           i += d.length;
         }
         return u;
       }()) {
    bytes.push_back(static_cast<char>(c));
  }
  EXPECT_EQ(bytes, content);
}

TEST_F(DriveClientTest, UploadRefusesMetadataThatIsNotJson) {
  auto drive = client();
  // The byte FF cannot occur in UTF-8, so the name cannot be written as JSON. The error arises
  // while the metadata is built, and the fake has seen no upload.
  const DriveError e = failure(drive->upload_app_data_file("bad\xFF", {}, "x"));
  EXPECT_EQ(e.error_class, DriveErrorClass::InvalidData);
  EXPECT_EQ(e.message, "serializing multipart metadata failed: name is not valid UTF-8");
  EXPECT_TRUE(fake_.uploads().empty());
}

}  // namespace
}  // namespace kibo::runner
