/*
 * Runs the watch command: one mission source (a GitHub repository, a Gmail query, an IMAP mailbox
 * or a folder) is chosen, prepared and then driven by `watch_loop` until that returns. Each source
 * takes its instance lock before it starts the repository authority, and builds its poll step
 * after both. The courier steps turn a `DurableOutcome` into a `CourierHandling`, while the folder
 * step works with a `FolderHandling`. Beside the source, a `LoopDriveLane` carries the Drive
 * connection, beat and held results from cycle to cycle; the loop's hooks refer to it by
 * reference, so it has to outlive them. A folder is also probed, and if it is the iCloud one
 * waited for, before its lock is taken.
 */
#include "runner/watch/watch_command.h"

#include <dirent.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "base/number.h"
#include "core/courier_health/courier_health.h"
#include "core/repository_authority/link_checks.h"
#include "core/settings/watch_config.h"
#include "platform/folder_bookmark.h"
#include "runner/authority/authority_services.h"
#include "runner/authority/mcp_requests.h"
#include "runner/authority/owner_ipc_courier.h"
#include "runner/authority/owner_link_services.h"
#include "runner/authority/runner_repository_binding.h"
#include "runner/cli/config.h"
#include "runner/cli/output.h"
#include "runner/couriers/github_courier.h"
#include "runner/couriers/mail_courier.h"
#include "runner/couriers/mail_tls.h"
#include "runner/keys/runner_receipt_key.h"
#include "runner/link/link_qr.h"
#include "runner/link/mac_link_pairs.h"
#include "runner/link/unlink.h"
#include "runner/missions/runner_services.h"
#include "runner/missions/test_request.h"
#include "runner/missions/unsigned_lane.h"
#include "runner/services/outcome_log.h"
#include "runner/watch/drive_beat.h"
#include "runner/watch/durable_execution.h"
#include "runner/watch/google_drive_connect.h"
#include "runner/watch/mission_resume.h"
#include "runner/watch/watch_drive_lane.h"
#include "runner/watch/watch_lock.h"
#include "runner/watch/watch_shutdown.h"

namespace kibo::runner {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kibo_mcp::watch";

// Creates the folder if it is missing, then opens it once. Creation alone proves too little, since
// it also succeeds for an existing folder that refuses to be listed. The errno is kept in the
// error because `wait_for_watch_folder` decides by it whether waiting makes sense.
Result<void, platform::IoError> probe_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Err(platform::IoError::from_errno(ec.value()));
  DIR* listing = ::opendir(folder.c_str());
  // errno is read at once, before another call can overwrite it.
  if (listing == nullptr) return Err(platform::IoError::from_errno(errno));
  ::closedir(listing);
  return {};
}

// KIBO_IMAP_PORT: an unsigned 16-bit number as the shared reader takes it (untrimmed), else
// 993, silently.
uint16_t imap_port(const platform::Context& context) {
  auto text = context.text_variable("KIBO_IMAP_PORT");
  if (!text || text->empty()) return 993;
  // The bound of 65535 keeps the cast below from cutting off digits: "1143" gives 1143, while
  // "70000" is refused by the reader and gives 993.
  const Result<uint64_t> port = number::parse_unsigned(*text, 65535);
  return port ? static_cast<uint16_t>(*port) : uint16_t{993};
}

// The lister holds a reference, so the store must outlive it. The store is asked anew at each
// call, not once when the lister is made.
AcceptedPairLister pair_lister(const DeviceLinkKeyStore& store) {
  return [&store]() -> Result<std::vector<std::string>> { return accepted_pair_ids(store); };
}

// Translates a journaled run into the courier's terms. `delivers()` is asked first; only an
// outcome without a delivery is sorted by `temporary`, into Deferred (a passing failure) or
// Refused (a final one), with the failure text as the reason.
CourierHandling courier_handling(DurableOutcome outcome) {
  CourierHandling h;
  if (outcome.delivers()) {
    h.kind = CourierHandling::Kind::Result;
    h.result = std::move(outcome.result);
  } else {
    h.kind = outcome.temporary ? CourierHandling::Kind::Deferred : CourierHandling::Kind::Refused;
    h.reason = std::move(outcome.failure);
  }
  return h;
}

// The folder and the guard for access to it travel together: the guard has to stay alive as long
// as the folder is used, and `folder_source` lets go of it last.
struct ChosenFolder {
  fs::path folder;
  FolderAccessGuard access;
};

