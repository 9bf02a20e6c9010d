// The Gmail client against the loopback Gmail fake of tests/peers (Gmail REST API and Google's
// token endpoint from their public documentation; MIME handled by Python's email package).
#include "runner/couriers/gmail_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "base/base64.h"
#include "platform/http_client.h"
#include "tests/support/files.h"
#include "tests/support/script_peer.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_context.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;

// Lines of `captured` that hold `needle`, with the text from the needle on.
std::vector<std::string> lines_with(const std::string& captured, const std::string& needle) {
  std::istringstream in(captured);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    // At most one entry comes from a line, cut at the first occurrence of the needle. Dropping
    // what stands before it lets tests compare warnings exactly, whatever prefix the log puts in
    // front.
    if (const auto at = line.find(needle); at != std::string::npos) out.push_back(line.substr(at));
  }
  return out;
}

// Two unread messages, a plain one and a mixed one (an alternative, then an attachment), and a
// read one.
const char* const kMailbox = R"({
  "access_tokens": ["fixed", "token-1", "token-2"],
  "oauth": {"client_id": "client", "client_secret": "shh", "refresh_token": "refresh-1"},
  "messages": [
    {"id": "abc", "labelIds": ["INBOX", "UNREAD"],
     "rfc822": "From: Bob <bob@example.com>\r\nTo: runner@example.com\r\nSubject: vorn mission\r\n\r\n{\"mission\":1}\r\n"},
    {"id": "def", "labelIds": ["INBOX", "UNREAD"],
     "rfc822": "From: bob@example.com\r\nSubject: vorn mission\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\nContent-Type: multipart/alternative; boundary=a\r\n\r\n--a\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\nUsOpc3VsdGF0IHBsYWlu\r\n--a\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>html</p>\r\n--a--\r\n--m\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=r.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERg==\r\n--m--\r\n"},
    {"id": "old", "labelIds": ["INBOX"], "rfc822": "Subject: read already\r\n\r\nx\r\n"}
  ]})";

