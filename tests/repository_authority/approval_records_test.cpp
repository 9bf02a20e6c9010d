// Issuing approval requests and snapshots to a paired phone over a real database: which
// actions become requests, the statuses a snapshot lists, reuse and re-issue of stored bodies,
// snapshot slots, and the bound on stored revisions.
#include "runner/authority/approval_records.h"

#include "core/repository_authority/digest.h"
#include "tests/repository_authority/execute_fixture.h"

namespace kibo::runner {
namespace {

using core::RepoTool;
// The clock starts here, so expected times are written as offsets from T.
constexpr uint64_t T = static_cast<uint64_t>(test::kStart);

// Issues records to one fixed recipient and inspects both the returned structures and the stored
// rows. Tests prepare actions, then change the clock, the link's capabilities, the grant or the
// rows themselves, and issue again to see what was reused, replaced or refused.
class ApprovalRecordsTest : public test::ExecuteFixture {
 protected:
  std::string cli(const std::string& statements) const {
    std::string out = AuthorityFixture::cli(statements);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  core::RepositoryAction test_run(const std::string& key) {
    return prepare(RepoTool::TestRun, test::object({{"plan_id", "python_unittest"}}), key);
  }

  // Keeps the raw result for tests that expect a refusal; issued() is the variant for calls that
  // must succeed.
  Result<IssuedApprovalRecords> issue() {
    return issue_approval_records(*store_, "phone-1", "pair-1", 3);
  }
  IssuedApprovalRecords issued() {
    auto r = issue();
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *r : IssuedApprovalRecords{};
  }

  void at(uint64_t seconds) { clock_->set(time::Timestamp{static_cast<int64_t>(seconds), 0}); }
  std::string rows(const std::string& table) { return cli("SELECT count(*) FROM " + table); }
  // The settings key under which this grant and pair keep their slot value; tests write to it
  // directly.
  std::string slot_key() { return snapshot_slot_key(grant_.grant_id, "pair-1", 3); }

  // The status listed for the action in the grant's snapshot.
  static std::string listed(const IssuedApprovalRecords& r, const std::string& action_id) {
    // Searches the snapshots in order and joins status and detail with a bar, so one comparison
    // checks both. An action found nowhere gives "absent", which has no bar and cannot pass for a
    // listed status.
    for (const auto& s : r.snapshots) {
      for (const auto& a : s.actions) {
        if (a.request_id == action_id) return a.status + "|" + a.detail;
      }
    }
    return "absent";
  }
  static bool requested(const IssuedApprovalRecords& r, const std::string& action_id) {
    for (const auto& q : r.requests) {
      if (q.request_id == action_id) return true;
    }
    return false;
  }
};

TEST_F(ApprovalRecordsTest, EligibilityDecidesRequestsAndNoToolTouchesNothing) {
  // Prepared before the capabilities change, so the same pending action is seen under three
  // different sets.
  const auto run = test_run("k1");
  (*links_)[0].capabilities = {"t8", "t9"};
  auto only_reads = issued();
  EXPECT_TRUE(only_reads.requests.empty());
  ASSERT_EQ(only_reads.snapshots.size(), 1u);
  // Without t11 the phone gets no request for the test run, yet the snapshot still shows that it
  // is waiting.
  EXPECT_EQ(listed(only_reads, run.action_id), "awaiting_owner|t11 awaiting_owner");

  (*links_)[0].capabilities = {"t1", "missions"};
  // Counted after the earlier successful issue, so a difference could only come from the refused
  // call.
  const std::string before = rows("issued_snapshots");
  auto none = issue();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "recipient has no currently eligible repository tool grant");
  EXPECT_EQ(rows("issued_snapshots"), before);

