// The news command: feed formats, settings, ordering, the summary, the loop and the program
// against loopback feeds (including a silent, an oversized and a redirecting one).
#include "runner/couriers/news.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/icloud.h"
#include "program_run.h"
#include "tests/support/fake_provider.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/test_context.h"
#include "tests/support/model_access.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;
using testing::ProgramRun;
using testing::run_program;
using testing::TempDir;
using test::CannedResponse;
using test::LoopbackHttpServer;

// 2026-12-15T15:00:00Z and a day before.
constexpr int64_t kDec15 = 1797346800000;
// In milliseconds, like the headline dates it is compared with; 86'400'000 of them make one day.
constexpr int64_t kDec14 = kDec15 - 86'400'000;

// Five items, of which three become headlines: the blank title and the missing title drop out. The
// others show that titles and links are trimmed, that markup in CDATA stays as text, that dc:date
// serves when there is no pubDate, and that an unreadable date leaves the headline undated.
const char* const kRss2 = R"(<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0" xmlns:dc="http://purl.org/dc/elements/1.1/"><channel>
 <title>  World Desk </title><link>https://example.org/</link>
 <item><title> Talks resume </title><link>
   https://example.org/a </link><pubDate>Tue, 15 Dec 2026 10:00:00 EST</pubDate></item>
 <item><title>   </title><link>https://example.org/blank</link></item>
 <item><title><![CDATA[Markets <b>rise</b>]]></title><dc:date>2026-12-14T15:00:00Z</dc:date></item>
 <item><link>https://example.org/untitled</link></item>
 <item><title>Odd date</title><link>https://example.org/c</link><pubDate>someday</pubDate></item>
</channel></rss>)";

// In RSS 1.0 the items stand beside the channel and not inside it, so a reader that looks only
// under the channel would find none.
const char* const kRss1 = R"(<?xml version="1.0"?>
<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#" xmlns="http://purl.org/rss/1.0/"
 xmlns:dc="http://purl.org/dc/elements/1.1/">
 <channel rdf:about="https://rdf.example/"><title>RDF News</title></channel>
 <item rdf:about="https://rdf.example/1"><title>Harvest in</title>
  <link>https://rdf.example/1</link><dc:date>2026-12-15T15:00:00+00:00</dc:date></item>
</rdf:RDF>)";

// The empty channel title makes the feed's own address the source of its headlines. There is no
// date at all.
const char* const kRss091 = R"(<rss version="0.91"><channel><title></title>
 <item><title>Old style</title><link>http://old.example/x</link></item>
</channel></rss>)";

// The first title is decoded once, from &amp;amp; to &amp;, and not again although its type is
// html. The alternate link comes first and published wins over updated. The second title is
// gathered from nested markup, and the third keeps its headline but loses its file link.
const char* const kAtom = R"(<feed xmlns="http://www.w3.org/2005/Atom"><title type="text">Atom Wire</title>
 <entry><title type="html">Fish &amp;amp; chips</title>
  <link rel="alternate" href="https://atom.example/1"/><link href="https://atom.example/other"/>
  <updated>2026-12-14T15:00:00Z</updated><published>2026-12-15T15:00:00Z</published></entry>
 <entry><title type="xhtml"><div xmlns="http://www.w3.org/1999/xhtml">Only <i>updated</i></div></title>
  <updated>2026-12-14T15:00:00Z</updated></entry>
 <entry><title>file link</title><link href="file:///etc/passwd"/></entry>
</feed>)";

std::string json_feed(std::string_view version) {
  // Starts with a byte order mark and white space, which the reader has to skip before it can tell
  // that this is JSON. The second item has a number for a title and the third is no object; they
  // drop out without spoiling the first, whose date comes from date_modified.
  return "\xEF\xBB\xBF \n{\"version\":\"" + std::string(version) +
         "\",\"title\":\"JSON Times\",\"items\":[{\"id\":\"1\",\"title\":\"Jay one\","
         "\"url\":\"https://json.example/1\",\"date_modified\":\"2026-12-14T15:00:00Z\"},"
         "{\"id\":\"2\",\"title\":7},\"not an object\"]}";
}

// expected is the full list in feed order, so a headline too many fails as well as one too few.
struct FormatCase {
  std::string name;
  std::string body;
  std::vector<Headline> expected;
};

