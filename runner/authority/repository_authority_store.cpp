/*
 * Opens the authority database and holds the routines the other authority code reads and signs its
 * records through. Opening goes in a fixed order: private folder, lock file, checks on the
 * database file, SQLite, schema, and last the recovery of claims left running, which is sound only
 * because the lock file keeps other processes out. Afterwards work on the connection goes through
 * an `AuthorityGuard`, which holds the store's mutex and marks the store poisoned when an
 * exception unwinds through it. Grants and actions are verified each time they are loaded, and the
 * kind of an `AuthorityError` tells a failing store from a damaged or missing row.
 * `ActionStartErrors` stands apart, in memory with its own mutex.
 */
#include "runner/authority/repository_authority_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "base/ident.h"
#include "base/log.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;

// Twenty attempts have nineteen waits between them, so a lock that stays held is given up after
// about 19 x 50 = 950 ms.
constexpr int kLockAttempts = 20;
constexpr auto kLockRetryWait = std::chrono::milliseconds(50);

std::string system_message(int error) { return std::generic_category().message(error); }

// A descriptor closed when the opening ends, whatever way it ends.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Leaves -1 behind, so the destructor closes nothing and the caller alone owns the descriptor.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// O_NOFOLLOW makes the open fail when the last path component is a symbolic link, and O_CLOEXEC
// keeps the descriptor out of programs this process starts. The mode 0600 counts only when the
// file is created; an existing file keeps its own.
int open_private_file(const fs::path& path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// The database path with its extension replaced ("repository-authority.lock").
fs::path with_extension(const fs::path& path, const std::string& extension) {
  // Only the last extension is replaced, and the dot is added when the new one has none: "a.db"
  // with "lock" becomes "a.lock".
  fs::path out = path;
  out.replace_extension(extension);
  return out;
}

// Creates the folder and its missing ancestors, each with mode 0700 (less whatever the umask
// takes away); an existing folder is left as it is.
Status create_private_folders(const fs::path& folder) {
  // Collected from the innermost folder outwards and created in reverse. With /a present and
  // /a/b/c wanted, the list is /a/b/c, /a/b, and the calls make /a/b first.
  std::vector<fs::path> missing;
  for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    // The parent of the root is the root itself, so without this the walk up would not end there.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may have made the folder since the walk;
    // `check_folder` then judges whatever stands there.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return err(system_message(errno));
  }
  return {};
}

// Checks the folder through lstat: a directory (not a link), ours, not group/other-writable.
Status check_folder(const fs::path& folder) {
  struct stat st {};
  // 022 masks the write bits of group and others: mode 0755 passes, 0775 is refused for its group
  // bit. With lstat a link to a directory is not itself a directory and fails too.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 022) != 0) {
    return err("authority directory must be owned by current user and not writable by others");
  }
  return {};
}

// Takes the lock file: 20 non-blocking attempts 50 ms apart.
Result<files::InstanceLock> take_lock_file(const fs::path& lock_path, time::Sleeper& sleeper) {
  // flock belongs to the open file, so the lock lasts as long as this descriptor stays open and
  // the system drops it when the process ends. A lock file left on disk therefore blocks nobody.
  OpenFile fd(open_private_file(lock_path));
  if (fd.get() < 0) {
    return err("repository authority lock file unavailable: " + system_message(errno));
  }
  for (int attempt = 1;; ++attempt) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      // The descriptor moves into the `InstanceLock`; if `OpenFile` closed it here, the lock just
      // taken would be lost.
      return files::InstanceLock(lock_path, fd.release());
    }
    const int error = errno;
    // An interrupted call is tried again without a wait, though it still advances the attempt
    // count.
    if (error == EINTR) continue;
    // An error other than EWOULDBLOCK ends the loop at once, with the same text as a wait that ran
    // out.
    if (error != EWOULDBLOCK || attempt >= kLockAttempts) {
      return err("repository authority already owned by another live broker");
    }
    sleeper.sleep_for(kLockRetryWait);
  }
}

constexpr std::string_view kLogTarget = "runner::authority";

