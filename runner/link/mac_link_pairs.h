// Short answers about this Mac's pairing, read from the link stores and the device-link key
// store: the key material of a pair, the accepted pairs of the account store, the pairing
// scope, the accepted links the repository authority trusts, which courier carries a pair's
// Link, and whether the Google Drive lane needs reconnecting.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/provider_capsules/pair_key_material.h"
#include "core/repository_authority/link_checks.h"
#include "link/drive_app_data.h"
#include "link/pair_validation.h"
#include "link/pairing_health.h"
#include "link/records.h"
#include "platform/context.h"
#include "runner/link/device_link.h"
#include "runner/link/mac_link.h"

namespace kibo::runner {

// A Link for this Mac that is neither revoked nor fully accepted, and why; the Google Drive lane
// caches these records as they are.
using AttentionPair = link::CachedDriveAttentionPair;

// The key material of one accepted pair with the pair id under which its LinkAck was found.
struct AcceptedPair {
  std::string pair_id;
  core::PairKeyMaterial material;
};

// ---------------------------------------------------------------- key material and pairs

// The pair's sign key and manifest from the key store; the first capability id outside the
// grant list ends it. A failure of the store keeps the store's kind ("key material store
// error: " and its text); no key or manifest is NotLinked.
Result<core::PairKeyMaterial, core::PairKeyError> load_pair_key_material(
    const link::DeviceLinkKeyStore& keys, std::string_view pair_id);

// The iCloud account store when the iCloud container's path is known; null otherwise.
std::shared_ptr<const link::LinkStore> open_account_store(const platform::Context& context);

// The pairs with a LinkAck in the store whose key material loads, by pair id.
Result<std::vector<AcceptedPair>> list_store_pairs(const link::LinkStore& store,
                                                   const link::DeviceLinkKeyStore& keys);
// list_store_pairs, except that a pair whose key material cannot be read (the key store
// failing) fails the listing: which pairs are accepted is then unknown, not fewer.
Result<std::vector<AcceptedPair>> list_store_pairs_known(const link::LinkStore& store,
                                                         const link::DeviceLinkKeyStore& keys);
// Each store's pairs in store order, a pair id once (the first store's stays).
std::vector<AcceptedPair> accepted_pairs_of(
    const std::vector<std::shared_ptr<const link::LinkStore>>& stores,
    const link::DeviceLinkKeyStore& keys);
std::vector<AcceptedPair> list_account_store_pairs(const platform::Context& context,
                                                   const link::DeviceLinkKeyStore& keys);

// The first accepted pair of the account store with the union of all pairs' capabilities;
// none for every problem.
std::optional<PairingScope> read_pairing_scope(const platform::Context& context,
                                               const link::DeviceLinkKeyStore& keys);
inline std::optional<PairingScope> load_pairing_scope(const platform::Context& context,
                                                      const link::DeviceLinkKeyStore& keys) {
  return read_pairing_scope(context, keys);
}

// The generation of this Mac's LinkAck for the pair in the store; none when the store holds
// none for it (absent, unreadable as an ack, or another pair's); the store's error when the
// read failed, which says nothing either way.
Result<std::optional<uint64_t>> has_link_ack(const link::LinkStore& store, std::string_view pair_id);
inline Result<std::optional<uint64_t>> pair_has_link_ack(std::string_view pair_id,
                                                         const link::LinkStore& store) {
  return has_link_ack(store, pair_id);
}

// The accepted pairs of the stores (accepted_pairs_of), each tried in the stores in order: at
// the first store that validates it, kept when this Mac's durable state, its identity
// (`mac_id`) and the pair's key material all agree with the verified link, dropped otherwise.
std::vector<link::VerifiedPair> verified_links_of(
    const std::vector<std::shared_ptr<const link::LinkStore>>& stores,
    const link::DeviceLinkKeyStore& keys, std::string_view mac_id);
// verified_links_of where nothing is guessed: an error saying why when the pairs cannot be
// known (a store's listing or the key store failing, or a record of a pair that no store
// validated that could not be read), never fewer pairs.
Result<std::vector<link::VerifiedPair>> verified_links_known(
    const std::vector<std::shared_ptr<const link::LinkStore>>& stores,
    const link::DeviceLinkKeyStore& keys, std::string_view mac_id);
// verified_links_of the account store; an error only when this Mac's identity cannot be
// loaded.
Result<std::vector<link::VerifiedPair>> load_accepted_links(const platform::Context& context,
                                                            const link::DeviceLinkKeyStore& keys);
// The same for the repository authority, read afresh on every call.
core::AcceptedLinks accepted_links_source(const platform::Context& context,
                                          std::shared_ptr<const link::DeviceLinkKeyStore> keys);

enum class RepositoryTool : uint8_t { T8, T9, T10, T11 };
// "t8" ... "t11".
std::string_view repository_tool_id(RepositoryTool tool);

// The Mac, pair and generation a verified link binds for a repository tool.
struct AcceptedLinkGrant {
  std::string mac_id;
  std::string pair_id;
  uint64_t generation = 0;
  bool operator==(const AcceptedLinkGrant&) const = default;
};
// The grant when the link's capabilities name the tool; else "the current signed Link does
// not grant {}".
Result<AcceptedLinkGrant> require_link_capability(const link::VerifiedPair& pair,
                                                  RepositoryTool tool);

// The pair's Link in the store: none when absent; an InvalidData store error when it does not
// parse ("link record does not parse: {}").
Result<std::optional<link::Link>, link::StoreError> read_link_record(const link::LinkStore& store,
                                                                     std::string_view pair_id);

enum class LinkLocation : uint8_t { Nowhere, Icloud, GoogleDrive, Both };
// "nowhere", "iCloud", "Google Drive", "both".
std::string_view link_location_name(LinkLocation location);

// The courier the pair's Link names and the stores that hold it.
std::pair<std::optional<link::LinkCourier>, LinkLocation> pair_link_courier(
    const platform::Context& context, const DriveLaneAccess& drive, std::string_view pair_id);

// The reconnect notice, or none with whether the lane is connected.
struct DriveReconnectNotice {
  std::optional<std::string> notice;
  bool connected = false;
};
DriveReconnectNotice drive_reconnect_notice(const DriveLaneAccess& drive);

// ---------------------------------------------------------------- the program's store

// The device-link key store as the runner, the MCP server and the couriers read it: pairs,
// scope and key material of this Mac's Keychain and account store.
DeviceLinkKeyStore device_link_key_store(const platform::Context& context);

}  // namespace kibo::runner
