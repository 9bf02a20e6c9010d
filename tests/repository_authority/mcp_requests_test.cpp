// Repository tool requests of MCP servers against a real store and real repositories: the
// direct read of an ungoverned folder, the granted path with its root choice, run, worker or
// status by mode, status and cancel of one's own actions, the refusals that change nothing, a
// grant that no longer verifies, and the grant question.
//
// Execution itself is not this module's: the tests hand it `RecordingExecution`, a stand-in for
// the at-most-once execution that records which action it was given and answers a plausible
// claim result, so that they keep working when the real execution is wired in its place.
#include "runner/authority/mcp_requests.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <vector>

#include "runner/authority/decisions.h"
#include "runner/authority/owner_ipc.h"
#include "tests/repository_authority/authority_fixture.h"
#include "tests/support/git_repository.h"
#include "tests/support/stderr_capture.h"
#include "tests/repository_authority/refusing_action_runner.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;
using core::RepoTool;
using core::ToolMode;

constexpr uint32_t kUid = 501;
constexpr int32_t kPid = 812;
// Shares the uid with kPid and differs only in the process id, so a refusal of this caller shows
// that ownership hangs on the process and not just on the user.
constexpr int32_t kOtherPid = 813;

json::Value mcp_object(std::initializer_list<json::Object::Member> members) {
  return json::Value(json::Object(members));
}

// The stand-in execution: records each call.
struct RecordingExecution {
  // Both callbacks take this lock before they add to a list.
  std::mutex mu;
  // Ids given to the first callback, which answers with a result on the spot.
  std::vector<std::string> claimed;
  // Ids given to the second callback, which only reports that the run was started.
  std::vector<std::string> spawned;

  // Both callbacks hold a pointer to this object, so it must stay in place for as long as the
  // runner or a copy of it is used. Neither touches the store: a claimed action is reported as
  // succeeded while its stored row stays as it was prepared.
  ActionRunner seam() {
    return ActionRunner(
        [this](const std::shared_ptr<AuthorityStore>&, std::string_view id) -> Result<json::Value> {
          std::lock_guard<std::mutex> lock(mu);
          claimed.emplace_back(id);
          return mcp_object({{"action_id", json::Value(id)}, {"state", "succeeded"}});
        },
        [this](const std::shared_ptr<AuthorityStore>&, std::string_view id) -> Status {
          std::lock_guard<std::mutex> lock(mu);
          spawned.emplace_back(id);
          return {};
        });
  }
};

class McpRequestsTest : public test::AuthorityFixture {
 protected:
  void SetUp() override {
    store_ = open_store();
    ASSERT_TRUE(store_ != nullptr);
    // The subfolder gives the tests a place for a nested grant and a file whose path differs by
    // root: inner/b.txt from the repository, b.txt from the subfolder.
    fs::create_directories(repo_.root() / "inner");
    std::ofstream(repo_.root() / "inner" / "b.txt") << "inner\n";
  }

  // Hands the request straight to the handler, with uid and pid supplied here instead of read from
  // a connection. The default id is the same each time, and a repeated request with the same id is
  // the same action, so a test that wants a second, separate action passes its own id.
  Result<json::Value> call(std::string_view method, json::Value payload, int32_t pid = kPid,
                           std::string_view id = "5d0c7f5e-1b2a-4c3d-9e8f-7a6b5c4d3e2f") {
    const json::Value request = mcp_object({{"schema", "vorn.owner_ipc/1"},
                                        {"id", json::Value(id)},
                                        {"method", json::Value(method)},
                                        {"payload", std::move(payload)}});
    return handle_mcp_authority_request(store_, execution_seam_, request, kUid, pid);
  }
  Result<json::Value> tool(std::string_view tool, json::Value arguments, int32_t pid = kPid,
                           std::string_view id = "5d0c7f5e-1b2a-4c3d-9e8f-7a6b5c4d3e2f") {
    return call("tool_call", mcp_object({{"tool", json::Value(tool)}, {"arguments", std::move(arguments)}}),
                pid, id);
  }
  // A success is returned as "ok: " and the whole answer, so a test that expected a refusal prints
  // what was answered instead.
  std::string error_of(const Result<json::Value>& r) {
    return r.ok() ? "ok: " + json::write(*r) : r.error();
  }

