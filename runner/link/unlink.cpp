#include "runner/link/unlink.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <variant>

#include "core/provider_capsules/provider_capsules.h"
#include "link/pairing_health.h"
#include "link/pairing_health_inbound.h"
#include "link/pairing_health_intake.h"
#include "link/records.h"
#include "runner/link/mac_link_service.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;

std::string trimmed(std::string_view text) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// The lock, retried every 25 ms until more than two whole seconds have passed.
Result<LinkStoreLock> wait_for_link_store_lock(const LinkServiceContext& context,
                                               time::Sleeper& sleeper) {
  const time::Clock& clock = *context.platform.clock;
  const int64_t start = clock.monotonic_nanos();
  for (;;) {
    auto held = lock_link_store(context.config_dir);
    if (!held) return err(std::move(held).error());
    if (auto* lock = std::get_if<LinkStoreLock>(&*held)) return std::move(*lock);
    // Long enough to wait out a pass in progress, which holds the lock only for its records'
    // reads and writes.
    if ((clock.monotonic_nanos() - start) / 1'000'000'000 > kLinkStoreLockWaitSeconds) {
      return err(std::string("timed out waiting for Vorn link store lock"));
    }
    sleeper.sleep_for(std::chrono::milliseconds(25));
  }
}

// The text of a revocation that was not recorded, as the inbound pass words it.
std::string revocation_failure(const link::RevocationOutcome& outcome) {
  using Kind = link::RevocationOutcome::Kind;
  switch (outcome.kind) {
    case Kind::Ignored: return "phone signature does not verify against the pinned card";
    case Kind::Malformed: return "link.sig is not a 64-byte Ed25519 signature";
    case Kind::Failed: return "key material store error: " + outcome.failure;
    case Kind::Recorded: break;
  }
  return {};
}

// Checks a's Link against this Mac and the phone's pinned card (step 9).
Status check_link(const link::LinkStore& store, const link::Link& found, std::string_view pair_id,
                  const std::string& mac_id) {
  const std::string id(pair_id);
  if (found.mac_id != mac_id) return err(fmt::format("pair {} belongs to another Mac", id));
  if (auto fields = link::check_link_fields(found); !fields) {
    return err(fmt::format("validating link {}: {}", id, fields.error().message()));
  }
  if (found.pair_id != pair_id || link::derive_pair_id(found.phone_id, found.mac_id) != pair_id) {
    return err(fmt::format("link {} pair identity mismatch", id));
  }
  auto key = link::pinned_phone_key(store, found.phone_id);
  // A card that cannot be read is not a missing one: the owner gets the store's own error.
  if (!key) {
    return err(fmt::format("link {}: reading the pinned phone DeviceCard: {}", id,
                           key.error().message()));
  }
  if (!*key) return err(fmt::format("link {}: missing or invalid pinned phone DeviceCard", id));
  if (found.sig.size() != 64) return err(fmt::format("link {}: malformed signature", id));
  if (!link::verify_signature(**key, link::link_signing_payload(found), found.sig)) {
    return err(fmt::format("link {}: phone signature does not verify", id));
  }
  return {};
}

constexpr std::string_view kDriveNotConnected = "Google Drive is not connected on this Mac";

// Whether this Mac knows the pair as one whose Link lives in Google Drive although no
// reachable store holds it: the Drive lane's cached pairs name it, or this Mac holds the pair
// accepted (its lineage) while the iCloud store has no Link for it.
bool known_drive_pair(const LinkServiceContext& context, std::string_view pair_id) {
  if (std::optional<DriveLaneCache> cache = context.drive.load_cache()) {
    const auto named = [pair_id](const auto& p) { return p.pair_id == pair_id; };
    if (std::any_of(cache->accepted_pairs.begin(), cache->accepted_pairs.end(), named) ||
        std::any_of(cache->attention_pairs.begin(), cache->attention_pairs.end(), named)) {
      return true;
    }
  }
  auto lineage = context.keys->read_lineage(pair_id);
  return lineage && *lineage && (*lineage)->pairing_id == pair_id &&
         (*lineage)->accepted_generation > (*lineage)->revoked_generation;
}

// A revoked pair is no longer accepted: the Drive lane's cache, which `status` and Vorn
// Controls show until the next link pass, lets it go now.
void forget_cached_drive_pair(const LinkServiceContext& context, std::string_view pair_id) {
  std::optional<DriveLaneCache> cache = context.drive.load_cache();
  if (!cache || !cache->connected) return;
  const auto named = [pair_id](const auto& p) { return p.pair_id == pair_id; };
  const size_t erased = std::erase_if(cache->accepted_pairs, named) +
                        std::erase_if(cache->attention_pairs, named);
  if (erased > 0) context.drive.save_cache(*cache);
}

