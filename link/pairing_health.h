// The durable state this Mac keeps for every linked phone: the pair's keys, manifest and
// lineage in the Keychain, the rules that keep a lineage from going backwards, the sealed
// root that carries a pair's secret to this Mac, and this Mac's acknowledgement of a Link.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "core/provider_capsules/pair_key_material.h"
#include "crypto/ed25519.h"
#include "crypto/secret.h"
#include "crypto/x25519.h"
#include "link/drive_app_data.h"
#include "link/pair_validation.h"
#include "link/records.h"
#include "platform/context.h"

namespace kibo::link {

// A 32-byte secret (a seed, a pair key, an opened root): wiped when dropped.
using SecretKey32 = crypto::SecretArray<32>;

// ---------------------------------------------------------------- this Mac's identity

// This Mac's signing and key-agreement keys, made from their two seeds.
struct MacLinkIdentity {
  crypto::Ed25519KeyPair signing;
  crypto::X25519PrivateKey kem_secret;
  Key32 kem_pub{};

  const Key32& sign_pub() const { return signing.public_key(); }
  // device_id_for of the signing public key.
  std::string device_id() const;
};

// The identity of two 32-byte seeds; fails only when a key cannot be made from them.
Result<MacLinkIdentity> identity_from_seeds(const SecretKey32& sign_seed,
                                            const SecretKey32& kem_seed);

// ---------------------------------------------------------------- profile and records

// The six texts the key store hands to every caller, in their fixed order.
struct LinkProfile {
  std::string_view record_schema;
  std::string_view app_id;
  std::string_view keychain_service_prefix;
  std::string_view app_id_again;
  std::string_view lineage_schema;
  std::string_view key_binding_label;
};
const LinkProfile& link_profile();

inline constexpr std::string_view kLineageSchema = "vorn.pair-lineage/1";
inline constexpr std::string_view kSignKeyService = "net.zentrak.vornp0.device-link.sign-key";
inline constexpr std::string_view kWrapKeyService = "net.zentrak.vornp0.device-link.wrap-key";
inline constexpr std::string_view kManifestService = "net.zentrak.vornp0.device-link.manifest";
inline constexpr std::string_view kLineageService = "net.zentrak.vornp0.device-link.lineage";

// A pair's durable lineage: what was accepted and revoked, and digests that bind it.
struct PersistedPairLineage {
  std::string schema;
  std::string pairing_id;
  std::string owner_device_id;
  std::string target_mac_id;
  std::vector<std::string> capabilities;
  uint64_t accepted_generation = 0;
  uint64_t revoked_generation = 0;
  std::string accepted_link_hash;
  std::string key_material_hash;
  bool operator==(const PersistedPairLineage&) const = default;
};

// The pair's owner and grant, as stored beside its keys.
struct PersistedManifest {
  std::string owner_device_id;
  std::string pairing_id;
  std::vector<std::string> capabilities;
  bool operator==(const PersistedManifest&) const = default;
};

// All nine members, none unknown or repeated; also the nine values as an array.
Result<PersistedPairLineage> read_pair_lineage(std::string_view json);
std::string write_pair_lineage(const PersistedPairLineage& lineage);
// The three members (unknown ones ignored, repeated ones refused); also as an array.
Result<PersistedManifest> read_manifest_json(std::string_view json);
std::string write_manifest_json(const PersistedManifest& manifest);

// ---------------------------------------------------------------- the key store

// A failed read of a pair's key material item: the store's kind of failure (locked,
// unavailable, damaged) and the Keychain wrapper's text.
using PairKeyRead = core::PairKeyError;

// The per-pair Keychain items; `pair` is the pair id and the item's account. Errors are the
// Keychain wrapper's text; the reads of the key material (sign key, manifest) also say the
// kind of the store's failure.
class DeviceLinkKeyStore {
 public:
  virtual ~DeviceLinkKeyStore() = default;
  virtual const LinkProfile& profile() const = 0;
  virtual Status write_pair_sign_key(std::string_view pair, const SecretKey32& key) const = 0;
  // A stored value that is not exactly 32 bytes reads as absent.
  virtual Result<std::optional<SecretKey32>, PairKeyRead> read_pair_sign_key(
      std::string_view pair) const = 0;
  virtual Status write_pair_wrap_key(std::string_view pair, const SecretKey32& key) const = 0;
  virtual Result<std::optional<SecretKey32>> read_pair_wrap_key(std::string_view pair) const = 0;
  virtual Status write_manifest(std::string_view pair, const PersistedManifest& manifest) const = 0;
  virtual Result<std::optional<PersistedManifest>, PairKeyRead> read_manifest(
      std::string_view pair) const = 0;
  // A lineage that does not read or is not valid for the pair is an error, never absent.
  virtual Result<std::optional<PersistedPairLineage>> read_lineage(std::string_view pair) const = 0;
  // Refuses what would move the stored lineage backwards.
  virtual Status write_lineage(std::string_view pair, const PersistedPairLineage& lineage) const = 0;
  // The accepted generation when lineage, manifest and both keys agree; else none.
  virtual Result<std::optional<uint64_t>> verify_pair_state(std::string_view pair) const = 0;
  // Removes sign key, wrap key and manifest (never the lineage); a missing item is removed.
  virtual Status delete_pair_keys(std::string_view pair) const = 0;
  // The store for one pass over many pairs: its reads answer from one read of every pair's
  // items taken now, until the pass writes an item, which is read afresh from then on; writes
  // go through this store. None when this store reads each item on its own anyway.
  virtual std::shared_ptr<const DeviceLinkKeyStore> pass_view() const { return nullptr; }
};

// The key store over the context's Keychain; holds nothing but the context (and, in a pass
// view, the pass's read of the items).
class KeychainKeyStore final : public DeviceLinkKeyStore {
 public:
  explicit KeychainKeyStore(platform::Context context) : context_(std::move(context)) {}
  const LinkProfile& profile() const override { return link_profile(); }
  Status write_pair_sign_key(std::string_view pair, const SecretKey32& key) const override;
  Result<std::optional<SecretKey32>, PairKeyRead> read_pair_sign_key(
      std::string_view pair) const override;
  Status write_pair_wrap_key(std::string_view pair, const SecretKey32& key) const override;
  Result<std::optional<SecretKey32>> read_pair_wrap_key(std::string_view pair) const override;
  Status write_manifest(std::string_view pair, const PersistedManifest& manifest) const override;
  Result<std::optional<PersistedManifest>, PairKeyRead> read_manifest(
      std::string_view pair) const override;
  Result<std::optional<PersistedPairLineage>> read_lineage(std::string_view pair) const override;
  Status write_lineage(std::string_view pair, const PersistedPairLineage& lineage) const override;
  Result<std::optional<uint64_t>> verify_pair_state(std::string_view pair) const override;
  Status delete_pair_keys(std::string_view pair) const override;
  std::shared_ptr<const DeviceLinkKeyStore> pass_view() const override;

