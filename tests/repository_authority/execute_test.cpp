// Claiming and executing prepared repository actions over a real database and repository: the
// claim with its signed permit, the execution boundary's checks in order, receipts and their
// statuses, the durable review of a diff_gen run, the stop test, races between decisions,
// cancellations and claims, and the action worker's start errors.
#include "runner/authority/execute.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include "tests/repository_authority/execute_fixture.h"
#include "tests/support/stderr_capture.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;
using core::RepoTool;
using test::object;

// Taken from the fixture's start time as an unsigned number, so sums such as kExecuteStart + 90
// have the same type as the JSON times they are compared with. The exact matches below rely on the
// clock standing still unless a test moves it.
constexpr uint64_t kExecuteStart = static_cast<uint64_t>(test::kStart);

// The error text, or "ok: " and the value.
std::string outcome(const Result<json::Value>& r) {
  // Values and errors come out as one string, so a single comparison also fails with a readable
  // text when a call succeeds that should have been refused.
  return r.ok() ? "ok: " + json::write(*r) : r.error();
}

// Adds to the fixture what these tests change in the middle of a run, the clock and the grant's
// modes, and helpers to watch a claim that runs on another thread.
class ExecuteTest : public test::ExecuteFixture {
 protected:
  // Takes absolute seconds, not an offset. The sandbox setting points at the same clock, and a
  // test that moves it on has to set it back before it claims again at the start time.
  void at(uint64_t seconds) { clock_->set(time::Timestamp{static_cast<int64_t>(seconds), 0}); }

  // The grant with the tool's mode changed.
  void set_mode(RepoTool tool, core::ToolMode mode) {
    // The change goes into grant_ first and is then stored under the unchanged epoch, so later
    // checks against grant_.epoch still match the stored grant.
    grant_.tool_modes[tool] = mode;
    store_grant(*store_, grant_);
  }

  // This is a real claim: on a claimable action it runs the tool. "executed" means that a result
  // with a receipt came back, which can also hold a refused status, so look at the repository or
  // the state to learn whether anything changed.
  std::string claim_error(const std::string& action_id) {
    auto r = claim_and_execute_action(store_, action_id, execution_);
    return r.ok() ? "executed" : r.error();
  }

