// The lane's OAuth settings, its two Keychain secrets and the authorization state.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "keychain/keychain.h"
#include "platform/secret_store.h"
#include "runner/couriers/google_drive.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/test_context.h"

namespace kibo::runner {
namespace {

using platform::OSStatus;
using platform::SecretStatus;

// A Keychain that answers every call with one status.
class RefusingStore final : public platform::SecretStore {
 public:
  // The status is fixed at construction and no call changes it, so one instance stands for one
  // Keychain condition. Lookups carry empty data beside the status.
  explicit RefusingStore(OSStatus status) : status_(status) {}
  platform::SecretLookup copy_matching(std::string_view, std::string_view) override { return {status_, {}}; }
  SecretStatus add(std::string_view, std::string_view, std::span<const uint8_t>) override { return status_; }
  SecretStatus update(std::string_view, std::string_view, std::span<const uint8_t>) override { return status_; }
  SecretStatus remove(std::string_view, std::string_view) override { return status_; }

 private:
  OSStatus status_;
};

// Reads the item beneath KeychainDriveSecretStore, so a test sees the stored bytes themselves and
// not what the store's own read makes of them. A failed lookup and an absent item both come back
// as nullopt.
std::optional<std::string> stored(const platform::Context& context, std::string_view account) {
  auto value = keychain::keychain_get(context, kDriveKeychainService, account);
  if (!value || !value->has_value()) return std::nullopt;
  return std::string((*value)->begin(), (*value)->end());
}

// Each step builds on what the one before left in the Keychain: absent, written, overwritten,
// refused, deleted. Reordering them changes what the later reads should find.
TEST(DriveSecretStore, OperationsOnTheKeychain) {
  test::TestContext tc("drive-secrets");
  KeychainDriveSecretStore secrets(tc.context());

  // An absent item is a successful read that holds nullopt, not an error, hence the dereference
  // before the comparison.
  EXPECT_EQ(*secrets.read_refresh_token(), std::nullopt);
  EXPECT_EQ(*secrets.read_client_secret(), std::nullopt);
  // Deleting what is not there succeeds (the Keychain's -25300).
  EXPECT_TRUE(secrets.delete_refresh_token().ok());

  ASSERT_TRUE(secrets.write_refresh_token("  1//refresh-one \n").ok());
  EXPECT_EQ(stored(tc.context(), kRefreshTokenAccount), "1//refresh-one");  // stored trimmed
  EXPECT_EQ(*secrets.read_refresh_token(), "1//refresh-one");
  ASSERT_TRUE(secrets.write_refresh_token("1//refresh-two").ok());
  EXPECT_EQ(*secrets.read_refresh_token(), "1//refresh-two");

  // A blank refresh token is refused before it can replace anything: the read below still gives
  // the second token. The client secret takes the other course and reports success for blank
  // input.
  auto blank = secrets.write_refresh_token("   ");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error(), "refusing to store an empty refresh token");
  EXPECT_EQ(*secrets.read_refresh_token(), "1//refresh-two");

  ASSERT_TRUE(secrets.write_client_secret(" GOCSPX-s ").ok());
  EXPECT_EQ(stored(tc.context(), kClientSecretAccount), "GOCSPX-s");
  EXPECT_EQ(*secrets.read_client_secret(), "GOCSPX-s");
  ASSERT_TRUE(secrets.write_client_secret("   ").ok());  // stores nothing, succeeds
  // The earlier secret survives the blank write, so writing spaces is no way to clear the item.
  EXPECT_EQ(*secrets.read_client_secret(), "GOCSPX-s");

  ASSERT_TRUE(secrets.delete_refresh_token().ok());
  EXPECT_EQ(*secrets.read_refresh_token(), std::nullopt);
  EXPECT_EQ(*secrets.read_client_secret(), "GOCSPX-s");  // the other item stays
}

TEST(DriveSecretStore, StoredBytesBlankOrNotUtf8) {
  test::TestContext tc("drive-secrets-bytes");
  KeychainDriveSecretStore secrets(tc.context());
  // The byte 0xFF can't occur anywhere in UTF-8, so this value is invalid whatever stands around
  // it.
  const std::vector<uint8_t> invalid = {'a', 0xFF, 'b'};
  // These bytes go in through keychain_set directly, because the point is how the store reads an
  // item it did not write itself.
  ASSERT_TRUE(keychain::keychain_set(tc.context(), kDriveKeychainService, kRefreshTokenAccount, invalid).ok());
  ASSERT_TRUE(keychain::keychain_set(tc.context(), kDriveKeychainService, kClientSecretAccount, invalid).ok());
  auto token = secrets.read_refresh_token();
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error(), "keychain refresh token is not valid UTF-8");
  auto secret = secrets.read_client_secret();
  ASSERT_FALSE(secret.ok());
  EXPECT_EQ(secret.error(), "keychain client secret is not valid UTF-8");

