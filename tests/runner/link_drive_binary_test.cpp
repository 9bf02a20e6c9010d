// The Google Drive store of the device link through the built program. Google's token endpoint
// and Drive API are the loopback Google fake behind a TLS front whose throw-away root the
// program trusts through KIBO_MCP_TEST_CA_FILE; the lane is connected as a finished Google
// sign-in leaves it (google-drive-lane.json, the refresh token in the Keychain stand-in as
// kibo-mcp stored it). The phone simulator plays the owner's Android phone, which reads this
// Mac's card from the app-data folder and writes its own records there, and the owner's
// iPhone, which does the same in the iCloud container. `link`, `unlink`, the MCP `link_qr`
// tool, Vorn Controls' owner requests (this test program is installed as Vorn Controls),
// `status`, `runner-status` and the doctor each reach the Drive store.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "controls/core/owner_ipc.h"
#include "controls/core/owner_state.h"
#include "link/drive_app_data_store.h"
#include "link/icloud_record_store.h"
#include "link/records.h"
#include "platform/secret_store.h"
#include "program_run.h"
#include "runner/couriers/google_drive.h"
#include "tests/runner/link_service_support.h"
#include "tests/support/google_drive_fake.h"
#include "tests/support/processes.h"
#include "tests/support/test_certificates.h"
#include "tests/support/test_context.h"
#include "tests/support/tls_front.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;
namespace rt = kibo::runner::testing;
namespace lt = kibo::link::testing;
using DriveEnv = std::vector<std::pair<std::string, std::string>>;
using kibo::test::wait_until;

constexpr const char* kClientId = "123-fake.apps.googleusercontent.com";
constexpr const char* kRefreshToken = "1//refresh-link";

std::string read_drive_file_or_empty(const fs::path& p) { return fs::exists(p) ? rt::read_file(p) : std::string(); }

// Whether the phone simulator verifies the record under this Mac's signing key.
bool phone_verifies(std::string_view record, const std::string& json, const link::DeviceCard& mac) {
  json::Object verify{{"op", json::Value("verify")},
                      {"record", json::Value(std::string(record))},
                      {"json", json::Value(json)},
                      {"sign_pub", json::Value(link::b64url_encode(mac.sign_pub))}};
  const json::Value verdict = lt::run_phone_one(json::Value(std::move(verify)));
  const json::Value* ok = verdict.find("ok");
  return ok != nullptr && ok->is_bool() && ok->as_bool();
}

// The pairs of a list of objects, by the member that names the pair, sorted.
std::vector<std::string> pair_ids_of(const json::Value* list, std::string_view key) {
  std::vector<std::string> out;
  if (list == nullptr || !list->is_array()) return out;
  for (const json::Value& entry : list->as_array()) {
    const json::Value* id = entry.find(key);
    out.push_back(id != nullptr && id->is_string() ? id->as_string() : "?");
  }
  std::sort(out.begin(), out.end());
  return out;
}

