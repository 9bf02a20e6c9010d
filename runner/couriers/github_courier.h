// The GitHub courier: signed missions committed into a folder of a GitHub repository are read
// through the REST contents API, run once each, and answered by a result file and its signed
// twin committed into a results folder of the same branch. Mission files are never changed.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/result.h"
#include "core/mission/mission.h"
#include "core/mission/mission_result.h"
#include "platform/context.h"
#include "platform/retry.h"
#include "runner/couriers/mission_deferral.h"

namespace kibo::runner {

// The settings `watch --github` builds once, kept for the life of the watch loop.
struct GithubCourierConfig {
  std::string token;   // KIBO_GITHUB_TOKEN
  std::string repo;    // "owner/repo", inserted into URLs unchanged
  std::string branch = "main";
  std::string api_base;  // github_api_base()
  std::string missions_dir = "missions";
  std::string results_dir = "results";
  std::filesystem::path receipt_key_file;
  // Mission paths dropped as unauthorized by this process: never read again while it lives.
  std::set<std::string> dropped_paths;
  // Signed twins still to commit, by repository path, with the result file they sign: each is
  // kept before its result's commit and dropped once it is committed, so a result whose commit
  // fails, goes unanswered (it may be stored all the same) or is cut short by a stop still
  // gets its twin. Committed once the result file is listed, as they were signed.
  struct PendingTwin {
    std::string result_path;
    std::string bytes;
    std::string mission_id;
  };
  std::map<std::string, PendingTwin> pending_twins;
  // Where each pending twin is also kept, so that a restart commits it without signing again:
  // the folder of the kept results (`mission-resume` of the configuration folder). Empty: the
  // twins live in memory only. Read into `pending_twins` once, at the first cycle.
  std::filesystem::path kept_twins_dir;
  bool kept_twins_read = false;
  // The lasting conditions of the courier (a twin not committed, a mission deferred), each
  // told once while it lasts.
  log::LastingConditions lasting;
};

// The schema of a kept twin's file.
inline constexpr std::string_view kKeptTwinSchema = "vorn.github_kept_twin/1";

// The file that keeps a pending twin of this repository and branch: "github-twin.{64 hex of
// SHA-256 of repo, NUL, branch, NUL, twin path}.json" in the kept-twins folder.
std::filesystem::path kept_twin_file(const GithubCourierConfig& config, std::string_view twin_path);

// The REST API base: the build value KIBO_GITHUB_API_BASE, or the test-only override
// KIBO_MCP_TEST_GITHUB_BASE (https, or plain http to loopback only).
std::string github_api_base(const platform::Context& context);

// Each "/"-separated segment percent-encoded (unreserved characters kept, others as %XX), so a
// name holding "?", "#" or "%" stays one path of its own.
std::string encode_github_path(std::string_view path);
// "{base}/repos/{repo}/contents/{path}", the path encoded segment by segment.
std::string github_contents_url(const GithubCourierConfig& config, std::string_view path);
// "{folder without trailing slashes}/{name}".
std::string github_repo_path(std::string_view folder, std::string_view name);

// The failure of one request: whether the server answered with an error status, that status,
// and "GET {} failed: {}" or "GET {} decode failed: {}".
struct GithubRequestError {
  bool http_status = false;
  uint16_t status = 0;
  std::string message;
};

// Authorized GET of a contents URL with `ref` = branch, 30 s, retried as "github GET"; the
// answer as JSON.
Result<json::Value, GithubRequestError> github_get_json(
    const platform::Context& context, const GithubCourierConfig& config, std::string_view url,
    const platform::RetrySleeper& sleep = platform::sleep_for_real);

// The names of the folder's entries of type "file" with a text name, in answer order; a
// missing folder (404) is empty; an answer that is not an array is an error.
Result<std::vector<std::string>> list_github_dir(const platform::Context& context,
                                                 const GithubCourierConfig& config,
                                                 std::string_view folder,
                                                 const platform::RetrySleeper& sleep = platform::sleep_for_real);

// The text of a repository file: `content` without white space, standard base64, UTF-8.
Result<std::string> read_github_file(const platform::Context& context,
                                     const GithubCourierConfig& config, std::string_view path,
                                     const platform::RetrySleeper& sleep = platform::sleep_for_real);

// Whether the text of a file already at the path is this very delivery made earlier.
using ExistingFileCheck = std::function<bool(std::string_view existing_text)>;

// Creates the file in one commit on the branch (body `branch`, `content`, `message`, no `sha`;
// "github PUT", never repeated once it may have gone out). A 422 that names an existing file
// ("sha" quoted, or "already exists" in any case) is success only when the file on the branch
// passes `ours`; else "PUT {} failed with 422: a different file exists".
Status put_github_file(const platform::Context& context, const GithubCourierConfig& config,
                       std::string_view path, std::string_view bytes, std::string_view message,
                       const ExistingFileCheck& ours,
                       const platform::RetrySleeper& sleep = platform::sleep_for_real);

// The stem of a mission's result files: an id of ASCII letters, digits, "_" and "-" as it is;
// any other id (empty included) "{sanitize_file_stem(id)}.{64 hex of SHA-256 of id}", which
// no plain id can produce, so ids that differ only in "." and "-" get files of their own.
std::string result_file_stem(std::string_view mission_id);
// "{result_file_stem}.result.json".
std::string result_file_name(std::string_view mission_id);

// What the mission handler made of one mission: a result to commit (refusals decided after
// the signature check included), a refusal (dropped without reply), or a temporary failure
// (key store, journal, lock) to try again next cycle.
struct CourierHandling {
  enum class Kind : uint8_t { Result, Refused, Deferred };
  Kind kind = Kind::Refused;
  std::optional<core::ResultEnvelope> result;
  std::string reason;  // Refused and Deferred
};

// One entry of a cycle's report, one per mission the cycle tried to run, in run order; the
// watch loop logs each as "mission processed".
struct ProcessedMission {
  std::string path;  // repository path of the mission file
  std::string mission_id;
  std::string status;  // "ok", the result's error text, or a refusal or deferral text
  bool status_ok = false;  // a result was committed and its status is ok
  // Not ok, and already warned about by the courier itself: the watch loop logs it at DEBUG.
  bool reported = false;
};

// What the watch loop hands one cycle: the mission handler (`run_journaled_courier_mission`
// with the configuration folder), the beat before the first run (`pulse_beat_once` of the cycle's
// pulse and the Drive beat state set to executing) and the courier-health update of a drop.
struct GithubCycleHooks {
  std::function<CourierHandling(const core::MissionEnvelope&)> handle;
  std::function<void()> beat_once;
  // Called once per refused mission with the cleaned mission id and the reason;
  // the watch loop counts it in `courier-health.json` (`unauthorized_dropped`).
  std::function<void(std::string_view mission_id, std::string_view reason)> record_drop;
  // Counts a mission left in place for a later cycle, once per deferral.
  DeferralCounter record_deferral;
  platform::RetrySleeper sleep = platform::sleep_for_real;
};

// The reason of a deferred mission as courier health records it.
inline constexpr std::string_view kGithubDeferredPrefix = "github-courier/deferred: ";

// One cycle: both listings, the missions not yet answered read and parsed, run in listing
// order, their results and twins committed. Fails only when the missions folder cannot be
// listed.
Result<std::vector<ProcessedMission>> run_github_courier(const platform::Context& context,
                                                         GithubCourierConfig& config,
                                                         const GithubCycleHooks& hooks);

}  // namespace kibo::runner