TEST(NewsFeeds, EachFormatGivesItsHeadlines) {
  // The fields of each expected headline are title, source, link and date. An empty link or a
  // missing date means the feed gave none that could be used.
  const std::vector<FormatCase> cases = {
      {"rss 2.0", kRss2,
       {{"Talks resume", "World Desk", "https://example.org/a", kDec15},
        {"Markets <b>rise</b>", "World Desk", "", kDec14},
        {"Odd date", "World Desk", "https://example.org/c", std::nullopt}}},
      {"rss 1.0", kRss1, {{"Harvest in", "RDF News", "https://rdf.example/1", kDec15}}},
      {"rss 0.91 without a title", kRss091,
       {{"Old style", "https://feed.example/", "http://old.example/x", std::nullopt}}},
      {"atom", kAtom,
       {{"Fish &amp; chips", "Atom Wire", "https://atom.example/1", kDec15},
        {"Only updated", "Atom Wire", "", kDec14},
        {"file link", "Atom Wire", "", std::nullopt}}},
      {"json feed 1", json_feed("https://jsonfeed.org/version/1"),
       {{"Jay one", "JSON Times", "https://json.example/1", kDec14}}},
      {"json feed 1.1", json_feed("https://jsonfeed.org/version/1.1"),
       {{"Jay one", "JSON Times", "https://json.example/1", kDec14}}},
  };
  for (const FormatCase& c : cases) {
    const auto feed = parse_feed(c.body);
    ASSERT_TRUE(feed.has_value()) << c.name;
    // The address passed here is only the stand-by for a feed without a title, as the rss 0.91 row
    // shows.
    EXPECT_EQ(feed_headlines(*feed, "https://feed.example/"), c.expected) << c.name;
  }
}

TEST(NewsFeeds, BadDocumentsDropOut) {
  // These fail as whole documents, unlike a bad item inside a good feed, which only drops itself.
  // A JSON feed needs a known version, so 2 and a missing one are refused, and a repeated key
  // counts as malformed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"malformed xml", "<rss><channel><item><title>x</title></channel>"},
      {"json array", "[{\"title\":\"x\"}]"},
      {"json feed 2", json_feed("https://jsonfeed.org/version/2")},
      {"json feed without version", "{\"title\":\"t\",\"items\":[]}"},
      {"json with a repeated key", "{\"version\":\"https://jsonfeed.org/version/1\","
                                   "\"items\":[],\"items\":[]}"},
      {"neither", "plain text"},
      {"unknown root", "<html><body>hi</body></html>"},
  };
  for (const auto& [name, body] : cases) EXPECT_FALSE(parse_feed(body).has_value()) << name;
}

TEST(NewsFeeds, DeclaredEntitiesAreNeverExpanded) {
  // Declares one entity that points to a file and one with plain text, then uses both in a title.
  // Reading either value into the title would be an expansion.
  const std::string body =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE rss [<!ENTITY secret SYSTEM \"file:///etc/hostname\">"
      "<!ENTITY word \"EXPANDED\">]>\n<rss><channel><title>T</title>"
      "<item><title>a &word; b &secret;</title></item></channel></rss>";
  const auto feed = parse_feed(body);
  // The declarations do not make the feed unreadable; the item is still there.
  ASSERT_TRUE(feed.has_value());
  ASSERT_EQ(feed->entries.size(), 1u);
  const std::string title = feed->entries[0].title.value_or("");
  EXPECT_EQ(title.find("EXPANDED"), std::string::npos) << title;
  // Only the start of the title is compared. What takes the place of the references is left open,
  // as long as it is not their value.
  EXPECT_TRUE(title.starts_with("a ")) << title;
}

TEST(NewsFeeds, DatesInTheirFormats) {
  // The dated rows all name one moment: 10:00 EST and 07:00 PST are five and eight hours behind
  // UTC, and 16:00 +0100 is one ahead, so each gives 15:00 UTC. Text that cannot be read gives no
  // date, never zero.
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"Tue, 15 Dec 2026 15:00:00 GMT", kDec15},
      {"Tue, 15 Dec 2026 10:00:00 EST", kDec15},
      {"15 Dec 2026 07:00:00 PST", kDec15},
      {"Tue, 15 Dec 2026 16:00:00 +0100", kDec15},
      {"2026-12-15T15:00:00Z", kDec15},
      {"2026-12-15T10:00:00-05:00", kDec15},
      {"  2026-12-15T15:00:00.000Z ", kDec15},
      {"Mon, 15 Dec 2026 15:00:00 GMT", std::nullopt},  // wrong weekday
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, ms] : cases) EXPECT_EQ(parse_feed_date(text), ms) << text;
}