  template <typename T>
  static bool is_ready(std::future<T>& f) {
    // A wait of zero seconds polls without blocking. The futures here come from
    // std::launch::async; a deferred one would never report ready. It must be called before get(),
    // which leaves the future without a state.
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

  // Waits (without a time limit of its own) until the condition holds.
  template <typename F>
  static void wait_until(F done) {
    while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
};

TEST_F(ExecuteTest, AnApprovedApplyRunsOnceWithSignedPermitAndReceipt) {
  // Two actions exist after this, the diff_gen review that has already run and the apply, so the
  // queries below select by action id.
  const core::RepositoryAction apply = approved_apply("a.txt", "two\n", "apply-1");
  auto result = claim_and_execute_action(store_, apply.action_id, execution_);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(test::read_file(repo_.root() / "a.txt"), "two\n");
  EXPECT_EQ(*result->find("state"), json::Value("succeeded"));
  EXPECT_EQ(*result->find("ok"), json::Value(true));
  EXPECT_EQ(*result->find("result")->find("status"), json::Value("succeeded"));

  // The permit: signed, bound to the action and decision, valid 90 s at most.
  const std::string permit_text =
      cli("SELECT permit FROM execution_claims WHERE action_id='" + apply.action_id + "'");
  // The permit is stored as an envelope with a payload and a signature. Reading it back from the
  // database shows that the signature still verifies after storage.
  auto permit = json::parse(permit_text);
  ASSERT_TRUE(permit.ok()) << permit_text;
  const json::Value& p = *permit->find("payload");
  EXPECT_TRUE(services_->verify_authority_payload(p, *permit->find("signature")).ok());
  EXPECT_EQ(*p.find("schema"), json::Value("vorn.repository_invocation_authorization/2"));
  // approve() builds the decision id from the first eight characters of the action id: an id that
  // starts with 1a2b3c4d gives decision-1a2b3c4d.
  EXPECT_EQ(*p.find("decision_id"), json::Value("decision-" + apply.action_id.substr(0, 8)));
  EXPECT_EQ(*p.find("action_hash"), json::Value(apply.action_hash));
  EXPECT_EQ(*p.find("grant_epoch"), json::Value(grant_.epoch));
  EXPECT_EQ(*p.find("issued_at"), json::Value(kExecuteStart));
  // The clock has not moved since the approval, so this is the same sum, now plus 90, that
  // approve() passed for the decision.
  EXPECT_EQ(*p.find("expires_at"), json::Value(kExecuteStart + 90));
  // The nonce is kept in its own column as well as in the signed payload, and the two must agree.
  // The added newline is the one that ends the command line's output.
  EXPECT_EQ(cli("SELECT nonce FROM execution_claims WHERE action_id='" + apply.action_id + "'"),
            p.find("nonce")->as_string() + "\n");

  // The receipt: signed, with the evidence, the status in both states.
  const json::Value receipt = receipt_of(apply.action_id);
  // The envelope handed to the caller and the one in the database must be the same receipt,
  // signature included, so both are compared in their encoded form.
  EXPECT_EQ(core::encode_authority_value(receipt),
            core::encode_authority_value(*result->find("receipt")));
  const json::Value& r = *receipt.find("payload");
  EXPECT_TRUE(services_->verify_authority_payload(r, *receipt.find("signature")).ok());
  EXPECT_EQ(*r.find("schema"), json::Value("vorn.repository_action_receipt/1"));
  EXPECT_EQ(*r.find("effect_evidence")->find("mutated"), json::Value(true));
  EXPECT_EQ(*r.find("completed_at"), json::Value(kExecuteStart));
  EXPECT_EQ(state_of(apply.action_id), "succeeded\n");
  EXPECT_EQ(claim_state_of(apply.action_id), "succeeded\n");
  EXPECT_EQ(cli("SELECT effect_result IS NOT NULL FROM execution_claims WHERE action_id='" +
                apply.action_id + "'"),
            "1\n");

  // At most once: claimed again, nothing runs.
  test::write_file(repo_.root() / "a.txt", "one\n");
  // The file was put back to its content before the patch, so a second run would find the text it
  // expects and would show up as "two\n".
  EXPECT_EQ(claim_error(apply.action_id), "action is not claimable; execution is at most once");
  EXPECT_EQ(test::read_file(repo_.root() / "a.txt"), "one\n");
  EXPECT_EQ(receipts_of(apply.action_id), 1u);
}

// Each refusal here comes before a claim row is written. That is what keeps the two altered
// actions in their old state, while the cancelled one stays refused for good.
TEST_F(ExecuteTest, ClaimRefusalsLeaveTheActionClaimable) {
  // Pending (no decision yet), then a decision altered after signing.
  core::RepositoryAction apply = approved_apply("a.txt", "two\n", "apply-1");
  // Changing the case of one letter is enough, as the signature covers the body. The statement has
  // no WHERE, which works because the apply holds the one decision in this database; the reads
  // below are ready under the grant. It needs sql() because of the double quotes.
  sql(R"(UPDATE owner_decisions SET body=replace(body,'"decision":"approve"','"decision":"approvE"'))");
  EXPECT_EQ(claim_error(apply.action_id), "receipt signature verification failed");
  // Cancelled before the claim.
  core::RepositoryAction read = read_action("read-1");
  ASSERT_TRUE(cancel_prepared_action(*store_, read.action_id).ok());
  EXPECT_EQ(claim_error(read.action_id), "action is not claimable; execution is at most once");
  // The stored operation no longer the one the action binds.
  core::RepositoryAction other = read_action("read-2");
  // The trigger has to go before the update can rewrite the prepared row. Just the operation text
  // changes, from a.txt to b.txt, so it no longer agrees with what the rest of the row binds.
  cli("DROP TRIGGER immutable_prepared_action; UPDATE prepared_actions SET "
      "operation=replace(operation,'a.txt','b.txt') WHERE id='" + other.action_id + "';");
  EXPECT_EQ(claim_error(other.action_id), "prepared execution integrity mismatch");
  for (const std::string& id : {apply.action_id, other.action_id}) {
    EXPECT_EQ(cli("SELECT count(*) FROM execution_claims WHERE action_id='" + id + "'"), "0\n");
  }
  EXPECT_EQ(state_of(apply.action_id), "approved\n");
  EXPECT_EQ(state_of(other.action_id), "ready\n");
  EXPECT_EQ(test::read_file(repo_.root() / "a.txt"), "one\n");
}

// One row per way an effect must be refused or recorded.
TEST_F(ExecuteTest, BoundaryTable) {
  set_mode(RepoTool::DiffApply, core::ToolMode::AllowInRepository);
  // Shared by the blocks below. The first block raises it to 1, and each later refusal has to
  // leave it there, which shows that the effect was not called at all.
  int effects = 0;
  auto effect = [&]() -> Result<json::Value> {
    ++effects;
    return json::Value(json::Object{{"mutated", true}});
  };
  // Claims without running the tool, so the boundary's single use is left to the block. Each block
  // passes its own key and gets a fresh action. EXPECT is used because ASSERT cannot return from a
  // lambda that has a value.
  auto claimed = [&](const std::string& key) {
    auto claim = claim_action(store_, read_action(key).action_id, execution_);
    EXPECT_TRUE(claim.ok()) << (claim.ok() ? "" : claim.error());
    return std::move(claim).value();
  };

  {  // A second run_effect on the same boundary.
    // The first run consumes the boundary even though it succeeds; the second call is turned down
    // before it reaches the effect, so the counter stays at 1.
    ActionClaim claim = claimed("second");
    auto first = claim.boundary->run_effect(effect);
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(outcome(claim.boundary->run_effect(effect)), "execution boundary already consumed");
    EXPECT_EQ(effects, 1);
  }
  {  // 91 s after the claim: the permit has run out.
    ActionClaim claim = claimed("late");
    // The permit ends at kExecuteStart + 90, so 91 is the first whole second clearly past it. The
    // action itself is still valid then, which is why the error speaks of the claim.
    at(kExecuteStart + 91);
    EXPECT_EQ(outcome(claim.boundary->run_effect(effect)),
              "execution claim expired, cancelled or consumed");
    at(kExecuteStart);
  }
  {  // After the action's own expiry: refused earlier, by the re-authorization.
    ActionClaim claim = claimed("expired");
    // At 600 s the 90 s permit has run out too. The different error text therefore proves the
    // order: authorization is checked again before the claim's own expiry.
    at(kExecuteStart + 600);
    EXPECT_EQ(outcome(claim.boundary->run_effect(effect)),
              "action expired or authority lineage changed");
    at(kExecuteStart);
  }
  {  // A boundary whose nonce is not the permit's.
    ActionClaim claim = claimed("nonce");
    // Store, action and tool are those of the real claim and the nonce alone differs, so nothing
    // else can be the cause of the refusal.
    ExecutionBoundary forged(store_, claim.action.action_id, "0b5c2a39-8f43-4f7e-9e0d-0c4e3f1d2a11",
                             claim.action.tool);
    EXPECT_EQ(outcome(forged.run_effect(effect)), "internal permit binding mismatch");
  }
  {  // A permit altered after signing.
    ActionClaim claim = claimed("altered");
    // The match depends on the stored JSON having no spaces, and its closing comma makes it cover
    // the whole number, so 3 cannot match the start of 30. If the text were not found the permit
    // would stay intact, the effect would run and the check below would fail.
    sql(R"(UPDATE execution_claims SET permit=replace(permit,'"pair_generation":3',)"
        R"('"pair_generation":4') WHERE action_id=')" + claim.action.action_id + "'");
    EXPECT_EQ(outcome(claim.boundary->run_effect(effect)), "receipt signature verification failed");
  }
  EXPECT_EQ(effects, 1);
  // Counted over the whole table: the refused effects have stored no evidence. This has to stand
  // before the last two blocks, since one of them stores evidence of its own.
  EXPECT_EQ(cli("SELECT count(*) FROM execution_claims WHERE effect_result IS NOT NULL"), "1\n");

  {  // A tool error before the effect: refused, nothing mutated, no process.
    ActionClaim claim = claimed("tool-before");
    // The boundary was not used, so there is no evidence to read. The receipt can then state a
    // refusal, with mutated null and no process started. The expected text is compared as written,
    // so the order of the keys counts as well.
    auto result = record_action_receipt(*store_, claim, err(std::string("tool broke")));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(json::write(*result->find("result")),
              R"({"ok":false,"status":"refused","error":"tool broke","mutated":null,"process_started":false})");
    // Two vocabularies meet here: the caller sees the coarse state "failed", while the action's
    // row keeps the exact status "refused".
    EXPECT_EQ(*result->find("state"), json::Value("failed"));
    EXPECT_TRUE(result->find("receipt")->find("payload")->find("effect_evidence")->is_null());
    EXPECT_EQ(state_of(claim.action.action_id), "refused\n");
  }
  {  // A tool error after the effect: interrupted_unknown with the evidence.
    ActionClaim claim = claimed("tool-after");
    // This effect returns its own evidence with both fields set, so that the result below can be
    // seen to take mutated and process_started from it.
    ASSERT_TRUE(claim.boundary
                    ->run_effect([]() -> Result<json::Value> {
                      return json::Value(json::Object{{"mutated", true}, {"process_started", false}});
                    })
                    .ok());
    auto result = record_action_receipt(*store_, claim, err(std::string("tool broke later")));
    ASSERT_TRUE(result.ok()) << result.error();
    const json::Value& r = *result->find("result");
    // The tool failed after its effect had been recorded. "refused" would say that nothing
    // happened, which the evidence contradicts, so the outcome is kept as unknown.
    EXPECT_EQ(*r.find("status"), json::Value("interrupted_unknown"));
    EXPECT_EQ(*r.find("mutated"), json::Value(true));
    EXPECT_EQ(*r.find("process_started"), json::Value(false));
    EXPECT_EQ(*result->find("state"), json::Value("interrupted_unknown"));
    EXPECT_EQ(*result->find("ok"), json::Value(false));
    EXPECT_EQ(claim_state_of(claim.action.action_id), "interrupted_unknown\n");
  }
}

TEST_F(ExecuteTest, CancelBetweenClaimAndEffectGivesARefusedReceipt) {
  const core::RepositoryAction apply = approved_apply("a.txt", "two\n", "apply-1");
  ActionExecution cancelling = execution_;
  // The probe is called once the claim is committed and before the effect, which turns a narrow
  // race into a fixed order. It cancels at that one point and ignores the others.
  cancelling.probe = [&](ExecutionProbePoint point) {
    if (point == ExecutionProbePoint::ClaimCommitted) {
      ASSERT_TRUE(cancel_prepared_action(*store_, apply.action_id).ok());
    }
  };
  auto result = claim_and_execute_action(store_, apply.action_id, cancelling);
  // The claim had already succeeded, so the call returns ok and the refusal is found in the
  // receipt. Before the claim, the same cancellation gives an error and no receipt.
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result->find("result")->find("status"), json::Value("refused"));
  EXPECT_EQ(*result->find("result")->find("error"),
            json::Value("execution claim expired, cancelled or consumed"));
  EXPECT_EQ(test::read_file(repo_.root() / "a.txt"), "one\n");
  EXPECT_EQ(state_of(apply.action_id), "refused\n");
}

TEST_F(ExecuteTest, ReceiptStatusTable) {
  // A signer that can be made to fail after the claim.
  auto failing = std::make_shared<std::atomic<bool>>(false);
  auto inner = services_;
  AuthoritySigner signer;
  // The lambdas hold the flag and the services by shared pointer because the store keeps the
  // signer, and store_ outlives the locals of this test.
  signer.sign = [inner, failing](const json::Value& payload) -> Result<json::Value> {
    if (*failing) return err(std::string("receipt key unavailable"));
    return inner->sign_authority_payload(payload);
  };
  signer.verify = [inner](const json::Value& payload, const json::Value& signature) {
    return inner->verify_authority_payload(payload, signature);
  };
  auto links = links_;
  // The old store is let go before the same database file is opened with the new signer. The grant
  // stored during SetUp is still in that file, so it need not be stored again.
  store_.reset();
  auto opened = authority_store_open(
      db_path(),
      linked_authority_services(
          [links]() -> Result<std::vector<core::AcceptedPair>> { return *links; }, signer),
      {.clock = clock_});
  ASSERT_TRUE(opened.ok()) << opened.error();
  store_ = *opened;

  // `stored` is the exact status in the action and claim rows, `state` the coarse word for
  // callers, and `ok` the flag in the returned result.
  struct Row {
    json::Value tool_result;
    bool signing_fails;
    std::string stored, state;
    bool ok;
  };
  // A result without a status is stored as "completed". An unknown status such as "exploded" is
  // kept as it is but counts as failed, even when the tool says ok. In the last row the work
  // succeeded and stays "succeeded", but the unsigned receipt turns ok to false.
  const std::vector<Row> rows = {
      {object({{"status", "ok"}}), false, "ok", "succeeded", true},
      {object({{"answer", 42}}), false, "completed", "succeeded", true},
      {object({{"status", "exploded"}, {"ok", true}}), false, "exploded", "failed", true},
      {object({{"status", "failed"}, {"ok", false}}), false, "failed", "failed", false},
      {object({{"status", "ok"}}), true, "ok", "succeeded", false},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(json::write(row.tool_result));
    *failing = false;
    // The permit has to be signed too, so the signer works during the claim and is made to fail
    // just before the receipt is recorded.
    auto claim = claim_action(store_, read_action("r-" + std::to_string(n++)).action_id);
    ASSERT_TRUE(claim.ok()) << claim.error();
    *failing = row.signing_fails;
    auto result = record_action_receipt(*store_, *claim, row.tool_result);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result->find("state"), json::Value(row.state));
    EXPECT_EQ(*result->find("ok"), json::Value(row.ok));
    EXPECT_EQ(state_of(claim->action.action_id), row.stored + "\n");
    EXPECT_EQ(claim_state_of(claim->action.action_id), row.stored + "\n");
    const json::Value receipt = receipt_of(claim->action.action_id);
    if (row.signing_fails) {
      // An unsigned receipt is still stored: its signature is present as a JSON null and
      // signing_error carries the reason. In a signed receipt that key is absent, so find() gives
      // nullptr.
      EXPECT_TRUE(receipt.find("signature")->is_null());
      EXPECT_EQ(*receipt.find("signing_error"), json::Value("receipt key unavailable"));
    } else {
      EXPECT_EQ(receipt.find("signing_error"), nullptr);
    }
    // action_status has to derive the same coarse state from the stored text as the call that
    // recorded the receipt, so "exploded" reads as "failed" here too.
    auto status = action_status(*store_, claim->action.action_id);
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(*status->find("state"), json::Value(row.state));
  }
}

