// A test host for the owner socket, started by the tests as its own process: the real
// repository authority over the configuration folder of its environment (accepted links fixed
// here, since the device link gives none yet), or the socket layer alone answering with what it
// was asked (--echo). It prints "READY" once serving (or "START-ERROR <text>") and shuts down
// when its standard input ends. Options: --controls <executable>, --spare-fds <n> (after the
// start, the descriptor limit leaves room for only n more, so that connections exhaust it),
// --io-timeout-ms <ms>, --recording-execution
// (ready actions "run" through a stand-in that only reports the action it was handed),
// --pair <pair id> <phone id> <mac id> (the one accepted link, granting t8 to t11 at generation
// 3, in place of the fixed one), --approval-courier <sign seed hex> <kem seed hex> (this Mac's
// link identity stored in the Keychain, then the program's approval courier over the iCloud
// folder under HOME).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "base/base64.h"
#include "base/log.h"
#include "runner/authority/authority_services.h"
#include "runner/authority/owner_ipc.h"
#include "runner/authority/owner_ipc_courier.h"
#include "runner/authority/owner_ipc_server.h"
#include "runner/link/mac_link.h"
#include "runner/program_context.h"
#include "tests/repository_authority/owner_services_doubles.h"

namespace {

using namespace kibo;

// The rebuilt request and where it was routed.
runner::OwnerRequestHandler echo(std::string route) {
  return [route](const json::Value& request,
                 const platform::PeerCredentials& peer) -> Result<json::Value> {
    return json::Value(json::Object{{"route", json::Value(route)},
                                    {"request", request},
                                    {"peer_pid", json::Value(peer.pid)}});
  };
}

runner::ActionRunner recording_runner() {
  return runner::ActionRunner(
      [](const std::shared_ptr<runner::AuthorityStore>&,
         std::string_view action_id) -> Result<json::Value> {
        return json::Value(json::Object{{"executed_action_id", json::Value(action_id)}});
      },
      [](const std::shared_ptr<runner::AuthorityStore>&, std::string_view) -> Status {
        return {};
      });
}

}  // namespace

int main(int argc, char** argv) {
  runner::prepare_standard_streams();
  log::Config logging;
  logging.default_level = log::Level::Info;
  log::init(logging);
  bool echo_mode = false;
  bool recording = false;
  long spare_fds = -1;
  core::AcceptedPair pair{"pair-1", "phone-1", "mac-1", {"t1", "t8", "t9", "t10", "t11"}, 3};
  std::string courier_sign_seed, courier_kem_seed;
  runner::OwnerSocketSettings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--echo") echo_mode = true;
    else if (arg == "--recording-execution") recording = true;
    else if (arg == "--controls") settings.controls_executable = next();
    else if (arg == "--spare-fds") spare_fds = std::strtol(next().c_str(), nullptr, 10);
    else if (arg == "--pair") {
      pair.pair_id = next();
      pair.phone_device_id = next();
      pair.mac_device_id = next();
      pair.capabilities = {"t8", "t9", "t10", "t11"};
    } else if (arg == "--approval-courier") {
      courier_sign_seed = next();
      courier_kem_seed = next();
    } else if (arg == "--io-timeout-ms") settings.io_timeout_ms = std::strtoull(next().c_str(), nullptr, 10);
  }
  const platform::Context context = runner::program_context();
  auto config_dir = context.config_dir();
  if (!config_dir) {
    std::cout << "START-ERROR " << config_dir.error() << std::endl;
    return 1;
  }

  Result<std::unique_ptr<runner::AuthorityServer>> server = err(std::string("not started"));
  if (echo_mode) {
    server = runner::serve_owner_socket(runner::owner_socket_path(*config_dir),
                                        {echo("native"), echo("mcp")}, settings);
  } else {
    // The device link and the Drive lane as the test stand-ins, the lane noting each sign-in
    // payload in <config>/sign-in-payloads.jsonl; `open` comes from the context's tool table.
    auto link = std::make_shared<test::LinkServicesDouble>(*config_dir);
    link->pairs = {{"pair-1", "phone-1", "mac-1", {"t1", "t8", "t9", "t10", "t11"}, 3}};
    auto lane = std::make_shared<test::DriveLaneDouble>(*config_dir / "google-drive-lane.json",
                                                        *config_dir / "sign-in-payloads.jsonl");
    const core::AcceptedLinks links = [pair]() -> Result<std::vector<core::AcceptedPair>> {
      return std::vector<core::AcceptedPair>{pair};
    };
    const runner::ActionRunner execution =
        recording ? recording_runner() : runner::executing_action_runner({});
    runner::RepositoryAuthorityStart::CourierStart courier = runner::no_approval_courier();
    if (!courier_sign_seed.empty()) {
      auto sign = hex::decode(courier_sign_seed);
      auto kem = hex::decode(courier_kem_seed);
      runner::KeychainIdentityStore identities(context);
      if (!sign || !kem || sign->size() != 32 || kem->size() != 32 ||
          !identities.write_sign_seed(link::SecretKey32(std::span<const uint8_t, 32>(sign->data(), 32))) ||
          !identities.write_kem_seed(link::SecretKey32(std::span<const uint8_t, 32>(kem->data(), 32)))) {
        std::cout << "START-ERROR courier identity" << std::endl;
        return 1;
      }
      courier = [context, links, execution](std::shared_ptr<runner::AuthorityStore> store) {
        return runner::approval_courier(
            runner::program_approval_courier_services(context, links, execution, std::move(store)));
      };
    }
    server = runner::start_repository_authority(runner::RepositoryAuthorityStart(
        false, *config_dir, runner::runner_authority_services(context, links), {}, settings,
        execution, runner::OwnerServices{link, lane}, context.tools, context.processes,
        std::move(courier)));
  }
  if (!server) {
    std::cout << "START-ERROR " << server.error() << std::endl;
    return 1;
  }
  if (spare_fds >= 0) {
    // Descriptors are handed out lowest first: the limit counts from the lowest free one.
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(probe);
    const auto nofile = static_cast<rlim_t>(probe + spare_fds);
    rlimit limit{nofile, nofile};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      std::cout << "START-ERROR setrlimit" << std::endl;
      return 1;
    }
  }
  std::cout << "READY" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server->reset();
  return 0;
}
