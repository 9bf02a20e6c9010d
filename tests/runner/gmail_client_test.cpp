// The Gmail client against a scripted loopback HTTP server standing in for the Gmail API and
// Google's token endpoint.
#include "runner/couriers/gmail_client.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "base/base64.h"
#include "core/llm_client/http_client.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/test_context.h"

namespace kibo::runner {
namespace {

using test::CannedResponse;
using test::LoopbackHttpServer;

// Lines of `captured` that hold `needle`, with the text from the needle on.
std::vector<std::string> lines_with(const std::string& captured, const std::string& needle) {
  std::istringstream in(captured);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (const auto at = line.find(needle); at != std::string::npos) out.push_back(line.substr(at));
  }
  return out;
}

class GmailClientTest : public ::testing::Test {
 protected:
  GmailClientTest() {
    ctx.http().forward_to(std::make_shared<core::CurlHttpSender>(ctx.context().text_environment()));
    ctx.set_env("KIBO_MCP_TEST_GMAIL_BASE", server.url("/gmail/v1/users/me"));
  }

  // Refresh-mode auth whose exchanges are counted.
  GmailAuth counted_auth() {
    return GmailAuth::refreshing("id", "secret", "refresh", [this](const FormFields&) -> Result<GmailTokenResponse> {
      ++exchanges;
      return GmailTokenResponse{"token-" + std::to_string(exchanges), std::nullopt, 3600};
    });
  }

  std::string base() const { return gmail_endpoints(ctx.context()).base; }

  test::TestContext ctx;
  LoopbackHttpServer server;
  int exchanges = 0;
  std::vector<std::chrono::milliseconds> waits;
  core::RetrySleeper sleeper = [this](std::chrono::milliseconds d) { waits.push_back(d); };
};

TEST_F(GmailClientTest, CachedTokenIsKeptUntilSixtySecondsBeforeItsExpiry) {
  struct Case {
    std::optional<std::int64_t> expires_in;
    std::int64_t later;  // seconds until the second call
    int exchanges;
  };
  for (const Case& c : {Case{59, 0, 2}, Case{61, 0, 1}, Case{std::nullopt, 3539, 1}, Case{std::nullopt, 3541, 2},
                        Case{-5, 0, 2}, Case{0, 0, 2}}) {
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
    EXPECT_EQ(n, c.exchanges) << c.expires_in.value_or(-999) << " +" << c.later;
    EXPECT_EQ(*second, "t" + std::to_string(c.exchanges));
  }
}

TEST_F(GmailClientTest, FailedRefreshIsReturnedAndTheNextCallTriesAgain) {
  auto& clock = ctx.use_manual_clock(time::Timestamp::from_unix_seconds(1'800'000'000));
  int n = 0;
  auto auth = GmailAuth::refreshing("id", "secret", "refresh", [&](const FormFields&) -> Result<GmailTokenResponse> {
    ++n;
    if (n == 2) return err("token refresh failed: HTTP status 400");
    return GmailTokenResponse{"t" + std::to_string(n), std::nullopt, 100};
  });
  ASSERT_EQ(*auth.access_token(clock), "t1");
  clock.advance(std::chrono::seconds(50));
  auto failed = auth.access_token(clock);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "token refresh failed: HTTP status 400");
  EXPECT_EQ(*auth.access_token(clock), "t3");
}

TEST_F(GmailClientTest, RefreshExchangeSendsTheFormInOrderWithoutRetry) {
  server.enqueue(CannedResponse::with_status(200, R"({"access_token":"fresh","expires_in":3599,"scope":"x"})"));
  const FormFields fields = {{"client_id", "id 1"}, {"client_secret", "s&=t"}, {"refresh_token", "r/1"},
                             {"grant_type", "refresh_token"}};
  auto answer = exchange_gmail_refresh_token(ctx.context(), server.url("/token"), fields);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->access_token, "fresh");
  EXPECT_EQ(answer->expires_in, 3599);
  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].body, "client_id=id%201&client_secret=s%26%3Dt&refresh_token=r%2F1&grant_type=refresh_token");
  EXPECT_EQ(*got[0].header("Content-Type"), "application/x-www-form-urlencoded");

  server.enqueue(CannedResponse::with_status(503, "busy"));
  auto failed = exchange_gmail_refresh_token(ctx.context(), server.url("/token"), fields);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(server.request_count(), 2u);  // no retry

  server.enqueue(CannedResponse::with_status(200, R"({"access_token":"a","access_token":"b"})"));
  failed = exchange_gmail_refresh_token(ctx.context(), server.url("/token"), fields);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find("duplicate field"), std::string::npos) << failed.error();
  server.enqueue(CannedResponse::with_status(200, R"({"expires_in":5})"));
  EXPECT_FALSE(exchange_gmail_refresh_token(ctx.context(), server.url("/token"), fields).ok());
}

