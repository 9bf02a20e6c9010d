// Executions cut off by SIGKILL at each probe point of a real child process (a real diff apply
// and a real sandboxed test run), then the store reopened by this process: one receipt per
// action, the states, the evidence only as committed, at most one effect, and no second run.
// Also the recovery's quarantine of running claims whose action no longer loads.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <tuple>

#include "runner/authority/execute.h"
#include "tests/repository_authority/execute_fixture.h"
#include "tests/support/stderr_capture.h"

namespace kibo::runner {
namespace {

using core::RepoTool;
using test::object;

using KillRow = std::tuple<RepoTool, ExecutionProbePoint>;

class KillAtProbe : public test::ExecuteFixture, public ::testing::WithParamInterface<KillRow> {
 protected:
  // Runs the claim in a forked child that reports the probe point and waits there until it is
  // killed with SIGKILL; returns the point the child reported ("finished" when it got through).
  std::string run_child_and_kill(const std::string& action_id, ExecutionProbePoint target) {
    store_.reset();  // the child must be the only holder of the store
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(fds[0]);
      auto store = authority_store_open(db_path(), services_, {.clock = clock_});
      if (!store) ::_exit(2);
      ActionExecution execution = execution_;
      execution.probe = [&](ExecutionProbePoint point) {
        if (point != target) return;
        const std::string line = std::string(execution_probe_point_name(point)) + "\n";
        (void)!::write(fds[1], line.data(), line.size());
        for (;;) ::pause();
      };
      (void)claim_and_execute_action(*store, action_id, execution);
      (void)!::write(fds[1], "finished\n", 9);
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string line;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    store_ = open_store();
    return line;
  }
};

TEST_P(KillAtProbe, LeavesOneReceiptAndAtMostOneEffect) {
  const auto [tool, point] = GetParam();
  const core::RepositoryAction action =
      tool == RepoTool::DiffApply ? approved_apply("a.txt", "two\n", "apply-1")
                                  : approved_test_run("        pass", "test-1");
  const size_t starts_before = sandbox_starts();

  ASSERT_EQ(run_child_and_kill(action.action_id, point), execution_probe_point_name(point));
  ASSERT_TRUE(store_ != nullptr);

  const bool effect_done = point != ExecutionProbePoint::ClaimCommitted;
  const bool evidence_kept =
      point == ExecutionProbePoint::EvidenceCommitted || point == ExecutionProbePoint::ReceiptCommitted;
  if (tool == RepoTool::DiffApply) {
    EXPECT_EQ(test::read_file(repo_.root() / "a.txt"), effect_done ? "two\n" : "one\n");
  } else if (effect_done) {
    // The started sandbox notes itself on its own; its note may come after the kill.
    while (sandbox_starts() == starts_before) ::usleep(10'000);
    EXPECT_EQ(sandbox_starts() - starts_before, 1u);
  } else {
    EXPECT_EQ(sandbox_starts(), starts_before);
  }
  EXPECT_EQ(receipts_of(action.action_id), 1u);
  EXPECT_EQ(cli("SELECT effect_result IS NOT NULL FROM execution_claims WHERE action_id='" +
                action.action_id + "'"),
            evidence_kept ? "1\n" : "0\n");

  const json::Value receipt = receipt_of(action.action_id);
  const json::Value& payload = *receipt.find("payload");
  EXPECT_TRUE(services_->verify_authority_payload(payload, *receipt.find("signature")).ok());
  if (point == ExecutionProbePoint::ReceiptCommitted) {
    // The execution's own receipt, left as it was.
    EXPECT_EQ(payload.find("recovery"), nullptr);
    EXPECT_EQ(*payload.find("result")->find("status"), json::Value("succeeded"));
    EXPECT_EQ(state_of(action.action_id), "succeeded\n");
    EXPECT_EQ(claim_state_of(action.action_id), "succeeded\n");
  } else {
    EXPECT_EQ(*payload.find("status"), json::Value("interrupted_unknown"));
    EXPECT_EQ(*payload.find("recovery"),
              json::Value("consumed intent retained; no automatic retry, rollback, or PID kill"));
    EXPECT_EQ(payload.find("effect_evidence")->is_null(), !evidence_kept);
    // Only committed evidence speaks for the effect.
    const json::Value expected_mutated =
        evidence_kept && tool == RepoTool::DiffApply ? json::Value(true) : json::Value();
    const json::Value expected_started =
        !evidence_kept ? json::Value()
                       : json::Value(tool == RepoTool::TestRun);
    EXPECT_EQ(*payload.find("mutated"), expected_mutated);
    EXPECT_EQ(*payload.find("process_started"), expected_started);
    EXPECT_EQ(state_of(action.action_id), "interrupted_unknown\n");
    EXPECT_EQ(claim_state_of(action.action_id), "interrupted_unknown\n");
    auto status = action_status(*store_, action.action_id);
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(*status->find("state"), json::Value("interrupted_unknown"));
  }

  // Never run again, and a second opening changes nothing.
  const std::string body = cli("SELECT body FROM action_receipts");
  auto again = claim_and_execute_action(store_, action.action_id, execution_);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "action is not claimable; execution is at most once");
  store_.reset();
  store_ = open_store();
  EXPECT_EQ(cli("SELECT body FROM action_receipts"), body);
  if (tool == RepoTool::DiffApply) {
    EXPECT_EQ(test::read_file(repo_.root() / "a.txt"), effect_done ? "two\n" : "one\n");
  } else {
    EXPECT_EQ(sandbox_starts() - starts_before, effect_done ? 1u : 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, KillAtProbe,
    ::testing::Combine(::testing::Values(RepoTool::DiffApply, RepoTool::TestRun),
                       ::testing::Values(ExecutionProbePoint::ClaimCommitted,
                                         ExecutionProbePoint::InsideEffect,
                                         ExecutionProbePoint::EvidenceCommitted,
                                         ExecutionProbePoint::ReceiptCommitted)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param) == RepoTool::DiffApply ? "apply_" : "test_run_") +
             std::string(execution_probe_point_name(std::get<1>(info.param)));
    });

// Running claims left by a crash, one of them with an action that no longer loads.
class Quarantine : public test::ExecuteFixture {
 protected:
  // Marks the action's claim running, as a process killed mid-execution leaves it.
  void leave_running(const std::string& action_id, std::optional<std::string> evidence) {
    auto db = sqlite::Database::open(db_path());
    ASSERT_TRUE(db.ok());
    const std::string nonce = "nonce-" + action_id;
    auto claimed = db->run(
        "INSERT INTO execution_claims(action_id,nonce,repository_instance_id,tool,state,permit,"
        "effect_result) VALUES(?,?,?,'t8','running','{}',?)",
        {std::string_view(action_id), std::string_view(nonce),
         std::string_view(grant_.instance.repository_instance_id),
         evidence ? sqlite::Param(std::string_view(*evidence)) : sqlite::Param(nullptr)});
    ASSERT_TRUE(claimed.ok()) << claimed.error().message;
    ASSERT_TRUE(db->run("UPDATE prepared_actions SET state='running' WHERE id=?",
                        {std::string_view(action_id)})
                    .ok());
  }

