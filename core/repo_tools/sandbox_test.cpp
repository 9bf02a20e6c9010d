#include "core/repo_tools/sandbox_test.h"

#include <sys/stat.h>

#include <array>
#include <charconv>
#include <cstdlib>

#include "base/utf8.h"
#include "core/repo_tools/state.h"

namespace kibo::core {
namespace {

constexpr std::array<std::string_view, 7> kTestRunKeys = {
    "repository_root", "plan_id", "manifest_path", "package", "filter", "cwd", "timeout_secs"};

// A missing or non-string value counts as empty.
std::string string_argument(const json::Value& arguments, std::string_view key) {
  const json::Value* value = arguments.find(key);
  const std::string* text = value != nullptr ? value->get_string() : nullptr;
  return text != nullptr ? *text : std::string();
}

std::optional<uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Result<uint64_t> timeout_argument(const json::Value& arguments) {
  const json::Value* value = arguments.find("timeout_secs");
  if (value == nullptr) return kDefaultTestTimeoutSecs;
  if (value->is_integer()) {
    if (auto n = value->get_u64()) return *n;
  } else if (const std::string* text = value->get_string()) {
    if (auto n = parse_unsigned(*text)) return *n;
  }
  return err("timeout_secs must be a positive integer");
}

std::optional<std::string> fully_resolved(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

bool same_components(std::string_view a, std::string_view b) {
  return path_components(a) == path_components(b);
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string_view file_name_of(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

json::Array string_array(const std::vector<std::string>& items) {
  json::Array out;
  for (const std::string& item : items) out.emplace_back(item);
  return out;
}

}  // namespace

Result<TestPlan> build_test_plan(std::string_view canonical_root, const json::Value& arguments,
                                 const json::Value* runner_binding) {
  const json::Object* object = arguments.get_object();
  if (object == nullptr) return err("test_run arguments must be an object");
  for (const auto& [key, value] : *object) {
    bool known = false;
    for (std::string_view accepted : kTestRunKeys) known = known || key == accepted;
    if (!known) return err("test_run received an unsupported argument");
  }

  if (const json::Value* root_argument = arguments.find("repository_root")) {
    const std::string* text = root_argument->get_string();
    if (text == nullptr) return err("repository_root must be a string");
    const std::optional<std::string> resolved = fully_resolved(*text);
    if (!resolved) return err("repository_root unavailable");
    if (!same_components(*resolved, canonical_root)) {
      return err("repository_root does not match authorized scope");
    }
  }

  auto plan_id = required_string_argument(arguments, "plan_id");
  if (!plan_id) return err(std::move(plan_id).error());
  const std::string package = string_argument(arguments, "package");
  const std::string filter = string_argument(arguments, "filter");
  const std::string cwd = string_argument(arguments, "cwd");
  std::string manifest_path = string_argument(arguments, "manifest_path");

  if (*plan_id == "rust_cargo_test" && manifest_path.empty()) {
    for (const char* candidate : {"Cargo.toml", "rust/vorn-rs/Cargo.toml"}) {
      if (resolve_repo_path(canonical_root, candidate, true)) {
        manifest_path = candidate;
        break;
      }
    }
  }

  auto timeout = timeout_argument(arguments);
  if (!timeout) return err(std::move(timeout).error());

  const std::pair<std::string_view, const std::string*> bounded[] = {
      {"plan_id", &*plan_id}, {"cwd", &cwd}, {"manifest_path", &manifest_path},
      {"package", &package}, {"filter", &filter}};
  const size_t bounds[] = {64, 4096, 4096, 128, 256};
  for (size_t i = 0; i < std::size(bounded); ++i) {
    const std::string& value = *bounded[i].second;
    if (value.size() > bounds[i] || has_control_character(value)) {
      return err(std::string(bounded[i].first) + " is malformed or oversized");
    }
  }

  if (*timeout < 1 || *timeout > kMaxTestTimeoutSecs) {
    return err("timeout_secs is outside the bounded allowlist");
  }

  auto resolved_cwd = resolve_repo_path(canonical_root, utf8::is_blank(cwd) ? "." : cwd, true);
  if (!resolved_cwd) return err(std::move(resolved_cwd).error());
  if (!is_folder(resolved_cwd->target)) return err("test cwd is not a directory");

  if (package.find('/') != std::string::npos || package.find('\\') != std::string::npos) {
    return err("package must be a plain Cargo package name");
  }
  if (filter.find_first_of(";|&$") != std::string::npos) {
    return err("test filter contains shell syntax");
  }

  TestPlan plan;
  if (*plan_id == "rust_cargo_test") {
    if (manifest_path.empty()) return err("rust_cargo_test requires manifest_path");
    auto manifest = resolve_repo_path(canonical_root, manifest_path, true);
    if (!manifest) return err(std::move(manifest).error());
    if (!is_regular_file(manifest->target) || file_name_of(manifest->target) != "Cargo.toml") {
      return err("manifest_path must name a Cargo.toml inside the repository");
    }
    plan.program = "cargo";
    plan.args = {"test", "--offline", "--manifest-path", manifest->relative_path};
    if (!package.empty()) {
      plan.args.push_back("--package");
      plan.args.push_back(package);
    }
    // After "--" cargo hands the filter to the test harness and never reads it as one of its
    // own options (a filter "--target-dir=..." would otherwise redirect the build).
    if (!filter.empty()) {
      plan.args.push_back("--");
      plan.args.push_back(filter);
    }
  } else if (*plan_id == "python_unittest") {
    if (!package.empty() || !manifest_path.empty()) {
      return err("python_unittest does not accept Cargo fields");
    }
    plan.program = "python3";
    plan.args = {"-m", "unittest", "discover", "-s", "tests", "-p", "test_*.py"};
    if (!filter.empty()) {
      plan.args.push_back("-k");
      plan.args.push_back(filter);
    }
  } else {
    return err("test plan is not in the runner allowlist");
  }

  plan.absolute_cwd = resolved_cwd->target;
  plan.relative_cwd = resolved_cwd->relative_path;
  plan.timeout_secs = *timeout;

  json::Object normalized;
  normalized.push_back("plan_id", *plan_id);
  normalized.push_back("manifest_path", manifest_path);
  normalized.push_back("package", package);
  normalized.push_back("filter", filter);
  normalized.push_back("timeout_secs", plan.timeout_secs);
  normalized.push_back("cwd", resolved_cwd->relative_path);
  normalized.push_back("executable", plan.program);
  normalized.push_back("argv", string_array(plan.args));
  normalized.push_back("caps", json::Object{{"network", false},
                                            {"environment", "cleared_except_path"},
                                            {"timeout_secs", plan.timeout_secs},
                                            {"output_bytes", kTestOutputBytes},
                                            {"network_isolation", "runner_venue_required"},
                                            {"process_tree", "contained_process_group"},
                                            {"write_scope", "disposable_snapshot_only"}});
  if (runner_binding != nullptr) normalized.push_back("runner_binding", *runner_binding);
  plan.normalized = std::move(normalized);
  return plan;
}

}  // namespace kibo::core