// A member of the effect evidence, or null when there is no evidence or no such member.
json::Value evidence_member(const std::optional<json::Value>& evidence, std::string_view key) {
  // Missing evidence is written as null and not left out, so recovery receipts keep the same
  // members whatever was recorded before the process ended.
  if (!evidence || !evidence->is_object()) return json::Value();
  const json::Value* member = evidence->find(key);
  return member != nullptr ? *member : json::Value();
}

// The recovery receipt of one claim left running, or the reason its action cannot be loaded.
Result<std::string> recovery_receipt(AuthorityGuard& guard, const std::string& action_id,
                                     const std::optional<std::string>& effect_result) {
  // An error from here puts the claim in quarantine. That covers an action that fails to load and
  // also an `effect_result` that is not valid JSON. A signing failure does not: the envelope then
  // records the error and the receipt is still stored.
  auto action = load_prepared_action(guard, action_id);
  if (!action) return err(std::move(action).error().message());
  std::optional<json::Value> evidence;
  if (effect_result) {
    auto parsed = core::parse_authority_json(*effect_result);
    if (!parsed) return err(std::move(parsed).error());
    evidence = std::move(parsed).value();
  }
  const json::Value payload(json::Object{
      {"schema", kActionReceiptSchema},
      {"action_id", action->action_id},
      {"action_hash", action->action_hash},
      {"status", "interrupted_unknown"},
      {"recovered_at", guard.now()},
      {"mutated", evidence_member(evidence, "mutated")},
      {"process_started", evidence_member(evidence, "process_started")},
      {"effect_evidence", evidence ? *evidence : json::Value()},
      {"recovery", "consumed intent retained; no automatic retry, rollback, or PID kill"},
  });
  return core::encode_authority_value(action_receipt_envelope(guard.services(), payload));
}

// The stale-claim recovery: a claim still running belongs to an execution that an earlier
// process did not finish, and nothing says how far its effect got. Each becomes
// interrupted_unknown with a signed receipt, never retried. A claim whose action no longer
// loads (malformed, altered, signed by another key) is quarantined: it is marked like the
// others but gets no receipt, so that one bad row cannot keep the store from opening.
Status recover_stale_claims(AuthorityGuard& guard) {
  // The receipts and both state changes share this transaction, so a claim cannot end up marked
  // without its receipt because a later statement failed.
  auto tx = sqlite::Transaction::begin_immediate(guard.db());
  if (!tx) return err(storage_error(tx.error()).message());
  std::vector<std::pair<std::string, std::optional<std::string>>> running;
  {
    // The rows are copied out and the statement ends with this block, before the loop below
    // queries again and the updates change the very rows it selects.
    auto query =
        guard.db().prepare("SELECT action_id,effect_result FROM execution_claims WHERE state='running'");
    if (!query) return err(storage_error(query.error()).message());
    for (;;) {
      auto row = query->step();
      if (!row) return err(storage_error(row.error()).message());
      if (!*row) break;
      running.emplace_back(query->column_text(0), query->column_optional_text(1));
    }
  }
  if (running.empty()) return {};

  size_t quarantined = 0;
  for (const auto& [action_id, effect_result] : running) {
    auto body = recovery_receipt(guard, action_id, effect_result);
    if (!body) {
      ++quarantined;
      log::error(kLogTarget, "running repository action quarantined without a receipt",
                 {{"action_id", action_id}, {"error", body.error()}});
      continue;
    }
    // A receipt that is already stored for the action wins; OR IGNORE keeps it and the recovery
    // goes on.
    auto inserted = guard.db().run("INSERT OR IGNORE INTO action_receipts(action_id,body) VALUES(?,?)",
                                   {std::string_view(action_id), std::string_view(*body)});
    if (!inserted) return err(storage_error(inserted.error()).message());
  }
  // Must run before the claims are updated: the subquery finds its actions by claims that are
  // still "running", and after the other update it would match none.
  if (auto actions = guard.db().run(
          "UPDATE prepared_actions SET state='interrupted_unknown' WHERE id IN (SELECT action_id "
          "FROM execution_claims WHERE state='running')");
      !actions) {
    return err(storage_error(actions.error()).message());
  }
  if (auto claims = guard.db().run(
          "UPDATE execution_claims SET state='interrupted_unknown' WHERE state='running'");
      !claims) {
    return err(storage_error(claims.error()).message());
  }
  if (auto committed = tx->commit(); !committed) {
    return err(storage_error(committed.error()).message());
  }
  // Logged only after the commit, so the counts describe what is stored. Three running claims of
  // which one failed to load give quarantined 1 and recovered 2.
  if (quarantined > 0) {
    log::warn(kLogTarget, "repository authority opened with quarantined running actions",
              {{"quarantined", static_cast<uint64_t>(quarantined)},
               {"recovered", static_cast<uint64_t>(running.size() - quarantined)}});
  }
  return {};
}

