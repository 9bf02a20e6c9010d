/*
 * Probes a provider end to end: a model is resolved from its list or from the catalog on disk, a
 * chat request is sent, and the answer must contain a JSON array. Each test scripts the provider's
 * replies in the order the code will ask for them, so an extra or missing request shows up as a
 * wrong reply or count. The fixture gives each test its own configuration folder, where the
 * fetched catalog and the saved default model can be checked afterwards. first_pick chooses and
 * checks a model by itself; probe_completion with no model named goes through such a pick before
 * its own request.
 */
#include "core/llm_client/llm_probe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/time.h"
#include "core/settings/settings.h"
#include "tests/support/fake_provider.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_context.h"
#include "tests/support/model_access.h"

namespace kibo::core {
namespace {

namespace fs = std::filesystem;
using test::CannedResponse;
using test::LoopbackHttpServer;

// An answer that passes the probe. It serves both for the check of a pick and for the probe
// itself, so tests queue it twice where both happen.
constexpr std::string_view kArrayAnswer =
    R"([{"thesis":"probe ok","benefits":["contract shape"],"risks":["none"]}])";

// The model named in each chat request the fake received, in order.
std::vector<std::string> chat_models(const LoopbackHttpServer& server) {
  std::vector<std::string> out;
  for (const auto& r : server.requests()) {
    // Model list requests reach the same server, so they are skipped to leave only the models that
    // were asked to chat.
    if (!r.target.ends_with("/chat/completions")) continue;
    auto body = json::parse(r.body);
    const json::Value* model = body.ok() ? body->find("model") : nullptr;
    // A body that isn't JSON or has no string model still adds "?", which keeps one entry per chat
    // request and makes the comparison fail visibly.
    out.push_back(model && model->is_string() ? model->as_string() : "?");
  }
  return out;
}

// The structured code model_not_found classes this reply as a missing model, which is what sets
// off a refresh or a replacement.
CannedResponse model_gone(std::string_view model) {
  return CannedResponse::with_status(
      404, R"({"error":{"message":"The model `)" + std::string(model) +
               R"(` does not exist","type":"invalid_request_error","code":"model_not_found"}})");
}

// A private configuration folder and home for each case.
class ProbeTest : public ::testing::Test {
 protected:
  // The context sets no KIBO_OPENAI_API_KEY; its requests go to the fake.
  void SetUp() override {
    fs::create_directories(root_ / "config");
    // Requests to any provider address now go through redirect_, which notes the address asked for
    // and passes the request to server_.
    context_.http().forward_to(redirect_);
  }
  // A catalog fetched a moment ago, so a choice reads it from disk ("cached").
  void write_cached_catalog(const std::vector<std::string>& ids) {
    ProviderCatalog catalog;
    catalog.schema = std::string(kModelCatalogSchema);
    catalog.provider = "openai";
    catalog.fetched_at = time::format_rfc3339(time::SystemClock().now(), time::Fraction::AsNeeded);
    for (const std::string& id : ids) {
      DiscoveredModel m;
      m.id = id;
      catalog.models.push_back(std::move(m));
    }
    const fs::path file = catalog_file_path(root_ / "config" / "model_catalog", "openai");
    fs::create_directories(file.parent_path());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a probe reads it.
    std::ofstream(file) << write_provider_catalog(catalog);
  }
  // Members are built in the order declared, and that order matters: root_ is taken from context_,
  // and redirect_ is given server_.
  test::TestContext context_{"kibo-probe"};
  const fs::path root_ = context_.root();  // holds config/ and secrets/
  ModelAccessServices services_ = test::test_model_access();
  LoopbackHttpServer server_;
  test::ProviderRedirect redirect_{server_};
};

TEST_F(ProbeTest, BlankKeyNeedsNoNetwork) {
  // The key is three spaces, which counts as no key. The source passed in is "env", but the result
  // must say "none".
  const CompletionProbe p = probe_completion(context_, services_, "openai", "", "   ", "env");
  EXPECT_EQ(p.key_source, "none");
  EXPECT_EQ(p.error_class, "auth");
  EXPECT_EQ(p.error_summary,
            "no usable key for openai; set KIBO_OPENAI_API_KEY or sync a sealed capsule");
  EXPECT_EQ(p.duration_ms, 0u);
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_TRUE(context_.http().requests().empty()) << "no request was even attempted";
  const json::Value j = completion_probe_to_json(p);
  // Eight fields, because the resolved model and its resolution are left out when no model was
  // resolved; a probe that got that far has ten. An unset error class or summary is still written,
  // as null.
  EXPECT_EQ(j.as_object().size(), 8u);
  EXPECT_TRUE(j.find("error_class")->is_string());
  EXPECT_EQ(json::write(completion_probe_to_json(CompletionProbe{})),
            R"({"ok":false,"http_ok":false,"parse_ok":false,"key_source":"","error_class":null,)"
            R"("error_summary":null,"duration_ms":0,"advice":""})");
}

TEST_F(ProbeTest, NamedModelPassesWithAFencedArray) {
  // There is no catalog on disk yet, so even a named model causes the list to be fetched before
  // the chat request.
  server_.enqueue(test::openai_models_page({"gpt-a", "gpt-b"}));
  server_.enqueue(test::openai_chat_reply("```json\n" + std::string(kArrayAnswer) + "\n```"));
  // The blanks around the name are trimmed before it is looked up, and the array is found inside
  // the Markdown fence.
  const CompletionProbe p =
      probe_completion(context_, services_, "openai", " gpt-b ", "sk-key", "env");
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
  // One list reply serves both probes below: the first saves the catalog, and the second reads it
  // from disk and sends only a chat request.
  server_.enqueue(test::openai_models_page({"gpt-a"}));
  server_.enqueue(CannedResponse::with_status(401, R"({"error":{"message":"Incorrect API key sk-key"}})"));
  const CompletionProbe refused =
      probe_completion(context_, services_, "openai", "gpt-a", "sk-key", "env");
  EXPECT_EQ(refused.error_class, "auth");
  EXPECT_FALSE(refused.http_ok);
  // The provider's error text repeats the key, so this shows that it is removed before the summary
  // is built.
  EXPECT_EQ(refused.error_summary->find("sk-key"), std::string::npos);
  EXPECT_TRUE(refused.advice.starts_with("The provider refused this key."));

  server_.enqueue(test::openai_chat_reply("Sure, here is my answer in words."));
  const CompletionProbe prose =
      probe_completion(context_, services_, "openai", "gpt-a", "sk-key", "env");
  // The request itself succeeded, so http_ok stays true, and only the missing array makes the
  // probe fail, with class "parse".
  EXPECT_TRUE(prose.http_ok);
  EXPECT_FALSE(prose.parse_ok);
  EXPECT_EQ(prose.error_class, "parse");
}

TEST_F(ProbeTest, FirstPickIsCheckedAndSaved) {
  // The choice does not follow the order of the list: gpt-4.1 is taken although gpt-4o comes
  // first, and the embedding model is passed over.
  server_.enqueue(test::openai_models_page({"gpt-4o", "gpt-4.1", "text-embedding-3-large"}));
  server_.enqueue(test::openai_chat_reply(kArrayAnswer));  // the pick check
  server_.enqueue(test::openai_chat_reply(kArrayAnswer));  // the probe itself
  const CompletionProbe p =
      probe_completion(context_, services_, "openai", "", "sk-key", "device-link-v4-capsule");
  EXPECT_TRUE(p.ok) << p.error_summary.value_or("");
  EXPECT_EQ(p.resolved_model, "gpt-4.1");
  EXPECT_EQ(default_model_for(root_ / "config", "openai"), "gpt-4.1");
  // Three requests: the list, the check of the pick, and the probe. The model is saved as the
  // default because it was picked here and not named by the owner.
  EXPECT_EQ(server_.request_count(), 3u);
}

TEST_F(ProbeTest, FirstPickThatNeverAnswersSavesNothing) {
  // With a single model on the list there is no second choice to try, so the message names only
  // gpt-4.1 and no default is written.
  server_.enqueue(test::openai_models_page({"gpt-4.1"}));
  server_.enqueue(CannedResponse::with_status(404, "model not found"));
  auto pick = first_pick(context_, services_, "openai", "sk-key", std::nullopt);
  ASSERT_FALSE(pick.ok());
  EXPECT_EQ(pick.error().error_class, ChoiceErrorClass::NoChatModel);
  EXPECT_EQ(pick.error().message,
            "openai's list offered gpt-4.1, and it did not answer a chat request, so nothing was "
            "saved; the next mission chooses again from openai's list.");
  EXPECT_EQ(default_model_for(root_ / "config", "openai"), std::nullopt);
}

TEST_F(ProbeTest, ModelMissingFromACachedCatalogRefreshesAndProbesTheNewChoice) {
  write_cached_catalog({"gpt-old", "gpt-4.1"});
  // The recent catalog still lists gpt-old, so the probe begins with a chat request and not with a
  // list. The 404 is the first sign that the catalog is out of date.
  server_.enqueue(model_gone("gpt-old"));
  server_.enqueue(test::openai_models_page({"gpt-4.1"}));  // the refresh after the 404
  // Re-resolving the pin against the just-written catalog misses it, and a cached choice that
  // misses its pin lists once more before choosing.
  server_.enqueue(test::openai_models_page({"gpt-4.1"}));
  server_.enqueue(test::openai_chat_reply(kArrayAnswer));

  const CompletionProbe p =
      probe_completion(context_, services_, "openai", "gpt-old", "sk-key", "env");
  EXPECT_TRUE(p.ok) << p.error_summary.value_or("");
  EXPECT_EQ(p.key_source, "env");
  EXPECT_EQ(p.resolved_model, "gpt-4.1");
  ASSERT_TRUE(p.model_resolution);
  EXPECT_TRUE(p.model_resolution->starts_with("pinned:gpt-old → gpt-4.1 (catalog live "))
      << *p.model_resolution;
  EXPECT_NE(p.model_resolution->find("`gpt-old` is not in the provider's list"), std::string::npos);

  // One chat request for each model: the new choice is probed directly, without a separate check,
  // because it is not a pick.
  EXPECT_EQ(chat_models(server_), (std::vector<std::string>{"gpt-old", "gpt-4.1"}));
  const auto urls = redirect_.urls();
  ASSERT_EQ(urls.size(), 4u);
  EXPECT_EQ(urls[0], "https://api.openai.com/v1/chat/completions");
  EXPECT_EQ(urls[1], "https://api.openai.com/v1/models");
  EXPECT_EQ(urls[3], "https://api.openai.com/v1/chat/completions");
  auto on_disk = load_provider_catalog(root_ / "config" / "model_catalog", "openai");
  ASSERT_TRUE(on_disk);
  ASSERT_EQ(on_disk->models.size(), 1u);
  // The refresh replaced the file, so gpt-old is gone from disk and a later choice will not find
  // it there.
  EXPECT_EQ(on_disk->models[0].id, "gpt-4.1");
  // The owner named the model, so the retry is not a pick and nothing becomes the default.
  EXPECT_EQ(default_model_for(root_ / "config", "openai"), std::nullopt);
}

TEST_F(ProbeTest, A404OnALiveCatalogIsNotListedAgain) {
  server_.enqueue(test::openai_models_page({"gpt-4.1"}));
  // The list fetched a moment earlier contains gpt-4.1, so fetching it again could tell nothing
  // new. The 404 is therefore reported as it is, after two requests.
  server_.enqueue(model_gone("gpt-4.1"));
  const CompletionProbe p =
      probe_completion(context_, services_, "openai", "gpt-4.1", "sk-key", "env");
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.error_class, "model_not_found");
  EXPECT_EQ(p.advice, "Check the model id, then retry probe_completion.");
  EXPECT_EQ(p.resolved_model, "gpt-4.1");
  EXPECT_EQ(server_.request_count(), 2u) << "a catalog fetched for this probe is not fetched again";
  EXPECT_EQ(default_model_for(root_ / "config", "openai"), std::nullopt);
}

TEST_F(ProbeTest, APickThatStopsAnsweringIsReplacedOnceAndSaved) {
  server_.enqueue(test::openai_models_page({"gpt-4o", "gpt-4.1"}));
  server_.enqueue(test::openai_chat_reply(kArrayAnswer));  // the pick check of gpt-4.1
  server_.enqueue(model_gone("gpt-4.1"));                  // the probe itself
  server_.enqueue(test::openai_chat_reply(kArrayAnswer));  // the check of the replacement
  server_.enqueue(test::openai_chat_reply(kArrayAnswer));  // the probe of the replacement

  // No model is named, so the probe may replace its own pick. After the second 404 for this
  // purpose would come nothing more: one replacement is the limit, and it must pass a check before
  // it is probed.
  const CompletionProbe p = probe_completion(context_, services_, "openai", "", "sk-key", "env");
  EXPECT_TRUE(p.ok) << p.error_summary.value_or("");
  EXPECT_EQ(p.key_source, "env");
  EXPECT_EQ(p.resolved_model, "gpt-4o");
  ASSERT_TRUE(p.model_resolution);
  EXPECT_NE(p.model_resolution->find("; replaced gpt-4.1, which stopped answering; chose `gpt-4o`"),
            std::string::npos)
      << *p.model_resolution;
  // The default was gpt-4.1 after the first check; a replacement that answers takes its place.
  EXPECT_EQ(default_model_for(root_ / "config", "openai"), "gpt-4o");
  // Each model appears twice, once for its check and once for its probe.
  EXPECT_EQ(chat_models(server_), (std::vector<std::string>{"gpt-4.1", "gpt-4.1", "gpt-4o", "gpt-4o"}));
  EXPECT_EQ(server_.request_count(), 5u);
}

TEST_F(ProbeTest, AReplacementThatAlsoFailsKeepsTheSavedPickAndTheFirstFailure) {
  server_.enqueue(test::openai_models_page({"gpt-4o", "gpt-4.1"}));
  server_.enqueue(test::openai_chat_reply(kArrayAnswer));  // the pick check of gpt-4.1
  server_.enqueue(model_gone("gpt-4.1"));                  // the probe itself
  server_.enqueue(model_gone("gpt-4o"));                   // the check of the replacement
  // The replacement's check named its model from a cached catalog, so it lists once more.
  server_.enqueue(test::openai_models_page({"gpt-4o", "gpt-4.1"}));

  // The replacement fails its check and so is never probed. The result goes on describing gpt-4.1,
  // whose failure came first, and its resolution text mentions no replacement.
  const CompletionProbe p = probe_completion(context_, services_, "openai", "", "sk-key", "env");
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.error_class, "model_not_found");
  EXPECT_EQ(p.resolved_model, "gpt-4.1");
  ASSERT_TRUE(p.model_resolution);
  EXPECT_EQ(p.model_resolution->find("replaced"), std::string::npos);
  // gpt-4.1 was saved when it passed its check, and the failed replacement neither overwrites nor
  // clears it.
  EXPECT_EQ(default_model_for(root_ / "config", "openai"), "gpt-4.1");
  EXPECT_EQ(chat_models(server_), (std::vector<std::string>{"gpt-4.1", "gpt-4.1", "gpt-4o"}));
  // The five are the list, the check and probe of gpt-4.1, the check of gpt-4o, and the list
  // fetched again after that.
  EXPECT_EQ(server_.request_count(), 5u);
}

