// The Quib policy and the shared daily spend: the policy report, one call end to end against
// a loopback fake, key choice, and the cap under concurrent threads and processes.
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/time.h"
#include "core/quib/quib.h"
#include "core/quib/quib_policy.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/fake_provider.h"
#include "tests/support/log_lines.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_context.h"

namespace kibo::core {
namespace {

namespace fs = std::filesystem;
using test::CannedResponse;
using test::LoopbackHttpServer;

// Exactly 32 hexadecimal characters, the form the account id check demands; see the message
// asserted in BlankSavedAccountIdWinsOverTheEnvironment.
constexpr const char* kAccount = "0123456789abcdef0123456789abcdef";
const std::string kPolicyKey = "sk-or-v1-" + std::string(40, '5');

// The cost is written as a JSON number under usage, which is where a reported cost is read from.
// Passing 0 still reports a cost, which differs from a reply that has no usage at all.
std::string openrouter_reply(double cost) {
  return R"({"model":"kestrine/quib-1.13","answers":{"answer":{"type":"noul","p_true":0.5}},"usage":{"cost":)" +
         json::write(json::Value(cost)) + R"(,"input_tokens":10}})";
}

// Returns the whole decision payload, not only its spend part. The tool result carries that
// payload as JSON text inside content[0].text, so it has to be parsed a second time. Nothing is
// checked on the way, so the result must have at least one text item.
json::Value spend_of(const json::Value& tool_result) {
  const std::string& text = tool_result.find("content")->as_array()[0].find("text")->as_string();
  return json::parse(text).value();
}

// ---------------------------------------------------------------- policy report

TEST(QuibPolicyEvaluationTest, Reports) {
  // The comparison is on the exact text, so key order and number form, such as 2.0 for a cap given
  // as 2, are part of what each row fixes.
  struct Row {
    const char* name;
    const char* input;
    const char* expected;
  };
  // Spend equal to the cap, 0.5 of 0.5, already counts as reached. In the last row two unreported
  // calls at 0.25 each add 0.5 to the reported 0.5, giving 1.0 spent today, while the negative cap
  // is treated as no cap. A blank mode with the switch off gives mode off, yet a feature set to
  // true explicitly stays available.
  const Row rows[] = {
      {"not set up", R"({"set_up":false,"cap_usd":2})",
       R"({"features":{"evidence":{"available":false,"enabled":false,"reason":"not_set_up"},"formalization":{"available":false,"enabled":false,"reason":"not_set_up"},"model_tools":{"available":false,"enabled":false,"reason":"not_set_up"},"pets":{"available":false,"enabled":false,"reason":"not_set_up"},"triage":{"available":false,"enabled":false,"reason":"not_set_up"}},"mode":"off","schema":"vorn.quib_policy/1","set_up":false,"spend":{"allowed":false,"cap_usd":2.0,"cost_basis":"provider_reported","day_key":"today","estimated_unknown_spend_usd":0.0,"reason":"not_set_up","remaining_usd":2.0,"reported_spent_usd":0.0,"spent_today_usd":0.0,"unknown_cost_calls":0},"switch_on":false,"warnings":[]})"},
      {"cap reached", R"({"set_up":true,"mode_raw":"advisory","cap_usd":0.5,"spent_today_usd":0.5})",
       R"({"features":{"evidence":{"available":false,"enabled":true,"reason":"spend_cap"},"formalization":{"available":false,"enabled":true,"reason":"spend_cap"},"model_tools":{"available":false,"enabled":true,"reason":"spend_cap"},"pets":{"available":false,"enabled":false,"reason":"spend_cap"},"triage":{"available":false,"enabled":true,"reason":"spend_cap"}},"mode":"advisory","schema":"vorn.quib_policy/1","set_up":true,"spend":{"allowed":false,"cap_usd":0.5,"cost_basis":"provider_reported","day_key":"today","estimated_unknown_spend_usd":0.0,"reason":"spend_cap","remaining_usd":0.0,"reported_spent_usd":0.5,"spent_today_usd":0.5,"unknown_cost_calls":0},"switch_on":false,"warnings":[]})"},
      {"within cap, strict in upper case, pets on", R"({"set_up":true,"mode_raw":" STRICT ","cap_usd":1,"spent_today_usd":0.25,"features":{"pets":true}})",
       R"({"features":{"evidence":{"available":true,"enabled":true,"reason":"ready"},"formalization":{"available":true,"enabled":true,"reason":"ready"},"model_tools":{"available":true,"enabled":true,"reason":"ready"},"pets":{"available":true,"enabled":true,"reason":"ready"},"triage":{"available":true,"enabled":true,"reason":"ready"}},"mode":"strict","schema":"vorn.quib_policy/1","set_up":true,"spend":{"allowed":true,"cap_usd":1.0,"cost_basis":"provider_reported","day_key":"today","estimated_unknown_spend_usd":0.0,"reason":"within_cap","remaining_usd":0.75,"reported_spent_usd":0.25,"spent_today_usd":0.25,"unknown_cost_calls":0},"switch_on":true,"warnings":[]})"},
      {"blank mode with the switch off", R"({"set_up":true,"mode_raw":"  ","legacy_switch":false,"features":{"model_tools":true}})",
       R"({"features":{"evidence":{"available":false,"enabled":false,"reason":"mode_off"},"formalization":{"available":false,"enabled":false,"reason":"mode_off"},"model_tools":{"available":true,"enabled":true,"reason":"ready"},"pets":{"available":false,"enabled":false,"reason":"mode_off"},"triage":{"available":false,"enabled":false,"reason":"mode_off"}},"mode":"off","schema":"vorn.quib_policy/1","set_up":true,"spend":{"allowed":true,"cap_usd":null,"cost_basis":"provider_reported","day_key":"today","estimated_unknown_spend_usd":0.0,"reason":"uncapped","remaining_usd":null,"reported_spent_usd":0.0,"spent_today_usd":0.0,"unknown_cost_calls":0},"switch_on":false,"warnings":[]})"},
      {"unknown mode, unreported calls, bad cap", R"({"set_up":true,"mode_raw":"Loud\"","cap_usd":-1,"spent_today_usd":0.5,"unknown_cost_calls":2,"unknown_cost_estimate_usd":0.25,"day_key":"2026-01-31"})",
       R"({"features":{"evidence":{"available":true,"enabled":true,"reason":"ready"},"formalization":{"available":true,"enabled":true,"reason":"ready"},"model_tools":{"available":true,"enabled":true,"reason":"ready"},"pets":{"available":false,"enabled":false,"reason":"disabled_by_user"},"triage":{"available":true,"enabled":true,"reason":"ready"}},"mode":"advisory","schema":"vorn.quib_policy/1","set_up":true,"spend":{"allowed":true,"cap_usd":null,"cost_basis":"estimated_for_unreported_calls","day_key":"2026-01-31","estimated_unknown_spend_usd":0.5,"reason":"uncapped","remaining_usd":null,"reported_spent_usd":0.5,"spent_today_usd":1.0,"unknown_cost_calls":2},"switch_on":true,"warnings":["unknown quib mode \"Loud\\\"\"; defaulting to advisory"]})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const QuibPolicyReport report = evaluate_quib_policy(json::parse(row.input).value());
    EXPECT_EQ(quib_json_text(write_quib_policy_report(report)), row.expected);
  }
}