// ---------------------------------------------------------------- settings

TEST(NewsSettings, ReadingFallsBackToAllDefaults) {
  const std::vector<std::string> defaults = {"https://a.example/rss", "https://b.example/rss"};
  NewsConfig stock;
  stock.feeds = defaults;
  NewsConfig custom = stock;
  custom.feeds = {"https://x.example/"};
  custom.limit = 3;
  // An explicit null counts as not set, so the result equals the stock settings.
  NewsConfig nulls = stock;
  // No value means the text is refused as a whole. Unknown keys are ignored, but one wrong type, a
  // negative or fractional limit, or a repeated key spoils everything, so good values are never
  // mixed with guesses.
  const std::vector<std::pair<std::string, std::optional<NewsConfig>>> cases = {
      {"{}", stock},
      {R"({"feeds":["https://x.example/"],"limit":3,"unknown":[1]})", custom},
      {R"({"output_dir":null,"provider":null})", nulls},
      {R"({"interval_secs":"600"})", std::nullopt},
      {R"({"limit":1.0})", std::nullopt},
      {R"({"limit":-1})", std::nullopt},
      {R"({"synthesize":"yes"})", std::nullopt},
      {R"({"feeds":"https://x.example/"})", std::nullopt},
      {R"({"feeds":[1]})", std::nullopt},
      {R"({"limit":3,"limit":4})", std::nullopt},
      {"not json", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_news_config(text, defaults), expected) << text;
  }

  test::TestContext context;
  // Replaces the built-in feeds with a list separated by spaces. It names the same two as
  // defaults, so the reads below can be compared with stock.
  context.set_env("KIBO_MCP_NEWS_BUILTIN_FEEDS", "https://a.example/rss https://b.example/rss");
  TempDir dir;
  EXPECT_EQ(read_news_config(context, dir.path() / "news.json"), stock);  // missing
  // The limit of 3 is valid by itself, yet it is not kept: the interval is a string, and that
  // turns down the whole file.
  test::write_file(dir.path() / "news.json", R"({"interval_secs":"600","limit":3})");
  EXPECT_EQ(read_news_config(context, dir.path() / "news.json"), stock);  // invalid as a whole
  // A folder where the file should be exists but cannot be read as one.
  fs::create_directory(dir.path() / "folder.json");
  EXPECT_EQ(read_news_config(context, dir.path() / "folder.json"), stock);  // unreadable
}

TEST(NewsSettings, OptionsOverTheSavedSettings) {
  NewsConfig saved;
  saved.feeds = {"https://saved.example/"};
  saved.synthesize = true;
  saved.provider = "deepseek";
  // With no options given, the merge must return the saved settings unchanged.
  commands::News none;
  EXPECT_EQ(merged_news_config(saved, none), saved);

  commands::News options;
  options.feeds = {"https://a.example/", "https://b.example/"};
  options.dir = "/out";
  options.model = "m-1";
  options.interval = 61;
  NewsConfig expected = saved;  // --synthesize absent never turns it off
  // Feeds given as options replace the saved list; they are not added to it. The provider is not
  // among the options here, so the saved deepseek stays.
  expected.feeds = options.feeds;
  expected.output_dir = "/out";
  expected.model = "m-1";
  expected.interval_secs = 61;
  EXPECT_EQ(merged_news_config(saved, options), expected);
}

TEST(NewsSettings, SaveAloneWritesTheDefaults) {
  TempDir home;
  const fs::path config = home.path() / "config";
  fs::create_directories(config);
  test::write_file(config / "watch.json", "{\"dir\":\"" + (home.path() / "out").string() + "\"}");
  const ProgramRun run = run_program({"news", "--save", "--once"}, home.path());
  ASSERT_EQ(run.status, 0) << run.err;
  // Compared as exact text: the order of the keys, the indentation and the missing final newline
  // all count. The output folder, provider and model are unset and therefore not written, not even
  // as null.
  EXPECT_EQ(test::read_file(config / "news.json"),
            "{\n"
            "  \"feeds\": [\n"
            "    \"https://feeds.bbci.co.uk/news/world/rss.xml\",\n"
            "    \"https://feeds.npr.org/1001/rss.xml\"\n"
            "  ],\n"
            "  \"synthesize\": false,\n"
            "  \"interval_secs\": 10800,\n"
            "  \"limit\": 10\n"
            "}");
}

// The background service runs in another working folder: a relative --dir is saved as the
// absolute folder it names where the command ran.
TEST(NewsSettings, SaveStoresARelativeDirAsItsAbsoluteFolder) {
  TempDir home;
  // The feed override is not a web address, so the pass fetches nothing and the test does not
  // depend on the network.
  process::Command command = testing::program_command(
      {"news", "--dir", "news", "--save", "--once"}, home.path(),
      {{"KIBO_MCP_NEWS_BUILTIN_FEEDS", "file:///none"}});
  // The relative folder is resolved against this one, so it decides what --dir news means.
  command.working_dir = home.path().string();
  const ProgramRun run = testing::finish_run(command);
  ASSERT_EQ(run.status, 0) << run.err;
  const auto saved = json::parse(test::read_file(home.path() / "config" / "news.json"));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->find("output_dir")->as_string(), (home.path() / "news").string());
  // The same run also writes its briefing there, so the saved folder and the one in use agree.
  EXPECT_TRUE(fs::exists(home.path() / "news" / "vorn-briefing.json"));
}

// ---------------------------------------------------------------- order and prompt

Headline h(std::string title, std::string url, std::optional<int64_t> at,
           std::string source = "S") {
  // The source stands second in a Headline but last among these parameters, so that most cases can
  // leave it out.
  return {std::move(title), std::move(source), std::move(url), at};
}

TEST(NewsOrder, NewestFirstDuplicatesAndLimit) {
  const std::vector<Headline> mixed = {
      h("undated one", "", std::nullopt),       h("old", "https://x/1", 1000),
      h("undated one", "", std::nullopt, "T"),  h("newer copy", "https://x/1", 5000),
      h("Undated one", "", std::nullopt),       h("middle", "https://x/2", 3000),
  };
  // Dated headlines come first, newest to oldest, and undated ones follow in the order they
  // arrived.
  EXPECT_EQ(ordered_headlines(mixed, 10),
            (std::vector<Headline>{h("newer copy", "https://x/1", 5000),
                                   h("middle", "https://x/2", 3000),
                                   h("undated one", "", std::nullopt),
                                   h("Undated one", "", std::nullopt)}));

  std::vector<Headline> many;
  // The index is also the date, so t29 is the newest and must lead whatever the limit.
  for (int i = 0; i < 30; ++i) many.push_back(h("t" + std::to_string(i), "", i));
  // The limit is held between 1 and 20: 0 still gives one headline, and 25 gives 20.
  const std::vector<std::pair<uint64_t, size_t>> limits = {{0, 1}, {1, 1}, {10, 10}, {20, 20},
                                                           {25, 20}};
  for (const auto& [limit, size] : limits) {
    const auto kept = ordered_headlines(many, limit);
    ASSERT_EQ(kept.size(), size) << limit;
    EXPECT_EQ(kept.front().title, "t29");
  }
}

TEST(NewsOrder, PromptListsTheFirstTwelve) {
  // Three more than the prompt takes, so the cut shows.
  std::vector<Headline> fifteen;
  for (int i = 1; i <= 15; ++i) fifteen.push_back(h("T" + std::to_string(i), "", std::nullopt));
  const std::string prompt = news_prompt(fifteen);
  EXPECT_TRUE(prompt.starts_with(
      "You are a concise news editor. From today's headlines, write a plain 3-4 sentence "
      "briefing of what's happening, grouping related items. No preamble, no markdown, no "
      "headings.\n\nHeadlines:\n- T1 (S)\n- T2 (S)\n"))
      << prompt;
  // The twelfth line ends the prompt, with no newline after it.
  EXPECT_TRUE(prompt.ends_with("\n- T12 (S)")) << prompt;
  EXPECT_EQ(prompt.find("T13"), std::string::npos);
}

TEST(NewsBriefing, DateLineAndFileForm) {
  const time::Timestamp late = time::Timestamp::from_unix_seconds(1797466200);  // 2026-12-17 00:10Z
  // Without a zone the date is given in UTC.
  EXPECT_EQ(news_date_line(late, std::nullopt), "Thursday, December 17, 2026");
  EXPECT_EQ(news_date_line(late, "UTC"), "Thursday, December 17, 2026");
  // New York is five hours behind in December, so ten past midnight UTC is still 19:10 the evening
  // before.
  EXPECT_EQ(news_date_line(late, "America/New_York"), "Wednesday, December 16, 2026");
  // Midnight UTC at the start of 27 February, which is 09:00 on the same day in Tokyo.
  EXPECT_EQ(news_date_line(time::Timestamp::from_unix_seconds(1772150400), "Asia/Tokyo"),
            "Friday, February 27, 2026");
  // An unknown zone falls back to the UTC date and does not fail.
  EXPECT_EQ(news_date_line(late, "Not/AZone"), "Thursday, December 17, 2026");

  Briefing briefing;
  briefing.generated_at_ms = 1797466200123;
  briefing.date_line = "Thursday, December 17, 2026";
  briefing.headlines = {h("A", "https://a/", 5), h("B", "", std::nullopt)};
  // Without a summary, synthesized is false and the summary key is left out. For the second
  // headline the missing date is left out too, but the empty link is still written.
  EXPECT_EQ(briefing_text(briefing),
            "{\n  \"schema\": \"vorn.briefing.v1\",\n  \"generated_at_ms\": 1797466200123,\n"
            "  \"date_line\": \"Thursday, December 17, 2026\",\n  \"synthesized\": false,\n"
            "  \"headlines\": [\n    {\n      \"title\": \"A\",\n      \"source\": \"S\",\n"
            "      \"url\": \"https://a/\",\n      \"published_at_ms\": 5\n    },\n    {\n"
            "      \"title\": \"B\",\n      \"source\": \"S\",\n      \"url\": \"\"\n    }\n"
            "  ]\n}");
  // Setting the summary is all it takes: synthesized follows from it and is not a separate field
  // to keep in step.
  briefing.summary = "All calm.";
  const std::string with_summary = briefing_text(briefing);
  EXPECT_NE(with_summary.find("\"synthesized\": true,\n  \"summary\": \"All calm.\",\n"),
            std::string::npos)
      << with_summary;
}

// ---------------------------------------------------------------- runs in-process

// A context whose requests really go out, with a fixed clock and zone.
struct NewsRun {
  test::TestContext context{"kibo-news"};
  NewsRun() {
    // Requests reach the loopback servers over a real connection, while the context still records
    // each one for the tests to look at.
    test::send_for_real(context);
    // The odd 123 ms show that the briefing keeps full milliseconds and does not round to seconds.
    context.use_manual_clock(time::Timestamp::from_unix_millis(1797466200123));
    // Set here so that the date line does not depend on the zone of the machine running the tests.
    context.set_env("TZ", "UTC");
  }
};

TEST(NewsRunTest, MergedBriefingAgainstLoopbackFeeds) {
  NewsRun r;
  LoopbackHttpServer server;
  // Replies are handed out in the order they are queued, so the four here line up with the four
  // feeds in the config: RSS, a 404, JSON and Atom.
  server.enqueue(CannedResponse::with_status(200, kRss2));
  server.enqueue(CannedResponse::with_status(404, "gone"));
  server.enqueue(CannedResponse::with_status(200, json_feed("https://jsonfeed.org/version/1.1")));
  // The same link as the RSS feed's first entry, one hour later.
  server.enqueue(CannedResponse::with_status(
      200, "<feed><title>Dup</title><entry><title>Talks resume (updated)</title>"
           "<link href=\"https://example.org/a\"/><published>2026-12-15T16:00:00Z</published>"
           "</entry></feed>"));
  NewsConfig config;
  config.feeds = {server.url("/rss"), server.url("/missing"), server.url("/json"),
                  server.url("/atom")};
  const Briefing briefing = run_news(r.context, test::test_model_access(), config);
  EXPECT_EQ(briefing.generated_at_ms, 1797466200123);
  EXPECT_EQ(briefing.date_line, "Thursday, December 17, 2026");
  EXPECT_FALSE(briefing.summary.has_value());
  // The 404 adds nothing. The Atom entry shares its link with the first RSS item and is an hour
  // newer, so it takes that item's place. Markets and Jay one have the same date and keep the
  // order of their feeds.
  EXPECT_EQ(briefing.headlines,
            (std::vector<Headline>{
                h("Talks resume (updated)", "https://example.org/a", kDec15 + 3'600'000, "Dup"),
                h("Markets <b>rise</b>", "", kDec14, "World Desk"),
                h("Jay one", "https://json.example/1", kDec14, "JSON Times"),
                h("Odd date", "https://example.org/c", std::nullopt, "World Desk")}));
  // Each feed fetched once, with the fetch limits.
  const auto requests = r.context.http().requests();
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, platform::HttpMethod::Get);
    EXPECT_EQ(request.timeout, std::chrono::seconds(30));
    // 5 MiB; the program test further down sends more than this.
    EXPECT_EQ(request.max_response_bytes, 5u * 1024 * 1024);
    EXPECT_TRUE(request.follow_redirects);
    EXPECT_TRUE(request.headers.empty());
  }
}

