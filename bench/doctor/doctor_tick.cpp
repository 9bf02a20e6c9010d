// Times the watch loop's doctor cadence tick over the environment it is started in: prints the
// median milliseconds of the ticks and the sizes of the two report files.
// Usage: bench_doctor_tick <ticks>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "runner/health/runner_doctor.h"
#include "runner/install/service.h"
#include "runner/keys/runner_receipt_key.h"
#include "runner/link/device_link.h"
#include "runner/link/mac_link_service.h"
#include "runner/program_context.h"
#include "runner/program_model_access.h"
#include "runner/watch/google_drive_connect.h"

// Builds the doctor's services once, runs the cadence tick repeatedly with them and keeps one
// duration per run. Three parts of the work are then timed separately in the same way, and the
// report sizes are read from the configuration folder last, after the ticks. The breakdown goes to
// standard error, which leaves a single line of three numbers on standard output for a script to
// read.
int main(int argc, char** argv) {
  using namespace kibo;
  // At least one tick is needed because the medians index into the list of times. The default of
  // 21 is odd, so index 10 is the true middle value.
  const int ticks = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  const platform::Context context = runner::program_context();
  auto config = context.config_dir();
  if (!config) {
    std::fprintf(stderr, "no configuration folder\n");
    return 1;
  }
  const runner::DoctorServices services =
      runner::program_doctor_services(
          context, runner::recorded_model_access(context, runner::runner_key_store()),
          runner::runner_key_store(),
          runner::ProgramDriveLane(runner::drive::new_drive_lane(context)).access(),
          std::make_shared<runner::LinkSightings>());
  std::vector<double> ms;
  for (int i = 0; i < ticks; ++i) {
    const auto start = std::chrono::steady_clock::now();
    runner::doctor_cadence_tick(context, *config, services);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  // Where a tick's time goes, each part timed on its own (to standard error).
  auto median_of = [&](auto&& part) {
    std::vector<double> t;
    for (int i = 0; i < ticks; ++i) {
      const auto start = std::chrono::steady_clock::now();
      part();
      t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
  };
  // The label is looked up in a run of its own, so its time is a share of the inputs figure and
  // not to be added to it.
  std::fprintf(stderr, "  inputs %.3f ms, of which the service label %.3f ms; receipt key %.3f ms\n",
               median_of([&] { services.cadence_inputs(std::nullopt); }),
               median_of([&] { runner::installed_service_label(context); }),
               median_of([&] { runner::receipt_key_facts(context, runner::receipt_key_file_in(*config)); }));
  std::printf("%.3f %ju %ju\n", ms[ms.size() / 2],
              static_cast<uintmax_t>(std::filesystem::file_size(*config / "doctor-report.json")),
              static_cast<uintmax_t>(std::filesystem::file_size(*config / "doctor-report.signed.json")));
  return 0;
}
