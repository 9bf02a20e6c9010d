// The Drive lane's file, session and snapshot over a real configuration folder and the
// file-backed Keychain: the file's form and refusals, the snapshot's five states, polls and
// their write rate, the reconnect callback, disconnect, and writers racing for the file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "runner/couriers/google_drive_lane.h"
#include "tests/support/test_context.h"

namespace kibo::runner::drive {
namespace {

namespace fs = std::filesystem;

// The value starts with the same 1// text as one of the emails that
// SecretMarkerInAnyMemberWritesNothing expects a save to refuse.
constexpr const char* kLaneRefreshToken = "1//lane-refresh-secret";
// The session that connected_state writes unless told otherwise. Polls, callbacks and cached pairs
// that name a different id must leave the lane file alone.
constexpr const char* kSession = "0b5f3c1e-7a2d-4e58-9c61-2f4d8e9a0b17";

// Reads the raw bytes, so indentation and a missing final newline can be compared exactly. A file
// that cannot be opened gives an empty string, so a before-and-after comparison means something
// only once the file has been saved.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The lane needs two separate things to count as connected: a file with connected set and a
// refresh token in the secret store. The helpers below supply them one at a time, so a test can
// leave either out.
class DriveLaneStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Time stands still until a test calls advance. This instant is 08:00:00 UTC, the same one
    // connected_state writes as last_poll_at, so after advancing one second an accepted poll reads
    // 08:00:01.
    clock_ = &tc_.use_manual_clock(time::Timestamp::from_unix_seconds(1'800'000'000));
    context_ = tc_.context();
    context_.google_oauth.client_id = "123-fake.apps.googleusercontent.com";
    secrets_ = std::make_shared<KeychainDriveSecretStore>(context_);
    lane_ = std::make_shared<DriveLane>(context_, tc_.config_dir(), secrets_);
  }

  fs::path lane_file() const { return drive_lane_path(tc_.config_dir()); }
  // Bypasses save_drive_lane_state so that malformed text can reach the loader. The folder is made
  // first because an ofstream does not create directories, and the temporary stream closes at the
  // end of its statement, so the text is in the file on return.
  void write_lane(std::string_view text) {
    fs::create_directories(tc_.config_dir());
    std::ofstream(lane_file(), std::ios::binary) << text;
  }
  // Builds the state in memory only; the caller still has to save it and, where needed, call
  // store_token. Passing std::nullopt gives a file without a session id, the legacy case.
  PersistedDriveLaneState connected_state(std::optional<std::string> session = kSession) {
    PersistedDriveLaneState s = new_drive_lane_state(std::nullopt);
    s.connected = true;
    s.session_id = std::move(session);
    s.email = "owner@example.com";
    s.connected_at = "2027-01-15T08:00:00+00:00";
    s.last_poll_at = "2027-01-15T08:00:00+00:00";
    return s;
  }
  // A failed ASSERT here returns from this helper only; the calling test carries on.
  void store_token() { ASSERT_TRUE(secrets_->write_refresh_token(kLaneRefreshToken).ok()); }
  std::string snapshot_text() { return json::write(snapshot_json(drive_lane_snapshot(*lane_))); }

  // Declared first and so destroyed last, after the lane and the secret store that work in its
  // folder. clock_ does not own the clock it points to.
  test::TestContext tc_{"drive-lane"};
  time::ManualClock* clock_ = nullptr;
  platform::Context context_;
  std::shared_ptr<KeychainDriveSecretStore> secrets_;
  std::shared_ptr<DriveLane> lane_;
};

TEST_F(DriveLaneStateTest, FileIsPrivateIndentedWithoutFinalNewlineAndLeavesOutAbsentMembers) {
  PersistedDriveLaneState s = connected_state();
  // Saving lowers the letters and turns the colon and the space into one underscore each, hence
  // the double underscore in token__expired below.
  s.last_error_class = "Token: Expired";
  ASSERT_TRUE(save_drive_lane_state(tc_.config_dir(), s).ok());
  struct stat st {};
  ASSERT_EQ(::stat(lane_file().c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Both pair lists are empty at this point, and the file leaves them out instead of writing empty
  // arrays.
  EXPECT_EQ(read_file(lane_file()),
            "{\n"
            "  \"schema\": \"vorn.google-drive-lane/v1\",\n"
            "  \"connected\": true,\n"
            "  \"reconnect_required\": false,\n"
            "  \"session_id\": \"0b5f3c1e-7a2d-4e58-9c61-2f4d8e9a0b17\",\n"
            "  \"email\": \"owner@example.com\",\n"
            "  \"connected_at\": \"2027-01-15T08:00:00+00:00\",\n"
            "  \"last_poll_at\": \"2027-01-15T08:00:00+00:00\",\n"
            "  \"last_error_class\": \"token__expired\"\n"
            "}");

  // The two generations differ, 3 and 4, so a save or load that swapped them would fail the
  // comparison below.
  s.accepted_pairs.push_back({"p1", "phone", "mac", 3, 4, {"mission_run"}, true});
  s.attention_pairs.push_back({"p2", "phone2", 7, "revoked"});
  s.email.reset();
  ASSERT_TRUE(save_drive_lane_state(tc_.config_dir(), s).ok());
  const PersistedDriveLaneState back = load_drive_lane_state(tc_.config_dir());
  // The file holds the normalised class while s still has the text as it was set, so s is brought
  // into line before the whole states are compared.
  s.last_error_class = "token__expired";
  EXPECT_EQ(back, s);
  EXPECT_EQ(read_file(lane_file()).find("email"), std::string::npos);
}

TEST_F(DriveLaneStateTest, SecretMarkerInAnyMemberWritesNothing) {
  ASSERT_TRUE(save_drive_lane_state(tc_.config_dir(), connected_state()).ok());
  const std::string before = read_file(lane_file());
  // The marker sits at the start of the first value and after other text in the second, so
  // matching only the beginning of a member would not be enough.
  for (const char* email : {"ya29.secret@example.com", "x 1//refresh@example.com", "Bearer a@b"}) {
    PersistedDriveLaneState s = connected_state();
    s.email = email;
    auto saved = save_drive_lane_state(tc_.config_dir(), s);
    ASSERT_FALSE(saved.ok()) << email;
    EXPECT_EQ(saved.error(), "refusing to persist google-drive-lane.json: redaction check failed");
    // A refused save must leave the earlier file byte for byte, not truncated or removed.
    EXPECT_EQ(read_file(lane_file()), before);
  }
}

TEST_F(DriveLaneStateTest, ReadingRefusesRepeatsAndMissingMembersAsCorrupt) {
  // A valid pair without repository_verified. That member may be missing and then loads as false,
  // unlike mac_id, whose absence below makes the whole file corrupt.
  const std::string pair =
      R"({"pair_id":"p","phone_id":"f","mac_id":"m","generation":1,"ack_generation":1,"grant_capabilities":[]})";
  struct Case {
    std::string text;
    bool corrupt;
  };
  // Unknown members are ignored at both levels and the schema text is not compared, since "x"
  // loads. A repeated member, a missing required one or a wrong type rejects the file. In the row
  // with extra members, substr(1) drops the pair's opening brace so that its members follow
  // "extra" in the same object.
  const Case cases[] = {
      {R"({"schema":"x","connected":true,"accepted_pairs":[)" + pair + "]}", false},
      {R"({"schema":"x","connected":true,"connected":false})", true},
      {R"({"schema":"x","connected":true,"accepted_pairs":[{"pair_id":"p","phone_id":"f","generation":1,"ack_generation":1,"grant_capabilities":[]}]})", true},
      {R"({"schema":"x","connected":true,"accepted_pairs":[{"pair_id":"p","pair_id":"q","phone_id":"f","mac_id":"m","generation":1,"ack_generation":1,"grant_capabilities":[]}]})", true},
      {R"({"schema":"x","connected":true,"attention_pairs":[{"pair_id":"p","device_id":"d","generation":1}]})", true},
      {R"({"schema":"x","connected":"yes"})", true},
      {R"({"connected":true})", true},
      {R"({"schema":"x","connected":true,"extra":1,"accepted_pairs":[{"extra":2,)" + pair.substr(1) + "]}", false},
      {"not json", true},
  };
  for (const Case& c : cases) {
    write_lane(c.text);
    const PersistedDriveLaneState s = load_drive_lane_state(tc_.config_dir());
    if (c.corrupt) {
      // Comparing the whole state shows that nothing read before the fault survives: even a file
      // that says connected is true loads as disconnected.
      EXPECT_EQ(s, new_drive_lane_state("corrupt_state_file")) << c.text;
    } else {
      EXPECT_TRUE(s.connected) << c.text;
      ASSERT_EQ(s.accepted_pairs.size(), 1u) << c.text;
      EXPECT_FALSE(s.accepted_pairs[0].repository_verified);
    }
  }
}

TEST_F(DriveLaneStateTest, SnapshotTable) {
  // Members come out in alphabetical order, so these two fit between connected and
  // last_error_class in each disconnected row.
  const std::string kNulls =
      R"("connected_at":null,"email":null,)";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string expected;
  };
  // Each row arranges file, token and runtime, then compares the full snapshot text. In the row
  // without a token the file says connected, yet the snapshot reports disconnected and hides the
  // email and connection time, while last_poll_at still shows.
  const Case cases[] = {
      {"no file", [] {},
       R"({"client_configured":true,"connected":false,)" + kNulls +
           R"("last_error_class":null,"last_poll_at":null,"reconnect_required":false,"state":"disconnected"})"},
      {"invalid JSON", [&] { write_lane("{"); },
       R"({"client_configured":true,"connected":false,)" + kNulls +
           R"("last_error_class":"corrupt_state_file","last_poll_at":null,"reconnect_required":false,"state":"disconnected"})"},
      {"connected without a token",
       [&] { ASSERT_TRUE(save_drive_lane_state(tc_.config_dir(), connected_state()).ok()); },
       R"({"client_configured":true,"connected":false,)" + kNulls +
           R"("last_error_class":"missing_keychain_refresh_token","last_poll_at":"2027-01-15T08:00:00+00:00","reconnect_required":false,"state":"disconnected"})"},
      {"connected with a token",
       [&] {
         // The same file as in the row before; the stored token alone turns disconnected into
         // connected.
         ASSERT_TRUE(save_drive_lane_state(tc_.config_dir(), connected_state()).ok());
         store_token();
       },
       R"({"client_configured":true,"connected":true,"connected_at":"2027-01-15T08:00:00+00:00","email":"owner@example.com","last_error_class":null,"last_poll_at":"2027-01-15T08:00:00+00:00","reconnect_required":false,"state":"connected"})"},
      {"connected with a class",
       [&] {
         auto s = connected_state();
         // An error class alone does not disconnect the lane: connected stays true and only the
         // state becomes degraded.
         s.last_error_class = "oauth_access_denied";
         ASSERT_TRUE(save_drive_lane_state(tc_.config_dir(), s).ok());
         store_token();
       },
       R"({"client_configured":true,"connected":true,"connected_at":"2027-01-15T08:00:00+00:00","email":"owner@example.com","last_error_class":"oauth_access_denied","last_poll_at":"2027-01-15T08:00:00+00:00","reconnect_required":false,"state":"degraded"})"},
      {"reconnect required",
       [&] {
         auto s = connected_state();
         // The file carries no error class here; the snapshot supplies reconnect_required as the
         // class from this flag.
         s.reconnect_required = true;
         ASSERT_TRUE(save_drive_lane_state(tc_.config_dir(), s).ok());
         store_token();
       },
       R"({"client_configured":true,"connected":true,"connected_at":"2027-01-15T08:00:00+00:00","email":"owner@example.com","last_error_class":"reconnect_required","last_poll_at":"2027-01-15T08:00:00+00:00","reconnect_required":true,"state":"reconnect_needed"})"},
      {"pending sign-in over a reconnect",
       [&] {
         auto s = connected_state();
         s.reconnect_required = true;
         ASSERT_TRUE(save_drive_lane_state(tc_.config_dir(), s).ok());
         store_token();
         std::lock_guard lock(lane_->runtime_mu);
         // A pending sign-in outranks the reconnect flag. The state becomes authorizing and
         // auth_url appears, while reconnect_required and its class are still reported.
         lane_->runtime.pending = PendingGoogleAuthorization{"a", "https://auth.example/x",
                                                             std::make_shared<std::atomic<bool>>(false)};
       },
       R"({"auth_url":"https://auth.example/x","client_configured":true,"connected":true,"connected_at":"2027-01-15T08:00:00+00:00","email":"owner@example.com","last_error_class":"reconnect_required","last_poll_at":"2027-01-15T08:00:00+00:00","reconnect_required":true,"state":"authorizing"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // File, token and runtime are all cleared before each row, so a token or pending sign-in left
    // by one row cannot change the next. Deleting a token must succeed even when there is none, as
    // on the first pass.
    fs::remove_all(tc_.config_dir());
    ASSERT_TRUE(secrets_->delete_refresh_token().ok());
    {
      // The inner scope releases the lock before arrange runs, because the last row locks
      // runtime_mu itself.
      std::lock_guard lock(lane_->runtime_mu);
      lane_->runtime = DriveLaneRuntime{};
    }
    c.arrange();
    EXPECT_EQ(snapshot_text(), c.expected);
  }
  // A client id of spaces counts as not configured. A second lane is built from the changed
  // context for this check.
  context_.google_oauth.client_id = "  ";
  DriveLane blank(context_, tc_.config_dir(), secrets_);
  EXPECT_FALSE(drive_lane_snapshot(blank).client_configured);
}

TEST_F(DriveLaneStateTest, OpenNeedsAConnectedFileAndAToken) {
  EXPECT_FALSE(open_drive_lane(*lane_));
  ASSERT_TRUE(save_drive_lane_state(tc_.config_dir(), connected_state()).ok());
  EXPECT_FALSE(open_drive_lane(*lane_));  // no refresh token
  store_token();
  auto first = open_drive_lane(*lane_);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->session_id, kSession);
  auto second = open_drive_lane(*lane_);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->store, second->store);  // one store per session

  auto s = connected_state();
  s.accepted_pairs.push_back({"pa", "f", "m", 1, 1, {}, false});
  s.accepted_pairs.push_back({"pb", "f", "m", 1, 1, {}, false});
  ASSERT_TRUE(save_drive_lane_state(tc_.config_dir(), s).ok());
  // The handle was opened before these pairs were saved, so it must read the file on each call and
  // not keep a list from the time of opening.
  EXPECT_EQ(first->accepted_pairs(), (std::vector<std::string>{"pa", "pb"}));  // read afresh
  EXPECT_EQ(drive_accepted_pairs(tc_.config_dir()).size(), 2u);
  s.connected = false;
  ASSERT_TRUE(save_drive_lane_state(tc_.config_dir(), s).ok());
  // The pairs are still in the file; connected being false is enough to hide them.
  EXPECT_TRUE(first->accepted_pairs().empty());
  EXPECT_FALSE(open_drive_lane(*lane_));
  std::lock_guard lock(lane_->runtime_mu);
  // After the refused open, no session remains in the runtime for later calls to pick up.
  EXPECT_FALSE(lane_->runtime.session);
}

TEST_F(DriveLaneStateTest, PollsThreeSecondsApartWriteOnceANewClassAtOnce) {
  ASSERT_TRUE(save_drive_lane_state(tc_.config_dir(), connected_state()).ok());
  store_token();
  ASSERT_TRUE(open_drive_lane(*lane_));

  clock_->advance(std::chrono::seconds(1));
  record_drive_poll(*lane_, kSession, std::nullopt);
  const auto first = load_drive_lane_state(tc_.config_dir());
  // The session's first poll is written even though only one second has passed since the time
  // already in the file.
  EXPECT_EQ(first.last_poll_at, "2027-01-15T08:00:01+00:00");

  clock_->advance(std::chrono::seconds(3));
  record_drive_poll(*lane_, kSession, std::nullopt);
  // Three seconds after the last write, with the same class, is too soon to write again.
  EXPECT_EQ(load_drive_lane_state(tc_.config_dir()), first);  // not rewritten
  EXPECT_NE(snapshot_text().find("08:00:04"), std::string::npos);  // the session knows

  clock_->advance(std::chrono::seconds(1));
  // Only four seconds after the last write, but the class is new, so it goes to the file at once,
  // in normalised form.
  record_drive_poll(*lane_, kSession, "Mission Lane Error");
  auto third = load_drive_lane_state(tc_.config_dir());
  EXPECT_EQ(third.last_poll_at, "2027-01-15T08:00:05+00:00");
  EXPECT_EQ(third.last_error_class, "mission_lane_error");

  clock_->advance(std::chrono::seconds(11));
  // Enough time has passed for a write, so only the foreign session id keeps this poll out of the
  // file.
  record_drive_poll(*lane_, "another-session", std::nullopt);
  EXPECT_EQ(load_drive_lane_state(tc_.config_dir()), third);
  // The class is unchanged, but the last write was at 08:00:05 and it is now 08:00:16. Eleven
  // seconds are enough for a repeat write where three were not.
  record_drive_poll(*lane_, kSession, "mission_lane_error");
  EXPECT_EQ(load_drive_lane_state(tc_.config_dir()).last_poll_at, "2027-01-15T08:00:16+00:00");
}

TEST_F(DriveLaneStateTest, LegacySessionPollsNeverWriteTheFile) {
  auto s = connected_state(std::nullopt);
  s.last_error_class = "old_class";
  ASSERT_TRUE(save_drive_lane_state(tc_.config_dir(), s).ok());
  store_token();
  auto handle = open_drive_lane(*lane_);
  ASSERT_TRUE(handle);
  // A file without a session id still opens, under this fixed name.
  EXPECT_EQ(handle->session_id, "legacy-session");
  const std::string before = read_file(lane_file());
  clock_->advance(std::chrono::seconds(30));
  // Thirty seconds and a new class would each cause a write for an ordinary session. Here neither
  // the file nor the snapshot changes.
  record_drive_poll(*lane_, "legacy-session", "process_error");
  EXPECT_EQ(read_file(lane_file()), before);
  const std::string snap = snapshot_text();
  EXPECT_NE(snap.find(R"("last_error_class":"old_class")"), std::string::npos) << snap;
  EXPECT_NE(snap.find(R"("last_poll_at":"2027-01-15T08:00:00+00:00")"), std::string::npos) << snap;
}

TEST_F(DriveLaneStateTest, ReconnectCallbackOfAnotherSessionChangesNothing) {
  ASSERT_TRUE(save_drive_lane_state(tc_.config_dir(), connected_state()).ok());
  store_token();
  ASSERT_TRUE(open_drive_lane(*lane_));
  const std::string before = read_file(lane_file());

  auto stray = std::make_shared<DriveAuthState>();
  register_reconnect_callback(*lane_, "another-session", stray);
  // The callback runs, but its session id is not the connected one, so the file stays as it was
  // and the lane still opens.
  stray->mark_reconnect_required();
  EXPECT_EQ(read_file(lane_file()), before);
  ASSERT_TRUE(open_drive_lane(*lane_));

  std::shared_ptr<DriveAuthState> own;
  {
    // The pointer is copied under the lock, which is released before the mark below sets off the
    // callback.
    std::lock_guard lock(lane_->runtime_mu);
    own = lane_->runtime.session->auth;
  }
  clock_->advance(std::chrono::seconds(2));
  // The test registers no callback for this state; opening the lane has already done so.
  own->mark_reconnect_required();
  const auto after = load_drive_lane_state(tc_.config_dir());
  EXPECT_TRUE(after.reconnect_required);
  EXPECT_EQ(after.last_error_class, "reconnect_required");
  // The callback moves the poll time forward too, along with the flag and the class.
  EXPECT_EQ(after.last_poll_at, "2027-01-15T08:00:02+00:00");
  EXPECT_FALSE(open_drive_lane(*lane_));
  EXPECT_NE(snapshot_text().find(R"("state":"reconnect_needed")"), std::string::npos);
}

TEST_F(DriveLaneStateTest, DisconnectCancelsForgetsAndSavesAFreshFile) {
  auto s = connected_state();
  s.accepted_pairs.push_back({"pa", "f", "m", 1, 1, {}, false});
  ASSERT_TRUE(save_drive_lane_state(tc_.config_dir(), s).ok());
  store_token();
  ASSERT_TRUE(secrets_->write_client_secret("GOCSPX-kept").ok());
  ASSERT_TRUE(open_drive_lane(*lane_));
  // The test keeps its own pointer to the flag, so it can still be read after disconnect has
  // dropped the pending sign-in.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(lane_->runtime_mu);
    lane_->runtime.pending = PendingGoogleAuthorization{"a", "https://x", cancel};
  }
  ASSERT_TRUE(disconnect_drive_lane(*lane_).ok());
  EXPECT_TRUE(cancel->load());
  // Equality with a new state covers the pair list, email and session id together, and shows that
  // a deliberate disconnect leaves no error class.
  EXPECT_EQ(load_drive_lane_state(tc_.config_dir()), new_drive_lane_state(std::nullopt));
  EXPECT_FALSE(secrets_->read_refresh_token()->has_value());
  // Only the refresh token is forgotten; the client secret stays for the next sign-in.
  EXPECT_EQ(*secrets_->read_client_secret(), "GOCSPX-kept");
  EXPECT_NE(snapshot_text().find(R"("state":"disconnected")"), std::string::npos);
}

TEST_F(DriveLaneStateTest, DisconnectFailsWhileAnotherProcessHoldsTheLock) {
  fs::create_directories(tc_.config_dir());
  const fs::path lock = tc_.config_dir() / "google-drive-lane.json.lock";
  // The shell prints its own process id and then becomes sleep through exec, so the printed id is
  // that of the process to stop.
  const std::string command = "flock '" + lock.string() + "' -c 'echo $$; exec sleep 30'";
  FILE* holder = ::popen(command.c_str(), "r");
  ASSERT_NE(holder, nullptr);
  char line[64] = {};
  // Waiting for this line ensures the lock is already held before disconnect is tried.
  ASSERT_NE(std::fgets(line, sizeof line, holder), nullptr);
  const pid_t pid = static_cast<pid_t>(std::stol(line));

  auto s = connected_state();
  // A plain save succeeds although the lock is held, so it does not wait for it; disconnect does.
  ASSERT_TRUE(save_drive_lane_state(tc_.config_dir(), s).ok());
  auto result = disconnect_drive_lane(*lane_);
  ::kill(pid, SIGTERM);
  ::pclose(holder);
  // Checked only after the holder has been stopped and reaped, so a failed assertion does not
  // leave it running with the lock.
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(),
            "writing google-drive-lane.json: timed out waiting for google-drive-lane.json.lock");
  // The timed-out disconnect left the file as it was, and the same call succeeds once the lock is
  // free.
  EXPECT_TRUE(load_drive_lane_state(tc_.config_dir()).connected);
  EXPECT_TRUE(disconnect_drive_lane(*lane_).ok());
}