class DriveLinkedMac : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(test::make_test_certificates(tls_.path(), "127.0.0.1", "IP:127.0.0.1"), "");
    front_.emplace(0, (tls_.path() / "host.crt").string(), (tls_.path() / "host.key").string(),
                   google.server().port());
    google.set_client_id(kClientId);
    google.accept_refresh_token(std::string(kRefreshToken));
    fs::create_directories(devices());
    fs::create_directories(tools());
    // This Mac's name and model, and `open` for the PNG of a code printed into a file.
    write_script("open", "exit 0\n");
    write_script("scutil", "echo Studio\n");
    write_script("sysctl", "echo Mac14,13\n");
    rt::write_file(config() / "google-drive-lane.json",
                   R"({"schema":"vorn.google-drive-lane/v1","connected":true,)"
                   R"("reconnect_required":false,"session_id":"session-1","email":"owner@example.com"})");
    // The stand-in Keychain trusts the program that stored an item: here kibo-mcp.
    test::TestContext writer("kibo-link-drive-keychain");
    writer.set_secret_store(std::make_shared<platform::FileSecretStore>(
        secrets(), fs::canonical(KIBO_MCP_BINARY).string()));
    auto stored = KeychainDriveSecretStore(writer.context()).write_refresh_token(kRefreshToken);
    ASSERT_TRUE(stored.ok()) << stored.error();
  }

  // Whatever a test started is stopped, also when an assertion ended the test early.
  void TearDown() override {
    test::stop_started_child(link_);
    test::stop_started_child(watch_);
  }

  fs::path home() const { return home_.path(); }
  fs::path config() const { return home() / "config"; }
  fs::path secrets() const { return home() / "secrets"; }
  fs::path tools() const { return home() / "tools"; }
  fs::path devices() const { return rt::icloud_documents(home()) / "VornDevices"; }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(front_->port()); }

  void write_script(const std::string& name, const std::string& body) {
    rt::write_file(tools() / name, "#!/bin/sh\n" + body);
    fs::permissions(tools() / name, fs::perms::owner_all);
  }

  DriveEnv env() const {
    return {{"KIBO_MCP_SECRET_STORE_DIR", secrets().string()},
            {"KIBO_MCP_TOOL_DIR", tools().string()},
            {"VORN_GOOGLE_OAUTH_CLIENT_ID", kClientId},
            {"VORN_GOOGLE_OAUTH_TOKEN_URL", base() + "/token"},
            {"VORN_GOOGLE_DRIVE_API_BASE", base()},
            {"KIBO_MCP_TEST_CA_FILE", (tls_.path() / "root.crt").string()}};
  }
  rt::ProgramRun run(const std::vector<std::string>& args) const { return rt::run_program(args, home(), env()); }

  // The content of the last upload of a record to the app-data folder, none when there was none.
  std::optional<std::string> uploaded(link::RecordKind kind, const std::string& id) const {
    const std::string name = link::drive_file_name(kind, id);
    std::optional<std::string> last;
    for (const auto& u : google.uploads()) {
      auto meta = json::parse(u.metadata);
      if (!meta.ok() || meta->find("name") == nullptr) continue;
      if (meta->find("name")->as_string() == name) last = u.content;
    }
    return last;
  }
  // A record the phone puts into the app-data folder.
  void put_in_drive(link::RecordKind kind, const std::string& id, const std::string& bytes) {
    google.add_file(link::drive_file_name(kind, id), bytes);
  }
  bool in_icloud(link::RecordKind kind, const std::string& id) const {
    return fs::exists(devices() / std::string(link::folder_name(kind)) / (id + ".json"));
  }

  // This Mac's card as the program published it in the app-data folder, read by the phone.
  std::optional<link::DeviceCard> card_in_drive() const {
    for (const auto& u : google.uploads()) {
      auto meta = json::parse(u.metadata);
      if (!meta.ok() || meta->find("name") == nullptr) continue;
      if (!meta->find("name")->as_string().starts_with("devices.")) continue;
      auto card = link::read_device_card(u.content);
      if (card.ok() && card->kind == link::DeviceKind::Mac) return *card;
    }
    return std::nullopt;
  }

  // The Android phone links through the app-data folder, naming Google Drive.
  rt::SimulatedLink android_links(const link::DeviceCard& mac) {
    put_in_drive(link::RecordKind::Devices, android.device_id, android.card_json);
    const rt::SimulatedLink l = rt::make_sealed_link(android, mac.device_id, mac.kem_pub, 1,
                                                     std::string(64, '6'),
                                                     lt::text_list({"t8", "mission_run"}),
                                                     "google_drive");
    put_in_drive(link::RecordKind::Links, l.pair_id, l.json);
    return l;
  }
  // `link` run until it accepts the Android phone's Link in the app-data folder: this Mac's
  // card and the pair, or none with the failure recorded.
  struct LinkedAndroid {
    link::DeviceCard mac;
    rt::SimulatedLink pair;
  };
  std::optional<LinkedAndroid> link_android_phone() {
    const fs::path out = home() / "link.out";
    const fs::path err = home() / "link.err";
    link_ = start({"link", "--timeout", "90"}, {}, out, err);
    if (!link_) {
      ADD_FAILURE() << "link did not start";
      return std::nullopt;
    }
    std::optional<link::DeviceCard> mac;
    if (!wait_until([&] { return (mac = card_in_drive()).has_value(); })) {
      ADD_FAILURE() << "no card in Drive: " << read_drive_file_or_empty(err);
      return std::nullopt;
    }
    rt::SimulatedLink pair = android_links(*mac);
    const bool ended = wait_until([&] { return link_->has_exited().value_or(true); }, 120);
    const bool linked = ended && link_->reap().success();
    link_.reset();
    if (!linked) {
      ADD_FAILURE() << "link did not accept the phone: " << read_drive_file_or_empty(out)
                    << read_drive_file_or_empty(err);
      return std::nullopt;
    }
    return LinkedAndroid{*mac, std::move(pair)};
  }
  // The iPhone links through the iCloud container.
  rt::SimulatedLink iphone_links(const link::DeviceCard& mac) {
    rt::put_record(icloud, link::RecordKind::Devices, iphone.device_id, iphone.card_json);
    const rt::SimulatedLink l = rt::make_sealed_link(iphone, mac.device_id, mac.kem_pub, 1,
                                                     std::string(64, '4'),
                                                     lt::text_list({"t8", "mission_run"}));
    rt::put_record(icloud, link::RecordKind::Links, l.pair_id, l.json);
    return l;
  }

  // Starts kibo-mcp in the background with its standard output and error in files.
  std::optional<process::StartedChild> start(const std::vector<std::string>& args, const DriveEnv& more,
                                             const fs::path& out, const fs::path& err) const {
    DriveEnv e = env();
    e.insert(e.end(), more.begin(), more.end());
    process::Command c = rt::program_command(args, home(), e);
    for (const char* v : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "OPENROUTER_API_KEY",
                          "KIBO_GITHUB_TOKEN", "KIBO_GMAIL_TOKEN", "KIBO_IMAP_HOST"}) {
      c.env_remove.push_back(v);
    }
    c.args.insert(c.args.begin(),
                  {"-c", "exec \"$0\" \"$@\" >\"$KIBO_TEST_OUT\" 2>\"$KIBO_TEST_ERR\"", c.program});
    c.program = "/bin/sh";
    c.env_set.push_back({"KIBO_TEST_OUT", out.string()});
    c.env_set.push_back({"KIBO_TEST_ERR", err.string()});
    c.stdout_mode = process::Output::Null;
    c.stderr_mode = process::Output::Null;
    c.timeout.reset();
    auto started = test::process_runner().start(c);
    EXPECT_TRUE(started.ok());
    if (!started.ok()) return std::nullopt;
    return std::move(*started);
  }

  // `watch` (with `more` arguments before its folder) serving the owner socket to this
  // program, installed as Vorn Controls (the runner takes as Vorn Controls whoever names the
  // group of <install>/vorn-controls, here the test's own group): the socket's path, none with the failure recorded.
  std::optional<fs::path> serve_owner(const std::vector<std::string>& more = {}) {
    fs::create_directories(home() / "queue");
    std::string refusal;
    if (!install_.act_as_installed_controls(&refusal)) {
      ADD_FAILURE() << refusal;
      return std::nullopt;
    }
    std::vector<std::string> args = {"watch"};
    args.insert(args.end(), more.begin(), more.end());
    args.insert(args.end(), {"--dir", (home() / "queue").string()});
    watch_ =
        start(args, {{"KIBO_MCP_INSTALLED_PROGRAM", (install_.folder() / "kibo-mcp").string()}},
              "/dev/null", watch_err_file());
    if (!watch_) return std::nullopt;
    const fs::path socket = config() / "repository-owner.sock";
    if (!wait_until([&] { return fs::exists(socket); })) {
      ADD_FAILURE() << "no owner socket: " << read_drive_file_or_empty(watch_err_file());
      return std::nullopt;
    }
    return socket;
  }
  fs::path watch_err_file() const { return home() / "watch.err"; }

  test::GoogleDriveFake google;
  std::optional<process::StartedChild> link_, watch_;
  kibo::test::TestInstall install_;  // outlives the runner TearDown stops
  const rt::SimulatedPhone android = rt::make_phone(3);
  const rt::SimulatedPhone iphone = rt::make_phone(1);

 private:
  rt::TempDir home_{"kibo-link-drive"};
  test::TempDir tls_{"kibo-link-drive-tls"};
  std::optional<test::TlsFront> front_;
  test::TestContext writer_{"kibo-link-drive-writer"};

 public:
  link::IcloudRecordStore icloud{devices(), writer_.context()};
};

