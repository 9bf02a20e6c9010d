// Owner decisions on prepared actions (recorded once, signed, bound to the action hash, the
// grant epoch and the approving principal), their exact re-check right before execution,
// cancellation, the status of an action and the check that a caller owns it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "core/repository_authority/action.h"
#include "core/repository_authority/grant.h"
#include "runner/authority/prepare.h"
#include "runner/authority/repository_authority_store.h"

namespace kibo::runner {

// A decision is valid at most this long after it is recorded.
inline constexpr uint64_t kDecisionLifetimeSecs = 90;

// Records "approve" or "decline" for a pending action: {action_id, state} with the new public
// status, or {action_id, state, idempotent: true} when exactly this decision was recorded
// before; every other failure leaves the store unchanged.
Result<json::Value> record_owner_decision(AuthorityStore& store, std::string_view action_id,
                                          std::string_view decision, std::string_view decision_id,
                                          std::string_view nonce,
                                          std::optional<std::string_view> expected_action_hash,
                                          const core::OwnerPrincipal& principal,
                                          uint64_t requested_expiry);

// The action and its grant when the action may run now: lineage unchanged and, for an
// ask-each-time tool, an unexpired signed approval of exactly this action. Runs on the
// caller's guard (and transaction).
struct AuthorizedAction {
  core::RepositoryAction action;
  core::RepositoryGrant grant;
};
Result<AuthorizedAction> require_exact_owner_decision(AuthorityGuard& guard,
                                                      std::string_view action_id,
                                                      core::RepositoryTool tool);

// Cancels a pending, approved or ready action and flags any other; its status afterwards, or
// "action unavailable" when no action has that id.
inline constexpr std::string_view kCancelUnavailable = "action unavailable";
AuthorityResult<json::Value> cancel_prepared_action(AuthorityStore& store,
                                                    std::string_view action_id);

// {action_id, tool, state, action_hash, normalized_arguments, repository_root, receipt, action,
// grant}; `state` reads "expired" for an open action past its expiry; `start_error` is added
// when the action's worker last failed to claim it.
AuthorityResult<json::Value> action_status(AuthorityStore& store, std::string_view action_id);

// Succeeds when the caller prepared the action; "action belongs to another caller" otherwise.
Status check_action_owner(AuthorityStore& store, std::string_view action_id,
                          const AuthorityCaller& caller);

}  // namespace kibo::runner
