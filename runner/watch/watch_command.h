// The `watch` command: the background runner's choice of one mission source (GitHub, Gmail,
// IMAP, or a watch folder), that source's settings, the wait for an iCloud folder that is not
// there yet, the per-target instance lock, the repository authority, and the one loop instance
// that serves the source. Everything it holds is released when it returns: the authority
// first, then the lock, then the folder's access.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/process.h"
#include "base/result.h"
#include "base/time.h"
#include "platform/context.h"
#include "platform/icloud.h"
#include "runner/authority/owner_ipc_server.h"
#include "runner/cli/command.h"
#include "runner/link/device_link.h"
#include "runner/missions/runner_services.h"
#include "runner/watch/watch_drive_lane.h"
#include "runner/watch/google_drive_connect.h"
#include "runner/watch/watch.h"

namespace kibo::runner {

inline constexpr std::chrono::seconds kFolderWaitFirstBackoff{5};
inline constexpr std::chrono::seconds kFolderWaitMaxBackoff{60};
inline constexpr uint64_t kFolderWaitGiveUpSecs = 1799;
inline constexpr std::chrono::seconds kBrctlRequestEvery{300};

// How the wait for a watch folder reaches the world; the program's by default.
struct FolderWaitSeams {
  // Creates the folder with its parents and opens it for listing.
  std::function<Result<void, platform::IoError>(const std::filesystem::path& folder)> probe;
  // Starts `brctl download <folder>` with its output discarded.
  std::function<Result<process::StartedChild, process::SpawnError>(
      const std::filesystem::path& folder)>
      start_download;
  time::Sleeper* sleeper = nullptr;  // none: real sleeps
};

// Makes the folder available: at once when waiting is not allowed, otherwise retried with a
// back-off of 5 s doubling to 60 s while the error is EPERM or a dataless placeholder, giving
// up after more than 1799 s; `brctl download` asked for at most every 300 s. The probe's last
// error when it never became available. Lines for daemon-errors.log go to `daemon_error`.
Result<void, platform::IoError> wait_for_watch_folder(
    const platform::Context& context, const std::filesystem::path& folder, bool may_wait,
    const std::function<void(std::string_view)>& daemon_error, FolderWaitSeams seams = {});

// Whether two paths name the same folder component by component (links are not resolved).
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

// What the command takes from the rest of the program. The constructor takes every service;
// only the folder wait's seams keep the program's own by default.
struct WatchCommandServices {
  using AuthorityStart = std::function<Result<std::unique_ptr<AuthorityServer>>(
      bool once, const std::filesystem::path& config_dir)>;
  WatchCommandServices(std::function<void(std::string_view)> daemon_error,
                       DeviceLinkKeyStore key_store, RunnerServices runner,
                       std::shared_ptr<WatchDriveLane> drive_lane, AuthorityStart start_authority,
                       std::function<void()> doctor_tick,
                       std::function<void()> refresh_controls_overlay);
  // Appends one line to daemon-errors.log.
  std::function<void(std::string_view)> daemon_error;
  DeviceLinkKeyStore key_store;
  // Model access and the outcome log of every mission the runner finishes.
  RunnerServices runner;
  // The Google Drive mission lane the loop polls: a view of the program's one Drive lane,
  // the same lane the owner socket's Drive methods work on.
  std::shared_ptr<WatchDriveLane> drive_lane;
  // Starts the repository authority (none under --once).
  AuthorityStart start_authority;
  // Housekeeping of other parts, handed to the loop unchanged (each source adds its own).
  std::function<void()> doctor_tick;
  std::function<void()> refresh_controls_overlay;
  FolderWaitSeams folder_wait;
};

// The program's authority start: the store in the configuration folder, the owner socket over
// the program's Drive lane and device link, and test runs of repository actions in the
// context's sandbox. Refused with the lane's reason when there is no Drive lane.
Result<std::unique_ptr<AuthorityServer>> start_watch_authority(
    const platform::Context& context, bool once, const std::filesystem::path& config_dir,
    const ProgramDriveLane& drive);

// Why the options cannot be run at all, judged before anything starts: a poll interval of 0
// would check the source without pause (a `--once` pass never waits). None when they can.
std::optional<std::string> watch_options_refusal(const commands::Watch& options);

// The handler's body: the source, its set-up, the loop; the loop's result.
Status watch_command(const platform::Context& context, const commands::Watch& options,
                     WatchCommandServices services);

}  // namespace kibo::runner