// Test and fake share one temporary directory: the test writes mailbox.json and script.json, and
// reads back requests.jsonl, the mailbox state and the sent-N.json files. Member order matters:
// dir is declared before peer, so the directory exists before the fake starts and is removed after
// the peer object is destroyed.
class GmailClientTest : public ::testing::Test {
 protected:
  GmailClientTest() {
    // The mailbox is written before the peer is started, because the fake is handed this directory
    // as its argument.
    test::write_file(dir.path() / "mailbox.json", kMailbox);
    peer = std::make_unique<test::ScriptPeer>(
        "/usr/bin/python3", std::vector<std::string>{std::string(KIBO_SOURCE_DIR) + "/tests/peers/gmail_fake.py", dir.path().string()});
    // Requests made through the context go out by a real curl sender, so the client's HTTP
    // handling is exercised over the loopback socket and the fake logs what arrived.
    ctx.http().forward_to(std::make_shared<platform::CurlHttpSender>(ctx.context().text_environment()));
    // This has to follow the creation of peer, since url() asks it for the port. base() later gets
    // the same address back by way of gmail_endpoints.
    ctx.set_env("KIBO_MCP_TEST_GMAIL_BASE", url("/gmail/v1/users/me"));
  }
  // The check sits here because ASSERT macros cannot be used in a constructor. When it fails in
  // SetUp, GoogleTest skips the test body, so no test runs against port 0.
  void SetUp() override { ASSERT_NE(peer->port(), 0); }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(peer->port()) + path; }

  // Answers the fake gives before its normal handling, one per request, as a JSON array.
  void script(const std::string& answers) { test::write_file(dir.path() / "script.json", answers); }

  // The requests the fake received, in order.
  std::vector<json::Value> requests() const {
    // The whole log is read again on every call, so the counts tests compare are cumulative since
    // the start of the test, not since the previous call. A log that does not exist yet means no
    // request has arrived.
    std::vector<json::Value> out;
    const auto log = dir.path() / "requests.jsonl";
    if (!fs::exists(log)) return out;
    std::istringstream in(test::read_file(log));
    for (std::string line; std::getline(in, line);) {
      auto v = json::parse(line);
      // A broken log line fails the test but is left out of the result, so the remaining requests
      // can still be checked.
      EXPECT_TRUE(v.ok()) << line;
      if (v.ok()) out.push_back(*v);
    }
    return out;
  }
  static std::string field(const json::Value& v, const char* key) {
    const auto* f = v.find(key);
    // A missing member and one that is not a string both give "<absent>", so a comparison fails
    // with a readable value instead of dereferencing null.
    return f != nullptr && f->is_string() ? f->as_string() : std::string("<absent>");
  }

  // The labels the fake holds for a message.
  std::vector<std::string> labels(const std::string& id) const {
    // The file is read afresh, so a label change made by the fake during the test shows up here.
    // An id the mailbox does not hold gives an empty list.
    auto state = json::parse(test::read_file(dir.path() / "mailbox.json"));
    std::vector<std::string> out;
    if (!state.ok()) return out;
    for (const auto& m : state->find("messages")->as_array())
      if (m.find("id")->as_string() == id)
        for (const auto& l : m.find("labelIds")->as_array()) out.push_back(l.as_string());
    return out;
  }

  // Refresh-mode auth whose exchanges are counted.
  GmailAuth counted_auth() {
    // The lambda captures this to count in the fixture, so the auth must not outlive the test. Its
    // first two tokens, token-1 and token-2, are among the access_tokens of kMailbox; the number
    // in a token tells which exchange produced it.
    return GmailAuth::refreshing("id", "secret", "refresh", [this](const FormFields&) -> Result<GmailTokenResponse> {
      ++exchanges;
      return GmailTokenResponse{"token-" + std::to_string(exchanges), std::nullopt, 3600};
    });
  }

  std::string base() const { return gmail_endpoints(ctx.context()).base; }

  test::TempDir dir;
  std::unique_ptr<test::ScriptPeer> peer;
  test::TestContext ctx;
  int exchanges = 0;
  std::vector<std::chrono::milliseconds> waits;
  // Delays are recorded instead of slept, so retry tests take no real time and can count the
  // pauses between attempts.
  platform::RetrySleeper sleeper = [this](std::chrono::milliseconds d) { waits.push_back(d); };
};

