/*
 * Carries approval records between the authority store and the link stores shared with paired
 * devices. A pass loads the identity, the stores and the time once, then publishes each accepted
 * pair's requests and snapshots in the store where its link validates and settles the decisions
 * found there; after that it applies the grant and cancellation intents of the stores. Without an
 * identity or a store the pass ends with an error, while later failures are logged and the work
 * goes on with the next item. Publishing can be repeated: an identical current copy counts as
 * done, so the loop may offer the same record on every pass.
 */
#include "runner/authority/owner_ipc_courier.h"

#include <limits>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/required.h"
#include "link/icloud_record_store.h"
#include "platform/icloud.h"
#include "runner/authority/approval_records.h"
#include "runner/authority/phone_intents.h"
#include "runner/link/mac_link.h"

namespace kibo::runner {
namespace {

using core::RepositoryApprovalRequest;
using core::RepositoryApprovalSnapshot;
using link::RecordKind;

// These bounds are for snapshots, in `check_snapshot_for_publication`; requests are judged by
// `link::validate_approval_request`.
constexpr uint64_t kPublicationLifetimeSecs = 600;
constexpr size_t kMaxListEntries = 128;
// Counted in bytes, so a text of two-byte UTF-8 characters may have 2,048 of them.
constexpr size_t kMaxDetailBytes = 4096;

void debug(std::string_view message, std::string_view error) {
  log::debug(kCourierLogTarget, message, {{"error", error}});
}

bool is_tool_id(std::string_view t) { return t == "t8" || t == "t9" || t == "t10" || t == "t11"; }
bool is_mode_name(std::string_view m) {
  return m == "disabled" || m == "allow_in_repository" || m == "ask_each_time";
}

// What differs between publishing a request and a snapshot.
struct Publication {
  RecordKind kind;
  // Also part of the publication id, which keeps a request and a snapshot with the same record id
  // apart.
  std::string_view schema;
  std::string_view not_target;
  std::string record_id;
  // Decides whether a stored copy is the same issue of the record: fixed at 1 for a request, the
  // revision for a snapshot.
  uint64_t generation;
  uint64_t created_at;
  uint64_t expires_at;
  // Used here only for its hash, to compare with the stored copy; the envelope to be written comes
  // from `build`.
  std::string payload;
};

// Steps 3 to 7 once the record has been checked against the validated link.
template <typename Build>
Status publish(const link::LinkStore& store, const link::PairLinkRecords& pair,
               const link::ApprovalIdentity& identity, const Publication& p, uint64_t now,
               Build build) {
  // Only the Mac named in the link may publish, so an identity that no longer matches the link
  // stops here before the store is touched.
  if (identity.device_id() != pair.link.mac_id) return err(std::string(p.not_target));
  // The pair id is part of the digest, so the same record sent to two pairs has two publications.
  const std::string publication_id = link::tuple_digest(p.schema, pair.link.pair_id, p.record_id);
  // A copy still stuck in upload is removed by the store; nothing is written over it now.
  auto stuck = store.repair(p.kind, publication_id);
  if (!stuck) return err(stuck.error().message());
  // Reports success although nothing was written: the courier offers the record again on a later
  // pass if it is still issued.
  if (*stuck) return {};
  auto stored = store.read(p.kind, publication_id);
  if (!stored) return err(stored.error().message());
  if (*stored) {
    auto envelope = link::read_envelope(**stored);
    // A copy that can't be read is left as it is and not written over.
    if (!envelope) return err("existing publication is malformed");
    // A copy of another generation, older or newer, doesn't count and the code goes on to write:
    // with revision 4 stored and 5 offered, a new envelope is built.
    if (envelope->generation == p.generation) {
      if (auto own = link::check_outgoing_envelope(*envelope, pair.link, identity, p.schema,
                                                   publication_id, now);
          !own) {
        return err(own.error().message);
      }
      // All of these must agree before the stored copy counts as this very publication. A payload
      // change under the same generation is refused below, so changed content needs a new
      // revision.
      if (envelope->created_at == p.created_at && envelope->expires_at == p.expires_at &&
          !envelope->bound_request_hash && envelope->payload_hash == link::sha256_hex(p.payload)) {
        return {};
      }
      return err("same publication ID/revision has changed payload");
    }
  }
  // Called only once a write is due, so no envelope is built for a record that is already
  // published.
  auto envelope = build();
  if (!envelope) return err(envelope.error().message);
  auto written = link::encode_envelope(store, p.kind, *envelope);
  if (!written) return err(written.error().message);
  return {};
}

// The residence store of the pair: the first store in which its link validates.
const link::LinkStore* residence_store(
    const std::vector<std::shared_ptr<const link::LinkStore>>& stores, std::string_view pair_id) {
  for (const auto& store : stores) {
    // The pointer returned is owned by `stores` and is valid only as long as that vector keeps its
    // entry.
    if (store && link::verified_accepted_pair(*store, pair_id)) return store.get();
  }
  return nullptr;
}

void serve_pair(const ApprovalCourierServices& services, const link::LinkStore& store,
                const core::AcceptedPair& pair, const link::ApprovalIdentity& identity,
                uint64_t now) {
  // The one failure that ends the pair's turn, since there is nothing to publish without these
  // records; those below affect a single record.
  auto issued = issue_approval_records(*services.authority, pair.phone_device_id, pair.pair_id,
                                       pair.pair_generation);
  if (!issued) return debug("repository pair projection unavailable", issued.error());

  std::set<std::string> reported;  // decision files named once in this pass
  for (const RepositoryApprovalRequest& request : issued->requests) {
    if (Status published = publish_approval_record(store, request, identity, now); !published) {
      debug("repository request publication unavailable", published.error());
    }
    // Done even when publishing failed just now, because an earlier pass may have published the
    // request and the device may have answered it.
    auto decisions = collect_request_decisions(store, request, identity, now, &reported);
    if (!decisions) {
      debug("repository request decisions unavailable", decisions.error());
      continue;
    }
    for (const auto& decision : *decisions) {
      if (Status settled = settle_paired_decision(services.authority, services.execution,
                                                  decision);
          !settled) {
        debug("repository decision refused by current authority", settled.error());
      }
    }
  }

  // These snapshots were issued before the decisions above were settled, so the effect of a
  // decision shows in those of a later pass.
  for (const RepositoryApprovalSnapshot& snapshot : issued->snapshots) {
    // The same digest as in `publish`, so the check looks at the very record that would be
    // written.
    const std::string publication_id =
        link::tuple_digest(core::kApprovalSnapshotSchema, pair.pair_id, snapshot.snapshot_id);
    auto stuck = store.repair(RecordKind::RepositoryApprovalSnapshots, publication_id);
    if (!stuck) {
      // A failed check doesn't hold the snapshot back; `publish` makes the same check again and
      // reports its own failure.
      debug("repository snapshot wedge check unavailable", stuck.error().message());
    }
    if (stuck && *stuck) {
      // A stuck id is given up for good: the next slot yields another snapshot id, and with it
      // another publication id that the stuck copy doesn't block.
      if (Status moved = rotate_snapshot_slot(*services.authority, snapshot); !moved) {
        debug("repository snapshot slot rotation unavailable", moved.error());
      }
      // This snapshot still carries the old id, so publishing waits for one issued under the new
      // slot.
      continue;
    }
    if (Status published = publish_approval_record(store, snapshot, identity, now); !published) {
      debug("repository snapshot publication unavailable", published.error());
    }
  }
}

void apply_intents(const ApprovalCourierServices& services, const link::LinkStore& store,
                   const link::ApprovalIdentity& identity, uint64_t now) {
  // Files stay in the store; one whose outcome is stored is not opened again.
  const link::SettledIntent settled = [&services](std::string_view id) {
    return intent_settled(*services.authority, id);
  };
  std::vector<std::string> shared_nonce;
  auto grants = link::open_grant_intents(store, identity, now, &shared_nonce, settled);
  // Record ids that share a nonce are logged whether or not the list itself could be opened.
  for (const std::string& record_id : shared_nonce) {
    log::debug(kCourierLogTarget, "repository mode change records unavailable",
               {{"record_id", record_id}, {"error", link::kDuplicateGrantIntentNonce}});
  }
  if (!grants) {
    debug("repository mode change records unavailable", grants.error().message);
  } else {
    for (const auto& intent : *grants) {
      if (Status applied = apply_grant_intent(*services.authority, intent); !applied) {
        debug("repository mode change refused by current authority", applied.error());
      }
    }
  }
  // Cleared so that the record ids of grants aren't logged again under the cancellation error.
  shared_nonce.clear();
  // Opened even when the grants failed, so trouble with mode changes doesn't hold up a
  // cancellation.
  auto cancels = link::open_cancellation_intents(store, identity, now, &shared_nonce, settled);
  for (const std::string& record_id : shared_nonce) {
    log::debug(kCourierLogTarget, "repository cancellation records unavailable",
               {{"record_id", record_id}, {"error", link::kDuplicateCancellationNonce}});
  }
  if (!cancels) {
    debug("repository cancellation records unavailable", cancels.error().message);
  } else {
    for (const auto& intent : *cancels) {
      if (Status applied = apply_cancellation_intent(*services.authority, intent); !applied) {
        debug("repository cancellation refused by current authority", applied.error());
      }
    }
  }
}

}  // namespace

// Judges the whole snapshot before an envelope is built: lifetime first, then its binding to the
// link, then each list entry. One bad entry refuses all of it, because entries aren't dropped
// singly.
Status check_snapshot_for_publication(const RepositoryApprovalSnapshot& s, const link::Link& link,
                                      uint64_t now) {
  if (auto life = link::check_lifetime(s.created_at, s.expires_at, now, kPublicationLifetimeSecs);
      !life) {
    return err(life.error().message);
  }
  // The snapshot must name exactly this Mac, this pair and the link's present generation, so one
  // made for an earlier generation is refused. Zero is not accepted as grant epoch or revision.
  const bool bound =
      s.target_runner_identity == link.mac_id && s.recipient_pair_id == link.pair_id &&
      s.recipient_generation == link.generation && s.grant_epoch != 0 && s.revision != 0 &&
      link::is_safe_record_identifier(s.snapshot_id) &&
      link::is_safe_record_identifier(s.target_runner_identity) &&
      link::is_safe_record_identifier(s.recipient_pair_id) &&
      link::is_safe_record_identifier(s.repository_instance_id) &&
      link::is_safe_record_identifier(s.grant_id) && s.grant_intents.size() <= kMaxListEntries &&
      s.actions.size() <= kMaxListEntries && s.tool_modes.size() <= 4;
  if (!bound) return err("snapshot binding mismatch");
  for (const auto& [tool, mode] : s.tool_modes) {
    // Four tool ids are known, which is why the list above may hold no more than four entries.
    if (!is_tool_id(tool) || !is_mode_name(mode)) return err("unknown tool/mode");
  }
  for (const auto& intent : s.grant_intents) {
    if (!link::is_safe_record_identifier(intent.intent_id) ||
        intent.detail.size() > kMaxDetailBytes ||
        (intent.status != "applied" && intent.status != "rejected" &&
         intent.status != "expired")) {
      return err("invalid grant intent status");
    }
  }
  // Compared by exact text, so a status newly used by the authority must be added here too, or
  // snapshots that contain it won't be published.
  static constexpr std::string_view kStatuses[] = {
      "prepared", "awaiting_owner", "authorized", "running", "succeeded",          "failed",
      "declined", "expired",        "revoked",    "cancelled", "interrupted_unknown"};
  for (const auto& action : s.actions) {
    bool known = false;
    for (std::string_view status : kStatuses) known = known || action.status == status;
    if (!link::is_safe_record_identifier(action.request_id) ||
        !link::is_safe_record_identifier(action.action_hash) ||
        action.detail.size() > kMaxDetailBytes || !known) {
      return err("invalid action status");
    }
  }
  return {};
}

Status publish_approval_record(const link::LinkStore& store,
                               const RepositoryApprovalRequest& request,
                               const link::ApprovalIdentity& identity, uint64_t now) {
  // Validated again for each record and not taken over from `residence_store`, so a link that
  // stops validating during a pass stops the publication.
  auto pair = link::validate_pair_link(store, request.recipient_pair_id);
  if (!pair) return err(std::move(pair).error());
  if (auto valid = link::validate_approval_request(request, pair->link, now); !valid) {
    return err(valid.error().message);
  }
  // With the generation fixed at 1, a request can't be revised under its id: offered again, it
  // must match the stored copy or is refused.
  const Publication p{RecordKind::RepositoryApprovalRequests,
                      core::kApprovalRequestSchema,
                      "only target Mac can issue requests",
                      request.request_id,
                      1,
                      request.created_at,
                      request.expires_at,
                      core::approval_request_payload(request)};
  return publish(store, *pair, identity, p, now, [&] {
    return link::build_request_envelope(request, *pair, identity);
  });
}

Status publish_approval_record(const link::LinkStore& store,
                               const RepositoryApprovalSnapshot& snapshot,
                               const link::ApprovalIdentity& identity, uint64_t now) {
  auto pair = link::validate_pair_link(store, snapshot.recipient_pair_id);
  if (!pair) return err(std::move(pair).error());
  if (Status checked = check_snapshot_for_publication(snapshot, pair->link, now); !checked) {
    return checked;
  }
  // The revision serves as generation, so new content with a higher revision can take the place of
  // the old under the same snapshot id.
  const Publication p{RecordKind::RepositoryApprovalSnapshots,
                      core::kApprovalSnapshotSchema,
                      "only target Mac can issue snapshots",
                      snapshot.snapshot_id,
                      snapshot.revision,
                      snapshot.created_at,
                      snapshot.expires_at,
                      core::approval_snapshot_payload(snapshot)};
  return publish(store, *pair, identity, p, now, [&] {
    return link::build_snapshot_envelope(snapshot, *pair, identity);
  });
}

// Moves the slot from which the snapshot id is derived, so that the next id differs from a stuck
// one. Lock and transaction span the read, the comparison and the write; a return before the
// commit leaves the change uncommitted.
Status rotate_snapshot_slot(AuthorityStore& store, const RepositoryApprovalSnapshot& s) {
  auto guard = authority_lock(store);
  if (!guard) return err(std::move(guard).error().message());
  // Takes SQLite's write lock before the slot is read, so no other connection can change it
  // between the read and the update.
  auto tx = sqlite::Transaction::begin_immediate(guard->db());
  if (!tx) return err(storage_error(tx.error()).message());
  const std::string key = snapshot_slot_key(s.grant_id, s.recipient_pair_id,
                                            s.recipient_generation);
  uint64_t slot = 0;
  {
    // The statement lives only in this block, so the read is over before the write and the commit.
    auto query = guard->db().prepare("SELECT value FROM authority_settings WHERE key=?");
    if (!query) return err(storage_error(query.error()).message());
    if (auto bound = query->bind(1, std::string_view(key)); !bound) {
      return err(storage_error(bound.error()).message());
    }
    auto row = query->step();
    if (!row) return err(storage_error(row.error()).message());
    // No row, or text that isn't a slot number, counts as slot 0.
    if (*row) slot = parse_slot_value(query->column_text(0)).value_or(0);
  }
  // Moves only if the snapshot belongs to the current slot. If slot 3 has already become 4, a
  // second call with the snapshot of slot 3 finds no match and changes nothing, so repeats don't
  // skip slots.
  if (snapshot_id_for_slot(s.grant_id, s.recipient_pair_id, s.recipient_generation, slot) ==
      s.snapshot_id) {
    // Stays at the largest value, since adding 1 there would wrap round to slot 0 and its old
    // snapshot id.
    const uint64_t next = slot == std::numeric_limits<uint64_t>::max() ? slot : slot + 1;
    const std::string value = std::to_string(next);
    auto stored = guard->db().run(
        "INSERT INTO authority_settings(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET "
        "value=excluded.value",
        {std::string_view(key), std::string_view(value)});
    if (!stored) return err(storage_error(stored.error()).message());
  }
  if (auto committed = tx->commit(); !committed) {
    return err(storage_error(committed.error()).message());
  }
  return {};
}

// Every service but `execution` goes through `required`, so an empty action runner is accepted
// here and handed on when a decision is settled.
ApprovalCourierServices::ApprovalCourierServices(LoadIdentity load_mac_link_identity_in,
                                                 OpenStores open_account_store_in,
                                                 core::AcceptedLinks load_accepted_links_in,
                                                 std::shared_ptr<AuthorityStore> authority_in,
                                                 ActionRunner execution_in,
                                                 std::shared_ptr<const time::Clock> clock_in)
    : load_mac_link_identity(required(std::move(load_mac_link_identity_in))),
      open_account_store(required(std::move(open_account_store_in))),
      load_accepted_links(required(std::move(load_accepted_links_in))),
      authority(required(std::move(authority_in))),
      execution(std::move(execution_in)),
      clock(required(std::move(clock_in))) {}

Status approval_courier_pass(const ApprovalCourierServices& services) {
  auto identity = services.load_mac_link_identity();
  if (!identity) return err(std::move(identity).error());
  auto stores = services.open_account_store();
  // The loader may return null entries. They go first, so that the emptiness test means no usable
  // store and the last loop can dereference each one.
  std::erase(stores, nullptr);
  if (stores.empty()) return err(std::string(kNoCourierStore));
  // Read once, so all the records of a pass are judged against the same moment.
  const uint64_t now = core::current_unix_secs(*services.clock);

  auto pairs = services.load_accepted_links();
  if (!pairs) {
    // Not fatal: the intents below don't depend on this list and are still applied.
    debug("repository paired projections unavailable", pairs.error());
  } else {
    for (const core::AcceptedPair& pair : *pairs) {
      const link::LinkStore* residence = residence_store(stores, pair.pair_id);
      if (residence == nullptr) {
        log::debug(kCourierLogTarget, "repository pair has no residence store",
                   {{"pair_id", pair.pair_id}});
        continue;
      }
      serve_pair(services, *residence, pair, *identity, now);
    }
  }
  // Runs after the pairs are served, so a mode change applied now can show only in snapshots of a
  // later pass.
  for (const auto& store : stores) apply_intents(services, *store, *identity, now);
  // Says that the pass ran to its end, not that each record succeeded; the single failures are
  // only in the debug log.
  return {};
}

void approval_courier_loop(const ApprovalCourierServices& services,
                           const std::atomic<bool>& stop) {
  while (!stop.load()) {
    if (Status passed = approval_courier_pass(services); !passed) {
      debug("repository approval courier not ready", passed.error());
    }
    // The pause is split into short sleeps so that a stop is noticed within one `kCourierWait`. It
    // follows failed passes too, and a pass under way isn't interrupted.
    for (int i = 0; i < kCourierWaits; ++i) {
      if (stop.load()) return;
      std::this_thread::sleep_for(kCourierWait);
    }
  }
}

StopAwareLoop approval_courier(ApprovalCourierServices services) {
  // The closure owns the services, so it can outlive this call; the stop flag stays the caller's
  // and must live as long as the loop runs.
  return [services = std::move(services)](const std::atomic<bool>& stop) {
    approval_courier_loop(services, stop);
  };
}

ApprovalCourierServices program_approval_courier_services(const platform::Context& context,
                                                          core::AcceptedLinks links,
                                                          ActionRunner execution,
                                                          std::shared_ptr<AuthorityStore> store) {
  // The context is captured by copy, because these functions are called on each pass, long after
  // this one has returned. The identity is thus loaded anew every time.
  return ApprovalCourierServices(
      [context]() -> Result<link::ApprovalIdentity> {
        auto identity = load_mac_link_identity(context);
        if (!identity) return err(std::move(identity).error());
        return link::ApprovalIdentity{identity->signing, identity->kem_secret};
      },
      [context] {
        std::vector<std::shared_ptr<const link::LinkStore>> stores;
        // Without a devices folder the list stays empty, and the pass ends with `kNoCourierStore`;
        // the folder is looked for again on the next one.
        if (auto devices = platform::icloud_devices_dir(context)) {
          stores.push_back(account_store_at(context, *devices));
        }
        return stores;
      },
      std::move(links), std::move(store), std::move(execution), context.clock);
}

}  // namespace kibo::runner
