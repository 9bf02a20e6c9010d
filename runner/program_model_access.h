// The program's model access, built once at start-up with the other services of the program
// (`program_services`): this Mac's saved keys, the pairing scope's key material of the device
// link and the history writers of `runner/watch/kibo_backpack`.
#pragma once

#include "core/llm_client/llm_routes.h"
#include "platform/context.h"
#include "runner/link/device_link.h"

namespace kibo::runner {

// The program's model access: this Mac's saved keys, the pairing scope's key material of the
// device link (none while not paired) and both history writers, so that every catalog and
// resolution is recorded in the history.
core::ModelAccessServices recorded_model_access(const platform::Context& context,
                                                const DeviceLinkKeyStore& key_store);

}  // namespace kibo::runner
