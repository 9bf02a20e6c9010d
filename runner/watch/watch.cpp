#include "runner/watch/watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <system_error>

#include "base/files.h"
#include "base/ident.h"
#include "base/json.h"
#include "base/log.h"
#include "base/number.h"
#include "base/utf8.h"
#include "core/courier_health/courier_health.h"
#include "core/engine/outcome_derivation.h"
#include "platform/icloud.h"
#include "runner/keys/runner_receipt_key.h"
#include "runner/keys/signing.h"
#include "runner/missions/mission_paths.h"
#include "runner/watch/claim_holders.h"
#include "runner/watch/durable_execution.h"
#include "runner/watch/mission_resume.h"

namespace kibo::runner {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kibo_mcp::watch";
constexpr std::string_view kPlaceholderPrefix = ".";
constexpr std::string_view kPlaceholderSuffix = ".icloud";
// A mission file is a few kilobytes; one read for its sealed key is bounded well above that.
constexpr size_t kStripReadMaxBytes = size_t{64} << 20;


// The modification time of the entry itself (links not followed).
std::optional<time::Timestamp> entry_mtime(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return time::Timestamp{static_cast<int64_t>(st.st_mtim.tv_sec),
                         static_cast<uint32_t>(st.st_mtim.tv_nsec)};
}

// Whole seconds from `then` to `now`; none when `then` lies in the future.
std::optional<int64_t> age_secs(time::Timestamp then, time::Timestamp now) {
  if (then > now) return std::nullopt;
  int64_t secs = now.seconds - then.seconds;
  if (now.nanos < then.nanos) secs -= 1;
  return secs;
}

bool is_regular_following_links(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The regular files of a folder; a folder that cannot be listed gives none.
std::vector<fs::path> regular_files_in(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return files;
  for (const fs::directory_entry& entry : it) {
    if (is_regular_following_links(entry.path())) files.push_back(entry.path());
  }
  return files;
}

// A plain write that creates or truncates; failures are the caller's to ignore.
bool write_plain(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}


std::string lossy_name(const fs::path& path) { return utf8::to_valid_lossy(path.filename().string()); }

// 1. Claims whose holder is gone go back to the queue at once (settled ones are finished); a
// claim a live holder or another machine's holder names stays however old it is. Only claims
// that no holder record names (left by an earlier version) go back by their age, each taken in
// one step under this process's holder.
void requeue_stale_claims(const platform::Context& context, const fs::path& folder) {
  take_back_gone_holders_claims(context, folder);
  const time::Timestamp now = context.clock->now();
  std::error_code ec;
  fs::directory_iterator it(inflight_dir(folder), ec);
  if (ec) return;
  std::vector<fs::path> stale;
  for (const fs::directory_entry& entry : it) {
    const fs::path& path = entry.path();
    if (!is_regular_following_links(path) || path.extension() != "." + std::string(kMissionExtension)) {
      continue;
    }
    auto mtime = entry_mtime(path);
    if (!mtime) continue;
    auto age = age_secs(*mtime, now);
    if (!age || *age <= kStaleClaimSecs) continue;
    stale.push_back(path);
  }
  std::shared_ptr<ClaimHolder> holder;
  for (const fs::path& path : stale) {
    struct stat looked {};
    if (::lstat(path.c_str(), &looked) != 0) continue;
    if (claim_holding(folder, path.filename().string()).kind != ClaimHolding::Kind::Unnamed) continue;
    if (!holder) {
      auto made = claim_holder_for(folder);
      if (!made) {
        log::warn(kTarget, made.error());
        return;
      }
      holder = std::move(*made);
    }
    if (holder->take_unnamed(path, looked)) {
      log::warn(kTarget, "re-queueing stale in-flight mission " + path.string() +
                             " (drainer presumed crashed)");
    }
  }
}

// 2. Old processed and failed files are deleted.
void prune_old_files(const platform::Context& context, const fs::path& folder) {
  const uint64_t days = mission_retention_days(context);
  if (days == 0) return;
  const uint64_t limit = days > UINT64_MAX / kSecondsPerDay ? UINT64_MAX : days * kSecondsPerDay;
  const time::Timestamp now = context.clock->now();
  for (const fs::path& sub : {processed_dir(folder), failed_dir(folder)}) {
    for (const fs::path& path : regular_files_in(sub)) {
      auto mtime = entry_mtime(path);
      if (!mtime) continue;
      auto age = age_secs(*mtime, now);
      if (!age || static_cast<uint64_t>(*age) <= limit) continue;
      log::info(kTarget, "retention (" + std::to_string(days) + "d): pruning " + path.string());
      std::error_code ec;
      fs::remove(path, ec);
    }
  }
}

// 5. The pending files of the folder, a placeholder standing for its mission file; sorted and
// without repeats. None when the folder cannot be listed.
Result<std::vector<fs::path>> collect_candidates(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return err(ec.message());
  std::vector<fs::path> candidates;
  for (auto entry = it; entry != fs::directory_iterator(); entry.increment(ec)) {
    if (ec) {
      log::warn(kTarget, "skipping unreadable dir entry in " + folder.string() + ": " + ec.message());
      break;
    }
    const fs::path& path = entry->path();
    const std::string name = path.filename().string();
    if (!is_regular_following_links(path) || !utf8::is_valid(name)) continue;
    std::string_view inner = name;
    if (inner.starts_with(kPlaceholderPrefix)) inner.remove_prefix(kPlaceholderPrefix.size());
    if (inner.ends_with(kPlaceholderSuffix)) inner.remove_suffix(kPlaceholderSuffix.size());
    if (inner.ends_with(kMissionSuffix)) {
      candidates.push_back(folder / std::string(inner));
    } else if (path.extension() == "." + std::string(kMissionExtension)) {
      candidates.push_back(path);
    }
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  return candidates;
}

// 6. An addressed name is taken only for an accepted pair.
bool address_accepted(const fs::path& candidate, const std::set<std::string>& pairs) {
  const std::string name = lossy_name(candidate);
  const std::string stem = find_mission_extension(name);
  if (stem.find('.') == std::string::npos) return true;
  for (const std::string& pair : pairs) {
    if (name.ends_with("." + pair + std::string(kMissionSuffix))) return true;
  }
  return false;
}

// Looks for the path until it exists or the window has passed since `start`.
bool wait_for_file(const platform::Context& context, const fs::path& path, time::Sleeper& sleeper) {
  const int64_t start = context.clock->monotonic_nanos();
  const int64_t window = std::chrono::nanoseconds(kMaterializationWindow).count();
  for (;;) {
    std::error_code ec;
    if (fs::exists(path, ec)) return true;
    const int64_t elapsed = context.clock->monotonic_nanos() - start;
    if (elapsed >= window) return false;
    sleeper.sleep_for(std::min<std::chrono::nanoseconds>(
        kMaterializationStep, std::chrono::nanoseconds(window - elapsed)));
  }
}

// 9. The claimed file's bytes; a read that stays dataless through the window gives none.
struct ClaimedRead {
  std::optional<std::string> bytes;
  std::optional<platform::IoError> error;  // to step 10
  bool still_dataless = false;
};

ClaimedRead read_claimed(const platform::Context& context, const fs::path& claimed,
                         time::Sleeper& sleeper) {
  auto read = platform::bounded_read(context, claimed);
  if (!read && platform::is_dataless_placeholder_error(read.error())) {
    log::warn(kTarget, "claimed mission " + claimed.string() +
                           " is a dataless iCloud placeholder; requesting materialization");
    platform::request_materialization(context, claimed);
    const int64_t start = context.clock->monotonic_nanos();
    const int64_t window = std::chrono::nanoseconds(kMaterializationWindow).count();
    for (;;) {
      const int64_t elapsed = context.clock->monotonic_nanos() - start;
      if (elapsed >= window) break;
      sleeper.sleep_for(std::min<std::chrono::nanoseconds>(
          kMaterializationStep, std::chrono::nanoseconds(window - elapsed)));
      read = platform::bounded_read(context, claimed);
      if (read || !platform::is_dataless_placeholder_error(read.error())) break;
    }
    if (!read && platform::is_dataless_placeholder_error(read.error())) {
      ClaimedRead out;
      out.still_dataless = true;
      return out;
    }
  }
  ClaimedRead out;
  if (read) {
    out.bytes = std::move(*read);
  } else {
    out.error = std::move(read).error();
  }
  return out;
}

enum class Refusal : uint8_t { Unreadable, Invalid };

// Counts one refused claimed file in the courier health; failures are warnings only.
void count_refused_file(const platform::Context& context, const LaneContext& lane, Refusal kind,
                        const std::string& file, const std::string& error) {
  if (kind == Refusal::Unreadable) {
    core::record_unreadable_skip(context, lane.courier_health, file, error);
  } else {
    core::record_invalid_quarantine(context, lane.courier_health, file + ": " + error);
  }
}

// Marks the file as claimed now, so that the stale rule counts from the claim and not from
// when the file was written; a mission that waited long in the queue is not re-queued mid-run.
void stamp_claim_time(const platform::Context& context, const fs::path& path) {
  const time::Timestamp now = context.clock->now();
  const struct timespec times[2] = {{static_cast<time_t>(now.seconds), static_cast<long>(now.nanos)},
                                    {static_cast<time_t>(now.seconds), static_cast<long>(now.nanos)}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Whether a file last changed at `written` may still be being written.
bool is_unsettled(const platform::Context& context, time::Timestamp written) {
  const std::optional<int64_t> age = age_secs(written, context.clock->now());
  return age && *age < kUnsettledFileSecs;
}

// Moves a claimed file back into the queue with the modification time it had there, so that
// its age keeps counting from its last change. A file of that name queued since (the writer
// made it anew) is never replaced: the claimed copy is set aside instead. Whether the claimed
// file has left inflight/.
bool put_back_unsettled(const fs::path& claimed, const fs::path& folder, time::Timestamp written) {
  const struct timespec times[2] = {
      {static_cast<time_t>(written.seconds), static_cast<long>(written.nanos)},
      {static_cast<time_t>(written.seconds), static_cast<long>(written.nanos)}};
  ::utimensat(AT_FDCWD, claimed.c_str(), times, AT_SYMLINK_NOFOLLOW);
  if (auto moved = move_claim_back(claimed, folder); !moved) {
    log::warn(kTarget, moved.error());
    std::error_code ec;
    return !fs::exists(fs::symlink_status(claimed, ec));
  }
  return true;
}

Status move_to_failed_with_reason(const platform::Context& context, const fs::path& folder,
                                  const ClaimedMission& claimed, std::string_view suffix,
                                  std::string_view reason) {
  const fs::path path(claimed.claimed_path);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec))) {
    if (auto moved = strip_sealed_key(context, path, failed_dir(folder)); !moved) return moved;
  }
  write_plain(failed_dir(folder) / (ident::sanitize_file_stem(claimed.mission.mission_id) +
                                    std::string(suffix)),
              reason);
  return {};
}

// Where the result goes and the note a refused return address leaves in it; `returned` when
// it is the mission's own return folder, which may not exist yet.
struct ResultFolder {
  fs::path folder;
  std::optional<std::string> refusal;
  bool returned = false;
};

ResultFolder resolve_result_folder(const fs::path& watch_folder,
                                   const core::MissionEnvelope& mission) {
  const auto& ret = mission.return_channel;
  if (!ret || (ret->channel != "folder" && ret->channel != "icloud") ||
      utf8::is_blank(ret->address)) {
    return ResultFolder{watch_folder, std::nullopt};
  }
  std::error_code ec;
  const fs::path watched = fs::canonical(watch_folder, ec);
  if (ec) {
    return ResultFolder{watch_folder, "watch dir " + watch_folder.string() +
                                          " cannot be resolved: " + ec.message()};
  }
  auto confined = confine_return_address(watched, ret->address);
  if (!confined) {
    return ResultFolder{watch_folder,
                        "unsigned return.address '" + ret->address + "' is outside the watched folder"};
  }
  return ResultFolder{*confined, std::nullopt, true};
}

Result<ResultFolder> choose_result_folder(const LaneContext& lane,
                                          const core::MissionEnvelope& mission) {
  ResultFolder chosen = resolve_result_folder(lane.watch_folder, mission);
  if (chosen.returned) {
    std::error_code ec;
    fs::create_directories(chosen.folder, ec);
    if (ec) return err("create return folder " + chosen.folder.string() + " failed: " + ec.message());
  }
  return chosen;
}

}  // namespace

fs::path mission_result_folder(const fs::path& watch_folder, const core::MissionEnvelope& mission) {
  return resolve_result_folder(watch_folder, mission).folder;
}

fs::path inflight_dir(const fs::path& watch_folder) { return watch_folder / kInflightFolder; }
fs::path processed_dir(const fs::path& watch_folder) { return watch_folder / kProcessedFolder; }
fs::path failed_dir(const fs::path& watch_folder) { return watch_folder / kFailedFolder; }

std::string find_mission_extension(std::string_view name) {
  while (name.ends_with(kMissionSuffix)) name.remove_suffix(kMissionSuffix.size());
  return std::string(name);
}

LaneContext courier_health_tracker(const fs::path& config_dir, const fs::path& watch_folder,
                                   const DeviceLinkKeyStore& store) {
  LaneContext lane;
  lane.watch_folder = watch_folder;
  lane.courier_health = core::courier_health_path(config_dir);
  lane.config_dir = config_dir;
  lane.accepted_pair_ids = [store] { return accepted_pair_ids(store); };
  return lane;
}

uint64_t mission_retention_days(const platform::Context& context) {
  auto value = context.text_variable("KIBO_MISSION_RETENTION_DAYS");
  if (!value) return kDefaultRetentionDays;
  const Result<uint64_t> days = number::parse_unsigned(utf8::trim(*value));
  return days ? *days : kDefaultRetentionDays;
}

time::Timestamp stale_claim_requeue_time(time::Timestamp claimed) {
  return time::Timestamp{claimed.seconds + kStaleClaimSecs, claimed.nanos};
}

void log_interrupted_claims(const platform::Context& context, const fs::path& folder) {
  take_back_gone_holders_claims(context, folder);
  for (const fs::path& path : regular_files_in(inflight_dir(folder))) {
    if (path.extension() != ".vornmission") continue;
    // A live holder runs it; only claims no holder record names are left to their age.
    if (claim_holding(folder, path.filename().string()).kind != ClaimHolding::Kind::Unnamed) {
      continue;
    }
    const std::optional<time::Timestamp> claimed = entry_mtime(path);
    if (!claimed) continue;
    log::warn(kTarget, "mission " + path.string() +
                           " was claimed by a run that ended before it finished; it goes back to "
                           "the queue after " +
                           time::format_rfc3339(stale_claim_requeue_time(*claimed)) +
                           " and runs then");
  }
}

Result<std::vector<ClaimedMission>> scan_watch_folder(const platform::Context& context,
                                                      const LaneContext& lane,
                                                      time::Sleeper& sleeper) {
  const fs::path& folder = lane.watch_folder;
  requeue_stale_claims(context, folder);
  prune_old_files(context, folder);

  // 3. Accepted pairs, once per pass.
  std::set<std::string> pairs;
  if (lane.accepted_pair_ids) {
    for (const std::string& id : lane.accepted_pair_ids()) pairs.insert(ident::sanitize_file_stem(id));
  }

  // 4 and 5. This process's holder record is made at its first claim.
  std::shared_ptr<ClaimHolder> holder;
  std::vector<ClaimedMission> claimed;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return claimed;
  auto candidates = collect_candidates(folder);
  if (!candidates) return err(std::move(candidates).error());

  for (const fs::path& candidate : *candidates) {
    if (!address_accepted(candidate, pairs)) continue;  // 6.
    // 7. Only its placeholder is here: ask iCloud for it and wait a little. A file that is
    // gone without a placeholder was claimed by another process since the listing; waiting
    // for it would cost every pass that lost a race five seconds.
    if (!fs::exists(candidate, ec)) {
      const fs::path placeholder = folder / (std::string(kPlaceholderPrefix) +
                                             candidate.filename().string() +
                                             std::string(kPlaceholderSuffix));
      if (!fs::exists(placeholder, ec)) continue;
      log::warn(kTarget, "pending mission " + candidate.string() +
                             " is an unmaterialized .icloud placeholder; requesting materialization");
      platform::request_materialization(context, candidate);
      if (!wait_for_file(context, candidate, sleeper)) continue;
    }
    // 8. The claim: named in this process's holder record, then taken by one rename.
    const fs::path inflight = inflight_dir(folder);
    fs::create_directories(inflight, ec);
    if (ec) return err("create " + inflight.string() + " failed: " + ec.message());
    if (!holder) {
      auto made = claim_holder_for(folder);
      if (!made) return err(std::move(made).error());
      holder = std::move(*made);
    }
    const std::optional<time::Timestamp> written = entry_mtime(candidate);
    stamp_claim_time(context, candidate);
    const std::optional<fs::path> taken = holder->claim(candidate);
    if (!taken) continue;
    const fs::path claimed_path = *taken;

    // 9.
    ClaimedRead read = read_claimed(context, claimed_path, sleeper);
    if (read.still_dataless) {
      log::warn(kTarget, "mission " + claimed_path.string() +
                             " still dataless after the retry window; re-queueing for a later cycle");
      holder->put_back(claimed_path, "still dataless");
      continue;
    }
    // 10.
    if (!read.bytes) {
      const std::string error = read.error->to_string();
      holder->settle(claimed_path, [&] {
        log::warn(kTarget, "claimed mission " + claimed_path.string() + " unreadable: " + error);
        count_refused_file(context, lane, Refusal::Unreadable, claimed_path.string(), error);
        quarantine_mission_file(context, folder, claimed_path, "unreadable mission file: " + error);
      });
      continue;
    }
    // 11.
    auto mission = core::parse_mission_envelope(*read.bytes);
    if (!mission) {
      holder->settle(claimed_path, [&] {
        if (written && is_unsettled(context, *written) &&
            put_back_unsettled(claimed_path, folder, *written)) {
          log::info(kTarget, "mission " + candidate.string() + " does not parse yet (" +
                                 mission.error() + ") and changed moments ago; left for the next pass");
          return;
        }
        const std::string error = mission.error();
        log::warn(kTarget, "quarantining invalid mission " + claimed_path.string() + ": " + error);
        count_refused_file(context, lane, Refusal::Invalid, claimed_path.string(), error);
        quarantine_mission_file(context, folder, claimed_path, "invalid mission envelope: " + error);
      });
      continue;
    }
    // 12.
    if (claimed_path.filename().string() !=
        mission_file_name(mission->mission_id, mission->target_pairing_id)) {
      holder->settle(claimed_path, [&] {
        quarantine_mission_file(context, folder, claimed_path, kMisaddressedReason);
      });
      continue;
    }
    // 13.
    claimed.push_back(ClaimedMission{std::move(*mission), claimed_path.string()});
  }
  return claimed;
}

namespace {

// Whether the file holds a result envelope answering "kibo-mcp/already-processed".
bool holds_already_processed_refusal(const fs::path& path) {
  auto text = files::read_whole_file(path, 4 * 1024 * 1024);
  if (!text || !*text) return false;
  auto existing = core::parse_result_envelope(**text);
  return existing && existing->runner.engine == kAlreadyProcessedCode;
}

}  // namespace

Status persist_folder_result(const platform::Context& context, const LaneContext& lane,
                             const ClaimedMission& claimed, core::ResultEnvelope result) {
  const core::MissionEnvelope& mission = claimed.mission;
  const std::string stem = ident::sanitize_file_stem(mission.mission_id);
  const std::string file_name = stem + ".result.json";

  auto chosen = choose_result_folder(lane, mission);
  if (!chosen) return err(std::move(chosen).error());
  if (chosen->refusal) {
    log::warn(kTarget, "mission " + mission.mission_id + ": " + *chosen->refusal +
                           "; result written to the watch folder instead");
    const std::string note = "return.address refused: " + *chosen->refusal +
                             "; result written to the watch folder";
    result.error = result.error ? *result.error + "; " + note : note;
  }

  // On the addressed lane a result delivered earlier (a mission sent twice) stays: the later
  // run's answer is usually the "already processed" refusal, and it must not replace the real
  // result. On the plain lane a mission sent again was run again, and its new result is
  // written over the old one; only a refusal never replaces a result.
  const fs::path result_path = chosen->folder / file_name;
  const fs::path twin_path = chosen->folder / signed_result_file_name(stem);
  std::error_code ec;
  const bool is_refusal = result.runner.engine == kAlreadyProcessedCode;
  // A refusal written by a second delivery while the first run was still going gives way to
  // that run's real result when it arrives.
  const bool replaces = !is_refusal && (!lane.keeps_first_result ||
                                        holds_already_processed_refusal(result_path));
  const bool result_kept = !replaces && fs::exists(fs::symlink_status(result_path, ec));
  const bool twin_kept = !replaces && fs::exists(fs::symlink_status(twin_path, ec));
  if (result_kept || twin_kept) {
    const fs::path& kept = result_kept ? result_path : twin_path;
    log::warn(kTarget, "mission " + mission.mission_id + ": kept the result already delivered at " +
                           kept.string() + "; the new result was not written");
  } else {
    // 3.
    auto pretty = core::render_result_envelope_pretty(result);
    if (!pretty) return err(std::move(pretty).error());
    if (auto wrote = files::atomic_write(result_path, *pretty, context.atomic_stage_dir()); !wrote) {
      return wrote;
    }
    // 4. The signed twin, best effort.
    if (auto twin = sign_result_envelope(context, result, receipt_key_file_in(lane.config_dir))) {
      if (auto wrote = files::atomic_write(twin_path, *twin, context.atomic_stage_dir()); !wrote) {
        log::warn(kTarget,
                  "signed result twin not persisted (" + wrote.error() + "); plain result delivered");
      }
    }
  }
  // 5.
  const fs::path path(claimed.claimed_path);
  if (fs::exists(fs::symlink_status(path, ec))) {
    if (auto moved = strip_sealed_key(context, path, processed_dir(lane.watch_folder)); !moved) {
      return moved;
    }
  }
  // 6.
  remove_spool_file(mission_resume_dir(lane.config_dir), mission_resume_marker_for(mission));
  return {};
}

Status quarantine_unpersisted_mission(const platform::Context& context, const fs::path& watch_folder,
                                      const ClaimedMission& claimed, std::string_view reason) {
  return move_to_failed_with_reason(context, watch_folder, claimed, ".persist-error.txt", reason);
}

Status drop_unauthorized_mission(const platform::Context& context, const fs::path& watch_folder,
                                 const ClaimedMission& claimed, std::string_view reason) {
  return move_to_failed_with_reason(context, watch_folder, claimed, ".unauthorized.txt", reason);
}

void quarantine_mission_file(const platform::Context& context, const fs::path& watch_folder,
                             const fs::path& path, std::string_view reason) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec))) {
    (void)strip_sealed_key(context, path, failed_dir(watch_folder));
  }
  const std::string stem = utf8::to_valid_lossy(path.stem().string());
  fs::create_directories(failed_dir(watch_folder), ec);
  write_plain(failed_dir(watch_folder) / (stem + ".error.txt"), reason);
}

Status strip_sealed_key(const platform::Context& context, const fs::path& path,
                        const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return err("create " + destination.string() + " failed: " + ec.message());
  auto text = files::read_whole_file(path, kStripReadMaxBytes);
  if (text && *text && utf8::is_valid(**text)) {
    auto parsed = json::parse(**text);
    json::Object* object = parsed && parsed->is_object() ? &parsed->as_object() : nullptr;
    if (object != nullptr && object->contains("sealed_key")) {
      object->erase("sealed_key");
      object->set("sealed_key_removed", json::Value(true));
      json::WriteOptions options;
      options.pretty = true;
      options.indent = 2;
      options.sort_keys = true;
      if (auto wrote = files::atomic_write(path, json::write(*parsed, options),
                                           context.atomic_stage_dir());
          !wrote) {
        log::warn(kTarget,
                  "could not remove the sealed key from " + path.string() + "; deleting the file");
        fs::remove(path, ec);
      }
    }
  }
  return move_into_archive(path, destination);
}

}  // namespace kibo::runner
