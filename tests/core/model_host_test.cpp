// The model-backed host over a scripted model-call function and a manual clock: admission and
// the reserved dispatch, back-off, truncation raises, rung switches, failure classes, the
// fabric's calls under the budgets, bad replies, and the shared trace read during a call.
#include "core/engine/model_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <thread>

#include "base/time.h"
#include "core/engine_text/engine_text.h"
#include "core/reasoning/reasoning_template_floor.h"

namespace kibo::core {
namespace model_host_tests {
namespace {

using namespace std::chrono_literals;

// Answers each call with the next scripted outcome (the last one repeats) and keeps the
// requests it saw.
struct ScriptedModel {
  // Must hold at least one outcome before the first call, since the backend reads the front
  // without checking.
  std::deque<ModelCallOutcome> script;
  std::vector<ModelCallRequest> requests;

  ModelBackend backend() {
    // Captures this, so the object must neither move nor go away while a host still holds the
    // function.
    return [this](const ModelCallRequest& r) {
      requests.push_back(r);
      ModelCallOutcome out = script.front();
      // The last outcome is left in place and therefore answers every later call too.
      if (script.size() > 1) script.pop_front();
      return out;
    };
  }
};

// Limits wide enough not to interfere, with retries, token raises and rung switches turned off. A
// test turns on just the mechanism it examines, so an extra request in its counts can be traced to
// that.
ModelHostLimits roomy() {
  ModelHostLimits l;
  l.backoff_base = 250ms;
  l.latency_budget = 300s;
  l.token_growth = 2.0;
  l.max_output_tokens = 32768;
  l.token_budget = 1'000'000;
  l.max_retries = 0;
  l.max_token_raises = 0;
  l.call_budget = 120;
  l.provider_fallback = false;
  return l;
}

struct Rig {
  time::ManualClock clock;
  // Tied to the clock above, so a back-off wait moves the host's time forward without really
  // sleeping. The clock must be declared first.
  time::ManualSleeper sleeper{clock};
  ScriptedModel model;
  std::shared_ptr<SharedExecutionTrace> trace = std::make_shared<SharedExecutionTrace>();
  // Declared last and so destroyed first, while the clock, sleeper and model it refers to still
  // exist.
  std::unique_ptr<ModelBackedHost> host;

  explicit Rig(ModelHostLimits limits, std::deque<ModelCallOutcome> script) {
    model.script = std::move(script);
    host = new_model_host(model.backend(), trace, limits, clock, sleeper);
  }
  // Returns a copy, so a snapshot taken earlier in a test does not change with later calls.
  ExecutionTrace t() const { return trace->snapshot(); }
};

std::vector<std::string> details(const ExecutionTrace& t, RecoveryKind kind) {
  std::vector<std::string> out;
  for (const auto& e : t.recovery_events) {
    // Events keep the order in which they were recorded, so the result also checks the sequence of
    // raises or switches.
    if (e.kind == kind) out.push_back(e.detail);
  }
  return out;
}

TEST(ModelHost, CallBudgetRefusesTheThirdAttemptAndComposeGetsOneReservedDispatch) {
  auto limits = roomy();
  limits.call_budget = 2;
  Rig rig(limits, {ModelCallOutcome::text_of("answer")});
  EXPECT_TRUE(dispatch_model_call(*rig.host, "p", false).ok());
  EXPECT_TRUE(dispatch_model_call(*rig.host, "p", false).ok());
  auto third = dispatch_model_call(*rig.host, "p", false);
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error(), ModelCallError::budget("call_budget"));
  // The number is taken before the budget is checked, so the refused third attempt raises the
  // counter to 3 while the model saw two requests.
  EXPECT_EQ(rig.host->spend()->calls.load(), 3u);
  EXPECT_EQ(rig.model.requests.size(), 2u);

  ReasoningRun analysis;
  analysis.ranking.winner = {"H1", "The thesis.", 1.0};
  // The call budget is already spent, but the artifact body may use the one reserved dispatch and
  // so still reaches the model.
  EXPECT_EQ(rig.host->compose("topic", "prompt", analysis), "answer");
  EXPECT_EQ(rig.model.requests.size(), 3u);
  EXPECT_EQ(details(rig.t(), RecoveryKind::ComposeReserved),
            std::vector<std::string>{
                "call_budget exhausted; one reserved dispatch for the artifact body"});
  EXPECT_FALSE(rig.host->spend()->reserved_dispatch_available.load());

