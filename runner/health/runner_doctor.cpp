/*
 * Turns gathered facts about the Mac runner into a JSON doctor report, runs the repairs a caller
 * names, and signs the report when the receipt key loads. Helpers in the unnamed namespace each
 * make one finding of dimension, status, detail and heal, or carry out one heal. A tool call
 * checks the requested ids, runs the heals and then collects the findings, so the report can mark
 * what ran in that same call. The periodic tick runs no heals and writes a plain and a signed
 * report file to the config directory. Both paths share the collecting, key loading and signing
 * steps, and the heal registry decides which ids exist and where they may run.
 */
#include "runner/health/runner_doctor.h"

#include <dirent.h>
#include <unistd.h>

#include <thread>

#include "base/base64.h"
#include "base/files.h"
#include "base/ident.h"
#include "base/json_arguments.h"
#include "base/json_record_writer.h"
#include "base/log.h"
#include "base/process.h"
#include "base/utf8.h"
#include "core/provider_capsules/provider_capsules.h"
#include "core/courier_health/courier_health.h"
#include "core/settings/watch_config.h"
#include "platform/secret_store.h"
#include "runner/install/service.h"
#include "runner/keys/runner_receipt_key.h"
#include "runner/watch/runner_liveness.h"

namespace kibo::runner {
namespace fs = std::filesystem;
using json::Array;
using json::Object;
using json::Value;

namespace {

// The platform is fixed at build time here: registry rows are matched against this word and the
// platform finding reports it, with no detection at run time.
constexpr std::string_view kMacos = "macos";
// Used in report texts and the supervisor table. The real restart targets the label returned by
// installed_service_label instead.
constexpr std::string_view kLaunchAgentLabel = "net.zentrak.vornp0.kibo-mcp";
constexpr std::string_view kSupervisorKind = "launchd";
// Descriptive text for reports; the policy is not read back from the installed unit, so a change
// to the plist has to be repeated here.
constexpr std::string_view kSupervisorKeepalive =
    "KeepAlive=true (relaunches on crash and on clean exit)";
constexpr std::string_view kSupervisorInstallDoc =
    "packaging/macos/net.zentrak.vornp0.kibo-mcp.plist";

// Decides both whether handle_runner_doctor runs a heal and whether heal_entry_for may offer it,
// so the report and the behaviour agree.
bool runs_on_macos(const HealRegistryEntry& entry) {
  for (std::string_view p : entry.platforms) {
    if (p == kMacos) return true;
  }
  return false;
}

// An empty list, as the periodic tick passes, matches nothing, so no heal is reported as applied
// there.
bool contains(const std::vector<std::string>& list, std::string_view id) {
  for (const std::string& item : list) {
    if (item == id) return true;
  }
  return false;
}

// The common shape of a finding. The heal argument must already be a complete heal object; callers
// with more facts add their own members to the returned object afterwards.
Value finding(std::string_view dimension, std::string_view status, std::string detail, Value heal) {
  return Value(Object{{"dimension", Value(std::string(dimension))},
                      {"status", Value(std::string(status))},
                      {"detail", Value(std::move(detail))},
                      {"heal", std::move(heal)}});
}

// The id must exist in heal_registry, because the pointer is dereferenced unchecked. Renaming a
// registry id therefore means changing the literals passed here as well.
const HealRegistryEntry& registry_row(std::string_view id) {
  const HealRegistryEntry* row = find_heal(id);
  return *row;  // the ids asked for here are the registry's own
}

// The support word carries meaning: platform_finding counts "fallback" rows as degraded and passes
// over the others. The code argument is a textual pointer to the implementation and nothing
// resolves it.
Value seam(std::string_view name, std::string_view support, std::string_view reason,
           std::string_view substitute, std::string_view code) {
  return Value(Object{{"name", Value(std::string(name))},
                      {"support", Value(std::string(support))},
                      {"reason", Value(std::string(reason))},
                      {"substitute", Value(std::string(substitute))},
                      {"code", Value(std::string(code))}});
}

// ---------------------------------------------------------------- the eight dimensions

Value heartbeat_finding(const DoctorHeartbeat& beat, const std::vector<std::string>& applied) {
  // The age and the last-seen time are quoted only when a heartbeat was observed with a time text;
  // the fresh flag then picks between the healthy and the stale wording.
  std::string detail;
  if (beat.observed && beat.time_text && beat.fresh) {
    detail = "worker heartbeat is fresh (" + std::to_string(beat.age_secs) + "s old, last seen " +
             *beat.time_text + ")";
  } else if (beat.observed && beat.time_text) {
    detail = "worker heartbeat is stale (" + std::to_string(beat.age_secs) + "s old, last seen " +
             *beat.time_text + ") — the runner process looks dead";
  } else {
    detail = "worker heartbeat has never been observed — the runner process has not checked in";
  }
  // Freshness is taken from the gathered facts and not recomputed from the age, so the threshold
  // lives with whoever fills in the heartbeat.
  const bool fresh = beat.observed && beat.fresh;
  // The negated flag is passed as the need for a heal, so a failing heartbeat offers the relaunch
  // as available, or shows it as applied if it ran in this call.
  return finding("heartbeat_worker", fresh ? "ok" : "fail", std::move(detail),
                 heal_entry_for(registry_row("relaunch_watch_worker"), !fresh, applied));
}

// Grades the run of consecutive failures: 0 is ok, 1 and 2 are warn, 3 and above are fail. The
// time of the first failure is quoted only in the fail case and reads "unknown" when it was not
// recorded.
Value capsule_sync_finding(uint32_t n, const std::optional<std::string>& first,
                           const std::vector<std::string>& applied) {
  std::string detail;
  std::string_view status;
  if (n == 0) {
    detail = "capsule sync is healthy — no consecutive dataless failures";
    status = "ok";
  } else if (n < 3) {
    detail = std::to_string(n) + " consecutive dataless capsule-sync failure(s) — not yet degraded";
    status = "warn";
  } else {
    detail = "iCloud key delivery is degraded — " + std::to_string(n) +
             " consecutive dataless failure(s) since " + first.value_or("unknown");
    status = "fail";
  }
  // The retry is offered from the first failure on, earlier than the fail status: with n = 1 the
  // finding is a warn whose heal is already available.
  return finding("capsule_sync", status, std::move(detail),
                 heal_entry_for(registry_row("courier_retry"), n > 0, applied));
}

// A kind without a title of its own is shown by its raw name followed by "courier", so a new kind
// still gives a readable sentence.
std::string courier_title(std::string_view kind) {
  if (kind == "imap") return "IMAP mail courier";
  if (kind == "gmail") return "Gmail courier";
  if (kind == "github") return "GitHub courier";
  return std::string(kind) + " courier";
}

// Three cases in order: a courier lane, a folder given with --dir, and a configured folder. The
// first two return ok without touching the disk; only the last is probed.
Value watch_lane_finding(const fs::path& folder, const WatchLane& lane) {
  if (lane.kind != "folder") {
    // A courier runner reads missions from its service, not from a folder.
    return finding("watch_lane", "ok",
                   "the runner watches the " + courier_title(lane.kind) + " (" + lane.target +
                       "); it reads no watch folder",
                   no_automated_heal("no automated heal — check the watch folder `kibo-mcp status` "
                                     "reports, or re-pick the folder from the phone"));
  }
  // An empty path stands for a folder chosen on the command line, so the lane's target is shown in
  // the text in place of a probed path.
  if (folder.empty()) {
    return finding("watch_lane", "ok",
                   "the runner watches a folder given with --dir (" + lane.target + ")",
                   no_automated_heal("no automated heal — check the watch folder `kibo-mcp status` "
                                     "reports, or re-pick the folder from the phone"));
  }
  std::error_code ec;
  // The error_code overload keeps a failed lookup from throwing; such a path then counts as not
  // existing.
  const bool exists = fs::exists(folder, ec);
  std::string detail;
  // Starts as fail, so the missing and the unreadable case need only set their text, and the one
  // good branch raises it to ok.
  std::string_view status = "fail";
  if (!exists) {
    // Opening the directory tests this process's actual access instead of interpreting permission
    // bits. The handle is closed at once, since nothing is read from it.
    detail = "watch folder does not exist: " + folder.string();
  } else if (DIR* dir = ::opendir(folder.c_str()); dir == nullptr) {
    detail = "watch folder exists but is not readable: " + folder.string();
  } else {
    ::closedir(dir);
    detail = "watch folder exists and is readable: " + folder.string();
    status = "ok";
  }
  return finding("watch_lane", status, std::move(detail),
                 no_automated_heal("no automated heal — check the watch folder `kibo-mcp status` "
                                   "reports, or re-pick the folder from the phone"));
}

// None becomes JSON null, so the member stays present in the pair's entry and a reader can tell
// "no courier named" from a named one.
Value courier_text(LinkCourierName name) {
  switch (name) {
    case LinkCourierName::ICloud: return Value("iCloud");
    case LinkCourierName::GoogleDrive: return Value("Google Drive");
    case LinkCourierName::None: break;
  }
  return Value(nullptr);
}

// Both also becomes null, because no single courier name fits; the separate courier_split member
// tells that case apart from None.
Value residence_text(LinkResidence residence) {
  switch (residence) {
    case LinkResidence::ICloud: return Value("iCloud");
    case LinkResidence::GoogleDrive: return Value("Google Drive");
    case LinkResidence::None:
    case LinkResidence::Both: break;
  }
  return Value(nullptr);
}

// Disagreement needs two definite, opposite answers. Records in iCloud with a Google Drive label
// disagree; a residence of None or Both, or an unnamed courier, never does.
bool label_disagrees(const DoctorPair& pair) {
  return (pair.residence == LinkResidence::ICloud && pair.named == LinkCourierName::GoogleDrive) ||
         (pair.residence == LinkResidence::GoogleDrive && pair.named == LinkCourierName::ICloud);
}

// The pairs are examined before the notice, because their result may still raise the status that
// the notice sets.
Value drive_lane_finding(const DriveNotice& notice, const std::vector<DoctorPair>& pairs) {
  Array listed;
  bool split_or_disagreeing = false;
  for (const DoctorPair& pair : pairs) {
    const bool split = pair.residence == LinkResidence::Both;
    const bool disagrees = label_disagrees(pair);
    // Stays set once any pair is split or mislabelled, so a later healthy pair cannot clear it.
    split_or_disagreeing = split_or_disagreeing || split || disagrees;
    Object entry{{"pairing_id", Value(pair.pair_id)},
                 {"courier", residence_text(pair.residence)},
                 {"courier_label", courier_text(pair.named)},
                 {"courier_split", Value(split)},
                 {"courier_label_disagrees", Value(disagrees)}};
    // Left out entirely when the link was never seen, unlike the courier members, which are
    // written as null.
    if (pair.link_seen_at) entry.push_back("link_seen_at", Value(*pair.link_seen_at));
    listed.push_back(Value(std::move(entry)));
  }
  std::string detail;
  std::string_view status = "ok";
  switch (notice.kind) {
    case DriveNotice::Kind::NotConnected:
      detail =
          "Google Drive courier lane is not configured on this Mac (Google Drive is not "
          "connected); links travel by iCloud, as shipped. A Drive link proposed by a phone "
          "cannot be served until Google Drive is connected.";
      break;
    case DriveNotice::Kind::Connected:
      detail =
          "Google Drive courier lane is configured: this Mac is connected to Google Drive and "
          "serves each link from the store holding its records (its residence), and serves Drive "
          "missions.";
      break;
    case DriveNotice::Kind::Reconnect:
      detail = "Google Drive courier lane is unavailable: Google Drive was connected but cannot "
               "be served (" +
               notice.notice +
               "); Drive-resident links and missions cannot be served until this is resolved.";
      status = "warn";
      break;
  }
  // Raises ok to warn and appends to the notice's text. A Reconnect notice already warns and keeps
  // its own text alone; the affected pairs can still be found through the flags in the list.
  if (status == "ok" && split_or_disagreeing) {
    detail +=
        " At least one accepted pair's records are split across both couriers or its stated "
        "courier disagrees with where its records live; the pairs list names them.";
    status = "warn";
  }
  Value f = finding("drive_lane", status, std::move(detail),
                    no_automated_heal("no automated heal — Google Drive is connected (or "
                                      "reconnected) through the Google sign-in flow on this Mac"));
  // Set even when there are no pairs, so readers find an array here in each drive_lane finding.
  f.as_object().set("pairs", Value(std::move(listed)));
  return f;
}

// For a connected lane the first match wins: reconnect needed, then a held notice, then a recent
// error class, then healthy. The order puts the state that needs the owner's action ahead of
// conditions it may have caused.
Value google_drive_lane_finding(const DriveLaneFacts& lane) {
  std::string detail;
  std::string_view status = "ok";
  if (lane.connected) {
    // Text for a connection without an email. With no errors and no poll yet, the detail ends "is
    // connected (drive.appdata scope connected (no email claim)); last poll pending".
    const std::string account =
        lane.email.value_or("drive.appdata scope connected (no email claim)");
    // Either signal is enough. Comparing against an engaged optional means an absent state is
    // simply unequal and does not count as a need to reconnect.
    if (lane.reconnect_required || lane.state == std::optional<std::string>("reconnect_needed")) {
      detail = "Google Drive appDataFolder authorization expired or was revoked (" + account +
               ") — reconnect needed; open Vorn Controls and click Reconnect Google (background "
               "token refresh is paused until reconnected)";
      status = "warn";
    } else if (lane.held_notice) {
      detail = "Google Drive appDataFolder lane is connected (" + account + ") but degraded: " +
               *lane.held_notice;
      status = "warn";
    } else if (lane.last_error_class) {
      detail = "Google Drive appDataFolder lane is connected (" + account +
               ") with recent error class '" + *lane.last_error_class + "'; last poll " +
               lane.last_poll_at.value_or("unknown");
      status = "warn";
    } else {
      detail = "Google Drive appDataFolder lane is connected (" + account + "); last poll " +
               lane.last_poll_at.value_or("pending");
    }
  } else if (lane.last_error_class) {
    // A disconnected lane warns only if an error class was recorded; without one it counts as an
    // optional feature not in use and the status stays ok.
    detail = "Google Drive appDataFolder lane is disconnected (last error class '" +
             *lane.last_error_class + "')";
    status = "warn";
  } else {
    detail =
        "Google Drive appDataFolder lane is not connected (optional — iPhone/iPad links use "
        "iCloud Drive; connect a Google account in Vorn Controls to pair an Android phone)";
  }
  Value f = finding("google_drive_lane", status, std::move(detail),
                    no_automated_heal("no automated heal — OAuth consent is owner-controlled in "
                                      "Vorn Controls (`vorn-controls://show`)"));
  Object& o = f.as_object();
  // The facts behind the sentence are repeated as separate members, so a program need not parse
  // the detail text.
  o.set("connected", Value(lane.connected));
  o.set("reconnect_required", Value(lane.reconnect_required));
  o.set("state", json::record::text_or_null(lane.state));
  o.set("email", json::record::text_or_null(lane.email));
  o.set("last_poll_at", json::record::text_or_null(lane.last_poll_at));
  o.set("last_error_class", json::record::text_or_null(lane.last_error_class));
  // Attached only when there is something to report; a null value leaves the member out.
  if (!lane.results_held.is_null()) o.set("results_held", lane.results_held);
  return f;
}

// Missing members fall back instead of failing: an entry without a provider becomes
// "provider_key:unknown", and one without a reason gets an empty detail. An unusable key is a warn
// and never a fail.
Value provider_finding(const Value& entry) {
  const std::string provider = json::string_member(entry, "provider").value_or("unknown");
  const std::string reason = json::string_member(entry, "reason").value_or("");
  const bool usable = json::bool_member(entry, "usable");
  // The heal object is built by hand in the shape of no_automated_heal, because its note includes
  // the entry's own reason.
  Value f = finding("provider_key:" + provider, usable ? "ok" : "warn", reason,
                    Value(Object{{"heal_id", Value("none")},
                                 {"status", Value("none")},
                                 {"platform_note",
                                  Value("no automated heal — BYOK keys are customer-provided: " +
                                        reason)}}));
  // Presence is kept apart from usability: a key from the capsule or the environment can be
  // present while the status is still warn.
  f.as_object().set("present", Value(json::bool_member(entry, "capsule_present") || json::bool_member(entry, "env_fallback")));
  return f;
}

// A fixed finding with no input: linking on macOS goes by QR, so there is no handler registration
// to check.
Value scheme_registration_finding() {
  return finding("scheme_registration", "ok",
                 "Quillmar Tallox for Mac links by QR (`kibo-mcp link` or the link_qr tool); no "
                 "vorn:// handler is used on macOS",
                 no_automated_heal("nothing to heal: linking does not use a URL handler on macOS"));
}

// A degraded seam takes precedence in the text, then active supervision, then its absence. The
// label doubles as the evidence of supervision: no label means no registered unit was observed.
Value platform_finding(const std::optional<std::string>& label,
                       const std::optional<std::string>& owner_app_problem) {
  const Value seams = platform_seams();
  std::string degraded;
  for (const Value& row : seams.as_array()) {
    // Only "fallback" counts as degraded. An "excluded" row such as url_scheme_registration is a
    // deliberate absence with a substitute and leaves the status alone.
    if (json::string_member(row, "support").value_or("") != "fallback") continue;
    if (!degraded.empty()) degraded += ", ";
    degraded += json::string_member(row, "name").value_or("");
  }
  std::string detail;
  std::string_view status = "ok";
  if (!degraded.empty()) {
    detail = "running with degraded seam(s): " + degraded;
    status = "warn";
  } else if (label) {
    detail = "every platform seam is implemented and supervision is active (unit '" + *label + "')";
  } else {
    detail = "every platform seam is implemented, but no supervision is observed — the " +
             std::string(kSupervisorKind) +
             " service unit is not registered, so the worker will not come back after a reboot "
             "or a crash. On a Mac run `kibo-mcp start` (or reinstall Quillmar Tallox for Mac); "
             "elsewhere install the unit from packaging/.";
    status = "warn";
  }
  // The owner socket serves Vorn Controls' methods only to the Controls installed for its
  // identity; without it the owner cannot grant, decide or link.
  if (owner_app_problem) {
    // Appended to whichever sentence was chosen above, so a missing Controls app turns even an
    // otherwise ok platform into a warn without hiding the supervision state.
    detail += "; Vorn Controls is not installed for its identity (" + *owner_app_problem +
              "): install it as root with `cmake --install <build folder>`";
    status = "warn";
  }
  // The heal note follows the label alone; a degraded seam or a missing Controls app is described
  // in the detail and not here.
  Value f = finding(
      "platform", status, std::move(detail),
      no_automated_heal(label ? "no issue — supervision is active"
                              : "no automated heal — enabling supervision is an explicit, "
                                "user-consented setup step, never something a diagnosis tool "
                                "does behind the customer's back: run `kibo-mcp start` on a Mac, "
                                "or see packaging/ for your OS"));
  Object& o = f.as_object();
  o.set("platform", Value(Object{{"platform", Value(std::string(kMacos))},
                               {"is_current", Value(true)},
                               {"supported", Value(true)},
                               {"service_supervisor", service_supervisor()},
                               {"seams", seams}}));
  o.set("service_unit_installed", Value(label.has_value()));
  o.set("service_unit", json::record::text_or_null(label));
  o.set("owner_app_installed_for_identity", Value(!owner_app_problem.has_value()));
  return f;
}

// ---------------------------------------------------------------- heals

Value heal_outcome(std::string_view id, std::string_view outcome, std::string detail) {
  // One row of the report's healed list. A heal that fails is also reported through its outcome
  // word, so the call goes on to later heals and still returns a full report.
  return Value(Object{{"heal_id", Value(std::string(id))},
                      {"outcome", Value(std::string(outcome))},
                      {"detail", Value(std::move(detail))}});
}

std::string unsupported_detail(const HealRegistryEntry& row) {
  return "no automated heal on this platform — " + std::string(row.manual_fallback);
}


// The applied flag is an output: it is left untouched when the platform offers no such request and
// is set for any other outcome, including a throttled or failed one. The caller uses it to decide
// whether the id counts as run.
Value materialization_heal(const HealRegistryEntry& row, const DoctorServices& services,
                           bool& applied) {
  const std::optional<platform::MaterializationOutcome> outcome =
      services.request_materialization(services.watch_folder() / "keys");
  if (!outcome) return heal_outcome(row.id, "skipped_unsupported_platform", unsupported_detail(row));
  applied = true;
  switch (*outcome) {
    case platform::MaterializationOutcome::Requested:
      return heal_outcome(row.id, "Fired", "brctl download requested for the keys folder");
    // A throttled request is a harmless outcome: an earlier request is recent enough, so no new
    // download is asked for.
    case platform::MaterializationOutcome::Throttled:
      return heal_outcome(row.id, "RateLimited",
                          "already requested recently — rate-limited, safe no-op");
    // Leaves the switch for the shared return below, which also gives the function a result on
    // every path.
    case platform::MaterializationOutcome::SpawnFailed: break;
  }
  return heal_outcome(row.id, "SpawnFailed", "brctl spawn failed");
}

// Syncs in up to two passes, first the shared keys folder and then the current pair's own
// subfolder, both recording into the same health file. The outcome reports the sum: 2 shared
// capsules and 1 for the pair give "3 capsule(s) synced".
Value courier_retry_heal(const platform::Context& context, const HealRegistryEntry& row,
                         const DoctorServices& services) {
  const fs::path watch = services.watch_folder();
  uint64_t synced = 0;
  if (auto config = context.config_dir()) {
    const fs::path health = core::courier_health_path(*config);
    synced = core::sync_capsules(context, watch / "keys", *config / "keys", health);
    auto scope = services.pairing_scope();
    // Three separate things can be absent: the scope may fail to load, there may be no pairing, or
    // the pairing may have no id. Each of them skips the second pass and leaves the shared sync in
    // place.
    if (scope && *scope && (*scope)->pair.pair_id && !(*scope)->pair.pair_id->empty()) {
      auto key = base64::decode((*scope)->pair.pair_key);
      // The decoded key serves only as a gate here and its bytes go no further. A pairing whose
      // key does not decode to at least 32 bytes gets no pass of its own.
      if (key && key->size() >= 32) {
        // The id is turned into a file name component before it joins the path. The same relative
        // path is used under the watch folder and the config directory, so source and destination
        // match.
        const fs::path sub = fs::path("keys") / ident::safe_file_component(*(*scope)->pair.pair_id);
        std::error_code ec;
        // The pair's folder may not have arrived yet; that is skipped quietly, and so is a failed
        // lookup.
        if (fs::exists(watch / sub, ec)) {
          synced += core::sync_capsules(context, watch / sub, *config / sub, health);
        }
      }
    }
  }
  return heal_outcome(row.id, "applied",
                      "bounded materialize-then-retry capsule sync ran — " +
                          std::to_string(synced) + " capsule(s) synced");
}

Value relaunch_heal(const platform::Context& context, const HealRegistryEntry& row,
                    const DoctorServices& services) {
  // Must come before the spawn: with a fresh heartbeat a runner is already at work, and another
  // one would compete with it for the same folder.
  if (runner_heartbeat_fresh(context)) {
    return heal_outcome(row.id, "noop_already_alive",
                        "runner heartbeat is fresh — no relaunch needed (liveness guard held)");
  }
  // The runner is this same program started with other arguments, so without its own path there is
  // nothing to launch.
  const std::string program = platform::current_program_path();
  if (program.empty()) {
    return heal_outcome(row.id, "spawn_failed",
                        "relaunch spawn failed: the running program's path is unknown");
  }
  process::Command watch;
  watch.program = program;
  watch.args = {"watch", "--dir", services.watch_folder().string()};
  // Null streams keep the long-lived child off the caller's input and output, which it would
  // otherwise share after this call has returned.
  watch.stdin_mode = process::Input::Null;
  watch.stdout_mode = process::Output::Null;
  watch.stderr_mode = process::Output::Null;
  // A session of its own separates the runner from the caller's terminal and process group, so it
  // can outlive the process that started it.
  watch.new_session = true;
  // Starts without waiting, since the runner is meant to keep going. The "applied" outcome
  // therefore means spawned, not that a new heartbeat was seen.
  auto started = context.processes->start(watch);
  if (!started) {
    return heal_outcome(row.id, "spawn_failed", "relaunch spawn failed: " + started.error().message);
  }
  // The runner lives on by itself; a detached thread reaps it so no zombie is left behind.
  std::thread([child = std::move(*started)]() mutable { child.reap(); }).detach();
  return heal_outcome(row.id, "applied", "spawned `kibo-mcp watch` — heartbeat was stale or absent");
}

// A nonzero signal takes precedence over the code: a process ended by signal 9 reads "signal 9",
// and one that returned 3 reads "exit status 3".
std::string describe_exit(const process::ExitStatus& status) {
  if (status.signal != 0) return "signal " + std::to_string(status.signal);
  return "exit status " + std::to_string(status.code);
}

Value restart_service_heal(const platform::Context& context, const HealRegistryEntry& row,
                           const DoctorServices& services) {
  // Looked up first, because without a registered unit there is nothing for launchd to restart,
  // whatever the heartbeat says.
  const std::optional<std::string> label = services.installed_service_label();
  if (!label) {
    return heal_outcome(row.id, "no_service_installed",
                        "no supervision is observed — the " + std::string(kSupervisorKind) +
                            " unit '" + std::string(kLaunchAgentLabel) +
                            "' is not registered (on a Mac run `kibo-mcp start` or reinstall "
                            "Quillmar Tallox for Mac; elsewhere install it from " +
                            std::string(kSupervisorInstallDoc) + "). Nothing to restart.");
  }
  // The kickstart below kills a running instance, so a live runner must be ruled out before it is
  // reached.
  if (runner_heartbeat_fresh(context)) {
    return heal_outcome(
        row.id, "noop_already_alive",
        "runner heartbeat is fresh — no service restart needed (liveness guard held)");
  }
  process::Command kickstart;
  // The tools table, never the search path: an MCP server runs with the AI app's PATH.
  kickstart.program = context.tool_path(platform::Tool::Launchctl).string();
  // The -k flag makes launchctl kill an existing instance before starting the service. The target
  // names the user's GUI domain: for user id 501 it is "gui/501/" followed by the installed label.
  kickstart.args = {"kickstart", "-k",
                    "gui/" + std::to_string(::getuid()) + "/" + *label};
  kickstart.stdin_mode = process::Input::Null;
  kickstart.stdout_mode = process::Output::Null;
  kickstart.stderr_mode = process::Output::Null;
  // This command is waited for, unlike the relaunch, so the time limit keeps a stuck launchctl
  // from holding up the doctor call.
  kickstart.timeout = services.restart_timeout;
  kickstart.kill_grace = std::chrono::milliseconds(500);
  // Shared start of the failure texts below, so each one names the supervisor and the unit.
  const std::string failed =
      std::string(kSupervisorKind) + " restart of '" + *label + "' failed: ";
  auto finished = context.processes->run(kickstart);
  if (!finished) return heal_outcome(row.id, "restart_failed", failed + finished.error().message);
  // Checked before the exit status, so a run cut off by the limit is reported as a timeout and not
  // by the way the process ended.
  if (finished->timed_out) {
    return heal_outcome(row.id, "restart_failed",
                        failed + "timed out after " +
                            std::to_string(services.restart_timeout.count()) + " s");
  }
  if (!finished->status.success()) {
    return heal_outcome(row.id, "restart_failed", failed + "exited with " +
                                                      describe_exit(finished->status));
  }
  // Success here means launchctl accepted the request; the new runner's heartbeat is not waited
  // for.
  return heal_outcome(row.id, "applied",
                      "asked " + std::string(kSupervisorKind) + " to restart '" + *label +
                          "' — heartbeat was stale or absent; the unit's keepalive policy (" +
                          std::string(kSupervisorKeepalive) + ") holds from here");
}

// Folds a failed read into "no scope", so a diagnosis can still be made. Input sources cannot tell
// the two apart from this value; a secret store problem reaches the report through its own input
// field.
std::optional<PairingScope> scope_or_none(const DoctorServices& services) {
  auto scope = services.pairing_scope();
  if (!scope) return std::nullopt;
  return *scope;
}

}  // namespace

// ---------------------------------------------------------------- registry and tables

const std::vector<HealRegistryEntry>& heal_registry() {
  // Built once and never changed afterwards, which is what lets find_heal hand out pointers into
  // it. A new row also needs its own branch in handle_runner_doctor, whose last branch takes any
  // id not named before it.
  static const std::vector<HealRegistryEntry> rows = {
      {"request_icloud_materialization",
       {"macos"},
       "open Finder, navigate to the Vorn Missions/keys folder in iCloud Drive, and manually "
       "trigger a download (right-click -> Download Now)"},
      {"courier_retry",
       {"macos", "linux", "windows"},
       "check that iCloud Drive is on and signed in on your Mac, then open Vorn on your phone and "
       "use Run on Desktop; Vorn sends the selected key to this Mac and waits for it to confirm"},
      {"relaunch_watch_worker", {"macos", "linux", "windows"}, "run `kibo-mcp start` on your Mac"},
      {"restart_runner_service",
       {"macos", "linux", "windows"},
       "install the runner service for your OS — see packaging/ (launchd plist on macOS, "
       "systemd --user unit on Linux, sc.exe service on Windows)"},
  };
  return rows;
}

// Returns owned copies in registry order, so the result does not depend on the table.
std::vector<std::string> heal_ids() {
  std::vector<std::string> ids;
  for (const HealRegistryEntry& row : heal_registry()) ids.emplace_back(row.id);
  return ids;
}

// An exact, case-sensitive match. The pointer refers to the static table and stays valid while the
// program runs; null marks an unknown id, which the tool call turns into an error result.
const HealRegistryEntry* find_heal(std::string_view id) {
  for (const HealRegistryEntry& row : heal_registry()) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

// Describes the supervisor for readers of the report. The argv is a template with a literal %UID%
// in it, while restart_service_heal builds the real command from the current user id and the
// installed label.
Value service_supervisor() {
  return Value(Object{
      {"declared_for", Value(std::string(kMacos))},
      {"kind", Value(std::string(kSupervisorKind))},
      {"unit_id", Value(std::string(kLaunchAgentLabel))},
      {"keepalive", Value(std::string(kSupervisorKeepalive))},
      {"restart_argv", Value(Array{Value("launchctl"), Value("kickstart"), Value("-k"),
                                   Value("gui/%UID%/" + std::string(kLaunchAgentLabel))})},
      {"install_doc", Value(std::string(kSupervisorInstallDoc))}});
}

// A fixed table of what the platform code supports, not a probe. Implemented rows leave the
// substitute empty; the excluded one says what takes its place. A support word of "fallback" would
// turn the platform finding into a warn.
Value platform_seams() {
  return Value(Array{
      seam("service_supervision", "implemented",
           "launchd user agent with KeepAlive=true relaunches a killed worker within one poll "
           "window",
           "", "packaging/macos/net.zentrak.vornp0.kibo-mcp.plist"),
      seam("single_instance_guard", "implemented",
           "flock(LOCK_EX|LOCK_NB) on a lock file under the config dir; kernel-released on "
           "process death, so no staleness window",
           "", "runner/watch/watch_lock"),
      seam("graceful_shutdown", "implemented",
           "SIGTERM (what launchd and systemd send to stop a unit) and SIGINT both drain "
           "in-flight streams",
           "", "runner/serve_api shutdown signal"),
      seam("icloud_capsule_lane", "implemented",
           "iCloud Drive container is readable at a known path and dataless placeholders can be "
           "materialized with brctl",
           "", "platform/icloud icloud_mission_dir, request_materialization"),
      seam("google_drive_app_data_lane", "implemented",
           "loopback OAuth 2.0 + PKCE (S256) with OS-protected refresh-token custody connects "
           "DriveAppDataStore over Drive v3 appDataFolder alongside the Apple iCloud lane",
           "", "runner/couriers/google_drive, runner/link/mac_link, runner/authority"),
      seam("url_scheme_registration", "excluded",
           "Quillmar Tallox for Mac is a command-line program with a LaunchAgent and no app "
           "bundle, so nothing registers vorn:// with LaunchServices",
           "the Mac links by QR: `kibo-mcp link` (or the link_qr MCP tool) shows the QR and the "
           "phone scans it",
           "runner/health/runner_doctor scheme_registration"),
      seam("security_scoped_bookmarks", "implemented",
           "CoreFoundation bookmark resolution lets a launchd-started worker reach a user-picked "
           "folder without a parent-process grant",
           "", "platform/folder_bookmark"),
      seam("dataless_detection", "implemented",
           "EDEADLK (errno 11) from a read is macOS's dataless-placeholder signal; brctl "
           "download materializes the file and the read is retried",
           "", "platform/icloud bounded reads, request_materialization"),
      seam("artifact_signing", "implemented",
           "Developer ID codesign + Apple notarization + stapled ticket; Gatekeeper verifies it "
           "offline at first launch",
           "", "the release build's signing step"),
  });
}

// Tells a finding's reader what became of a heal or whether it can be asked for. A heal that ran
// in this call wins over the need for it: courier_retry with 2 failures is "available", but
// "applied" once it was named in the same call.
Value heal_entry_for(const HealRegistryEntry& entry, bool needed,
                     const std::vector<std::string>& applied) {
  std::string_view status;
  std::string note;
  if (contains(applied, entry.id) && runs_on_macos(entry)) {
    status = "applied";
    // Applied means invoked and not necessarily successful, which is why the note points to the
    // outcome row.
    note = "invoked this call — see healed[] for the outcome detail";
  } else if (!runs_on_macos(entry)) {
    // Tested before the need, so a heal the platform cannot run is never advertised; its manual
    // fallback is given instead.
    status = "none";
    note = unsupported_detail(entry);
  } else if (needed) {
    status = "available";
    note = "available — name \"" + std::string(entry.id) +
           "\" in apply_heals of runner_doctor to invoke it at any time";
  } else {
    status = "none";
    note = "no issue detected — nothing to heal";
  }
  return Value(Object{{"heal_id", Value(std::string(entry.id))},
                      {"status", Value(std::string(status))},
                      {"platform_note", Value(std::move(note))}});
}

// Keeps the three members of a real heal entry, with "none" as id and status, so readers handle
// both kinds alike.
Value no_automated_heal(std::string_view note) {
  return Value(Object{{"heal_id", Value("none")},
                      {"status", Value("none")},
                      {"platform_note", Value(std::string(note))}});
}

// Reports the failure inside an ordinary tool result flagged with isError, so the caller receives
// the message as text content.
Value tool_error_result(std::string_view message) {
  return Value(Object{
      {"content", Value(Array{Value(Object{{"type", Value("text")},
                                           {"text", Value(std::string(message))}})})},
      {"isError", Value(true)}});
}

// ---------------------------------------------------------------- findings

std::vector<Value> doctor_findings(const DoctorInputs& inputs,
                                   const std::vector<std::string>& applied) {
  // The order here is the order in the report. Provider findings vary in number, one for each
  // entry, so a reader should look a finding up by its dimension and not by its position.
  std::vector<Value> findings;
  // Comes first because it changes how the rest is read: with the store unreadable, absent phones
  // and keys below are unknown. The finding is added only when there is a problem, so its absence
  // means none was given.
  if (inputs.secret_store_problem) {
    findings.push_back(finding(
        "secret_store", "fail",
        "this Mac's secret store can't be read (" + *inputs.secret_store_problem +
            "): the linked phones and provider keys below are unknown, not missing",
        no_automated_heal("Unlock the login Keychain, then run the doctor again.")));
  }
  findings.push_back(heartbeat_finding(inputs.heartbeat, applied));
  findings.push_back(capsule_sync_finding(inputs.consecutive_capsule_sync_failures,
                                          inputs.first_capsule_sync_failure_at, applied));
  findings.push_back(watch_lane_finding(inputs.watch_folder, inputs.watch_lane));
  findings.push_back(drive_lane_finding(inputs.drive_notice, inputs.pairs));
  findings.push_back(google_drive_lane_finding(inputs.drive_lane));
  for (const Value& entry : inputs.provider_entries) findings.push_back(provider_finding(entry));
  findings.push_back(scheme_registration_finding());
  findings.push_back(platform_finding(inputs.service_label, inputs.owner_app_problem));
  return findings;
}

CollectedFindings collect_findings(const DoctorInputSource& source,
                                   const std::optional<PairingScope>& scope,
                                   const std::vector<std::string>& applied) {
  // The source is asked once, so the pairing status and the findings describe the same set of
  // gathered facts.
  const DoctorInputs inputs = source(scope);
  return {inputs.pairing_status, doctor_findings(inputs, applied)};
}

// ---------------------------------------------------------------- report and signing

Value build_doctor_report(const core::PairingStatus& pairing_status, std::vector<Value> findings,
                          std::vector<Value> healed, Value receipt_key_storage,
                          const time::Clock& clock) {
  // Consumes the findings and healed rows by moving them into the report. The time comes from the
  // clock passed in, and next_action is lifted from the pairing status to the top level so a
  // reader finds it without digging.
  return Value(Object{
      {"schema", Value(std::string(kDoctorReportSchema))},
      {"generated_at", Value(time::format_rfc3339(clock.now(), time::Fraction::AsNeeded,
                                                  time::UtcSuffix::PlusZero))},
      {"pairing_state", core::pairing_status_to_json(pairing_status)},
      {"findings", Value(Array(std::make_move_iterator(findings.begin()),
                               std::make_move_iterator(findings.end())))},
      {"healed", Value(Array(std::make_move_iterator(healed.begin()),
                             std::make_move_iterator(healed.end())))},
      {"receipt_key_storage", std::move(receipt_key_storage)},
      {"next_action", Value(pairing_status.next_action)}});
}

// Gathers the storage description and the signing key independently, so a failure in one still
// leaves the other usable. On return either the key is set or key_error says why it is not.
ReceiptKeyFacts receipt_key_facts(const platform::Context& context, const fs::path& key_file) {
  ReceiptKeyFacts facts;
  // The storage question is asked for the key file's folder. A failure becomes an error object in
  // the report and does not stop the load below.
  auto storage = receipt_key_storage(context, key_file.parent_path());
  facts.storage = storage ? storage->to_json()
                          : Value(Object{{"error", Value(storage.error().message())}});
  auto seed = load_receipt_key(context, key_file);
  if (!seed) {
    facts.key_error = seed.error().message();
    // This one kind of failure is also recorded in the storage facts, with the service and path
    // involved, so the report itself shows the conflict and not just the log. The object check
    // comes first because a member can be set only on an object.
    if (seed.error().kind == ReceiptKeyError::Kind::KeychainFileConflict &&
        facts.storage.is_object()) {
      facts.storage.as_object().set("legacy_file_conflict", Value(Object{{"service", Value(seed.error().service)},
                       {"path", Value(seed.error().text)}}));
    }
    return facts;
  }
  // A seed that loads can still be refused as a key; that ends like a failed load, with the reason
  // kept and the key unset.
  auto key = crypto::SigningKey::from_seed(*seed);
  if (!key) {
    facts.key_error = key.error().message();
    return facts;
  }
  facts.key.emplace(std::move(*key));
  return facts;
}

// Reduces the signing error to its text, so both callers can log it in the same way as key_error.
// The report is only read, which lets the plain text be delivered whether or not signing works.
Result<crypto::SignedReceipt, std::string> sign_report(const crypto::SigningKey& key,
                                                       const Value& report) {
  auto signed_report = crypto::sign_receipt(key, report);
  if (!signed_report) return err(signed_report.error().message());
  return std::move(*signed_report);
}

// ---------------------------------------------------------------- cadence and tool

std::string doctor_report_text(const Value& report) {
  // Sorted keys make the text independent of the order in which members were added, so two reports
  // can be compared line by line. This text is for display; signing works from the report value
  // itself.
  json::WriteOptions options;
  options.pretty = true;
  options.indent = 2;
  options.sort_keys = true;
  options.terminal_safe = true;
  return json::write(report, options);
}

void doctor_cadence_tick(const platform::Context& context, const fs::path& config_dir,
                         const DoctorServices& services) {
  // Uses the periodic input source instead of the tool's, and an empty applied list because no
  // heal runs here; a needed heal can show as available but never as applied.
  const CollectedFindings collected = collect_findings(
      services.cadence_inputs, scope_or_none(services), {});
  ReceiptKeyFacts facts = receipt_key_facts(context, receipt_key_file_in(config_dir));
  const Value report = build_doctor_report(collected.pairing_status, collected.findings, {},
                                           std::move(facts.storage), *context.clock);
  // The plain report is written before any signing is tried, so a missing key costs only the
  // signed copy.
  const fs::path plain = config_dir / kDoctorReportFile;
  // The atomic write replaces the file as a whole, so a reader never meets a half-written report.
  // A failure is logged and the tick goes on to signing, since the signed file is a separate
  // write.
  if (Status written = files::atomic_write(plain, doctor_report_text(report), context.atomic_stage_dir()); !written) {
    log::warn(kDoctorTarget, "runner_doctor cadence write to " + plain.string() + " failed (" +
                                 written.error() + "); report not persisted this cycle");
  }
  // Ends the tick without writing the signed file; one left by an earlier pass stays as it was,
  // and its generated_at member tells its age.
  if (!facts.key) {
    log::warn(kDoctorTarget,
              "runner_doctor cadence signing unavailable (" + facts.key_error + "); plain report only");
    return;
  }
  // Signs the same report value that was written in plain form, so the two files of one tick carry
  // the same content and time.
  auto signed_report = sign_report(*facts.key, report);
  if (!signed_report) {
    log::warn(kDoctorTarget, "runner_doctor cadence signing unavailable (" +
                                 signed_report.error() + "); plain report only");
    return;
  }
  const std::string text = crypto::write_signed_receipt_pretty(*signed_report);
  if (Status written = files::atomic_write(config_dir / kDoctorSignedReportFile, text, context.atomic_stage_dir()); !written) {
    log::warn(kDoctorTarget, "runner_doctor signed-cadence write failed: " + written.error());
  }
}

Value handle_runner_doctor(const platform::Context& context, const Value& arguments,
                           const fs::path& receipt_key_file, const DoctorServices& services) {
  // Read once before the heals and reused for the findings, so the whole call describes one
  // pairing.
  const std::optional<PairingScope> scope = scope_or_none(services);
  // The heal ids of the call: the texts of an `apply_heals` array, in order; nothing else.
  const std::vector<std::string> requested = json::Arguments(arguments).texts("apply_heals");
  // Checks the whole list before running anything, so one unknown id means no heal runs:
  // ["courier_retry", "x"] returns an error and syncs nothing.
  for (const std::string& id : requested) {
    if (find_heal(id) == nullptr) {
      return tool_error_result("unknown heal_id '" + id + "' — not in the doctor's heal registry");
    }
  }
  std::vector<Value> healed;
  std::vector<std::string> applied;
  // Runs in the order given. A repeated id is run again and gets a second row in healed.
  for (const std::string& id : requested) {
    // Cannot be null, because the loop above has already returned for any unknown id.
    const HealRegistryEntry& row = *find_heal(id);
    if (!runs_on_macos(row)) {
      healed.push_back(heal_outcome(row.id, "skipped_unsupported_platform", unsupported_detail(row)));
      continue;
    }
    // Assumes the heal ran. Only the materialization heal can withdraw that, by leaving its flag
    // false when the platform offers no such request.
    bool ran = true;
    if (row.id == "request_icloud_materialization") {
      ran = false;
      healed.push_back(materialization_heal(row, services, ran));
    } else if (row.id == "courier_retry") {
      healed.push_back(courier_retry_heal(context, row, services));
    } else if (row.id == "relaunch_watch_worker") {
      healed.push_back(relaunch_heal(context, row, services));
    } else {
      // Reached for restart_runner_service, the one registry id not named in the branches above.
      healed.push_back(restart_service_heal(context, row, services));
    }
    // Records that the heal was invoked, whatever its outcome; heal_entry_for turns this into the
    // "applied" status.
    if (ran) applied.emplace_back(row.id);
  }
  // Collected after the heals, so the findings reflect the inputs as they are now and the applied
  // list is complete.
  CollectedFindings collected = collect_findings(services.inputs, scope, applied);
  ReceiptKeyFacts facts = receipt_key_facts(context, receipt_key_file);
  const Value report =
      build_doctor_report(collected.pairing_status, std::move(collected.findings),
                          std::move(healed), std::move(facts.storage), *context.clock);
  // The first content item is the readable report; a signed copy follows as a second item when
  // signing succeeds, so a reader of the first item is served either way.
  Array content{Value(Object{{"type", Value("text")}, {"text", Value(doctor_report_text(report))}})};
  std::string signing_error = facts.key_error;
  if (facts.key) {
    auto signed_report = sign_report(*facts.key, report);
    if (signed_report) {
      content.push_back(Value(Object{
          {"type", Value("text")},
          {"text", Value(crypto::write_signed_receipt_pretty(*signed_report))}}));
      return Value(Object{{"content", Value(std::move(content))}});
    }
    // Replaces the empty key error with the signing error, so the warning below names the step
    // that failed.
    signing_error = signed_report.error();
  }
  log::warn(kDoctorTarget,
            "runner_doctor report signing unavailable (" + signing_error + "); delivering unsigned");
  // An unsigned report is still a successful result, without isError; the missing second content
  // item is how the caller can tell.
  return Value(Object{{"content", Value(std::move(content))}});
}

// Takes each callable by value and moves it into its member. The functions above call them without
// testing for an empty one, so each must be set. The restart timeout read by restart_service_heal
// is not a parameter here.
DoctorServices::DoctorServices(DoctorInputSource inputs_in, DoctorInputSource cadence_inputs_in,
                               std::function<Result<std::optional<PairingScope>>()> pairing_scope_in,
                               MaterializationRequest request_materialization_in,
                               std::function<fs::path()> watch_folder_in,
                               std::function<std::optional<std::string>()> installed_service_label_in)
    : inputs(std::move(inputs_in)),
      cadence_inputs(std::move(cadence_inputs_in)),
      pairing_scope(std::move(pairing_scope_in)),
      request_materialization(std::move(request_materialization_in)),
      watch_folder(std::move(watch_folder_in)),
      installed_service_label(std::move(installed_service_label_in)) {}

}  // namespace kibo::runner
