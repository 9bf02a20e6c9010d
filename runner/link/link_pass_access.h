// The link service pass, its lock and listings, and the Google Drive lane, as the link QR
// tool, unlink and the `link` and `unlink` commands reach them. The pass and the lane install
// their own functions; `standard_link_pass_access` answers with what this folder has today.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/result.h"
#include "base/time.h"
#include "link/pair_validation.h"
#include "link/pairing_health_intake.h"
#include "runner/link/mac_link.h"

namespace kibo::runner {

inline constexpr std::string_view kLinkStoreLockFile = "link-store.lock";

// A pass's merged report, none when it was skipped because the lock was busy.
using LinkPassOutcome = Result<std::optional<link::InboundReport>>;
// Accepted pair ids, each with its acknowledged generation (0 when none applies).
using AcceptedPairIds = std::vector<std::pair<std::string, uint64_t>>;

struct LinkPassAccess {
  // `link-store.lock` in the configuration folder: held (the lock), busy (none), or an error.
  std::function<Result<std::optional<files::InstanceLock>>(const std::filesystem::path& config_dir)>
      lock_link_store;
  // One pass with the quiet probe, and one with the live provider probe.
  std::function<LinkPassOutcome(const LinkServiceContext&)> link_service_pass;
  std::function<LinkPassOutcome(const LinkServiceContext&)> link_service_pass_reporting;
  // The accepted pair ids of every link store, ascending, without duplicates.
  std::function<std::vector<std::string>(const LinkServiceContext&)> list_accepted_links;
  // The same pairs, each with the highest generation a store acknowledged.
  std::function<AcceptedPairIds(const LinkServiceContext&)> accepted_pair_ids;
  // The Google Drive store when the Drive lane is connected, else none.
  std::function<std::optional<DriveLinkStore>()> open_drive_link_store;
  // Whether the Google Drive lane of this Mac reports itself connected (the phone wording).
  std::function<bool()> drive_lane_connected;
  // The acks and revocations of a store as a pass starts from them.
  std::function<link::PairGenerations(const link::LinkStore&)> scan_store_generations;
  // Where waits between lock attempts go.
  time::Sleeper* sleeper = nullptr;
};

// The lock over the configuration folder, the store scan, no Google Drive store or lane, and
// a pass and listings that answer "the link service pass is not built yet" and nothing.
LinkPassAccess standard_link_pass_access();

}  // namespace kibo::runner
