// The program's long-lived services: built once at start-up from the context and handed to
// every entry point (each subcommand, `serve` on stdio and HTTP with its drain, `watch` and its
// threads, the owner socket). Every member is required: the constructor takes them all, so a
// service left out does not compile. What may be absent at run time is a state of the service
// itself (the Drive lane answers "not connected", the key store "not linked").
#pragma once

#include <memory>

#include "core/settings/engine_settings.h"
#include "platform/context.h"
#include "runner/link/device_link.h"
#include "runner/link/mac_link.h"
#include "runner/mcp/server.h"
#include "runner/missions/runner_services.h"
#include "runner/services/program_drive_lane.h"
#include "runner/services/outcome_log.h"

namespace kibo::runner {

struct ProgramServices {
  ProgramServices(std::shared_ptr<const OutcomeLog> outcome_log, RunnerServices runner,
                  DeviceLinkKeyStore key_store, ProgramDriveLane drive_lane, OwnerCall authority,
                  core::LogicSolverSettingsValues solver, core::DecisionSettings decision);
  // The outcome log: outcomes.jsonl and the outcome endpoint, with the posts in flight.
  std::shared_ptr<const OutcomeLog> outcome_log;
  // Model access (with the history writers) and the outcome log's sink.
  RunnerServices runner;
  // The device link's key store: pairs, pairing scope, accepted pair ids.
  DeviceLinkKeyStore key_store;
  // The one Google Drive lane: the device link's view of it (store when connected, status,
  // cached pairs, polls), the watch loop's and the owner socket's.
  ProgramDriveLane drive_lane;
  // The repository authority client over the owner socket.
  OwnerCall authority;
  // The logic solver's and the decision tools' settings, read from the environment once.
  core::LogicSolverSettingsValues solver;
  core::DecisionSettings decision;
};

// The program's services over its context, with the engine settings start-up read.
ProgramServices program_services(const platform::Context& context,
                                 core::LogicSolverSettingsValues solver,
                                 core::DecisionSettings decision);

// The repository authority client: the owner socket and the expected runner program are read
// at each call, like the folder rule.
OwnerCall program_authority_call(const platform::Context& context);

// What `serve` (stdio and HTTP) and its drain take of the program's services, with the status
// and doctor tools over the context and the repository tools' state made for this process.
McpServices program_mcp_services(const platform::Context& context, const ProgramServices& program);

}  // namespace kibo::runner