// The owner's state finds the actions that wait for it through this index instead of reading
// every action row, however many and large they grew; a database an earlier runner made gets
// it when it is next opened. It holds nothing of its own, so a runner without it still reads
// and writes the same rows.
constexpr std::string_view kAwaitingOwnerIndex =
    "CREATE INDEX IF NOT EXISTS prepared_actions_awaiting_owner ON prepared_actions(state) WHERE "
    "state='pending';";

// Serves databases already at version 1. A database without a version gets the same index from the
// schema batch, and IF NOT EXISTS makes repeated openings harmless.
Status add_awaiting_owner_index(sqlite::Database& db) {
  if (auto made = db.execute(kAwaitingOwnerIndex); !made) {
    return err(storage_error(made.error()).message());
  }
  return {};
}

// The stored `user_version` decides the path: above 1 is refused, 1 only gets the index, and 0
// gets the whole schema, after a backup when the file already had content.
Status open_schema(sqlite::Database& db, uint64_t file_size, const fs::path& database_path,
                   uint64_t now) {
  // Runs outside any transaction because SQLite ignores a change of `foreign_keys` inside one. The
  // setting belongs to the connection and not to the file, so each opening has to make it again.
  if (auto pragmas =
          db.execute("PRAGMA foreign_keys=ON; PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;");
      !pragmas) {
    return err(storage_error(pragmas.error()).message());
  }
  int64_t version = 0;
  {
    auto query = db.prepare("PRAGMA user_version");
    if (!query) return err(storage_error(query.error()).message());
    if (auto row = query->step_row(); !row) return err(storage_error(row.error()).message());
    version = query->column_int64(0);
  }
  if (version < 0 || version > std::numeric_limits<uint32_t>::max()) {
    return err(storage_error(sqlite::Error{"user_version out of range: " + std::to_string(version)})
                   .message());
  }
  if (version > 1) return err("authority schema is newer than this runner");
  if (version == 1) return add_awaiting_owner_index(db);

  if (file_size != 0) {
    // An older database without a version: keep a copy before the schema touches it.
    auto uuid = new_uuid_text();
    if (!uuid) return err(std::move(uuid).error());
    // The time and a fresh UUID keep backup names apart, and `copy_options::none` makes the copy
    // fail when the name is taken. For time 1700000000 the extension becomes "backup-1700000000-"
    // followed by the UUID.
    const fs::path backup =
        with_extension(database_path, "backup-" + std::to_string(now) + "-" + *uuid);
    std::error_code ec;
    fs::copy_file(database_path, backup, fs::copy_options::none, ec);
    if (ec) return err("authority database backup failed: " + ec.message());
  }
  // The schema and its version number are committed together. If a statement fails, the file stays
  // at version 0 and the next opening starts the schema again.
  auto tx = sqlite::Transaction::begin_immediate(db);
  if (!tx) return err(storage_error(tx.error()).message());
  if (auto made = db.execute(authority_schema_batch()); !made) {
    return err(storage_error(made.error()).message());
  }
  if (auto committed = tx->commit(); !committed) {
    return err(storage_error(committed.error()).message());
  }
  return {};
}

// Answers the pairing questions from its accepted links and does the signing and verifying with
// its signer. Both are taken in at construction, and all its methods are const.
class LinkedAuthorityServices final : public AuthorityServices {
 public:
  LinkedAuthorityServices(core::AcceptedLinks links, AuthoritySigner signer)
      : links_(std::move(links)), signer_(std::move(signer)) {}