TEST_F(ProbeTest, FirstPickThatFailsItsCheckIsReplacedByTheNextThatAnswers) {
  server_.enqueue(test::openai_models_page({"gpt-4o", "gpt-4.1"}));
  server_.enqueue(model_gone("gpt-4.1"));  // the check of the first pick
  // That check named its model from a cached catalog, so it lists once more; same list.
  server_.enqueue(test::openai_models_page({"gpt-4o", "gpt-4.1"}));
  server_.enqueue(test::openai_chat_reply(kArrayAnswer));  // the check of gpt-4o

  auto pick = first_pick(context_, services_, "openai", "sk-key", std::nullopt);
  ASSERT_TRUE(pick.ok()) << pick.error().message;
  EXPECT_EQ(pick->resolved_id, "gpt-4o");
  // "discovered" marks a model chosen from the provider's list, in contrast to the "pinned" of a
  // model the owner named.
  EXPECT_EQ(pick->requested, "discovered:openai");
  ASSERT_TRUE(pick->note);
  EXPECT_NE(pick->note->find("gpt-4.1 set aside for this choice"), std::string::npos) << *pick->note;
  EXPECT_EQ(default_model_for(root_ / "config", "openai"), "gpt-4o");
  // Each model is asked once, because first_pick only checks its choice and leaves the probe to
  // its caller.
  EXPECT_EQ(chat_models(server_), (std::vector<std::string>{"gpt-4.1", "gpt-4o"}));
}

