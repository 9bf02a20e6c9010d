// One pass of this Mac over the records the owner's phone left in one link store: lost acks
// rewritten, new Links accepted (keys, manifest and lineage stored, a LinkAck written),
// Revokes applied, provider capsules installed and health challenges answered. Every failure
// is one line of the report; the pass itself never fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "link/drive_app_data.h"
#include "link/pair_validation.h"
#include "link/pairing_health.h"
#include "link/pairing_health_intake.h"
#include "link/records.h"

namespace kibo::link {

// Why a Link (or a Revoke) could not be applied.
struct ActivationError {
  enum class Kind : uint8_t {
    BadSignature,
    BadSignatureLength,
    UnsealFailed,
    KeyMaterial,
    UnknownCapability,
  };
  Kind kind = Kind::BadSignature;
  std::string text;  // UnsealFailed, KeyMaterial

  static ActivationError bad_signature() { return {Kind::BadSignature, {}}; }
  static ActivationError bad_signature_length() { return {Kind::BadSignatureLength, {}}; }
  static ActivationError unseal_failed(std::string t) { return {Kind::UnsealFailed, std::move(t)}; }
  static ActivationError key_material(std::string t) { return {Kind::KeyMaterial, std::move(t)}; }
  // A grant this build cannot load: accepting it would ack a pair that never shows.
  static ActivationError unknown_capability(std::string id) {
    return {Kind::UnknownCapability, std::move(id)};
  }

  // "phone signature does not verify against the pinned card", "link.sig is not a 64-byte
  // Ed25519 signature", "unseal failed: {}", "key material store error: {}", "link grants
  // capability {}, which this kibo-mcp build's tool registry does not recognize".
  std::string message() const;
  bool operator==(const ActivationError&) const = default;
};

// The two keys a pair's root gives: missions are signed with `sign`, capsules wrapped with
// `wrap`.
struct PairKeys {
  SecretKey32 sign;
  SecretKey32 wrap;
};

// HKDF-SHA256 of the root: sign key (no salt, mission-sign label), wrap key (wrap salt, wrap
// info label).
Result<PairKeys> derive_pair_keys(const SecretKey32& root);

// The pair and generation whose LinkAck is still to be written.
using AckDue = std::optional<std::pair<std::string, uint64_t>>;

// Accepts one verified Link under `lock`: stale and repeated Links write nothing, a new one
// stores lineage, sign key, wrap key and manifest in that order. The ack due, if any.
Result<AckDue, ActivationError> activate_link(const Link& link, PairGenerations& generations,
                                              const MacLinkIdentity& identity,
                                              const DeviceLinkKeyStore& keys,
                                              LineageLock& lock = lineage_lock());

// The key a Revoke's reason carries after one of the purge labels (" sign_pub=" and 64 hex
// digits); none for any other reason.
std::optional<Key32> purge_marker_key(std::string_view reason);

inline constexpr size_t kPurgePageSize = 1024;
inline constexpr size_t kPurgeMaxPages = 100'000;
inline constexpr std::string_view kPurgePageBound =
    "list_page cursor chain exceeded maximum page bound during purge";

// Every id of the kind, page by page; an Io error after kPurgeMaxPages pages.
Result<std::vector<std::string>, StoreError> list_all_record_ids(const LinkStore& store,
                                                                 RecordKind kind,
                                                                 size_t max_pages = kPurgeMaxPages);

// Deletes the store's records of an unlinked pair: its own records of six kinds, and the
// records of five kinds whose id starts with the pair id and ".". The first failure ends it.
Result<void, StoreError> purge_unlinked_pair(const LinkStore& store, std::string_view pair_id,
                                             size_t max_pages = kPurgeMaxPages);

// The accepted, acknowledged and revoked generations the store's acks and revokes name; a
// Revoke counts only for an acknowledged pair, written by that pair's phone or Mac and signed
// by its author's pinned card (or purge-marker key). What does not read is skipped.
PairGenerations scan_store_generations(const LinkStore& store);

// What one pass over one store is given.
struct InboundPass {
  const LinkStore& store;
  LinkCourier courier = LinkCourier::Icloud;
  PairGenerations& generations;
  const MacLinkIdentity& identity;
  const DeviceLinkKeyStore& keys;
  std::filesystem::path config_dir;
  const HealthProbe& probe;
  const time::Clock& clock;
  LineageLock* lock = nullptr;  // lineage_lock() when null
};

// The five steps in order: ack recovery, links, revocations, capsules, health challenges.
InboundReport process_inbound_records(const InboundPass& pass);

// Appends `next` to `into`: lists concatenated, counters added, truncation or-ed.
void merge_inbound_report(InboundReport& into, InboundReport next);

}  // namespace kibo::link
