#include "runner/link/link_pass_access.h"

#include <variant>

#include "runner/link/mac_link_service.h"

namespace kibo::runner {
namespace {

LinkPassOutcome as_outcome(Result<PassOutcome> pass) {
  if (!pass) return err(std::move(pass).error());
  if (auto* report = std::get_if<link::InboundReport>(&*pass)) {
    return std::optional<link::InboundReport>(std::move(*report));
  }
  return std::optional<link::InboundReport>();
}

}  // namespace

LinkPassAccess standard_link_pass_access(ReportingProbe reporting) {
  LinkPassAccess access;
  access.link_service_pass = [](const LinkServiceContext& c) { return as_outcome(link_service_pass(c)); };
  access.link_service_pass_reporting = [reporting = std::move(reporting)](const LinkServiceContext& c) {
    return as_outcome(link_service_pass_reporting(c, reporting));
  };
  access.list_accepted_links = [](const LinkServiceContext& c) { return list_accepted_links(c); };
  access.accepted_pair_ids = [](const LinkServiceContext& c) { return accepted_pair_ids(c); };
  access.drive_lane_connected = [](const LinkServiceContext& c) {
    return c.drive.status && c.drive.status().connected;
  };
  access.sleeper = &time::system_sleeper();
  return access;
}

}  // namespace kibo::runner
