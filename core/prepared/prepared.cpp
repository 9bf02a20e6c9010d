/*
 * Turns a repository tool call into a fixed record, stores and reloads that record as JSON, and
 * later runs it through an executor. normalize_repo_tool_request resolves the root and its
 * instance, then hands a half-filled operation to the normalizer for the tool. An apply builds on
 * an earlier review: it takes its normalized form, patch and preimage from that stored operation,
 * so the review has to be prepared first. At execution, recheck_prepared_operation works from the
 * stored fields and compares the repository with them again. Refusals travel back as error
 * results, and a run's effect is started inside the executor's run_once.
 */
#include "core/prepared/prepared.h"

#include "base/json_arguments.h"
#include "base/json_record.h"

#include <array>
#include <utility>

#include "base/utf8.h"
#include "core/repo_tools/diff_apply.h"
#include "core/repo_tools/path_policy.h"
#include "core/repo_tools/read.h"
#include "core/repo_tools/sandbox_test.h"
#include "core/repo_tools/state.h"

namespace kibo::core {
namespace {

// Indexed by the numeric value of RepoTool, so the order here must follow the order of the
// enumerators. A new tool needs its id at the matching position, otherwise stored operations would
// name the wrong tool.
constexpr std::array<std::string_view, 4> kToolIds = {"t8", "t9", "t10", "t11"};

// Checks for unknown keys only: an empty object passes, and a missing key is left for the caller
// to detect. The value must already be known to be an object, which is why callers test is_object
// first.
bool keys_within(const json::Value& arguments, std::initializer_list<std::string_view> allowed) {
  for (const auto& [key, value] : arguments.as_object()) {
    bool known = false;
    for (std::string_view name : allowed) known = known || key == name;
    if (!known) return false;
  }
  return true;
}

// Validates without reading the file. The resolved path serves as a check and is then dropped; the
// run later gets the arguments exactly as received, so both `normalized` and `args` hold the same
// value.
Result<PreparedRepositoryOperation> normalize_read(PreparedRepositoryOperation op,
                                                   const json::Value& arguments) {
  if (!arguments.is_object()) return err("read arguments must be object");
  if (!keys_within(arguments, {"path", "query"})) return err("unsupported read argument");
  Result<std::string> path = required_string_argument(arguments, "path");
  if (!path) return err(std::move(path).error());
  Result<ResolvedRepoPath, RepoPathError> resolved = resolve_repo_path(op.root, *path, true);
  if (!resolved) return err(resolved.error().message());
  // The read tool would refuse these at execution; refusing them now keeps a bad call from
  // ever reaching the owner.
  if (std::optional<std::string> query = json::Arguments(arguments).text("query")) {
    if (query->size() > kMaxQueryBytes || has_control_character(*query)) {
      return err("query is malformed or oversized");
    }
  }
  op.normalized = arguments;
  op.args = arguments;
  return op;
}

// Generates the review now and freezes its outcome. The target is read, the diff is made from
// those bytes, and the target is read once more, so that a review is kept only if the file stayed
// the same throughout. The stored review and preimage are what normalize_apply later checks a t10
// call against.
Result<PreparedRepositoryOperation> normalize_review(PreparedRepositoryOperation op,
                                                     const RepositoryRoot& root,
                                                     const json::Value& arguments,
                                                     RepoToolState& state,
                                                     const time::Clock& clock) {
  if (!arguments.is_object()) return err("review arguments must be object");
  if (!keys_within(arguments, {"file_path", "description", "proposed_content", "current_content"})) {
    return err("unsupported review argument; source content is read from disk");
  }
  Result<std::string> file_path = required_string_argument(arguments, "file_path");
  if (!file_path) return err(std::move(file_path).error());
  Result<ResolvedRepoPath, RepoPathError> resolved = resolve_repo_path(op.root, *file_path, false);
  if (!resolved) return err(resolved.error().message());

  // Opened once and used for both reads below, so the second read looks at the same name in the
  // same folder as the first.
  Result<ReviewParent> parent = open_review_parent(root, resolved->relative_path);
  if (!parent) return err(std::move(parent).error());
  Result<ReviewedTarget> target = read_reviewed_target(parent->folder.get(), parent->name);
  if (!target) return err(std::move(target).error());
  const std::string& bytes = target->bytes;  // empty when the file does not exist yet
  if (!utf8::is_valid(bytes)) return err("review source must be UTF-8");
  // current_content is optional, but when present it must be a string equal to the disk bytes.
  // With "a\n" on disk, a supplied "a" is refused, and so is null. For a file that does not exist
  // yet, only "" matches.
  if (const json::Value* supplied = json::Arguments(arguments).find("current_content");
      supplied != nullptr && !(supplied->is_string() && supplied->as_string() == bytes)) {
    return err("supplied current_content differs from the actual preimage");
  }

  // Works on a copy so that `op.args` can still record the call as received. The bytes just read
  // are set as current_content, so the diff is made from the same content that becomes the
  // preimage.
  json::Value diff_args = arguments;
  diff_args.as_object().set("current_content", bytes);
  Result<json::Value> made = run_diff_gen(root, diff_args, state, clock);
  if (!made) return err(std::move(made).error());
  const std::string* review_id = made->find_string("review_id");
  // A result without a review_id and an id that the state does not hold both end in the same
  // refusal.
  std::optional<ReviewedPatch> review = review_id ? find_review(state, *review_id) : std::nullopt;
  if (!review) return err("review unavailable");

  Result<ReviewedTarget> again = read_reviewed_target(parent->folder.get(), parent->name);
  if (!again) return err(std::move(again).error());
  // Existence is compared separately because a missing file and an empty file both read as empty
  // bytes. Without it, an empty file created during preparation would go unnoticed.
  if (review->old_hash != content_digest(bytes) || again->exists != target->exists ||
      again->bytes != bytes) {
    return err("source changed while preparing review");
  }

  // Built from the generated review instead of the caller's arguments, so the path, patch and
  // digests describe what was actually produced. It has to come before `review` is moved into the
  // operation below.
  op.normalized = json::Value(json::Object{
      {"file_path", review->path},
      {"review_id", review->review_id},
      {"patch", review->patch},
      {"preimage_hash", review->old_hash},
      {"postimage_hash", review->new_hash},
      {"patch_hash", content_digest(review->patch)},
  });
  op.args = arguments;
  op.review = std::move(review);
  op.preimage = bytes;
  op.review_result = std::move(made).value();
  return op;
}

// Reads nothing from the target file: everything is judged against the stored t9 operation. The
// caller must repeat the review's id, path and patch exactly, and the content that gets applied
// comes from the stored review.
Result<PreparedRepositoryOperation> normalize_apply(PreparedRepositoryOperation op,
                                                    const json::Value& arguments,
                                                    const PreparedRepositoryOperation* durable,
                                                    const time::Clock& clock) {
  if (!arguments.is_object()) return err("apply arguments must be object");
  if (!keys_within(arguments, {"review_id", "file_path", "patch"})) {
    return err("unsupported apply argument");
  }
  if (durable == nullptr) return err("exact durable t9 review required");
  // Both roots are in canonical form, so plain string comparison is enough even if the two calls
  // spelled the folder differently.
  if (durable->tool != RepoTool::DiffGen || durable->root != op.root) {
    return err("review root or tool mismatch");
  }
  if (!durable->review) return err("review missing");
  const ReviewedPatch& review = *durable->review;

  const json::Arguments args(arguments);
  const uint64_t now = unix_now_secs(clock);
  // Clamped at zero because unsigned subtraction would wrap. With created_at 1005 and now 1000 the
  // age is 0 instead of a huge number that would count as expired; with created_at 900 it is 100.
  const uint64_t age = now > review.created_at ? now - review.created_at : 0;
  // An absent argument yields an empty optional, which equals no string, so leaving one out is
  // refused like a wrong value. An age of exactly kReviewLifetimeSecs is still accepted.
  if (args.text("review_id") != review.review_id || args.text("file_path") != review.path ||
      args.text("patch") != review.patch || age > kReviewLifetimeSecs) {
    return err("patch does not match exact unexpired t9 review");
  }
  // The caller repeats the patch but not the new content, so the comparison above says nothing
  // about it. Recomputing the digest ties the stored content to the hash that was part of the
  // review.
  if (content_digest(review.new_content) != review.new_hash) {
    return err("durable review integrity mismatch");
  }
  // Tests for presence, not for emptiness: a review of a new file has an empty preimage, which
  // passes here and is then checked by digest like any other.
  if (!durable->preimage) return err("preimage missing");
  if (content_digest(*durable->preimage) != review.old_hash) {
    return err("durable review integrity mismatch");
  }
  op.normalized = durable->normalized;
  op.args = arguments;
  op.review = durable->review;
  op.preimage = durable->preimage;
  return op;
}

// The test plan whose normalized request also holds the fingerprint of the repository it will
// run against: what the owner approves, and what must still hold when the run starts.
Result<TestPlan> fingerprinted_test_plan(const std::string& root, const json::Value& arguments) {
  Result<TestPlan> plan = build_test_plan(root, arguments);
  if (!plan) return err(std::move(plan).error());
  Result<std::string> fingerprint = repository_fingerprint(root);
  if (!fingerprint) return err(std::move(fingerprint).error());
  // Kept inside the normalized request so that a single comparison in recheck_test_run covers both
  // the plan and the state of the repository.
  plan->normalized.as_object().push_back("source_fingerprint", std::move(fingerprint).value());
  return plan;
}

// Argument checks are left to build_test_plan. Only the normalized request is stored; the plan
// itself is rebuilt from `args` when the test is run.
Result<PreparedRepositoryOperation> normalize_test_run(PreparedRepositoryOperation op,
                                                       const json::Value& arguments) {
  Result<TestPlan> plan = fingerprinted_test_plan(op.root, arguments);
  if (!plan) return err(std::move(plan).error());
  op.normalized = std::move(plan->normalized);
  op.args = arguments;
  return op;
}

// The test run's executor hook: the spawn is the action's one effect, run inside its
// execution claim; between polls the boundary says whether the action may go on.
class ExecutorTestRunHook final : public TestRunHook {
 public:
  explicit ExecutorTestRunHook(PreparedOperationExecutor& executor) : executor_(executor) {}
  // The claim is taken here, when the runner is ready to spawn, and not earlier in
  // recheck_test_run.
  Result<json::Value> start_process(const std::function<Result<json::Value>()>& spawn) override {
    return executor_.run_once(spawn);
  }
  bool cancelled() override { return executor_.cancel_requested(); }

