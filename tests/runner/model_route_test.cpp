// The model route of a mission: budget presets, floor and final labels, and the route step
// against the loopback fake provider (a provider's https address is sent there), with a
// single route, ladders over the owner's keys and over the hosted route that switch rungs,
// refusals, and the resume of a durable run's spend.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "base/json.h"
#include "base/time.h"
#include "core/engine/model_host.h"
#include "core/settings/settings_store.h"
#include "runner/missions/durable_run.h"
#include "runner/missions/mission_keys.h"
#include "runner/missions/model_route.h"
#include "runner/missions/not_run.h"
#include "runner/missions/runner_services.h"
#include "tests/runner/coding_support.h"
#include "tests/support/fake_provider.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/test_context.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;
using testing::kPairId;
using testing::MemoryDurableRun;
using testing::research_mission;
using testing::test_runner_services;
using test::CannedResponse;

// Checks how a mission ends up with a host that either calls a model or runs the deterministic
// floor. The first tests call the helpers for limits, labels, checkpoints and spend directly. The
// RouteStep tests then run choose_model_route against a loopback server. Replies must be queued in
// the order the code asks for them: catalog pages for the choice, then answers for the calls made
// through the chosen host. The choice and the host write into one shared trace, so a test can
// follow a mission from its label to its last recovery event.
constexpr int64_t kRouteNow = 1765800000;

// ---------------------------------------------------------------- presets and labels

TEST(EngineBudgetPreset, StandardAndDeep) {
  // The first three fields are the inputs; deep is the preset the row expects from them.
  struct Case {
    bool has_process;
    uint32_t depth;
    bool fallback;
    bool deep;
  };
  // Deep needs both a process and a depth of at least 4. Depth 6 without a process stays standard,
  // and with a process depth 3 is still standard while 4 is deep.
  const Case cases[] = {
      {false, 3, false, false}, {false, 6, true, false}, {true, 3, true, false},
      {true, 4, false, true},   {true, 6, true, true},
  };
  for (const Case& c : cases) {
    const core::ModelHostLimits l = engine_budget_preset(c.has_process, c.depth, c.fallback);
    SCOPED_TRACE(std::to_string(c.has_process) + "/" + std::to_string(c.depth));
    EXPECT_EQ(l.backoff_base, c.deep ? std::chrono::milliseconds(500) : std::chrono::milliseconds(250));
    EXPECT_EQ(l.latency_budget, c.deep ? std::chrono::seconds(1800) : std::chrono::seconds(300));
    // Token growth is the same in both presets, so it is compared with a constant and not chosen
    // by c.deep.
    EXPECT_EQ(l.token_growth, 2.0);
    EXPECT_EQ(l.max_output_tokens, c.deep ? 32768u : 16384u);
    EXPECT_EQ(l.token_budget, c.deep ? 4'000'000u : 1'000'000u);
    EXPECT_EQ(l.max_retries, c.deep ? 2u : 1u);
    EXPECT_EQ(l.max_token_raises, c.deep ? 3u : 1u);
    EXPECT_EQ(l.call_budget, c.deep ? 600u : 120u);
    // The fallback flag is passed through as given. The rows set it both ways under each preset,
    // so tying it to the depth would fail here.
    EXPECT_EQ(l.provider_fallback, c.fallback);
    EXPECT_EQ(l.max_reframes, c.deep ? 2u : 1u);
    EXPECT_EQ(l.max_split_depth, c.deep ? 2u : 1u);
  }
}