  struct PassRead;

 private:
  KeychainKeyStore(platform::Context context, std::shared_ptr<PassRead> pass)
      : context_(std::move(context)), pass_(std::move(pass)) {}
  // The item's bytes, from the pass's read while the pass has not written it.
  Result<std::optional<std::vector<uint8_t>>, PairKeyRead> get(std::string_view service,
                                                                std::string_view pair) const;
  Status set(std::string_view service, std::string_view pair, std::span<const uint8_t> value) const;
  // Later reads of the item within the pass go to the Keychain.
  void forget(std::string_view service, std::string_view pair) const;

  platform::Context context_;
  std::shared_ptr<PassRead> pass_;  // null outside a pass view
};

// ---------------------------------------------------------------- lineage rules

inline constexpr std::string_view kInvalidLineage = "invalid durable pair lineage";
inline constexpr std::string_view kLineageRollback =
    "durable pair lineage rollback or same-generation replacement refused";
inline constexpr std::string_view kUnknownDurablePair =
    "cannot bind revoke author to an unknown durable pair";
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

// Schema, pair id and, once something was accepted, the identity and digest fields.
Status validate_lineage(std::string_view pair, const PersistedPairLineage& lineage,
                        const LinkProfile& profile);
// Whether `next` may replace `stored` (both already valid); the refusal when it may not.
Status check_lineage_replacement(const PersistedPairLineage& stored,
                                 const PersistedPairLineage& next);
// SHA-256 of the label, the public lineage fields as a compact JSON array and both keys.
std::string lineage_key_binding(const PersistedPairLineage& lineage, const SecretKey32& sign_key,
                                const SecretKey32& wrap_key, std::string_view label);
// The verify_pair_state rules over any key store's reads.
Result<std::optional<uint64_t>> verify_pair_state_of(const DeviceLinkKeyStore& store,
                                                     std::string_view pair);
// Lowercase hex SHA-256 of the Link's signing payload: the link hash a lineage keeps.
std::string link_hash(const Link& link);

// The one process-wide guard of every read-modify-write of a lineage. A task that throws
// inside poisons it; from then on every task is refused.
class LineageLock {
 public:
  // Runs `task` holding the lock; a poisoned lock, or an exception from the task, answers
  // kPoisonedLock.
  template <typename T>
  Result<T> run(const std::function<Result<T>()>& task) {
    std::lock_guard guard(mu_);
    if (poisoned_) return err(std::string(kPoisonedLock));
    try {
      return task();
    } catch (...) {
      poisoned_ = true;
      return err(std::string(kPoisonedLock));
    }
  }
  bool poisoned() const;