  // The reserve is gone now, so compose returns the winning thesis without a request and records
  // the budget as its reason.
  EXPECT_EQ(rig.host->compose("topic", "prompt", analysis), "The thesis.");
  EXPECT_EQ(rig.model.requests.size(), 3u);
  ASSERT_EQ(rig.t().fallbacks.size(), 1u);
  EXPECT_EQ(rig.t().fallbacks[0], (FallbackEvent{"produce", "artifact_body", "call_budget"}));
  // The fields are attempted, succeeded and failed. Refused attempts appear in none of them,
  // unlike in the spend counter.
  EXPECT_EQ(rig.t().model_calls, (ModelCalls{3, 3, 0}));
}

TEST(ModelHost, AdmissionOrderReservationAndPriorElapsed) {
  struct Case {
    std::string name;
    ModelHostLimits limits;
    std::chrono::nanoseconds prior;
    std::string refused;  // empty: admitted
    // Holds for refused calls as well: the rows that are turned away still show their full
    // reservation.
    uint64_t reserved_after;
  };
  auto l = roomy();
  auto latency_and_calls = l;
  latency_and_calls.latency_budget = 10s;
  latency_and_calls.call_budget = 0;
  auto calls_and_tokens = l;
  calls_and_tokens.call_budget = 0;
  calls_and_tokens.token_budget = 0;
  auto tokens = l;
  tokens.token_budget = 0;
  auto small_max = l;
  small_max.max_output_tokens = 100;
  // The rows that break two limits at once fix the order of the checks: latency, then calls, then
  // tokens. Latency is exceeded only above its limit, so 10s of 10s is admitted and 11s is not. A
  // call without an override reserves the smaller of 8192 and max_output_tokens, which gives 100
  // in the last row.
  const std::vector<Case> cases = {
      {"admitted", l, 0s, "", 8192},
      {"latency_first", latency_and_calls, 11s, "latency_budget", 8192},
      {"latency_at_limit_admits", [&] { auto x = l; x.latency_budget = 10s; return x; }(), 10s,
       "", 8192},
      {"calls_before_tokens", calls_and_tokens, 0s, "call_budget", 8192},
      {"tokens", tokens, 0s, "token_budget", 8192},
      {"reservation_is_min_of_max", small_max, 0s, "", 100},
  };
  for (const auto& c : cases) {
    Rig rig(c.limits, {ModelCallOutcome::text_of("ok")});
    // Time spent by an earlier run counts toward the latency budget. The manual clock stands still
    // here, so this value is the whole elapsed time.
    rig.host->set_prior_elapsed(c.prior);
    auto r = dispatch_model_call(*rig.host, "p", false);
    if (c.refused.empty()) {
      EXPECT_TRUE(r.ok()) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), ModelCallError::budget(c.refused)) << c.name;
      EXPECT_TRUE(rig.model.requests.empty()) << c.name;
    }
    EXPECT_EQ(rig.host->spend()->calls.load(), 1u) << c.name;
    EXPECT_EQ(rig.host->spend()->tokens_reserved.load(), c.reserved_after) << c.name;
  }
}

TEST(ModelHost, BackoffWaitsDoubleAndTheLastErrorComesBack) {
  for (uint32_t retries : {1u, 2u}) {
    auto limits = roomy();
    limits.max_retries = retries;
    // The single outcome repeats, so every attempt fails in the same way.
    Rig rig(limits, {ModelCallOutcome::failure("connection reset")});
    auto r = dispatch_model_call(*rig.host, "p", false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ModelCallError::provider("connection reset"));
    EXPECT_EQ(rig.model.requests.size(), retries + 1);
    // There is a wait between attempts but none after the last one: one retry gives 250ms, two
    // give 250ms and 500ms.
    std::vector<std::chrono::nanoseconds> want = {250ms};
    if (retries == 2) want.push_back(500ms);
    EXPECT_EQ(rig.sleeper.waits(), want);
    const auto t = rig.t();
    EXPECT_EQ(t.retry_count, retries);
    EXPECT_EQ(t.transport_failure_count, retries + 1);
    // Counts the dispatch that ran out of retries, not its attempts, and so stays 1 for both
    // values.
    EXPECT_EQ(t.exhausted_retry_count, 1u);
    EXPECT_EQ(t.model_calls, (ModelCalls{retries + 1, 0, retries + 1}));
  }
}

TEST(ModelHost, BlankRepliesAreEmptyAndRetriedAndLatencyCountsTheWaits) {
  auto limits = roomy();
  limits.max_retries = 3;
  limits.latency_budget = 600ms;  // 250 + 500 passes it before the third attempt
  // White space alone and an explicit empty reply must end in the same error, so the script uses
  // one of each.
  Rig rig(limits, {ModelCallOutcome::text_of("   \n"), ModelCallOutcome::empty_reply()});
  auto r = dispatch_model_call(*rig.host, "p", false);
  ASSERT_FALSE(r.ok());
  // The caller gets the last model error, not the budget refusal that actually stopped the loop.
  EXPECT_EQ(r.error(), ModelCallError::empty());
  EXPECT_EQ(rig.model.requests.size(), 2u);
  // After the first wait 250ms have passed, which is under 600ms. After the second it is 750ms, so
  // the third attempt is refused although max_retries would allow it.
  EXPECT_EQ(rig.sleeper.waits(), (std::vector<std::chrono::nanoseconds>{250ms, 500ms}));
  EXPECT_EQ(rig.t().exhausted_retry_count, 1u);
  EXPECT_EQ(rig.host->spend()->calls.load(), 3u);  // the refused third attempt counts
}

