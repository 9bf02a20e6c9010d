// Settling the paired phone's decisions against the requests this authority issued, over a
// real database: approvals start the worker, a second decision is refused, stale or rebound
// decisions change nothing, and a cancel needs a link that still grants the tool.
#include "runner/authority/paired_decisions.h"

#include "tests/repository_authority/approval_fixture.h"

namespace kibo::runner {
namespace {

// Settles decisions against one pending action and checks the returned text, the action's stored
// state, and the side effects: which workers were started and what was recorded. Setup must create
// the action before asking for the issued requests, and it stops unless exactly one comes back, so
// the shared request belongs to the shared action. Each test derives its decisions from that
// request, alters them or their surroundings where needed, and settles them. A result of "ok"
// means the decision took effect; other text is the refusal.
class PairedDecisionsTest : public test::ApprovalFixture {
 protected:
  void SetUp() override {
    ApprovalFixture::SetUp();
    action_ = test_run("k1");
    auto r = issued();
    ASSERT_EQ(r.requests.size(), 1u);
    request_ = r.requests[0];
  }
  core::RepositoryAction action_;
  core::RepositoryApprovalRequest request_;
};

TEST_F(PairedDecisionsTest, ApproveRecordsAndStartsTheWorkerThenASecondDecisionIsRefused) {
  EXPECT_EQ(settle(decision_on(request_, "approve", "n1")), "ok");
  EXPECT_EQ(state_of(action_.action_id), "approved");
  // Comparing the whole list also proves that the worker was started once and for no other action.
  EXPECT_EQ(*started_, std::vector<std::string>{action_.action_id});
  const std::string principal = cli("SELECT body FROM owner_decisions");
  EXPECT_NE(principal.find("\"kind\":\"paired_device\""), std::string::npos) << principal;
  EXPECT_NE(principal.find("\"pairing_id\":\"pair-1\""), std::string::npos);

  EXPECT_EQ(settle(decision_on(request_, "decline", "n2")),
            "action was already settled by the first valid decision");
  EXPECT_EQ(state_of(action_.action_id), "approved");
  EXPECT_EQ(started_->size(), 1u);
}

TEST_F(PairedDecisionsTest, DeclineNeverStartsAndCancelCancels) {
  EXPECT_EQ(settle(decision_on(request_, "decline", "n1")), "ok");
  EXPECT_EQ(state_of(action_.action_id), "declined");
  EXPECT_TRUE(started_->empty());

  const auto other = test_run("k2");
  auto r = issued();
  // A single request here shows that the declined action is not offered again, so index 0 is the
  // one for k2.
  ASSERT_EQ(r.requests.size(), 1u);
  EXPECT_EQ(settle(decision_on(r.requests[0], "cancel", "n3")), "ok");
  EXPECT_EQ(state_of(other.action_id), "cancelled");
}

// One decision per row, changed from a valid one; each refusal leaves the action pending.
TEST_F(PairedDecisionsTest, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(core::RepositoryApprovalDecision&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"made 2 s ahead", [](auto& d) { d.created_at += 2; },
       "paired decision is not bound to this current action"},
      {"never issued to this generation", [](auto& d) { d.pair_generation = 2; },
       "decision recipient request was never issued by this authority"},
      {"other request hash", [](auto& d) { d.request_hash = std::string(64, 'a'); },
       "paired decision does not match the exact durable recipient request"},
      {"outlives the request", [](auto& d) { d.expires_at = T + 601; },
       "paired decision does not match the exact durable recipient request"},
      {"other repository", [](auto& d) { d.repository_instance_id = "elsewhere"; },
       "paired decision is not bound to this current action"},
      {"unknown word", [](auto& d) { d.decision = "maybe"; },
       "decision must be approve or decline"},
  };
  for (const Case& c : cases) {
    // A fresh decision per row keeps one row's change from leaking into the next. The action is
    // shared, though, so a row wrongly accepted would settle it and spoil the rows after it.
    auto d = decision_on(request_, "approve", c.name);
    c.change(d);
    EXPECT_EQ(settle(d), c.error) << c.name;
    EXPECT_EQ(state_of(action_.action_id), "pending") << c.name;
  }
  EXPECT_EQ(rows("owner_decisions"), "0");
  EXPECT_TRUE(started_->empty());

  // Past its expiry a decision no longer counts.
  auto d = decision_on(request_, "approve", "late");
  // The clock stands exactly at the expiry, not after it: the last valid moment is earlier than
  // `expires_at`.
  at(d.expires_at);
  EXPECT_EQ(settle(d), "paired decision is not bound to this current action");
}

TEST_F(PairedDecisionsTest, CancelFromALinkThatNoLongerGrantsTheTool) {
  (*links_)[0].capabilities = {"t8", "t9", "t10"};
  // The request was issued during setup, before the capabilities were replaced, so the refusal
  // depends on what the link grants at settling time.
  const std::string refused = settle(decision_on(request_, "cancel", "n1"));
  EXPECT_NE(refused, "ok");
  EXPECT_NE(refused.find("t11"), std::string::npos) << refused;
  EXPECT_EQ(state_of(action_.action_id), "pending");
}

}  // namespace
}  // namespace kibo::runner
