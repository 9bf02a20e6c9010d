// Opening the phone's decisions and intents: listing, reading, checking, decrypting and
// binding, one record at a time; a record that fails is left out without a word.
#include <map>

#include "base/base64.h"
#include "crypto/hash.h"
#include "link/repository_approval.h"

namespace kibo::link {

namespace {

// Every refusal in this file except a failed lifetime check is built here from a plain message.
// Lifetime failures are passed on as check_lifetime returned them.
RepositoryApprovalError refused(std::string message) {
  return RepositoryApprovalError{std::move(message)};
}

// ---------------------------------------------------------------- payload readers

constexpr std::string_view kDecisionKeys[] = {
    "decision_id", "request_id", "request_hash", "action_hash", "target_runner_identity",
    "repository_instance_id", "grant_id", "grant_epoch", "pair_id", "pair_generation",
    "device_identity", "decision", "nonce", "created_at", "expires_at"};
// The order of the keys is the meaning of the array form, since a value is matched to its key by
// position alone. All three tables hold 15 keys, so a grant intent array and a cancellation array
// have the same length and the length check cannot tell them apart. Reordering a table would put
// values under the wrong names.
constexpr std::string_view kGrantIntentKeys[] = {
    "intent_id", "snapshot_id", "snapshot_revision", "target_runner_identity",
    "repository_instance_id", "grant_id", "expected_grant_epoch", "pair_id",
    "pair_generation", "device_identity", "operation", "tool_modes", "nonce", "created_at",
    "expires_at"};
constexpr std::string_view kCancellationKeys[] = {
    "intent_id", "snapshot_id", "snapshot_revision", "request_id", "action_hash",
    "target_runner_identity", "repository_instance_id", "grant_id", "expected_grant_epoch",
    "pair_id", "pair_generation", "device_identity", "nonce", "created_at", "expires_at"};

// The authority's readers take objects only; the array form (the values in field order) is
// turned into that object first, so both forms meet the same strict reader.
template <typename T>
Result<T> read_object_or_array(std::string_view text, std::span<const std::string_view> keys,
                               Result<T> (*read_object)(std::string_view)) {
  // The first character that is not JSON whitespace picks the form. Empty or blank text has none
  // and goes to read_object, which then decides about it as about any text that is not an array.
  const size_t first = text.find_first_not_of(" \t\n\r");
  if (first == std::string_view::npos || text[first] != '[') return read_object(text);
  auto value = json::parse(text);
  if (!value) return err(value.error().to_string());
  // The text starts with '[' and has parsed, so the value is an array and as_array needs no check
  // of its own.
  const json::Array& values = value->as_array();
  // The lengths must match before the loop below indexes values by key position. A decision array
  // of 14 values gives "invalid length 14, expected 15 elements".
  if (values.size() != keys.size()) {
    return err("invalid length " + std::to_string(values.size()) + ", expected " +
               std::to_string(keys.size()) + " elements");
  }
  json::Object object;
  for (size_t i = 0; i < keys.size(); ++i) object.push_back(std::string(keys[i]), values[i]);
  // Writing the object out as text again costs a second parse, but it keeps one reader per type,
  // so the array form gets no field rules of its own.
  return read_object(json::write(json::Value(std::move(object))));
}

}  // namespace

Result<RepositoryApprovalDecision> read_decision_payload(std::string_view text) {
  return read_object_or_array<RepositoryApprovalDecision>(text, kDecisionKeys,
                                                          core::parse_approval_decision);
}

Result<RepositoryGrantIntent> read_grant_intent_payload(std::string_view text) {
  return read_object_or_array<RepositoryGrantIntent>(text, kGrantIntentKeys,
                                                     core::parse_grant_intent);
}

Result<RepositoryCancellationIntent> read_cancellation_payload(std::string_view text) {
  return read_object_or_array<RepositoryCancellationIntent>(text, kCancellationKeys,
                                                            core::parse_cancellation_intent);
}

// ---------------------------------------------------------------- listing

PagedRecordIds::PagedRecordIds(const LinkStore& store, RecordKind kind)
    : store_(store), kind_(kind) {}

PagedRecordIds paged_record_ids(const LinkStore& store, RecordKind kind) {
  return PagedRecordIds(store, kind);
}

// Hands out one id per call and fetches a page from the store only when the current one is used
// up. An empty optional means the end. After an error finished_ is set, so a further call would
// report a normal end: callers must act on the first error.
ApprovalResult<std::optional<std::string>> PagedRecordIds::next() {
  if (at_ < page_.size()) return std::optional<std::string>(page_[at_++]);
  if (finished_) return std::optional<std::string>();
  auto page = store_.list_page(kind_, cursor_, kApprovalPageLimit);
  if (!page) {
    finished_ = true;
    return err(refused(page.error().message()));
  }
  if (page->next_cursor) {
    // A cursor that does not move forward, or a page that carries one but no ids, would list
    // the same records for ever.
    const bool forward = !cursor_ || *page->next_cursor > *cursor_;
    // If the last cursor was "m", a next cursor of "m" or "c" is refused and "p" is accepted. The
    // first page has no earlier cursor to compare with, so there only the empty page check can
    // fail.
    if (!forward || page->ids.empty()) {
      finished_ = true;
      return err(refused("invalid pagination cursor"));
    }
  } else {
    finished_ = true;
  }
  // The cursor is replaced only after it was compared with the old one. Page and position change
  // together, so at_ is an index into the page now held.
  cursor_ = page->next_cursor;
  page_ = std::move(page->ids);
  at_ = 0;
  // Only a last page can be empty here, because an empty page with a cursor was refused above.
  if (page_.empty()) return std::optional<std::string>();
  return std::optional<std::string>(page_[at_++]);
}

// ---------------------------------------------------------------- reading

ApprovalResult<Envelope> read_envelope_record(const LinkStore& store, RecordKind kind,
                                              std::string_view id) {
  auto bytes = store.read(kind, id);
  // The outer result tells whether the store could be read, the inner optional whether the record
  // exists. A record that vanished after it was listed ends as "missing record".
  if (!bytes) return err(refused(bytes.error().message()));
  if (!*bytes) return err(refused("missing record"));
  // The size is bounded before parsing, so read_envelope does not work through an oversized
  // record.
  if ((*bytes)->size() > kMaxEnvelopeBytes) return err(refused("record too large"));
  auto envelope = read_envelope(**bytes);
  if (!envelope) return err(refused("malformed record"));
  return std::move(*envelope);
}

// ---------------------------------------------------------------- opening

namespace {

// What tells the three kinds apart. An intent's lifetime is the authority's to judge (it
// stores the rejection for the phone to read); a decision out of its lifetime is left out here.
struct InboundKind {
  // The first field selects where the store looks, the second is the text the envelope must carry
  // in its own kind field. A record filed under one kind with an envelope of another is refused in
  // open_record.
  RecordKind record_kind;
  std::string_view kind;
  std::string_view binding_message;
  bool lifetime_checked;
};

constexpr InboundKind kDecisions{RecordKind::RepositoryApprovalDecisions, kApprovalDecisionSchema,
                                 "decision binding mismatch", true};
constexpr InboundKind kGrantIntents{RecordKind::RepositoryGrantIntents, kGrantIntentSchema,
                                    "grant intent binding mismatch", false};
constexpr InboundKind kCancellations{RecordKind::RepositoryCancellationIntents,
                                     kCancellationIntentSchema,
                                     "cancellation intent binding mismatch", false};

// 64 hex digits stand for 32 bytes. The length is tested first, so shorter or longer text is
// refused even when it is valid hex.
bool is_hex_nonce(std::string_view nonce) {
  return nonce.size() == 64 && hex::decode(nonce).ok();
}

// Binding rules 1 to 6, the same for every kind.
template <typename T>
bool common_binding(const T& p, const Envelope& e, const Link& link, const std::string& me) {
  // Ties three sources together: this Mac's own id, the stored link, and what the payload and
  // envelope claim. The sender must be the phone, so an envelope that passed the direction check
  // as Mac to phone still fails here.
  return me == link.mac_id && e.sender == link.phone_id && p.device_identity == link.phone_id &&
         p.pair_id == link.pair_id && p.pair_generation == link.generation &&
         p.target_runner_identity == link.mac_id;
}

template <typename T>
bool same_times(const T& p, const Envelope& e) {
  // The lifetime is written in both the envelope and the payload, and the two must agree exactly.
  // Otherwise a record could be judged by one pair of times and used with another.
  return e.created_at == p.created_at && e.expires_at == p.expires_at;
}

bool binds(const RepositoryApprovalDecision& d, const Envelope& e, const Link& link,
           const std::string& me, std::string_view id) {
  // decision_id depends on the pair and the request, while the record id also takes in the nonce.
  // Two decisions on request r with nonces n1 and n2 therefore share one decision_id but lie under
  // two record ids, from "r:n1" and "r:n2". The optional bound_request_hash is tested before it is
  // dereferenced, so a decision without one is refused.
  return common_binding(d, e, link, me) &&
         d.decision_id == tuple_digest(kApprovalDecisionSchema, link.pair_id, d.request_id) &&
         e.record_id == id &&
         id == tuple_digest(kApprovalDecisionSchema, link.pair_id, d.request_id + ":" + d.nonce) &&
         e.bound_request_hash && *e.bound_request_hash == d.request_hash &&
         (d.decision == "approve" || d.decision == "decline" || d.decision == "cancel") &&
         is_hex_nonce(d.nonce) && same_times(d, e);
}

bool binds(const RepositoryGrantIntent& g, const Envelope& e, const Link& link,
           const std::string& me, std::string_view id) {
  // The id is a digest over the pair and the nonce, so payload, envelope and store key must all
  // name the same record. Copying an intent to another id in the store makes it fail. Zero counts
  // as no value for the epoch and the revision.
  return common_binding(g, e, link, me) && g.intent_id == id && e.record_id == id &&
         id == tuple_digest(kGrantIntentSchema, link.pair_id, g.nonce) && is_hex_nonce(g.nonce) &&
         same_times(g, e) && g.expected_grant_epoch != 0 && g.snapshot_revision != 0 &&
         is_safe_record_identifier(g.snapshot_id) &&
         is_safe_record_identifier(g.repository_instance_id) &&
         is_safe_record_identifier(g.grant_id);
}

bool binds(const RepositoryCancellationIntent& x, const Envelope& e, const Link& link,
           const std::string& me, std::string_view id) {
  // Follows the grant intent rules under its own schema, so the same pair and nonce are digested
  // with a different label here. The request it wants to cancel must be named by both request_id
  // and action_hash.
  return common_binding(x, e, link, me) && x.intent_id == id && e.record_id == id &&
         id == tuple_digest(kCancellationIntentSchema, link.pair_id, x.nonce) &&
         is_hex_nonce(x.nonce) && same_times(x, e) && x.expected_grant_epoch != 0 &&
         x.snapshot_revision != 0 && is_safe_record_identifier(x.snapshot_id) &&
         is_safe_record_identifier(x.request_id) && is_safe_record_identifier(x.action_hash) &&
         is_safe_record_identifier(x.repository_instance_id) &&
         is_safe_record_identifier(x.grant_id);
}

// The unnamed pointer is only a tag: open_record passes a null pointer of the wanted type and
// overload resolution picks the reader. It is never dereferenced.
Result<RepositoryApprovalDecision> read_payload(std::string_view text,
                                                const RepositoryApprovalDecision*) {
  return read_decision_payload(text);
}
Result<RepositoryGrantIntent> read_payload(std::string_view text, const RepositoryGrantIntent*) {
  return read_grant_intent_payload(text);
}
Result<RepositoryCancellationIntent> read_payload(std::string_view text,
                                                  const RepositoryCancellationIntent*) {
  return read_cancellation_payload(text);
}

// Steps 1 to 17 for the record under `id`: its payload, or why it is left out.
// What one call derives once from this Mac's identity.
struct OwnKeys {
  // The id is compared with the envelope's recipient and the link's mac_id, and the public key
  // goes into unsealing. Both are the same for every record, so open_all derives them once before
  // its loop.
  std::string device_id;
  Key32 agreement_public{};
};

std::optional<OwnKeys> own_keys(const ApprovalIdentity& identity) {
  auto pub = crypto::x25519_public_key(identity.agreement);
  if (!pub) return std::nullopt;
  return OwnKeys{identity.device_id(), *pub};
}

template <typename T>
ApprovalResult<T> open_record(const LinkStore& store, const ApprovalIdentity& identity,
                              const OwnKeys& own, const InboundKind& k, std::string_view id,
                              uint64_t now) {
  // 1, 2.
  auto read = read_envelope_record(store, k.record_kind, id);
  // Later steps rely on earlier ones: the pair supplies the key for the signature, and nothing is
  // decrypted until the signature has held. Keep the order when adding a check.
  if (!read) return err(read.error());
  const Envelope& e = *read;
  // The check runs for every kind, but its failure counts only where lifetime_checked is set. An
  // expired intent goes on through the remaining steps, an expired decision stops here.
  if (auto life = check_lifetime(e.created_at, e.expires_at, now, kPhoneRecordLifetimeSeconds);
      !life && k.lifetime_checked) {
    return err(life.error());
  }
  // 3.
  auto pair = validate_pair_link(store, e.pair_id);
  if (!pair) return err(refused(pair.error()));
  // From here on the stored link is the reference and the envelope's claims are compared with it.
  // The reference points into pair, which must stay alive until the function returns.
  const Link& link = pair->link;
  const std::string& me = own.device_id;
  // 4, 5.
  const std::string_view mismatch = "envelope recipient/generation/schema mismatch";
  if (e.schema != kEnvelopeSchema || e.kind != k.kind || e.pair_id != link.pair_id ||
      e.pair_generation != link.generation || e.recipient != me || e.generation == 0) {
    return err(refused(std::string(mismatch)));
  }
  // The stored bytes were bounded when read; this bounds the envelope as serialize_envelope writes
  // it, which need not have the same length.
  if (serialize_envelope(e).size() > kMaxEnvelopeBytes) return err(refused(std::string(mismatch)));
  // 6.
  if (auto life = check_lifetime(e.created_at, e.expires_at, now, kPublicationLifetimeSeconds);
      !life && k.lifetime_checked) {
    return err(life.error());
  }
  // 7.
  const bool mac_to_phone = e.sender == link.mac_id && e.recipient == link.phone_id;
  const bool phone_to_mac = e.sender == link.phone_id && e.recipient == link.mac_id;
  if (!mac_to_phone && !phone_to_mac) return err(refused("wrong envelope direction"));
  // 8.
  const Key32& sender_key = mac_to_phone ? pair->mac_card.sign_pub : pair->phone_card.sign_pub;
  if (auto sig = verify_signature(sender_key, envelope_signing_bytes(e), e.signature); !sig) {
    return err(refused(sig.error()));
  }
  // 9, 10: the root lives only until the cipher holds its key schedule.
  const EnvelopeSealedRoot sealed{e.sealed_ct, e.sealed_epk, e.sealed_nonce};
  auto root =
      open_envelope_sealed_root(sealed, identity.agreement, own.agreement_public, envelope_seal_context_of(link));
  if (!root) return err(refused("unseal failed"));
  auto cipher = crypto::AesGcmCipher::create(*root, crypto::AesGcmCipher::Direction::Open);
  // Wiped before the cipher is tested, so the root is cleared on the failing path as well.
  crypto::wipe(root->data(), root->size());
  if (!cipher) return err(refused("cipher failed"));
  // 11, 12.
  auto plaintext = cipher->open(e.payload_nonce, crypto::as_bytes(envelope_aad(e)), e.ciphertext);
  // Decryption fails if the ciphertext, the nonce or the envelope fields that went into the
  // additional data differ from what was encrypted.
  if (!plaintext) return err(refused("payload authentication failed"));
  // 13, 14.
  if (plaintext->size() > kMaxApprovalPayloadBytes) return err(refused("payload too large"));
  // The text is a view into plaintext, not a copy, so plaintext has to outlive the hashing and the
  // parsing below.
  const std::string_view text(reinterpret_cast<const char*>(plaintext->data()),
                              plaintext->size());
  if (sha256_hex(text) != e.payload_hash) return err(refused("payload commitment mismatch"));
  // 15.
  auto payload = read_payload(text, static_cast<const T*>(nullptr));
  if (!payload) return err(refused("malformed payload"));
  // 16.
  if (!binds(*payload, e, link, me, id)) return err(refused(std::string(k.binding_message)));
  // 17.
  if (auto life = check_lifetime(payload->created_at, payload->expires_at, now,
                                 kPhoneRecordLifetimeSeconds);
      !life && k.lifetime_checked) {
    return err(life.error());
  }
  return std::move(*payload);
}

// Works in two passes, because whether a nonce is shared is known only after the last record has
// been opened. A failed listing fails the whole call, while a failed record costs only itself.
template <typename T>
ApprovalResult<std::vector<T>> open_all(const LinkStore& store, const ApprovalIdentity& identity,
                                        const InboundKind& k, uint64_t now,
                                        std::vector<std::string>* shared_nonce_ids,
                                        const SettledIntent& settled) {
  std::vector<std::pair<std::string, T>> opened;
  std::map<std::string, size_t> uses;  // nonce -> valid records carrying it
  const auto own = own_keys(identity);
  PagedRecordIds ids(store, k.record_kind);
  while (true) {
    auto id = ids.next();
    if (!id) return err(id.error());
    if (!*id) break;
    // The loop goes on instead of stopping, so a listing error is still reported. Without one the
    // result is an empty list.
    if (!own) continue;  // no record can be unsealed without this Mac's public key
    // Asked before the record is read, so a settled intent costs no decryption. Its nonce is not
    // counted either.
    if (settled && settled(**id)) continue;
    auto record = open_record<T>(store, identity, *own, k, **id, now);
    if (!record) continue;  // left out silently
    // Only records that passed every step count, so a broken record cannot push out a valid one by
    // carrying its nonce.
    ++uses[record->nonce];
    opened.emplace_back(std::move(**id), std::move(*record));
  }
  // 18. Records sharing a nonce are all left out: the files stay in the store, so failing the
  // whole read would block every other record on every pass.
  std::vector<T> out;
  for (auto& [id, record] : opened) {
    // With nonces A, A and B the counts are 2 and 1: B is returned, and both ids under A go to
    // shared_nonce_ids if the caller gave a list. An intent's id is derived from pair and nonce,
    // so two intents with different ids can share a nonce only across pairs; decisions can also do
    // so across requests.
    if (uses[record.nonce] > 1) {
      if (shared_nonce_ids != nullptr) shared_nonce_ids->push_back(std::move(id));
      continue;
    }
    out.push_back(std::move(record));
  }
  return out;
}

// Runs the same steps as the listing but returns the reason instead of dropping the record. It
// sees one record alone, so a nonce shared with another record does not show here.
template <typename T>
ApprovalResult<void> check_one(const LinkStore& store, const ApprovalIdentity& identity,
                               const InboundKind& k, std::string_view id, uint64_t now) {
  const auto own = own_keys(identity);
  if (!own) return err(refused("unseal failed"));
  auto record = open_record<T>(store, identity, *own, k, id, now);
  if (!record) return err(record.error());
  return {};
}

}  // namespace

// Decisions have no settled filter: the empty function passed on is false when tested, so every
// listed decision is opened.
ApprovalResult<std::vector<RepositoryApprovalDecision>> open_approval_decisions(
    const LinkStore& store, const ApprovalIdentity& identity, uint64_t now,
    std::vector<std::string>* shared_nonce_ids) {
  return open_all<RepositoryApprovalDecision>(store, identity, kDecisions, now, shared_nonce_ids,
                                             {});
}

// Expired intents can be among the results, since their lifetime does not stop them. The caller
// has to judge created_at and expires_at.
ApprovalResult<std::vector<RepositoryGrantIntent>> open_grant_intents(
    const LinkStore& store, const ApprovalIdentity& identity, uint64_t now,
    std::vector<std::string>* shared_nonce_ids, const SettledIntent& settled) {
  return open_all<RepositoryGrantIntent>(store, identity, kGrantIntents, now, shared_nonce_ids,
                                         settled);
}

ApprovalResult<std::vector<RepositoryCancellationIntent>> open_cancellation_intents(
    const LinkStore& store, const ApprovalIdentity& identity, uint64_t now,
    std::vector<std::string>* shared_nonce_ids, const SettledIntent& settled) {
  return open_all<RepositoryCancellationIntent>(store, identity, kCancellations, now,
                                                shared_nonce_ids, settled);
}

// Success says that this record opens and binds now. It returns no payload, and a later call may
// answer differently once the lifetime has run out.
ApprovalResult<void> check_decision_record(const LinkStore& store,
                                           const ApprovalIdentity& identity, std::string_view id,
                                           uint64_t now) {
  return check_one<RepositoryApprovalDecision>(store, identity, kDecisions, id, now);
}

ApprovalResult<void> check_grant_intent_record(const LinkStore& store,
                                               const ApprovalIdentity& identity,
                                               std::string_view id, uint64_t now) {
  return check_one<RepositoryGrantIntent>(store, identity, kGrantIntents, id, now);
}

ApprovalResult<void> check_cancellation_record(const LinkStore& store,
                                               const ApprovalIdentity& identity,
                                               std::string_view id, uint64_t now) {
  return check_one<RepositoryCancellationIntent>(store, identity, kCancellations, id, now);
}

}  // namespace kibo::link
