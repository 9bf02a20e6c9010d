// Owner decisions recorded once and checked again right before execution, their expiry,
// cancellation in every state, action status and the owner check, over a real database.
#include "runner/authority/decisions.h"

#include "tests/repository_authority/authority_fixture.h"

namespace kibo::runner {
namespace {

using core::RepoTool;

// Every action that pending() prepares belongs to this caller, so the owner check in
// StatusAndOwner can compare it with a caller that differs from it.
const AuthorityCaller kCaller{"mcp-501-812", 501, 812};
const core::OwnerPrincipal kMacOwner{"mac_owner", "local-owner-uid-501", "", 0};
// Device, pairing and generation match the fixture's one accepted link, so this principal counts
// as paired until a test edits links_.
const core::OwnerPrincipal kPhone{"paired_device", "phone-1", "pair-1", 3};
// The manual clock's first reading as an unsigned number, so that expiries can be written as
// offsets from it.
constexpr uint64_t kDecisionsStart = static_cast<uint64_t>(test::kStart);

// Each test starts with a new store holding one signed grant under which reads ask the owner. The
// helpers turn success and refusal alike into a string, so one comparison covers both the outcome
// and its exact wording.
class DecisionsTest : public test::AuthorityFixture {
 protected:
  void SetUp() override {
    store_ = open_store();
    ASSERT_TRUE(store_ != nullptr);
    grant_ = make_grant(repo_.root());
    // make_grant lets this tool run at once; asking instead is what makes the prepared actions
    // come out pending and need a decision.
    grant_.tool_modes[RepoTool::RepoRead] = core::ToolMode::AskEachTime;
    store_grant(*store_, grant_);
  }

  // A pending read action prepared now.
  core::RepositoryAction pending(std::string_view key) {
    auto action = prepare_repository_action(*store_, repo_.root().string(), RepoTool::RepoRead,
                                            json::Value(json::Object{{"path", "a.txt"}}),
                                            kCaller, "run", key);
    EXPECT_TRUE(action.ok()) << (action.ok() ? "" : action.error());
    EXPECT_EQ(action->state, "pending");
    return *action;
  }

  // Records a decision and returns the reply as JSON, or the error text. Without an expiry it asks
  // for 90 seconds from the store's current time, so a clock moved beforehand moves the expiry
  // too.
  std::string decide(const core::RepositoryAction& action, std::string_view decision,
                     std::string_view decision_id, std::string_view nonce,
                     const core::OwnerPrincipal& principal = kMacOwner,
                     std::optional<uint64_t> expiry = std::nullopt,
                     std::optional<std::string_view> hash = std::nullopt) {
    auto r = record_owner_decision(*store_, action.action_id, decision, decision_id, nonce, hash,
                                   principal, expiry.value_or(store_->now() + 90));
    return r.ok() ? json::write(*r) : r.error();
  }

  // Makes the check that precedes execution, under the authority lock, without running the action
  // or using up its decision.
  std::string run_check(const core::RepositoryAction& action) {
    auto guard = authority_lock(*store_);
    if (!guard) return guard.error().message();
    auto r = require_exact_owner_decision(*guard, action.action_id, action.tool);
    return r.ok() ? "may run" : r.error();
  }

  // Sets an absolute time, not a step. The store was opened with this same clock, so its next call
  // sees the change.
  void at(uint64_t seconds) { clock_->set(time::Timestamp{static_cast<int64_t>(seconds), 0}); }

  // The reported word can differ from the state column: a stored "approved" reads "authorized" and
  // a stored "pending" reads "awaiting_owner".
  std::string status_of(const core::RepositoryAction& action) {
    auto s = action_status(*store_, action.action_id);
    return s.ok() ? s->find("state")->as_string() : s.error().message();
  }

