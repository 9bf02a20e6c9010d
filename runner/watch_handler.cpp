#include "runner/watch_handler.h"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "base/log.h"
#include "runner/health/runner_doctor.h"
#include "runner/link/pairing_controls.h"
#include "runner/startup.h"
#include "runner/watch/google_drive_connect.h"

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

}  // namespace

Result<void> watch_main(const platform::Context& context, const commands::Watch& options,
                        LinkServiceLoop link_service, WatchCommandServices services) {
  if (options.link && !options.once) {
    try {
      std::thread([context_copy = context, body = std::move(link_service)] {
        std::string cut(kLinkThreadName.substr(0, 15));
        pthread_setname_np(pthread_self(), cut.c_str());
        if (body) body(context_copy);
      }).detach();
    } catch (const std::system_error& e) {
      log::error(kMainTarget, std::string("link service did not start: ") + e.what());
    }
  }
  if (!services.daemon_error) {
    services.daemon_error = [&context](std::string_view line) {
      if (auto dir = log_dir(context)) daemon_error_sink(*context.clock, *dir, line);
    };
  }
  if (!services.hooks.doctor_tick) {
    services.hooks.doctor_tick = [&context,
                                  doctor = program_doctor_services(context, services.key_store,
                                                                  program_drive_lane_access(context),
                                                                  runner_lane_of(options))] {
      if (auto dir = context.config_dir()) doctor_cadence_tick(context, *dir, doctor);
    };
  }
  if (!services.hooks.refresh_controls_overlay) {
    services.hooks.refresh_controls_overlay = [&context] { refresh_controls_overlay(context); };
  }
  return watch_command(context, options, std::move(services));
}

}  // namespace kibo::runner
