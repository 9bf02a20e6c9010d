// The local chat API in one process: settings, request preparation and event translation as
// tables, then the real server on a loopback port against the loopback fake provider, spoken
// to by raw sockets and by the official `openai` npm client.
#include "runner/serve_api/serve_api.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/process.h"
#include "base/utf8.h"
#include "base/version.h"
#include "tests/runner/malformed_chunked.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/raw_http.h"
#include "tests/support/sse_fake_upstream.h"
#include "tests/support/test_context.h"

namespace kibo::runner {
namespace {

// The clock of the frames' `created` times.
const time::SystemClock kClock;

// The context the server runs with.
const platform::Context& server_context() {
  static test::TestContext context("kibo-serve-api");
  return context;
}

using test::closed_by_server;
using test::connect_to;
using test::raw_exchange;
using test::RawReply;
using test::SseFakeUpstream;
using test::SseScript;
using test::SseShape;

// ---------------------------------------------------------------- settings

EnvironmentLookup environment_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

bool known(std::string_view id) { return id == "openai" || id == "anthropic" || id == "deepseek"; }

TEST(ServeApiSettings, DefaultsWithNothingSet) {
  auto config = build_serve_api_config({}, "/cfg", known, environment_of({}));
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->host, "127.0.0.1");
  EXPECT_EQ(config->port, 4141);
  EXPECT_FALSE(config->token);
  EXPECT_FALSE(config->provider_override);
  EXPECT_EQ(config->connect_timeout.count(), 10);
  EXPECT_EQ(config->upstream_request_timeout.count(), 30);
  EXPECT_EQ(config->first_frame_timeout.count(), 60);
  EXPECT_EQ(config->idle_frame_timeout.count(), 180);
  EXPECT_EQ(config->total_stream_timeout.count(), 1800);
  EXPECT_EQ(config->downstream_send_timeout.count(), 5);
}

TEST(ServeApiSettings, ReadingRules) {
  struct Case {
    const char* name;
    commands::ServeApi options;
    std::map<std::string, std::string> env;
    std::string host;
    uint16_t port;
    std::optional<std::string> provider;
    uint64_t idle;
  };
  commands::ServeApi blank_host;
  blank_host.host = "   ";
  commands::ServeApi port_option;
  port_option.port = 9000;
  commands::ServeApi mixed_provider;
  mixed_provider.provider = " OpenAI ";
  commands::ServeApi auto_provider;
  auto_provider.provider = " AUTO ";
  const std::vector<Case> cases = {
      {"port above u16", {}, {{"KIBO_SERVE_API_PORT", "70000"}}, "127.0.0.1", 4141, {}, 180},
      {"port word", {}, {{"KIBO_SERVE_API_PORT", "abc"}}, "127.0.0.1", 4141, {}, 180},
      {"port option wins", port_option, {{"KIBO_SERVE_API_PORT", "1234"}}, "127.0.0.1", 9000, {}, 180},
      {"port with spaces", {}, {{"KIBO_SERVE_API_PORT", " 8080 "}}, "127.0.0.1", 8080, {}, 180},
      {"blank host option ignores variable", blank_host, {{"KIBO_SERVE_API_HOST", "127.0.0.9"}}, "127.0.0.1", 4141, {}, 180},
      {"host from variable", {}, {{"KIBO_SERVE_API_HOST", "127.1.2.3"}}, "127.1.2.3", 4141, {}, 180},
      {"loopback with spaces", {}, {{"KIBO_SERVE_API_HOST", " localhost "}}, " localhost ", 4141, {}, 180},
      {"provider lower-cased", mixed_provider, {}, "127.0.0.1", 4141, "openai", 180},
      {"auto means none", auto_provider, {{"KIBO_SERVE_API_PROVIDER", "anthropic"}}, "127.0.0.1", 4141, {}, 180},
      {"blank provider variable", {}, {{"KIBO_SERVE_API_PROVIDER", "  "}}, "127.0.0.1", 4141, {}, 180},
      {"idle word", {}, {{"KIBO_SERVE_API_IDLE_FRAME_TIMEOUT_SECS", "soon"}}, "127.0.0.1", 4141, {}, 180},
      {"idle zero", {}, {{"KIBO_SERVE_API_IDLE_FRAME_TIMEOUT_SECS", "0"}}, "127.0.0.1", 4141, {}, 0},
  };
  for (const Case& c : cases) {
    auto config = build_serve_api_config(c.options, "/cfg", known, environment_of(c.env));
    ASSERT_TRUE(config.ok()) << c.name;
    EXPECT_EQ(config->host, c.host) << c.name;
    EXPECT_EQ(config->port, c.port) << c.name;
    EXPECT_EQ(config->provider_override, c.provider) << c.name;
    EXPECT_EQ(static_cast<uint64_t>(config->idle_frame_timeout.count()), c.idle) << c.name;
  }
}

TEST(ServeApiSettings, RefusalsAndLoopbackRule) {
  commands::ServeApi open_host;
  open_host.host = "0.0.0.0";
  auto refused = build_serve_api_config(open_host, "/cfg", known, environment_of({}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "refusing to bind 0.0.0.0 without an auth token: a non-loopback bind exposes the BYOK "
            "proxy to the network. Set KIBO_SERVE_API_TOKEN, or bind 127.0.0.1");
  EXPECT_TRUE(build_serve_api_config(open_host, "/cfg", known,
                                     environment_of({{"KIBO_SERVE_API_TOKEN", "t0ken"}}))
                  .ok());
  EXPECT_FALSE(build_serve_api_config(open_host, "/cfg", known,
                                      environment_of({{"KIBO_SERVE_API_TOKEN", "   "}}))
                   .ok());

  commands::ServeApi unknown;
  unknown.provider = " Nope ";
  auto bad = build_serve_api_config(unknown, "/cfg", known, environment_of({}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "unsupported serve-api provider override: Nope");

  for (const char* host : {"127.0.0.1", "localhost", "::1", "[::1]", "127.0.0.2", " localhost ",
                           "LOCALHOST", "localhost.", "127.1"}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  for (const char* host : {"10.0.0.5", "0.0.0.0", "128.0.0.1", "127.evil.com", "127.0.0.1:80",
                           "localhost.evil.com"}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
  EXPECT_EQ(max_concurrent_setting(std::nullopt), 32u);
  EXPECT_EQ(max_concurrent_setting("0"), 32u);
  EXPECT_EQ(max_concurrent_setting("-3"), 32u);
  EXPECT_EQ(max_concurrent_setting("abc"), 32u);
  EXPECT_EQ(max_concurrent_setting(" 8 "), 8u);
  // The shared number reader's rule: a leading '+' and leading zeros are a number.
  EXPECT_EQ(max_concurrent_setting("+64"), 64u);
  EXPECT_EQ(max_concurrent_setting(" 064\t"), 64u);
  EXPECT_EQ(max_concurrent_setting("6 4"), 32u);
  EXPECT_EQ(max_concurrent_setting("18446744073709551616"), 32u);
  EXPECT_EQ(max_concurrent_setting("18446744073709551615"), 1'000'000u);
}

// ---------------------------------------------------------------- server-sent events

TEST(ServeApiEvents, SplitsOnBothSeparatorsAcrossPieces) {
  std::string buffer = "data: a\n\nevent: e\r\ndata: b\r\ndata: c\r\n\r\n: keep-alive\n\ndata: d\n";
  SseSplit split = split_sse_events(buffer, false);
  ASSERT_EQ(split.events.size(), 2u);
  EXPECT_EQ(split.events[0], (SseEvent{std::nullopt, "a"}));
  EXPECT_EQ(split.events[1], (SseEvent{"e", "b\nc"}));
  EXPECT_TRUE(split.block_completed);
  EXPECT_EQ(buffer, "data: d\n");

  buffer += "\n";  // the separator completes in the next piece
  split = split_sse_events(buffer, false);
  ASSERT_EQ(split.events.size(), 1u);
  EXPECT_EQ(split.events[0].data, "d");

  // The separators alternate: each is looked for again once the split has passed it.
  buffer = "data: 1\r\n\r\ndata: 2\n\ndata: 3\r\n\r\ndata: 4\n\ndata: 5\r\n\r\ndata: 6\n\nda";
  split = split_sse_events(buffer, false);
  ASSERT_EQ(split.events.size(), 6u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(split.events[i].data, std::to_string(i + 1));
  EXPECT_EQ(buffer, "da");

  buffer = ": only a comment\n\n";
  split = split_sse_events(buffer, false);
  EXPECT_TRUE(split.events.empty());
  EXPECT_TRUE(split.block_completed);

  buffer = "data: [DONE]";
  split = split_sse_events(buffer, false);
  EXPECT_TRUE(split.events.empty());
  EXPECT_FALSE(split.block_completed);
  split = split_sse_events(buffer, true);
  ASSERT_EQ(split.events.size(), 1u);
  EXPECT_EQ(split.events[0].data, "[DONE]");
  EXPECT_TRUE(buffer.empty());

  EXPECT_FALSE(parse_sse_event("event: ping"));
  EXPECT_FALSE(parse_sse_event("data: \xff"));
  EXPECT_EQ(parse_sse_event("data:")->data, "");
  EXPECT_EQ(parse_sse_event("data:  two spaces")->data, " two spaces");
}

std::vector<std::string> describe_actions(const std::vector<TranslateAction>& actions) {
  std::vector<std::string> out;
  for (const auto& a : actions) {
    if (auto* t = std::get_if<TextAction>(&a)) out.push_back("text:" + t->text);
    if (auto* f = std::get_if<FinishAction>(&a)) out.push_back("finish:" + f->reason.value_or("-"));
    if (auto* e = std::get_if<FailAction>(&a)) {
      out.push_back("fail:" + e->message + "/" + e->error_type.value_or("-"));
    }
  }
  return out;
}

TEST(ServeApiEvents, TranslatesBothProtocols) {
  struct Case {
    bool anthropic;
    std::vector<std::string> data;  // in order, one state
    std::vector<std::string> expected;
    std::optional<std::string> finish_reason;
  };
  const std::vector<Case> cases = {
      {false,
       {R"({"choices":[{"delta":{"role":"assistant"}}]})", R"({"choices":[{"delta":{"content":"Hel"}}]})",
        R"({"choices":[{"delta":{"content":"lo"}}]})", R"({"choices":[{"delta":{},"finish_reason":"stop"}]})",
        "[DONE]"},
       {"text:Hel", "text:lo", "finish:stop"},
       "stop"},
      {false, {R"({"choices":[],"usage":{"total_tokens":3}})", " [DONE] "}, {"finish:-"}, std::nullopt},
      {true,
       {R"({"type":"message_start","message":{}})", R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"Hi"}})",
        R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{"}})",
        R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"}})", R"({"type":"message_stop"})"},
       {"text:Hi", "finish:length"},
       "length"},
      {true, {R"({"type":"message_stop"})"}, {"finish:stop"}, std::nullopt},
      {true,
       {R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", R"({"type":"message_stop"})"},
       {"fail:Overloaded/overloaded_error"},
       "error"},
      {true, {R"({"type":"error"})"}, {"fail:upstream mid-stream error/-"}, "error"},
      // A finish reason is only ever one its protocol defines; any other text is "other".
      {false, {R"({"choices":[{"delta":{},"finish_reason":"content_filter"}]})"}, {"finish:content_filter"},
       "content_filter"},
      {false, {R"({"choices":[{"delta":{},"finish_reason":"sk-openai-SECRET"}]})"}, {"finish:other"}, "other"},
      {false, {R"({"choices":[],"choices":[{"delta":{},"finish_reason":"sk-openai-SECRET"}]})"},
       {"finish:other"}, "other"},
      {true, {R"({"type":"message_delta","delta":{"stop_reason":"stop_sequence"}})", R"({"type":"message_stop"})"},
       {"finish:stop_sequence"}, "stop_sequence"},
      {true, {R"({"type":"message_delta","delta":{"stop_reason":"sk-ant-SECRET"}})", R"({"type":"message_stop"})"},
       {"finish:other"}, "other"},
  };
  for (const Case& c : cases) {
    StreamState state;
    std::vector<std::string> got;
    for (const std::string& d : c.data) {
      auto actions = upstream_event_actions(SseEvent{std::nullopt, d}, c.anthropic, "p", state);
      ASSERT_TRUE(actions.ok()) << d;
      for (auto& s : describe_actions(*actions)) got.push_back(s);
    }
    EXPECT_EQ(got, c.expected) << c.data.front();
    EXPECT_EQ(state.finish_reason, c.finish_reason) << c.data.front();
  }
  for (const auto& [anthropic, data] : std::vector<std::pair<bool, std::string>>{
           {false, ""}, {false, R"({"type":"response.output_text.delta","delta":"x"})"},
           {true, "not json"}, {true, R"({"delta":{}})"}}) {
    StreamState state;
    auto actions = upstream_event_actions(SseEvent{std::nullopt, data}, anthropic, "deepseek", state);
    ASSERT_FALSE(actions.ok()) << data;
    EXPECT_EQ(actions.error(), "deepseek stream frame was malformed");
  }
}

TEST(ServeApiEvents, KnownChunkReadingMatchesTheTreeForEveryShape) {
  // `known`: whether the one-pass reader takes the shape itself (else the tree decides).
  struct Case {
    std::string data;
    bool known;
  };
  const std::string deep = std::string(126, '[') + std::string(126, ']');
  const std::string too_deep = std::string(127, '[') + std::string(127, ']');
  const std::vector<Case> cases = {
      // The common shapes.
      {R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{"content":"Hi"},"finish_reason":null}]})", true},
      {R"({"choices":[{"delta":{"role":"assistant","content":""},"logprobs":null,"finish_reason":null}]})", true},
      {R"({"choices":[{"delta":{},"finish_reason":"stop"}]})", true},
      {R"({"choices":[{"delta":{"content":"end"},"finish_reason":"length"}]})", true},
      {R"({"choices":[],"usage":{"prompt_tokens":1,"total_tokens":3}})", true},
      {R"({"choices":[{"delta":{"content":"a\"b\\c\/\u00e9\u20AC\b\f\r\t\n"}}]})", true},
      {R"({"choices":[{"delta":{"content":"x"}}],"n":[0,-1,2.5,-0.25,123456789012345,true,false,null]})", true},
      {" \r\n{ \"choices\" : [ { \"delta\" : { \"content\" : \"x\" } } ] } \n", true},
      {R"({"choices":[{"delta":{"content":"one"}},{"delta":{"content":"two"}}]})", true},
      {R"({"choices":[{"delta":{"content":"x","tool_calls":[{"index":0,"function":{"arguments":"{}"}}]}}]})", true},
      {R"({"choices":[{"delta":{"content":null},"finish_reason":null}]})", true},
      {R"({"choices":[{"delta":{"content":5}}]})", true},
      {R"({"choices":[{"delta":"text","finish_reason":7}]})", true},
      {R"({"choices":[{"finish_reason":"stop"}]})", true},
      {R"({"choices":[{"finish_reason":"sk-openai-SECRET"}]})", true},
      {R"({"choices":[{}]})", true},
      {R"({"ch\u006fices":[{"delta":{"content":"escaped key"}}]})", true},
      {R"({"choices":[{"delta":{"content":"x"}}],"choice":1,"choicesX":{}})", true},
      {R"({"x":[[[[[[[[[[[[[[1]]]]]]]]]]]]]],"choices":[]})", true},
      // Left to the tree: repeated keys (the last one counts there), other shapes.
      {R"({"choices":[{"delta":{"content":"first"}}],"choices":[{"delta":{"content":"last"}}]})", false},
      {R"({"choices":[{"delta":{"content":"a"},"delta":{"content":"b"}}]})", false},
      {R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", false},
      {R"({"choices":[{"finish_reason":"stop","finish_reason":null}]})", false},
      {R"({"choices":[{"finish_reason":null,"finish_reason":"length"}]})", false},
      {R"({"choices":[1,{"delta":{"content":"x"}}]})", false},
      {R"({"choices":[null]})", false},
      {R"({"choices":{"delta":{"content":"x"}}})", false},
      {R"({"choices":"none"})", false},
      {R"({"delta":{"content":"x"}})", false},
      {R"([{"choices":[]}])", false},
      // Left to the tree: what the one-pass reader is not sure to read the same way.
      {R"({"choices":[{"delta":{"content":"\ud83d\ude00"}}]})", false},
      {R"({"choices":[],"n":1e3})", false},
      {R"({"choices":[],"n":1234567890123456})", false},
      {R"({"x":)" + deep + R"(,"choices":[]})", false},
      // Malformed: the tree's refusal.
      {R"({"choices":[{"delta":{"content":"x"}}]} trailing)", false},
      {R"({"choices":[{"delta":{"content":"x"}}])", false},
      {R"({"choices":[{"delta":{"content":"x"}},]})", false},
      {R"({"choices":[{"delta":{"content":"\x"}}]})", false},
      {R"({"choices":[{"delta":{"content":"\ud800"}}]})", false},
      {"{\"choices\":[{\"delta\":{\"content\":\"tab\there\"}}]}", false},
      {R"({"choices":[{"delta":{"content":"x"}}],"n":01})", false},
      {R"({"choices":[{"delta":{"content":"x"}}],"n":-})", false},
      {R"({"choices":[{"delta":{"content":"x"}}],"n":tru})", false},
      {R"({"x":)" + too_deep + R"(,"choices":[]})", false},
      {R"({'choices':[]})", false},
      {"", false},
      {"[DONE]x", false},
  };
  const auto describe_all = [](const Result<std::vector<TranslateAction>>& r) {
    return r ? describe_actions(*r) : std::vector<std::string>{"error:" + r.error()};
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_openai_chunk(c.data).has_value(), c.known) << c.data;
    // From a fresh state and after an earlier finish reason, as within a stream.
    for (const std::optional<std::string>& before : {std::optional<std::string>(), std::optional<std::string>("length")}) {
      StreamState known_state{before, false};
      StreamState tree_state{before, false};
      const SseEvent event{std::nullopt, c.data};
      const auto known = upstream_event_actions(event, false, "p", known_state, EventReading::Known);
      const auto tree = upstream_event_actions(event, false, "p", tree_state, EventReading::Tree);
      EXPECT_EQ(describe_all(known), describe_all(tree)) << c.data;
      EXPECT_EQ(known_state.finish_reason, tree_state.finish_reason) << c.data;
      EXPECT_EQ(known_state.done, tree_state.done) << c.data;
    }
  }
  // A case the table expects the reader to take is read to the right fields.
  auto fields = read_openai_chunk(cases[0].data);
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->content, "Hi");
  EXPECT_EQ(fields->finish_reason, std::nullopt);
}