TEST_F(ExecuteTest, AReviewRunIsDurableForItsCallerOnly) {
  const core::RepositoryAction review = prepare(
      RepoTool::DiffGen,
      object({{"file_path", "a.txt"}, {"description", "edit"}, {"proposed_content", "two\n"}}),
      "review-1");
  // The review id and the patch are worked out during preparation, so the apply's arguments can be
  // built before the review has run. What is still lacking then is the durable review.
  const json::Value& n = review.normalized_arguments;
  const json::Value apply_args = object({{"review_id", *n.find("review_id")},
                                         {"file_path", *n.find("file_path")},
                                         {"patch", *n.find("patch")}});
  // Before the review runs nobody can apply it.
  EXPECT_EQ(prepare_error(RepoTool::DiffApply, apply_args, "apply-0", test::kExecCaller),
            "review is not owned by this caller/grant epoch");
  auto ran = claim_and_execute_action(store_, review.action_id, execution_);
  ASSERT_TRUE(ran.ok()) << ran.error();
  // The run returns the review result that was fixed in the prepared operation, so what the caller
  // sees is what the action was bound to.
  EXPECT_EQ(*ran->find("result"), *core::parse_authority_json(
                                      cli("SELECT json_extract(operation,'$.review_result') FROM "
                                          "prepared_actions WHERE id='" + review.action_id + "'")));
  // Without a WHERE this also proves that there is exactly one durable review. sqlite3 joins the
  // columns with "|", and the owner key is the caller's two numbers followed by its caller key.
  EXPECT_EQ(cli("SELECT review_id, action_id, grant_epoch, owner_key FROM durable_reviews"),
            n.find("review_id")->as_string() + "|" + review.action_id + "|" +
                std::to_string(grant_.epoch) + "|501:812:mcp-501-812\n");
  // The other caller differs in its last number and in its caller key, and it sends the very same
  // arguments. Its refused attempt does not keep the owner from using the key "apply-1"
  // afterwards.
  EXPECT_EQ(prepare_error(RepoTool::DiffApply, apply_args, "apply-1", test::kOtherCaller),
            "review is not owned by this caller/grant epoch");
  EXPECT_EQ(prepare_error(RepoTool::DiffApply, apply_args, "apply-1", test::kExecCaller),
            "prepared");
}

