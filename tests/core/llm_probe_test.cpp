#include "core/llm_probe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "core/settings.h"
#include "tests/support/fake_provider.h"

namespace kibo::core {
namespace {

namespace fs = std::filesystem;
using test::CannedResponse;
using test::LoopbackHttpServer;

constexpr std::string_view kArrayAnswer =
    R"([{"thesis":"probe ok","benefits":["contract shape"],"risks":["none"]}])";

// A private configuration folder and home for each case.
class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kibo-probe-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("KIBO_MCP_CONFIG_DIR", (root_ / "config").c_str(), 1);
    ::setenv("KIBO_MCP_SECRET_STORE_DIR", (root_ / "secrets").c_str(), 1);
    ::unsetenv("KIBO_OPENAI_API_KEY");
    fs::create_directories(root_ / "config");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
  LoopbackHttpServer server_;
  test::ProviderRedirect redirect_{server_};
};

TEST_F(ProbeTest, BlankKeyNeedsNoNetwork) {
  const CompletionProbe p = probe_completion("openai", "", "   ", "env");
  EXPECT_EQ(p.key_source, "none");
  EXPECT_EQ(p.error_class, "auth");
  EXPECT_EQ(p.error_summary,
            "no usable key for openai; set KIBO_OPENAI_API_KEY or sync a sealed capsule");
  EXPECT_EQ(p.duration_ms, 0u);
  EXPECT_EQ(server_.request_count(), 0u);
  const json::Value j = completion_probe_to_json(p);
  EXPECT_EQ(j.as_object().size(), 8u);
  EXPECT_TRUE(j.find("error_class")->is_string());
  EXPECT_EQ(json::write(completion_probe_to_json(CompletionProbe{})),
            R"({"ok":false,"http_ok":false,"parse_ok":false,"key_source":"","error_class":null,)"
            R"("error_summary":null,"duration_ms":0,"advice":""})");
}

TEST_F(ProbeTest, NamedModelPassesWithAFencedArray) {
  server_.enqueue(test::openai_models_page({"gpt-a", "gpt-b"}));
  server_.enqueue(test::openai_chat_reply("```json\n" + std::string(kArrayAnswer) + "\n```"));
  const CompletionProbe p = probe_completion("openai", " gpt-b ", "sk-key", "env");
  EXPECT_TRUE(p.ok);
  EXPECT_TRUE(p.http_ok);
  EXPECT_TRUE(p.parse_ok);
  EXPECT_EQ(p.key_source, "env");
  EXPECT_EQ(p.resolved_model, "gpt-b");
  ASSERT_TRUE(p.model_resolution);
  EXPECT_TRUE(p.model_resolution->starts_with("pinned:gpt-b → gpt-b (catalog live ")) << *p.model_resolution;
  EXPECT_EQ(completion_probe_to_json(p).as_object().size(), 10u);
  const auto urls = redirect_.urls();
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[0], "https://api.openai.com/v1/models");
  EXPECT_EQ(urls[1], "https://api.openai.com/v1/chat/completions");
  EXPECT_TRUE(fs::exists(root_ / "config" / "model_catalog" / "openai.json"));
}

TEST_F(ProbeTest, RefusedKeyAndProseAnswers) {
  server_.enqueue(test::openai_models_page({"gpt-a"}));
  server_.enqueue(CannedResponse::with_status(401, R"({"error":{"message":"Incorrect API key sk-key"}})"));
  const CompletionProbe refused = probe_completion("openai", "gpt-a", "sk-key", "env");
  EXPECT_EQ(refused.error_class, "auth");
  EXPECT_FALSE(refused.http_ok);
  EXPECT_EQ(refused.error_summary->find("sk-key"), std::string::npos);
  EXPECT_TRUE(refused.advice.starts_with("The provider refused this key."));

  server_.enqueue(test::openai_chat_reply("Sure, here is my answer in words."));
  const CompletionProbe prose = probe_completion("openai", "gpt-a", "sk-key", "env");
  EXPECT_TRUE(prose.http_ok);
  EXPECT_FALSE(prose.parse_ok);
  EXPECT_EQ(prose.error_class, "parse");
}

TEST_F(ProbeTest, FirstPickIsCheckedAndSaved) {
  server_.enqueue(test::openai_models_page({"gpt-4o", "gpt-4.1", "text-embedding-3-large"}));
  server_.enqueue(test::openai_chat_reply(kArrayAnswer));  // the pick check
  server_.enqueue(test::openai_chat_reply(kArrayAnswer));  // the probe itself
  const CompletionProbe p = probe_completion("openai", "", "sk-key", "device-link-v4-capsule");
  EXPECT_TRUE(p.ok) << p.error_summary.value_or("");
  EXPECT_EQ(p.resolved_model, "gpt-4.1");
  EXPECT_EQ(default_model_for(root_ / "config", "openai"), "gpt-4.1");
  EXPECT_EQ(server_.request_count(), 3u);
}

TEST_F(ProbeTest, FirstPickThatNeverAnswersSavesNothing) {
  server_.enqueue(test::openai_models_page({"gpt-4.1"}));
  server_.enqueue(CannedResponse::with_status(404, "model not found"));
  auto pick = first_pick("openai", "sk-key", std::nullopt);
  ASSERT_FALSE(pick.ok());
  EXPECT_EQ(pick.error().error_class, ChoiceErrorClass::NoChatModel);
  EXPECT_EQ(pick.error().message,
            "openai's list offered gpt-4.1, and it did not answer a chat request, so nothing was "
            "saved; the next mission chooses again from openai's list.");
  EXPECT_EQ(default_model_for(root_ / "config", "openai"), std::nullopt);
}

TEST(AnswerHasJsonArray, Table) {
  const std::pair<std::string, bool> cases[] = {
      {std::string(kArrayAnswer), true},
      {"```json\n[1, 2]\n```", true},
      {"Here: [\"a]\", [\"b\"]] done", true},
      {"no array here", false},
      {"[1, 2", false},
      {"[not json]", false},
      {"```\n{\"a\": 1}\n```", false},
  };
  for (const auto& [answer, want] : cases) EXPECT_EQ(answer_has_json_array(answer), want) << answer;
}

}  // namespace
}  // namespace kibo::core
