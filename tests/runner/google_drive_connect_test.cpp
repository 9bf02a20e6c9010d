// The Google Drive lane as the runner wires it: the owner socket's three Drive methods over the
// real lane, a sign-in finished by curl as the browser against the loopback Google fake, this
// Mac's card in the fake Drive, a waiting Link acknowledged, and the follow-up's lock rule.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "platform/http_client.h"
#include "runner/authority/authority_services.h"
#include "runner/authority/native_owner_requests.h"
#include "runner/authority/owner_link_services.h"
#include "runner/couriers/google_drive_lane.h"
#include "runner/health/status_report.h"
#include "runner/program_services.h"
#include "runner/watch/google_drive_connect.h"
#include "link/drive_app_data_store.h"
#include "link/records.h"
#include "tests/support/phone_support.h"
#include "tests/support/google_drive_fake.h"
#include "tests/support/processes.h"
#include "tests/support/test_context.h"
#include "tests/runner/model_access_support.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;
using test::GoogleDriveFake;

// Sent as the id of each request envelope that native_over builds. The tests look only at the
// results, so one fixed value serves them all.
constexpr const char* kId = "6f1c2a9e-3b4d-4c5e-8f70-1a2b3c4d5e6f";

// A store of its own beside the test's folders: these requests never reach the repository
// methods, but the settings they pass through hold one.
std::shared_ptr<AuthorityStore> open_unused_authority(const test::TestContext& tc) {
  // The path sits under the test's own root, so two tests with separate contexts do not share a
  // database.
  const fs::path folder = tc.root() / "authority";
  fs::create_directories(folder);
  // Replacing the permissions, rather than adding to them, leaves the folder at exactly 0700
  // whatever the umask gave it. This comes before the store opens its file there.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  auto store = authority_store_open(
      folder / "repository-authority.sqlite3",
      runner_authority_services(tc.context(),
                                []() -> Result<std::vector<core::AcceptedPair>> {
                                  // An empty list of accepted pairs is a successful answer, not an
                                  // error, so the store sees an authority with nothing paired.
                                  return std::vector<core::AcceptedPair>{};
                                }),
      {});
  // A helper that returns a value cannot use ASSERT, so a failure is recorded here and the caller
  // gets null. The inner condition keeps error() from being asked of a result that is ok.
  EXPECT_TRUE(store.ok()) << (store.ok() ? "" : store.error());
  return store.ok() ? *store : nullptr;
}

// Holds one Drive lane over the fake and the connect services built on it. Tests drive them either
// through the owner's request handler (native, native_over) or by calling the follow-up directly,
// then look at the fake's files, the lane's secrets and refreshed_ for the effects.
class GoogleDriveConnectTest : public ::testing::Test {
 protected:
  // The order matters: the context gets its HTTP sender and the fake's endpoints first, because
  // the lane and the connect services are both built from it afterwards.
  void SetUp() override {
    context_ = tc_.context();
    context_.http = std::make_shared<platform::CurlHttpSender>(context_.environment);
    // The fake is reached over plain HTTP on loopback, which the OAuth settings have to permit
    // explicitly.
    context_.google_oauth.allow_loopback_http = true;
    context_.google_oauth.client_id = "123-fake.apps.googleusercontent.com";
    context_.google_oauth.auth_url = fake_.auth_url();
    context_.google_oauth.token_url = fake_.token_url();
    context_.google_oauth.drive_api_base = fake_.base();
    fake_.set_account_email("owner@example.com");
    lane_ = std::make_shared<drive::DriveLane>(
        context_, tc_.config_dir(), std::make_shared<KeychainDriveSecretStore>(context_));
    // The program's own wiring supplies the context, folder, identities and keys. Only the last
    // step is replaced below: instead of a real refresh, the callback notes the session id, so a
    // test can count how often the follow-up got that far.
    const DriveConnectServices program =
        drive_connect_services(context_, tc_.config_dir(), drive_lane_access(lane_));
    services_.emplace(program.context, program.config_dir, program.identities, program.keys,
                      [this](const DriveLinkStore& store) { refreshed_.push_back(store.session_id); });
  }

