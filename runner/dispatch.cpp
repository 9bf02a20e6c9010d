/*
 * Maps the parsed command to the code that runs it. The index of the Command variant picks a row
 * of a constant table, and the row's captureless lambda unpacks its alternative and passes on the
 * services that subcommand needs. Since the lookup goes by position and not by name, two checks at
 * compile time hold the row order and the presence of handlers; a new subcommand needs its row at
 * the matching position.
 */
#include "runner/dispatch.h"

#include <array>
#include <memory>
#include <iostream>
#include <string>

#include "runner/cli/config_command.h"
#include "runner/cli/configure_watch.h"
#include "runner/couriers/news.h"
#include "runner/health/pair_key_health.h"
#include "runner/health/runner_doctor.h"
#include "runner/health/status_report.h"
#include "runner/health/update_command.h"
#include "runner/install/lifecycle.h"
#include "runner/install/retire_legacy.h"
#include "runner/keys/runner_receipt_key.h"
#include "runner/keys/key_command.h"
#include "runner/keys/probe_provider.h"
#include "runner/link/link_command.h"
#include "runner/link/link_qr.h"
#include "runner/serve_api/serve_api_command.h"
#include "runner/mcp/serve_http_token.h"
#include "runner/mcp/server.h"
#include "runner/run_command.h"
#include "runner/watch_handler.h"
#include "runner/watch/google_drive_connect.h"
#include "runner/link/mac_link_pairs.h"
#include "runner/link/mac_link_service.h"

namespace kibo::runner {

namespace {

using X = const platform::Context&;
using S = const ProgramServices&;

// One row per Command alternative, in the same order. A handler takes its own alternative
// with std::get and the services it uses from the program's record.
constexpr std::array<HandlerEntry, std::variant_size_v<Command>> kHandlers = {{
    {"serve",
     [](X x, S s, const Command& c) {
       return serve_main(x, std::get<commands::Serve>(c), program_mcp_services(x, s));
     }},
    {"serve-api",
     [](X x, S s, const Command& c) {
       return serve_api_main(x, std::get<commands::ServeApi>(c), s.runner.model_access);
     }},
    {"run",
     [](X x, S s, const Command& c) {
       // The outcome log must be set by the time run is dispatched, since it is dereferenced here.
       return run_main(x, std::get<commands::Run>(c), s.runner, s.key_store, *s.outcome_log);
     }},
    {"watch",
     [](X x, S s, const Command& c) {
       // The link thread notes each pass here and the doctor's cadence reads it.
       auto sightings = std::make_shared<LinkSightings>();
       // The link callback captures by value, so it does not refer to this handler's locals. The
       // copied sightings pointer still names the one object also given to program_watch_services,
       // which is how passes noted on one side are seen on the other.
       return watch_main(
           x, std::get<commands::Watch>(c),
           [drive = s.drive_lane.access(), model_access = s.runner.model_access,
            sightings](const platform::Context& context) {
             run_link_service(context, drive, sightings, program_reporting_probe(model_access));
           },
           program_watch_services(x, std::get<commands::Watch>(c), s.key_store, s.drive_lane,
                                  s.runner, sightings));
     }},
    {"link",
     [](X x, S s, const Command& c) {
       return link_main(x, std::get<commands::Link>(c), s.drive_lane.access(),
                        standard_link_pass_access(program_reporting_probe(s.runner.model_access)));
     }},
    {"unlink",
     [](X x, S s, const Command& c) {
       // Unlike link, unlink passes no probe to its link pass access.
       return unlink_main(x, std::get<commands::Unlink>(c), s.drive_lane.access(),
                          standard_link_pass_access());
     }},
    {"config",
     [](X x, S, const Command& c) { return config_main(x, std::get<commands::Config>(c)); }},
    {"status",
     [](X x, S s, const Command&) {
       return status_command(
           x, program_status_sources(x, s.runner.model_access, s.drive_lane.access()),
           program_status_places(x), std::cout);
     }},
    {"token", [](X x, S, const Command& c) { return token_main(x, std::get<commands::Token>(c)); }},
    {"update",
     [](X x, S, const Command& c) { return update_main(x, std::get<commands::Update>(c)); }},
    {"start", [](X x, S, const Command& c) { return start_main(x, std::get<commands::Start>(c)); }},
    {"stop", [](X x, S, const Command& c) { return stop_main(x, std::get<commands::Stop>(c)); }},
    {"uninstall",
     [](X x, S, const Command& c) { return uninstall_main(x, std::get<commands::Uninstall>(c)); }},
    {"key", [](X x, S, const Command& c) { return key_main(x, std::get<commands::Key>(c)); }},
    {"runner-status",
     [](X x, S s, const Command&) {
       // Reads from the same sources as status, but takes an error stream as well and no places.
       return runner_status_main(
           x, program_status_sources(x, s.runner.model_access, s.drive_lane.access()), std::cout,
           std::cerr);
     }},
    {"probe-provider",
     [](X x, S s, const Command& c) {
       return probe_provider_main(x, std::get<commands::ProbeProvider>(c), s.runner.model_access);
     }},
    {"register",
     [](X x, S, const Command& c) { return register_main(x, std::get<commands::Register>(c)); }},
    {"retire-legacy",
     [](X x, S, const Command& c) {
       return retire_legacy_main(x, std::get<commands::RetireLegacy>(c));
     }},
    {"configure-watch",
     [](X x, S, const Command& c) {
       return configure_watch_main(x, std::get<commands::ConfigureWatch>(c));
     }},
    {"news",
     [](X x, S s, const Command& c) {
       return news_main(x, std::get<commands::News>(c), s.runner.model_access);
     }},
}};

// Compares the rows with kSubcommandNames by position while compiling. If the start and stop rows
// changed places, index 10 would hold "stop" against "start" and the build would stop, where
// otherwise std::get in the wrong row would throw at run time.
constexpr bool table_matches_commands() {
  for (size_t i = 0; i < kHandlers.size(); ++i) {
    if (kHandlers[i].name != kSubcommandNames[i]) return false;
  }
  return true;
}
static_assert(table_matches_commands(), "handler rows must follow Command's alternative order");

// The array's size is fixed by the variant, so a surplus row does not compile, but a forgotten
// last row would be filled in with an empty name and a null handler.
constexpr bool every_row_has_a_handler() {
  for (const HandlerEntry& entry : kHandlers) {
    if (entry.handler == nullptr) return false;
  }
  return true;
}
static_assert(every_row_has_a_handler(), "every subcommand needs its handler");

}  // namespace

Result<void> dispatch(const platform::Context& context, const ProgramServices& services,
                      const Command& command) {
  // The command must hold an alternative: a valueless variant has the index variant_npos, far
  // outside the table. The handler's result goes back unchanged.
  return kHandlers[command.index()].handler(context, services, command);
}

}  // namespace kibo::runner
