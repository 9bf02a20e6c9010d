// The device-link checks of the repository authority: which accepted link lets a repository
// tool run, whether the link that authorized a grant still stands, and whether an approving
// phone is still paired. Every check reads the accepted links afresh.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace kibo::core {

// One accepted pair of this Mac's device links.
struct AcceptedPair {
  std::string pair_id;
  std::string phone_device_id;
  std::string mac_device_id;
  std::vector<std::string> capabilities;  // capability ids, "t8" to "t11" among them
  uint64_t pair_generation = 0;
};

// The runner, pairing and generation an accepted link binds.
struct ApprovalBinding {
  std::string runner_identity;  // the link's Mac device id
  std::string pairing_id;
  uint64_t pair_generation = 0;

  bool operator==(const ApprovalBinding&) const = default;
};

// The source of this Mac's accepted links, read on every call: the links in order, or why
// they cannot be read ("Link an iPhone or iPad first" on a Mac without a link identity).
using AcceptedLinks = std::function<Result<std::vector<AcceptedPair>>()>;

inline constexpr std::string_view kLinkFirst = "Link an iPhone or iPad first";

// The source of a Mac that has no device link yet: every call answers kLinkFirst.
AcceptedLinks unlinked_accepted_links();

// The pair's binding when its grant names the capability, else
// "the current signed Link does not grant <id>".
Result<ApprovalBinding> require_link_capability(const AcceptedPair& pair,
                                                std::string_view capability);

// The binding of the first accepted link that grants the tool; a refusal names the tool and
// sends the owner to Vorn Controls.
Result<ApprovalBinding> accepted_pairing_for_tool(const AcceptedLinks& links, std::string_view tool);

// Why a grant's authorizing link no longer stands: the pairing was unlinked, or relinked at
// another generation (or for another runner).
inline constexpr std::string_view kAuthorizingLinkGone =
    "The original authorizing device Link is no longer accepted";
inline constexpr std::string_view kLineageChanged =
    "The original runner, pairing or generation changed; review repository authority again";

// Why an authorizing link does not hold: the links could not be read, the pairing is no
// longer accepted (kAuthorizingLinkGone), its link no longer grants the tool, or it binds
// another runner, pairing or generation (kLineageChanged).
enum class LinkCheckFailure : uint8_t { LinksUnreadable, LinkGone, ToolNotGranted, LineageChanged };

class LinkCheckError {
 public:
  LinkCheckError() = default;  // for Result<void, LinkCheckError>'s empty slot
  LinkCheckError(LinkCheckFailure kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  LinkCheckFailure kind() const { return kind_; }
  const std::string& message() const { return text_; }

 private:
  LinkCheckFailure kind_ = LinkCheckFailure::LinksUnreadable;
  std::string text_;
};

// Succeeds while the first link of that pairing still grants the tool and binds the same
// runner, pairing and generation.
Result<void, LinkCheckError> check_authorizing_link(const AcceptedLinks& links,
                                                    std::string_view runner_identity,
                                                    std::string_view pairing_id,
                                                    uint64_t pair_generation,
                                                    std::string_view tool);

// Succeeds while the phone is still paired under that pairing and generation and its link
// grants the tool.
Status check_approving_device(const AcceptedLinks& links, std::string_view pairing_id,
                              std::string_view device_id, uint64_t pair_generation,
                              std::string_view tool);

}  // namespace kibo::core