// ---------------------------------------------------------------- calls

class QuibCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory must exist before a test writes a spend record into it.
    fs::create_directories(dir_);
    test::send_for_real(program_);
  }

  // A context with the given cap, OpenRouter for both roles at the fake, and keys from the
  // saved map and the program's environment only.
  QuibCallContext context(std::optional<double> cap) {
    // The context holds a lambda that captures the fixture, so it must not outlive the test. All
    // contexts from here name the same spend file, which is how separate calls, threads and
    // processes come to share one day's spend.
    QuibCallContext c;
    c.program = program_;
    // Both base addresses lead to the one fake server, so its reply queue and request count cover
    // the OpenRouter and the Cloudflare routes alike.
    c.endpoints = {server_.url(""), server_.url("")};
    c.settings.daily_cap_usd = cap;
    c.spend_file = quib_spend_file(dir_);
    // The lookup reads saved_ when a call is made, not when the context is built, so later changes
    // to the map are seen. Concurrent calls read the map without a lock, so a test must not change
    // it while calls are running.
    c.keys.mac_key_for = [this](std::string_view id) -> std::optional<std::string> {
      auto it = saved_.find(std::string(id));
      if (it == saved_.end()) return std::nullopt;
      return it->second;
    };
    return c;
  }

  // The same arguments go to whichever tool is named, so a test can switch tools by name alone.
  // With the default tool the judge settings decide the route.
  json::Value call(const QuibCallContext& c, const char* tool = "quib_noul") {
    return handle_quib_call(tool, json::Object{{"state", "s"}, {"question", "q?"}, {"options", json::Object{{"a", "x"}, {"b", "y"}}}}, c);
  }

  // The record is dated by the program's clock, so a test that uses a manual clock must install it
  // before seeding. A failed ASSERT here leaves only this helper; the calling test goes on.
  void seed(double reported, uint64_t estimated_calls = 0) {
    QuibSpendRecord record;
    record.day = quib_spend_day(*program_.context().clock);
    record.reported_usd = reported;
    record.estimated_calls = estimated_calls;
    ASSERT_TRUE(files::atomic_write_private(quib_spend_file(dir_),
                                            json::write(write_quib_spend_record(record)),
                                            std::nullopt)
                    .ok());
  }

  // Reads the file anew each time, so it shows what the ledger really wrote, including writes by
  // other processes. A valid record must already be there, because value() is taken without a
  // check.
  QuibSpendRecord stored() {
    std::ifstream in(quib_spend_file(dir_));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return read_quib_spend_record(text).value();
  }

  // Must stay declared before dir_, whose initialiser calls program_.config_dir(); members are
  // initialised in order of declaration.
  test::TestContext program_{"kibo-quib"};
  const fs::path dir_ = program_.config_dir();
  LoopbackHttpServer server_;
  // Saved keys by id: "openrouter", "cloudflare" for the token and "cloudflare-account" for the
  // account id. An id that is absent counts as not saved, while a blank value counts as saved.
  std::map<std::string, std::string> saved_;
};

