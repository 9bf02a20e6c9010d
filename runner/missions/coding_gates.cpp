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

// The count before `word` on a cargo "test result:" line ("3 passed"), 0 when absent.
uint64_t count_before(std::string_view line, std::string_view word) {
  const size_t at = line.find(word);
  if (at == std::string_view::npos) return 0;
  size_t start = at;
  while (start > 0 && std::isdigit(static_cast<unsigned char>(line[start - 1]))) --start;
  uint64_t n = 0;
  for (size_t i = start; i < at; ++i) n = n * 10 + static_cast<uint64_t>(line[i] - '0');
  return n;
}

}  // namespace

bool no_tests_ran(const std::vector<std::string>& argv, std::optional<int> exit_code,
                  std::string_view out, std::string_view err) {
  if (argv.empty() || !exit_code) return false;
  const std::string text = std::string(out) + "\n" + std::string(err);
  if (argv.front() == "cargo") {
    if (*exit_code != 0) return false;
    uint64_t ran = 0;
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string_view line(text.data() + start, end - start);
      if (line.find("test result:") != std::string_view::npos) {
        ran += count_before(line, " passed") + count_before(line, " failed");
      }
      start = end + 1;
    }
    return ran == 0;
  }
  // unittest before 3.12 exits 0 after "Ran 0 tests"; later ones and pytest exit 5.
  if (*exit_code != 0 && *exit_code != 5) return false;
  if (text.find("NO TESTS RAN") != std::string::npos) return true;
  if (text.find("no tests ran") != std::string::npos) return true;
  for (size_t at = text.find("Ran 0 tests"); at != std::string::npos;
       at = text.find("Ran 0 tests", at + 1)) {
    if (at == 0 || text[at - 1] == '\n') return true;
  }
  return false;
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
  // A test command that found nothing to run proves nothing about the change.
  if (kind == core::GateKind::Test &&
      no_tests_ran(command.argv, r.exit_code, ran->out.bytes, ran->err.bytes)) {
    core::GateReceipt none = gate_unavailable_receipt(kind, "no tests ran: " + *r.detail);
    none.argv = command.argv;
    none.exit_code = r.exit_code;
    return none;
  }
  r.passed = ran->status.success();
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
