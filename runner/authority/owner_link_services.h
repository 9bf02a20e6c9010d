// The device link as Vorn Controls' requests reach it in this program: the link stores of the
// iCloud container and the Google Drive lane (accepted links, attention pairs, the link QR
// code, unlinking), this Mac's identity and info.
#pragma once

#include <memory>

#include "platform/context.h"
#include "runner/authority/owner_services.h"
#include "runner/link/mac_link.h"

namespace kibo::runner {

// Every operation reaches the Google Drive store through `drive` while that lane is connected.
std::shared_ptr<const OwnerLinkServices> program_owner_link_services(const platform::Context& context,
                                                                      DriveLaneAccess drive);

}  // namespace kibo::runner
