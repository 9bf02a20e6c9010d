// `kibo-mcp watch --link` as a background process over a home with an iCloud container: the
// phone simulator writes its card and a sealed Link into VornDevices, the link thread accepts
// it (the LinkAck verifies in the simulator), a mission the simulator signs with its own
// derived pair key runs through the addressed lane, later passes write nothing, and the
// phone's Revoke removes the keys so that its next mission is dropped.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/courier_health/courier_health.h"
#include "core/mission/mission.h"
#include "link/records.h"
#include "program_run.h"
#include "tests/runner/coding_support.h"
#include "tests/runner/link_service_support.h"
#include "tests/support/fake_provider.h"
#include "tests/support/loopback_http_server.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;
namespace rt = kibo::runner::testing;
namespace lt = kibo::link::testing;

bool wait_until(const std::function<bool()>& done, int seconds = 60) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (done()) return true;
    ::usleep(50'000);
  }
  return done();
}

std::string read_or_empty(const fs::path& p) { return fs::exists(p) ? rt::read_file(p) : std::string(); }

// Whether a result file of the mission lies in the folder.
bool result_exists(const fs::path& dir, const std::string& id) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(id + ".") && name.ends_with(".result.json")) return true;
  }
  return false;
}

std::string listing(const fs::path& dir) {
  std::string out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    out += it->path().string() + "\n";
  }
  return out;
}

constexpr std::string_view kProse =
    "Solar battery storage on a small farm rides through grid outages when the battery holds "
    "two days of load; storage cost is the main risk.";

