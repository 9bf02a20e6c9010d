// What the authority shows one paired phone: a request for each pending diff_apply or
// test_run action the phone may decide, and a snapshot of every repository grant. Both are
// stored when issued, so every pass hands the phone the same request text, and a snapshot
// gets a new revision only when it changes or nears its expiry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/repository_authority/approval.h"
#include "runner/authority/repository_authority_store.h"

namespace kibo::runner {

// Requests in grant id order (newest action first within a grant), one snapshot per grant.
struct IssuedApprovalRecords {
  std::vector<core::RepositoryApprovalRequest> requests;
  std::vector<core::RepositoryApprovalSnapshot> snapshots;
};

inline constexpr std::string_view kNoEligibleTool =
    "recipient has no currently eligible repository tool grant";
// A snapshot lives this long; an unchanged one is issued again once it is this near expiry.
inline constexpr uint64_t kSnapshotLifetimeSecs = 600;
inline constexpr uint64_t kSnapshotReissueMarginSecs = 90;
// The newest actions and intent outcomes a snapshot lists.
inline constexpr int kSnapshotListLimit = 128;

// Issues and stores the records for the phone of that pair and generation, in one immediate
// transaction after the eligibility check. Storing a new snapshot revision also deletes the
// id's older revisions that have expired (the newest is always kept).
Result<IssuedApprovalRecords> issue_approval_records(AuthorityStore& store,
                                                     std::string_view phone_device_id,
                                                     std::string_view pair_id,
                                                     uint64_t pair_generation);

// "snapshot_slot:<grant id>:<pair id>:<generation>".
std::string snapshot_slot_key(std::string_view grant_id, std::string_view pair_id,
                              uint64_t pair_generation);
// A stored slot value: an unsigned 64-bit number by the shared reader, else none.
std::optional<uint64_t> parse_slot_value(std::string_view text);
// The canonical digest of [grant, pair, generation], with the slot appended when it is not 0.
std::string snapshot_id_for_slot(std::string_view grant_id, std::string_view pair_id,
                                 uint64_t pair_generation, uint64_t slot);
// The last component of the root, or "Repository" when it has none.
std::string repository_display_name(std::string_view canonical_root);

}  // namespace kibo::runner
