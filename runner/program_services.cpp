/*
 * Builds the program's long-lived services and derives from them the set that the MCP server uses.
 * program_services creates the outcome log and key store first, because the runner services are
 * built from both, and then moves everything into one ProgramServices. program_mcp_services adds
 * the status, doctor and link QR handlers, which hold the context by reference but keep their own
 * copies or views of the services. Repository authority calls go through the function from
 * program_authority_call, which looks up its settings again on every call.
 */
#include "runner/program_services.h"

#include <iostream>
#include <sstream>

#include "base/required.h"
#include "runner/authority/owner_ipc.h"
#include "runner/authority/owner_ipc_client.h"
#include "runner/cli/config.h"
#include "runner/health/runner_doctor.h"
#include "runner/health/status_report.h"
#include "runner/keys/probe_provider.h"
#include "runner/keys/runner_receipt_key.h"
#include "runner/link/link_pass_access.h"
#include "runner/link/link_qr.h"
#include "runner/link/mac_link_pairs.h"
#include "runner/link/mac_link_service.h"
#include "runner/program_model_access.h"
#include "runner/services/outcome_log.h"
#include "runner/watch/google_drive_connect.h"

namespace kibo::runner {

// required() wraps the two arguments that have an empty state, the shared pointer and the
// callable; the others are stored as given.
ProgramServices::ProgramServices(std::shared_ptr<const OutcomeLog> outcome_log_in,
                                 RunnerServices runner_in, DeviceLinkKeyStore key_store_in,
                                 ProgramDriveLane drive_lane_in, OwnerCall authority_in,
                                 core::LogicSolverSettingsValues solver_in,
                                 core::DecisionSettings decision_in)
    : outcome_log(required(std::move(outcome_log_in))),
      runner(std::move(runner_in)),
      key_store(std::move(key_store_in)),
      drive_lane(std::move(drive_lane_in)),
      authority(required(std::move(authority_in))),
      solver(solver_in),
      decision(std::move(decision_in)) {}

OwnerCall program_authority_call(const platform::Context& context) {
  // The context is captured by copy, so the call may outlive the caller's context. Without a
  // config folder there is no socket path, and that error is returned before the authority is
  // contacted.
  return [context](std::string_view method,
                   json::Value params) -> Result<json::Value, std::string> {
    auto config_dir = context.config_dir();
    if (!config_dir) return err(std::move(config_dir).error());
    AuthorityClientSettings settings;
    settings.socket_path = owner_socket_path(*config_dir);
    settings.runner_executable = install_locations(context).program;
    return call_repository_authority(method, std::move(params), settings);
  };
}

ProgramServices program_services(const platform::Context& context,
                                 core::LogicSolverSettingsValues solver,
                                 core::DecisionSettings decision) {
  auto outcome_log = std::make_shared<const OutcomeLog>(context);
  DeviceLinkKeyStore key_store = device_link_key_store(context);
  // Uses outcome_log and key_store before they are moved from in the return statement below. The
  // sink is made from the same shared log that ProgramServices keeps.
  RunnerServices runner(recorded_model_access(context, key_store), OutcomeLog::sink(outcome_log));
  return ProgramServices(
      std::move(outcome_log), std::move(runner),
      std::move(key_store), ProgramDriveLane(drive::new_drive_lane(context)),
      program_authority_call(context), solver, std::move(decision));
}

McpServices program_mcp_services(const platform::Context& context,
                                 const ProgramServices& program) {
  // The context is captured by reference and so has to outlive the returned services. The doctor's
  // own services are built once, here, and reused by every call of the tool.
  ToolHandler doctor = [&context,
                        // No link thread runs here: the cadence's Links are read from the stores.
                        doctor = program_doctor_services(context, program.runner.model_access,
                                                         program.key_store,
                                                         program.drive_lane.access(),
                                                         std::make_shared<LinkSightings>())](
                           std::string_view, const ToolRoute&,
                           const json::Value& arguments) -> ToolAnswer {
    auto key_file = receipt_key_file(context);
    // Without a key file the doctor still runs and receives an empty path in its place.
    return handle_runner_doctor(context, arguments,
                                key_file ? *key_file : std::filesystem::path(), doctor);
  };
  ToolHandler status = [&context, model_access = program.runner.model_access,
                        drive = program.drive_lane.access()](
                           std::string_view, const ToolRoute&, const json::Value&) -> ToolAnswer {
    // Relay errors are collected apart from the report and sent to standard error, since on the
    // stdio transport standard output carries the protocol messages.
    std::ostringstream relay_errors;
    const json::Value report = build_runner_status(
        context, program_status_sources(context, model_access, drive), relay_errors);
    std::cerr << relay_errors.str();
    return json::Value(json::Object{
        {"content", json::Value(json::Array{json::Value(json::Object{
                        {"type", json::Value("text")},
                        {"text", json::Value(runner_status_text_of(report))}})})}});
  };
  // The link QR code counts and reaches the pairs of every link store, Google Drive's included.
  ToolHandler link_qr = [&context, drive = program.drive_lane.access()](
                            std::string_view, const ToolRoute&, const json::Value&) -> ToolAnswer {
    return link_qr_tool(context, drive, standard_link_pass_access());
  };
  // The program's services are passed without a move, so program stays usable afterwards. The
  // RepoToolState is new on each call, so two McpServices do not share one.
  return McpServices(program.outcome_log, program.runner, program.key_store, program.authority,
                     program.solver, program.decision, std::move(status), std::move(doctor),
                     std::move(link_qr), heal_ids(), std::make_shared<core::RepoToolState>());
}

}  // namespace kibo::runner