  Result<core::ApprovalBinding> accepted_pairing_for_tool(std::string_view tool) const override {
    return core::accepted_pairing_for_tool(links_, tool);
  }
  Result<void, core::LinkCheckError> check_authorizing_link(
      std::string_view runner_identity, std::string_view pairing_id, uint64_t pair_generation,
      std::string_view tool) const override {
    return core::check_authorizing_link(links_, runner_identity, pairing_id, pair_generation,
                                        tool);
  }
  Result<json::Value> sign_authority_payload(const json::Value& payload) const override {
    return signer_.sign(payload);
  }
  Status verify_authority_payload(const json::Value& payload,
                                  const json::Value& signature) const override {
    return signer_.verify(payload, signature);
  }
  Status check_approving_device(std::string_view pairing_id, std::string_view device_id,
                                uint64_t pair_generation, std::string_view tool) const override {
    return core::check_approving_device(links_, pairing_id, device_id, pair_generation, tool);
  }

 private:
  core::AcceptedLinks links_;
  AuthoritySigner signer_;
};

}  // namespace

const std::string_view kAuthoritySchemaStatements[14] = {
    "CREATE TABLE IF NOT EXISTS repository_grants(id TEXT PRIMARY KEY, root TEXT NOT NULL "
    "UNIQUE, body TEXT NOT NULL);",
    "CREATE TABLE IF NOT EXISTS prepared_actions(id TEXT PRIMARY KEY, grant_id TEXT NOT NULL "
    "REFERENCES repository_grants(id), owner_key TEXT NOT NULL, request_key TEXT NOT NULL, "
    "request_hash TEXT NOT NULL, signature TEXT NOT NULL, body TEXT NOT NULL, operation TEXT NOT "
    "NULL, operation_hash TEXT NOT NULL, state TEXT NOT NULL, cancel_requested INTEGER NOT NULL "
    "DEFAULT 0, UNIQUE(owner_key,request_key));",
    "CREATE TRIGGER IF NOT EXISTS immutable_prepared_action BEFORE UPDATE OF "
    "body,signature,operation,operation_hash,owner_key,grant_id,request_key,request_hash ON "
    "prepared_actions BEGIN SELECT RAISE(ABORT,'prepared action is immutable'); END;",
    "CREATE TABLE IF NOT EXISTS owner_decisions(action_id TEXT PRIMARY KEY REFERENCES "
    "prepared_actions(id), decision_id TEXT NOT NULL UNIQUE, nonce TEXT NOT NULL UNIQUE, "
    "decision TEXT NOT NULL, expires_at INTEGER NOT NULL, body TEXT NOT NULL);",
    "CREATE TABLE IF NOT EXISTS execution_claims(action_id TEXT PRIMARY KEY REFERENCES "
    "prepared_actions(id), nonce TEXT NOT NULL UNIQUE, repository_instance_id TEXT NOT NULL, "
    "tool TEXT NOT NULL, state TEXT NOT NULL, permit TEXT NOT NULL, effect_result TEXT);",
    "CREATE UNIQUE INDEX IF NOT EXISTS one_active_repository_execution ON "
    "execution_claims(repository_instance_id) WHERE state='running' AND tool IN ('t10','t11');",
    "CREATE TABLE IF NOT EXISTS action_receipts(action_id TEXT PRIMARY KEY REFERENCES "
    "prepared_actions(id), body TEXT NOT NULL);",
    "CREATE TABLE IF NOT EXISTS durable_reviews(review_id TEXT PRIMARY KEY, action_id TEXT NOT "
    "NULL REFERENCES prepared_actions(id), grant_id TEXT NOT NULL, grant_epoch INTEGER NOT NULL, "
    "owner_key TEXT NOT NULL);",
    "CREATE TABLE IF NOT EXISTS authority_settings(key TEXT PRIMARY KEY,value TEXT NOT NULL);",
    "CREATE TABLE IF NOT EXISTS issued_requests(action_id TEXT NOT NULL, pair_id TEXT NOT NULL, "
    "generation INTEGER NOT NULL, body TEXT NOT NULL, PRIMARY KEY(action_id,pair_id,generation));",
    "CREATE TABLE IF NOT EXISTS issued_snapshots(id TEXT NOT NULL,revision INTEGER NOT NULL,body "
    "TEXT NOT NULL,PRIMARY KEY(id,revision));",
    "CREATE TABLE IF NOT EXISTS owner_messages(id TEXT PRIMARY KEY,nonce TEXT NOT NULL "
    "UNIQUE,grant_id TEXT NOT NULL,pair_id TEXT NOT NULL,kind TEXT NOT NULL,body TEXT NOT "
    "NULL,result TEXT NOT NULL);",
    kAwaitingOwnerIndex,
    "PRAGMA user_version=1;",
};