// --dir, else the bookmark of watch.json (falling back with a WARN), else the configured or
// default folder.
Result<ChosenFolder> choose_folder(const platform::Context& context,
                                   const commands::Watch& options,
                                   const core::WatchConfig& config) {
  // The path of watch.json is handed to `missions_dir` in both calls below, so it counts with
  // `--dir` as well as without it.
  std::optional<fs::path> configured;
  if (config.dir) configured = fs::path(*config.dir);
  // Decided before the bookmark is touched, so an explicit folder works without resolving the
  // bookmark or warning about it.
  if (options.dir) {
    auto dir = platform::missions_dir(context, fs::path(*options.dir), configured);
    if (!dir) return Err(std::move(dir).error());
    return ChosenFolder{*dir, FolderAccessGuard(*dir)};
  }
  if (config.bookmark) {
    auto resolved = platform::resolve_folder_bookmark(*config.bookmark);
    if (resolved) {
      // A stale bookmark has still resolved to a folder, so this run uses that folder and only
      // warns. A bookmark that does not resolve falls through to the configured path instead.
      if (resolved->stale) {
        log::warn(kTarget,
                  "folder bookmark is stale — run `kibo-mcp configure-watch --dir <folder>` "
                  "again");
      }
      return ChosenFolder{resolved->folder, FolderAccessGuard(resolved->folder)};
    }
    log::warn(kTarget, "could not open user-selected folder; using configured path",
              {{"error", json::Value(resolved.error())}});
  }
  auto dir = platform::missions_dir(context, std::nullopt, configured);
  if (!dir) return Err(std::move(dir).error());
  return ChosenFolder{*dir, FolderAccessGuard(*dir)};
}

// Declared ahead of its definition because the mail and GitHub sources above it call it.
Status courier_watch_loop(const platform::Context& context, const commands::Watch& options,
                          WatchCommandServices& services, const fs::path& config_dir,
                          const SignedMissionRun& signed_run, const WatchLoopSettings& settings,
                          const PollStep& poll);

// The courier loop around one mail cycle: the handler, the beat and the drop count of the
// cycle, no lane folder.
Status mail_courier_loop(const platform::Context& context, const commands::Watch& options,
                         WatchCommandServices& services, const fs::path& config_dir,
                         const std::function<Result<std::vector<ProcessedMission>>(const MailCycleHooks&)>& cycle) {
  const RunnerServices& runner = services.runner;
  const SignedMissionRun signed_run = signed_mission_run(context, runner);
  const DeviceLinkKeyStore& store = services.key_store;
  // This step and the handlers inside it capture locals and parameters by reference. That holds
  // because `courier_watch_loop` runs the whole loop before this function returns; the step must
  // not be stored anywhere that lives longer.
  PollStep poll = [&](PollCycle& poll_cycle) -> Result<std::vector<ProcessedMission>> {
    // Built afresh for each poll, since the hooks use that cycle's beat and courier-health path.
    MailCycleHooks hooks;
    hooks.handle = [&](const core::MissionEnvelope& mission) {
      return courier_handling(
          run_journaled_courier_mission(context, signed_run, mission, store, config_dir));
    };
    hooks.beat_once = poll_cycle.beat_once;
    hooks.record_drop = [&](std::string_view id, std::string_view reason) {
      record_unauthorized_drop(context, poll_cycle.courier_health, id, reason);
    };
    // Deferrals are counted apart from drops: a deferred mission has met a temporary failure, not
    // a refusal.
    hooks.record_deferral = [&](std::string_view id, std::string_view reason) {
      core::record_mission_deferral(context, poll_cycle.courier_health, id, reason);
    };
    return cycle(hooks);
  };
  // `lane` stays unset, which tells the loop that there is no folder for lane beats or repository
  // bindings.
  WatchLoopSettings settings;
  settings.once = options.once;
  settings.interval_secs = options.interval;
  settings.config_dir = config_dir;
  settings.pairs = pair_lister(store);
  return courier_watch_loop(context, options, services, config_dir, signed_run, settings, poll);
}