  std::shared_ptr<AuthorityStore> store_;
  // store_grant takes its grant by value, so this copy stays as set up and tests can store a
  // changed copy and later put this one back.
  core::RepositoryGrant grant_;
};

TEST_F(DecisionsTest, AnApprovalIsRecordedOnceSignedAndHoldsForNinetySeconds) {
  const core::RepositoryAction action = pending("k-1");
  EXPECT_EQ(run_check(action), "action requires an exact owner decision");
  EXPECT_EQ(decide(action, "approve", "d-1", "n-1"),
            R"({"action_id":")" + action.action_id + R"(","state":"authorized"})");
  // The same decision id with the same verdict is a repeat, not a second decision: it succeeds
  // even with another nonce, and the row keeps n-1.
  EXPECT_EQ(decide(action, "approve", "d-1", "n-9"),
            R"({"action_id":")" + action.action_id + R"(","state":"authorized","idempotent":true})");
  // Reusing the id with the other verdict is refused, and so is the same verdict under a new id.
  EXPECT_EQ(decide(action, "decline", "d-1", "n-2"),
            "action was already settled by the first valid decision");
  EXPECT_EQ(decide(action, "approve", "d-2", "n-3"),
            "action was already settled by the first valid decision");
  EXPECT_EQ(cli("SELECT decision_id, nonce, decision, expires_at FROM owner_decisions"),
            "d-1|n-1|approve|" + std::to_string(kDecisionsStart + 90) + "\n");
  EXPECT_EQ(cli("SELECT state FROM prepared_actions"), "approved\n");
  EXPECT_EQ(status_of(action), "authorized");

  // The stored body is an envelope whose signature the runner's key verifies.
  auto body = json::parse(cli("SELECT body FROM owner_decisions"));
  ASSERT_TRUE(body.ok());
  const json::Value& payload = *body->find("payload");
  EXPECT_EQ(payload.find("action_hash")->as_string(), action.action_hash);
  EXPECT_EQ(payload.find("principal")->find("kind")->as_string(), "mac_owner");
  EXPECT_TRUE(services_->verify_authority_payload(payload, *body->find("signature")).ok());

  // The approval ends at start + 90: one second before that it still counts, one second after it
  // no longer does.
  at(kDecisionsStart + 89);
  EXPECT_EQ(run_check(action), "may run");
  at(kDecisionsStart + 91);
  EXPECT_EQ(run_check(action), "action requires an unexpired exact owner decision");
}

TEST_F(DecisionsTest, TheDecisionExpiresNoLaterThanItsAction) {
  const core::RepositoryAction action = pending("k-1");
  at(kDecisionsStart + 570);
  // The action was prepared at the start and lives 600 seconds, so the requested start + 900 is
  // cut down to start + 600.
  EXPECT_EQ(decide(action, "approve", "d-1", "n-1", kMacOwner, kDecisionsStart + 900),
            R"({"action_id":")" + action.action_id + R"(","state":"authorized"})");
  EXPECT_EQ(cli("SELECT expires_at FROM owner_decisions"), std::to_string(kDecisionsStart + 600) + "\n");
  const core::RepositoryAction shorter = pending("k-2");
  // This action was prepared at start + 570, so the requested start + 580 lies within its life and
  // is stored unchanged.
  EXPECT_EQ(decide(shorter, "approve", "d-2", "n-2", kMacOwner, kDecisionsStart + 580), R"({"action_id":")" +
                                                                          shorter.action_id +
                                                                          R"(","state":"authorized"})");
  EXPECT_EQ(cli("SELECT expires_at FROM owner_decisions WHERE decision_id='d-2'"),
            std::to_string(kDecisionsStart + 580) + "\n");
  // Action and decision end in this same second; the refusal names the action, and the end second
  // itself already counts as expired.
  at(kDecisionsStart + 600);
  EXPECT_EQ(run_check(action), "action expired or authority lineage changed");
}