// Each statement carries its own semicolon; the newline and spaces between them mean nothing to
// SQLite.
std::string authority_schema_batch() {
  std::string batch;
  for (std::string_view statement : kAuthoritySchemaStatements) {
    if (!batch.empty()) batch += "\n" + std::string(20, ' ');
    batch += statement;
  }
  return batch;
}

std::shared_ptr<const AuthorityServices> linked_authority_services(core::AcceptedLinks links,
                                                                   AuthoritySigner signer) {
  return std::make_shared<LinkedAuthorityServices>(std::move(links), std::move(signer));
}

// ---------------------------------------------------------------- start errors

void ActionStartErrors::record(std::string_view action_id, std::string_view error) {
  std::lock_guard lock(mu_);
  // Dropping the old entry first keeps one entry per action and moves a repeated one to the back.
  // Recording a, b, a leaves b, a, so when the list is over capacity b is the first to go.
  std::erase_if(entries_, [&](const auto& e) { return e.first == action_id; });
  entries_.emplace_back(std::string(action_id), std::string(error));
  while (entries_.size() > kCapacity) entries_.pop_front();
}

void ActionStartErrors::clear(std::string_view action_id) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const auto& e) { return e.first == action_id; });
}

// Returns a copy of the text, since the entry itself may be changed or dropped as soon as the
// mutex is released.
std::optional<std::string> ActionStartErrors::find(std::string_view action_id) const {
  std::lock_guard lock(mu_);
  for (const auto& [id, error] : entries_) {
    if (id == action_id) return error;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- the lock

AuthorityGuard::AuthorityGuard(AuthorityStore& store)
    : store_(&store), lock_(store.mu_), exceptions_at_entry_(std::uncaught_exceptions()) {}

// Takes over the lock together with the exception count seen at entry. The moved-from guard no
// longer owns the lock, so its destructor returns early and cannot poison the store.
AuthorityGuard::AuthorityGuard(AuthorityGuard&& other) noexcept
    : store_(other.store_), lock_(std::move(other.lock_)),
      exceptions_at_entry_(other.exceptions_at_entry_) {}

// Compares counts instead of asking whether any exception is in flight: a guard taken while
// another exception is already unwinding enters with 1, leaves with 1 and does not poison. The
// body runs before the lock member is destroyed, so `poisoned_` is written under the mutex.
AuthorityGuard::~AuthorityGuard() {
  if (!lock_.owns_lock()) return;
  // Left by an exception: what the connection holds can no longer be trusted.
  if (std::uncaught_exceptions() > exceptions_at_entry_) store_->poisoned_ = true;
}

// The flag is read only once the mutex is held, because the guard's destructor sets it under the
// same mutex. On the error path the local guard releases the lock again, so a poisoned store
// refuses its callers and does not block them.
AuthorityResult<AuthorityGuard> authority_lock(AuthorityStore& store) {
  AuthorityGuard guard(store);
  if (store.poisoned_) {
    return err(AuthorityError(AuthorityErrorKind::LockPoisoned, std::string(kLockPoisoned)));
  }
  return guard;
}

// ---------------------------------------------------------------- opening

Result<std::shared_ptr<AuthorityStore>> authority_store_open(
    const fs::path& database_path, std::shared_ptr<const AuthorityServices> services,
    const AuthorityStoreOptions& options) {
  const fs::path folder = database_path.parent_path();
  if (folder.empty()) return err("authority database needs a parent directory");
  if (Status made = create_private_folders(folder); !made) return err(std::move(made).error());
  if (Status ok = check_folder(folder); !ok) return err(std::move(ok).error());

  time::Sleeper& sleeper = options.sleeper != nullptr ? *options.sleeper : time::system_sleeper();
  // Taken before the database file is touched. Recovery treats each running claim as left by a
  // process that has ended, and that holds only while no other process has this store open.
  auto lock = take_lock_file(with_extension(database_path, "lock"), sleeper);
  if (!lock) return err(std::move(lock).error());

  uint64_t file_size = 0;
  {
    // The block closes this descriptor before SQLite opens the file. Closing any descriptor of a
    // file drops the POSIX locks the process holds on it, so closing it later could take SQLite's
    // own locks away.
    OpenFile file(open_private_file(database_path));
    if (file.get() < 0) {
      return err("unsafe authority database file: " + system_message(errno));
    }
    struct stat st {};
    // Asks the open descriptor and not the path, so the answer is about the file that was opened.
    // A link count other than 1 means the file has another name, or none any more.
    if (::fstat(file.get(), &st) != 0 || st.st_uid != ::geteuid() || !S_ISREG(st.st_mode) ||
        st.st_nlink != 1) {
      return err("unsafe authority database file");
    }
    // Tightens a file that existed with a wider mode, which the mode given to open does not do.
    if (::fchmod(file.get(), 0600) != 0) return err(system_message(errno));
    // Measured before SQLite can write to the file: 0 means new or empty, and `open_schema` then
    // makes no backup.
    file_size = static_cast<uint64_t>(st.st_size);
  }

  std::shared_ptr<const time::Clock> clock =
      options.clock ? options.clock : std::make_shared<time::SystemClock>();
  auto db = sqlite::Database::open(database_path, {.busy_timeout_ms = 5000});
  if (!db) return err(storage_error(db.error()).message());
  const uint64_t now = core::current_unix_secs(*clock);
  if (Status ready = open_schema(*db, file_size, database_path, now); !ready) {
    return err(std::move(ready).error());
  }

  // From here the store owns the connection and the lock. If recovery fails, the only reference
  // goes away with the return and the caller gets no store.
  auto store = std::make_shared<AuthorityStore>(std::move(services), std::move(clock),
                                                std::move(db).value(), std::move(lock).value());
  {
    // The guard ends with this block, so the store is returned unlocked.
    auto guard = authority_lock(*store);
    if (!guard) return err(std::move(guard).error().message());
    if (Status recovered = recover_stale_claims(*guard); !recovered) {
      return err(std::move(recovered).error());
    }
  }
  return store;
}

// ---------------------------------------------------------------- shared routines

json::Value action_receipt_envelope(const AuthorityServices& services, const json::Value& payload) {
  // A signing failure does not lose the receipt: the payload is kept with a null signature and the
  // reason in `signing_error`. Readers have to expect both shapes.
  auto signature = services.sign_authority_payload(payload);
  if (!signature) {
    return json::Value(json::Object{
        {"payload", payload}, {"signature", json::Value()}, {"signing_error", signature.error()}});
  }
  return json::Value(
      json::Object{{"payload", payload}, {"signature", std::move(signature).value()}});
}

AuthorityError storage_error(const sqlite::Error& error) {
  return AuthorityError(AuthorityErrorKind::Storage,
                        "repository authority storage: " + error.message);
}

// Marks a row that was read but does not parse or verify, as opposed to `storage_error`, where the
// reading itself failed. `find_damaged_grant` depends on the difference: it passes storage
// failures on and describes the others to its caller.
AuthorityError damaged(std::string reason) {
  return AuthorityError(AuthorityErrorKind::Damaged, std::move(reason));
}

AuthorityError refused(std::string reason) {
  return AuthorityError(AuthorityErrorKind::Other, std::move(reason));
}

// The grant is taken by value, so the caller's copy stays unsigned. The signature covers
// `grant_signing_payload`, and `verify_grant_signature` has to build its payload in the same way
// or no grant signed here would verify.
Result<core::RepositoryGrant> sign_repository_grant(const AuthorityServices& services,
                                                    core::RepositoryGrant grant) {
  auto signature = services.sign_authority_payload(core::grant_signing_payload(grant));
  if (!signature) return err(std::move(signature).error());
  grant.issuer_signature = std::move(signature).value();
  return grant;
}

Status verify_grant_signature(const AuthorityServices& services,
                              const core::RepositoryGrant& grant) {
  return services.verify_authority_payload(core::grant_signing_payload(grant),
                                           grant.issuer_signature);
}

AuthorityResult<core::RepositoryGrant> load_repository_grant(AuthorityGuard& guard,
                                                             std::string_view grant_id) {
  auto query = guard.db().prepare("SELECT body FROM repository_grants WHERE id=?");
  if (!query) return err(storage_error(query.error()));
  if (auto bound = query->bind(1, grant_id); !bound) return err(storage_error(bound.error()));
  // The three outcomes get different kinds: a failed step is a storage error, no row is
  // NoSuchGrant, and a row that fails to parse or verify below is damaged.
  if (auto row = query->step(); !row) {
    return err(storage_error(row.error()));
  } else if (!*row) {
    return err(AuthorityError(AuthorityErrorKind::NoSuchGrant, std::string(kNoSuchGrant)));
  }
  auto grant = core::parse_grant_json(query->column_text(0));
  if (!grant) return err(damaged(std::move(grant).error()));
  if (Status verified = verify_grant_signature(guard.services(), *grant); !verified) {
    return err(damaged(std::move(verified).error()));
  }
  return std::move(grant).value();
}

AuthorityResult<std::optional<DamagedGrant>> find_damaged_grant(AuthorityGuard& guard,
                                                                std::string_view grant_id) {
  // A full load decides what counts as damaged. A sound grant and a missing one both give an empty
  // result, so a caller cannot tell those two apart from this answer.
  auto loaded = load_repository_grant(guard, grant_id);
  if (loaded) return std::optional<DamagedGrant>();
  const AuthorityError& error = loaded.error();
  if (error.kind() == AuthorityErrorKind::NoSuchGrant) return std::optional<DamagedGrant>();
  if (error.is_storage_failure()) return err(error);
  // The grant's own epoch cannot be trusted; the records the authority issued under its id
  // can. The next epoch lies above all of them, so nothing bound to an earlier one matches
  // (and above the damaged body's own, when that reads and leaves room).
  auto query = guard.db().prepare(
      "SELECT root,body,max(COALESCE((SELECT max(CAST(json_extract(body,'$.grant_epoch') AS INTEGER)) "
      "FROM prepared_actions WHERE grant_id=?1),0),COALESCE((SELECT "
      "max(CAST(json_extract(body,'$.grant_epoch') AS INTEGER)) FROM issued_requests WHERE "
      "json_extract(body,'$.grant_id')=?1),0),COALESCE((SELECT "
      "max(CAST(json_extract(body,'$.grant_epoch') AS INTEGER)) FROM issued_snapshots WHERE "
      "json_extract(body,'$.grant_id')=?1),0)) FROM repository_grants WHERE id=?1");
  if (!query) return err(storage_error(query.error()));
  if (auto bound = query->bind(1, grant_id); !bound) return err(storage_error(bound.error()));
  auto row = query->step();
  if (!row) return err(storage_error(row.error()));
  if (!*row) return std::optional<DamagedGrant>();
  // This local hides the function `damaged` for the rest of the body. The epoch 1 is only a start
  // value and is replaced below.
  DamagedGrant damaged{std::string(grant_id), query->column_text(0), error.message(), 1};
  // SQLite integers are signed; clamping at 0 before the cast keeps a negative epoch from turning
  // into a huge unsigned one.
  uint64_t issued = static_cast<uint64_t>(std::max<int64_t>(query->column_int64(2), 0));
  // The body is read here without its signature, so its epoch can only raise the result and not
  // lower it. One at the very top of the range is ignored, since it would leave no room above it.
  if (auto body = core::parse_grant_json(query->column_text(1));
      body && body->epoch < std::numeric_limits<uint64_t>::max() - 1) {
    issued = std::max(issued, body->epoch);
  }
  // If actions reached epoch 4, requests 6 and snapshots 5, the query gives 6; a readable body at
  // epoch 9 raises that to 9, and the next epoch is 10. At the maximum the value stays put,
  // because adding 1 would wrap to 0.
  damaged.next_epoch = issued == std::numeric_limits<uint64_t>::max() ? issued : issued + 1;
  return std::optional<DamagedGrant>(std::move(damaged));
}

AuthorityResult<core::RepositoryAction> load_prepared_action(AuthorityGuard& guard,
                                                             std::string_view action_id) {
  auto query = guard.db().prepare("SELECT body,state,signature FROM prepared_actions WHERE id=?");
  if (!query) return err(storage_error(query.error()));
  if (auto bound = query->bind(1, action_id); !bound) return err(storage_error(bound.error()));
  if (auto row = query->step(); !row) {
    return err(storage_error(row.error()));
  } else if (!*row) {
    return err(AuthorityError(AuthorityErrorKind::NoSuchAction, std::string(kNoSuchAction)));
  }
  const std::string body_text = query->column_text(0);
  const std::string state = query->column_text(1);
  auto body = core::parse_authority_json(body_text);
  if (!body) return err(damaged(std::move(body).error()));
  auto signature = core::parse_authority_json(query->column_text(2));
  if (!signature) return err(damaged(std::move(signature).error()));
  // Verified over the JSON as it was stored, before it is read into an action, so members that the
  // action parser might not keep are covered by the check as well.
  if (Status verified = guard.services().verify_authority_payload(*body, *signature); !verified) {
    return err(damaged(std::move(verified).error()));
  }
  auto action = core::parse_action_json(body_text);
  if (!action) return err(damaged(std::move(action).error()));
  // The column is what later updates change, so it replaces the state in the signed body. The hash
  // check below still has to pass after such a change, which means `repository_action_hash` must
  // not depend on the state.
  action->state = state;
  if (core::repository_action_hash(*action) != action->action_hash) {
    return err(damaged("action integrity mismatch"));
  }
  return std::move(action).value();
}

// The binding repeats the grant's own three values and is given out only when the link check holds
// for this tool. On failure only the message is passed on, not the kind of link error.
Result<core::ApprovalBinding> check_grant_authorizing_link(const AuthorityServices& services,
                                                           const core::RepositoryGrant& grant,
                                                           core::RepositoryTool tool) {
  if (auto held = services.check_authorizing_link(grant.runner_identity, grant.pairing_id,
                                                  grant.pair_generation,
                                                  core::repository_tool_name(tool));
      !held) {
    return err(held.error().message());
  }
  return core::ApprovalBinding{grant.runner_identity, grant.pairing_id, grant.pair_generation};
}

// Folds the stored states into a smaller set of names: "pending" becomes "awaiting_owner",
// "bounded" becomes "succeeded". A state that is not listed reads as "failed", so a new one has to
// be added here. The results are views of string literals and stay valid after the argument is
// gone.
std::string_view authority_state_names(std::string_view state) {
  if (state == "prepared") return "prepared";
  if (state == "pending" || state == "awaiting_owner") return "awaiting_owner";
  if (state == "ready" || state == "approved" || state == "authorized") return "authorized";
  if (state == "running") return "running";
  if (state == "ok" || state == "succeeded" || state == "bounded" || state == "context_ready" ||
      state == "completed" || state == "consent_issued") {
    return "succeeded";
  }
  for (std::string_view same : {"declined", "expired", "revoked", "cancelled",
                                "interrupted_unknown"}) {
    if (state == same) return same;
  }
  return "failed";
}

Result<std::string> new_uuid_text() {
  auto uuid = ident::random_uuid_v4(ident::UuidCase::Lower);
  if (!uuid) return err(uuid.error());
  return std::move(uuid).value();
}

}  // namespace kibo::runner
