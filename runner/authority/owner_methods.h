// The Mac owner's repository methods on the owner socket: the state view, connecting and
// reauthorizing a folder, tool modes, revocation, decisions and cancellation. Every change of a
// grant is signed, raises its epoch and withdraws the grant's actions that have not started.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "core/repository_authority/grant.h"
#include "runner/authority/mcp_requests.h"
#include "runner/authority/repository_authority_store.h"

namespace kibo::runner {

// At most this many allowed test plans, each id at most this many bytes.
inline constexpr size_t kMaxAllowedTestPlans = 16;
inline constexpr size_t kMaxTestPlanIdBytes = 64;
// Besides every action that waits for the owner, the state view lists at most this many of
// the newest other prepared actions.
inline constexpr size_t kStateActionLimit = 200;
// Actions are left out (and counted in `actions_left_out`) before the state's reply, or a page
// of `pending_actions`, would pass this many bytes: well inside the socket's 1 MiB frame with
// room for the device views added to the state.
inline constexpr size_t kStateReplyBudgetBytes = 512 * 1024;
// The repositories' share of that budget: those that do not fit are left out and counted in
// `repositories_left_out`, and so are the actions that name them.
inline constexpr size_t kStateRepositoryBudgetBytes = 384 * 1024;

// The authority the owner methods serve and how an approved action is started.
struct OwnerMethodSettings {
  std::shared_ptr<AuthorityStore> authority;  // the store the start opened; never null
  ActionRunner execution;
};

// The Mac owner acting through the socket: "mac_owner", "local-owner-uid-<uid>".
core::OwnerPrincipal mac_owner_principal(uint32_t peer_uid);

// Serves `state`, `pending_actions`, `grant_repository`, `set_modes`, `revoke_repository`,
// `decide_action`, `action_status` (any caller's action, whole) and `cancel_action` for the
// owner; any other method: "unsupported owner method". The state lists every action that waits
// for the owner in a compact view (ids, tool, grant, digests, sizes of the texts), oldest first
// while they fit its budget; when some do not, it says how many (`pending_left_out`) and after
// which action (`pending_next`) `pending_actions` lists the rest, page by page (payload
// `after`: the action id a page starts after; without it, from the oldest). `decide_action` takes an optional `action_hash`, the
// digest of the action as the owner read it; another action hash refuses the decision.
Result<json::Value> handle_owner_method(const json::Value& request, uint32_t peer_uid,
                                        const OwnerMethodSettings& settings);

using ToolModes = std::map<core::RepositoryTool, core::ToolMode>;

// The payload's `modes` as tool id to mode ("invalid tool modes: <reader's text>"); without
// it all four tools in allow_in_repository when defaults are wanted, else "modes required".
Result<ToolModes> read_modes_payload(const json::Object& payload, bool default_wanted);

// One stored grant row as `state` reads it.
struct StoredGrantBody {
  std::string id;
  std::string body;
  std::string root;  // the row's root column
};

// The repository records of the bodies in order, each with its shown state. A body that does
// not read or verify is logged at WARN and shown by its id and folder only, as
// "needs_reauthorization" with `damaged` true, so the owner can revoke or replace it.
json::Value grant_state_views(const AuthorityServices& services,
                              const std::vector<StoredGrantBody>& bodies, uint64_t now);

// A change of one grant: new modes for the named tools, or revocation.
struct SetModesChange {
  ToolModes modes;
};
struct RevokeChange {};
using GrantChange = std::variant<SetModesChange, RevokeChange>;

// Applies the change in one immediate transaction: the changed, signed grant's JSON value.
// Revoking a grant that no longer verifies writes a fresh revoked grant under its id, made by
// `principal`.
Result<json::Value> apply_grant_change(AuthorityStore& store, std::string_view grant_id,
                                       const GrantChange& change,
                                       const core::OwnerPrincipal& principal = {});

}  // namespace kibo::runner
