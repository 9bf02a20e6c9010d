/*
 * Delivers missions through a GitHub repository: reads mission files from one folder, has them
 * handled by a hook, and commits the plain result and then its signed twin to a results folder
 * through the contents API. One cycle lists the results, settles twins left from earlier cycles,
 * lists the missions, runs the unanswered ones and returns one outcome for each. The config object
 * is changed along the way and has to be kept between cycles: it holds the pending twins, the
 * refused mission paths and the state of lasting warnings. A twin is stored before the result is
 * committed and dropped once it is on the branch, so a stop in between does not lose it.
 */
#include "runner/couriers/github_courier.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/base64.h"
#include "base/case_map.h"
#include "base/files.h"
#include "base/ident.h"
#include "base/log.h"
#include "base/url.h"
#include "base/utf8.h"
#include "core/engine/outcome_derivation.h"
#include "crypto/hash.h"
#include "crypto/jcs.h"
#include "crypto/receipt.h"
#include "platform/http_client.h"
#include "runner/couriers/mail_tls.h"
#include "runner/keys/signing.h"

namespace kibo::runner {
namespace {

constexpr std::string_view kTarget = "github_courier";
constexpr std::string_view kWatchTarget = "kibo_mcp::watch";
constexpr std::string_view kMissionExtension = ".vornmission";
constexpr std::string_view kResultSuffix = ".result.json";
// Prefix and suffix serve both kept_twin_file, which builds the name, and the folder scan in
// read_kept_twins, which filters by it. Changing one of them makes the scan pass over twins
// already on disk.
constexpr std::string_view kKeptTwinPrefix = "github-twin.";
constexpr std::string_view kKeptTwinSuffix = ".json";
constexpr std::chrono::milliseconds kGithubTimeout{30'000};
constexpr platform::RetryPolicy kGithubRetry{std::chrono::milliseconds(500),
                                         std::chrono::milliseconds(30'000), 3};

bool ends_with(std::string_view s, std::string_view suffix) {
  // The length is compared first: with a shorter name the subtraction would wrap around and substr
  // would throw.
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
  // The escaped form needs its own search: there a backslash stands between sha and the closing
  // quote, so the bare pattern does not match it. The last test ignores ASCII case.
  return body.find("\"sha\"") != std::string_view::npos ||
         body.find("\\\"sha\\\"") != std::string_view::npos ||
         case_map::ascii_lower(body).find("already exists") != std::string::npos;
}

}  // namespace

// The context's endpoint variable wins over the built-in address, which lets a test point the
// courier at its own server.
std::string github_api_base(const platform::Context& context) {
  if (auto b = context.endpoint_variable("KIBO_MCP_TEST_GITHUB_BASE")) return *b;
  return KIBO_GITHUB_API_BASE;
}

// Encodes the path segment by segment, so the slashes between folders stay separators while other
// reserved characters are escaped. In the last segment find returns npos and the length handed to
// substr is larger than what is left, which substr cuts to the end of the path.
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

// Trailing slashes of the folder are dropped first, so "results/" and "results" both give
// "results/m1.result.json". The listed paths and the twins' own paths are both built here, which
// is what lets commit_pending_twins compare them as plain text.
std::string github_repo_path(std::string_view folder, std::string_view name) {
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  return std::string(folder) + "/" + std::string(name);
}

// Fetches the URL on the configured branch and parses the answer. The URL must not have a query
// yet, because "?ref=" is appended. The error has http_status set only when the server answered
// outside 200 to 299; a transport or decode failure leaves it false, so a caller can tell a real
// 404 from no answer at all.
Result<json::Value, GithubRequestError> github_get_json(const platform::Context& context,
                                                        const GithubCourierConfig& config,
                                                        std::string_view url,
                                                        const platform::RetrySleeper& sleep) {
  const std::string full = std::string(url) + "?ref=" + url::percent_encode(config.branch);
  const auto ca_file = mail_test_ca_file(context);
  auto outcome = platform::send_with_retry(
      *context.clock, "github GET", kGithubRetry, platform::Idempotency::Idempotent,
      [&] {
        // The request is built anew inside the callback, so a retry starts from a fresh one.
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

// Returns the names of the plain files in a folder, leaving out subfolders and entries without a
// text name. A 404 counts as an empty folder, since git keeps no empty folders and the results
// folder does not exist before the first delivery. Any other failure is an error, as is an answer
// that is not an array, which GitHub gives when the path names a file.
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
  // GitHub breaks the base64 text into lines, so whitespace is removed before decoding.
  std::string packed;
  for (char c : *content->get_string()) {
    if (!std::isspace(static_cast<unsigned char>(c))) packed += c;
  }
  auto bytes = base64::decode(packed);
  if (!bytes) return err("base64 decode failed: " + bytes.error());
  std::string text(bytes->begin(), bytes->end());
  // Callers parse the text as JSON or compare it with their own, so bytes that are not UTF-8 are
  // an error here. For put_github_file this means a binary file at the path is reported as
  // unreadable.
  if (!utf8::is_valid(text)) return err("file not valid UTF-8: invalid UTF-8 sequence");
  return text;
}

// Creates a file and does not replace one: the body carries no "sha", so GitHub refuses with 422
// when the path is taken. The file there is then read back and shown to the caller's check, and a
// match counts as success. That makes a second delivery after a lost answer harmless. With an
// empty check, any existing file is a failure.
Status put_github_file(const platform::Context& context, const GithubCourierConfig& config,
                       std::string_view path, std::string_view bytes, std::string_view message,
                       const ExistingFileCheck& ours, const platform::RetrySleeper& sleep) {
  const std::string url = github_contents_url(config, path);
  json::Object body;
  body.push_back("branch", json::Value(config.branch));
  body.push_back("content", json::Value(base64::encode(bytes)));
  body.push_back("message", json::Value(message));
  // Written once outside the callback, so a repeated attempt sends the same bytes.
  const std::string text = json::write(json::Value(std::move(body)));
  const auto ca_file = mail_test_ca_file(context);
  // Declared non-idempotent because a commit can be stored although its answer is lost. The 422
  // branch below recognises such a commit when the same path is tried again.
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
    // GitHub also uses 422 for other invalid requests. Those have no file to compare with, so they
    // are reported with the start of the answer.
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

// The file stem for a mission id. An id of ASCII letters, digits, "_" and "-" is used as it is, so
// "m-12" gives "m-12". Any other, the empty one included, is sanitised and followed by a dot and
// the SHA-256 of the raw id, so two ids that sanitise to the same text still get different files.
// A plain id holds no dot and cannot collide with a hashed one.
std::string result_file_stem(std::string_view mission_id) {
  const bool plain = !mission_id.empty() &&
                     std::all_of(mission_id.begin(), mission_id.end(), [](char c) {
                       // isalnum is undefined for negative values, hence the cast; the bound of
                       // 0x80 keeps letters of the current locale out.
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

// The name is a hash of repository, branch and twin path, so it is one flat file name and the same
// twin is found again for overwriting and removal. The zero bytes keep the parts apart: without
// them "ab" with "c" and "a" with "bc" would give the same key.
std::filesystem::path kept_twin_file(const GithubCourierConfig& config, std::string_view twin_path) {
  std::string key = config.repo;
  key += '\0';
  key += config.branch;
  key += '\0';
  key += twin_path;
  const auto digest = crypto::sha256(key);
  return config.kept_twins_dir /
         (std::string(kKeptTwinPrefix) +
          hex::encode(std::span<const uint8_t>(digest.data(), digest.size())) +
          std::string(kKeptTwinSuffix));
}

namespace {

// A twin is the signed copy of one result envelope; the spool of that result has this bound too.
constexpr size_t kKeptTwinMaxBytes = size_t{64} << 20;

// The file name is a one-way hash, so the record repeats the repository, branch and path in clear
// text. read_kept_twin needs them to see whose twin it is and to compute the name again.
std::string kept_twin_text(const GithubCourierConfig& config, const std::string& twin_path,
                           const GithubCourierConfig::PendingTwin& twin) {
  json::Object record;
  record.push_back("schema", json::Value(kKeptTwinSchema));
  record.push_back("repo", json::Value(config.repo));
  record.push_back("branch", json::Value(config.branch));
  record.push_back("twin_path", json::Value(twin_path));
  record.push_back("result_path", json::Value(twin.result_path));
  record.push_back("mission_id", json::Value(twin.mission_id));
  record.push_back("twin", json::Value(twin.bytes));
  return json::write(json::Value(std::move(record)));
}

// The twin a kept file holds, when it is one of this repository and branch kept under its
// own name; anything else is left where it is.
std::optional<std::pair<std::string, GithubCourierConfig::PendingTwin>> read_kept_twin(
    const GithubCourierConfig& config, const std::filesystem::path& file) {
  auto text = files::read_whole_file(file, kKeptTwinMaxBytes);
  // A read error is logged, while a read that yields no text is passed over without a word.
  if (!text || !*text) {
    if (!text) log::warn(kTarget, "kept signed result twin unreadable (" + text.error() + ")");
    return std::nullopt;
  }
  auto value = json::parse(**text);
  auto malformed = [&] {
    log::warn(kTarget, "kept signed result twin " + file.filename().string() +
                           " is not one this runner wrote; left alone");
    return std::nullopt;
  };
  if (!value || !value->is_object()) return malformed();
  auto field = [&](std::string_view key) -> std::optional<std::string> {
    const json::Value* v = value->find(key);
    if (v == nullptr || v->get_string() == nullptr) return std::nullopt;
    return *v->get_string();
  };
  const auto schema = field("schema"), repo = field("repo"), branch = field("branch"),
             twin_path = field("twin_path"), result_path = field("result_path"),
             mission_id = field("mission_id"), bytes = field("twin");
  // Each field has to be present as text; one missing or of another type makes the whole record
  // malformed.
  if (!schema || *schema != kKeptTwinSchema || !repo || !branch || !twin_path || !result_path ||
      !mission_id || !bytes) {
    return malformed();
  }
  // Another repository's or branch's twin waits for its own watch.
  if (*repo != config.repo || *branch != config.branch) return std::nullopt;
  // The name must follow from the content. A renamed copy would otherwise be loaded, and
  // forget_twin, which computes the name, would remove a different file and leave the copy to come
  // back after a restart.
  if (file.filename() != kept_twin_file(config, *twin_path).filename()) return malformed();
  return std::make_pair(*twin_path, GithubCourierConfig::PendingTwin{*result_path, *bytes, *mission_id});
}

// The kept twins of this repository and branch, read once per process.
void read_kept_twins(GithubCourierConfig& config) {
  if (config.kept_twins_read || config.kept_twins_dir.empty()) return;
  // Set before the scan, so a folder that cannot be opened is not tried again with this config.
  // Twins kept later go into memory directly and do not depend on another scan.
  config.kept_twins_read = true;
  std::error_code ec;
  // The forms taking an error code do not throw. An error ends the loop, and the twins read up to
  // then remain.
  for (std::filesystem::directory_iterator it(config.kept_twins_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(kKeptTwinPrefix, 0) != 0 || !ends_with(name, kKeptTwinSuffix)) continue;
    if (auto kept = read_kept_twin(config, it->path())) {
      // emplace leaves an entry already in memory under the same path as it is.
      config.pending_twins.emplace(std::move(kept->first), std::move(kept->second));
    }
  }
}

// A twin waits for its commit in memory and, when there is a folder for it, on disk.
void keep_twin(const platform::Context& context, GithubCourierConfig& config,
               const std::string& twin_path, GithubCourierConfig::PendingTwin twin) {
  if (!config.kept_twins_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(config.kept_twins_dir, ec);
    // The steps are chained through one status: after the first failure the others are skipped and
    // a single warning tells the reason. Failing to keep the twin on disk does not stop the
    // delivery.
    Status kept = ec ? err(config.kept_twins_dir.string() + ": " + ec.message()) : Status{};
    // Applied on each call and not just on creation, so an existing folder with wider permissions
    // is narrowed to the owner too.
    if (kept && ::chmod(config.kept_twins_dir.c_str(), 0700) != 0) {
      kept = err(config.kept_twins_dir.string() + ": " + std::strerror(errno));
    }
    if (kept) {
      kept = files::atomic_write_private(kept_twin_file(config, twin_path),
                                         kept_twin_text(config, twin_path, twin),
                                         context.atomic_stage_dir());
    }
    if (!kept) {
      log::warn(kTarget, "signed result twin not kept on disk (" + kept.error() +
                             "); it is lost if the runner stops before committing it");
    }
  }
  // Comes last because it moves the twin away, and the disk record above still needs its bytes. An
  // older twin under the same path is replaced.
  config.pending_twins[twin_path] = std::move(twin);
}

// Done with a twin: committed, found on the branch, or replaced by one of another result.
void forget_twin(GithubCourierConfig& config, const std::string& twin_path) {
  // Memory and disk are cleared together, since a file left behind would be loaded as pending
  // after a restart. Callers must not pass the map's own key as the path: the erase destroys it
  // and it is read again below.
  config.pending_twins.erase(twin_path);
  if (config.kept_twins_dir.empty()) return;
  const std::filesystem::path file = kept_twin_file(config, twin_path);
  // A missing file is no failure: the twin may have been held in memory alone.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    log::warn(kTarget, "kept signed result twin not removed (" + file.string() + ": " +
                           std::strerror(errno) + ")");
  }
}

// The twin of this result: the pending one when it signs this very envelope (a twin is signed
// once), else a new one; none when signing fails.
std::optional<GithubCourierConfig::PendingTwin> twin_of(const platform::Context& context,
                                                         GithubCourierConfig& config,
                                                         const std::string& twin_path,
                                                         const std::string& result_path,
                                                         const core::ResultEnvelope& result) {
  if (auto it = config.pending_twins.find(twin_path); it != config.pending_twins.end()) {
    auto receipt = crypto::read_signed_receipt(it->second.bytes);
    auto envelope = core::serialize_result_envelope_value(result);
    // Reuse needs the same result path and the same content. Both envelopes are compared in
    // canonical JSON, so the order of fields or spacing does not matter. If one of them cannot be
    // read or written, the pending twin is forgotten and a new one signed.
    if (receipt && envelope && it->second.result_path == result_path) {
      auto signed_text = crypto::jcs_canonicalize(receipt->payload);
      auto result_text = crypto::jcs_canonicalize(*envelope);
      if (signed_text && result_text && *signed_text == *result_text) return it->second;
    }
    forget_twin(config, twin_path);
  }
  auto bytes = sign_result_envelope(context, result, config.receipt_key_file);
  if (!bytes) return std::nullopt;
  return GithubCourierConfig::PendingTwin{result_path, std::move(*bytes), result.mission_id};
}

// Commits a signed twin; a failed commit is kept to be tried again once its result is listed.
void commit_twin(const platform::Context& context, GithubCourierConfig& config,
                 const std::string& twin_path, GithubCourierConfig::PendingTwin twin,
                 const platform::RetrySleeper& sleep) {
  // The check here is equality of bytes, stricter than the one for plain results: another
  // signature over the same result does not count as this twin.
  const Status committed = put_github_file(
      context, config, twin_path, twin.bytes, "vorn: signed result for mission " + twin.mission_id,
      [&](std::string_view existing) { return existing == twin.bytes; }, sleep);
  // settle_listed_twin uses the same key, so both report on one lasting condition for each twin
  // path.
  const std::string key = "twin:" + twin_path;
  if (committed) {
    config.lasting.end(kTarget, key, "kept signed result twin committed",
                       {{"path", json::Value(ident::strip_control_chars(twin_path))}});
    forget_twin(config, twin_path);
    return;
  }
  config.lasting.report(
      kTarget, key,
      "signed result twin not committed (" + committed.error() + "); plain result delivered",
      {{"path", json::Value(ident::strip_control_chars(twin_path))}});
  // A twin that is already pending stays as it is and is not written to disk again.
  if (config.pending_twins.count(twin_path) == 0)
    keep_twin(context, config, twin_path, std::move(twin));
}

// A pending twin whose own path is listed: ours when the file there is the twin, committed
// with its answer lost; any other file there means it can never be committed and it is given
// up, said once with the reason. A file that cannot be read leaves the twin for the next cycle.
void settle_listed_twin(const platform::Context& context, GithubCourierConfig& config,
                        const std::string& twin_path, const GithubCourierConfig::PendingTwin& twin,
                        const platform::RetrySleeper& sleep) {
  const std::string shown = ident::strip_control_chars(twin_path);
  auto existing = read_github_file(context, config, twin_path, sleep);
  if (!existing) {
    config.lasting.report(
        kTarget, "twin:" + twin_path,
        "kept signed result twin not checked (" + existing.error() + "); tried again next cycle",
        {{"path", json::Value(shown)}});
    return;
  }
  // The file could be read, so the earlier report of a failed check no longer applies, whatever
  // the comparison below finds.
  config.lasting.forget("twin:" + twin_path);
  if (*existing != twin.bytes) {
    log::warn(kTarget, "kept signed result twin given up: its path holds another file",
              {{"path", json::Value(shown)},
               {"mission_id", json::Value(ident::strip_control_chars(twin.mission_id))}});
  }
  // Both outcomes end here, the match and the twin given up. The twin parameter refers into the
  // map, so it must not be used after this call.
  forget_twin(config, twin_path);
}

// The kept twins whose result file is now listed and who are not listed themselves.
void commit_pending_twins(const platform::Context& context, GithubCourierConfig& config,
                          const std::set<std::string>& listed, const platform::RetrySleeper& sleep) {
  // Work is collected first and done after the loop, because settling and committing erase from
  // the map being walked. For the same reason the lists hold copies of the paths and twins.
  std::vector<std::pair<std::string, GithubCourierConfig::PendingTwin>> due;
  std::vector<std::string> done;
  for (const auto& [twin_path, twin] : config.pending_twins) {
    // The twin's own path is tested first: if both files are listed there is nothing left to
    // commit, just to check. If neither is listed, the twin goes on waiting, because the plain
    // result has to be on the branch before it.
    if (listed.count(twin_path) != 0) {
      done.push_back(twin_path);
    } else if (listed.count(twin.result_path) != 0) {
      due.emplace_back(twin_path, twin);
    }
  }
  for (const auto& twin_path : done) {
    settle_listed_twin(context, config, twin_path, config.pending_twins.at(twin_path), sleep);
  }
  for (auto& [twin_path, twin] : due) commit_twin(context, config, twin_path, std::move(twin), sleep);
}

}  // namespace

// Runs one cycle. Only a missions folder that cannot be listed makes the whole call fail; a
// problem with a single mission is logged or put in its outcome, and the others go on. Missions
// run one after another in listing order, after the whole list has been read.
Result<std::vector<ProcessedMission>> run_github_courier(const platform::Context& context,
                                                         GithubCourierConfig& config,
                                                         const GithubCycleHooks& hooks) {
  // 1. Answered missions; a results folder that cannot be listed counts as empty.
  std::set<std::string> answered;
  // Full repository paths of all listed files, for the twins; the answered set holds bare names of
  // result files, for the missions.
  std::set<std::string> result_paths;
  if (auto results = list_github_dir(context, config, config.results_dir, hooks.sleep)) {
    for (auto& name : *results) {
      result_paths.insert(github_repo_path(config.results_dir, name));
      if (ends_with(name, kResultSuffix)) answered.insert(std::move(name));
    }
  }
  // Loading must come before committing, so that twins from an earlier process take part in this
  // cycle. Both happen before the missions are listed, so a failure there does not hold the twins
  // back.
  read_kept_twins(config);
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
    // Refused missions stay in the repository, so their paths are remembered and not read again
    // while this config lives.
    if (config.dropped_paths.count(path) != 0) continue;
    const std::string_view stem =
        std::string_view(name).substr(0, name.size() - kMissionExtension.size());
    // A first test by file name, which saves a download: "m1.vornmission" is skipped when
    // "m1.result.json" is listed.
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
    // Results are named after the id inside the envelope, which can differ from the file name. A
    // file "a.vornmission" with the id "b" is answered by "b.result.json", which the test above
    // does not see.
    if (answered.count(result_file_name(mission->mission_id)) != 0) continue;
    runnable.push_back({std::move(*mission), path});
  }

  // 4. Beats before the first run.
  if (!runnable.empty() && hooks.beat_once) hooks.beat_once();

  // 5. The runs.
  std::vector<ProcessedMission> outcomes;
  for (const auto& [mission, path] : runnable) {
    const std::string clean_id = ident::strip_control_chars(mission.mission_id);
    // Without a handler the mission is deferred and not refused, so its path is not dropped and a
    // later cycle can still run it.
    CourierHandling handled = hooks.handle ? hooks.handle(mission)
                                           : CourierHandling{CourierHandling::Kind::Deferred,
                                                             std::nullopt, "no mission handler"};
    if (handled.kind == CourierHandling::Kind::Deferred) {
      // Not a refusal: the path stays readable and the mission is tried next cycle.
      const std::string reason = std::string(kGithubDeferredPrefix) + handled.reason;
      tell_mission_deferred(config.lasting, kTarget, "github", mission.mission_id, reason,
                            hooks.record_deferral);
      ProcessedMission kept{path, mission.mission_id,
                            "deferred: " + handled.reason + " (retried next cycle)", false};
      kept.reported = true;
      outcomes.push_back(std::move(kept));
      continue;
    }
    tell_mission_taken_up(config.lasting, kTarget, "github", mission.mission_id);
    // A handling without a result has nothing to commit, so it takes the same way as a refusal.
    // Nothing is written to the repository; the sender gets no reply.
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
    // The stem comes from the result's mission id, so the result and its twin share it and the
    // answered test finds it in the next cycle.
    const std::string stem = result_file_stem(result.mission_id);
    // Our own earlier delivery of this mission's result, found behind a 422.
    const ExistingFileCheck is_our_result = [&](std::string_view existing) {
      // The same mission id is enough here. A second run of a mission may give a different
      // envelope, so comparing bytes would reject our own earlier delivery.
      auto parsed = core::parse_result_envelope(existing);
      return parsed.ok() && parsed->mission_id == result.mission_id;
    };
    const std::string result_path =
        github_repo_path(config.results_dir, stem + std::string(kResultSuffix));
    const std::string twin_path =
        github_repo_path(config.results_dir, signed_result_file_name(stem));
    // The twin is kept before anything is committed: a stop or a crash during either commit
    // leaves it to be committed after the restart, as it was signed.
    std::optional<GithubCourierConfig::PendingTwin> twin =
        twin_of(context, config, twin_path, result_path, result);
    // Hands over a copy, because the twin is still needed for the commit after the result.
    if (twin) keep_twin(context, config, twin_path, *twin);
    Status committed = [&]() -> Status {
      auto rendered = core::render_result_envelope_pretty(result);
      if (!rendered) return err(rendered.error());
      return put_github_file(context, config, result_path, *rendered, "vorn: result for mission " + result.mission_id, is_our_result,
                             hooks.sleep);
    }();
    if (!committed) {
      log::warn(kWatchTarget, "result persist failed for mission " + clean_id + " (" +
                                  committed.error() + "); quarantining source");
      // The commit may have been stored with its answer lost; then the result is listed next
      // cycle (or after a restart) and the mission not delivered again: its twin stays kept.
      outcomes.push_back({path, mission.mission_id,
                          "result persist failed: " + committed.error() + " (source quarantined)", false});
      continue;
    }
    // Runs after the plain result is on the branch. A failed twin commit leaves the outcome
    // unchanged, and the twin is tried again in a later cycle once its result is listed.
    if (twin) commit_twin(context, config, twin_path, std::move(*twin), hooks.sleep);
    // The flag tells how the mission itself ended, not whether delivery worked: a committed result
    // whose status is not Ok gives false along with its error text.
    outcomes.push_back({path, mission.mission_id, result.error.value_or("ok"),
                        result.status == core::ResultStatus::Ok});
  }
  return outcomes;
}

}  // namespace kibo::runner
