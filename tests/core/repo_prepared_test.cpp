// Prepared repository operations over real git repositories: normalization of read, review and
// apply calls (bad arguments refused before anything runs, the review's age, exact patch text
// and integrity), the stored JSON form, and execution through an executor that, like the
// authority's boundary, runs a body at most once.
#include "core/repo_tools/prepared/prepared.h"

#include <filesystem>
#include <string>
#include <vector>

#include "core/repo_tools/diff_apply.h"
#include "core/repo_tools/read.h"
#include "crypto/receipt.h"
#include "tests/support/files.h"
#include "tests/support/git_repository.h"
#include "tests/support/openssl_receipt.h"

namespace kibo::core {
namespace {

namespace fs = std::filesystem;

// Runs each body at most once, as the authority's execution claim does.
class OnceExecutor : public PreparedOperationExecutor {
 public:
  Result<json::Value> run_once(const std::function<Result<json::Value>()>& body) override {
    if (consumed_) return err("execution boundary already consumed");
    consumed_ = true;
    ++runs;
    return body();
  }
  bool cancel_requested() override { return false; }
  int runs = 0;

 private:
  bool consumed_ = false;
};

json::Value object(json::Object o) { return json::Value(std::move(o)); }

// A manual clock well past any review made earlier in this process.
time::ManualClock clock_at(int64_t unix_seconds) {
  return time::ManualClock(time::Timestamp::from_unix_seconds(unix_seconds));
}

constexpr int64_t kReviewTime = 6'000'000'000;

class Prepared : public ::testing::Test {
 protected:
  test::GitRepository repo_{{"src/a.txt", "alpha\n"}, {"README", "read me\n"}};
  std::string root_ = repo_.root().string();
  time::ManualClock clock_ = clock_at(kReviewTime);

  Result<PreparedRepositoryOperation> prepare_review(std::string path, std::string proposed) {
    return normalize_repo_tool_request(
        root_, RepoTool::DiffGen,
        object({{"file_path", std::move(path)},
                {"description", "edit"},
                {"proposed_content", std::move(proposed)}}),
        nullptr, clock_);
  }

