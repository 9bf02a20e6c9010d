// The costs of one test run apart from the test: fingerprinting the repository and copying it
// into a snapshot over a tree near both limits, and starting a process under the sandbox
// against starting it plainly.
//   bench_sandbox_test generate <folder>   writes the tree to <folder>/tree
//   bench_sandbox_test [benchmark flags]   with KIBO_SANDBOX_BENCH_TREE naming that tree
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/process.h"
#include "core/repo_tools/sandbox_test.h"
#include "platform/environment.h"
#include "platform/tool_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace kibo;

// 96 folders of 10 folders of 100 files of 1 KiB, and 9 files of 17 MiB: 97,066 entries
// (limit 100,000) and 246.75 MiB (limit 256 MiB).
void generate_tree(const fs::path& tree) {
  uint64_t state = 0x9e3779b97f4a7c15u;
  auto fill = [&](std::string& bytes) {
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      for (int b = 0; b < 8; ++b) bytes[i + b] = static_cast<char>(state >> (8 * b));
    }
  };
  std::string small(1024, '\0');
  for (int d = 0; d < 96; ++d) {
    for (int s = 0; s < 10; ++s) {
      const fs::path folder = tree / ("d" + std::to_string(d)) / ("s" + std::to_string(s));
      fs::create_directories(folder);
      for (int f = 0; f < 100; ++f) {
        fill(small);
        std::ofstream(folder / ("f" + std::to_string(f) + ".rs"), std::ios::binary) << small;
      }
    }
  }
  fs::create_directories(tree / "big");
  std::string large(size_t{17} << 20, '\0');
  for (int f = 0; f < 9; ++f) {
    fill(large);
    std::ofstream(tree / "big" / ("blob" + std::to_string(f)), std::ios::binary) << large;
  }
}

const char* tree_folder() { return std::getenv("KIBO_SANDBOX_BENCH_TREE"); }

void BM_RepositoryFingerprint(benchmark::State& state) {
  if (tree_folder() == nullptr) return state.SkipWithError("KIBO_SANDBOX_BENCH_TREE is not set");
  for (auto _ : state) {
    auto fingerprint = core::repository_fingerprint(tree_folder());
    if (!fingerprint) return state.SkipWithError(fingerprint.error().c_str());
    benchmark::DoNotOptimize(fingerprint);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (int64_t{987} << 18));
}
BENCHMARK(BM_RepositoryFingerprint)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CopyTestSnapshot(benchmark::State& state) {
  if (tree_folder() == nullptr) return state.SkipWithError("KIBO_SANDBOX_BENCH_TREE is not set");
  const fs::path snapshot = fs::path(tree_folder()).parent_path() / "snapshot";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(snapshot);
    fs::create_directory(snapshot);
    state.ResumeTiming();
    auto copied = core::copy_test_snapshot(tree_folder(), snapshot.string());
    if (!copied) return state.SkipWithError(copied.error().c_str());
  }
  fs::remove_all(snapshot);
}
BENCHMARK(BM_CopyTestSnapshot)->Unit(benchmark::kMillisecond)->Iterations(5);

const process::ProcessRunner& runner() {
  static const process::SystemProcessRunner r(platform::process_environment_entries());
  return r;
}

// `true` as a test run starts it: under the sandbox tool with the run's arguments, or alone
// with the same pipes and process group.
void run_true(benchmark::State& state, bool sandboxed) {
  const fs::path folder = fs::temp_directory_path() / "kibo-bench-sandbox-start";
  fs::create_directories(folder);
  core::TestPlan plan;
  plan.program = "true";
  core::SandboxSetting setting;
  setting.sandbox_tool = platform::ToolPaths{}.path(platform::Tool::Bwrap).string();
  const char* path = std::getenv("PATH");
  setting.path_variable = path != nullptr ? path : "/usr/bin:/bin";
  process::Command command = core::sandbox_command(plan, setting, folder.string(), folder.string(), folder.string());
  if (!sandboxed) {
    command.program = "/usr/bin/true";
    command.args.clear();
  }
  for (auto _ : state) {
    auto done = runner().run(command);
    if (!done || !done->status.success()) return state.SkipWithError("true did not succeed");
  }
  fs::remove_all(folder);
}
void BM_SandboxStartTrue(benchmark::State& state) { run_true(state, true); }
void BM_PlainExecTrue(benchmark::State& state) { run_true(state, false); }
BENCHMARK(BM_SandboxStartTrue)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_PlainExecTrue)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "generate") {
    generate_tree(fs::path(argv[2]) / "tree");
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