TEST_F(GmailClientTest, TransientFailureThenSuccessWarnsOnceAndUsesOneToken) {
  server.enqueue(CannedResponse::with_status(503, "later"));
  server.enqueue(CannedResponse::with_status(200, R"({"messages":[{"id":"m1"}]})"));
  auto auth = counted_auth();
  test::StderrCapture capture;
  auto listed = gmail_get(ctx.context(), auth, base() + "/messages?q=is%3Aunread", sleeper);
  const auto warned = lines_with(capture.text(), "gmail GET:");
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(listed->find("messages")->as_array().at(0).find("id")->as_string(), "m1");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].rfind("gmail GET: transient failure (attempt 1/3): HTTP status 503; retrying in ", 0), 0u)
      << warned[0];
  EXPECT_EQ(waits.size(), 1u);
  EXPECT_EQ(exchanges, 1);
  const auto got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].target, "/gmail/v1/users/me/messages?q=is%3Aunread");
  EXPECT_EQ(*got[0].header("Authorization"), "Bearer token-1");
  EXPECT_EQ(*got[1].header("Authorization"), "Bearer token-1");
}

TEST_F(GmailClientTest, ThreeTooManyRequestsGiveUpAfterTwoWarnings) {
  for (int i = 0; i < 3; ++i) server.enqueue(CannedResponse::with_status(429, "slow down"));
  auto auth = GmailAuth::fixed("fixed");
  test::StderrCapture capture;
  auto listed = gmail_get(ctx.context(), auth, base() + "/messages", sleeper);
  const std::string text = capture.text();
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(), "gmail GET failed: HTTP status 429: slow down");
  EXPECT_EQ(lines_with(text, "gmail GET: transient failure").size(), 2u) << text;
  const auto gave_up = lines_with(text, "gmail GET: giving up");
  ASSERT_EQ(gave_up.size(), 1u) << text;
  EXPECT_EQ(gave_up[0], "gmail GET: giving up after 3 attempt(s): HTTP status 429");
  EXPECT_EQ(server.request_count(), 3u);
}

TEST_F(GmailClientTest, NotFoundFailsAtOnce) {
  server.enqueue(CannedResponse::with_status(404, R"({"error":{"code":404}})"));
  auto auth = GmailAuth::fixed("fixed");
  auto got = gmail_get(ctx.context(), auth, base() + "/messages/nope?format=full", sleeper);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().rfind("gmail GET failed: HTTP status 404", 0), 0u) << got.error();
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_TRUE(waits.empty());
}

TEST_F(GmailClientTest, MarkReadAndConsumeRemoveTheUnreadLabel) {
  server.enqueue(CannedResponse::with_status(200, R"({"id":"abc"})"));
  server.enqueue(CannedResponse::with_status(200, R"({"id":"def"})"));
  auto auth = GmailAuth::fixed("fixed");
  ASSERT_TRUE(mark_gmail_read(ctx.context(), auth, base(), "abc", sleeper).ok());
  test::StderrCapture capture;
  ASSERT_TRUE(consume_gmail_mission(ctx.context(), auth, base(), "m\r\n-1", "def\nbob@example.com", "disk full",
                                    sleeper)
                  .ok());
  EXPECT_EQ(lines_with(capture.text(), "mail courier:"),
            (std::vector<std::string>{"mail courier: consuming mission m-1 after persist failure: disk full"}));
  const auto got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/gmail/v1/users/me/messages/abc/modify");
  EXPECT_EQ(got[0].body, R"({"removeLabelIds":["UNREAD"]})");
  EXPECT_EQ(*got[0].header("Content-Type"), "application/json");
  EXPECT_EQ(got[1].target, "/gmail/v1/users/me/messages/def/modify");
}

