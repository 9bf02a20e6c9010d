// The authority's services as the runner provides them: signing and checking with the
// runner's receipt-signing key, and the device-link checks over the given accepted links.
#pragma once

#include <memory>

#include "core/repository_authority/link_checks.h"
#include "platform/context.h"
#include "runner/authority/repository_authority_store.h"

namespace kibo::runner {

// Signs with `runner_receipt_value` and checks with `check_runner_receipt` under the context
// (the checks share one memory of the key id, made here); `links` is read afresh by every device-link check (`accepted_links_source` in the program).
std::shared_ptr<const AuthorityServices> runner_authority_services(const platform::Context& context,
                                                                   core::AcceptedLinks links);

}  // namespace kibo::runner
