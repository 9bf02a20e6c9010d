// The paired phone's changes to a grant (new tool modes, revocation) and its cancellations of
// actions, each applied at most once in one authority transaction and kept in
// `owner_messages` under its intent id.
#pragma once

#include <string_view>

#include "base/result.h"
#include "core/repository_authority/approval.h"
#include "runner/authority/paired_decisions.h"

namespace kibo::runner {

// The longest lifetime of a phone intent.
inline constexpr uint64_t kPhoneIntentLifetimeSecs = 90;
// The rejection of a grant intent that asks to live longer than that.
inline constexpr std::string_view kIntentLifetimeTooLong =
    "grant intent lifetime is longer than 90 seconds";

// The `owner_messages` kind of a refused cancellation: its result is an intent status
// ("rejected" or "expired" with the reason), shown to the phone with the grant intents'.
inline constexpr std::string_view kCancellationRefusalKind = "cancellation_refusal";

inline constexpr std::string_view kCancellationNote =
    "Running process cancellation is confirmed only by its terminal receipt; no rollback of "
    "completed writes.";

// Whether an outcome is stored under the intent id (applied, rejected or expired); false when
// the store cannot say.
bool intent_settled(AuthorityStore& store, std::string_view intent_id);

// Applies or rejects the grant intent and stores its outcome; an intent id seen before changes
// nothing ("intent id replayed with different content" when its content differs). A failure of
// the store itself stores nothing.
Status apply_grant_intent(AuthorityStore& store,
                          const core::RepositoryGrantIntent& intent);

// Cancels a ready or approved action (a running one is flagged) and stores the result. A
// refusal is stored too (and returned), so the intent is never applied on a later pass; only a
// failure of the store itself stores nothing.
Status apply_cancellation_intent(AuthorityStore& store,
                                 const core::RepositoryCancellationIntent& intent);

}  // namespace kibo::runner
