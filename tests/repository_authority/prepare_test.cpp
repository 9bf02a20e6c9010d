// Preparing repository actions against a real repository and a real database: one signed,
// immutable row per caller and request key (also from two threads at once), every refusal of
// the table, each mode, and what sqlite3 sees of the stored row.
#include "runner/authority/prepare.h"

#include <atomic>
#include <thread>

#include "core/repository_authority/digest.h"
#include "runner/authority/decisions.h"
#include "tests/repository_authority/authority_fixture.h"
#include "tests/support/b3sum.h"
#include "tests/support/files.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;
using core::RepoTool;

// Both callers have the same second value, 501, and differ in the third, which becomes part of the
// stored owner key. Requests and reviews of one therefore do not belong to the other.
const AuthorityCaller kPrepareCaller{"mcp-501-812", 501, 812};
const AuthorityCaller kOtherProcess{"mcp-501-813", 501, 813};

json::Value prepare_object(std::initializer_list<json::Object::Member> members) {
  return json::Value(json::Object(members));
}

class PrepareTest : public test::AuthorityFixture {
 protected:
  // The grant is made for the fixture's real folder and stored before any test prepares an action,
  // since preparing without a stored grant is refused. The assertion stops the setup before a null
  // store would be dereferenced.
  void SetUp() override {
    store_ = open_store();
    ASSERT_TRUE(store_ != nullptr);
    grant_ = make_grant(repo_.root());
    store_grant(*store_, grant_);
  }

  // The caller's key is passed a second time as the run, so session and run are the same text for
  // actions made here. The tests that call the function directly pass "run" instead.
  Result<core::RepositoryAction> prepare(RepoTool tool, const json::Value& args,
                                         std::string_view key,
                                         const AuthorityCaller& caller = kPrepareCaller) {
    return prepare_repository_action(*store_, repo_.root().string(), tool, args, caller,
                                     caller.caller_key, key);
  }

  // Success and failure both become one string. A request that should have been refused then shows
  // up as a mismatch such as "prepared ready", and error() is not called on a successful result.
  std::string prepare_error(RepoTool tool, const json::Value& args, std::string_view key,
                            const AuthorityCaller& caller = kPrepareCaller) {
    auto r = prepare(tool, args, key, caller);
    return r.ok() ? "prepared " + r->state : r.error();
  }

  json::Value review_args() {
    return prepare_object({{"file_path", "a.txt"}, {"description", "edit"}, {"proposed_content", "two\n"}});
  }

  // A t9 action whose review is recorded as durable for the caller (as its execution would).
  core::RepositoryAction durable_review(const AuthorityCaller& caller, uint64_t epoch) {
    // The request key contains the caller's key, so each caller gets its own review. Calling this
    // twice for one caller finds the same action again, and the insert below would then add a
    // second row for the same review id.
    auto review = prepare(RepoTool::DiffGen, review_args(), "review-" + caller.caller_key, caller);
    EXPECT_TRUE(review.ok()) << (review.ok() ? "" : review.error());
    // The review id is not among the arguments passed in. Preparing adds it to the normalized
    // arguments, and a later apply has to name it.
    const std::string review_id =
        review->normalized_arguments.find("review_id")->as_string();
    // The guard gives access to the database connection and is held until the function returns.
    // The review above is prepared before it is taken.
    auto guard = authority_lock(*store_);
    // An apply looks for a review recorded for the same caller and grant epoch. The row is written
    // by hand because no review is executed here.
    auto stored = guard->db().run(
        "INSERT INTO durable_reviews(review_id,action_id,grant_id,grant_epoch,owner_key) "
        "VALUES(?,?,?,?,?)",
        {std::string_view(review_id), std::string_view(review->action_id),
         std::string_view(grant_.grant_id), sqlite::Unsigned{epoch},
         std::string_view(owner_key_for_caller(caller))});
    EXPECT_TRUE(stored.ok());
    return *review;
  }

