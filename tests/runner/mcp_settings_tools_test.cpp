// The key choice of the completion probe and the decision tools in-process: capsules sealed by
// the independent Node sealer for a linked pair, keys in the secret store and the environment,
// and requests sent to loopback fakes of the model provider and the decision service.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "core/provider_capsules/provider_capsules.h"
#include "coding_support.h"
#include "core/quib/quib_policy.h"
#include "runner/keys/local_keys.h"
#include "runner/link/link_qr.h"
#include "runner/mcp/server.h"
#include "runner/mcp/settings_tools.h"
#include "runner/program_services.h"
#include "mcp_test_services.h"
#include "tests/support/sealer_support.h"
#include "tests/support/fake_provider.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/test_context.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;
using json::Value;
using testing::kPairId;
using testing::kPairKeyHex;

// The probe record is expected to say parse_ok true for this reply, so the text must stay in a
// shape the probe's parser accepts: an array of objects, each with a thesis, benefits and risks.
constexpr std::string_view kArrayAnswer =
    R"([{"thesis":"probe ok","benefits":["contract shape"],"risks":["none"]}])";
// 32 hex digits that must turn up unchanged in the Cloudflare request URL checked below.
constexpr const char* kSettingsAccount = "0123456789abcdef0123456789abcdef";

// Shared fixture: a private configuration folder, a loopback server standing in for every remote
// host, and a key store linked to the pair whose key seals the capsules. The members are built in
// declaration order and depend on each other, so their order matters.
class InlineToolKeys : public ::testing::Test {
 protected:
  // The redirect has to be in place before a test makes a call. Requests aimed at the real hosts
  // then arrive at the loopback server, while redirect_ keeps the URLs that were asked for.
  void SetUp() override {
    fs::create_directories(config_);
    context_.http().forward_to(redirect_);
  }

  // The phone's capsule holding `key` for `provider`, addressed to `base_url`.
  void deliver_capsule(const std::string& provider, const std::string& key,
                       const std::string& base_url) {
    // The pair key and pair id used here have to match the material in linked_; otherwise the
    // linked cases could not open the capsule and would report another key source.
    capsules::testing::SealCase c;
    c.pair_key_hex = kPairKeyHex;
    c.provider = provider;
    c.plaintext = key;
    const std::vector<std::string> sealed = capsules::testing::seal_with_node({c});
    // A failed ASSERT leaves only this helper, not the calling test, so a sealing failure is
    // reported here and the test goes on without a new capsule.
    ASSERT_EQ(sealed.size(), 1u);
    const fs::path file = core::capsule_file_path(config_, kPairId, provider);
    fs::create_directories(file.parent_path());
    // Opening the stream truncates, so a second delivery for the same provider replaces the first.
    // The temporary stream is closed at the end of this statement, which puts the whole envelope
    // on disk before any tool reads it.
    std::ofstream(file, std::ios::binary) << core::write_capsule_envelope(
        sealed[0], time::now_rfc3339(*context_.context().clock),
        std::make_pair(std::string("openai_chat"), base_url));
  }

  // The Authorization header of the last request the fake received.
  std::string last_authorization() const {
    // The local copy keeps the header string alive while h points into it. No request and a
    // request without the header both give an empty string, so tests that must tell them apart
    // compare request counts as well.
    const auto requests = server_.requests();
    if (requests.empty()) return "";
    const std::string* h = requests.back().header("Authorization");
    return h != nullptr ? *h : "";
  }

  // Declared first because config_ is initialised from it.
  test::TestContext context_{"kibo-inline-tools"};
  const fs::path config_ = context_.config_dir();
  test::LoopbackHttpServer server_;
  // Holds on to server_, so it must be declared after it and is destroyed before it.
  test::ProviderRedirect redirect_{server_};
  const DeviceLinkKeyStore linked_ =
      testing::linked_store({testing::pair_material()}, /*first_is_scope=*/true);
};

