/*
 * Turns a repository tool call into one row of `prepared_actions`: a hashed and signed action,
 * plus the normalized operation it stands for. The whole path runs under the store's lock and
 * inside one immediate transaction, from the lookup of an earlier identical request to the commit.
 * In between, the folder's grant is read, verified and asked for the tool's mode; the operation is
 * then normalized and its digest placed in the action before that is hashed and signed. The order
 * matters: a repeated request is answered before the grant is looked at, and the hash is taken
 * once the other fields are filled. Errors leave as plain text, without the store's error kinds.
 */
#include "runner/authority/prepare.h"

#include <algorithm>
#include <utility>

#include "base/json_arguments.h"
#include "base/json_record.h"
#include "base/utf8.h"
#include "core/repository_authority/digest.h"

namespace kibo::runner {
namespace {

// Counted in bytes, not characters: `require_text_field` compares it with the string's size, so
// 4096 bytes pass and 4097 do not.
constexpr size_t kMaxTextField = 4096;

// Step 4: the action an earlier identical request made, a refusal for a reused key, or none.
Result<std::optional<core::RepositoryAction>> earlier_action(AuthorityGuard& guard,
                                                             std::string_view owner_key,
                                                             std::string_view request_key,
                                                             std::string_view request_hash) {
  // The table holds the pair (owner_key, request_key) as UNIQUE, so one step sees the only row
  // there can be.
  auto query = guard.db().prepare(
      "SELECT id,request_hash FROM prepared_actions WHERE owner_key=? AND request_key=?");
  if (!query) return err(storage_error(query.error()).message());
  if (auto bound = query->bind_all({owner_key, request_key}); !bound) {
    return err(storage_error(bound.error()).message());
  }
  auto row = query->step();
  if (!row) return err(storage_error(row.error()).message());
  if (!*row) return std::optional<core::RepositoryAction>{};
  const std::string id = query->column_text(0);
  // Compared before the action is loaded, so a reused key with other arguments is refused without
  // giving out anything of the earlier action.
  if (query->column_text(1) != request_hash) {
    return err("request ID was reused with different arguments");
  }
  // Loading checks the signature and hash again and takes the state from its column, so a repeated
  // request sees where its action stands now, not where it stood when it was prepared.
  auto action = load_prepared_action(guard, id);
  if (!action) return err(std::move(action).error().message());
  return std::optional<core::RepositoryAction>(std::move(action).value());
}

// Step 5: the stored grant text of the folder.
Result<std::string> grant_body_for_root(AuthorityGuard& guard, std::string_view root) {
  // `root` is UNIQUE in this table and matched as text, so the caller has to pass the canonical
  // root; another spelling of the same folder would find no grant.
  auto query = guard.db().prepare("SELECT body FROM repository_grants WHERE root=?");
  if (!query) return err(storage_error(query.error()).message());
  if (auto bound = query->bind(1, root); !bound) return err(storage_error(bound.error()).message());
  auto row = query->step();
  if (!row) return err(storage_error(row.error()).message());
  if (!*row) return err("repository has no explicit owner grant");
  return query->column_text(0);
}

// Step 8: the operation of the t9 action whose review this caller may apply under the grant.
Result<core::PreparedRepositoryOperation> durable_review_operation(
    AuthorityGuard& guard, const json::Value& arguments, const core::RepositoryGrant& grant,
    std::string_view owner_key) {
  const std::optional<std::string> review_id = json::Arguments(arguments).text("review_id");
  if (!review_id) return err("review_id required");
  // Review, grant, epoch and caller must all match in one row. A review recorded under epoch 3 is
  // no longer found once the grant is at epoch 4, and an unknown review id gets the same refusal
  // as one that belongs to another caller.
  auto query = guard.db().prepare(
      "SELECT a.operation FROM durable_reviews r JOIN prepared_actions a ON a.id=r.action_id "
      "WHERE r.review_id=? AND r.grant_id=? AND r.grant_epoch=? AND r.owner_key=?");
  if (!query) return err(storage_error(query.error()).message());
  if (auto bound = query->bind_all({std::string_view(*review_id),
                                    std::string_view(grant.grant_id), sqlite::Unsigned{grant.epoch},
                                    owner_key});
      !bound) {
    return err(storage_error(bound.error()).message());
  }
  auto row = query->step();
  if (!row) return err(storage_error(row.error()).message());
  if (!*row) return err("review is not owned by this caller/grant epoch");
  auto value = core::parse_authority_json(query->column_text(0));
  if (!value) return err(std::move(value).error());
  auto operation = core::parse_prepared_operation(*value);
  if (!operation) return err("authority record malformed: " + operation.error());
  return std::move(operation).value();
}

// The stored text of an operation: members in their declared order, the JSON values the
// tools gave (normalized arguments, arguments, review result) with sorted keys.
std::string write_prepared_operation_json(const core::PreparedRepositoryOperation& operation) {
  // The loop below dereferences what `find` returns without a check, so it relies on
  // `prepared_operation_to_value` writing all three members, as null when they are absent.
  json::Value value = core::prepared_operation_to_value(operation);
  for (std::string_view key : {"normalized", "args", "review_result"}) {
    json::Value* member = value.as_object().find(key);
    *member = json::record::ordered(std::move(*member), json::record::KeyOrder::Sorted);
  }
  return json::write(value);
}

bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

}  // namespace

// For uid 501, pid 812 and caller key "mcp-501-812" this gives "501:812:mcp-501-812". The two
// numbers come first and contain no colon, so a colon inside the caller key cannot make two
// different callers share one key.
std::string owner_key_for_caller(const AuthorityCaller& caller) {
  return std::to_string(caller.uid) + ":" + std::to_string(caller.pid) + ":" + caller.caller_key;
}

// Digests the value itself and not the text from `write_prepared_operation_json`, so the key order
// chosen for storage has no part in it.
std::string prepared_operation_hash(const core::PreparedRepositoryOperation& operation) {
  return core::canonical_json_digest(core::prepared_operation_to_value(operation));
}

// The run id is not part of the hash: the same request sent again under another run id counts as
// the same and returns the earlier action with its first run id. The same arguments on another
// folder count as different.
std::string repository_request_hash(std::string_view canonical_root, core::RepositoryTool tool,
                                    const json::Value& arguments) {
  return core::canonical_json_digest(json::Value(json::Object{
      {"root", canonical_root},
      {"tool", core::repository_tool_name(tool)},
      {"arguments", arguments},
  }));
}

// The transaction is declared after the guard and so is destroyed before it, which means that on
// each early return the connection is still locked while the transaction ends. Nothing counts as
// prepared until the commit near the end has succeeded.
Result<core::RepositoryAction> prepare_repository_action(AuthorityStore& store,
                                                         std::string_view root,
                                                         core::RepositoryTool tool,
                                                         const json::Value& arguments,
                                                         const AuthorityCaller& caller,
                                                         std::string_view run_id,
                                                         std::string_view request_key) {
  // The request hash, the grant lookup and the normalizing below use the root found here, not the
  // spelling the caller sent.
  auto instance = core::repository_instance_for_root(root);
  if (!instance) return err(std::move(instance).error());

  auto guard = authority_lock(store);
  if (!guard) return err(std::move(guard).error().message());
  // An immediate transaction takes SQLite's write lock at once, so no other writer can add a row
  // with the same request key between the lookup and the insert.
  auto tx = sqlite::Transaction::begin_immediate(guard->db());
  if (!tx) return err(storage_error(tx.error()).message());

  const std::string request_hash = repository_request_hash(instance->canonical_root, tool, arguments);
  const std::string owner_key = owner_key_for_caller(caller);
  // Asked before any grant check: a repeated request gets its action back even when the grant has
  // since changed or gone, and the action's state tells the rest.
  auto earlier = earlier_action(*guard, owner_key, request_key, request_hash);
  if (!earlier) return err(std::move(earlier).error());
  if (earlier->has_value()) return std::move(**earlier);

  auto body = grant_body_for_root(*guard, instance->canonical_root);
  if (!body) return err(std::move(body).error());
  // A grant that no longer reads or verifies (a damaged row, a receipt key made anew) grants
  // nothing until the owner reauthorizes the folder; the caller is told that, not the reader's
  // or the signature check's own words.
  auto grant = core::parse_grant_json(*body);
  if (!grant || !verify_grant_signature(guard->services(), *grant)) {
    return err(std::string(kGrantNeedsReauthorization));
  }
  auto binding = check_grant_authorizing_link(guard->services(), *grant, tool);
  if (!binding) return err(std::move(binding).error());
  // Compared before the grant check so that a folder replaced under the grant reads as such,
  // not as the grant's own reauthorization text.
  if (grant->instance != *instance) return err("repository instance changed");
  // Read once, so the time the grant is judged by is also the action's `created_at` and the base
  // of its `expires_at`.
  const uint64_t now = guard->now();
  auto mode = core::authorize_grant_tool(*grant, binding->runner_identity, binding->pairing_id,
                                         binding->pair_generation, tool, now);
  if (!mode) return err(std::move(mode).error());

  // A missing `plan_id` is refused with the same text as a plan the grant does not list.
  if (tool == core::RepositoryTool::TestRun) {
    const std::optional<std::string> plan = json::Arguments(arguments).text("plan_id");
    const bool allowed =
        plan && std::find(grant->allowed_test_plans.begin(), grant->allowed_test_plans.end(),
                          *plan) != grant->allowed_test_plans.end();
    if (!allowed) return err("test plan is not in repository grant");
  }
  std::optional<core::PreparedRepositoryOperation> review;
  // Only this tool works from an earlier review; for the others `review` stays empty and the
  // normalizer receives a null pointer.
  if (tool == core::RepositoryTool::DiffApply) {
    auto found = durable_review_operation(*guard, arguments, *grant, owner_key);
    if (!found) return err(std::move(found).error());
    review = std::move(found).value();
  }

  auto operation = core::normalize_repo_tool_request(instance->canonical_root, tool, arguments,
                                                     review ? &*review : nullptr,
                                                     guard->repo_tools(), guard->clock());
  if (!operation) return err(std::move(operation).error());
  const std::string operation_hash = prepared_operation_hash(*operation);

  auto action_id = new_uuid_text();
  if (!action_id) return err(std::move(action_id).error());
  core::RepositoryAction action;
  action.action_id = std::move(action_id).value();
  action.tool = tool;
  action.grant_id = grant->grant_id;
  action.grant_epoch = grant->epoch;
  action.repository_instance_id = grant->instance.repository_instance_id;
  action.runner_identity = grant->runner_identity;
  action.pairing_id = grant->pairing_id;
  action.pair_generation = grant->pair_generation;
  // `as_object().set` below needs an object, so anything else is refused here first.
  if (!operation->normalized.is_object()) return err("normalized arguments must be an object");
  action.normalized_arguments = operation->normalized;
  // Links the action to its operation: the digest goes in before the action is hashed and signed,
  // and the same digest is stored in `operation_hash`.
  action.normalized_arguments.as_object().set("prepared_payload_hash", operation_hash);
  action.session_id = caller.caller_key;
  action.run_id = std::string(run_id);
  action.call_id = std::string(request_key);
  action.created_at = now;
  action.expires_at = now + core::kActionLifetimeSecs;
  // A mode that asks each time leaves the action "pending" until the owner decides; any other mode
  // that passed the grant check makes it "ready" at once.
  action.state = *mode == core::ToolMode::AskEachTime ? "pending" : "ready";
  // Has to come after the other fields are set and before the signing, because
  // `load_prepared_action` verifies the stored body and then compares a freshly computed hash with
  // this one.
  action.action_hash = core::repository_action_hash(action);

  auto signature = guard->services().sign_authority_payload(core::action_to_value(action));
  if (!signature) return err(std::move(signature).error());

  const std::string signature_text = core::encode_authority_value(*signature);
  const std::string body_text = core::write_action_json(action);
  const std::string operation_text = write_prepared_operation_json(*operation);
  // A trigger forbids later updates of the body, signature, operation and request columns, so what
  // is written here is final. The state is stored twice, in the body and in its own column, and
  // later changes reach only the column.
  auto inserted = guard->db().run(
      "INSERT INTO prepared_actions(id,grant_id,owner_key,request_key,request_hash,signature,"
      "body,operation,operation_hash,state) VALUES(?,?,?,?,?,?,?,?,?,?)",
      {std::string_view(action.action_id), std::string_view(action.grant_id),
       std::string_view(owner_key), request_key, std::string_view(request_hash),
       std::string_view(signature_text), std::string_view(body_text),
       std::string_view(operation_text), std::string_view(operation_hash),
       std::string_view(action.state)});
  if (!inserted) return err(storage_error(inserted.error()).message());
  if (auto committed = tx->commit(); !committed) {
    return err(storage_error(committed.error()).message());
  }
  return action;
}

Result<std::string> require_text_field(const json::Value& payload, std::string_view key) {
  const std::string malformed = "missing or malformed " + std::string(key);
  const json::Value* member = payload.is_object() ? payload.find(key) : nullptr;
  if (member == nullptr || !member->is_string()) return err(malformed);
  const std::string& text = member->as_string();
  if (text.empty() || text.size() > kMaxTextField) return err(malformed);
  // Steps by whole decoded characters, so a continuation byte is not mistaken for a control
  // character: C2 85 is U+0085 and refused, while C3 85 is the letter U+00C5 and passes. Invalid
  // UTF-8 ends the loop before its length is used.
  for (size_t pos = 0; pos < text.size();) {
    const utf8::Decoded d = utf8::decode_at(text, pos);
    if (!d.valid || is_control(d.scalar)) return err(malformed);
    pos += d.length;
  }
  return text;
}

}  // namespace kibo::runner