TEST(ModelHost, TruncationRaisesAtOnceUpToTheCap) {
  auto limits = roomy();
  limits.max_token_raises = 2;
  // Doubling 16384 gives 32768, the cap. Doubling again would give 65536, so the second raise
  // stays at 32768 but still uses up one of the two raises.
  Rig rig(limits, {ModelCallOutcome::truncated(16384), ModelCallOutcome::truncated(32768),
                   ModelCallOutcome::text_of("done")});
  auto r = dispatch_model_call(*rig.host, "p", false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "done");
  ASSERT_EQ(rig.model.requests.size(), 3u);
  // The first request carries no limit of its own; an override appears once a reply was cut off.
  EXPECT_EQ(rig.model.requests[0].max_tokens, std::nullopt);
  EXPECT_EQ(rig.model.requests[1].max_tokens, 32768u);
  EXPECT_EQ(rig.model.requests[2].max_tokens, 32768u);
  EXPECT_EQ(details(rig.t(), RecoveryKind::TokenRaised),
            (std::vector<std::string>{"16384->32768", "32768->32768"}));
  // Raises do not wait, and they work here with max_retries at 0, so they have an allowance of
  // their own. They are nevertheless counted in retry_count.
  EXPECT_TRUE(rig.sleeper.waits().empty());
  EXPECT_EQ(rig.t().retry_count, 2u);
  // The raised override is what gets reserved.
  EXPECT_EQ(rig.host->spend()->tokens_reserved.load(), 8192u + 32768u + 32768u);
}

TEST(ModelHost, RaisedLimitAndBackoffSaturate) {
  EXPECT_EQ(raised_token_limit(16384, 2.0, 32768), 32768u);
  // A negative or undefined growth factor gives 0 instead of an undefined conversion to an
  // unsigned number.
  EXPECT_EQ(raised_token_limit(100, -1.0, 32768), 0u);
  EXPECT_EQ(raised_token_limit(100, std::nan(""), 32768), 0u);
  // The product would not fit in 64 bits, so it stops at the cap.
  EXPECT_EQ(raised_token_limit(UINT64_MAX, 4.0, UINT64_MAX), UINT64_MAX);
  EXPECT_EQ(backoff_delay(250ms, 1), 250ms);
  // The delay is the base times two to the power of the attempt minus one: 250ms times 4 for the
  // third.
  EXPECT_EQ(backoff_delay(250ms, 3), 1000ms);
  // The factor itself is capped at UINT32_MAX, since two to the power of 39 would exceed it.
  EXPECT_EQ(backoff_delay(1ns, 40), std::chrono::nanoseconds(UINT32_MAX));
  // The base is 3.6e18 nanoseconds and still fits, but multiplied by the capped factor it would
  // overflow, so the result stays at the largest duration.
  EXPECT_EQ(backoff_delay(std::chrono::hours(1'000'000), 40), std::chrono::nanoseconds::max());
}

TEST(ModelHost, ThreeRungsSwitchAfterTheRetriesOfEach) {
  auto limits = roomy();
  limits.max_retries = 1;
  limits.provider_fallback = true;
  // One retry means two attempts per rung, so four failures use up rungs 0 and 1 and the fifth
  // outcome answers on rung 2. Being the last, it also answers the dispatch that follows.
  Rig rig(limits, {ModelCallOutcome::failure("HTTP status 500"),
                   ModelCallOutcome::failure("HTTP status 500"),
                   ModelCallOutcome::failure("HTTP status 500"),
                   ModelCallOutcome::failure("HTTP status 500"),
                   ModelCallOutcome::text_of("third rung")});
  rig.host->set_rung_count(3);
  auto r = dispatch_model_call(*rig.host, "p", false);
  ASSERT_TRUE(r.ok());
  std::vector<uint32_t> rungs;
  // The request's attempt field carries the rung, not the number of the try; repeated values are
  // retries on the same rung.
  for (const auto& q : rig.model.requests) rungs.push_back(q.attempt);
  EXPECT_EQ(rungs, (std::vector<uint32_t>{0, 0, 1, 1, 2}));
  EXPECT_EQ(details(rig.t(), RecoveryKind::ProviderSwitched),
            (std::vector<std::string>{"rung0->rung1", "rung1->rung2"}));
  EXPECT_EQ(rig.t().provider_switch_count, 2u);
  // The next dispatch starts at rung 0 again.
  EXPECT_TRUE(dispatch_model_call(*rig.host, "p", false).ok());
  EXPECT_EQ(rig.model.requests.at(5).attempt, 0u);
}

