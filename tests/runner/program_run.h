// Runs the built kibo-mcp binary with a private configuration and log folder, capturing its
// standard output, standard error and exit status.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_context.h"

namespace kibo::runner::testing {

// The shared helpers under the names the runner tests use.
using kibo::test::mode_of;
using kibo::test::read_file;
using kibo::test::TempDir;
using kibo::test::write_file;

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

// The command that runs kibo-mcp with HOME, KIBO_MCP_CONFIG_DIR and KIBO_MCP_LOG_DIR inside
// `home` unless `env` sets them.
inline process::Command program_command(const std::vector<std::string>& args,
                                        const std::filesystem::path& home,
                                        const std::vector<std::pair<std::string, std::string>>& env) {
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
  return c;
}

inline ProgramRun finish_run(const process::Command& c) {
  auto finished = test::process_runner().run(c);
  ProgramRun r;
  if (!finished) {
    ADD_FAILURE() << "could not start " << c.program << ": " << finished.error().message;
    return r;
  }
  r.out = finished->out.bytes;
  r.err = finished->err.bytes;
  r.status = finished->status.signal == 0 ? finished->status.code : -1;
  return r;
}

// Runs kibo-mcp as program_command describes it.
inline ProgramRun run_program(const std::vector<std::string>& args, const std::filesystem::path& home,
                              const std::vector<std::pair<std::string, std::string>>& env = {}) {
  return finish_run(program_command(args, home, env));
}

// As run_program, with standard output sent to `stdout_file` (/dev/full, say) instead of
// captured; a shell sets up the redirection and then becomes kibo-mcp.
inline ProgramRun run_program_into(const std::filesystem::path& stdout_file,
                                   const std::vector<std::string>& args,
                                   const std::filesystem::path& home,
                                   const std::vector<std::pair<std::string, std::string>>& env = {}) {
  process::Command c = program_command(args, home, env);
  std::vector<std::string> shell_args = {"-c", "out=$1; shift; exec \"$@\" >\"$out\"", "sh",
                                         stdout_file.string(), c.program};
  shell_args.insert(shell_args.end(), args.begin(), args.end());
  c.program = "/bin/sh";
  c.args = std::move(shell_args);
  return finish_run(c);
}

}  // namespace kibo::runner::testing