// The rows fix which reason wins. A missing or blank provider gives the plain label even when a
// key source is set. Next comes a missing key, which wins over a bad address (the last row). Then
// comes an address missions do not send keys to, and whatever is left is called unsupported or
// unavailable. The provider is quoted untouched, so ' OpenAI ' keeps its spaces and capitals.
TEST(TemplateFloorLabel, InOrderOfTestWithTheProviderAsGiven) {
  struct Case {
    std::optional<std::string> provider;
    std::string key_source;
    std::string label;
    std::string base_url = {};  // the key's destination, when it has one
  };
  const Case cases[] = {
      {std::nullopt, "none", "vorn-core/template"},
      {" \t", "env", "vorn-core/template"},
      {" OpenAI ", "none",
       "vorn-core/template (provider ' OpenAI ' has no key configured on this runner — ran "
       "deterministic floor)"},
      {"acme", "env",
       "vorn-core/template (provider 'acme' is unsupported or unavailable — ran deterministic "
       "floor)"},
      {"acme", "env",
       "vorn-core/template (provider 'acme' is unsupported or unavailable — ran deterministic "
       "floor)",
       "https://llm.acme.example/v1"},
      // Addresses the settings take but missions do not: the reason is in the label.
      {"mine", "mac-keychain",
       "vorn-core/template (provider 'mine' left out: http://127.0.0.1:8080/v1 is not an https "
       "address on the standard port, and missions send a provider's key only to one — ran "
       "deterministic floor)",
       "http://127.0.0.1:8080/v1"},
      {"mine", "env",
       "vorn-core/template (provider 'mine' left out: https://localhost:8443 is not an https "
       "address on the standard port, and missions send a provider's key only to one — ran "
       "deterministic floor)",
       "https://localhost:8443"},
      {"mine", "none",
       "vorn-core/template (provider 'mine' has no key configured on this runner — ran "
       "deterministic floor)",
       "http://127.0.0.1:8080/v1"},
  };
  for (const Case& c : cases) {
    core::MissionEnvelope m = research_mission();
    m.spec.provider = c.provider;
    // Stays empty unless the row names an address. The two acme rows differ only in this and
    // expect the same label, so an https address on the standard port adds no reason of its own.
    std::optional<core::KeyDestination> destination;
    if (!c.base_url.empty()) {
      destination =
          core::KeyDestination{c.provider.value_or(""), core::ApiStyle::OpenAiChat, c.base_url};
    }
    EXPECT_EQ(template_floor_label(m, c.key_source, destination), c.label);
  }
}

// No fallbacks keep the route's label, even with no attempts. Fewer fallbacks than attempts give
// the degraded label with the ratio, as in 1/3. As many or more give the floor label, which covers
// 0 attempts with 2 fallbacks and 4 with 5, so no ratio above one is ever printed.
TEST(FinalRouteLabel, FallbacksAgainstAttempts) {
  struct Case {
    // attempted counts calls to the model; fallbacks counts the times the template answered in its
    // place. The two are counted separately, so either can be the larger.
    uint32_t attempted, fallbacks;
    bool model_backed;
    std::string label;
  };
  const std::string route = "vorn-core/model:openai:gpt-4.1";
  const Case cases[] = {
      {0, 0, true, route},
      {3, 0, true, route},
      {3, 3, true, "vorn-core/template (model unreachable — deterministic floor)"},
      {3, 1, true, "vorn-core/model+template (degraded: 1/3 calls fell back)"},
      {0, 2, true, "vorn-core/template (model unreachable — deterministic floor)"},
      {4, 5, true, "vorn-core/template (model unreachable — deterministic floor)"},
      {3, 3, false, route},  // a floor keeps its label
  };
  for (const Case& c : cases) {
    core::ExecutionTrace t;
    t.model_calls.attempted = c.attempted;
    t.fallback_count = c.fallbacks;
    EXPECT_EQ(final_route_label(route, c.model_backed, t), c.label)
        << c.attempted << "/" << c.fallbacks;
  }
}

// The route-step tests further down show both outcomes: a catalog that answers 503 leaves the
// mission on the floor, and one without a chat model refuses it.
TEST(ResolutionRefusalFlag, OnlyAnUnavailableCatalogLetsTheMissionRunOn) {
  // The extra parentheses are needed: without them the preprocessor would split the macro's
  // argument at the comma inside the braces.
  EXPECT_FALSE((core::ChoiceError{core::ChoiceErrorClass::Unavailable, "x"}.refuses_mission()));
  EXPECT_TRUE((core::ChoiceError{core::ChoiceErrorClass::NoRoute, "x"}.refuses_mission()));
  EXPECT_TRUE((core::ChoiceError{core::ChoiceErrorClass::NoChatModel, "x"}.refuses_mission()));
}

// ---------------------------------------------------------------- durable runs

TEST(CheckpointingModelCall, SavesBeforeEveryCallOnlyInADurableRun) {
  int calls = 0;
  MemoryDurableRun durable;
  // The backend counts itself first and then compares, so the first call needs saves to be 1
  // already. A wrapper that saved after the call would still be at 0 here.
  core::ModelBackend call = [&](const core::ModelCallRequest&) {
    ++calls;
    EXPECT_EQ(durable.saves, calls) << "the checkpoint is saved before the call";
    return core::ModelCallOutcome::text_of("ok");
  };
  core::ModelBackend wrapped = checkpointing_model_call(call, &durable);
  wrapped({});
  wrapped({});
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(durable.saves, 2);

  // A null durable run means there is nothing to save to. The same backend runs, so its own check
  // still applies: this is call 3, and saves has to read 3 for it to pass.
  core::ModelBackend bare = checkpointing_model_call(call, nullptr);
  durable.saves = 3;  // what the call above expects next
  bare({});
  // Still the value set by hand, so the wrapper without a durable run saved nothing.
  EXPECT_EQ(durable.saves, 3);
}

