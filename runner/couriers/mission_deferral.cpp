/*
 * Turns a mission's deferral into one lasting condition per lane and mission, so repeated cycles
 * share a single report and count. Both functions build the same key, which is how taking a
 * mission up ends the condition its deferral began.
 */
#include "runner/couriers/mission_deferral.h"

#include <string>

#include "base/ident.h"
#include "base/json.h"

namespace kibo::runner {

namespace {

std::string deferral_key(std::string_view lane, std::string_view mission_id) {
  return "deferred:" + std::string(lane) + ":" + std::string(mission_id);
}

}  // namespace

void tell_mission_deferred(log::LastingConditions& lasting, std::string_view target,
                           std::string_view lane, std::string_view mission_id,
                           std::string_view reason, const DeferralCounter& count) {
  // The key keeps the raw id, while logs and the counter get it without control characters.
  const std::string key = deferral_key(lane, mission_id);
  const std::string shown = ident::strip_control_chars(mission_id);
  // Asked before the report below, which starts the condition; afterwards each deferral would look
  // old and go uncounted.
  const bool new_deferral = !lasting.lasting(key);
  lasting.report(target, key, "mission deferred; kept for the next cycle",
                 {{"mission_id", json::Value(shown)},
                  {"lane", json::Value(std::string(lane))},
                  {"reason", json::Value(std::string(reason))}});
  if (new_deferral && count) count(shown, reason);
}

void tell_mission_taken_up(log::LastingConditions& lasting, std::string_view target,
                           std::string_view lane, std::string_view mission_id) {
  lasting.end(target, deferral_key(lane, mission_id), "deferred mission taken up again",
              {{"mission_id", json::Value(ident::strip_control_chars(mission_id))},
               {"lane", json::Value(std::string(lane))}});
}

}  // namespace kibo::runner