// The token is checked before the lock is taken and the authority started, so a missing variable
// ends the command without touching either. Later failures return early and leave the release to
// the destructors.
Status github_source(const platform::Context& context, const commands::Watch& options,
                     WatchCommandServices& services, const fs::path& config_dir) {
  auto token = context.text_variable("KIBO_GITHUB_TOKEN");
  if (!token) return err(std::string("set KIBO_GITHUB_TOKEN to use the github courier"));
  GithubCourierConfig config;
  config.token = *token;
  config.repo = *options.github;
  // The branch and both folders have defaults: with none of the options given, missions are read
  // from `missions` and results go to `results` on `main`.
  config.branch = options.branch.value_or("main");
  config.missions_dir = options.missions_dir.value_or("missions");
  config.results_dir = options.results_dir.value_or("results");
  config.api_base = github_api_base(context);
  log::info(kTarget, "watching github repo",
            {{"owner_repo", json::Value(config.repo)},
             {"branch", json::Value(config.branch)},
             {"missions_dir", json::Value(config.missions_dir)},
             {"results_dir", json::Value(config.results_dir)}});
  // The lock is named by the kind of source and the repository, so watchers of two different
  // repositories do not share a name. The local holds it until this function returns, after the
  // loop has ended.
  auto lock = watch_instance_lock(context, options.once, "github", config.repo);
  if (!lock) return err(std::move(lock).error());
  // Declared after the lock and therefore destroyed before it: the authority is gone by the time
  // the lock is given up.
  auto authority = services.start_authority(options.once, config_dir);
  if (!authority) return err(std::move(authority).error());
  // The receipt key file is optional; without one the configuration keeps its default and the
  // courier still runs.
  if (auto key_file = receipt_key_file(context)) config.receipt_key_file = *key_file;
  // Twins that could not be committed wait beside the kept results, across restarts.
  config.kept_twins_dir = mission_resume_dir(config_dir);

  const RunnerServices& runner = services.runner;
  const SignedMissionRun signed_run = signed_mission_run(context, runner);
  const DeviceLinkKeyStore& store = services.key_store;
  // The same wiring as in the mail loop, but over `GithubCycleHooks`. `config` is captured by
  // reference and serves every cycle, so a changed token variable is not picked up while the loop
  // runs.
  PollStep poll = [&](PollCycle& cycle) -> Result<std::vector<ProcessedMission>> {
    GithubCycleHooks hooks;
    hooks.handle = [&](const core::MissionEnvelope& mission) {
      return courier_handling(
          run_journaled_courier_mission(context, signed_run, mission, store, config_dir));
    };
    hooks.beat_once = cycle.beat_once;
    hooks.record_drop = [&](std::string_view id, std::string_view reason) {
      record_unauthorized_drop(context, cycle.courier_health, id, reason);
    };
    hooks.record_deferral = [&](std::string_view id, std::string_view reason) {
      core::record_mission_deferral(context, cycle.courier_health, id, reason);
    };
    return run_github_courier(context, config, hooks);
  };
  WatchLoopSettings settings;
  settings.once = options.once;
  settings.interval_secs = options.interval;
  settings.config_dir = config_dir;
  settings.pairs = pair_lister(store);
  return courier_watch_loop(context, options, services, config_dir, signed_run, settings, poll);
}

// The Drive lane of a loop instance across the loop: its beat thread and this cycle's
// connection.
struct LoopDriveLane {
  // Shared with the command's services, unlike the members below, which belong to this one loop.
  std::shared_ptr<WatchDriveLane> lane;
  // Filled only when a beat thread was really started. Every user tests it first, and an empty
  // value also marks a thread that has already been stopped.
  std::optional<DriveBeatHandle> beat;
  // Replaced at each cycle's connection step, and empty when the cycle may not or could not
  // connect.
  std::optional<DriveConnection> connection;
  // Results built but not yet written to Drive, kept across the cycles and on disk.
  HeldDriveResults held;
  // How one Drive mission is run; handed to `drive_mission_cycle` together with the held results.
  DriveMissionLaneRun run_lane;
};

// Every loop instance's housekeeping: the doctor and the Controls overlay of the services, the
// repository bindings given, the Drive beat and the Drive mission cycle after the poll (with
// the lane folder's beats for a folder instance).
WatchLoopHooks loop_hooks(const platform::Context& context, const commands::Watch& options,
                          const WatchCommandServices& services, const fs::path& config_dir,
                          const std::optional<fs::path>& folder, LoopDriveLane& drive,
                          const AcceptedPairLister& pairs,
                          WatchLoopHooks::RepositoryBindingsRefresh refresh_repository_bindings) {
  // The arguments follow the order of the `WatchLoopHooks` constructor. Several neighbours are
  // callables of similar shape, so a swap may still compile. The hooks capture `drive` and
  // `context` by reference; the folder, the configuration path and the pair lister are copied into
  // the last one.
  return WatchLoopHooks(
      services.doctor_tick, services.refresh_controls_overlay,
      std::move(refresh_repository_bindings),
      [&drive](bool may_connect) {
        // Assigned in both cases, so a cycle that may not connect drops the connection of the
        // cycle before it.
        drive.connection = may_connect ? drive.lane->open_drive_connection() : std::nullopt;
        if (drive.beat) {
          // The beat thread is told even when there is no connection: passing none takes the
          // previous cycle's store away from it.
          set_drive_beat_store(*drive.beat->shared,
                               drive.connection ? std::optional<DriveBeatStore>(
                                                      drive_beat_store_of(*drive.connection))
                                                : std::nullopt);
        }
      },
      [&context, &drive, once = options.once] {
        // A start may yield no handle, for example under `--once`; the other hooks then find
        // `drive.beat` empty and do nothing.
        auto started = start_drive_beat(context, once, true);
        drive.beat.reset();
        if (started) drive.beat.emplace(std::move(*started));
      },
      [&drive](LivenessState state) {
        if (drive.beat) set_drive_beat_state(*drive.beat->shared, state);
      },
      [&drive](bool stopping) {
        // Moving from an optional does not empty it, so the reset on the next line is needed.
        // Without it the check after `watch_loop` would find the handle still set and stop the
        // same thread a second time.
        if (drive.beat) stop_drive_beat(std::move(drive.beat), stopping);
        drive.beat.reset();
      },
      [&drive] {
        // Only sets the state and leaves the handle in place. This runs on the stop thread while
        // the loop may still be working with the handle; ending the beat thread is left to the
        // hook above.
        if (drive.beat) set_drive_beat_state(*drive.beat->shared, LivenessState::Stopped);
      },
      [&context, &drive, config_dir, folder, pairs](LaneBeatLatch& beats) {
        // The beat handle goes in as a pointer that is null when no thread runs. `held` and
        // `run_lane` are the loop's own, so a result not written to Drive in this cycle is still
        // there for the next one.
        return drive_mission_cycle(context, beats, *drive.lane, config_dir, folder, pairs,
                                   drive.connection, drive.beat ? &*drive.beat : nullptr,
                                   drive.held, drive.run_lane);
      });
}