TEST(NewsRunTest, EveryFeedFailingStillGivesABriefing) {
  NewsRun r;
  NewsConfig config;
  // None of these is an http or https address, so each drops out before any request is made.
  config.feeds = {"file:///etc/passwd", "ftp://example.org/feed", "not a url"};
  const Briefing briefing = run_news(r.context, test::test_model_access(), config);
  EXPECT_TRUE(briefing.headlines.empty());
  EXPECT_TRUE(r.context.http().requests().empty());  // nothing but web addresses is fetched
}

TEST(NewsRunTest, SummaryFromTheProviderOverTheFirstTwelve) {
  NewsRun r;
  LoopbackHttpServer feeds;
  std::string items;
  // Story 1 is dated 22:00 and story 15 08:00, so newest first is also the order of the numbers.
  // From story 14 on the hour has one digit and needs the leading zero: 23 - 14 gives 09.
  for (int i = 1; i <= 15; ++i) {
    items += "<item><title>Story " + std::to_string(i) + "</title><link>https://n.example/" +
             std::to_string(i) + "</link><pubDate>Tue, 15 Dec 2026 " +
             (23 - i < 10 ? "0" : "") + std::to_string(23 - i) + ":00:00 GMT</pubDate></item>";
  }
  NewsConfig config;
  config.feeds = {feeds.url("/rss")};
  config.synthesize = true;
  // High enough to keep all fifteen, so the cut to twelve seen in the prompt comes from the prompt
  // and not from the limit.
  config.limit = 15;

  // Without a key: no summary, and no model traffic.
  feeds.enqueue(CannedResponse::with_status(200, "<rss><channel><title>N</title>" + items +
                                                      "</channel></rss>"));
  Briefing briefing = run_news(r.context, test::test_model_access(), config);
  EXPECT_FALSE(briefing.summary.has_value());
  EXPECT_EQ(briefing_text(briefing).find("summary"), std::string::npos);
  // Just the feed itself: without a key the model step ends before it asks for a catalog.
  EXPECT_EQ(r.context.http().requests().size(), 1u);

  // With a key, the provider's trimmed reply.
  LoopbackHttpServer provider;
  test::ProviderRedirect to_provider(provider);
  test::TestContext& context = r.context;
  context.set_env("KIBO_OPENAI_API_KEY", "sk-news-test");
  feeds.enqueue(CannedResponse::with_status(200, "<rss><channel><title>N</title>" + items +
                                                      "</channel></rss>"));
  // The catalog is read before the chat call, so its page has to be first in the queue.
  provider.enqueue(test::openai_models_page({"gpt-news-1"}));
  for (int i = 0; i < 3; ++i) provider.enqueue(test::openai_chat_reply("  Quiet day.  \n"));
  // Sends feed requests out as they are and all others to the redirect. Both kinds leave through
  // the one context, but only the provider's address has to be turned towards the loopback
  // provider. It holds references, so both senders must outlive it.
  struct Split final : platform::HttpSender {
    platform::HttpSender& web;
    platform::HttpSender& model;
    std::string feed_base;
    Split(platform::HttpSender& w, platform::HttpSender& m, std::string base)
        : web(w), model(m), feed_base(std::move(base)) {}
    platform::HttpOutcome send(const platform::HttpRequest& request) override {
      // Decided by the start of the URL: whatever is not under the feed server's address is taken
      // for a model request.
      return request.url.starts_with(feed_base) ? web.send(request) : model.send(request);
    }
  };
  platform::CurlHttpSender curl(context.context().environment);
  Split split(curl, to_provider, feeds.url(""));
  context.http().forward_to(split);
  briefing = run_news(context, test::test_model_access(), config);
  ASSERT_TRUE(briefing.summary.has_value());
  // The reply was queued with spaces and a newline around it; the summary must come back trimmed.
  EXPECT_EQ(*briefing.summary, "Quiet day.");
  EXPECT_EQ(briefing.headlines.size(), 15u);
  const auto requests = provider.requests();
  ASSERT_FALSE(requests.empty());
  // The last request is the chat call. The ones before it include the catalog read, which carries
  // no messages.
  const auto body = json::parse(requests.back().body);
  ASSERT_TRUE(body.ok()) << requests.back().body;
  const std::string prompt =
      body->find("messages")->as_array().back().find("content")->as_string();
  // The last message must be exactly what news_prompt builds from the briefing's own headlines, so
  // the model sees the merged and ordered list and not the raw feed.
  EXPECT_EQ(prompt, news_prompt(briefing.headlines));
  EXPECT_NE(prompt.find("- Story 12 (N)"), std::string::npos) << prompt;
  EXPECT_EQ(prompt.find("Story 13"), std::string::npos) << prompt;
}