// No key is set up here either, yet the answer is spend_cap and not the auth error that
// KeySourcesInOrder gets without a key: the cap decides first.
TEST_F(QuibCallTest, CapReachedRefusesWithoutARequest) {
  seed(0.5);
  const json::Value result = call(context(0.5));
  // The payload is JSON inside a JSON string, hence the escaped quotes. The file path is pasted in
  // as it is, so this comparison holds only for a path that needs no JSON escaping.
  EXPECT_EQ(json::write(result),
            R"j({"content":[{"type":"text","text":"{\"decision_provider\":\"openrouter_quib\",\"decision_role\":\"judge\",\"display\":\"quib daily spend cap reached (VORN_QUIB_DAILY_CAP_USD); increase or unset VORN_QUIB_DAILY_CAP_USD to continue; today's spend is recorded in )j" +
                quib_spend_file(dir_).string() + R"j(\",\"error\":{\"class\":\"spend_cap\",\"message\":\"daily quib spend cap reached (VORN_QUIB_DAILY_CAP_USD)\"},\"ok\":false,\"spend\":{\"allowed\":false,\"cap_usd\":0.5,\"cost_basis\":\"provider_reported\",\"day_key\":\")j" +
                quib_spend_day(*program_.context().clock) +
                R"j(\",\"estimated_unknown_spend_usd\":0.0,\"reason\":\"spend_cap\",\"remaining_usd\":0.0,\"reported_spent_usd\":0.5,\"spent_today_usd\":0.5,\"unknown_cost_calls\":0}}"}],"isError":true})j");
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(QuibCallTest, ReportedCostRaisesTheDaySpend) {
  saved_["openrouter"] = kPolicyKey;
  server_.enqueue(CannedResponse::with_status(200, openrouter_reply(0.002)));
  const json::Value out = spend_of(call(context(1.0), "quib_choice"));
  EXPECT_EQ(out.find("ok")->as_bool(), true);
  EXPECT_EQ(out.find("key_source")->as_string(), "saved");
  // quib_choice is decided by the router role; the other tool names used in these tests go to the
  // judge.
  EXPECT_EQ(out.find("decision_role")->as_string(), "router");
  const QuibSpendRecord record = stored();
  EXPECT_DOUBLE_EQ(record.reported_usd, 0.002);
  // A call in flight is counted at an estimate. Once its real cost is known the estimate must go,
  // or the call would be counted twice.
  EXPECT_EQ(record.estimated_calls, 0u);
  struct stat st{};
  ASSERT_EQ(::stat(quib_spend_file(dir_).c_str(), &st), 0);
  // Only the permission bits are compared: the owner may read and write the record, and group and
  // others get nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(QuibCallTest, FailedCallsCountNothingAndUnreportedCostsCountTheEstimate) {
  saved_["openrouter"] = kPolicyKey;
  // Replies are served in the order queued, so the first call gets the 503 and the second a
  // success whose reported cost is 0.
  server_.enqueue(CannedResponse::with_status(503, "busy"));
  server_.enqueue(CannedResponse::with_status(200, openrouter_reply(0)));
  EXPECT_EQ(spend_of(call(context(std::nullopt))).find("ok")->as_bool(), false);
  EXPECT_EQ(spend_of(call(context(std::nullopt))).find("ok")->as_bool(), true);
  EXPECT_EQ(stored().reported_usd, 0.0);
  // Neither call leaves an estimate behind: the failed one is dropped from the count, and a
  // reported 0 is a known cost rather than a missing one.
  EXPECT_EQ(stored().estimated_calls, 0u);

  // Workers AI reports no cost: the call stays counted at the estimate for the day.
  QuibCallContext c = context(1.0);
  // Only the judge is moved to the other route, which is enough because call() uses quib_noul by
  // default.
  c.settings.judge = {DecisionRoute::Kind::Ulvane, "ulvane-1"};
  program_.set_env("KIBO_CLOUDFLARE_ACCOUNT_ID", kAccount);
  // The spaces around the token are deliberate: the Authorization header checked below must carry
  // it trimmed.
  program_.set_env("KIBO_CLOUDFLARE_API_TOKEN", " cf-token ");
  server_.enqueue(CannedResponse::with_status(
      200, R"({"success":true,"result":{"model":"ulvane-1","answers":{"answer":{"type":"noul"}}}})"));
  const json::Value out = spend_of(call(c));
  EXPECT_EQ(out.find("ok")->as_bool(), true);
  EXPECT_EQ(out.find("key_source")->as_string(), "env");
  EXPECT_EQ(*server_.requests().back().header("Authorization"), "Bearer cf-token");
  EXPECT_EQ(stored().estimated_calls, 1u);
  // Reads the day's state through a fresh ledger on the same file, so the result comes from the
  // stored record and not from memory left by the call.
  const auto admission = QuibSpendLedger(program_, quib_spend_file(dir_)).today();
  ASSERT_TRUE(admission.ok());
  EXPECT_DOUBLE_EQ(quib_call_estimate(*admission), kQuibCallEstimateUsd);
}