  // A grant of the folder under its own id, modes as given (t8 and t9 at once otherwise).
  core::RepositoryGrant grant_of(const fs::path& root, std::string id,
                                 std::map<RepoTool, ToolMode> modes = {}) {
    core::RepositoryGrant g = make_grant(root);
    g.grant_id = std::move(id);
    // Only the listed tools are overwritten; the others keep the mode make_grant gave them.
    // Listing TestRun alone, for example, leaves DiffApply waiting for the owner.
    for (const auto& [tool, mode] : modes) g.tool_modes[tool] = mode;
    return g;
  }

  // Joins the four row counts in the order actions, reviews, decisions, settings, and the output
  // ends in a newline: a store with one prepared action and nothing else gives "1,0,0,0". Equal
  // text before and after shows that no count moved; it does not show changes inside a row, and
  // grants are not counted.
  std::string rows() {
    return cli("SELECT (SELECT count(*) FROM prepared_actions)||','||(SELECT count(*) FROM "
               "durable_reviews)||','||(SELECT count(*) FROM owner_decisions)||','||(SELECT "
               "count(*) FROM authority_settings)");
  }

  // The stored action, read back through the store.
  core::RepositoryAction stored(const std::string& action_id) {
    auto guard = authority_lock(*store_);
    // EXPECT is used here because the ASSERT macros return without a value, which a function with
    // a result cannot do. The empty action at the end lets the caller's comparison fail in its
    // turn.
    EXPECT_TRUE(guard.ok());
    auto action = load_prepared_action(*guard, action_id);
    EXPECT_TRUE(action.ok()) << (action.ok() ? "" : action.error().message());
    return action.ok() ? *action : core::RepositoryAction{};
  }
  std::string stored_path(const std::string& action_id, const std::string& key) {
    const core::RepositoryAction action = stored(action_id);
    const json::Value* v = action.normalized_arguments.find(key);
    return v != nullptr && v->is_string() ? v->as_string() : "<none>";
  }

  std::shared_ptr<AuthorityStore> store_;
  RecordingExecution execution_;
  // Must be declared after execution_, because members are initialised in the order of declaration
  // and this one calls execution_.seam().
  ActionRunner execution_seam_ = execution_.seam();
};

TEST_F(McpRequestsTest, AReadOfAnUngrantedFolderRunsAtOnceUnstoredAndSigned) {
  // No grant has been stored, so this request takes the direct path and not that of a prepared
  // action.
  auto read = tool("t8", mcp_object({{"path", (repo_.root() / "a.txt").string()}}));
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_TRUE(read->find("ok")->as_bool());
  EXPECT_EQ(read->find("state")->as_string(), "succeeded");
  EXPECT_EQ(read->find("review_scope")->as_string(), "preview_only_connect_and_regenerate_before_t10");
  EXPECT_NE(json::write(*read->find("result")).find("one"), std::string::npos);
  // The receipt's payload is the signed part, so the checks on tool, mutated and process_started
  // below are about what the signature vouches for.
  const json::Value& preview = *read->find("receipt")->find("payload");
  EXPECT_EQ(preview.find("tool")->as_string(), "t8");
  EXPECT_FALSE(preview.find("mutated")->as_bool());
  EXPECT_FALSE(preview.find("process_started")->as_bool());
  // The expected id is worked out from the repository root separately, so the receipt has to name
  // this very repository.
  EXPECT_EQ(preview.find("repository_instance_id")->as_string(),
            core::repository_instance_for_root(repo_.root().string())->repository_instance_id);
  EXPECT_TRUE(services_->verify_authority_payload(preview, *read->find("receipt")->find("signature")).ok());
  // The signed receipt goes to the caller alone: the read leaves no action, review, decision or
  // setting behind.
  EXPECT_EQ(rows(), "0,0,0,0\n");
  EXPECT_TRUE(execution_.claimed.empty());

  // Without an accepted pairing that grants the tool, nothing runs.
  links_->clear();
  // The folder is still ungoverned, and only the links have gone. A direct read therefore does
  // without a grant but not without an accepted pairing.
  EXPECT_FALSE(tool("repo_read", mcp_object({{"path", (repo_.root() / "a.txt").string()}})).ok());
}