TEST_F(GmailClientTest, CachedTokenIsKeptUntilSixtySecondsBeforeItsExpiry) {
  struct Case {
    // No value stands for a token answer that gives no lifetime.
    std::optional<std::int64_t> expires_in;
    std::int64_t later;  // seconds until the second call
    int exchanges;
  };
  // A token is reused while more than 60 seconds of its life remain. With 59 the limit already
  // lies one second in the past, so the second call exchanges again; with 61 there is one second
  // left. Without a lifetime 3600 is assumed, which puts the limit at 3540: 3539 reuses and 3541
  // renews. Zero and negative lifetimes also lead to a new exchange on the next call, while the
  // token just obtained is still handed out.
  for (const Case& c : {Case{59, 0, 2}, Case{61, 0, 1}, Case{std::nullopt, 3539, 1}, Case{std::nullopt, 3541, 2},
                        Case{-5, 0, 2}, Case{0, 0, 2}}) {
    // Each case starts from the same instant on a clock that moves only by advance(), so the
    // margins are exact to the second.
    auto& clock = ctx.use_manual_clock(time::Timestamp::from_unix_seconds(1'800'000'000));
    int n = 0;
    auto auth = GmailAuth::refreshing("id", "secret", "refresh", [&](const FormFields&) -> Result<GmailTokenResponse> {
      ++n;
      return GmailTokenResponse{"t" + std::to_string(n), std::nullopt, c.expires_in};
    });
    auto first = auth.access_token(clock);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(*first, "t1");
    clock.advance(std::chrono::seconds(c.later));
    auto second = auth.access_token(clock);
    ASSERT_TRUE(second.ok());
    // The -999 is just a printable mark for an absent lifetime in the failure message.
    EXPECT_EQ(n, c.exchanges) << c.expires_in.value_or(-999) << " +" << c.later;
    // The token carries the number of its exchange, so this shows that the newest one is returned:
    // "t1" after reuse, "t2" after renewal.
    EXPECT_EQ(*second, "t" + std::to_string(c.exchanges));
  }
}

// Token answers from the fake's token endpoint: an expires_in that is no whole number is the
// default hour, a refresh_token of any type is no reason to refuse the token, and a lifetime
// beyond 2^32 seconds is bounded there, so the expiry instant never overflows (an unbounded
// one used to come out in the past: a refresh before every call).
TEST_F(GmailClientTest, TokenAnswerMembersOfEveryType) {
  struct Case {
    const char* members;  // after "access_token"
    int64_t reused_until;  // seconds after the first call the token is still reused
  };
  // 2^32 is 4294967296, so with the 60-second margin a bounded token is renewed from second
  // 4294967236 on, and kLongest - 61 is the second before that.
  constexpr int64_t kLongest = int64_t{1} << 32;
  // The 120.0 case tells the default apart from a truncated number: were it read as 120, the token
  // would be renewed after 60 seconds, not reused at 3539. The two huge values are the largest
  // signed and unsigned 64-bit integers; added to the current time, the first would overflow, and
  // the second does not even fit a signed integer.
  const Case cases[] = {
      {R"("expires_in":3600)", 3539},
      {R"("expires_in":"3600")", 3539},
      {R"("expires_in":120.0)", 3539},
      {R"("expires_in":null)", 3539},
      {R"("expires_in":9223372036854775807)", kLongest - 61},
      {R"("expires_in":18446744073709551615)", kLongest - 61},
      {R"("expires_in":3600,"refresh_token":42)", 3539},
      {R"("expires_in":3600,"refresh_token":"")", 3539},
      {R"("expires_in":3600,"refresh_token":{"x":1})", 3539},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    auto& clock = ctx.use_manual_clock(time::Timestamp::from_unix_seconds(1'800'000'000));
    int n = 0;
    // Here the exchange goes through the real function and the fake's endpoint, so the parsing of
    // the answer is tested together with the caching.
    auto auth = GmailAuth::refreshing("id", "secret", "refresh", [&](const FormFields& fields) {
      ++n;
      // For the first case and the first exchange this builds
      // {"access_token":"t1","expires_in":3600}. The members are pasted in as raw text, so odd
      // number spellings reach the parser unchanged.
      const std::string body = R"({"access_token":"t)" + std::to_string(n) + "\"," + c.members + "}";
      // The answer is scripted right before the request that is to receive it. Writing it through
      // the JSON library escapes the quotes of the body, which travels as a string inside the
      // script.
      script(json::write(json::Value(json::Array{json::Value(
          json::Object{{"status", json::Value(200)}, {"body", json::Value(body)}})})));
      return exchange_gmail_refresh_token(ctx.context(), url("/token"), fields);
    });
    auto first = auth.access_token(clock);
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(*first, "t1");
    clock.advance(std::chrono::seconds(c.reused_until));
    auto reused = auth.access_token(clock);
    ASSERT_TRUE(reused.ok()) << reused.error();
    EXPECT_EQ(*reused, "t1");
    // Two seconds step across the limit, from one second before it to one second after: 3539 to
    // 3541 for the default hour.
    clock.advance(std::chrono::seconds(2));
    auto renewed = auth.access_token(clock);
    ASSERT_TRUE(renewed.ok()) << renewed.error();
    EXPECT_EQ(*renewed, "t2");
  }
}

TEST_F(GmailClientTest, FailedRefreshIsReturnedAndTheNextCallTriesAgain) {
  auto& clock = ctx.use_manual_clock(time::Timestamp::from_unix_seconds(1'800'000'000));
  int n = 0;
  // A lifetime of 100 seconds allows reuse for 40, so the call at 50 seconds has to exchange, and
  // that second exchange is the one that fails.
  auto auth = GmailAuth::refreshing("id", "secret", "refresh", [&](const FormFields&) -> Result<GmailTokenResponse> {
    ++n;
    if (n == 2) return err("token refresh failed: HTTP status 400");
    return GmailTokenResponse{"t" + std::to_string(n), std::nullopt, 100};
  });
  ASSERT_EQ(*auth.access_token(clock), "t1");
  clock.advance(std::chrono::seconds(50));
  auto failed = auth.access_token(clock);
  // The old token would still have 50 seconds to live, yet the error is returned and t1 is not
  // used as a fallback.
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "token refresh failed: HTTP status 400");
  // The clock has not moved since the failure, so getting t3 shows that a failed refresh is not
  // remembered and blocks nothing.
  EXPECT_EQ(*auth.access_token(clock), "t3");
}

TEST_F(GmailClientTest, RefreshExchangeSendsTheFormInOrderWithoutRetry) {
  // The fake knows client "client", secret "s&=t" and refresh token "r/1 x".
  auto state = test::read_file(dir.path() / "mailbox.json");
  // The lengths 5 and 11 include the surrounding quotes: three characters plus two, and nine plus
  // two. They must change along with the values in kMailbox.
  state.replace(state.find("\"shh\""), 5, "\"s&=t\"");
  state.replace(state.find("\"refresh-1\""), 11, "\"r/1 x\"");
  test::write_file(dir.path() / "mailbox.json", state);
  const FormFields fields = {{"client_id", "client"}, {"client_secret", "s&=t"}, {"refresh_token", "r/1 x"},
                             {"grant_type", "refresh_token"}};
  auto answer = exchange_gmail_refresh_token(ctx.context(), url("/token"), fields);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->access_token, "ya29.fake-4");
  EXPECT_EQ(answer->expires_in, 3599);
  auto got = requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(field(got[0], "method"), "POST");
  // The secret holds the two characters that separate form fields, so unescaped it would split
  // into another field. The space is sent as %20, not as a plus sign, and the fields keep the
  // order of the list.
  EXPECT_EQ(field(got[0], "body"), "client_id=client&client_secret=s%26%3Dt&refresh_token=r%2F1%20x&grant_type=refresh_token");
  EXPECT_EQ(field(got[0], "content_type"), "application/x-www-form-urlencoded");

  // Google's refusal of an unknown refresh token is returned, not retried.
  auto wrong = fields;
  // Index 2 is the refresh_token entry of the list above.
  wrong[2].second = "revoked";
  auto failed = exchange_gmail_refresh_token(ctx.context(), url("/token"), wrong);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find("400"), std::string::npos) << failed.error();

  // A 503 is retried by gmail_get, but the token exchange hands it back at once. The total of
  // three requests is the success, the refusal and this one.
  script(R"([{"status": 503, "body": "busy"}])");
  failed = exchange_gmail_refresh_token(ctx.context(), url("/token"), fields);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(requests().size(), 3u);  // no retry

  // Two answers are queued for the two calls that follow: the first names access_token twice, the
  // second has no access_token at all. Both must be refused even though the status is 200.
  script(R"([{"status": 200, "body": "{\"access_token\":\"a\",\"access_token\":\"b\"}"},
             {"status": 200, "body": "{\"expires_in\":5}"}])");
  failed = exchange_gmail_refresh_token(ctx.context(), url("/token"), fields);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find("duplicate field"), std::string::npos) << failed.error();
  EXPECT_FALSE(exchange_gmail_refresh_token(ctx.context(), url("/token"), fields).ok());

  // An empty token is no token: refused at the exchange, never sent on.
  script(R"([{"status": 200, "body": "{\"access_token\":\"\",\"expires_in\":3600}"}])");
  failed = exchange_gmail_refresh_token(ctx.context(), url("/token"), fields);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "invalid token response: empty access_token");
}

