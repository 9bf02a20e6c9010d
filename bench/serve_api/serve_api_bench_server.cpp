// serve-api's handler as its own program, for benchmarking a build whose kibo-mcp does not
// dispatch the subcommand yet. Takes the serve-api options and variables.
#include <cstdio>
#include <string>
#include <vector>

#include "base/log.h"
#include "runner/cli.h"
#include "runner/serve_api.h"
#include "runner/startup.h"

int main(int argc, char** argv) {
  using namespace kibo::runner;
  prepare_standard_streams();
  set_up_logging(true);
  commands::ServeApi options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--port") options.port = static_cast<uint16_t>(std::stoul(value));
    else if (name == "--provider") options.provider = value;
    else if (name == "--upstream-base-url") options.upstream_base_url = value;
  }
  auto result = serve_api_main(options);
  if (!result.ok()) {
    std::fprintf(stderr, "error: %s\n", result.error().c_str());
    return 1;
  }
  return 0;
}
