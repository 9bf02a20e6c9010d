// Prepared repository operations over real git repositories: normalization of read, review,
// apply and test-run calls (bad arguments refused before anything runs, the review's age,
// exact patch text and integrity, the test plan with the repository's fingerprint), the
// stored JSON form, and execution through an executor that, like the authority's boundary,
// runs a body at most once; test runs under the real bubblewrap.
#include "core/prepared/prepared.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/repo_tools/diff_apply.h"
#include "core/repo_tools/read.h"
#include "core/repo_tools/sandbox_test.h"
#include "crypto/receipt.h"
#include "platform/tool_paths.h"
#include "tests/support/files.h"
#include "tests/support/git_repository.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/openssl_receipt.h"

namespace kibo::core {
namespace {

namespace fs = std::filesystem;

// Runs each body at most once, as the authority's execution claim does, and keeps what the
// body returned as the claim's evidence; `cancel` is its answer between polls of a test run.
class OnceExecutor : public PreparedOperationExecutor {
 public:
  // Takes the place of the real boundary: the operation's effect happens inside `body`, so
  // whatever refuses before this call leaves the executor unspent.
  Result<json::Value> run_once(const std::function<Result<json::Value>()>& body) override {
    if (consumed_) return err("execution boundary already consumed");
    // Set before the body runs, so a body that fails spends the boundary as well and cannot be
    // tried again.
    consumed_ = true;
    ++runs;
    auto result = body();
    // Evidence is kept from a successful body; after a failed one it stays at its default value.
    if (result) evidence = *result;
    return result;
  }
  bool cancel_requested() override {
    // Counted so that a test can show the run really asked whether to stop.
    ++polls;
    return cancel;
  }
  // Counts bodies started, not calls: a call turned away as consumed leaves it alone. A value of 0
  // therefore means the refusal came before the boundary.
  int runs = 0;
  int polls = 0;
  bool cancel = false;
  json::Value evidence;

 private:
  bool consumed_ = false;
};

json::Value object(json::Object o) { return json::Value(std::move(o)); }

// A manual clock well past any review made earlier in this process.
time::ManualClock clock_at(int64_t unix_seconds) {
  return time::ManualClock(time::Timestamp::from_unix_seconds(unix_seconds));
}

// Seconds since 1970, too large for 32 bits, which is why the clock helper takes an int64_t.
constexpr int64_t kReviewTime = 6'000'000'000;

size_t snapshots_in(const fs::path& folder) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    // Searching backwards from position 0 can match at the start of the name and nowhere else. The
    // comparison adds 1 or 0, so a count of 0 says that no entry begins with this prefix.
    n += e.path().filename().string().rfind("vorn-test-snapshot-", 0) == 0;
  }
  return n;
}