  // The three values are copied from the prepared review and not from review_args, because the
  // patch exists only after preparation.
  json::Value apply_args(const core::RepositoryAction& review) {
    const json::Object& n = review.normalized_arguments.as_object();
    return prepare_object({{"review_id", *n.find("review_id")},
                   {"file_path", *n.find("file_path")},
                   {"patch", *n.find("patch")}});
  }

  std::shared_ptr<AuthorityStore> store_;
  core::RepositoryGrant grant_;
};

TEST_F(PrepareTest, AnApplyBecomesOneSignedImmutablePendingRowThatSqliteShows) {
  // The review leaves a row of its own in prepared_actions, which is why the queries below select
  // by action id.
  const core::RepositoryAction review = durable_review(kPrepareCaller, grant_.epoch);
  EXPECT_EQ(review.state, "ready");  // diff_gen runs at once under this grant

  auto action = prepare(RepoTool::DiffApply, apply_args(review), "apply-1");
  ASSERT_TRUE(action.ok()) << action.error();
  EXPECT_EQ(action->state, "pending");
  EXPECT_EQ(action->tool, RepoTool::DiffApply);
  EXPECT_EQ(action->grant_id, grant_.grant_id);
  EXPECT_EQ(action->grant_epoch, grant_.epoch);
  EXPECT_EQ(action->repository_instance_id, grant_.instance.repository_instance_id);
  EXPECT_EQ(action->session_id, "mcp-501-812");
  EXPECT_EQ(action->call_id, "apply-1");
  EXPECT_EQ(action->created_at, static_cast<uint64_t>(test::kStart));
  // The action lives for 600 seconds from the clock's time at preparation.
  EXPECT_EQ(action->expires_at, static_cast<uint64_t>(test::kStart) + 600);
  // The hash is computed again from the returned fields, so it would differ if a covered field had
  // been changed after hashing.
  EXPECT_EQ(action->action_hash, core::repository_action_hash(*action));

  const std::string row = cli("SELECT owner_key, request_key, state, cancel_requested, "
                              "operation_hash FROM prepared_actions WHERE id='" +
                              action->action_id + "'");
  // The hash of the operation sits inside the action's arguments. The action hash covers those
  // arguments, so an approval of the action also fixes the operation that would run.
  const std::string operation_hash =
      action->normalized_arguments.find("prepared_payload_hash")->as_string();
  // The owner key is the two numbers of the caller followed by its key: 501, 812 and mcp-501-812
  // give 501:812:mcp-501-812.
  EXPECT_EQ(row, "501:812:mcp-501-812|apply-1|pending|0|" + operation_hash + "\n");
  // The stored body is the action's text; the operation hash is BLAKE3 of its canonical text.
  EXPECT_EQ(cli("SELECT body FROM prepared_actions WHERE id='" + action->action_id + "'"),
            core::write_action_json(*action) + "\n");
  const std::string operation_text =
      cli("SELECT operation FROM prepared_actions WHERE id='" + action->action_id + "'");
  // A search limited to position 0 is a prefix test. The stored operation begins with root, so its
  // keys are not sorted, and the hash check below has to bring them into canonical order first.
  EXPECT_EQ(operation_text.rfind(R"({"root":")" + grant_.instance.canonical_root + R"(","instance":)", 0),
            0u)
      << operation_text;
  auto operation = json::parse(operation_text);
  ASSERT_TRUE(operation.ok());
  auto stored_operation = core::parse_prepared_operation(*operation);
  ASSERT_TRUE(stored_operation.ok()) << stored_operation.error();
  EXPECT_EQ(stored_operation->tool, RepoTool::DiffApply);
  // The hash is checked twice: once with the runner's own function on the parsed operation, and
  // once with b3sum on the canonical text, which would notice an error shared by writer and
  // checker.
  EXPECT_EQ(prepared_operation_hash(*stored_operation), operation_hash);
  EXPECT_EQ(operation_hash, test::b3sum({}, core::canonical_json_text(*operation)));
  // The signature is the runner's receipt over the action's value.
  auto signature = json::parse(
      cli("SELECT signature FROM prepared_actions WHERE id='" + action->action_id + "'"));
  ASSERT_TRUE(signature.ok());
  // The signature covers the value with sorted keys, not the bytes of the stored body, so the
  // check has to be given the value.
  EXPECT_TRUE(services_->verify_authority_payload(core::action_to_value(*action), *signature).ok());

  // The body cannot change; the state can.
  for (const std::string column : {"body", "signature", "operation", "operation_hash", "owner_key",
                                   "grant_id", "request_key", "request_hash"}) {
    EXPECT_NE(cli("UPDATE prepared_actions SET " + column + "='x'").find(
                  "prepared action is immutable"),
              std::string::npos)
        << column;
  }
  EXPECT_EQ(cli("SELECT body FROM prepared_actions WHERE id='" + action->action_id + "'"),
            core::write_action_json(*action) + "\n");
  // The owner approves it and the approval holds when checked right before it would run.
  auto approved = record_owner_decision(*store_, action->action_id, "approve", "decision-1",
                                        "nonce-1", action->action_hash,
                                        {"mac_owner", "local-owner-uid-501", "", 0},
                                        test::kStart + 90);
  ASSERT_TRUE(approved.ok()) << approved.error();
  {
    // The guard lives only inside these braces and is released before sqlite3 writes to the same
    // database below.
    auto guard = authority_lock(*store_);
    auto runnable = require_exact_owner_decision(*guard, action->action_id, RepoTool::DiffApply);
    ASSERT_TRUE(runnable.ok()) << runnable.error();
    EXPECT_EQ(runnable->action.state, "approved");
  }
  // The state column is left out of the immutable ones, because an action has to move from pending
  // to its later states.
  EXPECT_EQ(cli("UPDATE prepared_actions SET state='declined' WHERE id='" + action->action_id +
                "'; SELECT state FROM prepared_actions WHERE id='" + action->action_id + "'"),
            "declined\n");
}

