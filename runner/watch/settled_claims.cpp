/*
 * Brings a claimed mission from its decided result to delivery in steps that can be taken up again
 * after a crash. make_settle_record fixes all that delivery needs as text, the write and read
 * functions turn that record into JSON and back, and finish_settled_claim carries it out. Progress
 * goes out as short lines through the mark callback, and SettleMarks brings back what earlier
 * lines recorded, so a repeated run skips what is done. The order is outcome lines, then posts,
 * then the result or the drop.
 */
#include "runner/watch/settled_claims.h"

#include "base/ident.h"
#include "base/json.h"
#include "base/log.h"
#include "core/courier_health/courier_health.h"
#include "core/engine/outcome_record.h"
#include "runner/services/outcome_log.h"
#include "runner/watch/mission_resume.h"
#include "runner/watch/watch.h"

namespace kibo::runner {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "kibo_mcp::watch";

}  // namespace

std::string write_settle_record(const SettleRecord& record) {
  json::Array outcomes;
  for (const SettleRecord::Outcome& o : record.outcomes) {
    json::Object entry;
    entry.push_back("line", json::Value(o.line));
    // An absent post or result is left out rather than written as null, because the reader takes a
    // missing member as "none" and refuses one that is not text.
    if (o.post) entry.push_back("post", json::Value(*o.post));
    outcomes.emplace_back(std::move(entry));
  }
  json::Object out;
  out.push_back("claim", json::Value(record.claim));
  out.push_back("mission", json::Value(record.mission));
  out.push_back("keeps_first_result", json::Value(record.keeps_first_result));
  if (record.result) out.push_back("result", json::Value(*record.result));
  out.push_back("refusal", json::Value(record.refusal));
  out.push_back("outcomes", json::Value(std::move(outcomes)));
  return json::write(json::Value(std::move(out)));
}

Result<SettleRecord> read_settle_record(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return err("settle record: " + parsed.error().to_string());
  if (!parsed->is_object()) return err("settle record: not an object");
  SettleRecord record;
  const std::string* claim = parsed->find_string("claim");
  const std::string* mission = parsed->find_string("mission");
  const std::string* refusal = parsed->find_string("refusal");
  const json::Value* keeps = parsed->find("keeps_first_result");
  const json::Value* outcomes = parsed->find("outcomes");
  // Each of these members is required, so a damaged record is refused whole rather than filled
  // with defaults.
  if (claim == nullptr || mission == nullptr || refusal == nullptr || keeps == nullptr ||
      !keeps->is_bool() || outcomes == nullptr || !outcomes->is_array()) {
    return err("settle record: a member is missing or of the wrong type");
  }
  record.claim = *claim;
  record.mission = *mission;
  record.refusal = *refusal;
  record.keeps_first_result = keeps->as_bool();
  // A missing result means the mission was refused and gets no reply. A result of the wrong type
  // is therefore an error, or damage would be read as a refusal.
  if (const json::Value* result = parsed->find("result")) {
    if (!result->is_string()) return err("settle record: result is not text");
    record.result = result->as_string();
  }
  for (const json::Value& entry : outcomes->as_array()) {
    const std::string* line = entry.find_string("line");
    if (line == nullptr) return err("settle record: an outcome without its line");
    SettleRecord::Outcome o{*line, std::nullopt};
    if (const json::Value* post = entry.find("post")) {
      if (!post->is_string()) return err("settle record: a post body is not text");
      o.post = post->as_string();
    }
    // The array order is kept because the progress marks name outcomes by their index.
    record.outcomes.push_back(std::move(o));
  }
  return record;
}

Result<SettleRecord> make_settle_record(const platform::Context& context,
                                        const core::MissionEnvelope& mission,
                                        const std::string& claim, bool keeps_first_result,
                                        const std::optional<core::ResultEnvelope>& result,
                                        const std::string& refusal,
                                        const std::vector<OutcomeRecord>& outcomes) {
  SettleRecord record;
  record.claim = claim;
  record.mission = core::serialize_mission_envelope(mission);
  record.keeps_first_result = keeps_first_result;
  if (result) {
    // A result that cannot be rendered ends the call here, so no record without its result is
    // returned.
    auto text = core::render_result_envelope_pretty(*result);
    if (!text) return err(std::move(text).error());
    record.result = std::move(*text);
  }
  record.refusal = refusal;
  // Decided once, when the record is made. Without a backend address no post bodies are stored, so
  // finishing this record later posts nothing even if an address has been set by then.
  const bool posts = outcome_backend_url(context).has_value();
  for (const OutcomeRecord& o : outcomes) {
    const OutcomeLine line = build_outcome_line(o.result, o.use_case);
    SettleRecord::Outcome entry{outcome_line_text(line), std::nullopt};
    if (posts) entry.post = json::write(outcome_line_value(line));
    record.outcomes.push_back(std::move(entry));
  }
  return record;
}

fs::path settle_record_path(const fs::path& holders, uint64_t number) {
  return holders / (".run-" + std::to_string(number) + std::string(kSettleSuffix));
}

