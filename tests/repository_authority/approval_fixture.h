// The execution fixture with what the paired-phone flow needs: records issued to the phone of
// the test's accepted link, and decisions and intents built from them as the phone would.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "runner/authority/approval_records.h"
#include "runner/authority/paired_decisions.h"
#include "runner/authority/phone_intents.h"
#include "tests/repository_authority/execute_fixture.h"

namespace kibo::test {

// Plays the paired phone's side of the approval flow against a real store. A test gets requests
// and a snapshot through issued() or snapshot(), hands them to a builder that copies their
// identifiers, epochs and hashes, and passes the result to settle() or apply(). Times come from
// the store's clock, so a test moves at() to age a record. Workers are never launched: their
// action ids collect in started_, which the runners made here share.
class ApprovalFixture : public ExecuteFixture {
 protected:
  static constexpr uint64_t T = static_cast<uint64_t>(kStart);

  // Notes the actions whose worker was asked to start; starts none.
  runner::ActionRunner noting_runner() {
    // The lambda holds its own reference to the list, so a runner that outlives this call, or the
    // fixture, still appends to valid memory.
    auto started = started_;
    return runner::ActionRunner(
        [](const std::shared_ptr<runner::AuthorityStore>&,
           std::string_view) -> Result<json::Value> {
          return err(std::string("the courier only starts workers"));
        },
        [started](const std::shared_ptr<runner::AuthorityStore>&, std::string_view id) -> Status {
          started->push_back(std::string(id));
          return {};
        });
  }