TEST_F(McpRequestsTest, TheDirectBoundaryRunsItsBodyOnce) {
  // A boundary is good for one run, so each direct read needs a new one.
  DirectReadBoundary boundary;
  int runs = 0;
  const auto body = [&]() -> Result<json::Value> { return json::Value(++runs); };
  EXPECT_EQ(*boundary.run_once(body), json::Value(1));
  // The second call is refused before the body is entered. If the body ran first and was refused
  // afterwards, runs would be 2 at the end.
  EXPECT_EQ(boundary.run_once(body).error(), "execution boundary already consumed");
  EXPECT_FALSE(boundary.cancel_requested());
  EXPECT_EQ(runs, 1);
}

TEST_F(McpRequestsTest, AFolderTouchingAGrantIsPreparedUnderItInstead) {
  store_grant(*store_, grant_of(repo_.root(), "11111111-1111-4111-8111-111111111111"));
  // The folder read lies inside the granted root: prepared under that grant, path made relative.
  auto read = tool("repo_read", mcp_object({{"path", (repo_.root() / "inner" / "b.txt").string()}}));
  ASSERT_TRUE(read.ok()) << read.error();
  // One claimed id shows that the read went through a prepared action, because the direct path
  // never reaches the execution.
  ASSERT_EQ(execution_.claimed.size(), 1u);
  // The whole answer is compared, so the claim result has to come back with nothing added or taken
  // away.
  EXPECT_EQ(*read, mcp_object({{"action_id", json::Value(execution_.claimed[0])}, {"state", "succeeded"}}));
  // The request gave an absolute path. What is stored is relative to the granted root, with the
  // subfolder kept.
  EXPECT_EQ(stored_path(execution_.claimed[0], "path"), "inner/b.txt");
  // The granted root lies inside the folder read: not read directly either, and no single
  // grant holds the folder.
  EXPECT_EQ(error_of(tool("repo_read", mcp_object({{"path", repo_.root().parent_path().string()}}))),
            "select an explicitly granted repository_root; no unique repository matches this request");
  // Still one, so the refused request reached no execution.
  EXPECT_EQ(execution_.claimed.size(), 1u);
}

TEST_F(McpRequestsTest, TheRootIsChosenAmongActiveGrants) {
  test::GitRepository second({{"c.txt", "three\n"}});
  store_grant(*store_, grant_of(repo_.root(), "11111111-1111-4111-8111-111111111111"));
  store_grant(*store_, grant_of(second.root(), "22222222-2222-4222-8222-222222222222"));
  // This root lies inside the first grant's root, so inner/b.txt is covered by two active grants
  // at once.
  store_grant(*store_, grant_of(repo_.root() / "inner", "33333333-3333-4333-8333-333333333333"));
  // The same text serves no match and several matches, so it is kept in one place.
  const std::string none =
      "select an explicitly granted repository_root; no unique repository matches this request";
  // A relative path with several active grants names no repository (the authority's working
  // folder, here the one holding the first repository, is governed by its grants).
  {
    const fs::path saved = fs::current_path();
    // The working folder belongs to the whole process, so it is put back before anything else
    // runs. The check in between is an EXPECT, which does not leave the test when it fails, so the
    // restoring line is still reached.
    fs::current_path(repo_.root().parent_path());
    // A repository_root that is a number ends in the same refusal as a request that names no root,
    // not in an error about its type.
    EXPECT_EQ(error_of(tool("t8", mcp_object({{"path", "a.txt"}, {"repository_root", 7}}))), none);
    fs::current_path(saved);
  }
  // Nested grants: the inner (longer) root.
  ASSERT_TRUE(tool("t8", mcp_object({{"path", (repo_.root() / "inner" / "b.txt").string()}})).ok());
  ASSERT_EQ(execution_.claimed.size(), 1u);
  // The repository root and its inner folder both hold the file. The longer root wins, so the
  // action belongs to the third grant and not to the first.
  EXPECT_EQ(stored(execution_.claimed[0]).grant_id, "33333333-3333-4333-8333-333333333333");
  // The path is relative to the grant that won: the first grant would have given inner/b.txt.
  EXPECT_EQ(stored_path(execution_.claimed[0], "path"), "b.txt");
  // An explicit root, with a relative path.
  ASSERT_TRUE(tool("t8", mcp_object({{"path", "c.txt"}, {"repository_root", second.root().string()}}),
                   kPid, "request-2")
                  .ok());
  // The second accepted call appended its id, so the newest action is at the back. The relative
  // path is resolved against the named root and stored unchanged.
  EXPECT_EQ(stored_path(execution_.claimed.back(), "path"), "c.txt");
  // An absolute path outside the explicit root.
  EXPECT_EQ(error_of(tool("t8", mcp_object({{"path", (repo_.root() / "a.txt").string()},
                                         {"repository_root", second.root().string()}}),
                          kPid, "request-3")),
            "path is outside selected repository");
}