class Prepared : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_.processes = &test::process_runner();
    // Runs in the sandbox are timed by the system clock, while preparation takes the manual
    // clock_, whose time a test chooses.
    sandbox_.clock = &system_;
    sandbox_.sandbox_tool = platform::ToolPaths{}.path(platform::Tool::Bwrap).string();
    const char* path = std::getenv("PATH");
    // getenv gives null when the variable is unset, and a std::string must not be built from null.
    sandbox_.path_variable = path != nullptr ? path : "/usr/bin:/bin";
    // The fixture has this folder to itself, so snapshots_in sees nothing from other tests or
    // processes.
    sandbox_.temp_dir = snapshots_.path().string();
  }

  test::GitRepository repo_{{"src/a.txt", "alpha\n"}, {"README", "read me\n"}};
  // Members are initialized in the order they are declared, so repo_ must stay above this line.
  std::string root_ = repo_.root().string();
  time::ManualClock clock_ = clock_at(kReviewTime);
  // sandbox_ holds a pointer to this clock, so the two must live equally long; as members of one
  // fixture they do.
  time::SystemClock system_;
  RepoToolState tools_;  // the reviews and receipt key of this test's authority
  test::TempDir snapshots_{"kibo-prepared-snapshots"};
  // Filled in by SetUp. Tests pass its address when a process may start and leave it out to show
  // what happens without a sandbox.
  SandboxSetting sandbox_;

  // Prepares a review against the content now on disk. The null argument is the place of a durable
  // review, which an apply call needs and a new review has none of.
  Result<PreparedRepositoryOperation> prepare_review(std::string path, std::string proposed) {
    return normalize_repo_tool_request(
        root_, RepoTool::DiffGen,
        object({{"file_path", std::move(path)},
                {"description", "edit"},
                {"proposed_content", std::move(proposed)}}),
        nullptr, tools_, clock_);
  }

  // An apply call must repeat these three texts exactly as the review holds them. The operation
  // passed in must carry a review, as it is read without a check.
  json::Value apply_args(const PreparedRepositoryOperation& review) {
    return object({{"review_id", review.review->review_id},
                   {"file_path", review.review->path},
                   {"patch", review.review->patch}});
  }

  // A python_unittest action whose one test runs `body` (Python source, indented 8).
  Result<PreparedRepositoryOperation> prepare_python_test(const std::string& body) {
    // The file is written before preparation, so it belongs to the fingerprint that preparation
    // fixes. Writing it later would count as a change to the repository.
    test::write_file(repo_.root() / "tests/test_case.py",
                     "import unittest\n\nclass Case(unittest.TestCase):\n    def test_it(self):\n" +
                         body + "\n");
    return normalize_repo_tool_request(root_, RepoTool::TestRun,
                                       object({{"plan_id", "python_unittest"}}), nullptr, tools_, clock_);
  }

  // Stored and read back, as the authority keeps an operation between its two steps.
  static PreparedRepositoryOperation stored(const PreparedRepositoryOperation& op) {
    auto read = parse_prepared_operation(*json::parse(json::write(prepared_operation_to_value(op))));
    EXPECT_TRUE(read.ok()) << read.error();
    // The expectation above does not stop the function, since ASSERT cannot be used where a value
    // is returned. After a failure the original is handed back instead of reading a missing value.
    return read.ok() ? *read : op;
  }
};

TEST_F(Prepared, BadArgumentsAreRefusedBeforeAnythingRuns) {
  struct Case {
    RepoTool tool;
    json::Value args;
    std::string message;
  };
  // The rows also settle which complaint wins. An unknown argument is reported before a missing
  // review, as the apply row with "new_content" shows, and a value of the wrong type counts as
  // missing, as with the path 3. The current_content "read me" is refused because the file on disk
  // ends in a newline, so even one absent byte makes a difference.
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
      {RepoTool::TestRun, object({}), "missing required argument: plan_id"},
      {RepoTool::TestRun, json::Value("python_unittest"), "test_run arguments must be an object"},
      {RepoTool::TestRun, object({{"plan_id", "python_unittest"}, {"command", "sh"}}),
       "test_run received an unsupported argument"},
      {RepoTool::TestRun, object({{"plan_id", "python_unittest"}, {"filter", "a;rm -rf x"}}),
       "test filter contains shell syntax"},
      {RepoTool::TestRun, object({{"plan_id", "make"}}), "test plan is not in the runner allowlist"},
  };
  // No executor takes part, so the refusals come from preparation alone.
  for (const Case& c : cases) {
    auto r = normalize_repo_tool_request(root_, c.tool, c.args, nullptr, tools_, clock_);
    ASSERT_FALSE(r.ok()) << json::write(c.args);
    EXPECT_EQ(r.error(), c.message) << json::write(c.args);
  }
  // Several rows proposed new content for this file; it must still hold what the fixture wrote.
  EXPECT_EQ(test::read_file(repo_.root() / "README"), "read me\n");
  // The arguments are valid here, so the refusal can come from the root alone.
  auto bad_root = normalize_repo_tool_request(root_ + "/missing", RepoTool::RepoRead,
                                              object({{"path", "README"}}), nullptr, tools_, clock_);
  EXPECT_EQ(bad_root.error(), "repository root is unavailable");
}

