// A mission a courier keeps for a later cycle because a store it needs failed (the key store,
// the execution journal) is no refusal and no drop: it stays where it came from, is told once
// at WARN and counted once in courier health when its deferral starts, at DEBUG on each later
// cycle while it lasts, and at INFO when the mission is taken up again.
#pragma once

#include <functional>
#include <string_view>

#include "base/log.h"

namespace kibo::runner {

// Counts one deferral (the courier-health count of the watch loop).
using DeferralCounter = std::function<void(std::string_view mission_id, std::string_view reason)>;

// The deferral of `mission_id` on the lane named `lane` ("mail", "github", "drive").
void tell_mission_deferred(log::LastingConditions& lasting, std::string_view target,
                           std::string_view lane, std::string_view mission_id,
                           std::string_view reason, const DeferralCounter& count);

// The mission was taken up (run, refused or answered): INFO when it had been deferred.
void tell_mission_taken_up(log::LastingConditions& lasting, std::string_view target,
                           std::string_view lane, std::string_view mission_id);

}  // namespace kibo::runner
