// mission_submit and what mission_redo shares with it: the argument readers and tool answers
// of the mission tools, the token budget, the choice of the pair a mission is signed for, the
// repository grant question of a coding mission, and the writing of a mission file into the
// queue folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "core/mission/mission.h"
#include "platform/context.h"
#include "runner/link/device_link.h"
#include "runner/mcp/mission_tools.h"

namespace kibo::runner {

// ---------------------------------------------------------------- arguments and answers

// The `mission_id` string, trimmed of Unicode white space (an empty id is accepted), or
// "missing required argument: mission_id".
Result<std::string> required_mission_id(const json::Value& arguments);
// Absent or null: none; a string: its trimmed text; else "{name} must be a string, got {value}".
Result<std::optional<std::string>> optional_string_arg(const json::Value& arguments,
                                                       std::string_view name);
// The object as the text of a tool result: two-space indent, members sorted.
json::Value mission_text_result(json::Object object);
// {"action", "mission_id", "note"} as a text result.
json::Value mission_action_result(std::string_view action, std::string_view mission_id,
                                  std::string_view note);
// "Error: " and the message, isError true.
json::Value mission_error_result(std::string_view message);

// ---------------------------------------------------------------- token budget

inline constexpr uint64_t kMinMaxTokens = 256;
inline constexpr uint64_t kMaxMaxTokens = 1'000'000;

struct TokenBudget {
  uint64_t requested = 0;
  uint64_t effective = 0;
  std::optional<uint64_t> ceiling;  // the catalog's declared output ceiling
  std::string note;
};

// The requested output tokens lowered to the ceiling the model catalog declares for the
// provider (and model) when there is one; no lookup without a provider.
TokenBudget token_budget(const platform::Context& context, uint64_t requested,
                         const std::optional<std::string>& provider,
                         const std::optional<std::string>& model);
// {"ceiling", "ceiling_source", "clamped", "effective", "note", "requested"}
json::Value token_budget_value(const TokenBudget& budget);

// ---------------------------------------------------------------- signing and writing

// The key a mission is signed with: its pair (none when it comes from the pairing scope) and
// the pair's owner device.
struct MissionSigner {
  std::optional<std::string> pair_id;
  std::string owner_device_id;
  core::PairKey key{};
};

// The first accepted pair whose capsule opens for the provider, else the first accepted pair,
// else the pairing scope (without a pair id); none when this Mac is not linked.
std::optional<MissionSigner> choose_mission_signer(const platform::Context& context,
                                                   const DeviceLinkKeyStore& store,
                                                   const std::optional<std::string>& provider);

// Addresses the envelope to the signer's pair (unless it is addressed already), names the
// owner device as its origin and signs it with the pair key.
void sign_for_linked_pair(core::MissionEnvelope& envelope, const MissionSigner& signer);

// The mission's spec validated, signed when this Mac is linked, written atomically into the
// folder as "<id>.vornmission" or "<id>.<pair>.vornmission", and a one-shot drain started. A
// coding mission with a repository is signed only when the background runner confirms a grant
// that lets an unattended mission do what it consents to; an unsigned mission is never written
// into the iCloud missions folder, where every lane would refuse it. Gives the written path.
Result<std::filesystem::path> queue_mission(const MissionToolServices& services,
                                            const std::filesystem::path& folder,
                                            core::MissionEnvelope envelope);

// A new envelope around the mission request: a random version 4 id and the current time.
Result<core::MissionEnvelope> new_mission_envelope(const platform::Context& context,
                                                   core::MissionSpec spec);

// mission_submit: the arguments checked in order, the mission built and queued.
json::Value mission_submit(const MissionToolServices& services,
                           const std::filesystem::path& folder, const json::Value& arguments);

}  // namespace kibo::runner