TEST_F(McpRequestsTest, RefusalsChangeNothing) {
  store_grant(*store_, grant_of(repo_.root(), "11111111-1111-4111-8111-111111111111"));
  // Taken after the grant is stored, so that only the requests in the table can make a difference.
  const std::string before = rows();
  struct Case {
    std::string name;
    std::string method;
    json::Value payload;
    std::string error;
  };
  // The rows move from the method to the tool name, the arguments and then what the single tool
  // needs. A name with a newline counts as malformed, while t12 is well formed and merely
  // unsupported. The byte 0xFF cannot occur in UTF-8, and an action_id of 4 gets the same text as
  // a missing one.
  const std::vector<Case> cases = {
      {"owner method", "decide_action", mcp_object({}), "MCP cannot call owner methods"},
      {"grant method", "grant_repository", mcp_object({}), "MCP cannot call owner methods"},
      {"no tool", "tool_call", mcp_object({{"arguments", mcp_object({})}}), "missing or malformed tool"},
      {"tool with control", "tool_call", mcp_object({{"tool", "t8\n"}, {"arguments", mcp_object({})}}),
       "missing or malformed tool"},
      {"unknown tool", "tool_call", mcp_object({{"tool", "t12"}, {"arguments", mcp_object({})}}),
       "unsupported repository tool"},
      {"arguments array", "tool_call", mcp_object({{"tool", "t8"}, {"arguments", json::Array{}}}),
       "tool arguments must be an object"},
      {"no arguments", "tool_call", mcp_object({{"tool", "diff_apply"}}), "tool arguments must be an object"},
      {"no review", "tool_call", mcp_object({{"tool", "t10"}, {"arguments", mcp_object({{"file_path", "a.txt"}})}}),
       "review_id required"},
      {"unknown review", "tool_call",
       mcp_object({{"tool", "t10"}, {"arguments", mcp_object({{"review_id", "r-none"}})}}),
       "review is unavailable to this caller"},
      {"test run without root", "tool_call",
       mcp_object({{"tool", "test_run"}, {"arguments", mcp_object({{"plan_id", "python_unittest"}})}}),
       "t11 requires an explicit repository_root or native selected repository"},
      {"outside the root", "tool_call",
       mcp_object({{"tool", "t8"},
               {"arguments", mcp_object({{"path", "/etc/hostname"},
                                     {"repository_root", repo_.root().string()}})}}),
       "path is outside selected repository"},
      {"not UTF-8", "tool_call",
       mcp_object({{"tool", "t9"},
               {"arguments", mcp_object({{"file_path", repo_.root().string() + "/\xFF.txt"},
                                     {"repository_root", repo_.root().string()}})}}),
       "path must be UTF-8"},
      {"status without id", "action_status", mcp_object({}), "missing or malformed action_id"},
      {"cancel with number", "cancel_action", mcp_object({{"action_id", 4}}), "missing or malformed action_id"},
      {"question without root", "repository_grant_status", mcp_object({}),
       "missing or malformed repository_root"},
  };
  // Every row is sent under the default request id and from the same process, and each must still
  // give its own error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(call(c.method, c.payload)), c.error);
  }
  // Checked once after the whole table: if any row had prepared an action before it was refused,
  // the first count would have grown.
  EXPECT_EQ(rows(), before);
  // None of the refused calls may reach the part that runs actions either.
  EXPECT_TRUE(execution_.claimed.empty());
}

