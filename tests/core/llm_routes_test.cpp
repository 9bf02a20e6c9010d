/*
 * Checks how a provider's address, wire style and key become a usable model route, mostly through
 * tables of input and expected output. The first three tables cover text rules: building the
 * endpoint address, deciding whether it is local, and reducing a typed provider id. The later
 * tests run those pieces together, from a full request to its route card or refusal, and from a
 * provider and key to a labelled backend. Tests share no state; where one needs a context it makes
 * its own.
 */
#include "core/providers/provider_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "core/llm_client/llm_routes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_context.h"

namespace kibo::core {
namespace {

TEST(RouteEndpointUrl, Table) {
  struct Case {
    ApiStyle style;
    std::string base;
    std::string url;
  };
  // Blanks and a trailing slash are dropped first. An endpoint path already present is kept or
  // swapped, so chat/completions becomes responses for that style, and a bare Anthropic host gains
  // /v1 while a base ending in /v1 does not gain a second one.
  const Case cases[] = {
      {ApiStyle::OpenAiChat, " https://h/v1/ ", "https://h/v1/chat/completions"},
      {ApiStyle::OpenAiChat, "https://h/v1/chat/completions", "https://h/v1/chat/completions"},
      {ApiStyle::OpenAiResponses, "https://h/v1/chat/completions", "https://h/v1/responses"},
      {ApiStyle::AnthropicMessages, "https://h/v1/", "https://h/v1/messages"},
      {ApiStyle::AnthropicMessages, "https://h", "https://h/v1/messages"},
      {ApiStyle::OpenAiChat, "  ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(route_endpoint_url(c.style, c.base), c.url) << c.base;
}

TEST(IsLocalEndpointUrl, Table) {
  // User information never makes an address local: it is refused as an address at all.
  const std::pair<std::string, bool> cases[] = {
      {"http://[::1]:8080/v1", true},       {"http://user@localhost/v1", false},
      {"https://box.local", true},          {"http://127.0.0.1:11434", true},
      {"http://127.0.0.2:11434", true},     {"http://LocalHost.:8080", true},
      {"https://api.openai.com/v1", false}, {"ftp://localhost", false},
      {"http://127.evil.com/v1", false},    {"http://localhost.evil.com/v1", false},
      {"http://localhost@evil.com/v1", false},
  };
  for (const auto& [url, local] : cases) EXPECT_EQ(is_local_endpoint_url(url), local) << url;
}

TEST(NormalizeProviderId, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {" OpenAI ", "openai"},
      {"DEEPSEEK\t", "deepseek"},
      {"\xC2\xA0xai\xE3\x80\x80", "xai"},          // NO-BREAK SPACE, IDEOGRAPHIC SPACE
      {"\xE2\x84\xAA" "imi", "kimi"},               // KELVIN SIGN lower-cases to 'k'
      {"\xC3\x9C" "ber", "\xC3\x9C" "ber"},  // other letters never become ASCII
      {"my-Gateway.v2", "my-gateway.v2"},
      {"   ", ""},
  };
  // Each failure message shows the typed text, since several inputs differ only in invisible
  // characters.
  for (const auto& [typed, id] : cases) EXPECT_EQ(normalize_provider_id(typed), id) << typed;
}

TEST(ResolveRoute, CardAndFailures) {
  RouteRequest r;
  r.label = "openai";
  r.base_url = "https://api.openai.com/v1";
  r.model = " gpt-x ";
  r.auth_required = true;
  r.credential_available = true;
  r.api_style = ApiStyle::AnthropicMessages;
  r.catalog_refresh = {128, 1, true};
  // The style, not the provider label, picks the path and key slot: an openai label with the
  // Anthropic style gives /v1/messages and x-api-key.
  auto route = resolve_route(r);
  ASSERT_TRUE(route.ok());
  EXPECT_EQ(route->card, (std::vector<std::string>{
                             "provider:openai-compatible", "api_style:anthropic_messages",
                             "route_source:direct", "endpoint:https://api.openai.com/v1/messages",
                             "model:gpt-x", "auth_slot:x-api-key", "fallback:disabled",
                             "catalog_refresh:true(max_attempts=1,max_models=128)"}));

  // Each refusal below changes a copy of the accepted request, so the changed fields alone explain
  // the result. Here a usable fallback is present, yet a blank primary address is still refused.
  RouteRequest blank = r;
  blank.base_url = " ";
  blank.override_url = "";
  blank.fallback = RouteFallback{"x", "https://ok.example", "m", true, false, ApiStyle::OpenAiChat};
  EXPECT_EQ(resolve_route(blank).error().kind, ResolveRouteError::Kind::NoAddress);
  // The request still demands authentication, which a localhost endpoint does not match.
  RouteRequest local = r;
  local.base_url = "http://localhost:1234";
  EXPECT_EQ(resolve_route(local).error().message(),
            "route auth policy does not match the selected endpoint");
  RouteRequest no_key = r;
  no_key.credential_available = false;
  EXPECT_EQ(resolve_route(no_key).error().kind, ResolveRouteError::Kind::NoCredential);
}

TEST(RouteLabel, BuildsOwnerKeyBackendsOnlyWithAKeyAndAnHttpsRoute) {
  test::TestContext context;
  const ProviderEndpoint openai{"openai", "https://api.openai.com/v1", ApiStyle::OpenAiChat};
  auto b = route_label(context, openai, "gpt-x", "  sk-1  ", {});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->label, "vorn-core/model:openai:gpt-x");
  // A key of blanks counts as no key, just like nullopt. The two cases after these have a real key
  // and fail on the plain http address and on the Responses style.
  EXPECT_FALSE(route_label(context, openai, "gpt-x", "   ", {}));
  EXPECT_FALSE(route_label(context, openai, "gpt-x", std::nullopt, {}));
  EXPECT_FALSE(
      route_label(context, {"local", "http://localhost:1/v1", ApiStyle::OpenAiChat}, "m", "k", {}));
  EXPECT_FALSE(route_label(
      context, {"openai", "https://api.openai.com/v1", ApiStyle::OpenAiResponses}, "m", "k", {}));
}

TEST(ProviderRoute, BuiltInsResolveToTheirCanonicalEndpoint) {
  test::TestContext context("kibo-routes");
  std::filesystem::create_directories(context.config_dir());
  EXPECT_EQ(
      provider_route(context, "anthropic"),
      (ProviderEndpoint{"anthropic", "https://api.anthropic.com", ApiStyle::AnthropicMessages}));
  EXPECT_FALSE(provider_route(context, "nobody-knows-this"));
}

}  // namespace
}  // namespace kibo::core
