/*
 * Runs model calls against scripted loopback servers and compares both the request that arrived
 * and the outcome that came back. Replies are queued before the call and used up in order, so each
 * queue spells out the exchange a test expects, and the request count exposes a repeat. Most calls
 * share the context from live_context(); a test that changes the environment, the time-out or the
 * sending makes its own TestContext. Provider failures come back as outcomes, which
 * classify_model_failure then sorts into classes such as auth or transport.
 */
#include "core/llm_client/llm_client.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/json.h"
#include "core/llm_client/llm_probe.h"
#include "core/providers/provider_table.h"
#include "tests/support/fake_provider.h"
#include "tests/support/test_context.h"

namespace kibo::core {
namespace {

using test::CannedResponse;
using test::LoopbackHttpServer;

// Tests look for this exact text in failure messages: the 403 case expects [redacted] in its
// place, and the time-out case expects not to find it.
constexpr std::string_view kKey = "sk-test-0123456789abcdefghijklmnop";

// The style decides the path added to the server's /v1 base: OpenAiChat requests arrive at
// /v1/chat/completions and AnthropicMessages requests at /v1/messages. Options stay at their
// defaults, so a test that needs a token limit or sampling values sets them on the returned copy.
OwnerKeyBackend backend_at(const LoopbackHttpServer& server, ApiStyle style) {
  OwnerKeyBackend b;
  b.endpoint = route_endpoint_url(style, server.url("/v1"));
  b.key = std::string(kKey);
  b.model = "model-a";
  return b;
}

// Only the prompt is filled in. Tests that depend on the attempt, the token limit or the time
// limit set that field themselves.
ModelCallRequest prompt(std::string text = "hello") {
  ModelCallRequest r;
  r.prompt = std::move(text);
  return r;
}

// The parse result is dereferenced unchecked, so the caller must pass a request whose body is
// JSON.
json::Value body_of(const test::ReceivedRequest& r) { return *json::parse(r.body); }

// The context of these calls: requests really go to the loopback servers.
const platform::Context& live_context() {
  // Built on the first call and then shared by the tests that use it, so a setting changed here
  // would carry over into later tests.
  static test::TestContext context("kibo-llm-client");
  // The comma expression makes send_for_real run once, after the context exists; the stored true
  // only gives the static something to hold.
  static const bool sending = (test::send_for_real(context), true);
  (void)sending;
  return context;
}

TEST(OpenAiChatCall, SendsSortedBodyWithTemperatureZeroAndReturnsContent) {
  LoopbackHttpServer server;
  server.enqueue(test::openai_chat_reply("the answer"));
  const ModelCallOutcome out =
      openai_chat_call(live_context(), backend_at(server, ApiStyle::OpenAiChat), prompt());
  EXPECT_EQ(out, ModelCallOutcome::text_of("the answer"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(*requests[0].header("Authorization"), "Bearer " + std::string(kKey));
  // The whole body is compared as text, so key order counts. A temperature of 0.0 is sent although
  // the request set none, and max_tokens is absent because no limit was given.
  EXPECT_EQ(requests[0].body,
            R"({"messages":[{"content":"hello","role":"user"}],"model":"model-a","temperature":0.0})");
}

TEST(OpenAiChatCall, RetriesOnceWithoutSamplingWhenTheModelRejectsAParameter) {
  LoopbackHttpServer server;
  // A 400 that names an unsupported parameter is the one status in these tests that the call
  // answers with a second request of its own. The queue therefore holds the refusal first and the
  // good reply after it.
  server.enqueue(CannedResponse::with_status(
      400, R"({"error":{"message":"Unsupported parameter: 'max_completion_tokens'"}})"));
  server.enqueue(test::openai_chat_reply("ok"));
  OwnerKeyBackend b = backend_at(server, ApiStyle::OpenAiChat);
  b.options.max_tokens = 64;
  b.options.top_p = 0.5;
  EXPECT_EQ(openai_chat_call(live_context(), b, prompt()).kind, ModelCallOutcome::Kind::Text);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const json::Value second = body_of(requests[1]);
  // The repeat keeps the limit of 64, under the name max_tokens, while temperature and top_p are
  // dropped altogether, although the refusal named neither of them.
  EXPECT_EQ(*second.find("max_tokens"), json::Value(64));
  EXPECT_EQ(second.find("temperature"), nullptr);
  EXPECT_EQ(second.find("top_p"), nullptr);
  EXPECT_EQ(second.find("max_completion_tokens"), nullptr);
}

TEST(OpenAiChatCall, ReplyShapesWithoutText) {
  struct Case {
    std::string body;
    ModelCallOutcome::Kind kind;
  };
  // A valid reply with no choices or with null content is NoText, but an empty string is still
  // Text: the model did answer, with nothing in it. A body that isn't JSON is a Failure even with
  // status 200.
  const Case cases[] = {
      {R"({"choices":[]})", ModelCallOutcome::Kind::NoText},
      {R"({"choices":[{"message":{"content":null}}]})", ModelCallOutcome::Kind::NoText},
      {R"({"choices":[{"message":{"content":""}}]})", ModelCallOutcome::Kind::Text},
      {"not json", ModelCallOutcome::Kind::Failure},
  };
  for (const Case& c : cases) {
    // A new server for each case keeps a reply left unused by one case from reaching the next.
    LoopbackHttpServer server;
    server.enqueue(CannedResponse::with_status(200, c.body));
    EXPECT_EQ(
        openai_chat_call(live_context(), backend_at(server, ApiStyle::OpenAiChat), prompt()).kind,
        c.kind)
        << c.body;
  }
}

TEST(AnthropicMessagesCall, SendsTheDefaultLimitAndReportsTruncation) {
  // KIBO_ANTHROPIC_MAX_TOKENS is not set in the context.
  LoopbackHttpServer server;
  server.enqueue(test::anthropic_reply("hi there"));
  // The second reply stops for max_tokens, so its text "cut" is not returned as an answer; the
  // outcome carries the limit that was hit instead.
  server.enqueue(test::anthropic_reply("cut", "max_tokens"));
  const OwnerKeyBackend b = backend_at(server, ApiStyle::AnthropicMessages);
  EXPECT_EQ(anthropic_messages_call(live_context(), b, prompt()),
            ModelCallOutcome::text_of("hi there"));
  EXPECT_EQ(anthropic_messages_call(live_context(), b, prompt()),
            ModelCallOutcome::truncated(8192));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/messages");
  EXPECT_EQ(*requests[0].header("x-api-key"), kKey);
  EXPECT_EQ(*requests[0].header("anthropic-version"), "2023-06-01");
  // The Messages API requires max_tokens, so the default of 8192 is sent even though the request
  // names no limit.
  EXPECT_EQ(*body_of(requests[0]).find("max_tokens"), json::Value(8192));
}

// Status failures are outcomes for the caller's own fallback: no backend repeats them.
TEST(OwnerKeyCalls, StatusFailuresAreNotRetriedAndQuoteARedactedBody) {
  struct Case {
    CannedResponse response;
    std::string message;
    std::string failure_class;
  };
  // The accented letter takes bytes 300 and 301. A cut at 300 bytes would split it, so the quoted
  // body must end after the 299 x's and not in half a character.
  const std::string long_body = std::string(299, 'x') + "\xC3\xA9" + "tail";
  // The quoted body is trimmed at both ends, and an empty one leaves out the colon after the
  // status. Retry-After appears once as seconds and once as a date far ahead; neither may cause a
  // wait or a repeat inside the call. The cases are not const because each response is moved out
  // below.
  Case cases[] = {
      {CannedResponse::with_status(429, "slow down").header("Retry-After", "7"),
       "chat/completions request failed: status 429: slow down", "rate_limit"},
      {CannedResponse::with_status(429, "").header("Retry-After", "Wed, 21 Oct 2065 07:28:00 GMT"),
       "chat/completions request failed: status 429", "rate_limit"},
      {CannedResponse::with_status(503, "overloaded"),
       "chat/completions request failed: status 503: overloaded", "transport"},
      {CannedResponse::with_status(403, "  key " + std::string(kKey) + " is not allowed  "),
       "chat/completions request failed: status 403: key [redacted] is not allowed", "auth"},
      {CannedResponse::with_status(403, ""), "chat/completions request failed: status 403", "auth"},
      {CannedResponse::with_status(500, long_body),
       "chat/completions request failed: status 500: " + std::string(299, 'x'), "transport"},
  };
  for (Case& c : cases) {
    LoopbackHttpServer server;
    server.enqueue(std::move(c.response));
    // This reply would expose a hidden repeat: the first call would then return "second attempt"
    // with a count of 2. Left in the queue, it serves the caller's next call.
    server.enqueue(test::openai_chat_reply("second attempt"));
    const OwnerKeyBackend b = backend_at(server, ApiStyle::OpenAiChat);
    const ModelCallOutcome first = openai_chat_call(live_context(), b, prompt());
    EXPECT_EQ(first.kind, ModelCallOutcome::Kind::Failure);
    EXPECT_EQ(first.text, c.message);
    EXPECT_EQ(classify_model_failure(first), c.failure_class) << c.message;
    EXPECT_EQ(server.request_count(), 1u) << c.message;
    // The next attempt of the caller goes through.
    EXPECT_EQ(openai_chat_call(live_context(), b, prompt()),
              ModelCallOutcome::text_of("second attempt"));
  }
}

TEST(OwnerKeyCalls, AnthropicStatusFailureText) {
  LoopbackHttpServer server;
  server.enqueue(CannedResponse::with_status(401, R"({"error":"invalid x-api-key"})"));
  const ModelCallOutcome out = anthropic_messages_call(
      live_context(), backend_at(server, ApiStyle::AnthropicMessages), prompt());
  // Here error is a plain string and not an object, so there is no type or code to take from it:
  // only the status 401 is filled in, while the body is still quoted in the text.
  EXPECT_EQ(out, ModelCallOutcome::answered_failure(
                     R"(anthropic request failed: status 401: {"error":"invalid x-api-key"})",
                     ProviderAnswer{401, {}, {}}));
}

// A failure is classed by what the provider's answer says in its protocol: the status, then
// the structured error's code and type; never by words of the body, such as a request id.
TEST(OwnerKeyCalls, FailuresAreClassedByStatusAndStructuredTypeNotByTheBodysWords) {
  // The answer field holds what must be read out of the body, in the order status, type, code. The
  // class is checked separately, so a failure shows whether the reading or the sorting went wrong.
  struct Case {
    ApiStyle style;
    int status;
    std::string body;
    ProviderAnswer answer;
    std::string failure_class;
  };
  const std::string wordy_openai =
      R"({"error":{"message":"auth backend 401/403 hiccup","type":"server_error","code":null},)"
      R"("request_id":"req_8a40401403auth"})";
  // The j delimiter is needed because the text itself contains a closing parenthesis followed by a
  // quote, which would end a plain raw string early.
  const std::string wordy_anthropic =
      R"j({"type":"error","error":{"type":"api_error","message":"Internal error (auth 401 403)"},)j"
      R"("request_id":"req_8a40401403auth"})";
  // A null or absent code is read as empty, and a body that isn't JSON leaves type and code empty,
  // so the 502 row is classed by status alone despite its "401 403 unauthorized auth". The OpenAI
  // 401 row is auth although its type is invalid_request_error.
  const Case cases[] = {
      {ApiStyle::OpenAiChat, 500, wordy_openai, {500, "server_error", ""}, "transport"},
      {ApiStyle::AnthropicMessages, 500, wordy_anthropic, {500, "api_error", ""}, "transport"},
      {ApiStyle::OpenAiChat, 502, "401 403 unauthorized auth", {502, "", ""}, "transport"},
      {ApiStyle::OpenAiChat, 401,
       R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error","code":"invalid_api_key"}})",
       {401, "invalid_request_error", "invalid_api_key"}, "auth"},
      {ApiStyle::AnthropicMessages, 401,
       R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})",
       {401, "authentication_error", ""}, "auth"},
      {ApiStyle::AnthropicMessages, 403,
       R"({"type":"error","error":{"type":"permission_error","message":"not allowed"}})",
       {403, "permission_error", ""}, "auth"},
      {ApiStyle::AnthropicMessages, 529,
       R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       {529, "overloaded_error", ""}, "transport"},
      {ApiStyle::OpenAiChat, 404,
       R"({"error":{"message":"The model does not exist","type":"invalid_request_error","code":"model_not_found"}})",
       {404, "invalid_request_error", "model_not_found"}, "model_not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    LoopbackHttpServer server;
    server.enqueue(CannedResponse::with_status(c.status, c.body));
    const OwnerKeyBackend b = backend_at(server, c.style);
    const ModelCallOutcome out = c.style == ApiStyle::OpenAiChat
                                     ? openai_chat_call(live_context(), b, prompt())
                                     : anthropic_messages_call(live_context(), b, prompt());
    ASSERT_EQ(out.kind, ModelCallOutcome::Kind::Failure);
    EXPECT_EQ(out.answer, c.answer);
    EXPECT_EQ(classify_model_failure(out), c.failure_class);
  }
}

TEST(OwnerKeyCalls, ATimedOutCallIsATransportFailure) {
  LoopbackHttpServer server;
  server.enqueue(CannedResponse::hang());
  test::ProviderRedirect redirect(server);
  // The server never answers, so this short limit is what ends the call: after 300 ms, not after
  // the default of five minutes.
  redirect.set_timeout(std::chrono::milliseconds(300));
  test::TestContext context;
  context.http().forward_to(redirect);
  OwnerKeyBackend b;
  // The backend names the provider's public address, and the redirect carries the request to the
  // loopback server instead.
  b.endpoint = "https://api.openai.com/v1/chat/completions";
  b.key = std::string(kKey);
  b.model = "m";
  const ModelCallOutcome out = openai_chat_call(context, b, prompt());
  ASSERT_EQ(out.kind, ModelCallOutcome::Kind::Failure);
  EXPECT_TRUE(out.text.starts_with("chat/completions request failed: ")) << out.text;
  EXPECT_EQ(out.text.find(kKey), std::string::npos);
  EXPECT_EQ(classify_model_failure(out), "transport");
}

// "length" is the OpenAI-style stop at the token limit: the text is cut off, so the call is a
// truncation with the limit it ran into (the request's, else the host's default reservation).
TEST(OpenAiChatCall, AReplyStoppedAtTheTokenLimitIsTruncated) {
  // Builds a complete chat reply whose only unusual part is finish_reason "length"; its text must
  // not come back as an answer.
  auto cut = [](std::string_view text) {
    json::Array choices;
    choices.push_back(json::Object{{"index", 0},
                                   {"message", json::Object{{"role", "assistant"}, {"content", text}}},
                                   {"finish_reason", "length"}});
    return test::json_reply(json::Object{{"id", "chatcmpl-1"}, {"choices", choices}});
  };
  LoopbackHttpServer server;
  server.enqueue(cut("cut off mid"));
  server.enqueue(cut("cut off mid"));
  OwnerKeyBackend b = backend_at(server, ApiStyle::OpenAiChat);
  EXPECT_EQ(openai_chat_call(live_context(), b, prompt()), ModelCallOutcome::truncated(8192));
  ModelCallRequest raised = prompt();
  // The limit reported follows the request: the same reply gives 8192 without a limit and 16384
  // with this one.
  raised.max_tokens = 16384;
  EXPECT_EQ(openai_chat_call(live_context(), b, raised), ModelCallOutcome::truncated(16384));

  LoopbackHttpServer route;
  // The hosted route puts text and finish_reason at the top level, without a choices array, yet
  // must lead to the same outcome.
  route.enqueue(test::json_reply(json::Object{{"text", "cut off mid"}, {"finish_reason", "length"}}));
  HostedRouteBackend hosted{{{"openai", "m1"}}, route.url("/"), "tok"};
  EXPECT_EQ(hosted_route_call(live_context(), hosted, prompt()), ModelCallOutcome::truncated(8192));
}

// A call's time-out, connect included, is never more than the time its caller has left.
TEST(OwnerKeyCalls, TheCallsTimeLimitCutsItsTimeOuts) {
  struct Case {
    std::optional<std::chrono::milliseconds> limit;
    std::chrono::milliseconds whole;
    std::chrono::milliseconds connect;
  };
  // Each time-out is the smaller of the caller's limit and its default, 300,000 ms for the whole
  // call and 30,000 ms for connecting. A limit of 60,000 cuts only the first, 2,500 cuts both, and
  // 0 is raised to 1 ms.
  const Case cases[] = {
      {std::nullopt, std::chrono::milliseconds(300'000), std::chrono::milliseconds(30'000)},
      {std::chrono::milliseconds(60'000), std::chrono::milliseconds(60'000),
       std::chrono::milliseconds(30'000)},
      {std::chrono::milliseconds(2'500), std::chrono::milliseconds(2'500),
       std::chrono::milliseconds(2'500)},
      {std::chrono::milliseconds(0), std::chrono::milliseconds(1), std::chrono::milliseconds(1)},
  };
  for (const Case& c : cases) {
    test::TestContext context;  // nothing is sent: the sender only records
    OwnerKeyBackend b;
    b.endpoint = "https://api.openai.com/v1/chat/completions";
    b.key = std::string(kKey);
    b.model = "m";
    ModelCallRequest r = prompt();
    r.time_limit = c.limit;
    (void)openai_chat_call(context, b, r);
    // Reuses the backend with only the endpoint changed. Outcomes are ignored, as the recorded
    // time-outs are what is tested.
    b.endpoint = "https://api.anthropic.com/v1/messages";
    (void)anthropic_messages_call(context, b, r);
    (void)hosted_route_call(context, HostedRouteBackend{{{"openai", "m"}}, "https://route.example", "t"}, r);
    const auto requests = context.http().requests();
    // One record for each of the three call functions, so the loop below holds all of them to the
    // same limits.
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) {
      EXPECT_EQ(request.timeout, c.whole) << request.url;
      EXPECT_EQ(request.connect_timeout, c.connect) << request.url;
    }
  }
}

TEST(HostedRouteCall, UsesTheEntryOfTheAttemptAndTreatsBlankTextAsEmpty) {
  LoopbackHttpServer server;
  server.enqueue(test::json_reply(json::Object{{"text", "  "}}));
  HostedRouteBackend b{{{"openai", "m1"}, {"anthropic", "m2"}}, server.url("/base/"), "tok"};
  ModelCallRequest r = prompt("p");
  // Attempt 5 lies beyond the two entries and must still land on the second, anthropic with m2.
  r.attempt = 5;
  EXPECT_EQ(hosted_route_call(live_context(), b, r), ModelCallOutcome::empty_reply());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The base ends in a slash, and joining it with the route's path must not double that slash.
  EXPECT_EQ(requests[0].target, "/base/v1/route");
  // Unset values are written as null here, whereas the chat body above leaves max_tokens out.
  EXPECT_EQ(requests[0].body,
            R"({"max_tokens":null,"model":"m2","prompt":"p","provider":"anthropic","temperature":null})");
}

TEST(BackendList, PicksByAttemptAndRefusesAnEmptyList) {
  BackendList list = {[](const ModelCallRequest&) { return ModelCallOutcome::text_of("a"); },
                      [](const ModelCallRequest&) { return ModelCallOutcome::text_of("b"); }};
  ModelCallRequest r = prompt();
  r.attempt = 0;
  EXPECT_EQ(backend_list_call(list, r).text, "a");
  r.attempt = 9;
  EXPECT_EQ(backend_list_call(list, r).text, "b");
  // With no backend to pick, the call reports a Failure outcome and does not index into the list.
  EXPECT_EQ(backend_list_call({}, r).kind, ModelCallOutcome::Kind::Failure);
}

TEST(AnthropicMaxTokens, ReadsThePositiveWholeNumber) {
  // Blanks around the number and a leading plus are accepted. Zero, a negative number and plain
  // words all fall back to 8192.
  const std::pair<const char*, uint64_t> cases[] = {
      {" 1024 ", 1024}, {"+77", 77}, {"0", 8192}, {"-5", 8192}, {"lots", 8192}};
  test::TestContext context;
  for (const auto& [text, want] : cases) {
    context.set_env("KIBO_ANTHROPIC_MAX_TOKENS", text);
    EXPECT_EQ(anthropic_max_tokens(context), want) << text;
  }
  // Read at every call, so the value of the moment counts; not UTF-8 counts as unset.
  context.set_env("KIBO_ANTHROPIC_MAX_TOKENS", "\xff");
  EXPECT_EQ(anthropic_max_tokens(context), 8192u);
  context.set_env("KIBO_ANTHROPIC_MAX_TOKENS", std::nullopt);
  EXPECT_EQ(anthropic_max_tokens(context), 8192u);
}

}  // namespace
}  // namespace kibo::core