TEST_F(McpRequestsTest, DirectReadRefusalsOfAnUngrantedFolder) {
  // No grant: the direct read's own texts.
  test::TempDir plain("kibo-plain");
  // The temporary folder may sit behind a symbolic link, and the read compares against a canonical
  // root, so the test uses the resolved path from the start.
  const fs::path folder = fs::canonical(plain.path());
  std::ofstream(folder / "x.txt") << "x\n";
  // The same kind of request as the row "outside the root" of the refusal table, but with a
  // different text, because without a grant the direct read answers.
  EXPECT_EQ(error_of(tool("t8", mcp_object({{"path", "/etc/hostname"},
                                        {"repository_root", folder.string()}}))),
            "preview path outside canonical root");
  EXPECT_EQ(error_of(tool("diff_gen", mcp_object({{"file_path", folder.string() + "/\xFF.txt"},
                                              {"repository_root", folder.string()}}))),
            "preview path must be UTF-8");
  // With no path there is no folder to look for, and the missing argument is what the caller hears
  // about.
  EXPECT_EQ(error_of(tool("t8", mcp_object({}))), "missing required argument: path");
  EXPECT_EQ(rows(), "0,0,0,0\n");
}

TEST_F(McpRequestsTest, ModesDecideBetweenRunWorkerAndTheOwner) {
  // Only TestRun is set here. DiffApply keeps the fixture's mode, which is why the apply further
  // down waits for the owner.
  core::RepositoryGrant g = grant_of(repo_.root(), "11111111-1111-4111-8111-111111111111",
                                     {{RepoTool::TestRun, ToolMode::AllowInRepository}});
  store_grant(*store_, g);
  // test_run at once: the status "authorized" now, the run on a worker.
  auto run = tool("t11", mcp_object({{"plan_id", "python_unittest"}, {"repository_root", repo_.root().string()}}));
  ASSERT_TRUE(run.ok()) << run.error();
  // The answer is "authorized" and not "succeeded" because the caller gets it without waiting for
  // the run to end.
  EXPECT_EQ(run->find("state")->as_string(), "authorized");
  ASSERT_EQ(execution_.spawned.size(), 1u);
  // The id told to the caller and the id given to the worker must be the same, or a later status
  // request would ask about another action.
  EXPECT_EQ(run->find("action_id")->as_string(), execution_.spawned[0]);
  // A test run goes to the worker only and is not also claimed on the calling thread.
  EXPECT_TRUE(execution_.claimed.empty());

  // diff_gen at once on this thread; its review recorded for this process (as execution does).
  auto review = tool("t9",
                     mcp_object({{"file_path", "a.txt"}, {"description", "edit"},
                             {"proposed_content", "two\n"}, {"repository_root", repo_.root().string()}}),
                     kPid, "request-review");
  ASSERT_TRUE(review.ok()) << review.error();
  // The review is claimed while the test run was spawned, so this list holds the review's action
  // alone.
  ASSERT_EQ(execution_.claimed.size(), 1u);
  std::string review_id;
  json::Value apply;
  {
    // The inner block ends the lock before the next request is sent to the same store.
    auto guard = authority_lock(*store_);
    ASSERT_TRUE(guard.ok());
    auto action = load_prepared_action(*guard, execution_.claimed[0]);
    ASSERT_TRUE(action.ok()) << action.error();
    const json::Object& n = action->normalized_arguments.as_object();
    review_id = n.find("review_id")->as_string();
    ASSERT_TRUE(
        guard->db()
            .run("INSERT INTO durable_reviews(review_id,action_id,grant_id,grant_epoch,owner_key) "
                 "VALUES(?,?,?,1,?)",
                 {std::string_view(review_id), std::string_view(action->action_id),
                  std::string_view(g.grant_id),
                  std::string_view(owner_key_for_caller(mcp_caller(kUid, kPid)))})
            .ok());
    // Path and patch are copied from the stored arguments of the review action, so the apply
    // request names the very change that was reviewed.
    apply = mcp_object({{"review_id", json::Value(review_id)},
                    {"file_path", *n.find("file_path")},
                    {"patch", *n.find("patch")}});
  }
  // Another MCP server process may not apply it; this one waits for the owner (ask).
  EXPECT_EQ(error_of(tool("diff_apply", apply, kOtherPid, "request-apply")),
            "review is unavailable to this caller");
  // Uses the request id of the refused call above. That call came from another process and does
  // not stand in the way of this one.
  auto waiting = tool("diff_apply", apply, kPid, "request-apply");
  ASSERT_TRUE(waiting.ok()) << waiting.error();
  EXPECT_EQ(waiting->find("state")->as_string(), "awaiting_owner");
  // The one claimed action is still the review: an apply that waits for the owner is prepared but
  // not executed.
  EXPECT_EQ(execution_.claimed.size(), 1u);

  // Status and cancel belong to the process that prepared the action.
  const std::string id = waiting->find("action_id")->as_string();
  EXPECT_EQ(error_of(call("action_status", mcp_object({{"action_id", json::Value(id)}}), kOtherPid)),
            "action belongs to another caller");
  EXPECT_EQ(error_of(call("cancel_action", mcp_object({{"action_id", json::Value(id)}}), kOtherPid)),
            "action belongs to another caller");
  // The row says "pending" where the caller is told "awaiting_owner". It also shows that the
  // refused cancel had no effect.
  EXPECT_EQ(cli("SELECT state FROM prepared_actions WHERE id='" + id + "'"), "pending\n");
  auto status = call("action_status", mcp_object({{"action_id", json::Value(id)}}));
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(status->find("state")->as_string(), "awaiting_owner");
  // The same call that was refused to the other process succeeds for the process that prepared the
  // action.
  auto cancelled = call("cancel_action", mcp_object({{"action_id", json::Value(id)}}));
  ASSERT_TRUE(cancelled.ok()) << cancelled.error();
  EXPECT_EQ(cancelled->find("state")->as_string(), "cancelled");

  // The same request again is the same action.
  auto again = tool("diff_apply", apply, kPid, "request-apply");
  ASSERT_TRUE(again.ok());
  // The action has been cancelled by now, and sending the request again still leads to it and not
  // to a new one. Only the id is compared here, not the state.
  EXPECT_EQ(again->find("action_id")->as_string(), id);
}

