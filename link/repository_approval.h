// Repository approval traffic with a paired phone: the payload records (named from the
// repository authority, whose one writer they use), the sealed and signed `Envelope` that
// carries each of them through a link store, the building and checking of this Mac's
// publications, and the opening of the phone's decisions and intents. Pure functions over
// their arguments and the stores; no state is kept between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "core/repository_authority/approval.h"
#include "crypto/aes_gcm.h"
#include "crypto/ed25519.h"
#include "crypto/x25519.h"
#include "link/drive_app_data.h"
#include "link/pair_validation.h"
#include "link/labels.h"
#include "link/records.h"

namespace kibo::link {

using core::RepositoryActionStatus;
using core::RepositoryApprovalDecision;
using core::RepositoryApprovalRequest;
using core::RepositoryApprovalSnapshot;
using core::RepositoryCancellationIntent;
using core::RepositoryGrantIntent;
using core::RepositoryGrantIntentStatus;

// Compact JSON, keys in record order, every object of `display_payload` and `tool_modes`
// sorted by key; the bytes the envelope commits to.
using core::approval_request_payload;
using core::approval_snapshot_payload;
using core::grant_intent_status_json;
// Lowercase hex SHA-256 of approval_request_payload: what a decision names its request by.
using core::approval_request_hash;

// The envelope kinds that name the payloads.
using core::kApprovalDecisionSchema;
using core::kApprovalRequestSchema;
using core::kApprovalSnapshotSchema;
using core::kCancellationIntentSchema;
using core::kGrantIntentSchema;

// `tool_modes` as the snapshot writes it: keys in ascending byte order ("t10", "t11", "t8",
// "t9"), "{}" when empty.
std::string serialize_tool_modes(const std::map<std::string, std::string>& tool_modes);

// The record as a JSON value with the same keys in the same order as its written form.
json::Value to_value(const RepositoryApprovalSnapshot& snapshot);
json::Value to_value(const RepositoryGrantIntentStatus& status);

// ---------------------------------------------------------------- limits

inline constexpr std::string_view kEnvelopeSchema = "vorn.repository_approval_envelope/2";
// Largest envelope record and largest plaintext payload, in bytes.
inline constexpr size_t kMaxEnvelopeBytes = 524'288;
inline constexpr size_t kMaxApprovalPayloadBytes = 262'144;
// How far ahead of now a record may be dated, and the longest lifetimes: this Mac's
// publications and every envelope read back, and the phone's decisions and intents.
inline constexpr uint64_t kFutureSkewSeconds = 30;
inline constexpr uint64_t kPublicationLifetimeSeconds = 600;
inline constexpr uint64_t kPhoneRecordLifetimeSeconds = 90;
// Listing pages of the phone's records.
inline constexpr size_t kApprovalPageLimit = 256;

// ---------------------------------------------------------------- error

// The one error of the exchange: a fixed message (or a store error's message).
struct RepositoryApprovalError {
  std::string message;
  // "repository approval refused: {message}"
  std::string display() const;
  bool operator==(const RepositoryApprovalError&) const = default;
};

template <typename T>
using ApprovalResult = Result<T, RepositoryApprovalError>;

// ---------------------------------------------------------------- envelope

// One sealed approval record: a signed header, the root sealed to the recipient's X25519 key,
// and the payload encrypted under that root. Members in the written key order.
struct Envelope {
  std::string schema;
  std::string kind;
  std::string record_id;
  uint64_t generation = 0;
  std::string pair_id;
  uint64_t pair_generation = 0;
  std::string sender;
  std::string recipient;
  uint64_t created_at = 0;
  uint64_t expires_at = 0;
  std::string payload_hash;
  std::optional<std::string> bound_request_hash;  // written as null when absent
  Key32 sealed_epk{};
  Nonce12 sealed_nonce{};
  Bytes sealed_ct;
  Nonce12 payload_nonce{};
  Bytes ciphertext;
  Bytes signature;

