// The coding gates: which build and test commands a repository supports, running at most one
// of each under the gate command policy, and the receipts and verdict they leave. Gates run
// code the model just changed, so they start from a scrubbed environment (no provider keys, no
// route token) and a time limit ends the whole process group.
#include "runner/missions/coding_gates.h"
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/json.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "core/repo_tools/diff_paths.h"
#include "core/repo_tools/path_policy.h"
#include "core/repo_tools/read.h"
#include "runner/missions/exec_oracle.h"
#include "runner/missions/mission_paths.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;

constexpr std::array<const char*, 9> kGateVariables = {
    "PATH", "HOME", "USER", "LOGNAME", "LANG", "TZ", "TMPDIR", "CARGO_HOME", "RUSTUP_HOME"};
constexpr std::array<const char*, 13> kLocaleVariables = {
    "LC_ALL",     "LC_CTYPE",   "LC_COLLATE", "LC_MESSAGES",       "LC_MONETARY",
    "LC_NUMERIC", "LC_TIME",    "LC_ADDRESS", "LC_IDENTIFICATION", "LC_MEASUREMENT",
    "LC_NAME",    "LC_PAPER",   "LC_TELEPHONE"};

constexpr std::string_view kNoCommandForHost = "gate not executable by this host's oracle";
constexpr std::string_view kNoTestsRan = "no tests ran: ";
constexpr std::string_view kNoTestSummary = "no test summary: ";
constexpr std::string_view kOnlyUncountedTargets =
    "no tests counted: cargo test targets with harness = false report only an exit status, "
    "not tests that ran: ";
constexpr std::string_view kNoConsent =
    "mission did not pre-consent to unattended test_run (add \"test_run\" to spec.consent)";

std::string command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) line += ' ';
    line += argv[i];
  }
  return line;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// FNV-1a over the bytes: stable across runs and builds, which is all the folder name needs.
uint64_t fnv1a64(std::string_view text) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// A real folder (not a link) owned by this user, private to it.
Status ensure_private_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return err("cannot create " + folder.string() + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    return err("cannot inspect " + folder.string() + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return err(folder.string() + " is not a real folder");
  if (st.st_uid != ::geteuid()) return err(folder.string() + " belongs to another user");
  if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
    return err("cannot make " + folder.string() + " private: " + std::strerror(errno));
  }
  return {};
}

process::Command gate_command(const GateSettings& settings, std::string program,
                              std::vector<std::string> args) {
  process::Command cmd;
  cmd.program = std::move(program);
  cmd.args = std::move(args);
  cmd.clear_environment = true;
  cmd.env_set = gate_environment(settings.environment);
  cmd.stdin_mode = process::Input::Null;
  cmd.timeout = settings.time_limit;
  // A gate that outlives its limit is not asked twice.
  cmd.kill_grace = std::chrono::milliseconds(0);
  cmd.new_process_group = true;
  return cmd;
}

std::string limit_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  std::string s = std::to_string(ms / 1000) + ".";
  std::string frac = std::to_string(ms % 1000);
  s += std::string(3 - frac.size(), '0') + frac;
  while (s.back() == '0') s.pop_back();
  return s;
}

}  // namespace

GateSettings gate_settings(const platform::Context& context) {
  GateSettings s;
  s.processes = context.processes.get();
  s.environment = context.environment;
  s.temp_dir = paths::per_user_temp_dir(context.environment);
  return s;
}

std::vector<std::pair<std::string, std::string>> gate_environment(const EnvironmentLookup& env) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!env) return out;
  auto take = [&](const char* name) {
    if (auto v = env(name)) out.emplace_back(name, *v);
  };
  for (const char* name : kGateVariables) take(name);
  for (const char* name : kLocaleVariables) take(name);
  return out;
}

std::string command_output_tail(std::string_view out, std::string_view err) {
  std::string joined = utf8::to_valid_lossy(out) + "\n" + utf8::to_valid_lossy(err);
  const std::string trimmed(utf8::trim(joined));
  const std::string redacted = core::redact_sensitive_content(trimmed);
  const size_t count = utf8::count_scalars(redacted);
  if (count <= kOutputTailChars) return redacted;
  // Skip the first count - 400 characters.
  size_t pos = 0;
  for (size_t skipped = 0; skipped < count - kOutputTailChars; ++skipped) {
    pos += utf8::decode_at(redacted, pos).length;
  }
  return "…" + redacted.substr(pos);
}

