// One decision call against loopback fakes of the OpenRouter decisions endpoint and the
// Workers AI run endpoint: the request each route sends, every success and failure class, the
// advice texts and the tool result.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "core/quib/quib.h"
#include "tests/support/fake_provider.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/test_context.h"

namespace kibo::core {
namespace {

using test::CannedResponse;
using test::LoopbackHttpServer;

// Thirty-two hexadecimal characters, the form that the account id message in AdviceTexts asks for.
// The Ulvane test expects to find the same text again in the request path.
constexpr const char* kRunAccount = "0123456789abcdef0123456789abcdef";
// Shaped like an OpenRouter key, made up for the test.
const std::string kRunKey = "sk-or-v1-" + std::string(40, '7');

// A value-initialized route stands for OpenRouter, so the tests that use it also pin the defaults
// of DecisionRoute, down to the model name seen in the request body.
DecisionRoute openrouter_route() { return {}; }
// The route carries the short model name; the request path and the result both show it as
// "@cf/cloudflare/ulvane-1".
DecisionRoute ulvane_route() { return {DecisionRoute::Kind::Ulvane, "ulvane-1"}; }

// The question ends up as the "instructions" of a single entry named "answer". No criteria are
// given here, so the ones in the expected request body are those the planner fills in.
json::Value noul_arguments() {
  return json::Object{{"state", "the build passed"}, {"question", "Is the work done?"}};
}

// Both routes talk to the same loopback server, so its request list covers whatever a test sends.
// googletest builds a new fixture for each test, which keeps queued replies and recorded requests
// from leaking into the next one.
class QuibRunTest : public ::testing::Test {
 protected:
  void SetUp() override { test::send_for_real(context_); }

  // Takes the key before the account, while run_quib_tool wants the account first. Both have the
  // same type, so a swap would still compile. The defaults satisfy either route; passing
  // std::nullopt as the key selects the path without a key.
  json::Object call(const DecisionRoute& route, std::optional<std::string> key = kRunKey,
                    std::optional<std::string> account = std::string(kRunAccount)) {
    return run_quib_tool(context_, endpoints_, "quib_noul", noul_arguments(), route, account, key);
  }

