// The `serve-api` subcommand's entry, apart from the endpoint's own types, so that the
// program's dispatch table can name it beside the mission runner's.
#pragma once

#include "base/result.h"
#include "core/llm_client/llm_routes.h"
#include "platform/context.h"
#include "runner/cli/command.h"

namespace kibo::runner {

// The `serve-api` subcommand: settings, then the server, over the program's model access.
Result<void> serve_api_main(const platform::Context& context, const commands::ServeApi& options,
                            const core::ModelAccessServices& model_access);

}  // namespace kibo::runner
