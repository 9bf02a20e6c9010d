// The build and test gates of a coding mission: the repository's commands detected (Cargo,
// SwiftPM, npm, unittest, Xcode), screened by the gate command policy and run with a scrubbed
// environment and a time limit, and the receipts they leave.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/environment.h"
#include "base/process.h"
#include "base/result.h"
#include "core/provider_capsules/pair_key_material.h"
#include "core/mission/mission_result.h"
#include "platform/context.h"
#include "runner/missions/exec_oracle.h"

namespace kibo::runner {

// A gate command that runs longer than this is killed with its whole process group.
inline constexpr std::chrono::seconds kGateTimeLimit{900};
// Receipts keep this many characters of a command's output, after "…".
inline constexpr size_t kOutputTailChars = 400;

inline constexpr std::string_view kVerifiedLabel = "VERIFIED";
inline constexpr std::string_view kGateFailedLabel = "GATE-FAILED";
inline constexpr std::string_view kGateUnavailableLabel = "GATE-UNAVAILABLE";

// How gate commands (and `xcrun`) are started: the process runner, the runner's environment
// (only the scrubbed names are passed on), the per-user temporary folder that holds the cargo
// build folders, and the time limit of one command.
struct GateSettings {
  const process::ProcessRunner* processes = nullptr;
  EnvironmentLookup environment;
  std::filesystem::path temp_dir;
  std::chrono::milliseconds time_limit = kGateTimeLimit;
};

// The settings of this program's context, with the standard time limit.
GateSettings gate_settings(const platform::Context& context);

// The environment a gate starts from: PATH, HOME, USER, LOGNAME, LANG, the LC_ variables, TZ,
// TMPDIR, CARGO_HOME and RUSTUP_HOME when the runner has them; nothing else (no provider keys,
// no route token, no KIBO_ or VORN_ variable).
std::vector<std::pair<std::string, std::string>> gate_environment(const EnvironmentLookup& env);

// Standard output, "\n", standard error, trimmed, with secret-looking lines redacted; longer
// than 400 characters: "…" and the last 400 characters (never a split character).
std::string command_output_tail(std::string_view out, std::string_view err);

// What a test run's own report counts.
struct TestCount {
  uint64_t ran = 0;        // tests that ran and were not skipped
  uint64_t uncounted = 0;  // test programs without a test harness (cargo's harness = false)
};

// How many tests ran and were not skipped, as the test runner's own closing summary counts
// them: unittest's last "Ran N tests" with its status line (less "skipped=K"); cargo's "test
// result:" lines summed (passed and failed, doc-tests included; one per libtest binary cargo
// started, a binary that prints no "running N tests" counted as uncounted); node's test
// runner's "pass"/"fail" counts behind npm, never more than the tests its report names (a
// test file's own entry, a skipped or to-do test is none); XCTest's "Executed" line of 'All
// tests' and Swift Testing's "Test run with" line (less its skipped tests). None when the run
// shows no such summary: it ended before printing it, or its runner prints none of these.
std::optional<TestCount> tests_run_by_summary(const std::vector<std::string>& argv,
                                              std::string_view out, std::string_view err);

// "Some(<code>)" or "None".
std::string optional_code_text(const std::optional<int32_t>& code);

// The cargo build folder of a repository: <temp>/vorn-gate-targets/<16 hex digits of a 64-bit
// hash of the canonical root>. The shared folder is created 0700 and refused when it is not a
// real folder owned by this user.
Result<std::filesystem::path> cargo_target_dir(const std::filesystem::path& temp_dir,
                                               std::string_view root);

// 1 to 128 characters of ASCII letters, digits, '.', '_' and '-', not starting with '-', not "..".
bool is_valid_xcode_name(std::string_view name);
// 1 to 64 hexadecimal digits and '-', not starting with '-'.
bool is_valid_device_id(std::string_view id);

// An Xcode project found in a folder, with its scheme and the chosen simulator.
struct XcodeGate {
  std::string project;
  std::string scheme;
  std::optional<std::string> folder;  // relative to the root; none for the root itself
  std::optional<std::string> simulator_id;
  bool operator==(const XcodeGate&) const = default;
};

// The Xcode project of folder F (its entry names, its name relative to the root), its first
// shared scheme, and the first available iOS simulator from `xcrun simctl` (booted first).
std::optional<XcodeGate> discover_xcode_gate(const GateSettings& settings,
                                             const std::filesystem::path& folder,
                                             const std::vector<std::string>& entries,
                                             const std::optional<std::string>& relative);

// The root's entry names that are valid UTF-8, sorted.
std::vector<std::string> root_entry_names(const std::filesystem::path& root);

// The gate commands the root supports, in detection order.
std::vector<GateCommand> detect_gate_commands(const GateSettings& settings,
                                              const std::filesystem::path& root);

// The root and its detected commands.
struct OracleContext {
  std::string root;
  std::vector<GateCommand> commands;
};

core::GateReceipt gate_unavailable_receipt(core::GateKind kind, std::string detail);
core::GateReceipt gate_failed_receipt(core::GateKind kind, std::string detail);
// Build then test, both unavailable with the detail (labels normalised).
std::vector<core::GateReceipt> unavailable_gate_receipts(const std::string& detail);
// A failed receipt never says VERIFIED; a passed one always does. Idempotent.
core::GateReceipt rewrite_verified_labels(core::GateReceipt receipt);
// The verdict, summary, knowability and normalised receipts.
core::CodingMissionResult coding_gates_from_receipts(std::vector<core::GateReceipt> receipts,
                                                     bool strict);

// Screens and runs the first command of the kind (working folder inside the root, scrubbed
// environment, CARGO_TARGET_DIR for cargo, the time limit over the whole process group). A test
// command that exits 0 verifies only when its summary counts a test that ran; a summary that
// counts none is "GATE-UNAVAILABLE" ("no tests ran: ", or "no tests counted: " when programs
// without a test harness were all that passed), a run without one "GATE-FAILED" ("no test
// summary: ").
core::GateReceipt run_gate_kind(const GateSettings& settings, const OracleContext& oracle,
                                core::GateKind kind);

// The detail of the gate receipts when the pairing does not grant test_run.
std::string no_test_run_grant_text();

// The gate step: grant, consent, the root policy, detection, one build and one test receipt.
core::CodingMissionResult run_coding_gates(const GateSettings& settings,
                                           const core::PairKeyMaterial& pair,
                                           const std::vector<std::string>& consent,
                                           std::string_view root, bool strict);

}  // namespace kibo::runner
