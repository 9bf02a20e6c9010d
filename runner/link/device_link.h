// What the runner and the MCP server read of this Mac's device links, as one interface; the
// program installs `device_link_key_store` (mac_link_pairs.h), tests their own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "core/provider_capsules/pair_key_material.h"

namespace kibo::runner {

// This Mac's pairing as a whole: the first accepted pair and the union of the capabilities
// that all accepted pairs grant.
struct PairingScope {
  core::PairKeyMaterial pair;
  std::vector<core::Capability> capabilities;
};

// The device-link key store as the runner reads it, installed by the device link. A member
// left empty answers as a Mac that is not linked: no pair's key material, no scope, no pairs,
// no accepted pair ids.
struct DeviceLinkKeyStore {
  // A pair's key material, or why there is none (never linked, revoked) or the store failed.
  std::function<Result<core::PairKeyMaterial, core::PairKeyError>(std::string_view pair_id)>
      pair_key_material;
  // This Mac's pairing scope, none when unpaired, or why it could not be read.
  std::function<Result<std::optional<PairingScope>>()> pairing_scope;
  // The accepted pairs of the account store, in store order.
  std::function<std::vector<core::PairKeyMaterial>()> account_store_pairs;
  // The pair ids of the accepted pairs (the lane's accepted-pair lister).
  std::function<std::vector<std::string>()> accepted_pair_ids;
};

// A key store that answers as a Mac that is not linked.
DeviceLinkKeyStore runner_key_store();

// A pair's key material; "pair '{id}' is not linked to this Mac" (NotLinked) from a store
// without pairs.
Result<core::PairKeyMaterial, core::PairKeyError> load_pair_key_material(
    const DeviceLinkKeyStore& store, std::string_view pair_id);
Result<std::optional<PairingScope>> load_pairing_scope(const DeviceLinkKeyStore& store);
std::vector<core::PairKeyMaterial> list_account_store_pairs(const DeviceLinkKeyStore& store);
std::vector<std::string> accepted_pair_ids(const DeviceLinkKeyStore& store);

}  // namespace kibo::runner
