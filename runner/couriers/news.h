// The `news` command: fetches web feeds, merges them into a short list of headlines, optionally
// asks a model for a summary, and writes `vorn-briefing.json` where the phone app reads it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "core/llm_client/llm_routes.h"
#include "platform/context.h"
#include "runner/cli/command.h"

namespace kibo::runner {

// Log target of the news command.
inline constexpr std::string_view kNewsTarget = "kibo_mcp::news";

// Limits of one feed fetch: a feed that breaks either contributes nothing.
inline constexpr std::chrono::seconds kFeedFetchTimeout{30};
inline constexpr size_t kFeedBodyLimit = 5 * 1024 * 1024;

// The saved settings of `news.json`.
struct NewsConfig {
  std::vector<std::string> feeds;
  std::optional<std::string> output_dir;
  bool synthesize = false;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  uint64_t interval_secs = 10800;
  uint64_t limit = 10;
  bool operator==(const NewsConfig&) const = default;
};

// The two built-in feed URLs (build settings). A test-only variable,
// KIBO_MCP_NEWS_BUILTIN_FEEDS (URLs separated by spaces), replaces them.
std::vector<std::string> default_news_feeds(const platform::Context& context);
// The defaults of every field, with the built-in feeds.
NewsConfig default_news_config(const platform::Context& context);

// <configuration folder>/news.json
std::filesystem::path news_config_path(const std::filesystem::path& config_dir);

// The settings in a `news.json` text; none when it is not JSON, holds a key twice or a value
// of another type (unknown keys are ignored, missing ones take their defaults).
std::optional<NewsConfig> parse_news_config(std::string_view text,
                                            const std::vector<std::string>& default_feeds);
// The settings in the file, or all defaults when it is missing, unreadable or invalid.
NewsConfig read_news_config(const platform::Context& context, const std::filesystem::path& file);
// Two-space JSON in the table's order; the three optional keys left out when absent.
std::string news_config_text(const NewsConfig& config);
// The options over the saved settings: `--feed` replaces the list, `--synthesize` only sets
// true, the others replace their fields.
NewsConfig merged_news_config(NewsConfig saved, const commands::News& options);

// One entry of the briefing.
struct Headline {
  std::string title;
  std::string source;
  std::string url;
  std::optional<int64_t> published_at_ms;
  bool operator==(const Headline&) const = default;
};

// The `vorn-briefing.json` record.
struct Briefing {
  int64_t generated_at_ms = 0;
  std::string date_line;
  std::optional<std::string> summary;
  std::vector<Headline> headlines;
  bool operator==(const Briefing&) const = default;
};

// Two-space JSON in the record's order, `summary` and `published_at_ms` left out when absent.
std::string briefing_text(const Briefing& briefing);

// One entry as the feed gives it.
struct FeedEntry {
  std::optional<std::string> title;  // as written, not trimmed
  std::optional<std::string> link;   // the first link's address
  std::optional<int64_t> published_ms;
  std::optional<int64_t> updated_ms;
};

// A parsed RSS (0.9x, 1.0, 2.0), Atom or JSON Feed (version 1 or 1.1) document.
struct ParsedFeed {
  std::optional<std::string> title;
  std::vector<FeedEntry> entries;
};

// The first "{" or "<" decides the format; none when the body does not parse as one.
// Entities declared in a document type are never expanded or loaded.
std::optional<ParsedFeed> parse_feed(std::string_view body);

// A feed date in milliseconds: RFC 3339 (Atom, JSON Feed, `dc:date`) or RFC 822 with its zone
// names (RSS); none when it reads as neither.
std::optional<int64_t> parse_feed_date(std::string_view text);

// The feed's headlines in document order: entries with a blank title skipped, titles trimmed,
// the source the trimmed feed title or else the feed URL, links kept only when http or https.
std::vector<Headline> feed_headlines(const ParsedFeed& feed, std::string_view feed_url);

// Newest first (undated last, stable), duplicates by url (else title) dropped keeping the
// newest, at most `limit` clamped to 1..20.
std::vector<Headline> ordered_headlines(std::vector<Headline> headlines, uint64_t limit);

// The summary prompt over the first 12 headlines.
std::string news_prompt(const std::vector<Headline>& headlines);

// "%A, %B %-d, %Y" in English in the named IANA zone, in UTC when the zone is unknown or none.
std::string news_date_line(time::Timestamp at, const std::optional<std::string>& zone);
// The local zone's name: TZ when it names a zone, else the system's; none when neither.
std::optional<std::string> local_zone_name(const platform::Context& context);

// Builds a briefing. Never fails: a feed that cannot be fetched or parsed, or a summary that
// cannot be made, only leaves its part out.
Briefing run_news(const platform::Context& context, const core::ModelAccessServices& services,
                  const NewsConfig& config);

// Seconds between builds: the interval, but at least 60.
uint64_t news_pause_secs(uint64_t interval_secs);

// The command body: settings, the optional save, then the build loop. `next_pass` is asked
// after each pause whether to build again (the program always answers yes).
Result<void> run_news_command(const platform::Context& context,
                              const core::ModelAccessServices& services,
                              const commands::News& options, time::Sleeper& sleeper,
                              const std::function<bool()>& next_pass);

// The `news` handler.
Result<void> news_main(const platform::Context& context, const commands::News& options,
                       const core::ModelAccessServices& model_access);

}  // namespace kibo::runner