  // Whitespace alone reads back as no token, neither an error nor an empty string.
  // write_refresh_token would refuse this value, so it too has to be planted directly.
  const std::string spaces = " \t ";
  ASSERT_TRUE(keychain::keychain_set(tc.context(), kDriveKeychainService, kRefreshTokenAccount,
                                     std::span(reinterpret_cast<const uint8_t*>(spaces.data()), spaces.size()))
                  .ok());
  EXPECT_EQ(*secrets.read_refresh_token(), std::nullopt);
}

TEST(DriveSecretStore, KeychainFailureTexts) {
  // One Keychain status and the text expected from each kind of operation. The number appears
  // unchanged inside the parentheses, and only the verb differs between load, store and remove.
  struct Row {
    OSStatus status;
    std::string load, store, remove;
  };
  const std::vector<Row> rows = {
      {-25308, "keychain load failed: OSStatus(-25308)", "keychain store failed: OSStatus(-25308)",
       "keychain remove failed: OSStatus(-25308)"},
      {-25293, "keychain load failed: OSStatus(-25293)", "keychain store failed: OSStatus(-25293)",
       "keychain remove failed: OSStatus(-25293)"},
  };
  for (const Row& row : rows) {
    test::TestContext tc("drive-secrets-refused");
    platform::Context context = tc.context();
    // The store is swapped in the copied context before KeychainDriveSecretStore is built from it,
    // so the calls below meet the refusing Keychain.
    context.secret_store = std::make_shared<RefusingStore>(row.status);
    KeychainDriveSecretStore secrets(context);
    EXPECT_EQ(secrets.read_refresh_token().error(), row.load);
    EXPECT_EQ(secrets.read_client_secret().error(), row.load);
    // The values written here are not blank, so that the calls get as far as the Keychain. Blank
    // ones would be settled earlier: an error with another text for the token, plain success for
    // the client secret.
    EXPECT_EQ(secrets.write_refresh_token("1//x").error(), row.store);
    EXPECT_EQ(secrets.write_client_secret("x").error(), row.store);
    EXPECT_EQ(secrets.delete_refresh_token().error(), row.remove);
  }
  // Item-not-found on delete is success even from a store that only ever says so.
  test::TestContext tc("drive-secrets-missing");
  platform::Context context = tc.context();
  context.secret_store = std::make_shared<RefusingStore>(platform::secret_status::kItemNotFound);
  EXPECT_TRUE(KeychainDriveSecretStore(context).delete_refresh_token().ok());
}

// ---------------------------------------------------------------- settings

struct EndpointRow {
  std::string name;
  // Nullopt is a variable that is not set, which is kept apart from one set to an empty or blank
  // text, though all three lead to Google's default.
  std::optional<std::string> value;
  bool loopback_allowed;
  // Google's own token URL here means the row's value was not taken, and the other two endpoints
  // are then expected at their defaults as well.
  std::string expected_token_url;
  // Unset, empty and blank values fall back silently; a value that is there but refused must be
  // reported.
  bool warned;
};