// The folder instance's repository bindings, over the device link and the Drive lane.
WatchLoopHooks::RepositoryBindingsRefresh folder_bindings(const platform::Context& context,
                                                          const DeviceLinkKeyStore& store,
                                                          LoopDriveLane& drive) {
  // The store is copied into the hook, while `drive` is referred to and must outlive it.
  return [&context, &drive, store](const fs::path& lane_folder) {
    BindingPairSources sources = default_binding_pair_sources(context, store);
    // Replaces the default Drive sources with this loop's own lane, so pairs and connection state
    // are those of the lane the loop really uses. Both are asked when the refresh needs them, not
    // when the hook is made.
    sources.drive_cached_pairs = [&drive] { return drive.lane->accepted_pairs(); };
    sources.drive_connected = [&drive] { return drive.lane->connected(); };
    return refresh_runner_repository_bindings(context, lane_folder, sources);
  };
}

// A courier instance's loop: no lane folder and no repository bindings, the Drive mission
// lane after each poll as in every instance.
Status courier_watch_loop(const platform::Context& context, const commands::Watch& options,
                          WatchCommandServices& services, const fs::path& config_dir,
                          const SignedMissionRun& signed_run, const WatchLoopSettings& settings,
                          const PollStep& poll) {
  // The values follow the member order: lane, beat, connection, held results, run lane. The beat
  // and the connection start empty and are filled by the hooks.
  LoopDriveLane drive{services.drive_lane, std::nullopt, std::nullopt, {},
                      durable_drive_mission_lane(context, signed_run, services.key_store)};
  // Names the file before the loop starts, so that it is known by the time the first cycle holds a
  // result.
  drive.held.keep_in(config_dir / kDriveHeldResultsFile);
  // Without a lane folder the loop never asks for repository bindings.
  const WatchLoopHooks hooks =
      loop_hooks(context, options, services, config_dir, std::nullopt, drive, settings.pairs,
                 [](const fs::path&) -> Status { return {}; });
  Status ran = watch_loop(context, settings, poll, hooks);
  // The loop's own hook normally stops the beat and clears the handle. This covers a return from
  // `watch_loop` that left the thread running; after a normal end it does nothing.
  if (drive.beat) stop_drive_beat(std::move(drive.beat), stop_requested());
  return ran;
}

// Checks the variables, then takes the lock and starts the authority, and builds the sign-in only
// after that. The checks look at presence alone, so a value that is present but unusable can
// surface only later, from `gmail_auth_from_environment` or the courier.
Status gmail_source(const platform::Context& context, const commands::Watch& options,
                    WatchCommandServices& services, const fs::path& config_dir) {
  // The refresh token is looked at first and needs both client variables. With it set, a missing
  // client id is an error even if `KIBO_GMAIL_TOKEN` is set too; the fixed token counts only when
  // there is no refresh token.
  if (context.text_variable("KIBO_GMAIL_REFRESH_TOKEN")) {
    if (!context.text_variable("GOOGLE_CLIENT_ID")) {
      return err(std::string("set GOOGLE_CLIENT_ID to use Gmail OAuth refresh"));
    }
    if (!context.text_variable("GOOGLE_CLIENT_SECRET")) {
      return err(std::string("set GOOGLE_CLIENT_SECRET to use Gmail OAuth refresh"));
    }
  } else if (!context.text_variable("KIBO_GMAIL_TOKEN")) {
    return err(std::string(
        "set KIBO_GMAIL_REFRESH_TOKEN (+ GOOGLE_CLIENT_ID/GOOGLE_CLIENT_SECRET) for "
        "auto-refresh, or KIBO_GMAIL_TOKEN for a fixed access token"));
  }
  log::info(kTarget, "watching gmail", {{"query", json::Value(*options.mail)}});
  auto lock = watch_instance_lock(context, options.once, "gmail", *options.mail);
  if (!lock) return err(std::move(lock).error());
  auto authority = services.start_authority(options.once, config_dir);
  if (!authority) return err(std::move(authority).error());
  auto auth = gmail_auth_from_environment(context);
  if (!auth) return err(std::move(auth).error());
  GmailCourierConfig config;
  config.query = *options.mail;
  config.auth = std::move(*auth);
  config.base = gmail_endpoints(context).base;
  // The IMAP source derives its ledger path in the same way, so both mail sources name the same
  // file for one configuration folder.
  config.replied_ledger = replied_ledger_path(config_dir);
  if (auto key_file = receipt_key_file(context)) config.receipt_key_file = *key_file;
  // Both captures are locals of this call; `mail_courier_loop` returns only after the last cycle,
  // so they stay valid throughout.
  return mail_courier_loop(context, options, services, config_dir, [&](const MailCycleHooks& hooks) {
    return run_gmail_courier(context, config, hooks);
  });
}

