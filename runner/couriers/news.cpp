/*
 * Builds a news briefing and stores it as a JSON file in the missions folder. Saved settings and
 * command options are merged once, then each pass fetches the feeds in turn, parses them by format
 * into a common entry form, turns the entries into headlines, sorts and dedupes those, and may ask
 * a language model for a summary. A feed that cannot be had is left out, and a failed summary
 * leaves the briefing without one, so a pass still yields a result. No state is shared between
 * passes except the merged settings.
 */
#include "runner/couriers/news.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <pugixml.hpp>
#include <set>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "base/json.h"
#include "base/json_record_writer.h"
#include "base/log.h"
#include "base/time_zone.h"
#include "base/url.h"
#include "base/utf8.h"
#include "core/llm_client/llm_client.h"
#include "platform/icloud.h"
#include "core/settings/watch_config.h"
#include "runner/keys/probe_provider.h"

#ifndef KIBO_NEWS_FEED_WORLD
// A build may define this macro beforehand to choose another default. At run time
// KIBO_MCP_NEWS_BUILTIN_FEEDS replaces both built-in feeds.
#define KIBO_NEWS_FEED_WORLD "https://feeds.bbci.co.uk/news/world/rss.xml"
#endif
#ifndef KIBO_NEWS_FEED_RADIO
#define KIBO_NEWS_FEED_RADIO "https://feeds.npr.org/1001/rss.xml"
#endif

