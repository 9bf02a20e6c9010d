// probe-provider from the built program: a pair this Mac holds no key for still prints the
// probe record and ends with status 0.
#include <gtest/gtest.h>

#include "base/json.h"
#include "program_run.h"

namespace kibo::runner {
namespace {

using testing::run_program;
using testing::TempDir;

TEST(ProbeProviderCommand, PairWithoutKeyMaterialPrintsTheFailedRecord) {
  TempDir home;
  const auto run = run_program({"probe-provider", "0123456789abcdef0123456789abcdef", "openai"},
                               home.path(),
                               {{"KIBO_MCP_SECRET_STORE_DIR", (home.path() / "secrets").string()}});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "{\n"
            "  \"ok\": false,\n"
            "  \"http_ok\": false,\n"
            "  \"parse_ok\": false,\n"
            "  \"key_source\": \"none\",\n"
            "  \"error_class\": \"auth\",\n"
            "  \"error_summary\": \"no usable key for openai; set KIBO_OPENAI_API_KEY or sync a "
            "sealed capsule\",\n"
            "  \"duration_ms\": 0,\n"
            "  \"advice\": \"Run runner_status first, then sync a capsule from the Vorn app or "
            "set the KIBO_* env key.\"\n"
            "}\n");
}

}  // namespace
}  // namespace kibo::runner
