// The unsigned lane's refusal of coding missions: gates run only behind a verified mission
// signature, so a coding mission without one would end as prose about a change nobody made.
#include "runner/coding/runner.h"

namespace kibo::runner {

std::string unsigned_coding_refusal_text() {
  return "coding missions require the authorized (signed) lane: gates can only run behind a "
         "verified mission signature, so this unsigned lane cannot produce gate receipts for "
         "the change. Running it as research would return prose about a change no one made. "
         "Submit the mission through mission_submit (project_type 'coding' with repo_root) or "
         "through the signed courier instead.";
}

std::optional<core::ResultEnvelope> unsigned_lane_refusal(const time::Clock& clock,
                                                          const core::MissionEnvelope& mission) {
  if (mission.spec.project_type != "coding") return std::nullopt;
  return core::not_run_result(clock, mission, kRefusedUnsignedCoding,
                              unsigned_coding_refusal_text(), kKeySourceNone);
}

}  // namespace kibo::runner
