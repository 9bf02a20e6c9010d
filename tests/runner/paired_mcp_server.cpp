// `kibo-mcp serve` as it runs on a Mac linked to one phone: the program's own context, services,
// tool table, handlers and owner call, with one accepted pair fixed here (pair "pair-1", phone
// "phone-1", the key 00 01 .. 1f) since the program's device link reports no pairing yet.
#include <array>
#include <cstdint>
#include <iostream>
#include <memory>

#include "base/base64.h"
#include "runner/mcp/mission_tools.h"
#include "runner/mcp/server.h"
#include "runner/program_services.h"
#include "runner/program_context.h"

int main() {
  using namespace kibo;
  runner::prepare_standard_streams();
  const platform::Context context = runner::program_context();
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  core::PairKeyMaterial pair;
  pair.pair_id = "pair-1";
  pair.pair_key = base64::encode(std::span<const uint8_t>(key));
  pair.owner_device_id = "phone-1";
  pair.capabilities = {core::Capability::MissionRun};
  runner::DeviceLinkKeyStore store = runner::runner_key_store();
  store.account_store_pairs = [pair] { return std::vector<core::PairKeyMaterial>{pair}; };
  store.accepted_pair_ids = [] { return std::vector<std::string>{"pair-1"}; };
  const runner::ProgramServices program = runner::program_services(context, {}, {});
  runner::McpServices services = runner::program_mcp_services(context, program);
  services.key_store = store;
  runner::ServerContext paired;
  paired.drain = std::make_shared<const runner::Drain>(context, services.runner, store);
  runner::McpServer server = runner::tool_registry(context, paired, services);
  std::ios::sync_with_stdio(false);
  return runner::serve_stdio(server, std::cin, std::cout) ? 0 : 1;
}