  bool operator==(const Envelope&) const = default;
};

// Strict reader of one envelope (an object of the 18 keys, or the 18 values as an array in
// key order): unknown, repeated or missing keys (but `bound_request_hash`), a wrong type, a
// byte array of another length or an element outside 0-255 refuse it. Error: the JSON
// reader's message with its place.
Result<Envelope> read_envelope(std::string_view bytes);
// Compact JSON, the 18 keys in order; byte arrays as arrays of small integers, the other byte
// fields as unpadded base64url.
std::string serialize_envelope(const Envelope& envelope);

// ---------------------------------------------------------------- rules and digests

// "expired or invalid lifetime" when created_at is more than 30 s ahead of now, the record
// expires at or before now, expires_at is not after created_at, or it lives longer than max.
ApprovalResult<void> check_lifetime(uint64_t created_at, uint64_t expires_at, uint64_t now,
                                    uint64_t max_lifetime);
// 1 to 512 bytes, no control character (U+0000-U+001F, U+007F-U+009F); nothing else refused.
bool is_safe_record_identifier(std::string_view text);
// 64 lowercase hex digits of SHA-256.
std::string sha256_hex(std::string_view bytes);
// sha256_hex of the compact JSON array of the three strings.
std::string tuple_digest(std::string_view a, std::string_view b, std::string_view c);
// The payload's associated data: the compact JSON array of the constant schema, the header's
// ten fields and `bound_request_hash` (null when absent).
std::string envelope_aad(const Envelope& envelope);
// What the signature covers: the envelope written with `signature` as "".
std::string envelope_signing_bytes(const Envelope& envelope);

// ---------------------------------------------------------------- sealed root

// The seal salt is the device-link schema id followed by the sealed roots' five-byte suffix.
inline constexpr std::string_view kEnvelopeSealSaltSuffix = kSealSaltSuffix;

// A 32-byte root sealed to one recipient's X25519 key.
struct EnvelopeSealedRoot {
  Bytes ciphertext;  // 32 bytes encrypted and the 16-byte tag
  Key32 ephemeral_public{};
  Nonce12 nonce{};
};

// What binds a seal to one pair: taken from the pair's Link.
struct EnvelopeSealContext {
  std::string pair_id;
  std::string phone_id;
  std::string mac_id;
  uint64_t generation = 0;
  std::vector<std::string> grant_providers;
  std::vector<std::string> grant_capabilities;
};
EnvelopeSealContext envelope_seal_context_of(const Link& link);

// The nine fields joined by "|": schema, pair, phone, Mac, generation, providers and
// capabilities joined by ",", then both public keys as unpadded base64url.
std::string envelope_seal_info(const EnvelopeSealContext& context, const Key32& ephemeral_public,
                      const Key32& recipient_public);
// HKDF-SHA256 of the shared secret under the seal salt, with the info text, 32 bytes.
Result<crypto::AesGcmKey, crypto::CryptoError> derive_envelope_seal_key(
    const crypto::X25519SharedSecret& shared, std::string_view info);
// Seals `root` to the recipient with a fresh ephemeral key and nonce from the system source.
Result<EnvelopeSealedRoot, crypto::CryptoError> seal_envelope_root(const crypto::SecretArray<32>& root,
                                                          const Key32& recipient_public,
                                                          const EnvelopeSealContext& context);
// Opens a sealed root with this device's X25519 secret. Error: "authentication failed" (also
// a ciphertext under 16 bytes, or a small-order ephemeral key), or "decrypted root is not 32
// bytes".
Result<crypto::SecretArray<32>> open_envelope_sealed_root(const EnvelopeSealedRoot& sealed,
                                                 const crypto::X25519PrivateKey& secret,
                                                 const EnvelopeSealContext& context);
// The same with this device's public key already derived from the secret (once per pass
// rather than once per record).
Result<crypto::SecretArray<32>> open_envelope_sealed_root(const EnvelopeSealedRoot& sealed,
                                                 const crypto::X25519PrivateKey& secret,
                                                 const Key32& own_public,
                                                 const EnvelopeSealContext& context);

// 32 random bytes (a root) and 12 random bytes (a payload nonce).
Result<crypto::SecretArray<32>, crypto::CryptoError> random_bytes32();
Result<Nonce12, crypto::CryptoError> random_nonce12();

// ---------------------------------------------------------------- this Mac's publications

// The keys of this Mac's link identity that the envelopes use.
struct ApprovalIdentity {
  crypto::Ed25519KeyPair signing;
  crypto::X25519PrivateKey agreement;
  // device_id_for of the signing public key.
  std::string device_id() const;
};

// Steps 1 to 9 against the pair's Link: "expired or invalid lifetime", "request identity,
// tool or repository binding mismatch", "request too large".
ApprovalResult<void> validate_approval_request(const RepositoryApprovalRequest& request,
                                               const Link& link, uint64_t now);

// A request or a snapshot, sealed to the other device of the pair (as validated in its
// store) and signed by this Mac: "sender not paired", "payload too large", "seal failed",
// "cipher failed". A failing random source or signer reads "seal failed".
ApprovalResult<Envelope> build_request_envelope(const RepositoryApprovalRequest& request,
                                                const PairLinkRecords& pair,
                                                const ApprovalIdentity& identity);
ApprovalResult<Envelope> build_snapshot_envelope(const RepositoryApprovalSnapshot& snapshot,
                                                 const PairLinkRecords& pair,
                                                 const ApprovalIdentity& identity);
// Built as above, then written with encode_envelope under repository-approval-requests or
// repository-approval-snapshots; the record id.
ApprovalResult<std::string> publish_approval_request(const LinkStore& store,
                                                     const RepositoryApprovalRequest& request,
                                                     const PairLinkRecords& pair,
                                                     const ApprovalIdentity& identity);
ApprovalResult<std::string> publish_approval_snapshot(const LinkStore& store,
                                                      const RepositoryApprovalSnapshot& snapshot,
                                                      const PairLinkRecords& pair,
                                                      const ApprovalIdentity& identity);

// Writes the envelope under its record id and generation; refuses one whose text exceeds
// 524,288 bytes ("envelope too large"); a store failure gives the store error's message.
ApprovalResult<std::string> encode_envelope(const LinkStore& store, RecordKind kind,
                                            const Envelope& envelope);

// An envelope of this Mac found in a store: bound to the pair, the expected kind and record
// id, within 600 s, and signed by this Mac. Seals nothing.
ApprovalResult<void> check_outgoing_envelope(const Envelope& envelope, const Link& link,
                                             const ApprovalIdentity& identity,
                                             std::string_view expected_kind,
                                             std::string_view expected_record_id, uint64_t now);

// ---------------------------------------------------------------- the phone's records

// Strict payload readers: every key required, none unknown or repeated; an object, or the
// values as an array in field order. Error: the reader's message.
Result<RepositoryApprovalDecision> read_decision_payload(std::string_view text);
Result<RepositoryGrantIntent> read_grant_intent_payload(std::string_view text);
Result<RepositoryCancellationIntent> read_cancellation_payload(std::string_view text);

// The ids of one kind, page by page (256 a page); each page's cursor must sort after the one
// before it and come with ids, else "invalid pagination cursor".
class PagedRecordIds {
 public:
  PagedRecordIds(const LinkStore& store, RecordKind kind);
  // The next id, none at the end, or the listing's error; after an error, the end.
  ApprovalResult<std::optional<std::string>> next();