TEST(LinkBinary, PhoneLinksThroughTheRunningServiceAndItsMissionsVerifyUntilItRevokes) {
  rt::TempDir home("kibo-link-bin");
  const fs::path docs = rt::icloud_documents(home.path());
  const fs::path devices = docs / "VornDevices";
  const fs::path missions = docs / "VornMissions";
  fs::create_directories(devices);
  fs::create_directories(missions);
  test::LoopbackHttpServer route;
  route.set_responder(test::hosted_route_responder("tok-route", std::string(kProse)));

  process::Command c = rt::program_command(
      {"watch", "--link"}, home.path(),
      {{"KIBO_SARNOVEL_BACKEND_URL", route.url("")},
       {"KIBO_SARNOVEL_TOKEN", "tok-route"},
       {"KIBO_MCP_LOG", "warn,kibo_mcp::mac_link=info"}});
  for (const char* v : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "OPENROUTER_API_KEY",
                        "KIBO_GITHUB_TOKEN", "KIBO_GMAIL_TOKEN", "KIBO_GMAIL_REFRESH_TOKEN",
                        "KIBO_IMAP_HOST", "KIBO_MCP_TOOL_DIR"}) {
    c.env_remove.push_back(v);
  }
  const fs::path err_file = home.path() / "watch.err";
  c.args.insert(c.args.begin(), {"-c", "exec \"$0\" \"$@\" 2>\"$KIBO_TEST_STDERR\"", c.program});
  c.program = "/bin/sh";
  c.env_set.push_back({"KIBO_TEST_STDERR", err_file.string()});
  c.stdout_mode = process::Output::Null;
  c.stderr_mode = process::Output::Null;
  c.timeout.reset();
  auto started = test::process_runner().start(c);
  ASSERT_TRUE(started.ok());
  process::StartedChild child = std::move(*started);
  struct Stop {
    process::StartedChild& child;
    ~Stop() {
      ::kill(child.pid(), SIGTERM);
      for (int i = 0; i < 400; ++i) {
        auto ended = child.has_exited();
        if (!ended || *ended) break;
        ::usleep(50'000);
      }
      child.kill_group();
      child.reap();
    }
  } stop{child};

  // The thread publishes this Mac's card; the phone reads it from the store.
  std::string mac_card;
  ASSERT_TRUE(wait_until([&] {
    if (!fs::is_directory(devices / "devices")) return false;
    for (const auto& e : fs::directory_iterator(devices / "devices")) {
      const std::string text = read_or_empty(e.path());
      if (text.find("\"kind\":\"mac\"") != std::string::npos) mac_card = text;
    }
    return !mac_card.empty();
  })) << read_or_empty(err_file);
  auto card = link::read_device_card(mac_card);
  ASSERT_TRUE(card.ok()) << card.error();

  const rt::SimulatedPhone phone = rt::make_phone(1);
  link::IcloudRecordStore store(devices, test::TestContext("kibo-link-bin-writer").context());
  rt::put_record(store, link::RecordKind::Devices, phone.device_id, phone.card_json);
  const rt::SimulatedLink l = rt::make_sealed_link(phone, card->device_id, card->kem_pub, 1,
                                                   std::string(64, '5'),
                                                   lt::text_list({"t8", "mission_run"}));
  rt::put_record(store, link::RecordKind::Links, l.pair_id, l.json);

  const fs::path ack_file = devices / "acks" / (l.pair_id + ".json");
  ASSERT_TRUE(wait_until([&] { return fs::exists(ack_file); })) << read_or_empty(err_file);
  json::Object verify;
  verify.push_back("op", "verify");
  verify.push_back("record", "link_ack");
  verify.push_back("json", rt::read_file(ack_file));
  verify.push_back("sign_pub", link::b64url_encode(card->sign_pub));
  const json::Value verdict = lt::run_phone_one(json::Value(verify));
  ASSERT_NE(verdict.find("ok"), nullptr);
  EXPECT_TRUE(verdict.find("ok")->as_bool()) << json::write(verdict);
  EXPECT_TRUE(wait_until([&] {
    return read_or_empty(err_file).find("link accepted") != std::string::npos;
  })) << read_or_empty(err_file);

  // The pair's lineage, keys and manifest are items of the secret store.
  const fs::path secrets = home.path() / "Library" / "Keychains" / "kibo-mcp-secrets";
  for (const char* service :
       {"device-link.lineage", "device-link.sign-key", "device-link.wrap-key", "device-link.manifest"}) {
    bool found = false;
    for (const auto& e : fs::directory_iterator(secrets)) {
      const std::string text = read_or_empty(e.path());
      found = found || (text.find(service) != std::string::npos &&
                        text.find(l.pair_id) != std::string::npos);
    }
    EXPECT_TRUE(found) << service;
  }

  // A mission signed by the phone with the key it derived itself.
  core::MissionEnvelope m = rt::research_mission("m-linked");
  m.target_pairing_id = l.pair_id;
  m.origin_device = phone.device_id;
  m = rt::signed_by_node(m, l.sign_key_hex);
  rt::write_file(missions / mission_file_name(m.mission_id, m.target_pairing_id),
                 core::serialize_mission_envelope(m));
  ASSERT_TRUE(wait_until([&] { return result_exists(missions, "m-linked"); }, 90))
      << read_or_empty(err_file) << listing(missions) << listing(home.path() / "config")
      << read_or_empty(home.path() / "config" / "courier-health.json")
      << read_or_empty(missions / "failed" / "m-linked.error.txt")
      << read_or_empty(missions / "failed" / ("m-linked." + l.pair_id + ".error.txt"));
  EXPECT_EQ(read_or_empty(err_file).find("mission_id=\"m-linked\" status=\"failed\""), std::string::npos)
      << read_or_empty(err_file);

  // Later passes write nothing.
  const auto ack_time = fs::last_write_time(ack_file);
  ::sleep(7);
  EXPECT_EQ(fs::last_write_time(ack_file), ack_time);

  // The phone revokes: its next mission no longer verifies and is dropped without reply.
  rt::put_record(store, link::RecordKind::Revocations, l.pair_id, rt::revoke_by(phone, l.pair_id, 1));
  ASSERT_TRUE(wait_until([&] {
    for (const auto& e : fs::directory_iterator(secrets)) {
      const std::string text = read_or_empty(e.path());
      if (text.find("device-link.sign-key") != std::string::npos &&
          text.find(l.pair_id) != std::string::npos) {
        return false;
      }
    }
    return true;
  })) << read_or_empty(err_file);
  core::MissionEnvelope late = rt::research_mission("m-after-revoke");
  late.target_pairing_id = l.pair_id;
  late.origin_device = phone.device_id;
  late = rt::signed_by_node(late, l.sign_key_hex);
  rt::write_file(missions / mission_file_name(late.mission_id, late.target_pairing_id),
                 core::serialize_mission_envelope(late));
  // A mission without a pairing, dropped by the same folder pass that passes over the
  // revoked pair's mission, shows that pass has run.
  rt::write_file(missions / "m-control.vornmission",
                 core::serialize_mission_envelope(rt::research_mission("m-control")));
  EXPECT_TRUE(wait_until([&] { return fs::exists(missions / "failed" / "m-control.vornmission"); }, 90))
      << read_or_empty(err_file);
  EXPECT_TRUE(fs::exists(missions / mission_file_name(late.mission_id, late.target_pairing_id)));
  EXPECT_FALSE(result_exists(missions, "m-after-revoke"));
}

}  // namespace
}  // namespace kibo::runner
