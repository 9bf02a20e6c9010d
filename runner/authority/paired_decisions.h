// The phone's decisions on the approval requests this authority issued: which of them count
// (read and verified by the device link, bound to exactly the request issued to that pair and
// still issued, short-lived) and how a counting one reaches the authority.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/repository_authority/approval.h"
#include "link/drive_app_data.h"
#include "link/repository_approval.h"
#include "runner/authority/mcp_requests.h"
#include "runner/authority/repository_authority_store.h"

namespace kibo::runner {

// Where the courier's DEBUG lines go.
inline constexpr std::string_view kCourierLogTarget = "kibo_mcp::owner_ipc::courier";

// A phone decision lives at most this long.
inline constexpr uint64_t kPhoneDecisionLifetimeSecs = 90;
// The longest lifetime of a published request.
inline constexpr uint64_t kRequestLifetimeSecs = 600;

// The phone's decisions in the residence store that answer the request exactly, in the order
// read. A decision that is stale or does not match the request is dropped with a DEBUG line
// and the others still count; so are files that share a nonce, each named once per `reported`
// set (the courier keeps one per pass, as the store is read again for every request). A
// failure of the link, the request or the read ends the step.
Result<std::vector<core::RepositoryApprovalDecision>> collect_request_decisions(
    const link::LinkStore& store, const core::RepositoryApprovalRequest& request,
    const link::ApprovalIdentity& identity, uint64_t pass_time,
    std::set<std::string>* reported = nullptr);

// Checks the decision against the stored request and the current action, then records it
// (approve, decline) and starts the worker of an approval, or cancels the action.
Status settle_paired_decision(const std::shared_ptr<AuthorityStore>& store, const ActionRunner& execution,
                              const core::RepositoryApprovalDecision& decision);

}  // namespace kibo::runner