TEST(CurrentSpend, CountersAndElapsedOnTheHostsClock) {
  time::ManualClock clock(time::Timestamp::from_unix_seconds(kRouteNow));
  HostCounters counters;
  counters.spend = std::make_shared<core::ModelHostSpend>();
  counters.spend->calls = 4;
  counters.spend->tokens_reserved = 32768;
  // The host tracks whether the reserved dispatch is still available, while PriorSpend records
  // that it was used. False here therefore becomes true in the last field below.
  counters.spend->reserved_dispatch_available = false;
  // The start must be read before the clock moves, since the elapsed time is measured from it.
  counters.start_nanos = clock.monotonic_nanos();
  counters.prior_elapsed = std::chrono::milliseconds(1500);
  clock.advance(std::chrono::milliseconds(250));
  // Elapsed is the earlier run's time plus this run's: 1500 ms + 250 ms = 1750 ms.
  EXPECT_EQ(current_spend(counters, clock), (PriorSpend{4, 32768, 1750, true}));
}

// ---------------------------------------------------------------- the route step

const core::KeyDestination kOpenAi{"openai", core::ApiStyle::OpenAiChat,
                                   "https://api.openai.com/v1"};

// A mission for openai, addressed to the pair when `addressed`, pinning `model` when given.
core::MissionEnvelope openai_mission(std::optional<std::string> model, bool addressed) {
  // Without a model the field stays empty, and the route step then has to choose one from the
  // catalog.
  core::MissionEnvelope m = research_mission();
  if (addressed) m.target_pairing_id = kPairId;
  m.spec.provider = "openai";
  m.spec.model = std::move(model);
  return m;
}

// An openai key with its table destination.
MissionKeys openai_keys(std::string key, std::string source) {
  // The fallback keys and the hosted route stay unset. A test that wants a ladder adds them
  // itself.
  MissionKeys keys;
  keys.key = {std::move(key), std::move(source), kOpenAi};
  return keys;
}

// Fixture for the route step; each test gets a new one. The order of the members matters because
// they are built in that order: the services take the context, the sleeper takes the clock and the
// redirect takes the server.
class RouteStep : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(context_.config_dir());
    // From here on a request to a provider's https address lands on server_, while redirect_ keeps
    // the address that was asked for. That is why tests can compare real provider URLs without
    // leaving the machine.
    context_.http().forward_to(redirect_);
  }

  Result<ModelRoute, NotRun> choose(const core::MissionEnvelope& m, const MissionKeys& keys,
                                     DurableRunContext* durable = nullptr) {
    // Every call in a test shares trace_ and sleeper_, so events and waits add up over several
    // choices.
    return choose_model_route(context_, services_, context_.config_dir(), m, keys, trace_,
                              durable, sleeper_);
  }

  static core::ModelBackedHost& backed(ModelRoute& choice) {
    // Use this only on a model-backed choice. The cast reaches the limits, spend and rung count,
    // and the reference is good only as long as the choice keeps its host.
    auto* host = dynamic_cast<core::ModelBackedHost*>(choice.host.get());
    EXPECT_NE(host, nullptr);
    return *host;
  }

  std::vector<json::Value> bodies() const {
    std::vector<json::Value> out;
    for (const auto& r : server_.requests()) {
      auto body = json::parse(r.body);
      // A body that is not JSON, such as the empty one of a catalog GET, still takes a slot. The
      // list therefore lines up with server_.requests(), and bodies()[1] belongs to requests[1].
      out.push_back(body.ok() ? *body : json::Value());
    }
    return out;
  }

  test::TestContext context_{"kibo-route"};
  RunnerServices services_ = test_runner_services(context_);
  // A reference to the clock the context itself uses, so the code under test and the test read the
  // same time.
  time::ManualClock& clock_ = context_.use_manual_clock(time::Timestamp::from_unix_seconds(kRouteNow));
  // Records each wait in place of really pausing, so retry backoff can be compared exactly and
  // costs no time.
  time::ManualSleeper sleeper_{clock_};
  test::LoopbackHttpServer server_;
  test::ProviderRedirect redirect_{server_};
  // Shared with the host that is chosen, so what a later model call records is visible to the
  // test.
  std::shared_ptr<core::SharedExecutionTrace> trace_ =
      std::make_shared<core::SharedExecutionTrace>();
};

