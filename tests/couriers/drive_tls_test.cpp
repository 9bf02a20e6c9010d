// The Drive client over real TLS: Google's token endpoint and Drive API as the loopback Google
// fake behind a TLS front on https://127.0.0.1, the front's throw-away root trusted only
// through KIBO_MCP_TEST_CA_FILE (no plain-http allowance). Both kinds of call, the token
// refresh and a Drive call, must carry the test root; without it neither reaches the fake.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/http_client.h"
#include "runner/couriers/google_drive.h"
#include "tests/support/google_drive_fake.h"
#include "tests/support/test_certificates.h"
#include "tests/support/test_context.h"
#include "tests/support/tls_front.h"

namespace kibo::runner {
namespace {

constexpr const char* kTlsRefreshToken = "1//fake-refresh-over-tls";
constexpr const char* kTlsClientId = "123-fake.apps.googleusercontent.com";

class DriveTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(test::make_test_certificates(tls_.path(), "127.0.0.1", "IP:127.0.0.1"), "");
    front_.emplace(0, (tls_.path() / "host.crt").string(), (tls_.path() / "host.key").string(),
                   fake_.server().port());
    fake_.accept_refresh_token(kTlsRefreshToken);
    fake_.add_file("card.json", "{}");
    const std::string base = "https://127.0.0.1:" + std::to_string(front_->port());
    context_ = tc_.context();
    context_.http = std::make_shared<platform::CurlHttpSender>(context_.environment);
    context_.google_oauth.token_url = base + "/token";
    context_.google_oauth.drive_api_base = base;
    context_.google_oauth.client_id = kTlsClientId;
    secrets_ = std::make_shared<KeychainDriveSecretStore>(context_);
    ASSERT_TRUE(secrets_->write_refresh_token(kTlsRefreshToken).ok());
  }

  // A client without a token: its first call refreshes, then lists the app-data folder.
  Result<DriveFileList, DriveError> list() {
    const GoogleOAuthConfig config = google_oauth_config(context_, *secrets_);
    auto client = new_drive_client(context_, config, secrets_, std::nullopt, std::make_shared<DriveAuthState>());
    return client->list_app_data_files(std::nullopt, 10, std::nullopt);
  }
  // A client whose token is fresh: its call goes straight to the Drive API.
  Result<DriveFileList, DriveError> list_with_token(const std::string& token) {
    const GoogleOAuthConfig config = google_oauth_config(context_, *secrets_);
    auto client = new_drive_client(context_, config, secrets_, InitialDriveToken{token, std::chrono::seconds(600)},
                                   std::make_shared<DriveAuthState>());
    return client->list_app_data_files(std::nullopt, 10, std::nullopt);
  }

  test::TestContext tc_{"drive-tls"};
  test::TempDir tls_{"drive-tls-root"};
  test::GoogleDriveFake fake_;
  std::optional<test::TlsFront> front_;
  platform::Context context_;
  std::shared_ptr<KeychainDriveSecretStore> secrets_;
};

TEST_F(DriveTlsTest, TheTestRootCarriesTheRefreshAndTheDriveCall) {
  tc_.set_env("KIBO_MCP_TEST_CA_FILE", (tls_.path() / "root.crt").string());
  context_.environment = tc_.context().environment;
  EXPECT_EQ(google_oauth_config(context_, *secrets_).ca_file, (tls_.path() / "root.crt").string());
  auto listed = list();
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  ASSERT_EQ(listed->files.size(), 1u);
  EXPECT_EQ(listed->files[0].name, "card.json");
  EXPECT_EQ(fake_.issued_tokens().size(), 1u);  // the refresh went through
  EXPECT_EQ(front_->failed_handshakes(), 0);
}

TEST_F(DriveTlsTest, WithoutTheTestRootNothingReachesTheFake) {
  EXPECT_EQ(google_oauth_config(context_, *secrets_).ca_file, std::nullopt);
  // The refresh is refused at the handshake.
  auto refreshed = list();
  ASSERT_FALSE(refreshed.ok());
  EXPECT_EQ(refreshed.error().error_class, DriveErrorClass::Unavailable) << refreshed.error().message;
  // So is a Drive call with a token in hand.
  fake_.accept_access_token("ya29.given");
  auto called = list_with_token("ya29.given");
  ASSERT_FALSE(called.ok());
  EXPECT_EQ(called.error().error_class, DriveErrorClass::Unavailable) << called.error().message;
  // The front counts a refused handshake on its own thread, once the client has gone.
  for (int i = 0; i < 600 && front_->failed_handshakes() < 2; ++i) ::usleep(50'000);
  EXPECT_EQ(front_->failed_handshakes(), 2);
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(DriveTlsTest, ADriveCallWithATokenInHandCarriesTheTestRoot) {
  tc_.set_env("KIBO_MCP_TEST_CA_FILE", (tls_.path() / "root.crt").string());
  context_.environment = tc_.context().environment;
  fake_.accept_access_token("ya29.given");
  auto listed = list_with_token("ya29.given");
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  EXPECT_EQ(listed->files.size(), 1u);
  EXPECT_TRUE(fake_.issued_tokens().size() == 1u);  // only the one accepted above; no refresh
}

}  // namespace
}  // namespace kibo::runner