TEST(NewsLoop, PausesAreTheIntervalButAtLeastAMinute) {
  // Below 60 the pause is raised to 60; from 60 on it is the interval itself, as 60 and 61 show.
  const std::vector<std::pair<uint64_t, uint64_t>> cases = {
      {0, 60}, {5, 60}, {30, 60}, {60, 60}, {61, 61}, {600, 600}, {10800, 10800}};
  for (const auto& [interval, pause] : cases) EXPECT_EQ(news_pause_secs(interval), pause);

  test::TestContext context;
  context.set_env("KIBO_MCP_NEWS_BUILTIN_FEEDS", "file:///none");
  time::ManualClock& clock = context.use_manual_clock();
  time::ManualSleeper sleeper(clock);
  commands::News options;
  options.interval = 30;
  options.dir = (context.root() / "out").string();
  int passes = 0;
  // The callback says go on twice and stop the third time, so the loop makes three passes.
  auto ran = run_news_command(context, test::test_model_access(), options, sleeper,
                              [&] { return ++passes < 3; });
  ASSERT_TRUE(ran.ok()) << ran.error();
  // Three waits for three answers, so the pause comes before the question, the last time as well.
  // Each lasts 60 seconds and not the 30 asked for.
  EXPECT_EQ(sleeper.waits(), (std::vector<std::chrono::nanoseconds>(3, std::chrono::seconds(60))));
  EXPECT_TRUE(fs::exists(context.root() / "out" / "vorn-briefing.json"));
}