TEST_F(DriveLaneStateTest, PollPausedBetweenLoadAndSaveCannotRestoreTheOldSession) {
  ASSERT_TRUE(save_drive_lane_state(tc_.config_dir(), connected_state()).ok());
  store_token();
  ASSERT_TRUE(open_drive_lane(*lane_));
  std::atomic<bool> in_hook{false};
  // Runs on the poll's thread. Setting in_hook lets the main thread start its update, and the
  // sleep keeps the poll paused long enough for the two to overlap.
  lane_->poll_save_hook = [&] {
    in_hook = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  };
  std::thread poll([&] { record_drive_poll(*lane_, kSession, "process_error"); });
  while (!in_hook) std::this_thread::yield();
  // A sign-in saves its new session meanwhile.
  auto saved = update_drive_lane_state(tc_.config_dir(), *context_.clock, [](PersistedDriveLaneState& f) {
    // Replaces the whole state, as a new sign-in would, so nothing of the old session carries
    // over.
    f = new_drive_lane_state(std::nullopt);
    f.connected = true;
    f.session_id = "new-session";
    return true;
  });
  // Joined before the assertion, because leaving the test with a joinable std::thread would end
  // the process.
  poll.join();
  ASSERT_TRUE(saved.ok()) << saved.error();
  const auto file = load_drive_lane_state(tc_.config_dir());
  // A poll that saved its older copy last would bring back kSession with process_error. The new
  // session without a class shows that this did not happen.
  EXPECT_EQ(file.session_id, "new-session");
  EXPECT_FALSE(file.last_error_class);
}

TEST_F(DriveLaneStateTest, CachedPairsChangeOnlyForTheConnectedSession) {
  ASSERT_TRUE(save_drive_lane_state(tc_.config_dir(), connected_state()).ok());
  const std::vector<CachedDriveAcceptedPair> pairs = {{"pa", "f", "m", 1, 1, {"t1"}, true}};
  // A foreign session is not an error: the call reports success and stores nothing.
  ASSERT_TRUE(store_drive_cached_pairs(tc_.config_dir(), *context_.clock, "other", pairs, {}).ok());
  EXPECT_TRUE(load_drive_lane_state(tc_.config_dir()).accepted_pairs.empty());
  ASSERT_TRUE(store_drive_cached_pairs(tc_.config_dir(), *context_.clock, kSession, pairs, {}).ok());
  EXPECT_EQ(load_drive_lane_state(tc_.config_dir()).accepted_pairs, pairs);
}

}  // namespace
}  // namespace kibo::runner::drive