TEST_F(RouteStep, TheFloorWithoutAProviderOrWithoutAKey) {
  auto no_provider = choose(research_mission(), {});
  ASSERT_TRUE(no_provider.ok());
  EXPECT_FALSE(no_provider->model_backed);
  EXPECT_FALSE(no_provider->host->is_model_backed());
  EXPECT_EQ(no_provider->label, "vorn-core/template");
  EXPECT_EQ(no_provider->rungs, 0u);
  EXPECT_FALSE(no_provider->resolution);

  core::MissionEnvelope m = research_mission();
  // Spaces and capitals are there to show that the label quotes the name as the mission wrote it.
  m.spec.provider = " OpenAI ";
  auto no_key = choose(m, {});
  ASSERT_TRUE(no_key.ok());
  EXPECT_FALSE(no_key->model_backed);
  EXPECT_EQ(no_key->label,
            "vorn-core/template (provider ' OpenAI ' has no key configured on this runner — ran "
            "deterministic floor)");
  // Neither choice may touch the network, and the next line shows that the trace stays empty too:
  // running on the floor from the start is not recorded as a fallback.
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_EQ(trace_->snapshot(), core::ExecutionTrace{});
}

TEST_F(RouteStep, AMissionWithItsOwnKeyRunsTheSingleRouteWithItsOptions) {
  // The padded model name must be trimmed before it is matched: the label, the resolution and the
  // request body below all carry gpt-4.1 without spaces.
  core::MissionEnvelope m = openai_mission(" gpt-4.1 ", true);
  core::Constraints constraints;
  constraints.max_tokens = 2048;
  constraints.temperature = 0.25;
  constraints.custom_headers = std::map<std::string, std::string>{{"x-request-id", "r-77"}};
  m.spec.constraints = constraints;

  MissionKeys keys = openai_keys("sk-mission", "mission");
  // Two usable fallback keys would make a ladder for a mission not bound to its own key.
  keys.fallback_keys.push_back({"anthropic", "sk-anthropic",
                                {"anthropic", core::ApiStyle::AnthropicMessages,
                                 "https://api.anthropic.com"}});
  keys.fallback_keys.push_back({"deepseek", "sk-deepseek",
                                {"deepseek", core::ApiStyle::OpenAiChat,
                                 "https://api.deepseek.com/v1"}});
  // The catalog page answers the choice and the chat reply answers the dispatch. Queued the other
  // way round, the choice would read a chat reply as its catalog.
  server_.enqueue(test::openai_models_page({"gpt-4o", "gpt-4.1"}));
  server_.enqueue(test::openai_chat_reply("single route answer"));

  auto choice = choose(m, keys);
  ASSERT_TRUE(choice.ok()) << choice.error().message;
  EXPECT_TRUE(choice->model_backed);
  EXPECT_EQ(choice->label, "vorn-core/model:openai:gpt-4.1");
  EXPECT_EQ(choice->rungs, 1u);
  ASSERT_TRUE(choice->resolution);
  EXPECT_EQ(choice->resolution->resolved_id, "gpt-4.1");
  EXPECT_EQ(choice->resolution->requested, "pinned:gpt-4.1");
  core::ModelBackedHost& host = backed(*choice);
  EXPECT_FALSE(host.limits().provider_fallback);
  // The mission has no process, so it gets the standard preset's 120 calls.
  EXPECT_EQ(host.limits().call_budget, 120u);

  auto reply = core::dispatch_model_call(host, "What should the farm buy?", false);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(*reply, "single route answer");
  // The list is compared whole: one catalog read and one chat call, both to openai. A request to
  // either fallback provider would show up here.
  EXPECT_EQ(redirect_.urls(), (std::vector<std::string>{"https://api.openai.com/v1/models",
                                                        "https://api.openai.com/v1/chat/completions"}));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(*requests[1].header("Authorization"), "Bearer sk-mission");
  ASSERT_NE(requests[1].header("x-request-id"), nullptr);
  EXPECT_EQ(*requests[1].header("x-request-id"), "r-77");
  const json::Value body = bodies()[1];
  EXPECT_EQ(*body.find("model"), json::Value("gpt-4.1"));
  // The mission's max_tokens reaches this provider as max_completion_tokens, and 2048 replaces the
  // standard preset's 16384.
  EXPECT_EQ(body.find("max_completion_tokens")->get_u64(), 2048u);
  EXPECT_EQ(body.find("temperature")->get_f64(), 0.25);
  EXPECT_EQ(trace_->snapshot().provider_switch_count, 0u);
}