TEST(ModelHost, WithoutFallbackTheRungNeverMoves) {
  auto limits = roomy();
  Rig rig(limits, {ModelCallOutcome::failure("x"), ModelCallOutcome::text_of("y")});
  // Three rungs are on offer, but provider_fallback is off in these limits. The scripted second
  // outcome would turn the dispatch into a success if any further attempt were made.
  rig.host->set_rung_count(3);
  EXPECT_FALSE(dispatch_model_call(*rig.host, "p", false).ok());
  EXPECT_EQ(rig.t().provider_switch_count, 0u);
  EXPECT_EQ(rig.t().exhausted_retry_count, 1u);
}

TEST(ModelHost, FailureClassesAndFallbackReasons) {
  struct Case {
    ModelCallError error;
    FailureClass cls;
    std::string reason;
  };
  // Builds an error that carries a structured provider answer, so the rows can vary status, type
  // and code separately from the message text.
  auto answered = [](int status, std::string type = {}, std::string code = {}) {
    return ModelCallError::provider("status " + std::to_string(status),
                                    ProviderAnswer{static_cast<uint16_t>(status), type, code});
  };
  // The reason usually repeats the name of the class. It is finer in two places: an empty reply
  // belongs to the parse class but reports empty, and a budget error reports which budget ran out.
  // A 5xx status falls to transport unless the code or type says otherwise.
  const std::vector<Case> cases = {
      {answered(401), FailureClass::Auth, "auth"},
      {answered(403), FailureClass::Auth, "auth"},
      {answered(404), FailureClass::ModelNotFound, "model_not_found"},
      {answered(429), FailureClass::RateLimit, "rate_limit"},
      {answered(400), FailureClass::RequestRejected, "request_rejected"},
      {answered(422), FailureClass::RequestRejected, "request_rejected"},
      {answered(500), FailureClass::Transport, "transport"},
      // The status decides before the body's type; under another status the code, then the type.
      {answered(400, "authentication_error"), FailureClass::RequestRejected, "request_rejected"},
      {answered(529, "overloaded_error"), FailureClass::Transport, "transport"},
      {answered(500, "permission_error"), FailureClass::Auth, "auth"},
      {answered(500, "invalid_request_error", "model_not_found"), FailureClass::ModelNotFound,
       "model_not_found"},
      {answered(503, "insufficient_quota"), FailureClass::RateLimit, "rate_limit"},
      // Words of a message are no answer.
      {ModelCallError::provider("Unauthorized (401) 403 auth"), FailureClass::Transport,
       "transport"},
      {ModelCallError::provider("model does not exist (404) Too Many Requests 429"),
       FailureClass::Transport, "transport"},
      {ModelCallError::provider("connection reset"), FailureClass::Transport, "transport"},
      {ModelCallError::provider("structured completion requires a model-backed provider"),
       FailureClass::Transport, "transport"},
      {ModelCallError::parse("bad"), FailureClass::Parse, "parse"},
      {ModelCallError::empty(), FailureClass::Parse, "empty"},
      {ModelCallError::truncated(5), FailureClass::Truncated, "truncated"},
      {ModelCallError::budget("token_budget"), FailureClass::Budget, "token_budget"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_model_failure(c.error), c.cls) << c.error.message;
    EXPECT_EQ(fallback_reason(c.error), c.reason) << c.error.message;
  }
  EXPECT_EQ(failure_class_name(FailureClass::RateLimit), "rate_limit");
  EXPECT_EQ(failure_class_name(FailureClass::ProviderRefusal), "provider_refusal");
}

TEST(ModelHost, HypothesesKeepNonBlankThesesAndBadRepliesFallBack) {
  struct Case {
    std::string name;
    ModelCallOutcome reply;
    std::string reason;  // empty: the model's hypotheses are used
  };
  // Accepted replies may be wrapped in a code fence, carry unknown keys or list the fields by
  // position. Blank theses are dropped before numbering, so Real becomes H1 even from second
  // place. A blank reply is a parse failure here, whereas a plain dispatch reports it as empty;
  // the empty reason is kept for a list with no usable thesis. A repeated key rejects the whole
  // reply.
  const std::vector<Case> cases = {
      {"two_one_blank",
       ModelCallOutcome::text_of(
           "```json\n[{\"thesis\":\"  \"},{\"thesis\":\"Real\",\"benefits\":[\"b\"],\"x\":1}]\n```"),
       ""},
      {"arrays", ModelCallOutcome::text_of("[[\"Real\", [\"b\"], []]]"), ""},
      {"garbage", ModelCallOutcome::text_of("no json here"), "parse"},
      {"blank_is_read_and_has_no_array", ModelCallOutcome::text_of("  \n"), "parse"},
      {"repeated_key", ModelCallOutcome::text_of("[{\"thesis\":\"a\",\"thesis\":\"b\"}]"), "parse"},
      {"wrong_type", ModelCallOutcome::text_of("[{\"thesis\":5}]"), "parse"},
      {"all_blank", ModelCallOutcome::text_of("[{\"thesis\":\"\"}]"), "empty"},
      {"provider", ModelCallOutcome::answered_failure("HTTP status 401", ProviderAnswer{401, {}, {}}),
       "auth"},
  };
  for (const auto& c : cases) {
    Rig rig(roomy(), {c.reply});
    auto hs = rig.host->hypotheses("Should we cache?", "ctx");
    // A bad reply is not asked for again; the host goes straight to its fallback.
    EXPECT_EQ(rig.model.requests.size(), 1u) << c.name;
    if (c.reason.empty()) {
      ASSERT_EQ(hs.size(), 1u) << c.name;
      EXPECT_EQ(hs[0], (Hypothesis{"H1", "Real", {"b"}, {}})) << c.name;
      EXPECT_TRUE(rig.t().fallbacks.empty()) << c.name;
    } else {
      // The fallback must equal what the deterministic builder returns for the same question and
      // context, so callers get hypotheses in either case.
      EXPECT_EQ(hs, build_hypotheses("Should we cache?", "ctx")) << c.name;
      ASSERT_EQ(rig.t().fallbacks.size(), 1u) << c.name;
      EXPECT_EQ(rig.t().fallbacks[0], (FallbackEvent{"analyze", "hypotheses", c.reason}))
          << c.name;
    }
  }
}

