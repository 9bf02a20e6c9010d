/*
 * Turns approval requests and snapshots into encrypted, signed envelopes, writes them to a link
 * store, and checks envelopes the same identity published before. A payload string enters
 * build_envelope, which seals a fresh root to the other device, fills the header, encrypts the
 * payload under that root and signs the written form; encode_envelope then stores the text. The
 * order is fixed: the associated data needs the finished header, and the signature needs the
 * ciphertext. Since signatures cover the bytes of serialize_envelope, its key order and number
 * format cannot change without breaking the verification of envelopes already signed.
 */
#include "link/repository_approval.h"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>

#include "base/base64.h"
#include "base/ident.h"
#include "base/json_record.h"
#include "crypto/hash.h"
#include "crypto/hkdf.h"
#include "crypto/random.h"

namespace kibo::link {

namespace {

using json::Cursor;
using json::record::ReadStatus;
namespace jr = json::record;

// The value form is read back from the one writer's bytes, so the two can never disagree.
json::Value value_of_written(const std::string& text) {
  auto value = json::parse(text);
  if (!value) std::abort();  // the writer's own output always reads
  return std::move(*value);
}

RepositoryApprovalError refused(std::string message) {
  return RepositoryApprovalError{std::move(message)};
}

// ---------------------------------------------------------------- envelope reading

constexpr std::string_view kEnvelopeKeys[] = {
    "schema",       "kind",       "record_id",    "generation",         "pair_id",
    "pair_generation", "sender",  "recipient",    "created_at",         "expires_at",
    "payload_hash", "bound_request_hash", "sealed_epk", "sealed_nonce", "sealed_ct",
    "payload_nonce", "ciphertext", "signature"};
// Matched to kEnvelopeKeys by position. The single false, at index 11, is bound_request_hash, so
// the two arrays must be edited together.
constexpr bool kEnvelopeRequired[] = {true, true, true, true, true, true, true, true, true,
                                      true, true, false, true, true, true, true, true, true};

// A fixed-length array of integers 0-255.
template <size_t N>
ReadStatus read_byte_array(Cursor& c, std::array<uint8_t, N>& out) {
  // The type is looked at before the array is entered, so that a string or object in this place
  // gives a message naming the expected length instead of a bare syntax error.
  auto type = c.peek_type();
  if (!type) return err(type.error());
  if (*type != json::Type::Array) return err(jr::type_error(c, fmt::format("an array of {} bytes", N)));
  if (auto st = c.begin_array(); !st) return st;
  size_t count = 0;
  while (true) {
    auto more = c.has_next_element();
    if (!more) return err(more.error());
    if (!*more) break;
    uint8_t byte = 0;
    if (auto st = jr::read_u8(c, byte); !st) return st;
    // Elements past N are still read and counted but not stored, which keeps the write inside the
    // array and lets the error give the real length: 14 elements for a 12-byte nonce read "invalid
    // length 14, expected 12 bytes".
    if (count < N) out[count] = byte;
    ++count;
  }
  // Short arrays end here too. By then `out` may be partly filled, so a caller must not use it
  // after an error.
  if (count != N) return err(c.error(fmt::format("invalid length {}, expected {} bytes", count, N)));
  return {};
}

// A decoding failure is raised through the cursor, so it is reported like the reader's other
// errors. `out` changes only once the whole text has decoded.
ReadStatus read_b64(Cursor& c, Bytes& out) {
  std::string text;
  if (auto st = jr::read_string(c, text); !st) return st;
  auto decoded = base64::decode_url(text);
  if (!decoded) return err(c.error(decoded.error()));
  out = std::move(*decoded);
  return {};
}

// The index handed to the lambda is the key's position in kEnvelopeKeys, so the case numbers, the
// key list and the required flags form one table. `default` stands for index 17, the signature; a
// key appended after it needs its own case, or its value would be read into the signature.
ReadStatus read_envelope_fields(Cursor& c, Envelope& e) {
  const jr::RecordShape shape{"Envelope", kEnvelopeKeys, kEnvelopeRequired,
                              /*deny_unknown=*/true, /*object_only=*/false};
  return jr::read_record(c, shape, [&](Cursor& cc, size_t i) -> ReadStatus {
    switch (i) {
      case 0: return jr::read_string(cc, e.schema);
      case 1: return jr::read_string(cc, e.kind);
      case 2: return jr::read_string(cc, e.record_id);
      case 3: return jr::read_u64(cc, e.generation);
      case 4: return jr::read_string(cc, e.pair_id);
      case 5: return jr::read_u64(cc, e.pair_generation);
      case 6: return jr::read_string(cc, e.sender);
      case 7: return jr::read_string(cc, e.recipient);
      case 8: return jr::read_u64(cc, e.created_at);
      case 9: return jr::read_u64(cc, e.expires_at);
      case 10: return jr::read_string(cc, e.payload_hash);
      case 11: return jr::read_opt_string(cc, e.bound_request_hash);
      case 12: return read_byte_array(cc, e.sealed_epk);
      case 13: return read_byte_array(cc, e.sealed_nonce);
      case 14: return read_b64(cc, e.sealed_ct);
      case 15: return read_byte_array(cc, e.payload_nonce);
      case 16: return read_b64(cc, e.ciphertext);
      default: return read_b64(cc, e.signature);
    }
  });
}

// ---------------------------------------------------------------- writing

void put_text(std::string& out, std::string_view key, std::string_view value) {
  // The key is copied without escaping, so it must be a plain literal; only the value goes through
  // the JSON writer. The comma is written even after the last member, and serialize_envelope
  // relies on that when it closes the object.
  out += '"';
  out += key;
  out += "\":";
  json::write_string(out, value);
  out += ',';
}

void put_number(std::string& out, std::string_view key, uint64_t value) {
  out += '"';
  out += key;
  out += "\":";
  out += std::to_string(value);
  out += ',';
}

template <size_t N>
void put_bytes(std::string& out, std::string_view key, const std::array<uint8_t, N>& bytes) {
  out += '"';
  out += key;
  out += "\":[";
  for (size_t i = 0; i < N; ++i) {
    if (i > 0) out += ',';
    out += std::to_string(bytes[i]);
  }
  out += "],";
}

// Writes the value alone, without key or comma, because it serves both the object form in
// serialize_envelope and the array form in envelope_aad.
void put_null_or_text(std::string& out, const std::optional<std::string>& value) {
  if (value) {
    json::write_string(out, *value);
  } else {
    out += "null";
  }
}

Bytes bytes_of(std::span<const uint8_t> span) { return Bytes(span.begin(), span.end()); }

}  // namespace

// ---------------------------------------------------------------- payload records

std::string serialize_tool_modes(const std::map<std::string, std::string>& tool_modes) {
  // The ascending key order comes from walking the std::map, whose keys compare as strings: "t10"
  // is pushed before "t8" because '1' sorts before '8'.
  json::Object object;
  for (const auto& [tool, mode] : tool_modes) object.push_back(tool, mode);
  return json::write(json::Value(std::move(object)));
}

json::Value to_value(const RepositoryApprovalSnapshot& snapshot) {
  return value_of_written(approval_snapshot_payload(snapshot));
}

json::Value to_value(const RepositoryGrantIntentStatus& status) {
  return value_of_written(grant_intent_status_json(status));
}

std::string RepositoryApprovalError::display() const {
  return "repository approval refused: " + message;
}

// ---------------------------------------------------------------- envelope

Result<Envelope> read_envelope(std::string_view bytes) {
  // Only the form is judged here. Schema, kind, lifetime and signature are taken as read, and a
  // caller that depends on them has to compare them itself, as check_outgoing_envelope does.
  return jr::read_whole_as<Envelope>(jr::JsonInput(bytes), read_envelope_fields);
}

std::string serialize_envelope(const Envelope& e) {
  std::string out = "{";
  // Base64url turns 3 bytes into 4 characters. The largest payload, 262,144 bytes plus a 16-byte
  // tag, reserves 512 + 349,546 bytes; this is only an estimate, and the string still grows if
  // long header fields need more.
  out.reserve(512 + e.ciphertext.size() * 4 / 3);
  put_text(out, "schema", e.schema);
  put_text(out, "kind", e.kind);
  put_text(out, "record_id", e.record_id);
  put_number(out, "generation", e.generation);
  put_text(out, "pair_id", e.pair_id);
  put_number(out, "pair_generation", e.pair_generation);
  put_text(out, "sender", e.sender);
  put_text(out, "recipient", e.recipient);
  put_number(out, "created_at", e.created_at);
  put_number(out, "expires_at", e.expires_at);
  put_text(out, "payload_hash", e.payload_hash);
  out += "\"bound_request_hash\":";
  put_null_or_text(out, e.bound_request_hash);
  out += ',';
  put_bytes(out, "sealed_epk", e.sealed_epk);
  put_bytes(out, "sealed_nonce", e.sealed_nonce);
  put_text(out, "sealed_ct", base64::encode_url(e.sealed_ct));
  put_bytes(out, "payload_nonce", e.payload_nonce);
  put_text(out, "ciphertext", base64::encode_url(e.ciphertext));
  put_text(out, "signature", base64::encode_url(e.signature));
  // The signature's trailing comma becomes the closing brace, so the last member must be written
  // by a helper that ends in a comma.
  out.back() = '}';
  return out;
}

// ---------------------------------------------------------------- rules and digests

ApprovalResult<void> check_lifetime(uint64_t created_at, uint64_t expires_at, uint64_t now,
                                    uint64_t max_lifetime) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The sum saturates instead of wrapping, since a `now` near the top of the range would otherwise
  // give a tiny limit and refuse every record. With now = 1000 the limit is 1030: a record created
  // at 1030 passes and one created at 1031 does not.
  const uint64_t latest_creation = now > kMax - kFutureSkewSeconds ? kMax : now + kFutureSkewSeconds;
  // The order of the tests matters: expires_at <= created_at is ruled out before the unsigned
  // subtraction, which therefore cannot wrap. With a maximum of 600 and creation at 1000, expiry
  // at 1600 passes and 1601 is refused; a record expiring exactly at `now` counts as expired.
  if (created_at > latest_creation || expires_at <= now || expires_at <= created_at ||
      expires_at - created_at > max_lifetime) {
    return err(refused("expired or invalid lifetime"));
  }
  return {};
}