TEST_F(RouteStep, EveryResolutionIsRecordedOnceForItsMission) {
  // An owner-defined route: resolved against its own endpoint and recorded by the route step;
  // a built-in provider: resolved and recorded by the model resolution itself.
  json::Object acme{{"api_style", "openai_chat"}, {"base_url", "https://llm.acme.example/v1"}};
  // Must be saved before the loop, because provider_destination looks acme up in these settings.
  ASSERT_TRUE(core::write_setting_value(context_, context_.config_dir(), "provider.acme",
                                        json::Value(std::move(acme)))
                  .ok());
  std::vector<std::string> recorded;
  // Takes the place of the recorder in services_, which choose passes on. Each entry reads
  // provider:model@mission, for example acme:chat-1@m-acme, and a dash would stand for a missing
  // mission id.
  services_.model_access.record_resolution_provenance =
      [&](const fs::path&, const core::CatalogResolution& r,
          const std::optional<std::string>& mission_id) {
        recorded.push_back(r.provider + ":" + r.resolved_id + "@" + mission_id.value_or("-"));
        return Status();
      };
  struct Case {
    std::string provider;
    std::string models_url;
    std::string label;
  };
  const Case cases[] = {
      {"acme", "https://llm.acme.example/v1/models", "vorn-core/model:acme:chat-1"},
      {"openai", "https://api.openai.com/v1/models", "vorn-core/model:openai:chat-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    // Cleared for each provider, so the comparison at the end fails on a second record as well as
    // on a missing one.
    recorded.clear();
    core::MissionEnvelope m = research_mission("m-" + c.provider);
    m.target_pairing_id = kPairId;
    m.spec.provider = c.provider;
    m.spec.model = "chat-1";
    MissionKeys keys;
    keys.key = {"sk-x", "capsule", provider_destination(context_.config_dir(), c.provider)};
    ASSERT_TRUE(keys.key.destination);
    server_.enqueue(test::openai_models_page({"chat-1"}));
    auto choice = choose(m, keys);
    ASSERT_TRUE(choice.ok()) << choice.error().message;
    EXPECT_EQ(choice->label, c.label);
    // Only the last address is compared, since the redirect keeps the URLs of the earlier case
    // too.
    EXPECT_EQ(redirect_.urls().back(), c.models_url);
    EXPECT_EQ(recorded, (std::vector<std::string>{c.provider + ":chat-1@m-" + c.provider}));
  }
}

TEST_F(RouteStep, OneUsableFallbackKeyBuildsNoLadder) {
  const core::MissionEnvelope m = openai_mission("gpt-4.1", false);
  MissionKeys keys = openai_keys("sk-env", "env");
  // The only fallback key belongs to the requested provider itself, so a ladder would have one
  // rung and nowhere to switch to.
  keys.fallback_keys.push_back({"openai", "sk-env", kOpenAi});
  // One page must do for both the single route and the attempt at a ladder.
  server_.enqueue(test::openai_models_page({"gpt-4.1"}));

  auto choice = choose(m, keys);
  ASSERT_TRUE(choice.ok()) << choice.error().message;
  EXPECT_EQ(choice->label, "vorn-core/model:openai:gpt-4.1");
  EXPECT_EQ(choice->rungs, 1u);
  EXPECT_FALSE(backed(*choice).limits().provider_fallback);
  EXPECT_EQ(server_.request_count(), 1u) << "the ladder's resolution reads the cached catalog";
}

TEST_F(RouteStep, OwnerKeyLadderRecordsTheSwitchAndMovesToTheNextRung) {
  context_.set_env("KIBO_ANTHROPIC_API_KEY", "sk-anthropic");
  context_.set_env("KIBO_DEEPSEEK_API_KEY", "sk-deepseek");
  core::MissionEnvelope m = research_mission();
  m.spec.provider = " OpenAI";  // no key for it on this runner
  // Here the keys come from the settling step and not from a literal, so the test covers the
  // hand-over between the two. The two environment keys become the fallback list.
  auto keys = settle_mission_keys(context_, test_runner_services(context_), m, runner_key_store(),
                                  context_.config_dir());
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(keys->key.source, "none");
  ASSERT_EQ(keys->fallback_keys.size(), 2u);

  // The pages follow the order of the rungs, anthropic first, because each rung's model is
  // resolved from its own provider's catalog.
  server_.enqueue(test::anthropic_models_page({"claude-sonnet-4-5"}, false));
  server_.enqueue(test::openai_models_page({"deepseek-chat"}));
  auto choice = choose(m, *keys);
  ASSERT_TRUE(choice.ok()) << choice.error().message;
  EXPECT_TRUE(choice->model_backed);
  EXPECT_EQ(choice->label,
            "vorn-core/byok-list:vorn-core/model:anthropic:claude-sonnet-4-5+"
            "vorn-core/model:deepseek:deepseek-chat");
  EXPECT_EQ(choice->rungs, 2u);
  EXPECT_FALSE(choice->resolution) << "no key for the requested provider, nothing to resolve";
  core::ModelBackedHost& host = backed(*choice);
  EXPECT_TRUE(host.limits().provider_fallback);
  EXPECT_EQ(host.rung_count(), 2u);
  // A copy taken at this moment; it is read again after the dispatch to see what the call added.
  core::ExecutionTrace t = trace_->snapshot();
  // The choice itself already counts one switch, from the requested provider to rung 0, before any
  // model has been called.
  EXPECT_EQ(t.provider_switch_count, 1u);
  ASSERT_EQ(t.recovery_events.size(), 1u);
  EXPECT_EQ(t.recovery_events[0].kind, core::RecoveryKind::ProviderSwitched);
  EXPECT_EQ(t.recovery_events[0].detail,
            "requested OpenAI->rung0 anthropic (requested provider unavailable on this runner)");

  // Rung 0 fails its call and its retry; the host moves to rung 1, which answers.
  server_.enqueue(CannedResponse::with_status(529, R"({"type":"error"})"));
  // Two failures are needed: the standard preset allows one retry, so rung 0 is tried twice before
  // the host moves on.
  server_.enqueue(CannedResponse::with_status(529, R"({"type":"error"})"));
  server_.enqueue(test::openai_chat_reply("deepseek answers"));
  auto reply = core::dispatch_model_call(host, "Compare battery chemistries.", false);
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  EXPECT_EQ(*reply, "deepseek answers");

  const auto urls = redirect_.urls();
  // Two catalog reads, two tries on anthropic and one on deepseek.
  ASSERT_EQ(urls.size(), 5u);
  EXPECT_TRUE(urls[0].starts_with("https://api.anthropic.com/v1/models")) << urls[0];
  EXPECT_TRUE(urls[1].starts_with("https://api.deepseek.com/")) << urls[1];
  EXPECT_EQ(urls[2], "https://api.anthropic.com/v1/messages");
  EXPECT_EQ(urls[3], "https://api.anthropic.com/v1/messages");
  EXPECT_EQ(urls[4], "https://api.deepseek.com/v1/chat/completions");
  const auto requests = server_.requests();
  // Each rung sends its own key in its API's own header: x-api-key for anthropic, a bearer token
  // for the OpenAI style.
  EXPECT_EQ(*requests[2].header("x-api-key"), "sk-anthropic");
  EXPECT_EQ(*requests[4].header("Authorization"), "Bearer sk-deepseek");
  EXPECT_EQ(*bodies()[4].find("model"), json::Value("deepseek-chat"));

  t = trace_->snapshot();
  EXPECT_EQ(t.provider_switch_count, 2u);
  EXPECT_EQ(t.recovery_events.back().detail, "rung0->rung1");
  // Three calls attempted, one answered and two failed.
  EXPECT_EQ(t.model_calls, (core::ModelCalls{3, 1, 2}));
  // A single wait, the standard backoff of 250 ms before the retry. Moving to rung 1 adds no
  // pause.
  EXPECT_EQ(sleeper_.waits(), (std::vector<std::chrono::nanoseconds>{std::chrono::milliseconds(250)}));
}

TEST_F(RouteStep, HostedRouteLadderOverTheFallbackOrder) {
  core::MissionEnvelope m = research_mission();
  m.spec.provider = "OpenAI";
  m.spec.model = "gpt-4.1";
  MissionKeys keys;  // no key on this runner: the hosted route carries the calls
  // The address ends in a slash, yet the requests below go to /v1/route, so joining must not
  // double it.
  keys.hosted_route = HostedRouteConfig{server_.url("/"), "tok-route"};

  // Nothing is queued yet: building the hosted ladder asks for no catalog, which is why the server
  // sees just three requests by the end.
  auto choice = choose(m, keys);
  ASSERT_TRUE(choice.ok()) << choice.error().message;
  EXPECT_EQ(choice->label, "vorn-core/sarnovel:openai+openrouter+anthropic+deepseek");
  EXPECT_EQ(choice->rungs, 4u);
  EXPECT_TRUE(backed(*choice).limits().provider_fallback);
  EXPECT_TRUE(trace_->snapshot().recovery_events.empty()) << "rung 0 is the requested provider";

  server_.enqueue(CannedResponse::with_status(502, "bad gateway"));
  server_.enqueue(CannedResponse::with_status(502, "bad gateway"));
  server_.enqueue(test::json_reply(json::Object{{"text", "hosted answer"}}));
  auto reply = core::dispatch_model_call(backed(*choice), "Size the battery.", false);
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  EXPECT_EQ(*reply, "hosted answer");

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  // All rungs share one address and one token. Only the body tells them apart.
  for (const auto& r : requests) {
    EXPECT_EQ(r.method + " " + r.target, "POST /v1/route");
    EXPECT_EQ(*r.header("Authorization"), "Bearer tok-route");
  }
  const auto b = bodies();
  EXPECT_EQ(*b[0].find("provider"), json::Value("openai"));
  EXPECT_EQ(*b[0].find("model"), json::Value("gpt-4.1"));
  EXPECT_EQ(*b[2].find("provider"), json::Value("openrouter"));
  // The pinned model belongs to the requested provider. On another rung it is sent empty, as
  // gpt-4.1 would mean nothing there.
  EXPECT_EQ(*b[2].find("model"), json::Value(""));
  EXPECT_EQ(trace_->snapshot().recovery_events.back().detail, "rung0->rung1");
}

TEST_F(RouteStep, AHostedLadderOfOneRungIsDropped) {
  // Cuts the fallback order down to the requested provider, which leaves the hosted ladder with a
  // single rung.
  ASSERT_TRUE(core::write_setting_value(context_, context_.config_dir(), "fallback_order",
                                        json::Value(json::Array{json::Value("openai")}))
                  .ok());
  core::MissionEnvelope m = research_mission();
  m.spec.provider = "openai";
  MissionKeys keys;
  keys.hosted_route = HostedRouteConfig{server_.url("/"), "tok-route"};
  auto choice = choose(m, keys);
  ASSERT_TRUE(choice.ok());
  // The hosted route is configured, but with one rung the mission still runs on the floor,
  // labelled as having no key.
  EXPECT_FALSE(choice->model_backed);
  EXPECT_EQ(choice->label,
            "vorn-core/template (provider 'openai' has no key configured on this runner — ran "
            "deterministic floor)");
}

TEST_F(RouteStep, ACatalogWithNothingToChooseRefusesTheMission) {
  // No model: the first pick chooses from the catalog.
  const core::MissionEnvelope m = openai_mission(std::nullopt, false);
  const MissionKeys keys = openai_keys("sk-env", "env");
  // Neither entry is a chat model, so the catalog is read without trouble but offers nothing to
  // pick.
  server_.enqueue(test::openai_models_page({"text-embedding-3-small", "tts-1"}));
  auto choice = choose(m, keys);
  ASSERT_FALSE(choice.ok());
  EXPECT_EQ(choice.error().code, "vorn-core/route");
  EXPECT_TRUE(choice.error().message.starts_with("no chat model can be chosen from the openai "
                                                 "catalog"))
      << choice.error().message;
  EXPECT_EQ(server_.request_count(), 1u);

  // Carries the refusal into a result: its code becomes the engine, its message the error, and the
  // key source is kept in the execution record.
  const core::ResultEnvelope refused = not_run(clock_, m, choice.error(), "env");
  EXPECT_EQ(refused.runner.engine, "vorn-core/route");
  EXPECT_EQ(refused.error, choice.error().message);
  EXPECT_EQ(refused.runner.execution->key_source, "env");
}

TEST_F(RouteStep, AnUnreachableCatalogRunsOnTheFloor) {
  const core::MissionEnvelope m = openai_mission(std::nullopt, false);
  const MissionKeys keys = openai_keys("sk-env", "env");
  server_.enqueue(CannedResponse::with_status(503, "down"));
  auto choice = choose(m, keys);
  // Unlike the refusal above, a catalog that cannot be read counts as unavailable, so the mission
  // goes on without a model.
  ASSERT_TRUE(choice.ok()) << choice.error().message;
  EXPECT_FALSE(choice->resolution);
  EXPECT_FALSE(choice->model_backed);
  // There is a key, so the label gives the unavailable reason and not the missing key.
  EXPECT_EQ(choice->label,
            "vorn-core/template (provider 'openai' is unsupported or unavailable — ran "
            "deterministic floor)");
}

TEST_F(RouteStep, AResumedRunContinuesFromItsCheckpoint) {
  core::MissionEnvelope m = openai_mission("gpt-4.1", true);
  core::ProcessConfigSpec process;
  // Together with a process, depth 4 is the lowest that selects the deep preset.
  process.depth = 4;
  m.spec.process = process;
  const MissionKeys keys = openai_keys("sk-mission", "mission");

  CheckpointAccounting loaded;
  loaded.trace.model_calls = {5, 4, 1};
  loaded.trace.fallback_count = 1;
  loaded.trace.fallbacks.push_back({"draft", "compose", "transport"});
  // Calls, reserved tokens, elapsed milliseconds, and whether the reserved dispatch was used.
  loaded.prior_spend = PriorSpend{7, 9000, 1500, true};
  loaded.elapsed_ms = 1500;
  MemoryDurableRun durable;
  durable.loaded = loaded;
  trace_->update([](core::ExecutionTrace& t) { t.retry_count = 99; });  // replaced below

  server_.enqueue(test::openai_models_page({"gpt-4.1"}));
  server_.enqueue(test::openai_chat_reply("resumed answer"));
  auto choice = choose(m, keys, &durable);
  ASSERT_TRUE(choice.ok()) << choice.error().message;
  core::ModelBackedHost& host = backed(*choice);
  EXPECT_EQ(host.limits().call_budget, 600u) << "depth 4 with a process: the deep preset";
  // The checkpoint's trace replaces the current one whole: the 99 is gone, and choosing a route
  // added nothing to it.
  EXPECT_EQ(trace_->snapshot(), loaded.trace);
  // The budgets carry on from the earlier run. Starting at zero would give every resume a new
  // allowance.
  EXPECT_EQ(host.spend()->calls.load(), 7u);
  EXPECT_EQ(host.spend()->tokens_reserved.load(), 9000u);
  // The checkpoint says the reserved dispatch was used, so the resumed host may not have it again.
  EXPECT_FALSE(host.spend()->reserved_dispatch_available.load());
  EXPECT_EQ(host.prior_elapsed(), std::chrono::milliseconds(1500));
  ASSERT_EQ(durable.taken.size(), 1u);
  // The same objects, not copies: a checkpoint saved later has to see what the host has spent by
  // then.
  EXPECT_EQ(durable.taken[0].spend, host.spend());
  EXPECT_EQ(durable.taken[0].trace, trace_);
  EXPECT_EQ(durable.taken[0].start_nanos, host.start_nanos());
  EXPECT_EQ(durable.taken[0].prior_elapsed, std::chrono::milliseconds(1500));
  // Choosing a route saves nothing; the first save comes with the first call.
  EXPECT_EQ(durable.saves, 0);

  auto reply = core::dispatch_model_call(host, "Go on.", false);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(durable.saves, 1) << "the checkpoint is saved before the call";
  EXPECT_EQ(host.spend()->calls.load(), 8u);
  // One more attempted and one more answered on top of the loaded {5, 4, 1}.
  EXPECT_EQ(trace_->snapshot().model_calls, (core::ModelCalls{6, 5, 1}));
}

TEST_F(RouteStep, AFreshDurableRunTakesTheCountersAndKeepsTheTrace) {
  const core::MissionEnvelope m = openai_mission("gpt-4.1", true);
  const MissionKeys keys = openai_keys("sk-mission", "mission");
  MemoryDurableRun durable;  // no checkpoint
  // Stands for what the trace already held before the route was chosen. With no checkpoint to
  // load, it must survive.
  trace_->update([](core::ExecutionTrace& t) { t.retry_count = 2; });
  server_.enqueue(test::openai_models_page({"gpt-4.1"}));
  auto choice = choose(m, keys, &durable);
  ASSERT_TRUE(choice.ok());
  core::ModelBackedHost& host = backed(*choice);
  ASSERT_EQ(durable.taken.size(), 1u);
  EXPECT_EQ(host.spend()->calls.load(), 0u);
  // Nothing was spent before, so the reserved dispatch is still there, and the counters are handed
  // over all the same.
  EXPECT_TRUE(host.spend()->reserved_dispatch_available.load());
  EXPECT_EQ(host.prior_elapsed(), std::chrono::nanoseconds(0));
  EXPECT_EQ(trace_->snapshot().retry_count, 2u);
}

}  // namespace
}  // namespace kibo::runner