TEST_F(GmailClientTest, TransientFailureThenSuccessWarnsOnceAndUsesOneToken) {
  // One scripted answer covers the first attempt; the retry gets the fake's normal handling and
  // succeeds.
  script(R"([{"status": 503, "body": "later"}])");
  auto auth = counted_auth();
  test::StderrCapture capture;
  auto listed = gmail_get(ctx.context(), auth, gmail_list_url(base(), "is:unread"), sleeper);
  const auto warned = lines_with(capture.text(), "gmail GET:");
  ASSERT_TRUE(listed.ok()) << listed.error();
  const auto& found = listed->find("messages")->as_array();
  // The mailbox holds three messages, but "old" lacks the UNREAD label and does not match the
  // query.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found.at(0).find("id")->as_string(), "abc");
  EXPECT_EQ(found.at(1).find("id")->as_string(), "def");
  ASSERT_EQ(warned.size(), 1u);
  // The comparison with rfind at position 0 is a test for the beginning of the string, so the
  // length of the delay is left open.
  EXPECT_EQ(warned[0].rfind("gmail GET: transient failure (attempt 1/3): HTTP status 503; retrying in ", 0), 0u)
      << warned[0];
  EXPECT_EQ(waits.size(), 1u);
  EXPECT_EQ(exchanges, 1);
  const auto got = requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(field(got[0], "target"), "/gmail/v1/users/me/messages?q=is:unread");
  EXPECT_EQ(field(got[0], "authorization"), "Bearer token-1");
  // The retry carries the same token as the first attempt; together with the single exchange this
  // shows that repeating a request does not refresh the token.
  EXPECT_EQ(field(got[1], "authorization"), "Bearer token-1");
}

