// The service endpoints that tests set in the environment: each reader takes an https URL, or
// plain http to a loopback host, and otherwise keeps the build's own endpoint, so that tokens
// and client secrets never go in clear to another computer.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "runner/couriers/github_courier.h"
#include "runner/couriers/gmail_client.h"
#include "runner/health/mac_update.h"
#include "runner/link/pairing_controls.h"
#include "tests/support/test_context.h"

namespace kibo::runner {
namespace {

struct Reader {
  const char* variable;
  std::function<std::string(const platform::Context&)> read;
};

TEST(TestEndpoints, PlainHttpOnlyOnLoopback) {
  const std::vector<Reader> readers = {
      {"KIBO_MCP_TEST_GMAIL_BASE", [](const platform::Context& c) { return gmail_endpoints(c).base; }},
      {"KIBO_MCP_TEST_GMAIL_TOKEN_URL",
       [](const platform::Context& c) { return gmail_endpoints(c).token_url; }},
      {"KIBO_MCP_TEST_GITHUB_BASE", [](const platform::Context& c) { return github_api_base(c); }},
      {"KIBO_MCP_MAKER_ORIGIN", [](const platform::Context& c) { return program_update_source(c).origin; }},
  };
  struct Case {
    std::string value;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/x", true},
      {"http://localhost:8080", true},
      {"http://[::1]:8080/x", true},
      {"https://api.example.com/x", true},
      {"http://api.example.com/x", false},
      {"http://10.0.0.7:8080/x", false},
      {"http://localhost.evil.example/x", false},
      {"http://127.0.0.1.nip.io/x", false},
      {"HTTP://gmail.example/x", false},
      {"ftp://127.0.0.1/x", false},
      {"127.0.0.1:8080", false},
  };
  for (const Reader& reader : readers) {
    test::TestContext context("kibo-test-endpoints");
    const std::string built = reader.read(context.context());
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(reader.variable) + " = " + c.value);
      context.set_env(reader.variable, c.value);
      EXPECT_EQ(reader.read(context.context()), c.taken ? c.value : built);
    }
  }
  // The overlay of the link page comes from the same origin setting.
  test::TestContext context("kibo-test-endpoints");
  const std::string built = controls_overlay_url(context.context());
  context.set_env("KIBO_MCP_MAKER_ORIGIN", "http://maker.example");
  EXPECT_EQ(controls_overlay_url(context.context()), built);
  context.set_env("KIBO_MCP_MAKER_ORIGIN", "http://127.0.0.1:9");
  EXPECT_EQ(controls_overlay_url(context.context()).rfind("http://127.0.0.1:9/", 0), 0u);
}

}  // namespace
}  // namespace kibo::runner
