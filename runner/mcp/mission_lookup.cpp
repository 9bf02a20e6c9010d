#include "runner/mcp/mission_lookup.h"

#include <sys/stat.h>

#include <array>

#include "base/files.h"
#include "base/ident.h"
#include "base/json_arguments.h"
#include "base/utf8.h"
#include "core/mission/mission.h"
#include "runner/mcp/mission_submission.h"
#include "runner/watch/claim_holders.h"
#include "runner/watch/runner_liveness.h"
#include "runner/watch/watch.h"

namespace kibo::runner {

namespace fs = std::filesystem;
using json::Value;

namespace {

constexpr size_t kReadLimit = 64 * 1024 * 1024;
constexpr std::string_view kNoSidecar =
    "no reason sidecar found (quarantined by an older runner or moved by hand)";
constexpr std::string_view kRedoAdvice = "re-run with mission_redo";

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// The first entry of the folder (directory order) whose UTF-8 name begins and ends so.
std::optional<fs::path> first_entry(const fs::path& folder, std::string_view prefix,
                                    std::string_view suffix) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const std::string name = it->path().filename().string();
    if (utf8::is_valid(name) && name.starts_with(prefix) && name.ends_with(suffix) &&
        name.size() >= prefix.size() + suffix.size()) {
      return it->path();
    }
  }
  return std::nullopt;
}

std::optional<std::string> read_text(const fs::path& path) {
  auto read = files::read_whole_file(path, kReadLimit);
  if (!read || !*read) return std::nullopt;
  return std::move(**read);
}

// Copies of the result's members as the status and result answers show them.
void add_result_members(json::Object& out, const Value& result) {
  const Value* runner = result.find("runner");
  const Value* execution = runner ? runner->find("execution") : nullptr;
  const auto copied = [](const Value* v, Value fallback) { return v ? *v : std::move(fallback); };
  out.push_back("result_status", copied(result.find("status"), Value()));
  out.push_back("engine", copied(runner ? runner->find("engine") : nullptr, Value()));
  out.push_back("degraded", copied(execution ? execution->find("degraded") : nullptr, Value(false)));
  out.push_back("verified_model_driven",
                copied(execution ? execution->find("verified_model_driven") : nullptr, Value(false)));
  out.push_back("agent_verdict", copied(result.find("agent_verdict"), Value("FLOOR")));
}

std::string failure_reason_or_note(const fs::path& queue, std::string_view stem) {
  auto reason = read_failure_reason(queue, stem);
  return reason ? *reason : std::string(kNoSidecar);
}

struct MissionRef {
  std::string id;
  std::string stem;
};

Result<MissionRef> mission_ref(const Value& arguments) {
  auto id = required_mission_id(arguments);
  if (!id) return err(std::move(id).error());
  return MissionRef{*id, ident::sanitize_file_stem(*id)};
}

}  // namespace

std::optional<fs::path> find_mission_file(const fs::path& folder, std::string_view stem) {
  const fs::path plain = folder / (std::string(stem) + std::string(kMissionSuffix));
  if (entry_exists(plain)) return plain;
  return first_entry(folder, std::string(stem) + ".", kMissionSuffix);
}

std::optional<std::string> read_original_mission(const fs::path& queue, std::string_view stem) {
  // Folders in the order a mission moves through them: a file the runner moves on between
  // being found and being read is found again in a later folder.
  for (const fs::path& folder :
       {queue, inflight_dir(queue), processed_dir(queue), failed_dir(queue)}) {
    if (auto file = find_mission_file(folder, stem)) {
      if (auto text = read_text(*file)) return text;
    }
  }
  return std::nullopt;
}

fs::path mission_result_path(const fs::path& queue, std::string_view stem) {
  const std::string name = std::string(stem) + ".result.json";
  if (auto text = read_original_mission(queue, stem)) {
    if (auto envelope = core::parse_mission_envelope(*text)) {
      // The folder the queue itself delivers into, so the lookup finds what it wrote.
      return mission_result_folder(queue, *envelope) / name;
    }
  }
  return queue / name;
}

