// Ending a pair from this Mac: a Revoke signed by this Mac in the store that holds the pair's
// Link, the revocation recorded in the pair's lineage, and the pair's keys and provider
// capsules removed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "link/drive_app_data.h"
#include "runner/cli/config.h"
#include "runner/link/mac_link.h"

namespace kibo::runner {

inline constexpr std::string_view kUnlinkReasonCli = "unlinked by owner on Mac CLI";
inline constexpr std::string_view kUnlinkReasonControls = "unlinked by owner in Vorn Controls";

// The `generation` of the pair's record of that kind: none when absent, "reading {type} for
// {pair}: {store error}", or "corrupt {type} record for {pair}" when it holds no such number.
Result<std::optional<uint64_t>> stored_record_generation(const link::RecordReader& store,
                                                         link::RecordKind kind,
                                                         std::string_view pair_id);

// What unlink answers for a pair id that is not 32 lowercase hex digits.
inline constexpr std::string_view kMalformedPairId =
    "pair id must be a 32-character lowercase hex string";

// Whether the text has a pair id's form: 32 lowercase hex digits.
bool is_pair_id(std::string_view id);

// How long unlink waits for link-store.lock, in whole seconds.
inline constexpr int64_t kLinkStoreLockWaitSeconds = 15;

// Revokes the pair under the link-store lock; the revocation generation, or the text of the
// first failing step. A store without this Mac's card gets it (this_mac_info) first.
Result<uint64_t> unlink_pair(const LinkServiceContext& context, std::string_view pair_id,
                             std::string_view reason,
                             time::Sleeper& sleeper = time::system_sleeper());

}  // namespace kibo::runner