TEST_F(GmailClientTest, PostThatMayHaveGoneOutIsNotRepeated) {
  server.enqueue(CannedResponse::close_at_once());
  server.enqueue(CannedResponse::with_status(200, "{}"));
  auto auth = GmailAuth::fixed("fixed");
  const json::Value body(json::Object{{"raw", json::Value("VG86IGJvYg")}});
  auto sent = gmail_post(ctx.context(), auth, base() + "/messages/send", body, sleeper);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].body, R"({"raw":"VG86IGJvYg"})");
}

TEST_F(GmailClientTest, EnvironmentChoosesRefreshOrFixedToken) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, "set KIBO_GMAIL_REFRESH_TOKEN (+ GOOGLE_CLIENT_ID/GOOGLE_CLIENT_SECRET) for auto-refresh, or "
           "KIBO_GMAIL_TOKEN for a fixed access token"},
      {{{"KIBO_GMAIL_REFRESH_TOKEN", "r"}, {"KIBO_GMAIL_TOKEN", "f"}}, "set GOOGLE_CLIENT_ID to use Gmail OAuth refresh"},
      {{{"KIBO_GMAIL_REFRESH_TOKEN", "r"}, {"GOOGLE_CLIENT_ID", "i"}}, "set GOOGLE_CLIENT_SECRET to use Gmail OAuth refresh"},
  };
  for (const auto& c : cases) {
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

  // Refresh mode wins over a fixed token and asks the token endpoint once.
  ctx.set_env("KIBO_GMAIL_REFRESH_TOKEN", "refresh-1");
  ctx.set_env("GOOGLE_CLIENT_ID", "client");
  ctx.set_env("GOOGLE_CLIENT_SECRET", "shh");
  ctx.set_env("KIBO_MCP_TEST_GMAIL_TOKEN_URL", server.url("/token"));
  server.enqueue(CannedResponse::with_status(200, R"({"access_token":"fresh","expires_in":3600})"));
  auto refreshing = gmail_auth_from_environment(ctx.context());
  ASSERT_TRUE(refreshing.ok()) << refreshing.error();
  EXPECT_EQ(*refreshing->access_token(*ctx.context().clock), "fresh");
  EXPECT_EQ(*refreshing->access_token(*ctx.context().clock), "fresh");
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/token");
  EXPECT_EQ(server.requests()[0].body, "client_id=client&client_secret=shh&refresh_token=refresh-1&grant_type=refresh_token");
}

TEST(GmailMessageText, WalksPartsAndDecodesData) {
  const auto data = [](std::string_view text) { return base64::encode_url(text); };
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
  const std::vector<Case> cases = {
      {"plain", part("text/plain", data("hello")), "hello"},
      // Depth first: the HTML part has data and is reached before the plain one.
      {"html first, plain second",
       part("multipart/alternative", std::nullopt,
            json::Array{part("text/html", data("<b>x</b>")), part("text/plain", data("plain"))}),
       "<b>x</b>"},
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
  EXPECT_EQ(gmail_list_url("B", "is:unread subject:\"vorn mission\""),
            "B/messages?q=is:unread%20subject:%22vorn%20mission%22");
  EXPECT_EQ(gmail_list_url("B", "a-b.c_d~e/f+g&h=\xC3\xA9"), "B/messages?q=a-b.c_d~e%2Ff%2Bg%26h%3D%C3%A9");
}

}  // namespace
}  // namespace kibo::runner
