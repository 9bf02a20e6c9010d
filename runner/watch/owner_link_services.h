// The device link as Vorn Controls reaches it through the owner socket: the link QR code,
// unlinking, this Mac's identity and its accepted and attention-needing pairs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/repository_authority/link_checks.h"
#include "platform/context.h"
#include "runner/authority/owner_services.h"
#include "runner/link/link_pass_access.h"

namespace kibo::runner {

// The listings that the link service provides; empty members answer "the accepted links are
// not built yet" and "the attention list is not built yet".
struct OwnerLinkListings {
  std::function<Result<std::vector<core::AcceptedPair>>()> load_accepted_links;
  std::function<Result<std::vector<AttentionPair>>(const LinkServiceContext&)> list_attention_pairs;
};

// The link service's accepted links and attention list over the program's context.
OwnerLinkListings standard_owner_link_listings(const platform::Context& context);

// The owner's link services over the program's context; the standard listings unless given.
std::shared_ptr<const OwnerLinkServices> mac_owner_link_services(
    const platform::Context& context, LinkPassAccess access = standard_link_pass_access(),
    std::optional<OwnerLinkListings> listings = std::nullopt);

}  // namespace kibo::runner
