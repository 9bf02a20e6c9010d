/*
 * Applies the phone's grant changes and cancellations to the authority's database, each intent id
 * at most once. Both go through apply_once, which takes the authority lock and an immediate
 * transaction, looks for the id in owner_messages and then runs the change. The change and its
 * message row share one commit, so a stored row means that the intent has its outcome. Refusals
 * are stored as outcomes too, while a storage failure returns before the commit. A refused grant
 * change returns success with the reason in its row; a refused cancellation is also returned as an
 * error.
 */
#include "runner/authority/phone_intents.h"

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "base/utf8.h"
#include "core/repository_authority/instance.h"

namespace kibo::runner {
namespace {

using core::RepositoryTool;

// The four tools a complete mode map has to cover; also the order in which the signer check tries
// them.
constexpr RepositoryTool kToolOrder[] = {RepositoryTool::RepoRead, RepositoryTool::DiffGen,
                                         RepositoryTool::DiffApply, RepositoryTool::TestRun};
// Every action of the grant gets cancel_requested, but just the three states named here turn to
// revoked. A running action keeps its state.
constexpr std::string_view kWithdrawUnstartedActions =
    "UPDATE prepared_actions SET cancel_requested=1,state=CASE WHEN state IN "
    "('pending','ready','approved') THEN 'revoked' ELSE state END WHERE grant_id=?";
constexpr std::string_view kInsertMessage =
    "INSERT INTO owner_messages(id,nonce,grant_id,pair_id,kind,body,result) "
    "VALUES(?,?,?,?,?,?,?)";
// A published snapshot refuses an intent status whose detail is longer.
constexpr size_t kMaxStatusDetailBytes = 4096;

uint64_t saturating_add(uint64_t a, uint64_t b) {
  // Compares with the room that is left instead of adding first, because an unsigned sum wraps:
  // the maximum plus 90 would come out as 89 and turn an upper bound into a tiny number.
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// now < expires_at, created_at <= now + 1, expires_at <= created_at + 90.
bool intent_alive(uint64_t created_at, uint64_t expires_at, uint64_t now) {
  // With now at 1000, an intent created at 1001 and expiring at 1091 passes. One created at 1002
  // fails, and so does one created at 1000 that expires at 1091.
  return now < expires_at && created_at <= saturating_add(now, 1) &&
         expires_at <= saturating_add(created_at, kPhoneIntentLifetimeSecs);
}

// Why a grant intent's lifetime fails: one that asks to live too long is told so, not that it
// expired.
Status grant_intent_lifetime(uint64_t created_at, uint64_t expires_at, uint64_t now) {
  if (intent_alive(created_at, expires_at, now)) return {};
  // The first test keeps an intent that is both over and too long on the expired text. That text
  // also answers an intent of proper length that was created too far ahead of this clock.
  if (now < expires_at && expires_at > saturating_add(created_at, kPhoneIntentLifetimeSecs)) {
    return err(std::string(kIntentLifetimeTooLong));
  }
  return err(std::string("grant intent expired"));
}

// The intent's mode map read by tool: a wrong entry names the field and what it may hold
// rather than echoing the reader.
Result<std::map<RepositoryTool, core::ToolMode>> intent_tool_modes(
    const std::map<std::string, std::string>& given) {
  std::map<RepositoryTool, core::ToolMode> modes;
  for (const auto& [tool_id, mode_name] : given) {
    auto tool = core::parse_repository_tool(tool_id);
    if (!tool) {
      std::string allowed;
      for (RepositoryTool t : kToolOrder) {
        allowed += (allowed.empty() ? "" : ", ") + std::string(core::repository_tool_name(t));
      }
      // The unknown id is left out of the text. The mode error below can name its tool, because by
      // then the id has parsed as a known one.
      return err("grant intent tool_modes names an unknown tool; allowed tools: " + allowed);
    }
    auto mode = core::parse_tool_mode(mode_name);
    if (!mode) {
      std::string allowed;
      for (core::ToolMode m : {core::ToolMode::Disabled, core::ToolMode::AllowInRepository,
                               core::ToolMode::AskEachTime}) {
        allowed += (allowed.empty() ? "" : ", ") + std::string(core::tool_mode_name(m));
      }
      return err("grant intent tool_modes." + tool_id + " is not a tool mode; allowed modes: " +
                 allowed);
    }
    // Keyed by the parsed tool, so two ids that parsed to the same tool would merge into one
    // entry; changed_grant therefore compares the size of both maps.
    modes[*tool] = *mode;
  }
  return modes;
}

// The stored body and result of an intent id, none when it is new.
struct StoredMessage {
  std::string body;
  std::string result;
};
Result<std::optional<StoredMessage>> stored_message(AuthorityGuard& guard, std::string_view id) {
  auto query = guard.db().prepare("SELECT body,result FROM owner_messages WHERE id=?");
  if (!query) return err(storage_error(query.error()).message());
  if (auto bound = query->bind(1, id); !bound) return err(storage_error(bound.error()).message());
  auto row = query->step();
  if (!row) return err(storage_error(row.error()).message());
  // No row is a success with an empty optional; errors are kept for a failing query.
  if (!*row) return std::optional<StoredMessage>();
  return std::optional<StoredMessage>(StoredMessage{query->column_text(0), query->column_text(1)});
}

// Whether the intent id was handled before: true when its stored copy has the same body and a
// readable result (the earlier answer stands); `rebound` when the id comes back with another body.
Result<bool> already_handled(AuthorityGuard& guard, std::string_view id, const std::string& body,
                             std::string_view rebound) {
  auto seen = stored_message(guard, id);
  if (!seen) return err(std::move(seen).error());
  if (!*seen) return false;
  // Compared as whole text, so any difference in content under a known id counts as rebound.
  if ((*seen)->body != body) return err(std::string(rebound));
  // Parsed just to prove that it is readable: a damaged result gives an error, not a handled
  // intent.
  auto result = core::parse_authority_json((*seen)->result);
  if (!result) return err(std::move(result).error());
  return true;
}

// The issued snapshot of that id and revision; none when it was never issued (or was pruned
// after it expired).
AuthorityResult<std::optional<core::RepositoryApprovalSnapshot>> issued_snapshot(
    AuthorityGuard& guard, std::string_view id, uint64_t revision) {
  auto query = guard.db().prepare("SELECT body FROM issued_snapshots WHERE id=? AND revision=?");
  // The error keeps its kind here, unlike in stored_message, because the callers have to tell a
  // storage failure from a refusal.
  if (!query) return err(storage_error(query.error()));
  if (auto bound = query->bind_all({id, sqlite::Unsigned{revision}}); !bound) {
    return err(storage_error(bound.error()));
  }
  auto row = query->step();
  if (!row) return err(storage_error(row.error()));
  if (!*row) return std::optional<core::RepositoryApprovalSnapshot>();
  auto parsed = core::parse_approval_snapshot(query->column_text(0));
  // A row that does not parse is reported as damaged. Returning none instead would make the
  // callers refuse the intent as naming an unissued snapshot.
  if (!parsed) return err(damaged(std::move(parsed).error()));
  return std::optional<core::RepositoryApprovalSnapshot>(std::move(parsed).value());
}

// The stored outcome of a refused intent: "expired" once its time is over, else "rejected",
// with the refusal's text (cut to what a snapshot carries).
std::string rejection_json(std::string_view intent_id, uint64_t expires_at, uint64_t now,
                           std::string_view reason) {
  core::RepositoryGrantIntentStatus status;
  status.intent_id = std::string(intent_id);
  // An expiry equal to now counts as expired, as in intent_alive. The clock alone picks the
  // status, so an intent refused for some other reason also reads expired once its time is over;
  // the detail still gives that reason.
  status.status = now >= expires_at ? "expired" : "rejected";
  status.detail = std::string(utf8::cut_at_boundary(reason, kMaxStatusDetailBytes));
  return core::grant_intent_status_json(status);
}

// Steps 3 to 9 of a grant intent: the changed, re-signed grant, or the text that rejects it.
AuthorityResult<core::RepositoryGrant> changed_grant(AuthorityGuard& guard,
                                                     const core::RepositoryGrantIntent& g,
                                                     uint64_t now) {
  // Errors wrapped in refused become the intent's final answer. Those from the snapshot and grant
  // loads are passed on unwrapped, so that apply_grant_intent can see whether the store itself
  // failed.
  if (Status alive = grant_intent_lifetime(g.created_at, g.expires_at, now); !alive) {
    return err(refused(std::move(alive).error()));
  }
  auto snapshot = issued_snapshot(guard, g.snapshot_id, g.snapshot_revision);
  if (!snapshot) return err(std::move(snapshot).error());
  if (!*snapshot) return err(refused("grant intent references an unissued snapshot"));
  const core::RepositoryApprovalSnapshot& s = **snapshot;
  auto loaded = load_repository_grant(guard, g.grant_id);
  if (!loaded) return err(std::move(loaded).error());
  core::RepositoryGrant grant = std::move(loaded).value();

  // The intent has to match the snapshot the phone saw, and the grant as it stands now has to be
  // at that snapshot's epoch. If the phone saw epoch 4 and another change has since made it 5, the
  // intent is refused instead of overwriting the newer grant. The snapshot must also last at least
  // as long as the intent.
  if (s.recipient_pair_id != g.pair_id || s.recipient_generation != g.pair_generation ||
      s.grant_id != g.grant_id || s.grant_epoch != g.expected_grant_epoch ||
      s.repository_instance_id != g.repository_instance_id ||
      s.target_runner_identity != g.target_runner_identity || s.expires_at < now ||
      s.expires_at < g.expires_at || s.grant_epoch != grant.epoch ||
      grant.instance.repository_instance_id != g.repository_instance_id ||
      grant.runner_identity != g.target_runner_identity) {
    return err(refused("grant intent snapshot, epoch, repository or recipient changed"));
  }
  // Comes before the operation is looked at, so it holds for a revoke as well as for a mode
  // change.
  if (Status same = core::check_repository_instance(grant.instance); !same) {
    return err(refused(std::move(same).error()));
  }
  const AuthorityServices& services = guard.services();
  // One tool the device may approve is enough to sign, and a revoke asks for no more. set_modes
  // checks the device again below for each tool it leaves enabled.
  bool signer = false;
  for (RepositoryTool tool : kToolOrder) {
    if (services.check_approving_device(g.pair_id, g.device_identity, g.pair_generation,
                                        core::repository_tool_name(tool))) {
      signer = true;
      break;
    }
  }
  if (!signer) return err(refused("grant intent signer is no longer an eligible owner pair"));

  if (g.operation == "revoke") {
    // A revoke disables the modes itself, so a map sent along with it is refused and not silently
    // ignored.
    if (!g.tool_modes.empty()) return err(refused("revoke cannot set modes"));
    grant.state = std::string(core::kGrantRevoked);
    for (auto& [tool, mode] : grant.tool_modes) mode = core::ToolMode::Disabled;
  } else if (g.operation == "set_modes") {
    // A mode change cannot bring back a revoked grant: any state other than active is turned down.
    if (grant.state != core::kGrantActive) {
      return err(refused("initial or revoked root requires native Mac selection"));
    }
    auto read = intent_tool_modes(g.tool_modes);
    if (!read) return err(refused(std::move(read).error()));
    const std::map<RepositoryTool, core::ToolMode>& modes = *read;
    // Four distinct tools must be present, or modes.at below would throw for a missing one. The
    // count of the given map also refuses extra ids that merged, such as five ids for four tools.
    if (modes.size() != 4 || g.tool_modes.size() != 4) {
      return err(refused("complete mode map required"));
    }
    for (RepositoryTool tool : kToolOrder) {
      const core::ToolMode mode = modes.at(tool);
      // Turning a tool off skips these checks, so a device that may no longer approve that tool
      // can still disable it.
      if (mode != core::ToolMode::Disabled) {
        if (Status paired = services.check_approving_device(g.pair_id, g.device_identity,
                                                            g.pair_generation,
                                                            core::repository_tool_name(tool));
            !paired) {
          return err(refused(std::move(paired).error()));
        }
        auto binding = check_grant_authorizing_link(services, grant, tool);
        if (!binding) return err(refused(std::move(binding).error()));
        // The link that authorizes the tool now must carry the grant's own runner, pairing and
        // generation; a later pairing does not take over the grant.
        if (binding->runner_identity != grant.runner_identity ||
            binding->pairing_id != grant.pairing_id ||
            binding->pair_generation != grant.pair_generation) {
          return err(refused("original grant lineage changed"));
        }
      }
      // Changes the local copy, so a refusal at a later tool discards the earlier ones and no
      // partial set of modes is stored.
      grant.tool_modes[tool] = mode;
    }
  } else {
    return err(refused("unsupported grant intent operation"));
  }

  // Adding 1 to the maximum would wrap to 0, and epochs that repeat could match old snapshots
  // again.
  if (grant.epoch == std::numeric_limits<uint64_t>::max()) {
    return err(refused("grant epoch exhausted"));
  }
  // Moves on every accepted change, even when the modes end up the same, so snapshots issued at
  // the earlier epoch no longer match.
  grant.epoch += 1;
  // The old signature belongs to the previous epoch and modes, so it is cleared before the grant
  // is signed again.
  grant.issuer_signature = json::Value();
  auto signed_grant = sign_repository_grant(services, std::move(grant));
  if (!signed_grant) return err(refused(std::move(signed_grant).error()));
  return std::move(signed_grant).value();
}

// Steps 3 to 7 of a cancellation: the action it may cancel, or the text that refuses it.
AuthorityResult<core::RepositoryAction> cancellable_action(
    AuthorityGuard& guard, const core::RepositoryCancellationIntent& c, uint64_t now) {
  // The loads come before the expiry check, so a failed load is reported with its own error even
  // when the intent is over.
  auto action = load_prepared_action(guard, c.request_id);
  if (!action) return err(std::move(action).error());
  auto grant = load_repository_grant(guard, action->grant_id);
  if (!grant) return err(std::move(grant).error());
  auto snapshot = issued_snapshot(guard, c.snapshot_id, c.snapshot_revision);
  if (!snapshot) return err(std::move(snapshot).error());
  if (!*snapshot) return err(refused("cancellation snapshot was never issued"));
  const core::RepositoryApprovalSnapshot& s = **snapshot;

  // Said apart from the binding below, so that the phone learns why.
  if (!intent_alive(c.created_at, c.expires_at, now)) {
    return err(refused("cancellation intent expired"));
  }
  // The id and the hash have to match within one entry; an id from one entry and a hash from
  // another do not count.
  bool listed = false;
  for (const auto& entry : s.actions) {
    if (entry.request_id == c.request_id && entry.action_hash == c.action_hash) listed = true;
  }
  // Intent, snapshot, action and grant all have to agree. With the snapshot and the action at
  // epoch 4 and the grant already at 5, the cancellation is refused.
  if (s.expires_at < c.expires_at || s.recipient_pair_id != c.pair_id ||
      s.recipient_generation != c.pair_generation || s.grant_id != c.grant_id ||
      s.grant_epoch != c.expected_grant_epoch ||
      s.repository_instance_id != c.repository_instance_id ||
      s.target_runner_identity != c.target_runner_identity ||
      action->action_hash != c.action_hash || action->runner_identity != c.target_runner_identity ||
      action->repository_instance_id != c.repository_instance_id ||
      action->grant_id != c.grant_id || s.grant_epoch != action->grant_epoch ||
      s.grant_epoch != grant->epoch || !listed) {
    return err(refused("cancellation is not bound to the current action/recipient/snapshot/epoch"));
  }
  // Asks about this action's own tool, whereas a grant change accepts a signer who may approve any
  // one of the four.
  if (Status paired = guard.services().check_approving_device(
          c.pair_id, c.device_identity, s.recipient_generation,
          core::repository_tool_name(action->tool));
      !paired) {
    return err(refused(std::move(paired).error()));
  }
  const std::string& state = action->state;
  // A pending action is turned down here as well; a change of its grant is what withdraws that
  // one.
  if (state != "ready" && state != "approved" && state != "running") {
    return err(
        refused("action is already terminal or not authorized; cancellation does not undo writes"));
  }
  return std::move(action).value();
}

// Writes inside the caller's transaction and leaves the commit to the caller. The values are bound
// by position, so their order has to follow the columns in kInsertMessage.
Status insert_message(AuthorityGuard& guard, std::string_view id, std::string_view nonce,
                      std::string_view grant_id, std::string_view pair_id, std::string_view kind,
                      std::string_view body, std::string_view result) {
  auto inserted =
      guard.db().run(kInsertMessage, {id, nonce, grant_id, pair_id, kind, body, result});
  if (!inserted) return err(storage_error(inserted.error()).message());
  return {};
}

// Runs `apply` for an intent once: under the authority's lock, in an immediate transaction, after
// the check that the id was not handled before (the same body again is done; another body is
// refused with `rebound`). `apply` commits what it keeps.
Status apply_once(AuthorityStore& store, std::string_view intent_id, const std::string& body,
                  std::string_view rebound,
                  const std::function<Status(AuthorityGuard*, sqlite::Transaction*)>& apply) {
  // Declared before the transaction and so destroyed after it: the lock is still held when the
  // transaction object goes away.
  auto guard = authority_lock(store);
  if (!guard) return err(std::move(guard).error().message());
  auto tx = sqlite::Transaction::begin_immediate(guard->db());
  if (!tx) return err(storage_error(tx.error()).message());
  auto handled = already_handled(*guard, intent_id, body, rebound);
  if (!handled) return err(std::move(handled).error());
  // A repeat is a success even when the first answer was a refusal; nothing has been written at
  // this point.
  if (*handled) return {};
  return apply(&*guard, &*tx);
}

}  // namespace

// A stored refusal counts as settled too. A failed lock or read gives false, which does no harm to
// the once-only rule, since apply_once looks the id up again.
bool intent_settled(AuthorityStore& store, std::string_view intent_id) {
  auto guard = authority_lock(store);
  if (!guard) return false;
  auto seen = stored_message(*guard, intent_id);
  return seen && seen->has_value();
}

Status apply_grant_intent(AuthorityStore& store, const core::RepositoryGrantIntent& g) {
  // Written from the parsed intent and not from the received text, so the replay check compares
  // content and not formatting.
  const std::string body = core::grant_intent_json(g);
  return apply_once(
      store, g.intent_id, body, "intent id replayed with different content",
      [&](AuthorityGuard* guard, sqlite::Transaction* tx) -> Status {
        // Read once, so that the checks and the choice between expired and rejected use the same
        // moment.
        const uint64_t now = guard->now();
        auto changed = changed_grant(*guard, g, now);
        // A failure of the store itself is returned and stored nowhere: the intent is tried
        // again on the next pass. Every other failure is the intent's own and is final.
        if (!changed && changed.error().is_storage_failure()) {
          return err(std::move(changed).error().message());
        }
        std::string result;
        if (changed) {
          const std::string grant_body = core::write_grant_json(*changed);
          auto updated =
              guard->db().run("UPDATE repository_grants SET body=? WHERE id=?",
                              {std::string_view(grant_body), std::string_view(g.grant_id)});
          if (!updated) return err(storage_error(updated.error()).message());
          // Runs for set_modes as well as for revoke, because unstarted actions were prepared
          // under the epoch that has just ended.
          auto withdrawn =
              guard->db().run(kWithdrawUnstartedActions, {std::string_view(g.grant_id)});
          if (!withdrawn) return err(storage_error(withdrawn.error()).message());
          core::RepositoryGrantIntentStatus status;
          status.intent_id = g.intent_id;
          status.status = "applied";
          // For a set_modes on a grant at epoch 4 this reads "set_modes applied at grant epoch 5".
          status.detail = g.operation + " applied at grant epoch " + std::to_string(changed->epoch);
          result = core::grant_intent_status_json(status);
        } else {
          result = rejection_json(g.intent_id, g.expires_at, now, changed.error().message());
        }
        // Applied and refused changes both arrive here, so either one uses up the intent id and
        // returns success after the commit.
        if (Status stored = insert_message(*guard, g.intent_id, g.nonce, g.grant_id, g.pair_id,
                                           "grant_intent", body, result);
            !stored) {
          return stored;
        }
        if (auto committed = tx->commit(); !committed)
          return err(storage_error(committed.error()).message());
        return {};
      });
}

Status apply_cancellation_intent(AuthorityStore& store,
                                 const core::RepositoryCancellationIntent& c) {
  const std::string body = core::cancellation_intent_json(c);
  return apply_once(
      store, c.intent_id, body, "cancellation identity rebound",
      [&](AuthorityGuard* guard, sqlite::Transaction* tx) -> Status {
        const uint64_t now = guard->now();
        auto action = cancellable_action(*guard, c, now);
        if (!action) {
          // Leaves before anything is stored, so the same intent id can be tried again.
          if (action.error().is_storage_failure()) return err(std::move(action).error().message());
          // Refused for good: kept under the intent's id, so that the file read again on a later
          // pass (still within its lifetime, the action perhaps running by then) never cancels.
          if (Status stored = insert_message(
                  *guard, c.intent_id, c.nonce, c.grant_id, c.pair_id, kCancellationRefusalKind,
                  body, rejection_json(c.intent_id, c.expires_at, now, action.error().message()));
              !stored) {
            return stored;
          }
          if (auto committed = tx->commit(); !committed) {
            return err(storage_error(committed.error()).message());
          }
          // The caller gets the refusal as an error this once, after it is committed; the same
          // body delivered again returns success from apply_once.
          return err(std::move(action).error().message());
        }
        // The state as loaded in this transaction; the update below changes the row and not this
        // copy, and the result is worded from it.
        const std::string state = action->state;
        // A ready or approved action ends here at once. A running one keeps its state and gets the
        // flag alone, so this does not claim that its work has stopped.
        auto changed = guard->db().run(
            "UPDATE prepared_actions SET cancel_requested=1,state=CASE WHEN state IN "
            "('ready','approved') THEN 'cancelled' ELSE state END WHERE id=?",
            {std::string_view(action->action_id)});
        if (!changed) return err(storage_error(changed.error()).message());

        // cancellable_action lets ready, approved and running through, so whatever is not running
        // was cancelled by the update. An approved action gives cancelled true; a running one
        // gives state running and cancelled false.
        const bool running = state == "running";
        const json::Value result(json::Object{
            {"action_id", action->action_id},
            {"intent_id", c.intent_id},
            {"state", running ? "running" : "cancelled"},
            {"cancel_requested", true},
            {"cancelled", !running},
            {"note", kCancellationNote},
        });
        if (Status stored =
                insert_message(*guard, c.intent_id, c.nonce, c.grant_id, c.pair_id, "cancellation",
                               body, core::encode_authority_value(result));
            !stored) {
          return stored;
        }
        // Until this succeeds neither the action's change nor the message row is kept, so a failed
        // commit does not use up the intent id.
        if (auto committed = tx->commit(); !committed)
          return err(storage_error(committed.error()).message());
        return {};
      });
}

}  // namespace kibo::runner
