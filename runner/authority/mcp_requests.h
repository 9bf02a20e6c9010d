// Repository tool requests of MCP servers on the owner socket: who the caller is, which
// repository and grant a tool call falls under, the direct read of an ungoverned folder, the
// prepared path with its run, worker or status, status and cancel of the caller's own actions,
// and the read-only grant question asked before a coding mission is signed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "core/prepared/prepared.h"
#include "runner/authority/execute.h"
#include "runner/authority/prepare.h"
#include "runner/authority/repository_authority_store.h"

namespace kibo::runner {

// How a ready or approved action is executed: the one seam between the request handling and
// the at-most-once execution (claim, permit, receipt). The constructor takes both members, so
// neither can be left out: the program builds it with executing_action_runner, a test its own.
struct ActionRunner {
  using ClaimAndExecute = std::function<Result<json::Value>(
      const std::shared_ptr<AuthorityStore>& store, std::string_view action_id)>;
  using SpawnWorker = std::function<Status(const std::shared_ptr<AuthorityStore>& store,
                                           std::string_view action_id)>;
  ActionRunner(ClaimAndExecute claim_and_execute_action, SpawnWorker spawn_action_worker);
  // Claims the action and runs it on the calling thread; the claim's result object.
  ClaimAndExecute claim_and_execute_action;
  // Starts the action's worker thread and returns at once (an error only when it cannot start).
  SpawnWorker spawn_action_worker;
};

// The at-most-once execution (`claim_and_execute_action`, `spawn_action_worker`) under the
// given settings.
ActionRunner executing_action_runner(ActionExecution settings);

// The caller of a peer: caller key "mcp-<uid>-<pid>".
AuthorityCaller mcp_caller(uint32_t uid, int32_t pid);

// The request's `id` when it is a text of 1 to 256 bytes without control characters, else a
// fresh UUID text.
Result<std::string> request_id_or_new(const json::Value& request);

// Serves `tool_call`, `action_status`, `cancel_action` and `repository_grant_status` for a
// same-user peer; any other method: "MCP cannot call owner methods".
Result<json::Value> handle_mcp_authority_request(const std::shared_ptr<AuthorityStore>& store,
                                                 const ActionRunner& execution,
                                                 const json::Value& request, uint32_t peer_uid,
                                                 int32_t peer_pid);

// The boundary of a direct read or review: runs its body once without touching the store
// ("execution boundary already consumed" after that) and never asks to stop.
class DirectReadBoundary final : public core::PreparedOperationExecutor {
 public:
  Result<json::Value> run_once(const std::function<Result<json::Value>()>& body) override;
  bool cancel_requested() override { return false; }

 private:
  bool consumed_ = false;
};

// The answer to the grant question for a folder: {granted: false}, or {granted: true, t10,
// t11} with the two tools' modes under the innermost active grant covering the folder.
// Reads only; grants that do not verify are passed over.
Result<json::Value> repository_grant_status(AuthorityStore& store, std::string_view root);

}  // namespace kibo::runner