TEST_F(McpRequestsTest, WithoutExecutionReadyActionsAreRefusedNotFaked) {
  store_grant(*store_, grant_of(repo_.root(), "11111111-1111-4111-8111-111111111111",
                                {{RepoTool::TestRun, ToolMode::AllowInRepository}}));
  // Replaces the runner made by the fixture. This works after SetUp because call() passes the
  // member's current value with every request.
  execution_seam_ = test::refusing_action_runner();
  // The read and the test run are both allowed at once, and they reach the execution by its two
  // different ways. Both have to hand back the refusal, and neither may claim success.
  EXPECT_EQ(error_of(tool("t8", mcp_object({{"path", "a.txt"}, {"repository_root", repo_.root().string()}}))),
            test::kExecutionRefused);
  EXPECT_EQ(error_of(tool("t11", mcp_object({{"plan_id", "python_unittest"},
                                         {"repository_root", repo_.root().string()}}),
                          kPid, "request-2")),
            test::kExecutionRefused);
}

// A grant that no longer verifies (here: its stored text altered, as a recreated receipt key
// would leave it) grants nothing, is named in a WARN line, and does not block other lookups.
TEST_F(McpRequestsTest, AGrantThatNoLongerVerifiesIsPassedOver) {
  // Two granted repositories and one ungoverned folder, so a single broken grant can be seen next
  // to a good one and next to none.
  test::GitRepository second({{"c.txt", "three\n"}});
  test::TempDir plain("kibo-plain");
  std::ofstream(plain.path() / "x.txt") << "x\n";
  store_grant(*store_, grant_of(repo_.root(), "11111111-1111-4111-8111-111111111111"));
  store_grant(*store_, grant_of(second.root(), "22222222-2222-4222-8222-222222222222"));
  // This is SQL text that stops inside an open string literal, so each use adds the number and the
  // closing quote. With 1' added it evaluates to the key "epoch" in double quotes, a colon and 1.
  // char(34) is the double quote, which keeps that character out of the command.
  const std::string epoch = "char(34)||'epoch'||char(34)||':";
  // Changes the stored text without signing it again, so the body and its signature no longer
  // agree.
  cli("UPDATE repository_grants SET body=replace(body," + epoch + "1'," + epoch + "2') "
      "WHERE id='22222222-2222-4222-8222-222222222222'");
  // SQL replace() leaves the text alone when it finds nothing and reports no error. Without this
  // check the test could go on with an intact grant.
  ASSERT_EQ(cli("SELECT count(*) FROM repository_grants WHERE body LIKE '%'||" + epoch + "2%'"),
            "1\n");

  // Capturing starts after the set-up, so the text holds only what the requests below cause.
  test::StderrCapture captured;
  // The other grant's folder: found and prepared.
  auto granted = tool("t8", mcp_object({{"path", (repo_.root() / "a.txt").string()}}));
  ASSERT_TRUE(granted.ok()) << granted.error();
  EXPECT_EQ(execution_.claimed.size(), 1u);
  // An ungoverned folder: read directly.
  auto direct = tool("t8", mcp_object({{"path", (plain.path() / "x.txt").string()}}), kPid, "request-2");
  ASSERT_TRUE(direct.ok()) << direct.error();
  // A claimed action answers "succeeded" as well. What makes this the direct path is that no grant
  // touches the plain folder.
  EXPECT_EQ(direct->find("state")->as_string(), "succeeded");
  // The broken grant's own folder: it grants nothing, and is not read ungoverned either; named
  // as its root, the caller is told that the grant needs reauthorizing.
  EXPECT_EQ(error_of(tool("t8", mcp_object({{"path", (second.root() / "c.txt").string()}}), kPid, "request-3")),
            "select an explicitly granted repository_root; no unique repository matches this request");
  // Naming the root points to one particular grant, so the answer can say what is wrong with it
  // and not just that nothing matched.
  EXPECT_EQ(error_of(tool("t8",
                          mcp_object({{"repository_root", second.root().string()},
                                      {"path", "c.txt"}}),
                          kPid, "request-4")),
            "repository grant no longer verifies; reauthorization required");
  // The grant question passes over it too.
  EXPECT_EQ(json::write(*call("repository_grant_status",
                              mcp_object({{"repository_root", second.root().string()}}))),
            R"({"granted":false})");
  // Read once, after all the requests, because any of the lookups may have written the line.
  const std::string warnings = captured.text();
  EXPECT_NE(warnings.find("repository grant 22222222-2222-4222-8222-222222222222 does not verify"),
            std::string::npos)
      << warnings;
}