Status imap_source(const platform::Context& context, const commands::Watch& options,
                   WatchCommandServices& services, const fs::path& config_dir) {
  // The lock and the authority come before the variables here.
  auto lock = watch_instance_lock(context, options.once, "imap", *options.imap);
  if (!lock) return err(std::move(lock).error());
  auto authority = services.start_authority(options.once, config_dir);
  if (!authority) return err(std::move(authority).error());
  // From here on a missing variable returns with the lock held and the authority running; their
  // destructors release the authority first, then the lock.
  auto host = require_mail_env(context, "KIBO_IMAP_HOST");
  if (!host) return err(std::move(host).error());
  const uint16_t port = imap_port(context);
  std::string values[4];
  // The order fixes the meaning of `values`: 0 is the SMTP host, 1 the user, 2 the password, 3 the
  // sender. A name inserted in the middle shifts every use below.
  const char* names[4] = {"KIBO_SMTP_HOST", "KIBO_MAIL_USER", "KIBO_MAIL_PASS", "KIBO_MAIL_FROM"};
  for (size_t i = 0; i < 4; ++i) {
    auto value = require_mail_env(context, names[i]);
    // Stops at the first name that fails, so the error concerns one variable at a time, in the
    // order of the array.
    if (!value) return err(std::move(value).error());
    values[i] = std::move(*value);
  }
  ImapCourierConfig config;
  config.imap.host = *host;
  config.imap.port = port;
  // One account serves both directions: user and password go to IMAP here and to SMTP below, and
  // only the hosts differ.
  config.imap.user = values[1];
  config.imap.password = values[2];
  config.imap.mailbox = *options.imap;
  config.imap.ca_file = mail_test_ca_file(context);
  config.smtp.host = values[0];
  config.smtp.user = values[1];
  config.smtp.password = values[2];
  config.smtp.from = values[3];
  config.smtp.ca_file = config.imap.ca_file;
  // Replies go to port 465; only tests move it.
  if (auto test_port = context.text_variable("KIBO_MCP_TEST_SMTP_PORT")) {
    // Zero, text that is not a number and values above 65535 are ignored, which leaves the port at
    // its default.
    if (const Result<uint64_t> p = number::parse_unsigned(*test_port, 65535); p && *p != 0) {
      config.smtp.port = static_cast<uint16_t>(*p);
    }
  }
  config.replied_ledger = replied_ledger_path(config_dir);
  if (auto key_file = receipt_key_file(context)) config.receipt_key_file = *key_file;
  log::info(kTarget, "watching imap",
            {{"username", json::Value(config.imap.user)}, {"host", json::Value(*host)}});
  return mail_courier_loop(context, options, services, config_dir, [&](const MailCycleHooks& hooks) {
    return run_imap_courier(context, config, hooks);
  });
}

