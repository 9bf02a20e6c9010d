// Runs the built kibo-mcp binary with a private configuration and log folder, capturing its
// standard output, standard error and exit status.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"
#include "tests/support/test_context.h"

namespace kibo::runner::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kibo-runner-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct ProgramRun {
  std::string out;
  std::string err;
  int status = -1;  // exit code; -1 when ended by a signal
};

// Variables that would change what the program prints; removed unless a case sets them.
inline const std::vector<std::string> kScrubbedVariables = {
    "KIBO_MCP_LOG",        "KIBO_MCP_LOG_JSON",         "KIBO_MCP_LOG_DIR",
    "KIBO_MCP_CONFIG_DIR", "VORN_LOGIC_SOLVER",         "VORN_LOGIC_SOLVER_MAX_ATOMS",
    "VORN_LOGIC_SOLVER_BUDGET", "VORN_DECISION_ROUTER", "VORN_DECISION_JUDGE",
    "VORN_QUIB_DAILY_CAP_USD",  "NO_COLOR",
};

// Runs kibo-mcp with HOME, KIBO_MCP_CONFIG_DIR and KIBO_MCP_LOG_DIR inside `home` unless `env`
// sets them.
inline ProgramRun run_program(const std::vector<std::string>& args, const std::filesystem::path& home,
                              const std::vector<std::pair<std::string, std::string>>& env = {}) {
  process::Command c;
  c.program = KIBO_MCP_BINARY;
  c.args = args;
  c.env_remove = kScrubbedVariables;
  c.env_set = {{"HOME", home.string()},
               {"KIBO_MCP_CONFIG_DIR", (home / "config").string()},
               {"KIBO_MCP_LOG_DIR", (home / "logs").string()},
               {"NO_COLOR", "1"}};
  for (const auto& kv : env) {
    bool replaced = false;
    for (auto& existing : c.env_set) {
      if (existing.first == kv.first) {
        existing.second = kv.second;
        replaced = true;
      }
    }
    if (!replaced) c.env_set.push_back(kv);
  }
  c.timeout = std::chrono::seconds(60);
  auto finished = test::process_runner().run(c);
  ProgramRun r;
  if (!finished) {
    ADD_FAILURE() << "could not start " << KIBO_MCP_BINARY << ": " << finished.error().message;
    return r;
  }
  r.out = finished->out.bytes;
  r.err = finished->err.bytes;
  r.status = finished->status.signal == 0 ? finished->status.code : -1;
  return r;
}

}  // namespace kibo::runner::testing
