#include "runner/watch_handler.h"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "base/log.h"
#include "runner/health/runner_doctor.h"
#include "runner/link/pairing_controls.h"
#include "runner/daemon_log.h"
#include "runner/log_setup.h"
#include "runner/watch/watch_shutdown.h"

namespace kibo::runner {

namespace {

// The lane this runner runs, as watch_command chooses it from the options; a folder lane
// without --dir is the watch settings' folder, which the doctor reads afresh.
DoctorRunnerLane runner_lane_of(const commands::Watch& options) {
  if (options.github) return {WatchLane{"github", *options.github}, {}};
  if (options.mail) return {WatchLane{"gmail", *options.mail}, {}};
  if (options.imap) return {WatchLane{"imap", *options.imap}, {}};
  return {WatchLane{}, options.dir ? std::filesystem::path(*options.dir) : std::filesystem::path()};
}

void start_link_thread(const platform::Context& context, const LinkServiceLoop& link_service) {
  try {
    std::thread([context_copy = context, body = link_service] {
      std::string cut(kLinkThreadName.substr(0, 15));
      pthread_setname_np(pthread_self(), cut.c_str());
      body(context_copy);
    }).detach();
  } catch (const std::system_error& e) {
    log::error(kMainTarget, std::string("link service did not start: ") + e.what());
  }
}

}  // namespace

Result<void> watch_main(const platform::Context& context, const commands::Watch& options,
                        LinkServiceLoop link_service, WatchCommandServices services) {
  if (options.link && !options.once) {
    // The link service reaches the device-link stores and Drive: it starts only once this
    // process holds the target's instance lock and runs the repository authority, so that a
    // second runner refused by the lock touches nothing. Every source starts the authority
    // right after taking its lock and before its first cycle.
    services.start_authority = [context, start = std::move(services.start_authority),
                                body = std::move(link_service), started = false](
                                   bool once, const std::filesystem::path& dir) mutable {
      auto authority = start(once, dir);
      if (authority && !started) {
        started = true;
        start_link_thread(context, body);
      }
      return authority;
    };
  }
  return watch_command(context, options, std::move(services));
}

WatchCommandServices program_watch_services(const platform::Context& context,
                                            const commands::Watch& options,
                                            DeviceLinkKeyStore key_store,
                                            const ProgramDriveLane& drive, RunnerServices runner,
                                            std::shared_ptr<const LinkSightings> sightings) {
  // Once a stop is requested, a Drive call Google refuses is not tried again: the runner
  // gives up the uploads it still owes (its final 'stopped' beats get one try each) and
  // leaves well within the stop grace, releasing the folder for the next runner.
  if (drive.lane().ok()) (*drive.lane())->store_retry.give_up = [] { return stop_requested(); };
  auto doctor = program_doctor_services(context, runner.model_access, key_store, drive.access(),
                                        std::move(sightings), runner_lane_of(options));
  return WatchCommandServices(
      [&context](std::string_view line) {
        if (auto dir = log_dir(context)) daemon_error_sink(*context.clock, *dir, line);
      },
      std::move(key_store), std::move(runner), watch_drive_lane(drive),
      [&context, drive](bool once, const std::filesystem::path& dir) {
        return start_watch_authority(context, once, dir, drive);
      },
      [&context, doctor = std::move(doctor)] {
        if (auto dir = context.config_dir()) doctor_cadence_tick(context, *dir, doctor);
      },
      [&context] { refresh_controls_overlay(context); });
}

}  // namespace kibo::runner