TEST_F(DecisionsTest, ADeclineNeverRunsAndAnAlteredDecisionIsCaught) {
  const core::RepositoryAction declined = pending("k-1");
  EXPECT_EQ(decide(declined, "decline", "d-1", "n-1"),
            R"({"action_id":")" + declined.action_id + R"(","state":"declined"})");
  // A decline is refused with the same words as an approval that has run out.
  EXPECT_EQ(run_check(declined), "action requires an unexpired exact owner decision");
  EXPECT_EQ(status_of(declined), "declined");

  const core::RepositoryAction approved = pending("k-2");
  ASSERT_NE(decide(approved, "approve", "d-2", "n-2").find("authorized"), std::string::npos);
  // Changes the signed payload inside the stored body but leaves its signature, so verification
  // must fail.
  cli("UPDATE owner_decisions SET body=replace(body,'local-owner-uid-501','local-owner-uid-0') "
      "WHERE decision_id='d-2'");
  EXPECT_EQ(run_check(approved), "receipt signature verification failed");
  // The columns moved away from the signed payload: not this decision any more.
  cli("UPDATE owner_decisions SET body=(SELECT body FROM owner_decisions WHERE decision_id='d-1') "
      "WHERE decision_id='d-2'");
  // The copied body carries a valid signature, but it is the decline d-1 of the other action while
  // the row's columns still say d-2 and approve; the mismatch alone stops the run.
  EXPECT_EQ(run_check(approved), "action requires an unexpired exact owner decision");
}

TEST_F(DecisionsTest, RefusalsStoreNothing) {
  const core::RepositoryAction action = pending("k-1");
  const core::OwnerPrincipal robot{"robot", "x", "", 0};
  // The pairing exists, but its accepted device is phone-1, so the pairing id alone is not enough.
  const core::OwnerPrincipal gone{"paired_device", "phone-2", "pair-1", 3};
  EXPECT_EQ(decide(action, "maybe", "d", "n"), "decision must be approve or decline");
  EXPECT_EQ(decide(action, "approve", "d", "n", kMacOwner, std::nullopt, std::string_view("ab")),
            "decision action hash mismatch");
  EXPECT_EQ(decide(action, "approve", "d", "n", robot), "invalid owner principal");
  EXPECT_EQ(decide(action, "approve", "d", "n", gone), "Approving device is no longer currently paired");
  // An expiry equal to the current time is refused; it has to lie in the future.
  EXPECT_EQ(decide(action, "approve", "d", "n", kMacOwner, kDecisionsStart), 
            "action is no longer pending under this grant epoch");
  core::RepositoryGrant raised = grant_;
  // The action was prepared under the grant's earlier epoch, so raising it leaves the action
  // without a matching grant.
  raised.epoch = 2;
  store_grant(*store_, raised);
  EXPECT_EQ(decide(action, "approve", "d", "n"), "action is no longer pending under this grant epoch");
  // Puts the original grant back, so that the next refusal can come only from the clock.
  store_grant(*store_, grant_);
  at(kDecisionsStart + 600);
  EXPECT_EQ(decide(action, "approve", "d", "n"), "action is no longer pending under this grant epoch");
  // Expiry is worked out when the status is read: the column still says pending, as the next query
  // shows.
  EXPECT_EQ(status_of(action), "expired");
  EXPECT_EQ(cli("SELECT count(*) FROM owner_decisions; SELECT state FROM prepared_actions"),
            "0\npending\n");
}

TEST_F(DecisionsTest, APairedPhoneDecidesWhileStillPaired) {
  const core::RepositoryAction action = pending("k-1");
  EXPECT_EQ(decide(action, "approve", "d-1", "n-1", kPhone, kDecisionsStart + 60, action.action_hash),
            R"({"action_id":")" + action.action_id + R"(","state":"authorized"})");
  EXPECT_EQ(run_check(action), "may run");
  // Unpaired after approving: the approval no longer counts.
  links_->front().phone_device_id = "phone-new";
  // The services' callback reads the shared list at each call, so the edit takes effect without
  // reopening the store.
  EXPECT_EQ(run_check(action), "Approving device is no longer currently paired");
}

