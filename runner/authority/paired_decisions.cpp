/*
 * Picks out the phone decisions that answer one request exactly, and applies a single decision to
 * the stored action. Collecting drops a decision that does not fit with a DEBUG line and returns
 * an error for the link, the request or the read. Settling does not rely on that filter: it checks
 * the decision again, first against the stored request and then against the loaded action, before
 * it cancels, or records and perhaps starts a worker. The authority lock is held for each of these
 * two lookups and released in between.
 */
#include "runner/authority/paired_decisions.h"

#include <limits>
#include <string>
#include <utility>

#include "base/log.h"
#include "runner/authority/decisions.h"

namespace kibo::runner {
namespace {

using core::RepositoryApprovalDecision;
using core::RepositoryApprovalRequest;

// D repeats the request it answers and expires no later.
bool matches_request(const RepositoryApprovalDecision& d, const RepositoryApprovalRequest& r,
                     const std::string& request_hash) {
  // An equal expiry passes. The pair fields are compared with the request's recipient, so a
  // decision from another generation of the same pair does not match.
  return d.request_hash == request_hash && d.action_hash == r.action_hash &&
         d.target_runner_identity == r.target_runner_identity &&
         d.repository_instance_id == r.repository_instance_id && d.grant_id == r.grant_id &&
         d.grant_epoch == r.grant_epoch && d.pair_id == r.recipient_pair_id &&
         d.expires_at <= r.expires_at && d.pair_generation == r.recipient_generation;
}

// The stored request the decision names, checked against it ("under the lock").
Status check_durable_request(AuthorityStore& store, const RepositoryApprovalDecision& d) {
  // The guard is local, so the lock ends with this function and settle_paired_decision can take it
  // again to load the action.
  auto guard = authority_lock(store);
  if (!guard) return err(std::move(guard).error().message());
  auto query = guard->db().prepare(
      "SELECT body FROM issued_requests WHERE action_id=? AND pair_id=? AND generation=?");
  if (!query) return err(storage_error(query.error()).message());
  // The row is found by request id, pair and generation together: a decision that names another
  // pair finds nothing and is refused as never issued.
  if (auto bound = query->bind_all({std::string_view(d.request_id), std::string_view(d.pair_id),
                                    sqlite::Unsigned{d.pair_generation}});
      !bound) {
    return err(storage_error(bound.error()).message());
  }
  auto row = query->step();
  if (!row) return err(storage_error(row.error()).message());
  if (!*row) return err("decision recipient request was never issued by this authority");
  auto stored = core::parse_approval_request(query->column_text(0));
  if (!stored) return err(std::move(stored).error());
  const uint64_t now = guard->now();
  // The hash is computed from the stored body, not taken from the caller. An expiry equal to now
  // is already over: at 1000, a request expiring at 1000 is refused, and one expiring at 1001
  // needs a decision that expires at 1001 or earlier.
  if (core::approval_request_hash(*stored) != d.request_hash ||
      stored->action_hash != d.action_hash || stored->grant_epoch != d.grant_epoch ||
      stored->expires_at <= now || d.expires_at > stored->expires_at) {
    return err("paired decision does not match the exact durable recipient request");
  }
  return {};
}

}  // namespace

Result<std::vector<RepositoryApprovalDecision>> collect_request_decisions(
    const link::LinkStore& store, const RepositoryApprovalRequest& request,
    const link::ApprovalIdentity& identity, uint64_t pass_time, std::set<std::string>* reported) {
  auto pair = link::validate_pair_link(store, request.recipient_pair_id);
  if (!pair) return err(std::move(pair).error());
  if (auto valid = link::validate_approval_request(request, pair->link, pass_time); !valid) {
    return err(valid.error().message);
  }
  // Comes before the read, so a Mac that is not the link's own stops without opening any decision.
  if (identity.device_id() != pair->link.mac_id) {
    return err("only target Mac settles decisions");
  }
  std::vector<std::string> shared_nonce;
  auto read = link::open_approval_decisions(store, identity, pass_time, &shared_nonce);
  if (!read) return err(read.error().message);
  // Files that reuse a nonce are left out and the rest still count, like a stale decision.
  for (const std::string& record_id : shared_nonce) {
    // A false second means that the id is already in the set and was logged before; with a null
    // set the file is logged on every call.
    if (reported != nullptr && !reported->insert(record_id).second) continue;
    log::debug(kCourierLogTarget, "repository request decisions unavailable",
               {{"record_id", record_id}, {"error", link::kDuplicateDecisionNonce}});
  }

  std::vector<RepositoryApprovalDecision> kept;
  std::string request_hash;
  for (RepositoryApprovalDecision& d : *read) {
    // Decisions for other requests or pairs are skipped without a log line, as they are no fault
    // of this request.
    if (d.request_id != request.request_id || d.pair_id != request.recipient_pair_id) continue;
    // One stale or mismatching decision must not block the valid ones after it: decision
    // files stay in the store, so it would block them on every pass.
    if (auto life = link::check_lifetime(d.created_at, d.expires_at, pass_time,
                                         kPhoneDecisionLifetimeSecs);
        !life) {
      log::debug(kCourierLogTarget, "repository request decisions unavailable",
                 {{"decision_id", d.decision_id}, {"error", life.error().message}});
      continue;
    }
    // The request's own lifetime is looked at once a live decision for it turns up. A failure here
    // ends the call instead of skipping one entry, because it would hold for every other decision
    // too.
    if (auto life = link::check_lifetime(request.created_at, request.expires_at, pass_time,
                                         kRequestLifetimeSecs);
        !life) {
      return err(life.error().message);
    }
    // Computed for the first decision that gets this far and reused for the later ones.
    if (request_hash.empty()) request_hash = core::approval_request_hash(request);
    if (!matches_request(d, request, request_hash)) {
      log::debug(kCourierLogTarget, "repository request decisions unavailable",
                 {{"decision_id", d.decision_id},
                  {"error", "decision does not match current exact request/epoch"}});
      continue;
    }
    kept.push_back(std::move(d));
  }
  return kept;
}

Status settle_paired_decision(const std::shared_ptr<AuthorityStore>& store,
                              const ActionRunner& execution, const RepositoryApprovalDecision& d) {
  if (Status durable = check_durable_request(*store, d); !durable) return durable;

  core::RepositoryAction action;
  {
    // The block releases the lock before the calls below, which are given the store and not this
    // guard.
    auto guard = authority_lock(*store);
    if (!guard) return err(std::move(guard).error().message());
    auto loaded = load_prepared_action(*guard, d.request_id);
    if (!loaded) return err(std::move(loaded).error().message());
    action = std::move(loaded).value();
  }
  const uint64_t now = store->now();
  // A decision may be stamped 1 ahead of this clock: at 1000, a created_at of 1001 passes and 1002
  // fails. The maximum stays as it is, since adding 1 would wrap to 0.
  const uint64_t ahead = now == std::numeric_limits<uint64_t>::max() ? now : now + 1;
  if (d.action_hash != action.action_hash || d.target_runner_identity != action.runner_identity ||
      d.repository_instance_id != action.repository_instance_id ||
      d.grant_id != action.grant_id || d.grant_epoch != action.grant_epoch ||
      now >= d.expires_at || d.created_at > ahead) {
    return err("paired decision is not bound to this current action");
  }

  const core::OwnerPrincipal principal{std::string(core::kPairedDevice), d.device_identity,
                                       d.pair_id, d.pair_generation};
  // A cancel does not go through record_owner_decision, so the device's right to this action's
  // tool is checked here before anything changes.
  if (d.decision == "cancel") {
    if (Status paired = store->services().check_approving_device(
            d.pair_id, d.device_identity, d.pair_generation,
            core::repository_tool_name(action.tool));
        !paired) {
      return paired;
    }
    auto cancelled = cancel_prepared_action(*store, action.action_id);
    if (!cancelled) return err(std::move(cancelled).error().message());
    return {};
  }
  // Recording comes before the worker, so a decision that cannot be recorded starts nothing.
  auto recorded = record_owner_decision(*store, action.action_id, d.decision, d.decision_id,
                                        d.nonce, d.action_hash, principal, d.expires_at);
  if (!recorded) return err(std::move(recorded).error());
  if (const json::Value* again = recorded->find("idempotent"); again && *again == json::Value(true)) {
    // The same decision delivered again: its worker was started when it was first recorded.
    log::debug(kCourierLogTarget, "repository decision already applied",
               {{"action_id", action.action_id}, {"decision_id", d.decision_id}});
    return {};
  }
  // A decision with another value, such as a decline, is complete once it is recorded.
  if (d.decision == "approve") {
    if (Status started = execution.spawn_action_worker(store, action.action_id); !started) {
      return started;
    }
  }
  return {};
}

}  // namespace kibo::runner