  // The owner services are built anew on each call, so whatever must last from a connect to a
  // later status or disconnect lives in lane_ and *services_. The Link services are given an
  // unconnected lane; only the Drive methods see the real one.
  Result<json::Value> native(std::string_view method, json::Object payload = {}) {
    return native_over(OwnerServices{program_owner_link_services(context_, drive_lane_not_connected()),
                                     google_drive_owner_lane(lane_, *services_)},
                       method, std::move(payload));
  }

  // Wraps the method and payload in an owner request and hands it to the handler directly, with no
  // socket between. Taking the services as a parameter lets a test use the program's own wiring
  // instead of the fixture's.
  Result<json::Value> native_over(const OwnerServices& services, std::string_view method,
                                  json::Object payload = {}) {
    const NativeOwnerSettings settings{
        .config_dir = tc_.config_dir(),
        .services = services,
        .tools = {},
        .processes = {},
        .methods = OwnerMethodSettings{.authority = authority_,
                                       .execution = executing_action_runner({})},
    };
    const json::Value request(json::Object{{"schema", "vorn.owner_ipc/1"},
                                           {"id", kId},
                                           {"method", json::Value(method)},
                                           {"payload", json::Value(std::move(payload))}});
    return handle_native_owner_request(request, platform::PeerCredentials{501, 4242}, settings);
  }

  // The names of the device cards in the fake's app-data folder.
  std::vector<std::string> device_files() {
    // The fake is asked by file id, from file1 to file64. Ids with no file are skipped, but a card
    // numbered above 64 would not be counted, so a test that adds many files must raise the bound
    // here and in in_drive.
    std::vector<std::string> names;
    for (int i = 1; i <= 64; ++i) {
      if (auto f = fake_.file("file" + std::to_string(i)); f && f->name.starts_with("devices.")) {
        names.push_back(f->name);
      }
    }
    return names;
  }

  // A phone's card and Link waiting in the fake Drive for this Mac (whose identity exists);
  // the pair id.
  std::string waiting_link() {
    using link::testing::run_phone;
    using link::testing::text_of;
    using link::testing::text_list;
    using link::testing::with;
    // The identity has to exist first: the pair id is derived from its device id, and the root is
    // sealed to its public key. A sign-in that made another identity later would not match this
    // Link.
    auto mac = load_or_create_mac_identity(*services_->identities, tc_.config_dir());
    EXPECT_TRUE(mac.ok());
    if (!mac.ok()) return {};
    // The same seed goes into the card and, further down, into the Link, so that both come from
    // one phone.
    const std::string phone_seed = link::testing::seed_hex(1);
    auto card = run_phone({json::Value(link::testing::phone_card_op(phone_seed, link::testing::seed_hex(2)))});
    // Each failed step returns an empty string, which the caller must check before relying on the
    // pair id.
    if (card.size() != 1) return {};
    const std::string phone_id = text_of(card[0], "device_id");
    const std::string pair = link::derive_pair_id(phone_id, mac->device_id());
    // The root is sealed in a run of its own because the Link needs its output: the ephemeral key,
    // nonce and ciphertext are copied from this reply into the Link operation below.
    json::Object seal;
    seal.push_back("op", "seal_root");
    seal.push_back("root_hex", std::string(64, 'a'));
    seal.push_back("recipient_kem_pub", link::b64url_encode(mac->kem_pub));
    seal.push_back("pair_id", pair);
    seal.push_back("phone_id", phone_id);
    seal.push_back("mac_id", mac->device_id());
    // Generation 1 appears three times and must agree: here, in the last argument of link_op, and
    // in the property stored with the Link's file.
    seal.push_back("generation", "1");
    seal.push_back("grant_providers", text_list({"openai"}));
    seal.push_back("grant_capabilities", text_list({"mission_run"}));
    auto sealed = run_phone({json::Value(seal)});
    if (sealed.size() != 1) return {};
    json::Object op = link::testing::link_op(phone_seed, phone_id, mac->device_id(), 1);
    // The grants repeat those given to the sealing step. Change both places together.
    op = with(op, "grant_providers", text_list({"openai"}));
    op = with(op, "grant_capabilities", text_list({"mission_run"}));
    op = with(op, "sealed_epk_hex", text_of(sealed[0], "epk_hex"));
    op = with(op, "sealed_nonce_hex", text_of(sealed[0], "nonce_hex"));
    op = with(op, "sealed_ct_hex", text_of(sealed[0], "ct_hex"));
    op = with(op, "courier", json::Value("google_drive"));
    auto linked = run_phone({json::Value(op)});
    if (linked.size() != 1) return {};
    // The card is filed under the phone's id and the Link under the pair id, the same names that
    // in_drive and device_files look for.
    fake_.add_file(link::drive_file_name(link::RecordKind::Devices, phone_id), text_of(card[0], "json"));
    fake_.add_file(link::drive_file_name(link::RecordKind::Links, pair), text_of(linked[0], "json"),
                   {{"generation", "1"}});
    return pair;
  }
  // Compares the whole name, so a record of the same kind for another id does not count.
  bool in_drive(link::RecordKind kind, const std::string& id) {
    const std::string name = link::drive_file_name(kind, id);
    for (int i = 1; i <= 64; ++i) {
      if (auto f = fake_.file("file" + std::to_string(i)); f && f->name == name) return true;
    }
    return false;
  }

