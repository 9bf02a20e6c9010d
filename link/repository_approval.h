// The repository approval requests and snapshots this Mac sends to a paired phone, as the
// envelope layer reads them. The records and their one writer belong to the repository
// authority; here they are named for the device link, with the `tool_modes` encoding and the
// value form the approval courier compares publications by.
#pragma once

#include <map>
#include <string>

#include "base/json.h"
#include "core/repository_authority/approval.h"

namespace kibo::link {

using core::RepositoryActionStatus;
using core::RepositoryApprovalRequest;
using core::RepositoryApprovalSnapshot;
using core::RepositoryGrantIntentStatus;

// Compact JSON, keys in record order, every object of `display_payload` and `tool_modes`
// sorted by key; the bytes the envelope commits to.
using core::approval_request_payload;
using core::approval_snapshot_payload;
using core::grant_intent_status_json;

// The envelope kinds that name these payloads.
using core::kApprovalRequestSchema;
using core::kApprovalSnapshotSchema;

// `tool_modes` as the snapshot writes it: keys in ascending byte order ("t10", "t11", "t8",
// "t9"), "{}" when empty.
std::string serialize_tool_modes(const std::map<std::string, std::string>& tool_modes);

// The record as a JSON value with the same keys in the same order as its written form.
json::Value to_value(const RepositoryApprovalSnapshot& snapshot);
json::Value to_value(const RepositoryGrantIntentStatus& status);

}  // namespace kibo::link