bool is_safe_record_identifier(std::string_view text) {
  return ident::is_safe_record_identifier(text);
}

std::string sha256_hex(std::string_view bytes) {
  return crypto::digest_hex(crypto::sha256(bytes));
}

// Quoting and escaping keep the borders between the parts: "ab" with "c" and "a" with "bc" give
// different arrays and so different digests, which plain concatenation would not.
std::string tuple_digest(std::string_view a, std::string_view b, std::string_view c) {
  std::string text = "[";
  json::write_string(text, a);
  text += ',';
  json::write_string(text, b);
  text += ',';
  json::write_string(text, c);
  text += ']';
  return sha256_hex(text);
}

// The schema is the constant and not e.schema, so a reader has to compare that member separately.
// The sealed root, the payload nonce and the ciphertext are absent here and are covered by the
// signature instead. All header members must have their final values before the call, as a later
// change would make the payload fail to open.
std::string envelope_aad(const Envelope& e) {
  std::string out = "[";
  json::write_string(out, kEnvelopeSchema);
  out += ',';
  json::write_string(out, e.kind);
  out += ',';
  json::write_string(out, e.record_id);
  out += ',' + std::to_string(e.generation) + ',';
  json::write_string(out, e.pair_id);
  out += ',' + std::to_string(e.pair_generation) + ',';
  json::write_string(out, e.sender);
  out += ',';
  json::write_string(out, e.recipient);
  out += ',' + std::to_string(e.created_at) + ',' + std::to_string(e.expires_at) + ',';
  json::write_string(out, e.payload_hash);
  out += ',';
  put_null_or_text(out, e.bound_request_hash);
  out += ']';
  return out;
}