  // Declared first because the initializer of authority_ below uses it, and members are
  // initialized in the order of declaration.
  test::TestContext tc_{"drive-connect"};
  std::shared_ptr<AuthorityStore> authority_ = open_unused_authority(tc_);
  platform::Context context_;
  GoogleDriveFake fake_;
  std::shared_ptr<drive::DriveLane> lane_;
  std::optional<DriveConnectServices> services_;  // built once the lane is
  // One session id for each run of the refresh callback, in order, so a repeat shows up as a
  // second entry.
  std::vector<std::string> refreshed_;
};

TEST_F(GoogleDriveConnectTest, ConnectWithCurlAsTheBrowserLinksThisMacThroughDrive) {
  // Placed before the sign-in starts, so the Link is already waiting when the follow-up first
  // looks at Drive.
  const std::string pair = waiting_link();
  ASSERT_FALSE(pair.empty());
  auto started = native("google_drive_connect");
  ASSERT_TRUE(started.ok()) << started.error();
  const std::string auth_url = started->find("auth_url")->as_string();
  const auto query = GoogleDriveFake::parameters(auth_url.substr(auth_url.find('?') + 1));
  const std::string redirect = query.at("redirect_uri");
  EXPECT_EQ(native("google_drive_status")->find("google_drive")->find("state")->as_string(),
            "authorizing");

  // Before Google's redirect, the browser's own requests.
  EXPECT_EQ(test::command_output("curl -s -o /dev/null -w '%{http_code}' '" +
                                 redirect.substr(0, redirect.rfind('/')) + "/favicon.ico'"),
            "404");
  // The right path with the wrong method is turned away too. Neither stray request may use up the
  // attempt, which the sign-in below shows by still succeeding.
  EXPECT_EQ(test::command_output("curl -s -o /dev/null -w '%{http_code}' -X POST '" + redirect + "'"),
            "405");
  // One redirect is allowed, the hop from the fake's sign-in page back to the runner's listener; a
  // second would make curl give up. The quotes keep the shell from splitting the URL at its
  // ampersands.
  const std::string page = test::command_output("curl -s -L --max-redirs 1 '" + auth_url + "'");
  EXPECT_NE(page.find("<h1>Google account connected</h1>"), std::string::npos) << page;

  // Kept in a named value because view refers into it.
  const json::Value status = *native("google_drive_status");
  const json::Value& view = *status.find("google_drive");
  EXPECT_EQ(view.find("state")->as_string(), "connected") << json::write(status);
  EXPECT_EQ(view.find("email")->as_string(), "owner@example.com");
  // The sign-in URL is gone from the status once the attempt is over.
  EXPECT_EQ(view.find("auth_url"), nullptr);
  auto token = lane_->secrets()->read_refresh_token();
  ASSERT_TRUE(token.ok() && token->has_value());
  EXPECT_EQ(**token, fake_.granted_refresh_tokens().at(0));
  // This Mac's identity was made and its card published to the new store.
  EXPECT_EQ(device_files().size(), 2u);  // the phone's and this Mac's
  // The waiting Link was accepted and acknowledged at once.
  EXPECT_TRUE(in_drive(link::RecordKind::Acks, pair));
  // The session id that the callback received must be the one saved on disk, so both speak of the
  // same sign-in.
  const auto file = drive::load_drive_lane_state(tc_.config_dir());
  ASSERT_EQ(refreshed_.size(), 1u);
  EXPECT_EQ(refreshed_[0], file.session_id.value_or(""));

  auto done = native("google_drive_disconnect");
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(done->find("google_drive")->find("state")->as_string(), "disconnected");
  // The state alone would not show that the secret went with it, so the store is read again.
  EXPECT_FALSE(lane_->secrets()->read_refresh_token()->has_value());
}