std::optional<std::string> read_failure_reason(const fs::path& queue, std::string_view stem) {
  const fs::path failed = failed_dir(queue);
  for (std::string_view suffix : {"error.txt", "persist-error.txt", "unauthorized.txt"}) {
    const std::string dotted = "." + std::string(suffix);
    std::optional<fs::path> file = failed / (std::string(stem) + dotted);
    if (!entry_exists(*file)) file = first_entry(failed, std::string(stem) + ".", dotted);
    if (!file) continue;
    auto text = read_text(*file);
    if (!text || utf8::is_blank(*text)) continue;
    return std::string(utf8::trim(*text));
  }
  return std::nullopt;
}

namespace {

// Whether the runner's beat in the folder says, freshly, that it runs nothing.
bool runner_idle_in(const fs::path& folder, const time::Clock& clock) {
  auto text = read_text(runner_liveness_path(folder));
  if (!text) return false;
  auto beat = json::parse(*text);
  if (!beat) return false;
  const Value* state = beat->find("state");
  const Value* epoch = beat->find("beat_epoch");
  if (state == nullptr || !state->is_string() || state->as_string() != "idle") return false;
  if (epoch == nullptr || !epoch->get_i64()) return false;
  const int64_t at = *epoch->get_i64();
  const int64_t now = clock.now().seconds;
  return at <= now && now - at <= 2 * static_cast<int64_t>(kBeatIntervalSecs);
}


// For a claim no holder record names (an earlier version's): when it goes back to the queue;
// none while a runner may be running it.
std::optional<std::string> unnamed_claim_requeue(const platform::Context& context,
                                                 const fs::path& queue, const fs::path& claimed) {
  if (runner_heartbeat_fresh(context) && !runner_idle_in(queue, *context.clock)) return std::nullopt;
  struct stat st {};
  if (::lstat(claimed.c_str(), &st) != 0) return std::nullopt;
  const time::Timestamp at = stale_claim_requeue_time(
      time::Timestamp{static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<uint32_t>(st.st_mtim.tv_nsec)});
  return "after " + time::format_rfc3339(at);
}

// Who takes a queued mission: the background runner while its heartbeat is fresh, else the
// drain of an MCP server.
std::string who_runs_queued(const platform::Context& context) {
  return runner_heartbeat_fresh(context)
             ? "the running background runner claims it at its next cycle"
             : "the next drain pass of an MCP server claims it within seconds";
}

constexpr std::string_view kBackInQueue =
    "the run that claimed it ended before it finished; it is back in the queue and ";

// Where a mission stands, from the folders it moves through and the holders of its claim.
struct MissionPlace {
  std::string state = "unknown";
  std::optional<pid_t> pid;
  std::optional<std::string> machine;
  std::optional<std::string> note;
  bool finished = false;  // a settled claim of a gone holder was finished by this look
};

constexpr std::string_view kSettledNote =
    "its run has ended and its outcome is decided; it waits to be moved out of inflight/ and is "
    "never run again";

std::string pid_text(const std::optional<pid_t>& pid) {
  return pid ? std::to_string(*pid) : std::string("unknown");
}

std::string elsewhere_note(const ClaimHolding& holding) {
  return "claimed by process " + pid_text(holding.pid) + " on another machine (" +
         (holding.machine.empty() ? std::string("machine unknown") : "machine " + holding.machine) +
         ") sharing this folder; this machine cannot tell whether it still runs, so it is left to "
         "it";
}

MissionPlace locate_mission(const platform::Context& context, const fs::path& queue,
                            std::string_view stem) {
  // A mission moves queued → claimed → processed, and back to the queue when a claim is put
  // back: a look that finds it nowhere looked while it moved, and looks again.
  constexpr int kLooks = 3;
  MissionPlace place;
  for (int look = 0; look < kLooks; ++look) {
    if (find_mission_file(queue, stem)) {
      place.state = "queued";
      return place;
    }
    if (std::optional<fs::path> claimed = find_mission_file(inflight_dir(queue), stem)) {
      const ClaimHolding holding = claim_holding(queue, claimed->filename().string());
      if (holding.settled && holding.kind != ClaimHolding::Kind::Gone) {
        place.state = "settled";
        place.pid = holding.pid;
        place.note = std::string(kSettledNote);
        return place;
      }
      if (holding.kind == ClaimHolding::Kind::Live) {
        place.state = "running";
        place.pid = holding.pid;
        return place;
      }
      if (holding.kind == ClaimHolding::Kind::Elsewhere) {
        place.state = "running";
        place.pid = holding.pid;
        place.machine = holding.machine;
        place.note = elsewhere_note(holding);
        return place;
      }
      if (holding.kind == ClaimHolding::Kind::Gone) {
        // The process that claimed it is gone: it goes back to the queue now, or, when its run
        // was settled, it is finished.
        take_back_gone_holders_claims(context, queue);
        if (find_mission_file(queue, stem)) {
          place.state = "queued";
          place.note = std::string(kBackInQueue) + who_runs_queued(context);
          return place;
        }
        place.finished = holding.settled;
        continue;
      }
      const std::optional<std::string> requeue = unnamed_claim_requeue(context, queue, *claimed);
      place.state = requeue ? "interrupted" : "running";
      if (requeue) {
        place.note = "the run that claimed it ended before it finished; it goes back to the queue " +
                     *requeue + " and runs then";
      }
      return place;
    }
    if (find_mission_file(processed_dir(queue), stem)) {
      place.state = "running";
      return place;
    }
    if (find_mission_file(failed_dir(queue), stem)) {
      place.state = "failed";
      return place;
    }
  }
  return place;
}

}  // namespace

