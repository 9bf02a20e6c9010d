// The Google Drive lane inside the background runner: the lane behind the owner socket's three
// Drive methods, and the follow-up after a successful Google sign-in that links this Mac
// through the new Drive store (identity, card, one inbound pass, the cached pairs).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "link/drive_app_data.h"
#include "link/pairing_health.h"
#include "platform/context.h"
#include "runner/authority/owner_services.h"
#include "runner/couriers/google_drive_lane.h"
#include "runner/link/mac_link.h"
#include "runner/services/program_drive_lane.h"
#include "runner/watch/watch_drive_lane.h"

namespace kibo::runner {

// What the follow-up after a Google sign-in uses.
struct DriveConnectServices {
  DriveConnectServices(platform::Context context, std::filesystem::path config_dir,
                       std::shared_ptr<const MacIdentityStore> identities,
                       std::shared_ptr<const link::DeviceLinkKeyStore> keys,
                       std::function<void(const DriveLinkStore& drive)> refresh_accepted_pairs);
  platform::Context context;
  std::filesystem::path config_dir;
  std::shared_ptr<const MacIdentityStore> identities;
  std::shared_ptr<const link::DeviceLinkKeyStore> keys;
  // The link pass's refresh of the accepted pairs and the lane's cached lists with the new
  // store; without an iCloud device store it is left to the next link pass.
  std::function<void(const DriveLinkStore& drive)> refresh_accepted_pairs;
};

// What the owner socket's native requests use: the device link over the lane's access and the
// owner's Drive methods over the lane itself; the lane's reason when there is no lane.
Result<OwnerServices> program_owner_services(const platform::Context& context,
                                             const std::filesystem::path& config_dir,
                                             const ProgramDriveLane& drive);

// Over the context's Keychain and configuration folder; the refresh of the accepted pairs runs
// over the iCloud device store with the lane given.
DriveConnectServices drive_connect_services(const platform::Context& context,
                                            const std::filesystem::path& config_dir,
                                            DriveLaneAccess drive);

// Run once after a successful sign-in: loads or creates this Mac's identity and publishes its
// card to the new store (a failure only warns "Google Drive connected, will retry publishing
// Mac card on next poll"); then, holding `link-store.lock` (taken without waiting: a busy lock
// leaves the store to the next link pass), one inbound pass over the store with the probe
// stub and the refresh of the accepted pairs. Never undoes the connection.
void drive_connect_follow_up(const DriveConnectServices& services, const std::string& session_id,
                             std::shared_ptr<const link::LinkStore> store);

// The lane as the owner socket reaches it: the snapshot, the sign-in start with the identity
// step and the follow-up above, and disconnect.
std::shared_ptr<DriveLaneServices> google_drive_owner_lane(std::shared_ptr<drive::DriveLane> lane,
                                                           DriveConnectServices services);

}  // namespace kibo::runner
