// The repository authority's one SQLite database: opening it safely (folder, lock file, file
// checks, connection settings, schema version), the store object that every authority
// operation shares, and the routines they all use (the lock, loading and verifying grants and
// prepared actions, public status words, new identifiers).
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sqlite/sqlite.h"
#include "base/time.h"
#include "core/repository_authority/action.h"
#include "core/repository_authority/grant.h"
#include "core/repository_authority/link_checks.h"
#include "core/repo_tools/state.h"

namespace kibo::runner {

// What went wrong in an authority operation, for callers that branch on it.
enum class AuthorityErrorKind : uint8_t {
  Storage,            // the database itself failed: "repository authority storage: ..."
  LockPoisoned,       // "authority lock poisoned"
  NoSuchGrant,        // no grant row has the id
  NoSuchAction,       // no prepared action has the id
  ActionUnavailable,  // a cancellation found no action to flag
  Damaged,            // a stored grant, action or snapshot that no longer reads or verifies
  Other,              // the operation's own refusal, in its own words
};

// A failed authority operation: its kind, and its message (the text the caller shows or
// stores). Every failure names its kind; a bare text is not one.
class AuthorityError {
 public:
  AuthorityError() = default;  // for AuthorityStatus's empty slot
  explicit AuthorityError(AuthorityErrorKind kind, std::string message)
      : kind_(kind), message_(std::move(message)) {}

  AuthorityErrorKind kind() const { return kind_; }
  const std::string& message() const& { return message_; }
  std::string message() && { return std::move(message_); }
  // A failure of the store rather than of the request: worth trying again later, never the
  // request's final answer.
  bool is_storage_failure() const {
    return kind_ == AuthorityErrorKind::Storage || kind_ == AuthorityErrorKind::LockPoisoned;
  }
  friend std::ostream& operator<<(std::ostream& out, const AuthorityError& error) {
    return out << error.message_;
  }

 private:
  AuthorityErrorKind kind_ = AuthorityErrorKind::Other;
  std::string message_;
};

template <typename T>
using AuthorityResult = Result<T, AuthorityError>;
using AuthorityStatus = Result<void, AuthorityError>;

// How the store reaches the device link and the runner's receipt key, in slot order.
class AuthorityServices {
 public:
  virtual ~AuthorityServices() = default;
  // The binding of an accepted link whose grant covers the tool.
  virtual Result<core::ApprovalBinding> accepted_pairing_for_tool(std::string_view tool) const = 0;
  // Succeeds while the pairing's link still binds the same runner, pairing and generation.
  virtual Result<void, core::LinkCheckError> check_authorizing_link(
      std::string_view runner_identity, std::string_view pairing_id, uint64_t pair_generation,
      std::string_view tool) const = 0;
  // The signed receipt of the value.
  virtual Result<json::Value> sign_authority_payload(const json::Value& payload) const = 0;
  // Checks a stored signature against the payload; the verifier's text on failure.
  virtual Status verify_authority_payload(const json::Value& payload,
                                          const json::Value& signature) const = 0;
  // The approving phone must still be an accepted link that grants the tool.
  virtual Status check_approving_device(std::string_view pairing_id, std::string_view device_id,
                                        uint64_t pair_generation, std::string_view tool) const = 0;
};

// The services over a source of accepted links and a signer and verifier pair.
struct AuthoritySigner {
  std::function<Result<json::Value>(const json::Value& payload)> sign;
  std::function<Status(const json::Value& payload, const json::Value& signature)> verify;
};
std::shared_ptr<const AuthorityServices> linked_authority_services(core::AcceptedLinks links,
                                                                   AuthoritySigner signer);

// What an opening needs besides the path and the services.
struct AuthorityStoreOptions {
  std::shared_ptr<const time::Clock> clock;  // the authority's clock; the system's when null
  time::Sleeper* sleeper = nullptr;           // waits between lock attempts; the system's when null
};

class AuthorityGuard;

// Why a repository action recently failed to start, kept in memory so that its status can say
// so: the last text per action, at most `kCapacity` actions, the newest kept.
class ActionStartErrors {
 public:
  static constexpr size_t kCapacity = 256;
  // Records the text as the action's last start error (replacing an earlier one).
  void record(std::string_view action_id, std::string_view error);
  // Forgets the action's start error (it has started since).
  void clear(std::string_view action_id);
  // The action's last start error, if one is kept.
  std::optional<std::string> find(std::string_view action_id) const;

 private:
  mutable std::mutex mu_;
  std::deque<std::pair<std::string, std::string>> entries_;  // oldest first
};

// The authority's store: one per process, shared between its threads.
class AuthorityStore {
 public:
  AuthorityStore(std::shared_ptr<const AuthorityServices> services,
                 std::shared_ptr<const time::Clock> clock, sqlite::Database db,
                 files::InstanceLock lock)
      : services_(std::move(services)), clock_(std::move(clock)), lock_(std::move(lock)),
        db_(std::move(db)) {}

  const AuthorityServices& services() const { return *services_; }
  const time::Clock& clock() const { return *clock_; }
  uint64_t now() const { return core::current_unix_secs(*clock_); }
  // The last start errors of actions whose worker could not claim them.
  ActionStartErrors& start_errors() { return start_errors_; }
  const ActionStartErrors& start_errors() const { return start_errors_; }
  // The repository tools' receipt key and review table, made with the store.
  core::RepoToolState& repo_tools() { return repo_tools_; }
  const core::RepoToolState& repo_tools() const { return repo_tools_; }