TEST(NewsLoop, OutputFolderWithAndWithoutHome) {
  {
    // No folder is given in the options, so this shows the default one while a home folder is
    // known.
    test::TestContext context;
    context.set_env("KIBO_MCP_NEWS_BUILTIN_FEEDS", "file:///none");
    commands::News options;
    options.once = true;
    ASSERT_TRUE(run_news_command(context, test::test_model_access(), options,
                                 time::system_sleeper(), [] { return false; })
                    .ok());
    const fs::path icloud = *platform::icloud_mission_dir(context);
    EXPECT_TRUE(fs::exists(icloud / "vorn-briefing.json")) << icloud;
  }
  {
    test::TestContext context;
    context.set_env("KIBO_MCP_NEWS_BUILTIN_FEEDS", "file:///none");
    // Removes the variable altogether. With no home there is no iCloud folder to find, and the
    // briefing goes below the config folder.
    context.set_env("HOME", std::nullopt);
    commands::News options;
    options.once = true;
    ASSERT_TRUE(run_news_command(context, test::test_model_access(), options,
                                 time::system_sleeper(), [] { return false; })
                    .ok());
    EXPECT_TRUE(fs::exists(context.config_dir() / "missions" / "vorn-briefing.json"));
  }
}

TEST(NewsLoop, AFailedWriteIsLoggedAndOnceStillSucceeds) {
  test::TestContext context;
  context.set_env("KIBO_MCP_NEWS_BUILTIN_FEEDS", "file:///none");
  // A plain file where the output path needs a folder, so nothing can be created below it.
  const fs::path blocker = context.root() / "file";
  test::write_file(blocker, "x");
  commands::News options;
  options.once = true;
  options.dir = (blocker / "out").string();
  // A pass that cannot write its briefing still ends well; in the loop the next pass gets another
  // try.
  EXPECT_TRUE(run_news_command(context, test::test_model_access(), options,
                                 time::system_sleeper(), [] { return false; })
                  .ok());

  // Saving is the one failure that ends the command.
  fs::create_directories(context.config_dir() / "news.json");
  options.save = true;
  EXPECT_FALSE(run_news_command(context, test::test_model_access(), options,
                                 time::system_sleeper(), [] { return false; })
                   .ok());
}