TEST(ServeApiEvents, FramesAndDetails) {
  const json::Value chunk = content_chunk(kClock, "m", "hi");
  const std::string frame = frame_text(chunk);
  EXPECT_EQ(frame.substr(0, 6), "data: ");
  EXPECT_EQ(frame.substr(frame.size() - 2), "\n\n");
  auto parsed = json::parse(frame.substr(6, frame.size() - 8));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->find("object")->as_string(), "chat.completion.chunk");
  EXPECT_EQ(parsed->find("id")->as_string().size(), std::string("chatcmpl-").size() + 36);
  EXPECT_NE(content_chunk(kClock, "m", "hi").find("id")->as_string(), parsed->find("id")->as_string());
  const std::string error = frame_text(error_chunk(kClock, "m", 502, "msg", "d"));
  EXPECT_NE(error.find(R"("choices":[{"delta":{},"finish_reason":"error_502","index":0}])"), std::string::npos);
  EXPECT_NE(error.find(R"("error":{"code":502,"detail":"d","message":"msg","type":"upstream_error"})"), std::string::npos);

  EXPECT_EQ(mask_key("key sk-1 and sk-1", " sk-1 "), "key [REDACTED] and [REDACTED]");
  EXPECT_EQ(upstream_error_detail(R"({"error":{"message":"  bad key sk-1 "}})", ""), "bad key sk-1");
  EXPECT_EQ(upstream_error_detail(R"({"error":{"message":"  bad key sk-1 "}})", "sk-1"), "bad key [REDACTED]");
  EXPECT_EQ(upstream_error_detail(R"({"message":"top"})", "sk-1"), "top");
  EXPECT_EQ(upstream_error_detail("  plain  ", "sk-1"), "plain");
  EXPECT_EQ(upstream_error_detail("   ", "sk-1"), "upstream returned an error status");
  EXPECT_EQ(upstream_error_detail(std::string(600, 'x'), "sk-1").size(), 512u);
  // The key is masked before the cut to 512 characters, wherever it falls.
  const std::string key = "sk-proj-0123456789abcdefghijklmnop";  // 34 characters
  for (size_t before : {470u, 480u, 500u, 511u, 512u}) {
    for (const std::string& body : {std::string(before, 'E') + key,
                                    R"({"error":{"message":")" + std::string(before, 'E') + key + R"("}})"}) {
      const std::string detail = upstream_error_detail(body, key);
      EXPECT_EQ(detail.find("sk-p"), std::string::npos) << before << ": " << detail.substr(before - 4);
      EXPECT_EQ(detail.substr(0, before), std::string(before, 'E'));
      EXPECT_LE(detail.size(), 512u);
    }
  }
  const std::string id = new_request_id();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id.substr(0, 4), "req_");
}

