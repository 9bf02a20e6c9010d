// Grant and cancellation intents from the paired phone applied to a real database: every
// outcome text, replays, the epoch and the withdrawal of unstarted actions, and intents that
// name snapshot revisions pruned after they expired.
#include "runner/authority/phone_intents.h"

#include "tests/repository_authority/approval_fixture.h"

namespace kibo::runner {
namespace {

using core::RepoTool;
using core::ToolMode;

class PhoneIntentsTest : public test::ApprovalFixture {
 protected:
  // The expected text goes through the same writer as the stored outcome, so comparisons are byte
  // for byte without this test spelling out the JSON.
  std::string status_json(const std::string& id, const std::string& status,
                          const std::string& detail) {
    return core::grant_intent_status_json({id, status, detail});
  }
};

TEST_F(PhoneIntentsTest, SetModesAppliesOnceAtANewEpochAndWithdrawsWaitingActions) {
  // The action has to be waiting before the intent arrives, because the test then checks what the
  // change of epoch does to it.
  const auto waiting = test_run("k1");
  const auto s = snapshot();
  const auto g = grant_intent(s, "set_modes", "gi-1");
  // For a grant intent "ok" means that it was dealt with, not that it was granted. A rejected
  // intent also returns "ok", so the verdict has to be read from the stored result.
  EXPECT_EQ(apply(g), "ok");
  EXPECT_EQ(result_of("gi-1"), status_json("gi-1", "applied", "set_modes applied at grant epoch 2"));
  const auto grant = current_grant();
  EXPECT_EQ(grant.epoch, 2u);
  EXPECT_EQ(grant.tool_modes.at(RepoTool::RepoRead), ToolMode::AskEachTime);
  EXPECT_EQ(grant.tool_modes.at(RepoTool::TestRun), ToolMode::Disabled);
  // Raising the epoch both ends the waiting action as revoked and sets its cancel flag.
  EXPECT_EQ(state_of(waiting.action_id), "revoked");
  EXPECT_EQ(cli("SELECT cancel_requested FROM prepared_actions"), "1");
  EXPECT_EQ(cli("SELECT body FROM owner_messages WHERE id='gi-1'"), core::grant_intent_json(g));
  EXPECT_EQ(cli("SELECT kind||'|'||grant_id||'|'||pair_id||'|'||nonce FROM owner_messages"),
            "grant_intent|" + grant_.grant_id + "|pair-1|nonce-gi-1");

  // Read again on a later pass: nothing changes.
  const std::string before = cli("SELECT body FROM repository_grants");
  EXPECT_EQ(apply(g), "ok");
  EXPECT_EQ(rows("owner_messages"), "1");
  EXPECT_EQ(cli("SELECT body FROM repository_grants"), before);

  // The id and nonce stay the same and one mode differs, so only a comparison of the content can
  // tell this from the harmless replay above.
  auto other = g;
  other.tool_modes["t11"] = "ask_each_time";
  EXPECT_EQ(apply(other), "intent id replayed with different content");
  EXPECT_EQ(rows("owner_messages"), "1");

  // The next snapshot shows the outcome under the new epoch.
  const auto next = snapshot();
  // This snapshot is taken after the change, so it carries epoch 2, the outcome of the one intent
  // and the withdrawn action together.
  EXPECT_EQ(next.grant_epoch, 2u);
  ASSERT_EQ(next.grant_intents.size(), 1u);
  EXPECT_EQ(next.grant_intents[0].status, "applied");
  EXPECT_EQ(next.actions.at(0).status, "revoked");
}

// One intent per row, changed from a fresh one; the stored outcome and whether the grant moved.
TEST_F(PhoneIntentsTest, RejectionsAreStoredWithTheirText) {
  struct Case {
    const char* name;
    std::function<void(core::RepositoryGrantIntent&)> change;
    const char* status;
    const char* detail;
  };
  // Each change breaks one rule of an otherwise acceptable intent. The lifetime limit is
  // inclusive: 90 seconds applies and 91 is rejected. An intent made 2 seconds ahead of the clock
  // gets the same text as an expired one. The accepted row has to stay last, because it moves the
  // grant to epoch 2 and the rows before it rely on epoch 1.
  const Case cases[] = {
      {"lives 91 s", [](auto& g) { g.expires_at = g.created_at + 91; }, "rejected",
       "grant intent lifetime is longer than 90 seconds"},
      {"made 2 s ahead", [](auto& g) { g.created_at += 2; }, "rejected", "grant intent expired"},
      {"three modes", [](auto& g) { g.tool_modes.erase("t11"); }, "rejected",
       "complete mode map required"},
      {"unknown tool", [](auto& g) { g.tool_modes["t12"] = "disabled"; }, "rejected",
       "grant intent tool_modes names an unknown tool; allowed tools: t8, t9, t10, t11"},
      {"unknown mode", [](auto& g) { g.tool_modes["t10"] = "Ask_each_time"; }, "rejected",
       "grant intent tool_modes.t10 is not a tool mode; allowed modes: disabled, "
       "allow_in_repository, ask_each_time"},
      {"revoke with modes", [](auto& g) { g.operation = "revoke"; }, "rejected",
       "revoke cannot set modes"},
      {"other operation", [](auto& g) { g.operation = "pause"; }, "rejected",
       "unsupported grant intent operation"},
      {"unissued revision", [](auto& g) { g.snapshot_revision += 5; }, "rejected",
       "grant intent references an unissued snapshot"},
      {"earlier epoch", [](auto& g) { g.expected_grant_epoch = 0; }, "rejected",
       "grant intent snapshot, epoch, repository or recipient changed"},
      {"other generation", [](auto& g) { g.pair_generation = 2; }, "rejected",
       "grant intent snapshot, epoch, repository or recipient changed"},
      {"not the signer", [](auto& g) { g.device_identity = "phone-2"; }, "rejected",
       "grant intent signer is no longer an eligible owner pair"},
      {"lives 90 s", [](auto& g) { g.expires_at = g.created_at + 90; }, "ok", ""},
  };
  const auto s = snapshot();
  int n = 0;
  for (const Case& c : cases) {
    // A new id for each row keeps it from being taken as a replay of the row before.
    const std::string id = "gi-" + std::to_string(n++);
    auto g = grant_intent(s, "set_modes", id);
    c.change(g);
    EXPECT_EQ(apply(g), "ok") << c.name;
    // An applied intent changes the epoch, so the loop ends here and skips the check below that
    // the epoch is still 1.
    if (std::string(c.status) == "ok") {
      EXPECT_TRUE(result_of(id).find("\"applied\"") != std::string::npos) << c.name;
      break;
    }
    EXPECT_EQ(result_of(id), status_json(id, c.status, c.detail)) << c.name;
    EXPECT_EQ(current_grant().epoch, 1u) << c.name;
  }
  // Once its expiry has passed the same failure is stored as expired.
  at(T + 200);
  // The window T to T + 60 closed 140 seconds before the clock's T + 200. The snapshot also
  // predates the epoch change made by the last table row, yet the stored reason is the expiry.
  auto late = grant_intent(s, "set_modes", "gi-late");
  late.created_at = T;
  late.expires_at = T + 60;
  EXPECT_EQ(apply(late), "ok");
  EXPECT_EQ(result_of("gi-late"), status_json("gi-late", "expired", "grant intent expired"));
}

TEST_F(PhoneIntentsTest, RevokeAndModesOnARevokedGrant) {
  auto s = snapshot();
  EXPECT_EQ(apply(grant_intent(s, "revoke", "r1")), "ok");
  EXPECT_EQ(result_of("r1"), status_json("r1", "applied", "revoke applied at grant epoch 2"));
  auto grant = current_grant();
  EXPECT_EQ(grant.state, "revoked");
  // Revoking does more than change the state: it also sets the remaining modes to disabled.
  for (const auto& [tool, mode] : grant.tool_modes) EXPECT_EQ(mode, ToolMode::Disabled);

  // The revoke moved the grant to epoch 2, so a new snapshot is needed. An intent on the old one
  // would be rejected for its epoch and never show the text about the revoked root.
  s = snapshot();
  EXPECT_EQ(apply(grant_intent(s, "set_modes", "m1")), "ok");
  EXPECT_EQ(result_of("m1"), status_json("m1", "rejected",
                                         "initial or revoked root requires native Mac selection"));
  // The rejected set_modes left the epoch at 2, so the same snapshot still serves. Revoking a
  // grant that is already revoked applies again and moves it to 3.
  EXPECT_EQ(apply(grant_intent(s, "revoke", "r2")), "ok");
  EXPECT_EQ(result_of("r2"), status_json("r2", "applied", "revoke applied at grant epoch 3"));
  EXPECT_EQ(current_grant().epoch, 3u);
}

TEST_F(PhoneIntentsTest, EnablingNeedsTheLinkButDisablingDoesNot) {
  // The snapshot comes first and the link loses its capabilities afterwards, so the intent is
  // judged against the link as it is when applied.
  const auto s = snapshot();
  (*links_)[0].capabilities = {"t8"};
  auto g = grant_intent(s, "set_modes", "enable");
  EXPECT_EQ(apply(g), "ok");
  EXPECT_NE(result_of("enable").find("\"status\":\"rejected\""), std::string::npos)
      << result_of("enable");
  EXPECT_EQ(current_grant().epoch, 1u);

  auto off = grant_intent(s, "set_modes", "off");
  // With all four tools disabled nothing is being enabled, so the reduced link does not matter.
  // The earlier rejection left epoch 1 in place, which keeps the snapshot usable.
  off.tool_modes = {{"t8", "disabled"}, {"t9", "disabled"}, {"t10", "disabled"}, {"t11", "disabled"}};
  EXPECT_EQ(apply(off), "ok");
  EXPECT_EQ(result_of("off"), status_json("off", "applied", "set_modes applied at grant epoch 2"));
}

TEST_F(PhoneIntentsTest, AReusedNonceUnderANewIdStoresNothing) {
  const auto s = snapshot();
  auto first = grant_intent(s, "set_modes", "a");
  EXPECT_EQ(apply(first), "ok");
  auto second = grant_intent(s, "revoke", "b");
  // The id is new and only the nonce repeats, so the refusal comes from storing the row and not
  // from the replay check on ids.
  second.nonce = first.nonce;
  const std::string refused = apply(second);
  EXPECT_TRUE(refused.starts_with("repository authority storage: ")) << refused;
  EXPECT_EQ(rows("owner_messages"), "1");
  EXPECT_EQ(current_grant().epoch, 2u);
  // Since no outcome was stored for this id, a second reading goes through the same failure again
  // and gives the same text.
  EXPECT_EQ(apply(second), refused);
}

TEST_F(PhoneIntentsTest, CancellationsOfReadyRunningAndPendingActions) {
  const auto ready = read_action("read");
  ASSERT_EQ(ready.state, "ready");
  const auto running = test_run("run");
  // Nothing executes actions in this test, so the running state is written straight into the row.
  sql("UPDATE prepared_actions SET state='running' WHERE id='" + running.action_id + "'");
  const auto pending = test_run("pending");
  const auto s = snapshot();

  EXPECT_EQ(apply(cancellation(s, ready, "c1")), "ok");
  // A ready action has not started, so it ends as cancelled at once.
  EXPECT_EQ(state_of(ready.action_id), "cancelled");
  EXPECT_EQ(result_of("c1"),
            "{\"action_id\":\"" + ready.action_id +
                "\",\"cancel_requested\":true,\"cancelled\":true,\"intent_id\":\"c1\",\"note\":\"" +
                std::string(kCancellationNote) + "\",\"state\":\"cancelled\"}");

  EXPECT_EQ(apply(cancellation(s, running, "c2")), "ok");
  // A running action is only asked to stop: the flag is set, the state stays running and the
  // result says cancelled is false.
  EXPECT_EQ(state_of(running.action_id), "running");
  EXPECT_EQ(cli("SELECT cancel_requested FROM prepared_actions WHERE id='" + running.action_id + "'"),
            "1");
  EXPECT_NE(result_of("c2").find("\"cancelled\":false"), std::string::npos);
  EXPECT_NE(result_of("c2").find("\"state\":\"running\""), std::string::npos);

  const std::string not_cancellable =
      "action is already terminal or not authorized; cancellation does not undo writes";
  // Unlike a grant intent, a refused cancellation returns its reason from apply as well as storing
  // it.
  EXPECT_EQ(apply(cancellation(s, pending, "c3")), not_cancellable);
  EXPECT_EQ(state_of(pending.action_id), "pending");
  // A refusal is kept, so the same intent read again once the action runs changes nothing.
  EXPECT_EQ(result_of("c3"), status_json("c3", "rejected", not_cancellable));
  // A new cancellation would now be accepted, as c2 was for a running action. The flag staying 0
  // shows that the stored refusal of c3 decides.
  sql("UPDATE prepared_actions SET state='running' WHERE id='" + pending.action_id + "'");
  EXPECT_EQ(apply(cancellation(s, pending, "c3")), "ok");
  EXPECT_EQ(cli("SELECT cancel_requested FROM prepared_actions WHERE id='" + pending.action_id + "'"),
            "0");

  // An accepted id is tied to its whole content: a changed nonce is refused, while the unchanged
  // c1 is accepted again.
  auto rebound = cancellation(s, ready, "c1");
  rebound.nonce = "other";
  EXPECT_EQ(apply(rebound), "cancellation identity rebound");
  EXPECT_EQ(apply(cancellation(s, ready, "c1")), "ok");

  auto unissued = cancellation(s, pending, "c4");
  unissued.snapshot_revision = 9;
  EXPECT_EQ(apply(unissued), "cancellation snapshot was never issued");
  auto unbound = cancellation(s, pending, "c5");
  // The hash belongs to another action, so the request id and the hash no longer name the same
  // thing.
  unbound.action_hash = ready.action_hash;
  EXPECT_EQ(apply(unbound),
            "cancellation is not bound to the current action/recipient/snapshot/epoch");
  auto unknown = cancellation(s, pending, "c6");
  unknown.request_id = "no-such-action";
  EXPECT_EQ(apply(unknown), "no such action");
  EXPECT_EQ(cli("SELECT group_concat(id) FROM owner_messages WHERE kind='cancellation_refusal'"),
            "c3,c4,c5,c6");
  // Six rows are c1 and c2, which were accepted, and the four refusals. The rebound c1 and the
  // replays added none.
  EXPECT_EQ(rows("owner_messages"), "6");
}

// Expired revisions are pruned when a new one is stored; an intent naming one is refused as
// unissued, one naming the newest revision still applies.
TEST_F(PhoneIntentsTest, IntentsOnPrunedAndNewestRevisions) {
  // Snapshots are taken at T, T + 520 and T + 1040. When the third is stored the first is 1040
  // seconds old and gone, while the second is 520 seconds old and kept.
  const auto first = snapshot();
  at(T + 520);
  const auto second = snapshot();
  ASSERT_EQ(second.revision, 2u);
  at(T + 1040);
  const auto third = snapshot();
  ASSERT_EQ(third.revision, 3u);
  EXPECT_EQ(cli("SELECT group_concat(revision) FROM issued_snapshots"), "2,3");

  auto old = grant_intent(first, "set_modes", "old");
  EXPECT_EQ(apply(old), "ok");
  EXPECT_EQ(result_of("old"),
            status_json("old", "rejected", "grant intent references an unissued snapshot"));
  EXPECT_EQ(apply(grant_intent(third, "set_modes", "new")), "ok");
  EXPECT_EQ(result_of("new"), status_json("new", "applied", "set_modes applied at grant epoch 2"));
}

}  // namespace
}  // namespace kibo::runner
