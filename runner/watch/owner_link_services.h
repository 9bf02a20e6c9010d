// The device link as Vorn Controls reaches it through the owner socket: the link QR code,
// unlinking, this Mac's identity and its accepted and attention-needing pairs.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "core/repository_authority/link_checks.h"
#include "platform/context.h"
#include "runner/authority/owner_services.h"
#include "runner/link/link_pass_access.h"

namespace kibo::runner {

// The listings that the link service pass provides; empty members answer "the accepted
// links are not built yet" and "the attention list is not built yet".
struct OwnerLinkListings {
  std::function<Result<std::vector<core::AcceptedPair>>()> load_accepted_links;
  std::function<Result<std::vector<AttentionPair>>(const LinkServiceContext&)> list_attention_pairs;
};

// The owner's link services over the program's context.
std::shared_ptr<const OwnerLinkServices> mac_owner_link_services(
    const platform::Context& context, LinkPassAccess access = standard_link_pass_access(),
    OwnerLinkListings listings = {});

}  // namespace kibo::runner
