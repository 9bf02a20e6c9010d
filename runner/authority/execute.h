// Running one prepared repository action at most once: the claim that moves a ready or
// approved action to running with a signed execution permit, the single-use execution boundary
// through which the repository tool performs its one change, the signed receipt whose status
// becomes the action's state, and the detached worker that does all of it in the background.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "core/prepared/prepared.h"
#include "core/repo_tools/sandbox_test.h"
#include "core/repository_authority/action.h"
#include "runner/authority/repository_authority_store.h"

namespace kibo::runner {

inline constexpr std::string_view kInvocationAuthorizationSchema =
    "vorn.repository_invocation_authorization/2";
// A permit is valid at most this long after its claim (and never past the action's expiry).
inline constexpr uint64_t kPermitLifetimeSecs = 90;
inline constexpr size_t kActionWorkerStackBytes = size_t{2} << 20;

inline constexpr std::string_view kNotClaimable =
    "action is not claimable; execution is at most once";
// A claim refused because another diff apply or test run holds the repository.
inline constexpr std::string_view kTestRunAlreadyRunning =
    "a test run is already running in this repository";
inline constexpr std::string_view kDiffApplyAlreadyRunning =
    "a diff apply is already running in this repository";
inline constexpr std::string_view kBoundaryConsumed = "execution boundary already consumed";
inline constexpr std::string_view kPermitBindingMismatch = "internal permit binding mismatch";
inline constexpr std::string_view kClaimNotLive = "execution claim expired, cancelled or consumed";

// The named points of one execution at which a test host may stop its process.
enum class ExecutionProbePoint {
  ClaimCommitted,     // phase 1 committed: the claim is running, nothing was done
  InsideEffect,       // the effect returned; its evidence is not committed (lock still held)
  EvidenceCommitted,  // the effect's evidence is committed
  ReceiptCommitted,   // phase 3 committed: the receipt is stored
};
std::string_view execution_probe_point_name(ExecutionProbePoint point);

// Called at each probe point; null in the program, set only by test hosts.
using ExecutionProbe = std::function<void(ExecutionProbePoint)>;

// What an execution needs besides the store.
struct ActionExecution {
  // Where test runs happen (its process runner must outlive every worker); none refuses them.
  std::optional<core::SandboxSetting> sandbox;
  ExecutionProbe probe;
};

// The single-use boundary of one claimed execution, handed to the repository tool as its
// executor: `run_effect` re-checks the claim and its permit under the authority lock and runs
// the tool's one change there, recording its evidence in the same transaction; `should_stop`
// tells a running test to stop. It keeps the store alive.
class ExecutionBoundary final : public core::PreparedOperationExecutor {
 public:
  ExecutionBoundary(std::shared_ptr<AuthorityStore> store, std::string action_id,
                    std::string nonce, core::RepositoryTool tool, ExecutionProbe probe = {});
  ExecutionBoundary(const ExecutionBoundary&) = delete;
  ExecutionBoundary& operator=(const ExecutionBoundary&) = delete;

  // Runs the effect at most once per boundary (later calls fail with "execution boundary
  // already consumed"), only while the action is authorized, its permit verifies and binds
  // this claim and the claim is live; the effect's value or the first refusal.
  Result<json::Value> run_effect(const std::function<Result<json::Value>()>& effect);
  // True when the test must stop: the claim is no longer running, the action was cancelled, its
  // grant or link no longer authorizes it, or anything could not be read.
  bool should_stop();
  // A copy of the evidence recorded by `run_effect`, if the effect ran.
  std::optional<json::Value> evidence() const;

  const std::string& action_id() const { return action_id_; }
  const std::string& nonce() const { return nonce_; }

  // The repository tools' executor interface.
  Result<json::Value> run_once(const std::function<Result<json::Value>()>& body) override {
    return run_effect(body);
  }
  bool cancel_requested() override { return should_stop(); }

 private:
  std::shared_ptr<AuthorityStore> store_;
  std::string action_id_;
  std::string nonce_;
  core::RepositoryTool tool_;
  ExecutionProbe probe_;
  mutable std::mutex evidence_mu_;  // guards only the evidence slot, never the store
  std::optional<json::Value> evidence_;
  std::atomic<bool> consumed_{false};
};

// A committed claim (phase 1): the action as loaded, its stored operation and the boundary of
// this one execution.
struct ActionClaim {
  core::RepositoryAction action;
  core::PreparedRepositoryOperation operation;
  std::string nonce;
  std::unique_ptr<ExecutionBoundary> boundary;
};

// Phase 1: authorizes the ready or approved action, checks its stored operation, signs the
// permit and commits the running claim, in one immediate transaction. Any failure leaves the
// store unchanged and the action claimable where it was.
Result<ActionClaim> claim_action(const std::shared_ptr<AuthorityStore>& store,
                                 std::string_view action_id, const ActionExecution& execution = {});

// Phase 3: the signed receipt of a claimed execution from the tool's result or error (a tool
// error becomes a failure object: "refused" without evidence, "interrupted_unknown" with it),
// the receipt status as the action's and the claim's state, and for a diff review the durable
// review row. The claim result {action_id, state, result, receipt, ok}, or a storage error that
// leaves the claim running for the next opening's recovery.
Result<json::Value> record_action_receipt(AuthorityStore& store, const ActionClaim& claim,
                                          const Result<json::Value>& tool_result,
                                          const ActionExecution& execution = {});

// Claims and executes one action at most once: phase 1, the tool through the boundary with no
// lock held, phase 3. The claim result or an error text.
Result<json::Value> claim_and_execute_action(const std::shared_ptr<AuthorityStore>& store,
                                             std::string_view action_id,
                                             const ActionExecution& execution = {});

// Starts a detached thread (2 MiB stack) that runs `claim_and_execute_action` and returns at
// once. A claim that fails is logged (WARN "repository action did not start") and kept as the
// action's start error for `action_status`; so is a thread that cannot be created (ERROR).
void spawn_action_worker(std::shared_ptr<AuthorityStore> store, std::string_view action_id,
                         ActionExecution execution = {});

}  // namespace kibo::runner