// Clearing the signature in a copy keeps its key in the text with an empty value. The result is
// therefore the same before signing, when build_envelope calls this, and afterwards, when
// check_outgoing_envelope does.
std::string envelope_signing_bytes(const Envelope& envelope) {
  Envelope unsigned_copy = envelope;
  unsigned_copy.signature.clear();
  return serialize_envelope(unsigned_copy);
}

// ---------------------------------------------------------------- sealed root

EnvelopeSealContext envelope_seal_context_of(const Link& link) {
  // The link's generation and grants become part of the key derivation, so a root sealed under one
  // generation or grant list does not open under a context taken from another.
  return EnvelopeSealContext{link.pair_id,    link.phone_id,        link.mac_id,
                     link.generation, link.grant_providers, link.grant_capabilities};
}

// Both sides must rebuild this text byte for byte, as it feeds the key derivation and is also the
// associated data of the sealed root. List order counts: providers "a,b" and "b,a" lead to
// different keys. The ephemeral key comes before the recipient's, and swapping them would break
// opening.
std::string envelope_seal_info(const EnvelopeSealContext& context, const Key32& ephemeral_public,
                      const Key32& recipient_public) {
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}", kDeviceLinkSchema, context.pair_id,
                     context.phone_id, context.mac_id, context.generation,
                     comma_join(context.grant_providers), comma_join(context.grant_capabilities),
                     b64url_encode(ephemeral_public), b64url_encode(recipient_public));
}

