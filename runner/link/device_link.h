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

// The device-link key store as the runner reads it, installed by the device link. The
// constructor takes every member and refuses an empty one: a Mac that is not linked is
// `runner_key_store()`, a store that answers so.
struct DeviceLinkKeyStore {
  using PairKeyMaterial =
      std::function<Result<core::PairKeyMaterial, core::PairKeyError>(std::string_view pair_id)>;
  using Scope = std::function<Result<std::optional<PairingScope>>()>;
  using AccountStorePairs = std::function<std::vector<core::PairKeyMaterial>()>;
  using AcceptedPairIds = std::function<std::vector<std::string>()>;
  DeviceLinkKeyStore(PairKeyMaterial pair_key_material, Scope pairing_scope,
                     AccountStorePairs account_store_pairs, AcceptedPairIds accepted_pair_ids);
  // A pair's key material, or why there is none (never linked, revoked) or the store failed.
  PairKeyMaterial pair_key_material;
  // This Mac's pairing scope, none when unpaired, or why it could not be read.
  Scope pairing_scope;
  // The accepted pairs of the account store, in store order.
  AccountStorePairs account_store_pairs;
  // The pair ids of the accepted pairs (the lane's accepted-pair lister).
  AcceptedPairIds accepted_pair_ids;
};

// A key store that answers as a Mac that is not linked: no pair's key material ("pair '{id}'
// is not linked to this Mac", NotLinked), no scope, no pairs, no accepted pair ids.
DeviceLinkKeyStore runner_key_store();

Result<core::PairKeyMaterial, core::PairKeyError> load_pair_key_material(
    const DeviceLinkKeyStore& store, std::string_view pair_id);
Result<std::optional<PairingScope>> load_pairing_scope(const DeviceLinkKeyStore& store);
std::vector<core::PairKeyMaterial> list_account_store_pairs(const DeviceLinkKeyStore& store);
std::vector<std::string> accepted_pair_ids(const DeviceLinkKeyStore& store);

}  // namespace kibo::runner