TEST_F(DecisionsTest, AllowInRepositoryNeedsNoDecision) {
  const core::RepositoryAction action = pending("k-1");
  core::RepositoryGrant allow = grant_;
  // The check reads the tool mode from the grant as stored now, so an action prepared while the
  // mode was to ask passes without a decision row. The epoch is left alone, which keeps the action
  // tied to this grant.
  allow.tool_modes[RepoTool::RepoRead] = core::ToolMode::AllowInRepository;
  store_grant(*store_, allow);
  EXPECT_EQ(run_check(action), "may run");
  EXPECT_EQ(cli("SELECT count(*) FROM owner_decisions"), "0\n");
}

TEST_F(DecisionsTest, CancellationInEachState) {
  // Each pair is the state before and after cancelling. States before execution become cancelled;
  // running and settled ones stay as they are.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"pending", "cancelled"},  {"ready", "cancelled"},      {"approved", "cancelled"},
      {"running", "running"},    {"succeeded", "succeeded"},  {"declined", "declined"},
  };
  for (const auto& [state, after] : cases) {
    const core::RepositoryAction action = pending("c-" + state);
    // Writes the state straight into the column, which reaches running and succeeded without
    // executing anything.
    cli("UPDATE prepared_actions SET state='" + state + "' WHERE id='" + action.action_id + "'");
    auto status = cancel_prepared_action(*store_, action.action_id);
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(status->find("state")->as_string(), after) << state;
    // The request is noted in every case, even where the state does not change.
    EXPECT_EQ(cli("SELECT cancel_requested FROM prepared_actions WHERE id='" + action.action_id + "'"),
              "1\n")
        << state;
  }
  EXPECT_EQ(cancel_prepared_action(*store_, "missing").error().message(), "action unavailable");
  // A cancelled action can no longer be approved.
  const core::RepositoryAction action = pending("c-late");
  ASSERT_TRUE(cancel_prepared_action(*store_, action.action_id).ok());
  EXPECT_EQ(decide(action, "approve", "d-9", "n-9"),
            "action is no longer pending under this grant epoch");
  // A cancelled action keeps that status past its expiry, whereas a pending one would read expired
  // by now.
  at(kDecisionsStart + 600);
  EXPECT_EQ(status_of(action), "cancelled");
}

TEST_F(DecisionsTest, StatusAndOwner) {
  const core::RepositoryAction action = pending("k-1");
  auto status = action_status(*store_, action.action_id);
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(status->find("action_id")->as_string(), action.action_id);
  EXPECT_EQ(status->find("tool")->as_string(), "t8");
  EXPECT_EQ(status->find("state")->as_string(), "awaiting_owner");
  EXPECT_EQ(status->find("action_hash")->as_string(), action.action_hash);
  EXPECT_EQ(status->find("repository_root")->as_string(), grant_.instance.canonical_root);
  EXPECT_TRUE(status->find("receipt")->is_null());
  // The nested action keeps the stored word, while the top level gives the reported one.
  EXPECT_EQ(status->find("action")->find("state")->as_string(), "pending");
  EXPECT_FALSE(status->find("grant")->find("issuer_signature")->is_null());
  // Compared without regard to key order, since only the content of the arguments matters here.
  EXPECT_TRUE(json::equal_unordered(*status->find("normalized_arguments"),
                                    action.normalized_arguments));

  EXPECT_TRUE(check_action_owner(*store_, action.action_id, kCaller).ok());
  // The same 501 is not enough: another session name and last number make it a different caller.
  EXPECT_EQ(check_action_owner(*store_, action.action_id, {"mcp-501-900", 501, 900}).error(),
            "action belongs to another caller");
  EXPECT_EQ(check_action_owner(*store_, "missing", kCaller).error(), "no such action");
}

}  // namespace
}  // namespace kibo::runner