// The fields are separated by spaces, so the caller must pass the claim already escaped.
std::string settled_line(uint64_t number, const std::string& escaped_claim) {
  return "settled " + std::to_string(number) + " " + escaped_claim;
}
std::string line_intent_line(uint64_t number, size_t index, uint64_t at) {
  return "line " + std::to_string(number) + " " + std::to_string(index) + " " + std::to_string(at);
}
// Closes the intent with the same two numbers: "lined 7 0" says that outcome 0 of run 7 is in the
// log.
std::string lined_line(uint64_t number, size_t index) {
  return "lined " + std::to_string(number) + " " + std::to_string(index);
}
std::string posted_line(uint64_t number, size_t index) {
  return "posted " + std::to_string(number) + " " + std::to_string(index);
}

// The marks must belong to this same record, since they refer to its outcomes by position. A mark
// that fails ends the call at once, so no step runs ahead of its recorded progress.
Status finish_settled_claim(const platform::Context& context, const fs::path& folder,
                            const SettleRecord& record, const SettleMarks& marks,
                            const std::function<Status(const std::string& line)>& mark) {
  // The outcome lines, each once: an intent mark with the log's size comes first, so that a
  // finder after a crash looks for the line after that point before it appends it.
  for (size_t k = 0; k < record.outcomes.size(); ++k) {
    if (marks.lined.contains(k)) continue;
    const std::string& line = record.outcomes[k].line;
    bool present = false;
    // An intent from an earlier run gives the log size from before the append. With an intent at
    // 1024, a line found after that point only needs its "lined" mark; one not found is appended
    // now. An equal line before 1024 belongs to something else and must not count.
    if (auto at = marks.line_at.find(k); at != marks.line_at.end()) {
      present = outcome_text_since(context, line, at->second);
    } else {
      auto size = outcomes_file_size(context);
      if (!size) {
        log::warn(kTarget,
                  "outcome log unreadable (" + size.error() + "); the outcome line waits for it");
        // Without the size no intent can be recorded, so the call ends before the append and
        // before delivery, and the claim can be finished by a later call.
        return err(std::move(size).error());
      }
      // The intent must be recorded before the append; otherwise a crash between the two would
      // leave a line that the next run could not tell from a missing one.
      if (auto marked = mark(line_intent_line(marks.number, k, *size)); !marked) return marked;
    }
    if (!present) append_outcome_text(context, line);
    if (auto marked = mark(lined_line(marks.number, k)); !marked) return marked;
  }
  // The posts, at most once each: marked before they start; they never hold up the delivery.
  for (size_t k = 0; k < record.outcomes.size(); ++k) {
    const std::optional<std::string>& post = record.outcomes[k].post;
    if (!post || marks.posted.contains(k)) continue;
    // With the mark first, a crash before the post starts loses that post; the other order could
    // send it twice.
    if (auto marked = mark(posted_line(marks.number, k)); !marked) return marked;
    auto body = json::parse(*post);
    // A body that does not parse is passed over with its mark kept, and delivery goes on.
    if (body) start_outcome_post(context, std::move(*body));
  }

  // The result files and the move, or the drop; each is safe to do again until the move is done.
  auto mission = core::parse_mission_envelope(record.mission);
  // Parsed even if the claimed file is gone, because the spool marker at the end is derived from
  // the mission.
  if (!mission) return err("settle record of " + record.claim + ": " + mission.error());
  auto config_dir = context.config_dir();
  if (!config_dir) return err(config_dir.error());
  const fs::path claimed = inflight_dir(folder) / record.claim;
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link whose target is missing still counts as
  // present.
  if (fs::exists(fs::symlink_status(claimed, ec))) {
    LaneContext lane;
    lane.watch_folder = folder;
    lane.config_dir = *config_dir;
    lane.courier_health = core::courier_health_path(*config_dir);
    lane.keeps_first_result = record.keeps_first_result;
    const ClaimedMission entry{*mission, claimed.string()};
    if (!record.result) {
      // The id comes from the mission text, so control characters are removed before it reaches
      // the log and the health record.
      const std::string shown = ident::strip_control_chars(mission->mission_id);
      const std::string note = "unauthorized: " + record.refusal + " (dropped, no reply)";
      // The drop comes before the log line and the health record, so a failed drop is returned
      // without being reported as done.
      if (auto dropped = drop_unauthorized_mission(context, folder, entry, note); !dropped) {
        return dropped;
      }
      log::warn(kTarget,
                "dropping unauthorized mission " + shown + " without reply: " + record.refusal);
      core::record_unauthorized_drop(context, lane.courier_health, shown, record.refusal);
      return {};
    }
    auto result = core::parse_result_envelope(*record.result);
    if (!result) return err("settle record of " + record.claim + ": " + result.error());
    if (auto persisted = persist_folder_result(context, lane, entry, std::move(*result));
        !persisted) {
      // If the claimed file has left the in-flight folder despite the error, there is no source to
      // quarantine and the claim counts as finished.
      if (!fs::exists(fs::symlink_status(claimed, ec))) return {};
      log::warn(kTarget, "result persist failed for mission " + mission->mission_id + " (" +
                             persisted.error() + "); quarantining source");
      // The quarantine's own status is returned, so a mission set aside successfully ends as
      // settled and only a failed quarantine is an error.
      return quarantine_unpersisted_mission(
          context, folder, entry,
          "result persist failed: " + persisted.error() + " (source quarantined)");
    }
    return {};
  }
  // Moved already: only the spool's removal may be left.
  remove_spool_file(mission_resume_dir(*config_dir), mission_resume_marker_for(*mission));
  return {};
}

}  // namespace kibo::runner
