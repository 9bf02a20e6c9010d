#include "runner/link/device_link.h"

namespace kibo::runner {

DeviceLinkKeyStore runner_key_store() { return {}; }

Result<core::PairKeyMaterial, core::PairKeyError> load_pair_key_material(
    const DeviceLinkKeyStore& store, std::string_view pair_id) {
  if (!store.pair_key_material) {
    return err(core::PairKeyError(core::PairKeyFailure::NotLinked,
                                  "pair '" + std::string(pair_id) + "' is not linked to this Mac"));
  }
  return store.pair_key_material(pair_id);
}

Result<std::optional<PairingScope>> load_pairing_scope(const DeviceLinkKeyStore& store) {
  if (!store.pairing_scope) return std::optional<PairingScope>();
  return store.pairing_scope();
}

std::vector<core::PairKeyMaterial> list_account_store_pairs(const DeviceLinkKeyStore& store) {
  if (!store.account_store_pairs) return {};
  return store.account_store_pairs();
}

std::vector<std::string> accepted_pair_ids(const DeviceLinkKeyStore& store) {
  if (!store.accepted_pair_ids) return {};
  return store.accepted_pair_ids();
}

}  // namespace kibo::runner