Result<crypto::AesGcmKey, crypto::CryptoError> derive_envelope_seal_key(
    const crypto::X25519SharedSecret& shared, std::string_view info) {
  const std::string salt = std::string(kDeviceLinkSchema) + std::string(kEnvelopeSealSaltSuffix);
  auto okm = crypto::hkdf_sha256(shared.view(), crypto::as_bytes(salt), crypto::as_bytes(info), 32);
  if (!okm) return err(okm.error());
  // The fixed-size span relies on the 32 bytes asked of HKDF just above; the two lengths have to
  // stay equal.
  return crypto::AesGcmKey(std::span<const uint8_t, 32>(okm->data(), 32));
}

// The ephemeral public key is computed first because it goes into the info text, and it travels
// with the result so that the recipient can repeat the key agreement. A failure at any step
// returns an error and no partly filled seal.
Result<EnvelopeSealedRoot, crypto::CryptoError> seal_envelope_root(const crypto::SecretArray<32>& root,
                                                          const Key32& recipient_public,
                                                          const EnvelopeSealContext& context) {
  crypto::X25519PrivateKey ephemeral;
  if (auto filled = crypto::fill_random(ephemeral.mutable_view()); !filled) {
    return err(filled.error());
  }
  auto ephemeral_public = crypto::x25519_public_key(ephemeral);
  if (!ephemeral_public) return err(ephemeral_public.error());
  auto shared = crypto::x25519(ephemeral, recipient_public);
  if (!shared) return err(shared.error());
  EnvelopeSealedRoot sealed;
  sealed.ephemeral_public = *ephemeral_public;
  if (auto filled = crypto::fill_random(sealed.nonce); !filled) return err(filled.error());
  const std::string info = envelope_seal_info(context, sealed.ephemeral_public, recipient_public);
  auto key = derive_envelope_seal_key(*shared, info);
  if (!key) return err(key.error());
  // The info text is authenticated a second time here as associated data, in addition to shaping
  // the key. The 32-byte root comes out as 48 bytes with its tag.
  auto ct = crypto::aes_256_gcm_seal(*key, sealed.nonce, crypto::as_bytes(info), root.view());
  if (!ct) return err(ct.error());
  sealed.ciphertext = std::move(*ct);
  // The ephemeral secret, the shared secret and the key are SecretArrays: wiped on return.
  return sealed;
}

Result<crypto::SecretArray<32>> open_envelope_sealed_root(const EnvelopeSealedRoot& sealed,
                                                 const crypto::X25519PrivateKey& secret,
                                                 const EnvelopeSealContext& context) {
  auto own_public = crypto::x25519_public_key(secret);
  if (!own_public) return err(own_public.error().message());
  return open_envelope_sealed_root(sealed, secret, *own_public, context);
}