TEST_F(GmailClientTest, ThreeTooManyRequestsGiveUpAfterTwoWarnings) {
  // Three answers match the three attempts exactly. A fourth request would get the fake's normal
  // handling, and the count at the end would show it.
  script(R"([{"status": 429, "body": "slow down"}, {"status": 429, "body": "slow down"},
             {"status": 429, "body": "slow down"}])");
  auto auth = GmailAuth::fixed("fixed");
  test::StderrCapture capture;
  auto listed = gmail_get(ctx.context(), auth, base() + "/messages", sleeper);
  const std::string text = capture.text();
  ASSERT_FALSE(listed.ok());
  // The returned error includes the response body, while the logged lines checked below carry just
  // the status.
  EXPECT_EQ(listed.error(), "gmail GET failed: HTTP status 429: slow down");
  // Three attempts have two gaps between them, so there are two retry warnings, and the last
  // failure is logged as giving up instead.
  EXPECT_EQ(lines_with(text, "gmail GET: transient failure").size(), 2u) << text;
  const auto gave_up = lines_with(text, "gmail GET: giving up");
  ASSERT_EQ(gave_up.size(), 1u) << text;
  EXPECT_EQ(gave_up[0], "gmail GET: giving up after 3 attempt(s): HTTP status 429");
  EXPECT_EQ(requests().size(), 3u);
}

TEST_F(GmailClientTest, NotFoundFailsAtOnce) {
  auto auth = GmailAuth::fixed("fixed");
  auto got = gmail_get(ctx.context(), auth, base() + "/messages/nope?format=full", sleeper);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().rfind("gmail GET failed: HTTP status 404", 0), 0u) << got.error();
  EXPECT_EQ(requests().size(), 1u);
  // No recorded wait means the 404 was treated as final, unlike 429 and 503.
  EXPECT_TRUE(waits.empty());
}

TEST_F(GmailClientTest, FullMessageYieldsThePlainTextOfNestedParts) {
  auto auth = GmailAuth::fixed("fixed");
  struct Case {
    std::string id;
    std::string text;
  };
  // In "abc" the text is the message's own body and keeps its line ending. In "def" it sits two
  // levels down, inside an alternative within a mixed message, and neither the HTML next to it nor
  // the attachment after it gets into the result.
  for (const Case& c : {Case{"abc", "{\"mission\":1}\r\n"}, Case{"def", "R\xC3\xA9sultat plain"}}) {
    auto got = gmail_get(ctx.context(), auth, base() + "/messages/" + c.id + "?format=full", sleeper);
    ASSERT_TRUE(got.ok()) << got.error();
    const auto* payload = got->find("payload");
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(gmail_message_text(*payload), c.text) << c.id;
  }
}