TEST_F(GoogleDriveConnectTest, FollowUpLeavesABusyLinkStoreToTheNextPass) {
  // Builds a client with a ready access token, valid for ten minutes, so the follow-up can be
  // tested without a sign-in.
  auto client = new_drive_client(context_, google_oauth_config(context_, *lane_->secrets()),
                                 lane_->secrets(), InitialDriveToken{"ya29.seeded", std::chrono::seconds(600)},
                                 std::make_shared<DriveAuthState>());
  fake_.accept_access_token("ya29.seeded");
  auto store = link::drive_app_data_store(client, lane_->store_retry);
  // The test holds the link store's lock itself, standing in for another pass at work. The handle
  // stays in scope so that the lock lasts until it is reset below.
  auto held = files::try_lock_file(tc_.config_dir() / "link-store.lock");
  ASSERT_TRUE(held.ok() && held->acquired());
  drive_connect_follow_up(*services_, "session-1", store);
  // No phone card was added in this test, so the single card is this Mac's own.
  EXPECT_EQ(device_files().size(), 1u);  // the card goes out anyway
  EXPECT_TRUE(refreshed_.empty());
  // With the lock free, the same call now reaches the refresh. Comparing the whole list shows that
  // it ran exactly once, and not during the blocked call.
  held->lock.reset();
  drive_connect_follow_up(*services_, "session-1", store);
  EXPECT_EQ(refreshed_, std::vector<std::string>{"session-1"});
}