// ---------------------------------------------------------------- request preparation

// Providers whose addresses and keys the test decides.
class FakeProviders final : public ServeApiProviders {
 public:
  struct Entry {
    std::string id;
    bool anthropic = false;
    std::optional<std::string> key;
    std::vector<std::string> catalog;
    core::KeySource source = core::KeySource::MacKeychain;
  };
  std::vector<Entry> entries;
  std::vector<std::string> fallback = {"openrouter", "anthropic", "openai", "deepseek"};

  std::vector<std::string> provider_ids() const override {
    std::vector<std::string> ids;
    for (const Entry& e : entries) ids.push_back(e.id);
    return ids;
  }
  Result<core::ServeApiProviderRoute, core::ServeApiRouteError> provider_route(
      std::string_view name) const override {
    const std::string id = core::normalize_provider_id(name);
    for (const Entry& e : entries) {
      if (e.id != id) continue;
      std::string var = "KIBO_";
      for (char c : id) var.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
      return core::ServeApiProviderRoute{
          core::ProviderEndpoint{id, "https://api." + id + ".example/v1",
                                 e.anthropic ? core::ApiStyle::AnthropicMessages : core::ApiStyle::OpenAiChat},
          var + "_API_KEY", e.anthropic};
    }
    return err(core::ServeApiRouteError{core::ServeApiRouteError::Kind::UnsupportedProvider, id});
  }
  std::optional<core::ResolvedKey> resolve_key(const core::ServeApiProviderRoute& route) const override {
    for (const Entry& e : entries) {
      if (e.id == route.route.provider && e.key) return core::ResolvedKey{*e.key, e.source};
    }
    return std::nullopt;
  }
  bool catalog_carries(std::string_view provider, std::string_view model) const override {
    for (const Entry& e : entries) {
      if (e.id == provider) return std::find(e.catalog.begin(), e.catalog.end(), model) != e.catalog.end();
    }
    return false;
  }
  std::vector<std::string> fallback_order() const override { return fallback; }
};

json::Object request_of(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !v->is_object()) std::abort();
  return v->as_object();
}

FakeProviders three_providers() {
  FakeProviders p;
  p.entries = {{"openai", false, "sk-openai", {}}, {"anthropic", true, "sk-ant", {"claude-x"}},
               {"deepseek", false, "sk-deep", {}}};
  return p;
}

TEST(ServeApiPreparation, RefusalsInOrder) {
  const FakeProviders providers = three_providers();
  ServeApiConfig config;
  config.provider_override = "openai";
  const std::string ok_messages = R"("messages":[{"role":"user","content":"hi"}])";
  const std::vector<std::pair<std::string, ChatRefusal>> cases = {
      {R"({"stream":"yes","model":"m",)" + ok_messages + "}", {400, "stream must be a boolean"}},
      {R"({"stream":false,"model":"m",)" + ok_messages + "}", {400, "stream must be true"}},
      {R"({"model":"m"})", {400, "missing messages array"}},
      {R"({"model":"m","messages":[]})", {400, "messages array cannot be empty"}},
      {R"({"model":"  ","messages":[{"role":"tool","content":"x"}]})", {400, "empty model is not allowed"}},
      {R"({"model":"m","messages":[{"content":"x"}]})", {400, "each message must include a role"}},
      {R"({"model":"m","messages":[{"role":"tool","content":"x"}]})", {422, "unsupported message role: tool"}},
      {R"({"model":"m","messages":[{"role":"user"}]})", {400, "each message must include content"}},
      {R"({"model":"m","messages":[{"role":"user","content":null}]})", {422, "unsupported message content shape"}},
      {R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":{}}]}]})",
       {422, "unsupported message content shape"}},
      {"{" + ok_messages + "}", {400, "missing model"}},
      {R"({"model":5,)" + ok_messages + "}", {400, "empty model is not allowed"}},
      {R"({"model":"m","provider":"anthropic",)" + ok_messages + "}",
       {400, "provider override conflicts with request hint: anthropic"}},
  };
  for (const auto& [body, expected] : cases) {
    auto prepared = prepare_upstream_request(config, providers, request_of(body), "req_x");
    ASSERT_FALSE(prepared.ok()) << body;
    EXPECT_EQ(prepared.error(), expected) << body;
  }
  ServeApiConfig no_override;
  auto unknown = prepare_upstream_request(no_override, providers,
                                          request_of(R"({"model":"m","provider":"nope",)" + ok_messages + "}"), "r");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), (ChatRefusal{400, "unsupported provider hint: nope"}));

  FakeProviders keyless = three_providers();
  for (auto& e : keyless.entries) e.key.reset();
  auto no_key = prepare_upstream_request(no_override, keyless, request_of(R"({"model":"m",)" + ok_messages + "}"), "r");
  ASSERT_FALSE(no_key.ok());
  EXPECT_EQ(no_key.error(), (ChatRefusal{401, "anthropic via KIBO_ANTHROPIC_API_KEY returned HTTP 401: no usable key configured"}));

  FakeProviders phone = three_providers();
  phone.entries[0].source = core::KeySource::PhoneCapsule;
  ServeApiConfig overridden = config;
  overridden.upstream_base_url = "http://127.0.0.1:9/v1";
  auto phone_key = prepare_upstream_request(overridden, phone, request_of(R"({"model":"m",)" + ok_messages + "}"), "r");
  ASSERT_FALSE(phone_key.ok());
  EXPECT_EQ(phone_key.error().status, 403u);
}

TEST(ServeApiPreparation, ChoosesTheProvider) {
  FakeProviders providers = three_providers();
  providers.entries[1].key.reset();  // anthropic carries the model but has no key
  ServeApiConfig config;
  const std::string messages = R"("messages":[{"role":"user","content":"hi"}])";
  struct Case {
    std::string body;
    std::string provider;
    RouteChoice choice;
  };
  const std::vector<Case> cases = {
      {R"({"model":"m","provider":" OpenAI ",)" + messages + "}", "openai", RouteChoice::Hint},
      {R"({"model":"claude-x",)" + messages + "}", "openai", RouteChoice::Fallback},
      {R"({"model":"m",)" + messages + "}", "openai", RouteChoice::Fallback},
  };
  for (const Case& c : cases) {
    auto prepared = prepare_upstream_request(config, providers, request_of(c.body), "r");
    ASSERT_TRUE(prepared.ok()) << c.body << ": " << prepared.error().message;
    EXPECT_EQ(prepared->route.provider, c.provider) << c.body;
    EXPECT_EQ(prepared->route_choice, c.choice) << c.body;
  }
  providers.entries[1].key = "sk-ant";
  auto catalog = prepare_upstream_request(config, providers, request_of(R"({"model":"claude-x",)" + messages + "}"), "r");
  ASSERT_TRUE(catalog.ok());
  EXPECT_EQ(catalog->route.provider, "anthropic");
  EXPECT_EQ(catalog->route_choice, RouteChoice::Catalog);
  EXPECT_EQ(catalog->route.endpoint, "https://api.anthropic.example/v1/messages");
  EXPECT_TRUE(catalog->route.send_key);
}

