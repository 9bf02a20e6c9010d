// One open_approval_decisions over 256 valid decisions of one pair, held in memory so that
// the figure is the per-record work (five reads, the pair's checks, one Ed25519 verification
// of the envelope, one X25519, two AES-256-GCM openings, the payload reader and the binding).
//   bench_approval <reps>       prints the mean time of one call and per record
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "crypto/hash.h"
#include "link/repository_approval.h"

namespace {

using namespace kibo;
using namespace kibo::link;
using Clock = std::chrono::steady_clock;

// A fixed time in place of the system clock. The decisions are dated from it and it is also passed
// to each opening call, so they stay within their period on whatever day the benchmark runs.
constexpr uint64_t kNow = 1'797'000'000;

// Every record in a map; pages in ascending id order as the stores give them.
class MemoryStore final : public LinkStore {
 public:
  void put(RecordKind kind, const std::string& id, std::string bytes) {
    records_[{kind, id}] = std::move(bytes);
  }
  // Always empty: ids can be had only through list_page.
  Result<ListedIds, StoreError> list(RecordKind) const override { return ListedIds{}; }
  Result<IdPage, StoreError> list_page(RecordKind kind, const std::optional<std::string>& cursor,
                                       size_t limit) const override {
    IdPage page;
    // Keys sort by kind and then id, so the scan starts at the cursor, or at the kind's first id
    // without one, and stops at the first key of another kind.
    for (auto it = records_.lower_bound({kind, cursor.value_or("")}); it != records_.end(); ++it) {
      if (it->first.first != kind) break;
      // The cursor is the last id already handed out, so it is skipped.
      if (cursor && it->first.second <= *cursor) continue;
      // A cursor is set only once a further id is seen. With pages of 100, 256 ids come as 100,
      // 100 and 56, the last without a cursor.
      if (page.ids.size() == effective_page_limit(limit)) {
        page.next_cursor = page.ids.back();
        break;
      }
      page.ids.push_back(it->first.second);
    }
    return page;
  }
  RecordRead read(RecordKind kind, std::string_view id) const override {
    auto it = records_.find({kind, std::string(id)});
    // A missing record is a successful read with no value, not an error.
    if (it == records_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Result<void, StoreError> write(RecordKind kind, std::string_view id, uint64_t,
                                 std::string_view bytes) const override {
    records_[{kind, std::string(id)}] = std::string(bytes);
    return {};
  }
  // Reports success but leaves the record in place.
  Result<void, StoreError> remove(RecordKind, std::string_view) const override { return {}; }
  Result<bool, StoreError> repair(RecordKind, std::string_view) const override { return false; }

 private:
  // Mutable because the interface declares write as const, while this store has to change the map
  // in it.
  mutable std::map<std::pair<RecordKind, std::string>, std::string> records_;
};

// The whole seed is one repeated byte, so a given fill yields the same key in every run and
// different fills keep the devices apart.
crypto::Ed25519KeyPair signing_key(uint8_t fill) {
  std::array<uint8_t, 32> seed{};
  seed.fill(fill);
  return *crypto::Ed25519KeyPair::from_seed(crypto::Ed25519Seed(seed));
}

crypto::X25519PrivateKey agreement_key(uint8_t fill) {
  std::array<uint8_t, 32> seed{};
  seed.fill(fill);
  return crypto::X25519PrivateKey(seed);
}

// Ends the process at the first failed step, so no figure is printed for an incomplete set-up or a
// call that lost records.
void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench set-up failed: %s\n", what);
    std::exit(1);
  }
}

}  // namespace