namespace kibo::runner {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBriefingSchema = "vorn.briefing.v1";
constexpr std::string_view kBriefingFile = "vorn-briefing.json";
// Upper bound for the configured limit; ordered_headlines clamps to it.
constexpr size_t kMaxHeadlines = 20;
// The prompt takes only the front of the kept list: with 20 headlines in the briefing, the last 8
// are not shown to the model.
constexpr size_t kPromptHeadlines = 12;
constexpr std::string_view kPromptHead =
    "You are a concise news editor. From today's headlines, write a plain 3-4 sentence briefing "
    "of what's happening, grouping related items. No preamble, no markdown, no headings.\n\n"
    "Headlines:\n";

json::WriteOptions two_space() {
  json::WriteOptions options;
  options.pretty = true;
  options.indent = 2;
  return options;
}

// Guards two places: the feed addresses before they are fetched and the entry links before they
// reach the briefing. A text without a scheme, such as a relative link, does not pass.
bool is_web_url(std::string_view text) {
  const auto scheme = url::scheme_of(text);
  return scheme && (*scheme == "http" || *scheme == "https");
}

// ---------------------------------------------------------------- XML

std::string_view local_name(const pugi::xml_node& node) {
  // Drops the namespace prefix, so "dc:date" compares as "date" whatever prefix a feed picked. The
  // view points into the parsed document and must not outlive it.
  std::string_view name = node.name();
  const size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Gives the first match in document order. Without one it gives an empty node handle, which tests
// false and has no children, so callers can test it or walk it without a special case.
pugi::xml_node first_child(const pugi::xml_node& parent, std::string_view name) {
  for (pugi::xml_node child : parent.children()) {
    if (child.type() == pugi::node_element && local_name(child) == name) return child;
  }
  return {};
}

// Every character of the element's text and CDATA, nested elements included (an XHTML title).
std::string element_text(const pugi::xml_node& element) {
  // Pieces are joined in document order with nothing put between them: "Rain <b>in</b> Oslo" comes
  // out as "Rain in Oslo", the middle word through the recursive call.
  std::string out;
  for (pugi::xml_node child : element.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      out += child.value();
    } else if (child.type() == pugi::node_element) {
      out += element_text(child);
    }
  }
  return out;
}

// A missing child gives none, but an empty one gives an empty string. feed_headlines treats both
// alike, for entry titles as for the feed's own title.
std::optional<std::string> child_text(const pugi::xml_node& parent, std::string_view name) {
  const pugi::xml_node child = first_child(parent, name);
  if (!child) return std::nullopt;
  return element_text(child);
}

// A date that is missing and one that cannot be read both come back as none, so callers can simply
// try the next candidate.
std::optional<int64_t> child_date(const pugi::xml_node& parent, std::string_view name) {
  const auto text = child_text(parent, name);
  return text ? parse_feed_date(*text) : std::nullopt;
}

// An RSS link is the element's text; an Atom one (also inside RSS items) its href.
std::optional<std::string> first_link(const pugi::xml_node& entry) {
  const pugi::xml_node link = first_child(entry, "link");
  if (!link) return std::nullopt;
  // An href attribute wins over the element's text as soon as it is present. Text is trimmed
  // because feeds often put line breaks around the address, and is_web_url later judges the string
  // as it stands.
  if (const pugi::xml_attribute href = link.attribute("href")) return std::string(href.value());
  return std::string(utf8::trim(element_text(link)));
}

FeedEntry rss_entry(const pugi::xml_node& item) {
  FeedEntry entry;
  entry.title = child_text(item, "title");
  entry.link = first_link(item);
  entry.published_ms = child_date(item, "pubDate");
  // Asked for by its local name, since local_name has removed the prefix. It also steps in when a
  // pubDate is there but unreadable.
  if (!entry.published_ms) entry.published_ms = child_date(item, "date");  // dc:date
  entry.updated_ms = child_date(item, "updated");
  return entry;
}

// Atom requires "updated" but leaves "published" optional, so both are kept and feed_headlines
// falls back to the update time.
FeedEntry atom_entry(const pugi::xml_node& item) {
  FeedEntry entry;
  entry.title = child_text(item, "title");
  entry.link = first_link(item);
  entry.published_ms = child_date(item, "published");
  entry.updated_ms = child_date(item, "updated");
  return entry;
}

std::optional<ParsedFeed> parse_xml_feed(std::string_view body) {
  pugi::xml_document doc;
  // The default options skip a document type declaration whole: nothing declared in it is
  // expanded, and no external entity is ever loaded.
  const pugi::xml_parse_result parsed =
      doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_auto);
  // pugixml keeps the part of the tree it read before an error; that part is not used, so a
  // malformed document counts as no feed at all.
  if (!parsed) return std::nullopt;
  const pugi::xml_node root = doc.document_element();
  const std::string_view kind = local_name(root);
  ParsedFeed feed;
  if (kind == "rss" || kind == "RDF") {
    const pugi::xml_node channel = first_child(root, "channel");
    if (channel) feed.title = child_text(channel, "title");
    // RSS 0.9x and 2.0 keep items in the channel; RSS 1.0 (RDF) beside it.
    const pugi::xml_node holder = kind == "rss" ? channel : root;
    // An rss root without a channel has nowhere to hold items and is refused. An RDF root is still
    // read without one, only without a feed title.
    if (!holder) return std::nullopt;
    for (pugi::xml_node item : holder.children()) {
      if (item.type() == pugi::node_element && local_name(item) == "item") {
        feed.entries.push_back(rss_entry(item));
      }
    }
    return feed;
  }
  if (kind == "feed") {
    feed.title = child_text(root, "title");
    for (pugi::xml_node item : root.children()) {
      if (item.type() == pugi::node_element && local_name(item) == "entry") {
        feed.entries.push_back(atom_entry(item));
      }
    }
    return feed;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- JSON Feed

bool is_json_feed_version(const json::Value& version) {
  // 1.1 differs from 1 in nothing the briefing reads.
  return version.is_string() && (version.as_string() == "https://jsonfeed.org/version/1" ||
                                 version.as_string() == "https://jsonfeed.org/version/1.1");
}

// The version must match before anything else is read, so an unrelated JSON object, such as an
// error reply, is not taken for an empty feed.
std::optional<ParsedFeed> parse_json_feed(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::Value* version = doc->find("version");
  if (version == nullptr || !is_json_feed_version(*version)) return std::nullopt;
  const json::Value* items = doc->find("items");
  if (items == nullptr || !items->is_array()) return std::nullopt;
  ParsedFeed feed;
  feed.title = json::string_member(*doc, "title");
  for (const json::Value& item : items->as_array()) {
    // One odd item is passed over while the rest are kept; a missing or mistyped items list, by
    // contrast, refuses the whole feed.
    if (!item.is_object()) continue;
    FeedEntry entry;
    entry.title = json::string_member(item, "title");
    entry.link = json::string_member(item, "url");
    if (auto d = json::string_member(item, "date_published")) entry.published_ms = parse_feed_date(*d);
    if (auto d = json::string_member(item, "date_modified")) entry.updated_ms = parse_feed_date(*d);
    feed.entries.push_back(std::move(entry));
  }
  return feed;
}

// ---------------------------------------------------------------- settings

std::optional<std::string> optional_text_member(const json::Value& object, std::string_view key,
                                                bool& bad) {
  // Missing and null both mean "not set". Another type raises bad, which is never lowered here, so
  // a caller can make several reads with one flag and test it once at the end.
  const json::Value* v = object.find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    bad = true;
    return std::nullopt;
  }
  return v->as_string();
}

std::optional<uint64_t> unsigned_member(const json::Value& object, std::string_view key,
                                        bool& bad) {
  // Only a missing member is let through. A value that get_u64 cannot read raises bad, so the
  // number is not silently replaced by its default.
  const json::Value* v = object.find(key);
  if (v == nullptr) return std::nullopt;
  const auto n = v->get_u64();
  if (!n) bad = true;
  return n;
}

// ---------------------------------------------------------------- fetching

std::optional<ParsedFeed> fetch_feed(const platform::Context& context, const std::string& url) {
  // Only web addresses: a feed must never make this command read a local file.
  if (!is_web_url(url)) return std::nullopt;
  platform::HttpRequest request;
  request.method = platform::HttpMethod::Get;
  request.url = url;
  request.timeout = kFeedFetchTimeout;
  request.connect_timeout = std::chrono::seconds(10);
  request.max_response_bytes = kFeedBodyLimit;
  // An oversized body is refused rather than cut, because half a document would not parse anyway.
  request.oversized_body = platform::OversizedBody::Refuse;
  request.follow_redirects = true;  // at most 5, http and https only
  auto response = context.http->send(request);
  // Transport failures and statuses outside 200 to 299 end alike: none is returned, and run_news
  // goes on with the next feed.
  if (!response || response->status < 200 || response->status > 299) return std::nullopt;
  return parse_feed(response->body);
}

// Runs in steps that each need the one before: the provider's key, the model, the route to it,
// then the call. Failure at any step gives none, and the briefing is written without a summary.
// Only an unresolved model is warned about here.
std::optional<std::string> summary_of(const platform::Context& context,
                                      const core::ModelAccessServices& services,
                                      const NewsConfig& config,
                                      const std::vector<Headline>& headlines) {
  const std::string provider = config.provider.value_or("openai");
  const std::optional<std::string> key = core::provider_env_key(context, provider);
  if (!key) return std::nullopt;
  const core::ModelChoice choice =
      core::resolve_model_default(context, services, provider, config.model, *key);
  if (!choice) {
    log::warn(kNewsTarget,
              "news synthesis skipped — model route unresolved: " + choice.error().message);
    return std::nullopt;
  }
  const auto route =
      core::describe_provider_route(context, provider, choice->resolved_id, key, {});
  if (!route) return std::nullopt;
  core::ModelCallRequest request;
  request.prompt = news_prompt(headlines);
  const core::ModelCallOutcome outcome = route->backend(request);
  if (outcome.kind != core::ModelCallOutcome::Kind::Text) return std::nullopt;
  const std::string_view text = utf8::trim(outcome.text);
  // A reply of nothing but white space counts as no summary; otherwise the briefing would be
  // marked synthesized with an empty text.
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

Result<fs::path> write_briefing(const platform::Context& context, const NewsConfig& config,
                                const Briefing& briefing) {
  // Loaded again on each write, so a changed watch folder is taken up by the next pass without a
  // restart. The news settings, in contrast, are read only once.
  const core::WatchConfig watch = core::load_watch_config(context);
  std::optional<fs::path> explicit_dir;
  if (config.output_dir) explicit_dir = fs::path(*config.output_dir);
  std::optional<fs::path> watch_dir;
  if (watch.dir) watch_dir = fs::path(*watch.dir);
  auto folder = platform::missions_dir(context, explicit_dir, watch_dir);
  if (!folder) return err(std::move(folder).error());
  const fs::path target = *folder / kBriefingFile;
  std::error_code ec;
  // An existing folder is no error here; ec is set only when the path cannot be made or is not a
  // directory.
  fs::create_directories(target.parent_path(), ec);  // 0777 before the creation mask
  if (ec) return err("create " + target.parent_path().string() + ": " + ec.message());
  auto written = files::atomic_write(target, briefing_text(briefing), context.atomic_stage_dir());
  if (!written) return err(std::move(written).error());
  return target;
}

}  // namespace

// ---------------------------------------------------------------- settings

std::vector<std::string> default_news_feeds(const platform::Context& context) {
  // The words of the variable replace the built-in feeds; they are not added to them.
  if (const auto replaced = context.text_variable("KIBO_MCP_NEWS_BUILTIN_FEEDS")) {
    std::vector<std::string> feeds;
    for (std::string_view word : utf8::white_space_words(*replaced)) feeds.emplace_back(word);
    return feeds;
  }
  return {KIBO_NEWS_FEED_WORLD, KIBO_NEWS_FEED_RADIO};
}

NewsConfig default_news_config(const platform::Context& context) {
  NewsConfig config;
  config.feeds = default_news_feeds(context);
  return config;
}

fs::path news_config_path(const fs::path& config_dir) { return config_dir / "news.json"; }

// All or nothing: one mistyped member makes the whole text unacceptable, and read_news_config then
// uses the defaults instead of a half-read mix. Members with other names are ignored.
std::optional<NewsConfig> parse_news_config(std::string_view text,
                                            const std::vector<std::string>& default_feeds) {
  auto doc = json::parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  NewsConfig config;
  config.feeds = default_feeds;
  bool bad = false;
  if (const json::Value* feeds = doc->find("feeds")) {
    if (!feeds->is_array()) return std::nullopt;
    // A list that is present replaces the defaults completely, so an empty array means no feeds,
    // while a missing member keeps the defaults.
    config.feeds.clear();
    for (const json::Value& feed : feeds->as_array()) {
      if (!feed.is_string()) return std::nullopt;
      config.feeds.push_back(feed.as_string());
    }
  }
  config.output_dir = optional_text_member(*doc, "output_dir", bad);
  if (const json::Value* synthesize = doc->find("synthesize")) {
    if (!synthesize->is_bool()) return std::nullopt;
    config.synthesize = synthesize->as_bool();
  }
  config.provider = optional_text_member(*doc, "provider", bad);
  config.model = optional_text_member(*doc, "model", bad);
  if (auto n = unsigned_member(*doc, "interval_secs", bad)) config.interval_secs = *n;
  if (auto n = unsigned_member(*doc, "limit", bad)) config.limit = *n;
  if (bad) return std::nullopt;
  return config;
}

NewsConfig read_news_config(const platform::Context& context, const fs::path& file) {
  const std::vector<std::string> feeds = default_news_feeds(context);
  auto text = files::read_whole_file(file, 1024 * 1024);
  // The result has two layers: the read may fail, or succeed without a text. Both, like a text
  // that does not parse, lead to the defaults below, and nothing is reported.
  if (text && text->has_value()) {
    if (auto config = parse_news_config(**text, feeds)) return *config;
  }
  NewsConfig defaults;
  defaults.feeds = feeds;
  return defaults;
}

// The counterpart of parse_news_config: unset optional members are left out, so they read back as
// unset. The feeds are written even when they came from the defaults, which fixes them in the
// file; a later change of the built-in feeds does not reach it.
std::string news_config_text(const NewsConfig& config) {
  json::Object object;
  object.push_back("feeds", json::record::text_list(config.feeds));
  if (config.output_dir) object.push_back("output_dir", json::Value(*config.output_dir));
  object.push_back("synthesize", json::Value(config.synthesize));
  if (config.provider) object.push_back("provider", json::Value(*config.provider));
  if (config.model) object.push_back("model", json::Value(*config.model));
  object.push_back("interval_secs", json::Value(config.interval_secs));
  object.push_back("limit", json::Value(config.limit));
  return json::write(json::Value(std::move(object)), two_space());
}

// Options given on the command line win over saved values. The synthesize option can only switch
// the summary on, so a saved true stays when the option is absent.
NewsConfig merged_news_config(NewsConfig saved, const commands::News& options) {
  if (!options.feeds.empty()) saved.feeds = options.feeds;
  if (options.dir) saved.output_dir = options.dir;
  if (options.synthesize) saved.synthesize = true;
  if (options.provider) saved.provider = options.provider;
  if (options.model) saved.model = options.model;
  if (options.interval) saved.interval_secs = *options.interval;
  return saved;
}

// ---------------------------------------------------------------- the briefing

std::string briefing_text(const Briefing& briefing) {
  json::Object object;
  object.push_back("schema", json::Value(kBriefingSchema));
  object.push_back("generated_at_ms", json::Value(briefing.generated_at_ms));
  object.push_back("date_line", json::Value(briefing.date_line));
  // Derived from the summary itself, so the flag and the member below cannot disagree.
  object.push_back("synthesized", json::Value(briefing.summary.has_value()));
  if (briefing.summary) object.push_back("summary", json::Value(*briefing.summary));
  json::Array headlines;
  for (const Headline& h : briefing.headlines) {
    json::Object entry;
    entry.push_back("title", json::Value(h.title));
    entry.push_back("source", json::Value(h.source));
    entry.push_back("url", json::Value(h.url));
    // Left out when the date is unknown, whereas url is written even when it is empty.
    if (h.published_at_ms) entry.push_back("published_at_ms", json::Value(*h.published_at_ms));
    headlines.emplace_back(std::move(entry));
  }
  object.push_back("headlines", json::Value(std::move(headlines)));
  return json::write(json::Value(std::move(object)), two_space());
}

std::optional<ParsedFeed> parse_feed(std::string_view body) {
  // The format is told by the first brace or angle bracket in the body, not by the reply's content
  // type. A JSON array of objects therefore goes to the JSON reader, which refuses it because its
  // root is not an object.
  const size_t first = body.find_first_of("{<");
  if (first == std::string_view::npos) return std::nullopt;
  if (body[first] == '{') {
    // A byte-order mark and white space before the object are read as usual.
    std::string_view rest = body;
    if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
    return parse_json_feed(rest);
  }
  // The body goes in whole, with any byte-order mark, because pugixml uses it to detect the
  // encoding.
  return parse_xml_feed(body);
}

std::optional<int64_t> parse_feed_date(std::string_view text) {
  const std::string_view trimmed = utf8::trim(text);
  if (trimmed.empty()) return std::nullopt;
  // RFC 3339 comes first, as Atom and JSON Feed use it; what it cannot read goes on to the RSS
  // form below.
  if (auto t = time::parse_rfc3339(trimmed)) return t->unix_millis();
  // RFC 822 names a few North American zones; the HTTP-date reader knows only offsets and GMT.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kZones{{
      {"EST", "-0500"}, {"EDT", "-0400"}, {"CST", "-0600"}, {"CDT", "-0500"},
      {"MST", "-0700"}, {"MDT", "-0600"}, {"PST", "-0800"}, {"PDT", "-0700"},
  }};
  std::string candidate(trimmed);
  // Only the last word is looked at as a zone, ignoring case. "Tue, 05 Mar 2024 08:00:00 EST"
  // becomes "Tue, 05 Mar 2024 08:00:00 -0500", which is 13:00 UTC. A last word that is not in the
  // table stays as it is.
  const size_t space = candidate.find_last_of(" \t");
  if (space != std::string::npos) {
    const std::string zone = utf8::ascii_lower(std::string_view(candidate).substr(space + 1));
    for (const auto& [name, offset] : kZones) {
      if (zone == utf8::ascii_lower(name)) {
        candidate = candidate.substr(0, space + 1) + std::string(offset);
        break;
      }
    }
  }
  if (auto t = time::parse_http_date(candidate)) return t->unix_millis();
  return std::nullopt;
}