 private:
  const LinkStore& store_;
  RecordKind kind_;
  std::optional<std::string> cursor_;
  std::vector<std::string> page_;
  size_t at_ = 0;
  bool finished_ = false;
};
PagedRecordIds paged_record_ids(const LinkStore& store, RecordKind kind);

// One stored envelope: "missing record", "record too large" (over 524,288 bytes, before any
// parsing), "malformed record", or the store error's message.
ApprovalResult<Envelope> read_envelope_record(const LinkStore& store, RecordKind kind,
                                              std::string_view id);

// Why a record was left out of an opening call for the nonce it shares with another.
inline constexpr std::string_view kDuplicateDecisionNonce = "duplicate decision nonce";
inline constexpr std::string_view kDuplicateGrantIntentNonce = "duplicate grant intent nonce";
inline constexpr std::string_view kDuplicateCancellationNonce = "duplicate cancellation nonce";

// The phone's valid records of one kind, in listing order. A record that fails a check is left
// out without a word; the call fails only when listing fails. Valid records that share a nonce
// are all left out (none of them can be told to be the phone's own) and their ids go to
// `shared_nonce_ids` when given, so that one reused nonce never blocks the other records.
// Intents are handed out whatever their lifetime, once their envelope verifies: the authority
// rejects an expired or overlong one and stores why, so that the phone learns it. An intent
// whose listed id `settled` answers true for (its outcome is stored already) is not opened:
// its file stays in the store and would otherwise cost a full opening on every call.
using SettledIntent = std::function<bool(std::string_view record_id)>;
ApprovalResult<std::vector<RepositoryApprovalDecision>> open_approval_decisions(
    const LinkStore& store, const ApprovalIdentity& identity, uint64_t now,
    std::vector<std::string>* shared_nonce_ids = nullptr);
ApprovalResult<std::vector<RepositoryGrantIntent>> open_grant_intents(
    const LinkStore& store, const ApprovalIdentity& identity, uint64_t now,
    std::vector<std::string>* shared_nonce_ids = nullptr, const SettledIntent& settled = {});
ApprovalResult<std::vector<RepositoryCancellationIntent>> open_cancellation_intents(
    const LinkStore& store, const ApprovalIdentity& identity, uint64_t now,
    std::vector<std::string>* shared_nonce_ids = nullptr, const SettledIntent& settled = {});

// Why one record was left out, or nothing when it is valid: the same checks as the openers
// for the record under `id`, for callers that need the reason (tests, diagnostics). The nonce
// check across records is not part of it.
ApprovalResult<void> check_decision_record(const LinkStore& store,
                                           const ApprovalIdentity& identity, std::string_view id,
                                           uint64_t now);
ApprovalResult<void> check_grant_intent_record(const LinkStore& store,
                                               const ApprovalIdentity& identity,
                                               std::string_view id, uint64_t now);
ApprovalResult<void> check_cancellation_record(const LinkStore& store,
                                               const ApprovalIdentity& identity,
                                               std::string_view id, uint64_t now);

}  // namespace kibo::link
