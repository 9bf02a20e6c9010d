/*
 * Converts approval requests, snapshots, decisions and intents between structs and compact JSON
 * text, and hashes a request. Each record has a key table, a reader whose switch follows that
 * table's numbering, and a writer that lists the same keys in the same order. A new field
 * therefore has to be added to all three together. The public parse functions run one reader over
 * a text, and two of them also put a prefix on the error. A successful parse shows only that the
 * text has the right form: hashes, epochs, nonces and expiry times are not compared here.
 */
#include "core/repository_authority/approval.h"

#include <utility>

#include "base/json_record.h"
#include "crypto/hash.h"

namespace kibo::core {
namespace {

namespace rec = json::record;
using json::Cursor;
using rec::ReadStatus;

// Every approval record: all keys required, anything else refused, objects only.
rec::RecordShape strict_shape(std::string_view name, std::span<const std::string_view> keys) {
  // Strictness works in both directions: a text that lacks one key and a text with one key too
  // many are both refused. A field added to a record makes older texts unreadable, and older
  // readers refuse the newer ones.
  return rec::RecordShape{name, keys, {}, true, true};
}

json::Value string_map_value(const std::map<std::string, std::string>& map) {
  json::Object object;
  // The order in which the entries were inserted leaves no trace: "b" added before "a" is still
  // written after it, so equal maps give equal text.
  for (const auto& [key, value] : map) object.push_back(key, value);  // std::map: byte order
  return json::Value(std::move(object));
}

// Shared by the snapshot and the grant intent so that both read their tool modes under the same
// setting. Keys and values are taken as plain strings; no tool or mode name is checked.
ReadStatus read_map(Cursor& c, std::map<std::string, std::string>& out) {
  return rec::read_string_map(c, out, true);
}

// No sorting is asked for, so members come out in the order the caller listed them. The payload
// functions below rely on that for a stable text.
std::string compact(json::Object object) { return json::write(json::Value(std::move(object))); }

// ---------------------------------------------------------------- request

constexpr std::string_view kRequestKeys[] = {
    "request_id",           "action_hash",  "target_runner_identity", "recipient_pair_id",
    "recipient_generation", "repository_instance_id", "grant_id",     "grant_epoch",
    "tool",                 "display_payload", "created_at",          "expires_at"};

// The index is the key's position in kRequestKeys, not in the text, so members may arrive in any
// order. The last key, "expires_at" at 11, is taken by the default; a key appended to the table
// without a case of its own would land there too and overwrite the expiry.
ReadStatus read_request(Cursor& c, RepositoryApprovalRequest& r) {
  const auto shape = strict_shape("RepositoryApprovalRequest", kRequestKeys);
  return rec::read_record(c, shape, [&](Cursor& cc, size_t i) -> ReadStatus {
    switch (i) {
      case 0: return rec::read_string(cc, r.request_id);
      case 1: return rec::read_string(cc, r.action_hash);
      case 2: return rec::read_string(cc, r.target_runner_identity);
      case 3: return rec::read_string(cc, r.recipient_pair_id);
      case 4: return rec::read_u64(cc, r.recipient_generation);
      case 5: return rec::read_string(cc, r.repository_instance_id);
      case 6: return rec::read_string(cc, r.grant_id);
      case 7: return rec::read_u64(cc, r.grant_epoch);
      // The tool stays a string here, unlike in RepositoryAction, where it is parsed into an enum.
      // A request naming an unknown tool still parses.
      case 8: return rec::read_string(cc, r.tool);
      // Any JSON value is accepted, not just an object.
      case 9: return rec::read_value(cc, r.display_payload);
      case 10: return rec::read_u64(cc, r.created_at);
      default: return rec::read_u64(cc, r.expires_at);
    }
  });
}

// ---------------------------------------------------------------- snapshot lists

constexpr std::string_view kActionStatusKeys[] = {"request_id", "action_hash", "status", "detail"};
constexpr std::string_view kIntentStatusKeys[] = {"intent_id", "status", "detail"};

// Serves both as the element reader of a snapshot's actions and for the standalone list in
// parse_action_statuses, so an entry has the same form in both places. The status is free text at
// this level.
ReadStatus read_action_status(Cursor& c, RepositoryActionStatus& s) {
  const auto shape = strict_shape("RepositoryActionStatus", kActionStatusKeys);
  return rec::read_record(c, shape, [&](Cursor& cc, size_t i) -> ReadStatus {
    switch (i) {
      case 0: return rec::read_string(cc, s.request_id);
      case 1: return rec::read_string(cc, s.action_hash);
      case 2: return rec::read_string(cc, s.status);
      default: return rec::read_string(cc, s.detail);
    }
  });
}

// Reads one intent status on its own, in a standalone list or inside a snapshot. It has no hash or
// request id; the intent id alone says what the status belongs to.
ReadStatus read_intent_status(Cursor& c, RepositoryGrantIntentStatus& s) {
  const auto shape = strict_shape("RepositoryGrantIntentStatus", kIntentStatusKeys);
  return rec::read_record(c, shape, [&](Cursor& cc, size_t i) -> ReadStatus {
    switch (i) {
      case 0: return rec::read_string(cc, s.intent_id);
      case 1: return rec::read_string(cc, s.status);
      default: return rec::read_string(cc, s.detail);
    }
  });
}

// Returns an object and not text, so that a snapshot can nest it as an array element while
// action_status_json writes it alone with the same members.
json::Object action_status_object(const RepositoryActionStatus& s) {
  return json::Object{{"request_id", s.request_id},
                      {"action_hash", s.action_hash},
                      {"status", s.status},
                      {"detail", s.detail}};
}

// The counterpart for intents, shared in the same way by the snapshot payload and
// grant_intent_status_json.
json::Object intent_status_object(const RepositoryGrantIntentStatus& s) {
  return json::Object{{"intent_id", s.intent_id}, {"status", s.status}, {"detail", s.detail}};
}

// ---------------------------------------------------------------- snapshot

constexpr std::string_view kSnapshotKeys[] = {
    "snapshot_id",   "revision",   "target_runner_identity", "recipient_pair_id",
    "recipient_generation",        "repository_instance_id", "grant_id",
    "grant_epoch",   "repository_name", "runner_name",        "tool_modes",
    "grant_intents", "actions",    "created_at",             "expires_at"};

// Apart from plain strings and numbers, a snapshot holds a map and two lists. All three keys are
// required, so a snapshot with nothing to report must still carry an empty map and empty lists.
ReadStatus read_snapshot(Cursor& c, RepositoryApprovalSnapshot& s) {
  const auto shape = strict_shape("RepositoryApprovalSnapshot", kSnapshotKeys);
  return rec::read_record(c, shape, [&](Cursor& cc, size_t i) -> ReadStatus {
    switch (i) {
      case 0: return rec::read_string(cc, s.snapshot_id);
      case 1: return rec::read_u64(cc, s.revision);
      case 2: return rec::read_string(cc, s.target_runner_identity);
      case 3: return rec::read_string(cc, s.recipient_pair_id);
      case 4: return rec::read_u64(cc, s.recipient_generation);
      case 5: return rec::read_string(cc, s.repository_instance_id);
      case 6: return rec::read_string(cc, s.grant_id);
      case 7: return rec::read_u64(cc, s.grant_epoch);
      case 8: return rec::read_string(cc, s.repository_name);
      case 9: return rec::read_string(cc, s.runner_name);
      case 10: return read_map(cc, s.tool_modes);
      // The elements go through their own strict readers, so an entry with an unknown key is
      // refused here just as it is in a standalone list.
      case 11: return rec::read_list_into(cc, s.grant_intents, read_intent_status);
      case 12: return rec::read_list_into(cc, s.actions, read_action_status);
      case 13: return rec::read_u64(cc, s.created_at);
      default: return rec::read_u64(cc, s.expires_at);
    }
  });
}

// ---------------------------------------------------------------- decision

constexpr std::string_view kDecisionKeys[] = {
    "decision_id", "request_id", "request_hash", "action_hash", "target_runner_identity",
    "repository_instance_id",    "grant_id",     "grant_epoch", "pair_id",
    "pair_generation", "device_identity", "decision", "nonce",  "created_at", "expires_at"};

// The pair is spelled "pair_id" and "pair_generation" here, where requests and snapshots say
// "recipient_pair_id" and "recipient_generation". The spellings are not interchangeable: the
// strict shape refuses the other one.
ReadStatus read_decision(Cursor& c, RepositoryApprovalDecision& d) {
  const auto shape = strict_shape("RepositoryApprovalDecision", kDecisionKeys);
  return rec::read_record(c, shape, [&](Cursor& cc, size_t i) -> ReadStatus {
    switch (i) {
      case 0: return rec::read_string(cc, d.decision_id);
      case 1: return rec::read_string(cc, d.request_id);
      case 2: return rec::read_string(cc, d.request_hash);
      case 3: return rec::read_string(cc, d.action_hash);
      case 4: return rec::read_string(cc, d.target_runner_identity);
      case 5: return rec::read_string(cc, d.repository_instance_id);
      case 6: return rec::read_string(cc, d.grant_id);
      case 7: return rec::read_u64(cc, d.grant_epoch);
      case 8: return rec::read_string(cc, d.pair_id);
      case 9: return rec::read_u64(cc, d.pair_generation);
      case 10: return rec::read_string(cc, d.device_identity);
      // Any string passes, so a caller has to test for the values it knows and treat the rest as
      // no decision it can act on.
      case 11: return rec::read_string(cc, d.decision);
      case 12: return rec::read_string(cc, d.nonce);
      case 13: return rec::read_u64(cc, d.created_at);
      default: return rec::read_u64(cc, d.expires_at);
    }
  });
}

// ---------------------------------------------------------------- intents

constexpr std::string_view kGrantIntentKeys[] = {
    "intent_id",  "snapshot_id", "snapshot_revision", "target_runner_identity",
    "repository_instance_id",    "grant_id",          "expected_grant_epoch",
    "pair_id",    "pair_generation", "device_identity", "operation",
    "tool_modes", "nonce",       "created_at",        "expires_at"};

// The intent names the snapshot and revision it refers to and the grant epoch it expects, each
// read as a plain value with no lookup. The epoch's key is "expected_grant_epoch", not
// "grant_epoch" as in a snapshot.
ReadStatus read_grant_intent(Cursor& c, RepositoryGrantIntent& g) {
  const auto shape = strict_shape("RepositoryGrantIntent", kGrantIntentKeys);
  return rec::read_record(c, shape, [&](Cursor& cc, size_t i) -> ReadStatus {
    switch (i) {
      case 0: return rec::read_string(cc, g.intent_id);
      case 1: return rec::read_string(cc, g.snapshot_id);
      case 2: return rec::read_u64(cc, g.snapshot_revision);
      case 3: return rec::read_string(cc, g.target_runner_identity);
      case 4: return rec::read_string(cc, g.repository_instance_id);
      case 5: return rec::read_string(cc, g.grant_id);
      case 6: return rec::read_u64(cc, g.expected_grant_epoch);
      case 7: return rec::read_string(cc, g.pair_id);
      case 8: return rec::read_u64(cc, g.pair_generation);
      case 9: return rec::read_string(cc, g.device_identity);
      case 10: return rec::read_string(cc, g.operation);
      // Required whatever the operation is: an intent that sets no modes still has to carry an
      // empty map.
      case 11: return read_map(cc, g.tool_modes);
      case 12: return rec::read_string(cc, g.nonce);
      case 13: return rec::read_u64(cc, g.created_at);
      default: return rec::read_u64(cc, g.expires_at);
    }
  });
}

constexpr std::string_view kCancellationKeys[] = {
    "intent_id",  "snapshot_id",  "snapshot_revision", "request_id", "action_hash",
    "target_runner_identity",     "repository_instance_id",          "grant_id",
    "expected_grant_epoch",       "pair_id",           "pair_generation",
    "device_identity", "nonce",   "created_at",        "expires_at"};

// Close to the grant intent but numbered differently: "request_id" and "action_hash" come in at 3
// and 4, and there is no operation or map of modes. "pair_id" is therefore 9 here and 7 there, so
// cases cannot be copied from one reader to the other.
ReadStatus read_cancellation(Cursor& c, RepositoryCancellationIntent& x) {
  const auto shape = strict_shape("RepositoryCancellationIntent", kCancellationKeys);
  return rec::read_record(c, shape, [&](Cursor& cc, size_t i) -> ReadStatus {
    switch (i) {
      case 0: return rec::read_string(cc, x.intent_id);
      case 1: return rec::read_string(cc, x.snapshot_id);
      case 2: return rec::read_u64(cc, x.snapshot_revision);
      case 3: return rec::read_string(cc, x.request_id);
      case 4: return rec::read_string(cc, x.action_hash);
      case 5: return rec::read_string(cc, x.target_runner_identity);
      case 6: return rec::read_string(cc, x.repository_instance_id);
      case 7: return rec::read_string(cc, x.grant_id);
      case 8: return rec::read_u64(cc, x.expected_grant_epoch);
      case 9: return rec::read_string(cc, x.pair_id);
      case 10: return rec::read_u64(cc, x.pair_generation);
      case 11: return rec::read_string(cc, x.device_identity);
      case 12: return rec::read_string(cc, x.nonce);
      case 13: return rec::read_u64(cc, x.created_at);
      default: return rec::read_u64(cc, x.expires_at);
    }
  });
}

// Ties a reader for one type to a text. The caller gets either the filled record or the reader's
// own message, without a prefix.
template <typename T, typename F>
Result<T> read_text(std::string_view text, F reader) {
  return rec::read_whole_as<T>(rec::JsonInput(text), reader);
}

// Puts the same prefix on a failed read that the action parser uses, and passes a good record
// through unchanged. Only the request and snapshot parsers go through it.
template <typename T>
Result<T> malformed(Result<T> read) {
  if (!read) return err("authority record malformed: " + read.error());
  return read;
}

}  // namespace

// The display payload is compared without regard to key order, in keeping with
// approval_request_payload, which sorts its keys. A request that was written and read back thus
// equals the one it came from.
bool RepositoryApprovalRequest::operator==(const RepositoryApprovalRequest& o) const {
  return request_id == o.request_id && action_hash == o.action_hash &&
         target_runner_identity == o.target_runner_identity &&
         recipient_pair_id == o.recipient_pair_id &&
         recipient_generation == o.recipient_generation &&
         repository_instance_id == o.repository_instance_id && grant_id == o.grant_id &&
         grant_epoch == o.grant_epoch && tool == o.tool &&
         json::equal_unordered(display_payload, o.display_payload) &&
         created_at == o.created_at && expires_at == o.expires_at;
}

// This exact text is what approval_request_hash digests. Reordering the members, renaming a key or
// adding white space would change the hash of every request, even though the parser would accept a
// reordered text.
std::string approval_request_payload(const RepositoryApprovalRequest& r) {
  return compact(json::Object{
      {"request_id", r.request_id},
      {"action_hash", r.action_hash},
      {"target_runner_identity", r.target_runner_identity},
      {"recipient_pair_id", r.recipient_pair_id},
      {"recipient_generation", r.recipient_generation},
      {"repository_instance_id", r.repository_instance_id},
      {"grant_id", r.grant_id},
      {"grant_epoch", r.grant_epoch},
      {"tool", r.tool},
      {"display_payload", rec::ordered(r.display_payload, rec::KeyOrder::Sorted)},
      {"created_at", r.created_at},
      {"expires_at", r.expires_at},
  });
}

// The lists are written in the order the vectors hold them, with no sorting. Two snapshots with
// the same entries in another order therefore give different texts, unlike the tool modes, whose
// order comes from the map.
std::string approval_snapshot_payload(const RepositoryApprovalSnapshot& s) {
  json::Array intents;
  for (const auto& intent : s.grant_intents) intents.emplace_back(intent_status_object(intent));
  json::Array actions;
  for (const auto& action : s.actions) actions.emplace_back(action_status_object(action));
  return compact(json::Object{
      {"snapshot_id", s.snapshot_id},
      {"revision", s.revision},
      {"target_runner_identity", s.target_runner_identity},
      {"recipient_pair_id", s.recipient_pair_id},
      {"recipient_generation", s.recipient_generation},
      {"repository_instance_id", s.repository_instance_id},
      {"grant_id", s.grant_id},
      {"grant_epoch", s.grant_epoch},
      {"repository_name", s.repository_name},
      {"runner_name", s.runner_name},
      {"tool_modes", string_map_value(s.tool_modes)},
      {"grant_intents", json::Value(std::move(intents))},
      {"actions", json::Value(std::move(actions))},
      {"created_at", s.created_at},
      {"expires_at", s.expires_at},
  });
}

// One status as text; parse_action_statuses expects an array, so this text alone is not valid
// input for it.
std::string action_status_json(const RepositoryActionStatus& status) {
  return compact(action_status_object(status));
}

// The result can be read back with parse_grant_intent_status.
std::string grant_intent_status_json(const RepositoryGrantIntentStatus& status) {
  return compact(intent_status_object(status));
}

// Everything is copied from the struct, the nonce and both times included. Nothing is generated
// while writing, so the same decision gives the same text each time.
std::string approval_decision_json(const RepositoryApprovalDecision& d) {
  return compact(json::Object{
      {"decision_id", d.decision_id},
      {"request_id", d.request_id},
      {"request_hash", d.request_hash},
      {"action_hash", d.action_hash},
      {"target_runner_identity", d.target_runner_identity},
      {"repository_instance_id", d.repository_instance_id},
      {"grant_id", d.grant_id},
      {"grant_epoch", d.grant_epoch},
      {"pair_id", d.pair_id},
      {"pair_generation", d.pair_generation},
      {"device_identity", d.device_identity},
      {"decision", d.decision},
      {"nonce", d.nonce},
      {"created_at", d.created_at},
      {"expires_at", d.expires_at},
  });
}

// An empty tool_modes map is written as an empty object and not left out, because the reader
// requires the key.
std::string grant_intent_json(const RepositoryGrantIntent& g) {
  return compact(json::Object{
      {"intent_id", g.intent_id},
      {"snapshot_id", g.snapshot_id},
      {"snapshot_revision", g.snapshot_revision},
      {"target_runner_identity", g.target_runner_identity},
      {"repository_instance_id", g.repository_instance_id},
      {"grant_id", g.grant_id},
      {"expected_grant_epoch", g.expected_grant_epoch},
      {"pair_id", g.pair_id},
      {"pair_generation", g.pair_generation},
      {"device_identity", g.device_identity},
      {"operation", g.operation},
      {"tool_modes", string_map_value(g.tool_modes)},
      {"nonce", g.nonce},
      {"created_at", g.created_at},
      {"expires_at", g.expires_at},
  });
}

// Members follow kCancellationKeys, with the request id and action hash ahead of the runner and
// grant members.
std::string cancellation_intent_json(const RepositoryCancellationIntent& x) {
  return compact(json::Object{
      {"intent_id", x.intent_id},
      {"snapshot_id", x.snapshot_id},
      {"snapshot_revision", x.snapshot_revision},
      {"request_id", x.request_id},
      {"action_hash", x.action_hash},
      {"target_runner_identity", x.target_runner_identity},
      {"repository_instance_id", x.repository_instance_id},
      {"grant_id", x.grant_id},
      {"expected_grant_epoch", x.expected_grant_epoch},
      {"pair_id", x.pair_id},
      {"pair_generation", x.pair_generation},
      {"device_identity", x.device_identity},
      {"nonce", x.nonce},
      {"created_at", x.created_at},
      {"expires_at", x.expires_at},
  });
}

// The digest covers the request's fields and nothing else, with the display payload's keys sorted
// first: {"b":1,"a":2} and {"a":2,"b":1} give the same hash, while a change of expires_at by one
// second gives another.
std::string approval_request_hash(const RepositoryApprovalRequest& request) {
  return crypto::digest_hex(crypto::sha256(approval_request_payload(request)));
}

// The inner call reads and the outer one only words the failure, so the reader's message is still
// there after the prefix.
Result<RepositoryApprovalRequest> parse_approval_request(std::string_view text) {
  return malformed(read_text<RepositoryApprovalRequest>(text, read_request));
}

Result<RepositoryApprovalSnapshot> parse_approval_snapshot(std::string_view text) {
  return malformed(read_text<RepositoryApprovalSnapshot>(text, read_snapshot));
}

// This and the parsers after it return the reader's message bare. Code that looks for the
// "authority record malformed: " prefix will not find it on their errors.
Result<RepositoryGrantIntentStatus> parse_grant_intent_status(std::string_view text) {
  return read_text<RepositoryGrantIntentStatus>(text, read_intent_status);
}

Result<std::vector<RepositoryActionStatus>> parse_action_statuses(std::string_view text) {
  return read_text<std::vector<RepositoryActionStatus>>(
      text, [](Cursor& c, std::vector<RepositoryActionStatus>& out) {
        // The lambda supplies the element reader, which read_text has no parameter for: it calls
        // its reader with just the cursor and the output.
        return rec::read_list_into(c, out, read_action_status);
      });
}

Result<std::vector<RepositoryGrantIntentStatus>> parse_grant_intent_statuses(std::string_view text) {
  // The outermost value is the list itself, not an object holding one; an empty list is a valid
  // text and gives an empty vector.
  return read_text<std::vector<RepositoryGrantIntentStatus>>(
      text, [](Cursor& c, std::vector<RepositoryGrantIntentStatus>& out) {
        return rec::read_list_into(c, out, read_intent_status);
      });
}

// Parsing does not tie the decision to a request: its request id and hashes come back as the text
// states them, for the caller to compare.
Result<RepositoryApprovalDecision> parse_approval_decision(std::string_view text) {
  return read_text<RepositoryApprovalDecision>(text, read_decision);
}

Result<RepositoryGrantIntent> parse_grant_intent(std::string_view text) {
  return read_text<RepositoryGrantIntent>(text, read_grant_intent);
}

// Takes only the cancellation form. A grant intent's text fails here, since it lacks "request_id"
// and "action_hash" and has keys this record does not know.
Result<RepositoryCancellationIntent> parse_cancellation_intent(std::string_view text) {
  return read_text<RepositoryCancellationIntent>(text, read_cancellation);
}

}  // namespace kibo::core
