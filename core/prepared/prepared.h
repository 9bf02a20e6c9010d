// Repository tool calls as prepared actions: everything the owner decides on (the root and its
// instance, the exact arguments, a review with its preimage bytes, the durable review an apply
// uses) fixed at preparation, then confirmed unchanged and run once through the authority's
// execution boundary.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "core/repo_tools/diff_gen.h"
#include "core/repo_tools/dispatch.h"
#include "core/repo_tools/sandbox_test.h"
#include "core/repository_authority/instance.h"

namespace kibo::core {

// The authority's tool keys: "t8" repo_read, "t9" diff_gen, "t10" diff_apply, "t11" test_run.
std::string_view repository_tool_id(RepoTool tool);
std::optional<RepoTool> repository_tool_from_id(std::string_view id);

// One prepared call, never altered once made; members in stored order.
struct PreparedRepositoryOperation {
  std::string root;             // canonical repository root
  RepositoryInstance instance;  // the folder at preparation
  RepoTool tool = RepoTool::RepoRead;
  json::Value normalized;       // the normalized arguments
  json::Value args;             // the arguments as received
  std::optional<ReviewedPatch> review;       // t9 and t10
  std::optional<std::string> preimage;       // t9 and t10: the reviewed file's exact bytes
  std::optional<json::Value> review_result;  // t9: the diff_gen result at preparation
};

// The stored JSON form: compact order as declared, absent parts as null, the preimage as an
// array of byte values.
json::Value prepared_operation_to_value(const PreparedRepositoryOperation& operation);
// Reads the stored form: `root`, `instance`, `tool`, `normalized`, `args` required; the rest
// may be absent or null; other keys ignored.
Result<PreparedRepositoryOperation> parse_prepared_operation(const json::Value& value);

// The repository authority's execution boundary for one prepared action.
class PreparedOperationExecutor {
 public:
  virtual ~PreparedOperationExecutor() = default;
  // Runs the body at most once inside the action's execution claim and records its result;
  // the body's result, or the boundary's refusal when the claim is spent or gone. For a test
  // run the body starts the process (its result is the start record); the test runs after.
  virtual Result<json::Value> run_once(const std::function<Result<json::Value>()>& body) = 0;
  // Asked between polls of a test run: whether the action was cancelled or lost its claim.
  virtual bool cancel_requested() = 0;
};

// Validates and normalizes one call under the root; `durable_review` is the stored t9
// operation a t10 call names (or null), `state` keeps the t9 review it makes, and `clock`
// stamps that review and judges the review's age. Nothing is written to the repository;
// every bad argument is refused before the tool body runs.
Result<PreparedRepositoryOperation> normalize_repo_tool_request(
    std::string_view root, RepoTool tool, const json::Value& arguments,
    const PreparedRepositoryOperation* durable_review, RepoToolState& state,
    const time::Clock& clock);

// Confirms that the stored operation still describes the repository and hands its body to the
// executor: the execution result, or the refusal of the re-check or of the boundary. An
// apply's receipt is signed with the key of `state`. A test run needs `sandbox` (where the
// network-denied sandbox and snapshots come from); without it a test run is refused.
Result<json::Value> recheck_prepared_operation(const PreparedRepositoryOperation& operation,
                                               std::string_view call_id,
                                               PreparedOperationExecutor& executor,
                                               const RepoToolState& state,
                                               const SandboxSetting* sandbox = nullptr);

}  // namespace kibo::core
