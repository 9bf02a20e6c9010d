// `make run` without arguments: the example missions through the built runner's folder pass.
// The runs leave a result for each example under the output folder and nothing in the
// repository or the home folder; a key in the environment makes the research answer
// model-backed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "program_run.h"
#include "tests/support/fake_provider.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/processes.h"

namespace kibo::runner {
namespace {
namespace fs = std::filesystem;
namespace rt = kibo::runner::testing;

const fs::path kSource = KIBO_SOURCE_DIR;
const fs::path kBuild = fs::path(KIBO_MCP_BINARY).parent_path().parent_path();

// Every file of the source tree (outside the build folder and .git) with its size and time.
std::map<std::string, std::string> source_listing() {
  std::map<std::string, std::string> files;
  const fs::path build = fs::weakly_canonical(kBuild);
  for (auto it = fs::recursive_directory_iterator(kSource); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path path = it->path();
    if (fs::weakly_canonical(path) == build || path.filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    files[path.string()] = std::to_string(st.st_size) + "@" + std::to_string(st.st_mtim.tv_sec) +
                           "." + std::to_string(st.st_mtim.tv_nsec);
  }
  return files;
}

struct ExampleRun {
  std::string out;
  std::string err;
  int status = -1;
};

// The script as `make run` calls it, with HOME at `home` and the given extra variables.
ExampleRun run_example(const fs::path& home, const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& env) {
  process::Command c;
  c.program = "/usr/bin/python3";
  c.args = {(kSource / "scripts" / "run-example").string(), kBuild.string()};
  c.args.insert(c.args.end(), args.begin(), args.end());
  c.env_remove = rt::kScrubbedVariables;
  for (const char* v : {"KIBO_OPENAI_API_KEY", "KIBO_ANTHROPIC_API_KEY", "KIBO_DEEPSEEK_API_KEY",
                        "KIBO_OPENROUTER_API_KEY", "KIBO_XAI_API_KEY", "KIBO_GEMINI_API_KEY",
                        "KIBO_META_API_KEY", "KIBO_SARNOVEL_BACKEND_URL", "KIBO_SARNOVEL_TOKEN",
                        "KIBO_MCP_SECRET_STORE_DIR", "KIBO_MCP_LOG_DIR"}) {
    c.env_remove.push_back(v);
  }
  c.env_set = {{"HOME", home.string()}};
  for (const auto& kv : env) c.env_set.push_back(kv);
  c.timeout = std::chrono::seconds(120);
  ExampleRun r;
  auto finished = test::process_runner().run(c);
  if (!finished) {
    ADD_FAILURE() << finished.error().message;
    return r;
  }
  r.out = finished->out.bytes;
  r.err = finished->err.bytes;
  r.status = finished->status.signal == 0 ? finished->status.code : -1;
  return r;
}

json::Value result_of(const fs::path& missions, const std::string& id) {
  auto parsed = json::parse(rt::read_file(missions / (id + ".result.json")));
  EXPECT_TRUE(parsed.ok()) << id;
  return parsed ? *parsed : json::Value();
}

std::string text_at(const json::Value& v, std::initializer_list<const char*> path) {
  const json::Value* at = &v;
  for (const char* key : path) {
    at = at->find(key);
    if (at == nullptr) return {};
  }
  return at->is_string() ? at->as_string() : std::string();
}

TEST(RunExample, WithoutAKeyBothMissionsAreAnsweredUnderTheBuildFolderAndNothingElseIsWritten) {
  rt::TempDir home("kibo-example-home");
  const auto before = source_listing();

  const ExampleRun r = run_example(home.path(), {}, {});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  const fs::path missions = kBuild / "example-run" / "missions";
  const json::Value research = result_of(missions, "solar-storage");
  EXPECT_EQ(text_at(research, {"status"}), "ok");
  EXPECT_EQ(text_at(research, {"runner", "engine"}), "vorn-core/template");
  EXPECT_TRUE(fs::exists(missions / "solar-storage.result.signed.json"));
  const json::Value coding = result_of(missions, "fix-readme-typos");
  EXPECT_EQ(text_at(coding, {"runner", "engine"}), "kibo-mcp/refused-unsigned-coding");
  EXPECT_TRUE(fs::exists(missions / "processed" / "fix-readme-typos.vornmission"));

  // The summary names each mission with its status and verdict, and how to add a key.
  EXPECT_NE(r.out.find("solar-storage: status ok, verdict FLOOR"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("fix-readme-typos: status error, verdict ERROR"), std::string::npos);
  EXPECT_NE(r.out.find("coding missions require the authorized (signed) lane"), std::string::npos);
  EXPECT_NE(r.out.find("KIBO_OPENAI_API_KEY=sk-... make run"), std::string::npos);
  EXPECT_NE(r.out.find("kibo-mcp key add <provider>"), std::string::npos);

  // The home folder stays empty and the repository as it was.
  EXPECT_TRUE(fs::is_empty(home.path()));
  EXPECT_EQ(source_listing(), before);
}

TEST(RunExample, AKeyInTheEnvironmentGivesAModelBackedAnswer) {
  rt::TempDir home("kibo-example-home");
  rt::TempDir out("kibo-example-out");
  test::LoopbackHttpServer route;
  route.set_responder(test::hosted_route_responder(
      "tok-route", "A two-day lithium iron phosphate bank covers the milking load; cost is the "
                   "main risk."));

  const ExampleRun r =
      run_example(home.path(), {(out.path() / "run").string()},
                  {{"KIBO_OPENAI_API_KEY", "sk-example"},
                   {"KIBO_SARNOVEL_BACKEND_URL", route.url("")},
                   {"KIBO_SARNOVEL_TOKEN", "tok-route"}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  const json::Value research = result_of(out.path() / "run" / "missions", "solar-storage");
  EXPECT_EQ(text_at(research, {"runner", "engine"}).rfind("vorn-core/sarnovel:openai", 0), 0u)
      << text_at(research, {"runner", "engine"});
  EXPECT_NE(r.out.find("lithium iron phosphate"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("No provider key was set"), std::string::npos) << r.out;
  // The copy names the provider; the repository's example does not.
  EXPECT_EQ(rt::read_file(kSource / "examples" / "missions" / "solar-storage.vornmission")
                .find("\"provider\""),
            std::string::npos);
  EXPECT_TRUE(fs::is_empty(home.path()));
}

}  // namespace
}  // namespace kibo::runner
