#include "runner/dispatch.h"

#include <array>
#include <iostream>
#include <sstream>
#include <string>

#include "runner/cli/config_command.h"
#include "runner/cli/configure_watch.h"
#include "runner/couriers/news.h"
#include "runner/health/pair_key_health.h"
#include "runner/health/runner_doctor.h"
#include "runner/health/status_tool.h"
#include "runner/health/update_command.h"
#include "runner/install/lifecycle.h"
#include "runner/install/retire_legacy.h"
#include "runner/keys/runner_receipt_key.h"
#include "runner/keys/key_command.h"
#include "runner/keys/probe_provider.h"
#include "runner/link/link_command.h"
#include "runner/link/link_qr.h"
#include "runner/serve_api/serve_api.h"
#include "runner/mcp/serve_http_token.h"
#include "runner/mcp/server.h"
#include "runner/run_command.h"
#include "runner/watch_handler.h"
#include "runner/watch/google_drive_connect.h"
#include "runner/link/mac_link_pairs.h"
#include "runner/link/mac_link_service.h"

namespace kibo::runner {

namespace {

// The tools of the MCP server whose handlers live outside it: the doctor.
ProgramTools program_tools(const platform::Context& x) {
  ProgramTools tools;
  tools.heal_ids = heal_ids();
  tools.runner_doctor = [&x, doctor = program_doctor_services(x, device_link_key_store(x),
                                                              program_drive_lane_access(x))](
                            std::string_view, const ToolRoute&,
                            const json::Value& arguments) -> ToolAnswer {
    auto key_file = receipt_key_file(x);
    return handle_runner_doctor(x, arguments,
                                key_file ? *key_file : std::filesystem::path(), doctor);
  };
  tools.runner_status = [&x](std::string_view, const ToolRoute&, const json::Value&) -> ToolAnswer {
    std::ostringstream relay_errors;
    const json::Value report =
        build_runner_status(x, program_status_sources(x, program_drive_lane_access(x)), relay_errors);
    std::cerr << relay_errors.str();
    return json::Value(json::Object{
        {"content", json::Value(json::Array{json::Value(json::Object{
                        {"type", json::Value("text")},
                        {"text", json::Value(runner_status_text_of(report))}})})}});
  };
  tools.link_qr = [&x](std::string_view, const ToolRoute&, const json::Value&) -> ToolAnswer {
    return link_qr_tool(x, program_drive_lane_access(x), standard_link_pass_access());
  };
  return tools;
}

// One row per Command alternative, in the same order. A handler takes its own alternative
// with std::get, for example:
//   {"watch", [](const platform::Context& x, const Command& c) {
//      return watch_main(x, std::get<commands::Watch>(c));
//    }},
constexpr std::array<HandlerEntry, std::variant_size_v<Command>> kHandlers = {{
    {"serve",
     [](const platform::Context& x, const Command& c) {
       return serve_main(x, std::get<commands::Serve>(c), program_tools(x));
     }},
    {"serve-api",
     [](const platform::Context& x, const Command& c) {
       return serve_api_main(x, std::get<commands::ServeApi>(c));
     }},
    {"run",
     [](const platform::Context& x, const Command& c) {
       return run_main(x, std::get<commands::Run>(c));
     }},
    {"watch",
     [](const platform::Context& x, const Command& c) {
       WatchCommandServices services;
       services.key_store = device_link_key_store(x);
       return watch_main(
           x, std::get<commands::Watch>(c),
           [](const platform::Context& context) {
             run_link_service(context, program_drive_lane_access(context),
                              program_reporting_probe());
           },
           std::move(services));
     }},
    {"link",
     [](const platform::Context& x, const Command& c) {
       return link_main(x, std::get<commands::Link>(c), program_drive_lane_access(x),
                        standard_link_pass_access(program_reporting_probe()));
     }},
    {"unlink",
     [](const platform::Context& x, const Command& c) {
       return unlink_main(x, std::get<commands::Unlink>(c), program_drive_lane_access(x),
                          standard_link_pass_access());
     }},
    {"config",
     [](const platform::Context& x, const Command& c) {
       return config_main(x, std::get<commands::Config>(c));
     }},
    {"status",
     [](const platform::Context& x, const Command&) {
       return status_command(x, program_status_sources(x, program_drive_lane_access(x)),
                             program_status_places(x), std::cout);
     }},
    {"token",
     [](const platform::Context& x, const Command& c) {
       return token_main(x, std::get<commands::Token>(c));
     }},
    {"update",
     [](const platform::Context& x, const Command& c) {
       return update_main(x, std::get<commands::Update>(c));
     }},
    {"start",
     [](const platform::Context& x, const Command& c) {
       return start_main(x, std::get<commands::Start>(c));
     }},
    {"stop",
     [](const platform::Context& x, const Command& c) {
       return stop_main(x, std::get<commands::Stop>(c));
     }},
    {"uninstall",
     [](const platform::Context& x, const Command& c) {
       return uninstall_main(x, std::get<commands::Uninstall>(c));
     }},
    {"key",
     [](const platform::Context& x, const Command& c) {
       return key_main(x, std::get<commands::Key>(c));
     }},
    {"runner-status",
     [](const platform::Context& x, const Command&) {
       return runner_status_main(x, program_status_sources(x, program_drive_lane_access(x)),
                                 std::cout, std::cerr);
     }},
    {"probe-provider", probe_provider_main},
    {"register",
     [](const platform::Context& x, const Command& c) {
       return register_main(x, std::get<commands::Register>(c));
     }},
    {"retire-legacy",
     [](const platform::Context& x, const Command& c) {
       return retire_legacy_main(x, std::get<commands::RetireLegacy>(c));
     }},
    {"configure-watch",
     [](const platform::Context& x, const Command& c) {
       return configure_watch_main(x, std::get<commands::ConfigureWatch>(c));
     }},
    {"news",
     [](const platform::Context& x, const Command& c) {
       return news_main(x, std::get<commands::News>(c));
     }},
}};

constexpr bool table_matches_commands() {
  for (size_t i = 0; i < kHandlers.size(); ++i) {
    if (kHandlers[i].name != kSubcommandNames[i]) return false;
  }
  return true;
}
static_assert(table_matches_commands(), "handler rows must follow Command's alternative order");

}  // namespace

Result<void> dispatch(const platform::Context& context, const Command& command) {
  const HandlerEntry& entry = kHandlers[command.index()];
  if (entry.handler == nullptr) {
    return err("the " + std::string(entry.name) + " command is not built yet");
  }
  return entry.handler(context, command);
}

}  // namespace kibo::runner