// A capsule key wins over a saved key, and a saved key over the environment, but a capsule counts
// only when its base URL is the one the call will use. Each step below changes the sources and
// reads back both the reported source and, where it matters, the key that was sent.
TEST_F(QuibCallTest, KeySourcesInOrder) {
  QuibCallContext c = context(std::nullopt);
  // Without any key the planner refuses and the advice says how to add one.
  json::Value out = spend_of(call(c));
  EXPECT_EQ(out.find("key_source")->as_string(), "none");
  EXPECT_EQ(out.find("error")->find("class")->as_string(), "auth");
  EXPECT_EQ(out.find("advice")->as_string(),
            "add an OpenRouter key: save one on this Mac with `kibo-mcp key add openrouter` or set KIBO_OPENROUTER_API_KEY");

  program_.set_env("KIBO_OPENROUTER_API_KEY", "env-key");
  saved_["openrouter"] = "saved-key";
  c = context(std::nullopt);
  // This capsule names another base URL, so its key must not be sent to the fake server; the
  // choice falls through to the saved key.
  c.keys.openrouter_capsule = [] {
    return std::optional<ProviderCapsuleKey>({"openrouter", "https://elsewhere.example/api/v1", "wrong-host-key"});
  };
  server_.enqueue(CannedResponse::with_status(200, openrouter_reply(0.001)));
  EXPECT_EQ(spend_of(call(c)).find("key_source")->as_string(), "saved");
  EXPECT_EQ(*server_.requests().back().header("Authorization"), "Bearer saved-key");

  // Taken from the context's own endpoints so that the capsule matches the address in use exactly.
  const std::string base = openrouter_api_base_url(c.endpoints);
  c.keys.openrouter_capsule = [base] {
    return std::optional<ProviderCapsuleKey>({"openrouter", base, "capsule-key"});
  };
  server_.enqueue(CannedResponse::with_status(200, openrouter_reply(0.001)));
  EXPECT_EQ(spend_of(call(c)).find("key_source")->as_string(), "capsule");
  EXPECT_EQ(*server_.requests().back().header("Authorization"), "Bearer capsule-key");

  // Clearing the map removes the saved key and the new context has no capsule, so only the
  // environment key set earlier remains.
  saved_.clear();
  c = context(std::nullopt);
  server_.enqueue(CannedResponse::with_status(200, openrouter_reply(0.001)));
  EXPECT_EQ(spend_of(call(c)).find("key_source")->as_string(), "env");
}