// Walks down the order of precedence by taking sources away: with all three present the capsule
// wins, without the link the saved key wins, without the saved key the environment wins, and with
// nothing left the source is "none".
TEST_F(InlineToolKeys, ProbeKeySourceIsCapsuleThenSavedThenEnvironment) {
  // Two kinds of request are answered: a model listing, which contains the requested gpt-a, and
  // everything else as a chat completion.
  server_.set_responder([](const test::ReceivedRequest& r) {
    if (r.target.ends_with("/models")) return test::openai_models_page({"gpt-a"});
    return test::openai_chat_reply(kArrayAnswer);
  });
  deliver_capsule("openai", "sk-from-capsule", "https://api.openai.com/v1");
  // The capsule file stays on disk through all four cases. Swapping linked_ for this store is what
  // takes the capsule out of the running.
  const DeviceLinkKeyStore unlinked = runner_key_store();
  struct Case {
    const char* name;
    const DeviceLinkKeyStore* store;
    bool saved;
    bool env;
    const char* source;
    const char* authorization;
  };
  const Case cases[] = {
      {"capsule, saved and environment", &linked_, true, true, "capsule",
       "Bearer sk-from-capsule"},
      {"saved and environment", &unlinked, true, true, "saved", "Bearer sk-saved-openai"},
      {"environment only", &unlinked, false, true, "env", "Bearer sk-env-openai"},
      {"nothing", &unlinked, false, false, "none", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what an earlier case saved; without it the "environment only" case would still find
    // the key saved just before it and report "saved". Deleting must also succeed when there is
    // nothing to delete, as in the first case.
    ASSERT_TRUE(delete_mac_key(context_, "openai").ok());
    if (c.saved) {
      ASSERT_TRUE(save_mac_key(context_, "openai", "sk-saved-openai").ok());
    }
    // Set in each round, with nullopt to remove it, so the last case does not inherit the variable
    // from the one before.
    context_.set_env("KIBO_OPENAI_API_KEY",
                     c.env ? std::optional<std::string>("sk-env-openai") : std::nullopt);
    // The server's count runs across all cases, so "nothing sent" is measured against the count
    // just before the call.
    const size_t before = server_.request_count();
    ToolAnswer answer =
        completion_probe_tool(context_, testing::saved_key_model_access(context_), *c.store, Value(json::Object{{"provider", "openai"},
                                                                     {"model", "gpt-a"}}));
    ASSERT_TRUE(answer.ok());
    // A missing key is not a tool error: even the "none" case gives a normal answer whose record
    // tells the outcome.
    EXPECT_EQ(answer->find("isError"), nullptr);
    const std::string text = answer->find("content")->as_array()[0].find("text")->as_string();
    const Value record = *json::parse(text);
    EXPECT_EQ(*record.find("key_source"), Value(c.source));
    // An empty expected header marks the case without a key. The probe must then stop before the
    // network, and its record has 8 members against 10 after a real call.
    if (*c.authorization == '\0') {
      EXPECT_EQ(server_.request_count(), before);
      EXPECT_EQ(record.as_object().size(), 8u) << text;
    } else {
      EXPECT_EQ(last_authorization(), c.authorization);
      // Printed in member order, absent errors as null, the resolved model present.
      EXPECT_EQ(text.rfind("{\n  \"ok\": true,\n  \"http_ok\": true,\n  \"parse_ok\": true,\n"
                           "  \"key_source\": \"" + std::string(c.source) +
                               "\",\n  \"error_class\": null,\n  \"error_summary\": null,\n"
                               "  \"duration_ms\": ",
                           0),
                0u)
          << text;
      EXPECT_EQ(record.as_object().size(), 10u) << text;
      EXPECT_EQ(*record.find("resolved_model"), Value("gpt-a"));
    }
  }
}

// An absent, a blank and a non-string provider all get the same message. This comes back as an
// error of the call itself, not as content marked isError.
TEST_F(InlineToolKeys, ProbeWithoutProviderIsInvalidRequest) {
  for (const Value& args : {Value(json::Object{}), Value(json::Object{{"provider", " \t"}}),
                            Value(json::Object{{"provider", 3}})}) {
    ToolAnswer answer = completion_probe_tool(context_, testing::saved_key_model_access(context_), linked_, args);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().code, kInvalidRequest);
    EXPECT_EQ(answer.error().message,
              "missing required argument: provider (openai | anthropic | deepseek | openrouter "
              "| xai | gemini | meta)");
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

// One decision call with the program's key sources; the judge route as given.
Value decide(const platform::Context& context, const DeviceLinkKeyStore& store,
             core::DecisionRoute judge) {
  // The context is built as the program builds it, from the real key sources; only the judge route
  // is then overwritten, so the result does not hang on stored settings.
  core::QuibCallContext call = core::quib_call_context(context, quib_key_sources(context, store), {});
  call.settings.judge = std::move(judge);
  const Value result = core::handle_quib_call(
      "quib_noul", Value(json::Object{{"state", "s"}, {"question", "q?"}}), call);
  // A refused decision is also JSON text in the first content item, so callers can read "ok" and
  // "key_source" in both outcomes.
  return *json::parse(result.find("content")->as_array()[0].find("text")->as_string());
}

// The saved key is present throughout and the capsule's key never changes; only the host in the
// capsule's address does, so that alone explains the switch of source.
TEST_F(InlineToolKeys, OpenRouterCapsuleCountsOnlyForTheOpenRouterHost) {
  server_.set_responder([](const test::ReceivedRequest&) {
    return test::CannedResponse::with_status(
        200, R"({"model":"kestrine/quib-1.13","answers":{"answer":{"type":"noul","p_true":0.5}},"usage":{"cost":0.001}})");
  });
  ASSERT_TRUE(save_mac_key(context_, "openrouter", "sk-or-saved").ok());
  const core::DecisionRoute openrouter{core::DecisionRoute::Kind::Quib, ""};

  // The capsule names /api/v1 while the request goes to /api/alpha/decisions: its address decides
  // whether the key counts, but is not the prefix of the decision URL.
  deliver_capsule("openrouter", "sk-or-capsule", "https://openrouter.ai/api/v1");
  Value out = decide(context_, linked_, openrouter);
  EXPECT_EQ(*out.find("key_source"), Value("capsule"));
  EXPECT_EQ(last_authorization(), "Bearer sk-or-capsule");
  EXPECT_EQ(redirect_.urls().back(), "https://openrouter.ai/api/alpha/decisions");

  // Replaces the first capsule. A foreign host does not fail the call; the choice moves on to the
  // saved key, and the capsule's key is not sent.
  deliver_capsule("openrouter", "sk-or-capsule", "https://elsewhere.example/api/v1");
  out = decide(context_, linked_, openrouter);
  EXPECT_EQ(*out.find("key_source"), Value("saved"));
  EXPECT_EQ(*out.find("decision_role"), Value("judge"));
  EXPECT_EQ(last_authorization(), "Bearer sk-or-saved");
}

// This route needs an account id as well as a token. The test first takes both from the
// environment, then shows that a saved but blank account still hides the environment's account.
TEST_F(InlineToolKeys, BlankSavedCloudflareAccountHidesTheEnvironment) {
  server_.set_responder([](const test::ReceivedRequest&) {
    return test::CannedResponse::with_status(
        200, R"({"success":true,"errors":[],"result":{"model":"ulvane-1","answers":{"answer":{"type":"noul","p_true":0.2}},"usage":{"input_tokens":4}}})");
  });
  const core::DecisionRoute ulvane{core::DecisionRoute::Kind::Ulvane, "ulvane-1"};
  context_.set_env("KIBO_CLOUDFLARE_ACCOUNT_ID", kSettingsAccount);
  context_.set_env("KIBO_CLOUDFLARE_API_TOKEN", "cf-env-token");

  Value out = decide(context_, linked_, ulvane);
  EXPECT_EQ(*out.find("ok"), Value(true)) << json::write(out);
  EXPECT_EQ(*out.find("key_source"), Value("env"));
  EXPECT_EQ(redirect_.urls().back(), std::string("https://api.cloudflare.com/client/v4/accounts/") +
                                         kSettingsAccount + "/ai/run/@cf/cloudflare/ulvane-1");

  // Three spaces count as a stored item, yet give no usable account id. The environment variables
  // remain set, so a fallback to them would make the second call succeed.
  ASSERT_TRUE(write_mac_key_item(context_, "cloudflare-account", "   ").ok());
  ASSERT_TRUE(save_mac_key(context_, "cloudflare", "cf-saved-token").ok());
  // The first call already reached the server, so the second is measured from here.
  const size_t before = server_.request_count();
  out = decide(context_, linked_, ulvane);
  EXPECT_EQ(*out.find("ok"), Value(false)) << json::write(out);
  EXPECT_EQ(*out.find("key_source"), Value("saved"));
  EXPECT_EQ(*out.find("decision_provider"), Value("cloudflare_ulvane"));
  EXPECT_EQ(server_.request_count(), before) << "no account id, so nothing was sent";
}

// Calls the tools through the JSON-RPC dispatcher, so the wiring from tool name to handler is
// checked along with the exact answer text.
TEST_F(InlineToolKeys, InstalledHandlersAnswerThroughTheDispatcher) {
  ServerContext server_context;
  McpServices services = runner::testing::test_mcp_services(context_);
  // The program's owner call: no runner serves this configuration folder's socket.
  services.authority = program_authority_call(context_);
  // The link QR tool as the program hands it in, on a Mac without Google Drive.
  services.link_qr = [this](std::string_view, const ToolRoute&, const Value&) -> ToolAnswer {
    return link_qr_tool(context_, drive_lane_not_connected(), standard_link_pass_access());
  };
  McpServer server = tool_registry(context_, server_context, services);
  // Reads the reply's result directly, so it suits only calls that produce one. A failing tool
  // still does, with isError inside the result.
  auto reply = [&](const std::string& name, Value arguments) {
    JsonRpcRequest request;
    request.jsonrpc = "2.0";
    request.method = "tools/call";
    request.id = Value(1);
    request.params = Value(json::Object{{"name", name}, {"arguments", std::move(arguments)}});
    return json::write(*MCP_dispatcher(server, std::move(request))->result);
  };
  // Stands in for the initialize handshake, without which the dispatcher refuses tools/call.
  server.initialized = true;
  // The status and doctor tools answer through the handlers the services carry.
  const auto handed_in = [](std::string_view name) {
    return R"({"content":[{"text":"Error: no )" + std::string(name) +
           R"( handler in this test","type":"text"}],"isError":true})";
  };
  EXPECT_EQ(reply("runner_status", Value(json::Object{})), handed_in("runner_status"));
  EXPECT_EQ(reply("runner_doctor", Value(json::Object{})), handed_in("runner_doctor"));
  // A home without an iCloud container.
  EXPECT_EQ(reply("link_qr", Value(json::Object{})),
            R"({"content":[{"text":"iCloud Drive isn't ready for Vorn on this Mac. Sign in to )"
            R"(iCloud with the same Apple Account as your iPhone, turn on iCloud Drive, open )"
            R"(Vorn on the iPhone once, then try again.","type":"text"}],"isError":true})");
  for (const char* tool : {"repository_action_status", "repository_action_cancel"}) {
    // Both tools go through the owner call installed above, so with nobody listening each must
    // give the same unavailable message and be marked as an error.
    const std::string text = reply(tool, Value(json::Object{{"action_id", "a-1"}}));
    // No runner serves the owner socket of this configuration folder.
    EXPECT_NE(text.find("Vorn repository authority is unavailable. Open vorn-controls://show"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("isError":true)"), std::string::npos) << text;
  }
  // The record is pretty-printed JSON carried as a string inside JSON, hence the doubled escapes.
  // Success has no isError member at all.
  EXPECT_EQ(reply("settings", Value(json::Object{{"action", "controls"}})),
            R"({"content":[{"text":"{\n  \"purpose\": \"Connect repositories, select tool modes, review optional approvals and revoke access. Opening this screen grants nothing.\",\n  \"url\": \"vorn-controls://show\"\n}","type":"text"}]})");
}

}  // namespace
}  // namespace kibo::runner