  // The sqlite3 command's output without its last line feed.
  std::string cli(const std::string& statements) const {
    // Hides the base method; dropping one line feed lets a single value compare directly with a
    // literal, while several rows keep the breaks between them.
    std::string out = AuthorityFixture::cli(statements);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string state_of(const std::string& action_id) {
    return cli("SELECT state FROM prepared_actions WHERE id='" + action_id + "'");
  }

  void at(uint64_t seconds) { clock_->set(time::Timestamp{static_cast<int64_t>(seconds), 0}); }
  // The count is text, so compare it with "2", or convert it before ordering.
  std::string rows(const std::string& table) { return cli("SELECT count(*) FROM " + table); }

  core::RepositoryAction test_run(const std::string& key) {
    return prepare(core::RepoTool::TestRun, object({{"plan_id", "python_unittest"}}), key);
  }

  runner::IssuedApprovalRecords issued() {
    // The recipient is read from the first link on each call, so a test that edits links_ changes
    // who the next records are issued to. A failed issue is reported and yields empty records, so
    // the test runs on.
    const auto& pair = links_->front();
    auto r = runner::issue_approval_records(*store_, pair.phone_device_id, pair.pair_id,
                                            pair.pair_generation);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *r : runner::IssuedApprovalRecords{};
  }
  core::RepositoryApprovalSnapshot snapshot() {
    auto r = issued();
    // Exactly one snapshot is expected, which means one listed grant; with more, the check fails
    // and the first is still returned.
    EXPECT_EQ(r.snapshots.size(), 1u);
    return r.snapshots.empty() ? core::RepositoryApprovalSnapshot{} : r.snapshots.front();
  }

  // A decision on the request as the phone makes it, now.
  core::RepositoryApprovalDecision decision_on(const core::RepositoryApprovalRequest& r,
                                               std::string decision, std::string nonce) {
    core::RepositoryApprovalDecision d;
    // The nonce is read here and moved from further down, so this line has to stay above that
    // move.
    d.decision_id = "decision-" + nonce;
    d.request_id = r.request_id;
    // Hashes the request as passed in. To build a mismatching decision, change the returned
    // decision; a change to the request beforehand is simply hashed along with it.
    d.request_hash = core::approval_request_hash(r);
    d.action_hash = r.action_hash;
    d.target_runner_identity = r.target_runner_identity;
    d.repository_instance_id = r.repository_instance_id;
    d.grant_id = r.grant_id;
    d.grant_epoch = r.grant_epoch;
    d.pair_id = r.recipient_pair_id;
    d.pair_generation = r.recipient_generation;
    d.device_identity = links_->front().phone_device_id;
    d.decision = std::move(decision);
    d.nonce = std::move(nonce);
    d.created_at = store_->now();
    d.expires_at = store_->now() + 60;
    return d;
  }

  // A grant intent on the snapshot as the phone makes it, now.
  core::RepositoryGrantIntent grant_intent(const core::RepositoryApprovalSnapshot& s,
                                           std::string operation, std::string id) {
    core::RepositoryGrantIntent g;
    g.intent_id = id;
    g.snapshot_id = s.snapshot_id;
    g.snapshot_revision = s.revision;
    g.target_runner_identity = s.target_runner_identity;
    g.repository_instance_id = s.repository_instance_id;
    g.grant_id = s.grant_id;
    // The epoch comes from the snapshot, not the stored grant, so an intent built on an older
    // snapshot carries the older epoch.
    g.expected_grant_epoch = s.grant_epoch;
    g.pair_id = s.recipient_pair_id;
    g.pair_generation = s.recipient_generation;
    g.device_identity = links_->front().phone_device_id;
    g.operation = std::move(operation);
    // Tests the field because the parameter has already been moved from. Other operations leave
    // tool_modes empty.
    if (g.operation == "set_modes") {
      g.tool_modes = {{"t8", "ask_each_time"},
                      {"t9", "allow_in_repository"},
                      {"t10", "ask_each_time"},
                      {"t11", "disabled"}};
    }
    g.nonce = "nonce-" + id;
    g.created_at = store_->now();
    g.expires_at = store_->now() + 60;
    return g;
  }

  core::RepositoryCancellationIntent cancellation(const core::RepositoryApprovalSnapshot& s,
                                                  const core::RepositoryAction& action,
                                                  std::string id) {
    core::RepositoryCancellationIntent c;
    c.intent_id = id;
    c.snapshot_id = s.snapshot_id;
    c.snapshot_revision = s.revision;
    // A request goes by its action's id, so the action can be cancelled without its request at
    // hand.
    c.request_id = action.action_id;
    c.action_hash = action.action_hash;
    c.target_runner_identity = s.target_runner_identity;
    c.repository_instance_id = s.repository_instance_id;
    c.grant_id = s.grant_id;
    c.expected_grant_epoch = s.grant_epoch;
    c.pair_id = s.recipient_pair_id;
    c.pair_generation = s.recipient_generation;
    c.device_identity = links_->front().phone_device_id;
    c.nonce = "nonce-" + id;
    c.created_at = store_->now();
    c.expires_at = store_->now() + 60;
    return c;
  }

  std::string apply(const core::RepositoryGrantIntent& g) {
    // Success and failure fold into one string, so a test can compare with "ok" or with the exact
    // error text.
    auto r = runner::apply_grant_intent(*store_, g);
    return r.ok() ? "ok" : r.error();
  }
  std::string apply(const core::RepositoryCancellationIntent& c) {
    auto r = runner::apply_cancellation_intent(*store_, c);
    return r.ok() ? "ok" : r.error();
  }
  std::string settle(const core::RepositoryApprovalDecision& d) {
    // Each call builds a new runner, yet the ids still gather in started_ in the order the starts
    // were asked for.
    auto r = runner::settle_paired_decision(store_, noting_runner(), d);
    return r.ok() ? "ok" : r.error();
  }
  // The stored result of an intent, "" when none.
  std::string result_of(const std::string& id) {
    return cli("SELECT result FROM owner_messages WHERE id='" + id + "'");
  }
  core::RepositoryGrant current_grant() {
    // The guard stays in scope until the grant is loaded, because the load reads through it.
    auto guard = runner::authority_lock(*store_);
    EXPECT_TRUE(guard.ok());
    auto g = runner::load_repository_grant(*guard, grant_.grant_id);
    EXPECT_TRUE(g.ok()) << (g.ok() ? "" : g.error().message());
    return g.ok() ? *g : core::RepositoryGrant{};
  }

  std::shared_ptr<std::vector<std::string>> started_ =
      std::make_shared<std::vector<std::string>>();
};

}  // namespace kibo::test