TEST_F(QuibCallTest, BlankSavedAccountIdWinsOverTheEnvironment) {
  // A blank saved id is still a saved value. It is chosen over the valid id in the environment and
  // then fails the format check, so the call ends with an error before any request instead of
  // quietly using a different account.
  saved_["cloudflare-account"] = "   ";
  saved_["cloudflare"] = "token";
  program_.set_env("KIBO_CLOUDFLARE_ACCOUNT_ID", kAccount);
  QuibCallContext c = context(std::nullopt);
  c.settings.judge = {DecisionRoute::Kind::Ulvane, "ulvane-1"};
  const json::Value out = spend_of(call(c));
  EXPECT_EQ(out.find("error")->find("message")->as_string(), "a Cloudflare account id is 32 hexadecimal characters");
  EXPECT_EQ(out.find("key_source")->as_string(), "saved");
  EXPECT_NE(out.find("advice"), nullptr);
  EXPECT_EQ(server_.request_count(), 0u);
}

// On this route the key_source field is left out altogether, unlike the OpenRouter route without a
// key, which reports "none". The made-up tool name shows that a name without a role of its own is
// judged.
TEST_F(QuibCallTest, OpenAiRouteHasNoKeySource) {
  QuibCallContext c = context(std::nullopt);
  c.settings.judge = {DecisionRoute::Kind::Openai, ""};
  const json::Value out = spend_of(call(c, "not_a_role_tool_but_judged"));
  EXPECT_EQ(out.find("key_source"), nullptr);
  EXPECT_EQ(out.find("decision_role")->as_string(), "judge");
  EXPECT_EQ(out.find("decision_provider")->as_string(), "openai_decisions");
}

TEST_F(QuibCallTest, UnusableSpendRecordRefusesOnlyWhenCapped) {
  // With a record that cannot be parsed, today's spend is unknown. A capped call must then be
  // refused, since it could exceed the cap unnoticed, while an uncapped call has no limit to
  // protect and goes ahead.
  ASSERT_TRUE(files::atomic_write_private(quib_spend_file(dir_), "{not json", std::nullopt).ok());
  saved_["openrouter"] = kPolicyKey;
  const json::Value capped = spend_of(call(context(1.0)));
  EXPECT_EQ(capped.find("error")->find("class")->as_string(), "spend_cap");
  EXPECT_EQ(server_.request_count(), 0u);
  server_.enqueue(CannedResponse::with_status(200, openrouter_reply(0.001)));
  EXPECT_EQ(spend_of(call(context(std::nullopt))).find("ok")->as_bool(), true);
}

TEST_F(QuibCallTest, ANewUtcDayStartsAtZero) {
  // The clock is replaced before seed() so that the record is dated 2026-01-31. Adding 60 seconds
  // to 23:59:30 gives 00:00:30 on 2026-02-01, when the old 0.5 no longer counts and the record is
  // started again with the new cost alone.
  time::ManualClock& clock =
      program_.use_manual_clock(time::parse_rfc3339("2026-01-31T23:59:30Z").value());
  seed(0.5);
  saved_["openrouter"] = kPolicyKey;
  EXPECT_EQ(spend_of(call(context(0.5))).find("error")->find("class")->as_string(), "spend_cap");
  clock.advance(std::chrono::seconds(60));
  server_.enqueue(CannedResponse::with_status(200, openrouter_reply(0.125)));
  EXPECT_EQ(spend_of(call(context(0.5))).find("ok")->as_bool(), true);
  EXPECT_EQ(stored().day, "2026-02-01");
  EXPECT_DOUBLE_EQ(stored().reported_usd, 0.125);
}

