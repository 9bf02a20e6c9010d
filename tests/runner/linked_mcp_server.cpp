// `kibo-mcp serve` as it runs on a Mac whose pairing grants both desktop-control tools: the
// program's own context, tool table and handlers, with the grants fixed here since the
// program's device link reports no pairing yet.
#include <iostream>

#include "core/llm_client/pair_key_material.h"
#include "runner/mcp/server.h"
#include "runner/startup.h"

int main() {
  using namespace kibo;
  runner::prepare_standard_streams();
  const platform::Context context = runner::program_context();
  runner::ServerContext linked;
  linked.granted = {core::Capability::CorvaneRelay, core::Capability::CorvaneVorn};
  runner::McpServer server = runner::tool_registry(context, linked);
  std::ios::sync_with_stdio(false);
  return runner::serve_stdio(server, std::cin, std::cout) ? 0 : 1;
}