TEST(ServeApiPreparation, BuildsBothBodies) {
  const FakeProviders providers = three_providers();
  ServeApiConfig config;
  config.provider_override = "anthropic";
  auto anthropic = prepare_upstream_request(
      config, providers,
      request_of(R"({"model":" claude-x ","max_tokens":1.5,"max_completion_tokens":77,"stop":"END","temperature":0.2,
                    "messages":[{"role":"assistant","content":"Earlier"},{"role":"system","content":"Be brief"},
                    {"role":"user","content":"Hi"},{"role":"user","content":[{"type":"text","text":"there"}]},
                    {"role":"assistant","content":"Yes"},{"role":"user","content":"  "}]})"),
      "r");
  ASSERT_TRUE(anthropic.ok()) << anthropic.error().message;
  EXPECT_EQ(json::write(json::Value(anthropic->body)),
            R"({"max_tokens":77,"messages":[{"content":"Hi\n\nthere","role":"user"},{"content":"Yes","role":"assistant"}],)"
            R"("model":" claude-x ","stop_sequences":["END"],"stream":true,"system":"Be brief","temperature":0.2})");
  EXPECT_EQ(anthropic->route.model, "claude-x");
  EXPECT_TRUE(anthropic->anthropic);
  auto tools = prepare_upstream_request(
      config, providers, request_of(R"({"model":"c","tools":[],"messages":[{"role":"user","content":"x"}]})"), "r");
  ASSERT_FALSE(tools.ok());
  EXPECT_EQ(tools.error(), (ChatRefusal{422, "tools/tool_choice are not supported on an Anthropic Messages route"}));

  config.provider_override = "deepseek";
  auto openai = prepare_upstream_request(
      config, providers,
      request_of(R"({"model":"m","provider":"deepseek","tools":[{"x":1}],"seed":4,"messages":[{"role":"user","content":"x"}]})"),
      "r");
  ASSERT_TRUE(openai.ok());
  EXPECT_EQ(json::write(json::Value(openai->body)),
            R"({"model":"m","tools":[{"x":1}],"seed":4,"messages":[{"role":"user","content":"x"}],"stream":true})");

  // A key goes in clear text only to this Mac; another plain-http host gets the request alone.
  config.upstream_base_url = "http://gpu-box.local:8000/v1";
  auto lan = prepare_upstream_request(config, providers, request_of(R"({"model":"m","messages":[{"role":"user","content":"x"}]})"), "r");
  ASSERT_TRUE(lan.ok());
  EXPECT_EQ(lan->route.endpoint, "http://gpu-box.local:8000/v1/chat/completions");
  EXPECT_FALSE(lan->route.send_key);
  // Only what really is this Mac: a name that merely starts with "127." is another host.
  const std::pair<const char*, bool> plain_http[] = {
      {"http://127.0.0.2:8000/v1", true},      {"http://localhost.:8000/v1", true},
      {"http://[::1]:8000/v1", true},          {"http://127.evil.example:8000/v1", false},
      {"http://localhost.evil.example/v1", false},
  };
  for (const auto& [base, send_key] : plain_http) {
    config.upstream_base_url = base;
    auto r = prepare_upstream_request(config, providers, request_of(R"({"model":"m","messages":[{"role":"user","content":"x"}]})"), "r");
    ASSERT_TRUE(r.ok()) << base;
    EXPECT_EQ(r->route.send_key, send_key) << base;
  }
  config.upstream_base_url = "ftp://x";
  auto bad = prepare_upstream_request(config, providers, request_of(R"({"model":"m","messages":[{"role":"user","content":"x"}]})"), "r");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), (ChatRefusal{502, "no usable route: deepseek: route endpoint must be an http(s) URL"}));
}

// ---------------------------------------------------------------- the running server

// The server on a free loopback port in a thread of this process.
class RunningApiServer {
 public:
  RunningApiServer(ServeApiConfig config, std::shared_ptr<ServeApiProviders> providers,
                std::string max_concurrent = "32") {
    config.port = 0;
    std::promise<uint16_t> listening;
    auto ready = listening.get_future();
    thread_ = std::thread([this, config, providers, max_concurrent, &listening]() mutable {
      ServeApiRunOptions options;
      options.max_concurrent_text = max_concurrent;
      bool told = false;
      options.on_stop_handle = [this](std::function<void()> stop) { stop_ = std::move(stop); };
      options.on_listening = [&](uint16_t port) {
        told = true;
        listening.set_value(port);
      };
      auto result =
          serve_api_run(server_context(), std::move(config), providers, std::move(options));
      if (!told) listening.set_value(0);
      ok_ = result.ok();
    });
    port_ = ready.get();
    if (port_ == 0) {
      thread_.join();
      throw std::runtime_error("serve_api_run did not start");
    }
  }
  ~RunningApiServer() { stop(); }
  uint16_t port() const { return port_; }
  // Starts the graceful stop and waits for the server to return; its success.
  bool stop() {
    if (thread_.joinable()) {
      stop_();
      thread_.join();
    }
    return ok_;
  }

 private:
  std::thread thread_;
  std::function<void()> stop_;
  uint16_t port_ = 0;
  bool ok_ = false;
};

std::string completions_request(std::string_view body, std::string extra_headers = "",
                 std::string_view host = "127.0.0.1") {
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: " + std::string(host) +
         "\r\nContent-Type: application/json\r\nConnection: close\r\n" + extra_headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string health_request(std::string_view extra_headers = "") {
  return "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra_headers) +
         "Connection: close\r\n\r\n";
}

std::vector<json::Value> frames_of(const std::string& body, bool& done_last) {
  std::vector<json::Value> frames;
  done_last = false;
  size_t p = 0;
  while (p < body.size()) {
    const size_t end = body.find("\n\n", p);
    const std::string frame = body.substr(p, end - p);
    p = end + 2;
    EXPECT_EQ(frame.substr(0, 6), "data: ");
    if (frame == "data: [DONE]") {
      done_last = p >= body.size();
      continue;
    }
    auto v = json::parse(frame.substr(6));
    EXPECT_TRUE(v.ok()) << frame;
    if (v) frames.push_back(*v);
  }
  return frames;
}

class ServeApiServer : public ::testing::Test {
 protected:
  void start(SseScript script, ServeApiConfig config = {}, std::string max = "32") {
    upstream_ = std::make_unique<SseFakeUpstream>(std::move(script));
    auto providers = std::make_shared<FakeProviders>(three_providers());
    providers->entries[0].key = "sk-openai-SECRET";
    providers->entries[1].key = "sk-ant-SECRET";
    if (!config.upstream_base_url) config.upstream_base_url = upstream_->base_url() + "/v1";
    server_ = std::make_unique<RunningApiServer>(config, providers, max);
  }
  std::string chat_body(std::string_view provider) {
    return R"({"model":"fake-model","provider":")" + std::string(provider) +
           R"(","messages":[{"role":"user","content":"hi"}]})";
  }
  std::unique_ptr<SseFakeUpstream> upstream_;
  std::unique_ptr<RunningApiServer> server_;
};

TEST_F(ServeApiServer, StreamsWithHeadersInOrderAndEndsWithDone) {
  SseScript script;
  script.pieces = {"Hel", "lo"};
  start(script);
  const RawReply reply = raw_exchange(server_->port(), completions_request(chat_body("openai")));
  ASSERT_EQ(reply.status, 200);
  std::vector<std::string> names;
  for (const auto& [k, v] : reply.headers) names.push_back(k);
  ASSERT_GE(names.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 7),
            (std::vector<std::string>{"content-type", "cache-control", "connection", "x-accel-buffering",
                                      "x-request-id", "x-kibo-provider", "x-kibo-route"}));
  EXPECT_EQ(reply.header("content-type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(reply.header("cache-control"), "no-cache, no-transform");
  EXPECT_EQ(reply.header("x-accel-buffering"), "no");
  EXPECT_EQ(reply.header("x-kibo-provider"), "openai");
  EXPECT_EQ(reply.header("x-kibo-route"), "hint");
  EXPECT_EQ(reply.header("x-request-id").size(), 36u);
  bool done_last = false;
  const auto frames = frames_of(reply.body, done_last);
  EXPECT_TRUE(done_last);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].find("choices")->as_array()[0].find("delta")->find("content")->as_string(), "Hel");
  EXPECT_EQ(frames[1].find("choices")->as_array()[0].find("delta")->find("content")->as_string(), "lo");
  EXPECT_EQ(frames[2].find("choices")->as_array()[0].find("finish_reason")->as_string(), "stop");
  EXPECT_TRUE(frames[2].find("choices")->as_array()[0].find("delta")->as_object().empty());

  // The upstream got the key, the stream flag and no provider member.
  const auto requests = upstream_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(*requests[0].header("authorization"), "Bearer sk-openai-SECRET");
  EXPECT_EQ(requests[0].body.find("\"provider\""), std::string::npos);
  EXPECT_NE(requests[0].body.find("\"stream\":true"), std::string::npos);
}

TEST_F(ServeApiServer, AnthropicStreamAndMaskedErrorEvent) {
  SseScript script;
  script.shape = SseShape::AnthropicMessages;
  script.pieces = {"Hi"};
  script.finish = "max_tokens";
  start(script);
  RawReply reply = raw_exchange(server_->port(), completions_request(chat_body("anthropic")));
  bool done_last = false;
  auto frames = frames_of(reply.body, done_last);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].find("choices")->as_array()[0].find("finish_reason")->as_string(), "length");
  EXPECT_TRUE(done_last);
  const auto requests = upstream_->requests();
  EXPECT_EQ(requests[0].target, "/v1/messages");
  EXPECT_EQ(*requests[0].header("x-api-key"), "sk-ant-SECRET");
  EXPECT_EQ(*requests[0].header("anthropic-version"), "2023-06-01");

  script.anthropic_error_type = "overloaded_error";
  script.anthropic_error_message = "overloaded for key sk-ant-SECRET";
  upstream_->set_script(script);
  reply = raw_exchange(server_->port(), completions_request(chat_body("anthropic")));
  frames = frames_of(reply.body, done_last);
  EXPECT_TRUE(done_last);
  ASSERT_EQ(frames.size(), 2u);
  const json::Value& error = *frames[1].find("error");
  EXPECT_EQ(frames[1].find("choices")->as_array()[0].find("finish_reason")->as_string(), "error_502");
  EXPECT_EQ(error.find("code")->get_u64(), 502u);
  EXPECT_EQ(error.find("detail")->as_string(), "overloaded_error");
  EXPECT_EQ(error.find("message")->as_string(),
            "anthropic via KIBO_ANTHROPIC_API_KEY returned HTTP 502: overloaded for key [REDACTED]");
  EXPECT_EQ(reply.body.find("SECRET"), std::string::npos);
}