 private:
  // Borrowed, so the executor must outlive the hook.
  PreparedOperationExecutor& executor_;
};

// Rebuilds the plan from the stored arguments and requires it to equal the stored one. Its own
// refusals happen before run_once is called, so they do not use up the action's claim.
Result<json::Value> recheck_test_run(const PreparedRepositoryOperation& operation,
                                     const RepositoryRoot& root, PreparedOperationExecutor& executor,
                                     const SandboxSetting* sandbox) {
  Result<TestPlan> plan = fingerprinted_test_plan(root.canonical_root, operation.args);
  if (!plan) return err(std::move(plan).error());
  // Compared as JSON values: the stored operation may hold its members in another order.
  if (json::record::ordered(plan->normalized, json::record::KeyOrder::Sorted) !=
      json::record::ordered(operation.normalized, json::record::KeyOrder::Sorted)) {
    return err("test plan or repository changed after preparation");
  }
  // Without a sandbox there is nothing that could hold the test off the network.
  if (sandbox == nullptr) return err("network isolation is unavailable: sandbox-exec is missing");
  ExecutorTestRunHook hook(executor);
  SandboxTestOptions options;
  // The dereference relies on the comparison above: the fresh plan has this member as a string,
  // and the stored request was found equal to it.
  options.expected_fingerprint = operation.normalized.find("source_fingerprint")->as_string();
  options.hook = &hook;
  return run_sandboxed_test(root, *plan, *sandbox, options);
}

Result<ReviewedPatch> review_from(const json::Value& value) {
  auto review = parse_reviewed_patch(value);
  if (!review) return err(std::move(review).error());
  return std::move(review).value();
}

}  // namespace

std::string_view repository_tool_id(RepoTool tool) {
  return kToolIds[static_cast<size_t>(tool)];
}

// Searches through repository_tool_id, so both directions share one table. The match is exact:
// "t9" is found, while "T9" or "t12" gives nullopt.
std::optional<RepoTool> repository_tool_from_id(std::string_view id) {
  for (RepoTool tool : kRepoTools) {
    if (repository_tool_id(tool) == id) return tool;
  }
  return std::nullopt;
}

json::Value prepared_operation_to_value(const PreparedRepositoryOperation& operation) {
  json::Value preimage;
  if (operation.preimage) {
    json::Array bytes;
    bytes.reserve(operation.preimage->size());
    for (const char c : *operation.preimage) {
      // Goes through unsigned char first because plain char may be signed. Byte 0xE9 is then
      // written as 233 instead of a sign-extended 4294967273.
      bytes.emplace_back(static_cast<unsigned>(static_cast<unsigned char>(c)));
    }
    preimage = json::Value(std::move(bytes));
  }
  return json::Value(json::Object{
      {"root", operation.root},
      {"instance", repository_instance_to_value(operation.instance)},
      {"tool", repository_tool_id(operation.tool)},
      {"normalized", operation.normalized},
      {"args", operation.args},
      {"review", operation.review ? reviewed_patch_to_value(*operation.review) : json::Value()},
      {"preimage", std::move(preimage)},
      {"review_result", operation.review_result ? *operation.review_result : json::Value()},
  });
}

// Checks form, not consistency between members: a t9 operation without a review or result still
// parses, and recheck_prepared_operation refuses it where the part is needed. Required keys are
// tested first, so the first one missing in the listed order is reported.
Result<PreparedRepositoryOperation> parse_prepared_operation(const json::Value& value) {
  if (!value.is_object()) return err(json::invalid_type(value, "struct PreparedRepositoryOperation"));
  for (std::string_view key : {"root", "instance", "tool", "normalized", "args"}) {
    if (value.find(key) == nullptr) return err("missing field `" + std::string(key) + "`");
  }
  PreparedRepositoryOperation op;
  const json::Value& root = *value.find("root");
  if (!root.is_string()) return err(json::invalid_type(root, "a string"));
  op.root = root.as_string();
  auto instance = parse_repository_instance(*value.find("instance"));
  if (!instance) return err(std::move(instance).error());
  op.instance = std::move(instance).value();
  const json::Value& tool = *value.find("tool");
  const std::optional<RepoTool> known =
      tool.is_string() ? repository_tool_from_id(tool.as_string()) : std::nullopt;
  // A tool that is not a string is reported by its JSON text, so the number 9 gives unknown
  // variant `9`.
  if (!known) return err("unknown variant `" + (tool.is_string() ? tool.as_string() : json::write(tool)) + "`");
  op.tool = *known;
  op.normalized = *value.find("normalized");
  op.args = *value.find("args");
  if (const json::Value* review = value.find("review"); review != nullptr && !review->is_null()) {
    auto parsed = review_from(*review);
    if (!parsed) return err(std::move(parsed).error());
    op.review = std::move(parsed).value();
  }
  if (const json::Value* preimage = value.find("preimage");
      preimage != nullptr && !preimage->is_null()) {
    if (!preimage->is_array()) return err(json::invalid_type(*preimage, "a sequence"));
    std::string bytes;
    for (const json::Value& b : preimage->as_array()) {
      const std::optional<uint64_t> n = b.get_u64();
      // Each element must fit one byte: 255 is kept, 256 is refused. An empty array gives a
      // present but empty preimage, unlike null, which leaves it absent.
      if (!n || *n > 255) return err(json::invalid_value(b, "u8"));
      bytes += static_cast<char>(*n);
    }
    op.preimage = std::move(bytes);
  }
  if (const json::Value* result = value.find("review_result");
      result != nullptr && !result->is_null()) {
    op.review_result = *result;
  }
  return op;
}

Result<PreparedRepositoryOperation> normalize_repo_tool_request(
    std::string_view root, RepoTool tool, const json::Value& arguments,
    const PreparedRepositoryOperation* durable_review, RepoToolState& state,
    const time::Clock& clock) {
  Result<RepositoryRoot> checked = check_repository_root(root);
  if (!checked) return err(std::move(checked).error());
  Result<RepositoryInstance> instance = repository_instance_for_root(root);
  if (!instance) return err(std::move(instance).error());

  PreparedRepositoryOperation op;
  op.root = checked->canonical_root;
  op.instance = std::move(instance).value();
  op.tool = tool;
  switch (tool) {
    case RepoTool::RepoRead: return normalize_read(std::move(op), arguments);
    case RepoTool::DiffGen: return normalize_review(std::move(op), *checked, arguments, state, clock);
    case RepoTool::DiffApply:
      return normalize_apply(std::move(op), arguments, durable_review, clock);
    case RepoTool::TestRun: return normalize_test_run(std::move(op), arguments);
  }
  // Reached only if `tool` holds a value outside the four enumerators, since each case above
  // returns.
  return err("unknown repository tool");
}

// Checks the root first, outside the claim. For read, review and apply, the instance check sits
// inside the body given to run_once, so it happens at the moment of execution and its refusal is
// the body's result. The bodies capture local variables by reference and must therefore run before
// run_once returns.
Result<json::Value> recheck_prepared_operation(const PreparedRepositoryOperation& operation,
                                               std::string_view call_id,
                                               PreparedOperationExecutor& executor,
                                               const RepoToolState& state,
                                               const SandboxSetting* sandbox) {
  Result<RepositoryRoot> checked = check_repository_root(operation.root);
  if (!checked) return err(std::move(checked).error());
  const RepositoryRoot root = std::move(checked).value();

  switch (operation.tool) {
    case RepoTool::RepoRead:
      return executor.run_once([&]() -> Result<json::Value> {
        Status same = check_repository_instance(operation.instance);
        if (!same) return err(same.error());
        return run_repo_read(root.canonical_root, operation.args);
      });
    case RepoTool::DiffGen:
      return executor.run_once([&]() -> Result<json::Value> {
        Status same = check_repository_instance(operation.instance);
        if (!same) return err(same.error());
        if (!operation.review_result) return err("review payload missing");
        // Returns the result saved at preparation instead of generating a new diff, so the review
        // handed back is the one that was decided on.
        return *operation.review_result;
      });
    case RepoTool::DiffApply: {
      // Tested before run_once, so an apply without a review is refused with its claim untouched.
      if (!operation.review) return err("review missing");
      return executor.run_once([&]() -> Result<json::Value> {
        Status same = check_repository_instance(operation.instance);
        if (!same) return err(same.error());
        const json::Value consent(json::Object{{"authority", "durable_repository_action"},
                                               {"call_id", std::string(call_id)}});
        auto applied = run_diff_apply(root, *operation.review, consent, state);
        if (!applied) return diff_apply_refusal_value(applied.error());
        return std::move(applied).value();
      });
    }
    case RepoTool::TestRun: return recheck_test_run(operation, root, executor, sandbox);
  }
  return err("unknown repository tool");
}

}  // namespace kibo::core
