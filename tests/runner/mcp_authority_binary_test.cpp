// `kibo-mcp serve` forwarding a repository tool to the repository authority over the owner
// socket: with no runner it says how to start one; with the owner socket's test host serving
// as the installed runner program, a read of a file comes back with the authority's signed
// preview.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json.h"
#include "program_run.h"
#include "runner/cli/config.h"
#include "tests/support/owner_socket_support.h"
#include "tests/support/git_repository.h"

// The file's own namespace keeps its using-directives from the other test files of its
// folder, which are compiled together with it.
namespace mcp_authority_binary_test {

using namespace kibo;
using namespace kibo::runner;
using kibo::runner::testing::TempDir;
namespace rt = kibo::runner::testing;
namespace fs = std::filesystem;

namespace {

// The tool result of one `tools/call` of t8 on the path, from the serve session's output.
json::Value read_through_serve(const TempDir& home, const fs::path& file,
                               const std::vector<std::pair<std::string, std::string>>& env) {
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize"})" "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"t8","arguments":{"path":")" +
      file.string() + R"("}}})" "\n";
  process::Command c = rt::program_command({"serve"}, home.path(), env);
  c.stdin_mode = process::Input::Bytes;
  c.stdin_bytes = input;
  const rt::ProgramRun run = rt::finish_run(c);
  EXPECT_EQ(run.status, 0) << run.err;
  const size_t second = run.out.find("\n") + 1;
  auto reply = json::parse(std::string_view(run.out).substr(second, run.out.size() - second - 1));
  EXPECT_TRUE(reply) << run.out;
  return reply ? *reply->find("result") : json::Value();
}

std::string first_text(const json::Value& result) {
  return result.find("content")->as_array()[0].find("text")->as_string();
}

TEST(McpAuthorityBinary, WithoutARunnerTheToolSaysHowToStartOne) {
  TempDir home;
  test::GitRepository repo({{"notes.txt", "hello\n"}});
  const json::Value result = read_through_serve(home, repo.root() / "notes.txt", {});
  EXPECT_TRUE(result.find("isError")->as_bool());
  EXPECT_NE(first_text(result).find("Vorn repository authority is unavailable. Open "
                                    "vorn-controls://show and start Quillmar Tallox for Mac."),
            std::string::npos)
      << json::write(result);
}

TEST(McpAuthorityBinary, AReadGoesThroughTheOwnerSocket) {
  TempDir home;
  const fs::path config = home.path() / "config";
  fs::create_directories(config);
  fs::permissions(config, fs::perms::owner_all, fs::perm_options::replace);
  test::GitRepository repo({{"notes.txt", "hello from the repository\n"}});
  test::Spawned host({KIBO_OWNER_IPC_HOST},
                     {{"KIBO_MCP_CONFIG_DIR", config.string()},
                      {"HOME", home.path().string()},
                      {"KIBO_MCP_SECRET_STORE_DIR", (home.path() / "secrets").string()}});
  ASSERT_EQ(host.read_line(), "READY");

  // Served by another program than the installed runner: refused before anything is written.
  const json::Value refused = read_through_serve(home, repo.root() / "notes.txt", {});
  EXPECT_NE(first_text(refused).find("repository authority is not the designated signed Vorn worker"),
            std::string::npos)
      << json::write(refused);

  const json::Value result = read_through_serve(
      home, repo.root() / "notes.txt",
      {{std::string(kInstalledProgramVariable), KIBO_OWNER_IPC_HOST}});
  EXPECT_FALSE(result.find("isError")->as_bool()) << json::write(result);
  const std::string text = json::write(result);
  EXPECT_NE(text.find("hello from the repository"), std::string::npos) << text;
  EXPECT_NE(text.find("vorn.repository_read_preview/1"), std::string::npos) << text;
  EXPECT_EQ(host.wait(), 0);
}

}  // namespace

}  // namespace mcp_authority_binary_test
