/*
 * Runs one mission file from reading to exit status. run_main reads and parses the file, executes
 * the mission while PhaseProgress rewrites a status line on the terminal, writes the result file
 * and prints a summary. The order matters after execution: the progress line is cleared first, the
 * outcome posts are waited for on every later way out, and a verdict that maps to a non-zero
 * status ends the process only once the summary is printed.
 */
#include "runner/run_command.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "base/files.h"
#include "base/ident.h"
#include "base/log.h"
#include "base/utf8.h"
#include "runner/cli/output.h"
#include "runner/missions/runner_services.h"
#include "runner/missions/unsigned_lane.h"

namespace kibo::runner {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRunTarget = "kibo_mcp::run";

// While a mission runs, a terminal on standard error shows the phase it is in and the time
// since it started, one line rewritten per phase and cleared before the summary; standard
// error that is not a terminal gets nothing.
class PhaseProgress {
 public:
  // Elapsed time comes from the monotonic clock, so a change of the wall clock does not disturb
  // it. The clock is held by reference and must outlive this object.
  explicit PhaseProgress(const time::Clock& clock)
      : clock_(clock), start_(clock.monotonic_nanos()), on_terminal_(::isatty(STDERR_FILENO) == 1) {}
  // Not copyable: the hook points at one particular object, and its shown_ flag has to be the one
  // that clear() reads.
  PhaseProgress(const PhaseProgress&) = delete;
  PhaseProgress& operator=(const PhaseProgress&) = delete;

  core::PhaseStartHook hook() {
    // An empty hook keeps escape sequences out of redirected error output.
    if (!on_terminal_) return {};
    return [this](core::Phase phase) { show(phase); };
  }

  void clear() {
    // The carriage return goes to the start of the line and ESC[K erases the rest, so a shorter
    // phase name leaves no remains of a longer one.
    if (shown_) write_all("\r\x1b[K");
    shown_ = false;
  }

 private:
  void show(core::Phase phase) {
    // 65 seconds print as "1m05s": 65 / 60 is 1, and the remainder 5 gets a leading zero.
    const int64_t seconds = (clock_.monotonic_nanos() - start_) / 1'000'000'000;
    write_all("\r\x1b[Kkibo-mcp: " + std::string(core::phase_display_name(phase)) + " (" +
              std::to_string(seconds / 60) + "m" + (seconds % 60 < 10 ? "0" : "") +
              std::to_string(seconds % 60) + "s)");
    shown_ = true;
  }
  static void write_all(std::string_view text) {
    // write() may take just part of the text or be interrupted by a signal, so the loop continues
    // with what is left. Another failure drops the text and lets the mission go on.
    while (!text.empty()) {
      const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      text.remove_prefix(static_cast<size_t>(n));
    }
  }

  const time::Clock& clock_;
  int64_t start_;
  bool on_terminal_;
  bool shown_ = false;
};

}  // namespace

fs::path run_result_path(const fs::path& mission_file, const core::MissionEnvelope& mission) {
  if (const auto& ret = mission.return_channel;
      ret && (ret->channel == "folder" || ret->channel == "icloud") &&
      !utf8::is_blank(ret->address)) {
    // The mission id becomes a file name here, so it is sanitized first.
    return fs::path(ret->address) / (ident::sanitize_file_stem(mission.mission_id) + ".result.json");
  }
  // "/jobs/a.json" gives "/jobs/a.result.json"; a path without a stem falls back to the sanitized
  // mission id.
  std::string stem = mission_file.stem().string();
  if (stem.empty()) stem = ident::sanitize_file_stem(mission.mission_id);
  return mission_file.parent_path() / (stem + ".result.json");
}

int run_exit_status(core::AgentVerdict verdict) {
  switch (verdict) {
    case core::AgentVerdict::ModelOk:
    case core::AgentVerdict::Substituted: return 0;
    case core::AgentVerdict::Degraded:
    case core::AgentVerdict::Floor: return 2;
    case core::AgentVerdict::Error: break;
  }
  return 1;
}

Result<void> run_main(const platform::Context& context, const commands::Run& run,
                      const RunnerServices& services, const DeviceLinkKeyStore& store,
                      const OutcomeLog& outcome_log) {
  const fs::path mission_file(run.file);
  log::info(kRunTarget, "running mission " + run.file);

  auto text = files::read_whole_file(mission_file, kMissionFileMaxBytes);
  if (!text) return err("could not read mission " + run.file + ": " + text.error());
  // The read has two layers: an error for a failed read, and an empty optional for a missing file,
  // which gets the system's usual text.
  if (!text->has_value()) {
    return err("could not read mission " + run.file + ": " +
               std::make_error_code(std::errc::no_such_file_or_directory).message());
  }
  if (!utf8::is_valid(**text)) {
    return err("could not read mission " + run.file + ": stream did not contain valid UTF-8");
  }
  auto mission = core::parse_mission_envelope(**text);
  if (!mission) return err(std::move(mission).error());

  // Declared before the call because the hook points back into this object while the mission runs.
  PhaseProgress progress(*context.clock);
  auto result = execute_unsigned_mission_here(context, services, *mission, store, progress.hook());
  // Comes before the error check, so an error message also starts on a clean line.
  progress.clear();
  if (!result) return err(std::move(result).error());
  // The process ends soon after the mission; its outcome post goes out first, also when
  // writing the result fails below.
  struct PostsSettle {
    const OutcomeLog& log;
    ~PostsSettle() { log.wait_for_posts(); }
  } settle{outcome_log};

  const fs::path result_path = run_result_path(mission_file, *mission);
  std::error_code ec;
  // A bare file name such as "a.json" has an empty parent, and there is no folder to create.
  if (result_path.has_parent_path()) {
    fs::create_directories(result_path.parent_path(), ec);
    if (ec) return err(ec.message());
  }
  auto pretty = core::render_result_envelope_pretty(*result);
  if (!pretty) return err(std::move(pretty).error());
  if (auto wrote = files::atomic_write(result_path, *pretty, context.atomic_stage_dir()); !wrote) {
    return err(wrote.error());
  }

  const uint64_t duration_ms =
      result->runner.execution ? result->runner.execution->duration_ms : 0;
  AnswerOutput answer;
  answer.write("✓ ran mission " + run.file + " → " + result_path.string() + "\n");
  answer.write("kibo-mcp verdict: " + std::string(core::to_text(result->agent_verdict)) + "\n");
  answer.write("engine: " + result->runner.engine + "\n");
  answer.write("duration_ms: " + std::to_string(duration_ms) + "\n");
  answer.write("result: " + result_path.string() + "\n");
  Result<void> printed = answer.finish(Result<void>());
  // A failed summary is returned as the command's error, ahead of the verdict's own status.
  if (!printed) return printed;

  const int status = run_exit_status(result->agent_verdict);
  // `run` is not long-running: a mission that did not succeed ends here, with nothing more
  // printed and nothing kept in daemon-errors.log.
  if (status != 0) {
    // std::_Exit runs no destructors, so settle would not wait here and the wait is made by hand.
    outcome_log.wait_for_posts();
    std::_Exit(status);
  }
  return printed;
}

}  // namespace kibo::runner