TEST_F(McpRequestsTest, TheGrantQuestionAnswersOnlyCoverageAndTheTwoModes) {
  // Without a grant the answer is the single member granted, with no modes beside it.
  EXPECT_EQ(json::write(*call("repository_grant_status",
                              mcp_object({{"repository_root", repo_.root().string()}}))),
            R"({"granted":false})");
  store_grant(*store_, grant_of(repo_.root(), "11111111-1111-4111-8111-111111111111",
                                {{RepoTool::DiffApply, ToolMode::AllowInRepository}}));
  const std::string before = rows();
  // The question is about a subfolder of the granted root, so coverage reaches downwards. Only t10
  // and t11 are told: t10 as set above, t11 as the fixture left it. The modes of t8 and t9 are not
  // part of the answer.
  EXPECT_EQ(json::write(*call("repository_grant_status",
                              mcp_object({{"repository_root", (repo_.root() / "inner").string()}}))),
            R"({"granted":true,"t10":"allow_in_repository","t11":"ask_each_time"})");
  // An expired grant covers nothing.
  clock_->set(time::Timestamp{test::kStart + 86'400, 0});
  EXPECT_EQ(json::write(*call("repository_grant_status",
                              mcp_object({{"repository_root", repo_.root().string()}}))),
            R"({"granted":false})");
  // Asking writes nothing, not even when the question finds a grant that has expired.
  EXPECT_EQ(rows(), before);
  // A folder that does not exist is an error, which keeps it apart from an existing folder without
  // a grant.
  EXPECT_FALSE(call("repository_grant_status", mcp_object({{"repository_root", "/nonexistent/x"}})).ok());
}

TEST_F(McpRequestsTest, RequestKeysAreTheRequestIdWhenClean) {
  const auto key = [](json::Value id) {
    return request_id_or_new(mcp_object({{"id", std::move(id)}}));
  };
  EXPECT_EQ(*key("req-1"), "req-1");
  // 256 characters is the longest id that is kept; the table below has 257, which is replaced.
  EXPECT_EQ(*key(std::string(256, 'k')), std::string(256, 'k'));
  // None of these is refused: each is replaced by a new key. After the empty and the overlong id
  // come a tab, the delete character and U+0085, a control character that takes two bytes in
  // UTF-8, so a check for low byte values alone would miss it. The last id is not a string at all.
  for (const json::Value& fresh : {json::Value(""), json::Value(std::string(257, 'k')),
                                   json::Value("a\tb"), json::Value("a\x7f"), json::Value("a\xC2\x85"),
                                   json::Value(5)}) {
    auto made = key(fresh);
    ASSERT_TRUE(made.ok());
    EXPECT_TRUE(is_owner_request_uuid(*made)) << *made;
  }
}

}  // namespace
}  // namespace kibo::runner