 private:
  friend class AuthorityGuard;
  friend AuthorityResult<AuthorityGuard> authority_lock(AuthorityStore& store);
  std::shared_ptr<const AuthorityServices> services_;
  std::shared_ptr<const time::Clock> clock_;
  std::mutex mu_;
  bool poisoned_ = false;  // set when a guard was left by an exception
  ActionStartErrors start_errors_;
  core::RepoToolState repo_tools_;
  files::InstanceLock lock_;  // declared before the connection: released only after it closes
  sqlite::Database db_;
};

// Access to the store's connection while its mutex is held. A guard left by an exception
// poisons the store: every later `authority_lock` fails.
class AuthorityGuard {
 public:
  AuthorityGuard(AuthorityGuard&& other) noexcept;
  AuthorityGuard(const AuthorityGuard&) = delete;
  AuthorityGuard& operator=(const AuthorityGuard&) = delete;
  ~AuthorityGuard();

  sqlite::Database& db() { return store_->db_; }
  const AuthorityServices& services() const { return store_->services(); }
  uint64_t now() const { return store_->now(); }
  const time::Clock& clock() const { return store_->clock(); }
  core::RepoToolState& repo_tools() { return store_->repo_tools(); }
  AuthorityStore& store() { return *store_; }

 private:
  friend AuthorityResult<AuthorityGuard> authority_lock(AuthorityStore& store);
  explicit AuthorityGuard(AuthorityStore& store);
  AuthorityStore* store_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_at_entry_ = 0;
};

inline constexpr std::string_view kLockPoisoned = "authority lock poisoned";

// Takes the store's mutex; "authority lock poisoned" once a guard was left by an exception.
AuthorityResult<AuthorityGuard> authority_lock(AuthorityStore& store);

// The schema statements of version 1, in order (the index of the actions that wait for the
// owner is also added to a version-1 database made without it); the stored batch joins them
// with a line feed and twenty spaces.
extern const std::string_view kAuthoritySchemaStatements[14];
std::string authority_schema_batch();

// Opens or creates the database (folder and file checks, the lock file held exclusively,
// connection settings, schema) and runs the stale-claim recovery: every claim left running
// becomes interrupted_unknown with a signed recovery receipt (an existing receipt wins). A
// claim whose action no longer loads is quarantined (interrupted_unknown, no receipt, an ERROR
// line) instead of failing the opening. A refused opening holds no lock.
Result<std::shared_ptr<AuthorityStore>> authority_store_open(
    const std::filesystem::path& database_path, std::shared_ptr<const AuthorityServices> services,
    const AuthorityStoreOptions& options);

inline constexpr std::string_view kActionReceiptSchema = "vorn.repository_action_receipt/1";

// The stored receipt envelope of a payload: {payload, signature}, or {payload, signature: null,
// signing_error} when signing fails; a receipt is written either way.
json::Value action_receipt_envelope(const AuthorityServices& services, const json::Value& payload);

// A storage failure: "repository authority storage: <the database layer's message>".
AuthorityError storage_error(const sqlite::Error& error);
// A stored row that no longer reads or verifies, in the reader's words.
AuthorityError damaged(std::string reason);
// The operation's own refusal, in its own words.
AuthorityError refused(std::string reason);

// Signs a grant: its `issuer_signature` becomes the receipt of its value with the signature null.
Result<core::RepositoryGrant> sign_repository_grant(const AuthorityServices& services,
                                                    core::RepositoryGrant grant);
// The stored signature of the grant checked against its value with the signature null.
Status verify_grant_signature(const AuthorityServices& services,
                              const core::RepositoryGrant& grant);
// What the loaders answer for an id the store does not hold.
inline constexpr std::string_view kNoSuchGrant = "no such repository grant exists on this Mac";
inline constexpr std::string_view kNoSuchAction = "no such action";

// Reads, parses and verifies the grant stored under the id.
AuthorityResult<core::RepositoryGrant> load_repository_grant(AuthorityGuard& guard,
                                                             std::string_view grant_id);
// A stored grant row that no longer reads or verifies. The owner may still revoke it or
// connect its folder again; either writes a fresh signed grant under the same id.
struct DamagedGrant {
  std::string grant_id;
  std::string root;         // the row's own root column
  std::string error;        // why it does not load
  uint64_t next_epoch = 1;  // above every epoch the authority issued under this id
};
// The damaged row of that id; none when the grant loads, or no row has that id.
AuthorityResult<std::optional<DamagedGrant>> find_damaged_grant(AuthorityGuard& guard,
                                                                std::string_view grant_id);

// Reads the prepared action under the id, verifies its signature and its hash; its `state` is
// the live state column.
AuthorityResult<core::RepositoryAction> load_prepared_action(AuthorityGuard& guard,
                                                             std::string_view action_id);
// The grant's binding while its authorizing link still stands.
Result<core::ApprovalBinding> check_grant_authorizing_link(const AuthorityServices& services,
                                                           const core::RepositoryGrant& grant,
                                                           core::RepositoryTool tool);

// The public status word of a stored state ("failed" for any unknown word).
std::string_view authority_state_names(std::string_view state);

// A random version-4 UUID, lower-case and hyphenated.
Result<std::string> new_uuid_text();

}  // namespace kibo::runner
