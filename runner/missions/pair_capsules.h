// What the mission runner needs of the device link, built elsewhere: the provider capsules of
// the pairs in its account store. The key store answers no capsule while it is unlinked.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/provider_capsules/provider_capsules.h"
#include "platform/context.h"
#include "runner/link/device_link.h"

namespace kibo::runner {

// The device-link key store and pairing scope: runner/link/device_link.h.

// The provider key of the first capsule that opens on this Mac for the provider: the scope's
// pair first, then every other accepted pair of the account store in store order.
std::optional<core::UnsealedProviderKey> find_pair_provider_capsule(
    const platform::Context& context, const std::filesystem::path& config_dir,
    const DeviceLinkKeyStore& store, const std::optional<PairingScope>& scope,
    std::string_view provider);

}  // namespace kibo::runner