namespace kibo::runner {
namespace {

// The handlers' own check of the rebuilt request, before any method runs.
TEST_F(McpRequestsTest, TheHandlersCheckTheRebuiltRequestFirst) {
  // Leaves schema, method and payload open, so each row can spoil one of them while the id stays
  // valid.
  const auto request = [](json::Value schema, json::Value method, json::Value payload) {
    return mcp_object({{"schema", std::move(schema)},
                   {"id", "5d0c7f5e-1b2a-4c3d-9e8f-7a6b5c4d3e2f"},
                   {"method", std::move(method)},
                   {"payload", std::move(payload)}});
  };
  // The schema 1 fails as a number just as a wrong version string does. The padding alone is as
  // long as the frame limit, so the object around it takes the request over the limit whatever the
  // constant is set to.
  const std::vector<std::pair<json::Value, std::string>> table = {
      {request("vorn.owner_ipc/2", "tool_call", mcp_object({})), "unsupported owner IPC schema"},
      {request(1, "tool_call", mcp_object({})), "unsupported owner IPC schema"},
      {request("vorn.owner_ipc/1", "tool_call",
               mcp_object({{"pad", std::string(kOwnerFrameMaxBytes, 'p')}})),
       "request is oversized"},
      {request("vorn.owner_ipc/1", "tool\x01", mcp_object({})), "missing or malformed method"},
      {request("vorn.owner_ipc/1", "", mcp_object({})), "missing or malformed method"},
      {request("vorn.owner_ipc/1", "tool_call", json::Array{}), "payload must be an object"},
  };
  for (const auto& [value, error] : table) {
    // Goes to the handler directly because call() would write a valid schema into every request.
    EXPECT_EQ(error_of(handle_mcp_authority_request(store_, execution_seam_, value, kUid, kPid)),
              error);
  }
  EXPECT_EQ(rows(), "0,0,0,0\n");
}

}  // namespace
}  // namespace kibo::runner
