// A provider key sealed on the phone, end to end: the independent Node sealer seals it, the
// iCloud lane folder is synced into the configuration folder, model access unseals it through
// the pairing key material it is handed, and the key reaches a completion call on the loopback
// fake provider.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/time.h"
#include "core/provider_capsules/provider_capsules.h"
#include "core/llm_client/llm_probe.h"
#include "core/llm_client/llm_routes.h"
#include "tests/support/sealer_support.h"
#include "tests/support/fake_provider.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_context.h"
#include "tests/support/model_access.h"

namespace kibo::core {
namespace {

namespace fs = std::filesystem;
using kibo::test::write_file;
using capsules::testing::SealCase;
using capsules::testing::seal_with_node;

const std::string kPairKeyHex = "4a4b4c4d4e4f505152535455565758595a5b5c5d5e5f60616263646566676869";
const std::string kSeedHex =
    "0f0e0d0c0b0a09080706050403020100f0e0d0c0b0a090807060504030201000aa";
const std::string kPairId = "pair-A";

// One provider as the phone describes it in the capsule envelope.
struct PhoneRoute {
  std::string provider;
  std::string api_style;
  std::string base_url;
  std::string model;
  std::string key;  // what the phone seals
};

const PhoneRoute kOpenAi{"openai", "openai_chat", "https://api.openai.com/v1", "gpt-4.1",
                         "sk-openai-from-phone-7f3a"};
const PhoneRoute kAnthropic{"anthropic", "anthropic_messages", "https://api.anthropic.com",
                            "claude-sonnet-4-5", "sk-ant-from-phone-91c2"};

std::string b64_of_hex(const std::string& hex_text) { return base64::encode(*hex::decode(hex_text)); }

std::string rfc3339_seconds_ago(int64_t seconds) {
  const time::Timestamp now = time::SystemClock().now();
  return time::format_rfc3339(time::Timestamp{now.seconds - seconds, 0}, time::Fraction::AsNeeded);
}

class CapsuleCompletion : public ::testing::Test {
 protected:
  // Runs in the first case's SetUp, not in SetUpTestSuite: a sealer failure there would turn
  // every case into a skip instead of a failure.
  static void seal_once() {
    if (sealed_ != nullptr) return;
    std::vector<SealCase> cases(2);
    cases[0].provider = kOpenAi.provider;
    cases[0].plaintext = kOpenAi.key;
    cases[1].provider = kAnthropic.provider;
    cases[1].plaintext = kAnthropic.key;
    for (SealCase& c : cases) {
      c.pair_key_hex = kPairKeyHex;
      c.scope_seed_hex = kSeedHex;
    }
    sealed_ = new std::vector<std::string>(seal_with_node(cases));
  }
  static void TearDownTestSuite() {
    delete sealed_;
    sealed_ = nullptr;
  }

  void SetUp() override {
    seal_once();
    ASSERT_EQ(sealed_->size(), 2u) << "the Node sealer did not run";
    config_ = context_.config_dir();
    fs::create_directories(config_);
    // Environment keys win over capsules; the test context sets none, so the capsule is the
    // source.
    services_.pairing_key_material = [] {
      return std::optional<core::PairKeyMaterial>(
          core::PairKeyMaterial{kPairId, b64_of_hex(kPairKeyHex), b64_of_hex(kSeedHex)});
    };
    context_.http().forward_to(redirect_);
  }

  // Drops the sealed capsule into the iCloud lane folder as the phone would, then syncs the
  // lane into the pair's keys folder, as the doctor's heal does.
  void deliver(const PhoneRoute& route, const std::string& sealed, const std::string& created_at) {
    const fs::path lane = context_.root() / "icloud-lane";
    write_file(lane / (route.provider + std::string(core::kCapsuleFileSuffix)),
               core::write_capsule_envelope(sealed, created_at,
                                      std::make_pair(route.api_style, route.base_url)));
    auto synced = core::sync_capsule_folder(context_, lane, core::keys_dir_file(config_, kPairId));
    ASSERT_TRUE(synced.ok()) << synced.error().to_string();
    ASSERT_EQ(*synced, 1u);
    ASSERT_TRUE(fs::exists(core::capsule_file_path(config_, kPairId, route.provider)));
  }