std::vector<Headline> feed_headlines(const ParsedFeed& feed, std::string_view feed_url) {
  std::string source;
  if (feed.title) source = std::string(utf8::trim(*feed.title));
  // A feed without a usable title is named by its address, so a headline's source is not left
  // blank.
  if (source.empty()) source = std::string(feed_url);
  std::vector<Headline> out;
  for (const FeedEntry& entry : feed.entries) {
    if (!entry.title) continue;
    const std::string_view title = utf8::trim(*entry.title);
    if (title.empty()) continue;
    Headline h;
    h.title = std::string(title);
    h.source = source;
    // A link the phone would open must be a web address, never javascript: or file:.
    if (entry.link && is_web_url(*entry.link)) h.url = *entry.link;
    // May stay unset when the entry has neither date; such a headline sorts behind the dated ones.
    h.published_at_ms = entry.published_ms ? entry.published_ms : entry.updated_ms;
    out.push_back(std::move(h));
  }
  return out;
}

// Sorting comes before deduplication, so the newest copy of a story is the one kept. With limit 2
// and A at 300 and B at 200 sharing one address and C at 100 with another, A and C are kept: B is
// skipped without using up a place.
std::vector<Headline> ordered_headlines(std::vector<Headline> headlines, uint64_t limit) {
  std::stable_sort(headlines.begin(), headlines.end(), [](const Headline& a, const Headline& b) {
    // Also covers two undated headlines, which must compare as equal for a valid ordering. The
    // stable sort then leaves them, like equal dates, in feed order.
    if (!a.published_at_ms) return false;
    if (!b.published_at_ms) return true;
    return *a.published_at_ms > *b.published_at_ms;
  });
  std::set<std::string> seen;
  std::vector<Headline> kept;
  // A limit of 0 still keeps one headline, and 50 is cut to 20.
  const size_t keep = static_cast<size_t>(std::clamp<uint64_t>(limit, 1, kMaxHeadlines));
  for (Headline& h : headlines) {
    if (kept.size() == keep) break;
    // Headlines without an address are told apart by title. The key is copied into the set before
    // the headline is moved from below.
    if (!seen.insert(h.url.empty() ? h.title : h.url).second) continue;
    kept.push_back(std::move(h));
  }
  return kept;
}