TEST(ModelHost, HypothesesPromptCarriesFramingAndCount) {
  // The empty list makes the call fall back, which does not matter here: the prompt was recorded
  // before the reply was read.
  Rig rig(roomy(), {ModelCallOutcome::text_of("[]")});
  (void)rig.host->hypotheses("Why does the cache miss?", "warm start");
  const std::string& prompt = rig.model.requests.at(0).prompt;
  EXPECT_NE(prompt.find("3-5"), std::string::npos);
  EXPECT_NE(prompt.find(slot_text("reasoning.framing.research")), std::string::npos);
  EXPECT_NE(prompt.find("Why does the cache miss?"), std::string::npos);
  // No opening braces may be left, or some slot of the template was not filled.
  EXPECT_EQ(prompt.find("{{"), std::string::npos);
}

TEST(ModelHost, ChallengeReadsTheObjectAndFallsBackOnAnEmptyList) {
  // The quotes in the thesis show how values enter the prompt: the thesis goes in as plain text
  // without escaping, the benefits as a JSON array.
  const Hypothesis h{"H2", "Adaptive \"cache\"", {"fast"}, {"stale"}};
  {
    // The object is found behind leading words, and the unknown key z is ignored.
    Rig rig(roomy(), {ModelCallOutcome::text_of(
                         "Sure: {\"challenges\":[\"c1\"],\"mitigations\":[\"m1\"],\"z\":0}")});
    const Critique c = rig.host->challenge(h, "operational");
    EXPECT_EQ(c, (Critique{"H2", {"c1"}, {"m1"}, "operational"}));
    const std::string& prompt = rig.model.requests.at(0).prompt;
    EXPECT_NE(prompt.find("[\"fast\"]"), std::string::npos);
    EXPECT_NE(prompt.find("Adaptive \"cache\""), std::string::npos);
    EXPECT_NE(prompt.find(slot_text("reasoning.depth.operational")), std::string::npos);
  }
  // An object that reads well but has no challenges counts as empty. Missing JSON and a repeated
  // key both count as parse.
  for (const auto& [reply, reason] : std::vector<std::pair<std::string, std::string>>{
           {"{\"challenges\":[]}", "empty"},
           {"nothing", "parse"},
           {"{\"challenges\":[\"a\"],\"challenges\":[\"b\"]}", "parse"}}) {
    Rig rig(roomy(), {ModelCallOutcome::text_of(reply)});
    // The unknown depth is passed on unchanged to the fallback critiques, while the prompt uses
    // the text for balanced.
    EXPECT_EQ(rig.host->challenge(h, "weird"), domain_shift_critiques(h, "weird")) << reply;
    ASSERT_EQ(rig.t().fallbacks.size(), 1u);
    EXPECT_EQ(rig.t().fallbacks[0], (FallbackEvent{"execute", "critique", reason}));
    EXPECT_NE(rig.model.requests.at(0).prompt.find(slot_text("reasoning.depth.balanced")),
              std::string::npos);
  }
}