// The stop test of a running claim, one fresh repository and store per row.
class ShouldStop;
// `change` is applied to a claim that is already running, and `stops` is what should_stop() must
// answer after it.
struct StopRow {
  std::string name;
  std::function<void(ShouldStop&, const std::string& action_id)> change;
  bool stops;
};

// The row functions are plain lambdas outside the class and cannot reach the protected store,
// grant and links, so these public methods do it for them.
class ShouldStop : public test::ExecuteFixture, public ::testing::WithParamInterface<StopRow> {
 public:
  void cancel(const std::string& id) { ASSERT_TRUE(cancel_prepared_action(*store_, id).ok()); }
  // Stores a copy under another epoch and leaves grant_ as it was, so the running claim still
  // belongs to the old epoch.
  void regrant(uint64_t epoch) {
    core::RepositoryGrant g = grant_;
    g.epoch = epoch;
    store_grant(*store_, g);
  }
  // Empties the shared list in place; the store is not told, so should_stop() has to look the link
  // up again to notice.
  void unlink() { links_->clear(); }
  // Hides the fixture's sql() and goes through the sqlite3 command line instead, so statements
  // passed here must not contain double quotes.
  void sql(const std::string& statements) { cli(statements); }
};

TEST_P(ShouldStop, Row) {
  const core::RepositoryAction read = read_action("read-1");
  auto claim = claim_action(store_, read.action_id, execution_);
  ASSERT_TRUE(claim.ok()) << claim.error();
  GetParam().change(*this, read.action_id);
  // No effect is run: the stop test must work from the claim and the current content of the store
  // alone.
  EXPECT_EQ(claim->boundary->should_stop(), GetParam().stops);
}