// The order matters: the folder is chosen and made available, then locked, then looked through for
// interrupted claims, and only then do the authority and the loop start. Being the iCloud folder
// or not decides three things: whether an unavailable folder is waited for, whether a first result
// is kept, and which handler runs the missions.
Status folder_source(const platform::Context& context, const commands::Watch& options,
                     WatchCommandServices& services, const fs::path& config_dir) {
  const core::WatchConfig config = core::load_watch_config(context);
  auto chosen = choose_folder(context, options, config);
  if (!chosen) return err(std::move(chosen).error());
  const fs::path folder = chosen->folder;

  const auto icloud = platform::icloud_mission_dir(context);
  const bool is_icloud = icloud && same_path_components(*icloud, folder);
  // A `--once` run never waits for iCloud; it reports the probe's error at once.
  const bool may_wait = is_icloud && !options.once;
  auto available =
      wait_for_watch_folder(context, folder, may_wait, services.daemon_error, services.folder_wait);
  if (!available) {
    return err("watch folder " + folder.string() + ": " + available.error().to_string());
  }
  log::info(kTarget, "watching folder for missions",
            {{"dir", json::Value(folder.string())},
             {"mode", json::Value(options.once ? "once" : "polling")}});

  std::error_code ec;
  // The lock is taken on the resolved path, so one folder reached through a symbolic link and
  // directly gives one lock name. This comes after the wait because resolving needs a folder that
  // exists; if it fails all the same, the path as given is used.
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) canonical = folder;
  auto lock = watch_instance_lock(context, options.once, "folder", canonical.string());
  if (!lock) return err(std::move(lock).error());
  // Only the folder's one daemon: a `--once` run may sit beside a live daemon's claims.
  if (lock->has_value()) log_interrupted_claims(context, folder);
  auto authority = services.start_authority(options.once, config_dir);
  if (!authority) return err("repository authority startup: " + authority.error());

  const DeviceLinkKeyStore& store = services.key_store;
  LaneContext lane = courier_health_tracker(config_dir, folder, store);
  // Here the iCloud folder is the addressed lane, so a mission arriving there again does not
  // replace a result already delivered.
  lane.keeps_first_result = is_icloud;
  const RunnerServices& runner = services.runner;
  const SignedMissionRun signed_run = signed_mission_run(context, runner);
  // A folder mission's outcome records wait until its run may record: a run whose claim a stop
  // put back leaves none.
  const auto held = std::make_shared<const HeldOutcomes>(runner);
  // Two runs exist side by side. This one records through the held services and serves the folder
  // handler; `signed_run` records directly and goes to the Drive lane, which `folder_poll_step`
  // does not settle.
  const SignedMissionRun held_signed_run = signed_mission_run(context, held->services());

  FolderMissionHandler handler;
  if (is_icloud) {
    // An outcome that does not deliver fills only `refusal`, and the poll step then drops the
    // mission without a reply.
    handler = [&](const ClaimedMission& claimed) {
      DurableOutcome outcome = run_addressed_mission(context, held_signed_run, claimed.mission,
                                                     folder, store, config_dir);
      FolderHandling h;
      if (outcome.delivers()) {
        h.result = std::move(outcome.result);
      } else {
        h.refusal = std::move(outcome.failure);
      }
      return h;
    };
  } else {
    // The plain folder always yields a result and never a refusal: whatever goes wrong in the run
    // has to be told in the envelope.
    handler = [&](const ClaimedMission& claimed) {
      FolderHandling h;
      h.result =
          execute_unsigned_mission(context, held->services(), claimed.mission, store, config_dir);
      return h;
    };
  }
  WatchLoopSettings settings;
  settings.once = options.once;
  settings.interval_secs = options.interval;
  // Setting the lane is what turns on lane beats and the refresh of repository bindings, both left
  // out for couriers.
  settings.lane = folder;
  settings.config_dir = config_dir;
  settings.pairs = pair_lister(store);
  LoopDriveLane drive{services.drive_lane, std::nullopt, std::nullopt, {},
                        durable_drive_mission_lane(context, signed_run, store)};
  drive.held.keep_in(config_dir / kDriveHeldResultsFile);
  const WatchLoopHooks hooks = loop_hooks(context, options, services, config_dir, folder, drive,
                                          settings.pairs, folder_bindings(context, store, drive));
  // `held` must be the same object whose services the handler runs with; otherwise the step would
  // settle a run whose outcome records wait somewhere else.
  Status ran = watch_loop(context, settings,
                          folder_poll_step(context, lane, std::move(handler), held), hooks);
  if (drive.beat) stop_drive_beat(std::move(drive.beat), stop_requested());
  // The outcome posts of the last missions end before the process does.
  wait_for_outcome_posts();
  // Released in this order: the authority, the lock, then the folder's access.
  authority->reset();
  lock->reset();
  // Assigning an empty guard ends the access here, at a fixed point after the lock, instead of
  // whenever `chosen` is destroyed.
  chosen->access = FolderAccessGuard();
  return ran;
}

}  // namespace

// Compares the paths as written, component by component, without asking the file system. "/a/b/"
// equals "/a/b" because the empty last component is skipped, while "/a" and "/a/b" differ because
// only one of them has ended. Links, "." and ".." are not resolved, so "/a/./b" is not "/a/b".
bool same_path_components(const fs::path& a, const fs::path& b) {
  auto skip_empty = [](fs::path::const_iterator& it, const fs::path::const_iterator& end) {
    while (it != end && it->empty()) ++it;
  };
  auto ia = a.begin();
  auto ib = b.begin();
  for (;;) {
    skip_empty(ia, a.end());
    skip_empty(ib, b.end());
    // Equal only if both ran out together. This test has to come before the dereference below, as
    // either iterator may be at its end.
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (*ia != *ib) return false;
    ++ia;
    ++ib;
  }
}