  // Has to stay above endpoints_: members are initialized in declaration order, and the
  // initializer of endpoints_ asks this server for its URL.
  LoopbackHttpServer server_;
  // With one base URL for both services, only the request path tells which route was taken.
  QuibEndpoints endpoints_{server_.url(""), server_.url("")};
  test::TestContext context_{"kibo-quib-run"};
};

TEST_F(QuibRunTest, OpenRouterSuccessSendsThePlanWithTheKey) {
  // The reply has to be queued before the call that consumes it. Its usage.cost of 0.002 comes
  // back as cost_usd, and usage.input_tokens moves up to the top level of the result.
  server_.enqueue(CannedResponse::with_status(
      200, R"({"model":"kestrine/quib-1.13","answers":{"answer":{"type":"noul","p_true":0.91}},"usage":{"cost":0.002,"input_tokens":37}})"));
  // The blanks around the key must be gone from the request: the Authorization check below expects
  // "Bearer " followed by the bare key.
  const json::Object out = call(openrouter_route(), " " + kRunKey + " ");
  // quib_json_text sorts the members, so "p_true" precedes "type" here although the reply has them
  // the other way round. The comparison thus doesn't depend on the order in which the result is
  // built.
  EXPECT_EQ(quib_json_text(json::Value(out)),
            R"j({"decision_provider":"openrouter_quib","dlp":"allow","ok":true,"result":{"answers":{"answer":{"p_true":0.91,"type":"noul"}},"cost_usd":0.002,"input_tokens":37,"model":"kestrine/quib-1.13"}})j");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/alpha/decisions");
  // header() returns a pointer, so this is an ASSERT: an EXPECT would carry on and dereference
  // null on the next line if the header were absent.
  ASSERT_NE(requests[0].header("Authorization"), nullptr);
  EXPECT_EQ(*requests[0].header("Authorization"), "Bearer " + kRunKey);
  EXPECT_EQ(*requests[0].header("Content-Type"), "application/json");
  // An exact match, so a change to the default criteria wording or to the model shows up here.
  // This route names the model in the body, unlike the Ulvane route.
  EXPECT_EQ(requests[0].body,
            R"j({"model":"kestrine/quib-1.13","questions":{"answer":{"criteria":{"false":"it does not hold, or the state does not show it","true":"the statement in the instructions holds for the state"},"instructions":"Is the work done?","type":"noul"}},"state":"the build passed"})j");
}

TEST_F(QuibRunTest, UlvaneSuccessNamesTheModelInThePath) {
  // Workers AI wraps the answer in an envelope with success, errors and result. Its usage has no
  // cost, which is why the expected result holds a null cost_usd together with a cost_basis that
  // says so.
  server_.enqueue(CannedResponse::with_status(
      200, R"({"success":true,"errors":[],"result":{"model":"ulvane-1","answers":{"answer":{"type":"noul","p_true":0.2}},"usage":{"input_tokens":40}}})"));
  const json::Object out = call(ulvane_route());
  // The result names the model by its full Workers AI path, not by the "ulvane-1" that the reply
  // contains.
  EXPECT_EQ(quib_json_text(json::Value(out)),
            R"j({"decision_provider":"cloudflare_ulvane","dlp":"allow","ok":true,"result":{"answers":{"answer":{"p_true":0.2,"type":"noul"}},"cost_basis":"not_reported_by_provider","cost_usd":null,"input_tokens":40,"model":"@cf/cloudflare/ulvane-1"}})j");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, std::string("/client/v4/accounts/") + kRunAccount + "/ai/run/@cf/cloudflare/ulvane-1");
  EXPECT_EQ(*requests[0].header("Authorization"), "Bearer " + kRunKey);
  // The path already selects the model, so the body must not repeat it.
  EXPECT_EQ(json::parse(requests[0].body)->find("model"), nullptr);
}

TEST_F(QuibRunTest, SuccessWithoutUsageReportsNoCost) {
  // The answer is called "a" and is a score, though the call asked a noul question named "answer":
  // typed answers are passed on as they come, extra members included. The absent model becomes an
  // empty string and the absent usage becomes two nulls, without the cost_basis that the Ulvane
  // route adds.
  server_.enqueue(CannedResponse::with_status(200, R"({"answers":{"a":{"type":"score","level":2,"extra":[1]}}})"));
  const json::Object out = call(openrouter_route());
  EXPECT_EQ(quib_json_text(*out.find("result")),
            R"j({"answers":{"a":{"extra":[1],"level":2,"type":"score"}},"cost_usd":null,"input_tokens":null,"model":""})j");
}

// One canned reply and the result it must lead to. The display text is the message behind a prefix
// chosen by error class and service. Body and message are std::string because one row builds them
// at run time.
struct OutcomeRow {
  const char* name;
  bool ulvane;
  int status;
  std::string body;
  const char* error_class;
  std::string message;
  std::string display;
};

// Status decides the class first: 400 and 413 are invalid, 401 and 403 auth, 402 out_of_credits,
// 429 and the 5xx rows retryable, 404 other. A 200 whose body can't be used is other as well. Auth
// rows drop the service's own text and keep only the status.
TEST_F(QuibRunTest, EveryReplyClassReadsAsTheTableSays) {
  // Fifty characters over the limit, so the cut is visible. The limit applies to the service's
  // text alone; the "HTTP 500: " in front of it isn't counted.
  const std::string long_text(250, 'x');
  // The detail after the status comes from error.message or from the first entry of errors. If
  // neither gives a string, the raw body is used, as with the message 7 or the HTML page. The 413
  // row for Workers AI has an empty errors list and therefore falls through to error.message.
  const std::vector<OutcomeRow> rows = {
      {"400 with an OpenRouter error message", false, 400, R"({"error":{"message":"questions must be an object"}})",
       "invalid", "HTTP 400: questions must be an object", "the quib request was not valid: HTTP 400: questions must be an object"},
      {"401 from OpenRouter", false, 401, R"({"error":{"message":"No auth credentials found"}})",
       "auth", "HTTP 401", "OpenRouter did not accept the key: HTTP 401"},
      {"402 from OpenRouter", false, 402, R"({"error":{"message":"Insufficient credits"}})",
       "out_of_credits", "HTTP 402: Insufficient credits", "your OpenRouter account is out of credits: HTTP 402: Insufficient credits"},
      {"403 from Cloudflare", true, 403, R"({"success":false,"errors":[{"code":10000,"message":"Authentication error"}]})",
       "auth", "HTTP 403", "Cloudflare did not accept the API token: HTTP 403"},
      {"402 from Cloudflare", true, 402, R"({"success":false,"errors":[{"message":"billing"}]})",
       "out_of_credits", "HTTP 402: billing", "the Cloudflare account cannot pay for Workers AI: HTTP 402: billing"},
      {"404 is other", false, 404, "not here", "other", "HTTP 404: not here", "quib failed: HTTP 404: not here"},
      {"413 on OpenRouter", false, 413, R"({"error":{"message":"too long"}})", "invalid",
       "the state is too large for quib (32k tokens): HTTP 413: too long",
       "the quib request was not valid: the state is too large for quib (32k tokens): HTTP 413: too long"},
      {"413 on Workers AI", true, 413, R"({"errors":[],"error":{"message":"payload"}})", "invalid",
       "the state is too large for Ulvane (64K tokens): HTTP 413: payload",
       "the Ulvane request was not valid: the state is too large for Ulvane (64K tokens): HTTP 413: payload"},
      {"429", false, 429, "slow down", "retryable", "HTTP 429: slow down", "quib is unavailable right now: HTTP 429: slow down"},
      {"503 on Workers AI", true, 503, "<html>busy</html>", "retryable", "HTTP 503: <html>busy</html>",
       "Ulvane is unavailable right now: HTTP 503: <html>busy</html>"},
      {"long plain text is cut to 200 characters", false, 500, long_text, "retryable",
       "HTTP 500: " + std::string(200, 'x'), "quib is unavailable right now: HTTP 500: " + std::string(200, 'x')},
      {"Cloudflare message that is not a string", true, 400, R"({"errors":[{"message":7}]})", "invalid",
       R"(HTTP 400: {"errors":[{"message":7}]})", R"(the Ulvane request was not valid: HTTP 400: {"errors":[{"message":7}]})"},
      {"200 that is not JSON", false, 200, "ok!", "other",
       "unreadable response: expected value at line 1 column 1", "quib failed: unreadable response: expected value at line 1 column 1"},
      {"200 without answers", false, 200, R"({"model":"m"})", "other", "the response has no answers",
       "quib failed: the response has no answers"},
      {"200 with an untyped answer", false, 200, R"({"answers":{"b":{"type":"noul"},"a":{"type":"rank"}}})", "other",
       "answer 'a' is not a typed quib answer", "quib failed: answer 'a' is not a typed quib answer"},
      {"Workers AI without success and errors", true, 200, R"({"success":false,"errors":[]})", "other",
       "Workers AI did not report success", "Ulvane failed: Workers AI did not report success"},
      {"Workers AI with its error message", true, 200, R"({"success":false,"errors":[{"message":"model busy"}]})", "other",
       "model busy", "Ulvane failed: model busy"},
      {"Workers AI without result", true, 200, R"({"success":true})", "other",
       "the Workers AI response has no result", "Ulvane failed: the Workers AI response has no result"},
  };
  for (const OutcomeRow& row : rows) {
    SCOPED_TRACE(row.name);
    // One reply is queued for one call, so the rows stay independent of each other although they
    // share a server.
    server_.enqueue(CannedResponse::with_status(row.status, row.body));
    const json::Object out = call(row.ulvane ? ulvane_route() : openrouter_route());
    // Comparing the whole error object, and not just its two members, also catches a member that
    // shouldn't be there.
    const json::Value expected_error = json::Object{{"class", row.error_class}, {"message", row.message}};
    EXPECT_EQ(*out.find("ok"), json::Value(false));
    ASSERT_NE(out.find("error"), nullptr);
    EXPECT_EQ(quib_json_text(*out.find("error")), quib_json_text(expected_error));
    EXPECT_EQ(out.find("display")->as_string(), row.display);
    // The request had passed the check before the service failed, so "dlp" is present even in an
    // error result. PlanningFailuresSendNothing shows the opposite case.
    EXPECT_EQ(out.find("dlp")->as_string(), "allow");
    EXPECT_EQ(out.find("decision_provider")->as_string(), row.ulvane ? "cloudflare_ulvane" : "openrouter_quib");
  }
}

TEST_F(QuibRunTest, NoReplyIsRetryableAndNamesTheService) {
  test::RefusingLoopbackPort refusing;
  // Replaces the fixture's endpoints, so that both routes now meet a port that refuses the
  // connection instead of server_.
  endpoints_ = {refusing.url(""), refusing.url("")};
  for (bool ulvane : {false, true}) {
    const json::Object out = call(ulvane ? ulvane_route() : openrouter_route());
    const json::Value* error = out.find("error");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->find("class")->as_string(), "retryable");
    const std::string prefix = ulvane ? "could not reach Cloudflare: " : "could not reach OpenRouter: ";
    // rfind with position 0 can match only at the very start, which makes this a starts-with test.
    // The rest of the message is the transport's own wording and is left open.
    EXPECT_EQ(error->find("message")->as_string().rfind(prefix, 0), 0u) << error->find("message")->as_string();
    EXPECT_EQ(out.find("display")->as_string().rfind(ulvane ? "Ulvane is unavailable right now: " : "quib is unavailable right now: ", 0), 0u);
  }
}