TEST_F(QuibCallTest, CallThatCrossesTheDayIsSettledOnTheNewDay) {
  time::ManualClock& clock =
      program_.use_manual_clock(time::parse_rfc3339("2026-01-31T23:59:59Z").value());
  QuibSpendLedger ledger(program_, quib_spend_file(dir_));
  // The ledger is used directly here because the clock has to move between admission and
  // settlement. The ticket is issued at 23:59:59 and settled two seconds later at 00:00:01, so the
  // 0.25 goes to 2026-02-01 and no estimate remains for the call.
  auto admission = ledger.admit(1.0);
  ASSERT_TRUE(admission.ok());
  ASSERT_TRUE(admission->ticket.has_value());
  clock.advance(std::chrono::seconds(2));
  ASSERT_TRUE(ledger.settle(*admission->ticket, {true, 0.25}).ok());
  EXPECT_EQ(stored().day, "2026-02-01");
  EXPECT_EQ(stored().estimated_calls, 0u);
  EXPECT_DOUBLE_EQ(stored().reported_usd, 0.25);
}

TEST_F(QuibCallTest, AClockSteppedBackAcrossMidnightKeepsTheDaySpend) {
  time::ManualClock& clock =
      program_.use_manual_clock(time::parse_rfc3339("2026-02-01T00:00:10Z").value());
  saved_["openrouter"] = kPolicyKey;
  // This one call is admitted at a spend of 0 and uses up the whole cap of 0.5, so every later
  // call on the same recorded day has to be refused.
  server_.enqueue(CannedResponse::with_status(200, openrouter_reply(0.5)));
  ASSERT_EQ(spend_of(call(context(0.5))).find("ok")->as_bool(), true);

  // Stepped back to the day before, then forward again within the same day.
  for (const char* now : {"2026-01-31T23:59:50Z", "2026-02-01T00:00:30Z"}) {
    SCOPED_TRACE(now);
    clock.set(time::parse_rfc3339(now).value());
    // No reply is queued for these calls, and the request count stays at the 1 of the first call.
    // At 23:59:50 the record is dated one day ahead of the clock; treating that as a new day would
    // reset the spend and let the cap be used twice.
    const json::Value refused = spend_of(call(context(0.5)));
    ASSERT_NE(refused.find("error"), nullptr) << json::write(refused);
    EXPECT_EQ(refused.find("error")->find("class")->as_string(), "spend_cap");
    ASSERT_NE(refused.find("spend"), nullptr) << json::write(refused);
    EXPECT_DOUBLE_EQ(refused.find("spend")->find("spent_today_usd")->get_f64().value(), 0.5);
    EXPECT_EQ(server_.request_count(), 1u);
    EXPECT_EQ(stored().day, "2026-02-01");
    EXPECT_DOUBLE_EQ(stored().reported_usd, 0.5);
  }

  // Moving truly past the recorded day does start a new one, so keeping a record from one day
  // ahead does not block the next day.
  clock.set(time::parse_rfc3339("2026-02-02T00:00:01Z").value());
  server_.enqueue(CannedResponse::with_status(200, openrouter_reply(0.125)));
  EXPECT_EQ(spend_of(call(context(0.5))).find("ok")->as_bool(), true);
  EXPECT_EQ(stored().day, "2026-02-02");
  EXPECT_DOUBLE_EQ(stored().reported_usd, 0.125);
}