TEST_F(GmailClientTest, MarkReadAndConsumeRemoveTheUnreadLabel) {
  auto auth = GmailAuth::fixed("fixed");
  ASSERT_TRUE(mark_gmail_read(ctx.context(), auth, base(), "abc", sleeper).ok());
  EXPECT_EQ(labels("abc"), (std::vector<std::string>{"INBOX"}));
  // The other unread message must keep its label: marking touches the named message alone.
  EXPECT_EQ(labels("def"), (std::vector<std::string>{"INBOX", "UNREAD"}));
  test::StderrCapture capture;
  // The mission id holds a line break, which must not split the log line, so it is logged as m-1.
  // The message reference holds an id and an address on separate lines; the request goes to
  // messages/def/modify, so the part before the line break names the message.
  ASSERT_TRUE(consume_gmail_mission(ctx.context(), auth, base(), "m\r\n-1", "def\nbob@example.com", "disk full",
                                    sleeper)
                  .ok());
  EXPECT_EQ(lines_with(capture.text(), "mail courier:"),
            (std::vector<std::string>{"mail courier: consuming mission m-1 after persist failure: disk full"}));
  EXPECT_EQ(labels("def"), (std::vector<std::string>{"INBOX"}));
  const auto got = requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(field(got[0], "method"), "POST");
  EXPECT_EQ(field(got[0], "target"), "/gmail/v1/users/me/messages/abc/modify");
  EXPECT_EQ(field(got[0], "body"), R"({"removeLabelIds":["UNREAD"]})");
  EXPECT_EQ(field(got[0], "content_type"), "application/json");
  EXPECT_EQ(field(got[1], "target"), "/gmail/v1/users/me/messages/def/modify");

  // Marking a message the mailbox does not hold fails with Google's answer.
  auto missing = mark_gmail_read(ctx.context(), auth, base(), "gone", sleeper);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("gmail POST failed: HTTP status 404", 0), 0u) << missing.error();
}

TEST_F(GmailClientTest, SentMessageIsReadByTheEmailParserOrRefused) {
  auto auth = GmailAuth::fixed("fixed");
  // Gmail takes a whole message, headers and body, as URL-safe base64 in the member "raw".
  const auto raw = [](std::string_view message) {
    return json::Value(json::Object{{"raw", json::Value(base64::encode_url(message))}});
  };
  const std::string body = "{\"result\":\"d\xC3\xA9j\xC3\xA0 vu\"}\n";
  auto sent = gmail_post(ctx.context(), auth, base() + "/messages/send",
                         raw("To: Bob <bob@example.com>\r\nSubject: Vorn mission result: m-1\r\n"
                             "Content-Type: text/plain; charset=UTF-8\r\n\r\n" + body),
                         sleeper);
  ASSERT_TRUE(sent.ok()) << sent.error();
  EXPECT_EQ(sent->find("labelIds")->as_array().at(0).as_string(), "SENT");
  auto read = json::parse(test::read_file(dir.path() / "sent-0.json"));
  ASSERT_TRUE(read.ok());
  // The accented letters are two bytes each in UTF-8, so an equal body shows that the bytes
  // survived encoding, transport and parsing.
  EXPECT_EQ(read->find("body")->as_string(), body);
  EXPECT_EQ(read->find("charset")->as_string(), "utf-8");
  const auto& headers = read->find("headers")->as_array();
  ASSERT_EQ(headers.size(), 3u);
  // A header is logged as a pair of name and value, so index 1 is the value.
  EXPECT_EQ(headers[0].as_array().at(1).as_string(), "Bob <bob@example.com>");
  EXPECT_EQ(headers[1].as_array().at(1).as_string(), "Vorn mission result: m-1");

  // A header line without its colon breaks the header block: refused once, not retried.
  auto refused = gmail_post(ctx.context(), auth, base() + "/messages/send",
                            raw("To: bob@example.com\r\nSubject result\r\n\r\n{}\n"), sleeper);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("gmail POST failed: HTTP status 400", 0), 0u) << refused.error();
  // The word comes from the email parser's report, which shows that the message was refused for
  // its header block and not for some other bad request.
  EXPECT_NE(refused.error().find("Defect"), std::string::npos) << refused.error();
  EXPECT_EQ(requests().size(), 2u);
  // Sent messages are numbered from zero, so a second accepted message would have appeared as
  // sent-1.json.
  EXPECT_FALSE(fs::exists(dir.path() / "sent-1.json"));
}