TEST_F(QuibRunTest, AKeyEchoedByTheServiceNeverReachesTheResult) {
  // The )" after "bad key " closes the raw literal, so the key is spliced into the middle of a
  // valid JSON message. The second reply is plain text, which reaches the message by the other
  // path.
  server_.enqueue(CannedResponse::with_status(400, R"({"error":{"message":"bad key )" + kRunKey + R"("}})"));
  server_.enqueue(CannedResponse::with_status(418, "key was " + kRunKey));
  for (int i = 0; i < 2; ++i) {
    // The search runs over the whole serialized result, so it covers the display text as well as
    // the error message.
    const std::string text = quib_json_text(json::Value(call(openrouter_route())));
    EXPECT_EQ(text.find(kRunKey), std::string::npos) << text;
    EXPECT_NE(text.find("[redacted]"), std::string::npos) << text;
  }
}

TEST_F(QuibRunTest, PlanningFailuresSendNothing) {
  // Without a key the call fails while planning. The result then has no "dlp" member, and the
  // advice is the one for adding a key, not for replacing it.
  const json::Object no_key = call(openrouter_route(), std::nullopt);
  EXPECT_EQ(quib_json_text(json::Value(no_key)),
            "{\"advice\":\"add an OpenRouter key: save one on this Mac with `kibo-mcp key add openrouter` or set KIBO_OPENROUTER_API_KEY\","
            "\"decision_provider\":\"openrouter_quib\",\"display\":\"OpenRouter did not accept the key: add an OpenRouter key to the OpenRouter profile to use quib\","
            "\"error\":{\"class\":\"auth\",\"message\":\"add an OpenRouter key to the OpenRouter profile to use quib\"},\"ok\":false}");
  const json::Object openai = call({DecisionRoute::Kind::Openai, ""});
  EXPECT_EQ(openai.find("decision_provider")->as_string(), "openai_decisions");
  EXPECT_EQ(openai.find("display")->as_string(),
            "OpenAI Decisions is unavailable: OpenAI has not published the Decisions API contract (DEC-1)");
  EXPECT_EQ(openai.find("dlp"), nullptr);
  // The count covers both calls above.
  EXPECT_EQ(server_.request_count(), 0u);
}

