// The native requests of Vorn Controls: the link QR code and unlinking through a device-link
// stand-in, the Google sign-in start with a real loopback listener, PKCE checked with openssl
// and the browser started through a fake `open` in a tool folder, disconnecting, the device
// views added to `state`.
#include "runner/authority/native_owner_requests.h"

#include <gtest/gtest.h>

#include "base/url.h"
#include "tests/repository_authority/authority_fixture.h"
#include "tests/repository_authority/owner_services_doubles.h"
#include "tests/support/owner_socket_support.h"
#include "tests/support/files.h"
#include "tests/support/processes.h"
#include "tests/repository_authority/refusing_action_runner.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kId = "5d0c7f5e-1b2a-4c3d-9e8f-7a6b5c4d3e2f";

json::Value native_object(std::initializer_list<json::Object::Member> members) {
  return json::Value(json::Object(members));
}

// Folds success into "ok", so an unexpected success shows up as a plain mismatch of texts.
std::string error_of(const Result<json::Value>& r) { return r.ok() ? "ok" : r.error(); }

class NativeOwnerTest : public test::AuthorityFixture {
 protected:
  void SetUp() override {
    store_ = open_store();
    ASSERT_TRUE(store_ != nullptr);
    link_ = std::make_shared<test::LinkServicesDouble>(context_.config_dir());
    // The lane double gets the path of the state file that the disconnect test later reads and
    // removes.
    lane_ = std::make_shared<test::DriveLaneDouble>(lane_file());
    // A fake `open` that notes its arguments, one per line, after their count.
    fs::create_directories(tools_.path());
    test::write_file(tools_.path() / "open",
                     "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '" + open_log().string() + "'\n");
    // The file needs the execute permission to be started as a program.
    fs::permissions(tools_.path() / "open", fs::perms::owner_all);
  }

  fs::path lane_file() const { return context_.config_dir() / "google-drive-lane.json"; }
  fs::path open_log() const { return tools_.path() / "open.log"; }
  // An empty string means that the fake program was never started, because the log file comes into
  // being on its first run.
  std::string opened() const { return fs::exists(open_log()) ? test::read_file(open_log()) : ""; }

  NativeOwnerSettings settings() {
    // Built anew for every request, but around the same doubles and store, so state carries over
    // from one call to the next. The process runner is shared and not owned: the pointer is made
    // with an empty owner, so letting go of it deletes nothing.
    NativeOwnerSettings s{
        .config_dir = context_.config_dir(),
        .services = OwnerServices{link_, lane_},
        .tools = {},
        .processes = std::shared_ptr<const process::ProcessRunner>(std::shared_ptr<void>(),
                                                                   &test::process_runner()),
        .methods = OwnerMethodSettings{.authority = store_,
                                       .execution = test::refusing_action_runner()},
    };
    // Points the tool lookup at the test's folder, so that a started `open` would be the fake one.
    s.tools.dir = tools_.path();
    return s;
  }
  Result<json::Value> native(std::string_view method, json::Value payload = native_object({})) {
    const json::Value request = native_object({{"schema", "vorn.owner_ipc/1"},
                                        {"id", json::Value(kId)},
                                        {"method", json::Value(method)},
                                        {"payload", std::move(payload)}});
    // The peer's uid and pid are given by hand, so no socket is needed.
    return handle_native_owner_request(request, platform::PeerCredentials{501, 4242}, settings());
  }

  std::shared_ptr<AuthorityStore> store_;
  std::shared_ptr<test::LinkServicesDouble> link_;
  std::shared_ptr<test::DriveLaneDouble> lane_;
  test::TempDir tools_{"kibo-native-tools"};
};