// Probes until the folder opens, an error comes that waiting cannot cure, or the waiting time is
// used up. Between probes it asks iCloud to download the folder and sleeps for a growing pause.
// Success is returned as an empty result, failure as the last probe's error. With `may_wait` false
// there is exactly one probe.
Result<void, platform::IoError> wait_for_watch_folder(
    const platform::Context& context, const fs::path& folder, bool may_wait,
    const std::function<void(std::string_view)>& daemon_error, FolderWaitSeams seams) {
  auto probe = seams.probe ? seams.probe : probe_folder;
  time::Sleeper& sleeper = seams.sleeper != nullptr ? *seams.sleeper : time::system_sleeper();
  auto start_download = seams.start_download;
  if (!start_download) {
    // Only starts brctl and returns; the loop goes on probing while the download runs. Its output
    // is discarded, so success is judged by the next probe alone.
    start_download = [&context](const fs::path& f) {
      process::Command c;
      c.program = context.tool_path(platform::Tool::Brctl).string();
      c.args = {"download", f.string()};
      c.stdout_mode = process::Output::Null;
      c.stderr_mode = process::Output::Null;
      return context.processes->start(c);
    };
  }
  auto note = [&](std::string_view line) {
    if (daemon_error) daemon_error(line);
  };
  uint32_t attempts = 0;
  // The sum of the pauses asked for, not time measured by a clock; time spent inside the probes is
  // not counted.
  std::chrono::seconds waited{0};
  std::chrono::seconds backoff = kFolderWaitFirstBackoff;
  std::optional<process::StartedChild> brctl;
  std::optional<int64_t> brctl_started;
  Result<void, platform::IoError> outcome = {};

  for (;;) {
    auto probed = probe(folder);
    if (probed) break;
    platform::IoError error = std::move(probed).error();
    // Only EPERM and the error of a not yet downloaded placeholder are worth waiting for. Any
    // other one, such as a path that is not a folder, is returned on the spot and is not counted
    // as an attempt.
    if (!may_wait || !(error.is_os(EPERM) || platform::is_dataless_placeholder_error(error))) {
      outcome = Err(std::move(error));
      break;
    }
    attempts += 1;
    // Taken now because `error` is moved into the outcome when the loop gives up, while its text
    // is still needed for the messages.
    const std::string text = error.to_string();
    // Tested after a failed probe and before the next pause, so the folder gets one more look
    // after the last sleep. The comparison is strict: a total equal to the limit still allows
    // another round.
    if (static_cast<uint64_t>(waited.count()) > kFolderWaitGiveUpSecs) {
      const std::string line = "watch folder " + folder.string() + " still not available after " +
                               std::to_string(attempts) + " attempt(s), " +
                               std::to_string(waited.count()) + "s of waiting; giving up: " + text;
      log::error(kTarget, line);
      note(line);
      outcome = Err(std::move(error));
      break;
    }
    log::warn(kTarget, "iCloud watch folder is not available yet; waiting instead of exiting",
              {{"attempt", json::Value(uint64_t{attempts})},
               {"error", json::Value(text)},
               {"dir", json::Value(folder.string())}});
    // The log gets every attempt, the daemon's error output only attempts 1, 10, 20, 30 and so on,
    // which keeps a long wait from filling it.
    if (attempts == 1 || attempts % 10 == 0) {
      note("watch folder " + folder.string() + " not available (attempt " +
           std::to_string(attempts) + "), waiting: " + text);
    }
    bool download_running = false;
    if (brctl) {
      auto ended = brctl->has_exited();
      // Only a clear "not yet exited" counts as running. A child that has ended, or whose state
      // cannot be read, is reaped and forgotten, which allows a new request.
      if (ended && !*ended) {
        download_running = true;
      } else {
        brctl->reap();
        brctl.reset();
      }
    }
    const int64_t now = context.clock->monotonic_nanos();
    const int64_t every = std::chrono::nanoseconds(kBrctlRequestEvery).count();
    // Two conditions guard a new request: no earlier brctl is still running, and
    // `kBrctlRequestEvery` has passed since the last one. The first request is made at once
    // because no start time is set yet.
    if (!download_running && (!brctl_started || now - *brctl_started >= every)) {
      // Noted before the start, so a brctl that cannot be started is also not tried again until
      // the interval has passed.
      brctl_started = now;
      auto started = start_download(folder);
      if (started) {
        brctl = std::move(*started);
        log::info(kTarget, "requested iCloud materialization of " + folder.string());
      } else {
        log::warn(kTarget, "brctl download spawn failed for " + folder.string() + ": " +
                               started.error().message);
      }
    }
    sleeper.sleep_for(backoff);
    // Adds the pause just slept, before it is doubled: after a pause of 4 seconds `waited` grows
    // by 4 and the next pause is 8, or the maximum if that is lower.
    waited += backoff;
    backoff = std::min(backoff * 2, kFolderWaitMaxBackoff);
  }
  if (brctl) {
    // Never joined: the download may outlast the wait, and must not linger as a zombie.
    try {
      std::thread(child_reaper, std::move(*brctl)).detach();
    } catch (const std::system_error&) {
      brctl->reap();
    }
  }
  // Reported only if at least one probe failed; a folder that opens at the first try adds no
  // message.
  if (outcome && attempts > 0) {
    const std::string line = "watch folder " + folder.string() + " became available after " +
                             std::to_string(attempts) + " failed attempt(s), " +
                             std::to_string(waited.count()) + "s of waiting";
    log::info(kTarget, line);
    note(line);
  }
  return outcome;
}

