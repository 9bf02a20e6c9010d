/*
 * Runs one pass over the link store: it rewrites missing acks, accepts Links, applies Revokes,
 * then hands over to capsule intake and the health answers. A Link is checked against its phone's
 * pinned card, its root is unsealed and two keys are derived, and lineage, keys and manifest are
 * stored before the ack is written. The key store holds the durable state; PairGenerations is the
 * working view, which a new acceptance advances only after its durable writes. The lineage reads
 * and writes of an acceptance run inside LineageLock. A failure on one record goes into the report
 * and the pass continues.
 */
#include "link/pairing_health_inbound.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <span>
#include <system_error>

#include "base/base64.h"
#include "core/provider_capsules/pair_key_material.h"
#include "core/provider_capsules/provider_capsules.h"
#include "crypto/hkdf.h"
#include "link/labels.h"

namespace kibo::link {

namespace fs = std::filesystem;

namespace {

// Views the caller's bytes without copying, so the string must outlive the span.
std::span<const uint8_t> as_span(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

bool same_key(const SecretKey32& a, const SecretKey32& b) {
  // Gathers the differences of all 32 bytes with no early exit, so the time taken does not show
  // where two keys first differ.
  uint8_t diff = 0;
  for (size_t i = 0; i < 32; ++i) diff |= static_cast<uint8_t>(a.data()[i] ^ b.data()[i]);
  return diff == 0;
}

bool signature_verifies(const Key32& key, const std::string& payload, const Bytes& sig) {
  // Tested before the copy, because a longer sig would run past the 64-byte array.
  if (sig.size() != 64) return false;
  std::array<uint8_t, 64> s{};
  std::copy(sig.begin(), sig.end(), s.begin());
  return verify_ed25519(key, as_span(payload), s);
}

ActivationError key_material(std::string text) { return ActivationError::key_material(std::move(text)); }

// What the locked part of an acceptance answers; the lock itself only fails when poisoned.
struct Locked {
  // Empty while error is empty too means that the Link was handled and no ack is owed.
  AckDue due;
  // Kept apart from the Result around Locked, which carries a failure of the locked run itself;
  // activate_link merges the two.
  std::optional<ActivationError> error;
};
Locked fail(ActivationError e) { return Locked{std::nullopt, std::move(e)}; }
Locked due(AckDue d) { return Locked{std::move(d), std::nullopt}; }

// Must run under the LineageLock, because it decides from the stored lineage and then overwrites
// it. Signature and ids are checked by process_link beforehand and are not looked at again here.
Result<Locked> activate_locked(const Link& link, PairGenerations& generations,
                               const MacLinkIdentity& identity, const DeviceLinkKeyStore& keys) {
  const std::string& pair = link.pair_id;
  const uint64_t g = link.generation;
  const std::string hash = link_hash(link);

  auto stored = keys.read_lineage(pair);
  if (!stored) return fail(key_material(stored.error()));
  if (*stored) {
    const PersistedPairLineage& l = **stored;
    const uint64_t a = l.accepted_generation;
    const uint64_t v = l.revoked_generation;
    // An outdated Link is not an error. With accepted 5 and revoked 3, generation 4 is too old;
    // with revoked 5, generation 5 is finished as well. Either way the caller gets no ack to
    // write.
    if (g <= v || g < a) {
      // Passes the stored numbers on to the working view. A 0 means that there is no such
      // generation yet, so it is not noted.
      if (a != 0) generations.note_accepted(pair, a);
      if (v != 0) generations.note_revoked(pair, v);
      return due(std::nullopt);
    }
    // A generation may stand for one Link only. The same Link seen again has the same hash and
    // goes on below.
    if (g == a && l.accepted_link_hash != hash) {
      return fail(key_material("same-generation Link differs from durable accepted lineage"));
    }
    auto state = keys.verify_pair_state(pair);
    if (!state) return fail(key_material(state.error()));
    // The stored state already confirms g, so nothing is unsealed or written. Otherwise an equal
    // generation continues down the full path, which completes an acceptance that stopped after
    // its lineage was written.
    if (*state && **state == g) return due(note_accepted_generation(generations, pair, g));
  }

  // Keys are stored and acked only for a grant whose pair will load.
  for (const std::string& id : link.grant_capabilities) {
    if (!core::capability_from_id(id)) return fail(ActivationError::unknown_capability(id));
  }

  SealedRoot sealed;
  sealed.ciphertext = link.sealed_ct;
  sealed.ephemeral_pub = link.sealed_epk;
  sealed.nonce = link.sealed_nonce;
  // The ids, generation and grant go into the opening beside the ciphertext, so they must be the
  // Link's own values. A mismatch is reported as AuthenticationFailed, whose text names tampered
  // AAD as one cause.
  const SealContext context{link.pair_id,         link.phone_id,
                            link.mac_id,          link.generation,
                            link.grant_providers, link.grant_capabilities};
  auto root = open_sealed_root(sealed, identity, context);
  if (!root) {
    const SealError& e = root.error();
    switch (e.kind) {
      case SealError::Kind::AuthenticationFailed:
        return fail(ActivationError::unseal_failed(
            "AES-GCM decryption failed (wrong Mac, tampered AAD, or corrupted ciphertext)"));
      case SealError::Kind::WrongLength:
        return fail(ActivationError::unseal_failed("malformed sealed_root: " + e.message()));
      case SealError::Kind::Crypto:
        return fail(ActivationError::unseal_failed(e.message()));
    }
  }
  // The keys exist only in memory here. Nothing durable has been written yet, so a failure up to
  // this point leaves the stored pair as it was.
  auto derived = derive_pair_keys(*root);
  if (!derived) return fail(key_material(derived.error()));
  const PairKeys& fresh = *derived;

  PersistedPairLineage next;
  next.schema = std::string(keys.profile().lineage_schema);
  next.pairing_id = pair;
  next.owner_device_id = link.phone_id;
  next.target_mac_id = link.mac_id;
  next.capabilities = link.grant_capabilities;
  next.accepted_generation = g;
  // The barrier is carried over: with accepted 3 and revoked 4, a Link of generation 5 gives a
  // lineage of accepted 5 and revoked 4.
  next.revoked_generation = *stored ? (*stored)->revoked_generation : 0;
  next.accepted_link_hash = hash;
  // Set last, because the binding takes the record as filled in so far, together with both keys.
  next.key_material_hash =
      lineage_key_binding(next, fresh.sign, fresh.wrap, keys.profile().key_binding_label);
  const PersistedManifest manifest{link.phone_id, pair, link.grant_capabilities};

  if (!*stored) {
    auto sign = keys.read_pair_sign_key(pair);
    if (!sign) return fail(key_material(sign.error().message()));
    auto wrap = keys.read_pair_wrap_key(pair);
    if (!wrap) return fail(key_material(wrap.error()));
    auto old_manifest = keys.read_manifest(pair);
    if (!old_manifest) return fail(key_material(old_manifest.error().message()));
    // This function writes the lineage before keys or manifest, so finding them without a lineage
    // is not the trace of an acceptance that was cut short here.
    if (*sign || *wrap || *old_manifest) {
      // A pair from before lineages existed: its keys must be exactly what this Link derives.
      const bool keys_equal = *sign && *wrap && same_key(**sign, fresh.sign) &&
                              same_key(**wrap, fresh.wrap);
      const bool manifest_equal = *old_manifest && (*old_manifest)->owner_device_id == link.phone_id &&
                                  (*old_manifest)->pairing_id == pair &&
                                  (*old_manifest)->capabilities == link.grant_capabilities;
      // All three items must be present and equal. A lone key, or a manifest with another
      // capability list, is refused and not overwritten.
      if (!keys_equal || !manifest_equal) {
        return fail(key_material(
            "legacy pair cannot bind this Link to existing keys and manifest; normal relink "
            "required"));
      }
      // Only the lineage is added, since the keys and manifest already hold the right values.
      if (auto w = keys.write_lineage(pair, next); !w) return fail(key_material(w.error()));
      return due(note_accepted_generation(generations, pair, g));
    }
  } else if ((*stored)->accepted_generation != 0 && g > (*stored)->accepted_generation) {
    auto sign = keys.read_pair_sign_key(pair);
    if (!sign) return fail(key_material(sign.error().message()));
    auto wrap = keys.read_pair_wrap_key(pair);
    if (!wrap) return fail(key_material(wrap.error()));
    // Tested only for a newer generation, because repeating the accepted one rightly derives the
    // same keys. If generations 3 and 4 had equal keys, the keys could not tell which of the two
    // they belong to.
    if (*sign && *wrap && same_key(**sign, fresh.sign) && same_key(**wrap, fresh.wrap)) {
      return fail(key_material("same root reused across pairing generations; lineage is ambiguous"));
    }
  }

  // Lineage first: an acceptance cut short is finished from the same Link by the next pass.
  if (auto w = keys.write_lineage(pair, next); !w) return fail(key_material(w.error()));
  if (auto w = keys.write_pair_sign_key(pair, fresh.sign); !w) return fail(key_material(w.error()));
  if (auto w = keys.write_pair_wrap_key(pair, fresh.wrap); !w) return fail(key_material(w.error()));
  if (auto w = keys.write_manifest(pair, manifest); !w) return fail(key_material(w.error()));
  // Comes after all four writes, so a failed write leaves the working view at its earlier
  // generation.
  generations.note_accepted(pair, g);
  return due(std::make_pair(pair, g));
}

// The Revoke stored under the Link's pair id, when it is one that binds the Link: same pair,
// generation at least the Link's, signed by the Link's phone or by this Mac.
bool barrier_applies(const Revoke& revoke, const Link& link, const Key32& phone_key,
                     const MacLinkIdentity& identity) {
  if (!check_revoke_fields(revoke)) return false;
  if (revoke.pair_id != link.pair_id || revoke.generation < link.generation) return false;
  // The key follows from the claimed author: the phone's pinned key for the phone, this Mac's own
  // for the Mac. Another author is turned away before the signature is looked at.
  const Key32* key = nullptr;
  if (revoke.author_device_id == link.phone_id) {
    key = &phone_key;
  } else if (revoke.author_device_id == link.mac_id) {
    key = &identity.sign_pub();
  } else {
    return false;
  }
  return signature_verifies(*key, revoke_signing_payload(revoke), revoke.sig);
}

// Raises (or creates) the pair's revoked generation before the Link is looked at.
std::optional<ActivationError> raise_revoke_barrier(const InboundPass& pass, const Link& link,
                                                    const Key32& phone_key, LineageLock& lock) {
  auto read = pass.store.read(RecordKind::Revocations, link.pair_id);
  // An absent Revoke means no barrier, but one that cannot be read or parsed refuses the Link,
  // because accepting it might bring back a revoked pair.
  if (!read) return key_material("cannot establish current revoke barrier: " + read.error().message());
  if (!read->has_value()) return std::nullopt;
  auto revoke = read_revoke(**read);
  if (!revoke) return key_material("malformed revoke barrier: " + revoke.error());
  // A Revoke that does not bind this Link is passed over without an error; process_revoke judges
  // it on its own later in the pass.
  if (!barrier_applies(*revoke, link, phone_key, pass.identity)) return std::nullopt;

  // Read, comparison and write share one locked run, so another lineage change under the same lock
  // cannot fall between them.
  auto ran = lock.run<bool>([&]() -> Result<bool> {
    auto stored = pass.keys.read_lineage(link.pair_id);
    if (!stored) return err(stored.error());
    PersistedPairLineage l;
    if (*stored) {
      l = **stored;
      // The barrier only rises: a stored 6 stays 6 when the Revoke says 4, and nothing is written.
      if (l.revoked_generation >= revoke->generation) return true;
      l.revoked_generation = revoke->generation;
    } else {
      // With no lineage stored, only the barrier is recorded and no accepted generation or key
      // hash is set. If Link and Revoke both have generation 2, activate_locked then finds 2 <= 2
      // and reports no ack due.
      l.schema = std::string(pass.keys.profile().lineage_schema);
      l.pairing_id = link.pair_id;
      l.owner_device_id = link.phone_id;
      l.target_mac_id = link.mac_id;
      l.revoked_generation = revoke->generation;
    }
    if (auto w = pass.keys.write_lineage(link.pair_id, l); !w) return err(w.error());
    return true;
  });
  if (!ran) return key_material(ran.error());
  return std::nullopt;
}

// Goes from reading and field checks to the pinned card, ids and signature, and touches the key
// store only after those pass. Each refusal adds one line to the report and ends work on this Link
// alone.
void process_link(const InboundPass& pass, LineageLock& lock, const std::string& id,
                  InboundReport& report) {
  auto& errors = report.errors;
  auto read = pass.store.read(RecordKind::Links, id);
  if (!read) {
    // A silent store error leaves no line in the report; the Link is just not handled in this
    // pass.
    if (!is_silent_store_error(read.error())) {
      errors.push_back(fmt::format("reading link {}: {}", id, read.error().message()));
    }
    return;
  }
  if (!read->has_value()) return;
  auto link = read_link(**read);
  if (!link) {
    errors.push_back(fmt::format("parsing link {}: {}", id, link.error()));
    return;
  }
  if (auto fields = check_link_fields(*link); !fields) {
    errors.push_back(fmt::format("validating link {}: {}", id, fields.error().message()));
    return;
  }
  auto card = read_pinned_card(pass.store, link->phone_id);
  if (!card) {
    errors.push_back(fmt::format("reading phone card for link {}: {}", id, card.error().message()));
    return;
  }
  if (!card->has_value()) {
    errors.push_back(fmt::format("link {}: no pinned DeviceCard for phone_id {}", id, link->phone_id));
    return;
  }
  // The Revoke is looked up and the ack written by pair id, so a Link stored under another name is
  // refused.
  if (id != link->pair_id) {
    errors.push_back(fmt::format("link path/pair identity mismatch for {}", id));
    return;
  }
  // The whole card, not only its key: a Mac's card or one its own key did not sign pins no
  // phone.
  if (auto full = validate_device_card(pass.store, link->phone_id, DeviceKind::Phone); !full) {
    errors.push_back(fmt::format("link {}: pinned DeviceCard for phone_id {} is not valid: {}", id,
                                 link->phone_id, full.error()));
    return;
  }
  const Key32& phone_key = **card;
  const auto refuse = [&](const ActivationError& e) {
    errors.push_back(fmt::format("activating link {}: {}", id, e.message()));
  };
  // The ids are recomputed instead of taken from the record: the phone id from the pinned key, the
  // pair id from phone and Mac. A Link for another Mac, or one of generation 0, ends here too, all
  // under the bad signature error.
  if (link->generation == 0 || link->mac_id != pass.identity.device_id() ||
      link->phone_id != device_id_for(phone_key) ||
      link->pair_id != derive_pair_id(link->phone_id, link->mac_id)) {
    return refuse(ActivationError::bad_signature());
  }
  // Tested here to give the length its own error, since signature_verifies answers a plain false
  // for it.
  if (link->sig.size() != 64) return refuse(ActivationError::bad_signature_length());
  if (!signature_verifies(phone_key, link_signing_payload(*link), link->sig)) {
    return refuse(ActivationError::bad_signature());
  }
  // Placed after the signature check, so an unverified Link causes no lineage write, and before
  // activation, so activate_locked sees the raised barrier.
  if (auto barrier = raise_revoke_barrier(pass, *link, phone_key, lock)) return refuse(*barrier);

  auto activated = activate_link(*link, pass.generations, pass.identity, pass.keys, lock);
  if (!activated) return refuse(activated.error());
  if (!*activated) {
    ++report.links_unchanged;
    return;
  }
  const auto [pair, g] = **activated;
  // The keys are already durable. If this write fails, note_ack_written is not reached and the
  // acceptance stands without its ack, which is the case step 1 of a pass deals with.
  if (auto w = write_link_ack(pass.store, pass.identity, pair, g, pass.clock); !w) {
    errors.push_back(fmt::format("writing ack for pair {}: {}", pair, w.error()));
    return;
  }
  pass.generations.note_ack_written(pair, g);
  report.acknowledged_links.emplace_back(pair, g);
}

void process_revoke(const InboundPass& pass, LineageLock& lock, const std::string& id,
                    InboundReport& report) {
  auto& errors = report.errors;
  auto read = pass.store.read(RecordKind::Revocations, id);
  if (!read) {
    if (!is_silent_store_error(read.error())) {
      errors.push_back(fmt::format("reading revoke {}: {}", id, read.error().message()));
    }
    return;
  }
  if (!read->has_value()) return;
  auto revoke = read_revoke(**read);
  if (!revoke) {
    errors.push_back(fmt::format("parsing revoke {}: {}", id, revoke.error()));
    return;
  }
  if (auto fields = check_revoke_fields(*revoke); !fields) {
    errors.push_back(fmt::format("validating revoke {}: {}", id, fields.error().message()));
    return;
  }
  auto card = read_pinned_card(pass.store, revoke->author_device_id);
  if (!card) {
    errors.push_back(
        fmt::format("reading revoke author's card for {}: {}", id, card.error().message()));
    return;
  }
  const std::optional<Key32> marker = purge_marker_key(revoke->reason);
  Key32 author{};
  // The pinned card takes precedence. Without one, the key carried in the reason serves only if
  // its device id is the author's, so it cannot speak for another device.
  if (card->has_value()) {
    author = **card;
  } else if (marker && device_id_for(*marker) == revoke->author_device_id) {
    author = *marker;
  } else {
    errors.push_back(fmt::format("revoke {}: no pinned DeviceCard for author_device_id {}", id,
                                 revoke->author_device_id));
    return;
  }

  // The verdict on the signature comes back in the outcome: Ignored is reported as a bad
  // signature, Malformed as a bad length. Only Recorded reaches the cleanup below.
  const RevocationOutcome outcome =
      record_revocation(pass.generations, pass.keys, *revoke, author, lock);
  switch (outcome.kind) {
    case RevocationOutcome::Kind::Recorded:
      // This affects the report only. The cleanup runs in both cases, so a folder that could not
      // be removed in one pass is tried again in the next.
      if (outcome.keys_untouched) {
        ++report.revocations_unchanged;
      } else {
        report.deactivated_pairs.emplace_back(revoke->pair_id, revoke->generation);
      }
      break;
    case RevocationOutcome::Kind::Ignored:
      errors.push_back(fmt::format("deactivating link {}: {}", id,
                                   ActivationError::bad_signature().message()));
      return;
    case RevocationOutcome::Kind::Malformed:
      errors.push_back(fmt::format("deactivating link {}: {}", id,
                                   ActivationError::bad_signature_length().message()));
      return;
    case RevocationOutcome::Kind::Failed:
      errors.push_back(fmt::format("deactivating link {}: {}", id,
                                   ActivationError::key_material(outcome.failure).message()));
      return;
  }
  const std::string& pair = revoke->pair_id;
  // A pair that is still active keeps its capsules and store records even though the Revoke was
  // recorded.
  if (pass.generations.pair_is_active(pair)) return;

  // The capsule folder is named the way capsule intake names it.
  const fs::path folder =
      core::capsule_file_path(pass.config_dir, std::optional<std::string>(pair), "revoked")
          .parent_path();
  // If the path for this pair id lies directly in keys, its parent is the common folder, and
  // removing that would take the capsules of other pairs with it.
  if (folder != pass.config_dir / "keys") {
    std::error_code ec;
    // symlink_status does not follow links, so a symlink in the folder's place is no directory and
    // stays. A failed lookup also counts as not present.
    const bool present = fs::is_directory(fs::symlink_status(folder, ec));
    if (present) {
      fs::remove_all(folder, ec);
      if (ec) {
        errors.push_back(
            fmt::format("removing capsules for revoked pair {}: {}", pair, ec.message()));
      } else {
        report.capsule_dirs_removed.push_back(pair);
      }
    }
  }

  // A purge needs more than a revocation: the reason must carry a marker key, and the author must
  // be the phone that forms this pair with this Mac.
  if (marker && derive_pair_id(revoke->author_device_id, pass.identity.device_id()) == pair) {
    if (auto purged = purge_unlinked_pair(pass.store, pair); !purged) {
      errors.push_back(
          fmt::format("purging unlinked pair records for {}: {}", pair, purged.error().message()));
    }
  }
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether revocations/<id> is a Revoke of the acknowledged pair <id>, written by that pair's
// phone or Mac (derive_pair_id ties the author to the pair) and signed with the author's
// pinned card or its purge-marker key.
bool revoke_binds_pair(const LinkStore& store, const std::string& id, const Revoke& revoke,
                       const std::map<std::string, std::string, std::less<>>& acked_mac) {
  // The ack supplies the Mac's id, which derive_pair_id needs below. Without an ack, the author
  // cannot be tied to the pair and the answer is no.
  const auto mac = acked_mac.find(id);
  if (mac == acked_mac.end()) return false;
  if (!check_revoke_fields(revoke) || revoke.pair_id != id || revoke.generation == 0) return false;
  const std::string& author_id = revoke.author_device_id;
  if (author_id != mac->second && derive_pair_id(author_id, mac->second) != id) return false;
  std::optional<Key32> author;
  if (auto card = read_pinned_card(store, author_id); card && card->has_value()) {
    author = **card;
  } else if (auto marker = purge_marker_key(revoke.reason);
             marker && device_id_for(*marker) == author_id) {
    author = *marker;
  }
  // Holds for a pinned card's key as well: whichever source it came from, the key must derive the
  // author's id before its signature counts.
  if (!author || device_id_for(*author) != author_id) return false;
  return signature_verifies(*author, revoke_signing_payload(revoke), revoke.sig);
}

}  // namespace

std::string ActivationError::message() const {
  switch (kind) {
    case Kind::BadSignature: return "phone signature does not verify against the pinned card";
    case Kind::BadSignatureLength: return "link.sig is not a 64-byte Ed25519 signature";
    case Kind::UnsealFailed: return "unseal failed: " + text;
    case Kind::KeyMaterial: return "key material store error: " + text;
    case Kind::UnknownCapability:
      return fmt::format(
          "link grants capability {}, which this kibo-mcp build's tool registry does not "
          "recognize",
          text);
  }
  return text;
}

Result<PairKeys> derive_pair_keys(const SecretKey32& root) {
  // Two HKDF-SHA256 runs over one root give separate 32-byte keys because their salts and labels
  // differ. The sign key has an empty salt; the wrap key's salt is the schema followed by a
  // suffix. Changing a label or salt derives other keys, which would no longer equal the stored
  // ones.
  auto sign = crypto::hkdf_sha256(root.view(), {}, as_span(kMissionSignLabel), 32);
  if (!sign) return err(sign.error().message());
  const std::string salt = std::string(kDeviceLinkSchema) + std::string(kWrapSaltSuffix);
  auto wrap = crypto::hkdf_sha256(root.view(), as_span(salt), as_span(kWrapInfoLabel), 32);
  if (!wrap) return err(wrap.error().message());
  return PairKeys{SecretKey32(std::span<const uint8_t, 32>(sign->data(), 32)),
                  SecretKey32(std::span<const uint8_t, 32>(wrap->data(), 32))};
}

Result<AckDue, ActivationError> activate_link(const Link& link, PairGenerations& generations,
                                              const MacLinkIdentity& identity,
                                              const DeviceLinkKeyStore& keys, LineageLock& lock) {
  auto ran = lock.run<Locked>(
      [&]() -> Result<Locked> { return activate_locked(link, generations, identity, keys); });
  // A failure of the locked run is reported as a key material error, so the caller has one error
  // type to handle. Success may still hold an empty AckDue.
  if (!ran) return err(ActivationError::key_material(ran.error()));
  if (ran->error) return err(std::move(*ran->error));
  return std::move(ran->due);
}

// Accepts a purge label, then " sign_pub=", then exactly 64 hex digits up to the end, so 65 digits
// or a trailing space give nothing. The result is only what the text claims; both callers compare
// its device id with the author's.
std::optional<Key32> purge_marker_key(std::string_view reason) {
  std::string_view rest;
  if (reason.starts_with(kPurgeLabel)) {
    rest = reason.substr(kPurgeLabel.size());
  } else if (reason.starts_with(kPurgeLabelLong)) {
    rest = reason.substr(kPurgeLabelLong.size());
  } else {
    return std::nullopt;
  }
  constexpr std::string_view kSignPub = " sign_pub=";
  if (!rest.starts_with(kSignPub)) return std::nullopt;
  rest.remove_prefix(kSignPub.size());
  if (rest.size() != 64 || !std::all_of(rest.begin(), rest.end(), is_hex_digit)) return std::nullopt;
  auto bytes = hex::decode(rest);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Key32 key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

Result<std::vector<std::string>, StoreError> list_all_record_ids(const LinkStore& store,
                                                                 RecordKind kind,
                                                                 size_t max_pages) {
  std::vector<std::string> ids;
  std::optional<std::string> cursor;
  for (size_t pages = 0;; ++pages) {
    // With max_pages 2, a list that ends on its second page is returned, while one that still has
    // a cursor then fails. The ids gathered so far are dropped, so a caller never takes a partial
    // list for a full one.
    if (pages >= max_pages) {
      return err(StoreError::io_error(StoreIoError::Kind::Other, std::string(kPurgePageBound)));
    }
    auto page = store.list_page(kind, cursor, kPurgePageSize);
    if (!page) return err(std::move(page).error());
    for (std::string& id : page->ids) ids.push_back(std::move(id));
    if (!page->next_cursor) return ids;
    cursor = std::move(page->next_cursor);
  }
}

Result<void, StoreError> purge_unlinked_pair(const LinkStore& store, std::string_view pair_id,
                                             size_t max_pages) {
  // Tested before anything is removed, because the id names records and also forms the prefix used
  // below.
  if (!is_safe_record_id(pair_id)) return err(StoreError::unsafe_record_id(std::string(pair_id)));
  for (RecordKind kind : {RecordKind::Links, RecordKind::Acks, RecordKind::HealthChallenges,
                          RecordKind::Health, RecordKind::RunnerBeats, RecordKind::Revocations}) {
    auto ids = list_all_record_ids(store, kind, max_pages);
    // A listing that fails or exceeds the page bound stops the purge before this kind is touched.
    // Removals made for earlier kinds stay.
    if (!ids) return err(std::move(ids).error());
    if (auto r = store.remove(kind, pair_id); !r) return err(std::move(r).error());
  }
  // The dot ends the pair id, so purging "ab" matches "ab.1" but not "abc.1".
  const std::string prefix = std::string(pair_id) + ".";
  for (RecordKind kind : {RecordKind::Capsules, RecordKind::CapsuleAcks, RecordKind::Missions,
                          RecordKind::MissionResults, RecordKind::MissionCancels}) {
    auto ids = list_all_record_ids(store, kind, max_pages);
    if (!ids) return err(std::move(ids).error());
    // The ids were all collected beforehand, so removing records cannot disturb the paging.
    for (const std::string& id : *ids) {
      if (!id.starts_with(prefix)) continue;
      if (auto r = store.remove(kind, id); !r) return err(std::move(r).error());
    }
  }
  return {};
}

// Rebuilds the generations from acks and Revokes in the store, without the key store. Acks come
// first, because a Revoke is weighed against the Mac id that the pair's ack supplied. A record
// that cannot be read or parsed is skipped without a report.
PairGenerations scan_store_generations(const LinkStore& store) {
  PairGenerations generations;
  std::map<std::string, std::string, std::less<>> acked_mac;  // pair id -> the ack's Mac
  if (auto acks = store.list(RecordKind::Acks)) {
    for (const std::string& id : acks->ids) {
      auto read = store.read(RecordKind::Acks, id);
      if (!read || !read->has_value()) continue;
      auto ack = read_link_ack(**read);
      if (!ack) continue;
      // An ack on disk shows both that the Link was accepted and that its ack was written. Noting
      // the first alone would leave the ack looking overdue.
      generations.note_accepted(id, ack->generation);
      generations.note_ack_written(id, ack->generation);
      acked_mac[id] = ack->mac_id;
    }
  }
  if (auto revokes = store.list(RecordKind::Revocations)) {
    for (const std::string& id : revokes->ids) {
      auto read = store.read(RecordKind::Revocations, id);
      if (!read || !read->has_value()) continue;
      auto revoke = read_revoke(**read);
      if (!revoke) continue;
      // Only a Revoke that the pair's own phone or Mac signed may turn the pair off before
      // step 3 records it; anyone can write a file into the store.
      if (revoke_binds_pair(store, id, *revoke, acked_mac)) {
        generations.note_revoked(id, revoke->generation);
      }
    }
  }
  return generations;
}

InboundReport process_inbound_records(const InboundPass& given) {
  // Every step reads the pairs' items from one read of the key store taken here.
  const std::shared_ptr<const DeviceLinkKeyStore> view = given.keys.pass_view();
  // The fields are those of the given pass except for the keys, which come from the view when
  // there is one. The view stays in scope until the function returns, as the steps below work
  // through it.
  const InboundPass pass{given.store,      given.courier, given.generations,
                         given.identity,   view ? *view : given.keys,
                         given.config_dir, given.probe,   given.clock,
                         given.lock};
  InboundReport report;
  // A lock given with the pass replaces the one from lineage_lock(); both Links and Revokes of
  // this pass use the same choice.
  LineageLock& lock = pass.lock ? *pass.lock : lineage_lock();

  // Step 1: acks the durable state shows to be missing.
  for (const auto& [pair, g] : pass.generations.pending_acks()) {
    // An ack is rewritten only if the key store confirms exactly this generation. A pending
    // generation 4 with a stored state of 3 is reported as an error and gets no ack.
    auto state = pass.keys.verify_pair_state(pair);
    if (state && *state && **state == g) {
      if (auto w = write_link_ack(pass.store, pass.identity, pair, g, pass.clock); !w) {
        report.errors.push_back(fmt::format("ack recovery for pair {}: {}", pair, w.error()));
      } else {
        pass.generations.note_ack_written(pair, g);
        report.rewritten_acks.emplace_back(pair, g);
      }
    } else {
      report.errors.push_back(
          fmt::format("ack recovery lacks matching durable lineage for pair {}", pair));
    }
  }

  // Step 2: Links.
  if (auto links = pass.store.list(RecordKind::Links); !links) {
    report.errors.push_back(fmt::format("listing links: {}", links.error().message()));
  } else {
    // Carried into the report, so the caller can tell that this pass did not see the full list of
    // Links.
    report.links_truncated = links->truncated;
    for (const std::string& id : links->ids) process_link(pass, lock, id, report);
  }

  // Step 3: Revokes.
  if (auto revokes = pass.store.list(RecordKind::Revocations); !revokes) {
    report.errors.push_back(fmt::format("listing revokes: {}", revokes.error().message()));
  } else {
    // Although Revokes come after Links, a Link that is already revoked is not accepted first,
    // because process_link consults the stored Revoke itself.
    for (const std::string& id : revokes->ids) process_revoke(pass, lock, id, report);
  }

  // Steps 4 and 5: capsules and health challenges share the generations of this pass.
  RefusedCapsules refused;
  // Both calls below get the same step, so they share one refused set and add to one report.
  // Coming after the Revokes, they work with generations that already include this pass's changes.
  InboundStep step{pass.store,  pass.courier,    pass.generations, pass.identity, pass.keys,
                   pass.config_dir, pass.clock, refused,          report};
  intake_provider_capsules(step);
  answer_health_challenges(step, pass.probe);
  return report;
}

void merge_inbound_report(InboundReport& into, InboundReport next) {
  // Elements are moved, not copied. next is taken by value, so emptying its strings does not touch
  // a report the caller passed as a copy.
  const auto append = [](auto& a, auto& b) {
    a.insert(a.end(), std::make_move_iterator(b.begin()), std::make_move_iterator(b.end()));
  };
  append(into.acknowledged_links, next.acknowledged_links);
  append(into.deactivated_pairs, next.deactivated_pairs);
  append(into.rewritten_acks, next.rewritten_acks);
  append(into.errors, next.errors);
  append(into.capsule_acks, next.capsule_acks);
  append(into.health_receipts, next.health_receipts);
  append(into.capsule_dirs_removed, next.capsule_dirs_removed);
  // Counts add up, so 2 and 3 unchanged Links become 5.
  into.links_unchanged += next.links_unchanged;
  into.revocations_unchanged += next.revocations_unchanged;
  into.capsules_skipped += next.capsules_skipped;
  into.challenges_skipped += next.challenges_skipped;
  // Once one pass was truncated, the merged report stays marked, even if later passes saw their
  // full lists.
  into.links_truncated = into.links_truncated || next.links_truncated;
}

}  // namespace kibo::link
