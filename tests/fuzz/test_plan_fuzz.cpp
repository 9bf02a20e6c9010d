// Feeds arbitrary JSON to `build_test_plan` over a small tree (manifests where the fallback
// looks, a folder named like a manifest, links in and out, a secret). Every refusal must be a
// value; every plan must be one of the two allowlisted command lines, with the caller's texts
// only where the plan puts them (a filter last, after "--" for cargo), a working folder inside
// the root, and a normalized request that is the same on a second build and after storing.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "core/repo_tools/path_policy.h"
#include "core/repo_tools/sandbox_test.h"

namespace {

namespace fs = std::filesystem;
using namespace kibo;
using namespace kibo::core;

std::string g_folder;  // the temporary folder, removed at exit
std::string g_root;

void write(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

void require(bool holds) {
  if (!holds) std::abort();
}

const std::string* member_text(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v != nullptr ? v->get_string() : nullptr;
}

bool has_shell_syntax(std::string_view text) {
  return text.find_first_of(";|&$") != std::string_view::npos;
}

void check_plan(const TestPlan& plan, const json::Value& arguments, const json::Value* binding) {
  const json::Value& n = plan.normalized;
  require(n.is_object());
  const std::vector<std::string_view> keys = {"plan_id", "manifest_path", "package", "filter",
                                              "timeout_secs", "cwd", "executable", "argv", "caps"};
  const auto& members = n.as_object().members();
  require(members.size() == keys.size() + (binding != nullptr ? 1 : 0));
  for (size_t i = 0; i < keys.size(); ++i) require(members[i].first == keys[i]);
  if (binding != nullptr) require(*n.find("runner_binding") == *binding);

  require(plan.timeout_secs >= 1 && plan.timeout_secs <= kMaxTestTimeoutSecs);
  require(*n.find("timeout_secs") == json::Value(plan.timeout_secs));
  require(*n.find("executable") == json::Value(plan.program));
  const json::Array& argv = n.find("argv")->as_array();
  require(argv.size() == plan.args.size());
  for (size_t i = 0; i < argv.size(); ++i) {
    require(argv[i] == json::Value(plan.args[i]));
    require(!has_control_character(plan.args[i]));
  }

  // The working folder is an existing folder inside the root.
  require(path_is_within(plan.absolute_cwd, g_root));
  require(fs::is_directory(plan.absolute_cwd));
  require(*n.find("cwd") == json::Value(plan.relative_cwd));

  const std::string& filter = *member_text(n, "filter");
  const std::string& package = *member_text(n, "package");
  const std::string& manifest = *member_text(n, "manifest_path");
  require(filter.size() <= 256 && !has_shell_syntax(filter) && !has_control_character(filter));
  if (const std::string* given = member_text(arguments, "filter")) require(*given == filter);
  std::vector<std::string> expected;
  if (plan.program == "cargo") {
    require(*member_text(n, "plan_id") == "rust_cargo_test");
    require(package.find_first_of("/\\") == std::string::npos);
    // The manifest is a regular file named Cargo.toml inside the root.
    auto resolved = resolve_repo_path(g_root, manifest, true);
    require(resolved.ok() && fs::is_regular_file(resolved->target) &&
            fs::path(resolved->target).filename() == "Cargo.toml");
    expected = {"test", "--offline", "--manifest-path", resolved->relative_path};
    if (!package.empty()) {
      expected.push_back("--package");
      expected.push_back(package);
    }
    if (!filter.empty()) {
      expected.push_back("--");
      expected.push_back(filter);
    }
  } else {
    require(plan.program == "python3");
    require(*member_text(n, "plan_id") == "python_unittest");
    require(package.empty() && manifest.empty());
    expected = {"-m", "unittest", "discover", "-s", "tests", "-p", "test_*.py"};
    if (!filter.empty()) {
      expected.push_back("-k");
      expected.push_back(filter);
    }
  }
  require(plan.args == expected);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/kibo-fuzz-plan-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (made == nullptr) std::abort();
  g_folder = fs::canonical(made).string();
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(g_folder, ignored);
  });
  g_root = g_folder + "/repo";
  write(g_root + "/Cargo.toml", "[package]\nname = \"x\"\n");
  write(g_root + "/rust/vorn-rs/Cargo.toml", "[package]\nname = \"v\"\n");
  write(g_root + "/crates/a/Cargo.toml", "[package]\nname = \"a\"\n");
  write(g_root + "/tests/test_x.py", "");
  write(g_root + "/.env", "TOKEN=1\n");
  write(g_root + "/secrets/Cargo.toml", "");
  write(g_folder + "/outside/Cargo.toml", "");
  fs::create_directories(g_root + "/dir/Cargo.toml");
  fs::create_symlink("../outside", g_root + "/out");
  fs::create_symlink("crates/a/Cargo.toml", g_root + "/linked.toml");
  fs::create_symlink("crates", g_root + "/c");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = json::parse(text);
  if (!parsed.ok()) return 0;
  const json::Value& arguments = *parsed;
  const json::Value binding(json::Object{{"pairing_id", "p"}, {"epoch", 3}});

  for (const json::Value* runner_binding : {static_cast<const json::Value*>(nullptr), &binding}) {
    auto plan = build_test_plan(g_root, arguments, runner_binding);
    auto again = build_test_plan(g_root, arguments, runner_binding);
    require(plan.ok() == again.ok());
    if (!plan) {
      require(!plan.error().empty() && plan.error() == again.error());
      continue;
    }
    check_plan(*plan, arguments, runner_binding);
    // The request an owner approved is the one rebuilt later, also from its stored text.
    require(plan->normalized == again->normalized);
    auto stored = json::parse(json::write(plan->normalized));
    require(stored.ok() && *stored == plan->normalized);
  }
  return 0;
}