  (*links_)[0].capabilities = {"t11"};
  auto full = issued();
  ASSERT_EQ(full.requests.size(), 1u);
  const auto& q = full.requests[0];
  EXPECT_EQ(q.request_id, run.action_id);
  EXPECT_EQ(q.action_hash, run.action_hash);
  EXPECT_EQ(q.target_runner_identity, "mac-1");
  EXPECT_EQ(q.recipient_pair_id, "pair-1");
  EXPECT_EQ(q.recipient_generation, 3u);
  EXPECT_EQ(q.grant_id, grant_.grant_id);
  EXPECT_EQ(q.grant_epoch, 1u);
  EXPECT_EQ(q.tool, "t11");
  // Compares the encoded forms, so the phone is shown exactly the arguments the action was
  // prepared with.
  EXPECT_EQ(core::encode_authority_value(q.display_payload),
            core::encode_authority_value(run.normalized_arguments));
  EXPECT_EQ(q.created_at, T);
  EXPECT_EQ(q.expires_at, T + 600);
  // Passes only if the table holds a single row, so this also shows that the two earlier calls
  // stored no request.
  EXPECT_EQ(cli("SELECT body FROM issued_requests"), core::approval_request_payload(q));
}

// One action per row: its stored state, the clock, the listed status and whether it is requested.
TEST_F(ApprovalRecordsTest, StatusesAndRequestConditions) {
  struct Case {
    const char* name;
    const char* state;
    uint64_t now;
    const char* listed;
    bool requested;
  };
  // Expiry is inclusive: an action prepared at T is already expired at T + 600. It overrides
  // pending, ready and approved, but a running action stays running however late it is. Only the
  // fresh pending row earns a request.
  const Case cases[] = {
      {"fresh pending", "pending", T + 10, "awaiting_owner|t11 awaiting_owner", true},
      {"pending past expiry", "pending", T + 600, "expired|t11 expired", false},
      {"ready past expiry", "ready", T + 601, "expired|t11 expired", false},
      {"approved past expiry", "approved", T + 700, "expired|t11 expired", false},
      {"running past expiry", "running", T + 700, "running|t11 running", false},
      {"fresh approved", "approved", T + 10, "authorized|t11 authorized", false},
      {"succeeded", "succeeded", T + 10, "succeeded|t11 succeeded", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Back to T before preparing, so each action expires at T + 600 whatever time the previous row
    // used.
    at(T);
    const auto run = test_run("case-" + std::to_string(n++));
    // Writes the state straight into the row, so the case does not depend on the steps that
    // normally lead there.
    sql("UPDATE prepared_actions SET state='" + std::string(c.state) + "' WHERE id='" +
        run.action_id + "'");
    at(c.now);
    auto r = issued();
    EXPECT_EQ(listed(r, run.action_id), c.listed) << c.name;
    EXPECT_EQ(requested(r, run.action_id), c.requested) << c.name;
    // Retires the action so that it is no longer pending or running while later rows are checked.
    sql("UPDATE prepared_actions SET state='declined' WHERE id='" + run.action_id + "'");
  }
}

TEST_F(ApprovalRecordsTest, EarlierEpochInactiveGrantAndReadsYieldNoRequest) {
  const auto read = read_action("read");
  EXPECT_EQ(read.state, "ready");
  // Asking each time leaves the second read pending. That separates the two reasons for no
  // request: the first read is not waiting, the second waits but is a read.
  grant_.tool_modes[RepoTool::RepoRead] = core::ToolMode::AskEachTime;
  store_grant(*store_, grant_);
  const auto pending_read = read_action("read-2");
  EXPECT_EQ(pending_read.state, "pending");
  const auto run = test_run("k1");
  auto r = issued();
  EXPECT_FALSE(requested(r, pending_read.action_id));
  EXPECT_FALSE(requested(r, read.action_id));
  EXPECT_TRUE(requested(r, run.action_id));
  EXPECT_EQ(listed(r, pending_read.action_id), "awaiting_owner|t8 awaiting_owner");

  core::RepositoryGrant later = grant_;
  // The action was prepared under epoch 1, so raising the grant to 2 withdraws its request while
  // the snapshot goes on listing it.
  later.epoch = 2;
  store_grant(*store_, later);
  r = issued();
  EXPECT_TRUE(r.requests.empty());
  EXPECT_EQ(listed(r, run.action_id), "awaiting_owner|t11 awaiting_owner");
  EXPECT_EQ(r.snapshots.at(0).grant_epoch, 2u);

  // Copied from grant_, which is still at epoch 1, so the epochs match again and only the revoked
  // state can hold the request back.
  core::RepositoryGrant revoked = grant_;
  revoked.state = "revoked";
  store_grant(*store_, revoked);
  r = issued();
  EXPECT_TRUE(r.requests.empty());
  EXPECT_EQ(listed(r, run.action_id), "awaiting_owner|t11 awaiting_owner");
}

TEST_F(ApprovalRecordsTest, UnchangedCallsAreByteIdenticalAndReissueNearExpiry) {
  test_run("k1");
  auto first = issued();
  const std::string requests = rows("issued_requests");
  const std::string snapshots = rows("issued_snapshots");
  // Five seconds later the bodies must still match byte for byte, creation time included, so the
  // stored ones were returned rather than rebuilt.
  at(T + 5);
  auto second = issued();
  ASSERT_EQ(second.requests.size(), 1u);
  EXPECT_EQ(core::approval_request_payload(first.requests[0]),
            core::approval_request_payload(second.requests[0]));
  EXPECT_EQ(core::approval_snapshot_payload(first.snapshots[0]),
            core::approval_snapshot_payload(second.snapshots[0]));
  EXPECT_EQ(rows("issued_requests"), requests);
  EXPECT_EQ(rows("issued_snapshots"), snapshots);

  // The action expires at T + 600 too; keep it out of the picture.
  sql("UPDATE prepared_actions SET state='declined'");
  at(T + 6);
  auto base = issued().snapshots.at(0);
  // Declining the action changed what the snapshot lists, which is why a second revision exists
  // only six seconds after the first.
  ASSERT_EQ(base.revision, 2u);
  // Revision 2 dates from T + 6 and expires at T + 606. At T + 511 it has 95 seconds left and is
  // reused; at T + 521 it has 85 left and is replaced by revision 3. The renewal margin lies
  // between those two values.
  at(base.expires_at - 95);
  EXPECT_EQ(issued().snapshots.at(0).revision, 2u);
  at(base.expires_at - 85);
  auto renewed = issued().snapshots.at(0);
  EXPECT_EQ(renewed.revision, 3u);
  EXPECT_EQ(renewed.created_at, base.expires_at - 85);
  EXPECT_EQ(renewed.expires_at, renewed.created_at + 600);

  // A new intent outcome makes the next revision at once.
  sql("INSERT INTO owner_messages(id,nonce,grant_id,pair_id,kind,body,result) VALUES('i1','n1','" +
      grant_.grant_id +
      "','pair-1','grant_intent','{}','{\"intent_id\":\"i1\",\"status\":\"rejected\","
      "\"detail\":\"grant intent expired\"}')");
  // The clock has not moved since revision 3, so the stored outcome alone causes this revision.
  auto with_intent = issued().snapshots.at(0);
  EXPECT_EQ(with_intent.revision, 4u);
  ASSERT_EQ(with_intent.grant_intents.size(), 1u);
  EXPECT_EQ(with_intent.grant_intents[0].detail, "grant intent expired");
}

TEST_F(ApprovalRecordsTest, SlotValuesAndTheFloorOfANewSlot) {
  // Slot 0 adds nothing to the digest: the id covers just the grant, the pair and the generation.
  const std::string unslotted = snapshot_id_for_slot(grant_.grant_id, "pair-1", 3, 0);
  EXPECT_EQ(unslotted, core::canonical_json_digest(json::Value(
                           json::Array{json::Value(grant_.grant_id), json::Value("pair-1"),
                                       json::Value(uint64_t{3})})));
  EXPECT_EQ(issued().snapshots.at(0).snapshot_id, unslotted);
  // Values that are not a plain positive integer fall back to slot 0. The last one is 2^64, one
  // more than uint64_t can hold, and must not wrap round or raise an error.
  for (const char* value : {"0", "x1", "-1", "1.0", "", "18446744073709551616"}) {
    sql("INSERT OR REPLACE INTO authority_settings(key,value) VALUES('" + slot_key() + "','" +
        value + "')");
    EXPECT_EQ(issued().snapshots.at(0).snapshot_id, unslotted) << value;
  }
  const uint64_t old_created = issued().snapshots.at(0).created_at;
  sql("INSERT OR REPLACE INTO authority_settings(key,value) VALUES('" + slot_key() + "','1')");
  at(T - 100);  // the clock went back
  auto moved = issued().snapshots.at(0);
  EXPECT_EQ(moved.snapshot_id, snapshot_id_for_slot(grant_.grant_id, "pair-1", 3, 1));
  EXPECT_NE(moved.snapshot_id, unslotted);
  EXPECT_EQ(moved.revision, 1u);
  // A new slot restarts its revisions at 1, but its creation time must still pass that of the old
  // slot's snapshot. That one was made at T, so this one says T + 1 although the clock reads T -
  // 100.
  EXPECT_EQ(moved.created_at, old_created + 1);
}

TEST_F(ApprovalRecordsTest, RepositoryNames) {
  // Trailing slashes and dots are resolved before the last component is taken. "/a/.." comes down
  // to the root, which has no name, so the fallback applies as it does for an empty path.
  const std::pair<const char*, const char*> cases[] = {
      {"/Users/ana/src/app", "app"}, {"/", "Repository"},      {"/a/app/", "app"},
      {"/a/..", "Repository"},       {"/a/app/.", "app"},       {"", "Repository"},
  };
  for (const auto& [root, name] : cases) EXPECT_EQ(repository_display_name(root), name) << root;
  EXPECT_EQ(issued().snapshots.at(0).repository_name, repo_.root().filename().string());
  EXPECT_EQ(issued().snapshots.at(0).runner_name, "Quillmar Tallox for Mac");
}

TEST_F(ApprovalRecordsTest, OnlyTheNewest128ActionsAreListedAndRequested) {
  std::vector<core::RepositoryAction> runs;
  // One more than the limit, so exactly the first action drops out. The clock is not moved between
  // them, so the newest-first order cannot rest on the time set here.
  for (int i = 0; i < 129; ++i) runs.push_back(test_run("many-" + std::to_string(i)));
  auto r = issued();
  ASSERT_EQ(r.snapshots.at(0).actions.size(), 128u);
  EXPECT_EQ(r.snapshots[0].actions.front().request_id, runs.back().action_id);
  EXPECT_EQ(r.requests.size(), 128u);
  EXPECT_FALSE(requested(r, runs.front().action_id));
  EXPECT_EQ(listed(r, runs.front().action_id), "absent");
}

TEST_F(ApprovalRecordsTest, AStoredBodyThatNoLongerReadsFailsTheWholeCall) {
  core::RepositoryGrant second = make_grant(repo_.root());
  second.grant_id = "00000000-0000-4000-8000-000000000000";  // walked first
  // Gives the second grant a root of its own, so the two stand for different repositories.
  second.instance.canonical_root += "-other";
  store_grant(*store_, second);
  test_run("k1");
  issued();
  const std::string snapshots = rows("issued_snapshots");
  // One snapshot for each grant; the check at the end relies on this count.
  ASSERT_EQ(snapshots, "2");
  // Still valid JSON but without the request's fields, so the failure comes from reading the
  // record.
  sql("UPDATE issued_requests SET body='{\"schema\":1}'");
  sql("UPDATE prepared_actions SET state='pending'");
  // Only 80 of the 600 seconds remain, which is inside the renewal margin, while the action has
  // not yet expired and its stored request is needed again.
  at(T + 520);  // every snapshot would be stored again
  auto r = issue();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("authority record malformed: ")) << r.error();
  // The grant walked first was due for a new snapshot before the bad body was met, so an unchanged
  // count shows that a failed call leaves no partial writes.
  EXPECT_EQ(rows("issued_snapshots"), snapshots);
}

// Without the pruning an idle grant would add a row about every 510 s for ever.
TEST_F(ApprovalRecordsTest, ADayOfIdlePassesKeepsAtMostTwoRevisions) {
  size_t most = 0;
  uint64_t last_revision = 0;
  // 86,400 seconds in steps of 30 make 2,880 passes.
  for (uint64_t t = T; t < T + 86'400; t += 30) {
    at(t);
    auto r = issued();
    ASSERT_EQ(r.snapshots.size(), 1u);
    last_revision = r.snapshots[0].revision;
    // Counts the rows on one pass in twenty, 144 times over the day.
    if ((t - T) % 600 == 0) {
      most = std::max<size_t>(most, std::stoul(rows("issued_snapshots")));
    }
  }
  // A renewal about every 510 seconds gives some 169 revisions in a day, and about 160 if each
  // comes one pass later, so 150 leaves room for either. It also proves that renewals took place,
  // without which the row limit would mean nothing.
  EXPECT_GT(last_revision, 150u);
  EXPECT_LE(most, 2u);
  EXPECT_LE(std::stoul(rows("issued_snapshots")), 2u);
  // The newest revision is always kept.
  EXPECT_EQ(cli("SELECT max(revision) FROM issued_snapshots"), std::to_string(last_revision));
}

}  // namespace
}  // namespace kibo::runner
