// The capability tools that run inside the server process: the seven reasoning aids (reality
// lens, formula evaluation, entailment check, signed receipt, receipt amendment, plan stress
// test, premortem), the local repository read used by the legacy fallback, and the two
// desktop-control tools handed to the relay. Every answer is a tool result; failures come back
// as "Error: ..." results, never as JSON-RPC errors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/case_map.h"
#include "base/json.h"
#include "base/result.h"
#include "core/reasoning/calibration.h"
#include "core/reasoning/reasoning.h"
#include "core/repo_tools/state.h"
#include "platform/context.h"
#include "relay/receipts.h"
#include "runner/keys/runner_receipt_key.h"
#include "runner/mcp/server.h"

namespace kibo::runner {

// A tool's outcome before it becomes a result: a finished tool result or a failure message.
using BuiltinOutcome = Result<json::Value, std::string>;

// {"content": [{"type": "text", "text": text}]}, without isError.
json::Value text_result(std::string text);

// The named member as a list of texts. Absent or not an array: "missing required argument:
// {name}"; the first element that is not a string: "invalid argument: {name}[{i}] must be a
// string, got: {compact json}".
Result<std::vector<std::string>, std::string> string_list_argument(const json::Value& arguments,
                                                                   std::string_view name);

// "- {text}\n"
std::string bullet_line(std::string_view text);

// The longest prefix of at most max_bytes that ends on a UTF-8 character boundary.
std::string_view truncate_utf8(std::string_view text, size_t max_bytes);

// Full Unicode lower-casing in the root locale, for the plan and premortem tools.
using case_map::unicode_lower;

// The fifteen failure modes, in catalogue order.
std::span<const core::CatalogEntry> failure_catalog();

// A fresh receipt number: a random value below 2^kReceiptIdBits.
inline constexpr int kReceiptIdBits = 53;
int64_t fresh_receipt_id();

// ---------------------------------------------------------------- the tools

// t1: the reality lens of a claim laid out from a reasoning run.
std::string render_reality_lens(std::string_view claim, const core::ReasoningRun& run);
BuiltinOutcome reality_lens(const json::Value& arguments);
// t2 and t3.
BuiltinOutcome formula_evaluation(const json::Value& arguments);
BuiltinOutcome entailment_check(const json::Value& arguments);
// t4 and t5 with the given receipt number, timestamped by the context's clock and signed with
// the runner's receipt key.
BuiltinOutcome signed_reasoning_receipt(const platform::Context& context,
                                        const json::Value& arguments, int64_t id);
BuiltinOutcome receipt_amendment(const platform::Context& context, const json::Value& arguments,
                                 int64_t id);
// t6 and t7.
BuiltinOutcome plan_stress_test(const json::Value& arguments);
BuiltinOutcome premortem(const json::Value& arguments);

// The node signed with the runner's key and shown as Markdown, or shown "**UNSIGNED**" with
// the reason when the key file path or the signature cannot be had.
std::string render_receipt(const platform::Context& context, const relay::ReceiptNode& node,
                           const Result<std::filesystem::path, ReceiptKeyError>& key_file);

// repo_read or diff_gen run in this process, a review kept in `repo_tools` and stamped by the
// context's clock; diff_apply and test_run are refused.
BuiltinOutcome run_local_repository_tool(const platform::Context& context,
                                         core::RepoToolState& repo_tools, std::string_view tool,
                                         const json::Value& arguments);

// corvane_relay (with_tools false) and corvane_vorn (true): one desktop-control call through
// the relay, answered with the action as structured content.
BuiltinOutcome run_corvane_tool(const platform::Context& context, const json::Value& arguments,
                                bool with_tools);

// One capability tool by its index (0-13), the logic checks under the program's solver
// settings, the repository tools over `repo_tools`; always a tool result.
json::Value run_builtin_tool(const platform::Context& context, size_t index,
                             const json::Value& arguments,
                             const core::LogicSolverSettingsValues& solver,
                             core::RepoToolState& repo_tools);

// The server's handler of the capability routes.
ToolHandler builtin_tool_handler(const platform::Context& context,
                                 const core::LogicSolverSettingsValues& solver,
                                 std::shared_ptr<core::RepoToolState> repo_tools);

}  // namespace kibo::runner