// The row's name becomes part of the test's name, as in Table/ShouldStop.Row/link_gone, so it has
// to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ShouldStop,
    ::testing::Values(
        StopRow{"running", [](ShouldStop&, const std::string&) {}, false},
        StopRow{"cancel_flag", [](ShouldStop& f, const std::string& id) { f.cancel(id); }, true},
        StopRow{"new_grant_epoch", [](ShouldStop& f, const std::string&) { f.regrant(2); }, true},
        StopRow{"link_gone", [](ShouldStop& f, const std::string&) { f.unlink(); }, true},
        StopRow{"state_not_running",
                [](ShouldStop& f, const std::string& id) {
                  f.sql("UPDATE prepared_actions SET state='ok' WHERE id='" + id + "'");
                },
                true},
        StopRow{"store_error",
                [](ShouldStop& f, const std::string&) {
                  // With the table renamed the grant can no longer be read. A failed lookup has to
                  // count as a stop, because the claim's authority cannot be confirmed.
                  f.sql("ALTER TABLE repository_grants RENAME TO gone");
                },
                true}),
    [](const auto& info) { return info.param.name; });

TEST_F(ExecuteTest, ARunningSandboxedTestEndsAfterACancel) {
  // The sleep is far longer than the test should take, so a quick end with the status "cancelled"
  // can come from the cancellation alone.
  const core::RepositoryAction run =
      approved_test_run("        import time\n        time.sleep(1000)", "test-1");
  // Set on the claiming thread and read on this one, hence atomic. It and `watched` are declared
  // before the future, whose destructor waits for the thread, so the references stay valid until
  // that thread is done.
  std::atomic<bool> started_flag{false};
  ActionExecution watched = execution_;
  watched.probe = [&](ExecutionProbePoint point) {
    if (point == ExecutionProbePoint::EvidenceCommitted) started_flag = true;
  };
  auto running = std::async(std::launch::async, [&] {
    return claim_and_execute_action(store_, run.action_id, watched);
  });
  // The second condition ends the wait when the claim returns early with an error, which would
  // otherwise loop forever. The streamed get() is evaluated just when the assertion fails, so the
  // later get() still finds its result.
  wait_until([&] { return started_flag.load() || is_ready(running); });
  ASSERT_TRUE(started_flag.load()) << outcome(running.get());
  // The child exists once the evidence is committed, but the sandbox wrapper may not have run
  // its first line yet; a cancel before that would kill it before it notes its start.
  wait_until([&] { return sandbox_starts() > 0 || is_ready(running); });
  ASSERT_EQ(sandbox_starts(), 1u) << outcome(running.get());
  ASSERT_TRUE(cancel_prepared_action(*store_, run.action_id).ok());
  auto result = running.get();
  ASSERT_TRUE(result.ok()) << result.error();
  // The process had started when the cancel came, so this is "cancelled" with evidence, unlike the
  // "refused" of a cancel that arrives before the effect.
  EXPECT_EQ(*result->find("result")->find("status"), json::Value("cancelled"));
  EXPECT_EQ(*result->find("receipt")->find("payload")->find("effect_evidence")->find(
                "process_started"),
            json::Value(true));
  EXPECT_EQ(state_of(run.action_id), "cancelled\n");
  EXPECT_EQ(sandbox_starts(), 1u);
}