TEST_F(ServeApiServer, UpstreamFailuresAreToldInsideTheStream) {
  struct Case {
    const char* name;
    SseScript script;
    unsigned code;
    std::string message_end;
    std::string detail;
  };
  SseScript dies;
  dies.pieces = {"a", "b", "c"};
  dies.die_after_pieces = 1;
  SseScript status;
  status.status = 401;
  status.error_body = R"({"error":{"message":"Incorrect API key provided: sk-openai-SECRET"}})";
  SseScript not_sse;
  not_sse.content_type = "application/json";
  SseScript responses;
  responses.shape = SseShape::OpenAiResponses;
  const std::vector<Case> cases = {
      {"dies mid-stream", dies, 502, "stream read failed", ""},
      {"error status", status, 401, "upstream returned an error status", "Incorrect API key provided: [REDACTED]"},
      {"not sse", not_sse, 502, "upstream response was not SSE",
       "openai via KIBO_OPENAI_API_KEY returned HTTP 502: upstream response was not SSE"},
      {"responses shape on a chat route", responses, 502, "openai stream frame was malformed", ""},
  };
  start(SseScript{});
  for (const Case& c : cases) {
    upstream_->set_script(c.script);
    const RawReply reply = raw_exchange(server_->port(), completions_request(chat_body("openai")));
    ASSERT_EQ(reply.status, 200) << c.name;
    bool done_last = false;
    const auto frames = frames_of(reply.body, done_last);
    ASSERT_FALSE(frames.empty()) << c.name;
    EXPECT_TRUE(done_last) << c.name;
    const json::Value* error = frames.back().find("error");
    ASSERT_NE(error, nullptr) << c.name;
    EXPECT_EQ(error->find("code")->get_u64(), c.code) << c.name;
    const std::string& message = error->find("message")->as_string();
    EXPECT_EQ(message.substr(message.size() - c.message_end.size()), c.message_end) << c.name;
    EXPECT_EQ(error->find("detail")->as_string(), c.detail) << c.name;
    EXPECT_EQ(reply.body.find("SECRET"), std::string::npos) << c.name;
  }
}

// Interim answers (100 Continue, 103 Early Hints) that come before the final one are skipped
// and the final one is relayed: a stream after them reaches the client whole, an error status
// after them is told as that status. 101 would switch protocols: it is final, an error here.
TEST_F(ServeApiServer, InterimAnswersBeforeTheFinalOneAreSkipped) {
  struct Case {
    const char* name;
    SseShape shape;
    std::string interim;
    int final_status;
    unsigned error_code;  // 0: the stream is relayed
  };
  const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string hints = "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n";
  const std::vector<Case> cases = {
      {"100 Continue", SseShape::OpenAiChat, cont, 200, 0},
      {"103 Early Hints", SseShape::OpenAiChat, hints, 200, 0},
      {"100, then 103 twice", SseShape::OpenAiChat, cont + hints + hints, 200, 0},
      {"100 on an Anthropic route", SseShape::AnthropicMessages, cont, 200, 0},
      {"100, then an error status", SseShape::OpenAiChat, cont, 503, 503},
      {"101 is final", SseShape::OpenAiChat,
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n", 200, 101},
  };
  start(SseScript{});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SseScript script;
    script.shape = c.shape;
    script.pieces = {"Hel", "lo"};
    script.finish = c.shape == SseShape::AnthropicMessages ? "end_turn" : "stop";
    script.interim = c.interim;
    script.status = c.final_status;
    script.error_body = R"({"error":{"message":"busy"}})";
    upstream_->set_script(script);
    const std::string provider = c.shape == SseShape::AnthropicMessages ? "anthropic" : "openai";
    const RawReply reply = raw_exchange(server_->port(), completions_request(chat_body(provider)));
    ASSERT_EQ(reply.status, 200) << reply.raw;
    bool done_last = false;
    const auto frames = frames_of(reply.body, done_last);
    EXPECT_TRUE(done_last) << reply.body;
    ASSERT_FALSE(frames.empty()) << reply.body;
    if (c.error_code != 0) {
      const json::Value* error = frames.back().find("error");
      ASSERT_NE(error, nullptr) << reply.body;
      EXPECT_EQ(error->find("code")->get_u64(), c.error_code);
      continue;
    }
    std::string text;
    for (const json::Value& f : frames) {
      EXPECT_EQ(f.find("error"), nullptr) << reply.body;
      const json::Value* content = f.find("choices")->as_array()[0].find("delta")->find("content");
      if (content != nullptr) text += content->as_string();
    }
    EXPECT_EQ(text, "Hello");
    EXPECT_EQ(frames.back().find("choices")->as_array()[0].find("finish_reason")->as_string(),
              "stop");
  }
}

// A chunked request body or trailer that cannot be taken is answered (400, 431 for a trailer
// over the header limit) before the close, and no such request reaches the upstream.
TEST_F(ServeApiServer, MalformedChunkedBodiesAreAnsweredBeforeTheClose) {
  start(SseScript{});
  test::expect_malformed_chunked_refused(
      server_->port(),
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n");
  EXPECT_TRUE(upstream_->requests().empty());
  // A chunked request in order is still relayed.
  const std::string body = chat_body("openai");
  char size[16];
  std::snprintf(size, sizeof size, "%zx", body.size());
  const RawReply reply = raw_exchange(
      server_->port(),
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n" +
          std::string(size) + "\r\n" + body + "\r\n0\r\nX-Note: fine\r\n\r\n");
  EXPECT_EQ(reply.status, 200) << reply.raw;
  EXPECT_EQ(upstream_->requests().size(), 1u);
}

// An upstream address where nothing listens (a local gateway that is not running): every
// client, several at once, gets the 502 error frame and [DONE], and the server goes on.
TEST_F(ServeApiServer, ARefusedUpstreamEndsEachStreamWithAnErrorFrame) {
  for (const bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "::1" : "127.0.0.1");
    test::RefusingLoopbackPort refusing(ipv6);
    ServeApiConfig config;
    config.upstream_base_url = refusing.url("/v1");
    start(SseScript{}, config);
    const std::string request = completions_request(chat_body("openai"));
    std::vector<std::future<RawReply>> clients;
    for (int i = 0; i < 4; ++i) {
      clients.push_back(std::async(std::launch::async, [&] { return raw_exchange(server_->port(), request); }));
    }
    std::vector<RawReply> replies;
    for (auto& c : clients) replies.push_back(c.get());
    // The next request after them, and the health check.
    replies.push_back(raw_exchange(server_->port(), request));
    for (const RawReply& reply : replies) {
      ASSERT_EQ(reply.status, 200) << reply.raw;
      bool done_last = false;
      const auto frames = frames_of(reply.body, done_last);
      EXPECT_TRUE(done_last) << reply.body;
      ASSERT_EQ(frames.size(), 1u) << reply.body;
      const json::Value* error = frames[0].find("error");
      ASSERT_NE(error, nullptr) << reply.body;
      EXPECT_EQ(error->find("code")->get_u64(), 502u);
      EXPECT_EQ(error->find("message")->as_string(),
                "openai via KIBO_OPENAI_API_KEY returned HTTP 502: upstream request failed");
      EXPECT_EQ(error->find("detail")->as_string(), "Connection refused");
    }
    EXPECT_EQ(raw_exchange(server_->port(), health_request()).status, 200);
    EXPECT_TRUE(server_->stop());
  }
}

TEST_F(ServeApiServer, RefusesBeforeStreaming) {
  ServeApiConfig config;
  config.token = "tok-123";
  start(SseScript{}, config);
  const uint16_t port = server_->port();
  const std::string good = chat_body("openai");
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body_start;
  };
  const std::vector<Case> cases = {
      {"no token", completions_request(good), 401, R"({"error":{"message":"missing or invalid bearer token)"},
      {"wrong token", completions_request(good, "Authorization: Bearer tok-124\r\n"), 401, R"({"error":{"message":"missing or invalid)"},
      {"lower-case scheme", completions_request(good, "Authorization: bearer tok-123\r\n"), 401, R"({"error")"},
      {"two spaces", completions_request(good, "Authorization: Bearer  tok-123\r\n"), 401, R"({"error")"},
      {"other site", completions_request(good, "Authorization: Bearer tok-123\r\n", "evil.example"), 403, R"({"error")"},
      {"foreign origin", completions_request(good, "Authorization: Bearer tok-123\r\nOrigin: https://evil.example\r\n"), 403, R"({"error")"},
      {"look-alike origin", completions_request(good, "Authorization: Bearer tok-123\r\nOrigin: http://localhost.evil.example\r\n"), 403, R"({"error")"},
      {"host behind user information", completions_request(good, "Authorization: Bearer tok-123\r\n", "localhost:80@evil.example"), 403, R"({"error")"},
      {"look-alike host", completions_request(good, "Authorization: Bearer tok-123\r\n", "127.0.0.1.nip.io"), 403, R"({"error")"},
      {"malformed", completions_request("{nope", "Authorization: Bearer tok-123\r\n"), 400, "Failed to parse the request body as JSON: "},
      {"array", completions_request("[1]", "Authorization: Bearer tok-123\r\n"), 400, R"({"error":{"message":"request body must be a JSON object")"},
      {"no content type",
       "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer tok-123\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}",
       415, "Expected request with `Content-Type: application/json`"},
      {"oversized",
       "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer tok-123\r\nContent-Type: application/json\r\nContent-Length: 3000000\r\n\r\n",
       413, "Failed to buffer the request body: length limit exceeded"},
      {"oversized chunked",
       "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer tok-123\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n200001\r\n" + std::string(0x200001, ' ') + "\r\n0\r\n\r\n",
       413, "Failed to buffer the request body: length limit exceeded"},
      {"stream false", completions_request(R"({"stream":false,"model":"m","messages":[{"role":"user","content":"x"}]})", "Authorization: Bearer tok-123\r\n"),
       400, R"({"error":{"message":"stream must be true")"},
      {"unknown path", "GET /models HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 404, ""},
      {"wrong method", "GET /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 405, ""},
      {"health without token", "GET /health HTTP/1.1\r\nHost: localhost:1\r\nConnection: close\r\n\r\n", 200,
       R"({"active_streams":0,"max_concurrent":32,"ok":true,"providers":{"anthropic":true,"deepseek":true,"openai":true},"version":")" +
           std::string(kibo::kVersion) + R"("})"},
      {"health from another site", "GET /health HTTP/1.1\r\nHost: rebound.example:4141\r\nConnection: close\r\n\r\n", 403, R"({"error")"},
  };
  for (const Case& c : cases) {
    const RawReply reply = raw_exchange(port, c.request);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body.substr(0, c.body_start.size()), c.body_start) << c.name;
    if (c.status == 401 || (c.status == 400 && c.body_start.front() == '{')) {
      auto v = json::parse(reply.body);
      ASSERT_TRUE(v.ok()) << c.name;
      EXPECT_EQ(v->find("error")->find("request_id")->as_string(), reply.header("x-request-id")) << c.name;
      EXPECT_EQ(v->find("error")->find("type")->as_string(), "invalid_request_error") << c.name;
    }
  }
  EXPECT_TRUE(upstream_->requests().empty());
  const RawReply ok = raw_exchange(port, completions_request(good, "Authorization: Bearer tok-123\r\n", "localhost:4141"));
  EXPECT_EQ(ok.status, 200);
}

