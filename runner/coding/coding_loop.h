// The coding loop of a signed mission: the repository's build and test gates (detected,
// screened by the gate command policy and run with a scrubbed environment and a time limit),
// the change set read out of the engine's artifact, screened against the signed root and
// applied with `git apply`, the runner test request of a paired phone, and `run_mission`,
// which joins them for the runner loop's durable run.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/environment.h"
#include "base/process.h"
#include "base/result.h"
#include "capsules/pair_key_material.h"
#include "core/mission/mission.h"
#include "core/mission/mission_result.h"
#include "core/repo_tools/sandbox_test.h"
#include "platform/context.h"
#include "runner/coding/exec_oracle.h"
#include "runner/coding/runner.h"

namespace kibo::runner {

// ================================================================ coding gates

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
// environment, CARGO_TARGET_DIR for cargo, the time limit over the whole process group).
core::GateReceipt run_gate_kind(const GateSettings& settings, const OracleContext& oracle,
                                core::GateKind kind);

// The detail of the gate receipts when the pairing does not grant test_run.
std::string no_test_run_grant_text();

// The gate step: grant, consent, the root policy, detection, one build and one test receipt.
core::CodingMissionResult run_coding_gates(const GateSettings& settings,
                                           const capsules::PairKeyMaterial& pair,
                                           const std::vector<std::string>& consent,
                                           std::string_view root, bool strict);

// ================================================================ change set

// True for "diff --git " and "--- " lines.
bool is_diff_header_line(std::string_view line);

// The unified diff of an artifact: its fenced blocks (``` or ~~~) that hold a diff header line,
// joined; without one, everything from the first diff header line on; else none.
std::optional<std::string> extract_change_set_diff(std::string_view artifact);

// The note rule of the envelope's `error`: the note, or the old text, "; " and the note.
void append_envelope_note(core::ResultEnvelope& envelope, std::string_view note);

// The paths a diff would make git write or read, as git reads them: the names of
// "diff --git ", "--- " and "+++ " lines (C-quoted names unquoted; both the name with one
// "a/" or "b/" dropped and with its first component dropped, as `git apply -p1` does), the
// names of "rename from/to" and "copy from/to" lines; hunk bodies are skipped by their line
// counts. `symbolic_links` holds the paths of the file sections that carry mode 120000.
struct DiffWriteTargets {
  std::vector<std::string> paths;
  std::vector<std::string> symbolic_links;
};
DiffWriteTargets diff_write_targets(std::string_view diff);

// Git's C-quoted path ("a\\tb", octal escapes) unquoted; a text without quotes unchanged.
std::string unquote_git_path(std::string_view text);

// The first target of the diff that must not be written, with the refusal text
// ("change-set target leaves the signed repo root: " or "change-set target is inside the repo
// but never writable: ", then the path); none when every target may be written.
struct TargetRefusal {
  std::string path;
  std::string text;
};
std::optional<TargetRefusal> screen_change_set_targets(std::string_view signed_root,
                                                       std::string_view canonical_root,
                                                       std::string_view diff);

// Runs `git apply --whitespace=nowarn -` in the root with the diff on standard input and fills
// the applier's fields of the receipt (argv, exit code, tail, applied, refusal).
// What verified a coding mission's work, in its result's verification.
inline constexpr std::string_view kCodingVerificationMethod = "git-apply+coding-gates";
// The notes on the owner's working tree after a failed gate.
inline constexpr std::string_view kTreeRestoredNote =
    "a gate failed, so the change set was taken back out of the working tree, which is as it "
    "was before this mission; the change set stays in coding_change_set for review";
inline constexpr std::string_view kTreeChangedNote =
    "a gate failed, but the working tree changed after the change set was applied, so it was "
    "left as it is; the change set is in coding_change_set for review";
inline constexpr std::string_view kTreeNotRestoredNote =
    "a gate failed, but the change set could not be taken back out of the working tree: ";

void apply_change_set(const process::ProcessRunner& processes, std::string_view root,
                      const std::string& diff, core::ChangeSetReceipt& receipt);

// `git -C root a1 a2`: standard output (invalid UTF-8 replaced), or none when git cannot start
// or exits non-zero.
std::optional<std::string> git_in_repo_output(const process::ProcessRunner& processes,
                                              std::string_view root, std::string_view a1,
                                              std::string_view a2);

// HEAD, "\n" and the porcelain status of a coding mission's signed root; none otherwise.
std::optional<std::string> repo_state_snapshot(const process::ProcessRunner& processes,
                                               const core::MissionEnvelope& mission);

// The tool name of each capability, as the pairing grant names tools.
std::string_view capability_tool_name(capsules::Capability capability);

// ================================================================ test request

inline constexpr std::string_view kRepoTestRefused = "vorn-runner/repo-test-refused";
inline constexpr std::string_view kRepoTestEngine = "vorn-runner/repo-test";

// The runner test request of a signed mission (its sixteen checks, then the sandboxed run and
// the signed result). Never fails: every refusal is an envelope.
core::ResultEnvelope run_runner_test_request(
    const platform::Context& context, const core::MissionEnvelope& mission,
    const capsules::PairKeyMaterial& pair, const std::optional<std::filesystem::path>& lane_folder,
    const core::SandboxSetting& sandbox);

// The sandbox of this program's context.
core::SandboxSetting sandbox_setting(const platform::Context& context);

// ================================================================ run_mission

// What run_mission may take from elsewhere than the context; tests narrow them.
struct CodingLoopSettings {
  std::chrono::milliseconds gate_time_limit = kGateTimeLimit;
  MissionExecution execute;                    // empty: mission_execution
  std::optional<core::SandboxSetting> sandbox;  // empty: sandbox_setting(context)
};

// One signed mission for the runner loop: the pre-run gate (a refusal comes back unchanged and
// leaves no outcome record), the test request road, or the execution followed, for a coding
// mission, by the change set and the gates; the outcome record appended.
Result<core::ResultEnvelope, core::MissionAuthorizationError> run_mission(
    const platform::Context& context, const RunnerServices& services,
    const core::MissionEnvelope& mission, const capsules::PairKeyMaterial& pair,
    const std::optional<std::filesystem::path>& lane_folder, const DeviceLinkKeyStore& store,
    const std::filesystem::path& config_dir, DurableRunContext* durable,
    const std::atomic<bool>& cancel, const CodingLoopSettings& settings = {});

}  // namespace kibo::runner