// ---------------------------------------------------------------- the program

TEST(NewsProgram, HostileFeedsOnlyDropOut) {
  TempDir home;
  LoopbackHttpServer server;
  // Accepts the request and never answers, so only the fetch's own time limit ends it.
  CannedResponse silent = CannedResponse::hang();
  // 6 MiB of blanks inside an otherwise good feed, over the 5 MiB limit. Only its size can drop
  // it, and if it got through, a headline named big would appear.
  CannedResponse oversized = CannedResponse::with_status(
      200, "<rss><channel><title>Big</title><item><title>big</title></item>" +
               std::string(6 * 1024 * 1024, ' ') + "</channel></rss>");
  CannedResponse to_file = CannedResponse::with_status(302, "");
  // Redirects are followed, but one that leads to a local file must not be.
  to_file.header("Location", "file:///etc/passwd");
  // Queued in the order of the --feed options below, with the good feed last, so it is reached
  // only if the other three did not end the run.
  server.enqueue(std::move(silent));
  server.enqueue(std::move(oversized));
  server.enqueue(std::move(to_file));
  server.enqueue(CannedResponse::with_status(200, kAtom));
  const fs::path out = home.path() / "out";
  const ProgramRun run = run_program(
      {"news", "--once", "--feed", server.url("/silent"), "--feed", server.url("/big"), "--feed",
       server.url("/redirect"), "--feed", server.url("/atom"), "--dir", out.string()},
      home.path(), {{"TZ", "UTC"}});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("wrote briefing"), std::string::npos) << run.err;
  const auto briefing = json::parse(test::read_file(out / "vorn-briefing.json"));
  ASSERT_TRUE(briefing.ok());
  const json::Array& headlines = briefing->find("headlines")->as_array();
  // Exactly the three entries of the Atom feed; the other feeds added none.
  ASSERT_EQ(headlines.size(), 3u);
  // The one entry published on the 15th leads. Its title is decoded once, just as in the format
  // test.
  EXPECT_EQ(headlines[0].find("title")->as_string(), "Fish &amp; chips");
  for (const json::Value& headline : headlines) {
    EXPECT_EQ(headline.find("source")->as_string(), "Atom Wire");
  }
  EXPECT_EQ(briefing->find("synthesized")->as_bool(), false);
  EXPECT_EQ(briefing->find("summary"), nullptr);
  EXPECT_FALSE(fs::exists(home.path() / "config" / "news.json"));  // no --save
}