// A bind on the IPv4-mapped loopback is a loopback bind: the Host guard holds there too.
TEST_F(ServeApiServer, MappedLoopbackBindKeepsTheHostGuard) {
  ServeApiConfig config;
  config.host = "[::ffff:127.0.0.1]";
  start(SseScript{}, config);
  const uint16_t port = server_->port();
  EXPECT_EQ(raw_exchange(port, "GET /health HTTP/1.1\r\nHost: rebound.example:4141\r\nConnection: close\r\n\r\n").status, 403);
  EXPECT_EQ(raw_exchange(port, "GET /health HTTP/1.1\r\nHost: 127.1\r\nConnection: close\r\n\r\n").status, 200);
}

TEST_F(ServeApiServer, OnePermitAllowsOneStream) {
  SseScript slow;
  slow.pieces = std::vector<std::string>(40, "x");
  slow.pace = std::chrono::milliseconds(25);
  start(slow, {}, "1");
  const uint16_t port = server_->port();
  const int first = connect_to(port);
  const std::string request = completions_request(chat_body("openai"));
  ASSERT_EQ(::send(first, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  char buf[4096];
  ASSERT_GT(::recv(first, buf, sizeof buf, 0), 0);  // the stream has started
  const RawReply second = raw_exchange(port, completions_request(chat_body("openai")));
  EXPECT_EQ(second.status, 429);
  EXPECT_NE(second.body.find("too many concurrent streams; retry shortly"), std::string::npos);
  const RawReply health = raw_exchange(port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(health.body.find(R"("active_streams":1,"max_concurrent":1)"), std::string::npos);
  while (::recv(first, buf, sizeof buf, 0) > 0) {
  }
  ::close(first);
  // The permit comes back when the relay ends, which may be just after the last byte.
  RawReply third;
  for (int i = 0; i < 200 && third.status != 200; ++i) {
    third = raw_exchange(port, completions_request(chat_body("openai")));
    if (third.status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(third.status, 200);
}

TEST_F(ServeApiServer, GracefulStopLetsOpenStreamsFinish) {
  SseScript slow;
  slow.pieces = std::vector<std::string>(20, "y");
  slow.pace = std::chrono::milliseconds(20);
  start(slow);
  const int fd = connect_to(server_->port());
  const std::string request = completions_request(chat_body("openai"));
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string all;
  char buf[4096];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  all.append(buf, static_cast<size_t>(n));
  std::thread stopper([this] { EXPECT_TRUE(server_->stop()); });
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) all.append(buf, static_cast<size_t>(n));
  ::close(fd);
  stopper.join();
  EXPECT_NE(all.find("data: [DONE]\n\n\r\n0\r\n\r\n"), std::string::npos);
  EXPECT_NE(all.find(R"("finish_reason":"stop")"), std::string::npos);
}

// ---------------------------------------------------------------- connections

TEST_F(ServeApiServer, IdleConnectionsDoNotLockOutClients) {
  // With 4 permits the server keeps 68 connections; more than that wait silently or trickle.
  start(SseScript{}, {}, "4");
  const uint16_t port = server_->port();
  struct Case {
    const char* name;
    int connections;
    bool trickle;  // one byte of a request head a second on each
  };
  for (const Case& c : {Case{"silent", 68, false}, Case{"one byte a second", 100, true}}) {
    std::vector<int> held;
    for (int i = 0; i < c.connections; ++i) held.push_back(connect_to(port));
    std::atomic<bool> done{false};
    std::thread trickler;
    if (c.trickle) {
      trickler = std::thread([&] {
        const std::string head = health_request();
        for (size_t i = 0; !done; ++i) {
          for (int fd : held) ::send(fd, head.data() + i % head.size(), 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          for (int t = 0; t < 20 && !done; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      });
    }
    const RawReply health = raw_exchange(port, health_request(), 10);
    done = true;
    if (trickler.joinable()) trickler.join();
    for (int fd : held) ::close(fd);
    EXPECT_EQ(health.status, 200) << c.name;
    EXPECT_NE(health.body.find(R"("max_concurrent":4)"), std::string::npos) << c.name;
  }
}

TEST_F(ServeApiServer, AtTheCapTheOldestWaitingConnectionMakesRoom) {
  SseScript slow;
  slow.pieces = std::vector<std::string>(30, "s");
  slow.pace = std::chrono::milliseconds(50);
  start(slow, {}, "1");  // room for 65 connections
  const uint16_t port = server_->port();
  // A stream that is older than every waiting connection is never the one closed.
  const int stream = connect_to(port);
  const std::string request = completions_request(chat_body("openai"));
  ASSERT_EQ(::send(stream, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  char buf[4096];
  ASSERT_GT(::recv(stream, buf, sizeof buf, 0), 0);
  std::vector<int> waiting;
  for (int i = 0; i < 64; ++i) waiting.push_back(connect_to(port));
  // A half-sent head counts as waiting as well; it is the newest.
  ::send(waiting.back(), "GET /hea", 8, MSG_NOSIGNAL);
  const RawReply health = raw_exchange(port, health_request(), 10);
  EXPECT_EQ(health.status, 200);
  EXPECT_TRUE(closed_by_server(waiting.front(), 10)) << "the oldest waiting connection stays open";
  std::string rest;
  ssize_t n;
  while ((n = ::recv(stream, buf, sizeof buf, 0)) > 0) rest.append(buf, static_cast<size_t>(n));
  EXPECT_NE(rest.find("data: [DONE]\n\n"), std::string::npos) << "the stream was cut";
  ::close(stream);
  for (int fd : waiting) ::close(fd);
}

// ---------------------------------------------------------------- HTTP details

TEST_F(ServeApiServer, RefusesDuplicateHostAndJudgesEveryOrigin) {
  start(SseScript{});
  struct Case {
    const char* name;
    std::string headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"two hosts, the second foreign", "Host: evil.example\r\n", 400},
      {"two loopback hosts", "Host: localhost\r\n", 400},
      {"a foreign second origin", "Origin: http://localhost:3000\r\nOrigin: https://evil.example\r\n", 403},
      {"a foreign first origin", "Origin: https://evil.example\r\nOrigin: http://localhost:3000\r\n", 403},
      {"every origin on this computer", "Origin: http://localhost:3000\r\nOrigin: http://127.0.0.1\r\n", 200},
  };
  for (const Case& c : cases) {
    const RawReply reply = raw_exchange(server_->port(), health_request(c.headers), 10);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_TRUE(reply.closed_by_server) << c.name;
  }
}

TEST_F(ServeApiServer, Http10ClientGetsACloseDelimitedReply) {
  SseScript script;
  script.pieces = {"Hel", "lo"};
  start(script);
  const std::string body = R"({"model":"fake-model","provider":"openai","messages":[{"role":"user","content":"hi"}]})";
  for (const char* connection : {"", "Connection: keep-alive\r\n"}) {
    const std::string request = "POST /v1/chat/completions HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                                std::string(connection) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const RawReply reply = raw_exchange(server_->port(), request, 10);
    EXPECT_EQ(reply.status, 200) << connection;
    EXPECT_TRUE(reply.closed_by_server) << connection;
    EXPECT_EQ(reply.header("transfer-encoding"), "") << connection;
    EXPECT_EQ(reply.header("content-type"), "text/event-stream; charset=utf-8") << connection;
    EXPECT_TRUE(reply.body.ends_with("data: [DONE]\n\n")) << reply.raw;
    bool done_last = false;
    const auto frames = frames_of(reply.body, done_last);
    ASSERT_EQ(frames.size(), 3u) << reply.raw;
    EXPECT_EQ(frames[0].find("choices")->as_array()[0].find("delta")->find("content")->as_string(), "Hel");

    const RawReply health = raw_exchange(
        server_->port(), "GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\n" + std::string(connection) + "\r\n", 10);
    EXPECT_EQ(health.status, 200) << connection;
    EXPECT_TRUE(health.closed_by_server) << connection;
    EXPECT_EQ(health.header("content-length"), std::to_string(health.body.size())) << connection;
  }
}

// ---------------------------------------------------------------- limits of the relay

std::string content_event(std::string_view text) {
  return R"(data: {"choices":[{"delta":{"content":)" + SseFakeUpstream::json_string(text) + "}}]}\n\n";
}

// The content pieces of a reply and, when it ended with an error frame, its code and message.
struct StreamOutcome {
  std::vector<std::string> pieces;
  uint64_t error_code = 0;
  std::string error_message;
  std::string error_detail;
  bool done_last = false;
};

StreamOutcome outcome_of(const RawReply& reply) {
  StreamOutcome out;
  for (const json::Value& f : frames_of(reply.body, out.done_last)) {
    const json::Value& choice = f.find("choices")->as_array()[0];
    if (const json::Value* content = choice.find("delta")->find("content")) out.pieces.push_back(content->as_string());
    if (const json::Value* error = f.find("error")) {
      out.error_code = error->find("code")->get_u64().value_or(0);
      out.error_message = error->find("message")->as_string();
      out.error_detail = error->find("detail")->as_string();
    }
  }
  return out;
}

TEST_F(ServeApiServer, ErrorDetailNeverShowsPartOfTheKey) {
  // The key is "sk-openai-SECRET"; each body puts it across a cut.
  const std::string key = "sk-openai-SECRET";
  struct Case {
    const char* name;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"across the 512-character cut", std::string(500, 'E') + key},
      {"inside the message, across the cut", R"({"error":{"message":")" + std::string(505, 'E') + key + R"("}})"},
      {"across the end of the 64 KiB read", std::string(64 * 1024 - 6, ' ') + key},
  };
  start(SseScript{});
  for (const Case& c : cases) {
    SseScript failing;
    failing.status = 500;
    failing.error_body = c.body;
    upstream_->set_script(failing);
    const StreamOutcome out = outcome_of(raw_exchange(server_->port(), completions_request(chat_body("openai"))));
    EXPECT_EQ(out.error_code, 500u) << c.name;
    EXPECT_EQ(out.error_detail.find("sk-o"), std::string::npos) << c.name << ": " << out.error_detail.substr(out.error_detail.size() > 40 ? out.error_detail.size() - 40 : 0);
    EXPECT_LE(out.error_detail.size(), 512u) << c.name;
  }
}

// The bytes compressed as a gzip member (`gzip`) or a zlib stream (`deflate`).
std::string compressed(std::string_view bytes, bool gzip) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, gzip ? 15 + 16 : 15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, bytes.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Upstream error bodies that hold the key, or most of it, in every way but whole and plain: no
// run of eight of its characters reaches the client, in the reply's bytes or in the frame's
// decoded texts.
TEST_F(ServeApiServer, NoRunOfEightKeyCharactersReachesTheClient) {
  const std::string key = "sk-openai-SECRET";
  auto escaped = [](std::string_view text) {
    std::string out;
    for (char c : text) {
      char unit[8];
      std::snprintf(unit, sizeof unit, "\\u%04x", static_cast<unsigned char>(c));
      out += unit;
    }
    return out;
  };
  const std::string quoting = R"({"error":{"message":"Incorrect API key provided: )" + key + R"("}})";
  struct Case {
    const char* name;
    std::string body;
    std::string headers;
    // The detail expected in full; empty: only that no run of the key shows.
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"the key without its first character", "bad key " + key.substr(1) + " given", "", "bad key [REDACTED] given"},
      {"the key without its first four characters", "bad key " + key.substr(4), "", "bad key [REDACTED]"},
      {"a run from the middle", R"({"error":{"message":"key ends )" + key.substr(3, 9) + R"(, check"}})", "",
       "key ends [REDACTED], check"},
      {"escaped inside error.message", R"({"error":{"message":"bad )" + escaped(key) + R"("}})", "",
       "bad [REDACTED]"},
      {"escaped in a body without a message", R"({"error":"bad )" + escaped(key.substr(1)) + R"(","code":1})", "",
       R"({"error":"bad [REDACTED]","code":1})"},
      {"escaped in a text body", R"(<script>var k = ")" + escaped(key.substr(2)) + R"(";</script>)", "",
       "upstream returned an error status"},
      {"split by markup", "<p>your key sk-op<b>enai-SE</b>CRET is wrong</p>", "",
       "upstream returned an error status"},
      {"split by markup after its start", "<p>k-ope<i>nai-SEC</i>RET</p>", "", "upstream returned an error status"},
      {"split between the strings of a JSON body", R"({"a":"k-open","b":"ai-SEC","c":"RET"})", "",
       "upstream returned an error status"},
      {"gzip-encoded", compressed(quoting, true), "content-encoding: gzip\r\n", "upstream returned an error status"},
      {"deflate-encoded", compressed(quoting, false), "Content-Encoding: deflate\r\n",
       "upstream returned an error status"},
      {"split between a member's name and its value", R"({"k-open":"ai-SECR"})", "",
       "upstream returned an error status"},
      {"a body free of the key is still quoted", R"({"error":{"message":"quota exceeded for this project"}})", "",
       "quota exceeded for this project"},
  };
  start(SseScript{});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SseScript failing;
    failing.status = 401;
    failing.error_body = c.body;
    failing.error_headers = c.headers;
    upstream_->set_script(failing);
    const RawReply reply = raw_exchange(server_->port(), completions_request(chat_body("openai")));
    const StreamOutcome out = outcome_of(reply);
    EXPECT_EQ(out.error_code, 401u);
    EXPECT_EQ(out.error_detail, c.detail);
    for (size_t at = 0; at + kMaskedKeyRunChars <= key.size(); ++at) {
      const std::string run = key.substr(at, kMaskedKeyRunChars);
      EXPECT_EQ(reply.body.find(run), std::string::npos) << run;
      EXPECT_EQ(out.error_detail.find(run), std::string::npos) << run;
      EXPECT_EQ(out.error_message.find(run), std::string::npos) << run;
    }
  }
}

// How a quoting upstream's error body ends.
enum class BodyEnd { Whole, Closes, Stalls };

// A loopback provider that answers every request with 500 and a body quoting the first `cut`
// characters of the key, the cut taken from the request's model ("cut-<n>"). With `Whole` the
// Content-Length is that body's; otherwise it promises 1000 bytes and the connection closes, or
// stays open without another byte until the relay gives up.
class QuotingUpstream {
 public:
  QuotingUpstream(std::string key, BodyEnd end) : key_(std::move(key)), end_(end) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 64) != 0) {
      throw std::runtime_error("quoting upstream: no socket");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accepting_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::lock_guard lock(mu_);
        serving_.emplace_back([this, fd] { serve(fd); });
      }
    });
  }
  ~QuotingUpstream() {
    ::shutdown(fd_, SHUT_RDWR);
    accepting_.join();
    ::close(fd_);
    for (std::thread& t : serving_) t.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

 private:
  void serve(int fd) {
    std::string request;
    char buffer[4096];
    size_t head_end = std::string::npos;
    size_t wanted = 0;
    for (;;) {
      if (head_end == std::string::npos && (head_end = request.find("\r\n\r\n")) != std::string::npos) {
        const std::string lower = utf8::ascii_lower(request.substr(0, head_end));
        const size_t at = lower.find("content-length:");
        wanted = head_end + 4 + (at == std::string::npos ? 0 : std::stoul(lower.substr(at + 15)));
      }
      if (head_end != std::string::npos && request.size() >= wanted) break;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      request.append(buffer, static_cast<size_t>(n));
    }
    const size_t model = request.find("\"model\":\"cut-");
    const size_t cut = model == std::string::npos ? 0 : std::stoul(request.substr(model + 13));
    const std::string body = R"({"error":{"message":"your key )" + key_.substr(0, cut);
    const std::string reply = "HTTP/1.1 500 Internal Server Error\r\ncontent-type: application/json\r\n"
                              "content-length: " +
                              std::to_string(end_ == BodyEnd::Whole ? body.size() : 1000) + "\r\n\r\n" + body;
    (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    if (end_ == BodyEnd::Stalls) {
      while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
    }
    ::close(fd);
  }

  std::string key_;
  BodyEnd end_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread accepting_;
  std::mutex mu_;
  std::vector<std::thread> serving_;
};

TEST(ServeApiKeyMasking, EveryCutOfTheKeyIsMaskedFromFourCharacters) {
  const std::string key = "sk-openai-SECRET";
  for (size_t cut = 0; cut <= key.size(); ++cut) {
    SCOPED_TRACE(cut);
    const std::string expected = cut >= kMaskedKeyPrefixChars ? "[REDACTED]" : key.substr(0, cut);
    EXPECT_EQ(mask_key("key " + key.substr(0, cut), key), "key " + expected);
    EXPECT_EQ(mask_key(key.substr(0, cut) + "\"}", key), expected + "\"}");
  }
  // A start of the key inside a longer word, and the key right after its own start.
  EXPECT_EQ(mask_key("sk-openly", key), "[REDACTED]ly");
  EXPECT_EQ(mask_key("sk-opsk-openai-SECRET!", key), "[REDACTED][REDACTED]!");
  EXPECT_EQ(mask_key("ask sk- now", key), "ask sk- now");
}

// Runs from anywhere in the key: eight characters or more are masked, seven are left; a run
// that begins inside a masked stretch and goes on past it is masked with it; a key shorter than
// eight characters is masked whole.
TEST(ServeApiKeyMasking, RunsOfEightFromAnywhereInTheKey) {
  const std::string key = "sk-openai-SECRET";
  EXPECT_EQ(mask_key("id k-openai-SECRET.", key), "id [REDACTED].");
  EXPECT_EQ(mask_key("id openai-S, id openai-", key), "id [REDACTED], id openai-");
  EXPECT_EQ(mask_key("SECRETsk-openai-SECRET", key), "SECRET[REDACTED]");
  EXPECT_EQ(mask_key("ai-SECRETai-SECRET", key), "[REDACTED][REDACTED]");
  EXPECT_EQ(mask_key("a pk-1 and pk-12", "pk-1"), "a [REDACTED] and [REDACTED]2");
  // What a client could still read: escapes decoded, tags left out.
  EXPECT_FALSE(reveals_key("id openai- and -SECRET", key));
  EXPECT_TRUE(reveals_key(R"(\u006b-openai)", key));
  EXPECT_TRUE(reveals_key("k-ope<em class=\"x\">nai-S", key));
  EXPECT_EQ(masked_or("k-ope<em>nai-S", key, "none"), "none");
  EXPECT_EQ(masked_or("k-openai-S<em>", key, "none"), "[REDACTED]<em>");
}

// A provider's error body that quotes the key and ends early, at every character of the key:
// closed before its promised length or cut by the request time limit, the body is not quoted
// at all; a whole body that ends inside the key has that start masked.
TEST_F(ServeApiServer, AnErrorBodyThatEndsInsideTheKeyShowsNoPartOfIt) {
  const std::string key = "sk-openai-SECRET";
  for (BodyEnd end : {BodyEnd::Whole, BodyEnd::Closes, BodyEnd::Stalls}) {
    SCOPED_TRACE(static_cast<int>(end));
    QuotingUpstream quoting(key, end);
    ServeApiConfig config;
    config.upstream_base_url = quoting.base_url();
    config.upstream_request_timeout = std::chrono::seconds(1);
    start(SseScript{}, config);
    // Every cut at once: the stalled ones end together when their time runs out.
    std::vector<std::future<RawReply>> replies;
    for (size_t cut = 0; cut <= key.size(); ++cut) {
      const std::string body = R"({"model":"cut-)" + std::to_string(cut) +
                               R"(","provider":"openai","messages":[{"role":"user","content":"hi"}]})";
      replies.push_back(std::async(std::launch::async, [this, body] {
        return raw_exchange(server_->port(), completions_request(body));
      }));
    }
    for (size_t cut = 0; cut <= key.size(); ++cut) {
      SCOPED_TRACE(cut);
      const RawReply reply = replies[cut].get();
      const StreamOutcome out = outcome_of(reply);
      EXPECT_EQ(out.error_code, 500u);
      std::string expected = "upstream returned an error status";
      if (end == BodyEnd::Whole) {
        // Whole but not JSON: the body itself, trimmed, is the detail.
        expected = R"({"error":{"message":"your key)";
        if (cut > 0) {
          expected += " " + (cut >= kMaskedKeyPrefixChars ? std::string("[REDACTED]") : key.substr(0, cut));
        }
      }
      EXPECT_EQ(out.error_detail, expected);
      EXPECT_EQ(reply.body.find(key.substr(0, kMaskedKeyPrefixChars)), std::string::npos);
    }
    server_.reset();
  }
}