// `own_public` must be the public half of `secret`. It is not compared with it, but it is part of
// the info text, so another key derives a different AES key and opening fails authentication.
Result<crypto::SecretArray<32>> open_envelope_sealed_root(const EnvelopeSealedRoot& sealed,
                                                 const crypto::X25519PrivateKey& secret,
                                                 const Key32& own_public,
                                                 const EnvelopeSealContext& context) {
  auto shared = crypto::x25519(secret, sealed.ephemeral_public);
  // A failed key agreement gets the same wording as a ciphertext too short for its tag, so the
  // caller sees one kind of refusal for both.
  if (!shared) return err(std::string("authentication failed"));
  const std::string info = envelope_seal_info(context, sealed.ephemeral_public, own_public);
  auto key = derive_envelope_seal_key(*shared, info);
  if (!key) return err(key.error().message());
  if (sealed.ciphertext.size() < crypto::kAesGcmTagSize) {
    return err(std::string("authentication failed"));
  }
  auto root = crypto::aes_256_gcm_open(*key, sealed.nonce, crypto::as_bytes(info),
                                       sealed.ciphertext);
  if (!root) return err(root.error().message());
  // A correctly authenticated text can still have another length: 40 bytes of ciphertext would
  // open to 24. The fixed span below needs exactly 32, so this test must stay ahead of it.
  if (root->size() != 32) return err(std::string("decrypted root is not 32 bytes"));
  return crypto::SecretArray<32>(std::span<const uint8_t, 32>(root->data(), 32));
}

Result<crypto::SecretArray<32>, crypto::CryptoError> random_bytes32() {
  crypto::SecretArray<32> out;
  if (auto filled = crypto::fill_random(out.mutable_view()); !filled) return err(filled.error());
  return out;
}

// Each envelope uses two nonces of this size: one drawn inside seal_envelope_root for the root,
// and one from here for the payload.
Result<Nonce12, crypto::CryptoError> random_nonce12() {
  Nonce12 out{};
  if (auto filled = crypto::fill_random(out); !filled) return err(filled.error());
  return out;
}

// ---------------------------------------------------------------- this Mac's publications

std::string ApprovalIdentity::device_id() const { return device_id_for(signing.public_key()); }

// The lifetime is tested first, so a request that is both expired and wrongly bound is reported as
// expired. build_request_envelope repeats only the size limit, so the lifetime and binding checks
// have to be run before publishing.
ApprovalResult<void> validate_approval_request(const RepositoryApprovalRequest& request,
                                               const Link& link, uint64_t now) {
  if (auto life = check_lifetime(request.created_at, request.expires_at, now,
                                 kPublicationLifetimeSeconds);
      !life) {
    return life;
  }
  // Two conditions apply together: the tool must be "t10" or "t11", and the link must grant it. A
  // link that grants "t8" does not let a "t8" request through.
  const auto& caps = link.grant_capabilities;
  const bool tool_granted =
      (request.tool == "t10" || request.tool == "t11") &&
      std::find(caps.begin(), caps.end(), request.tool) != caps.end();
  // The request must name this link's Mac as runner, and its pair id and current generation, so a
  // request made before the generation changed is refused. All these mismatches share one message,
  // which does not tell which field was wrong.
  const bool bound = is_safe_record_identifier(request.request_id) &&
                     is_safe_record_identifier(request.action_hash) &&
                     is_safe_record_identifier(request.repository_instance_id) &&
                     is_safe_record_identifier(request.grant_id) && request.grant_epoch != 0 &&
                     request.target_runner_identity == link.mac_id &&
                     request.recipient_pair_id == link.pair_id &&
                     request.recipient_generation == link.generation && tool_granted &&
                     request.display_payload.is_object();
  if (!bound) return err(refused("request identity, tool or repository binding mismatch"));
  // The limit applies to the written JSON, the same bytes that are later hashed and encrypted, and
  // not to the display payload alone.
  if (approval_request_payload(request).size() > kMaxApprovalPayloadBytes) {
    return err(refused("request too large"));
  }
  return {};
}