TEST_F(GmailClientTest, PostThatMayHaveGoneOutIsNotRepeated) {
  // The fake drops the connection without an answer. The client cannot tell whether the message
  // was sent, and repeating the POST could deliver it twice.
  script(R"([{"close": true}])");
  auto auth = GmailAuth::fixed("fixed");
  const json::Value body(json::Object{{"raw", json::Value("VG86IGJvYg")}});
  auto sent = gmail_post(ctx.context(), auth, base() + "/messages/send", body, sleeper);
  ASSERT_FALSE(sent.ok());
  const auto got = requests();
  ASSERT_EQ(got.size(), 1u);
  // The logged body proves that the request did reach the fake before the connection broke.
  EXPECT_EQ(field(got[0], "body"), R"({"raw":"VG86IGJvYg"})");
}

TEST_F(GmailClientTest, EnvironmentChoosesRefreshOrFixedToken) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::string error;
  };
  // In the second case a fixed token is set as well, and the missing client id is still an error:
  // once a refresh token is present, an incomplete refresh setup does not fall back to the fixed
  // token.
  const std::vector<Case> cases = {
      {{}, "set KIBO_GMAIL_REFRESH_TOKEN (+ GOOGLE_CLIENT_ID/GOOGLE_CLIENT_SECRET) for auto-refresh, or "
           "KIBO_GMAIL_TOKEN for a fixed access token"},
      {{{"KIBO_GMAIL_REFRESH_TOKEN", "r"}, {"KIBO_GMAIL_TOKEN", "f"}}, "set GOOGLE_CLIENT_ID to use Gmail OAuth refresh"},
      {{{"KIBO_GMAIL_REFRESH_TOKEN", "r"}, {"GOOGLE_CLIENT_ID", "i"}}, "set GOOGLE_CLIENT_SECRET to use Gmail OAuth refresh"},
  };
  for (const auto& c : cases) {
    // A new context for each case keeps variables set for one from leaking into the next.
    test::TestContext fresh;
    for (const auto& [k, v] : c.env) fresh.set_env(k, v);
    auto auth = gmail_auth_from_environment(fresh.context());
    ASSERT_FALSE(auth.ok());
    EXPECT_EQ(auth.error(), c.error);
  }

  ctx.set_env("KIBO_GMAIL_TOKEN", "fixed-token");
  auto fixed = gmail_auth_from_environment(ctx.context());
  ASSERT_TRUE(fixed.ok());
  EXPECT_EQ(*fixed->access_token(*ctx.context().clock), "fixed-token");

  // Refresh mode wins over a fixed token, asks the token endpoint once, and its token opens
  // the mailbox.
  ctx.set_env("KIBO_GMAIL_REFRESH_TOKEN", "refresh-1");
  // These values match the oauth block of kMailbox, against which the fake checks the exchange.
  // KIBO_GMAIL_TOKEN is still set from above, which is what puts the precedence to the test.
  ctx.set_env("GOOGLE_CLIENT_ID", "client");
  ctx.set_env("GOOGLE_CLIENT_SECRET", "shh");
  ctx.set_env("KIBO_MCP_TEST_GMAIL_TOKEN_URL", url("/token"));
  auto refreshing = gmail_auth_from_environment(ctx.context());
  ASSERT_TRUE(refreshing.ok()) << refreshing.error();
  EXPECT_EQ(*refreshing->access_token(*ctx.context().clock), "ya29.fake-4");
  EXPECT_EQ(*refreshing->access_token(*ctx.context().clock), "ya29.fake-4");
  auto listed = gmail_get(ctx.context(), *refreshing, gmail_list_url(base(), "is:unread"), sleeper);
  ASSERT_TRUE(listed.ok()) << listed.error();
  const auto got = requests();
  // One token request and one listing: the second access_token call and gmail_get both used the
  // cached token, and the fixed token needed no request.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(field(got[0], "target"), "/token");
  EXPECT_EQ(field(got[0], "body"), "client_id=client&client_secret=shh&refresh_token=refresh-1&grant_type=refresh_token");
  EXPECT_EQ(field(got[1], "authorization"), "Bearer ya29.fake-4");
}