TEST_F(ServeApiServer, UpstreamErrorBodyIsReadUpTo64KiB) {
  start(SseScript{});
  for (const auto& [pad, whole] : std::vector<std::pair<size_t, bool>>{{60 * 1024, true}, {70 * 1024, false}}) {
    SseScript failing;
    failing.status = 503;
    failing.error_body = R"({"error":{"message":"too busy"},"pad":")" + std::string(pad, 'p') + R"("})";
    upstream_->set_script(failing);
    const StreamOutcome out = outcome_of(raw_exchange(server_->port(), completions_request(chat_body("openai"))));
    EXPECT_EQ(out.error_code, 503u);
    // Past the limit the body is cut, so it no longer reads as JSON: its start is quoted.
    const std::string expected = whole ? "too busy" : failing.error_body.substr(0, 512);
    EXPECT_EQ(out.error_detail, expected) << pad;
  }
}

TEST_F(ServeApiServer, UpstreamEventOverOneMebibyteEndsTheStream) {
  start(SseScript{});
  SseScript script;
  const std::string large(1'000'000, 'x');
  script.steps = {{std::chrono::milliseconds(0), content_event(large)}};
  upstream_->set_script(script);
  StreamOutcome out = outcome_of(raw_exchange(server_->port(), completions_request(chat_body("openai"))));
  ASSERT_EQ(out.pieces.size(), 1u);
  EXPECT_EQ(out.pieces[0], large);
  EXPECT_EQ(out.error_code, 0u);

  script.steps = {{std::chrono::milliseconds(0), "data: " + std::string(1536 * 1024, 'x')}};
  upstream_->set_script(script);
  out = outcome_of(raw_exchange(server_->port(), completions_request(chat_body("openai"))));
  EXPECT_EQ(out.error_code, 502u);
  EXPECT_TRUE(out.error_message.ends_with("upstream event exceeded 1 MiB without an end")) << out.error_message;
  EXPECT_TRUE(out.done_last);
}

