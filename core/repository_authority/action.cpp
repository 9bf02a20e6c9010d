/*
 * Turns a prepared action into JSON and back, and computes the digest over its fields. Both
 * writers start from action_object, which fixes the member order: the stored text keeps that
 * order, while the signed payload is sorted afterwards. Reading goes through read_action, which
 * fills the struct by key position. Parsing settles form only: the stored hash is not recomputed,
 * and schema, state and expiry are not judged here.
 */
#include "core/repository_authority/action.h"

#include <utility>

#include "base/json_record.h"
#include "core/repository_authority/digest.h"

namespace kibo::core {
namespace {

namespace rec = json::record;
using json::Cursor;
using rec::ReadStatus;

// Stored as a name, held as an enum: a name that parse_repository_tool refuses becomes a read
// error, and `out` is set only on success.
ReadStatus read_tool(Cursor& c, RepositoryTool& out) {
  std::string text;
  if (ReadStatus r = rec::read_string(c, text); !r) return r;
  auto tool = parse_repository_tool(text);
  if (!tool) return err(c.error(tool.error()));
  out = *tool;
  return {};
}

ReadStatus read_object_value(Cursor& c, json::Value& out) {
  // The type is peeked before anything is read, so an array or a string is refused here with the
  // wanted type named.
  auto t = c.peek_type();
  if (!t) return err(t.error());
  if (*t != json::Type::Object) return err(rec::type_error(c, "a map"));
  return rec::read_value(c, out);
}

// The callback's index is the key's position in `keys`, so the table and the switch must change
// together: "grant_epoch" is entry 4 and case 4 reads a number, while "state", entry 16, falls to
// the default.
ReadStatus read_action(Cursor& c, RepositoryAction& a) {
  static constexpr std::string_view keys[] = {
      "schema",       "action_id",   "tool",       "grant_id",
      "grant_epoch",  "repository_instance_id",    "runner_identity",
      "pairing_id",   "pair_generation",           "normalized_arguments",
      "action_hash",  "session_id",  "run_id",     "call_id",
      "created_at",   "expires_at",  "state"};
  static const rec::RecordShape shape{"RepositoryAction", keys, {}, false, true};
  return rec::read_record(c, shape, [&](Cursor& cc, size_t i) -> ReadStatus {
    switch (i) {
      case 0: return rec::read_string(cc, a.schema);
      case 1: return rec::read_string(cc, a.action_id);
      case 2: return read_tool(cc, a.tool);
      case 3: return rec::read_string(cc, a.grant_id);
      case 4: return rec::read_u64(cc, a.grant_epoch);
      case 5: return rec::read_string(cc, a.repository_instance_id);
      case 6: return rec::read_string(cc, a.runner_identity);
      case 7: return rec::read_string(cc, a.pairing_id);
      case 8: return rec::read_u64(cc, a.pair_generation);
      case 9: return read_object_value(cc, a.normalized_arguments);
      case 10: return rec::read_string(cc, a.action_hash);
      case 11: return rec::read_string(cc, a.session_id);
      case 12: return rec::read_string(cc, a.run_id);
      case 13: return rec::read_string(cc, a.call_id);
      case 14: return rec::read_u64(cc, a.created_at);
      case 15: return rec::read_u64(cc, a.expires_at);
      default: return rec::read_string(cc, a.state);
    }
  });
}

// Only the arguments are sorted here; the outer members stay as listed, and that list is the
// stored order.
json::Object action_object(const RepositoryAction& a) {
  return json::Object{
      {"schema", a.schema},
      {"action_id", a.action_id},
      {"tool", repository_tool_name(a.tool)},
      {"grant_id", a.grant_id},
      {"grant_epoch", a.grant_epoch},
      {"repository_instance_id", a.repository_instance_id},
      {"runner_identity", a.runner_identity},
      {"pairing_id", a.pairing_id},
      {"pair_generation", a.pair_generation},
      {"normalized_arguments", rec::ordered(a.normalized_arguments, rec::KeyOrder::Sorted)},
      {"action_hash", a.action_hash},
      {"session_id", a.session_id},
      {"run_id", a.run_id},
      {"call_id", a.call_id},
      {"created_at", a.created_at},
      {"expires_at", a.expires_at},
      {"state", a.state},
  };
}

}  // namespace

// The arguments are compared without regard to key order because writing sorts them: an action
// read back may hold them in another order than the one it was built with.
bool RepositoryAction::operator==(const RepositoryAction& o) const {
  return schema == o.schema && action_id == o.action_id && tool == o.tool &&
         grant_id == o.grant_id && grant_epoch == o.grant_epoch &&
         repository_instance_id == o.repository_instance_id &&
         runner_identity == o.runner_identity && pairing_id == o.pairing_id &&
         pair_generation == o.pair_generation &&
         json::equal_unordered(normalized_arguments, o.normalized_arguments) &&
         action_hash == o.action_hash && session_id == o.session_id && run_id == o.run_id &&
         call_id == o.call_id && created_at == o.created_at && expires_at == o.expires_at &&
         state == o.state;
}

std::string write_action_json(const RepositoryAction& action) {
  return json::write(json::Value(action_object(action)));
}

json::Value action_to_value(const RepositoryAction& action) {
  // Sorting reaches the outer members too, so "action_hash" comes first here, where the stored
  // text begins with "schema".
  return rec::ordered(json::Value(action_object(action)), rec::KeyOrder::Sorted);
}

Result<RepositoryAction> parse_action_json(std::string_view text) {
  auto action = rec::read_whole_as<RepositoryAction>(rec::JsonInput(text), read_action);
  if (!action) return err("authority record malformed: " + action.error());
  return std::move(action).value();
}

std::string repository_action_hash(const RepositoryAction& a) {
  // These short key names are part of the digested text, so renaming one changes every hash. The
  // state is left out because it changes while the action lives, and the hash because it cannot
  // cover itself.
  return canonical_json_digest(json::Value(json::Object{
      {"arguments", a.normalized_arguments},
      {"call", a.call_id},
      {"created", a.created_at},
      {"epoch", a.grant_epoch},
      {"expires", a.expires_at},
      {"generation", a.pair_generation},
      {"grant", a.grant_id},
      {"id", a.action_id},
      {"instance", a.repository_instance_id},
      {"pair", a.pairing_id},
      {"run", a.run_id},
      {"runner", a.runner_identity},
      {"schema", a.schema},
      {"session", a.session_id},
      {"tool", repository_tool_name(a.tool)},
  }));
}

uint64_t current_unix_secs(const time::Clock& clock) {
  const time::Timestamp now = clock.now();
  // The sign is tested before the cast, since -1 would become 18446744073709551615, a time later
  // than any expiry.
  return now.seconds < 0 ? 0 : static_cast<uint64_t>(now.seconds);
}

Result<json::Value> parse_authority_json(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return err("authority record malformed: " + value.error().to_string());
  return std::move(value).value();
}

std::string encode_authority_value(const json::Value& value) {
  // Two objects that differ only in key order give the same text.
  return json::write(value, json::WriteOptions{.sort_keys = true});
}

}  // namespace kibo::core
