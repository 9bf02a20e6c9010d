// Preparing a repository tool call: one signed, immutable prepared action per caller and
// request key, checked against the owner's grant for the folder and stored in one immediate
// transaction.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "core/prepared/prepared.h"
#include "core/repository_authority/action.h"
#include "runner/authority/repository_authority_store.h"

namespace kibo::runner {

// The refusal of a call on a folder whose grant no longer reads or verifies.
inline constexpr std::string_view kGrantNeedsReauthorization =
    "repository grant no longer verifies; reauthorization required";

// Who called the authority over the owner socket.
struct AuthorityCaller {
  std::string caller_key;  // "mcp-<uid>-<pid>" for an MCP server
  uint32_t uid = 0;
  int32_t pid = 0;
};

// "<uid>:<pid>:<caller key>": ties an action to the one process that prepared it.
std::string owner_key_for_caller(const AuthorityCaller& caller);

// The canonical digest of the operation's JSON value (absent parts null, the preimage as bytes).
std::string prepared_operation_hash(const core::PreparedRepositoryOperation& operation);

// The canonical digest of {root (canonical), tool, arguments}: what makes a request the same.
std::string repository_request_hash(std::string_view canonical_root, core::RepositoryTool tool,
                                    const json::Value& arguments);

// The action prepared for this caller and request key: new, or the earlier one when the same
// request comes again (whatever its state), or the refusal text.
Result<core::RepositoryAction> prepare_repository_action(AuthorityStore& store,
                                                         std::string_view root,
                                                         core::RepositoryTool tool,
                                                         const json::Value& arguments,
                                                         const AuthorityCaller& caller,
                                                         std::string_view run_id,
                                                         std::string_view request_key);

// The text member `key`: a string of 1 to 4096 bytes without control characters (U+0000 to
// U+001F, U+007F to U+009F); otherwise "missing or malformed <key>".
Result<std::string> require_text_field(const json::Value& payload, std::string_view key);

}  // namespace kibo::runner
