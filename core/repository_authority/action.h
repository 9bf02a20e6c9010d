// A prepared repository action: the immutable record of exactly what will run, under which
// grant, for whom and until when, with the action hash that binds it; the authority's clock
// and how its stored JSON texts are read and written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "core/repository_authority/grant.h"

namespace kibo::core {

inline constexpr std::string_view kActionSchema = "vorn.repository_action/1";
// An action expires this many seconds after preparation.
inline constexpr uint64_t kActionLifetimeSecs = 600;

// One prepared action; members in stored order. Only `state` differs from the stored body
// once loaded: it is the live state kept beside the body.
struct RepositoryAction {
  std::string schema = std::string(kActionSchema);
  std::string action_id;
  RepositoryTool tool = RepositoryTool::RepoRead;
  std::string grant_id;
  uint64_t grant_epoch = 0;
  std::string repository_instance_id;
  std::string runner_identity;
  std::string pairing_id;
  uint64_t pair_generation = 0;
  json::Value normalized_arguments;  // an object holding `prepared_payload_hash`
  std::string action_hash;
  std::string session_id;
  std::string run_id;
  std::string call_id;
  uint64_t created_at = 0;
  uint64_t expires_at = 0;
  std::string state;

  // Every member equal; JSON objects compare by key, whatever their order.
  bool operator==(const RepositoryAction& other) const;
};

// The stored text: compact, keys in stored order, nested objects with sorted keys.
std::string write_action_json(const RepositoryAction& action);
// The seventeen members as a JSON value with sorted keys: the signed payload.
json::Value action_to_value(const RepositoryAction& action);
// Reads a stored action: all seventeen keys required in any order, repeats refused, unknown keys
// ignored. A refusal reads "authority record malformed: <reader's message>".
Result<RepositoryAction> parse_action_json(std::string_view text);

// The canonical digest of the fifteen-member object over every field but `action_hash` and
// `state`; computes only, checks nothing.
std::string repository_action_hash(const RepositoryAction& action);

// Whole Unix seconds on the clock, truncated; 0 before 1970.
uint64_t current_unix_secs(const time::Clock& clock);

// A stored JSON text as a value; a refusal reads "authority record malformed: <message>".
Result<json::Value> parse_authority_json(std::string_view text);
// The compact text of a value with its object keys sorted at every level.
std::string encode_authority_value(const json::Value& value);

}  // namespace kibo::core