TEST_F(ServeApiServer, StreamTimeLimits) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    const char* name;
    seconds first, idle, total;
    std::vector<SseScript::Step> steps;
    std::vector<std::string> pieces;
    bool timed_out;
  };
  const std::string keep_alive = ": keep-alive\n\n";
  std::vector<SseScript::Step> comments;
  for (int i = 0; i < 5; ++i) comments.push_back({milliseconds(300), keep_alive});
  auto with = [](std::vector<SseScript::Step> a, const std::vector<SseScript::Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Case> cases = {
      {"first frame late", seconds(1), seconds(60), seconds(60), {{milliseconds(2000), content_event("late")}}, {}, true},
      {"first frame in time", seconds(5), seconds(60), seconds(60), {{milliseconds(2000), content_event("late")}}, {"late"}, false},
      {"idle after a frame", seconds(60), seconds(1), seconds(60),
       {{milliseconds(0), content_event("a")}, {milliseconds(2000), content_event("b")}}, {"a"}, true},
      {"comment blocks keep a stream alive", seconds(60), seconds(1), seconds(60),
       with(with({{milliseconds(0), content_event("a")}}, comments), {{milliseconds(300), content_event("b")}}), {"a", "b"}, false},
      {"bytes without an end do not", seconds(60), seconds(1), seconds(60),
       {{milliseconds(0), content_event("a")}, {milliseconds(400), "data: {"}, {milliseconds(400), "\"x"},
        {milliseconds(400), "\""}, {milliseconds(400), "}\n\n"}},
       {"a"}, true},
      {"total limit", seconds(60), seconds(60), seconds(1),
       with(with({{milliseconds(0), content_event("a")}}, comments), {{milliseconds(0), content_event("b")}}), {"a"}, true},
  };
  for (const Case& c : cases) {
    ServeApiConfig config;
    config.first_frame_timeout = c.first;
    config.idle_frame_timeout = c.idle;
    config.total_stream_timeout = c.total;
    SseScript script;
    script.steps = c.steps;
    start(script, config);
    const StreamOutcome out = outcome_of(raw_exchange(server_->port(), completions_request(chat_body("openai"))));
    EXPECT_EQ(out.pieces, c.pieces) << c.name;
    EXPECT_TRUE(out.done_last) << c.name;
    if (c.timed_out) {
      EXPECT_EQ(out.error_code, 504u) << c.name;
      EXPECT_TRUE(out.error_message.ends_with("stream timed out waiting for provider frame")) << c.name;
    } else {
      EXPECT_EQ(out.error_code, 0u) << c.name << ": " << out.error_message;
    }
  }
}

TEST_F(ServeApiServer, ClientThatStopsReadingReleasesTheRelay) {
  SseScript flood;
  flood.pieces = std::vector<std::string>(3000, std::string(4096, 'f'));
  ServeApiConfig config;
  config.downstream_send_timeout = std::chrono::seconds(1);
  start(flood, config);
  const uint16_t port = server_->port();
  const int client = connect_to(port);
  const std::string request = completions_request(chat_body("openai"));
  ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  char buf[256];
  ASSERT_GT(::recv(client, buf, sizeof buf, 0), 0);  // the stream has started; no more is read
  // The relay gives up once the queue has stayed full for the send limit, and returns its
  // permit, long before the connection's own write limit (60 s). Waited for up to 45 s: built
  // unoptimised under AddressSanitizer on a loaded machine, the flood alone takes seconds.
  bool released = false;
  for (int i = 0; i < 450 && !released; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    released = raw_exchange(port, health_request(), 10).body.find(R"("active_streams":0)") != std::string::npos;
  }
  EXPECT_TRUE(released);
  ::close(client);
}

// ---------------------------------------------------------------- the openai npm client

json::Value run_openai_client_for(uint16_t port, std::string_view mode, std::string_view provider) {
  process::Command c;
  c.program = "node";
  c.args = {std::string(KIBO_SOURCE_DIR) + "/tests/peers/openai_client.mjs",
            "http://127.0.0.1:" + std::to_string(port) + "/v1", "unused-key", "fake-model",
            std::string(mode), std::string(provider)};
  c.timeout = std::chrono::seconds(60);
  auto run = test::process_runner().run(c);
  if (!run) {
    ADD_FAILURE() << "node did not run: " << run.error().message;
    return {};
  }
  auto v = json::parse(run->out.bytes);
  if (!v) {
    ADD_FAILURE() << "client printed: " << run->out.bytes << run->err.bytes;
    return {};
  }
  return *v;
}

TEST_F(ServeApiServer, OfficialOpenAiClientStreamsEachUpstreamShape) {
  start(SseScript{});
  struct Case {
    SseShape shape;
    const char* provider;
  };
  for (const Case& c : {Case{SseShape::OpenAiChat, "openai"}, Case{SseShape::AnthropicMessages, "anthropic"}}) {
    SseScript script;
    script.shape = c.shape;
    script.pieces = {"Hel", "lo", " there"};
    script.finish = c.shape == SseShape::AnthropicMessages ? "end_turn" : "stop";
    upstream_->set_script(script);
    const json::Value r = run_openai_client_for(server_->port(), "stream", c.provider);
    ASSERT_TRUE(r.find("ok") && r.find("ok")->as_bool()) << json::write(r);
    EXPECT_EQ(r.find("text")->as_string(), "Hello there") << c.provider;
    EXPECT_EQ(json::write(*r.find("pieces")), R"(["Hel","lo"," there",null])") << c.provider;
    EXPECT_EQ(json::write(*r.find("finish_reasons")), R"(["stop"])") << c.provider;
    EXPECT_TRUE(r.find("last_is_final")->as_bool());
    EXPECT_EQ(json::write(*r.find("objects")), R"(["chat.completion.chunk"])");
    EXPECT_EQ(json::write(*r.find("models")), R"(["fake-model"])");
    EXPECT_EQ(r.find("distinct_ids")->get_u64(), 4u);
    // Usage figures of the provider are not relayed.
    EXPECT_FALSE(r.find("usage")->as_bool());
  }
  // A Responses-shaped stream cannot be read as chat chunks: the client sees the error frame.
  SseScript responses;
  responses.shape = SseShape::OpenAiResponses;
  upstream_->set_script(responses);
  const json::Value failed = run_openai_client_for(server_->port(), "stream", "openai");
  EXPECT_FALSE(failed.find("ok")->as_bool());
  EXPECT_NE(failed.find("message")->as_string().find("openai stream frame was malformed"), std::string::npos)
      << json::write(failed);

  // Only streaming is served: a non-streaming call is refused with the JSON error reply.
  upstream_->set_script(SseScript{});
  const json::Value refused = run_openai_client_for(server_->port(), "nonstream", "openai");
  EXPECT_FALSE(refused.find("ok")->as_bool());
  EXPECT_EQ(refused.find("status")->get_u64(), 400u);
  EXPECT_EQ(refused.find("message")->as_string(), "stream must be true");
  EXPECT_EQ(refused.find("type")->as_string(), "invalid_request_error");
  EXPECT_EQ(refused.find("request_id")->as_string().substr(0, 4), "req_");
}

}  // namespace
}  // namespace kibo::runner