std::string optional_code_text(const std::optional<int32_t>& code) {
  return code ? "Some(" + std::to_string(*code) + ")" : std::string("None");
}

Result<fs::path> cargo_target_dir(const fs::path& temp_dir, std::string_view root) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(fs::path(std::string(root)), ec);
  const std::string key = ec ? std::string(root) : canonical.string();
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv1a64(key)));
  const fs::path shared = temp_dir / "vorn-gate-targets";
  if (auto ok = ensure_private_folder(shared); !ok) return err(ok.error());
  const fs::path mine = shared / hex;
  if (auto ok = ensure_private_folder(mine); !ok) return err(ok.error());
  return mine;
}

bool is_valid_xcode_name(std::string_view name) {
  if (name.empty() || name.size() > 128 || name.front() == '-' || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-';
  });
}

bool is_valid_device_id(std::string_view id) {
  if (id.empty() || id.size() > 64 || id.front() == '-') return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') ||
           c == '-';
  });
}

std::vector<std::string> root_entry_names(const fs::path& root) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (utf8::is_valid(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<XcodeGate> discover_xcode_gate(const GateSettings& settings, const fs::path& folder,
                                             const std::vector<std::string>& entries,
                                             const std::optional<std::string>& relative) {
  const bool qualifies = std::any_of(entries.begin(), entries.end(), [](const std::string& e) {
    return e == "project.yml" || ends_with(e, ".xcodeproj");
  });
  if (!qualifies) return std::nullopt;
  std::vector<std::string> projects;
  for (const auto& e : entries) {
    if (ends_with(e, ".xcodeproj")) projects.push_back(e);
  }
  if (projects.empty()) return std::nullopt;
  std::sort(projects.begin(), projects.end());
  XcodeGate gate;
  gate.project = projects.front();
  gate.folder = relative;

  std::vector<std::string> schemes;
  std::error_code ec;
  const fs::path scheme_dir = folder / gate.project / "xcshareddata" / "xcschemes";
  for (fs::directory_iterator it(scheme_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (ends_with(name, ".xcscheme")) schemes.push_back(name.substr(0, name.size() - 9));
  }
  std::sort(schemes.begin(), schemes.end());
  gate.scheme = schemes.empty() ? gate.project.substr(0, gate.project.size() - 10)
                                : schemes.front();
  if (!is_valid_xcode_name(gate.scheme)) return std::nullopt;

  if (settings.processes != nullptr) {
    process::Command cmd =
        gate_command(settings, "xcrun", {"simctl", "list", "devices", "available", "-j"});
    auto ran = settings.processes->run(cmd);
    if (ran.ok() && !ran->timed_out && ran->status.success()) {
      auto doc = json::parse(utf8::to_valid_lossy(ran->out.bytes));
      const json::Value* devices = doc.ok() ? doc->find("devices") : nullptr;
      if (devices != nullptr && devices->get_object() != nullptr) {
        std::vector<std::pair<bool, std::string>> noted;  // (not booted, id)
        for (const auto& [runtime, list] : *devices->get_object()) {
          if (runtime.find("iOS") == std::string::npos || !list.is_array()) continue;
          for (const json::Value& d : list.as_array()) {
            const json::Value* available = d.find("isAvailable");
            const json::Value* udid = d.find("udid");
            if (available == nullptr || !available->is_bool() || !available->as_bool()) continue;
            if (udid == nullptr || udid->get_string() == nullptr ||
                !is_valid_device_id(*udid->get_string())) {
              continue;
            }
            const json::Value* state = d.find("state");
            const bool booted = state != nullptr && state->get_string() != nullptr &&
                                *state->get_string() == "Booted";
            noted.emplace_back(!booted, *udid->get_string());
          }
        }
        std::sort(noted.begin(), noted.end());
        if (!noted.empty()) gate.simulator_id = noted.front().second;
      }
    }
  }
  return gate;
}

std::vector<GateCommand> detect_gate_commands(const GateSettings& settings, const fs::path& root) {
  using K = core::GateKind;
  const std::vector<std::string> entries = root_entry_names(root);
  auto has = [&](std::string_view name) {
    return std::find(entries.begin(), entries.end(), name) != entries.end();
  };
  std::optional<XcodeGate> xcode = discover_xcode_gate(settings, root, entries, std::nullopt);
  if (!xcode) {
    for (const auto& name : entries) {  // already in ascending byte order
      if (name.empty() || name[0] == '.' || !is_valid_xcode_name(name)) continue;
      std::error_code ec;
      // A real folder only: a link could lead the discovery out of the repository.
      if (!fs::is_directory(fs::symlink_status(root / name, ec))) continue;
      xcode = discover_xcode_gate(settings, root / name, root_entry_names(root / name), name);
      if (xcode) break;
    }
  }

  std::vector<GateCommand> commands;
  auto add = [&](K kind, std::vector<std::string> argv, std::optional<std::string> cwd = {}) {
    commands.push_back(GateCommand{std::move(argv), std::move(cwd), kind});
  };
  if (has("Cargo.toml")) {
    add(K::Build, {"cargo", "build", "--locked"});
    add(K::Test, {"cargo", "test", "--locked"});
  }
  if (has("Package.swift")) {
    add(K::Build, {"swift", "build"});
    add(K::Test, {"swift", "test"});
  }
  if (has("package.json")) add(K::Test, {"npm", "test", "--silent"});
  if (has("pyproject.toml") || has("setup.py") || has("tests")) {
    add(K::Test, {"python3", "-m", "unittest", "discover"});
  }
  if (xcode && is_valid_xcode_name(xcode->project) && ends_with(xcode->project, ".xcodeproj") &&
      is_valid_xcode_name(xcode->scheme) &&
      (!xcode->folder || is_valid_xcode_name(*xcode->folder))) {
    add(K::Build,
        {"xcodebuild", "build-for-testing", "-project", xcode->project, "-scheme", xcode->scheme,
         "-destination", "generic/platform=iOS Simulator"},
        xcode->folder);
    if (xcode->simulator_id && is_valid_device_id(*xcode->simulator_id)) {
      add(K::Test,
          {"xcodebuild", "test-without-building", "-project", xcode->project, "-scheme",
           xcode->scheme, "-destination", "id=" + *xcode->simulator_id},
          xcode->folder);
    }
  }
  return commands;
}

namespace {

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The decimal number at the start of `text` and what follows it; none without a digit.
std::optional<std::pair<uint64_t, std::string_view>> leading_number(std::string_view text) {
  size_t n = 0;
  uint64_t value = 0;
  // Eighteen digits cannot overflow; no runner counts that far.
  while (n < text.size() && n < 18 && std::isdigit(static_cast<unsigned char>(text[n]))) {
    value = value * 10 + static_cast<uint64_t>(text[n] - '0');
    ++n;
  }
  if (n == 0) return std::nullopt;
  return std::make_pair(value, text.substr(n));
}

// The count written just before `word` ("3 passed"); none when either is missing.
std::optional<uint64_t> count_before(std::string_view line, std::string_view word) {
  const size_t at = line.find(word);
  if (at == std::string_view::npos) return std::nullopt;
  size_t start = at;
  while (start > 0 && std::isdigit(static_cast<unsigned char>(line[start - 1]))) --start;
  if (start == at) return std::nullopt;
  auto n = leading_number(line.substr(start, at - start));
  return n ? std::optional<uint64_t>(n->first) : std::nullopt;
}

// The count written just after `word` ("skipped=2"); none when either is missing.
std::optional<uint64_t> count_after(std::string_view line, std::string_view word) {
  const size_t at = line.find(word);
  if (at == std::string_view::npos) return std::nullopt;
  auto n = leading_number(line.substr(at + word.size()));
  return n ? std::optional<uint64_t>(n->first) : std::nullopt;
}

uint64_t less(uint64_t counted, uint64_t skipped) {
  return counted > skipped ? counted - skipped : 0;
}

// unittest ends standard error with "Ran N test(s) in T s", a blank line and its status ("OK",
// "OK (skipped=K)", "FAILED (...)", "NO TESTS RAN"); skipped tests are among the N. A test may
// print such lines itself before the runner's own, so the last pair is the one that counts.
std::optional<uint64_t> unittest_summary(std::string_view err) {
  const std::vector<std::string_view> lines = lines_of(err);
  for (size_t i = lines.size(); i-- > 0;) {
    if (!starts_with(lines[i], "Ran ")) continue;
    const auto ran = leading_number(lines[i].substr(4));
    if (!ran || !(starts_with(ran->second, " tests in ") || starts_with(ran->second, " test in "))) {
      continue;
    }
    size_t j = i + 1;
    while (j < lines.size() && trim_spaces(lines[j]).empty()) ++j;
    if (j == lines.size()) continue;
    const std::string_view status = lines[j];
    if (status == "NO TESTS RAN") return 0;
    if (status != "OK" && !starts_with(status, "OK (") && !starts_with(status, "FAILED")) continue;
    return less(ran->first, count_after(status, "skipped=").value_or(0));
  }
  return std::nullopt;
}

// cargo names every test binary it starts on standard error ("Running ..." and "Doc-tests
// ..."). A libtest binary opens its part of standard output with "running N tests" and closes
// it with "test result: ok. P passed; F failed; I ignored; ..."; one that ended before its
// closing line (a test that exits the process) leaves the two counts apart, and then the run
// has no summary. A target with `harness = false` prints neither: it is counted apart, as a
// program whose exit status is all it reports.
std::optional<TestCount> cargo_summary(std::string_view out, std::string_view err) {
  uint64_t binaries = 0;
  for (std::string_view line : lines_of(err)) {
    const std::string_view t = trim_spaces(line);
    if (starts_with(t, "Running ") || starts_with(t, "Doc-tests ")) ++binaries;
  }
  uint64_t opened = 0, closed = 0, ran = 0;
  for (std::string_view line : lines_of(out)) {
    if (starts_with(line, "running ")) {
      const auto n = leading_number(line.substr(8));
      if (n && (n->second == " test" || n->second == " tests")) ++opened;
      continue;
    }
    if (!starts_with(line, "test result: ")) continue;
    const auto passed = count_before(line, " passed;");
    const auto failed = count_before(line, " failed;");
    if (!passed || !failed) return std::nullopt;
    ++closed;
    ran += *passed + *failed;
  }
  if (binaries == 0 || closed != opened || opened > binaries) return std::nullopt;
  return TestCount{ran, binaries - opened};
}

// node reports a test file that reported no test itself (it defines none, or its first test
// ended the process) as one test of its own at the top of the report, named by the file's
// absolute path: TAP's "ok N - <path>" ('#' and '\' in it escaped) or "not ok N - <path>",
// node's human-readable reporter's "✔ <path> (T ms)" or "✖ ...".
bool names_a_test_file(std::string_view line) {
  std::string name;
  if (starts_with(line, "ok ") || starts_with(line, "not ok ")) {
    const auto number = leading_number(line.substr(starts_with(line, "ok ") ? 3 : 7));
    if (!number || !starts_with(number->second, " - ")) return false;
    const std::string_view rest = number->second.substr(3);
    for (size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '#') return false;  // a directive: a skipped or to-do test
      if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
      name += rest[i];
    }
  } else if (starts_with(line, "✔ ") || starts_with(line, "✖ ")) {
    std::string_view rest = line.substr(std::string_view("✔ ").size());
    const size_t time = rest.rfind(" (");
    if (time == std::string_view::npos || !ends_with(rest, ")")) return false;
    name = std::string(rest.substr(0, time));
  }
  if (!starts_with(name, "/")) return false;
  for (std::string_view ext : {".js", ".cjs", ".mjs", ".jsx", ".ts", ".cts", ".mts", ".tsx"}) {
    if (ends_with(name, ext)) return true;
  }
  struct stat st {};
  return ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// node's own test runner (`node --test` behind `npm test`) ends standard output with its
// counts, one a line, "# tests N" (TAP) or "ℹ tests N" (spec), then "pass P" and "fail F";
// skipped and todo tests have lines of their own and are not in "pass". A file's own entry
// is among those counts but is no test, so the files the report above the counts names are
// taken out. (node's early releases nested each file's tests under its entry and counted the
// files alone: such a run shows no test here, never one too many.)
std::optional<TestCount> node_test_summary(std::string_view out) {
  const std::vector<std::string_view> lines = lines_of(out);
  auto count_of = [](std::string_view line, std::string_view name) -> std::optional<uint64_t> {
    for (std::string_view mark : {std::string_view("# "), std::string_view("ℹ ")}) {
      if (!starts_with(line, mark)) continue;
      const std::string_view rest = line.substr(mark.size());
      if (!starts_with(rest, name) || rest.size() == name.size() || rest[name.size()] != ' ') {
        continue;
      }
      auto n = leading_number(rest.substr(name.size() + 1));
      if (n && trim_spaces(n->second).empty()) return n->first;
    }
    return std::nullopt;
  };
  for (size_t i = lines.size(); i-- > 0;) {
    if (!count_of(lines[i], "tests")) continue;
    std::optional<uint64_t> pass, fail;
    for (size_t j = i + 1; j < lines.size() && j < i + 10; ++j) {
      if (!pass) pass = count_of(lines[j], "pass");
      if (!fail) fail = count_of(lines[j], "fail");
    }
    if (!pass || !fail) continue;
    // This run's report: from the counts of any run before it.
    uint64_t files = 0;
    for (size_t from = i; from > 0 && !count_of(lines[from - 1], "tests"); --from) {
      files += names_a_test_file(lines[from - 1]);
    }
    return TestCount{less(*pass + *fail, files), 0};
  }
  return std::nullopt;
}

// XCTest (swift test, xcodebuild) closes its outermost suite with "Test Suite 'All tests'
// passed at ..." (or failed) and "Executed N test(s), with K test(s) skipped and F failures
// ..." (the skipped part only when K > 0); skipped tests are among the N. Swift Testing closes
// its run with "Test run with N test(s) ... passed after ..." (or failed), where N counts the
// skipped tests, each of which has its own "Test ... skipped" line.
struct XcTestCounts {
  size_t started = 0;
  size_t closed = 0;
  uint64_t ran = 0;
};

void add_xctest_and_swift_testing(std::string_view text, XcTestCounts& counts) {
  const std::vector<std::string_view> lines = lines_of(text);
  uint64_t swift_testing_counted = 0, swift_testing_skipped = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = trim_spaces(lines[i]);
    constexpr std::string_view kAllTests = "Test Suite 'All tests' ";
    const size_t suite = line.find(kAllTests);
    if (suite != std::string_view::npos) {
      const std::string_view verb = line.substr(suite + kAllTests.size());
      if (starts_with(verb, "started at")) ++counts.started;
      if (!starts_with(verb, "passed at") && !starts_with(verb, "failed at")) continue;
      if (i + 1 == lines.size()) continue;
      const std::string_view executed = trim_spaces(lines[i + 1]);
      if (!starts_with(executed, "Executed ")) continue;
      const auto n = leading_number(executed.substr(9));
      if (!n) continue;
      const bool skips = executed.find(" skipped and ") != std::string_view::npos;
      ++counts.closed;
      counts.ran += less(n->first, skips ? count_after(executed, ", with ").value_or(0) : 0);
      continue;
    }
    if (line.find("Test run started.") != std::string_view::npos) {
      ++counts.started;
      continue;
    }
    constexpr std::string_view kRunWith = "Test run with ";
    const size_t run = line.find(kRunWith);
    if (run != std::string_view::npos) {
      const auto n = leading_number(line.substr(run + kRunWith.size()));
      if (n && (n->second.find(" passed after ") != std::string_view::npos ||
                n->second.find(" failed after ") != std::string_view::npos)) {
        ++counts.closed;
        swift_testing_counted += n->first;
      }
      continue;
    }
    const bool skipped_line =
        (line.size() >= 9 && line.substr(line.size() - 9) == " skipped.") ||
        line.find(" skipped: \"") != std::string_view::npos;
    if (skipped_line && line.find("Test ") != std::string_view::npos) ++swift_testing_skipped;
  }
  counts.ran += less(swift_testing_counted, swift_testing_skipped);
}

}  // namespace

std::optional<TestCount> tests_run_by_summary(const std::vector<std::string>& argv,
                                              std::string_view out, std::string_view err) {
  if (argv.empty()) return std::nullopt;
  const std::string& program = argv.front();
  if (program == "python3") {
    const auto ran = unittest_summary(err);
    return ran ? std::optional<TestCount>(TestCount{*ran, 0}) : std::nullopt;
  }
  if (program == "cargo") return cargo_summary(out, err);
  if (program == "npm") return node_test_summary(out);
  if (program == "swift" || program == "xcodebuild") {
    XcTestCounts counts;
    add_xctest_and_swift_testing(out, counts);
    add_xctest_and_swift_testing(err, counts);
    // Every run that started must have closed; none at all is no summary.
    if (counts.closed == 0 || counts.closed != counts.started) return std::nullopt;
    return TestCount{counts.ran, 0};
  }
  return std::nullopt;
}

core::GateReceipt gate_unavailable_receipt(core::GateKind kind, std::string detail) {
  core::GateReceipt r;
  r.kind = kind;
  r.passed = false;
  r.label = std::string(kGateUnavailableLabel);
  r.detail = std::move(detail);
  return r;
}

core::GateReceipt gate_failed_receipt(core::GateKind kind, std::string detail) {
  core::GateReceipt r = gate_unavailable_receipt(kind, std::move(detail));
  r.label = std::string(kGateFailedLabel);
  return r;
}

std::vector<core::GateReceipt> unavailable_gate_receipts(const std::string& detail) {
  return {rewrite_verified_labels(gate_unavailable_receipt(core::GateKind::Build, detail)),
          rewrite_verified_labels(gate_unavailable_receipt(core::GateKind::Test, detail))};
}

core::GateReceipt rewrite_verified_labels(core::GateReceipt receipt) {
  if (!receipt.passed &&
      upper_case_unicode(receipt.label).find("VERIFIED") != std::string::npos) {
    receipt.label = std::string(kGateFailedLabel);
    receipt.detail = receipt.detail
                         ? "verified label rewritten: gate did not pass (" + *receipt.detail + ")"
                         : std::string("verified label rewritten: gate did not pass");
  } else if (receipt.passed) {
    receipt.label = std::string(kVerifiedLabel);
  }
  return receipt;
}

core::CodingMissionResult coding_gates_from_receipts(std::vector<core::GateReceipt> receipts,
                                                     bool strict) {
  core::CodingMissionResult result;
  for (auto& r : receipts) r = rewrite_verified_labels(std::move(r));
  const bool all_passed =
      std::all_of(receipts.begin(), receipts.end(), [](const auto& r) { return r.passed; });
  if (receipts.empty()) {
    result.verdict = strict ? core::CodingVerdict::Error : core::CodingVerdict::ModelOk;
    result.summary = strict ? "coding gates failed" : "coding gates passed";
  } else if (!all_passed) {
    result.verdict = strict ? core::CodingVerdict::Error : core::CodingVerdict::Degraded;
    result.summary = "coding gates failed";
  } else {
    result.verdict = core::CodingVerdict::ModelOk;
    result.summary = "coding gates passed";
  }
  for (const auto& r : receipts) {
    if (r.argv.empty()) continue;
    core::Settled s;
    s.claim = "the " + r.label + " gate passes";
    s.probe = core::ProbeKind::Execution;
    s.verdict = r.passed ? r.detail.value_or("PASS")
                         : "FAILED (" + r.detail.value_or("FAIL") + ")";
    s.referent = "gate: " + r.label;
    result.knowability.settled.push_back(std::move(s));
  }
  result.gate_receipts = std::move(receipts);
  return result;
}

core::GateReceipt run_gate_kind(const GateSettings& settings, const OracleContext& oracle,
                                core::GateKind kind) {
  const auto it = std::find_if(oracle.commands.begin(), oracle.commands.end(),
                               [&](const GateCommand& c) { return c.kind == kind; });
  if (it == oracle.commands.end()) {
    return gate_unavailable_receipt(kind, "no sanctioned command for this repo kind");
  }
  const GateCommand& command = *it;
  if (auto refused = gate_command_policy(command.argv, kind, oracle.commands)) return *refused;

  std::string cwd = oracle.root;
  if (command.cwd) {
    const std::string joined = (fs::path(oracle.root) / *command.cwd).string();
    if (!core::change_set_target_inside_root(oracle.root, joined)) {
      return gate_failed_receipt(kind,
                                 "GATE-BLOCKED: gate working directory escapes the repo root");
    }
    cwd = joined;
  }

  const std::string line = command_line(command.argv);
  process::Command cmd = gate_command(
      settings, command.argv.front(),
      std::vector<std::string>(command.argv.begin() + 1, command.argv.end()));
  cmd.working_dir = cwd;
  if (command.argv.front() == "cargo") {
    auto target = cargo_target_dir(settings.temp_dir, oracle.root);
    if (!target) {
      return gate_failed_receipt(kind, "GATE-BLOCKED: cargo build folder refused: " +
                                           target.error());
    }
    cmd.env_set.emplace_back("CARGO_TARGET_DIR", target->string());
  }

  if (settings.processes == nullptr) {
    core::GateReceipt r = gate_failed_receipt(kind, line + " failed to spawn: no process runner");
    r.argv = command.argv;
    return r;
  }
  auto ran = settings.processes->run(cmd);
  if (!ran.ok()) {
    core::GateReceipt r = gate_failed_receipt(kind, line + " failed to spawn: " + ran.error().message);
    r.argv = command.argv;
    return r;
  }
  const std::string tail = command_output_tail(ran->out.bytes, ran->err.bytes);
  if (ran->timed_out) {
    core::GateReceipt r = gate_failed_receipt(
        kind, line + " timed out after " + limit_text(settings.time_limit) + " s: " + tail);
    r.argv = command.argv;
    return r;
  }
  core::GateReceipt r;
  r.kind = kind;
  r.argv = command.argv;
  if (ran->status.signal == 0) r.exit_code = ran->status.code;
  r.detail = line + " exited " + optional_code_text(r.exit_code) + ": " + tail;
  r.passed = ran->status.success();
  // A test gate vouches for the change only through tests that ran: its runner's own summary
  // must show one that ran and was not skipped. A run that ended before that summary failed,
  // whatever its exit code; one whose summary counts no test proves nothing either way.
  // (unittest from Python 3.12 on exits 5 when it found no test at all.)
  const bool unittest_found_none = command.argv.front() == "python3" && r.exit_code == 5;
  if (kind == core::GateKind::Test && (r.passed || unittest_found_none)) {
    const auto tests = tests_run_by_summary(command.argv, ran->out.bytes, ran->err.bytes);
    std::optional<core::GateReceipt> unproven;
    if (tests && tests->ran == 0) {
      // Programs without a test harness passed, but only a harness's count shows a test ran.
      const std::string_view why = tests->uncounted > 0 ? kOnlyUncountedTargets : kNoTestsRan;
      unproven = gate_unavailable_receipt(kind, std::string(why) + *r.detail);
    } else if (!tests && r.passed) {
      // npm runs whatever the package names; only node's own runner has a summary we read, so a
      // script without one proves nothing but is not taken for a run cut short either.
      unproven = command.argv.front() == "npm"
                     ? gate_unavailable_receipt(kind, std::string(kNoTestSummary) + *r.detail)
                     : gate_failed_receipt(kind, std::string(kNoTestSummary) + *r.detail);
    }
    if (unproven) {
      unproven->argv = command.argv;
      unproven->exit_code = r.exit_code;
      return *unproven;
    }
  }
  r.label = std::string(r.passed ? kVerifiedLabel : kGateFailedLabel);
  return r;
}

std::string no_test_run_grant_text() {
  return "this pairing does not grant test_run, so the gates cannot execute on this runner";
}

core::CodingMissionResult run_coding_gates(const GateSettings& settings,
                                           const core::PairKeyMaterial& pair,
                                           const std::vector<std::string>& consent,
                                           std::string_view root, bool strict) {
  if (!core::grants(pair, core::Capability::T11)) {
    return coding_gates_from_receipts(unavailable_gate_receipts(no_test_run_grant_text()), strict);
  }
  if (!list_contains_text(consent, "test_run")) {
    return coding_gates_from_receipts(unavailable_gate_receipts(std::string(kNoConsent)), strict);
  }
  // The signed root must pass the root policy before anything runs in it.
  auto checked = core::check_repository_root(root);
  if (!checked) return coding_gates_from_receipts(unavailable_gate_receipts(checked.error()), strict);

  OracleContext oracle;
  oracle.root = checked->canonical_root;
  oracle.commands = detect_gate_commands(settings, oracle.root);
  std::vector<core::GateReceipt> receipts;
  for (core::GateKind kind : {core::GateKind::Build, core::GateKind::Test}) {
    const bool detected = std::any_of(oracle.commands.begin(), oracle.commands.end(),
                                      [&](const GateCommand& c) { return c.kind == kind; });
    receipts.push_back(detected ? rewrite_verified_labels(run_gate_kind(settings, oracle, kind))
                                : gate_unavailable_receipt(kind, std::string(kNoCommandForHost)));
  }
  return coding_gates_from_receipts(std::move(receipts), strict);
}

}  // namespace kibo::runner