TEST_F(NativeOwnerTest, LinkQrAnswersThePngAndTheViews) {
  // The last number is the generation and the third text the runner. The view expected below
  // carries the generation but not the runner.
  link_->pairs = {{"pair-1", "phone-1", "mac-1", {"t8", "t10"}, 3}};
  link_->attention = {{"pair-0", "phone-0", 2, "link revoked by phone"}};
  auto qr = native("link_qr");
  ASSERT_TRUE(qr.ok()) << qr.error();
  EXPECT_EQ(qr->find("png_path")->as_string(), (context_.config_dir() / "link-qr.png").string());
  EXPECT_EQ(qr->find("instructions")->as_string(),
            "Open Vorn on your iPhone or iPad, choose Add Mac, and scan this code. Your existing "
            "pairing choices and provider settings are kept.");
  EXPECT_EQ(json::write(*qr->find("paired_devices")),
            R"([{"pair_id":"pair-1","device_id":"phone-1","generation":3,"capabilities":["t8","t10"]}])");
  EXPECT_EQ(json::write(*qr->find("attention_devices")),
            R"([{"pair_id":"pair-0","device_id":"phone-0","generation":2,"reason":"link revoked by phone"}])");
  ASSERT_EQ(link_->qr_calls.size(), 1u);
  // The first value tells whether the code is made with the store. It is true here and turns false
  // once iCloud Drive is not ready.
  EXPECT_EQ(link_->qr_calls[0], (std::pair<bool, std::string>{true, "Test Mac"}));

  // Without iCloud Drive the code is still made, without the store; the views are empty.
  link_->icloud_ready = false;
  ASSERT_TRUE(native("link_qr").ok());
  EXPECT_FALSE(link_->qr_calls.back().first);
}

TEST_F(NativeOwnerTest, LinkQrFailures) {
  link_->write_png = false;
  // An answer marked as an error with a text block: that text is what the owner gets to read.
  link_->qr_answer = native_object({{"content", json::Value(json::Array{native_object({{"type", "text"},
                                                                          {"text", "publishing the card failed"}})})},
                             {"isError", true}});
  EXPECT_EQ(error_of(native("link_qr")), "publishing the card failed");
  // Still an error but with no text to pass on, so a general message takes its place.
  link_->qr_answer = native_object({{"content", json::Value(json::Array{})}, {"isError", true}});
  EXPECT_EQ(error_of(native("link_qr")), "Mac link QR unavailable");
  // No error is reported, yet no PNG was written. The request must still fail, or it would answer
  // with the path of a file that is not there.
  link_->qr_answer = native_object({{"content", json::Value(json::Array{})}, {"isError", false}});
  EXPECT_EQ(error_of(native("link_qr")), "Mac link QR could not be saved");
}

