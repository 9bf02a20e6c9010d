// Where a provider key may be sent: the route's provider, style and address against the
// provider table.
#include "core/providers/key_destination.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kibo::core {
namespace {

// Each row is one route judged as a whole: name, style and address together decide the verdict.
// Refusal texts are compared word for word, since they tell the owner which setting to change.
TEST(KeyDestination, BelongsToTheNamedProvider) {
  struct Row {
    std::string provider;
    // The style counts as well as the host: openai's own host passes with OpenAiChat and
    // OpenAiResponses but is refused with AnthropicMessages.
    ApiStyle style;
    std::optional<std::string> base_url;
    std::string refusal;  // empty: accepted
  };
  // Hosts are compared in a normal form: the first row passes despite its capitals, trailing dot,
  // explicit port 443 and query, while port 8443 is refused. In a URL the text before an @ is user
  // information, so the real host is what follows it, and such an address is refused even if it
  // starts with openai's host. A custom name such as my-gateway may use an unknown host, but not
  // one that belongs to a listed provider.
  const std::vector<Row> rows = {
      {"openai", ApiStyle::OpenAiChat, "https://API.openai.com.:443/v1/?x=1", ""},
      {"openai", ApiStyle::OpenAiResponses, "https://api.openai.com/v1", ""},
      {"anthropic", ApiStyle::AnthropicMessages, "https://api.anthropic.com", ""},
      {"openai", ApiStyle::AnthropicMessages, "https://api.openai.com/v1",
       "the route is openai, but its address isn't openai's own. Check the route's address in "
       "Settings > Providers on your iPhone"},
      {"openai", ApiStyle::OpenAiChat, "https://api.deepseek.com/v1",
       "the route is openai, but its address belongs to deepseek. Check the route's address in "
       "Settings > Providers on your iPhone"},
      {"openai", ApiStyle::OpenAiChat, "https://api.openai.com:8443/v1",
       "the route's address https://api.openai.com:8443/v1 isn't a secure https address. Fix it in "
       "Settings > Providers on your iPhone"},
      {"deepgram", ApiStyle::OpenAiChat, "https://api.deepgram.com/v1", ""},
      {"my-gateway", ApiStyle::OpenAiChat, "https://llm.example.net/v1", ""},
      {"my-gateway", ApiStyle::OpenAiChat, "https://openrouter.ai/api/v1",
       "the route is my-gateway, but its address belongs to openrouter. Check the route's address "
       "in Settings > Providers on your iPhone"},
      {"My\"Gateway", ApiStyle::OpenAiChat, "https://llm.example.net/v1",
       "the route name \"My\\\"Gateway\" can't be used. Rename the route in Settings > Providers on "
       "your iPhone"},
      {"elevenlabs.voices", ApiStyle::OpenAiChat, "https://llm.example.net",
       "the route name \"elevenlabs.voices\" can't be used. Rename the route in Settings > "
       "Providers on your iPhone"},
      {"my-gateway", ApiStyle::OpenAiChat, "https://user@llm.example.net",
       "the route's address https://user@llm.example.net isn't a secure https address. Fix it in "
       "Settings > Providers on your iPhone"},
      {"openai", ApiStyle::OpenAiChat, "https://api.openai.com@evil.example/v1",
       "the route's address https://api.openai.com@evil.example/v1 isn't a secure https address. "
       "Fix it in Settings > Providers on your iPhone"},
      {"my-gateway", ApiStyle::OpenAiChat, "https://[::1]/v1",
       "the route's address https://[::1]/v1 isn't a secure https address. Fix it in Settings > "
       "Providers on your iPhone"},
      {"my-gateway", ApiStyle::OpenAiChat, "https://API.OpenAI.com./v1",
       "the route is my-gateway, but its address belongs to openai. Check the route's address in "
       "Settings > Providers on your iPhone"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.provider + " " + row.base_url.value_or("(none)"));
    auto r = check_key_destination(KeyDestination{row.provider, row.style, row.base_url.value_or("")});
    if (row.refusal.empty()) {
      // The message is read only when the check fails, as googletest evaluates the streamed part
      // just then.
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      // ASSERT leaves the test at once, so error() is not read from an accepted result; the
      // remaining rows are then not run.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), row.refusal);
    }
  }
}

}  // namespace
}  // namespace kibo::core
