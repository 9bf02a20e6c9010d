/*
 * Keeps the Mac's side of a device link: the pair keys, manifest and lineage in the Keychain, the
 * rules for changing them, the sealing of 32-byte roots, and the signed ack. The lineage is the
 * record the others are measured against: it holds the accepted and revoked generations and a hash
 * over the pair's two keys, and verify_pair_state_of compares manifest and keys with it. A
 * revocation runs under a LineageLock and stores the raised generation before it deletes keys, so
 * a deletion cut short still leaves the pair revoked. A pass view answers from one Keychain
 * snapshot, except for items the pass has set out to change, which it reads live.
 */
#include "link/pairing_health.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/base64.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/json_record_writer.h"
#include "crypto/aes_gcm.h"
#include "crypto/hash.h"
#include "crypto/hkdf.h"
#include "crypto/random.h"
#include "keychain/keychain.h"
#include "link/labels.h"
#include "platform/secret_store.h"

namespace kibo::link {

namespace {

using json::Cursor;
using json::record::ReadStatus;
using json::record::RecordShape;
namespace jr = json::record;

std::string keychain_text(const keychain::KeychainError& e) {
  return "Keychain error " + e.debug_text();
}

// A failed read with the store's kind: a refusal that waits for the owner is a locked store,
// an item file that does not decode a damaged one.
core::PairKeyError read_failure(const keychain::KeychainError& e) {
  using core::PairKeyFailure;
  namespace st = platform::secret_status;
  // Any error not recognised below, including one that is not of the Security kind, stays
  // StoreUnavailable.
  PairKeyFailure kind = PairKeyFailure::StoreUnavailable;
  if (e.kind == keychain::KeychainError::Kind::Security) {
    if (e.status == st::kInteractionNotAllowed || e.status == st::kAuthFailed) {
      kind = PairKeyFailure::StoreLocked;
    } else if (e.status == st::kDecode) {
      kind = PairKeyFailure::StoreDamaged;
    }
  }
  return core::PairKeyError(kind, keychain_text(e));
}

bool is_missing_item(const keychain::KeychainError& e) {
  return e.kind == keychain::KeychainError::Kind::Security &&
         e.status == platform::secret_status::kItemNotFound;
}

// The span borrows the text. Passing a temporary string, as write_manifest and write_lineage do,
// works because the temporary lives until the end of the full call expression.
std::span<const uint8_t> as_span(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Empty text passes, so the caller has to check the length itself, as validate_lineage does.
bool is_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

}  // namespace

// ---------------------------------------------------------------- identity

std::string MacLinkIdentity::device_id() const { return device_id_for(sign_pub()); }

Result<MacLinkIdentity> identity_from_seeds(const SecretKey32& sign_seed,
                                            const SecretKey32& kem_seed) {
  auto signing = crypto::Ed25519KeyPair::from_seed(sign_seed);
  if (!signing) return err("signing key: " + signing.error().message());
  crypto::X25519PrivateKey kem(kem_seed.view());
  auto pub = crypto::x25519_public_key(kem);
  if (!pub) return err("key-agreement key: " + pub.error().message());
  return MacLinkIdentity{std::move(*signing), kem, *pub};
}

// ---------------------------------------------------------------- profile and records

const LinkProfile& link_profile() {
  // Built on the first call and kept until the program ends, so references to it may be held
  // freely.
  static const LinkProfile profile{kDeviceLinkSchema,
                                   "net.zentrak.vornp0",
                                   "net.zentrak.vornp0.device-link",
                                   "net.zentrak.vornp0",
                                   kLineageSchema,
                                   kKeyBindingLabel};
  return profile;
}

Result<PersistedPairLineage> read_pair_lineage(std::string_view text) {
  // The switch below goes by position in this list: a key added or moved here needs its case
  // changed as well, or a value lands in the wrong field.
  static constexpr std::string_view kKeys[] = {
      "schema",           "pairing_id",          "owner_device_id",
      "target_mac_id",    "capabilities",        "accepted_generation",
      "revoked_generation", "accepted_link_hash", "key_material_hash"};
  // Unknown keys are refused, so a field added to write_pair_lineage must be added to this reader
  // too, or the stored item no longer reads.
  const RecordShape shape{"PersistedPairLineage", kKeys, {}, /*deny_unknown=*/true,
                          /*object_only=*/false};
  return jr::read_whole_as<PersistedPairLineage>(
      jr::JsonInput(text), [&](Cursor& c, PersistedPairLineage& l) {
        return jr::read_record(c, shape, [&](Cursor& cc, size_t i) -> ReadStatus {
          switch (i) {
            case 0: return jr::read_string(cc, l.schema);
            case 1: return jr::read_string(cc, l.pairing_id);
            case 2: return jr::read_string(cc, l.owner_device_id);
            case 3: return jr::read_string(cc, l.target_mac_id);
            case 4: return jr::read_string_list(cc, l.capabilities);
            case 5: return jr::read_u64(cc, l.accepted_generation);
            case 6: return jr::read_u64(cc, l.revoked_generation);
            case 7: return jr::read_string(cc, l.accepted_link_hash);
            default: return jr::read_string(cc, l.key_material_hash);
          }
        });
      });
}

std::string write_pair_lineage(const PersistedPairLineage& l) {
  json::Object o;
  o.push_back("schema", l.schema);
  o.push_back("pairing_id", l.pairing_id);
  o.push_back("owner_device_id", l.owner_device_id);
  o.push_back("target_mac_id", l.target_mac_id);
  o.push_back("capabilities", jr::text_list(l.capabilities));
  o.push_back("accepted_generation", json::Value(static_cast<unsigned long long>(l.accepted_generation)));
  o.push_back("revoked_generation", json::Value(static_cast<unsigned long long>(l.revoked_generation)));
  o.push_back("accepted_link_hash", l.accepted_link_hash);
  o.push_back("key_material_hash", l.key_material_hash);
  return json::write(json::Value(std::move(o)));
}

Result<PersistedManifest> read_manifest_json(std::string_view text) {
  static constexpr std::string_view kKeys[] = {"owner_device_id", "pairing_id", "capabilities"};
  // Unlike the lineage, a manifest may carry keys that are not listed here.
  const RecordShape shape{"PersistedManifest", kKeys, {}, /*deny_unknown=*/false,
                          /*object_only=*/false};
  return jr::read_whole_as<PersistedManifest>(
      jr::JsonInput(text), [&](Cursor& c, PersistedManifest& m) {
        return jr::read_record(c, shape, [&](Cursor& cc, size_t i) -> ReadStatus {
          switch (i) {
            case 0: return jr::read_string(cc, m.owner_device_id);
            case 1: return jr::read_string(cc, m.pairing_id);
            default: return jr::read_string_list(cc, m.capabilities);
          }
        });
      });
}

std::string write_manifest_json(const PersistedManifest& m) {
  json::Object o;
  o.push_back("owner_device_id", m.owner_device_id);
  o.push_back("pairing_id", m.pairing_id);
  o.push_back("capabilities", jr::text_list(m.capabilities));
  return json::write(json::Value(std::move(o)));
}

// ---------------------------------------------------------------- lineage rules

Status validate_lineage(std::string_view pair, const PersistedPairLineage& l,
                        const LinkProfile& profile) {
  const auto invalid = [] { return err(std::string(kInvalidLineage)); };
  if (l.schema != profile.lineage_schema) return invalid();
  if (l.pairing_id != pair || pair.size() != 32 || !is_hex(pair)) return invalid();
  // With nothing accepted, the lineage is a bare revocation mark such as record_revocation builds
  // from a manifest. It may lack the Mac's id and both hashes, so the checks below must not be
  // applied to it.
  if (l.accepted_generation == 0) return {};
  if (l.owner_device_id.empty() || l.target_mac_id.empty()) return invalid();
  if (derive_pair_id(l.owner_device_id, l.target_mac_id) != pair) return invalid();
  // A SHA-256 digest written in hex has 64 characters.
  if (l.accepted_link_hash.size() != 64 || l.key_material_hash.size() != 64) return invalid();
  return {};
}

Status check_lineage_replacement(const PersistedPairLineage& stored,
                                 const PersistedPairLineage& next) {
  const auto refused = [] { return err(std::string(kLineageRollback)); };
  // Neither generation may go down. Together with the lineage outliving the keys, this is what
  // keeps an older acceptance from replacing a later state.
  if (next.accepted_generation < stored.accepted_generation ||
      next.revoked_generation < stored.revoked_generation) {
    return refused();
  }
  // A higher accepted generation, or the first one after 0, is a new acceptance and may bring new
  // capabilities and hashes.
  if (next.accepted_generation != stored.accepted_generation || stored.accepted_generation == 0) {
    return {};
  }
  // Within one accepted generation the terms are fixed and the revoked generation alone may rise.
  // From accepted 3, revoked 0, a step to accepted 3, revoked 3 passes; the same step with other
  // capabilities is refused, while accepted 4 with other capabilities passes.
  if (next.owner_device_id != stored.owner_device_id ||
      next.target_mac_id != stored.target_mac_id || next.capabilities != stored.capabilities ||
      next.accepted_link_hash != stored.accepted_link_hash ||
      next.key_material_hash != stored.key_material_hash) {
    return refused();
  }
  return {};
}

// Hashes the label, a JSON array of six lineage fields, then the raw signing key and wrap key. The
// array keeps the field borders unambiguous. Field order and key order are part of the result, so
// changing either invalidates every stored hash. The revoked generation is left out, which lets a
// revocation raise it without breaking the binding.
std::string lineage_key_binding(const PersistedPairLineage& l, const SecretKey32& sign_key,
                                const SecretKey32& wrap_key, std::string_view label) {
  json::Array fields;
  fields.push_back(json::Value(l.pairing_id));
  fields.push_back(json::Value(l.owner_device_id));
  fields.push_back(json::Value(l.target_mac_id));
  fields.push_back(jr::text_list(l.capabilities));
  fields.push_back(json::Value(static_cast<unsigned long long>(l.accepted_generation)));
  fields.push_back(json::Value(l.accepted_link_hash));
  crypto::Sha256Stream h;
  h.update(label);
  h.update(json::write(json::Value(std::move(fields))));
  h.update(crypto::ByteView(sign_key.view()));
  h.update(crypto::ByteView(wrap_key.view()));
  return crypto::digest_hex(h.finish());
}

// An error means that the state could not be read; none means that it was read but the pair is not
// active or its parts do not fit together. A number is the accepted generation, given after
// lineage, manifest and both keys agree. The lineage is judged first, so an inactive pair costs no
// further reads.
Result<std::optional<uint64_t>> verify_pair_state_of(const DeviceLinkKeyStore& store,
                                                     std::string_view pair) {
  using Answer = Result<std::optional<uint64_t>>;
  auto lineage = store.read_lineage(pair);
  if (!lineage) return err(std::move(lineage).error());
  if (!*lineage) return Answer(std::nullopt);
  const PersistedPairLineage& l = **lineage;
  // Accepted 4 with revoked 4 gives none; accepted 5 with revoked 4 goes on to the other checks.
  if (l.accepted_generation == 0 || l.accepted_generation <= l.revoked_generation) {
    return Answer(std::nullopt);
  }
  auto manifest = store.read_manifest(pair);
  if (!manifest) return err(manifest.error().message());
  if (!*manifest) return Answer(std::nullopt);
  if ((*manifest)->owner_device_id != l.owner_device_id || (*manifest)->pairing_id != l.pairing_id ||
      (*manifest)->capabilities != l.capabilities) {
    return Answer(std::nullopt);
  }
  auto sign = store.read_pair_sign_key(pair);
  if (!sign) return err(sign.error().message());
  auto wrap = store.read_pair_wrap_key(pair);
  if (!wrap) return err(std::move(wrap).error());
  if (!*sign || !*wrap) return Answer(std::nullopt);
  // The hash is computed again from the stored keys, so a key left over from another generation,
  // or replaced without its lineage, gives none instead of a usable pair.
  if (lineage_key_binding(l, **sign, **wrap, store.profile().key_binding_label) !=
      l.key_material_hash) {
    return Answer(std::nullopt);
  }
  return Answer(l.accepted_generation);
}

// Hashes the same payload that the phone's signature over the Link covers.
std::string link_hash(const Link& link) {
  return crypto::digest_hex(crypto::sha256(link_signing_payload(link)));
}

bool LineageLock::poisoned() const {
  std::lock_guard guard(mu_);
  return poisoned_;
}

// One lock for the process. Work on a lineage is kept apart just when the callers run under this
// same object, which is why record_revocation takes the lock as a parameter.
LineageLock& lineage_lock() {
  static LineageLock lock;
  return lock;
}

// ---------------------------------------------------------------- the Keychain key store

namespace {

// These are the services a pass view reads in its snapshot; a further kind of pair item has to be
// added here to be part of it.
constexpr std::string_view kPairServices[] = {kSignKeyService, kWrapKeyService, kManifestService,
                                              kLineageService};

// Bytes of any length other than 32 give none, the same as a missing item. The argument is taken
// by value so that the buffer wiped here is the one moved in, after the key has been copied out of
// it.
std::optional<SecretKey32> key_of(std::optional<std::vector<uint8_t>> bytes) {
  if (!bytes) return std::nullopt;
  std::optional<SecretKey32> key;
  if (bytes->size() == 32) key.emplace(std::span<const uint8_t, 32>(bytes->data(), 32));
  crypto::wipe(bytes->data(), bytes->size());
  return key;
}

}  // namespace

// One locked read of every pair's items, and the items the pass has written since.
struct KeychainKeyStore::PassRead {
  explicit PassRead(platform::SecretSnapshot s) : snapshot(std::move(s)) {}
  platform::SecretSnapshot snapshot;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> written;  // (service, pair)