TEST_F(DriveLinkedMac, LinkNoWaitPublishesTheCardToBothStores) {
  const rt::ProgramRun r = run({"link", "--no-wait"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("or Android phone (Settings > Pairing & approvals > Add a Mac)"), std::string::npos)
      << r.out;
  const std::optional<link::DeviceCard> card = card_in_drive();
  ASSERT_TRUE(card.has_value()) << r.err;
  const std::string mac_id = card->device_id;
  EXPECT_EQ(uploaded(link::RecordKind::Devices, mac_id),
            std::optional<std::string>(read_drive_file_or_empty(devices() / "devices" / (mac_id + ".json"))));
}

// `link` waits for the Android phone's Link in the app-data folder and accepts it there;
// `unlink --confirm` revokes the pair in Google Drive and writes nothing to iCloud; a pair whose
// Link lies in both stores is refused.
TEST_F(DriveLinkedMac, LinkAcceptsTheAndroidPhoneAndUnlinkRevokesItInDrive) {
  const fs::path out = home() / "link.out";
  const fs::path err = home() / "link.err";
  link_ = start({"link", "--timeout", "90"}, {}, out, err);
  ASSERT_TRUE(link_.has_value());

  std::optional<link::DeviceCard> mac;
  ASSERT_TRUE(wait_until([&] { return (mac = card_in_drive()).has_value(); })) << read_drive_file_or_empty(err);
  const rt::SimulatedLink pair = android_links(*mac);
  ASSERT_TRUE(wait_until([&] { return link_->has_exited().value_or(true); }, 120)) << read_drive_file_or_empty(out);
  const process::ExitStatus status = link_->reap();
  link_.reset();
  EXPECT_TRUE(status.success()) << read_drive_file_or_empty(out) << read_drive_file_or_empty(err);
  EXPECT_NE(read_drive_file_or_empty(out).find("Linked. Every selected Vorn tool is on for this Mac, and your phone "
                                    "can send it missions.\n"),
            std::string::npos)
      << read_drive_file_or_empty(out) << read_drive_file_or_empty(err);
  const std::optional<std::string> ack = uploaded(link::RecordKind::Acks, pair.pair_id);
  ASSERT_TRUE(ack.has_value());
  EXPECT_TRUE(phone_verifies("link_ack", *ack, *mac)) << *ack;
  EXPECT_FALSE(in_icloud(link::RecordKind::Acks, pair.pair_id));

  const rt::ProgramRun unlinked = run({"unlink", pair.pair_id, "--confirm"});
  EXPECT_EQ(unlinked.status, 0) << unlinked.err;
  EXPECT_EQ(unlinked.out, "Unlinked pair " + pair.pair_id +
                              " (revocation generation 1). Scan Add Mac in Vorn on your phone to link again.\n");
  const std::optional<std::string> revoke = uploaded(link::RecordKind::Revocations, pair.pair_id);
  ASSERT_TRUE(revoke.has_value()) << unlinked.err;
  EXPECT_TRUE(phone_verifies("revoke", *revoke, *mac)) << *revoke;
  EXPECT_FALSE(in_icloud(link::RecordKind::Revocations, pair.pair_id));

  // A Link in both stores: refused, nothing revoked in either.
  const auto linked = lt::run_phone({json::Value(lt::link_op(iphone.seed, iphone.device_id, mac->device_id, 1))});
  ASSERT_EQ(linked.size(), 1u);
  const std::string split = lt::text_of(linked[0], "pair_id");
  rt::put_record(icloud, link::RecordKind::Devices, iphone.device_id, iphone.card_json);
  rt::put_record(icloud, link::RecordKind::Links, split, lt::text_of(linked[0], "json"));
  put_in_drive(link::RecordKind::Devices, iphone.device_id, iphone.card_json);
  put_in_drive(link::RecordKind::Links, split, lt::text_of(linked[0], "json"));
  const rt::ProgramRun refused = run({"unlink", split, "--confirm"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "error: pair " + split +
                             " is present in more than one courier store; unlink refused until the "
                             "split is resolved\n");
  EXPECT_FALSE(uploaded(link::RecordKind::Revocations, split).has_value());
  EXPECT_FALSE(in_icloud(link::RecordKind::Revocations, split));
}

// Every file of a folder tree with its bytes: the Keychain stand-in, to see that nothing of
// the pair's keys or lineage changed.
std::vector<std::pair<std::string, std::string>> tree_of(const fs::path& root) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!fs::exists(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) out.emplace_back(entry.path().string(), rt::read_file(entry.path()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// An Android pair whose Link is in Google Drive cannot be unlinked while Drive cannot be
// reached: with the lane needing reconnection, with one read of the Link failing after its
// retries, and with the lane disconnected, `unlink --confirm` refuses, writes no Revoke to
// either store and keeps the pair's keys. Once Drive is back, the Revoke goes to Drive.
TEST_F(DriveLinkedMac, UnlinkOfADrivePairIsRefusedWhileDriveCannotBeRead) {
  const std::optional<LinkedAndroid> linked = link_android_phone();
  ASSERT_TRUE(linked.has_value());
  const link::DeviceCard& mac = linked->mac;
  const rt::SimulatedLink& pair = linked->pair;
  const std::string connected_lane = rt::read_file(config() / "google-drive-lane.json");
  ASSERT_NE(connected_lane.find(pair.pair_id), std::string::npos) << connected_lane;
  const auto keys_before = tree_of(secrets());

  const auto refused = [&](const std::string& label, const std::string& expected_start) {
    const rt::ProgramRun r = run({"unlink", pair.pair_id, "--confirm"});
    EXPECT_EQ(r.status, 1) << label << ": " << r.out << r.err;
    EXPECT_TRUE(r.err.starts_with("error: " + expected_start)) << label << ": " << r.err;
    EXPECT_FALSE(uploaded(link::RecordKind::Revocations, pair.pair_id).has_value()) << label;
    EXPECT_FALSE(in_icloud(link::RecordKind::Revocations, pair.pair_id)) << label;
    EXPECT_EQ(tree_of(secrets()), keys_before) << label;
  };

  // The lane waits for reconnection: its cache names the pair.
  std::string reconnect = connected_lane;
  const std::string flag = R"("reconnect_required": false)";
  ASSERT_NE(reconnect.find(flag), std::string::npos) << reconnect;
  reconnect.replace(reconnect.find(flag), flag.size(), R"("reconnect_required": true)");
  rt::write_file(config() / "google-drive-lane.json", reconnect);
  refused("reconnect needed", "Google Drive is not connected on this Mac: pair " + pair.pair_id);

  // Connected, but every try of the Link's read answers 503.
  rt::write_file(config() / "google-drive-lane.json", connected_lane);
  for (int i = 0; i < 4; ++i) {
    google.fail_next("/drive/v3/", test::GoogleDriveFake::google_error(
                                       503, "backendError", "Backend Error", "UNAVAILABLE"));
  }
  refused("read failing", "reading link " + pair.pair_id + " from Google Drive: ");

  // Disconnected: no cache any more, but this Mac holds the pair accepted.
  rt::write_file(config() / "google-drive-lane.json",
                 R"({"schema":"vorn.google-drive-lane/v1","connected":false,"reconnect_required":false})");
  refused("disconnected", "Google Drive is not connected on this Mac: pair " + pair.pair_id);

  // Reconnected: the Revoke goes to Google Drive, none to iCloud.
  rt::write_file(config() / "google-drive-lane.json", connected_lane);
  const rt::ProgramRun unlinked = run({"unlink", pair.pair_id, "--confirm"});
  EXPECT_EQ(unlinked.status, 0) << unlinked.err;
  const std::optional<std::string> revoke = uploaded(link::RecordKind::Revocations, pair.pair_id);
  ASSERT_TRUE(revoke.has_value()) << unlinked.err;
  EXPECT_TRUE(phone_verifies("revoke", *revoke, mac)) << *revoke;
  EXPECT_FALSE(in_icloud(link::RecordKind::Revocations, pair.pair_id));
}

// Drive answering 503 for a while, then refusing the refresh token: the lane keeps the pairs
// of its last successful refresh, so `status` and `runner-status` still show the Android phone
// linked, with Google Drive degraded and then waiting for reconnection.
TEST_F(DriveLinkedMac, DriveTroubleKeepsTheAndroidPhoneLinked) {
  const std::optional<LinkedAndroid> linked = link_android_phone();
  ASSERT_TRUE(linked.has_value());
  const rt::SimulatedLink& pair = linked->pair;

  const auto paired = [&](const std::string& label) {
    const rt::ProgramRun report = run({"runner-status"});
    ASSERT_EQ(report.status, 0) << label << ": " << report.err;
    auto parsed = json::parse(report.out);
    ASSERT_TRUE(parsed.ok()) << report.out;
    const json::Value* lane = parsed->find("pairing_lane");
    ASSERT_NE(lane, nullptr) << report.out;
    EXPECT_EQ(json::write(*lane->find("paired")), "true") << label << ": " << json::write(*lane);
    EXPECT_EQ(pair_ids_of(lane->find("pairs"), "pairing_id"), std::vector<std::string>{pair.pair_id})
        << label << ": " << json::write(*lane);
  };

  // Drive answers 503 to everything for a while; a link pass runs meanwhile.
  google.fail_every("/drive/v3/", test::GoogleDriveFake::google_error(
                                      503, "backendError", "Backend Error", "UNAVAILABLE"));
  // `link` runs a pass and gives up waiting for a new phone after a second.
  const rt::ProgramRun pass = run({"link", "--timeout", "1"});
  const std::string lane_file = rt::read_file(config() / "google-drive-lane.json");
  EXPECT_NE(lane_file.find(pair.pair_id), std::string::npos) << lane_file << pass.err;
  EXPECT_NE(lane_file.find(R"("last_error_class": ")"), std::string::npos) << lane_file << pass.err;
  const rt::ProgramRun degraded = run({"status"});
  EXPECT_NE(degraded.out.find("Link:     linked to 1 phone\n"), std::string::npos) << degraded.out;
  EXPECT_NE(degraded.out.find("Android:  Google Drive degraded (owner@example.com; error="),
            std::string::npos)
      << degraded.out;
  paired("503");

  // Then Google refuses the refresh token: reconnection needed, the phone still linked.
  google.accept_refresh_token(std::nullopt);
  (void)run({"link", "--timeout", "1"});
  const rt::ProgramRun refused = run({"status"});
  EXPECT_NE(refused.out.find("Link:     linked to 1 phone\n"), std::string::npos) << refused.out;
  EXPECT_NE(refused.out.find("Android:  Google Drive reconnect needed"), std::string::npos)
      << refused.out;
  paired("refresh refused");
  EXPECT_NE(rt::read_file(config() / "google-drive-lane.json").find(pair.pair_id), std::string::npos);
}

// Mended: a second `watch --link` beside a running runner started its link service before the
// instance lock refused it, so it ran a Drive pass beside the live runner and now and then
// crashed on the way out while that thread was inside a request. The live runner is paused
// while the second one is tried, so every Drive request in that time would be the refused
// process's own.
TEST_F(DriveLinkedMac, ASecondWatchWithLinkIsRefusedAndTouchesNoStore) {
  const fs::path queue = home() / "queue";
  fs::create_directories(queue);
  const fs::path watch_err = home() / "watch.err";
  watch_ = start({"watch", "--link", "--dir", queue.string()}, {}, "/dev/null", watch_err);
  ASSERT_TRUE(watch_.has_value());
  // The live runner's link service has reached Drive: a refused one that started its own would
  // too.
  ASSERT_TRUE(wait_until([&] { return card_in_drive().has_value(); })) << read_drive_file_or_empty(watch_err);
  ASSERT_TRUE(wait_until([&] { return fs::exists(config() / "runner.heartbeat"); }))
      << read_drive_file_or_empty(watch_err);
  ASSERT_EQ(::kill(watch_->pid(), SIGSTOP), 0);
  // A request the live runner sent just before the pause has landed once the count stays put.
  size_t before = google.requests().size();
  for (int settled = 0; settled < 10;) {
    ::usleep(200'000);
    const size_t now = google.requests().size();
    settled = now == before ? settled + 1 : 0;
    before = now;
  }
  const std::string refusal =
      "error: another kibo-mcp watch daemon already polls this folder target (";
  for (int attempt = 0; attempt < 40; ++attempt) {
    SCOPED_TRACE(attempt);
    const rt::ProgramRun second = run({"watch", "--link", "--dir", queue.string()});
    EXPECT_EQ(second.status, 1) << second.err;
    EXPECT_NE(second.err.find(refusal), std::string::npos) << second.err;
    EXPECT_EQ(google.requests().size(), before) << "the refused runner reached Drive";
  }
  ASSERT_EQ(::kill(watch_->pid(), SIGCONT), 0);
}

// `watch` serving the owner socket, with an iPhone linked through iCloud and an Android phone
// through Google Drive: the owner's link_qr accepts both, and every list shows both: the owner
// state Vorn Controls reads, the MCP link_qr tool's count, `status`, `runner-status` and the
// doctor's report. Unlinking the Android phone from Vorn Controls revokes it in Google Drive.
TEST_F(DriveLinkedMac, EveryListShowsTheAndroidPhoneAndControlsUnlinksIt) {
  const std::optional<fs::path> socket = serve_owner();
  ASSERT_TRUE(socket.has_value());
  const fs::path watch_err = watch_err_file();
  controls::OwnerIPC ipc(*socket, KIBO_MCP_BINARY);
  const auto owner = [&](std::string_view method, json::Object payload = {}) -> json::Value {
    auto answer = ipc.call(method, std::move(payload));
    EXPECT_TRUE(answer.ok()) << method << ": " << (answer.ok() ? "" : answer.error().message) << "\n"
                             << read_drive_file_or_empty(watch_err);
    return answer.ok() ? *answer : json::Value();
  };

  // Vorn Controls shows the code; both phones read this Mac's card and link.
  ASSERT_TRUE(owner("link_qr").is_object());
  const std::optional<link::DeviceCard> mac = card_in_drive();
  ASSERT_TRUE(mac.has_value());
  const rt::SimulatedLink from_iphone = iphone_links(*mac);
  const rt::SimulatedLink from_android = android_links(*mac);
  // The next code's pass accepts both.
  const json::Value qr = owner("link_qr");
  std::vector<std::string> both = {from_iphone.pair_id, from_android.pair_id};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(pair_ids_of(qr.find("paired_devices"), "pair_id"), both) << json::write(qr);

  // The owner state, as Vorn Controls reads it: one paired device per accepted link.
  auto state = controls::read_owner_state(owner("state"));
  ASSERT_TRUE(state.ok()) << state.error().message;
  ASSERT_TRUE(state->paired_devices.has_value());
  std::set<std::pair<std::string, std::string>> paired;
  for (const auto& d : *state->paired_devices) paired.insert({d.pair_id, d.device_id});
  EXPECT_EQ(paired, (std::set<std::pair<std::string, std::string>>{
                        {from_iphone.pair_id, iphone.device_id}, {from_android.pair_id, android.device_id}}));

  // The MCP link_qr tool through the official SDK client.
  process::Command client;
  client.program = "node";
  client.args = {std::string(KIBO_SOURCE_DIR) + "/tests/peers/mcp_client.mjs", KIBO_MCP_BINARY,
                 R"(["serve"])", "link_qr"};
  client.env_remove = rt::kScrubbedVariables;
  client.env_set = rt::program_command({}, home(), env()).env_set;
  client.timeout = std::chrono::seconds(90);
  auto seen = test::process_runner().run(client);
  ASSERT_TRUE(seen.ok());
  EXPECT_NE(seen->out.bytes.find("This Mac already has 2 accepted device links; scanning does not erase "
                                 "existing links."),
            std::string::npos)
      << seen->out.bytes << seen->err.bytes;

  const rt::ProgramRun status = run({"status"});
  EXPECT_NE(status.out.find("Link:     linked to 2 phones\n"), std::string::npos) << status.out;

  // runner-status and the doctor (the MCP runner_doctor tool) list both pairs with their store.
  const rt::ProgramRun report = run({"runner-status"});
  ASSERT_EQ(report.status, 0) << report.err;
  auto parsed = json::parse(report.out);
  ASSERT_TRUE(parsed.ok()) << report.out;
  const json::Value* lane = parsed->find("pairing_lane");
  ASSERT_NE(lane, nullptr);
  EXPECT_EQ(pair_ids_of(lane->find("pairs"), "pairing_id"), both) << json::write(*lane);
  for (const json::Value& entry : lane->find("pairs")->as_array()) {
    const bool android_pair = entry.find("pairing_id")->as_string() == from_android.pair_id;
    EXPECT_EQ(json::write(*entry.find("courier")), android_pair ? R"("Google Drive")" : R"("iCloud")")
        << json::write(entry);
  }
  client.args.back() = "runner_doctor";
  auto doctor = test::process_runner().run(client);
  ASSERT_TRUE(doctor.ok());
  auto doctor_seen = json::parse(doctor->out.bytes);
  ASSERT_TRUE(doctor_seen.ok()) << doctor->out.bytes << doctor->err.bytes;
  auto doctor_report = json::parse(
      doctor_seen->find("call")->find("content")->as_array()[0].find("text")->as_string());
  ASSERT_TRUE(doctor_report.ok());
  const json::Value* drive_finding = nullptr;
  for (const json::Value& f : doctor_report->find("findings")->as_array()) {
    if (f.find("dimension")->as_string() == "drive_lane") drive_finding = &f;
  }
  ASSERT_NE(drive_finding, nullptr) << json::write(*doctor_report);
  EXPECT_EQ(pair_ids_of(drive_finding->find("pairs"), "pairing_id"), both) << json::write(*drive_finding);

  // Vorn Controls unlinks the Android phone: the Revoke goes to Google Drive, none to iCloud.
  const json::Value unlinked = owner("unlink_device", {{"pair_id", json::Value(from_android.pair_id)}});
  EXPECT_EQ(unlinked.find("revoked_generation")->get_u64(), std::optional<uint64_t>(1)) << json::write(unlinked);
  EXPECT_EQ(pair_ids_of(unlinked.find("paired_devices"), "pair_id"),
            std::vector<std::string>{from_iphone.pair_id});
  const std::optional<std::string> revoke = uploaded(link::RecordKind::Revocations, from_android.pair_id);
  ASSERT_TRUE(revoke.has_value());
  EXPECT_TRUE(phone_verifies("revoke", *revoke, *mac)) << *revoke;
  EXPECT_FALSE(in_icloud(link::RecordKind::Revocations, from_android.pair_id));
}

// `watch --link` serving the owner socket while Google Drive fails and recovers in turns:
// Vorn Controls' state keeps listing the Android phone in every window (the pairs the link
// pass cached, as `status` counts them), and its Google Drive lane says degraded while Drive
// fails and connected again once it answers.
TEST_F(DriveLinkedMac, ControlsKeepsTheAndroidPhoneWhileDriveFailsInTurns) {
  const std::optional<fs::path> socket = serve_owner({"--link"});
  ASSERT_TRUE(socket.has_value());
  const fs::path watch_err = watch_err_file();
  controls::OwnerIPC ipc(*socket, KIBO_MCP_BINARY);

  // The owner state as Vorn Controls reads it: the paired devices and the lane's state.
  struct Seen {
    std::set<std::string> paired;
    std::string lane;
  };
  const auto seen = [&]() -> std::optional<Seen> {
    auto answer = ipc.call("state", json::Object{});
    if (!answer.ok()) {
      ADD_FAILURE() << "state: " << answer.error().message << "\n" << read_drive_file_or_empty(watch_err);
      return std::nullopt;
    }
    auto state = controls::read_owner_state(*answer);
    if (!state.ok()) {
      ADD_FAILURE() << state.error().message;
      return std::nullopt;
    }
    Seen out;
    for (const auto& d : state->paired_devices.value_or(std::vector<controls::PairedDevice>{})) {
      out.paired.insert(d.pair_id);
    }
    const json::Value* lane = answer->find("google_drive");
    const json::Value* lane_state = lane != nullptr ? lane->find("state") : nullptr;
    out.lane = lane_state != nullptr && lane_state->is_string() ? lane_state->as_string() : "";
    return out;
  };

  std::optional<link::DeviceCard> mac;
  ASSERT_TRUE(wait_until([&] { return (mac = card_in_drive()).has_value(); }))
      << read_drive_file_or_empty(watch_err);
  const rt::SimulatedLink pair = android_links(*mac);
  ASSERT_TRUE(wait_until([&] {
    auto now = seen();
    return now && now->paired.contains(pair.pair_id);
  }, 120)) << read_drive_file_or_empty(watch_err);

  for (int window = 0; window < 4; ++window) {
    const bool failing = window % 2 == 0;
    SCOPED_TRACE(failing ? "Drive failing" : "Drive answering");
    if (failing) {
      google.fail_every("/drive/v3/", test::GoogleDriveFake::google_error(
                                          503, "backendError", "Backend Error", "UNAVAILABLE"));
    } else {
      google.stop_failing();
    }
    // Every state of the window lists the phone, until a link pass has met Drive's answer.
    int answers = 0;
    const bool settled = wait_until([&] {
      auto now = seen();
      if (!now) return false;
      ++answers;
      EXPECT_TRUE(now->paired.contains(pair.pair_id)) << "state " << answers << ", lane " << now->lane;
      return now->lane == (failing ? "degraded" : "connected");
    }, 120);
    EXPECT_TRUE(settled) << read_drive_file_or_empty(watch_err);
    if (!settled || ::testing::Test::HasFailure()) break;
  }
  google.stop_failing();
}

// A read of a Drive pair's acknowledgement or revocation that fails says nothing about the
// pair: `status` keeps counting the Android phone and gives no advice to unlink it while that
// read answers 500, as it gives none when the read succeeds.
TEST_F(DriveLinkedMac, AFailingAckOrRevocationReadGivesNoAdviceToUnlink) {
  const std::optional<LinkedAndroid> linked = link_android_phone();
  ASSERT_TRUE(linked.has_value());
  const rt::SimulatedLink& pair = linked->pair;
  const auto no_advice = [&](const std::string& label) {
    const rt::ProgramRun r = run({"status"});
    EXPECT_EQ(r.status, 0) << label << ": " << r.err;
    EXPECT_NE(r.out.find("Link:     linked to 1 phone\n"), std::string::npos) << label << ": " << r.out;
    EXPECT_EQ(r.out.find("Attention:"), std::string::npos) << label << ": " << r.out;
    EXPECT_EQ(r.out.find("unlink"), std::string::npos) << label << ": " << r.out;
  };
  no_advice("every read answers");
  for (const std::string record : {"acks.", "revocations."}) {
    SCOPED_TRACE(record);
    const std::string name = record + pair.pair_id + ".json";
    const size_t before = google.requests().size();
    google.fail_every_target_containing(
        name, test::GoogleDriveFake::google_error(500, "backendError", "Backend Error", "INTERNAL"));
    no_advice(name + " answering 500");
    google.stop_failing();
    // The status read that record and met the failure.
    const auto requests = google.requests();
    const bool asked = std::any_of(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end(),
                                   [&](const auto& q) { return q.target.find(name) != std::string::npos; });
    EXPECT_TRUE(asked) << name;
  }
}

// With this Mac's secret store unreadable (its folder replaced by a file, which root cannot
// read either), `status`, `runner-status` and the doctor say so, and what rests on the store
// is unknown: no count of linked phones smaller than the truth, the keys unknown, and the
// Google Drive lane degraded rather than disconnected.
TEST_F(DriveLinkedMac, AnUnreadableSecretStoreIsSaidAndItsCountsAreUnknown) {
  const std::optional<LinkedAndroid> linked = link_android_phone();
  ASSERT_TRUE(linked.has_value());
  const rt::ProgramRun readable = run({"status"});
  ASSERT_NE(readable.out.find("Link:     linked to 1 phone\n"), std::string::npos) << readable.out;
  ASSERT_EQ(readable.out.find("Secrets:"), std::string::npos) << readable.out;

  fs::rename(secrets(), home() / "secrets.kept");
  rt::write_file(secrets(), "not a folder");

  const rt::ProgramRun status = run({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("Secrets:  this Mac's secret store can't be read (Keychain error "
                            "Security(-36): "),
            std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("\nLink:     unknown -- "), std::string::npos) << status.out;
  EXPECT_EQ(status.out.find("linked to"), std::string::npos) << status.out;
  EXPECT_EQ(status.out.find("not linked"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("\nKeys:     unknown -- this Mac's secret store can't be read\n"),
            std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("Android:  Google Drive degraded (owner@example.com; "
                            "error=keychain_unreadable)\n"),
            std::string::npos)
      << status.out;

  const rt::ProgramRun report = run({"runner-status"});
  ASSERT_EQ(report.status, 0) << report.err;
  auto parsed = json::parse(report.out);
  ASSERT_TRUE(parsed.ok()) << report.out;
  EXPECT_EQ(json::write(*parsed->find("secret_store")->find("readable")), "false") << report.out;
  EXPECT_NE(parsed->find("secret_store")->find("error")->as_string().find("Keychain error Security(-36)"),
            std::string::npos);
  EXPECT_EQ(json::write(*parsed->find("usable_key_count")), R"("unknown")");
  EXPECT_EQ(parsed->find("google_drive_lane")->find("state")->as_string(), "degraded");
  EXPECT_TRUE(parsed->find("advice")->as_string().starts_with("This Mac's secret store can't be read"))
      << parsed->find("advice")->as_string();

  // The doctor, through the MCP runner_doctor tool.
  process::Command client;
  client.program = "node";
  client.args = {std::string(KIBO_SOURCE_DIR) + "/tests/peers/mcp_client.mjs", KIBO_MCP_BINARY,
                 R"(["serve"])", "runner_doctor"};
  client.env_remove = rt::kScrubbedVariables;
  client.env_set = rt::program_command({}, home(), env()).env_set;
  client.timeout = std::chrono::seconds(90);
  auto doctor = test::process_runner().run(client);
  ASSERT_TRUE(doctor.ok());
  auto doctor_seen = json::parse(doctor->out.bytes);
  ASSERT_TRUE(doctor_seen.ok()) << doctor->out.bytes << doctor->err.bytes;
  auto doctor_report = json::parse(
      doctor_seen->find("call")->find("content")->as_array()[0].find("text")->as_string());
  ASSERT_TRUE(doctor_report.ok());
  const json::Value& first = doctor_report->find("findings")->as_array().at(0);
  EXPECT_EQ(first.find("dimension")->as_string(), "secret_store") << json::write(first);
  EXPECT_EQ(first.find("status")->as_string(), "fail") << json::write(first);
  EXPECT_NE(first.find("detail")->as_string().find("this Mac's secret store can't be read"),
            std::string::npos)
      << json::write(first);
}

// What the owner sees while a record cannot be read: an iPhone linked through iCloud, then its
// Link replaced by a FIFO, then by a 3 GiB sparse file (and one such file in every other kind's
// folder), then this Mac's secret store unreadable. Each time the owner state says the paired
// devices are unknown with the reason (as Vorn Controls reads it) and `status` says the linked
// phones are unknown: neither counts the phone, neither says none. Every answer comes while
// the huge files lie there, and no program holds more than a small part of one in memory.
TEST_F(DriveLinkedMac, UnreadableRecordsAreUnknownInTheStateAndInStatusAlike) {
  const std::optional<fs::path> socket = serve_owner();
  ASSERT_TRUE(socket.has_value());
  const fs::path watch_err = watch_err_file();
  controls::OwnerIPC ipc(*socket, KIBO_MCP_BINARY);
  const auto state = [&]() -> std::optional<controls::OwnerState> {
    auto answer = ipc.call("state", json::Object{});
    if (!answer.ok()) {
      ADD_FAILURE() << "state: " << answer.error().message << "\n"
                    << read_drive_file_or_empty(watch_err);
      return std::nullopt;
    }
    auto read = controls::read_owner_state(*answer);
    if (!read.ok()) ADD_FAILURE() << read.error().message;
    return read.ok() ? std::optional<controls::OwnerState>(*read) : std::nullopt;
  };
  const auto link_line = [&] {
    const rt::ProgramRun r = run({"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    const size_t start = r.out.find("Link:");
    return start == std::string::npos ? r.out
                                      : r.out.substr(start, r.out.find('\n', start) - start);
  };

  ASSERT_TRUE(ipc.call("link_qr", json::Object{}).ok());
  const std::optional<link::DeviceCard> mac = card_in_drive();
  ASSERT_TRUE(mac.has_value());
  const rt::SimulatedLink pair = iphone_links(*mac);
  ASSERT_TRUE(ipc.call("link_qr", json::Object{}).ok());
  const std::optional<controls::OwnerState> linked = state();
  ASSERT_TRUE(linked.has_value());
  ASSERT_EQ(linked->paired_devices.value_or(std::vector<controls::PairedDevice>{}).size(), 1u);
  EXPECT_EQ(linked->paired_devices_unknown, std::nullopt);
  EXPECT_EQ(link_line(), "Link:     linked to 1 phone");

  const fs::path record = devices() / "links" / (pair.pair_id + ".json");
  const fs::path kept = home() / "link.kept";
  fs::rename(record, kept);
  const auto sparse = [](const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "{";
    fs::resize_file(path, uintmax_t{3} << 30);
  };
  struct Case {
    std::string label;
    std::function<void()> make;
    std::string reason;  // in both the state's marker and the status line
  };
  const std::vector<Case> cases = {
      {"a FIFO in the Link's place", [&] { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); },
       "not a regular file"},
      {"3 GiB files of every kind",
       [&] {
         fs::remove(record);
         sparse(record);
         for (link::RecordKind kind : link::all_record_kinds()) {
           sparse(devices() / std::string(link::folder_name(kind)) / "huge.json");
         }
       },
       "Link record exceeds bounded payload limit"},
      {"the secret store unreadable",
       [&] {
         fs::remove(record);
         fs::rename(kept, record);
         fs::rename(secrets(), home() / "secrets.kept");
         rt::write_file(secrets(), "not a folder");
       },
       "Keychain error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.make();
    const std::optional<controls::OwnerState> seen = state();
    ASSERT_TRUE(seen.has_value());
    EXPECT_TRUE(seen->paired_devices.value_or(std::vector<controls::PairedDevice>{}).empty());
    ASSERT_TRUE(seen->paired_devices_unknown.has_value());
    EXPECT_NE(seen->paired_devices_unknown->find(c.reason), std::string::npos)
        << *seen->paired_devices_unknown;
    EXPECT_FALSE(controls::no_linked_device(*seen));
    const std::string line = link_line();
    EXPECT_TRUE(line.starts_with("Link:     unknown -- the linked phones can't be read (")) << line;
    EXPECT_NE(line.find(c.reason), std::string::npos) << line;
  }

  // The peak resident memory of every program this test waited for, the runner that served
  // the state and each `status` among them.
  test::stop_started_child(watch_);
  rusage children{};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &children), 0);
  EXPECT_LT(children.ru_maxrss, 512L * 1024) << "KiB";
}

}  // namespace
}  // namespace kibo::runner