// Approve, cancel and two claims of one apply from four threads at once, many rounds: at most
// one receipt, the effect once or never.
TEST_F(ExecuteTest, RacingDecisionsCancelsAndClaims) {
  const int kRounds = 16;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // Each round creates a file of its own, so the existence of race-3.txt tells whether the apply
    // of round 3 took effect, whatever earlier rounds did.
    const std::string file = "race-" + std::to_string(round) + ".txt";
    const core::RepositoryAction review = prepare(
        RepoTool::DiffGen,
        object({{"file_path", file}, {"description", "new"}, {"proposed_content", "made\n"}}),
        "review-" + file);
    // The review runs to its end before the threads start, so the apply is the one action they
    // compete for.
    ASSERT_TRUE(claim_and_execute_action(store_, review.action_id, execution_).ok());
    const json::Value& n = review.normalized_arguments;
    const core::RepositoryAction apply =
        prepare(RepoTool::DiffApply,
                object({{"review_id", *n.find("review_id")}, {"file_path", *n.find("file_path")},
                        {"patch", *n.find("patch")}}),
                "apply-" + file);

    // The count must equal the number of threads that arrive, here the approver, the canceller and
    // two claimers. With fewer arrivals they would all block forever.
    std::latch go(4);
    std::atomic<int> claims_with_receipt{0};
    auto claimer = [&] {
      go.arrive_and_wait();
      // Counts calls that came back with a receipt, including refused ones, so this is not the
      // number of effects.
      if (claim_and_execute_action(store_, apply.action_id, execution_).ok()) ++claims_with_receipt;
    };
    std::thread approver([&] {
      go.arrive_and_wait();
      (void)record_owner_decision(*store_, apply.action_id, "approve", "d-" + file, "n-" + file,
                                  apply.action_hash, test::kMacOwner, store_->now() + 90);
    });
    std::thread canceller([&] {
      go.arrive_and_wait();
      // In odd rounds the canceller gives way once, which shifts the timing and makes it likelier
      // that both orders of approval and cancellation occur.
      if (round % 2 == 1) std::this_thread::yield();
      (void)cancel_prepared_action(*store_, apply.action_id);
    });
    std::thread first(claimer), second(claimer);
    approver.join();
    canceller.join();
    first.join();
    second.join();

    // Read after all four threads are joined, so nothing can still change the file, the states or
    // the receipts while the checks run.
    const bool applied = fs::exists(repo_.root() / file);
    EXPECT_LE(claims_with_receipt.load(), 1);
    EXPECT_EQ(receipts_of(apply.action_id), static_cast<size_t>(claims_with_receipt.load()));
    if (applied) {
      EXPECT_EQ(test::read_file(repo_.root() / file), "made\n");
      EXPECT_EQ(*receipt_of(apply.action_id).find("payload")->find("effect_evidence")->find("mutated"),
                json::Value(true));
    } else if (claims_with_receipt == 1) {
      EXPECT_EQ(state_of(apply.action_id), "refused\n");  // cancelled before its effect
    } else {
      // No claim got through, so nothing stood in the way of the cancellation, and an approval on
      // either side of it does not make the action claimable again.
      EXPECT_EQ(state_of(apply.action_id), "cancelled\n");
    }
    // Settled either way: a later claim runs nothing (a cancelled action without a decision
    // is refused by its authorization first).
    const std::string later = claim_error(apply.action_id);
    if (claims_with_receipt == 1) {
      EXPECT_EQ(later, "action is not claimable; execution is at most once");
    } else {
      // The exact error depends on whether the approval was recorded before the cancellation, so
      // the check is just that nothing ran.
      EXPECT_NE(later, "executed");
    }
    EXPECT_EQ(fs::exists(repo_.root() / file), applied);
    EXPECT_EQ(receipts_of(apply.action_id), static_cast<size_t>(claims_with_receipt.load()));
  }
}