// The owner socket under `watch` and the watch loop work on the program's one lane: a sign-in
// started through the owner's Drive methods is seen by the device link, the status report and
// the loop's mission lane, and a pass the loop records is seen by the owner.
TEST_F(GoogleDriveConnectTest, OwnerSocketAndWatchLoopWorkOnTheProgramsOneLane) {
  const ProgramDriveLane drive(lane_);
  auto owner = program_owner_services(context_, tc_.config_dir(), drive);
  ASSERT_TRUE(owner.ok()) << owner.error();
  // The owner services, the loop and the status sources are all made before the sign-in begins, so
  // what they report later has to be read from the lane at that time and cannot be a copy taken
  // when they were built.
  const std::shared_ptr<WatchDriveLane> loop = watch_drive_lane(drive);
  const StatusSources status =
      program_status_sources(context_, testing::saved_key_model_access(context_), drive.access());

  auto started = native_over(*owner, "google_drive_connect");
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(drive.access().status().state, "authorizing");
  EXPECT_EQ(status.drive_lane_status().find("state")->as_string(), "authorizing");
  // A sign-in still waiting for the browser gives the loop nothing to work with.
  EXPECT_FALSE(loop->open_drive_connection().has_value());

  const std::string auth_url = started->find("auth_url")->as_string();
  const std::string page = test::command_output("curl -s -L --max-redirs 1 '" + auth_url + "'");
  ASSERT_NE(page.find("<h1>Google account connected</h1>"), std::string::npos) << page;

  EXPECT_TRUE(loop->connected());
  const std::optional<DriveConnection> connection = loop->open_drive_connection();
  ASSERT_TRUE(connection.has_value());
  EXPECT_EQ(connection->session_id, drive::load_drive_lane_state(tc_.config_dir()).session_id);
  // The loop and the device link share the session's one store.
  const std::optional<DriveLinkStore> linked = drive.access().open_store();
  ASSERT_TRUE(linked.has_value());
  // Compares the pointers, not the contents: two separate stores for one session would fail here.
  EXPECT_EQ(linked->store.get(), connection->store.get());

  // The failure is recorded against the session just opened. From there it must show in both the
  // owner's status and the status report, with the state going from connected to degraded.
  loop->record_poll_failure(*connection->session_id, kMissionLaneErrorClass);
  const json::Value seen = *native_over(*owner, "google_drive_status");
  EXPECT_EQ(seen.find("google_drive")->find("state")->as_string(), "degraded") << json::write(seen);
  EXPECT_EQ(seen.find("google_drive")->find("last_error_class")->as_string(), kMissionLaneErrorClass);
  EXPECT_EQ(status.drive_lane_status().find("last_error_class")->as_string(), kMissionLaneErrorClass);
}

// Two records over two configuration folders in one process keep two lanes side by side: what
// one lane holds in memory (a sign-in waiting for Google) stays with it whichever record was
// built or asked last.
TEST(ProgramDriveLaneTest, TwoRecordsOverTwoFoldersKeepTwoLanes) {
  test::TestContext first_folder{"lane-first"};
  test::TestContext second_folder{"lane-second"};
  const platform::Context first_context = first_folder.context();
  const platform::Context second_context = second_folder.context();
  const ProgramServices first = program_services(first_context, {}, {});
  const ProgramServices second = program_services(second_context, {}, {});
  // Both lanes are checked before either result is dereferenced below.
  ASSERT_TRUE(first.drive_lane.lane().ok() && second.drive_lane.lane().ok());
  const std::shared_ptr<drive::DriveLane>& lane = *first.drive_lane.lane();
  EXPECT_EQ(lane->config_dir(), first_folder.config_dir());
  EXPECT_EQ((*second.drive_lane.lane())->config_dir(), second_folder.config_dir());
  {
    // The lane's runtime state is changed under its mutex, and the inner block releases it before
    // the status reads that follow.
    std::lock_guard lock(lane->runtime_mu);
    // A pending attempt is written straight into the first lane, which puts it in the authorizing
    // state without a listener or any request to Google.
    lane->runtime.pending = drive::PendingGoogleAuthorization{
        "attempt-1", "https://accounts.google.com/o/oauth2/v2/auth?state=s",
        std::make_shared<std::atomic<bool>>(false)};
  }
  // Builds new status sources on each call, so the answer depends on the record passed in and not
  // on sources kept from an earlier call.
  auto state_of = [](const platform::Context& context, const ProgramServices& program) {
    return program_status_sources(context, program.runner.model_access, program.drive_lane.access())
        .drive_lane_status()
        .find("state")
        ->as_string();
  };
  // The second record is asked before and after the first. Were the lane shared through the
  // process, one of these answers would follow the other record's.
  EXPECT_EQ(state_of(second_context, second), "disconnected");
  EXPECT_EQ(state_of(first_context, first), "authorizing");
  EXPECT_EQ(first.drive_lane.access().status().state, "authorizing");
  EXPECT_EQ(state_of(second_context, second), "disconnected");
  EXPECT_EQ(second.drive_lane.access().status().state, "disconnected");
}

}  // namespace
}  // namespace kibo::runner