namespace {

// The header fields that differ between requests and snapshots.
struct PublicationHeader {
  // A view into text owned elsewhere, which must outlive the header; the two builders pass a kind
  // constant.
  std::string_view kind;
  std::string record_id;
  // Always 1 for a request; for a snapshot, its revision.
  uint64_t generation = 0;
  uint64_t created_at = 0;
  uint64_t expires_at = 0;
};

// The sender follows from the signing key, so the same code works from either side of the pair.
// The recipient's key comes from the opposite device card. bound_request_hash is left unset and is
// therefore written as null.
ApprovalResult<Envelope> build_envelope(const std::string& payload, const PublicationHeader& head,
                                        const PairLinkRecords& pair,
                                        const ApprovalIdentity& identity) {
  const Link& link = pair.link;
  // 1. Which device this Mac is in the pair decides the recipient.
  const std::string me = identity.device_id();
  const DeviceCard* recipient = nullptr;
  if (me == link.mac_id) {
    recipient = &pair.phone_card;
  } else if (me == link.phone_id) {
    recipient = &pair.mac_card;
  } else {
    return err(refused("sender not paired"));
  }
  // 2.
  if (payload.size() > kMaxApprovalPayloadBytes) return err(refused("payload too large"));
  // 3, 4.
  auto root = random_bytes32();
  // Random source, key agreement and cipher errors are folded into a few fixed messages; the
  // underlying cause is not passed on.
  if (!root) return err(refused("seal failed"));
  auto sealed = seal_envelope_root(*root, recipient->kem_pub, envelope_seal_context_of(link));
  if (!sealed) return err(refused("seal failed"));
  // 5.
  Envelope e;
  e.schema = std::string(kEnvelopeSchema);
  e.kind = std::string(head.kind);
  e.record_id = head.record_id;
  e.generation = head.generation;
  e.pair_id = link.pair_id;
  e.pair_generation = link.generation;
  e.sender = me;
  e.recipient = recipient->device_id;
  e.created_at = head.created_at;
  e.expires_at = head.expires_at;
  // The hash is taken over the plaintext. As a header member it is covered by the associated data
  // and by the signature, which ties both to the payload.
  e.payload_hash = sha256_hex(payload);
  e.sealed_epk = sealed->ephemeral_public;
  e.sealed_nonce = sealed->nonce;
  e.sealed_ct = std::move(sealed->ciphertext);
  auto nonce = random_nonce12();
  if (!nonce) return err(refused("seal failed"));
  e.payload_nonce = *nonce;
  // 6. The root is needed only until the cipher holds its key schedule.
  auto cipher = crypto::AesGcmCipher::create(*root, crypto::AesGcmCipher::Direction::Seal);
  // Wiping comes before the result is tested, so the root is also cleared when creating the cipher
  // failed. It must not move above the creation, which reads the root.
  crypto::wipe(root->data(), root->size());
  if (!cipher) return err(refused("cipher failed"));
  // 7.
  auto ct = cipher->seal(e.payload_nonce, crypto::as_bytes(envelope_aad(e)),
                         crypto::as_bytes(payload));
  if (!ct) return err(refused("seal failed"));
  e.ciphertext = std::move(*ct);
  // 8.
  auto sig = identity.signing.sign(crypto::as_bytes(envelope_signing_bytes(e)));
  if (!sig) return err(refused("seal failed"));
  // Signing comes last because the signature covers the sealed root, both nonces and the
  // ciphertext; changing any member after this point invalidates it.
  e.signature = bytes_of(*sig);
  return e;
}

}  // namespace

ApprovalResult<Envelope> build_request_envelope(const RepositoryApprovalRequest& request,
                                                const PairLinkRecords& pair,
                                                const ApprovalIdentity& identity) {
  // The record id depends only on kind, pair and request id, so publishing the same request again
  // aims at the same record. The kind in the digest keeps a request and a snapshot with equal ids
  // apart.
  const PublicationHeader head{kApprovalRequestSchema,
                               tuple_digest(kApprovalRequestSchema, pair.link.pair_id,
                                            request.request_id),
                               1, request.created_at, request.expires_at};
  return build_envelope(approval_request_payload(request), head, pair, identity);
}

ApprovalResult<Envelope> build_snapshot_envelope(const RepositoryApprovalSnapshot& snapshot,
                                                 const PairLinkRecords& pair,
                                                 const ApprovalIdentity& identity) {
  // The revision serves as the generation, so successive revisions of one snapshot share a record
  // id and differ in generation. Revision 0 would not pass check_outgoing_envelope, which demands
  // a nonzero generation.
  const PublicationHeader head{kApprovalSnapshotSchema,
                               tuple_digest(kApprovalSnapshotSchema, pair.link.pair_id,
                                            snapshot.snapshot_id),
                               snapshot.revision, snapshot.created_at, snapshot.expires_at};
  return build_envelope(approval_snapshot_payload(snapshot), head, pair, identity);
}

