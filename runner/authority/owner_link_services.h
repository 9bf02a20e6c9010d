// The device link as Vorn Controls' requests reach it in this program: accepted links and
// attention pairs read afresh from the Keychain and the iCloud account store, this Mac's
// identity and info. The link QR code and unlinking are handed in by their own module.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "platform/context.h"
#include "runner/authority/owner_services.h"

namespace kibo::runner {

// What the link QR and unlink modules provide; an empty member answers "... is not built yet".
struct OwnerLinkActions {
  std::function<json::Value(const platform::Context&, const MacInfo&)> link_qr;
  std::function<Result<uint64_t>(const platform::Context&, std::string_view pair_id,
                                 std::string_view reason)>
      unlink_pair;
};

std::shared_ptr<const OwnerLinkServices> program_owner_link_services(const platform::Context& context,
                                                                      OwnerLinkActions actions = {});

}  // namespace kibo::runner