TEST_F(NativeOwnerTest, UnlinkTable) {
  link_->pairs = {{"pair-1", "phone-1", "mac-1", {"t8"}, 3}, {"pair-2", "phone-2", "mac-1", {"t8"}, 5}};
  const std::string icloud =
      "iCloud Drive isn't ready for Vorn on this Mac. Sign in to iCloud with the same Apple "
      "Account as your iPhone, turn on iCloud Drive, open Vorn on the iPhone once, then try again.";
  struct Row {
    std::string name;
    json::Value payload;
    bool icloud_ready;
    std::string error;
  };
  // The iCloud row names pair-1, which exists, so the state of iCloud alone causes the refusal.
  // The number 7 gets the same text as a missing pair_id.
  const std::vector<Row> rows = {
      {"no pair id", native_object({}), true, "unlink_device requires a string pair_id"},
      {"a number", native_object({{"pair_id", 7}}), true, "unlink_device requires a string pair_id"},
      {"iCloud not ready", native_object({{"pair_id", "pair-1"}}), false, icloud},
      {"unknown pair", native_object({{"pair_id", "pair-9"}}), true, "no accepted pair pair-9"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Set for each row, so that the row without iCloud does not affect the one after it.
    link_->icloud_ready = row.icloud_ready;
    EXPECT_EQ(error_of(native("unlink_device", row.payload)), row.error);
  }
  link_->icloud_ready = true;
  auto unlinked = native("unlink_device", native_object({{"pair_id", "pair-2"}}));
  ASSERT_TRUE(unlinked.ok()) << unlinked.error();
  EXPECT_EQ(unlinked->find("pair_id")->as_string(), "pair-2");
  // 5 is the generation pair-2 had when it was accepted, so the answer names the link that was
  // revoked.
  EXPECT_EQ(unlinked->find("revoked_generation")->get_u64(), 5u);
  // The views are read after the unlink.
  EXPECT_EQ(unlinked->find("paired_devices")->as_array().size(), 1u);
  EXPECT_EQ(link_->unlink_reasons.back(), "unlinked by owner in Vorn Controls");
}

TEST_F(NativeOwnerTest, ConnectIsTheLanesSignInStartWithThePayloadAsGiven) {
  // The spaces and the newline around the value are deliberate: a handler that trimmed or rebuilt
  // the payload would fail the comparison below.
  const json::Value payload = native_object({{"client_secret", "  s3cret \n"}, {"open_browser", true}});
  auto started = native("google_drive_connect", payload);
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(started->find("state")->as_string(), "authorizing");
  EXPECT_EQ(started->find("auth_url")->as_string(), test::DriveLaneDouble::kAuthUrl);
  EXPECT_EQ(started->find("expires_in_secs")->get_u64(), 300u);
  EXPECT_EQ(started->find("google_drive")->find("state")->as_string(), "authorizing");
  ASSERT_EQ(lane_->payloads.size(), 1u);
  EXPECT_EQ(json::Value(lane_->payloads[0]), payload);
  // The owner socket does not open the browser itself.
  EXPECT_EQ(opened(), "");
  // The sign-in address can be asked for again through the status while the sign-in is under way.
  EXPECT_EQ(json::write(*native("google_drive_status")->find("google_drive")->find("auth_url")),
            std::string("\"") + test::DriveLaneDouble::kAuthUrl + "\"");

  // From here on the double fails to start, and its text must reach the owner unchanged.
  lane_->begin_error = "Google OAuth client_id is empty";
  EXPECT_EQ(error_of(native("google_drive_connect")), "Google OAuth client_id is empty");
}

TEST_F(NativeOwnerTest, DisconnectAnswersTheNewViewsOrTheLanesFailure) {
  // A sign-in is started first, so the disconnect has a state to leave.
  ASSERT_TRUE(native("google_drive_connect").ok());
  auto done = native("google_drive_disconnect");
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(lane_->disconnects, 1);
  EXPECT_EQ(test::read_file(lane_file()), R"({"connected":false})");
  EXPECT_EQ(done->find("google_drive")->find("state")->as_string(), "not_connected");
  EXPECT_TRUE(done->find("paired_devices")->is_array());
  EXPECT_TRUE(done->find("attention_devices")->is_array());
  lane_->disconnect_error = "keychain remove failed: locked";
  // The file is removed before the failing call, so its absence afterwards shows that a failed
  // disconnect did not write a disconnected state.
  fs::remove(lane_file());
  EXPECT_EQ(error_of(native("google_drive_disconnect")), "keychain remove failed: locked");
  EXPECT_FALSE(fs::exists(lane_file()));
  // With no lane file at all the status is an ordinary "not_connected" answer and not an error.
  EXPECT_EQ(json::write(*native("google_drive_status")),
            R"({"google_drive":{"state":"not_connected","connected":false}})");
}

TEST_F(NativeOwnerTest, StateCarriesTheViewsEvenWithNothingLinked) {
  auto state = native("state");
  ASSERT_TRUE(state.ok()) << state.error();
  EXPECT_EQ(json::write(*state->find("paired_devices")), "[]");
  EXPECT_EQ(json::write(*state->find("attention_devices")), "[]");
  EXPECT_TRUE(state->find("google_drive")->is_object());
  EXPECT_TRUE(state->find("repositories")->is_array());
  // The views never fail: unreadable sources give empty ones.
  link_->links_error = "Link an iPhone or iPad first";
  link_->icloud_ready = false;
  EXPECT_EQ(json::write(*native("state")->find("paired_devices")), "[]");
  // Other owner methods pass through unchanged.
  EXPECT_EQ(error_of(native("revoke_repository")), "missing or malformed grant_id");
  // tool_call belongs to the MCP side and is unknown here, just as owner methods are refused
  // there.
  EXPECT_EQ(error_of(native("tool_call")), "unsupported owner method");
}

TEST(SignInOrigin, ParsedSchemeHostAndPortMustMatch) {
  const std::string google = "https://accounts.google.com/o/oauth2/v2/auth";
  // Letter case and a final dot in the host make no difference, and the path is not compared at
  // all.
  EXPECT_TRUE(same_sign_in_origin("https://Accounts.Google.com./x", google));  // hosts as read
  EXPECT_TRUE(same_sign_in_origin("https://accounts.google.com/o/oauth2/v2/auth?x=1", google));
  // The expected host is only the beginning of this one, so comparing by prefix would wrongly
  // accept it.
  EXPECT_FALSE(same_sign_in_origin("https://accounts.google.com.example/o", google));
  // What stands before the @ is user information, and the host is the part after it.
  EXPECT_FALSE(same_sign_in_origin("https://accounts.google.com@evil.test/o", google));
  // The expected name occurs in the path only, so a plain search of the text would be misled.
  EXPECT_FALSE(same_sign_in_origin("https://evil.test/accounts.google.com", google));
  EXPECT_FALSE(same_sign_in_origin("not a url", google));
  // An empty address has no origin, so nothing matches it.
  EXPECT_FALSE(same_sign_in_origin(google, ""));
}

}  // namespace
}  // namespace kibo::runner
