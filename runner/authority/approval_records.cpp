/*
 * Turns the grants, prepared actions and owner messages in the authority database into approval
 * requests and snapshots for one phone. The entry point settles which tools the phone may decide
 * before it takes the authority lock, then walks the grants in id order inside one immediate
 * transaction. For each grant the actions are read first, because the statuses gathered there go
 * into the snapshot built after them. Passes share the stored bodies: a later pass reads them back
 * and hands them out again instead of building new ones. An error returns before the commit,
 * except that a grant which fails to load for a reason other than storage is passed over.
 */
#include "runner/authority/approval_records.h"

#include <limits>
#include <utility>

#include "base/log.h"
#include "base/number.h"
#include "core/repository_authority/digest.h"
#include "runner/authority/phone_intents.h"

namespace kibo::runner {
namespace {

using core::RepositoryActionStatus;
using core::RepositoryApprovalRequest;
using core::RepositoryApprovalSnapshot;
using core::RepositoryTool;

// The tools asked about when a phone's eligibility is worked out. RepoRead and DiffGen never lead
// to a request, but being eligible for one of them is enough for the phone to receive snapshots.
constexpr RepositoryTool kToolOrder[] = {RepositoryTool::RepoRead, RepositoryTool::DiffGen,
                                         RepositoryTool::DiffApply, RepositoryTool::TestRun};

// Compares against the maximum less `b`, which cannot wrap, before adding. With a = max - 5 and b
// = 10 a plain sum would wrap to 4 and make a far expiry look long past; this returns max.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// The texts of the first column of every row.
Result<std::vector<std::string>> column_texts(AuthorityGuard& guard, std::string_view sql,
                                              std::initializer_list<sqlite::Param> params) {
  auto query = guard.db().prepare(sql);
  if (!query) return err(storage_error(query.error()).message());
  if (auto bound = query->bind_all(params); !bound) {
    return err(storage_error(bound.error()).message());
  }
  std::vector<std::string> out;
  for (;;) {
    auto row = query->step();
    // A step has two layers: the outer result fails on a database error, the inner value is false
    // once the rows have run out. Mixing them up would turn a failed read into a short list.
    if (!row) return err(storage_error(row.error()).message());
    if (!*row) break;
    out.push_back(query->column_text(0));
  }
  return out;
}

// The first column of the first row, none without rows.
Result<std::optional<std::string>> first_text(AuthorityGuard& guard, std::string_view sql,
                                              std::initializer_list<sqlite::Param> params) {
  auto query = guard.db().prepare(sql);
  if (!query) return err(storage_error(query.error()).message());
  if (auto bound = query->bind_all(params); !bound) {
    return err(storage_error(bound.error()).message());
  }
  auto row = query->step();
  if (!row) return err(storage_error(row.error()).message());
  // No row gives an empty optional, while a row holding empty text gives a present, empty string.
  // Callers rely on the difference to tell "never stored" from "stored".
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(query->column_text(0));
}

// The newest stored body of a snapshot id, read; none when the id has none.
Result<std::optional<RepositoryApprovalSnapshot>> newest_snapshot(AuthorityGuard& guard,
                                                                  std::string_view id) {
  auto body = first_text(
      guard, "SELECT body FROM issued_snapshots WHERE id=? ORDER BY revision DESC LIMIT 1", {id});
  if (!body) return err(std::move(body).error());
  if (!*body) return std::optional<RepositoryApprovalSnapshot>();
  auto parsed = core::parse_approval_snapshot(**body);
  // A body that does not parse is an error here, and it ends the whole pass. Pruning, in contrast,
  // passes over such a body.
  if (!parsed) return err(std::move(parsed).error());
  return std::optional<RepositoryApprovalSnapshot>(std::move(parsed).value());
}

// Issued snapshots would otherwise only accumulate: an idle grant gets a new revision about
// every 510 s per pair. Revisions older than the one just stored that have expired can no
// longer be acted on, so they go; a body that does not read is left alone.
Status prune_expired_revisions(AuthorityGuard& guard, std::string_view id, uint64_t newest,
                               uint64_t now) {
  // Revisions are collected first and deleted after the block below has closed its query, so no
  // row is deleted while a SELECT is still stepping over the same table.
  std::vector<int64_t> expired;
  {
    auto query = guard.db().prepare("SELECT revision,body FROM issued_snapshots WHERE id=? AND "
                                    "revision<?");
    if (!query) return err(storage_error(query.error()).message());
    if (auto bound = query->bind_all({id, sqlite::Unsigned{newest}}); !bound) {
      return err(storage_error(bound.error()).message());
    }
    for (;;) {
      auto row = query->step();
      if (!row) return err(storage_error(row.error()).message());
      if (!*row) break;
      auto body = core::parse_approval_snapshot(query->column_text(1));
      // The comparison is strict: at now = 1000 a revision that expired at 999 goes, and one that
      // expires at 1000 stays until a later prune.
      if (body && body->expires_at < now) expired.push_back(query->column_int64(0));
    }
  }
  for (int64_t revision : expired) {
    auto gone = guard.db().run("DELETE FROM issued_snapshots WHERE id=? AND revision=?",
                               {id, revision});
    if (!gone) return err(storage_error(gone.error()).message());
  }
  return {};
}

// The phone a pass is for. The views borrow the strings given to issue_approval_records, so a
// Recipient must not outlive that call.
struct Recipient {
  std::string_view phone_device_id;
  std::string_view pair_id;
  uint64_t generation;
  // Filled once before the lock is taken and not refreshed, so every grant in a pass is judged by
  // the same list.
  std::vector<RepositoryTool> eligible;

