/*
 * Decides from the records in a store whether a phone and a Mac are currently linked, and keeps
 * generation numbers per pair in memory. validate_pair_link starts with the Link because it names
 * both devices, goes on to the two cards that supply the verifying keys, then to the Mac's ack,
 * and ends with the revoke. Its failures are plain texts, while the two lookups after it keep
 * store errors typed and answer none for a record that is absent or does not parse.
 * PairGenerations reads no records: it keeps the numbers its callers report, and its answers
 * depend on the order of those reports.
 */
#include "link/pair_validation.h"

#include <algorithm>

namespace kibo::link {

namespace {

// One bounded read: the bytes, or the step's refusal text (the store error's message, the
// missing text, or the size text).
Result<std::string> read_bounded(const RecordReader& reader, RecordKind kind,
                                 std::string_view id, std::string_view too_large) {
  auto read = reader.read(kind, id);
  if (!read) return err(read.error().message());
  if (!read->has_value()) return err("missing record");
  if ((*read)->size() > kBoundedPayloadLimit) return err(std::string(too_large));
  // `read` is a local result holding an optional, so the bytes are moved out through both layers
  // instead of being copied.
  return std::move(**read);
}

}  // namespace

Result<DeviceCard> validate_device_card(const RecordReader& reader, std::string_view device_id,
                                        DeviceKind expected) {
  auto bytes = read_bounded(reader, RecordKind::Devices, device_id, "record too large");
  if (!bytes) return err(std::move(bytes).error());
  auto card = read_device_card(*bytes);
  if (!card) return err("malformed record");
  if (!check_device_card_fields(*card)) return err("invalid device card");
  // The id must also follow from the card's own key. That ties the key to the device, so the
  // signature check below shows that this device signed the fields, not merely that some key did.
  if (card->device_id != device_id || card->kind != expected ||
      device_id_for(card->sign_pub) != device_id) {
    return err("device identity mismatch");
  }
  if (auto v = verify_signature(card->sign_pub, device_card_signing_payload(*card), card->sig);
      !v) {
    return err(v.error());
  }
  return std::move(*card);
}

Result<PairLinkRecords> validate_pair_link(const RecordReader& reader, std::string_view pair_id) {
  // 1-4: the Link, its fields and its identity.
  auto link_bytes = read_bounded(reader, RecordKind::Links, pair_id, "record too large");
  if (!link_bytes) return err(std::move(link_bytes).error());
  auto link = read_link(*link_bytes);
  if (!link) return err("malformed record");
  if (!check_link_fields(*link)) return err("invalid Link");
  if (link->pair_id != pair_id || link->generation == 0) return err("pair identity mismatch");
  // The pair id is derived from the phone's id and the Mac's id, in that order, so a Link naming
  // other devices cannot stand under this pair id.
  if (derive_pair_id(link->phone_id, link->mac_id) != pair_id) {
    return err("pair identity mismatch");
  }
  // 5-6: both cards, then the phone's signature over the Link.
  auto phone_card = validate_device_card(reader, link->phone_id, DeviceKind::Phone);
  if (!phone_card) return err(std::move(phone_card).error());
  auto mac_card = validate_device_card(reader, link->mac_id, DeviceKind::Mac);
  if (!mac_card) return err(std::move(mac_card).error());
  if (auto v = verify_signature(phone_card->sign_pub, link_signing_payload(*link), link->sig);
      !v) {
    return err(v.error());
  }
  // 7-10: the Mac's ack of this very generation; its signature before its contents.
  auto ack_bytes = read_bounded(reader, RecordKind::Acks, pair_id, "record too large");
  if (!ack_bytes) return err(std::move(ack_bytes).error());
  auto ack = read_link_ack(*ack_bytes);
  if (!ack) return err("malformed record");
  if (!check_link_ack_fields(*ack)) return err("invalid Ack");
  if (auto v = verify_signature(mac_card->sign_pub, link_ack_signing_payload(*ack), ack->sig);
      !v) {
    return err(v.error());
  }
  // An ack of generation 2 does not accept a Link of generation 3: after a new Link the pair stays
  // unaccepted until the Mac acknowledges that generation.
  if (ack->pair_id != pair_id || ack->mac_id != link->mac_id ||
      ack->generation != link->generation) {
    return err("pair not currently accepted");
  }
  // From here on `link` and both cards are moved from; the revoke checks must go through `valid`.
  PairLinkRecords valid{std::move(*link), std::move(*phone_card), std::move(*mac_card)};
  // 11-15: a revoke by either device of the pair ends it, unless it is of an earlier
  // generation of this very pair.
  auto revoke_read = reader.read(RecordKind::Revocations, pair_id);
  // This read does not use read_bounded because a missing record means success here, and the
  // refusal texts differ.
  if (!revoke_read) return err(revoke_read.error().message());
  if (!revoke_read->has_value()) return valid;
  const std::string& revoke_bytes = **revoke_read;
  if (revoke_bytes.size() > kBoundedPayloadLimit) return err("revoke too large");
  auto revoke = read_revoke(revoke_bytes);
  if (!revoke) return err("malformed revoke");
  if (!check_revoke_fields(*revoke)) return err("invalid revoke");
  const Key32* revoker = nullptr;
  if (revoke->author_device_id == valid.link.phone_id) {
    revoker = &valid.phone_card.sign_pub;
  } else if (revoke->author_device_id == valid.link.mac_id) {
    revoker = &valid.mac_card.sign_pub;
  } else {
    return err("invalid revoker");
  }
  if (auto v = verify_signature(*revoker, revoke_signing_payload(*revoke), revoke->sig); !v) {
    return err(v.error());
  }
  // With the Link at generation 3, a revoke of generation 2 leaves the pair valid, while one of 3
  // or 4 ends it. A revoke that names another pair id ends it at any generation.
  if (revoke->pair_id == pair_id && revoke->generation < valid.link.generation) return valid;
  return err("pair revoked");
}

Result<VerifiedPair> verified_accepted_pair(const RecordReader& reader,
                                            std::string_view pair_id) {
  auto records = validate_pair_link(reader, pair_id);
  if (!records) return err(std::move(records).error());
  Link& link = records->link;
  return VerifiedPair{std::move(link.pair_id), std::move(link.phone_id), std::move(link.mac_id),
                      std::move(link.grant_capabilities), link.generation};
}

Result<std::optional<Key32>, StoreError> read_pinned_card(const RecordReader& reader,
                                                          std::string_view device_id) {
  auto read = reader.read(RecordKind::Devices, device_id);
  if (!read) return err(std::move(read).error());
  if (!read->has_value()) return std::optional<Key32>();
  auto card = read_device_card(**read);
  if (!card) return std::optional<Key32>();
  return std::optional<Key32>(card->sign_pub);
}

Result<std::optional<LinkWithPhoneKey>, StoreError> read_pair_link_and_card(
    const RecordReader& reader, std::string_view pair_id) {
  using Found = std::optional<LinkWithPhoneKey>;
  auto read = reader.read(RecordKind::Links, pair_id);
  if (!read) return err(std::move(read).error());
  if (!read->has_value()) return Found();
  auto link = read_link(**read);
  if (!link) return Found();
  auto key = read_pinned_card(reader, link->phone_id);
  // A store error is passed on instead of becoming none, so the caller can tell a failed read from
  // an absent card.
  if (!key) return err(std::move(key).error());
  if (!key->has_value()) return Found();
  return Found(LinkWithPhoneKey{std::move(*link), **key});
}

// ---------------------------------------------------------------- generation table

PairGenerations::Entry& PairGenerations::at(std::string_view pair_id) {
  // The map's std::less<> lets find take the string_view as it is; a std::string is built just for
  // a pair not seen before.
  auto it = entries_.find(pair_id);
  if (it == entries_.end()) it = entries_.emplace(std::string(pair_id), Entry{}).first;
  return it->second;
}

void PairGenerations::note_accepted(std::string_view pair_id, uint64_t g) {
  Entry& e = at(pair_id);
  e.accepted = g;
  // A revoke of the same generation stays: after revoked 4, accepting 5 clears it, but accepting 4
  // does not and the pair remains inactive.
  if (e.revoked && *e.revoked < g) e.revoked.reset();
}

void PairGenerations::note_ack_written(std::string_view pair_id, uint64_t g) {
  at(pair_id).ack_written = g;
}

void PairGenerations::note_revoked(std::string_view pair_id, uint64_t g) {
  Entry& e = at(pair_id);
  // With 5 accepted, a revoke of 3 changes neither the acceptance nor the ack, while a revoke of 5
  // clears both, so pending_acks no longer offers the pair.
  if (!(e.accepted && *e.accepted > g)) {
    e.accepted.reset();
    e.ack_written.reset();
  }
  e.revoked = e.revoked ? std::max(*e.revoked, g) : g;
}

bool PairGenerations::pair_is_active(std::string_view pair_id) const {
  auto it = entries_.find(pair_id);
  if (it == entries_.end()) return false;
  const Entry& e = it->second;
  return e.accepted && (!e.revoked || *e.revoked < *e.accepted);
}

std::vector<std::pair<std::string, uint64_t>> PairGenerations::pending_acks() const {
  std::vector<std::pair<std::string, uint64_t>> out;
  for (const auto& [pair_id, e] : entries_) {
    if (!e.accepted) continue;
    // Compared for equality, so accepting generation 3 after the ack of 2 was written makes the
    // pair pending again.
    if (e.ack_written && *e.ack_written == *e.accepted) continue;
    out.emplace_back(pair_id, *e.accepted);
  }
  return out;
}

std::optional<PairGenerations::Entry> PairGenerations::entry(std::string_view pair_id) const {
  auto it = entries_.find(pair_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

}  // namespace kibo::link