Result<uint64_t> unlink_locked(const LinkServiceContext& context, std::string_view pair_id,
                               std::string_view reason_text) {
  const std::string pair(pair_id);
  // 2. This Mac's identity.
  auto loaded = load_existing_identity(*context.identities);
  if (!loaded) return err(std::move(loaded).error());
  if (!*loaded) return err(std::string("This Mac has no device-link identity yet."));
  const link::MacLinkIdentity& identity = **loaded;

  // 3. Where the pair's Link is. A store that cannot be read might hold it: a Revoke written
  // anywhere else would never reach the phone, so nothing is written until every store answers.
  const std::optional<DriveLinkStore> drive = open_drive_store(context.drive);
  std::optional<StoreCourier> found_in;
  for (const LinkStoreEntry& entry : link_store_entries(context, drive)) {
    auto read = entry.store->read(link::RecordKind::Links, pair_id);
    // A malformed pair id cannot be read anywhere; step 5 answers it.
    if (!read && !is_pair_id(pair_id)) continue;
    if (!read) {
      const std::string_view where = store_courier_name(entry.courier);
      return err(fmt::format(
          "reading link {} from {}: {}; unlink refused and nothing was changed -- try again once "
          "{} answers",
          pair, where, read.error().message(), where));
    }
    if (!read->has_value()) continue;
    if (found_in) {
      return err(fmt::format(
          "pair {} is present in more than one courier store; unlink refused until the split "
          "is resolved",
          pair));
    }
    found_in = entry.courier;
  }
  if (!found_in && !drive && is_pair_id(pair_id) && known_drive_pair(context, pair_id)) {
    return err(fmt::format("{}: pair {} was linked through Google Drive, so its phone would never "
                           "see this unlink. Reconnect Google in Vorn Controls, then unlink "
                           "again; nothing was changed",
                           kDriveNotConnected, pair));
  }

  // 4. The store the Revoke goes to.
  std::shared_ptr<const link::LinkStore> store;
  if (found_in == StoreCourier::GoogleDrive) {
    auto fresh = open_drive_store(context.drive);
    if (!fresh) return err(std::string(kDriveNotConnected));
    store = fresh->store;
  } else {
    store = account_store_at(context.platform, context.devices_dir);
  }

  // 5, 6. The request itself.
  if (!is_pair_id(pair_id)) return err(std::string(kMalformedPairId));
  const std::string reason = trimmed(reason_text);
  if (reason.empty()) return err(std::string("unlink reason must not be empty"));

  // 7, 8, 9. The Link, when there is one, must be this Mac's and the phone's.
  const std::string mac_id = identity.device_id();
  std::optional<link::Link> found;
  auto read = store->read(link::RecordKind::Links, pair_id);
  if (!read) return err(fmt::format("reading link {}: {}", pair, read.error().message()));
  if (read->has_value()) {
    auto parsed = link::read_link(**read);
    if (!parsed) return err(fmt::format("parsing link {}: {}", pair, parsed.error()));
    if (auto checked = check_link(*store, *parsed, pair_id, mac_id); !checked) {
      return err(std::move(checked).error());
    }
    found = std::move(*parsed);
  }

  // 10. What this Mac keeps of the pair.
  auto lineage = context.keys->read_lineage(pair_id);
  if (!lineage) return err(std::move(lineage).error());
  auto manifest = context.keys->read_manifest(pair_id);
  if (!manifest) return err(manifest.error().message());

  // 11. The phone of the pair.
  std::optional<std::string> phone_id;
  if (found) {
    phone_id = found->phone_id;
  } else if (*lineage) {
    const link::PersistedPairLineage& l = **lineage;
    if (l.pairing_id == pair_id &&
        (l.target_mac_id == mac_id ||
         (!l.owner_device_id.empty() && link::derive_pair_id(l.owner_device_id, mac_id) == pair_id))) {
      phone_id = l.owner_device_id;
    }
  } else if (*manifest) {
    const link::PersistedManifest& m = **manifest;
    if (m.pairing_id == pair_id && link::derive_pair_id(m.owner_device_id, mac_id) == pair_id) {
      phone_id = m.owner_device_id;
    }
  }
  if (!phone_id) return err(fmt::format("pair {} is not linked or pending for this Mac", pair));

  // 12. The phone verifies the Revoke against this Mac's card in the same store.
  auto card = store->read(link::RecordKind::Devices, mac_id);
  if (card && !card->has_value()) {
    auto published = publish_mac_card(*store, identity, this_mac_info(context.platform),
                                      *context.platform.clock);
    if (!published) return err(std::move(published).error());
  }

  // 13, 14. The revocation generation.
  std::optional<uint64_t> highest;
  const auto consider = [&highest](uint64_t value) { highest = std::max(highest.value_or(0), value); };
  for (link::RecordKind kind :
       {link::RecordKind::Links, link::RecordKind::Acks, link::RecordKind::Revocations}) {
    auto stored = stored_record_generation(*store, kind, pair_id);
    if (!stored) return err(std::move(stored).error());
    if (!*stored) continue;
    if (kind == link::RecordKind::Revocations) {
      consider(**stored == std::numeric_limits<uint64_t>::max() ? **stored : **stored + 1);
    } else {
      consider(**stored);
    }
  }
  if (*lineage) {
    consider((*lineage)->accepted_generation);
    consider((*lineage)->revoked_generation);
  }
  const uint64_t generation = highest.value_or(0) == 0 ? 1 : *highest;

  // 15. The Revoke.
  link::Revoke revoke{pair, mac_id, generation, reason, {}};
  if (auto fields = link::check_revoke_fields(revoke); !fields) {
    return err("validating revoke: " + fields.error().message());
  }
  if (auto signed_revoke = link::sign_revoke(revoke, identity.signing); !signed_revoke) {
    return err(std::move(signed_revoke).error());
  }
  const std::string bytes = link::write_revoke(revoke);
  if (auto wrote = store->write(link::RecordKind::Revocations, pair_id, generation, bytes); !wrote) {
    return err(fmt::format("writing revoke for {}: {}", pair, wrote.error().message()));
  }

  // 16. A pending Link never accepted: the lineage remembers the revocation alone.
  if (!*lineage && !*manifest) {
    link::PersistedPairLineage only;
    only.schema = std::string(link::kLineageSchema);
    only.pairing_id = pair;
    only.owner_device_id = *phone_id;
    only.target_mac_id = mac_id;
    only.accepted_generation = 0;
    only.revoked_generation = generation;
    auto wrote = link::lineage_lock().run<bool>([&]() -> Result<bool> {
      if (auto w = context.keys->write_lineage(pair_id, only); !w) return err(std::move(w).error());
      return true;
    });
    if (!wrote) return err(std::move(wrote).error());
  }

  // 17. The lineage records the revocation, and the keys go once nothing is accepted.
  link::PairGenerations generations = link::scan_store_generations(*store);
  const link::RevocationOutcome outcome =
      link::record_revocation(generations, *context.keys, revoke, identity.sign_pub());
  if (outcome.kind != link::RevocationOutcome::Kind::Recorded) {
    return err(fmt::format("deactivating pair {}: {}", pair, revocation_failure(outcome)));
  }

  // 18. Whatever the revocation left behind.
  auto accepted = context.keys->verify_pair_state(pair_id);
  if (!accepted) return err(std::move(accepted).error());
  if (*accepted) return generation;
  auto sign_key = context.keys->read_pair_sign_key(pair_id);
  if (!sign_key) return err(sign_key.error().message());
  if (*sign_key) {
    if (auto removed = context.keys->delete_pair_keys(pair_id); !removed) {
      return err(std::move(removed).error());
    }
  }
  std::error_code ec;
  fs::remove_all(core::keys_dir_file(context.config_dir, pair), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return err(ec.message());
  return generation;
}

}  // namespace

Result<std::optional<uint64_t>> stored_record_generation(const link::RecordReader& store,
                                                         link::RecordKind kind,
                                                         std::string_view pair_id) {
  auto read = store.read(kind, pair_id);
  if (!read) {
    return err(fmt::format("reading {} for {}: {}", link::type_name(kind), pair_id,
                           read.error().message()));
  }
  if (!read->has_value()) return std::optional<uint64_t>();
  auto generation = link::payload_generation(**read);
  if (!generation) return err(fmt::format("corrupt {} record for {}", link::type_name(kind), pair_id));
  return generation;
}

bool is_pair_id(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

Result<uint64_t> unlink_pair(const LinkServiceContext& context, std::string_view pair_id,
                             std::string_view reason, time::Sleeper& sleeper) {
  auto lock = wait_for_link_store_lock(context, sleeper);
  if (!lock) return err(std::move(lock).error());
  auto revoked = unlink_locked(context, pair_id, reason);
  if (revoked) forget_cached_drive_pair(context, pair_id);
  return revoked;  // the lock goes with this scope
}

}  // namespace kibo::runner