json::Value mission_status(const platform::Context& context, const fs::path& queue,
                           const Value& arguments) {
  auto ref = mission_ref(arguments);
  if (!ref) return mission_error_result(ref.error());
  const auto& [id, stem] = *ref;
  const auto complete = [&, &id = id, &stem = stem]() -> std::optional<Value> {
    auto text = read_text(mission_result_path(queue, stem));
    if (!text) return std::nullopt;
    auto result = json::parse(*text);
    if (!result) {
      return mission_text_result(json::Object{
          {"mission_id", Value(id)},
          {"state", Value("corrupt_result")},
          {"error", Value("result file exists but is not valid JSON: " + result.error().to_string())},
          {"advice", Value("re-run with mission_redo; inspect the result file on the runner host")}});
    }
    json::Object out{{"mission_id", Value(id)}, {"state", Value("complete")}};
    add_result_members(out, *result);
    return mission_text_result(std::move(out));
  };
  if (auto answer = complete()) return std::move(*answer);
  std::error_code ec;
  const MissionPlace place = fs::exists(queue, ec) ? locate_mission(context, queue, stem)
                                                   : MissionPlace{};
  // A settled run this look (or a runner meanwhile) finished has delivered its result now.
  if (place.state != "queued" && place.state != "failed") {
    if (auto answer = complete()) return std::move(*answer);
  }
  json::Object out{{"mission_id", Value(id)}, {"state", Value(place.state)}};
  if (place.pid) out.push_back("pid", Value(static_cast<int64_t>(*place.pid)));
  if (place.machine) out.push_back("machine", Value(*place.machine));
  if (place.state == "queued") out.push_back("next", Value(who_runs_queued(context)));
  if (place.note) out.push_back("note", Value(*place.note));
  if (place.state == "failed") {
    out.push_back("reason", Value(failure_reason_or_note(queue, stem)));
    out.push_back("advice", Value(kRedoAdvice));
  }
  return mission_text_result(std::move(out));
}