TEST(GoogleOAuthConfig, EndpointVariablesTakeOnlySafeUrls) {
  const std::string google = std::string(kGoogleTokenUrl);
  const std::vector<EndpointRow> rows = {
      {"unset", std::nullopt, false, google, false},
      {"empty", "", false, google, false},
      {"blank", " \t ", false, google, false},
      {"https", " https://oauth.example.com/token ", false, "https://oauth.example.com/token", false},
      {"plain http elsewhere", "http://oauth.example.com/token", false, google, true},
      {"plain http elsewhere with the override", "http://oauth.example.com/token", true, google, true},
      {"loopback http", "http://127.0.0.1:8080/token", false, google, true},
      {"loopback http with the override", "http://127.0.0.1:8080/token", true,
       "http://127.0.0.1:8080/token", false},
      {"not a URL", "oauth2.googleapis.com/token", false, google, true},
      {"another scheme", "ftp://oauth.example.com/token", true, google, true},
  };
  for (const EndpointRow& row : rows) {
    SCOPED_TRACE(row.name);
    test::TestContext tc("drive-config");
    platform::Context context = tc.context();
    // All three endpoint settings get the same value, so one row checks that they follow the same
    // rule.
    context.google_oauth.token_url = row.value;
    context.google_oauth.auth_url = row.value;
    context.google_oauth.drive_api_base = row.value;
    context.google_oauth.allow_loopback_http = row.loopback_allowed;
    KeychainDriveSecretStore secrets(context);
    // The capture has to exist before google_oauth_config runs, since the warnings are written to
    // stderr during that call.
    test::StderrCapture capture;
    const GoogleOAuthConfig config = google_oauth_config(context, secrets);
    const std::string log = capture.text();
    EXPECT_EQ(config.token_url, row.expected_token_url);
    if (row.expected_token_url == google) {
      EXPECT_EQ(config.auth_url, kGoogleAuthUrl);
      EXPECT_EQ(config.api_base, kGoogleApiBase);
    } else {
      EXPECT_EQ(config.auth_url, row.expected_token_url);
      EXPECT_EQ(config.api_base, row.expected_token_url);
    }
    EXPECT_EQ(log.find("VORN_GOOGLE_OAUTH_TOKEN_URL") != std::string::npos, row.warned) << log;
    EXPECT_EQ(log.find("VORN_GOOGLE_DRIVE_API_BASE") != std::string::npos, row.warned) << log;
    // Searching for an empty text succeeds at position 0 of any string, so the check below makes
    // sense only for a value with something in it.
    if (row.value && !row.value->empty() && row.warned) {
      // The refused value is never repeated.
      EXPECT_EQ(log.find(*row.value), std::string::npos) << log;
    }
  }
}

TEST(GoogleOAuthConfig, ClientIdScopeAndWindow) {
  test::TestContext tc("drive-config-id");
  platform::Context context = tc.context();
  KeychainDriveSecretStore secrets(context);
  GoogleOAuthConfig config = google_oauth_config(context, secrets);
  EXPECT_EQ(config.client_id, built_in_google_client_id());
  EXPECT_EQ(config.scope, "https://www.googleapis.com/auth/drive.appdata");
  EXPECT_EQ(config.callback_window, std::chrono::seconds(300));
  EXPECT_EQ(config.client_secret, std::nullopt);

  // The setting is changed in place and the config built again from the same context, so each call
  // must follow the current value. Spaces around the id are dropped, and an id of spaces alone
  // counts as not set.
  context.google_oauth.client_id = "  42-abc.apps.googleusercontent.com ";
  EXPECT_EQ(google_oauth_config(context, secrets).client_id, "42-abc.apps.googleusercontent.com");
  context.google_oauth.client_id = "   ";
  EXPECT_EQ(google_oauth_config(context, secrets).client_id, built_in_google_client_id());
}

TEST(GoogleOAuthConfig, ClientSecretVariableBeatsKeychain) {
  test::TestContext tc("drive-config-secret");
  platform::Context context = tc.context();
  KeychainDriveSecretStore secrets(context);
  ASSERT_TRUE(secrets.write_client_secret("GOCSPX-from-keychain").ok());
  EXPECT_EQ(google_oauth_config(context, secrets).client_secret, "GOCSPX-from-keychain");
  context.google_oauth.client_secret = " GOCSPX-from-variable ";
  EXPECT_EQ(google_oauth_config(context, secrets).client_secret, "GOCSPX-from-variable");
  // A blank variable counts as absent, so it does not hide the secret in the Keychain.
  context.google_oauth.client_secret = "  ";
  EXPECT_EQ(google_oauth_config(context, secrets).client_secret, "GOCSPX-from-keychain");
}

TEST(GoogleOAuthConfig, KeychainFailureLeavesNoSecret) {
  test::TestContext tc("drive-config-refused");
  platform::Context context = tc.context();
  context.secret_store = std::make_shared<RefusingStore>(-25308);
  KeychainDriveSecretStore secrets(context);
  // google_oauth_config hands back a config rather than an error, so a Keychain that refuses the
  // read looks the same here as one without the item.
  EXPECT_EQ(google_oauth_config(context, secrets).client_secret, std::nullopt);
}

