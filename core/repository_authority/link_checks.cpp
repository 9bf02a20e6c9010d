/*
 * Answers permission questions from the accepted device links. Each check calls the links source
 * once, passes a read failure on, picks a link by its own rule and leaves the capability test to
 * require_link_capability. Nothing is kept between calls, so the answer holds only for the list
 * just read.
 */
#include "core/repository_authority/link_checks.h"

#include <algorithm>

namespace kibo::core {

AcceptedLinks unlinked_accepted_links() {
  return []() -> Result<std::vector<AcceptedPair>> { return err(std::string(kLinkFirst)); };
}

// The id must match a listed capability exactly. The Mac's device id becomes the binding's runner
// identity, which check_authorizing_link later compares.
Result<ApprovalBinding> require_link_capability(const AcceptedPair& pair,
                                                std::string_view capability) {
  const bool granted = std::find(pair.capabilities.begin(), pair.capabilities.end(),
                                 capability) != pair.capabilities.end();
  if (!granted) return err("the current signed Link does not grant " + std::string(capability));
  return ApprovalBinding{pair.mac_device_id, pair.pair_id, pair.pair_generation};
}

// List order decides: if the first pair grants t8 and the second t8 and t11, t8 binds the first
// and t11 the second. Refusals of single pairs are dropped for one general text.
Result<ApprovalBinding> accepted_pairing_for_tool(const AcceptedLinks& links,
                                                  std::string_view tool) {
  auto pairs = links();
  if (!pairs) return err(std::move(pairs).error());
  for (const AcceptedPair& pair : *pairs) {
    auto binding = require_link_capability(pair, tool);
    if (binding) return binding;
  }
  return err("repository tool " + std::string(tool) +
             " is not granted by any currently accepted device Link; open Vorn Controls to "
             "review pairing and selected tools");
}

Result<void, LinkCheckError> check_authorizing_link(const AcceptedLinks& links,
                                                    std::string_view runner_identity,
                                                    std::string_view pairing_id,
                                                    uint64_t pair_generation,
                                                    std::string_view tool) {
  const auto failed = [](LinkCheckFailure kind, std::string text) {
    return err(LinkCheckError(kind, std::move(text)));
  };
  auto pairs = links();
  if (!pairs) return failed(LinkCheckFailure::LinksUnreadable, std::move(pairs).error());
  auto link = std::find_if(pairs->begin(), pairs->end(),
                           [&](const AcceptedPair& p) { return p.pair_id == pairing_id; });
  // The order of the checks picks the reported failure: a pairing relinked at another generation
  // without the tool reports ToolNotGranted, not LineageChanged.
  if (link == pairs->end()) {
    return failed(LinkCheckFailure::LinkGone, std::string(kAuthorizingLinkGone));
  }
  auto binding = require_link_capability(*link, tool);
  if (!binding) return failed(LinkCheckFailure::ToolNotGranted, std::move(binding).error());
  // The pairing id already matched in the search, so only the runner or the generation can differ
  // here.
  if (*binding != ApprovalBinding{std::string(runner_identity), std::string(pairing_id),
                                  pair_generation}) {
    return failed(LinkCheckFailure::LineageChanged, std::string(kLineageChanged));
  }
  return {};
}

Status check_approving_device(const AcceptedLinks& links, std::string_view pairing_id,
                              std::string_view device_id, uint64_t pair_generation,
                              std::string_view tool) {
  auto pairs = links();
  if (!pairs) return err(std::move(pairs).error());
  // The generation is part of the search, so a phone relinked at a new generation counts as no
  // longer paired.
  auto link = std::find_if(pairs->begin(), pairs->end(), [&](const AcceptedPair& p) {
    return p.pair_id == pairing_id && p.phone_device_id == device_id &&
           p.pair_generation == pair_generation;
  });
  if (link == pairs->end()) return err("Approving device is no longer currently paired");
  auto binding = require_link_capability(*link, tool);
  if (!binding) return err(std::move(binding).error());
  return {};
}

}  // namespace kibo::core