TEST(ModelHost, FabricStopsCallingOnceTheCallBudgetIsSpent) {
  auto limits = roomy();
  limits.call_budget = 2;
  limits.max_retries = 3;  // single attempts still: no retry for the fabric's calls
  limits.provider_fallback = true;
  // The first reply yields three hypotheses and so three challenges. H1 uses the second and last
  // call and fails; H2 and H3 are refused by the budget.
  Rig rig(limits, {ModelCallOutcome::text_of(
                       "[{\"thesis\":\"A\"},{\"thesis\":\"B\"},{\"thesis\":\"C\"}]"),
                   ModelCallOutcome::failure("connection reset")});
  rig.host->set_rung_count(2);
  const ReasoningRun run = run_reasoning_fabric(*rig.host, "Should we cache?", "ctx", "full", "");
  ASSERT_EQ(rig.model.requests.size(), 2u);  // hypotheses, challenge of H1; then refused
  // Retries and a second rung are both configured, yet each call goes out once, on rung 0 and
  // without a raised limit.
  for (const auto& q : rig.model.requests) {
    EXPECT_EQ(q.attempt, 0u);
    EXPECT_EQ(q.max_tokens, std::nullopt);
  }
  const auto t = rig.t();
  EXPECT_EQ(t.model_calls, (ModelCalls{2, 1, 1}));
  EXPECT_EQ(t.retry_count, 0u);
  EXPECT_TRUE(t.recovery_events.empty());
  ASSERT_EQ(t.fallbacks.size(), 3u);
  // The first fallback names the real failure, the next two the budget that kept them from being
  // sent.
  EXPECT_EQ(t.fallbacks[0], (FallbackEvent{"execute", "critique", "transport"}));
  EXPECT_EQ(t.fallbacks[1], (FallbackEvent{"execute", "critique", "call_budget"}));
  EXPECT_EQ(t.fallbacks[2], (FallbackEvent{"execute", "critique", "call_budget"}));
  // The fabric's refused calls leave the reserve alone, so the artifact body can still use it
  // afterwards.
  EXPECT_TRUE(rig.host->spend()->reserved_dispatch_available.load());
  EXPECT_EQ(rig.host->spend()->calls.load(), 4u);  // a refused call uses up its number too
  EXPECT_EQ(run.hypotheses.size(), 3u);
  // The first three numbers match the trace's attempted, succeeded and failed calls; the fourth is
  // the number of fallbacks.
  EXPECT_EQ(rig.host->call_counters(), (CallCounters{2, 1, 1, 3}));
}

TEST(ModelHost, StructuredRecordsItsFallbackAndContractMisses) {
  // A reply without any text is a parse error that keeps the given detail, not an empty reply.
  Rig rig(roomy(), {ModelCallOutcome::no_text("no choices")});
  auto r = rig.host->structured("p");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ModelCallError::parse("no choices"));
  // Reports a miss found by the caller. It adds a fallback and a parse failure without a model
  // call, which is why both counts reach 2.
  rig.host->note_contract_unmet("gather");
  const auto t = rig.t();
  EXPECT_EQ(t.parse_failure_count, 2u);
  EXPECT_EQ(t.fallbacks, (std::vector<FallbackEvent>{{"structured", "contract", "parse"},
                                                     {"gather", "structured_contract", "parse"}}));
  EXPECT_EQ(rig.host->fallback_count(), 2u);
  EXPECT_TRUE(rig.host->is_model_backed());
  EXPECT_TRUE(rig.host->spend()->reserved_dispatch_available.load());
}

TEST(ModelHost, WithoutATraceNothingIsCounted) {
  time::ManualClock clock;
  time::ManualSleeper sleeper(clock);
  // Aggregate initialization: the script first, then an empty list of requests.
  ScriptedModel model{{ModelCallOutcome::failure("x")}, {}};
  auto host = new_model_host(model.backend(), nullptr, roomy(), clock, sleeper);
  // The call fails and the default analysis has an empty winning thesis, so the fallback body is
  // empty too.
  EXPECT_EQ(host->compose("t", "p", ReasoningRun{}), "");
  EXPECT_EQ(host->fallback_count(), 0u);
  EXPECT_EQ(host->call_counters(), std::nullopt);
  // The backend is a working function as in the other tests; without a trace the host still does
  // not report itself as model-backed.
  EXPECT_FALSE(host->is_model_backed());
  // The spend is kept apart from the trace and goes on counting, so the budgets hold without one.
  EXPECT_EQ(host->spend()->calls.load(), 1u);
}

TEST(ModelHost, TraceAndSpendAreReadableFromAnotherThreadDuringACall) {
  auto limits = roomy();
  limits.max_retries = 1;
  std::atomic<bool> in_call{false};
  std::atomic<bool> release{false};
  time::ManualClock clock;
  time::ManualSleeper sleeper(clock);
  auto trace = std::make_shared<SharedExecutionTrace>();
  // Needs no atomic, because just the engine thread calls the backend.
  int calls = 0;
  auto host = new_model_host(
      [&](const ModelCallRequest&) {
        // The first call fails so that a retry and a failure are already recorded when the second
        // call is held open.
        if (++calls == 1) return ModelCallOutcome::failure("connection reset");
        in_call = true;
        while (!release) std::this_thread::yield();
        return ModelCallOutcome::text_of("ok");
      },
      trace, limits, clock, sleeper);
  std::thread engine([&] { EXPECT_TRUE(dispatch_model_call(*host, "p", false).ok()); });
  while (!in_call) std::this_thread::yield();
  // The lock is free while the model is being called: these would block otherwise.
  const ExecutionTrace seen = trace->snapshot();
  // The second call is counted as attempted before it returns and has neither succeeded nor failed
  // yet.
  EXPECT_EQ(seen.model_calls, (ModelCalls{2, 0, 1}));
  EXPECT_EQ(seen.retry_count, 1u);
  EXPECT_EQ(host->spend()->calls.load(), 2u);
  // Both attempts reserved 8192 tokens, and the failed one did not give its share back.
  EXPECT_EQ(host->spend()->tokens_reserved.load(), 2u * 8192u);
  // Has to come before the join, since the engine thread spins inside the call until it is set.
  release = true;
  engine.join();
  EXPECT_EQ(trace->snapshot().model_calls, (ModelCalls{2, 1, 1}));
}