TEST(GmailMessageText, WalksPartsAndDecodesData) {
  const auto data = [](std::string_view text) { return base64::encode_url(text); };
  // The body object is present in every part, but "data" is set only when given; a part without it
  // stands for an attachment whose content is not included in the message.
  const auto part = [](std::string mime, std::optional<std::string> body_data, std::optional<json::Array> parts = {}) {
    json::Object o{{"mimeType", json::Value(std::move(mime))}};
    json::Object body;
    if (body_data) body.set("data", json::Value(*body_data));
    o.set("body", json::Value(std::move(body)));
    if (parts) o.set("parts", json::Value(std::move(*parts)));
    return json::Value(std::move(o));
  };
  struct Case {
    const char* name;
    json::Value message;
    std::optional<std::string> text;
  };
  // Plain text wins over HTML wherever it stands in the tree, even after it or deeper; HTML is
  // returned, tags included, when there is no plain text. Data is accepted with padding and
  // surrounding white space, but bytes that are not valid UTF-8 or not base64 give no text instead
  // of a damaged one.
  const std::vector<Case> cases = {
      {"plain", part("text/plain", data("hello")), "hello"},
      // Mended: the HTML part, reached first, was taken and the mission discarded.
      {"html first, plain second",
       part("multipart/alternative", std::nullopt,
            json::Array{part("text/html", data("<b>x</b>")), part("text/plain", data("plain"))}),
       "plain"},
      {"html first, plain nested in a later part",
       part("multipart/mixed", std::nullopt,
            json::Array{part("text/html", data("<b>x</b>")),
                        part("multipart/alternative", std::nullopt,
                             json::Array{part("text/plain", data("deep"))})}),
       "deep"},
      {"attachment reference passed over",
       part("multipart/mixed", std::nullopt,
            json::Array{part("application/pdf", std::nullopt), part("text/plain", data("after"))}),
       "after"},
      {"nested alternative",
       part("multipart/mixed", std::nullopt,
            json::Array{part("multipart/alternative", std::nullopt,
                             json::Array{part("text/plain", data("inner"))}),
                        part("application/pdf", std::nullopt)}),
       "inner"},
      {"html alone", part("text/html", data("<p>only</p>")), "<p>only</p>"},
      {"attachment without data", part("multipart/mixed", std::nullopt, json::Array{part("application/pdf", std::nullopt)}),
       std::nullopt},
      {"padding", part("text/plain", "aGk="), "hi"},
      {"white space around", part("text/plain", " aGk\n"), "hi"},
      {"not utf-8", part("text/plain", data("\xFF\xFE")), std::nullopt},
      {"not base64", part("text/plain", "***"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(gmail_message_text(c.message), c.text) << c.name;
}

TEST(GmailListUrl, EncodesTheQueryByteByByte) {
  // The colon stays as it is, while spaces and quotes are escaped.
  EXPECT_EQ(gmail_list_url("B", "is:unread subject:\"vorn mission\""),
            "B/messages?q=is:unread%20subject:%22vorn%20mission%22");
  // An unescaped & would end the q parameter and a + could be read as a space, so both are
  // encoded. The accented letter is two bytes in UTF-8 and becomes two escapes, %C3%A9.
  EXPECT_EQ(gmail_list_url("B", "a-b.c_d~e/f+g&h=\xC3\xA9"), "B/messages?q=a-b.c_d~e%2Ff%2Bg%26h%3D%C3%A9");
}

}  // namespace
}  // namespace kibo::runner