  static std::vector<std::string>* sealed_;
  test::TestContext context_{"kibo-capsule-call"};
  fs::path config_;
  ModelAccessServices services_ = test::test_model_access();
  test::LoopbackHttpServer server_;
  test::ProviderRedirect redirect_{server_};
};
std::vector<std::string>* CapsuleCompletion::sealed_ = nullptr;

// Route, key and backend come from the same calls a serve-api request or a mission uses.
void expect_key_reaches_the_provider(const platform::Context& context,
                                     const ModelAccessServices& services, const PhoneRoute& route,
                                     const fs::path& config, test::LoopbackHttpServer& server,
                                     const test::ProviderRedirect& redirect) {
  auto serve_route = serve_api_provider_route(context, config, route.provider);
  ASSERT_TRUE(serve_route.ok()) << serve_route.error().message();
  auto key = resolve_serve_api_key(context, services, config, *serve_route);
  ASSERT_TRUE(key.has_value()) << "the synced capsule did not unseal";
  EXPECT_EQ(key->source, KeySource::PhoneCapsule);
  EXPECT_EQ(key->key, route.key);
  EXPECT_TRUE(has_usable_key(context, services, config, route.provider));

  auto backend = describe_provider_route(context, route.provider, route.model, key->key, {});
  ASSERT_TRUE(backend.has_value());
  EXPECT_EQ(backend->label, "vorn-core/model:" + route.provider + ":" + route.model);

  const bool anthropic = route.api_style == "anthropic_messages";
  server.enqueue(anthropic ? test::anthropic_reply("hello from the fake")
                           : test::openai_chat_reply("hello from the fake"));
  ModelCallRequest request;
  request.prompt = "Say hello.";
  EXPECT_EQ(backend->backend(request), ModelCallOutcome::text_of("hello from the fake"));

  const auto received = server.requests();
  ASSERT_EQ(received.size(), 1u);
  const auto urls = redirect.urls();
  ASSERT_EQ(urls.size(), 1u);
  if (anthropic) {
    EXPECT_EQ(urls[0], "https://api.anthropic.com/v1/messages");
    ASSERT_NE(received[0].header("x-api-key"), nullptr);
    EXPECT_EQ(*received[0].header("x-api-key"), route.key);
    EXPECT_EQ(received[0].header("Authorization"), nullptr);
  } else {
    EXPECT_EQ(urls[0], "https://api.openai.com/v1/chat/completions");
    ASSERT_NE(received[0].header("Authorization"), nullptr);
    EXPECT_EQ(*received[0].header("Authorization"), "Bearer " + route.key);
    EXPECT_EQ(received[0].header("x-api-key"), nullptr);
  }
  auto body = json::parse(received[0].body);
  ASSERT_TRUE(body.ok());
  ASSERT_NE(body->find("model"), nullptr);
  EXPECT_EQ(body->find("model")->as_string(), route.model);
}

TEST_F(CapsuleCompletion, OpenAiKeyFromThePhoneIsSentAsBearer) {
  deliver(kOpenAi, (*sealed_)[0], rfc3339_seconds_ago(60));
  expect_key_reaches_the_provider(context_, services_, kOpenAi, config_, server_, redirect_);
}

TEST_F(CapsuleCompletion, AnthropicKeyFromThePhoneIsSentAsXApiKey) {
  deliver(kAnthropic, (*sealed_)[1], rfc3339_seconds_ago(60));
  expect_key_reaches_the_provider(context_, services_, kAnthropic, config_, server_, redirect_);
}

TEST_F(CapsuleCompletion, AnExpiredCapsuleNeverReachesTheProvider) {
  // Fifteen days old: past the two-week limit by a full day, so the clock cannot matter.
  deliver(kOpenAi, (*sealed_)[0], rfc3339_seconds_ago(core::kCapsuleMaxAgeSeconds + 86400));

  auto serve_route = serve_api_provider_route(context_, config_, kOpenAi.provider);
  ASSERT_TRUE(serve_route.ok());
  EXPECT_FALSE(resolve_serve_api_key(context_, services_, config_, *serve_route).has_value());
  EXPECT_FALSE(has_usable_key(context_, services_, config_, kOpenAi.provider));

  // The phone-key probe unseals through the same capsule file; without a key it stops before
  // any request.
  const CompletionProbe probe = probe_provider_capsule(
      context_, services_,
      core::PairKeyMaterial{std::nullopt, b64_of_hex(kPairKeyHex), b64_of_hex(kSeedHex)}, config_,
      kPairId, kOpenAi.provider);
  EXPECT_FALSE(probe.ok);
  EXPECT_EQ(probe.key_source, "none");
  EXPECT_EQ(probe.error_class, "auth");

  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_TRUE(redirect_.urls().empty());
  EXPECT_TRUE(context_.http().requests().empty());
}

}  // namespace
}  // namespace kibo::core