// Assembles the authority server from the owner's services, the accepted links, the sandboxed
// action runner and the socket settings. The owner's services come first, so their failure returns
// before the leftover snapshots are removed or the server is started.
Result<std::unique_ptr<AuthorityServer>> start_watch_authority(const platform::Context& context,
                                                              bool once,
                                                              const fs::path& config_dir,
                                                              const ProgramDriveLane& drive) {
  auto owner = program_owner_services(context, config_dir, drive);
  if (!owner) return err(std::move(owner).error());
  // One source of links is shared by the authority's services and the approval courier, so both go
  // by the same accepted pairs.
  const core::AcceptedLinks links =
      accepted_links_source(context, std::make_shared<link::KeychainKeyStore>(context));
  ActionExecution settings;
  settings.sandbox = sandbox_setting(context);
  // Snapshots of test runs that a stopped or killed runner left behind.
  core::remove_leftover_test_snapshots(settings.sandbox->temp_dir);
  // `settings` is moved from here, so the cleanup above has to read the sandbox's temporary folder
  // first.
  const ActionRunner execution = executing_action_runner(std::move(settings));
  OwnerSocketSettings socket;
  // Vorn Controls is installed beside the runner program; its group names the owner's app.
  socket.controls_executable = install_locations(context).controls_program();
  // The approval courier cannot be built yet because it needs the store, so a function is passed
  // that makes it once it is given one. That function copies the links and the action runner but
  // refers to the context, which must outlive the server.
  return start_repository_authority(RepositoryAuthorityStart(
      once, config_dir, runner_authority_services(context, links), AuthorityStoreOptions{},
      std::move(socket), execution, std::move(*owner), context.tools, context.processes,
      [context, links, execution](std::shared_ptr<AuthorityStore> store) {
        return approval_courier(
            program_approval_courier_services(context, links, execution, std::move(store)));
      }));
}

WatchCommandServices::WatchCommandServices(std::function<void(std::string_view)> daemon_error_in,
                                           DeviceLinkKeyStore key_store_in,
                                           RunnerServices runner_in,
                                           std::shared_ptr<WatchDriveLane> drive_lane_in,
                                           AuthorityStart start_authority_in,
                                           std::function<void()> doctor_tick_in,
                                           std::function<void()> refresh_controls_overlay_in)
    : daemon_error(std::move(daemon_error_in)),
      key_store(std::move(key_store_in)),
      runner(std::move(runner_in)),
      drive_lane(std::move(drive_lane_in)),
      start_authority(std::move(start_authority_in)),
      doctor_tick(std::move(doctor_tick_in)),
      refresh_controls_overlay(std::move(refresh_controls_overlay_in)) {}

// Gives the message to show, or nothing when the options can run. `--once --interval 0` passes and
// `--interval 0` alone is refused; `watch_command` does not ask this itself.
std::optional<std::string> watch_options_refusal(const commands::Watch& options) {
  // One pass never waits, so its interval does not matter.
  if (options.once || options.interval != 0) return std::nullopt;
  return "invalid value '0' for '--interval <INTERVAL>': the poll interval is at least 1 second "
         "(use --once for a single pass)";
}

// Exactly one source runs per call, and the first option set wins in the order below: with both a
// repository and a mail query given, only GitHub is watched. The services are taken by value and
// live until the source returns, which the references held by its hooks, handlers and pair lister
// rely on.
Status watch_command(const platform::Context& context, const commands::Watch& options,
                     WatchCommandServices services) {
  auto config_dir = context.config_dir();
  if (!config_dir) return err(std::move(config_dir).error());
  if (options.github) return github_source(context, options, services, *config_dir);
  if (options.mail) return gmail_source(context, options, services, *config_dir);
  if (options.imap) return imap_source(context, options, services, *config_dir);
  return folder_source(context, options, services, *config_dir);
}

}  // namespace kibo::runner
