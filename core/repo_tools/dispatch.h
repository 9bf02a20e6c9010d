// The four repository tools as MCP lists them, and the in-process dispatch of one call: the
// authorization checks, the root policy, the tool body, and the uniform result document
// `vorn.repo_tool_result/1` with its receipt `vorn.repo_tool_receipt/1`.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "core/repo_tools/state.h"

namespace kibo::core {

inline constexpr std::string_view kRepoToolResultSchema = "vorn.repo_tool_result/1";
inline constexpr std::string_view kRepoToolReceiptSchema = "vorn.repo_tool_receipt/1";

// The tools in their fixed order; the value is the tool's index.
enum class RepoTool : uint8_t { RepoRead = 0, DiffGen = 1, DiffApply = 2, TestRun = 3 };
inline constexpr std::array<RepoTool, 4> kRepoTools = {RepoTool::RepoRead, RepoTool::DiffGen,
                                                       RepoTool::DiffApply, RepoTool::TestRun};

// "repo_read", "diff_gen", "diff_apply", "test_run".
std::string_view repo_tool_name(RepoTool tool);
// The tool of exactly this name (case-sensitive), if any.
std::optional<RepoTool> repo_tool_from_name(std::string_view name);

// The function-calling definition of one tool, keys sorted at every level.
json::Value repository_tool_definitions(RepoTool tool);
// The `enum` of `plan_id` in the `test_run` definition, in order.
std::vector<std::string> test_run_plan_ids();

// "blake3:" + hex BLAKE3 of the tool name's bytes followed by the compact, key-sorted JSON of
// the arguments.
std::string repo_tool_invocation_digest(std::string_view tool_name, const json::Value& arguments);

// A refusal or failure of a tool body: its text and what it did before failing (all false for
// the read-only tools).
struct RepoToolFailure {
  std::string message;
  bool mutated = false;
  bool process_started = false;
  bool rollback_attempted = false;
  bool rollback_succeeded = false;
};

// The receipt of one call; optional members are left out of the JSON when absent.
struct RepoToolReceipt {
  std::string phase;          // "authorization" or "tool_outcome"
  std::string tool;
  std::string authorization;  // "refused" or "granted"
  std::string invocation;
  std::string outcome;        // "refused", "succeeded", or the body's status
  std::optional<std::string> repository_identity;
  bool mutated = false;
  bool process_started = false;
  std::optional<std::string> error;
  std::optional<bool> rollback_attempted;
  std::optional<bool> rollback_succeeded;
};
// The receipt as JSON with its schema, keys sorted.
json::Value repo_tool_receipt_to_value(const RepoToolReceipt& receipt);

// The refused result of the dispatcher's own checks: ok false, status "refused",
// error "denied: <message>", and an authorization receipt without repository identity.
json::Value refused_tool_result(RepoTool tool, std::string_view invocation,
                                std::string_view message);

// One call of `repo_read` or `diff_gen` from the MCP server's in-process path. Every outcome
// is a `vorn.repo_tool_result/1` document except a name outside the table, which gives the
// error "unknown repository tool". `diff_apply` and `test_run` are refused here: they run only
// as prepared actions of the repository authority. Reviews go into the table of `state`,
// stamped by `clock`.
Result<json::Value, std::string> dispatch_repository_tool(std::string_view tool_name,
                                                          const json::Value& arguments,
                                                          const json::Value& context,
                                                          RepoToolState& state,
                                                          const time::Clock& clock);

}  // namespace kibo::core