TEST_F(ProbeTest, FirstPickWhoseTwoChoicesFailNamesBothAndSavesNothing) {
  // The five replies follow the path: list, failed check of gpt-4.1, list again, failed check of
  // gpt-4o, list again.
  server_.enqueue(test::openai_models_page({"gpt-4o", "gpt-4.1"}));
  server_.enqueue(model_gone("gpt-4.1"));
  server_.enqueue(test::openai_models_page({"gpt-4o", "gpt-4.1"}));
  server_.enqueue(model_gone("gpt-4o"));
  server_.enqueue(test::openai_models_page({"gpt-4o", "gpt-4.1"}));

  auto pick = first_pick(context_, services_, "openai", "sk-key", std::nullopt);
  ASSERT_FALSE(pick.ok());
  EXPECT_EQ(pick.error().error_class, ChoiceErrorClass::NoChatModel);
  // Both names appear in the order they were tried, which is not the order of the list.
  EXPECT_EQ(pick.error().message,
            "openai's list offered gpt-4.1 then gpt-4o, and it did not answer a chat request, so "
            "nothing was saved; the next mission chooses again from openai's list.");
  EXPECT_EQ(default_model_for(root_ / "config", "openai"), std::nullopt);
  EXPECT_EQ(chat_models(server_), (std::vector<std::string>{"gpt-4.1", "gpt-4o"}));
}

TEST(AnswerHasJsonArray, Table) {
  // The third row has a bracket inside a string, so counting brackets without regard to quotes
  // would end the array too early. Balanced brackets alone are not enough, as "[not json]" shows,
  // and a fenced object is no array.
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