// Plays both sides of one pair. It makes the keys, signs the two cards, the link and the
// acknowledgement, then seals and signs 256 decisions as the phone and opens them repeatedly as
// the Mac. Ids come from the public keys and signatures cover the filled-in fields, so the order
// of the set-up matters.
int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::atoi(argv[1]) : 20;
  const auto phone = signing_key(1);
  const auto mac = signing_key(2);
  const auto phone_kem = agreement_key(3);
  const ApprovalIdentity mac_identity{mac, agreement_key(5)};
  const std::string phone_id = device_id_for(phone.public_key());
  const std::string mac_id = device_id_for(mac.public_key());
  const std::string pair_id = derive_pair_id(phone_id, mac_id);

  MemoryStore store;
  DeviceCard phone_card{phone_id, DeviceKind::Phone, "iPhone", "iPhone15,2", phone.public_key(),
                        *crypto::x25519_public_key(phone_kem), "2.3.0", "", {"approve"},
                        "2026-12-01T08:00:00+00:00", "2026-12-01T08:00:00+00:00", {}};
  must(sign_device_card(phone_card, phone).ok(), "phone card");
  DeviceCard mac_card = new_mac_device_card("Mac", "Mac14,2", mac.public_key(),
                                            *crypto::x25519_public_key(mac_identity.agreement),
                                            "0.4.1", "179", {"missions"},
                                            "2026-12-01T08:00:00+00:00",
                                            "2026-12-01T08:00:00+00:00");
  must(sign_device_card(mac_card, mac).ok(), "Mac card");
  Link link;
  link.pair_id = pair_id;
  link.phone_id = phone_id;
  link.mac_id = mac_id;
  // The same generation 3 is written into the acknowledgement, each decision and each envelope
  // below; change them together.
  link.generation = 3;
  link.grant_providers = {"openai"};
  link.grant_capabilities = {"t10", "t11"};
  link.sealed_ct = Bytes(48, 1);
  link.created_at = "2026-12-01T08:01:00+00:00";
  // Signed only after the fields above are set, because the signature is made over the payload
  // derived from them.
  auto link_sig = phone.sign(crypto::as_bytes(link_signing_payload(link)));
  must(link_sig.ok(), "link");
  link.sig.assign(link_sig->begin(), link_sig->end());
  LinkAck ack{pair_id, mac_id, 3, mac_id, "2026-12-01T08:02:00+00:00", {}};
  must(sign_link_ack(ack, mac).ok(), "ack");
  store.put(RecordKind::Devices, phone_id, write_device_card(phone_card));
  store.put(RecordKind::Devices, mac_id, write_device_card(mac_card));
  store.put(RecordKind::Links, pair_id, write_link(link));
  store.put(RecordKind::Acks, pair_id, write_link_ack(ack));

  // 256 decisions as the phone writes them.
  const EnvelopeSealContext context = envelope_seal_context_of(link);
  for (int i = 0; i < 256; ++i) {
    RepositoryApprovalDecision d;
    // The request id is what sets the decisions apart: the decision id, the nonce and the
    // envelope's record id are all derived from it.
    d.request_id = "act-" + std::to_string(i);
    d.decision_id = tuple_digest(kApprovalDecisionSchema, pair_id, d.request_id);
    d.request_hash = std::string(64, 'b');
    d.action_hash = "ah";
    d.target_runner_identity = mac_id;
    d.repository_instance_id = "inst";
    d.grant_id = "grant";
    d.grant_epoch = 2;
    d.pair_id = pair_id;
    d.pair_generation = 3;
    d.device_identity = phone_id;
    d.decision = "approve";
    d.nonce = crypto::digest_hex(crypto::sha256(d.request_id));
    d.created_at = kNow - 10;
    d.expires_at = kNow + 60;
    // Has to follow the last change to the decision, since both the payload hash and the
    // ciphertext are made from this text.
    const std::string payload = core::approval_decision_json(d);
    Envelope e;
    e.schema = std::string(kEnvelopeSchema);
    e.kind = std::string(kApprovalDecisionSchema);
    // Each record id must be different, or put would replace an earlier decision and fewer than
    // 256 would remain.
    e.record_id = tuple_digest(kApprovalDecisionSchema, pair_id, d.request_id + ":" + d.nonce);
    e.generation = 1;
    e.pair_id = pair_id;
    e.pair_generation = 3;
    e.sender = phone_id;
    e.recipient = mac_id;
    e.created_at = d.created_at;
    e.expires_at = d.expires_at;
    e.payload_hash = sha256_hex(payload);
    e.bound_request_hash = d.request_hash;
    // Every envelope gets its own random root key. It is sealed to the agreement key on the Mac's
    // card, and the payload is encrypted under it, which makes two openings for each record.
    auto root = random_bytes32();
    must(root.ok(), "root");
    auto sealed = seal_envelope_root(*root, mac_card.kem_pub, context);
    must(sealed.ok(), "seal");
    e.sealed_epk = sealed->ephemeral_public;
    e.sealed_nonce = sealed->nonce;
    e.sealed_ct = sealed->ciphertext;
    e.payload_nonce = *random_nonce12();
    // The envelope's fields go in as associated data, so those envelope_aad reads must be final
    // here: a later change would make the payload fail to open.
    auto ct = crypto::aes_256_gcm_seal(*root, e.payload_nonce, crypto::as_bytes(envelope_aad(e)),
                                       crypto::as_bytes(payload));
    must(ct.ok(), "payload");
    e.ciphertext = *ct;
    // Signing comes last, after the ciphertext is in the envelope; only the signature itself is
    // added afterwards.
    auto sig = phone.sign(crypto::as_bytes(envelope_signing_bytes(e)));
    e.signature.assign(sig->begin(), sig->end());
    store.put(RecordKind::RepositoryApprovalDecisions, e.record_id, serialize_envelope(e));
  }

  // An untimed call first, to prove that all 256 decisions open before anything is measured.
  auto first = open_approval_decisions(store, mac_identity, kNow);
  must(first.ok() && first->size() == 256, "not all 256 decisions open");
  const auto start = Clock::now();
  for (int r = 0; r < reps; ++r) {
    auto opened = open_approval_decisions(store, mac_identity, kNow);
    // Checked in every round, so a call that returned early with fewer records cannot pass as a
    // fast one.
    must(opened.ok() && opened->size() == 256, "a call lost decisions");
  }
  const double ms =
      std::chrono::duration<double, std::milli>(Clock::now() - start).count() / reps;
  // Milliseconds become microseconds before the division by 256: 51.2 ms a call is 200 us a
  // record.
  std::printf("open_approval_decisions over 256: %.2f ms per call, %.1f us per record\n", ms,
              ms * 1000.0 / 256);
  return 0;
}