std::string news_prompt(const std::vector<Headline>& headlines) {
  std::string prompt(kPromptHead);
  const size_t n = std::min(headlines.size(), kPromptHeadlines);
  for (size_t i = 0; i < n; ++i) {
    // The line break goes before each item but the first, so the prompt does not end in one.
    if (i > 0) prompt += '\n';
    prompt += "- " + headlines[i].title + " (" + headlines[i].source + ")";
  }
  return prompt;
}

std::string news_date_line(time::Timestamp at, const std::optional<std::string>& zone) {
  static constexpr std::array<std::string_view, 7> kDays{
      "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  static constexpr std::array<std::string_view, 12> kMonths{
      "January", "February", "March",     "April",   "May",      "June",
      "July",    "August",   "September", "October", "November", "December"};
  int64_t local = at.seconds;
  if (zone) {
    // An unknown zone reads as UTC.
    if (auto found = time::load_time_zone(*zone)) local += time::utc_offset_at(*found, at.seconds);
  }
  using namespace std::chrono;
  // The count already includes the zone's offset, so it is split into a date as if it were UTC.
  // 02:00 UTC on 5 March 2024 at offset -18000 is 21:00 the day before and gives "Monday, March 4,
  // 2024". Using floor keeps times before 1970 on the right day too.
  const sys_days day = floor<days>(sys_seconds{seconds(local)});
  const year_month_day ymd(day);
  const weekday wd(day);
  // c_encoding counts from Sunday as 0, which is the order of kDays; months count from 1, hence
  // the subtraction.
  return std::string(kDays[wd.c_encoding()]) + ", " +
         std::string(kMonths[static_cast<unsigned>(ymd.month()) - 1]) + " " +
         std::to_string(static_cast<unsigned>(ymd.day())) + ", " +
         std::to_string(static_cast<int>(ymd.year()));
}

