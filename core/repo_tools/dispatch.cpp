/*
 * Describes the repository tools to a model and runs one call of them in process. A call goes from
 * name lookup to the invocation digest, then through authorize, which yields the checked root, and
 * on to the tool body. The body's answer is wrapped by completed_tool_result or
 * failed_tool_result, while earlier refusals use refused_tool_result, so callers get one document
 * shape with a receipt. The tool enum ties the parts together: its value indexes the definition
 * table, and it selects the public name and the context flag. The only state touched is the
 * caller's RepoToolState, which is handed to diff_gen.
 */
#include "core/repo_tools/dispatch.h"

#include "base/utf8.h"
#include "core/repo_tools/diff_gen.h"
#include "core/repo_tools/path_policy.h"
#include "core/repo_tools/read.h"
#include "core/repo_tools/state.h"
#include "crypto/hash.h"

namespace kibo::core {

namespace {

// One parameter of a tool's JSON schema. An empty enum_values and absent bounds leave their keys
// out of the schema, so a plain argument needs only the first three members.
struct Argument {
  std::string_view name;
  std::string_view type;
  std::string_view description;
  bool required = false;
  std::vector<std::string_view> enum_values = {};
  std::optional<uint64_t> minimum = std::nullopt;
  std::optional<uint64_t> maximum = std::nullopt;
};

struct ToolDefinition {
  std::string_view description;
  std::vector<Argument> arguments;  // required ones in their listed order
};

// The table is built on first use and shared afterwards, so the returned reference stays valid for
// later callers. Its entries must stand in the order of the RepoTool values, because the enum
// value is the index: DiffApply is 2 and picks the third entry. A new tool needs an entry here, a
// larger array size, a place in kRepoTools and a case in each switch over RepoTool.
const ToolDefinition& definition_of(RepoTool tool) {
  static const std::array<ToolDefinition, 4> table = {{
      {"Read bounded, scrubbed repository structure or file content under the connected "
       "repository root. The path is repository-relative; this tool is read-only.",
       {
           {"path", "string", "Repository-relative file or directory path.", true},
           {"query", "string", "Optional bounded filename search query."},
       }},
      {"Prepare review-only context for a proposed unified diff under the connected repository "
       "root. It never writes, applies, executes, stages, or mutates.",
       {
           {"file_path", "string", "Repository-relative file path.", true},
           {"description", "string", "What the proposed change should do.", true},
           {"current_content", "string",
            "Optional caller-supplied UTF-8 content; disk is read only when absent."},
           {"proposed_content", "string",
            "Required proposed UTF-8 file content used to produce the review-only unified diff.",
            true},
       }},
      {"Apply only the exact unified diff returned by a prior runner t9 diff_gen review. A "
       "fresh owner confirmation is required for this exact repository, patch, and call; the "
       "tool never accepts a full-file body or arbitrary patch.",
       {
           {"review_id", "string", "Runner-issued review id returned by diff_gen.", true},
           {"file_path", "string", "Repository-relative path from the reviewed diff.", true},
           {"patch", "string",
            "The exact unified_diff string returned by the reviewed t9 diff_gen call.", true},
       }},
      {"Run one runner-owned, bounded test plan. Only named offline cargo or stdlib unittest "
       "plans are accepted; arbitrary shell commands, expansion, inherited secrets, network "
       "access, and unbounded processes are refused. A fresh owner confirmation is required for "
       "this exact plan.",
       {
           {"repository_root", "string",
            "Optional canonical root selecting an existing owner-granted repository. Otherwise "
            "use the repository selected in native Controls. Does not grant authority."},
           {"plan_id", "string", "The runner-owned allowlisted plan kind.", true,
            {"rust_cargo_test", "python_unittest"}},
           {"manifest_path", "string",
            "Optional repository-relative Cargo.toml for rust_cargo_test. When omitted, the "
            "runner selects Cargo.toml or rust/vorn-rs/Cargo.toml if present; provide this for "
            "another crate."},
           {"package", "string", "Optional exact Cargo package name."},
           {"filter", "string", "Optional bounded test filter without shell syntax."},
           {"cwd", "string",
            "Repository-relative working directory; defaults to the repository root."},
           {"timeout_secs", "integer", "Optional bounded timeout.", false, {}, 1, 300},
       }},
  }};
  return table[static_cast<size_t>(tool)];
}

// The context key that must be true for this tool. Each tool has its own key, so a grant for
// repo_read does not open diff_gen.
std::string_view flag_of(RepoTool tool) {
  switch (tool) {
    case RepoTool::RepoRead: return "repo_read_authorized";
    case RepoTool::DiffGen: return "diff_gen_authorized";
    case RepoTool::DiffApply: return "diff_apply_authorized";
    case RepoTool::TestRun: return "test_run_authorized";
  }
  return "repo_read_authorized";
}

// The receipt of a refusal, before the body's part of it.
RepoToolReceipt refusal_receipt(RepoTool tool, std::string_view invocation) {
  RepoToolReceipt receipt;
  // The phase stays "authorization" even when failed_tool_result uses this receipt for a body that
  // ran and failed; that caller then adds the identity, the error and the flags.
  receipt.phase = "authorization";
  receipt.tool = repo_tool_name(tool);
  receipt.authorization = "refused";
  receipt.invocation = invocation;
  receipt.outcome = "refused";
  return receipt;
}

// The dispatcher's own checks in their order: scope, tool flag, root policy, identity.
Result<RepositoryRoot> authorize(RepoTool tool, const json::Value& context) {
  // Any one of the three conditions refuses the call. The inner order picks the reason: revoked
  // wins over expired, and both win over a scope that was simply not authorized, so a context with
  // both marks set reports "scope revoked".
  if (!json_flag_true(context, "chat_scope_authorized") ||
      json_flag_true(context, "scope_revoked") || json_flag_true(context, "scope_expired")) {
    if (json_flag_true(context, "scope_revoked")) return err("scope revoked");
    if (json_flag_true(context, "scope_expired")) return err("scope expired");
    return err("chat scope not authorized");
  }
  if (!json_flag_true(context, flag_of(tool))) {
    return err(std::string(repo_tool_name(tool)) + " capability not granted");
  }
  const json::Value* root_text = context.find("repository_root");
  if (root_text == nullptr || !root_text->is_string()) {
    return err("repository root not configured");
  }
  // The root is checked afresh on each call, and the bodies get the canonical path from this
  // result rather than the text in the context.
  Result<RepositoryRoot> root = check_repository_root(root_text->as_string());
  if (!root) return root;
  // The expected identity is optional: an absent, non-string or blank one is skipped. When given,
  // it must equal the digest just computed from the canonical root, which catches a context whose
  // root path now resolves to a different place than the one it was issued for.
  const json::Value* identity = context.find("repository_identity");
  if (identity != nullptr && identity->is_string() && !utf8::is_blank(identity->as_string()) &&
      identity->as_string() != root->identity) {
    return err("repository identity mismatch");
  }
  return root;
}

// A body's refusal: the refused form with the root's identity, the raw text and the body's
// four flags in the receipt, and the flags in the result too.
json::Value failed_tool_result(RepoTool tool, std::string_view invocation,
                               const std::string& identity, const RepoToolFailure& failure) {
  RepoToolReceipt receipt = refusal_receipt(tool, invocation);
  receipt.repository_identity = identity;
  receipt.mutated = failure.mutated;
  receipt.process_started = failure.process_started;
  receipt.error = failure.message;
  receipt.rollback_attempted = failure.rollback_attempted;
  receipt.rollback_succeeded = failure.rollback_succeeded;
  // Starts from the plain refusal, whose "error" carries the "denied: " prefix, then replaces its
  // receipt with the fuller one built above. The receipt's own error keeps the message without the
  // prefix.
  json::Value result = refused_tool_result(tool, invocation, failure.message);
  json::Object& o = result.as_object();
  o.set("receipt", repo_tool_receipt_to_value(receipt));
  o.set("mutated", failure.mutated);
  o.set("process_started", failure.process_started);
  o.set("rollback_attempted", failure.rollback_attempted);
  o.set("rollback_succeeded", failure.rollback_succeeded);
  // The refusal was already sorted, but the flags were added after that, so the keys are sorted
  // again.
  o.sort_keys_recursive();
  return result;
}

// The body's object with schema, ok, tool and the outcome receipt set over it.
json::Value completed_tool_result(RepoTool tool, std::string_view invocation,
                                  const std::string& identity, json::Value body) {
  // A body that is not an object is dropped and an empty object takes its place; having no "ok",
  // it then counts as a success.
  json::Object o = body.is_object() ? std::move(body.as_object()) : json::Object{};
  const json::Value* body_ok = o.find("ok");
  // Only an explicit boolean false marks a failure. A missing "ok" or one of another type reads as
  // true, so a body need not set it on success.
  const bool ok = body_ok != nullptr && body_ok->is_bool() ? body_ok->as_bool() : true;
  RepoToolReceipt receipt;
  receipt.phase = "tool_outcome";
  receipt.tool = repo_tool_name(tool);
  receipt.authorization = "granted";
  receipt.invocation = invocation;
  if (ok) {
    receipt.outcome = "succeeded";
  } else {
    const json::Value* status = o.find("status");
    // A body that returns ok false still has a granted receipt, with its own status as the
    // outcome. For example, status "partial" gives outcome "partial", and a missing or non-string
    // status gives "error".
    receipt.outcome = status != nullptr && status->is_string() ? status->as_string() : "error";
  }
  receipt.repository_identity = identity;
  receipt.mutated = json_flag_true(o, "mutated");
  receipt.process_started = json_flag_true(o, "process_started");
  // These four are set last so that they override keys of the same name in the body: a body cannot
  // supply its own receipt or pose as another tool. The flags above are read from the body before
  // this.
  o.set("schema", kRepoToolResultSchema);
  o.set("ok", ok);
  o.set("tool", repo_tool_name(tool));
  o.set("receipt", repo_tool_receipt_to_value(receipt));
  o.sort_keys_recursive();
  return json::Value(std::move(o));
}

}  // namespace

std::string_view repo_tool_name(RepoTool tool) {
  switch (tool) {
    case RepoTool::RepoRead: return "repo_read";
    case RepoTool::DiffGen: return "diff_gen";
    case RepoTool::DiffApply: return "diff_apply";
    case RepoTool::TestRun: return "test_run";
  }
  return "repo_read";
}

std::optional<RepoTool> repo_tool_from_name(std::string_view name) {
  // Compares against repo_tool_name, so the spelling of each name lives in one place and a tool
  // missing from kRepoTools cannot be dispatched.
  for (RepoTool tool : kRepoTools) {
    if (repo_tool_name(tool) == name) return tool;
  }
  return std::nullopt;
}

// Builds the schema from the tool's table entry. Required names are gathered in table order, so
// diff_gen lists file_path, description and proposed_content, while current_content appears only
// under properties.
json::Value repository_tool_definitions(RepoTool tool) {
  const ToolDefinition& def = definition_of(tool);
  json::Object properties;
  json::Array required;
  for (const Argument& a : def.arguments) {
    json::Object property;
    property.push_back("type", a.type);
    property.push_back("description", a.description);
    if (!a.enum_values.empty()) {
      json::Array values;
      for (std::string_view v : a.enum_values) values.emplace_back(v);
      property.push_back("enum", std::move(values));
    }
    // Tests whether a bound is present, not its value, so a minimum of 0 would still be written.
    // For timeout_secs this gives 1 and 300.
    if (a.minimum) property.push_back("minimum", *a.minimum);
    if (a.maximum) property.push_back("maximum", *a.maximum);
    properties.push_back(std::string(a.name), std::move(property));
    if (a.required) required.emplace_back(a.name);
  }
  json::Object parameters{{"type", "object"},
                          {"properties", std::move(properties)},
                          {"required", std::move(required)}};
  json::Object function{{"name", repo_tool_name(tool)},
                        {"description", def.description},
                        {"parameters", std::move(parameters)}};
  json::Object definition{{"type", "function"}, {"function", std::move(function)}};
  definition.sort_keys_recursive();
  return json::Value(std::move(definition));
}

// Reads the ids back out of the generated definition, so the advertised list and this one cannot
// drift apart. With the present table the result is rust_cargo_test, then python_unittest. Each
// step down tolerates a missing key, and a change to the definition's shape would therefore show
// up as an empty list rather than a crash.
std::vector<std::string> test_run_plan_ids() {
  std::vector<std::string> ids;
  const json::Value def = repository_tool_definitions(RepoTool::TestRun);
  const json::Value* function = def.find("function");
  const json::Value* parameters = function ? function->find("parameters") : nullptr;
  const json::Value* properties = parameters ? parameters->find("properties") : nullptr;
  const json::Value* plan = properties ? properties->find("plan_id") : nullptr;
  const json::Value* values = plan ? plan->find("enum") : nullptr;
  if (values == nullptr || !values->is_array()) return ids;
  for (const json::Value& v : values->as_array()) {
    if (v.is_string()) ids.push_back(v.as_string());
  }
  return ids;
}

std::string repo_tool_invocation_digest(std::string_view tool_name,
                                        const json::Value& arguments) {
  std::string bytes(tool_name);
  // Sorting the keys makes the digest independent of the order the caller sent them in. For
  // repo_read with path "b" and query "a", the hashed bytes are the name directly followed by
  // {"path":"b","query":"a"}, whichever argument came first.
  json::write_to(bytes, arguments, {.sort_keys = true});
  return "blake3:" + crypto::digest_hex(crypto::blake3(crypto::as_bytes(bytes)));
}

json::Value repo_tool_receipt_to_value(const RepoToolReceipt& r) {
  json::Object o;
  o.push_back("schema", kRepoToolReceiptSchema);
  o.push_back("phase", r.phase);
  o.push_back("tool", r.tool);
  o.push_back("authorization", r.authorization);
  o.push_back("invocation", r.invocation);
  o.push_back("outcome", r.outcome);
  if (r.repository_identity) o.push_back("repository_identity", *r.repository_identity);
  o.push_back("mutated", r.mutated);
  o.push_back("process_started", r.process_started);
  if (r.error) o.push_back("error", *r.error);
  // The test is for presence: a rollback flag that holds false is still written. Only a receipt
  // whose flag was never set, such as one for a success or a dispatcher refusal, lacks the key.
  if (r.rollback_attempted) o.push_back("rollback_attempted", *r.rollback_attempted);
  if (r.rollback_succeeded) o.push_back("rollback_succeeded", *r.rollback_succeeded);
  o.sort_keys_recursive();
  return json::Value(std::move(o));
}

// Also the base that failed_tool_result builds on, so a change to these keys shows in both kinds
// of refusal.
json::Value refused_tool_result(RepoTool tool, std::string_view invocation,
                                std::string_view message) {
  const RepoToolReceipt receipt = refusal_receipt(tool, invocation);
  json::Object o;
  o.push_back("schema", kRepoToolResultSchema);
  o.push_back("ok", false);
  o.push_back("status", "refused");
  o.push_back("tool", repo_tool_name(tool));
  o.push_back("error", "denied: " + std::string(message));
  o.push_back("receipt", repo_tool_receipt_to_value(receipt));
  o.sort_keys_recursive();
  return json::Value(std::move(o));
}

Result<json::Value, std::string> dispatch_repository_tool(std::string_view tool_name,
                                                          const json::Value& arguments,
                                                          const json::Value& context,
                                                          RepoToolState& state,
                                                          const time::Clock& clock) {
  const std::optional<RepoTool> tool = repo_tool_from_name(tool_name);
  // The one path that returns an error instead of a document: without a known tool there is no
  // name to put into a receipt.
  if (!tool) return err("unknown repository tool");
  // Taken before any check, so that refusals carry it too.
  const std::string invocation = repo_tool_invocation_digest(tool_name, arguments);
  Result<RepositoryRoot> root = authorize(*tool, context);
  // A refusal is a successful Result holding a document with ok false, so callers must look at
  // "ok" and not only at whether the Result has a value.
  if (!root) return refused_tool_result(*tool, invocation, root.error());

  // A placeholder error; each case below either assigns the body's result or returns.
  Result<json::Value> body = err(std::string());
  switch (*tool) {
    case RepoTool::RepoRead:
      body = run_repo_read(root->canonical_root, arguments);
      break;
    case RepoTool::DiffGen:
      // Takes the whole root record, the review table and the clock, because it records a review;
      // repo_read needs only the canonical path.
      body = run_diff_gen(*root, arguments, state, clock);
      break;
    // Reached only after authorize has passed, so a missing tool flag or a bad root is reported
    // before this refusal.
    case RepoTool::DiffApply:
    case RepoTool::TestRun:
      // They write or run processes, so they go only through the repository authority's
      // prepared actions with the owner's decision, never through this in-process path.
      return refused_tool_result(*tool, invocation,
                                 std::string(tool_name) +
                                     " runs only as a prepared repository action");
  }
  if (!body) {
    // Only the message is filled in, so the four flags keep their false defaults, which fits the
    // two bodies that can get here.
    return failed_tool_result(*tool, invocation, root->identity,
                              RepoToolFailure{std::move(body).error()});
  }
  return completed_tool_result(*tool, invocation, root->identity, std::move(*body));
}

}  // namespace kibo::core