json::Value mission_result(const fs::path& queue, const Value& arguments) {
  auto ref = mission_ref(arguments);
  if (!ref) return mission_error_result(ref.error());
  const auto& [id, stem] = *ref;
  if (auto text = read_text(mission_result_path(queue, stem))) {
    auto result = json::parse(*text);
    if (!result) return mission_error_result("result JSON unreadable: " + result.error().to_string());
    json::Object out{{"mission_id", Value(id)}, {"status", Value("complete")}};
    add_result_members(out, *result);
    out.push_back("dossier", *result);
    return mission_text_result(std::move(out));
  }
  if (find_mission_file(failed_dir(queue), stem)) {
    return mission_text_result(json::Object{{"mission_id", Value(id)},
                                            {"status", Value("failed")},
                                            {"reason", Value(failure_reason_or_note(queue, stem))},
                                            {"advice", Value(kRedoAdvice)}});
  }
  return mission_text_result(
      json::Object{{"mission_id", Value(id)},
                   {"status", Value("not_ready")},
                   {"note", Value("no result yet — still queued or running; poll mission_status")}});
}

json::Value mission_resume(const MissionToolServices& services, const fs::path& queue,
                           const Value& arguments) {
  auto ref = mission_ref(arguments);
  if (!ref) return mission_error_result(ref.error());
  const auto& [id, stem] = *ref;
  const bool force = json::Arguments(arguments).flag("force");
  constexpr std::string_view kComplete = "mission already complete — use mission_redo to run it again";
  // 2.
  if (entry_exists(mission_result_path(queue, stem))) {
    return mission_action_result("none", id, kComplete);
  }
  // 3.
  if (find_mission_file(queue, stem)) {
    services.start_drain();
    return mission_action_result("renudged", id, "still queued — nudged the runner to drain it");
  }
  // 4. Only a claimed mission is re-queued: a file in `processed/` was delivered already, and
  // running it again would repeat its work.
  const std::optional<fs::path> claimed = find_mission_file(inflight_dir(queue), stem);
  if (!claimed) {
    if (find_mission_file(processed_dir(queue), stem)) {
      return mission_action_result("none", id, kComplete);
    }
    if (find_mission_file(failed_dir(queue), stem)) {
      return mission_action_result("none", id, "mission failed — use mission_redo to run it again");
    }
    return mission_action_result("none", id,
                                 "unknown mission_id — nothing queued, running, or completed under it");
  }
  const ClaimHolding holding = claim_holding(queue, claimed->filename().string());
  if (holding.settled && holding.kind != ClaimHolding::Kind::Gone) {
    // Its outcome is decided: whoever finds it finishes it; running it again would repeat it.
    return mission_action_result("waiting", id,
                                 std::string(kSettledNote) + " — poll mission_result");
  }
  if (holding.kind == ClaimHolding::Kind::Elsewhere && !force) {
    return mission_action_result(
        "waiting", id,
        elsewhere_note(holding) +
            ". Pass force=true only if you know that process has ended: if it still runs, the "
            "mission runs twice (two results, two outcome records, twice the model calls).");
  }
  if (holding.kind == ClaimHolding::Kind::Live) {
    // A claim is never taken from a live run, not even with force: it would run twice.
    return mission_action_result(
        "waiting", id,
        "still running in process " +
            (holding.pid ? std::to_string(*holding.pid) : std::string("unknown")) +
            ", which holds its claim; a run that ends before it finishes puts it back in the "
            "queue at once");
  }
  if (holding.kind == ClaimHolding::Kind::Gone) {
    take_back_gone_holders_claims(services.context, queue);
    if (holding.settled) {
      if (entry_exists(mission_result_path(queue, stem))) {
        return mission_action_result("none", id, kComplete);
      }
      return mission_action_result("waiting", id,
                                   std::string(kSettledNote) + " — poll mission_result");
    }
    if (!find_mission_file(queue, stem)) {
      return mission_action_result("waiting", id, "its claim was just taken again — poll mission_status");
    }
    services.start_drain();
    return mission_action_result("resumed", id, "re-queued a dropped long mission — poll mission_result");
  }
  // A claim no holder record names (an earlier version's): by its age, or by force; with force
  // also another machine's claim, which the owner says has ended.
  bool old_enough = false;
  struct stat st {};
  if (::lstat(claimed->c_str(), &st) == 0) {
    const time::Timestamp now = services.context.clock->now();
    const time::Timestamp mtime{static_cast<int64_t>(st.st_mtim.tv_sec),
                                static_cast<uint32_t>(st.st_mtim.tv_nsec)};
    if (!(mtime > now)) {
      const auto now_ns = now.unix_nanos();
      const auto then_ns = mtime.unix_nanos();
      old_enough = now_ns && then_ns &&
                   *now_ns - *then_ns >= kResumeDropThresholdSecs * 1'000'000'000LL;
    }
  }
  // A claim nothing runs any more goes back at once: waiting would only strand it longer.
  if (!force && !old_enough && holding.kind == ClaimHolding::Kind::Unnamed &&
      unnamed_claim_requeue(services.context, queue, *claimed)) {
    old_enough = true;
  }
  if (!force && !old_enough) {
    return mission_action_result(
        "waiting", id,
        "still running — a real mission takes 25–35 min. Resume again if it stays running past "
        "that, or pass force=true if you know the runner was interrupted.");
  }
  if (!claimed->has_filename()) {
    return mission_error_result("claimed mission " + claimed->string() + " has no file name");
  }
  // Taken in one step under this process's own holder, then looked at again: a claim that
  // changed hands meanwhile is given back, never moved from under its new holder.
  auto holder = claim_holder_for(queue);
  if (!holder)
    return mission_error_result("could not re-queue " + claimed->string() + ": " + holder.error());
  if (!(*holder)->take_unnamed(*claimed, st, holding.kind == ClaimHolding::Kind::Elsewhere)) {
    if (find_mission_file(queue, stem)) {
      services.start_drain();
      return mission_action_result("renudged", id, "still queued — nudged the runner to drain it");
    }
    return mission_action_result("waiting", id,
                                 "its claim changed hands as it was taken — poll mission_status");
  }
  services.start_drain();
  return mission_action_result("resumed", id, "re-queued a dropped long mission — poll mission_result");
}