TEST_F(PrepareTest, OneRequestKeyGivesOneActionEvenAfterItRan) {
  const json::Value args = prepare_object({{"path", "a.txt"}});
  auto first = prepare(RepoTool::RepoRead, args, "k-1");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->state, "ready");
  // The state is set by hand to stand for an action that already ran. Asking again must report
  // that result and not prepare a second run.
  cli("UPDATE prepared_actions SET state='succeeded' WHERE id='" + first->action_id + "'");
  // With the clock 30 seconds on, a newly made action would carry another creation time, so the
  // comparison of created_at below can tell the two apart.
  clock_->advance(std::chrono::seconds(30));
  auto again = prepare(RepoTool::RepoRead, args, "k-1");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->action_id, first->action_id);
  EXPECT_EQ(again->state, "succeeded");
  EXPECT_EQ(again->created_at, first->created_at);

  EXPECT_EQ(prepare_error(RepoTool::RepoRead, prepare_object({{"path", "README"}}), "k-1"),
            "request ID was reused with different arguments");
  // The tool counts as part of the request: the same arguments under another tool are refused with
  // the same text.
  EXPECT_EQ(prepare_error(RepoTool::DiffGen, args, "k-1"),
            "request ID was reused with different arguments");
  // The same key from another process of the same program is its own request.
  auto other = prepare(RepoTool::RepoRead, args, "k-1", kOtherProcess);
  ASSERT_TRUE(other.ok()) << other.error();
  EXPECT_NE(other->action_id, first->action_id);
  // One row for each of the two callers. Neither the repeated request nor the two refused ones
  // added any.
  EXPECT_EQ(cli("SELECT count(*) FROM prepared_actions"), "2\n");
}

