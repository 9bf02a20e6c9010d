// The link service pass and its listings as the link QR tool and the `link` command reach
// them, so that a test can hand in its own; `standard_link_pass_access` is the program's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "link/pairing_health_intake.h"
#include "runner/link/mac_link.h"
#include "runner/link/mac_link_service.h"

namespace kibo::runner {

// A pass's merged report, none when it was skipped because the lock was busy.
using LinkPassOutcome = Result<std::optional<link::InboundReport>>;
// Accepted pair ids, each with its acknowledged generation (0 when none applies).
using AcceptedPairIds = std::vector<std::pair<std::string, uint64_t>>;

// The constructor takes every member and refuses an empty one (or no sleeper).
struct LinkPassAccess {
  using Pass = std::function<LinkPassOutcome(const LinkServiceContext&)>;
  LinkPassAccess(Pass link_service_pass, Pass link_service_pass_reporting,
                 std::function<std::vector<std::string>(const LinkServiceContext&)> list_accepted_links,
                 std::function<AcceptedPairIds(const LinkServiceContext&)> accepted_pair_ids,
                 std::function<bool(const LinkServiceContext&)> drive_lane_connected,
                 time::Sleeper* sleeper);
  // One pass with the quiet probe, and one with the live provider probe.
  Pass link_service_pass;
  Pass link_service_pass_reporting;
  // The accepted pair ids of every link store, ascending, without duplicates.
  std::function<std::vector<std::string>(const LinkServiceContext&)> list_accepted_links;
  // The same pairs, each with the highest generation a store acknowledged.
  std::function<AcceptedPairIds(const LinkServiceContext&)> accepted_pair_ids;
  // Whether the Google Drive lane of this Mac reports itself connected (the phone wording).
  std::function<bool(const LinkServiceContext&)> drive_lane_connected;
  // Where waits go (the lock retries of unlink, the 2-second wait of `link`).
  time::Sleeper* sleeper;
};

// The link service's pass, listings and lane status over the context; the reporting pass
// probes with `reporting` (none: the quiet pass's answers).
LinkPassAccess standard_link_pass_access(ReportingProbe reporting = {});

}  // namespace kibo::runner
