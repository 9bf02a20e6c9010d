// `kibo-mcp probe-provider <pair> <provider>`: opens the provider key the paired phone sealed
// for this Mac and checks it with one real completion, printing the probe record as JSON.
#pragma once

#include <optional>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/llm_client/llm_routes.h"
#include "platform/context.h"
#include "runner/cli/command.h"

namespace kibo::runner {

// Keychain service of a pair's 32-byte sign key; the account is the pair id.
inline constexpr std::string_view kPairSignKeyService = "net.zentrak.vornp0.device-link.sign-key";

// The pair's 32-byte sign key, or none when the pair has no item (or one of another length);
// a Keychain failure is its error text.
Result<std::optional<std::string>> read_pair_sign_key(const platform::Context& context,
                                                      std::string_view pair_id);

// Runs the probe and writes the record (two-space JSON and a line break) to `out`.
Result<void> probe_provider(const platform::Context& context,
                            const commands::ProbeProvider& command,
                            const core::ModelAccessServices& model_access,
                            const std::function<void(std::string_view)>& out);

// The dispatch handler: probe_provider to standard output.
Result<void> probe_provider_main(const platform::Context& context,
                                 const commands::ProbeProvider& command,
                                 const core::ModelAccessServices& model_access);

}  // namespace kibo::runner