// A record dated up to a day ahead is today's (the clock stepped back); one dated further
// ahead would hold the cap shut until its date: a fresh day starts, with one warning.
TEST_F(QuibCallTest, ARecordDatedMoreThanADayAheadStartsAFreshDay) {
  // counted says whether the seeded 0.5 still counts against the cap of 0.5: if so the call is
  // refused, otherwise it runs and replaces the record.
  struct Case {
    const char* record_day;
    bool counted;
  };
  // Today is 2026-02-01, so 2026-02-02 is the last date that still counts and 2026-02-03 the first
  // that is dropped.
  const Case cases[] = {{"2026-02-01", true}, {"2026-02-02", true}, {"2026-02-03", false},
                        {"2027-03-01", false}};
  program_.use_manual_clock(time::parse_rfc3339("2026-02-01T12:00:00Z").value());
  saved_["openrouter"] = kPolicyKey;
  test::log_everything_as_json();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record_day);
    QuibSpendRecord record;
    record.day = c.record_day;
    record.reported_usd = 0.5;
    ASSERT_TRUE(files::atomic_write_private(quib_spend_file(dir_),
                                            json::write(write_quib_spend_record(record)),
                                            std::nullopt)
                    .ok());
    // A reply is queued only where a request is expected; one left unused would stay in the queue
    // and answer a later case.
    if (!c.counted) server_.enqueue(CannedResponse::with_status(200, openrouter_reply(0.125)));
    test::StderrCapture capture;
    const json::Value result = spend_of(call(context(0.5)));
    std::vector<test::LogLine> lines;
    for (test::LogLine& line : test::log_lines(capture.text())) {
      // Only warnings and errors are kept, so ordinary log lines do not disturb the counts below.
      if (line.level == "WARN" || line.level == "ERROR") lines.push_back(std::move(line));
    }
    if (c.counted) {
      ASSERT_NE(result.find("error"), nullptr) << json::write(result);
      EXPECT_EQ(result.find("error")->find("class")->as_string(), "spend_cap");
      EXPECT_NE(result.find("display")->as_string().find(quib_spend_file(dir_).string()),
                std::string::npos);
      // The refusal must leave the record's date as it was, even when that date is tomorrow.
      EXPECT_EQ(stored().day, c.record_day);
      EXPECT_TRUE(lines.empty()) << capture.text();
      continue;
    }
    EXPECT_EQ(result.find("ok")->as_bool(), true) << json::write(result);
    EXPECT_EQ(stored().day, "2026-02-01");
    EXPECT_DOUBLE_EQ(stored().reported_usd, 0.125);
    // One call both admits and settles through the same record, yet the warning must appear once:
    // after admission the record carries today's date.
    ASSERT_EQ(lines.size(), 1u) << capture.text();
    EXPECT_EQ(lines[0].level, "WARN");
    EXPECT_EQ(lines[0].message, quib_spend_file(dir_).string() + " is dated " + c.record_day +
                                    ", after tomorrow (2026-02-01 today); its spend is not "
                                    "counted and today starts afresh");
  }
}

// Each call costs c = 2^-7 (below the call estimate) against a cap of 4c: one at a time,
// exactly four calls would run; run together they must not run more.
constexpr double kCallCost = 0.0078125;
// This is 0.03125. Both constants are sums of powers of two, so adding up to four costs is exact
// and the tests can compare the total with the cap without a tolerance.
constexpr double kCap = 4 * kCallCost;

// Results are dropped because some calls are meant to be refused; the tests judge by the server's
// request count and the stored record. The threads hold the context by reference, which works
// because all of them are joined before the function returns.
void run_calls(const QuibCallContext& c, int threads) {
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&c] {
      (void)handle_quib_call("quib_noul", json::Object{{"state", "s"}, {"question", "q?"}}, c);
    });
  }
  for (std::thread& t : pool) t.join();
}

// `processes` processes of `threads` threads each, all started together.
void run_calls_in_processes(const QuibCallContext& c, int processes, int threads) {
  // The processes have separate memory and share only the spend file and the fake server, so the
  // cap has to be kept through the file. The exit code shows that a child ran to its end, not that
  // its calls were admitted, since the body returns 0 either way.
  for (const auto& child : test::run_in_processes(processes, [&](int, std::string&) {
         run_calls(c, threads);
         return 0;
       })) {
    EXPECT_EQ(child.exit_code, 0);
  }
}

TEST_F(QuibCallTest, ConcurrentThreadsCannotPassTheCapTogether) {
  saved_["openrouter"] = kPolicyKey;
  // One reply for each thread, well above the four calls allowed. If too many calls were admitted
  // they would be answered and counted, and the upper bound below would catch them.
  for (int i = 0; i < 16; ++i) {
    CannedResponse r = CannedResponse::with_status(200, openrouter_reply(kCallCost));
    // The delay keeps calls open long enough to overlap, so others ask for admission while earlier
    // costs are still unknown.
    r.delay = std::chrono::milliseconds(30);
    server_.enqueue(r);
  }
  run_calls(context(kCap), 16);
  // The lower bound rules out a ledger that passes by refusing everybody; the exact number is not
  // fixed here.
  EXPECT_GE(server_.request_count(), 1u);
  EXPECT_LE(server_.request_count(), 4u);
  EXPECT_LE(stored().reported_usd, kCap);
  // Every admitted call reported its cost, so no call may be left counted at the estimate.
  EXPECT_EQ(stored().estimated_calls, 0u);
}