 private:
  mutable std::mutex mu_;
  bool poisoned_ = false;
};
LineageLock& lineage_lock();

// ---------------------------------------------------------------- revocation

struct RevocationOutcome {
  enum class Kind : uint8_t { Ignored, Malformed, Failed, Recorded };
  Kind kind = Kind::Ignored;
  std::string failure;          // Failed
  bool keys_untouched = true;   // Recorded
  bool operator==(const RevocationOutcome&) const = default;
};

// Binds a Revoke signed by `author` to the pair's lineage, and deletes the pair's keys once the
// pair is no longer accepted.
RevocationOutcome record_revocation(PairGenerations& generations, const DeviceLinkKeyStore& store,
                                    const Revoke& revoke, const Key32& author,
                                    LineageLock& lock = lineage_lock());

// Records g as the pair's accepted generation; (pair, g) when its ack is then pending.
std::optional<std::pair<std::string, uint64_t>> note_accepted_generation(
    PairGenerations& generations, std::string_view pair, uint64_t generation);

// ---------------------------------------------------------------- sealed roots

// A 32-byte secret sealed to one X25519 key.
struct SealedRoot {
  Bytes ciphertext;  // with the 16-byte tag
  Key32 ephemeral_pub{};
  Nonce12 nonce{};
};

// What a seal binds, taken from the pair's Link.
struct SealContext {
  std::string pair_id;
  std::string phone_id;
  std::string mac_id;
  uint64_t generation = 0;
  std::vector<std::string> grant_providers;
  std::vector<std::string> grant_capabilities;
};

struct SealError {
  enum class Kind : uint8_t { AuthenticationFailed, WrongLength, Crypto };
  Kind kind = Kind::AuthenticationFailed;
  std::string text;  // Crypto
  // "" for an authentication failure (callers word it), "decrypted root is not 32 bytes".
  std::string message() const;
};

// The nine "|"-joined fields a seal binds.
std::string seal_info(const SealContext& context, const Key32& ephemeral_pub,
                      const Key32& recipient_pub);
// HKDF-SHA256 of the shared secret, the seal salt and the info text.
Result<SecretKey32> derive_seal_key(const SecretKey32& shared, std::string_view info);
// The root sealed to this Mac's key-agreement key under the context.
Result<SecretKey32, SealError> open_sealed_root(const SealedRoot& sealed,
                                                const MacLinkIdentity& identity,
                                                const SealContext& context);
// Seals a root to a recipient (fresh ephemeral key and nonce): the mirror of opening.
Result<SealedRoot> seal_root(const SecretKey32& root, const Key32& recipient_pub,
                             const SealContext& context);

// ---------------------------------------------------------------- acknowledgement

// Builds, signs and stores this Mac's LinkAck of the pair at the generation; accepted_at from
// the clock.
Status write_link_ack(const LinkStore& store, const MacLinkIdentity& identity,
                      std::string_view pair, uint64_t generation, const time::Clock& clock);

}  // namespace kibo::link