TEST_F(Prepared, ReviewOfANewFileHasAnEmptyPreimage) {
  auto op = prepare_review("src/new.txt", "made\n");
  ASSERT_TRUE(op.ok()) << op.error();
  // A file that does not exist yet has a preimage that is present and empty. A preimage with no
  // value means something else: the integrity cases below answer it with "preimage missing".
  ASSERT_TRUE(op->preimage.has_value());
  EXPECT_EQ(*op->preimage, "");
  EXPECT_EQ(op->review->old_hash, content_digest(""));
  EXPECT_EQ(op->review->patch, "--- a/src/new.txt\n+++ b/src/new.txt\n@@ -0,0 +1,1 @@\n+made\n");
  EXPECT_EQ(op->root, fs::canonical(repo_.root()).string());
  // The instance ties the operation to this very folder, not just to its path; execution compares
  // it again, as the last test shows by replacing the folder.
  EXPECT_EQ(op->instance, *repository_instance_for_root(root_));
  // What is approved names the contents by digest and carries the patch in full. The whole object
  // is compared, so a member added to the normalized form has to be added here too.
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
      nullptr, tools_, clock_);
  ASSERT_TRUE(with_current.ok()) << with_current.error();
  // The preimage is the text read from disk, with its final newline.
  EXPECT_EQ(*with_current->preimage, "alpha\n");
}

TEST_F(Prepared, StoredFormReadsBack) {
  auto op = prepare_review("src/a.txt", "beta\n");
  ASSERT_TRUE(op.ok()) << op.error();
  const json::Value stored = prepared_operation_to_value(*op);
  // Pins "root" as the first member of the written text, so changing the order of the fields
  // breaks this line even when the values are right.
  EXPECT_EQ(json::write(stored).rfind("{\"root\":", 0), 0u);
  // The tool is stored as a short code. Operations already stored depend on this spelling, so
  // changing it would leave them unreadable.
  EXPECT_EQ(*stored.find("tool"), json::Value("t9"));
  // The preimage is stored as one number for each byte: "alpha" gives 97, 108, 112, 104, 97, and
  // the newline gives 10.
  EXPECT_EQ(json::write(*stored.find("preimage")), "[97,108,112,104,97,10]");
  auto read = parse_prepared_operation(*json::parse(json::write(stored)));
  ASSERT_TRUE(read.ok()) << read.error();
  // Writing what was read must give the same value again, so a field that the parser dropped would
  // show here.
  EXPECT_EQ(prepared_operation_to_value(*read), stored);
  // Each damaged form starts from a fresh copy, so it differs from the valid one in a single
  // field.
  json::Value no_tool = stored;
  no_tool.as_object().erase("tool");
  EXPECT_EQ(parse_prepared_operation(no_tool).error(), "missing field `tool`");
  json::Value bad_byte = stored;
  // 256 is the first number that does not fit a byte. It has to be refused, since cutting it down
  // to 0 would quietly alter the preimage.
  bad_byte.as_object().set("preimage", json::Value(json::Array{json::Value(256)}));
  EXPECT_FALSE(parse_prepared_operation(bad_byte).ok());
}

