// Feeds arbitrary text to the repository authority's record readers: the records paired phones
// send (decisions, grant and cancellation intents), the ones this Mac stores and reads back
// (approval requests, snapshots, intent outcomes, grants, prepared actions). Every refusal must
// be a value; every record a reader accepts must write out and read back to the same record and
// the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/repository_authority/action.h"
#include "core/repository_authority/approval.h"
#include "core/repository_authority/grant.h"

namespace {

using namespace kibo;
using namespace kibo::core;

void require(bool holds) {
  if (!holds) std::abort();
}

// Read, write, read again: the same record and, written again, the same text.
template <typename T, typename Read, typename Write>
void round_trip(std::string_view text, Read read, Write write) {
  auto first = read(text);
  if (!first.ok()) {
    require(!first.error().empty());
    return;
  }
  const std::string written = write(*first);
  auto second = read(written);
  require(second.ok());
  require(*second == *first);
  require(write(*second) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<RepositoryApprovalDecision>(text, parse_approval_decision, approval_decision_json);
  round_trip<RepositoryGrantIntent>(text, parse_grant_intent, grant_intent_json);
  round_trip<RepositoryCancellationIntent>(text, parse_cancellation_intent,
                                           cancellation_intent_json);
  round_trip<RepositoryApprovalRequest>(text, parse_approval_request, approval_request_payload);
  round_trip<RepositoryApprovalSnapshot>(text, parse_approval_snapshot, approval_snapshot_payload);
  round_trip<RepositoryGrantIntentStatus>(text, parse_grant_intent_status,
                                          grant_intent_status_json);
  round_trip<RepositoryGrant>(text, parse_grant_json, write_grant_json);
  round_trip<RepositoryAction>(text, parse_action_json, write_action_json);
  (void)parse_action_statuses(text);
  (void)parse_grant_intent_statuses(text);
  return 0;
}
