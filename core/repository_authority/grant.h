// The records every decision of the repository authority rests on: the governed tools and
// their per-grant modes, device-link capabilities, who acted (`OwnerPrincipal`) and the owner's
// standing permission for one folder (`RepositoryGrant`) with its three JSON forms and the
// check that authorizes one tool under it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "core/provider_capsules/pair_key_material.h"
#include "core/repo_tools/dispatch.h"
#include "core/repository_authority/instance.h"

namespace kibo::core {

// The governed tools, in their sort order: t8 repo_read, t9 diff_gen, t10 diff_apply,
// t11 test_run.
using RepositoryTool = RepoTool;

// "t8", "t9", "t10" or "t11".
std::string_view repository_tool_name(RepositoryTool tool);
// The tool of exactly that id; otherwise "unknown variant `x`, expected one of `t8`, ...".
Result<RepositoryTool> parse_repository_tool(std::string_view text);

// The owner's standing choice for one tool in one grant, in its sort order.
enum class ToolMode : uint8_t { Disabled = 0, AllowInRepository = 1, AskEachTime = 2 };

// "disabled", "allow_in_repository", "ask_each_time".
std::string_view tool_mode_name(ToolMode mode);
Result<ToolMode> parse_tool_mode(std::string_view text);

// Reads a pair's persisted capability list all or nothing; the first unknown id fails it with
// "pair <id>: persisted grant names capability <c>, which this kibo-mcp build's tool registry
// does not recognize".
Result<std::vector<core::Capability>> parse_grant_capability(std::string_view pair_id,
                                                       const std::vector<std::string>& ids);

inline constexpr std::string_view kMacOwner = "mac_owner";
inline constexpr std::string_view kPairedDevice = "paired_device";

// Who granted a permission or decided an action. `kind` is free text here; the acting code
// accepts only "mac_owner" and "paired_device".
struct OwnerPrincipal {
  std::string kind;
  std::string device_id;   // "local-owner-uid-<uid>", or the phone's device id
  std::string pairing_id;  // empty for the Mac's owner
  uint64_t pair_generation = 0;

  bool operator==(const OwnerPrincipal&) const = default;
};

// {"kind", "device_id", "pairing_id", "pair_generation"} in this order.
json::Value owner_principal_to_value(const OwnerPrincipal& principal);
// Reads a principal object: every key required, other keys ignored.
Result<OwnerPrincipal> parse_owner_principal(const json::Value& value);

inline constexpr std::string_view kGrantSchema = "vorn.repository_grant/1";
inline constexpr std::string_view kGrantActive = "active";
inline constexpr std::string_view kGrantRevoked = "revoked";

// The owner's standing permission for one repository folder; members in stored order.
struct RepositoryGrant {
  std::string schema = std::string(kGrantSchema);
  std::string grant_id;
  std::string runner_identity;
  RepositoryInstance instance;  // flat in JSON: canonical_root, filesystem_identity, instance id
  OwnerPrincipal principal;
  std::string pairing_id;
  uint64_t pair_generation = 0;
  std::map<RepositoryTool, ToolMode> tool_modes;  // an absent tool counts as disabled
  std::vector<std::string> allowed_test_plans;
  uint64_t epoch = 1;
  std::string state = std::string(kGrantActive);
  std::optional<uint64_t> expires_at;  // Unix seconds; none: never expires
  json::Value issuer_signature;        // the runner's signed receipt; null before signing

  // Every member equal; JSON objects compare by key, whatever their order.
  bool operator==(const RepositoryGrant& other) const;
};

// The stored text: compact, keys in stored order, `expires_at` null when absent, the
// signature's own objects with sorted keys.
std::string write_grant_json(const RepositoryGrant& grant);
// The grant as a JSON value with its keys sorted, as the system's values are written.
json::Value grant_to_value(const RepositoryGrant& grant);
// Reads a stored grant: keys in any order, all required but `expires_at`, repeats refused,
// unknown keys ignored, `schema` not compared. A refusal reads
// "authority record malformed: <reader's message>".
Result<RepositoryGrant> parse_grant_json(std::string_view text);
// The grants of a query in order, all or nothing.
Result<std::vector<RepositoryGrant>> parse_grant_bodies(const std::vector<std::string>& texts);
// The payload the issuer signature covers: the grant's value with `issuer_signature` null.
json::Value grant_signing_payload(const RepositoryGrant& grant);

// The mode of `tool` under the grant at `now` (Unix seconds): never Disabled. Refusals in
// order: "repository grant is inactive or expired", "repository grant pairing or runner
// changed", the instance check's text, "repository tool is disabled".
Result<ToolMode> authorize_grant_tool(const RepositoryGrant& grant, std::string_view runner_identity,
                                      std::string_view pairing_id, uint64_t pair_generation,
                                      RepositoryTool tool, uint64_t now);

}  // namespace kibo::core