// The edge cases of preparing and executing, one row each: an apply call against its durable
// review (the review's age, the exact texts it names, the integrity of what was stored) and a
// test action whose repository changes between preparation and execution.
TEST_F(Prepared, EdgeCasesOfPreparationAndExecution) {
  auto review = prepare_review("src/a.txt", "beta\n");
  ASSERT_TRUE(review.ok()) << review.error();
  // Ages are counted from the time the review itself recorded, not from kReviewTime, so the limit
  // is tested to the second.
  const uint64_t made = review->review->created_at;
  using Change = std::function<void(PreparedRepositoryOperation&, json::Value&)>;
  // Normalizes an apply of the (changed) durable review `age` seconds after it was made.
  auto apply = [&](int64_t age, const Change& change) -> std::string {
    // A copy for each row, so one row's damage does not reach the next.
    PreparedRepositoryOperation durable = *review;
    // The arguments are taken before the change. A row that alters the stored review thus still
    // sends the original texts, and it is the storage check that has to notice; a row that alters
    // the arguments leaves the stored review intact.
    json::Value args = apply_args(durable);
    change(durable, args);
    time::ManualClock at = clock_at(static_cast<int64_t>(made) + age);
    auto op = normalize_repo_tool_request(root_, RepoTool::DiffApply, args, &durable, tools_, at);
    if (!op) return op.error();
    // An accepted apply carries the same normalized form as its review, so what is carried out is
    // exactly what was reviewed.
    EXPECT_EQ(op->normalized, review->normalized);
    EXPECT_EQ(op->tool, RepoTool::DiffApply);
    EXPECT_EQ(op->preimage, review->preimage);
    return "accepted";
  };
  auto unchanged = [](auto&, auto&) {};
  // Prepares a passing test action, lets `edit` act on the repository, then executes it: the
  // refusal, or the run's status with what it proved about the repository.
  auto test_run = [&](const std::function<void()>& edit) -> std::string {
    // The fingerprint is fixed here, before `edit` acts. The rows share one repository and their
    // edits pile up, but each row prepares anew, so what earlier rows left behind is already part
    // of its baseline.
    auto op = prepare_python_test("        self.assertTrue(True)");
    if (!op) return "not prepared: " + op.error();
    edit();
    OnceExecutor executor;
    // The operation goes through its stored form first, so the comparison with the repository also
    // depends on the fingerprint surviving storage.
    auto result = recheck_prepared_operation(stored(*op), "call-t", executor, tools_, &sandbox_);
    // Checked ahead of the result, so it covers refused runs as well as finished ones.
    EXPECT_EQ(snapshots_in(snapshots_.path()), 0u);
    if (!result) return result.error();
    // Both values are written as JSON, so the status keeps its quotation marks, as the expected
    // text `ran` shows.
    return json::write(*result->find("status")) + " unchanged " +
           json::write(*result->find("repository_unchanged"));
  };
  const fs::path root = repo_.root();
  struct Case {
    std::string name;
    std::function<std::string()> outcome;
    std::string expected;
  };
  // One message answers age, patch, review id and path alike, so a caller cannot tell from it
  // which of them differed.
  const std::string stale = "patch does not match exact unexpired t9 review";
  const std::string changed = "test plan or repository changed after preparation";
  const std::string ran = "\"succeeded\" unchanged true";
  // The age limit includes its last second: 600 is accepted, 601 is not, and a clock behind the
  // review does not count as expiry. Texts are compared as written, so "./src/a.txt" is refused
  // although it names the same file. For test runs, edits below a "target" folder at either depth
  // shown, or below .git, do not change the fingerprint, whereas an added empty file does.
  const std::vector<Case> cases = {
      {"apply 600 s after the review", [&] { return apply(600, unchanged); }, "accepted"},
      {"apply 601 s after the review", [&] { return apply(601, unchanged); }, stale},
      {"clock behind the review", [&] { return apply(-50, unchanged); }, "accepted"},
      {"trailing newline on the patch",
       [&] {
         return apply(0, [](auto&, json::Value& a) {
           a.as_object().set("patch", a.find("patch")->as_string() + "\n");
         });
       },
       stale},
      {"another review id",
       [&] { return apply(0, [](auto&, json::Value& a) { a.as_object().set("review_id", "review-other"); }); },
       stale},
      {"another path",
       [&] { return apply(0, [](auto&, json::Value& a) { a.as_object().set("file_path", "./src/a.txt"); }); },
       stale},
      {"patch missing",
       [&] { return apply(0, [](auto&, json::Value& a) { a.as_object().erase("patch"); }); }, stale},
      {"new_content altered in storage",
       [&] {
         // The patch and the hashes stay as they were, so the stored record now contradicts
         // itself.
         return apply(0, [](PreparedRepositoryOperation& d, auto&) { d.review->new_content = "gamma\n"; });
       },
       "durable review integrity mismatch"},
      {"preimage altered in storage",
       [&] { return apply(0, [](PreparedRepositoryOperation& d, auto&) { d.preimage = "alphA\n"; }); },
       "durable review integrity mismatch"},
      {"preimage missing",
       [&] { return apply(0, [](PreparedRepositoryOperation& d, auto&) { d.preimage.reset(); }); },
       "preimage missing"},
      {"review missing",
       [&] { return apply(0, [](PreparedRepositoryOperation& d, auto&) { d.review.reset(); }); },
       "review missing"},
      {"not a review operation",
       [&] { return apply(0, [](PreparedRepositoryOperation& d, auto&) { d.tool = RepoTool::RepoRead; }); },
       "review root or tool mismatch"},
      {"another root",
       [&] { return apply(0, [](PreparedRepositoryOperation& d, auto&) { d.root += "-other"; }); },
       "review root or tool mismatch"},
      {"test run, nothing edited", [&] { return test_run([] {}); }, ran},
      {"test run, tracked file edited",
       [&] { return test_run([&] { test::write_file(root / "README", "read me!\n"); }); }, changed},
      {"test run, new file added",
       [&] { return test_run([&] { test::write_file(root / "src/new.txt", ""); }); }, changed},
      {"test run, file removed", [&] { return test_run([&] { fs::remove(root / "README"); }); },
       changed},
      {"test run, file under target edited",
       [&] { return test_run([&] { test::write_file(root / "target/debug/out", "built"); }); }, ran},
      {"test run, file under a nested target edited",
       [&] { return test_run([&] { test::write_file(root / "src/target/x", "built"); }); }, ran},
      {"test run, file under .git edited",
       [&] { return test_run([&] { test::write_file(root / ".git/description", "edited\n"); }); },
       ran},
  };
  // The order matters to the test-run rows: README is edited in one row and removed in a later
  // one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.outcome(), c.expected);
  }
}