json::Value mission_redo(const MissionToolServices& services, const fs::path& queue,
                         const Value& arguments) {
  auto ref = mission_ref(arguments);
  if (!ref) return mission_error_result(ref.error());
  const auto& [id, stem] = *ref;
  auto text = read_original_mission(queue, stem);
  if (!text) {
    return mission_error_result("original mission spec not found — submit a fresh mission instead");
  }
  auto original = core::parse_mission_envelope(*text);
  if (!original) {
    return mission_error_result("original mission envelope is unreadable: " + original.error());
  }
  core::MissionSpec spec = original->spec;
  const json::Arguments args(arguments);
  if (auto mode = args.text("mode")) {
    const std::string& m = *mode;
    if (m != "balanced" && m != "operational" && m != "adversarial" && m != "full") {
      return mission_error_result("unknown mode '" + m +
                                  "' (expected one of: balanced, operational, adversarial, full)");
    }
    spec.mode = m;
  }
  if (auto provider = args.text("provider")) spec.provider = std::move(*provider);
  if (auto model = args.text("model")) spec.model = std::move(*model);
  // Only the mission's request carries over: the original's return address, sealed key,
  // address and signature belong to the original delivery.
  auto envelope = new_mission_envelope(services.context, std::move(spec));
  if (!envelope) return mission_error_result(envelope.error());
  const std::string new_id = envelope->mission_id;
  if (auto queued = queue_mission(services, queue, std::move(*envelope)); !queued) {
    return mission_error_result(queued.error());
  }
  return mission_text_result(
      json::Object{{"mission_id", Value(new_id)},
                   {"redo_of", Value(id)},
                   {"status", Value("queued")},
                   {"next", Value("poll mission_status / mission_result with the NEW mission_id")}});
}

}  // namespace kibo::runner
