// The coding loop of a signed mission: the change set read out of the engine's artifact,
// screened against the signed root and applied with `git apply`, then the gates; and
// `run_mission`, which joins the pre-run gate, the test request road and the execution for the
// runner loop's durable run.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "base/result.h"
#include "core/provider_capsules/pair_key_material.h"
#include "core/mission/mission.h"
#include "core/mission/mission_journal.h"
#include "core/mission/mission_result.h"
#include "core/repo_tools/sandbox_test.h"
#include "platform/context.h"
#include "runner/link/device_link.h"
#include "runner/missions/coding_gates.h"
#include "runner/missions/durable_run.h"
#include "runner/missions/mission_keys.h"
#include "runner/missions/runner_services.h"

namespace kibo::runner {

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

// Runs `git apply --whitespace=nowarn -` in the root with the diff on standard input and fills
// the applier's fields of the receipt (argv, exit code, tail, applied, refusal).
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
std::string_view capability_tool_name(core::Capability capability);

// What run_mission takes from elsewhere than the context; every member is required. The
// program's come from program_coding_loop_settings; tests narrow them.
struct CodingLoopSettings {
  CodingLoopSettings(std::chrono::milliseconds gate_time_limit, MissionExecution execute,
                     core::SandboxSetting sandbox);
  std::chrono::milliseconds gate_time_limit;
  MissionExecution execute;
  core::SandboxSetting sandbox;
};

// The program's settings: the gates' full time limit, mission_execution over the services and
// configuration folder (which must outlive it), and the context's sandbox.
CodingLoopSettings program_coding_loop_settings(const platform::Context& context,
                                                const RunnerServices& services,
                                                const std::filesystem::path& config_dir);

// One signed mission for the runner loop: the pre-run gate (a refusal comes back unchanged and
// leaves no outcome record), the test request road, or the execution followed, for a coding
// mission, by the change set and the gates; the outcome record appended.
Result<core::ResultEnvelope, core::MissionAuthorizationError> run_mission(
    const platform::Context& context, const RunnerServices& services,
    const core::MissionEnvelope& mission, const core::PairKeyMaterial& pair,
    const std::optional<std::filesystem::path>& lane_folder, const DeviceLinkKeyStore& store,
    const std::filesystem::path& config_dir, DurableRunContext* durable,
    const std::atomic<bool>& cancel, const CodingLoopSettings& settings);

}  // namespace kibo::runner
