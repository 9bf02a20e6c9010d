// The approval courier: the thread beside the owner socket that carries the authority to the
// paired phones and back through the device-link store. Each pass publishes the requests and
// snapshots issued for every accepted pair (compared with what is stored before anything is
// written), settles the phone's decisions on each request, and applies its grant and
// cancellation intents. It keeps nothing between passes.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "core/repository_authority/approval.h"
#include "core/repository_authority/link_checks.h"
#include "link/drive_app_data.h"
#include "link/records.h"
#include "link/repository_approval.h"
#include "platform/context.h"
#include "runner/authority/mcp_requests.h"
#include "runner/authority/owner_ipc_server.h"
#include "runner/authority/paired_decisions.h"

namespace kibo::runner {

// What a pass reaches; the program's are `program_approval_courier_services`. The constructor
// takes every member and refuses an empty function or a null pointer.
struct ApprovalCourierServices {
  using LoadIdentity = std::function<Result<link::ApprovalIdentity>()>;
  using OpenStores = std::function<std::vector<std::shared_ptr<const link::LinkStore>>()>;
  ApprovalCourierServices(LoadIdentity load_mac_link_identity, OpenStores open_account_store,
                          core::AcceptedLinks load_accepted_links,
                          std::shared_ptr<AuthorityStore> authority, ActionRunner execution,
                          std::shared_ptr<const time::Clock> clock);
  // This Mac's link identity, or why it cannot be loaded ("Link an iPhone or iPad first").
  LoadIdentity load_mac_link_identity;
  // The courier stores (the iCloud device-link store when it can be located).
  OpenStores open_account_store;
  // This Mac's accepted links, read afresh.
  core::AcceptedLinks load_accepted_links;
  std::shared_ptr<AuthorityStore> authority;  // the store the start opened
  // Starts the worker of an approved action.
  ActionRunner execution;
  std::shared_ptr<const time::Clock> clock;  // the pass time
};

inline constexpr std::string_view kNoCourierStore = "no courier store is available";
// The pause between passes: ten waits of 200 ms, the stop flag read before each.
inline constexpr int kCourierWaits = 10;
inline constexpr std::chrono::milliseconds kCourierWait{200};

// One pass; fails only when the link identity or the courier stores are missing.
Status approval_courier_pass(const ApprovalCourierServices& services);

// The thread body: passes until the stop flag is set.
void approval_courier_loop(const ApprovalCourierServices& services,
                           const std::atomic<bool>& stop);

// The loop as the owner socket starts it beside its accept loop.
StopAwareLoop approval_courier(ApprovalCourierServices services);

// Publishes a request or a snapshot into its residence store unless the same publication is
// already there (or its earlier copy is still stuck in upload, which the store removes).
Status publish_approval_record(const link::LinkStore& store,
                               const core::RepositoryApprovalRequest& request,
                               const link::ApprovalIdentity& identity, uint64_t now);
Status publish_approval_record(const link::LinkStore& store,
                               const core::RepositoryApprovalSnapshot& snapshot,
                               const link::ApprovalIdentity& identity, uint64_t now);

// Lifetime, binding and list checks of a snapshot before it is published.
Status check_snapshot_for_publication(const core::RepositoryApprovalSnapshot& snapshot,
                                      const link::Link& link, uint64_t now);

// Moves the snapshot's slot on when the snapshot is still the slot's current one, so that the
// next pass issues it under a new id (and a new file).
Status rotate_snapshot_slot(AuthorityStore& store,
                            const core::RepositoryApprovalSnapshot& snapshot);

// The program's services: the Keychain identity, the iCloud store under HOME, the accepted
// links and the authority store given.
ApprovalCourierServices program_approval_courier_services(const platform::Context& context,
                                                          core::AcceptedLinks links,
                                                          ActionRunner execution,
                                                          std::shared_ptr<AuthorityStore> store);

}  // namespace kibo::runner