TEST_F(ExecuteTest, ASecondTestRunOnTheInstanceKeepsItsStartError) {
  const core::RepositoryAction first =
      approved_test_run("        import time\n        time.sleep(1000)", "test-1");
  // Uses the test file that the first action wrote, since both run the same plan in the same
  // repository.
  const core::RepositoryAction second = prepare(RepoTool::TestRun,
                                                object({{"plan_id", "python_unittest"}}), "test-2");
  approve(second);
  // A snapshot from before the worker starts. It is compared as a whole below, to show that a
  // failed start adds one key and alters nothing else.
  auto before = action_status(*store_, second.action_id);
  ASSERT_TRUE(before.ok()) << before.error();
  EXPECT_EQ(before->find("start_error"), nullptr);

  std::atomic<bool> started_flag{false};
  ActionExecution watched = execution_;
  watched.probe = [&](ExecutionProbePoint point) {
    if (point == ExecutionProbePoint::EvidenceCommitted) started_flag = true;
  };
  auto running = std::async(std::launch::async, [&] {
    return claim_and_execute_action(store_, first.action_id, watched);
  });
  wait_until([&] { return started_flag.load() || is_ready(running); });
  ASSERT_TRUE(started_flag.load()) << outcome(running.get());
  wait_until([&] { return sandbox_starts() > 0 || is_ready(running); });
  ASSERT_EQ(sandbox_starts(), 1u) << outcome(running.get());

  // Capturing begins before the worker is spawned so that its warning cannot be missed. The log is
  // read once the start error is visible, so the test relies on the warning being written before
  // the error is kept.
  test::StderrCapture captured;
  spawn_action_worker(store_, second.action_id, execution_);
  wait_until([&] { return store_->start_errors().find(second.action_id).has_value(); });
  const std::string log = captured.text();

  auto after = action_status(*store_, second.action_id);
  ASSERT_TRUE(after.ok()) << after.error();
  const json::Value* start_error = after->find("start_error");
  ASSERT_NE(start_error, nullptr);
  EXPECT_EQ(start_error->as_string(), "a test run is already running in this repository");
  // "authorized" is the caller's word for the stored state "approved". The action was not consumed
  // by the failed start.
  EXPECT_EQ(*after->find("state"), json::Value("authorized"));
  json::Value without = *after;
  json::Object trimmed;
  // Rebuilds the object without start_error and keeps the order of the other keys, so it can be
  // compared with the earlier snapshot.
  for (const auto& [key, value] : without.as_object()) {
    if (key != "start_error") trimmed.push_back(key, value);
  }
  EXPECT_EQ(json::Value(std::move(trimmed)), *before);  // nothing else changes
  EXPECT_EQ(state_of(second.action_id), "approved\n");
  EXPECT_NE(log.find("WARN"), std::string::npos) << log;
  EXPECT_NE(log.find("repository action did not start"), std::string::npos) << log;
  EXPECT_NE(log.find("action_id=\"" + second.action_id + "\""), std::string::npos) << log;

  // Ends the long sleep of the first run; get() then waits until its claim has finished, so the
  // checks after it see a settled state.
  ASSERT_TRUE(cancel_prepared_action(*store_, first.action_id).ok());
  ASSERT_TRUE(running.get().ok());
  // Nothing claims the second by itself; a new claim may now run it.
  EXPECT_EQ(state_of(second.action_id), "approved\n");
  EXPECT_EQ(sandbox_starts(), 1u);
}

