// `kibo-mcp watch --link` as a background process over a home with an iCloud container: the
// phone simulator writes its card and a sealed Link into VornDevices, the link thread accepts
// it (the LinkAck verifies in the simulator), a mission the simulator signs with its own
// derived pair key runs through the addressed lane, later passes write nothing, and the
// phone's Revoke removes the keys so that its next mission is dropped.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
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

// A FIFO, a folder and a socket named as records in the iCloud `links/` folder are skipped
// with a warning, never waited on: the running link thread goes on (so `status` and `unlink`
// get the link-store lock), `status` answers, and with the pair's own Link replaced by a FIFO
// `unlink` refuses, naming why, instead of waiting for a writer. Each run is bounded by the
// harness's time-out; a hang is a failure, not a slow pass.
TEST(LinkServiceBinary, ThingsThatAreNotFilesUnderLinksAreSkippedNeverWaitedOn) {
  rt::TempDir home("kibo-link-fifo");
  rt::LinkedWatch watch(home.path(), {{"KIBO_MCP_LOG", "warn,kibo_mcp::mac_link=info"}});
  watch.link_phone();
  if (::testing::Test::HasFatalFailure()) return;
  const fs::path links = watch.devices / "links";
  const std::string fifo_id(32, 'a'), folder_id(32, 'b'), socket_id(32, 'c');
  ASSERT_EQ(::mkfifo((links / (fifo_id + ".json")).c_str(), 0600), 0);
  fs::create_directory(links / (folder_id + ".json"));
  // A socket's path must be short to bind: it is bound beside the home and moved in.
  const fs::path bound = home.path() / "s.sock";
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, bound.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  fs::rename(bound, links / (socket_id + ".json"));

  // The thread's passes meet all three and say so.
  for (const std::string& id : {fifo_id, folder_id, socket_id}) {
    EXPECT_TRUE(rt::LinkedWatch::wait_until([&] {
      const std::string log = watch.log();
      return log.find("not a regular file") != std::string::npos && log.find(id) != std::string::npos;
    })) << id << "\n" << watch.log();
  }
  const rt::ProgramRun status = rt::run_program({"status"}, home.path());
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("Link:     linked to 1 phone\n"), std::string::npos) << status.out;

  // The pair's own Link becomes a FIFO: unlink cannot read it, so it refuses and changes nothing.
  const fs::path own = links / (watch.pair.pair_id + ".json");
  fs::remove(own);
  ASSERT_EQ(::mkfifo(own.c_str(), 0600), 0);
  const rt::ProgramRun refused = rt::run_program({"unlink", watch.pair.pair_id, "--confirm"}, home.path());
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_TRUE(refused.err.starts_with("error: reading link " + watch.pair.pair_id + " from iCloud: "))
      << refused.err;
  EXPECT_NE(refused.err.find("not a regular file"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(watch.devices / "revocations" / (watch.pair.pair_id + ".json")));
  const rt::ProgramRun again = rt::run_program({"status"}, home.path());
  EXPECT_EQ(again.status, 0) << again.err;
  ::close(sock);
}

// `unlink` with the iCloud `devices` folder unreadable names the permission error rather than
// calling the phone's card missing. The folder is made mode 000 and unlink runs without the
// two capabilities that let root read past permissions, so the kernel refuses it as it would
// refuse the owner.
TEST(LinkServiceBinary, UnlinkNamesThePermissionErrorOfAnUnreadableDevicesFolder) {
  rt::TempDir home("kibo-link-perm");
  rt::LinkedWatch watch(home.path(), {{"KIBO_MCP_LOG", "warn,kibo_mcp::mac_link=info"}});
  watch.link_phone();
  if (::testing::Test::HasFatalFailure()) return;
  watch.stop();
  const fs::path cards = watch.devices / "devices";
  fs::permissions(cards, fs::perms::none);
  process::Command c = rt::program_command({"unlink", watch.pair.pair_id, "--confirm"}, home.path(), {});
  c.args.insert(c.args.begin(), {"--bounding-set=-dac_override,-dac_read_search",
                                 "--inh-caps=-dac_override,-dac_read_search", c.program});
  c.program = "/usr/bin/setpriv";
  const rt::ProgramRun r = rt::finish_run(c);
  fs::permissions(cards, fs::perms::owner_all);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.err, "error: link " + watch.pair.pair_id +
                       ": reading the pinned phone DeviceCard: io error: Permission denied (os error 13)\n");
  EXPECT_FALSE(fs::exists(watch.devices / "revocations" / (watch.pair.pair_id + ".json")));
}

}  // namespace
}  // namespace kibo::runner
