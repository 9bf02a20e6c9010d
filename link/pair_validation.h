// Whether a pair of the owner's phone and this Mac is linked and accepted in one store: the
// two device cards, the Link, its ack and any revoke, read and checked in a fixed order; and
// the per-pass table of accepted, acknowledged and revoked generations.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "link/drive_app_data.h"
#include "link/records.h"

namespace kibo::link {

// A pair's Link with both device cards, all three validated.
struct PairLinkRecords {
  Link link;
  DeviceCard phone_card;
  DeviceCard mac_card;
};

// What a validated pair grants, taken from its Link.
struct VerifiedPair {
  std::string pair_id;
  std::string phone_id;
  std::string mac_id;
  std::vector<std::string> grant_capabilities;
  uint64_t generation = 0;
  bool operator==(const VerifiedPair&) const = default;
};

// The card stored under `device_id`, checked against that id and the expected kind and
// verified under its own key; or one fixed refusal text, or the store error's message.
Result<DeviceCard> validate_device_card(const RecordReader& reader, std::string_view device_id,
                                        DeviceKind expected);

// The pair's Link, cards, ack and revoke in fifteen steps; the first failure ends it with
// its text ("missing record", "pair revoked", ...) or the store error's message. Every
// record is refused above 524,288 bytes before it is parsed.
Result<PairLinkRecords> validate_pair_link(const RecordReader& reader, std::string_view pair_id);

// validate_pair_link reduced to the Link's five fields.
Result<VerifiedPair> verified_accepted_pair(const RecordReader& reader, std::string_view pair_id);

// The `sign_pub` of the card stored under `device_id`; none when there is no card or it does
// not read.
Result<std::optional<Key32>, StoreError> read_pinned_card(const RecordReader& reader,
                                                          std::string_view device_id);

// A pair's Link with the pinned key of its phone.
struct LinkWithPhoneKey {
  Link link;
  Key32 phone_sign_pub{};
};

// links/<pair id> and the pinned card of its phone; none when either is missing or does not
// read.
Result<std::optional<LinkWithPhoneKey>, StoreError> read_pair_link_and_card(
    const RecordReader& reader, std::string_view pair_id);

// The accepted, acknowledged and revoked generations per pair, kept for one pass.
class PairGenerations {
 public:
  struct Entry {
    std::optional<uint64_t> accepted;
    std::optional<uint64_t> ack_written;
    std::optional<uint64_t> revoked;
    bool operator==(const Entry&) const = default;
  };

  // Accepted at g; a revoke below g no longer counts.
  void note_accepted(std::string_view pair_id, uint64_t g);
  void note_ack_written(std::string_view pair_id, uint64_t g);
  // Revoked up to g; clears the acceptance unless it is above g.
  void note_revoked(std::string_view pair_id, uint64_t g);

  // Accepted, and not revoked at or above the accepted generation.
  bool pair_is_active(std::string_view pair_id) const;
  // Each accepted pair whose ack for that generation is not written yet, with the generation.
  std::vector<std::pair<std::string, uint64_t>> pending_acks() const;

  // The pair's entry, none before any operation named it.
  std::optional<Entry> entry(std::string_view pair_id) const;

 private:
  Entry& at(std::string_view pair_id);
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace kibo::link
