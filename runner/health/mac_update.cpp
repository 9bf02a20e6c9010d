/*
 * Asks the maker's site for its release manifest, decides whether that release is newer than the
 * running build, and stores the answer for later readers. A check goes through fetch, parse,
 * validation and comparison in that order, and the first step that fails puts its text in the
 * check's error and leaves out the release. Storing is attempted either way, so a status reader
 * can see a failed attempt too. The status line is worked out from the check alone.
 */
#include "runner/health/mac_update.h"

#include <array>
#include <system_error>

#include "base/files.h"
#include "base/json_record.h"
#include "base/json_record_writer.h"
#include "base/log.h"
#include "base/number.h"
#include "base/utf8.h"
#include "base/version.h"
#include "platform/http_client.h"

#ifndef KIBO_MAKER_ORIGIN
// A build may define its own origin. It is written without a closing slash, because the manifest
// path begins with one and validation adds its own.
#define KIBO_MAKER_ORIGIN "https://zentrak.net"
#endif

namespace kibo::runner {

namespace fs = std::filesystem;
namespace rec = json::record;
using json::Cursor;
using rec::ReadStatus;

namespace {

constexpr std::string_view kTarget = "kibo_mcp::update";
constexpr std::array<std::string_view, 4> kManifestKeys{"version", "build", "url", "sha256"};
constexpr std::array<std::string_view, 6> kCheckKeys{"checked_at", "current_version",
                                                     "current_build", "latest",
                                                     "newer",      "error"};
// Goes by position with kCheckKeys: latest and error may be absent, the other four may not.
constexpr std::array<bool, 6> kCheckRequired{true, true, true, false, true, false};

// The index handed to the callback is the key's place in kManifestKeys, so the array and the
// switch must change together; the default case is sha256. The reader serves both a fetched
// manifest and the latest member of a stored check.
ReadStatus read_manifest(Cursor& c, Manifest& m) {
  static const rec::RecordShape shape{"Manifest", kManifestKeys, {}, true, true};
  return rec::read_record(c, shape, [&](Cursor& cc, size_t i) -> ReadStatus {
    switch (i) {
      case 0: return rec::read_string(cc, m.version);
      case 1: return rec::read_u64(cc, m.build);
      case 2: return rec::read_string(cc, m.url);
      default: return rec::read_string(cc, m.sha256);
    }
  });
}

ReadStatus read_check(Cursor& c, Check& check) {
  static const rec::RecordShape shape{"Check", kCheckKeys, kCheckRequired, false, true};
  return rec::read_record(c, shape, [&](Cursor& cc, size_t i) -> ReadStatus {
    switch (i) {
      case 0: return rec::read_string(cc, check.checked_at);
      case 1: return rec::read_string(cc, check.current_version);
      case 2: return rec::read_string(cc, check.current_build);
      case 3: return rec::read_optional(cc, check.latest, read_manifest);
      case 4: return rec::read_bool(cc, check.newer);
      default: return rec::read_opt_string(cc, check.error);
    }
  });
}

json::Value manifest_to_json(const Manifest& m) {
  json::Object o;
  o.push_back("version", json::Value(m.version));
  o.push_back("build", json::Value(m.build));
  o.push_back("url", json::Value(m.url));
  o.push_back("sha256", json::Value(m.sha256));
  return json::Value(std::move(o));
}

bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<uint64_t> decimal(std::string_view text) {
  const Result<uint64_t> n = number::parse_unsigned(text);
  if (!n) return std::nullopt;
  return *n;
}

}  // namespace

UpdateSource program_update_source(const platform::Context& context) {
  UpdateSource source;
  source.origin = context.endpoint_variable("KIBO_MCP_MAKER_ORIGIN").value_or(KIBO_MAKER_ORIGIN);
  source.current_version = kVersion;
  source.current_build = kBuild;
  return source;
}

std::optional<std::string> maker_ca_file(const platform::Context& context) {
  return context.text_variable("KIBO_MCP_TEST_CA_FILE");
}

fs::path update_check_path(const fs::path& folder) { return folder / "update-check.json"; }

bool is_release_build(std::string_view build) { return decimal(build).has_value(); }

Result<Manifest> parse_manifest(std::string_view text) {
  return rec::read_whole_as<Manifest>(rec::JsonInput(text), read_manifest);
}

Result<void> validate_manifest(const Manifest& m, std::string_view origin) {
  // The added slash keeps a longer host name that only begins with the origin's text from passing
  // as the origin.
  const std::string prefix = std::string(origin) + "/";
  // Something must follow the prefix, and the whole must end in .pkg. Refusing '#' and '?' keeps
  // that ending in the path, not in a fragment or query, and refusing ".." keeps the path from
  // climbing.
  const bool url_ok = m.url.starts_with(prefix) && m.url.size() > prefix.size() &&
                      m.url.ends_with(".pkg") && m.url.find("..") == std::string::npos &&
                      !utf8::has_white_space(m.url) &&
                      m.url.find_first_of("#?@\\") == std::string::npos;
  if (!url_ok) {
    return err("update manifest refused: the package must be an " + std::string(origin) +
               "/….pkg URL, not " + m.url);
  }
  if (!is_lower_hex_digest(m.sha256)) {
    return err(std::string("update manifest refused: sha256 must be 64 lowercase hex digits"));
  }
  if (m.version.empty() || m.version.size() > 32) {
    return err(std::string("update manifest refused: bad version"));
  }
  return {};
}

json::Value check_to_json(const Check& check) {
  json::Object o;
  o.push_back("checked_at", json::Value(check.checked_at));
  o.push_back("current_version", json::Value(check.current_version));
  o.push_back("current_build", json::Value(check.current_build));
  // No release is written as null, so a written record has all six keys.
  o.push_back("latest", check.latest ? manifest_to_json(*check.latest) : json::Value());
  o.push_back("newer", json::Value(check.newer));
  o.push_back("error", json::record::text_or_null(check.error));
  return json::Value(std::move(o));
}

std::string check_text(const Check& check) {
  json::WriteOptions options;
  options.pretty = true;
  options.indent = 2;
  return json::write(check_to_json(check), options);
}

std::optional<Check> parse_check(std::string_view text) {
  auto check = rec::read_whole_as<Check>(rec::JsonInput(text), read_check);
  if (!check) return std::nullopt;
  return std::move(*check);
}

Check check_for_update(const platform::Context& context, const fs::path& config_dir,
                       const UpdateSource& source) {
  Check check;
  check.current_version = source.current_version;
  check.current_build = source.current_build;
  const std::string address = source.origin + std::string(kManifestPath);

  platform::HttpRequest request;
  request.method = platform::HttpMethod::Get;
  request.url = address;
  request.timeout = std::chrono::seconds(20);
  request.connect_timeout = std::chrono::seconds(20);
  request.follow_redirects = false;  // a redirect is an error status here
  request.https_only = true;
  request.max_response_bytes = kManifestReadLimit;
  request.oversized_body = platform::OversizedBody::Cut;
  request.ca_file = maker_ca_file(context);
  const platform::HttpOutcome outcome = context.http->send(request);

  // With redirects off, a 302 lands here as a failure. The failing branches set just the error;
  // newer stays false and latest empty.
  if (!outcome || outcome->status < 200 || outcome->status > 299) {
    check.error = "could not reach " + address + ": " + platform::http_outcome_text(outcome);
  } else if (auto manifest = parse_manifest(outcome->body); !manifest) {
    check.error = "update manifest refused: " + manifest.error();
  } else if (auto valid = validate_manifest(*manifest, source.origin); !valid) {
    check.error = valid.error();
  } else {
    // Only the build numbers are compared, as integers: build 42 is newer than "9" or "41" but not
    // than "42". A label that is not a number gives no value, so newer stays false while latest is
    // still filled in.
    const auto current = is_release_build(source.current_build) ? decimal(source.current_build)
                                                                : std::nullopt;
    check.newer = current.has_value() && manifest->build > *current;
    // The move comes after the comparison, which still reads the manifest.
    check.latest = std::move(*manifest);
  }
  // Stamped after the exchange, on failure as well as success.
  check.checked_at = time::format_rfc3339(context.clock->now());

  // Written whole or not at all: status readers must never see half a record.
  std::error_code ec;
  fs::create_directories(config_dir, ec);
  auto written = files::atomic_write(update_check_path(config_dir), check_text(check),
                                     context.atomic_stage_dir());
  if (ec || !written) {
    log::warn(kTarget, "could not write update-check.json",
              {{"error", ec ? ec.message() : written.error()}});
  }
  return check;
}

std::optional<Check> read_update_check(const fs::path& config_dir) {
  auto text = files::read_whole_file(update_check_path(config_dir), 1024 * 1024);
  // The read can fail, or succeed with no content; both give none, as does a text that does not
  // parse.
  if (!text || !text->has_value()) return std::nullopt;
  return parse_check(**text);
}

std::string update_status_line(const Check& check) {
  // The error is tested first because a failed check has no latest and would otherwise read as up
  // to date.
  if (check.error) return "update check failed (" + check.checked_at + "): " + *check.error;
  if (!check.latest) return "up to date (checked " + check.checked_at + ")";
  if (check.newer) {
    return "update available: Quillmar Tallox for Mac " + check.latest->version + " (build " +
           std::to_string(check.latest->build) + "); run `kibo-mcp update`";
  }
  // Reached with a release known but not newer. A release build is then current; any other label
  // has no number to compare, so the line names the latest release instead.
  if (is_release_build(check.current_build)) return "up to date (checked " + check.checked_at + ")";
  return "development build; the latest release is " + check.latest->version + " (build " +
         std::to_string(check.latest->build) + ")";
}

}  // namespace kibo::runner
