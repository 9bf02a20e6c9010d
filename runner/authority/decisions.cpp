/*
 * Settles prepared repository actions: records the owner's signed decision, checks it again before
 * an action is authorized, cancels actions and reports their status. Recording stores the decision
 * and moves the action's state in one transaction. Authorizing does not rely on that alone: it
 * repeats the grant and link checks as of that moment and compares the stored row with its signed
 * payload. Functions that take a store lock it themselves, while those that take a guard work
 * under a lock the caller already holds.
 */
#include "runner/authority/decisions.h"

#include <algorithm>
#include <utility>

namespace kibo::runner {
namespace {

// The grant of the action with its current binding and the mode of the tool at `now`.
struct CheckedGrant {
  core::RepositoryGrant grant;
  core::ApprovalBinding binding;
  core::ToolMode mode = core::ToolMode::Disabled;
};

// The link check comes before the authorization because it supplies the runner identity, pair and
// generation that the grant is authorized against. They come from the link and not from the
// action, which lets a caller compare the action with them afterwards.
Result<CheckedGrant> checked_grant(AuthorityGuard& guard, const core::RepositoryAction& action,
                                   uint64_t now) {
  auto grant = load_repository_grant(guard, action.grant_id);
  if (!grant) return err(std::move(grant).error().message());
  auto binding = check_grant_authorizing_link(guard.services(), *grant, action.tool);
  if (!binding) return err(std::move(binding).error());
  auto mode = core::authorize_grant_tool(*grant, binding->runner_identity, binding->pairing_id,
                                         binding->pair_generation, action.tool, now);
  if (!mode) return err(std::move(mode).error());
  return CheckedGrant{std::move(grant).value(), std::move(binding).value(), *mode};
}

AuthorityResult<json::Value> status_under_guard(AuthorityGuard& guard, std::string_view action_id) {
  auto action = load_prepared_action(guard, action_id);
  if (!action) return err(std::move(action).error());
  const bool open = action->state == "pending" || action->state == "ready" ||
                    action->state == "approved";
  // Only the reported state changes; the row keeps its own. An approved action that was not used
  // in time therefore shows as expired here.
  const std::string status = open && action->expires_at <= guard.now()
                                 ? std::string("expired")
                                 : std::string(authority_state_names(action->state));
  auto grant = load_repository_grant(guard, action->grant_id);
  if (!grant) return err(std::move(grant).error());

  // Keeps its default value when the action has no receipt row, so the "receipt" member is present
  // in every status.
  json::Value receipt;
  auto query = guard.db().prepare("SELECT body FROM action_receipts WHERE action_id=?");
  if (!query) return err(storage_error(query.error()));
  if (auto bound = query->bind(1, action_id); !bound) return err(storage_error(bound.error()));
  auto row = query->step();
  if (!row) return err(storage_error(row.error()));
  if (*row) {
    auto parsed = core::parse_authority_json(query->column_text(0));
    if (!parsed) return err(damaged(std::move(parsed).error()));
    receipt = std::move(parsed).value();
  }
  json::Value status_value(json::Object{
      {"action_id", action->action_id},
      {"tool", core::repository_tool_name(action->tool)},
      {"state", status},
      {"action_hash", action->action_hash},
      {"normalized_arguments", action->normalized_arguments},
      {"repository_root", grant->instance.canonical_root},
      {"receipt", std::move(receipt)},
      {"action", core::action_to_value(*action)},
      {"grant", core::grant_to_value(*grant)},
  });
  // Why an action that was to run has not: its worker's claim failed.
  if (auto start_error = guard.store().start_errors().find(action_id)) {
    status_value.as_object().set("start_error", std::move(*start_error));
  }
  return status_value;
}

}  // namespace

Result<json::Value> record_owner_decision(AuthorityStore& store, std::string_view action_id,
                                          std::string_view decision, std::string_view decision_id,
                                          std::string_view nonce,
                                          std::optional<std::string_view> expected_action_hash,
                                          const core::OwnerPrincipal& principal,
                                          uint64_t requested_expiry) {
  if (decision != "approve" && decision != "decline") {
    return err("decision must be approve or decline");
  }
  auto guard = authority_lock(store);
  if (!guard) return err(std::move(guard).error().message());
  // Holding the write lock from here on means that of two competing decisions the second sees the
  // first one's row and is refused or answered as a repeat.
  auto tx = sqlite::Transaction::begin_immediate(guard->db());
  if (!tx) return err(storage_error(tx.error()).message());

  auto action = load_prepared_action(*guard, action_id);
  if (!action) return err(std::move(action).error().message());
  // The hash is optional: without one the decision applies to the action as stored, with one it
  // must match exactly.
  if (expected_action_hash && *expected_action_hash != action->action_hash) {
    return err("decision action hash mismatch");
  }
  {
    auto earlier =
        guard->db().prepare("SELECT decision_id,decision FROM owner_decisions WHERE action_id=?");
    if (!earlier) return err(storage_error(earlier.error()).message());
    if (auto bound = earlier->bind(1, action_id); !bound) {
      return err(storage_error(bound.error()).message());
    }
    auto row = earlier->step();
    if (!row) return err(storage_error(row.error()).message());
    if (*row) {
      // A repeat of the same id and the same answer is acknowledged with the action's present
      // state, and nothing is written. Approve under id "d1" sent twice succeeds twice; decline
      // under "d1", or approve under "d2", is refused. This stands before the grant and expiry
      // checks so that a retry still gets its answer after the action has moved on.
      if (earlier->column_text(0) == decision_id && earlier->column_text(1) == decision) {
        return json::Value(json::Object{
            {"action_id", action->action_id},
            {"state", authority_state_names(action->state)},
            {"idempotent", true},
        });
      }
      return err("action was already settled by the first valid decision");
    }
  }

  // Read once, so the grant check, the expiry tests and the decision's own expiry all use the same
  // moment.
  const uint64_t now = guard->now();
  auto checked = checked_grant(*guard, *action, now);
  if (!checked) return err(std::move(checked).error());
  // A paired device must be eligible for this tool right now, for declining as well as approving.
  // The Mac's owner needs no device check, and any other kind of principal is refused.
  if (principal.kind == core::kPairedDevice) {
    if (Status paired = guard->services().check_approving_device(
            principal.pairing_id, principal.device_id, principal.pair_generation,
            core::repository_tool_name(action->tool));
        !paired) {
      return err(std::move(paired).error());
    }
  } else if (principal.kind != core::kMacOwner) {
    return err("invalid owner principal");
  }
  // Only a pending action can be decided. A change of the grant's epoch since the action was
  // prepared also rules it out, because the action was drawn up under other terms.
  if (action->state != "pending" || action->expires_at <= now ||
      action->grant_epoch != checked->grant.epoch || requested_expiry <= now) {
    return err("action is no longer pending under this grant epoch");
  }
  // The earliest of the three limits wins, so a decision never outlasts its action. With a
  // requested expiry of 1200 and an action ending at 1100, the result is at most 1100.
  const uint64_t expires_at =
      std::min({now + kDecisionLifetimeSecs, requested_expiry, action->expires_at});

  // Exactly this object is signed and stored. Authorization later reads several of its members by
  // name, so renaming one would make decisions already stored fail that check.
  const json::Value payload(json::Object{
      {"action_id", action->action_id},
      {"action_hash", action->action_hash},
      {"decision_id", decision_id},
      {"decision", decision},
      {"principal", core::owner_principal_to_value(principal)},
      {"nonce", nonce},
      {"expires_at", expires_at},
  });
  auto signature = guard->services().sign_authority_payload(payload);
  if (!signature) return err(std::move(signature).error());
  const std::string body = core::encode_authority_value(
      json::Value(json::Object{{"payload", payload}, {"signature", std::move(signature).value()}}));
  auto inserted = guard->db().run(
      "INSERT INTO owner_decisions(action_id,decision_id,nonce,decision,expires_at,body) "
      "VALUES(?,?,?,?,?,?)",
      {action_id, decision_id, nonce, decision, sqlite::Unsigned{expires_at},
       std::string_view(body)});
  if (!inserted) return err(storage_error(inserted.error()).message());
  const std::string_view state = decision == "approve" ? "approved" : "declined";
  // Belongs to the same transaction as the insert: without it a decided action could stay pending
  // while its decision row blocks every further answer.
  auto moved = guard->db().run("UPDATE prepared_actions SET state=? WHERE id=?", {state, action_id});
  if (!moved) return err(storage_error(moved.error()).message());
  if (auto committed = tx->commit(); !committed) {
    return err(storage_error(committed.error()).message());
  }
  return json::Value(json::Object{
      {"action_id", action->action_id},
      {"state", authority_state_names(state)},
  });
}

Result<AuthorizedAction> require_exact_owner_decision(AuthorityGuard& guard,
                                                      std::string_view action_id,
                                                      core::RepositoryTool tool) {
  auto action = load_prepared_action(guard, action_id);
  if (!action) return err(std::move(action).error().message());
  const uint64_t now = guard.now();
  // The tool asked for is the one checked; an action of another tool fails the lineage below.
  core::RepositoryAction as_tool = *action;
  as_tool.tool = tool;
  auto checked = checked_grant(guard, as_tool, now);
  if (!checked) return err(std::move(checked).error());
  const core::RepositoryGrant& grant = checked->grant;
  const core::ApprovalBinding& binding = checked->binding;
  // Everything the action was prepared under must still hold. An action made at pair generation 2
  // is refused once the link reports generation 3, even if the owner had approved it.
  if (action->expires_at <= now || action->tool != tool || action->grant_epoch != grant.epoch ||
      action->repository_instance_id != grant.instance.repository_instance_id ||
      action->runner_identity != binding.runner_identity ||
      action->pairing_id != binding.pairing_id ||
      action->pair_generation != binding.pair_generation) {
    return err("action expired or authority lineage changed");
  }
  // In this mode the grant itself is the permission, so no decision row is looked for. The expiry
  // and lineage tests above still apply.
  if (checked->mode == core::ToolMode::AllowInRepository) {
    return AuthorizedAction{std::move(action).value(), grant};
  }

  auto query =
      guard.db().prepare("SELECT decision,expires_at,body FROM owner_decisions WHERE action_id=?");
  if (!query) return err(storage_error(query.error()).message());
  if (auto bound = query->bind(1, action_id); !bound) {
    return err(storage_error(bound.error()).message());
  }
  auto row = query->step();
  if (!row) return err(storage_error(row.error()).message());
  if (!*row) return err("action requires an exact owner decision");
  const std::string decision = query->column_text(0);
  const int64_t expires_at = query->column_int64(1);
  auto body = core::parse_authority_json(query->column_text(2));
  if (!body) return err(std::move(body).error());
  const json::Value* payload = body->find("payload");
  const json::Value* signature = body->find("signature");
  if (payload == nullptr || signature == nullptr) {
    return err("authority record malformed: owner decision without payload or signature");
  }
  // The signature is checked before any payload member is compared, so the comparisons below work
  // on signed values.
  if (Status verified = guard.services().verify_authority_payload(*payload, *signature);
      !verified) {
    return err(std::move(verified).error());
  }
  // Gives null both for a missing member and for one that is not a string, so either makes the
  // comparison fail instead of being dereferenced.
  auto text_of = [&](std::string_view key) -> const std::string* {
    const json::Value* v = payload->find(key);
    return v == nullptr ? nullptr : v->get_string();
  };
  const json::Value* payload_expiry = payload->find("expires_at");
  // The columns and the signed payload must agree on the answer and the expiry, so a changed
  // column alone does not pass. The sign test has to come before the cast: -1 would become the
  // largest unsigned number and look unexpired.
  const bool exact =
      decision == "approve" && expires_at >= 0 && static_cast<uint64_t>(expires_at) > now &&
      text_of("action_hash") != nullptr && *text_of("action_hash") == action->action_hash &&
      text_of("action_id") != nullptr && *text_of("action_id") == action->action_id &&
      text_of("decision") != nullptr && *text_of("decision") == decision &&
      payload_expiry != nullptr && payload_expiry->is_integer() &&
      payload_expiry->get_i64() == std::optional<int64_t>(expires_at);
  if (!exact) return err("action requires an unexpired exact owner decision");
  const json::Value* principal_value = payload->find("principal");
  if (principal_value == nullptr) return err("action requires an unexpired exact owner decision");
  auto principal = core::parse_owner_principal(*principal_value);
  if (!principal) return err("authority record malformed: " + principal.error());
  // The device is checked again because its link or eligibility may have ended since it approved;
  // the approval then no longer counts.
  if (principal->kind == core::kPairedDevice) {
    if (Status paired = guard.services().check_approving_device(
            principal->pairing_id, principal->device_id, principal->pair_generation,
            core::repository_tool_name(tool));
        !paired) {
      return err(std::move(paired).error());
    }
  }
  return AuthorizedAction{std::move(action).value(), grant};
}

AuthorityResult<json::Value> cancel_prepared_action(AuthorityStore& store,
                                                    std::string_view action_id) {
  {
    auto guard = authority_lock(store);
    if (!guard) return err(std::move(guard).error());
    // The flag is set whatever the state, but only the three open states become cancelled, so an
    // action in another state keeps it and just carries the request. SQLite counts matched rows
    // even when no value changes, so cancelling twice succeeds and 0 means that no action has this
    // id.
    auto changed = guard->db().run(
        "UPDATE prepared_actions SET cancel_requested=1,state=CASE WHEN state IN "
        "('pending','approved','ready') THEN 'cancelled' ELSE state END WHERE id=?",
        {action_id});
    if (!changed) return err(storage_error(changed.error()));
    if (*changed == 0) {
      return err(AuthorityError(AuthorityErrorKind::ActionUnavailable,
                                std::string(kCancelUnavailable)));
    }
  }
  // The block above has released its guard by now, because action_status takes the lock itself.
  return action_status(store, action_id);
}

AuthorityResult<json::Value> action_status(AuthorityStore& store, std::string_view action_id) {
  auto guard = authority_lock(store);
  if (!guard) return err(std::move(guard).error());
  return status_under_guard(*guard, action_id);
}

Status check_action_owner(AuthorityStore& store, std::string_view action_id,
                          const AuthorityCaller& caller) {
  auto guard = authority_lock(store);
  if (!guard) return err(std::move(guard).error().message());
  auto query = guard->db().prepare("SELECT owner_key FROM prepared_actions WHERE id=?");
  if (!query) return err(storage_error(query.error()).message());
  if (auto bound = query->bind(1, action_id); !bound) {
    return err(storage_error(bound.error()).message());
  }
  if (auto row = query->step(); !row) {
    return err(storage_error(row.error()).message());
  } else if (!*row) {
    return err(std::string(kNoSuchAction));
  }
  // The query still stands on the row read above, so its column can be read here. The stored key
  // is compared with one derived afresh from the caller.
  if (query->column_text(0) != owner_key_for_caller(caller)) {
    return err("action belongs to another caller");
  }
  return {};
}

}  // namespace kibo::runner
