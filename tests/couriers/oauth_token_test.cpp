// The token request shared by the Drive sign-in, the Drive refresh and the Gmail token source,
// against the loopback Google fake: answers up to the limit are read whole, longer ones refused.
#include "runner/couriers/oauth_token.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/http_client.h"
#include "runner/couriers/gmail_client.h"
#include "tests/support/google_drive_fake.h"
#include "tests/support/test_context.h"

namespace kibo::runner {
namespace {

using test::CannedResponse;

// A JSON token answer of exactly `size` bytes.
std::string answer_of_size(size_t size) {
  // The fixed parts take 34 bytes, 32 in the head and 2 in the tail, so a size of 100 gets 66
  // letters of padding. A size under 34 would wrap the unsigned subtraction and ask for a huge
  // string.
  const std::string head = R"({"access_token":"ya29.x","pad":")";
  const std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

class OAuthTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = tc_.context();
    context_.http = std::make_shared<platform::CurlHttpSender>(context_.environment);
  }
  TokenRequest request() const {
    TokenRequest r;
    r.url = fake_.token_url();
    // The refresh token holds slashes and a space on purpose, so that a body sent without encoding
    // would differ from the one expected below.
    r.fields = {{"grant_type", "refresh_token"}, {"refresh_token", "1//r t"}, {"client_id", "id"}};
    return r;
  }

  test::TestContext tc_{"oauth-token"};
  platform::Context context_;
  test::GoogleDriveFake fake_;
};

TEST_F(OAuthTokenTest, AnAnswerAtTheLimitIsReadWholeAndOneByteMoreIsRefused) {
  // The fake's canned answer is used for a success too: here it sets the exact length of a 200
  // body. Each call to fail_next is followed by one request that consumes it.
  fake_.fail_next("/token", CannedResponse::with_status(200, answer_of_size(kTokenAnswerLimit)));
  auto whole = request_token(context_, request());
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(*whole, answer_of_size(kTokenAnswerLimit));

  fake_.fail_next("/token", CannedResponse::with_status(200, answer_of_size(kTokenAnswerLimit + 1)));
  auto refused = request_token(context_, request());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, TokenFailure::Kind::TooLarge);
  // For an oversized answer the outcome holds an error and no response, so a caller must look at
  // the kind or at ok() before it reads a status or body.
  ASSERT_FALSE(refused.error().outcome.ok());
  EXPECT_EQ(refused.error().outcome.error().message, "token answer larger than 32768 bytes");
}

TEST_F(OAuthTokenTest, TheFieldsGoFormEncodedInOrder) {
  fake_.fail_next("/token", CannedResponse::with_status(200, R"({"access_token":"ya29.x"})"));
  ASSERT_TRUE(request_token(context_, request()).ok());
  const auto sent = fake_.requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().method, "POST");
  // Slashes become %2F and the space becomes %20, not a plus sign, so "1//r t" goes out as
  // "1%2F%2Fr%20t".
  EXPECT_EQ(sent.back().body, "grant_type=refresh_token&refresh_token=1%2F%2Fr%20t&client_id=id");
}

TEST_F(OAuthTokenTest, ARefusalKeepsItsStatusAndBody) {
  fake_.fail_next("/token", CannedResponse::with_status(400, R"({"error":"invalid_grant"})"));
  auto refused = request_token(context_, request());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, TokenFailure::Kind::Refused);
  // A refusal is still a completed HTTP exchange: the outcome is ok and carries the response,
  // which lets a caller read invalid_grant from the body.
  ASSERT_TRUE(refused.error().outcome.ok());
  EXPECT_EQ(refused.error().outcome->status, 400);
  EXPECT_EQ(refused.error().outcome->body, R"({"error":"invalid_grant"})");

  // With the connection closed before any answer there is no status to report, and the kind must
  // differ from Refused.
  fake_.fail_next("/token", CannedResponse::close_at_once());
  auto lost = request_token(context_, request());
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().kind, TokenFailure::Kind::Transport);
}

TEST_F(OAuthTokenTest, GmailRefusesAnOversizedAnswerToo) {
  fake_.fail_next("/token", CannedResponse::with_status(200, answer_of_size(kTokenAnswerLimit + 1)));
  auto answer = exchange_gmail_refresh_token(context_, fake_.token_url(), {{"client_id", "id"}});
  ASSERT_FALSE(answer.ok());
  // The Gmail path reports plain text instead of a TokenFailure, putting its own prefix before the
  // shared message.
  EXPECT_EQ(answer.error(), "token refresh failed: token answer larger than 32768 bytes");
}

}  // namespace
}  // namespace kibo::runner
