/*
 * Works out which device pairs this Mac accepts by matching the records in the link stores with
 * the keys kept on this Mac. store_pairs starts from the acknowledgement records and keeps the ids
 * whose keys load; verified_links then checks those pairs against validated records, the stored
 * generation, this Mac's id and the granted capabilities. The listings come in a lenient form that
 * passes over what can't be read and a `known` form that reports it as an error. The remaining
 * functions read single link records, locate them between iCloud and Google Drive, and wrap the
 * listings as callables that read afresh on each call.
 */
#include "runner/link/mac_link_pairs.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/base64.h"
#include "platform/icloud.h"

namespace kibo::runner {

namespace {

std::vector<std::string> capability_ids(const core::PairKeyMaterial& material) {
  std::vector<std::string> out;
  for (core::Capability c : material.capabilities) out.emplace_back(core::capability_id(c));
  return out;
}

// Takes its list by value, so sorting for a comparison leaves the caller's order alone.
std::vector<std::string> sorted(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  return items;
}

}  // namespace

// ---------------------------------------------------------------- key material and pairs

Result<core::PairKeyMaterial, core::PairKeyError> load_pair_key_material(
    const link::DeviceLinkKeyStore& keys, std::string_view pair_id) {
  using core::PairKeyError;
  using core::PairKeyFailure;
  // The store's own failure keeps its kind under the owner-facing text.
  const auto store_error = [](const PairKeyError& e) {
    return PairKeyError(e.kind(), "key material store error: " + e.message());
  };
  // The sign key and the manifest are both required, and for each a store failure is kept apart
  // from an absent item: the first keeps the store's kind, the second becomes NotLinked.
  // store_pairs depends on that split to choose between failing and skipping.
  auto sign = keys.read_pair_sign_key(pair_id);
  if (!sign) return err(store_error(sign.error()));
  if (!*sign) {
    return err(PairKeyError(
        PairKeyFailure::NotLinked,
        fmt::format("no device-link-v4 sign key persisted for pair {} -- never linked, or revoked",
                    pair_id)));
  }
  auto manifest = keys.read_manifest(pair_id);
  if (!manifest) return err(store_error(manifest.error()));
  if (!*manifest) {
    return err(PairKeyError(
        PairKeyFailure::NotLinked,
        fmt::format("no device-link-v4 manifest persisted for pair {} -- never linked, or revoked",
                    pair_id)));
  }
  core::PairKeyMaterial material;
  for (const std::string& id : (*manifest)->capabilities) {
    auto capability = core::capability_from_id(id);
    // One unknown id fails the whole pair instead of being dropped, so the material never stands
    // for less than the persisted grant.
    if (!capability) {
      return err(PairKeyError(
          PairKeyFailure::UnknownCapability,
          fmt::format("pair {}: persisted grant names capability {}, which this kibo-mcp build's "
                      "tool registry does not recognize",
                      pair_id, id)));
    }
    material.capabilities.push_back(*capability);
  }
  // This id comes from the manifest, not from the argument. verified_links compares it with the
  // validated pair, while read_pairing_scope and device_link_key_store overwrite it with the
  // listed id.
  material.pair_id = (*manifest)->pairing_id;
  material.pair_key = base64::encode(std::span<const uint8_t>((*sign)->view()));
  material.owner_device_id = (*manifest)->owner_device_id;
  return material;
}

std::shared_ptr<const link::LinkStore> open_account_store(const platform::Context& context) {
  auto devices = platform::icloud_devices_dir(context);
  // Null means that no devices folder path could be worked out. Whether the folder exists is not
  // tested here.
  if (!devices) return nullptr;
  return account_store_at(context, *devices);
}

namespace {

Result<std::vector<AcceptedPair>> store_pairs(const link::LinkStore& store,
                                              const link::DeviceLinkKeyStore& keys,
                                              bool key_store_errors_fail) {
  // An acknowledgement record is what nominates a pair, so keys without one do not appear in the
  // result. A failed listing is an error in both modes; `key_store_errors_fail` affects just the
  // key loading below.
  auto listed = store.list(link::RecordKind::Acks);
  if (!listed) return err("device-link-v4 account store listing: " + listed.error().message());
  std::vector<AcceptedPair> out;
  for (const std::string& id : listed->ids) {
    auto material = load_pair_key_material(keys, id);
    if (!material) {
      // In the strict mode a key store failure ends the listing, because the pair might be
      // accepted and leaving it out would misreport it. Other failures, such as NotLinked, skip
      // the pair in both modes.
      if (key_store_errors_fail && material.error().store_failure()) {
        return err(material.error().message());
      }
      continue;  // a pair without loadable keys is simply not accepted
    }
    out.push_back(AcceptedPair{id, std::move(*material)});
  }
  // Sorting by id makes the result independent of the store's listing order, which matters to
  // read_pairing_scope because it takes the first pair.
  std::sort(out.begin(), out.end(),
            [](const AcceptedPair& a, const AcceptedPair& b) { return a.pair_id < b.pair_id; });
  return out;
}

}  // namespace

Result<std::vector<AcceptedPair>> list_store_pairs(const link::LinkStore& store,
                                                   const link::DeviceLinkKeyStore& keys) {
  return store_pairs(store, keys, false);
}

Result<std::vector<AcceptedPair>> list_store_pairs_known(const link::LinkStore& store,
                                                         const link::DeviceLinkKeyStore& keys) {
  return store_pairs(store, keys, true);
}

// Merges the stores in the order given, and the first store to list an id supplies its entry.
// Stores listing a, c and a, b give a, c, b, so the merged list is not sorted as a whole when
// there are several stores. Null stores and stores whose listing fails are passed over.
std::vector<AcceptedPair> accepted_pairs_of(
    const std::vector<std::shared_ptr<const link::LinkStore>>& stores,
    const link::DeviceLinkKeyStore& keys) {
  std::vector<AcceptedPair> out;
  for (const auto& store : stores) {
    if (!store) continue;
    auto pairs = list_store_pairs(*store, keys);
    if (!pairs) continue;
    for (AcceptedPair& p : *pairs) {
      const bool seen = std::any_of(out.begin(), out.end(),
                                    [&](const AcceptedPair& q) { return q.pair_id == p.pair_id; });
      if (!seen) out.push_back(std::move(p));
    }
  }
  return out;
}

std::vector<AcceptedPair> list_account_store_pairs(const platform::Context& context,
                                                   const link::DeviceLinkKeyStore& keys) {
  auto store = open_account_store(context);
  if (!store) return {};
  return accepted_pairs_of({store}, keys);
}

// Combines one pair's key material with the capabilities of the whole set. If the first pair
// grants X and the second grants X and Y, the scope holds the first pair's key and the list X, Y.
// It is none when there is no store, no pair or no capability.
std::optional<PairingScope> read_pairing_scope(const platform::Context& context,
                                               const link::DeviceLinkKeyStore& keys) {
  if (!open_account_store(context)) return std::nullopt;
  const std::vector<AcceptedPair> pairs = list_account_store_pairs(context, keys);
  if (pairs.empty()) return std::nullopt;
  std::vector<core::Capability> all;
  for (const AcceptedPair& p : pairs) {
    for (core::Capability c : p.material.capabilities) {
      if (std::find(all.begin(), all.end(), c) == all.end()) all.push_back(c);
    }
  }
  if (all.empty()) return std::nullopt;
  PairingScope scope;
  scope.pair = pairs.front().material;
  // The listed id replaces the manifest's, so the scope names the pair by the id its
  // acknowledgement is filed under.
  scope.pair.pair_id = pairs.front().pair_id;
  scope.capabilities = std::move(all);
  return scope;
}

// Keeps three answers apart: an error when the record can't be read, none when there is no usable
// acknowledgement, and otherwise its generation.
Result<std::optional<uint64_t>> has_link_ack(const link::LinkStore& store,
                                             std::string_view pair_id) {
  auto read = store.read(link::RecordKind::Acks, pair_id);
  if (!read) return err(fmt::format("reading the link ack of {}: {}", pair_id, read.error().message()));
  if (!read->has_value()) return std::optional<uint64_t>();
  auto ack = link::read_link_ack(**read);
  // A record that does not parse, or that names another pair than the one it is filed under,
  // counts as no acknowledgement rather than as an error.
  if (!ack || ack->pair_id != pair_id) return std::optional<uint64_t>();
  return std::optional<uint64_t>(ack->generation);
}

namespace {

// A store as pair validation reads it, noting the first read that failed: a pair that no store
// validated is unknown rather than absent when one of its records could not be read.
class FailureNotingReader final : public link::RecordReader {
 public:
  // Keeps a reference, so the wrapped store must outlive the reader. verified_links meets this by
  // making the reader inside the loop over stores it holds.
  explicit FailureNotingReader(const link::RecordReader& store) : store_(store) {}
  link::RecordRead read(link::RecordKind kind, std::string_view id) const override {
    auto read = store_.read(kind, id);
    // The first failure is kept and later ones do not replace it. The read result itself is passed
    // on unchanged, so validation behaves as it would on the bare store.
    if (!read && !failure_) {
      failure_ = fmt::format("the {} record {} can't be read: {}", link::type_name(kind), id,
                             read.error().message());
    }
    return read;
  }
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  const link::RecordReader& store_;
  mutable std::optional<std::string> failure_;
};

// verified_links_of and verified_links_known: `known` turns every read that failed into the
// answer's error instead of a pair passed over.
Result<std::vector<link::VerifiedPair>> verified_links(
    const std::vector<std::shared_ptr<const link::LinkStore>>& stores,
    const link::DeviceLinkKeyStore& keys, std::string_view mac_id, bool known) {
  std::vector<AcceptedPair> pairs;
  // The strict branch merges as accepted_pairs_of does, with the first store winning for a
  // repeated id, but returns the first listing error instead of moving on to the next store.
  if (known) {
    for (const auto& store : stores) {
      if (!store) continue;
      auto listed = list_store_pairs_known(*store, keys);
      if (!listed) return err(std::move(listed).error());
      for (AcceptedPair& p : *listed) {
        const bool seen = std::any_of(pairs.begin(), pairs.end(), [&](const AcceptedPair& q) {
          return q.pair_id == p.pair_id;
        });
        if (!seen) pairs.push_back(std::move(p));
      }
    }
  } else {
    pairs = accepted_pairs_of(stores, keys);
  }
  std::vector<link::VerifiedPair> out;
  for (const AcceptedPair& pair : pairs) {
    std::optional<link::VerifiedPair> verified;
    std::optional<std::string> unread;
    for (const auto& store : stores) {
      if (!store) continue;
      // A new reader for each store and pair keeps a failure noted for one pair from being blamed
      // on another.
      const FailureNotingReader reader(*store);
      auto found = link::verified_accepted_pair(reader, pair.pair_id);
      if (!found) {
        // A store that cannot validate the pair is passed over.
        if (!unread) unread = reader.failure();
        continue;
      }
      // The first store that validates the pair settles it, and later stores are not asked.
      verified = std::move(*found);
      break;
    }
    if (!verified) {
      // A failed read matters just when no store validated the pair. If iCloud can't be read but
      // Google Drive validates it, the pair goes on to the checks below; if neither does, the
      // strict mode reports the noted failure.
      if (known && unread) return err("pair " + pair.pair_id + ": " + *unread);
      continue;
    }
    auto state = keys.verify_pair_state(pair.pair_id);
    if (known && !state) {
      return err("pair " + pair.pair_id + ": its durable state can't be read: " + state.error());
    }
    // The state kept on this Mac must equal the validated generation, and 0 does not count. State
    // 3 with generation 3 passes; state 2 with generation 3 fails, and so does an absent state.
    const bool durable = state && *state && **state != 0 && **state == verified->generation;
    const bool this_mac = verified->mac_id == mac_id;
    // Ties the local keys to the validated record: both must name the same phone and the same
    // pair, so keys saved for another owner can't be used with this record.
    const bool same_owner = verified->phone_id == pair.material.owner_device_id &&
                            pair.material.pair_id && verified->pair_id == *pair.material.pair_id;
    // Both lists are sorted first, so order is ignored but repeats are not: t8, t9 equals t9, t8,
    // while t8 differs from t8, t8. A pair without capabilities is refused even if the record
    // grants none either.
    const bool grants = !pair.material.capabilities.empty() &&
                        sorted(capability_ids(pair.material)) == sorted(verified->grant_capabilities);
    if (durable && this_mac && same_owner && grants) out.push_back(std::move(*verified));
  }
  return out;
}

}  // namespace

std::vector<link::VerifiedPair> verified_links_of(
    const std::vector<std::shared_ptr<const link::LinkStore>>& stores,
    const link::DeviceLinkKeyStore& keys, std::string_view mac_id) {
  // Taking the value without a test holds because the error returns in verified_links all depend
  // on `known`, which is false here. An error return added there without that condition would
  // break this call.
  return verified_links(stores, keys, mac_id, false).value();
}

Result<std::vector<link::VerifiedPair>> verified_links_known(
    const std::vector<std::shared_ptr<const link::LinkStore>>& stores,
    const link::DeviceLinkKeyStore& keys, std::string_view mac_id) {
  return verified_links(stores, keys, mac_id, true);
}

Result<std::vector<link::VerifiedPair>> load_accepted_links(const platform::Context& context,
                                                            const link::DeviceLinkKeyStore& keys) {
  // The identity is needed for its device id, which the pairs are matched against, so a missing
  // identity is an error. A missing account store is just an empty list. Google Drive is not
  // consulted.
  auto identity = load_mac_link_identity(context);
  if (!identity) return err(std::move(identity).error());
  auto store = open_account_store(context);
  if (!store) return std::vector<link::VerifiedPair>();
  return verified_links_of({store}, keys, identity->device_id());
}

core::AcceptedLinks accepted_links_source(const platform::Context& context,
                                          std::shared_ptr<const link::DeviceLinkKeyStore> keys) {
  // The callable owns a copy of the context and a share of the key store, so it can outlive this
  // call. It reloads the links each time it runs, so a link removed in between is gone from the
  // next answer.
  return [context, keys = std::move(keys)]() -> Result<std::vector<core::AcceptedPair>> {
    auto links = load_accepted_links(context, *keys);
    if (!links) return err(std::move(links).error());
    std::vector<core::AcceptedPair> out;
    for (link::VerifiedPair& v : *links) {
      out.push_back(core::AcceptedPair{std::move(v.pair_id), std::move(v.phone_id),
                                       std::move(v.mac_id), std::move(v.grant_capabilities),
                                       v.generation});
    }
    return out;
  };
}

std::string_view repository_tool_id(RepositoryTool tool) {
  switch (tool) {
    case RepositoryTool::T8: return "t8";
    case RepositoryTool::T9: return "t9";
    case RepositoryTool::T10: return "t10";
    case RepositoryTool::T11: return "t11";
  }
  return "t8";
}

// Tests the validated pair's own capability list, and the grant is built after that test passes.
// It carries the Mac, the pair and the generation, but not the tool that was asked for.
Result<AcceptedLinkGrant> require_link_capability(const link::VerifiedPair& pair,
                                                  RepositoryTool tool) {
  const std::string_view id = repository_tool_id(tool);
  if (std::find(pair.grant_capabilities.begin(), pair.grant_capabilities.end(), id) ==
      pair.grant_capabilities.end()) {
    return err(fmt::format("the current signed Link does not grant {}", id));
  }
  return AcceptedLinkGrant{pair.mac_id, pair.pair_id, pair.generation};
}

Result<std::optional<link::Link>, link::StoreError> read_link_record(const link::LinkStore& store,
                                                                     std::string_view pair_id) {
  auto read = store.read(link::RecordKind::Links, pair_id);
  if (!read) return err(std::move(read).error());
  if (!read->has_value()) return std::optional<link::Link>();
  auto parsed = link::read_link(**read);
  // A record that exists but does not parse is an InvalidData error, not none, so a caller can
  // tell a damaged link from an absent one. has_link_ack treats acknowledgements differently.
  if (!parsed) {
    return err(link::StoreError::io_error(link::StoreIoError::Kind::InvalidData,
                                          "link record does not parse: " + parsed.error()));
  }
  return std::optional<link::Link>(std::move(*parsed));
}

std::string_view link_location_name(LinkLocation location) {
  switch (location) {
    case LinkLocation::Nowhere: return "nowhere";
    case LinkLocation::Icloud: return "iCloud";
    case LinkLocation::GoogleDrive: return "Google Drive";
    case LinkLocation::Both: return "both";
  }
  return "nowhere";
}

std::pair<std::optional<link::LinkCourier>, LinkLocation> pair_link_courier(
    const platform::Context& context, const DriveLaneAccess& drive, std::string_view pair_id) {
  using Answer = std::pair<std::optional<link::LinkCourier>, LinkLocation>;
  auto icloud = open_account_store(context);
  if (!icloud) return Answer{std::nullopt, LinkLocation::Nowhere};
  // Gives none for a failed read, an absent record and one that does not parse, so the courier is
  // a best effort beside the location.
  const auto courier_in = [&](const link::LinkStore& store) -> std::optional<link::LinkCourier> {
    auto l = read_link_record(store, pair_id);
    if (!l || !l->has_value()) return std::nullopt;
    return (*l)->courier;
  };
  std::optional<DriveLinkStore> google = open_drive_store(drive);
  // Without Google Drive a single read answers both questions, and the record must parse to count
  // as found.
  if (!google) {
    auto l = read_link_record(*icloud, pair_id);
    const bool found = l && l->has_value();
    return Answer{found ? (*l)->courier : std::nullopt,
                  found ? LinkLocation::Icloud : LinkLocation::Nowhere};
  }
  // With both stores, the raw reads decide the location, so a record that does not parse still has
  // a place while its courier is none.
  auto in_icloud = icloud->read(link::RecordKind::Links, pair_id);
  // When iCloud can't be read the location can't be told, so the answer is Nowhere and Google
  // Drive is not asked.
  if (!in_icloud) return Answer{courier_in(*icloud), LinkLocation::Nowhere};
  auto in_drive = google->store->read(link::RecordKind::Links, pair_id);
  const bool at_icloud = in_icloud->has_value();
  // A failed Google Drive read counts as no record there, which leaves iCloud's answer standing.
  const bool at_drive = in_drive && in_drive->has_value();
  const LinkLocation where = at_icloud && at_drive ? LinkLocation::Both
                             : at_icloud           ? LinkLocation::Icloud
                             : at_drive            ? LinkLocation::GoogleDrive
                                                   : LinkLocation::Nowhere;
  // Google Drive supplies the courier when it alone has the record. With a record in both places,
  // iCloud's is used.
  if (at_drive && !at_icloud) return Answer{courier_in(*google->store), where};
  return Answer{courier_in(*icloud), where};
}

DriveReconnectNotice drive_reconnect_notice(const DriveLaneAccess& drive) {
  // The snapshot is taken once, so the message and the connected flag describe the same moment.
  const DriveLaneSnapshot snapshot = drive.status();
  if (snapshot.reconnect_required) {
    return DriveReconnectNotice{
        fmt::format("Google Drive needs to be reconnected on this Mac (state: {})", snapshot.state),
        snapshot.connected};
  }
  return DriveReconnectNotice{std::nullopt, snapshot.connected};
}

// ---------------------------------------------------------------- the program's store

DeviceLinkKeyStore device_link_key_store(const platform::Context& context) {
  // The four callables share this one key store, which stays alive as long as one of them does.
  // They keep no results, so later calls see links added or removed meanwhile.
  auto keys = std::make_shared<link::KeychainKeyStore>(context);
  return DeviceLinkKeyStore(
      [keys](std::string_view pair_id) { return load_pair_key_material(*keys, pair_id); },
      [context, keys]() -> Result<std::optional<PairingScope>> {
        return read_pairing_scope(context, *keys);
      },
      [context, keys] {
        std::vector<core::PairKeyMaterial> out;
        for (AcceptedPair& p : list_account_store_pairs(context, *keys)) {
          // As in read_pairing_scope, the listed id replaces the manifest's, so these materials
          // and the id list below name the pairs alike.
          p.material.pair_id = p.pair_id;
          out.push_back(std::move(p.material));
        }
        return out;
      },
      [context, keys] {
        std::vector<std::string> out;
        for (const AcceptedPair& p : list_account_store_pairs(context, *keys)) {
          out.push_back(p.pair_id);
        }
        return out;
      });
}

}  // namespace kibo::runner
