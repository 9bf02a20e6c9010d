#include "runner/couriers/github_courier.h"

#include <algorithm>
#include <cctype>

#include "base/base64.h"
#include "base/case_map.h"
#include "base/ident.h"
#include "base/log.h"
#include "base/url.h"
#include "base/utf8.h"
#include "core/engine/outcome_derivation.h"
#include "crypto/hash.h"
#include "platform/http_client.h"
#include "runner/couriers/mail_tls.h"
#include "runner/keys/signing.h"

namespace kibo::runner {
namespace {

constexpr std::string_view kTarget = "github_courier";
constexpr std::string_view kWatchTarget = "kibo_mcp::watch";
constexpr std::string_view kMissionExtension = ".vornmission";
constexpr std::string_view kResultSuffix = ".result.json";
constexpr std::chrono::milliseconds kGithubTimeout{30'000};
constexpr platform::RetryPolicy kGithubRetry{std::chrono::milliseconds(500),
                                         std::chrono::milliseconds(30'000), 3};

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

void set_headers(platform::HttpRequest& request, const GithubCourierConfig& config) {
  request.headers.set("Authorization", "Bearer " + config.token);
  request.headers.set("Accept", "application/vnd.github+json");
  request.headers.set("User-Agent", "kibo-mcp");
}

// A 422 body that says the path is taken: GitHub's "\"sha\" wasn't supplied" (escaped inside
// its JSON message, or bare), or any "already exists".
bool names_existing_file(std::string_view body) {
  return body.find("\"sha\"") != std::string_view::npos ||
         body.find("\\\"sha\\\"") != std::string_view::npos ||
         case_map::ascii_lower(body).find("already exists") != std::string::npos;
}

}  // namespace

std::string github_api_base(const platform::Context& context) {
  if (auto b = context.endpoint_variable("KIBO_MCP_TEST_GITHUB_BASE")) return *b;
  return KIBO_GITHUB_API_BASE;
}

std::string encode_github_path(std::string_view path) {
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    out += url::percent_encode(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

std::string github_contents_url(const GithubCourierConfig& config, std::string_view path) {
  return config.api_base + "/repos/" + config.repo + "/contents/" + encode_github_path(path);
}

std::string github_repo_path(std::string_view folder, std::string_view name) {
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  return std::string(folder) + "/" + std::string(name);
}

Result<json::Value, GithubRequestError> github_get_json(const platform::Context& context,
                                                        const GithubCourierConfig& config,
                                                        std::string_view url,
                                                        const platform::RetrySleeper& sleep) {
  const std::string full = std::string(url) + "?ref=" + url::percent_encode(config.branch);
  const auto ca_file = mail_test_ca_file(context);
  auto outcome = platform::send_with_retry(
      *context.clock, "github GET", kGithubRetry, platform::Idempotency::Idempotent,
      [&] {
        platform::HttpRequest request;
        request.method = platform::HttpMethod::Get;
        request.url = full;
        request.timeout = kGithubTimeout;
        request.ca_file = ca_file;
        set_headers(request, config);
        return context.http->send(request);
      },
      sleep);
  GithubRequestError error;
  if (!outcome.ok()) {
    error.message = "GET " + std::string(url) + " failed: " + platform::http_outcome_text(outcome);
    return err(std::move(error));
  }
  if (outcome->status < 200 || outcome->status > 299) {
    error.http_status = true;
    error.status = static_cast<uint16_t>(outcome->status);
    error.message = "GET " + std::string(url) + " failed: " + platform::http_outcome_text(outcome);
    if (!outcome->body.empty()) {
      error.message += ": " + platform::error_body_excerpt(outcome->body, platform::kErrorBodyExcerptBytes,
                                                       std::array<std::string_view, 1>{config.token});
    }
    return err(std::move(error));
  }
  auto parsed = json::parse(outcome->body);
  if (!parsed) {
    error.message = "GET " + std::string(url) + " decode failed: " + parsed.error().message;
    return err(std::move(error));
  }
  return std::move(*parsed);
}

Result<std::vector<std::string>> list_github_dir(const platform::Context& context,
                                                 const GithubCourierConfig& config,
                                                 std::string_view folder,
                                                 const platform::RetrySleeper& sleep) {
  auto answer = github_get_json(context, config, github_contents_url(config, folder), sleep);
  if (!answer) {
    if (answer.error().http_status && answer.error().status == 404) return std::vector<std::string>{};
    return err(answer.error().message);
  }
  if (!answer->is_array()) return err("contents response was not an array");
  std::vector<std::string> names;
  for (const auto& entry : answer->as_array()) {
    const auto* type = entry.find("type");
    const auto* name = entry.find("name");
    if (type == nullptr || type->get_string() == nullptr || *type->get_string() != "file") continue;
    if (name == nullptr || name->get_string() == nullptr) continue;
    names.push_back(*name->get_string());
  }
  return names;
}

Result<std::string> read_github_file(const platform::Context& context,
                                     const GithubCourierConfig& config, std::string_view path,
                                     const platform::RetrySleeper& sleep) {
  auto answer = github_get_json(context, config, github_contents_url(config, path), sleep);
  if (!answer) return err(answer.error().message);
  const auto* content = answer->find("content");
  if (content == nullptr || content->get_string() == nullptr) {
    return err("file contents response missing 'content'");
  }
  std::string packed;
  for (char c : *content->get_string()) {
    if (!std::isspace(static_cast<unsigned char>(c))) packed += c;
  }
  auto bytes = base64::decode(packed);
  if (!bytes) return err("base64 decode failed: " + bytes.error());
  std::string text(bytes->begin(), bytes->end());
  if (!utf8::is_valid(text)) return err("file not valid UTF-8: invalid UTF-8 sequence");
  return text;
}

Status put_github_file(const platform::Context& context, const GithubCourierConfig& config,
                       std::string_view path, std::string_view bytes, std::string_view message,
                       const ExistingFileCheck& ours, const platform::RetrySleeper& sleep) {
  const std::string url = github_contents_url(config, path);
  json::Object body;
  body.push_back("branch", json::Value(config.branch));
  body.push_back("content", json::Value(base64::encode(bytes)));
  body.push_back("message", json::Value(message));
  const std::string text = json::write(json::Value(std::move(body)));
  const auto ca_file = mail_test_ca_file(context);
  auto outcome = platform::send_with_retry(
      *context.clock, "github PUT", kGithubRetry, platform::Idempotency::NonIdempotent,
      [&] {
        platform::HttpRequest request;
        request.method = platform::HttpMethod::Put;
        request.url = url;
        request.timeout = kGithubTimeout;
        request.ca_file = ca_file;
        set_headers(request, config);
        request.headers.set("Content-Type", "application/json");
        request.body = text;
        return context.http->send(request);
      },
      sleep);
  if (outcome.ok() && outcome->status >= 200 && outcome->status <= 299) return {};
  if (outcome.ok() && outcome->status == 422) {
    const std::string excerpt = platform::error_body_excerpt(
        outcome->body, platform::kErrorBodyExcerptBytes, std::array<std::string_view, 1>{config.token});
    if (!names_existing_file(outcome->body)) {
      return err("PUT " + url + " failed with 422: " + excerpt);
    }
    // GitHub answers so for any file at the path: only our own earlier delivery counts.
    auto existing = read_github_file(context, config, path, sleep);
    if (!existing) {
      return err("PUT " + url + " failed with 422: existing file unreadable: " + existing.error());
    }
    if (ours && ours(*existing)) return {};
    return err("PUT " + url + " failed with 422: a different file exists");
  }
  std::string cause = platform::http_outcome_text(outcome);
  if (outcome.ok() && !outcome->body.empty()) {
    cause += ": " + platform::error_body_excerpt(outcome->body, platform::kErrorBodyExcerptBytes,
                                             std::array<std::string_view, 1>{config.token});
  }
  return err("PUT " + url + " failed: " + cause);
}

std::string result_file_stem(std::string_view mission_id) {
  const bool plain = !mission_id.empty() &&
                     std::all_of(mission_id.begin(), mission_id.end(), [](char c) {
                       const auto u = static_cast<unsigned char>(c);
                       return u < 0x80 && (std::isalnum(u) || c == '_' || c == '-');
                     });
  if (plain) return std::string(mission_id);
  const auto digest = crypto::sha256(mission_id);
  return ident::sanitize_file_stem(mission_id) + "." +
         hex::encode(std::span<const uint8_t>(digest.data(), digest.size()));
}

std::string result_file_name(std::string_view mission_id) {
  return result_file_stem(mission_id) + std::string(kResultSuffix);
}

namespace {

// Commits a signed twin; a failed commit is kept to be tried again once its result is listed.
void commit_twin(const platform::Context& context, GithubCourierConfig& config,
                 const std::string& twin_path, GithubCourierConfig::PendingTwin twin,
                 const platform::RetrySleeper& sleep) {
  const Status committed = put_github_file(
      context, config, twin_path, twin.bytes, "vorn: signed result for mission " + twin.mission_id,
      [&](std::string_view existing) { return existing == twin.bytes; }, sleep);
  if (committed) {
    config.pending_twins.erase(twin_path);
    return;
  }
  log::warn(kTarget, "signed result twin not committed (" + committed.error() +
                         "); plain result delivered");
  config.pending_twins[twin_path] = std::move(twin);
}

// The kept twins whose result file is now listed and who are not listed themselves.
void commit_pending_twins(const platform::Context& context, GithubCourierConfig& config,
                          const std::set<std::string>& listed, const platform::RetrySleeper& sleep) {
  std::vector<std::pair<std::string, GithubCourierConfig::PendingTwin>> due;
  for (auto it = config.pending_twins.begin(); it != config.pending_twins.end();) {
    if (listed.count(it->first) != 0) {
      it = config.pending_twins.erase(it);
    } else if (listed.count(it->second.result_path) != 0) {
      due.emplace_back(it->first, it->second);
      ++it;
    } else {
      ++it;
    }
  }
  for (auto& [twin_path, twin] : due) commit_twin(context, config, twin_path, std::move(twin), sleep);
}

}  // namespace

Result<std::vector<ProcessedMission>> run_github_courier(const platform::Context& context,
                                                         GithubCourierConfig& config,
                                                         const GithubCycleHooks& hooks) {
  // 1. Answered missions; a results folder that cannot be listed counts as empty.
  std::set<std::string> answered;
  std::set<std::string> result_paths;
  if (auto results = list_github_dir(context, config, config.results_dir, hooks.sleep)) {
    for (auto& name : *results) {
      result_paths.insert(github_repo_path(config.results_dir, name));
      if (ends_with(name, kResultSuffix)) answered.insert(std::move(name));
    }
  }
  commit_pending_twins(context, config, result_paths, hooks.sleep);
  // 2. The missions folder.
  auto names = list_github_dir(context, config, config.missions_dir, hooks.sleep);
  if (!names) return err(names.error());

  // 3. The runnable missions, in listing order.
  struct Runnable {
    core::MissionEnvelope mission;
    std::string path;
  };
  std::vector<Runnable> runnable;
  for (const auto& name : *names) {
    if (!ends_with(name, kMissionExtension)) continue;
    const std::string path = github_repo_path(config.missions_dir, name);
    if (config.dropped_paths.count(path) != 0) continue;
    const std::string_view stem =
        std::string_view(name).substr(0, name.size() - kMissionExtension.size());
    if (answered.count(result_file_name(stem)) != 0) continue;
    auto text = read_github_file(context, config, path, hooks.sleep);
    if (!text) {
      log::warn(kTarget, "github courier: could not read " + ident::strip_control_chars(path) +
                             ": " + text.error());
      continue;
    }
    auto mission = core::parse_mission_envelope(*text);
    if (!mission) {
      log::warn(kTarget, "github courier: invalid mission " + ident::strip_control_chars(path) +
                             ": " + mission.error());
      continue;
    }
    if (answered.count(result_file_name(mission->mission_id)) != 0) continue;
    runnable.push_back({std::move(*mission), path});
  }

  // 4. Beats before the first run.
  if (!runnable.empty() && hooks.beat_once) hooks.beat_once();

  // 5. The runs.
  std::vector<ProcessedMission> outcomes;
  for (const auto& [mission, path] : runnable) {
    const std::string clean_id = ident::strip_control_chars(mission.mission_id);
    CourierHandling handled = hooks.handle ? hooks.handle(mission)
                                           : CourierHandling{CourierHandling::Kind::Deferred,
                                                             std::nullopt, "no mission handler"};
    if (handled.kind == CourierHandling::Kind::Deferred) {
      // Not a refusal: the path stays readable and the mission is tried next cycle.
      const std::string reason = std::string(kGithubDeferredPrefix) + handled.reason;
      log::warn(kTarget, "github courier: mission " + ident::strip_control_chars(path) +
                             " deferred; retried next cycle (" + reason + ")");
      if (hooks.record_drop) hooks.record_drop(clean_id, reason);
      outcomes.push_back({path, mission.mission_id, "deferred: " + handled.reason + " (retried next cycle)",
                          false});
      continue;
    }
    if (handled.kind == CourierHandling::Kind::Refused || !handled.result) {
      log::warn(kWatchTarget, "dropping unauthorized mission " + clean_id + " without reply: " +
                                  handled.reason);
      if (hooks.record_drop) hooks.record_drop(clean_id, handled.reason);
      log::warn(kTarget, "github courier: dropped unauthorized mission " +
                             ident::strip_control_chars(path) + " (" + handled.reason + ")");
      config.dropped_paths.insert(path);
      outcomes.push_back(
          {path, mission.mission_id, "unauthorized: " + handled.reason + " (dropped, no reply)", false});
      continue;
    }
    const core::ResultEnvelope& result = *handled.result;
    const std::string stem = result_file_stem(result.mission_id);
    // Our own earlier delivery of this mission's result, found behind a 422.
    const ExistingFileCheck is_our_result = [&](std::string_view existing) {
      auto parsed = core::parse_result_envelope(existing);
      return parsed.ok() && parsed->mission_id == result.mission_id;
    };
    const std::string result_path =
        github_repo_path(config.results_dir, stem + std::string(kResultSuffix));
    Status committed = [&]() -> Status {
      auto rendered = core::render_result_envelope_pretty(result);
      if (!rendered) return err(rendered.error());
      return put_github_file(context, config, result_path, *rendered, "vorn: result for mission " + result.mission_id, is_our_result,
                             hooks.sleep);
    }();
    const std::string twin_path = github_repo_path(config.results_dir, signed_result_file_name(stem));
    if (!committed) {
      log::warn(kWatchTarget, "result persist failed for mission " + clean_id + " (" +
                                  committed.error() + "); quarantining source");
      // The commit may have been stored with its answer lost; then the result is listed next
      // cycle and the mission not delivered again, so its twin is kept for that cycle.
      if (auto twin = sign_result_envelope(context, result, config.receipt_key_file)) {
        config.pending_twins[twin_path] = {result_path, std::move(*twin), result.mission_id};
      }
      outcomes.push_back({path, mission.mission_id,
                          "result persist failed: " + committed.error() + " (source quarantined)", false});
      continue;
    }
    config.pending_twins.erase(twin_path);
    if (auto twin = sign_result_envelope(context, result, config.receipt_key_file)) {
      commit_twin(context, config, twin_path,
                  {result_path, std::move(*twin), result.mission_id}, hooks.sleep);
    }
    outcomes.push_back({path, mission.mission_id, result.error.value_or("ok"),
                        result.status == core::ResultStatus::Ok});
  }
  return outcomes;
}

}  // namespace kibo::runner
