// A run of a claimed mission is settled by one durable mark before any of its effects: what the
// run gave (its result or its refusal, its outcome lines and posts) is kept in a settle record
// beside the holder record, whose number the holder record announced first; the record's
// rename into place is the decision, and the holder record's "settled" line (flushed) follows. Only
// then are the outcome lines, the posts, the result files and the move out of `inflight/` done,
// each step marked in the holder record as it goes, so that whoever finishes a settled claim (its
// live holder retrying, or a finder once the holder is gone) does each step once and never runs the
// mission again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/mission/mission.h"
#include "core/mission/mission_result.h"
#include "platform/context.h"
#include "runner/missions/runner_services.h"

namespace kibo::runner {

inline constexpr std::string_view kSettleSuffix = ".settle";

// What a settled run leaves for whoever finishes it.
struct SettleRecord {
  struct Outcome {
    std::string line;                 // the outcome log's line, without its line feed
    std::optional<std::string> post;  // the body to post, when an endpoint was set
  };
  std::string claim;    // the claimed file's name in `inflight/`
  std::string mission;  // the mission envelope's text
  bool keeps_first_result = false;
  std::optional<std::string> result;  // the result envelope's text, to deliver
  std::string refusal;                // without a result: why it is dropped without reply
  std::vector<Outcome> outcomes;
};
std::string write_settle_record(const SettleRecord& record);
Result<SettleRecord> read_settle_record(std::string_view text);

// The settle record of a run: the mission, the result or the refusal, and the outcome records
// the run handed over (with their post bodies when the context names an endpoint).
Result<SettleRecord> make_settle_record(const platform::Context& context,
                                        const core::MissionEnvelope& mission,
                                        const std::string& claim, bool keeps_first_result,
                                        const std::optional<core::ResultEnvelope>& result,
                                        const std::string& refusal,
                                        const std::vector<OutcomeRecord>& outcomes);

// The steps of a settled claim its holder record shows done, by the outcome record's index.
struct SettleMarks {
  uint64_t number = 0;                 // names the settle record (settle_record_path)
  std::map<size_t, uint64_t> line_at;  // the log's size before the line's append
  std::set<size_t> lined;              // appended
  std::set<size_t> posted;             // post started (never started again)
};

// The settle record `number` (random, named by the settled mark) in the holders folder.
std::filesystem::path settle_record_path(const std::filesystem::path& holders, uint64_t number);

// The mark lines.
std::string settled_line(uint64_t number, const std::string& escaped_claim);
std::string line_intent_line(uint64_t number, size_t index, uint64_t at);
std::string lined_line(uint64_t number, size_t index);
std::string posted_line(uint64_t number, size_t index);

// Does what the settle mark promises and `marks` do not show done: each outcome line (looked
// for in the log after its intent mark, appended otherwise), each post not started yet (marked
// before it starts), the result files and the move (or the quarantine, as the queue does when a
// result cannot be delivered, or the drop of a refused mission), and the removal of the result
// spool. `mark` appends and flushes one line to the holder record; a step whose mark cannot be
// written is not done. Ok once the claim has left `inflight/`.
Status finish_settled_claim(const platform::Context& context, const std::filesystem::path& folder,
                            const SettleRecord& record, const SettleMarks& marks,
                            const std::function<Status(const std::string& line)>& mark);

}  // namespace kibo::runner