  json::Value apply_args(const PreparedRepositoryOperation& review) {
    return object({{"review_id", review.review->review_id},
                   {"file_path", review.review->path},
                   {"patch", review.review->patch}});
  }
};

TEST_F(Prepared, BadArgumentsAreRefusedBeforeAnythingRuns) {
  struct Case {
    RepoTool tool;
    json::Value args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {RepoTool::RepoRead, json::Value("README"), "read arguments must be object"},
      {RepoTool::RepoRead, object({{"path", "README"}, {"mode", "x"}}), "unsupported read argument"},
      {RepoTool::RepoRead, object({{"query", "x"}}), "missing required argument: path"},
      {RepoTool::RepoRead, object({{"path", 3}}), "missing required argument: path"},
      {RepoTool::RepoRead, object({{"path", "REA\x01ME"}}), "path is malformed"},
      {RepoTool::RepoRead, object({{"path", std::string(5000, 'a')}}), "path is malformed"},
      {RepoTool::RepoRead, object({{"path", "../x"}}), "path escapes the repository root"},
      {RepoTool::RepoRead, object({{"path", "missing"}}), "path does not exist"},
      {RepoTool::RepoRead, object({{"path", "."}, {"query", "a\nb"}}), "query is malformed or oversized"},
      {RepoTool::DiffGen, json::Value(json::Array{}), "review arguments must be object"},
      {RepoTool::DiffGen,
       object({{"file_path", "README"}, {"description", "d"}, {"proposed_content", "x"}, {"base", "y"}}),
       "unsupported review argument; source content is read from disk"},
      {RepoTool::DiffGen, object({{"description", "d"}, {"proposed_content", "x"}}),
       "missing required argument: file_path"},
      {RepoTool::DiffGen,
       object({{"file_path", "README"}, {"description", "d\x07"}, {"proposed_content", "x"}}),
       "description is malformed or oversized"},
      {RepoTool::DiffGen,
       object({{"file_path", "README"}, {"description", "d"}, {"proposed_content", 7}}),
       "missing required argument: proposed_content"},
      {RepoTool::DiffGen,
       object({{"file_path", "README"}, {"description", "d"},
               {"proposed_content", std::string(300'000, 'x')}}),
       "proposed_content is malformed or oversized"},
      {RepoTool::DiffGen,
       object({{"file_path", "README"}, {"description", "d"}, {"proposed_content", "x"},
               {"current_content", "read me"}}),
       "supplied current_content differs from the actual preimage"},
      {RepoTool::DiffGen,
       object({{"file_path", "README"}, {"description", "d"}, {"proposed_content", "x"},
               {"current_content", 1}}),
       "supplied current_content differs from the actual preimage"},
      {RepoTool::DiffApply, json::Value(nullptr), "apply arguments must be object"},
      {RepoTool::DiffApply, object({{"review_id", "r"}, {"new_content", "x"}}),
       "unsupported apply argument"},
      {RepoTool::DiffApply, object({{"review_id", "r"}}), "exact durable t9 review required"},
      {RepoTool::TestRun, object({}), "test_run is not built yet"},
  };
  for (const Case& c : cases) {
    auto r = normalize_repo_tool_request(root_, c.tool, c.args, nullptr, clock_);
    ASSERT_FALSE(r.ok()) << json::write(c.args);
    EXPECT_EQ(r.error(), c.message) << json::write(c.args);
  }
  EXPECT_EQ(test::read_file(repo_.root() / "README"), "read me\n");
  auto bad_root = normalize_repo_tool_request(root_ + "/missing", RepoTool::RepoRead,
                                              object({{"path", "README"}}), nullptr, clock_);
  EXPECT_EQ(bad_root.error(), "repository root is unavailable");
}

TEST_F(Prepared, ReviewOfANewFileHasAnEmptyPreimage) {
  auto op = prepare_review("src/new.txt", "made\n");
  ASSERT_TRUE(op.ok()) << op.error();
  ASSERT_TRUE(op->preimage.has_value());
  EXPECT_EQ(*op->preimage, "");
  EXPECT_EQ(op->review->old_hash, content_digest(""));
  EXPECT_EQ(op->review->patch, "--- a/src/new.txt\n+++ b/src/new.txt\n@@ -1,0 +1,2 @@\n+made\n+\n");
  EXPECT_EQ(op->root, fs::canonical(repo_.root()).string());
  EXPECT_EQ(op->instance, *repository_instance_for_root(root_));
  json::Value expected_normalized = object({
      {"file_path", "src/new.txt"},
      {"review_id", op->review->review_id},
      {"patch", op->review->patch},
      {"preimage_hash", content_digest("")},
      {"postimage_hash", content_digest("made\n")},
      {"patch_hash", content_digest(op->review->patch)},
  });
  EXPECT_EQ(op->normalized, expected_normalized);
  // current_content, when given, must be the disk content exactly.
  auto with_current = normalize_repo_tool_request(
      root_, RepoTool::DiffGen,
      object({{"file_path", "src/a.txt"}, {"description", "d"}, {"proposed_content", "b\n"},
              {"current_content", "alpha\n"}}),
      nullptr, clock_);
  ASSERT_TRUE(with_current.ok()) << with_current.error();
  EXPECT_EQ(*with_current->preimage, "alpha\n");
}

TEST_F(Prepared, StoredFormReadsBack) {
  auto op = prepare_review("src/a.txt", "beta\n");
  ASSERT_TRUE(op.ok()) << op.error();
  const json::Value stored = prepared_operation_to_value(*op);
  EXPECT_EQ(json::write(stored).rfind("{\"root\":", 0), 0u);
  EXPECT_EQ(*stored.find("tool"), json::Value("t9"));
  EXPECT_EQ(json::write(*stored.find("preimage")), "[97,108,112,104,97,10]");
  auto read = parse_prepared_operation(*json::parse(json::write(stored)));
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(prepared_operation_to_value(*read), stored);
  json::Value no_tool = stored;
  no_tool.as_object().erase("tool");
  EXPECT_EQ(parse_prepared_operation(no_tool).error(), "missing field `tool`");
  json::Value bad_byte = stored;
  bad_byte.as_object().set("preimage", json::Value(json::Array{json::Value(256)}));
  EXPECT_FALSE(parse_prepared_operation(bad_byte).ok());
}

// The apply call against its durable review: the review's age, the exact texts it names, and
// the integrity of what was stored.
TEST_F(Prepared, ApplyNormalizationEdgeCases) {
  auto review = prepare_review("src/a.txt", "beta\n");
  ASSERT_TRUE(review.ok()) << review.error();
  const uint64_t made = review->review->created_at;
  struct Case {
    std::string name;
    int64_t age;
    std::function<void(PreparedRepositoryOperation&, json::Value&)> change;
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"600 s old", 600, [](auto&, auto&) {}, ""},
      {"601 s old", 601, [](auto&, auto&) {}, "patch does not match exact unexpired t9 review"},
      {"clock behind the review", -50, [](auto&, auto&) {}, ""},
      {"trailing newline on the patch", 0,
       [](auto&, json::Value& a) {
         a.as_object().set("patch", a.find("patch")->as_string() + "\n");
       },
       "patch does not match exact unexpired t9 review"},
      {"another review id", 0,
       [](auto&, json::Value& a) { a.as_object().set("review_id", "review-other"); },
       "patch does not match exact unexpired t9 review"},
      {"another path", 0, [](auto&, json::Value& a) { a.as_object().set("file_path", "./src/a.txt"); },
       "patch does not match exact unexpired t9 review"},
      {"patch missing", 0, [](auto&, json::Value& a) { a.as_object().erase("patch"); },
       "patch does not match exact unexpired t9 review"},
      {"new_content altered in storage", 0,
       [](PreparedRepositoryOperation& d, auto&) { d.review->new_content = "gamma\n"; },
       "durable review integrity mismatch"},
      {"preimage altered in storage", 0,
       [](PreparedRepositoryOperation& d, auto&) { d.preimage = "alphA\n"; },
       "durable review integrity mismatch"},
      {"preimage missing", 0, [](PreparedRepositoryOperation& d, auto&) { d.preimage.reset(); },
       "preimage missing"},
      {"review missing", 0, [](PreparedRepositoryOperation& d, auto&) { d.review.reset(); },
       "review missing"},
      {"not a review operation", 0,
       [](PreparedRepositoryOperation& d, auto&) { d.tool = RepoTool::RepoRead; },
       "review root or tool mismatch"},
      {"another root", 0, [](PreparedRepositoryOperation& d, auto&) { d.root += "-other"; },
       "review root or tool mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreparedRepositoryOperation durable = *review;
    json::Value args = durable.review ? apply_args(durable) : json::Value();
    c.change(durable, args);
    if (args.is_null()) args = apply_args(*review);
    time::ManualClock at = clock_at(static_cast<int64_t>(made) + c.age);
    auto op = normalize_repo_tool_request(root_, RepoTool::DiffApply, args, &durable, at);
    if (c.message.empty()) {
      ASSERT_TRUE(op.ok()) << op.error();
      EXPECT_EQ(op->normalized, review->normalized);
      EXPECT_EQ(op->tool, RepoTool::DiffApply);
      EXPECT_EQ(op->preimage, review->preimage);
    } else {
      ASSERT_FALSE(op.ok());
      EXPECT_EQ(op.error(), c.message);
    }
  }
  EXPECT_EQ(test::read_file(repo_.root() / "src/a.txt"), "alpha\n");
}

TEST_F(Prepared, ReviewedDiffIsAppliedOnceWithVerifiedReceipt) {
  ASSERT_EQ(::chmod((repo_.root() / "src/a.txt").c_str(), 0644), 0);
  auto review = prepare_review("src/a.txt", "beta\n");
  ASSERT_TRUE(review.ok()) << review.error();
  // Stored and read back, as the authority keeps it between preparation and execution.
  auto durable = parse_prepared_operation(*json::parse(json::write(prepared_operation_to_value(*review))));
  ASSERT_TRUE(durable.ok()) << durable.error();
  auto apply = normalize_repo_tool_request(root_, RepoTool::DiffApply, apply_args(*durable),
                                           &*durable, clock_);
  ASSERT_TRUE(apply.ok()) << apply.error();

  OnceExecutor executor;
  auto result = recheck_prepared_operation(*apply, "call-7", executor);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(executor.runs, 1);
  EXPECT_EQ(*result->find("status"), json::Value("succeeded"));
  EXPECT_EQ(test::read_file(repo_.root() / "src/a.txt"), "beta\n");
  EXPECT_EQ(test::mode_of(repo_.root() / "src/a.txt"), 0644u);
  auto receipt = crypto::signed_receipt_from_value(*result->find("signed_ledger_receipt"));
  ASSERT_TRUE(receipt.ok()) << receipt.error();
  EXPECT_TRUE(test::openssl_verifies(*receipt));
  EXPECT_EQ(*receipt->payload.find("consent"),
            object({{"authority", "durable_repository_action"}, {"call_id", "call-7"}}));
  EXPECT_EQ(*receipt->payload.find("review_id"), json::Value(durable->review->review_id));

  // The same boundary never runs it twice.
  auto again = recheck_prepared_operation(*apply, "call-7", executor);
  EXPECT_EQ(again.error(), "execution boundary already consumed");
  EXPECT_EQ(executor.runs, 1);
  // A second action over the same review finds the file changed: a refused result object,
  // not a refusal, and nothing written.
  OnceExecutor second;
  auto refused = recheck_prepared_operation(*apply, "call-8", second);
  ASSERT_TRUE(refused.ok()) << refused.error();
  EXPECT_EQ(*refused, object({{"error", "working tree changed since the t9 review; no mutation was made"},
                              {"mutated", false},
                              {"ok", false},
                              {"process_started", false},
                              {"rollback_attempted", false},
                              {"rollback_succeeded", false},
                              {"status", "refused"}}));
  EXPECT_EQ(test::read_file(repo_.root() / "src/a.txt"), "beta\n");
}

TEST_F(Prepared, ExecutedReviewReturnsTheStoredResult) {
  auto review = prepare_review("src/a.txt", "beta\n");
  ASSERT_TRUE(review.ok()) << review.error();
  test::write_file(repo_.root() / "src/a.txt", "changed meanwhile\n");
  OnceExecutor executor;
  auto result = recheck_prepared_operation(*review, "call-1", executor);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, *review->review_result);

  PreparedRepositoryOperation without = *review;
  without.review_result.reset();
  OnceExecutor other;
  EXPECT_EQ(recheck_prepared_operation(without, "call-2", other).error(), "review payload missing");
  PreparedRepositoryOperation apply_without = *review;
  apply_without.tool = RepoTool::DiffApply;
  apply_without.review.reset();
  OnceExecutor third;
  EXPECT_EQ(recheck_prepared_operation(apply_without, "call-3", third).error(), "review missing");
  EXPECT_EQ(third.runs, 0);
}

TEST_F(Prepared, ReadRunsTheStoredArgumentsOnTheSameFolderOnly) {
  auto read = normalize_repo_tool_request(root_, RepoTool::RepoRead, object({{"path", "README"}}),
                                          nullptr, clock_);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->normalized, object({{"path", "README"}}));
  OnceExecutor executor;
  auto result = recheck_prepared_operation(*read, "call-1", executor);
  ASSERT_TRUE(result.ok()) << result.error();
  // Redaction joins lines without the final newline.
  EXPECT_EQ(json::write(*result->find("content")), "\"read me\"");

  // The folder replaced at the same path after preparation.
  auto review = prepare_review("src/a.txt", "beta\n");
  ASSERT_TRUE(review.ok()) << review.error();
  auto apply = normalize_repo_tool_request(root_, RepoTool::DiffApply, apply_args(*review),
                                           &*review, clock_);
  ASSERT_TRUE(apply.ok()) << apply.error();
  fs::rename(repo_.root(), repo_.root().parent_path() / "aside");
  test::write_file(repo_.root() / "README", "read me\n");
  test::write_file(repo_.root() / "src/a.txt", "alpha\n");
  for (const PreparedRepositoryOperation* op : {&*read, &*review, &*apply}) {
    OnceExecutor fresh;
    auto r = recheck_prepared_operation(*op, "call-2", fresh);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "repository filesystem instance changed; reauthorization required");
  }
  EXPECT_EQ(test::read_file(repo_.root() / "src/a.txt"), "alpha\n");
}

}  // namespace
}  // namespace kibo::core
