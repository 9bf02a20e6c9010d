// `kibo-mcp watch --link` as a background process over a home with an iCloud container: the
// phone simulator writes its card and a sealed Link into VornDevices, the link thread accepts
// it (the LinkAck verifies in the simulator), a mission the simulator signs with its own
// derived pair key runs through the addressed lane, later passes write nothing, and the
// phone's Revoke removes the keys so that its next mission is dropped.
#include <gtest/gtest.h>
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
#include "runner/missions/mission_paths.h"
#include "tests/runner/coding_support.h"
#include "tests/runner/link_service_support.h"
#include "tests/support/fake_provider.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/processes.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;
namespace rt = kibo::runner::testing;
namespace lt = kibo::link::testing;

using kibo::test::wait_until;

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

constexpr std::string_view kLinkProse =
    "Solar battery storage on a small farm rides through grid outages when the battery holds "
    "two days of load; storage cost is the main risk.";

TEST(LinkServiceBinary, PhoneLinksThroughTheRunningServiceAndItsMissionsVerifyUntilItRevokes) {
  rt::TempDir home("kibo-link-bin");
  test::LoopbackHttpServer route;
  route.set_responder(test::hosted_route_responder("tok-route", std::string(kLinkProse)));
  rt::LinkedWatch watch(home.path(), {{"KIBO_SARNOVEL_BACKEND_URL", route.url("")},
                                      {"KIBO_SARNOVEL_TOKEN", "tok-route"},
                                      {"KIBO_MCP_LOG", "warn,kibo_mcp::mac_link=info"}});
  watch.link_phone();
  if (::testing::Test::HasFatalFailure()) return;
  const fs::path missions = watch.missions;
  const fs::path err_file = watch.err_file;
  const fs::path ack_file = watch.ack_file;
  const rt::SimulatedPhone& phone = watch.phone;
  const rt::SimulatedLink& l = watch.pair;
  link::IcloudRecordStore& store = watch.store;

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
