// The signed device-link records that this Mac and the owner's phone exchange through the link
// stores: their JSON form, the field rules, the text each signature covers, device and pair
// ids, and the signature check. Pure functions: no I/O, no state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "crypto/ed25519.h"

namespace kibo::link {

// The schema id that enters every signing payload and the pair id digest; records carry no
// schema member.
inline constexpr std::string_view kDeviceLinkSchema = "vorn.device-link/1";

using Key32 = std::array<uint8_t, 32>;
using Nonce12 = std::array<uint8_t, 12>;
using Bytes = std::vector<uint8_t>;

enum class DeviceKind : uint8_t { Phone, Mac };
enum class LinkCourier : uint8_t { Icloud, GoogleDrive };

// "phone", "mac"; "icloud", "google_drive".
std::string_view device_kind_name(DeviceKind kind);
std::string_view link_courier_name(LinkCourier courier);

struct DeviceCard {
  std::string device_id;
  DeviceKind kind = DeviceKind::Phone;
  std::string name;
  std::string model;
  Key32 sign_pub{};
  Key32 kem_pub{};
  std::string app_version;
  std::string runner_build;
  std::vector<std::string> offered_capabilities;
  std::string created_at;
  std::string updated_at;
  Bytes sig;
};

struct Link {
  std::string pair_id;
  std::string phone_id;
  std::string mac_id;
  uint64_t generation = 0;
  std::vector<std::string> grant_providers;
  std::vector<std::string> grant_capabilities;
  Key32 sealed_epk{};
  Nonce12 sealed_nonce{};
  Bytes sealed_ct;
  std::string created_at;
  std::optional<LinkCourier> courier;  // not covered by the signature
  Bytes sig;
};

struct LinkAck {
  std::string pair_id;
  std::string mac_id;
  uint64_t generation = 0;
  std::string runner_id;
  std::string accepted_at;
  Bytes sig;
};

struct Revoke {
  std::string pair_id;
  std::string author_device_id;
  uint64_t generation = 0;
  std::string reason;
  Bytes sig;
};

struct ProviderCapsule {
  std::string pair_id;
  std::string provider;
  uint64_t generation = 0;
  Bytes capsule_ct;
  std::string created_at;
  std::string api_style;
  std::string base_url;
  Bytes sig;
};

// The earlier capsule form, without its destination.
struct PreDestinationCapsule {
  std::string pair_id;
  std::string provider;
  uint64_t generation = 0;
  Bytes capsule_ct;
  std::string created_at;
  Bytes sig;
};

struct CapsuleAck {
  std::string pair_id;
  std::string provider;
  uint64_t generation = 0;
  std::string applied_at;
  Bytes sig;
};

// ---------------------------------------------------------------- reading and writing

// Strict readers of one JSON object: keys in any order, each required (but a Link's
// `courier`), none unknown or repeated; errors in the JSON reader's wording with the place.
Result<DeviceCard> read_device_card(std::string_view json);
Result<Link> read_link(std::string_view json);
Result<LinkAck> read_link_ack(std::string_view json);
Result<Revoke> read_revoke(std::string_view json);
Result<ProviderCapsule> read_provider_capsule(std::string_view json);
Result<PreDestinationCapsule> read_pre_destination_capsule(std::string_view json);
Result<CapsuleAck> read_capsule_ack(std::string_view json);

// Compact writers, keys in the record's table order; a Link without a courier leaves the
// member out.
std::string write_device_card(const DeviceCard& card);
std::string write_link(const Link& link);
std::string write_link_ack(const LinkAck& ack);
std::string write_revoke(const Revoke& revoke);
std::string write_provider_capsule(const ProviderCapsule& capsule);
std::string write_pre_destination_capsule(const PreDestinationCapsule& capsule);
std::string write_capsule_ack(const CapsuleAck& ack);

// ---------------------------------------------------------------- field rules

struct RecordFieldError {
  enum class Kind : uint8_t { Empty, TooLong, ControlCharacter, CommaInItem, TooManyItems };
  Kind kind = Kind::Empty;
  std::string field;   // the field or list name
  size_t limit = 0;    // TooLong: bytes; TooManyItems: the cap
  size_t count = 0;    // TooManyItems: the items found
  std::string message() const;
  bool operator==(const RecordFieldError&) const = default;
};

using FieldCheck = Result<void, RecordFieldError>;

// At most 256 bytes, no control character (U+0000-U+001F, U+007F-U+009F); empty only when
// not required.
FieldCheck check_text_field(std::string_view name, std::string_view value, bool required);
// At most 32 items, each 1 to 64 bytes without control characters or commas.
FieldCheck check_text_list(std::string_view name, std::span<const std::string> items);

FieldCheck check_device_card_fields(const DeviceCard& card);
FieldCheck check_link_fields(const Link& link);
FieldCheck check_link_ack_fields(const LinkAck& ack);
FieldCheck check_revoke_fields(const Revoke& revoke);
FieldCheck check_provider_capsule_fields(const ProviderCapsule& capsule);
FieldCheck check_capsule_ack_fields(const CapsuleAck& ack);

// ---------------------------------------------------------------- signing payloads

// Unpadded URL-safe base64, as byte fields are written.
std::string b64url_encode(std::span<const uint8_t> bytes);
// The items joined by ","; an empty list gives "".
std::string comma_join(std::span<const std::string> items);

// Lines joined by "\n": the schema id, the kind word, then the record's covered fields.
std::string device_card_signing_payload(const DeviceCard& card);
std::string link_signing_payload(const Link& link);
std::string link_ack_signing_payload(const LinkAck& ack);
std::string revoke_signing_payload(const Revoke& revoke);
std::string provider_capsule_signing_payload(const ProviderCapsule& capsule);
std::string capsule_ack_signing_payload(const CapsuleAck& ack);

// ---------------------------------------------------------------- ids and signatures

// SHA-256 of the raw key, 64 lowercase hex digits.
std::string device_id_for(const Key32& sign_pub);
// The first 32 hex digits of SHA-256 over domain, "|pair|", phone id, "|", Mac id.
std::string pair_id_digest(std::string_view domain, std::string_view phone_id,
                           std::string_view mac_id);
// The pair id under the device-link schema id; the phone's id always first.
std::string derive_pair_id(std::string_view phone_id, std::string_view mac_id);

// RFC 8032 verification; false for a key that is not a usable point (small order included).
bool verify_ed25519(const Key32& public_key, std::span<const uint8_t> message,
                    const std::array<uint8_t, 64>& signature);
// "invalid signature length" unless 64 bytes, "signature mismatch" unless it verifies.
Result<void> verify_signature(const Key32& public_key, std::string_view payload,
                              std::span<const uint8_t> sig);

// A Mac card with its device id derived from `sign_pub` and an empty signature.
DeviceCard new_mac_device_card(std::string name, std::string model, const Key32& sign_pub,
                               const Key32& kem_pub, std::string app_version,
                               std::string runner_build,
                               std::vector<std::string> offered_capabilities,
                               std::string created_at, std::string updated_at);
void set_card_signature(DeviceCard& card, std::span<const uint8_t> sig);

// The signing writers of this Mac: the record's field rules first, then the signature over
// its payload with `key`; on a failed rule nothing is signed. Error: the rule's message or
// the signer's.
Result<void> sign_device_card(DeviceCard& card, const crypto::Ed25519KeyPair& key);
Result<void> sign_link_ack(LinkAck& ack, const crypto::Ed25519KeyPair& key);
Result<void> sign_revoke(Revoke& revoke, const crypto::Ed25519KeyPair& key);
Result<void> sign_capsule_ack(CapsuleAck& ack, const crypto::Ed25519KeyPair& key);

}  // namespace kibo::link