TEST_F(ExecuteTest, AWorkerThreadThatCannotBeCreatedIsLoggedAndKept) {
  const core::RepositoryAction read = read_action("read-1");
  // Carries the child's stderr to the parent, where the log can be checked. The limit is set in a
  // forked child because it would otherwise hinder the threads of the test process itself.
  int err_pipe[2];
  ASSERT_EQ(::pipe(err_pipe), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(err_pipe[1], STDERR_FILENO);
    ::close(err_pipe[0]);
    // No room for one more thread of this user (root is first made an ordinary user, to whom
    // the limit applies).
    if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(4);
    // A limit of zero lets an ordinary user create no further process or thread, so starting the
    // worker fails at once.
    const struct rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(5);
    // An empty execution is enough, because the worker thread that would use it does not come into
    // being.
    spawn_action_worker(store_, read.action_id, {});
    // The child's copy of the start errors cannot be seen by the parent, so the finding is passed
    // on as the exit status: 0 for kept, 3 for missing or different, 4 and 5 for a setup step that
    // failed.
    auto kept = store_->start_errors().find(read.action_id);
    ::_exit(kept && kept->find("action worker thread could not be created") == 0 ? 0 : 3);
  }
  ::close(err_pipe[1]);
  std::string log;
  char buf[512];
  // Reads until the end of the stream, which comes once the child has exited, as the parent has
  // closed its own write end. Reading before waitpid keeps a long log from filling the pipe and
  // blocking the child.
  for (ssize_t got; (got = ::read(err_pipe[0], buf, sizeof buf)) > 0;) log.append(buf, got);
  ::close(err_pipe[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << log;
  EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
  EXPECT_NE(log.find("action_id=\"" + read.action_id + "\""), std::string::npos) << log;
  EXPECT_NE(log.find("action worker thread could not be created"), std::string::npos) << log;
  // The failure came before any claim, so the action in the shared database is untouched and can
  // still be claimed.
  EXPECT_EQ(state_of(read.action_id), "ready\n");
}

}  // namespace
}  // namespace kibo::runner