// A failed build returns before the store is touched. Each call draws a new root and new nonces,
// so publishing twice gives different bytes under the same record id.
ApprovalResult<std::string> publish_approval_request(const LinkStore& store,
                                                     const RepositoryApprovalRequest& request,
                                                     const PairLinkRecords& pair,
                                                     const ApprovalIdentity& identity) {
  auto envelope = build_request_envelope(request, pair, identity);
  if (!envelope) return err(envelope.error());
  return encode_envelope(store, RecordKind::RepositoryApprovalRequests, *envelope);
}

ApprovalResult<std::string> publish_approval_snapshot(const LinkStore& store,
                                                      const RepositoryApprovalSnapshot& snapshot,
                                                      const PairLinkRecords& pair,
                                                      const ApprovalIdentity& identity) {
  auto envelope = build_snapshot_envelope(snapshot, pair, identity);
  if (!envelope) return err(envelope.error());
  return encode_envelope(store, RecordKind::RepositoryApprovalSnapshots, *envelope);
}

// `kind` selects where the record is stored and is not compared with envelope.kind, so the caller
// must pass a matching pair, as both publish functions do.
ApprovalResult<std::string> encode_envelope(const LinkStore& store, RecordKind kind,
                                            const Envelope& envelope) {
  const std::string bytes = serialize_envelope(envelope);
  // The limit is on the encoded text. A payload of the largest allowed size takes about 349,547
  // characters as base64url, which leaves room for the header under 524,288.
  if (bytes.size() > kMaxEnvelopeBytes) return err(refused("envelope too large"));
  auto written = store.write(kind, envelope.record_id, envelope.generation, bytes);
  if (!written) return err(refused(written.error().message()));
  return envelope.record_id;
}

namespace {

bool is_hex_digest(std::string_view text) {
  // The length is tested as well because decoding alone would also accept shorter or longer hex
  // text.
  return text.size() == 64 && hex::decode(text).ok();
}

}  // namespace

// Nothing is decrypted, since the root was sealed to the other device's key. The payload hash can
// thus be checked only for its form, and the signature has to vouch for the content.
ApprovalResult<void> check_outgoing_envelope(const Envelope& e, const Link& link,
                                             const ApprovalIdentity& identity,
                                             std::string_view expected_kind,
                                             std::string_view expected_record_id, uint64_t now) {
  const std::string me = identity.device_id();
  std::string_view other;
  if (me == link.mac_id) {
    other = link.phone_id;
  } else if (me == link.phone_id) {
    other = link.mac_id;
  } else {
    return err(refused("sender not paired"));
  }
  // The sealed root must be 48 bytes, 32 of root and 16 of tag, and the ciphertext at least one
  // tag long, the size an empty payload would have. Comparing e.schema matters because
  // envelope_aad writes the constant in its place.
  const bool bound = e.schema == kEnvelopeSchema && e.kind == expected_kind &&
                     e.record_id == expected_record_id && e.sender == me &&
                     e.recipient == other && e.pair_id == link.pair_id &&
                     e.pair_generation == link.generation && e.generation != 0 &&
                     is_hex_digest(e.payload_hash) && e.sealed_ct.size() == 48 &&
                     e.ciphertext.size() >= crypto::kAesGcmTagSize;
  if (!bound) return err(refused("outgoing envelope binding mismatch"));
  // The age counts even for a correctly signed envelope: one published earlier stops passing as
  // soon as it expires.
  if (auto life = check_lifetime(e.created_at, e.expires_at, now, kPublicationLifetimeSeconds);
      !life) {
    return life;
  }
  // The signature is checked after the cheaper comparisons, against this identity's own key. It
  // proves that the members compared above are the ones that were signed.
  if (auto sig = verify_signature(identity.signing.public_key(), envelope_signing_bytes(e),
                                  e.signature);
      !sig) {
    return err(refused(sig.error()));
  }
  return {};
}

}  // namespace kibo::link