  bool may_decide(RepositoryTool tool) const {
    for (RepositoryTool t : eligible) {
      if (t == tool) return true;
    }
    return false;
  }
};

// Steps 4 and 5 for one grant: its action statuses and requests, then its snapshot.
Status issue_for_grant(AuthorityGuard& guard, const std::string& grant_id,
                       const Recipient& recipient, IssuedApprovalRecords& out) {
  auto grant = load_repository_grant(guard, grant_id);
  if (!grant) {
    // A storage failure says nothing about the grant itself, so it ends the pass instead of
    // silently dropping the grant from what the phone sees.
    if (grant.error().kind() == AuthorityErrorKind::Storage) {
      return err(std::move(grant).error().message());
    }
    // A grant that no longer verifies authorizes nothing and is the owner's to revoke or
    // replace; it must not keep the phone from seeing every other grant's records.
    log::debug(kCourierLogTarget, "repository grant left out of the phone's records",
               {{"grant_id", grant_id}, {"error", grant.error().message()}});
    return {};
  }

  // Highest rowid first, and the limit matches kSnapshotListLimit, which this literal has to
  // follow if it changes. An action beyond the first 128 gets neither a status nor a request in
  // this pass.
  auto action_ids = column_texts(
      guard, "SELECT id FROM prepared_actions WHERE grant_id=? ORDER BY rowid DESC LIMIT 128",
      {std::string_view(grant_id)});
  if (!action_ids) return err(std::move(action_ids).error());
  std::vector<RepositoryActionStatus> statuses;
  for (const std::string& action_id : *action_ids) {
    auto action = load_prepared_action(guard, action_id);
    // Unlike a grant that no longer verifies, an action that cannot be loaded ends the pass
    // whatever the kind of error.
    if (!action) return err(std::move(action).error().message());
    // Expiry is worked out at read time and the row keeps its state. A pending action with
    // expires_at 1000 is reported as expired from now = 1000 on, while a state outside these three
    // keeps its own name.
    const bool open =
        action->state == "pending" || action->state == "ready" || action->state == "approved";
    const std::string status = open && action->expires_at <= guard.now()
                                   ? std::string("expired")
                                   : std::string(authority_state_names(action->state));
    const std::string tool(core::repository_tool_name(action->tool));
    statuses.push_back(
        RepositoryActionStatus{action->action_id, action->action_hash, status, tool + " " + status});

    // The status is already listed, so an action failing this test still shows in the snapshot; it
    // only gets no request. The epoch comparison drops actions prepared under earlier terms of the
    // grant: one from epoch 3 is not offered once the grant is at epoch 4.
    const bool needs_request =
        action->state == "pending" && action->expires_at > guard.now() &&
        action->grant_epoch == grant->epoch && grant->state == core::kGrantActive &&
        recipient.may_decide(action->tool) &&
        (action->tool == RepositoryTool::DiffApply || action->tool == RepositoryTool::TestRun);
    if (!needs_request) continue;

    const sqlite::Unsigned generation{recipient.generation};
    // A request is built once per action, pair and generation, then repeated from its stored body.
    // A new generation of the same pair finds no row and gets a request of its own.
    auto stored = first_text(
        guard,
        "SELECT body FROM issued_requests WHERE action_id=? AND pair_id=? AND generation=?",
        {std::string_view(action_id), recipient.pair_id, generation});
    if (!stored) return err(std::move(stored).error());
    if (*stored) {
      auto request = core::parse_approval_request(**stored);
      if (!request) return err(std::move(request).error());
      out.requests.push_back(std::move(request).value());
      continue;
    }
    RepositoryApprovalRequest request;
    // The action id doubles as the request id, so requests for different phones share it and
    // differ in their recipient fields.
    request.request_id = action->action_id;
    request.action_hash = action->action_hash;
    request.target_runner_identity = action->runner_identity;
    request.recipient_pair_id = std::string(recipient.pair_id);
    request.recipient_generation = recipient.generation;
    request.repository_instance_id = action->repository_instance_id;
    request.grant_id = grant_id;
    request.grant_epoch = grant->epoch;
    request.tool = tool;
    request.display_payload = action->normalized_arguments;
    request.created_at = action->created_at;
    request.expires_at = action->expires_at;
    // Encoded before the request is moved into the output below, since the stored text must come
    // from the complete request.
    const std::string body = core::approval_request_payload(request);
    auto inserted = guard.db().run(
        "INSERT INTO issued_requests(action_id,pair_id,generation,body) VALUES(?,?,?,?)",
        {std::string_view(action_id), recipient.pair_id, generation, std::string_view(body)});
    if (!inserted) return err(storage_error(inserted.error()).message());
    out.requests.push_back(std::move(request));
  }

  // 5.1, 5.2: the slot and the snapshot id.
  auto slot_text = first_text(guard, "SELECT value FROM authority_settings WHERE key=?",
                              {std::string_view(snapshot_slot_key(grant_id, recipient.pair_id,
                                                                  recipient.generation))});
  if (!slot_text) return err(std::move(slot_text).error());
  // A missing setting and one that does not read as a number both mean slot 0, whose snapshot id
  // is made without a slot.
  uint64_t slot = 0;
  if (*slot_text) slot = parse_slot_value(**slot_text).value_or(0);
  const std::string snapshot_id =
      snapshot_id_for_slot(grant_id, recipient.pair_id, recipient.generation, slot);

  // 5.3
  uint64_t next_revision = 0;
  {
    // Revisions count up separately for each snapshot id: with no rows COALESCE yields 0 and the
    // first revision is 1, and after 7 comes 8. The aggregate always returns one row, so an empty
    // table needs no case of its own. The number is only used if a new body is stored below.
    auto query = guard.db().prepare(
        "SELECT COALESCE(MAX(revision),0)+1 FROM issued_snapshots WHERE id=?");
    if (!query) return err(storage_error(query.error()).message());
    if (auto bound = query->bind(1, std::string_view(snapshot_id)); !bound) {
      return err(storage_error(bound.error()).message());
    }
    if (auto row = query->step_row(); !row) return err(storage_error(row.error()).message());
    next_revision = static_cast<uint64_t>(query->column_int64(0));
  }

  // 5.4
  // Refused cancellations are listed with the grant intents: their status is how the phone
  // learns why. So is the outcome of an intent that named a grant this Mac does not hold: no
  // snapshot of its own would ever carry it, so every snapshot of the pair does.
  auto results = column_texts(
      guard,
      "SELECT result FROM owner_messages WHERE pair_id=? AND (grant_id=? OR grant_id NOT IN "
      "(SELECT id FROM repository_grants)) AND kind IN ('grant_intent',?) ORDER BY rowid DESC "
      "LIMIT 128",
      {recipient.pair_id, std::string_view(grant_id), kCancellationRefusalKind});
  if (!results) return err(std::move(results).error());
  std::vector<core::RepositoryGrantIntentStatus> intents;
  for (const std::string& text : *results) {
    auto status = core::parse_grant_intent_status(text);
    // One malformed outcome ends the pass; it is not skipped, so the phone is never given a list
    // that silently lacks an entry.
    if (!status) return err("authority record malformed: " + status.error());
    intents.push_back(std::move(status).value());
  }

  // 5.5: a new slot's first body is dated after the previous slot's newest one.
  uint64_t floor = 0;
  if (slot != 0) {
    const std::string previous =
        snapshot_id_for_slot(grant_id, recipient.pair_id, recipient.generation, slot - 1);
    auto before = newest_snapshot(guard, previous);
    if (!before) return err(std::move(before).error());
    if (*before) floor = saturating_add((*before)->created_at, 1);
  }

  // 5.6, 5.7
  const uint64_t created_at = std::max(guard.now(), floor);
  RepositoryApprovalSnapshot snapshot;
  snapshot.snapshot_id = snapshot_id;
  snapshot.revision = next_revision;
  snapshot.target_runner_identity = grant->runner_identity;
  snapshot.recipient_pair_id = std::string(recipient.pair_id);
  snapshot.recipient_generation = recipient.generation;
  snapshot.repository_instance_id = grant->instance.repository_instance_id;
  snapshot.grant_id = grant_id;
  snapshot.grant_epoch = grant->epoch;
  snapshot.repository_name = repository_display_name(grant->instance.canonical_root);
  snapshot.runner_name = std::string(core::kSnapshotRunnerName);
  for (const auto& [tool, mode] : grant->tool_modes) {
    snapshot.tool_modes[std::string(core::repository_tool_name(tool))] =
        std::string(core::tool_mode_name(mode));
  }
  // Both lists are complete by now and are moved, so nothing after this may read `intents` or
  // `statuses`.
  snapshot.grant_intents = std::move(intents);
  snapshot.actions = std::move(statuses);
  snapshot.created_at = created_at;
  snapshot.expires_at = saturating_add(created_at, kSnapshotLifetimeSecs);

  // 5.8: reuse the newest stored body while it says the same and is not about to expire.
  auto stored = newest_snapshot(guard, snapshot_id);
  if (!stored) return err(std::move(stored).error());
  if (*stored) {
    // Revision and the two dates can differ on every pass, so they are copied over before
    // comparing; what remains is the content. Since statuses are derived from the time, an action
    // running out is enough to make the content differ.
    RepositoryApprovalSnapshot same = snapshot;
    same.revision = (*stored)->revision;
    same.created_at = (*stored)->created_at;
    same.expires_at = (*stored)->expires_at;
    // A body created at 1000 expires at 1600. It is reused up to now = 1509; at 1510 the sum is
    // 1600, the strict comparison fails, and a new revision is stored with 90 s left on the old
    // one.
    if (same == **stored && (*stored)->expires_at > saturating_add(guard.now(),
                                                                   kSnapshotReissueMarginSecs)) {
      out.snapshots.push_back(std::move(**stored));
      return {};
    }
  }
  const std::string body = core::approval_snapshot_payload(snapshot);
  auto inserted = guard.db().run("INSERT INTO issued_snapshots(id,revision,body) VALUES(?,?,?)",
                                 {std::string_view(snapshot_id), sqlite::Unsigned{next_revision},
                                  std::string_view(body)});
  if (!inserted) return err(storage_error(inserted.error()).message());
  // Runs after the insert and only looks below the new revision, so the id always keeps a row and
  // its revision numbers do not start again at 1.
  if (Status pruned = prune_expired_revisions(guard, snapshot_id, next_revision, guard.now());
      !pruned) {
    return pruned;
  }
  out.snapshots.push_back(std::move(snapshot));
  return {};
}

}  // namespace

// Settings are looked up by this exact text. If the format changed, slots stored under the old one
// would no longer be found and would read as slot 0.
std::string snapshot_slot_key(std::string_view grant_id, std::string_view pair_id,
                              uint64_t pair_generation) {
  return "snapshot_slot:" + std::string(grant_id) + ":" + std::string(pair_id) + ":" +
         std::to_string(pair_generation);
}

std::optional<uint64_t> parse_slot_value(std::string_view text) {
  const Result<uint64_t> value = number::parse_unsigned(text);
  if (!value) return std::nullopt;
  return *value;
}

// The generation is part of the digest, so a pair with a new generation gets a new id and its
// revisions start at 1 again.
std::string snapshot_id_for_slot(std::string_view grant_id, std::string_view pair_id,
                                 uint64_t pair_generation, uint64_t slot) {
  json::Array parts{json::Value(grant_id), json::Value(pair_id), json::Value(pair_generation)};
  if (slot != 0) parts.push_back(json::Value(slot));
  return core::canonical_json_digest(json::Value(std::move(parts)));
}

// Keeps the last component that is neither empty nor ".", so "/a/repo/./" gives "repo". A path
// ending in "..", such as "/a/..", names no folder by its text and gives the fallback, as does
// "/".
std::string repository_display_name(std::string_view canonical_root) {
  std::string_view last;
  size_t at = 0;
  while (at <= canonical_root.size()) {
    size_t slash = canonical_root.find('/', at);
    if (slash == std::string_view::npos) slash = canonical_root.size();
    std::string_view part = canonical_root.substr(at, slash - at);
    if (!part.empty() && part != ".") last = part;
    // After the final component `slash` equals the size, so this goes one past it and ends the
    // loop. Reaching exactly the size, after a trailing slash, is still allowed and yields an
    // empty part.
    at = slash + 1;
  }
  if (last.empty() || last == "..") return "Repository";
  return std::string(last);
}

Result<IssuedApprovalRecords> issue_approval_records(AuthorityStore& store,
                                                     std::string_view phone_device_id,
                                                     std::string_view pair_id,
                                                     uint64_t pair_generation) {
  Recipient recipient{phone_device_id, pair_id, pair_generation, {}};
  for (RepositoryTool tool : kToolOrder) {
    if (store.services().check_approving_device(pair_id, phone_device_id, pair_generation,
                                                core::repository_tool_name(tool))) {
      recipient.eligible.push_back(tool);
    }
  }
  // A phone that may decide nothing is refused with an error instead of getting an empty set of
  // records, and the database is not touched.
  if (recipient.eligible.empty()) return err(std::string(kNoEligibleTool));

  auto guard = authority_lock(store);
  if (!guard) return err(std::move(guard).error().message());
  // An immediate transaction takes SQLite's write lock at the start, so no other connection can
  // write between reading the highest revision or a stored body and the insert that depends on it.
  auto tx = sqlite::Transaction::begin_immediate(guard->db());
  if (!tx) return err(storage_error(tx.error()).message());
  auto grant_ids = column_texts(*guard, "SELECT id FROM repository_grants ORDER BY id", {});
  if (!grant_ids) return err(std::move(grant_ids).error());
  IssuedApprovalRecords out;
  for (const std::string& grant_id : *grant_ids) {
    if (Status issued = issue_for_grant(*guard, grant_id, recipient, out); !issued) {
      return err(std::move(issued).error());
    }
  }
  // The records are returned only after the commit succeeds, so the phone is not handed a revision
  // or request that the database did not keep.
  if (auto committed = tx->commit(); !committed) {
    return err(storage_error(committed.error()).message());
  }
  return out;
}

}  // namespace kibo::runner