TEST_F(QuibCallTest, TwoProcessesCannotPassTheCapTogether) {
  saved_["openrouter"] = kPolicyKey;
  for (int i = 0; i < 16; ++i) {
    CannedResponse r = CannedResponse::with_status(200, openrouter_reply(kCallCost));
    r.delay = std::chrono::milliseconds(30);
    server_.enqueue(r);
  }
  const QuibCallContext c = context(kCap);
  // Two processes of eight threads make 16 calls, matching the 16 replies queued.
  run_calls_in_processes(c, 2, 8);
  EXPECT_GE(server_.request_count(), 1u);
  EXPECT_LE(server_.request_count(), 4u);
  EXPECT_LE(stored().reported_usd, kCap);
  EXPECT_EQ(stored().estimated_calls, 0u);
}

// Each call costs $0.04, above the $0.01 counted for a call in flight, against a cap of $0.05.
// One after another exactly two calls run (0 and then 0.04 are below the cap, 0.08 is not);
// 4 processes of 8 threads each must not run more.
TEST_F(QuibCallTest, CallsAboveTheEstimateSpendNoMoreTogetherThanOneAfterAnother) {
  constexpr double kCost = 0.04;
  constexpr double kCapUsd = 0.05;
  saved_["openrouter"] = kPolicyKey;
  // 4 processes of 8 threads make 32 calls, so there is a reply for each even if the cap failed
  // completely.
  for (int i = 0; i < 32; ++i) {
    CannedResponse r = CannedResponse::with_status(200, openrouter_reply(kCost));
    r.delay = std::chrono::milliseconds(20);
    server_.enqueue(r);
  }
  const QuibCallContext c = context(kCapUsd);
  run_calls_in_processes(c, 4, 8);
  // The count is exact, not a range. More than two would mean calls were admitted on the low
  // estimate of a call in flight; fewer would mean calls were turned away although the cost
  // settled so far, 0.04, was still below 0.05.
  EXPECT_EQ(server_.request_count(), 2u);
  // The total of 0.08 exceeds the cap of 0.05 by design: the cap decides whether a call may start,
  // not how much an admitted call may cost.
  EXPECT_DOUBLE_EQ(stored().reported_usd, 2 * kCost);
  EXPECT_EQ(stored().estimated_calls, 0u);
  EXPECT_TRUE(stored().in_flight.empty());
}

// A process that died with a call in flight does not hold the cap's reservation.
TEST_F(QuibCallTest, AReservationOfAProcessThatIsGoneHoldsNothing) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child takes a ticket and never settles it, which leaves its reservation in the file. It
    // leaves with _exit so that it does not run the parent's cleanup or the rest of the test run.
    auto admitted = QuibSpendLedger(program_, quib_spend_file(dir_)).admit(1.0);
    ::_exit(admitted.ok() && admitted->ticket ? 0 : 1);
  }
  int status = 0;
  // Waiting also reaps the child. Until then its pid would still exist as a zombie and the
  // reservation would not clearly belong to a process that is gone.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Checks that the reservation really was written and carries the child's pid; otherwise the
  // empty list expected later would prove nothing.
  ASSERT_EQ(stored().in_flight.size(), 1u);
  EXPECT_EQ(stored().in_flight[0].pid, static_cast<uint64_t>(pid));

  saved_["openrouter"] = kPolicyKey;
  server_.enqueue(CannedResponse::with_status(200, openrouter_reply(0.25)));
  EXPECT_EQ(spend_of(call(context(1.0))).find("ok")->as_bool(), true);
  // The live call settled its own reservation, and the dead child's entry was removed along the
  // way without anyone settling it.
  EXPECT_TRUE(stored().in_flight.empty());
  // The dead call still counts at the estimate: its cost was never known.
  EXPECT_EQ(stored().estimated_calls, 1u);
  EXPECT_DOUBLE_EQ(stored().reported_usd, 0.25);
}

}  // namespace
}  // namespace kibo::core
