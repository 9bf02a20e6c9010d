// The records exchanged with the owner's paired phones inside sealed approval envelopes:
// requests and snapshots this Mac issues, decisions and intents the phone sends back. Each has
// one compact writer (keys in record order, maps sorted) and one strict reader (every key
// required, unknown and repeated keys refused). The records carry no `schema` of their own.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace kibo::core {

inline constexpr std::string_view kApprovalRequestSchema = "vorn.repository_approval_request/1";
inline constexpr std::string_view kApprovalSnapshotSchema = "vorn.repository_approval_snapshot/1";
inline constexpr std::string_view kApprovalDecisionSchema = "vorn.repository_approval_decision/1";
inline constexpr std::string_view kGrantIntentSchema = "vorn.repository_grant_intent/1";
inline constexpr std::string_view kCancellationIntentSchema =
    "vorn.repository_cancellation_intent/1";
// The runner's display name in every snapshot.
inline constexpr std::string_view kSnapshotRunnerName = "Quillmar Tallox for Mac";

// One action waiting for the owner, addressed to one paired phone.
struct RepositoryApprovalRequest {
  std::string request_id;  // the action id
  std::string action_hash;
  std::string target_runner_identity;
  std::string recipient_pair_id;
  uint64_t recipient_generation = 0;
  std::string repository_instance_id;
  std::string grant_id;
  uint64_t grant_epoch = 0;
  std::string tool;
  json::Value display_payload;  // the action's normalized arguments
  uint64_t created_at = 0;
  uint64_t expires_at = 0;

  // Every member equal; `display_payload` objects compare by key, whatever their order.
  bool operator==(const RepositoryApprovalRequest& other) const;
};

// One prepared action of a grant as a snapshot lists it.
struct RepositoryActionStatus {
  std::string request_id;
  std::string action_hash;
  std::string status;  // a public status word
  std::string detail;  // "<tool> <status>"

  bool operator==(const RepositoryActionStatus&) const = default;
};

// The outcome of one grant intent.
struct RepositoryGrantIntentStatus {
  std::string intent_id;
  std::string status;  // "applied", "rejected" or "expired"
  std::string detail;

  bool operator==(const RepositoryGrantIntentStatus&) const = default;
};

// One repository grant as one paired phone sees it.
struct RepositoryApprovalSnapshot {
  std::string snapshot_id;
  uint64_t revision = 0;
  std::string target_runner_identity;
  std::string recipient_pair_id;
  uint64_t recipient_generation = 0;
  std::string repository_instance_id;
  std::string grant_id;
  uint64_t grant_epoch = 0;
  std::string repository_name;
  std::string runner_name = std::string(kSnapshotRunnerName);
  std::map<std::string, std::string> tool_modes;  // tool id to mode name
  std::vector<RepositoryGrantIntentStatus> grant_intents;
  std::vector<RepositoryActionStatus> actions;
  uint64_t created_at = 0;
  uint64_t expires_at = 0;

  bool operator==(const RepositoryApprovalSnapshot&) const = default;
};

// The phone's answer to one request.
struct RepositoryApprovalDecision {
  std::string decision_id;
  std::string request_id;
  std::string request_hash;
  std::string action_hash;
  std::string target_runner_identity;
  std::string repository_instance_id;
  std::string grant_id;
  uint64_t grant_epoch = 0;
  std::string pair_id;
  uint64_t pair_generation = 0;
  std::string device_identity;
  std::string decision;  // "approve", "decline" or "cancel"
  std::string nonce;
  uint64_t created_at = 0;
  uint64_t expires_at = 0;

  bool operator==(const RepositoryApprovalDecision&) const = default;
};

// The phone's change of a grant's modes, or its revocation.
struct RepositoryGrantIntent {
  std::string intent_id;
  std::string snapshot_id;
  uint64_t snapshot_revision = 0;
  std::string target_runner_identity;
  std::string repository_instance_id;
  std::string grant_id;
  uint64_t expected_grant_epoch = 0;
  std::string pair_id;
  uint64_t pair_generation = 0;
  std::string device_identity;
  std::string operation;  // "set_modes" or "revoke"
  std::map<std::string, std::string> tool_modes;
  std::string nonce;
  uint64_t created_at = 0;
  uint64_t expires_at = 0;

  bool operator==(const RepositoryGrantIntent&) const = default;
};

// The phone's cancellation of one action.
struct RepositoryCancellationIntent {
  std::string intent_id;
  std::string snapshot_id;
  uint64_t snapshot_revision = 0;
  std::string request_id;
  std::string action_hash;
  std::string target_runner_identity;
  std::string repository_instance_id;
  std::string grant_id;
  uint64_t expected_grant_epoch = 0;
  std::string pair_id;
  uint64_t pair_generation = 0;
  std::string device_identity;
  std::string nonce;
  uint64_t created_at = 0;
  uint64_t expires_at = 0;

  bool operator==(const RepositoryCancellationIntent&) const = default;
};

// Writers: compact JSON, keys in record order, maps and `display_payload` objects sorted.
std::string approval_request_payload(const RepositoryApprovalRequest& request);
std::string approval_snapshot_payload(const RepositoryApprovalSnapshot& snapshot);
std::string action_status_json(const RepositoryActionStatus& status);
std::string grant_intent_status_json(const RepositoryGrantIntentStatus& status);
std::string approval_decision_json(const RepositoryApprovalDecision& decision);
std::string grant_intent_json(const RepositoryGrantIntent& intent);
std::string cancellation_intent_json(const RepositoryCancellationIntent& intent);

// Lowercase hexadecimal SHA-256 of the request's written text.
std::string approval_request_hash(const RepositoryApprovalRequest& request);

// Readers of stored bodies: a refusal reads "authority record malformed: <reader's message>".
Result<RepositoryApprovalRequest> parse_approval_request(std::string_view text);
Result<RepositoryApprovalSnapshot> parse_approval_snapshot(std::string_view text);
// Readers that give the bare reader's message; their callers wrap it.
Result<RepositoryGrantIntentStatus> parse_grant_intent_status(std::string_view text);
Result<std::vector<RepositoryActionStatus>> parse_action_statuses(std::string_view text);
Result<std::vector<RepositoryGrantIntentStatus>> parse_grant_intent_statuses(std::string_view text);
Result<RepositoryApprovalDecision> parse_approval_decision(std::string_view text);
Result<RepositoryGrantIntent> parse_grant_intent(std::string_view text);
Result<RepositoryCancellationIntent> parse_cancellation_intent(std::string_view text);

}  // namespace kibo::core