  // Rewrites the stored body and signature past the immutability trigger, then restores it.
  void tamper(const std::string& action_id, const std::string& body, const std::string& signature) {
    auto db = sqlite::Database::open(db_path());
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->execute("DROP TRIGGER immutable_prepared_action").ok());
    auto changed = db->run("UPDATE prepared_actions SET body=?, signature=? WHERE id=?",
                           {std::string_view(body), std::string_view(signature),
                            std::string_view(action_id)});
    ASSERT_TRUE(changed.ok()) << changed.error().message;
    ASSERT_TRUE(db->execute(kAuthoritySchemaStatements[2]).ok());
  }
};

TEST_F(Quarantine, AnUnloadableRunningClaimDoesNotKeepTheStoreShut) {
  test::TestContext other_runner{"kibo-other-runner"};
  auto other_services = runner_authority_services(
      other_runner, []() -> Result<std::vector<core::AcceptedPair>> {
        return std::vector<core::AcceptedPair>{};
      });
  struct Row {
    std::string name;
    std::function<std::pair<std::string, std::string>(const core::RepositoryAction&)> body;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"malformed",
       [](const core::RepositoryAction&) {
         return std::pair<std::string, std::string>{"{not json", "{}"};
       },
       "authority record malformed: "},
      {"integrity",
       [&](const core::RepositoryAction& a) {
         core::RepositoryAction changed = a;
         changed.call_id = "another-call";
         auto sig = services_->sign_authority_payload(core::action_to_value(changed));
         return std::pair<std::string, std::string>{core::write_action_json(changed),
                                                    core::encode_authority_value(*sig)};
       },
       "action integrity mismatch"},
      {"other_key",
       [&](const core::RepositoryAction& a) {
         auto sig = other_services->sign_authority_payload(core::action_to_value(a));
         return std::pair<std::string, std::string>{core::write_action_json(a),
                                                    core::encode_authority_value(*sig)};
       },
       "Repository receipt belongs to another runner signing identity"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(store_ != nullptr);
    const core::RepositoryAction good = read_action("good-" + row.name);
    const core::RepositoryAction bad = read_action("bad-" + row.name);
    const core::RepositoryAction settled = read_action("settled-" + row.name);
    store_.reset();
    leave_running(good.action_id, R"({"mutated":true,"process_started":true})");
    leave_running(bad.action_id, std::nullopt);
    leave_running(settled.action_id, std::nullopt);
    cli("INSERT INTO action_receipts(action_id,body) VALUES('" + settled.action_id +
        "','earlier receipt')");
    const auto [body, signature] = row.body(bad);
    tamper(bad.action_id, body, signature);

    test::StderrCapture captured;
    store_ = open_store();
    const std::string log = captured.text();
    ASSERT_TRUE(store_ != nullptr) << log;

    // The good claim: recovered with its evidence and a signed receipt.
    const json::Value receipt = receipt_of(good.action_id);
    const json::Value& payload = *receipt.find("payload");
    EXPECT_TRUE(services_->verify_authority_payload(payload, *receipt.find("signature")).ok());
    EXPECT_EQ(*payload.find("status"), json::Value("interrupted_unknown"));
    EXPECT_EQ(*payload.find("action_hash"), json::Value(good.action_hash));
    EXPECT_EQ(*payload.find("mutated"), json::Value(true));
    EXPECT_EQ(*payload.find("process_started"), json::Value(true));
    EXPECT_EQ(*payload.find("recovered_at"), json::Value(static_cast<uint64_t>(test::kStart)));
    // An existing receipt wins.
    EXPECT_EQ(cli("SELECT body FROM action_receipts WHERE action_id='" + settled.action_id + "'"),
              "earlier receipt\n");
    // The bad one: marked like the others, without a receipt, named in an ERROR line.
    for (const std::string& id : {good.action_id, bad.action_id, settled.action_id}) {
      EXPECT_EQ(state_of(id), "interrupted_unknown\n");
      EXPECT_EQ(claim_state_of(id), "interrupted_unknown\n");
    }
    EXPECT_EQ(receipts_of(bad.action_id), 0u);
    const size_t error_line = log.find("ERROR");
    ASSERT_NE(error_line, std::string::npos) << log;
    const std::string line = log.substr(error_line, log.find('\n', error_line) - error_line);
    EXPECT_NE(line.find("action_id=\"" + bad.action_id + "\""), std::string::npos) << line;
    EXPECT_NE(line.find("error=\"" + row.error), std::string::npos) << line;
    EXPECT_NE(log.find("WARN"), std::string::npos) << log;
    EXPECT_NE(log.find("quarantined=1"), std::string::npos) << log;
    // Its status keeps answering with the load error.
    auto status = action_status(*store_, bad.action_id);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message().rfind(row.error, 0), 0u) << status.error();
  }
}

}  // namespace
}  // namespace kibo::runner
