// The phone's decisions, grant intents and cancellation intents opened here: envelopes written
// by the phone simulator (well-formed or broken one way each) in an iCloud record store over a
// temporary folder; one row per refusal text, the listing rules over a store that misbehaves,
// and the nonce rule across records.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "core/repository_authority/approval.h"
#include "link/repository_approval.h"
#include "tests/support/approval_support.h"

namespace kibo::link {
namespace {

using testing::approval_pair;
using testing::PairStore;
using testing::run_phone;
using testing::text_of;

// Gives a nonce of the length the binding rules ask for, 64 characters. Each test picks its own
// fill character, so two records share a nonce only where the test passes the same fill twice.
std::string nonce_hex(char fill) { return std::string(64, fill); }

// ---------------------------------------------------------------- the phone's payloads

RepositoryApprovalDecision decision(const std::string& request_id, const std::string& nonce) {
  // Builds a decision that passes the checks at testing::kNow, so a test can change one field and
  // know that field causes the refusal.
  const auto& p = approval_pair();
  RepositoryApprovalDecision d;
  // This digest covers the pair and the request but not the nonce. Two decisions on one request
  // therefore share a decision_id, while their record ids from decision_id_of differ.
  d.decision_id = tuple_digest(kApprovalDecisionSchema, p.pair_id, request_id);
  d.request_id = request_id;
  d.request_hash = std::string(64, 'b');
  d.action_hash = "ah-7";
  d.target_runner_identity = p.mac_id;
  d.repository_instance_id = "inst-1";
  d.grant_id = "grant-1";
  d.grant_epoch = 2;
  d.pair_id = p.pair_id;
  d.pair_generation = 3;
  d.device_identity = p.phone_id;
  d.decision = "approve";
  d.nonce = nonce;
  // Created 10 s before the test's now and expiring 60 s after it: a life of 70 s, clear of both
  // the 91 s life that is refused and the expiry itself.
  d.created_at = testing::kNow - 10;
  d.expires_at = testing::kNow + 60;
  return d;
}

// The record id of a decision is a digest over the request id, a colon and the nonce. It is worked
// out again from the struct, so a test that changes the nonce gets a matching record id without
// further work.
std::string decision_id_of(const RepositoryApprovalDecision& d) {
  return tuple_digest(kApprovalDecisionSchema, approval_pair().pair_id, d.request_id + ":" + d.nonce);
}

// Builds a valid grant intent. The nonce alone decides intent_id within a pair, and intent_id is
// also the record id, so two intents with one nonce land on the same id whatever their other
// fields say.
RepositoryGrantIntent grant_intent(const std::string& nonce) {
  const auto& p = approval_pair();
  RepositoryGrantIntent g;
  g.intent_id = tuple_digest(kGrantIntentSchema, p.pair_id, nonce);
  g.snapshot_id = "snap-1";
  g.snapshot_revision = 4;
  g.target_runner_identity = p.mac_id;
  g.repository_instance_id = "inst-1";
  g.grant_id = "grant-1";
  g.expected_grant_epoch = 2;
  g.pair_id = p.pair_id;
  g.pair_generation = 3;
  g.device_identity = p.phone_id;
  g.operation = "set_modes";
  // One mode for each of four tools. Rows that drop, add or misspell one are still expected to
  // open, since the modes are not judged at this stage.
  g.tool_modes = {{"t8", "allow_in_repository"},
                  {"t9", "ask_each_time"},
                  {"t10", "ask_each_time"},
                  {"t11", "disabled"}};
  g.nonce = nonce;
  g.created_at = testing::kNow - 10;
  g.expires_at = testing::kNow + 60;
  return g;
}

// Builds a valid cancellation. As with grant intents, the id comes from the pair and the nonce;
// the schema constant in the digest keeps the ids of the two kinds apart even when their nonces
// are equal.
RepositoryCancellationIntent cancellation(const std::string& nonce) {
  const auto& p = approval_pair();
  RepositoryCancellationIntent x;
  x.intent_id = tuple_digest(kCancellationIntentSchema, p.pair_id, nonce);
  x.snapshot_id = "snap-1";
  x.snapshot_revision = 4;
  x.request_id = "act-7";
  x.action_hash = "ah-7";
  x.target_runner_identity = p.mac_id;
  x.repository_instance_id = "inst-1";
  x.grant_id = "grant-1";
  x.expected_grant_epoch = 2;
  x.pair_id = p.pair_id;
  x.pair_generation = 3;
  x.device_identity = p.phone_id;
  x.nonce = nonce;
  x.created_at = testing::kNow - 10;
  x.expires_at = testing::kNow + 60;
  return x;
}

// Picks the record kind, the schema and the entry points for a row. The switches below let Cancel
// fall to their default, so a new enumerator would be treated as a cancellation until each switch
// gets its own case.
enum class Kind { Decision, Grant, Cancel };

RecordKind record_kind(Kind k) {
  switch (k) {
    case Kind::Decision: return RecordKind::RepositoryApprovalDecisions;
    case Kind::Grant: return RecordKind::RepositoryGrantIntents;
    default: return RecordKind::RepositoryCancellationIntents;
  }
}

// The value goes into the envelope header as "kind", where it must agree with the record kind the
// envelope is stored under. The row named "kind" puts the grant schema on a decision and is
// refused.
std::string_view schema_of(Kind k) {
  switch (k) {
    case Kind::Decision: return kApprovalDecisionSchema;
    case Kind::Grant: return kGrantIntentSchema;
    default: return kCancellationIntentSchema;
  }
}

// One envelope for the simulator to write: the header follows the payload unless changed.
struct Seal {
  // The kind sets both the header's "kind" and the place in the store where the test puts the
  // record.
  Kind kind = Kind::Decision;
  std::string payload;
  // Used twice: written into the header, and used by the tests as the id the envelope is stored
  // under.
  std::string record_id;
  // The header's own copy of the times. The payload carries another, so changing one side alone
  // makes the two disagree.
  uint64_t created_at = 0, expires_at = 0;
  // Unset means the header holds the key with a null value. Leaving the key out altogether takes
  // the "bound_absent" break.
  std::optional<std::string> bound_request_hash;
  // Applied after the default header is built, so an entry here replaces a default of the same
  // name or adds a key the defaults lack, such as "schema" or "payload_hash".
  json::Object header_changes;
  // Name of a fault or variant form the simulator is to produce, such as "signature" or
  // "as_array". Empty means the request carries no "break" member.
  std::string brk;
  std::string sign_seed;  // the phone's unless set
};

Seal make_seal(Kind kind, std::string payload, std::string record_id, uint64_t created_at,
               uint64_t expires_at, std::optional<std::string> bound) {
  Seal s;
  s.kind = kind;
  s.payload = std::move(payload);
  s.record_id = std::move(record_id);
  s.created_at = created_at;
  s.expires_at = expires_at;
  s.bound_request_hash = std::move(bound);
  return s;
}
// Derives payload, record id, times and bound hash from one struct, so they agree by construction.
// A field changed before this call reaches all of them; a header changed after it leaves the
// payload as it was.
Seal seal_of(const RepositoryApprovalDecision& d) {
  return make_seal(Kind::Decision, core::approval_decision_json(d), decision_id_of(d),
                   d.created_at, d.expires_at, d.request_hash);
}
// Intents are not answers to a hashed request, so nothing is bound and the header carries null.
// The record id is the struct's intent_id as it stands: changing the nonce afterwards does not
// update it.
Seal seal_of(const RepositoryGrantIntent& g) {
  return make_seal(Kind::Grant, core::grant_intent_json(g), g.intent_id, g.created_at,
                   g.expires_at, std::nullopt);
}
// Same rule as for grant intents: null bound hash, and the record id taken from intent_id without
// working it out again.
Seal seal_of(const RepositoryCancellationIntent& x) {
  return make_seal(Kind::Cancel, core::cancellation_intent_json(x), x.intent_id, x.created_at,
                   x.expires_at, std::nullopt);
}

// Takes the seal by value and returns the altered copy, so calls can be nested and the caller's
// seal stays usable for other rows. Only the header is touched, and it is changed before the
// simulator signs.
template <typename T>
Seal changed(Seal s, std::string key, T value) {
  s.header_changes.set(std::move(key), json::Value(std::move(value)));
  return s;
}
// A seal holds one break at a time; a second call replaces the first.
Seal broken(Seal s, std::string brk) {
  s.brk = std::move(brk);
  return s;
}

// Turns a seal into one request for the simulator. The header defaults describe a phone-to-Mac
// envelope of generation 1 in pair generation 3, the same pair generation the payload builders
// use.
json::Value seal_op(const Seal& s) {
  const auto& p = approval_pair();
  json::Object header{{"kind", std::string(schema_of(s.kind))},
                      {"record_id", s.record_id},
                      {"generation", 1},
                      {"pair_id", p.pair_id},
                      {"pair_generation", 3},
                      {"sender", p.phone_id},
                      {"recipient", p.mac_id},
                      {"created_at", s.created_at},
                      {"expires_at", s.expires_at}};
  // Written as an explicit null when nothing is bound, so the key is present unless a break
  // removes it.
  header.push_back("bound_request_hash",
                   s.bound_request_hash ? json::Value(*s.bound_request_hash) : json::Value());
  // Must come after all defaults are in place, since a row such as "another Mac" relies on its
  // recipient overriding the one set above.
  for (const auto& [key, value] : s.header_changes) header.set(key, value);
  json::Object op{{"op", "seal_envelope"},
                  {"sign_seed_hex", s.sign_seed.empty() ? p.phone_seed : s.sign_seed},
                  {"recipient_kem_pub", b64url_encode(p.records.mac_card.kem_pub)},
                  {"context", p.context()},
                  {"header", json::Value(std::move(header))},
                  {"payload", s.payload}};
  // Added only when a fault is wanted, so ordinary envelopes go through the simulator's plain
  // path.
  if (!s.brk.empty()) op.push_back("break", s.brk);
  return json::Value(std::move(op));
}

// The simulator's envelopes, in order.
std::vector<std::string> phone_writes(const std::vector<Seal>& seals) {
  // Gathers all seals into a single simulator run. The result at index i belongs to the seal at
  // index i, which is why callers assert that the sizes match before they index.
  std::vector<json::Value> ops;
  for (const Seal& s : seals) ops.push_back(seal_op(s));
  const auto out = run_phone(ops);
  std::vector<std::string> envelopes;
  for (const auto& v : out) envelopes.push_back(text_of(v, "json"));
  return envelopes;
}

// Checks one record by its id and returns the reason for a refusal. The nonce rule across records
// and the listing play no part here; opened_count covers those.
ApprovalResult<void> check_record(Kind k, const LinkStore& store, const std::string& id,
                                  uint64_t now = testing::kNow) {
  const ApprovalIdentity mac = approval_pair().mac_identity();
  switch (k) {
    case Kind::Decision: return check_decision_record(store, mac, id, now);
    case Kind::Grant: return check_grant_intent_record(store, mac, id, now);
    default: return check_cancellation_record(store, mac, id, now);
  }
}

// How many records the entry point of the kind hands out; -1 when the call fails.
int opened_count(Kind k, const LinkStore& store, uint64_t now = testing::kNow) {
  // Goes through the full entry point: listing, checking each record, then the nonce rule.
  // Returning -1 keeps a failed call distinct from a call that succeeds with every record left
  // out, which gives 0.
  const ApprovalIdentity mac = approval_pair().mac_identity();
  switch (k) {
    case Kind::Decision: {
      auto r = open_approval_decisions(store, mac, now);
      return r ? static_cast<int>(r->size()) : -1;
    }
    case Kind::Grant: {
      auto r = open_grant_intents(store, mac, now);
      return r ? static_cast<int>(r->size()) : -1;
    }
    default: {
      auto r = open_cancellation_intents(store, mac, now);
      return r ? static_cast<int>(r->size()) : -1;
    }
  }
}

// ---------------------------------------------------------------- a store that misbehaves

// The real store underneath, with listing pages, reads and errors chosen by the test.
class ScriptedStore final : public LinkStore {
 public:
  // Keeps a reference, so the inner store must outlive this one. The tests declare the PairStore
  // first for that reason.
  explicit ScriptedStore(const LinkStore& inner) : inner_(inner) {}
  std::vector<Result<IdPage, StoreError>> pages;  // answered in order when set
  std::map<std::string, RecordRead> reads;        // by id, in place of the store's answer
  // Mutable because list_page is const in the interface, yet must note what it was asked. Element
  // 0 is the cursor of the first call.
  mutable std::vector<std::optional<std::string>> cursors_seen;