std::optional<std::string> local_zone_name(const platform::Context& context) {
  if (auto tz = context.text_variable("TZ")) {
    std::string_view name = *tz;
    // POSIX allows a colon before the zone name in TZ; it is not part of the name.
    if (name.starts_with(':')) name.remove_prefix(1);
    // Not a zone name: fall back to the system's.
    if (time::load_time_zone(name)) return std::string(name);
  }
  return time::system_zone_name();
}

// Feeds are read in the configured order, which decides between headlines of equal date. If all of
// them fail, the briefing is still returned, with no headlines.
Briefing run_news(const platform::Context& context, const core::ModelAccessServices& services,
                  const NewsConfig& config) {
  std::vector<Headline> all;
  for (const std::string& url : config.feeds) {
    const auto feed = fetch_feed(context, url);
    if (!feed) continue;
    for (Headline& h : feed_headlines(*feed, url)) all.push_back(std::move(h));
  }
  Briefing briefing;
  briefing.headlines = ordered_headlines(std::move(all), config.limit);
  if (config.synthesize) briefing.summary = summary_of(context, services, config, briefing.headlines);
  // Read after the fetches and the model call, so it marks the end of the pass; one reading serves
  // both the timestamp and the date line.
  const time::Timestamp now = context.clock->now();
  briefing.generated_at_ms = now.unix_millis();
  briefing.date_line = news_date_line(now, local_zone_name(context));
  return briefing;
}