TEST_F(PrepareTest, TwoThreadsWithOneKeyLeaveOneRow) {
  const json::Value args = prepare_object({{"path", "a.txt"}});
  // Both threads wait for this flag, so that neither gets a head start from being created first
  // and their calls are likely to overlap.
  std::atomic<bool> go{false};
  std::string ids[2];
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) {
    threads[i] = std::thread([&, i] {
      while (!go.load()) std::this_thread::yield();
      // Each thread writes only its own slot, and the slots are read after both threads are
      // joined, so they need no lock. An error text lands in the same place as an id.
      auto r = prepare(RepoTool::RepoRead, args, "same-key");
      ids[i] = r.ok() ? r->action_id : r.error();
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(ids[0], ids[1]);
  // Equal slots alone could also mean that both calls failed with the same text. Matching the
  // stored id rules that out.
  EXPECT_EQ(cli("SELECT count(*), min(id) FROM prepared_actions"), "1|" + ids[0] + "\n");
}

TEST_F(PrepareTest, RefusalTable) {
  // These two reviews are the only rows expected at the end. The first belongs to the caller under
  // test, the second to another process, whose review must not be usable here.
  const core::RepositoryAction review = durable_review(kPrepareCaller, grant_.epoch);
  const core::RepositoryAction other_review = durable_review(kOtherProcess, grant_.epoch);
  struct Case {
    std::string name;
    RepoTool tool;
    json::Value args;
    std::string expected;
  };
  // A plan that is absent, of the wrong type or outside the grant gives one and the same text.
  // Likewise an unknown review cannot be told from one that belongs to another caller.
  const std::vector<Case> cases = {
      {"plan outside grant", RepoTool::TestRun, prepare_object({{"plan_id", "rust_cargo_test"}}),
       "test plan is not in repository grant"},
      {"no plan", RepoTool::TestRun, prepare_object({}), "test plan is not in repository grant"},
      {"plan not text", RepoTool::TestRun, prepare_object({{"plan_id", 1}}),
       "test plan is not in repository grant"},
      {"no review", RepoTool::DiffApply, prepare_object({{"file_path", "a.txt"}}), "review_id required"},
      {"review of another process", RepoTool::DiffApply, apply_args(other_review),
       "review is not owned by this caller/grant epoch"},
      {"unknown review", RepoTool::DiffApply, prepare_object({{"review_id", "review-x"}}),
       "review is not owned by this caller/grant epoch"},
      {"bad read argument", RepoTool::RepoRead, prepare_object({{"path", "a.txt"}, {"x", 1}}),
       "unsupported read argument"},
  };
  for (const Case& c : cases) {
    // The key contains the case name, so no row can be answered as a reuse of an earlier request.
    EXPECT_EQ(prepare_error(c.tool, c.args, "key-" + c.name), c.expected) << c.name;
  }
  // Nothing of the refused requests was stored.
  EXPECT_EQ(cli("SELECT count(*) FROM prepared_actions"), "2\n");
  (void)review;
}

TEST_F(PrepareTest, ModesOfTheGrant) {
  core::RepositoryGrant g = grant_;
  g.tool_modes[RepoTool::RepoRead] = core::ToolMode::AskEachTime;
  g.tool_modes[RepoTool::DiffGen] = core::ToolMode::Disabled;
  // Erasing the entry differs from setting it to disabled, but both are refused with the same
  // text.
  g.tool_modes.erase(RepoTool::TestRun);
  store_grant(*store_, g);
  // A tool that asks each time is still prepared, but waits as pending. With the mode allowed in
  // the repository the same request becomes ready at once.
  EXPECT_EQ(prepare_error(RepoTool::RepoRead, prepare_object({{"path", "a.txt"}}), "m-1"), "prepared pending");
  EXPECT_EQ(prepare_error(RepoTool::DiffGen, review_args(), "m-2"), "repository tool is disabled");
  EXPECT_EQ(prepare_error(RepoTool::TestRun, prepare_object({{"plan_id", "python_unittest"}}), "m-3"),
            "repository tool is disabled");
  g.tool_modes[RepoTool::RepoRead] = core::ToolMode::AllowInRepository;
  store_grant(*store_, g);
  // The key has to be new: m-1 already names the pending action, and asking with it again would
  // find that one and not apply the changed mode.
  EXPECT_EQ(prepare_error(RepoTool::RepoRead, prepare_object({{"path", "a.txt"}}), "m-4"), "prepared ready");
}

TEST_F(PrepareTest, GrantFolderAndLinkMustStillHold) {
  const json::Value args = prepare_object({{"path", "a.txt"}});
  // A folder nobody granted.
  test::GitRepository elsewhere({{"b.txt", "b\n"}});
  auto ungranted = prepare_repository_action(*store_, elsewhere.root().string(), RepoTool::RepoRead,
                                             args, kPrepareCaller, "run", "u-1");
  EXPECT_EQ(ungranted.error(), "repository has no explicit owner grant");

  // The link that authorized the grant moved to another generation, then went away.
  links_->front().pair_generation = 4;
  EXPECT_EQ(prepare_error(RepoTool::RepoRead, args, "l-1"),
            "The original runner, pairing or generation changed; review repository authority again");
  links_->clear();
  EXPECT_EQ(prepare_error(RepoTool::RepoRead, args, "l-2"),
            "The original authorizing device Link is no longer accepted");
  // The link comes back with generation 3 so that the next checks can get past it and reach the
  // expiry of the grant.
  links_->push_back({"pair-1", "phone-1", "mac-1", {"t8", "t9", "t10", "t11"}, 3});

  // The grant expired.
  clock_->set(time::Timestamp{test::kStart + 86'400, 0});
  EXPECT_EQ(prepare_error(RepoTool::RepoRead, args, "e-1"), "repository grant is inactive or expired");
  // The clock goes back to the start, because with an expired grant the check of the folder below
  // would be hidden by the expiry text.
  clock_->set(time::Timestamp{test::kStart, 0});

  // The folder deleted and cloned again at the same path.
  fs::rename(repo_.root(), repo_.root().parent_path() / "aside");
  fs::create_directories(repo_.root());
  test::write_file(repo_.root() / "a.txt", "one\n");
  EXPECT_EQ(prepare_error(RepoTool::RepoRead, args, "r-1"), "repository instance changed");
  EXPECT_EQ(cli("SELECT count(*) FROM prepared_actions"), "0\n");
}

TEST_F(PrepareTest, AnUnlinkedMacPreparesNothing) {
  auto unlinked = runner_authority_services(context_, core::unlinked_accepted_links());
  // The fixture's store is let go before the same database is opened with other services. The
  // grant stays in that database, so what changes is the set of accepted links.
  store_.reset();
  auto store = authority_store_open(db_path(), unlinked, {.clock = clock_});
  ASSERT_TRUE(store.ok()) << store.error();
  // A path alone is not enough for every tool; a test run, for instance, needs a plan. Getting the
  // link text each time shows that the link is checked before the arguments.
  for (RepoTool tool : core::kRepoTools) {
    auto r = prepare_repository_action(**store, repo_.root().string(), tool,
                                       prepare_object({{"path", "a.txt"}}), kPrepareCaller, "run", "x");
    EXPECT_EQ(r.error(), "Link an iPhone or iPad first");
  }
}

TEST_F(PrepareTest, StoredActionsAreCheckedWhenLoaded) {
  auto action = prepare(RepoTool::RepoRead, prepare_object({{"path", "a.txt"}}), "t-1");
  ASSERT_TRUE(action.ok()) << action.error();
  const std::string id = action->action_id;
  // The lock is taken anew for each call and released on return, so the edits between two loads
  // can use the database.
  auto load = [&] {
    auto guard = authority_lock(*store_);
    auto r = load_prepared_action(*guard, id);
    return r.ok() ? std::string("loaded ") + r->state : r.error().message();
  };
  EXPECT_EQ(load(), "loaded ready");
  EXPECT_EQ(action_status(*store_, "missing").error().message(), "no such action");

  // Tampering needs the trigger gone; the loader then refuses the altered body.
  cli("DROP TRIGGER immutable_prepared_action");
  // Only the call id inside the body changes. The signature still covers the old value, so loading
  // stops at the payload comparison.
  cli("UPDATE prepared_actions SET body=replace(body,'t-1','t-2')");
  EXPECT_EQ(load(), "Repository receipt payload mismatch");

  // Re-signed by the runner's own key, the body verifies but no longer matches its hash.
  core::RepositoryAction altered = *action;
  // This matches the altered body already in the row, while action_hash keeps its old value. Once
  // the new signature is stored the signature check passes, and only the hash comparison is left
  // to refuse it.
  altered.call_id = "t-2";
  auto resigned = services_->sign_authority_payload(core::action_to_value(altered));
  ASSERT_TRUE(resigned.ok());
  {
    auto guard = authority_lock(*store_);
    ASSERT_TRUE(guard->db()
                    .run("UPDATE prepared_actions SET signature=? WHERE id=?",
                         {std::string_view(core::encode_authority_value(*resigned)),
                          std::string_view(id)})
                    .ok());
  }
  EXPECT_EQ(load(), "action integrity mismatch");

  // Signed by another runner's key.
  test::TestContext stranger("kibo-stranger");
  auto foreign = runner_authority_services(stranger, core::unlinked_accepted_links())
                     ->sign_authority_payload(core::action_to_value(*action));
  ASSERT_TRUE(foreign.ok()) << foreign.error();
  {
    auto guard = authority_lock(*store_);
    // The original body is put back together with the foreign signature. Content and hash are
    // right again, so the signer is the only thing left to object to.
    ASSERT_TRUE(guard->db()
                    .run("UPDATE prepared_actions SET body=?, signature=? WHERE id=?",
                         {std::string_view(core::write_action_json(*action)),
                          std::string_view(core::encode_authority_value(*foreign)),
                          std::string_view(id)})
                    .ok());
  }
  EXPECT_EQ(load(), "Repository receipt belongs to another runner signing identity");

  cli("UPDATE prepared_actions SET body='not json' WHERE id='" + id + "'");
  // Only the start of the message is compared, because what follows is the detail from the parser.
  EXPECT_EQ(load().rfind("authority record malformed: ", 0), 0u);
}

TEST(RequireTextField, Table) {
  // The length limit is inclusive: 4096 characters of plain ASCII pass and 4097 do not. Letters
  // outside ASCII pass, while control characters are refused, including DEL and those encoded in
  // two bytes.
  const std::vector<std::pair<json::Value, bool>> cases = {
      {json::Value("action-1"), true},
      {json::Value(std::string(4096, 'a')), true},
      {json::Value("é and ü"), true},
      {json::Value(""), false},
      {json::Value(std::string(4097, 'a')), false},
      {json::Value("a\nb"), false},
      {json::Value("a\x7f"), false},
      {json::Value("a\xc2\x85"), false},  // U+0085, a C1 control
      {json::Value(7), false},
      {json::Value(nullptr), false},
  };
  for (const auto& [value, ok] : cases) {
    auto r = require_text_field(json::Value(json::Object{{"action_id", value}}), "action_id");
    EXPECT_EQ(r.ok(), ok) << json::write(value);
    // The second test is needed because error() may only be read from a failed result, and a
    // wrongly accepted value has already been reported above.
    if (!ok && !r.ok()) {
      EXPECT_EQ(r.error(), "missing or malformed action_id");
    }
  }
  // An absent field gives the same text as a malformed one, with the name of the requested field
  // in it.
  EXPECT_EQ(require_text_field(json::Value(json::Object{}), "run_id").error(),
            "missing or malformed run_id");
}

}  // namespace
}  // namespace kibo::runner