// The checkpoint writer polls the trace and the spend while the engine keeps counting: every
// call waits for one more poll, so reads and updates interleave throughout the dispatch (the
// ThreadSanitizer run of this file reports any update made outside the lock).
TEST(ModelHost, CheckpointWriterPollsWhileTheEngineCounts) {
  auto limits = roomy();
  limits.max_retries = 10;
  // No waiting between attempts; the pace is set by the polls alone.
  limits.backoff_base = 0ms;
  limits.provider_fallback = true;
  time::ManualClock clock;
  time::ManualSleeper sleeper(clock);
  auto trace = std::make_shared<SharedExecutionTrace>();
  std::atomic<uint64_t> polls{0};
  std::atomic<bool> done{false};
  auto host = new_model_host(
      [&](const ModelCallRequest&) {
        // Waits until the counter moves, so at least one poll finishes during each call. This
        // needs the writer thread to be running already and would spin forever without it.
        const uint64_t seen = polls.load();
        while (polls.load() == seen) std::this_thread::yield();
        return ModelCallOutcome::failure("connection reset");
      },
      trace, limits, clock, sleeper);
  host->set_rung_count(3);
  const std::shared_ptr<ModelHostSpend> spend = host->spend();

  // A plain bool is enough: the writer thread alone changes it, and the test reads it after the
  // join.
  bool grew_only = true;
  std::thread checkpoint_writer([&] {
    ExecutionTrace last;
    uint32_t last_calls = 0;
    while (!done.load()) {
      const uint32_t calls = spend->calls.load();
      const ExecutionTrace now = trace->snapshot();
      // Each value may stand still between two polls but must not shrink. The result is gathered
      // here and checked after the join.
      grew_only = grew_only && calls >= last_calls &&
                  now.model_calls.attempted >= last.model_calls.attempted &&
                  now.model_calls.failed >= last.model_calls.failed &&
                  now.retry_count >= last.retry_count &&
                  now.recovery_events.size() >= last.recovery_events.size();
      last = now;
      last_calls = calls;
      // Raised after the snapshot, so a call that sees the counter move knows a full read has
      // ended.
      polls.fetch_add(1);
    }
  });
  const auto r = dispatch_model_call(*host, "p", false);
  // Set once the dispatch has returned. Earlier, the writer could stop while a call still waits
  // for its next poll.
  done = true;
  checkpoint_writer.join();

  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(grew_only);
  const ExecutionTrace t = trace->snapshot();
  EXPECT_EQ(t.model_calls, (ModelCalls{33, 0, 33}));  // 11 attempts on each of 3 rungs
  // Ten retries on each of three rungs; moving to another rung is counted as a switch and not as a
  // retry.
  EXPECT_EQ(t.retry_count, 30u);
  EXPECT_EQ(t.transport_failure_count, 33u);
  EXPECT_EQ(t.provider_switch_count, 2u);
  // Running out is counted once for the whole dispatch, not once per rung.
  EXPECT_EQ(t.exhausted_retry_count, 1u);
  EXPECT_EQ(spend->calls.load(), 33u);
}

TEST(ModelHost, RestoredSpendCountsAgainstTheBudgets) {
  auto limits = roomy();
  limits.latency_budget = 300s;
  Rig rig(limits, {ModelCallOutcome::text_of("ok")});
  // The values are 5 calls, 100 tokens, a reserve already used, and 301s elapsed, one second over
  // the latency budget.
  rig.host->restore_prior_spend(5, 100, true, 301s);
  auto r = rig.host->compose("t", "p", ReasoningRun{});
  EXPECT_EQ(r, "");  // refused, reserved dispatch already spent: the (empty) thesis
  EXPECT_EQ(rig.t().fallbacks.at(0).reason, "latency_budget");
  // Five restored calls plus the refused one, which takes a number as usual.
  EXPECT_EQ(rig.host->spend()->calls.load(), 6u);
  EXPECT_TRUE(rig.model.requests.empty());
}