TEST(GoogleOAuthConfig, VariablesReadAtStartUp) {
  test::TestContext tc("drive-config-env");
  tc.set_env("VORN_GOOGLE_OAUTH_CLIENT_ID", "id-1");
  tc.set_env("VORN_GOOGLE_OAUTH_CLIENT_SECRET", "GOCSPX-env");
  tc.set_env("VORN_GOOGLE_OAUTH_AUTH_URL", "https://a.example/auth");
  tc.set_env("VORN_GOOGLE_OAUTH_TOKEN_URL", std::string("https://t.example/\xFF"));  // not UTF-8
  const auto v = platform::read_google_oauth_variables(tc.context().environment);
  EXPECT_EQ(v.client_id, "id-1");
  EXPECT_EQ(v.client_secret, "GOCSPX-env");
  EXPECT_EQ(v.auth_url, "https://a.example/auth");
  // Text that is not UTF-8 is dropped as if the variable were not set; no repaired or shortened
  // URL comes through.
  EXPECT_EQ(v.token_url, std::nullopt);
  EXPECT_EQ(v.drive_api_base, std::nullopt);
  EXPECT_FALSE(v.allow_loopback_http);
}

// ---------------------------------------------------------------- authorization state

TEST(DriveAuthState, RecordsClassesAndRunsTheCallbackOnceOnTheChange) {
  DriveAuthState state;
  int runs = 0;
  std::optional<std::string> seen_in_callback;
  // The callback reads the state back: it runs with neither mutex held.
  state.set_on_reconnect_required([&] {
    ++runs;
    seen_in_callback = state.last_error_class();
  });

  EXPECT_EQ(state.last_error_class(), std::nullopt);
  state.record_drive_error(DriveErrorClass::RateLimited);
  EXPECT_EQ(state.last_error_class(), "rate_limited");
  state.record_drive_error(DriveErrorClass::NotFound);
  EXPECT_EQ(state.last_error_class(), "not_found");

  state.mark_reconnect_required();
  EXPECT_TRUE(state.reconnect_required());
  EXPECT_EQ(runs, 1);
  // The class is already changed when the callback runs, so a callback that reads the state sees
  // the new value and not the "not_found" recorded before it.
  EXPECT_EQ(seen_in_callback, "reconnect_required");
  // The flag is already true, so this is no change and the callback stays at one run.
  state.mark_reconnect_required();
  EXPECT_EQ(runs, 1);
  // While a reconnect is required, a later error does not displace it as the last class; otherwise
  // the need to sign in again would be lost behind a passing outage.
  state.record_drive_error(DriveErrorClass::Unavailable);
  EXPECT_EQ(state.last_error_class(), "reconnect_required");

  // A success clears both the flag and the class, which also arms the callback for the next
  // change.
  state.record_drive_success();
  EXPECT_FALSE(state.reconnect_required());
  EXPECT_EQ(state.last_error_class(), std::nullopt);
  state.mark_reconnect_required();  // false → true again
  EXPECT_EQ(runs, 2);
}

TEST(DriveAuthState, ManyThreadsMarkingRunTheCallbackOnce) {
  DriveAuthState state;
  // The callback may run on whichever thread makes the change, so the counter is atomic.
  std::atomic<int> runs{0};
  state.set_on_reconnect_required([&] { runs.fetch_add(1); });
  // The threads spin on this flag until all eight exist, which makes their calls overlap as far as
  // possible.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      state.mark_reconnect_required();
      state.record_drive_error(DriveErrorClass::Unauthorized);
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  // Each thread marks before it records, so the flag is already set whenever an Unauthorized
  // arrives, and no interleaving can leave "unauthorized" as the last class.
  EXPECT_EQ(state.last_error_class(), "reconnect_required");
}

TEST(DriveErrorClass, TextsInOrder) {
  const std::vector<std::string> texts = {"unauthorized", "rate_limited", "unavailable",
                                          "not_found",    "invalid_data", "http_error"};
  // The index is cast to the enumerator, so the list must follow the declared order from 0: index
  // 0 is "unauthorized" and index 3 "not_found". Inserting or moving an enumerator shifts the
  // texts after it.
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(drive_error_class_text(static_cast<DriveErrorClass>(i)), texts[i]);
  }
}

}  // namespace
}  // namespace kibo::runner