// Keeps a small or zero interval from polling the feeds without rest: 0 and 30 both become 60,
// while 3600 stays.
uint64_t news_pause_secs(uint64_t interval_secs) { return std::max<uint64_t>(interval_secs, 60); }

Result<void> run_news_command(const platform::Context& context,
                              const core::ModelAccessServices& services,
                              const commands::News& options, time::Sleeper& sleeper,
                              const std::function<bool()>& next_pass) {
  auto config_dir = context.config_dir();
  if (!config_dir) return err(std::move(config_dir).error());
  const fs::path file = news_config_path(*config_dir);
  NewsConfig config = merged_news_config(read_news_config(context, file), options);
  // An empty folder is left alone, since an empty path also counts as relative and would otherwise
  // be resolved.
  if (options.save && config.output_dir && !config.output_dir->empty() &&
      fs::path(*config.output_dir).is_relative()) {
    // The background service reads the saved folder from another working folder: a relative
    // --dir is stored as the folder it names here.
    std::error_code ec;
    const fs::path absolute = fs::absolute(*config.output_dir, ec);
    if (ec) return err("resolve " + *config.output_dir + ": " + ec.message());
    // Normalized by text alone: "../news" given in /home/me is stored as /home/news. The passes of
    // this run use the resolved folder as well.
    config.output_dir = absolute.lexically_normal().string();
  }
  // Saved before the first pass, so the settings stay even if that pass fails. A failed save ends
  // the command before anything is fetched.
  if (options.save) {
    std::error_code ec;
    fs::create_directories(*config_dir, ec);
    if (ec) return err("create " + config_dir->string() + ": " + ec.message());
    auto saved = files::atomic_write(file, news_config_text(config), context.atomic_stage_dir());
    if (!saved) return err(std::move(saved).error());
  }
  while (true) {
    const Briefing briefing = run_news(context, services, config);
    auto written = write_briefing(context, config, briefing);
    // A failed write is logged and does not stop the loop, so the next pass can try again.
    if (written) {
      log::info(kNewsTarget, "wrote briefing", {{"path", written->string()}});
    } else {
      log::error(kNewsTarget, "news build failed: " + written.error());
    }
    if (options.once) return {};
    sleeper.sleep_for(std::chrono::seconds(news_pause_secs(config.interval_secs)));
    // Asked only after the pause, so the first pass runs in any case and a refusal takes effect
    // once the sleep is over.
    if (!next_pass()) return {};
  }
}

// Supplies the real sleeper and a next_pass that never refuses, so without the once option the
// loop runs until the process ends.
Result<void> news_main(const platform::Context& context, const commands::News& options,
                       const core::ModelAccessServices& model_access) {
  return run_news_command(context, model_access, options, time::system_sleeper(),
                          [] { return true; });
}

}  // namespace kibo::runner