  // Locks `mu` itself, so it must not be called with the mutex already held.
  bool was_written(std::string_view service, std::string_view pair) {
    std::lock_guard guard(mu);
    return std::any_of(written.begin(), written.end(),
                       [&](const auto& w) { return w.first == service && w.second == pair; });
  }
};

// Answers null when the snapshot cannot be taken, so the caller has to test the pointer. Each view
// starts with an empty list of written items.
std::shared_ptr<const DeviceLinkKeyStore> KeychainKeyStore::pass_view() const {
  auto snapshot = keychain::keychain_snapshot(context_, kPairServices);
  if (!snapshot) return nullptr;
  return std::shared_ptr<const DeviceLinkKeyStore>(new KeychainKeyStore(
      context_, std::make_shared<PassRead>(std::move(*snapshot))));
}

Result<std::optional<std::vector<uint8_t>>, PairKeyRead> KeychainKeyStore::get(
    std::string_view service, std::string_view pair) const {
  using Answer = Result<std::optional<std::vector<uint8_t>>, PairKeyRead>;
  // An item the pass has changed is no longer what the snapshot shows, so it falls through to the
  // live read below.
  if (pass_ && !pass_->was_written(service, pair)) {
    // The same checks and answers as keychain_get, on the pass's read.
    if (auto names = keychain::check_item_names(service, pair); !names) {
      return err(read_failure(names.error()));
    }
    platform::SecretLookup found = pass_->snapshot.copy_matching(service, pair);
    if (found.status == platform::secret_status::kItemNotFound) return Answer(std::nullopt);
    if (found.status != platform::secret_status::kSuccess) {
      return err(read_failure(
          keychain::KeychainError{keychain::KeychainError::Kind::Security, found.status}));
    }
    return Answer(std::move(found.value));
  }
  auto r = keychain::keychain_get(context_, service, pair);
  if (!r) return err(read_failure(r.error()));
  return Answer(std::move(*r));
}

// Marks an item as changed by this pass, after which get reads it live; it deletes nothing.
// was_written has released the mutex before the guard takes it again, as std::mutex cannot be
// locked twice by one thread. Two threads may both add the same item between those steps, which
// does not alter the answer of was_written.
void KeychainKeyStore::forget(std::string_view service, std::string_view pair) const {
  if (!pass_ || pass_->was_written(service, pair)) return;
  std::lock_guard guard(pass_->mu);
  pass_->written.emplace_back(std::string(service), std::string(pair));
}

Status KeychainKeyStore::set(std::string_view service, std::string_view pair,
                             std::span<const uint8_t> value) const {
  // Marked before the write, so that an attempt that fails is also followed by live reads instead
  // of the snapshot's older value.
  forget(service, pair);
  auto r = keychain::keychain_set(context_, service, pair, value);
  if (!r) return err(keychain_text(r.error()));
  return {};
}

Status KeychainKeyStore::write_pair_sign_key(std::string_view pair, const SecretKey32& key) const {
  return set(kSignKeyService, pair, key.view());
}

Result<std::optional<SecretKey32>, PairKeyRead> KeychainKeyStore::read_pair_sign_key(
    std::string_view pair) const {
  auto r = get(kSignKeyService, pair);
  if (!r) return err(std::move(r).error());
  return key_of(std::move(*r));
}

Status KeychainKeyStore::write_pair_wrap_key(std::string_view pair, const SecretKey32& key) const {
  return set(kWrapKeyService, pair, key.view());
}

Result<std::optional<SecretKey32>> KeychainKeyStore::read_pair_wrap_key(std::string_view pair) const {
  auto r = get(kWrapKeyService, pair);
  // The typed failure is reduced to its message here, while read_pair_sign_key and read_manifest
  // hand on the kind, such as a locked store.
  if (!r) return err(r.error().message());
  return key_of(std::move(*r));
}

Status KeychainKeyStore::write_manifest(std::string_view pair, const PersistedManifest& m) const {
  return set(kManifestService, pair, as_span(write_manifest_json(m)));
}

Result<std::optional<PersistedManifest>, PairKeyRead> KeychainKeyStore::read_manifest(
    std::string_view pair) const {
  using Answer = Result<std::optional<PersistedManifest>, PairKeyRead>;
  auto r = get(kManifestService, pair);
  if (!r) return err(std::move(r).error());
  if (!*r) return Answer(std::nullopt);
  const std::string text((*r)->begin(), (*r)->end());
  auto m = read_manifest_json(text);
  // An item that is there but does not parse is reported as damaged, not as missing.
  if (!m) return err(core::PairKeyError(core::PairKeyFailure::StoreDamaged, std::move(m).error()));
  return Answer(std::move(*m));
}

Result<std::optional<PersistedPairLineage>> KeychainKeyStore::read_lineage(std::string_view pair) const {
  using Answer = Result<std::optional<PersistedPairLineage>>;
  auto r = get(kLineageService, pair);
  if (!r) return err(r.error().message());
  if (!*r) return Answer(std::nullopt);
  const std::string text((*r)->begin(), (*r)->end());
  auto l = read_pair_lineage(text);
  if (!l) return err(std::move(l).error());
  // An invalid lineage is an error and not none. write_lineage reads through here first, so it
  // stops at such an item instead of taking it for absent and writing over it.
  if (auto valid = validate_lineage(pair, *l, profile()); !valid) return err(valid.error());
  return Answer(std::move(*l));
}

Status KeychainKeyStore::write_lineage(std::string_view pair, const PersistedPairLineage& next) const {
  // The stored lineage this write must not move backwards is read afresh, never from a pass's
  // earlier read.
  forget(kLineageService, pair);
  auto stored = read_lineage(pair);
  // The read, the check and the write are separate steps. Two writers could pass the check against
  // the same stored lineage, so the call belongs under the lineage lock, as in record_revocation.
  if (!stored) return err(std::move(stored).error());
  if (auto valid = validate_lineage(pair, next, profile()); !valid) return valid;
  if (*stored) {
    if (auto allowed = check_lineage_replacement(**stored, next); !allowed) return allowed;
  }
  return set(kLineageService, pair, as_span(write_pair_lineage(next)));
}

Result<std::optional<uint64_t>> KeychainKeyStore::verify_pair_state(std::string_view pair) const {
  return verify_pair_state_of(*this, pair);
}

Status KeychainKeyStore::delete_pair_keys(std::string_view pair) const {
  // A deletion cut short must not leave keys behind: every item is attempted, a missing one
  // counts as deleted, and the first real failure is reported after the rest were tried.
  std::optional<std::string> first_failure;
  // The lineage is not among the deleted items: its generations are still needed after the keys
  // are gone, for refusing a later write that would go backwards.
  for (std::string_view service : {kSignKeyService, kWrapKeyService, kManifestService}) {
    forget(service, pair);
    auto r = keychain::keychain_delete(context_, service, pair);
    if (!r && !is_missing_item(r.error()) && !first_failure) {
      first_failure = keychain_text(r.error());
    }
  }
  if (first_failure) return err(std::move(*first_failure));
  return {};
}

// ---------------------------------------------------------------- revocation

namespace {

// The last member is true in every outcome made here; record_revocation sets it to false just
// after delete_pair_keys has succeeded.
RevocationOutcome outcome(RevocationOutcome::Kind kind) { return RevocationOutcome{kind, {}, true}; }
RevocationOutcome failed(std::string text) {
  return RevocationOutcome{RevocationOutcome::Kind::Failed, std::move(text), true};
}

}  // namespace

// Checks the revoke against the author's key, then, under the lock, raises the stored revoked
// generation, updates the pass's table and deletes the keys if no later acceptance stands. Ignored
// means that the revoke has no standing for this pair, and Failed that the store or the lock did
// not do its part.
RevocationOutcome record_revocation(PairGenerations& generations, const DeviceLinkKeyStore& store,
                                    const Revoke& revoke, const Key32& author, LineageLock& lock) {
  using Kind = RevocationOutcome::Kind;
  // The copy below fills a fixed array of 64 bytes, so the length has to be settled first.
  if (revoke.sig.size() != 64) return outcome(Kind::Malformed);
  std::array<uint8_t, 64> sig{};
  std::copy(revoke.sig.begin(), revoke.sig.end(), sig.begin());
  const std::string payload = revoke_signing_payload(revoke);
  // The signature is checked before the lock is taken or the store is read, so an unsigned or
  // altered revoke costs no Keychain access.
  if (!verify_ed25519(author, as_span(payload), sig)) return outcome(Kind::Ignored);
  const std::string author_id = device_id_for(author);
  // The signature proves who holds the key; this check makes the author named in the revoke that
  // same device.
  if (revoke.author_device_id != author_id) return outcome(Kind::Ignored);
  if (revoke.generation == 0) return outcome(Kind::Ignored);

  // Reading, raising and deleting form one unit: an acceptance written in between could otherwise
  // lose its fresh keys to an older revoke. Store failures return from the lambda as Failed
  // outcomes, so an error in `ran` comes from the lock's run itself.
  auto ran = lock.run<RevocationOutcome>([&]() -> Result<RevocationOutcome> {
    const std::string& pair = revoke.pair_id;
    auto stored = store.read_lineage(pair);
    if (!stored) return failed(std::move(stored).error());
    PersistedPairLineage lineage;
    if (*stored) {
      lineage = **stored;
      // The author must be the owner, the recorded Mac, or a device whose id together with the
      // owner's gives this pair id. The last case admits the Mac when the lineage came from a
      // manifest and has no Mac id yet.
      if (!lineage.owner_device_id.empty() && author_id != lineage.owner_device_id &&
          author_id != lineage.target_mac_id &&
          derive_pair_id(lineage.owner_device_id, author_id) != pair) {
        return outcome(Kind::Ignored);
      }
    } else {
      // Without a lineage the manifest is the one source for the owner's id. If that is missing
      // too, there is nothing to measure the author against, and the revoke fails instead of being
      // ignored.
      auto manifest = store.read_manifest(pair);
      if (!manifest) return failed(manifest.error().message());
      if (!*manifest) return failed(std::string(kUnknownDurablePair));
      const PersistedManifest& m = **manifest;
      if (m.pairing_id != pair ||
          (author_id != m.owner_device_id && derive_pair_id(m.owner_device_id, author_id) != pair)) {
        return outcome(Kind::Ignored);
      }
      // The accepted generation stays 0, which lets validate_lineage take this record without
      // hashes and, when the owner is the author, without the Mac's id.
      lineage.schema = std::string(store.profile().lineage_schema);
      lineage.pairing_id = pair;
      lineage.owner_device_id = m.owner_device_id;
      if (author_id != m.owner_device_id) lineage.target_mac_id = author_id;
    }
    // A late or repeated revoke cannot lower the mark: with 5 stored, a revoke of 3 writes 5
    // again, which check_lineage_replacement allows.
    lineage.revoked_generation = std::max(lineage.revoked_generation, revoke.generation);
    // The mark is stored before any key is deleted. If the work stops after this line,
    // verify_pair_state_of already answers none although the keys are still there.
    if (auto w = store.write_lineage(pair, lineage); !w) return failed(w.error());

    // The order matters. With both at 4, noting the revoke last clears the acceptance; the other
    // way round the acceptance would stay in the table and pending_acks would offer an ack for a
    // revoked pair.
    if (lineage.accepted_generation != 0) generations.note_accepted(pair, lineage.accepted_generation);
    generations.note_revoked(pair, lineage.revoked_generation);
    // With 6 accepted and 5 revoked, the stored keys belong to the live generation 6 and must
    // stay.
    if (lineage.accepted_generation > lineage.revoked_generation) return outcome(Kind::Recorded);

    auto sign = store.read_pair_sign_key(pair);
    if (!sign) return failed(sign.error().message());
    if (!*sign) return outcome(Kind::Recorded);
    if (auto d = store.delete_pair_keys(pair); !d) return failed(d.error());
    return RevocationOutcome{Kind::Recorded, {}, false};
  });
  if (!ran) return failed(std::move(ran).error());
  return std::move(*ran);
}

// Returns the ack that is now due, or none when the table already holds a written ack for this
// generation. Calling it again before note_ack_written therefore returns the same ack again.
std::optional<std::pair<std::string, uint64_t>> note_accepted_generation(
    PairGenerations& generations, std::string_view pair, uint64_t generation) {
  generations.note_accepted(pair, generation);
  for (auto& [id, g] : generations.pending_acks()) {
    if (id == pair && g == generation) return std::make_pair(id, g);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- sealed roots

std::string SealError::message() const {
  switch (kind) {
    // The message is empty here, so callers have to go by the kind and not by whether there is
    // text.
    case Kind::AuthenticationFailed: return "";
    case Kind::WrongLength: return "decrypted root is not 32 bytes";
    case Kind::Crypto: return text;
  }
  return text;
}

// This text serves both as the HKDF info and as the authenticated data of the cipher. Sealer and
// opener must build it byte for byte alike, so a change in field order, separator or encoding
// makes existing seals fail to open.
std::string seal_info(const SealContext& c, const Key32& ephemeral_pub, const Key32& recipient_pub) {
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}", link_profile().record_schema, c.pair_id,
                     c.phone_id, c.mac_id, c.generation, comma_join(c.grant_providers),
                     comma_join(c.grant_capabilities), b64url_encode(ephemeral_pub),
                     b64url_encode(recipient_pub));
}

Result<SecretKey32> derive_seal_key(const SecretKey32& shared, std::string_view info) {
  // The suffix sets this salt apart from the one for a pair's wrap key, which starts with the same
  // schema id.
  const std::string salt = std::string(link_profile().record_schema) + std::string(kSealSaltSuffix);
  auto key = crypto::hkdf_sha256(shared.view(), as_span(salt), as_span(info), 32);
  if (!key) return err(key.error().message());
  return SecretKey32(std::span<const uint8_t, 32>(key->data(), 32));
}

Result<SecretKey32, SealError> open_sealed_root(const SealedRoot& sealed,
                                                const MacLinkIdentity& identity,
                                                const SealContext& context) {
  using Kind = SealError::Kind;
  // The seal was made for a recipient's public key, which is part of the info. It is derived from
  // the secret here, so a seal made for another Mac fails authentication.
  auto own_pub = crypto::x25519_public_key(identity.kem_secret);
  if (!own_pub) return err(SealError{Kind::Crypto, own_pub.error().message()});
  // A small-order ephemeral key gives no secret: the seal cannot be authentic.
  auto shared = crypto::x25519(identity.kem_secret, sealed.ephemeral_pub);
  if (!shared) return err(SealError{Kind::AuthenticationFailed, {}});
  const std::string info = seal_info(context, sealed.ephemeral_pub, *own_pub);
  auto key = derive_seal_key(*shared, info);
  if (!key) return err(SealError{Kind::Crypto, key.error()});
  // The ciphertext ends with the tag, so anything shorter cannot hold one. Exactly one tag passes
  // here; if it is authentic, it opens to zero bytes and ends as WrongLength.
  if (sealed.ciphertext.size() < crypto::kAesGcmTagSize) {
    return err(SealError{Kind::AuthenticationFailed, {}});
  }
  // A differing context field, such as generation 4 where 3 was sealed, changes both the key and
  // the authenticated data, so the open fails here.
  auto opened = crypto::aes_256_gcm_open(*key, sealed.nonce, as_span(info), sealed.ciphertext);
  if (!opened) return err(SealError{Kind::AuthenticationFailed, {}});
  // The seal is authentic at this point but its content is not a root, hence a kind of its own.
  // The fixed span below also needs exactly 32 bytes.
  if (opened->size() != 32) return err(SealError{Kind::WrongLength, {}});
  return SecretKey32(std::span<const uint8_t, 32>(opened->data(), 32));
}

Result<SealedRoot> seal_root(const SecretKey32& root, const Key32& recipient_pub,
                             const SealContext& context) {
  // A fresh key pair for each seal. Its public half travels in the result, and the recipient
  // reaches the same shared secret from that half and its own private key; the ephemeral secret is
  // not returned.
  SecretKey32 ephemeral;
  if (auto r = crypto::fill_random(ephemeral.mutable_view()); !r) return err(r.error().message());
  auto ephemeral_pub = crypto::x25519_public_key(ephemeral);
  if (!ephemeral_pub) return err(ephemeral_pub.error().message());
  auto shared = crypto::x25519(ephemeral, recipient_pub);
  if (!shared) return err(shared.error().message());
  SealedRoot sealed;
  sealed.ephemeral_pub = *ephemeral_pub;
  // The nonce is stored in the result because open_sealed_root needs the same one.
  if (auto r = crypto::fill_random(sealed.nonce); !r) return err(r.error().message());
  const std::string info = seal_info(context, sealed.ephemeral_pub, recipient_pub);
  auto key = derive_seal_key(*shared, info);
  if (!key) return err(key.error());
  auto ct = crypto::aes_256_gcm_seal(*key, sealed.nonce, as_span(info), root.view());
  if (!ct) return err(ct.error().message());
  sealed.ciphertext = std::move(*ct);
  return sealed;
}

// ---------------------------------------------------------------- acknowledgement

namespace {

// Any failure to read, parse or verify answers false, so write_link_ack then reports the store's
// first error and not one from this second look.
bool stored_ack_matches(const LinkStore& store, const MacLinkIdentity& identity,
                        std::string_view pair, uint64_t generation) {
  auto read = store.read(RecordKind::Acks, pair);
  if (!read || !read->has_value()) return false;
  auto stored = read_link_ack(**read);
  if (!stored || !check_link_ack_fields(*stored)) return false;
  if (stored->pair_id != pair || stored->mac_id != identity.device_id() ||
      stored->generation != generation) {
    return false;
  }
  // Matching fields are not enough: the ack counts just when this Mac's own key signed it.
  return verify_signature(identity.sign_pub(), link_ack_signing_payload(*stored), stored->sig).ok();
}

}  // namespace

Status write_link_ack(const LinkStore& store, const MacLinkIdentity& identity, std::string_view pair,
                      uint64_t generation, const time::Clock& clock) {
  LinkAck ack;
  ack.pair_id = std::string(pair);
  ack.mac_id = identity.device_id();
  ack.runner_id = ack.mac_id;
  ack.accepted_at = time::now_rfc3339(clock);
  ack.generation = generation;
  // Signing comes after the last field is set, since a field changed later would no longer match
  // the signed payload.
  if (auto signed_ack = sign_link_ack(ack, identity.signing); !signed_ack) return signed_ack;
  auto w = store.write(RecordKind::Acks, pair, generation, write_link_ack(ack));
  if (!w) {
    // A pass that could not list the acks does not know this one is there already: this Mac's
    // own ack of the same pair and generation is the ack this call would write.
    if (w.error().variant == StoreError::Variant::StaleGeneration &&
        stored_ack_matches(store, identity, pair, generation)) {
      return {};
    }
    return err(w.error().message());
  }
  return {};
}

}  // namespace kibo::link
