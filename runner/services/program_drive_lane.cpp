/*
 * Adapts one Google Drive lane to the device link: each view the link may ask for becomes a
 * closure that goes to the lane when it is called. Every closure shares ownership of the lane and
 * so keeps it alive. The holder stores either the lane or the reason there is none, and chooses
 * the matching access once, in its constructor.
 */
#include "runner/services/program_drive_lane.h"

#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "runner/couriers/google_drive.h"

namespace kibo::runner {

DriveLaneAccess drive_lane_access(std::shared_ptr<drive::DriveLane> lane) {
  return DriveLaneAccess(
      [lane]() -> std::optional<DriveLinkStore> {
        auto opened = drive::open_drive_link_store(*lane);
        // A failed open and a lane without a store look the same to the link; the error itself is
        // dropped here.
        if (!opened || !opened->store) return std::nullopt;
        return DriveLinkStore{opened->store, opened->session_id};
      },
      [lane] {
        const drive::GoogleDriveLaneSnapshot snapshot = drive::drive_lane_snapshot(*lane);
        return DriveLaneSnapshot{snapshot.state, snapshot.connected, snapshot.reconnect_required};
      },
      [lane]() -> std::optional<json::Value> {
        return drive::snapshot_json(drive::drive_lane_snapshot(*lane));
      },
      [lane]() -> std::optional<DriveLaneCache> {
        const drive::PersistedDriveLaneState state = drive::load_drive_lane_state(lane->config_dir());
        DriveLaneCache cache;
        cache.connected = state.connected;
        cache.session_id = state.session_id;
        cache.accepted_pairs = state.accepted_pairs;
        cache.attention_pairs = state.attention_pairs;
        return cache;
      },
      [lane](const DriveLaneCache& cache) {
        // Pairs are stored under a session id, so a cache without one is skipped and nothing is
        // logged.
        if (!cache.session_id) return;
        if (Status saved = drive::store_drive_cached_pairs(lane->config_dir(), lane->clock(),
                                                           *cache.session_id, cache.accepted_pairs,
                                                           cache.attention_pairs);
            !saved) {
          log::warn(kGoogleDriveTarget, "saving the Google Drive lane's cached pairs failed",
                    {{"error", saved.error()}});
        }
      },
      [lane](std::string_view label, std::optional<std::string_view> error) {
        drive::record_drive_poll(*lane, label, error);
      });
}

namespace {

// A built lane is never null; a null one is a lane that could not be built.
Result<std::shared_ptr<drive::DriveLane>> present_lane(Result<std::shared_ptr<drive::DriveLane>> lane) {
  if (lane && !*lane) return err(std::string("no Google Drive lane was built"));
  return lane;
}

}  // namespace

// present_lane turns a null pointer into an error first, so a lane_ that tests true can be
// dereferenced. The access is built from lane_, which therefore has to stay declared before
// access_ in the class.
ProgramDriveLane::ProgramDriveLane(Result<std::shared_ptr<drive::DriveLane>> lane)
    : lane_(present_lane(std::move(lane))),
      access_(lane_ ? drive_lane_access(*lane_) : drive_lane_not_connected()) {}

}  // namespace kibo::runner
