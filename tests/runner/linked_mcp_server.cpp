// `kibo-mcp serve` as it runs on a Mac whose pairing grants both desktop-control tools: the
// program's own context, services, tool table and handlers, with the grants fixed here since the
// program's device link reports no pairing yet.
#include <iostream>

#include "core/provider_capsules/pair_key_material.h"
#include "runner/mcp/server.h"
#include "runner/program_services.h"
#include "runner/program_context.h"

int main() {
  using namespace kibo;
  runner::prepare_standard_streams();
  const platform::Context context = runner::program_context();
  runner::ServerContext linked;
  linked.granted = {core::Capability::CorvaneRelay, core::Capability::CorvaneVorn};
  const runner::ProgramServices program = runner::program_services(context, {}, {});
  runner::McpServer server =
      runner::tool_registry(context, linked, runner::program_mcp_services(context, program));
  std::ios::sync_with_stdio(false);
  return runner::serve_stdio(server, std::cin, std::cout) ? 0 : 1;
}
