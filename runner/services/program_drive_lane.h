// The program's one Google Drive lane, a service of the whole program: the lane the couriers
// build and the device link's view of it.
#pragma once

#include <memory>

#include "base/result.h"
#include "runner/couriers/google_drive_lane.h"
#include "runner/link/mac_link.h"

namespace kibo::runner {

// The Google Drive lane as the device link reaches it: its store while connected, its
// snapshot, the cached pair lists and the link service's polls.
DriveLaneAccess drive_lane_access(std::shared_ptr<drive::DriveLane> lane);

// The program's one Google Drive lane, built once at start-up over the configuration folder
// and handed to every entry point: the device link, the status report and the doctor, the
// watch loop and the owner socket all work on this one lane, so a sign-in pending or a
// session opened through one is seen through the others. Without a configuration folder there
// is no lane: that state keeps its reason, every view answers as a lane that is not
// connected, and the owner socket does not start.
class ProgramDriveLane {
 public:
  // The lane `new_drive_lane` built, or why it could not be built.
  explicit ProgramDriveLane(Result<std::shared_ptr<drive::DriveLane>> lane);

  // The lane, or why there is none.
  const Result<std::shared_ptr<drive::DriveLane>>& lane() const { return lane_; }
  // The device link's view (`drive_lane_access`, or `drive_lane_not_connected()`).
  const DriveLaneAccess& access() const { return access_; }

 private:
  Result<std::shared_ptr<drive::DriveLane>> lane_;
  DriveLaneAccess access_;
};

}  // namespace kibo::runner