// A provider that never answers: every call waits out the time it was given, then fails.
TEST(ModelHost, EveryCallIsCutToWhatRemainsOfTheLatencyBudget) {
  auto limits = roomy();
  limits.latency_budget = 300s;
  limits.max_retries = 2;
  limits.backoff_base = 0ns;  // the retry comes at once
  time::ManualClock clock;
  time::ManualSleeper sleeper{clock};
  std::vector<std::optional<std::chrono::milliseconds>> limits_seen;
  auto trace = std::make_shared<SharedExecutionTrace>();
  auto host = new_model_host(
      [&](const ModelCallRequest& r) {
        limits_seen.push_back(r.time_limit);
        // Moving the clock by the granted time imitates a call that runs into its timeout.
        if (r.time_limit) clock.advance(*r.time_limit);
        return ModelCallOutcome::failure("chat/completions request failed: Timeout was reached");
      },
      trace, limits, clock, sleeper);
  // The host already exists, so these 100s count against its budget and leave 200s for the first
  // call.
  clock.advance(100s);  // spent before the first call (by earlier phases, say)

  EXPECT_FALSE(host->structured("p").ok());
  // Two retries would allow three attempts. After the second one 300.001s have passed, so the
  // third is refused.
  ASSERT_EQ(limits_seen.size(), 2u);
  // The whole remainder is granted to the first call, which uses it up completely.
  EXPECT_EQ(limits_seen[0], std::chrono::milliseconds(200s));
  // The budget is spent to the nanosecond: the retry is admitted with the least time there is.
  EXPECT_EQ(limits_seen[1], std::chrono::milliseconds(1));

  // Nothing is left for the artifact body's reserved dispatch: no call, the thesis instead.
  ReasoningRun analysis;
  analysis.ranking.winner = {"H1", "The thesis.", 1.0};
  EXPECT_EQ(host->compose("topic", "prompt", analysis), "The thesis.");
  // This refused call also falls back to built hypotheses, so the list is not empty.
  EXPECT_TRUE(host->hypotheses("Should we cache?", "ctx").size() > 0);
  EXPECT_EQ(limits_seen.size(), 2u);
  // The reserve helps when the call budget is spent, not when time has run out, so no such event
  // may appear.
  EXPECT_TRUE(details(trace->snapshot(), RecoveryKind::ComposeReserved).empty());
  // The overrun is at most the one millisecond that the final admitted call was given.
  EXPECT_LE(std::chrono::nanoseconds(clock.monotonic_nanos()), 300s + 1ms);
  const ExecutionTrace t = trace->snapshot();
  ASSERT_EQ(t.fallbacks.size(), 3u);
  EXPECT_EQ(t.fallbacks[1], (FallbackEvent{"produce", "artifact_body", "latency_budget"}));
  EXPECT_EQ(t.fallbacks[2], (FallbackEvent{"analyze", "hypotheses", "latency_budget"}));
}

TEST(ModelHost, ARefusedKeyEndsItsRungAtOnceAndIsNotAskedAgain) {
  auto limits = roomy();
  limits.max_retries = 2;
  // Runs the same refusal with and without another rung to move to, since the outcome differs but
  // the lack of retries must not.
  for (const bool ladder : {false, true}) {
    SCOPED_TRACE(ladder ? "a ladder of two rungs" : "a single route");
    limits.provider_fallback = ladder;
    Rig rig(limits, {ModelCallOutcome::answered_failure(
                         "chat/completions request failed: status 401: invalid api key",
                         ProviderAnswer{401, {}, {}}),
                     ModelCallOutcome::text_of("second rung")});
    // One rung leaves nowhere to go after the refusal; with two, the second scripted outcome
    // answers there.
    rig.host->set_rung_count(ladder ? 2 : 1);
    auto first = dispatch_model_call(*rig.host, "p", false);
    std::vector<uint32_t> rungs;
    for (const auto& q : rig.model.requests) rungs.push_back(q.attempt);
    if (ladder) {
      ASSERT_TRUE(first.ok());
      EXPECT_EQ(rungs, (std::vector<uint32_t>{0, 1}));
    } else {
      ASSERT_FALSE(first.ok());
      EXPECT_EQ(classify_model_failure(first.error()), FailureClass::Auth);
      EXPECT_EQ(rungs, (std::vector<uint32_t>{0}));
    }
    EXPECT_EQ(rig.t().retry_count, 0u) << "no retry with a refused key";
    EXPECT_TRUE(rig.sleeper.waits().empty());

    // Later calls of the run skip the refused rung.
    const size_t before = rig.model.requests.size();
    auto second = dispatch_model_call(*rig.host, "p", false);
    EXPECT_EQ(second.ok(), ladder);
    // On the ladder the second dispatch goes directly to rung 1 and costs one request. On the
    // single route it fails without any request.
    EXPECT_EQ(rig.model.requests.size(), before + (ladder ? 1 : 0));
    if (ladder) {
      EXPECT_EQ(rig.model.requests.back().attempt, 1u);
    }
    // Hypothesis calls do not climb the ladder, so with rung 0 refused they fall back at once. The
    // request count stays the same even with two rungs, and the reason is still auth.
    rig.host->hypotheses("Should we cache?", "ctx");
    EXPECT_EQ(rig.model.requests.size(), before + (ladder ? 1 : 0));
    EXPECT_EQ(rig.t().fallbacks.back().reason, "auth");
  }
}

}  // namespace
}  // namespace model_host_tests
}  // namespace kibo::core