TEST(NewsProgram, BuiltInFeedsThroughTheTestOverride) {
  TempDir home;
  LoopbackHttpServer server;
  server.enqueue(CannedResponse::with_status(200, kRss1));
  server.enqueue(CannedResponse::with_status(200, kRss091));
  const ProgramRun run =
      run_program({"news", "--once"}, home.path(),
                  {{"KIBO_MCP_NEWS_BUILTIN_FEEDS", server.url("/one") + " " + server.url("/two")}});
  ASSERT_EQ(run.status, 0) << run.err;
  // Neither a --dir nor saved settings are given, so the briefing goes to the iCloud folder under
  // the test's own home.
  const fs::path target = home.path() / "Library" / "Mobile Documents" /
                          "iCloud~net~zentrak~vornp0" / "Documents" / "VornMissions" /
                          "vorn-briefing.json";
  const auto briefing = json::parse(test::read_file(target));
  ASSERT_TRUE(briefing.ok()) << run.err;
  const json::Array& headlines = briefing->find("headlines")->as_array();
  ASSERT_EQ(headlines.size(), 2u);
  // The dated story comes before the undated one, which also matches the order of the feeds.
  EXPECT_EQ(headlines[0].find("title")->as_string(), "Harvest in");
  // The second feed has an empty title, so its address is the source.
  EXPECT_EQ(headlines[1].find("source")->as_string(), server.url("/two"));
  // An undated headline has no date key at all, which is why find gives null and not a null value.
  EXPECT_EQ(headlines[1].find("published_at_ms"), nullptr);
}

}  // namespace
}  // namespace kibo::runner