  Result<ListedIds, StoreError> list(RecordKind kind) const override { return inner_.list(kind); }
  Result<IdPage, StoreError> list_page(RecordKind kind, const std::optional<std::string>& cursor,
                                       size_t limit) const override {
    cursors_seen.push_back(cursor);
    // With no script the real store answers, but the cursor has already been noted. That lets a
    // test watch the paging of real data.
    if (pages.empty()) return inner_.list_page(kind, cursor, limit);
    // Past the end of the script the answer is an empty page, so a listing that asks once too
    // often ends instead of reading out of range.
    if (next_page_ >= pages.size()) return IdPage{};
    return pages[next_page_++];
  }
  RecordRead read(RecordKind kind, std::string_view id) const override {
    // Looked up by id alone: a scripted read answers for that id under whichever kind is asked.
    auto it = reads.find(std::string(id));
    if (it != reads.end()) return it->second;
    return inner_.read(kind, id);
  }
  Result<void, StoreError> write(RecordKind kind, std::string_view id, uint64_t generation,
                                 std::string_view bytes) const override {
    return inner_.write(kind, id, generation, bytes);
  }
  Result<void, StoreError> remove(RecordKind kind, std::string_view id) const override {
    return inner_.remove(kind, id);
  }
  Result<bool, StoreError> repair(RecordKind kind, std::string_view id) const override {
    return inner_.repair(kind, id);
  }

