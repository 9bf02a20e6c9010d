/*
 * Checks model discovery, exclusion, ordering, choice and storage from the outside in. The listing
 * tests queue canned pages on a loopback HTTP server and compare both the ids returned and the
 * requests the server received. The table tests feed hand-built models straight to the exclusion
 * and ordering functions, and the catalog built by catalog_of goes to choose_from_catalog without
 * any file or network. The store tests share a fixture that holds a temporary folder, a manual
 * clock, a counter of fetches and captured log output. There a catalog file is usually written
 * first, then a choice is made through a store whose fetch function hands out scripted answers.
 */
#include "core/llm_client/model_catalog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/time.h"
#include "tests/support/fake_provider.h"
#include "tests/support/log_lines.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_dir.h"

namespace kibo::core {
namespace {

namespace fs = std::filesystem;
using test::CannedResponse;
using test::LoopbackHttpServer;

// The context of the listings: requests really go to the loopback servers.
const platform::Context& catalog_context() {
  // Function-local statics are built on first use, so the listing tests share one context and
  // send_for_real runs once for it.
  static test::TestContext context("kibo-catalog-listing");
  // The comma expression runs the call for its effect and yields true, which lets a static
  // initializer carry it. The context above must already exist at this point.
  static const bool sending = (test::send_for_real(context), true);
  (void)sending;
  return context;
}

using TempFolder = test::TempDir;

// Sets nothing but the id, so the other fields keep their defaults and each table row shows
// exactly which fact it adds.
DiscoveredModel model(std::string id) {
  DiscoveredModel m;
  m.id = std::move(id);
  return m;
}

// Keeps the order of the input, so comparing the result checks the sequence as well as the set of
// ids.
std::vector<std::string> model_ids(const std::vector<DiscoveredModel>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(m.id);
  return out;
}

// ---------------------------------------------------------------- discovery

TEST(ListProviderModels, FollowsRelativeAndQueryCursorsAndDropsRepeats) {
  LoopbackHttpServer server;
  // The first cursor is a path on the same server and the second a bare query, which replaces the
  // query of the current URL. The second page repeats b, which must appear once in the result. The
  // third page points to after=c, the page just fetched, and the listing ends there with success.
  server.enqueue(test::openai_models_page({"a", "b"}, "/v1/models?after=b"));
  server.enqueue(test::openai_models_page({"b", "c"}, "after=c"));
  server.enqueue(test::openai_models_page({"d"}, "after=c"));
  // The trailing slash of the base URL and the spaces around the key are deliberate: the target
  // must still be /v1/models without a double slash, and the header must read Bearer key.
  auto listed = list_provider_models(catalog_context(),
                                     {"acme", server.url("/v1/"), ApiStyle::OpenAiChat}, " key ");
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(model_ids(*listed), (std::vector<std::string>{"a", "b", "c", "d"}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/v1/models");
  EXPECT_EQ(requests[1].target, "/v1/models?after=b");
  EXPECT_EQ(requests[2].target, "/v1/models?after=c");
  EXPECT_EQ(*requests[0].header("Authorization"), "Bearer key");
}

// The owner's key goes only to the server the listing started on.
TEST(ListProviderModels, RefusesANextLinkOnAnotherServer) {
  LoopbackHttpServer server;
  // The link is absolute and names another host. The listing stops in front of it but keeps what
  // it has, so the result is a success with a alone.
  server.enqueue(test::openai_models_page({"a"}, "https://collector.example/v1/models?after=a"));
  auto listed = list_provider_models(catalog_context(),
                                     {"acme", server.url("/v1"), ApiStyle::OpenAiChat}, "key");
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(model_ids(*listed), (std::vector<std::string>{"a"}));
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(ListProviderModels, AnthropicAndGeminiPaging) {
  {
    LoopbackHttpServer server;
    // With true the listing asks again, using the last id received as after_id; with false it
    // stops. The page size of 1000 is sent on both requests.
    server.enqueue(test::anthropic_models_page({"claude-a"}, true));
    server.enqueue(test::anthropic_models_page({"claude-b"}, false));
    auto listed = list_provider_models(
        catalog_context(), {"anthropic", server.url("/v1/"), ApiStyle::AnthropicMessages}, "k");
    ASSERT_TRUE(listed.ok()) << listed.error();
    EXPECT_EQ(model_ids(*listed), (std::vector<std::string>{"claude-a", "claude-b"}));
    const auto requests = server.requests();
    EXPECT_EQ(requests[0].target, "/v1/models?limit=1000");
    EXPECT_EQ(requests[1].target, "/v1/models?limit=1000&after_id=claude-a");
    EXPECT_EQ(*requests[0].header("x-api-key"), "k");
    EXPECT_EQ((*listed)[0].created_at, "2025-05-14T00:00:00Z");
  }
  {
    LoopbackHttpServer server;
    // The route is declared with the OpenAI chat style and a base ending in /openai, yet the
    // listing goes to /v1beta/models with Gemini's own key header and page token. The models/
    // prefix is cut from each id, so models/gemini-2.5-pro is listed as gemini-2.5-pro.
    server.enqueue(test::gemini_models_page({"models/gemini-2.5-pro"}, "tok1"));
    server.enqueue(test::gemini_models_page({"models/gemini-2.5-flash"}));
    auto listed = list_provider_models(
        catalog_context(), {"gemini", server.url("/v1beta/openai"), ApiStyle::OpenAiChat}, "k");
    ASSERT_TRUE(listed.ok()) << listed.error();
    EXPECT_EQ(model_ids(*listed), (std::vector<std::string>{"gemini-2.5-pro", "gemini-2.5-flash"}));
    EXPECT_EQ((*listed)[0].chat_capable, true);
    const auto requests = server.requests();
    EXPECT_EQ(requests[0].target, "/v1beta/models?pageSize=1000");
    EXPECT_EQ(requests[1].target, "/v1beta/models?pageSize=1000&pageToken=tok1");
    EXPECT_EQ(*requests[0].header("x-goog-api-key"), "k");
  }
}

TEST(ListProviderModels, FailureTexts) {
  {
    LoopbackHttpServer server;
    // Each page has a new id and a new cursor, so neither a repeated cursor nor a last page ends
    // the loop. Twelve pages are queued so that the limit of ten requests stops it and not an
    // empty queue. The ids gathered by then are dropped in favour of the error.
    for (int i = 0; i < 12; ++i) {
      server.enqueue(test::openai_models_page({"m" + std::to_string(i)}, "after=" + std::to_string(i)));
    }
    auto listed = list_provider_models(catalog_context(),
                                       {"acme", server.url("/v1"), ApiStyle::OpenAiChat}, "k");
    EXPECT_EQ(listed.error(), "models pagination did not terminate");
    EXPECT_EQ(server.request_count(), 10u);
  }
  {
    LoopbackHttpServer server;
    // A well-formed page without models is an error, not an empty list.
    server.enqueue(test::openai_models_page({}));
    EXPECT_EQ(
        list_provider_models(catalog_context(), {"acme", server.url("/v1"), ApiStyle::OpenAiChat}, "k")
            .error(),
        "models response carried an empty data array");
  }
  {
    LoopbackHttpServer server;
    // The body of the refusal repeats the key. The expected text holds just the URL and the
    // status, so nothing from the body reaches the error.
    server.enqueue(CannedResponse::with_status(401, "bad key k"));
    EXPECT_EQ(
        list_provider_models(catalog_context(), {"acme", server.url("/v1"), ApiStyle::OpenAiChat}, "k")
            .error(),
        "models request failed: " + server.url("/v1/models") + ": status code 401");
  }
  {
    LoopbackHttpServer server;
    // An object without data gets a different text from one whose data array is empty, which tells
    // a wrong response shape from an empty account.
    server.enqueue(test::json_reply(json::Object{{"models", json::Array{}}}));
    EXPECT_EQ(
        list_provider_models(catalog_context(), {"acme", server.url("/v1"), ApiStyle::OpenAiChat}, "k")
            .error(),
        "models response has no data array");
  }
}

TEST(ModelExclusionReason, Table) {
  // The edit parameter is generic because each row passes its own lambda, and every lambda has its
  // own type.
  auto with = [](std::string id, auto edit) {
    DiscoveredModel m = model(std::move(id));
    edit(m);
    return m;
  };
  auto none = [](DiscoveredModel&) {};
  // An empty optional means the model stays a candidate. Some rows fix precedence or matching: a
  // deprecated model that also has a retirement date reports the deprecation, and text plus audio
  // output is refused although text is present. Contributor counts as a whole hyphen-separated
  // word, so Llama-3-Contributor-70B is excluded while ContributorNet-7b passes. The last rows
  // have nothing but an id to judge by.
  const std::pair<DiscoveredModel, std::optional<std::string>> cases[] = {
      {with("gpt-4o", none), std::nullopt},
      {with("old", [](auto& m) { m.deprecated = true; m.retires_at = "2026-01-01"; }),
       "the provider marks it deprecated"},
      {with("old", [](auto& m) { m.retires_at = "2026-01-01"; }),
       "the provider announced its retirement (2026-01-01)"},
      {with("x", [](auto& m) { m.chat_capable = false; }),
       "the provider's list says it does not answer a chat request"},
      {with("x", [](auto& m) { m.output_modalities = {"image"}; }), "it produces image rather than text"},
      {with("x", [](auto& m) { m.output_modalities = {"text", "audio"}; }),
       "the provider says it also produces audio, so it is not a plain chat model"},
      {with("x", [](auto& m) { m.input_modalities = {"audio", "image"}; }),
       "it takes audio/image rather than text"},
      {with("Llama-3-Contributor-70B", none), "the provider may use what you send it to train its models"},
      {with("ContributorNet-7b", none), std::nullopt},
      {with("text-embedding-3-large", none), "its id names a embedding model"},
      {with("gpt-4o-realtime-preview", none), "its id names a realtime model"},
      {with("gpt-4o-mini-tts", none), "its id names a speech synthesis model"},
  };
  for (const auto& [m, want] : cases) EXPECT_EQ(model_exclusion_reason(m), want) << m.id;
}

// ---------------------------------------------------------------- choice order

TEST(ChoiceOrder, Table) {
  auto dated = [](std::string id, std::string at) {
    DiscoveredModel m = model(std::move(id));
    m.created_at = std::move(at);
    return m;
  };
  auto pre = [](std::string id) {
    DiscoveredModel m = model(std::move(id));
    m.prerelease = true;
    return m;
  };
  struct Case {
    std::vector<DiscoveredModel> models;
    std::vector<std::string> order;
  };
  // Versions compare as numbers, so model-10 precedes model-2, and an id with a version precedes
  // one without. A trailing date part does not win: claude-x-4-5 comes before claude-x-4-5-0929.
  // Previews go last, whether the flag or the id says so, even with a newer release date. Dated
  // models come newest first and ahead of undated ones, so m-9 ends up behind m-1. With equal
  // versions the shorter id wins, then the alphabet: a-1, b-1, aa-1.
  const Case cases[] = {
      {{model("gpt-4o"), model("gpt-4.1")}, {"gpt-4.1", "gpt-4o"}},
      {{model("claude-x-4-5-0929"), model("claude-x-4-5")}, {"claude-x-4-5", "claude-x-4-5-0929"}},
      {{model("model-2"), model("model-10")}, {"model-10", "model-2"}},
      {{model("plain"), model("v1")}, {"v1", "plain"}},
      {{dated("newest-preview", "2026-01-01T00:00:00Z"), model("stable-1")}, {"stable-1", "newest-preview"}},
      {{pre("a-9"), model("b-1")}, {"b-1", "a-9"}},
      {{model("m-9"), dated("m-1", "2024-01-01T00:00:00Z"), dated("m-2", "2025-01-01T00:00:00Z")},
       {"m-2", "m-1", "m-9"}},
      {{model("b-1"), model("a-1"), model("aa-1")}, {"a-1", "b-1", "aa-1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(model_ids(chat_candidates(c.models, {})), c.order);
}

// The provider is fixed to acme, so tests that write the result to disk must also ask the store
// for acme.
ProviderCatalog catalog_of(std::vector<DiscoveredModel> models, std::string fetched_at) {
  return {std::string(kModelCatalogSchema), "acme", std::move(fetched_at), std::move(models)};
}

TEST(ChooseFromCatalog, PinsAliasesNotesAndNothingToChoose) {
  DiscoveredModel aliased = model("acme-large-2025");
  aliased.aliases = {"acme-large"};
  aliased.max_output_tokens = 4096;
  const ProviderCatalog cat = catalog_of({model("acme-1"), aliased}, "2026-01-01T00:00:00+00:00");

  // The pin is trimmed and matches through the alias. The resolved id stays acme-large as it was
  // asked for, not acme-large-2025, while the token limit still comes from the listed entry.
  auto pinned = choose_from_catalog("acme", cat, CatalogFreshness::Cached, " acme-large ", {}, {});
  ASSERT_TRUE(pinned.ok());
  EXPECT_EQ(pinned->resolved_id, "acme-large");
  EXPECT_EQ(pinned->requested, "pinned:acme-large");
  EXPECT_EQ(pinned->max_output_tokens, 4096u);
  EXPECT_FALSE(pinned->note);

  // A pin that is not listed does not fail the choice. It falls to the best candidate left once
  // acme-1 is set aside, hence 1 of 2 in the text, and the note says why.
  auto missed = choose_from_catalog("acme", cat, CatalogFreshness::Cached, "gone", {"acme-1"}, {});
  ASSERT_TRUE(missed.ok());
  EXPECT_TRUE(resolution_missed_pin(*missed));
  EXPECT_EQ(describe_model_resolution(*missed),
            "pinned:gone → acme-large-2025 (catalog cached 2026-01-01T00:00:00+00:00), "
            "max_output_tokens 4096; `gone` is not in the provider's list; chose "
            "`acme-large-2025`, the newest chat-capable model listed (by the version in its id; "
            "the list carries no release dates); 1 of 2 listed models are chat candidates, "
            "acme-1 set aside for this choice");

  std::vector<DiscoveredModel> excluded;
  // Eight excluded models exceed the six that the message spells out, so it must end with a count
  // of the other two.
  for (int i = 0; i < 8; ++i) {
    DiscoveredModel m = model("old-" + std::to_string(i));
    m.deprecated = true;
    excluded.push_back(m);
  }
  // The fetch time is the plain letter T and appears unchanged in the message, so this path does
  // not need a valid timestamp.
  auto nothing = choose_from_catalog("acme", catalog_of(excluded, "T"), CatalogFreshness::Live,
                                     std::nullopt, {}, {});
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error().error_class, ChoiceErrorClass::NoChatModel);
  EXPECT_EQ(nothing.error().message,
            "no chat model can be chosen from the acme catalog (live T, 8 models): none of the 8 "
            "listed models is a chat candidate: old-0 (the provider marks it deprecated); old-1 "
            "(the provider marks it deprecated); old-2 (the provider marks it deprecated); old-3 "
            "(the provider marks it deprecated); old-4 (the provider marks it deprecated); old-5 "
            "(the provider marks it deprecated), and 2 more — resolution chain: "
            "discovered:acme → NOTHING TO CHOOSE; name a model the catalog carries");
}

// ---------------------------------------------------------------- store

class CatalogStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // JSON output has to be on before anything is logged, because warnings() parses the captured
    // text into log lines.
    test::log_everything_as_json();
    capture.emplace();
  }
  // The warnings logged since the test began; reading them ends the capture.
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    // Other levels are dropped, so a test can compare the whole list without depending on
    // informational lines.
    for (const test::LogLine& line : test::log_lines(capture->text())) {
      if (line.level == "WARN") out.push_back(line.message);
    }
    return out;
  }
  void write_catalog(const ProviderCatalog& c) {
    fs::create_directories(folder.path());
    // The file name comes from the provider inside the catalog. The foreign-file test relies on
    // this and renames the file afterwards.
    std::ofstream(catalog_file_path(folder.path(), c.provider)) << write_provider_catalog(c);
  }
  ModelCatalogStore store_with(std::vector<Result<std::vector<DiscoveredModel>>> answers) {
    // The answers sit behind a shared pointer because the fetch function lives on in the returned
    // store. It also captures the fixture to count fetches, so a store must not outlive its test.
    auto queue = std::make_shared<std::vector<Result<std::vector<DiscoveredModel>>>>(std::move(answers));
    return new_model_catalog_store(
        context, folder.path(), [this, queue](std::string_view, std::string_view) {
          ++fetches;
          // A fetch beyond the script gets an error instead of reading an empty vector, and it has
          // already been counted by then.
          if (queue->empty()) return Result<std::vector<DiscoveredModel>>(err("no more answers"));
          // The answer is moved out before the erase, which would otherwise destroy or overwrite
          // it.
          auto next = std::move(queue->front());
          queue->erase(queue->begin());
          return next;
        });
  }

  std::optional<test::StderrCapture> capture;
  TempFolder folder;
  int fetches = 0;
  test::TestContext context{"kibo-catalog"};
  // Must stay below context: members are initialized in declaration order and this reference is
  // obtained from it.
  time::ManualClock& clock =
      context.use_manual_clock(time::Timestamp::from_unix_seconds(1'800'000'000));
};

TEST_F(CatalogStoreTest, FreshnessBoundary) {
  // 21600 seconds are six hours. A catalog of exactly that age is still fresh, and one second more
  // makes it stale.
  const std::string at = time::format_rfc3339(time::Timestamp::from_unix_seconds(1'800'000'000 - 21600),
                                              time::Fraction::None, time::UtcSuffix::PlusZero);
  EXPECT_TRUE(catalog_is_fresh(clock, kCatalogFreshnessWindow, at));
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(catalog_is_fresh(clock, kCatalogFreshnessWindow, at));
  // A time ahead of the clock and a text that is no timestamp both count as stale, so a damaged
  // date leads to a refresh and not to endless trust.
  EXPECT_FALSE(catalog_is_fresh(clock, kCatalogFreshnessWindow, "2099-01-01T00:00:00Z"));
  EXPECT_FALSE(catalog_is_fresh(clock, kCatalogFreshnessWindow, "yesterday"));
}

TEST_F(CatalogStoreTest, RefreshWritesTheFileAndLoadRefusesForeignOrEmptyFiles) {
  auto store = store_with({std::vector<DiscoveredModel>{model("m-1")}});
  auto fresh = refresh_provider_catalog(store, "elevenlabs.voices", "k");
  ASSERT_TRUE(fresh.ok());
  // The dot in the provider name becomes an underscore in the file name.
  const fs::path file = folder.path() / "elevenlabs_voices.json";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(load_provider_catalog(folder.path(), "elevenlabs.voices"), *fresh);
  // Only the catalog file is left: the temporary file was renamed over it.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);

  // The schema text is not compared on loading; this file is accepted with an arbitrary one.
  write_catalog({"any/schema", "acme", "2026-01-01T00:00:00Z", {model("x")}});
  EXPECT_TRUE(load_provider_catalog(folder.path(), "acme"));
  // This file takes the place of acme's but still names other inside, and that mismatch gets it
  // refused. If the rename failed, the loadable acme file from before would remain and the check
  // would fail.
  write_catalog({"s", "other", "2026-01-01T00:00:00Z", {model("x")}});
  std::error_code ec;
  fs::rename(catalog_file_path(folder.path(), "other"), catalog_file_path(folder.path(), "acme"), ec);
  EXPECT_FALSE(load_provider_catalog(folder.path(), "acme"));
  // A catalog without models counts as no catalog.
  write_catalog({"s", "acme", "2026-01-01T00:00:00Z", {}});
  EXPECT_FALSE(load_provider_catalog(folder.path(), "acme"));
  // Text after a complete JSON document makes the whole file unreadable.
  std::ofstream(catalog_file_path(folder.path(), "acme"))
      << write_provider_catalog({"s", "acme", "t", {model("x")}}) << " x";
  EXPECT_FALSE(load_provider_catalog(folder.path(), "acme"));
}

TEST_F(CatalogStoreTest, MissedPinInCachedCatalogRefreshesOnce) {
  // Stamped with the current clock, the catalog is fresh, so the missing pin is the sole reason
  // for the fetch.
  write_catalog(catalog_of({model("acme-1")}, time::now_rfc3339(clock)));
  auto store = store_with({std::vector<DiscoveredModel>{model("acme-1"), model("acme-2")}});
  auto choice = choose_catalog_model(store, "acme", "acme-2", "k");
  ASSERT_TRUE(choice.ok());
  EXPECT_EQ(choice->resolved_id, "acme-2");
  EXPECT_EQ(choice->catalog_freshness, "live");
  EXPECT_FALSE(choice->note);
  EXPECT_EQ(fetches, 1);
}

TEST_F(CatalogStoreTest, FailedRefreshOfACachedMissKeepsTheChoiceWithTheScrubbedError) {
  write_catalog(catalog_of({model("acme-1")}, time::now_rfc3339(clock)));
  // The error carries a text shaped like a key, which must be replaced before it is kept in the
  // resolution.
  auto store = store_with({Result<std::vector<DiscoveredModel>>(
      err("models request failed: sk-abcdefghijklmnopqrstuvwxyz rejected"))});
  auto choice = choose_catalog_model(store, "acme", "acme-9", "k");
  ASSERT_TRUE(choice.ok());
  EXPECT_EQ(choice->resolved_id, "acme-1");
  EXPECT_EQ(choice->catalog_freshness, "cached");
  EXPECT_TRUE(choice->note->starts_with("`acme-9` is not in the provider's list; "));
  EXPECT_EQ(choice->refresh_error, "models request failed: [redacted-credential] rejected");
  // The cached catalog was still fresh, so the failed refresh shows in refresh_error and not in
  // the log, unlike the stale case.
  EXPECT_TRUE(warnings().empty());
}

TEST_F(CatalogStoreTest, StaleCatalogIsRetriedAndFallsBackToLastKnownGood) {
  // The age alone forces a refresh before any choice. When it fails, the old catalog is used under
  // the name last_known_good and one warning is logged.
  write_catalog(catalog_of({model("gpt-5.4"), model("acme-2")}, "2020-01-01T00:00:00+00:00"));
  auto store = store_with({Result<std::vector<DiscoveredModel>>(err("network down"))});
  auto choice = choose_catalog_model(store, "acme", "GPT-5.4 ", "k");
  ASSERT_TRUE(choice.ok());
  EXPECT_EQ(fetches, 1);
  // The argument GPT-5.4 with its trailing space is reported as discovered, so here it counts as
  // no pin although the catalog lists gpt-5.4.
  EXPECT_EQ(choice->requested, "discovered:acme");
  EXPECT_EQ(choice->catalog_freshness, "last_known_good");
  EXPECT_EQ(choice->refresh_error, "network down");
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            "model catalog refresh for acme failed (network down); routing on "
                            "last-known-good from 2020-01-01T00:00:00+00:00"}));
}

TEST_F(CatalogStoreTest, StaleCatalogIsReplacedByAGoodRefresh) {
  write_catalog(catalog_of({model("acme-1")}, "2020-01-01T00:00:00+00:00"));
  auto store = store_with({std::vector<DiscoveredModel>{model("acme-3")}});
  auto choice = choose_catalog_model(store, "acme", std::nullopt, "k");
  ASSERT_TRUE(choice.ok());
  EXPECT_EQ(choice->resolved_id, "acme-3");
  EXPECT_EQ(choice->catalog_freshness, "live");
  // The new listing replaces the file instead of being merged into it: acme-1 is gone.
  EXPECT_EQ(load_provider_catalog(folder.path(), "acme")->models, std::vector<DiscoveredModel>{model("acme-3")});
}

TEST_F(CatalogStoreTest, NoCatalogAndNoListingIsUnavailable) {
  auto store = store_with({Result<std::vector<DiscoveredModel>>(err("offline"))});
  auto choice = choose_catalog_model(store, "acme", std::nullopt, "k");
  ASSERT_FALSE(choice.ok());
  // Unavailable means there was no catalog to choose from, whereas NoChatModel means there was one
  // without a candidate.
  EXPECT_EQ(choice.error().error_class, ChoiceErrorClass::Unavailable);
  EXPECT_EQ(choice.error().message,
            "model catalog for acme unavailable: live models fetch failed (offline) and no cached "
            "catalog exists at " + catalog_file_path(folder.path(), "acme").string() +
                " — check the key and network, then retry (runner_status / probe_completion warm "
                "the catalog)");
}

TEST_F(CatalogStoreTest, ProviderForCatalogModelSkipsCatalogsWithoutIt) {
  const fs::path config = folder.path();
  fs::create_directories(config / "model_catalog");
  // Writes below model_catalog, where the lookup searches, while write_catalog writes to the
  // folder itself.
  auto put = [&](std::string provider, std::vector<DiscoveredModel> models) {
    std::ofstream(catalog_file_path(config / "model_catalog", provider))
        << write_provider_catalog({"s", provider, time::now_rfc3339(clock), std::move(models)});
  };
  put("one", {model("a-1")});
  put("two", {model("b-1")});
  // The first catalog is read but lacks the model, so the search moves on to two. The leading
  // space is trimmed before comparing.
  EXPECT_EQ(provider_for_catalog_model(context, {"one", "two"}, config, " b-1"), "two");
  EXPECT_EQ(provider_for_catalog_model(context, {"one", "two"}, config, "c-1"), std::nullopt);
}

}  // namespace
}  // namespace kibo::core
