/*
 * Bundles the link service operations the commands use into one object of callables plus a
 * sleeper, so that another set can be put in their place. The standard set forwards each call to
 * the link service and reduces the outcome of a pass to an optional report.
 */
#include "runner/link/link_pass_access.h"

#include <variant>

#include "base/required.h"

#include "runner/link/mac_link_service.h"

namespace kibo::runner {
namespace {

// Keeps three cases apart: an error stays an error, an inbound report is moved out of the variant,
// and any other outcome becomes a success holding an empty optional.
LinkPassOutcome as_outcome(Result<PassOutcome> pass) {
  if (!pass) return err(std::move(pass).error());
  if (auto* report = std::get_if<link::InboundReport>(&*pass)) {
    return std::optional<link::InboundReport>(std::move(*report));
  }
  return std::optional<link::InboundReport>();
}

}  // namespace

LinkPassAccess::LinkPassAccess(
    Pass link_service_pass_in, Pass link_service_pass_reporting_in,
    std::function<std::vector<std::string>(const LinkServiceContext&)> list_accepted_links_in,
    std::function<AcceptedPairIds(const LinkServiceContext&)> accepted_pair_ids_in,
    std::function<bool(const LinkServiceContext&)> drive_lane_connected_in, time::Sleeper* sleeper_in)
    : link_service_pass(required(std::move(link_service_pass_in))),
      link_service_pass_reporting(required(std::move(link_service_pass_reporting_in))),
      list_accepted_links(required(std::move(list_accepted_links_in))),
      accepted_pair_ids(required(std::move(accepted_pair_ids_in))),
      drive_lane_connected(required(std::move(drive_lane_connected_in))),
      sleeper(required(sleeper_in)) {}

// The probe is moved into the closure, which keeps it for later reporting passes. The Drive status
// is read on each call, not fixed here.
LinkPassAccess standard_link_pass_access(ReportingProbe reporting) {
  return LinkPassAccess(
      [](const LinkServiceContext& c) { return as_outcome(link_service_pass(c)); },
      [reporting = std::move(reporting)](const LinkServiceContext& c) {
        return as_outcome(link_service_pass_reporting(c, reporting));
      },
      [](const LinkServiceContext& c) { return list_accepted_links(c); },
      [](const LinkServiceContext& c) { return accepted_pair_ids(c); },
      [](const LinkServiceContext& c) { return c.drive.status().connected; },
      &time::system_sleeper());
}

}  // namespace kibo::runner
