/*
 * Holds the device-link key store as four callables and reads it through thin free functions, so
 * callers never depend on where the pairs are kept. The constructor checks the callables once,
 * which is why the functions below call them without a test.
 */
#include "runner/link/device_link.h"

#include <utility>

#include "base/required.h"

namespace kibo::runner {

DeviceLinkKeyStore::DeviceLinkKeyStore(PairKeyMaterial pair_key_material_in, Scope pairing_scope_in,
                                       AccountStorePairs account_store_pairs_in,
                                       AcceptedPairIds accepted_pair_ids_in)
    : pair_key_material(required(std::move(pair_key_material_in))),
      pairing_scope(required(std::move(pairing_scope_in))),
      account_store_pairs(required(std::move(account_store_pairs_in))),
      accepted_pair_ids(required(std::move(accepted_pair_ids_in))) {}

// The answers differ in kind: looking up a pair fails for every id, while asking for the scope
// succeeds with an empty optional. Being unpaired is thus a normal answer for the scope, and a
// caller must test both the result and the optional inside it.
DeviceLinkKeyStore runner_key_store() {
  return DeviceLinkKeyStore(
      [](std::string_view pair_id) -> Result<core::PairKeyMaterial, core::PairKeyError> {
        return err(core::PairKeyError(core::PairKeyFailure::NotLinked,
                                      "pair '" + std::string(pair_id) + "' is not linked to this Mac"));
      },
      []() -> Result<std::optional<PairingScope>> { return std::optional<PairingScope>(); },
      [] { return std::vector<core::PairKeyMaterial>(); },
      [] { return std::vector<std::string>(); });
}

Result<core::PairKeyMaterial, core::PairKeyError> load_pair_key_material(
    const DeviceLinkKeyStore& store, std::string_view pair_id) {
  return store.pair_key_material(pair_id);
}

Result<std::optional<PairingScope>> load_pairing_scope(const DeviceLinkKeyStore& store) {
  return store.pairing_scope();
}

std::vector<core::PairKeyMaterial> list_account_store_pairs(const DeviceLinkKeyStore& store) {
  return store.account_store_pairs();
}

std::vector<std::string> accepted_pair_ids(const DeviceLinkKeyStore& store) {
  return store.accepted_pair_ids();
}

}  // namespace kibo::runner
