/*
 * Downloads the controls overlay into a cache file in the configuration folder, but only when a
 * refresh is due. A refresh builds the address, looks at the age of the cache and of an attempt
 * marker, then fetches, checks and stores the body. The modification times of those two files are
 * the only state carried from one call to the next. The cache is written last, so a fetch or check
 * that fails leaves the earlier copy as it was.
 */
#include "runner/link/pairing_controls.h"

#include <sys/stat.h>

#include <optional>

#include "base/files.h"
#include "base/log.h"
#include "base/utf8.h"
#include "core/reasoning/controls_overlay.h"
#include "platform/http_client.h"

#ifndef KIBO_CONTROLS_OVERLAY_ORIGIN
// Has no slash at the end, because the site path appended to it begins with one.
#define KIBO_CONTROLS_OVERLAY_ORIGIN "https://zentrak.net"
#endif

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "pairing_controls";

void skip(std::string_view why) {
  log::debug(kTarget, "control overlay refresh skipped", {{"error", json::Value(std::string(why))}});
}

// What went wrong with a fetch, or the body.
Result<std::string> fetch_overlay(const platform::Context& context, std::string_view url) {
  if (!context.http) return err(std::string("overlay request failed: no HTTP client"));
  platform::HttpRequest request;
  request.method = platform::HttpMethod::Get;
  request.url = std::string(url);
  request.timeout = std::chrono::seconds(10);
  request.connect_timeout = std::chrono::seconds(10);
  request.max_response_bytes = kControlsOverlayMaxBytes;
  request.oversized_body = platform::OversizedBody::Refuse;
  auto outcome = context.http->send(request);
  // No answer and a status outside 200 to 299 end the same way, so the body of an error page never
  // reaches the parser.
  if (!outcome || outcome->status < 200 || outcome->status > 299) {
    return err("overlay request failed: " + platform::http_outcome_text(outcome));
  }
  if (!utf8::is_valid(outcome->body)) {
    return err(std::string("overlay body decode failed: the body is not valid UTF-8"));
  }
  return std::move(outcome->body);
}

}  // namespace

std::string controls_overlay_url(const platform::Context& context) {
  const std::string origin =
      context.endpoint_variable("KIBO_MCP_MAKER_ORIGIN").value_or(KIBO_CONTROLS_OVERLAY_ORIGIN);
  return origin + std::string(kControlsOverlaySitePath);
}

void refresh_controls_overlay(const platform::Context& context) {
  refresh_controls_overlay(context, controls_overlay_url(context));
}

fs::path controls_overlay_path(const fs::path& config_dir) { return config_dir / kControlsOverlayFile; }

bool is_recent(const fs::path& path, int64_t seconds, const time::Clock& clock) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  const time::Timestamp now = clock.now();
  // Held in 128 bits because nanoseconds since 1970 overflow a signed 64-bit integer in the year
  // 2262, and a file can carry such a time.
  const __int128 now_ns = static_cast<__int128>(now.seconds) * 1'000'000'000 + now.nanos;
  const __int128 then_ns = static_cast<__int128>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  if (then_ns > now_ns) return false;
  // Strictly less: for 900 seconds, a file 899 seconds old is recent and one exactly 900 seconds
  // old is not.
  return now_ns - then_ns < static_cast<__int128>(seconds) * 1'000'000'000;
}

void refresh_controls_overlay(const platform::Context& context, std::string_view url) {
  auto config_dir = context.config_dir();
  if (!config_dir) return skip(config_dir.error());
  const fs::path cache = controls_overlay_path(*config_dir);
  const fs::path marker = *config_dir / kControlsOverlayAttemptFile;
  if (is_recent(cache, kControlsOverlayLifetimeSecs, *context.clock)) return;
  if (is_recent(marker, kControlsOverlayBackoffSecs, *context.clock)) {
    return skip("refresh attempted recently \u2014 backing off");
  }
  std::error_code ec;
  fs::create_directories(cache.parent_path(), ec);
  if (ec) return skip(ec.message());
  // The marker goes first, so that a failing endpoint is asked at most every 15 minutes.
  (void)files::atomic_write(marker, "", context.atomic_stage_dir());

  auto body = fetch_overlay(context, url);
  if (!body) return skip(body.error());

  auto loaded = core::load_controls_document(std::string_view(*body));
  if (!loaded) return skip("fetched overlay is not a controls document: " + loaded.error().message());
  // A document can load although its overlay was dropped, so a successful load is not enough.
  // Storing such a body would replace the earlier cache and count as fresh for six hours.
  if (loaded->overlay_dropped) {
    return skip("fetched overlay was dropped whole (" + *loaded->overlay_dropped +
                ") \u2014 cache untouched");
  }
  // The body is stored as fetched, not re-serialized, and the new modification time starts the
  // next six hours.
  if (auto wrote = files::atomic_write(cache, *body, context.atomic_stage_dir()); !wrote) {
    return skip(wrote.error());
  }
  log::info(kTarget, "control overlay refreshed (pairing thresholds re-read on the next status)",
            {{"url", json::Value(std::string(url))}});
}

}  // namespace kibo::runner
