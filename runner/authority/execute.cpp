/*
 * Carries one prepared action from claim to receipt in three separate transactions on the store.
 * claim_action re-checks the authorization, signs a short-lived permit and marks the action
 * running. The tool then runs with the claim's ExecutionBoundary, whose run_effect verifies that
 * permit again and performs the effect under the store lock. record_action_receipt writes the
 * outcome last, whether the tool succeeded or failed. A nonce made at the claim ties the boundary,
 * the permit and the claim row together, and the boundary keeps the effect's evidence in memory in
 * case its commit fails.
 */
#include "runner/authority/execute.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "base/log.h"
#include "runner/authority/decisions.h"
#include "runner/authority/prepare.h"

namespace kibo::runner {
namespace {

constexpr std::string_view kLogTarget = "runner::authority";

// The fallback covers an absent value, a value that is not an object and a missing key. A key that
// is present with null returns that null, not the fallback.
json::Value member_or(const std::optional<json::Value>& value, std::string_view key,
                      json::Value fallback) {
  const json::Value* member = value && value->is_object() ? value->find(key) : nullptr;
  return member != nullptr ? *member : std::move(fallback);
}

void probe_at(const ExecutionProbe& probe, ExecutionProbePoint point) {
  if (probe) probe(point);
}

// Claim step 2: the action authorized for execution now, loaded with its grant.
Result<AuthorizedAction> authorize_for_execution(AuthorityGuard& guard, std::string_view action_id) {
  // This first load only supplies the tool that the decision check needs. The action used from
  // here on is the one require_exact_owner_decision returns.
  auto action = load_prepared_action(guard, action_id);
  if (!action) return err(std::move(action).error().message());
  return require_exact_owner_decision(guard, action_id, action->tool);
}

// The text status of the result, "completed" when it has none: the receipt status that becomes
// the action's and the claim's state.
std::string receipt_status(const json::Value& result) {
  const std::string* status = result.find_string("status");
  return status != nullptr ? *status : std::string("completed");
}

// Claim steps 4 to 6: the stored operation, unless cancelled or no longer the one the action
// binds under its grant.
Result<core::PreparedRepositoryOperation> checked_operation(AuthorityGuard& guard,
                                                            const AuthorizedAction& authorized) {
  const core::RepositoryAction& action = authorized.action;
  auto query = guard.db().prepare(
      "SELECT operation,operation_hash,cancel_requested FROM prepared_actions WHERE id=?");
  if (!query) return err(storage_error(query.error()).message());
  if (auto bound = query->bind(1, action.action_id); !bound) {
    return err(storage_error(bound.error()).message());
  }
  if (auto row = query->step_row(); !row) return err(storage_error(row.error()).message());
  const std::string operation_text = query->column_text(0);
  const std::string operation_hash = query->column_text(1);
  // Tested before the stored text is parsed, so a cancelled action reports its cancellation even
  // when its operation would not parse.
  if (query->column_int64(2) != 0) return err("action was cancelled");
  auto value = core::parse_authority_json(operation_text);
  if (!value) return err(std::move(value).error());
  auto operation = core::parse_prepared_operation(*value);
  if (!operation) return err("authority record malformed: " + operation.error());
  // The hash is recomputed from the parsed operation and must equal both the stored column and the
  // hash inside the action's arguments. Changing the operation together with its operation_hash
  // column therefore still fails against the arguments. An action without prepared_payload_hash is
  // refused, not treated as unbound.
  const std::string* bound_hash = action.normalized_arguments.find_string("prepared_payload_hash");
  if (prepared_operation_hash(*operation) != operation_hash || bound_hash == nullptr ||
      *bound_hash != operation_hash || operation->tool != action.tool ||
      operation->root != authorized.grant.instance.canonical_root) {
    return err("prepared execution integrity mismatch");
  }
  return std::move(operation).value();
}

// Claim step 8: the action's decision id, or null without a decision row.
Result<json::Value> decision_id_of(AuthorityGuard& guard, std::string_view action_id) {
  auto query = guard.db().prepare("SELECT decision_id FROM owner_decisions WHERE action_id=?");
  if (!query) return err(storage_error(query.error()).message());
  if (auto bound = query->bind(1, action_id); !bound) {
    return err(storage_error(bound.error()).message());
  }
  // Uses step and not step_row because having no decision row is an ordinary outcome here: it
  // yields null, which goes into the permit as decision_id.
  auto row = query->step();
  if (!row) return err(storage_error(row.error()).message());
  if (!*row) return json::Value();
  return json::Value(query->column_text(0));
}

// Run-effect steps 4 to 8: the claim's permit verified, bound to this claim and still live.
Status check_permit(AuthorityGuard& guard, const core::RepositoryAction& action,
                    std::string_view boundary_nonce) {
  auto query =
      guard.db().prepare("SELECT nonce,state,permit FROM execution_claims WHERE action_id=?");
  if (!query) return err(storage_error(query.error()).message());
  if (auto bound = query->bind(1, action.action_id); !bound) {
    return err(storage_error(bound.error()).message());
  }
  if (auto row = query->step_row(); !row) return err(storage_error(row.error()).message());
  const std::string claim_nonce = query->column_text(0);
  const std::string claim_state = query->column_text(1);
  auto permit = core::parse_authority_json(query->column_text(2));
  if (!permit) return err(std::move(permit).error());
  const json::Value* payload = permit->is_object() ? permit->find("payload") : nullptr;
  const json::Value* signature = permit->is_object() ? permit->find("signature") : nullptr;
  if (payload == nullptr || signature == nullptr) {
    return err("authority record malformed: permit without payload or signature");
  }
  // Verified before any payload field is compared, so the checks below only read values covered by
  // the signature.
  if (Status verified = guard.services().verify_authority_payload(*payload, *signature);
      !verified) {
    return err(std::move(verified).error());
  }

  // Read again from the row in the same transaction as the effect, so a cancel committed after the
  // claim is still seen.
  auto cancel = guard.db().prepare("SELECT cancel_requested FROM prepared_actions WHERE id=?");
  if (!cancel) return err(storage_error(cancel.error()).message());
  if (auto bound = cancel->bind(1, action.action_id); !bound) {
    return err(storage_error(bound.error()).message());
  }
  if (auto row = cancel->step_row(); !row) return err(storage_error(row.error()).message());
  const bool cancel_requested = cancel->column_int64(0) != 0;

  // A missing or non-text field counts as a mismatch.
  auto text_is = [&](std::string_view key, std::string_view expected) {
    const std::string* text = payload->find_string(key);
    return text != nullptr && *text == expected;
  };
  const json::Value* epoch = payload->find("grant_epoch");
  // These fields say which action, epoch, repository and claim the permit was signed for; a
  // difference in one of them gives the binding error. An epoch that cannot be read as an unsigned
  // integer gives nullopt, which never equals the action's epoch.
  if (!text_is("action_id", action.action_id) || !text_is("action_hash", action.action_hash) ||
      epoch == nullptr || epoch->get_u64() != std::optional<uint64_t>(action.grant_epoch) ||
      !text_is("repository_instance_id", action.repository_instance_id) ||
      !text_is("nonce", boundary_nonce)) {
    return err(std::string(kPermitBindingMismatch));
  }
  const json::Value* expires_at = payload->find("expires_at");
  const std::optional<uint64_t> expiry =
      expires_at != nullptr ? expires_at->get_u64() : std::nullopt;
  // A permit that belongs to this claim can still be dead: another nonce in the claim row, a state
  // other than running, a cancel, or expiry. The end is exclusive: with expires_at 1000 the permit
  // passes at 999 and fails at 1000.
  if (claim_nonce != boundary_nonce || claim_state != "running" || action.state != "running" ||
      cancel_requested || !expiry || *expiry <= guard.now()) {
    return err(std::string(kClaimNotLive));
  }
  return {};
}

// The stored evidence of the claim, else what the boundary kept (an effect whose evidence
// commit failed still happened).
Result<std::optional<json::Value>> claim_evidence(AuthorityGuard& guard, const ActionClaim& claim) {
  auto query = guard.db().prepare("SELECT effect_result FROM execution_claims WHERE action_id=?");
  if (!query) return err(storage_error(query.error()).message());
  if (auto bound = query->bind(1, claim.action.action_id); !bound) {
    return err(storage_error(bound.error()).message());
  }
  if (auto row = query->step_row(); !row) return err(storage_error(row.error()).message());
  // A null column means no evidence was committed. The boundary's copy is then the only trace of
  // an effect whose UPDATE or commit failed; without it record_action_receipt would call that run
  // refused.
  if (std::optional<std::string> stored = query->column_optional_text(0)) {
    auto parsed = core::parse_authority_json(*stored);
    if (!parsed) return err(std::move(parsed).error());
    return std::optional<json::Value>(std::move(parsed).value());
  }
  return claim.boundary ? claim.boundary->evidence() : std::nullopt;
}

// What the claim tells its caller besides the result: whether it got as far as a committed
// claim (a failure before that leaves the action claimable).
struct ClaimOutcome {
  Result<json::Value> result;
  // Stays true when the receipt could not be recorded, because the claim was committed by then.
  // run_worker uses it to choose between a start error and a lost outcome.
  bool claimed = false;
};

// A tool error is not returned from here directly: it is handed to record_action_receipt, which
// turns it into a receipt. The error result therefore means that either the claim or the recording
// of the receipt failed. The claim stays in this frame while the tool uses its boundary by
// reference.
ClaimOutcome run_claim(const std::shared_ptr<AuthorityStore>& store, std::string_view action_id,
                       const ActionExecution& execution) {
  auto claim = claim_action(store, action_id, execution);
  if (!claim) return {err(std::move(claim).error()), false};
  probe_at(execution.probe, ExecutionProbePoint::ClaimCommitted);
  const Result<json::Value> tool_result = core::recheck_prepared_operation(
      claim->operation, claim->action.call_id, *claim->boundary, store->repo_tools(),
      execution.sandbox ? &*execution.sandbox : nullptr);
  return {record_action_receipt(*store, *claim, tool_result, execution), true};
}

// The action worker's body: the claim, its outcome logged (never dropped silently), then the
// store reference released.
struct WorkerJob {
  // Shared ownership keeps the store alive for a detached thread that nobody joins.
  std::shared_ptr<AuthorityStore> store;
  std::string action_id;
  ActionExecution execution;
};

void record_start_error(AuthorityStore& store, const std::string& action_id,
                        const std::string& error) {
  store.start_errors().record(action_id, error);
}

// Takes ownership of the raw job at once, so it is freed on each way out, including an exception.
void* run_worker(void* raw) {
  std::unique_ptr<WorkerJob> job(static_cast<WorkerJob*>(raw));
  try {
    ClaimOutcome outcome = run_claim(job->store, job->action_id, job->execution);
    // Only a failure before the claim is kept as a start error, because the action has not moved
    // to running and can be tried again. After the claim the failure is only logged, since the
    // action did start.
    if (!outcome.result && !outcome.claimed) {
      log::warn(kLogTarget, "repository action did not start",
                {{"action_id", job->action_id}, {"error", outcome.result.error()}});
      record_start_error(*job->store, job->action_id, outcome.result.error());
    } else if (!outcome.result) {
      log::error(kLogTarget, "repository action outcome was not recorded",
                 {{"action_id", job->action_id}, {"error", outcome.result.error()}});
    }
  } catch (const std::exception& e) {
    log::error(kLogTarget, "repository action worker failed",
               {{"action_id", job->action_id}, {"error", e.what()}});
  }
  return nullptr;
}

}  // namespace

// The switch has no default label, so a compiler can warn when a new enumerator is not handled.
// The last return covers a value outside the enum.
std::string_view execution_probe_point_name(ExecutionProbePoint point) {
  switch (point) {
    case ExecutionProbePoint::ClaimCommitted: return "claim_committed";
    case ExecutionProbePoint::InsideEffect: return "inside_effect";
    case ExecutionProbePoint::EvidenceCommitted: return "evidence_committed";
    case ExecutionProbePoint::ReceiptCommitted: return "receipt_committed";
  }
  return "unknown";
}

// ---------------------------------------------------------------- the boundary

ExecutionBoundary::ExecutionBoundary(std::shared_ptr<AuthorityStore> store, std::string action_id,
                                     std::string nonce, core::RepositoryTool tool,
                                     ExecutionProbe probe)
    : store_(std::move(store)), action_id_(std::move(action_id)), nonce_(std::move(nonce)),
      tool_(tool), probe_(std::move(probe)) {}

// Runs the effect at most once and returns its value only after the evidence is committed. An
// error does not prove that nothing happened: if the UPDATE or the commit fails, the effect has
// already run, and evidence() is what tells the two cases apart.
Result<json::Value> ExecutionBoundary::run_effect(
    const std::function<Result<json::Value>()>& effect) {
  // The atomic exchange lets one caller through even when two threads race. It comes before the
  // checks, so an attempt that they refuse uses up the boundary too.
  if (consumed_.exchange(true)) return err(std::string(kBoundaryConsumed));
  json::Value value;
  {
    auto guard = authority_lock(*store_);
    if (!guard) return err(std::move(guard).error().message());
    // An immediate transaction takes SQLite's write lock at the start, so no other connection can
    // change the checked rows before the commit.
    auto tx = sqlite::Transaction::begin_immediate(guard->db());
    if (!tx) return err(storage_error(tx.error()).message());
    auto authorized = require_exact_owner_decision(*guard, action_id_, tool_);
    if (!authorized) return err(std::move(authorized).error());
    if (Status live = check_permit(*guard, authorized->action, nonce_); !live) {
      return err(std::move(live).error());
    }
    // The last checks, the effect and its evidence form one step under the lock: no cancel,
    // decision or revocation can come between them.
    auto performed = effect();
    if (!performed) return err(std::move(performed).error());  // rolled back, nothing recorded
    value = std::move(performed).value();
    // Called while the lock and the transaction are still held, before the evidence is kept
    // anywhere.
    probe_at(probe_, ExecutionProbePoint::InsideEffect);
    {
      // Kept in memory before the database write, so that claim_evidence still finds it when the
      // UPDATE or commit below fails. The separate mutex lets evidence() read it without the store
      // lock.
      std::lock_guard slot(evidence_mu_);
      evidence_ = value;
    }
    const std::string text = core::encode_authority_value(value);
    auto stored = guard->db().run("UPDATE execution_claims SET effect_result=? WHERE action_id=?",
                                  {std::string_view(text), std::string_view(action_id_)});
    if (!stored) return err(storage_error(stored.error()).message());
    if (auto committed = tx->commit(); !committed) {
      return err(storage_error(committed.error()).message());
    }
  }
  probe_at(probe_, ExecutionProbePoint::EvidenceCommitted);
  return value;
}

// Tells a running tool to stop when its authority has ended. Each failed lock, load or query also
// answers true, so a state that cannot be read stops the work. The permit's expiry is not
// consulted: it limits when an effect may begin, not how long it may take.
bool ExecutionBoundary::should_stop() {
  auto guard = authority_lock(*store_);
  if (!guard) return true;
  auto action = load_prepared_action(*guard, action_id_);
  if (!action) return true;
  auto grant = load_repository_grant(*guard, action->grant_id);
  if (!grant) return true;
  auto binding = check_grant_authorizing_link(guard->services(), *grant, action->tool);
  if (!binding) return true;
  if (!core::authorize_grant_tool(*grant, binding->runner_identity, binding->pairing_id,
                                  binding->pair_generation, action->tool, guard->now())) {
    return true;
  }
  auto query = guard->db().prepare("SELECT cancel_requested FROM prepared_actions WHERE id=?");
  if (!query || !query->bind(1, action_id_) || !query->step_row()) return true;
  // An epoch change ends the authority even if the grant still allows the tool: an action prepared
  // under epoch 3 stops once the grant reads 4.
  return query->column_int64(0) != 0 || grant->epoch != action->grant_epoch ||
         action->state != "running";
}

std::optional<json::Value> ExecutionBoundary::evidence() const {
  std::lock_guard slot(evidence_mu_);
  return evidence_;
}

// ---------------------------------------------------------------- the claim

namespace {

// Why the repository is busy when a diff apply or test run already runs in it: one of them at
// a time per repository is what the store allows.
std::optional<std::string> running_in_repository(AuthorityGuard& guard,
                                                 std::string_view repository_instance_id) {
  // Called after an insert hit a constraint, to find a readable reason. A failed query or no
  // matching row gives nullopt, and the caller then reports the original storage error, as for a
  // constraint with another cause.
  auto query = guard.db().prepare(
      "SELECT tool FROM execution_claims WHERE repository_instance_id=? AND state='running' AND "
      "tool IN ('t10','t11') LIMIT 1");
  if (!query || !query->bind(1, repository_instance_id)) return std::nullopt;
  auto row = query->step();
  if (!row || !*row) return std::nullopt;
  return query->column_text(0) == "t11" ? std::string(kTestRunAlreadyRunning)
                                        : std::string(kDiffApplyAlreadyRunning);
}

}  // namespace

// Moves an action to running and returns what its execution needs. The checks, the claim row and
// the state change share one transaction, so an error before the commit leaves the action as it
// was.
Result<ActionClaim> claim_action(const std::shared_ptr<AuthorityStore>& store,
                                 std::string_view action_id, const ActionExecution& execution) {
  ActionClaim claim;
  {
    auto guard = authority_lock(*store);
    if (!guard) return err(std::move(guard).error().message());
    auto tx = sqlite::Transaction::begin_immediate(guard->db());
    if (!tx) return err(storage_error(tx.error()).message());
    auto authorized = authorize_for_execution(*guard, action_id);
    if (!authorized) return err(std::move(authorized).error());
    const core::RepositoryAction& action = authorized->action;
    // A repeated claim of the same action stops here at the latest, because the first one
    // committed the state as running.
    if (action.state != "ready" && action.state != "approved") {
      return err(std::string(kNotClaimable));
    }
    auto operation = checked_operation(*guard, *authorized);
    if (!operation) return err(std::move(operation).error());

    auto nonce = new_uuid_text();
    if (!nonce) return err(std::move(nonce).error());
    const uint64_t now = guard->now();
    auto decision_id = decision_id_of(*guard, action_id);
    if (!decision_id) return err(std::move(decision_id).error());
    // check_permit reads action_id, action_hash, grant_epoch, repository_instance_id, nonce and
    // expires_at back from this payload, so a change to those keys must be made in both places.
    const json::Value payload(json::Object{
        {"decision_id", std::move(decision_id).value()},
        {"schema", kInvocationAuthorizationSchema},
        {"action_id", action.action_id},
        {"action_hash", action.action_hash},
        {"grant_id", action.grant_id},
        {"grant_epoch", action.grant_epoch},
        {"repository_instance_id", action.repository_instance_id},
        {"runner_identity", action.runner_identity},
        {"pairing_id", action.pairing_id},
        {"pair_generation", action.pair_generation},
        {"nonce", *nonce},
        {"issued_at", now},
        {"expires_at", std::min(action.expires_at, now + kPermitLifetimeSecs)},
    });
    auto signature = guard->services().sign_authority_payload(payload);
    if (!signature) return err(std::move(signature).error());
    const std::string permit = core::encode_authority_value(
        json::Value(json::Object{{"payload", payload}, {"signature", std::move(signature).value()}}));

    const std::string_view tool = core::repository_tool_name(action.tool);
    auto inserted = guard->db().run(
        "INSERT INTO execution_claims(action_id,nonce,repository_instance_id,tool,state,permit) "
        "VALUES(?,?,?,?,'running',?)",
        {std::string_view(action.action_id), std::string_view(*nonce),
         std::string_view(action.repository_instance_id), tool, std::string_view(permit)});
    if (!inserted) {
      // A constraint error undoes only the failed INSERT and leaves the transaction open, so the
      // lookup can run in it.
      if (inserted.error().is_constraint()) {
        if (auto busy = running_in_repository(*guard, action.repository_instance_id)) {
          return err(std::move(*busy));
        }
      }
      return err(storage_error(inserted.error()).message());
    }
    auto moved = guard->db().run("UPDATE prepared_actions SET state='running' WHERE id=?",
                                 {std::string_view(action.action_id)});
    if (!moved) return err(storage_error(moved.error()).message());
    if (auto committed = tx->commit(); !committed) {
      return err(storage_error(committed.error()).message());
    }
    // action refers into authorized, which ends with this block, so it is copied out. The copy
    // still holds the state from before the UPDATE and is set to match the row.
    claim.action = action;
    claim.action.state = "running";
    claim.operation = std::move(operation).value();
    claim.nonce = std::move(nonce).value();
  }
  // Cleared only after the commit, so a claim that fails keeps the last start error visible.
  store->start_errors().clear(action_id);
  claim.boundary = std::make_unique<ExecutionBoundary>(store, claim.action.action_id, claim.nonce,
                                                       claim.action.tool, execution.probe);
  return claim;
}

// Records the outcome and returns it with its receipt. Neither the grant nor a cancel is checked
// again: what already ran must be recorded even if the authority ended meanwhile. The receipt,
// both states and a review row commit together or not at all.
Result<json::Value> record_action_receipt(AuthorityStore& store, const ActionClaim& claim,
                                          const Result<json::Value>& tool_result,
                                          const ActionExecution& execution) {
  const core::RepositoryAction& action = claim.action;
  json::Value claim_result;
  {
    auto guard = authority_lock(store);
    if (!guard) return err(std::move(guard).error().message());
    auto tx = sqlite::Transaction::begin_immediate(guard->db());
    if (!tx) return err(storage_error(tx.error()).message());
    auto evidence = claim_evidence(*guard, claim);
    if (!evidence) return err(std::move(evidence).error());

    json::Value result;
    if (tool_result) {
      result = *tool_result;
    } else {
      // Evidence decides how a tool error is described. With evidence {mutated: true} the status
      // is interrupted_unknown, mutated is true and process_started defaults to false. Without
      // evidence the status is refused, mutated is null and process_started is false.
      result = json::Value(json::Object{
          {"ok", false},
          {"status", *evidence ? "interrupted_unknown" : "refused"},
          {"error", tool_result.error()},
          {"mutated", member_or(*evidence, "mutated", json::Value())},
          {"process_started", member_or(*evidence, "process_started", json::Value(false))},
      });
    }
    const json::Value payload(json::Object{
        {"schema", kActionReceiptSchema},
        {"action_id", action.action_id},
        {"action_hash", action.action_hash},
        {"grant_id", action.grant_id},
        {"grant_epoch", action.grant_epoch},
        {"completed_at", guard->now()},
        {"result", result},
        {"effect_evidence", *evidence ? **evidence : json::Value()},
    });
    json::Value envelope = action_receipt_envelope(guard->services(), payload);
    const std::string body = core::encode_authority_value(envelope);
    auto inserted = guard->db().run("INSERT INTO action_receipts(action_id,body) VALUES(?,?)",
                                    {std::string_view(action.action_id), std::string_view(body)});
    if (!inserted) return err(storage_error(inserted.error()).message());
    const std::string status = receipt_status(result);
    // The action and its claim get the same status. The claim must leave running as well, since
    // running_in_repository counts only claims in that state.
    for (std::string_view sql : {"UPDATE prepared_actions SET state=? WHERE id=?",
                                 "UPDATE execution_claims SET state=? WHERE action_id=?"}) {
      auto moved = guard->db().run(sql, {std::string_view(status), std::string_view(action.action_id)});
      if (!moved) return err(storage_error(moved.error()).message());
    }
    const std::string* review_id = result.find_string("review_id");
    // The result's review_id only shows that the tool produced a review; the id stored is the one
    // from the prepared operation. The owner key is copied from the action's row by the SELECT.
    if (action.tool == core::RepositoryTool::DiffGen && review_id != nullptr &&
        claim.operation.review) {
      // Binds the review to this caller and grant epoch for a later apply.
      auto kept = guard->db().run(
          "INSERT INTO durable_reviews(review_id,action_id,grant_id,grant_epoch,owner_key) "
          "SELECT ?,id,grant_id,?,owner_key FROM prepared_actions WHERE id=?",
          {std::string_view(claim.operation.review->review_id), sqlite::Unsigned{action.grant_epoch},
           std::string_view(action.action_id)});
      if (!kept) return err(storage_error(kept.error()).message());
    }
    if (auto committed = tx->commit(); !committed) {
      return err(storage_error(committed.error()).message());
    }
    const json::Value* ok = result.is_object() ? result.find("ok") : nullptr;
    // A null signature makes the returned ok false even when the tool succeeded, though the
    // receipt is still stored. It is read here because the envelope is moved away below.
    const bool signed_receipt = !envelope.find("signature")->is_null();
    claim_result = json::Value(json::Object{
        {"action_id", action.action_id},
        {"state", authority_state_names(status)},
        {"result", std::move(result)},
        {"receipt", std::move(envelope)},
        {"ok", signed_receipt && !(ok != nullptr && *ok == json::Value(false))},
    });
  }
  probe_at(execution.probe, ExecutionProbePoint::ReceiptCommitted);
  return claim_result;
}

// Runs on the caller's thread and returns the error directly, so unlike the worker it records no
// start error.
Result<json::Value> claim_and_execute_action(const std::shared_ptr<AuthorityStore>& store,
                                             std::string_view action_id,
                                             const ActionExecution& execution) {
  return run_claim(store, action_id, execution).result;
}

// Returns nothing, so a failure to start shows only in the log and in the store's start errors.
// The id is copied into the job because the thread can outlive the caller's view.
void spawn_action_worker(std::shared_ptr<AuthorityStore> store, std::string_view action_id,
                         ActionExecution execution) {
  auto job = std::make_unique<WorkerJob>(
      WorkerJob{std::move(store), std::string(action_id), std::move(execution)});
  pthread_attr_t attr;
  // The pthread calls return their error number instead of setting errno. Chaining on it skips the
  // remaining steps after the first failure and keeps that number for strerror.
  int failed = ::pthread_attr_init(&attr);
  if (failed == 0) failed = ::pthread_attr_setstacksize(&attr, kActionWorkerStackBytes);
  if (failed == 0) failed = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  if (failed == 0) failed = ::pthread_create(&thread, &attr, run_worker, job.get());
  ::pthread_attr_destroy(&attr);
  if (failed == 0) {
    // The thread may already have finished and freed the job by now. release only drops the
    // pointer without touching the object, and job must not be read after it.
    job.release();  // the thread owns it now
    return;
  }
  // The action stays where it was until it expires; say so rather than lose it.
  const std::string error = "action worker thread could not be created: " +
                            std::string(std::strerror(failed));
  log::error(kLogTarget, "repository action did not start",
             {{"action_id", job->action_id}, {"error", error}});
  record_start_error(*job->store, job->action_id, error);
}

}  // namespace kibo::runner