TEST_F(Prepared, ReviewedDiffIsAppliedOnceWithVerifiedReceipt) {
  // The mode a new file gets depends on the process's umask. Setting it here gives the check after
  // the apply a known value to find preserved.
  ASSERT_EQ(::chmod((repo_.root() / "src/a.txt").c_str(), 0644), 0);
  auto review = prepare_review("src/a.txt", "beta\n");
  ASSERT_TRUE(review.ok()) << review.error();
  // Stored and read back, as the authority keeps it between preparation and execution.
  auto durable = parse_prepared_operation(*json::parse(json::write(prepared_operation_to_value(*review))));
  ASSERT_TRUE(durable.ok()) << durable.error();
  auto apply = normalize_repo_tool_request(root_, RepoTool::DiffApply, apply_args(*durable),
                                           &*durable, tools_, clock_);
  ASSERT_TRUE(apply.ok()) << apply.error();

  OnceExecutor executor;
  // No sandbox setting is passed: applying a patch does not need one.
  auto result = recheck_prepared_operation(*apply, "call-7", executor, tools_);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(executor.runs, 1);
  EXPECT_EQ(*result->find("status"), json::Value("succeeded"));
  EXPECT_EQ(test::read_file(repo_.root() / "src/a.txt"), "beta\n");
  // The content is new but the mode must be the old one; replacing a file can easily lose it.
  EXPECT_EQ(test::mode_of(repo_.root() / "src/a.txt"), 0644u);
  auto receipt = crypto::signed_receipt_from_value(*result->find("signed_ledger_receipt"));
  ASSERT_TRUE(receipt.ok()) << receipt.error();
  // The signature is checked by OpenSSL, separately from the project's own receipt code, so a
  // mistake shared by signing and verifying there would not hide.
  EXPECT_TRUE(test::openssl_verifies(*receipt));
  // The receipt names the call that executed the operation, so it cannot stand for another call
  // over the same review.
  EXPECT_EQ(*receipt->payload.find("consent"),
            object({{"authority", "durable_repository_action"}, {"call_id", "call-7"}}));
  EXPECT_EQ(*receipt->payload.find("review_id"), json::Value(durable->review->review_id));

  // The same boundary never runs it twice.
  auto again = recheck_prepared_operation(*apply, "call-7", executor, tools_);
  // The same executor is used again, so the refusal comes from the boundary and the file is not
  // looked at.
  EXPECT_EQ(again.error(), "execution boundary already consumed");
  EXPECT_EQ(executor.runs, 1);
  // A second action over the same review finds the file changed: a refused result object,
  // not a refusal, and nothing written.
  OnceExecutor second;
  // This executor is unspent, so the body does run. It finds "beta" on disk where the review
  // recorded "alpha" and stops before writing.
  auto refused = recheck_prepared_operation(*apply, "call-8", second, tools_);
  // The outer result succeeds although the action did not; callers have to read the status inside.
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

// Both allowlisted plans, prepared, stored, re-checked and run once through the executor: each
// test asserts from inside that the loopback listener cannot be reached, and the result proves
// the repository unchanged against the fingerprint fixed at preparation.
TEST_F(Prepared, BothTestPlansRunNetworkDeniedWithTheRepositoryUnchanged) {
  test::LoopbackListener listener;
  // Proves first that the listener can be reached from outside the sandbox. Without this, a failed
  // connection inside would prove nothing.
  ASSERT_TRUE(listener.reachable_from_here());
  // Takes the connection just made off the queue, so that one found later must have come from a
  // test run.
  ASSERT_TRUE(listener.accept_one());
  const std::string port = std::to_string(listener.port());
  // The port is written into the test's source because the listener's port is known only at run
  // time. The file is written after the assertion, so it appears when the connection has failed as
  // expected.
  test::write_file(repo_.root() / "tests/test_net.py",
                   "import socket, unittest\n\nclass Net(unittest.TestCase):\n"
                   "    def test_loopback_unreachable(self):\n"
                   "        s = socket.socket()\n        s.settimeout(5)\n"
                   "        with self.assertRaises(OSError):\n"
                   "            s.connect(('127.0.0.1', " + port + "))\n"
                   "        open('written_by_test.txt', 'w').write('x')\n");
  test::write_file(repo_.root() / "Cargo.toml",
                   "[package]\nname = \"netcheck\"\nversion = \"0.1.0\"\nedition = \"2021\"\n"
                   // Doctests want a scratch folder in /tmp, which the sandbox keeps read-only.
                   "[lib]\ndoctest = false\n");
  // The same check in Rust: the test passes when connecting gives an error.
  test::write_file(repo_.root() / "src/lib.rs",
                   "#[cfg(test)]\nmod tests {\n    #[test]\n    fn loopback_unreachable() {\n"
                   "        assert!(std::net::TcpStream::connect((\"127.0.0.1\", " + port +
                       ")).is_err());\n    }\n}\n");

  // A plan's arguments with two traces of a real run: text in its output and a file in its working
  // folder.
  struct Plan {
    json::Value args;
    std::string passed;   // what the test's own output says when it ran and passed
    std::string written;  // a file the run writes in its working folder
  };
  const std::vector<Plan> plans = {
      {object({{"plan_id", "python_unittest"}, {"timeout_secs", 120}}), "OK", "written_by_test.txt"},
      // Without a lock file in the repository cargo writes one beside the manifest.
      {object({{"plan_id", "rust_cargo_test"}, {"filter", "loopback"}}),
       "test tests::loopback_unreachable ... ok", "Cargo.lock"},
  };
  for (const Plan& p : plans) {
    SCOPED_TRACE(json::write(p.args));
    auto prepared = normalize_repo_tool_request(root_, RepoTool::TestRun, p.args, nullptr, tools_, clock_);
    ASSERT_TRUE(prepared.ok()) << prepared.error();
    // Computed here independently, then compared with what preparation fixed and with what the run
    // reports before and after.
    const std::string fingerprint = *repository_fingerprint(prepared->root);
    json::Value expected = build_test_plan(prepared->root, p.args)->normalized;
    // The approved form is the plan's own normalized form with the fingerprint added as its last
    // member.
    expected.as_object().push_back("source_fingerprint", fingerprint);
    EXPECT_EQ(prepared->normalized, expected);
    // The raw arguments are kept beside the normalized form, because execution builds the plan
    // from them again and compares.
    EXPECT_EQ(prepared->args, p.args);
    EXPECT_FALSE(prepared->review || prepared->preimage || prepared->review_result);

    // From here on the test uses the stored form, as an authority would after a pause between the
    // two steps.
    const PreparedRepositoryOperation op = stored(*prepared);
    OnceExecutor executor;
    auto result = recheck_prepared_operation(op, "call-test", executor, tools_, &sandbox_);
    ASSERT_TRUE(result.ok()) << result.error();
    // Both streams are joined, since the line that reports success may be on either: unittest
    // writes its summary to standard error.
    const std::string out = result->find("stdout")->as_string() + result->find("stderr")->as_string();
    EXPECT_EQ(*result->find("status"), json::Value("succeeded")) << out;
    // A succeeded status is not enough: cargo also succeeds when a filter selects no test at all.
    EXPECT_NE(out.find(p.passed), std::string::npos) << out;
    EXPECT_EQ(*result->find("network_isolation"), json::Value("macos_sandbox_exec_deny_network"));
    EXPECT_EQ(*result->find("repository_unchanged"), json::Value(true));
    EXPECT_EQ(*result->find("repository_pre_hash"), json::Value(fingerprint));
    EXPECT_EQ(*result->find("repository_post_hash"), json::Value(fingerprint));
    // Measured once more from here, so the claim does not rest on the run's own report.
    EXPECT_EQ(*repository_fingerprint(op.root), fingerprint);
    // The run wrote in a disposable copy: changed there, never here.
    EXPECT_EQ(*result->find("snapshot_mutated"), json::Value(true));
    // The run's file must be absent from the real repository, while snapshot_mutated says that
    // something was written in the copy.
    EXPECT_FALSE(fs::exists(repo_.root() / p.written));
    EXPECT_EQ(snapshots_in(snapshots_.path()), 0u) << "the snapshot outlived the run";
    EXPECT_FALSE(listener.accept_one()) << "a connection reached the loopback listener";
    // The process start was the claim's one effect, with its start record as evidence.
    EXPECT_EQ(executor.runs, 1);
    // At least one poll shows that a running test can be cancelled.
    EXPECT_GE(executor.polls, 1);
    EXPECT_EQ(*executor.evidence.find("process_started"), json::Value(true));
    // Equal ids mean that the process leads its own group, so a signal to the group also reaches
    // children that stayed in it.
    EXPECT_EQ(*executor.evidence.find("pid"), *executor.evidence.find("process_group"));
    // A spent boundary starts nothing more.
    auto again = recheck_prepared_operation(op, "call-test", executor, tools_, &sandbox_);
    EXPECT_EQ(again.error(), "execution boundary already consumed");
    EXPECT_EQ(executor.runs, 1);
    EXPECT_EQ(snapshots_in(snapshots_.path()), 0u);
  }
}

TEST_F(Prepared, TestRunAnswersTheBoundary) {
  // The sleep is far longer than the test should take, so the run ends by cancellation and not by
  // itself.
  auto op = prepare_python_test("        import time\n        time.sleep(1000)");
  ASSERT_TRUE(op.ok()) << op.error();
  // Cancelled between polls: the whole group killed, the effect already recorded.
  OnceExecutor cancelling;
  // Set before the start, so the first poll already answers yes.
  cancelling.cancel = true;
  auto cancelled = recheck_prepared_operation(*op, "call-c", cancelling, tools_, &sandbox_);
  // Cancellation is a result and not an error: the process did start, and the caller has to learn
  // how it ended.
  ASSERT_TRUE(cancelled.ok()) << cancelled.error();
  EXPECT_EQ(*cancelled->find("status"), json::Value("cancelled"));
  EXPECT_EQ(*cancelled->find("tree_cleanup"), json::Value("process_group_killed_and_reaped"));
  // A run that was killed has no exit code of its own. The member is present and null, not left
  // out.
  EXPECT_TRUE(cancelled->find("exit_code")->is_null());
  EXPECT_EQ(cancelling.runs, 1);
  // With no sandbox to run in, nothing starts.
  OnceExecutor unstarted;
  // The sandbox argument is left out. The refusal comes before the boundary, so this executor
  // stays unspent and can serve the next check as well.
  EXPECT_EQ(recheck_prepared_operation(*op, "call-n", unstarted, tools_).error(),
            "network isolation is unavailable: sandbox-exec is missing");
  EXPECT_EQ(unstarted.runs, 0);
  // Arguments altered in storage no longer give the approved plan.
  PreparedRepositoryOperation altered = *op;
  // The arguments change while the approved normalized form stays. The plan built again from them
  // has a filter that the approved one lacks, so the two differ.
  altered.args.as_object().set("filter", "other");
  EXPECT_EQ(recheck_prepared_operation(altered, "call-a", unstarted, tools_, &sandbox_).error(),
            "test plan or repository changed after preparation");
  // Still 0 after two refusals: neither of them used up the boundary.
  EXPECT_EQ(unstarted.runs, 0);
  EXPECT_EQ(snapshots_in(snapshots_.path()), 0u);
}

TEST_F(Prepared, ExecutedReviewReturnsTheStoredResult) {
  auto review = prepare_review("src/a.txt", "beta\n");
  ASSERT_TRUE(review.ok()) << review.error();
  // The file is changed so that a review worked out again would differ from the stored one.
  test::write_file(repo_.root() / "src/a.txt", "changed meanwhile\n");
  OnceExecutor executor;
  auto result = recheck_prepared_operation(*review, "call-1", executor, tools_);
  ASSERT_TRUE(result.ok()) << result.error();
  // Executing a review hands back the result made at preparation, so the caller sees exactly what
  // an apply will be held to.
  EXPECT_EQ(*result, *review->review_result);

  PreparedRepositoryOperation without = *review;
  // With the stored result gone there is nothing to hand back, and the review is not generated
  // again in its place.
  without.review_result.reset();
  OnceExecutor other;
  EXPECT_EQ(recheck_prepared_operation(without, "call-2", other, tools_).error(), "review payload missing");
  PreparedRepositoryOperation apply_without = *review;
  // The same operation relabelled as an apply needs the review itself, not the stored result, and
  // its absence is found before the boundary.
  apply_without.tool = RepoTool::DiffApply;
  apply_without.review.reset();
  OnceExecutor third;
  EXPECT_EQ(recheck_prepared_operation(apply_without, "call-3", third, tools_).error(), "review missing");
  EXPECT_EQ(third.runs, 0);
}

TEST_F(Prepared, ReadRunsTheStoredArgumentsOnTheSameFolderOnly) {
  auto read = normalize_repo_tool_request(root_, RepoTool::RepoRead, object({{"path", "README"}}),
                                          nullptr, tools_, clock_);
  ASSERT_TRUE(read.ok()) << read.error();
  // A read has nothing to fix in advance, so its approved form is just its arguments.
  EXPECT_EQ(read->normalized, object({{"path", "README"}}));
  OnceExecutor executor;
  auto result = recheck_prepared_operation(*read, "call-1", executor, tools_);
  ASSERT_TRUE(result.ok()) << result.error();
  // Redaction joins lines without the final newline.
  EXPECT_EQ(json::write(*result->find("content")), "\"read me\"");

  // The folder replaced at the same path after preparation.
  auto review = prepare_review("src/a.txt", "beta\n");
  ASSERT_TRUE(review.ok()) << review.error();
  // Prepared while the original folder is still in place, so the apply is valid until the folder
  // is exchanged.
  auto apply = normalize_repo_tool_request(root_, RepoTool::DiffApply, apply_args(*review),
                                           &*review, tools_, clock_);
  ASSERT_TRUE(apply.ok()) << apply.error();
  // Moved aside and not deleted: while the old folder exists, the file system cannot give its
  // inode number to the new one, so the two stay distinguishable.
  fs::rename(repo_.root(), repo_.root().parent_path() / "aside");
  // The new folder gets the same path and the same texts for these files. What sets it apart is
  // being another folder, which a comparison of paths or contents would miss.
  test::write_file(repo_.root() / "README", "read me\n");
  test::write_file(repo_.root() / "src/a.txt", "alpha\n");
  // Read, review and apply are all refused, so the check does not depend on whether the tool
  // writes. Every operation gets its own executor, so none fails for being consumed.
  for (const PreparedRepositoryOperation* op : {&*read, &*review, &*apply}) {
    OnceExecutor fresh;
    auto r = recheck_prepared_operation(*op, "call-2", fresh, tools_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "repository filesystem instance changed; reauthorization required");
  }
  // The content matches the review's preimage, so without the folder check the apply would have
  // found nothing to object to and written "beta".
  EXPECT_EQ(test::read_file(repo_.root() / "src/a.txt"), "alpha\n");
}

}  // namespace
}  // namespace kibo::core