 private:
  const LinkStore& inner_;
  // Moves forward and is not rewound, so one scripted store serves one listing. A test that wants
  // the same pages twice builds a second store.
  mutable size_t next_page_ = 0;
};

// ---------------------------------------------------------------- both directions

TEST(ApprovalInbound, EachKindOpensIntoTheRecordThePhoneWrote) {
  const auto& p = approval_pair();
  // Ids, header fields and keys below all come from the pair, so the test stops here when there is
  // none.
  ASSERT_FALSE(p.pair_id.empty());
  const auto d = decision("act-7", nonce_hex('1'));
  auto declined = decision("act-8", nonce_hex('2'));
  declined.decision = "decline";
  auto revoke = grant_intent(nonce_hex('3'));
  revoke.operation = "revoke";
  // A revoke carries no modes, which also shows that an empty tool_modes survives the trip from
  // payload to struct.
  revoke.tool_modes.clear();
  const auto g = grant_intent(nonce_hex('4'));
  const auto x = cancellation(nonce_hex('5'));
  // The decision also as the 18 values in an array and re-spaced with its keys reversed; the
  // payload of the second decision as its 15 values in field order.
  Seal declined_seal = broken(seal_of(declined), "respaced");
  // The array form has no names, so its values must come in field order. Taking them from the
  // parsed object works because the walk over its members keeps the order they were written in.
  auto value = json::parse(core::approval_decision_json(declined));
  json::Array values;
  for (const auto& [key, v] : value->as_object()) values.push_back(v);
  declined_seal.payload = json::write(json::Value(values));
  const std::vector<Seal> seals = {broken(seal_of(d), "as_array"), declined_seal,
                                   seal_of(g), seal_of(revoke), seal_of(x)};
  const auto envelopes = phone_writes(seals);
  ASSERT_EQ(envelopes.size(), seals.size());
  PairStore stored;
  for (size_t i = 0; i < seals.size(); ++i) {
    stored.put(record_kind(seals[i].kind), seals[i].record_id, envelopes[i]);
  }
  const ApprovalIdentity mac = p.mac_identity();
  // Both decisions have different nonces, so the nonce rule leaves them alone and two come back.
  auto decisions = open_approval_decisions(stored.store(), mac, testing::kNow);
  ASSERT_TRUE(decisions.ok()) << decisions.error().message;
  ASSERT_EQ(decisions->size(), 2u);
  // Listing order is the store's: ascending record ids.
  const bool d_first = decision_id_of(d) < decision_id_of(declined);
  // Compares whole structs, so a value read into the wrong field from the array or re-spaced form
  // would show.
  EXPECT_EQ((*decisions)[d_first ? 0 : 1], d);
  EXPECT_EQ((*decisions)[d_first ? 1 : 0], declined);
  auto grants = open_grant_intents(stored.store(), mac, testing::kNow);
  ASSERT_TRUE(grants.ok());
  ASSERT_EQ(grants->size(), 2u);
  // The same index choice as for the decisions, made on the intent ids.
  const bool g_first = g.intent_id < revoke.intent_id;
  EXPECT_EQ((*grants)[g_first ? 0 : 1], g);
  EXPECT_EQ((*grants)[g_first ? 1 : 0], revoke);
  auto cancels = open_cancellation_intents(stored.store(), mac, testing::kNow);
  ASSERT_TRUE(cancels.ok());
  ASSERT_EQ(cancels->size(), 1u);
  EXPECT_EQ(cancels->front(), x);
  // Nothing is removed: a second call opens the same records.
  EXPECT_EQ(opened_count(Kind::Decision, stored.store()), 2);
}

// ---------------------------------------------------------------- one row per refusal

struct ApprovalRow {
  std::string name;
  // Besides the envelope to write, it gives the kind and id the record is stored and looked up
  // under.
  Seal seal;
  std::string error;  // empty: valid
  // The clock given to the check. Rows move it to reach an edge of the lifetime without sealing
  // another envelope.
  uint64_t now = testing::kNow;
};

TEST(ApprovalInbound, EveryRefusalLeavesOnlyThatRecordOut) {
  const auto& p = approval_pair();
  ASSERT_FALSE(p.pair_id.empty());
  const auto d = decision("act-7", nonce_hex('a'));
  const auto g = grant_intent(nonce_hex('c'));
  const auto x = cancellation(nonce_hex('d'));
  const std::string envelope_mismatch = "envelope recipient/generation/schema mismatch";
  const std::string lifetime = "expired or invalid lifetime";
  const std::string decision_binding = "decision binding mismatch";
  const std::string grant_binding = "grant intent binding mismatch";
  const std::string cancel_binding = "cancellation intent binding mismatch";
  const std::string stranger_seed = testing::seed_hex(9);
  // Applies a change to a copy of the struct before sealing, so payload and header agree with each
  // other and the envelope itself stays valid. The refusal then has to come from the binding rules
  // on the payload.
  auto with_d = [&](auto f) {
    auto v = d;
    f(v);
    return seal_of(v);
  };
  // For intents the record id follows intent_id, not the nonce, so a change to intent_id moves the
  // record with it and only the digest comparison can object.
  auto with_g = [&](auto f) {
    auto v = g;
    f(v);
    return seal_of(v);
  };
  auto with_x = [&](auto f) {
    auto v = x;
    f(v);
    return seal_of(v);
  };
  // A payload with a member too many.
  Seal extra_key = seal_of(d);
  // Opens the object again by turning its closing brace into a comma, then adds one more member
  // and a new brace. The text is still valid JSON, so the refusal is about the member and not the
  // syntax.
  extra_key.payload.back() = ',';
  extra_key.payload += "\"schema\":\"vorn.repository_approval_decision/1\"}";
  Seal not_json = seal_of(d);
  not_json.payload = "{\"decision_id\":";
  Seal too_large = seal_of(d);
  // One byte over the bound of 262,144.
  too_large.payload = std::string(262'145, ' ');
  Seal exactly_large = seal_of(d);  // passes the size bound, fails as a payload
  // 262,142 spaces and the two braces make exactly 262,144 bytes. An empty object lacks every
  // field, so the payload reader is the one that refuses it.
  exactly_large.payload = std::string(262'144 - 2, ' ') + "{}";
  Seal uppercase_hash = seal_of(d);
  uppercase_hash.header_changes.set("payload_hash", json::Value(std::string(64, 'A')));
  Seal signed_by_stranger = seal_of(d);
  // The header still names the phone as sender, so the direction check passes and the signature
  // check is the one that fails.
  signed_by_stranger.sign_seed = stranger_seed;
  // Sender and signing key agree here. The refusal comes from the direction: the Mac does not
  // accept an envelope sent by itself.
  Seal signed_by_mac = changed(seal_of(d), "sender", p.mac_id);
  signed_by_mac.sign_seed = p.mac_seed;
  // The key missing and the key null are two cases, and a decision accepts neither, since it must
  // name the hash of the request it answers.
  Seal bound_absent = broken(seal_of(d), "bound_absent");
  bound_absent.bound_request_hash.reset();
  Seal bound_null = seal_of(d);
  bound_null.bound_request_hash.reset();
  Seal without_colon = seal_of(d);
  // Digest over the same two strings joined without the colon. Payload and header are otherwise
  // valid, so this pins the separator as part of the id.
  without_colon.record_id = tuple_digest(kApprovalDecisionSchema, p.pair_id, d.request_id + d.nonce);
  // An envelope dated 30 s ahead (its payload too), and one living 91 s.
  auto ahead = d;
  // Created at now + 30 and expiring at now + 90, a life of 60 s. At testing::kNow it is 30 s
  // ahead and opens; the row that sets the clock one second back sees 31 s and refuses.
  ahead.created_at = testing::kNow + 30;
  ahead.expires_at = testing::kNow + 90;
  auto long_lived = d;
  // From now - 1 to now + 90 is 91 s. It has begun and has not expired, so only its length can be
  // at fault.
  long_lived.created_at = testing::kNow - 1;
  long_lived.expires_at = testing::kNow + 90;

  // Checks run in a fixed order and the first failure gives the text, so each row must pass the
  // steps before the one it names. "expiring now" sets the clock to expires_at itself: a decision
  // is already refused at that second, not one later.
  const std::vector<ApprovalRow> rows = {
      {"valid decision", seal_of(d), ""},
      {"valid grant intent", seal_of(g), ""},
      {"valid cancellation", seal_of(x), ""},
      {"decision 30 s ahead", seal_of(ahead), ""},
      {"uppercase nonce", with_d([](auto& v) { v.nonce = std::string(64, 'A'); }), ""},
      {"payload of exactly the bound", exactly_large, "malformed payload"},
      // Step 2.
      {"expiring now", seal_of(d), lifetime, d.expires_at},
      {"living 91 s", seal_of(long_lived), lifetime},
      {"31 s ahead", seal_of(ahead), lifetime, testing::kNow - 1},
      // Step 3.
      {"unknown pair", changed(seal_of(d), "pair_id", std::string(32, 'e')), "missing record"},
      // Step 4.
      {"generation 0", changed(seal_of(d), "generation", 0), envelope_mismatch},
      {"another Mac", changed(seal_of(d), "recipient", std::string(64, 'f')), envelope_mismatch},
      {"to the phone", changed(seal_of(d), "recipient", p.phone_id), envelope_mismatch},
      {"schema", changed(seal_of(d), "schema", "vorn.repository_approval_envelope/1"),
       envelope_mismatch},
      {"kind", changed(seal_of(d), "kind", std::string(kGrantIntentSchema)), envelope_mismatch},
      {"pair generation", changed(seal_of(d), "pair_generation", 2), envelope_mismatch},
      // Step 7.
      {"signed by the Mac itself", signed_by_mac, "wrong envelope direction"},
      {"from a stranger", changed(seal_of(d), "sender", std::string(64, '9')),
       "wrong envelope direction"},
      // Step 8.
      {"signature flipped", broken(seal_of(d), "signature"), "signature mismatch"},
      {"signed by a stranger", signed_by_stranger, "signature mismatch"},
      // Step 9.
      {"sealed for another generation", broken(seal_of(d), "seal_context"), "unseal failed"},
      // Step 12.
      {"other associated data", broken(seal_of(d), "aad"), "payload authentication failed"},
      {"ciphertext flipped before signing", broken(seal_of(d), "ciphertext"),
       "payload authentication failed"},
      {"8-byte ciphertext", broken(seal_of(d), "short_ciphertext"),
       "payload authentication failed"},
      // Steps 13 to 15.
      {"payload over the bound", too_large, "payload too large"},
      {"uppercase payload hash", uppercase_hash, "payload commitment mismatch"},
      {"payload with an extra key", extra_key, "malformed payload"},
      {"payload not JSON", not_json, "malformed payload"},
      // Decision binding.
      {"bound_request_hash absent", bound_absent, decision_binding},
      {"bound_request_hash null", bound_null, decision_binding},
      {"bound_request_hash differs", changed(seal_of(d), "bound_request_hash", std::string(64, 'c')),
       decision_binding},
      {"record id without colon", without_colon, decision_binding},
      {"decision word", with_d([](auto& v) { v.decision = "approved"; }), decision_binding},
      {"decision id", with_d([](auto& v) { v.decision_id += "0"; }), decision_binding},
      {"device identity", with_d([&](auto& v) { v.device_identity = p.mac_id; }),
       decision_binding},
      {"payload pair", with_d([](auto& v) { v.pair_id += "0"; }), decision_binding},
      {"payload pair generation", with_d([](auto& v) { v.pair_generation = 4; }),
       decision_binding},
      {"target runner", with_d([&](auto& v) { v.target_runner_identity = p.phone_id; }),
       decision_binding},
      {"nonce of 63", with_d([](auto& v) { v.nonce.pop_back(); }), decision_binding},
      {"nonce not hex", with_d([](auto& v) { v.nonce[0] = 'z'; }), decision_binding},
      {"times differ", changed(seal_of(d), "created_at", d.created_at + 1), decision_binding},
      // Grant intents. Their operation, modes and lifetime are the authority's to judge: it
      // stores the rejection with its reason for the phone, so they are handed on.
      {"set_modes with three tools", with_g([](auto& v) { v.tool_modes.erase("t9"); }), ""},
      {"revoke with one tool", with_g([](auto& v) { v.operation = "revoke"; v.tool_modes = {{"t8", "disabled"}}; }),
       ""},
      {"t12", with_g([](auto& v) { v.tool_modes.erase("t9"); v.tool_modes["t12"] = "disabled"; }),
       ""},
      {"mode word", with_g([](auto& v) { v.tool_modes["t9"] = "always"; }), ""},
      {"operation", with_g([](auto& v) { v.operation = "pause"; }), ""},
      {"grant intent living 91 s", with_g([](auto& v) { v.expires_at = v.created_at + 91; }), ""},
      {"grant intent expired", seal_of(g), "", g.expires_at + 700},
      {"cancellation living 91 s", with_x([](auto& v) { v.expires_at = v.created_at + 91; }), ""},
      {"grant epoch 0", with_g([](auto& v) { v.expected_grant_epoch = 0; }), grant_binding},
      {"snapshot revision 0", with_g([](auto& v) { v.snapshot_revision = 0; }), grant_binding},
      {"snapshot id with a tab", with_g([](auto& v) { v.snapshot_id = "s\t1"; }), grant_binding},
      {"intent id", with_g([](auto& v) { v.intent_id += "0"; }), grant_binding},
      {"grant bound hash not examined", changed(seal_of(g), "bound_request_hash", "x"), ""},
      // Cancellation intents.
      {"513-byte action hash", with_x([](auto& v) { v.action_hash = std::string(513, 'h'); }),
       cancel_binding},
      {"512-byte action hash", with_x([](auto& v) { v.action_hash = std::string(512, 'h'); }), ""},
      {"empty request id", with_x([](auto& v) { v.request_id = ""; }), cancel_binding},
      {"cancel epoch 0", with_x([](auto& v) { v.expected_grant_epoch = 0; }), cancel_binding},
      {"cancel nonce mismatch", [&] {
         // Header record id, storage id and intent_id all use the digest of the 'e' nonce, while
         // the payload still holds the 'd' nonce. Comparing the ids with each other finds nothing;
         // working the digest out from the payload's nonce does.
         Seal s = seal_of(x);
         s.record_id = tuple_digest(kCancellationIntentSchema, p.pair_id, nonce_hex('e'));
         auto v = x;
         v.intent_id = s.record_id;
         s.payload = core::cancellation_intent_json(v);
         return s;
       }(),
       cancel_binding},
  };
  std::vector<Seal> seals;
  for (const ApprovalRow& r : rows) seals.push_back(r.seal);
  // All rows are sealed in one run, before any is checked.
  const auto envelopes = phone_writes(seals);
  ASSERT_EQ(envelopes.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const ApprovalRow& r = rows[i];
    // A fresh store for each row. Most decision rows carry the same nonce, and in a shared store
    // the valid ones would be left out as repeats.
    PairStore stored;
    stored.put(record_kind(r.seal.kind), r.seal.record_id, envelopes[i]);
    auto checked = check_record(r.seal.kind, stored.store(), r.seal.record_id, r.now);
    // The texts are compared exactly, so rewording a refusal means changing its row here as well.
    EXPECT_EQ(checked.ok() ? "" : checked.error().message, r.error) << r.name;
    // The entry point never fails for one bad record; it only leaves it out.
    EXPECT_EQ(opened_count(r.seal.kind, stored.store(), r.now), r.error.empty() ? 1 : 0) << r.name;
  }
}

// Records whose faults the simulator cannot write: bytes of the store and of the reader.
TEST(ApprovalInbound, StoreAndReaderRefusals) {
  const auto& p = approval_pair();
  ASSERT_FALSE(p.pair_id.empty());
  const auto d = decision("act-7", nonce_hex('a'));
  const auto envelopes = phone_writes({seal_of(d)});
  ASSERT_EQ(envelopes.size(), 1u);
  // Read into a struct so the test can alter fields that a seal has no way to reach. The signature
  // no longer fits afterwards, so the altered forms must be refused before it is verified.
  auto good = read_envelope(envelopes[0]);
  ASSERT_TRUE(good.ok());
  // The object form of this envelope is over the bound while its array form is under it.
  auto array_form = [](const Envelope& e) {
    // Drops the member names and keeps the values in written order, which makes the text shorter
    // than the object form by the size of those names.
    auto as_value = json::parse(serialize_envelope(e));
    json::Array values;
    for (const auto& [key, v] : as_value->as_object()) values.push_back(v);
    return json::write(json::Value(values));
  };
  Envelope big = *good;
  // Emptied first so that the measured size is everything except the ciphertext, and room is what
  // remains for it.
  big.ciphertext.clear();
  const size_t room = kMaxEnvelopeBytes - array_form(big).size();
  // Base64 turns 3 bytes into 4 characters, so room / 4 * 3 bytes fill at most room characters.
  // With room 1,000 that is 750 bytes and 1,000 characters. The array form then ends just under
  // the bound and the names of the object form push it over.
  big.ciphertext.assign(room / 4 * 3, 0x11);
  const std::string big_array = array_form(big);
  // These two assertions guard the setup: were both forms on the same side of the bound, the case
  // would test nothing.
  ASSERT_LE(big_array.size(), kMaxEnvelopeBytes);
  ASSERT_GT(serialize_envelope(big).size(), kMaxEnvelopeBytes);
  Envelope short_sig = *good;
  short_sig.signature.pop_back();

  // Stays empty; the records in this test come from the scripted reads.
  PairStore stored;
  ScriptedStore store(stored.store());
  const std::string id = decision_id_of(d);
  struct Case {
    const char* name;
    RecordRead read;
    std::string error;
  };
  // The bound on a stored record is 524,288 bytes. A good envelope padded with spaces to exactly
  // that size opens, and one byte more is refused before its content matters.
  const std::vector<Case> cases = {
      {"store error", err(StoreError::transient(std::nullopt, "busy")), "store transient error: busy"},
      {"missing", std::optional<std::string>(), "missing record"},
      {"524,289 bytes", std::optional<std::string>(std::string(524'289, ' ')), "record too large"},
      {"padded to the bound",
       std::optional<std::string>(envelopes[0] + std::string(524'288 - envelopes[0].size(), ' ')),
       ""},
      {"not an envelope", std::optional<std::string>("{\"schema\":1}"), "malformed record"},
      {"written again over the bound", std::optional<std::string>(big_array),
       "envelope recipient/generation/schema mismatch"},
      {"63-byte signature", std::optional<std::string>(serialize_envelope(short_sig)),
       "invalid signature length"},
  };
  for (const Case& c : cases) {
    // The id is the same in each case, so the entry must be replaced; a plain insert would keep
    // the answer of the first case.
    store.reads.insert_or_assign(id, c.read);
    store.pages = {IdPage{{id}, std::nullopt}};
    auto checked = check_decision_record(store, p.mac_identity(), id, testing::kNow);
    // For a failed read the expected text is taken from the store error itself, so the check shows
    // the message is passed on unchanged.
    const std::string expected =
        c.read.ok() ? c.error : c.read.error().message();  // the store's own text
    EXPECT_EQ(checked.ok() ? "" : checked.error().message, expected) << c.name;
  }
}

// ---------------------------------------------------------------- listing and nonces

TEST(ApprovalListing, CursorsMustMoveForwardAndComeWithIds) {
  const auto& p = approval_pair();
  ASSERT_FALSE(p.pair_id.empty());
  PairStore stored;
  const ApprovalIdentity mac = p.mac_identity();
  // An empty store: an empty list.
  auto empty = open_approval_decisions(stored.store(), mac, testing::kNow);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  // Wraps ids and the following cursor as a successful page. No cursor means this is the last
  // page.
  auto page = [](std::vector<std::string> ids, std::optional<std::string> next) {
    return Result<IdPage, StoreError>(IdPage{std::move(ids), std::move(next)});
  };
  struct Case {
    const char* name;
    std::vector<Result<IdPage, StoreError>> pages;
    std::string error;  // empty: the listing ends well
    // Ids handed out before the end or the error. In "equal cursor" the first page gives "a" and
    // cursor "m"; the second page repeats "m" and is refused as a whole, so "b" is not handed out
    // and the count is 1.
    size_t ids = 0;
  };
  // A cursor must be greater than the one before, compared as unsigned bytes. So "m" after "mm"
  // goes back, "m\x01" after "m" goes on, and byte 0xc3 comes after 'z' (0x7a), which a signed
  // comparison would turn round. The first cursor has nothing to be compared with.
  const std::vector<Case> cases = {
      {"one page", {page({"a", "b"}, std::nullopt)}, "", 2},
      {"first page with any cursor", {page({"z"}, "zz"), page({"y"}, std::nullopt)}, "", 2},
      {"cursor without ids", {page({}, "a")}, "invalid pagination cursor"},
      {"equal cursor", {page({"a"}, "m"), page({"b"}, "m")}, "invalid pagination cursor", 1},
      {"rewinding cursor", {page({"a"}, "m"), page({"b"}, "l")}, "invalid pagination cursor", 1},
      {"proper prefix sorts first", {page({"a"}, "mm"), page({"b"}, "m")},
       "invalid pagination cursor", 1},
      {"longer cursor moves on", {page({"a"}, "m"), page({"b"}, "m\x01"), page({}, std::nullopt)},
       "", 2},
      {"byte order", {page({"a"}, "z"), page({"b"}, "\xc3\xa9"), page({"c"}, std::nullopt)}, "", 3},
      {"store error", {page({"a"}, "m"), err(StoreError::unauthorized("token expired"))},
       "store unauthorized: token expired", 1},
  };
  for (const Case& c : cases) {
    ScriptedStore store(stored.store());
    store.pages = c.pages;
    auto ids = paged_record_ids(store, RecordKind::RepositoryApprovalDecisions);
    size_t handed = 0;
    std::string error;
    // The cases end within a few steps; the limit of 20 keeps a listing that does not stop from
    // hanging the test.
    for (int guard = 0; guard < 20; ++guard) {
      auto next = ids.next();
      // Three outcomes of next(): an error, an empty optional at the end, or an id.
      if (!next) {
        error = next.error().message;
        // After an error the listing is over.
        auto after = ids.next();
        EXPECT_TRUE(after.ok() && !*after) << c.name;
        break;
      }
      if (!*next) break;
      ++handed;
    }
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(handed, c.ids) << c.name;
    // The entry points fail with the listing's error and hand out nothing then.
    ScriptedStore again(stored.store());
    again.pages = c.pages;
    // None of the listed ids has a record in the empty store. They are left out one by one as
    // missing, so a sound listing still gives success with no decisions, while a listing error
    // fails the whole call.
    auto opened = open_approval_decisions(again, mac, testing::kNow);
    EXPECT_EQ(opened.ok() ? "" : opened.error().message, c.error) << c.name;
    if (!opened.ok()) {
      EXPECT_EQ(opened.error().display(), "repository approval refused: " + c.error);
    }
    // Each page after the first is asked for with the cursor of the one before.
    for (size_t i = 1; i < store.cursors_seen.size(); ++i) {
      EXPECT_EQ(store.cursors_seen[i], c.pages[i - 1].ok() ? c.pages[i - 1]->next_cursor
                                                           : std::nullopt)
          << c.name;
    }
  }
}

TEST(ApprovalListing, PagesOf256FromTheRealStore) {
  PairStore stored;
  for (int i = 0; i < 300; ++i) {
    // Padding to three digits makes byte order equal number order, so the first and last ids can
    // be named. The content is no envelope, which does not matter to the listing as it deals in
    // ids.
    stored.put(RecordKind::RepositoryGrantIntents, fmt::format("rec-{:03}", i), "{}");
  }
  ScriptedStore watched(stored.store());
  auto ids = paged_record_ids(watched, RecordKind::RepositoryGrantIntents);
  std::vector<std::string> seen;
  while (true) {
    auto next = ids.next();
    ASSERT_TRUE(next.ok()) << next.error().message;
    if (!*next) break;
    seen.push_back(**next);
  }
  ASSERT_EQ(seen.size(), 300u);
  EXPECT_EQ(seen.front(), "rec-000");
  EXPECT_EQ(seen.back(), "rec-299");
  // 300 ids take two requests: 256, then the remaining 44. The second starts from the last id of
  // the first page, rec-255, as ids count from 0.
  ASSERT_EQ(watched.cursors_seen.size(), 2u);
  EXPECT_EQ(watched.cursors_seen[1], "rec-255");
  // Three hundred unreadable records are all left out; the call itself succeeds.
  EXPECT_EQ(opened_count(Kind::Grant, stored.store()), 0);
}

TEST(ApprovalNonces, ValidRecordsSharingANonceAreLeftOutAnInvalidOneDoesNotCount) {
  const auto& p = approval_pair();
  ASSERT_FALSE(p.pair_id.empty());
  const std::string shared = nonce_hex('7');
  const auto first = decision("act-1", shared);
  const auto second = decision("act-2", shared);  // another request, the same nonce
  auto invalid = decision("act-3", shared);
  // Changed before sealing, so the envelope opens and the binding check is what refuses the word.
  invalid.decision = "maybe";
  const auto g1 = grant_intent(nonce_hex('8'));
  const auto x1 = cancellation(nonce_hex('8'));  // a nonce of another kind does not count
  const std::vector<Seal> seals = {seal_of(first), seal_of(second), seal_of(invalid), seal_of(g1),
                                   seal_of(x1)};
  const auto envelopes = phone_writes(seals);
  ASSERT_EQ(envelopes.size(), seals.size());
  const ApprovalIdentity mac = p.mac_identity();

  // A valid and an invalid decision with one nonce. If nonces were counted before the checks, a
  // broken record could push out a good one; the valid decision must therefore remain.
  PairStore with_invalid;
  with_invalid.put(RecordKind::RepositoryApprovalDecisions, seals[0].record_id, envelopes[0]);
  with_invalid.put(RecordKind::RepositoryApprovalDecisions, seals[2].record_id, envelopes[2]);
  // These two share a nonce with each other but are of different kinds, and each is expected to
  // open.
  with_invalid.put(RecordKind::RepositoryGrantIntents, seals[3].record_id, envelopes[3]);
  with_invalid.put(RecordKind::RepositoryCancellationIntents, seals[4].record_id, envelopes[4]);
  auto one = open_approval_decisions(with_invalid.store(), mac, testing::kNow);
  ASSERT_TRUE(one.ok()) << one.error().message;
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front(), first);
  EXPECT_EQ(opened_count(Kind::Grant, with_invalid.store()), 1);
  EXPECT_EQ(opened_count(Kind::Cancel, with_invalid.store()), 1);

  // Both records sharing the nonce are left out and named; a third with its own nonce stays.
  const auto third = decision("act-4", nonce_hex('9'));
  const auto third_envelope = phone_writes({seal_of(third)});
  ASSERT_EQ(third_envelope.size(), 1u);
  // Now both holders of the shared nonce are valid. Neither is preferred, not even the first
  // listed, so both go.
  PairStore with_both;
  with_both.put(RecordKind::RepositoryApprovalDecisions, seals[0].record_id, envelopes[0]);
  with_both.put(RecordKind::RepositoryApprovalDecisions, seals[1].record_id, envelopes[1]);
  with_both.put(RecordKind::RepositoryApprovalDecisions, seal_of(third).record_id,
                third_envelope[0]);
  std::vector<std::string> left_out;
  auto kept = open_approval_decisions(with_both.store(), mac, testing::kNow, &left_out);
  ASSERT_TRUE(kept.ok()) << kept.error().message;
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ(kept->front(), third);
  // Both lists are sorted, so the order in which ids are reported is not part of what is tested.
  // Equality also shows that the third record is not named.
  std::sort(left_out.begin(), left_out.end());
  std::vector<std::string> expected{seals[0].record_id, seals[1].record_id};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left_out, expected);

  // The same for the two intent kinds.
  const auto g2 = [&] {
    // Same nonce as g1 and so the same intent_id, but another snapshot: a different payload under
    // the same id.
    auto v = grant_intent(nonce_hex('8'));
    v.snapshot_id = "snap-2";
    return v;
  }();
  // For intents the nonce makes the record id, so a second record with the same nonce is
  // either listed under another id (and left out) or the same record listed twice.
  const auto more = phone_writes({seal_of(g2)});
  ASSERT_EQ(more.size(), 1u);
  PairStore base;
  ScriptedStore twice(base.store());
  // The id "zz" leads to an envelope whose own record id is that of g1. It fails its check, so its
  // nonce does not count and g1 is kept.
  twice.pages = {IdPage{{g1.intent_id, "zz"}, std::nullopt}};
  twice.reads.insert_or_assign(g1.intent_id, std::optional<std::string>(envelopes[3]));
  twice.reads.insert_or_assign("zz", std::optional<std::string>(more[0]));
  auto grants = open_grant_intents(twice, mac, testing::kNow);
  // The second record is listed under another id than its own: left out, so no repeat.
  ASSERT_TRUE(grants.ok());
  EXPECT_EQ(grants->size(), 1u);
  ScriptedStore repeated(base.store());
  // One id listed twice is read twice, and both readings are valid with the same nonce. The nonce
  // rule cannot tell this from two records, so nothing is handed out.
  repeated.pages = {IdPage{{g1.intent_id, g1.intent_id}, std::nullopt}};
  repeated.reads.insert_or_assign(g1.intent_id, std::optional<std::string>(envelopes[3]));
  auto repeated_grants = open_grant_intents(repeated, mac, testing::kNow);
  ASSERT_TRUE(repeated_grants.ok());
  EXPECT_TRUE(repeated_grants->empty());
  ScriptedStore repeated_cancel(base.store());
  // The cancellation opener has to follow the same rule, checked here on its own.
  repeated_cancel.pages = {IdPage{{x1.intent_id, x1.intent_id}, std::nullopt}};
  repeated_cancel.reads.insert_or_assign(x1.intent_id, std::optional<std::string>(envelopes[4]));
  auto repeated_cancels = open_cancellation_intents(repeated_cancel, mac, testing::kNow);
  ASSERT_TRUE(repeated_cancels.ok());
  EXPECT_TRUE(repeated_cancels->empty());
}

// An intent whose outcome the caller has stored is not opened again; the others are.
TEST(ApprovalNonces, SettledIntentsAreNotOpenedAgain) {
  const auto& p = approval_pair();
  ASSERT_FALSE(p.pair_id.empty());
  const auto done = grant_intent(nonce_hex('1'));
  const auto open = grant_intent(nonce_hex('2'));
  const auto envelopes = phone_writes({seal_of(done), seal_of(open)});
  ASSERT_EQ(envelopes.size(), 2u);
  PairStore stored;
  stored.put(RecordKind::RepositoryGrantIntents, done.intent_id, envelopes[0]);
  stored.put(RecordKind::RepositoryGrantIntents, open.intent_id, envelopes[1]);
  // Records which ids the callback is asked about; returning true marks an intent as settled and
  // keeps it out of the result.
  std::vector<std::string> asked;
  auto opened = open_grant_intents(stored.store(), p.mac_identity(), testing::kNow, nullptr,
                                   [&](std::string_view id) {
                                     asked.emplace_back(id);
                                     return id == done.intent_id;
                                   });
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  ASSERT_EQ(opened->size(), 1u);
  EXPECT_EQ(opened->front(), open);
  // Both stored intents are put to the callback, the settled one and the open one, and neither is
  // asked about twice.
  EXPECT_EQ(asked.size(), 2u);
}

TEST(ApprovalPayloadReaders, ObjectOrArrayStrictly) {
  const auto d = decision("act-7", nonce_hex('a'));
  // The text both forms are derived from, so each accepted case must read back to the same struct
  // d.
  const std::string object = core::approval_decision_json(d);
  auto value = json::parse(object);
  json::Array values;
  for (const auto& [key, v] : value->as_object()) values.push_back(v);
  const std::string array = json::write(json::Value(values));
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // A decision has 15 values. One fewer and one more are both refused, so the array reader neither
  // fills in a missing value nor ignores a surplus one.
  json::Array short_values(values.begin(), values.end() - 1);
  json::Array long_values = values;
  long_values.push_back(json::Value(1));
  // White space around the value is accepted, other trailing text is not. The repeated key puts a
  // second "nonce" in front of the real one: a reader that kept either of them would accept the
  // text, so it has to notice the repeat.
  const std::vector<Case> cases = {
      {"object", object, true},
      {"array", "\n" + array + " ", true},
      {"array of 14", json::write(json::Value(short_values)), false},
      {"array of 16", json::write(json::Value(long_values)), false},
      {"extra key", object.substr(0, object.size() - 1) + ",\"x\":1}", false},
      {"repeated key", "{\"nonce\":\"n\"," + object.substr(1), false},
      {"negative integer", [&] {
         std::string s = object;
         // The text "grant_epoch":2 with its quotes is 15 characters, the length replaced. The
         // epoch is unsigned, so -2 must be refused and not wrapped to a huge number.
         return s.replace(s.find("\"grant_epoch\":2"), 15, "\"grant_epoch\":-2");
       }(), false},
      {"trailing text", object + "x", false},
      {"array then text", array + "]", false},
  };
  for (const Case& c : cases) {
    auto r = read_decision_payload(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (r.ok()) {
      EXPECT_EQ(*r, d) << c.name;
    }
  }
  const auto g = grant_intent(nonce_hex('c'));
  auto gv = json::parse(core::grant_intent_json(g));
  json::Array g_values;
  for (const auto& [key, v] : gv->as_object()) g_values.push_back(v);
  // The array form applies to the outer object; tool_modes stays a map inside it.
  auto g_read = read_grant_intent_payload(json::write(json::Value(g_values)));
  ASSERT_TRUE(g_read.ok()) << g_read.error();
  EXPECT_EQ(*g_read, g);
  // A tool_modes map with a repeated tool is refused in either form.
  std::string repeated = core::grant_intent_json(g);
  // Replaces the opening brace of tool_modes with one that also sets t9, which the map sets again
  // later. The search relies on t10 being written first, as it is in byte order: t10, t11, t8, t9.
  repeated.replace(repeated.find("{\"t10\""), 1, "{\"t9\":\"disabled\",");
  EXPECT_FALSE(read_grant_intent_payload(repeated).ok());
  const auto x = cancellation(nonce_hex('d'));
  auto x_read = read_cancellation_payload(core::cancellation_intent_json(x));
  ASSERT_TRUE(x_read.ok());
  EXPECT_EQ(*x_read, x);
}

}  // namespace
}  // namespace kibo::link
