// The capsule search over the device link's account store: the pairing scope's pair first.
#include "runner/missions/pair_capsules.h"

namespace kibo::runner {

std::optional<core::UnsealedProviderKey> find_pair_provider_capsule(
    const platform::Context& context, const std::filesystem::path& config_dir,
    const DeviceLinkKeyStore& store, const std::optional<PairingScope>& scope,
    std::string_view provider) {
  if (scope) {
    if (auto key = core::unseal_provider_capsule(context, config_dir, scope->pair, provider)) {
      return key;
    }
  }
  for (const core::PairKeyMaterial& pair : list_account_store_pairs(store)) {
    if (scope && pair.pair_id == scope->pair.pair_id) continue;
    if (auto key = core::unseal_provider_capsule(context, config_dir, pair, provider)) return key;
  }
  return std::nullopt;
}

}  // namespace kibo::runner