// One failed result, described by provider, error class and message, and the advice it should
// receive. In these rows key_given changes the outcome only for OpenRouter auth errors.
struct AdviceRow {
  const char* name;
  const char* provider;
  const char* error_class;
  const char* message;
  bool key_given;
  const char* advice;  // nullptr: none
};

TEST(QuibAdviceTest, AdviceTexts) {
  const char* ulvane_advice =
      "Ulvane needs a Cloudflare API token and account id: save them with `kibo-mcp key add "
      "cloudflare` and `kibo-mcp key add cloudflare-account`, or set KIBO_CLOUDFLARE_API_TOKEN "
      "and KIBO_CLOUDFLARE_ACCOUNT_ID";
  const char* replace_key =
      "OpenRouter refused this key (expired, revoked, or not allowed): replace it with `kibo-mcp "
      "key add openrouter` or update KIBO_OPENROUTER_API_KEY";
  const char* add_key =
      "add an OpenRouter key: save one on this Mac with `kibo-mcp key add openrouter` or set "
      "KIBO_OPENROUTER_API_KEY";
  // Provider and class aren't always enough: the account id row has class invalid and still gets
  // the Ulvane advice, while the "model busy" row of the same provider gets none.
  const AdviceRow rows[] = {
      {"openrouter auth with a key", "openrouter_quib", "auth", "HTTP 401", true, replace_key},
      {"openrouter auth without a key", "openrouter_quib", "auth", "add an OpenRouter key", false, add_key},
      {"openrouter other", "openrouter_quib", "retryable", "HTTP 503: x", true, nullptr},
      {"ulvane auth", "cloudflare_ulvane", "auth", "HTTP 403", true, ulvane_advice},
      {"ulvane account id", "cloudflare_ulvane", "invalid", "a Cloudflare account id is 32 hexadecimal characters", true, ulvane_advice},
      {"ulvane other", "cloudflare_ulvane", "other", "model busy", true, nullptr},
      {"openai refusal", "openai_decisions", "unavailable", "OpenAI Decisions is unavailable", false, nullptr},
  };
  for (const AdviceRow& row : rows) {
    SCOPED_TRACE(row.name);
    json::Object object{{"ok", false},
                        {"error", json::Object{{"class", row.error_class}, {"message", row.message}}},
                        {"decision_provider", row.provider}};
    // Adds "advice" to the object in place, and leaves the member out altogether when there is
    // nothing to advise.
    quib_auth_advice(object, row.key_given);
    const json::Value* advice = object.find("advice");
    if (row.advice == nullptr) {
      EXPECT_EQ(advice, nullptr);
    } else {
      ASSERT_NE(advice, nullptr);
      EXPECT_EQ(advice->as_string(), row.advice);
    }
  }
}

// The string "true" counts as an error, since only the boolean passes. The result travels as JSON
// text inside a JSON string, hence the escaped quotes; that inner text has sorted members, while
// the outer object keeps "type" ahead of "text".
TEST(QuibToolResultTest, IsErrorUnlessOkIsExactlyTrue) {
  const json::Value ok = quib_tool_result(json::Object{{"ok", true}, {"b", 1}, {"a", 2}});
  EXPECT_EQ(json::write(ok), R"j({"content":[{"type":"text","text":"{\"a\":2,\"b\":1,\"ok\":true}"}],"isError":false})j");
  EXPECT_EQ(*quib_tool_result(json::Object{{"ok", "true"}}).find("isError"), json::Value(true));
  EXPECT_EQ(*quib_tool_result(json::Object{{"ok", false}}).find("isError"), json::Value(true));
}

}  // namespace
}  // namespace kibo::core
