// Opening the authority's database (every refusal, the backup of an unversioned file, the lock
// held by another process), the schema as sqlite3 sees it, the shared loaders' signature and
// integrity checks, and the poisoned lock.
#include "runner/authority/repository_authority_store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>

#include "runner/authority/decisions.h"
#include "runner/authority/prepare.h"
#include "tests/repository_authority/authority_fixture.h"
#include "tests/support/files.h"

namespace kibo::runner {
namespace {

namespace fs = std::filesystem;
using test::AuthorityFixture;

// Another process holding the lock file through flock(1) until the object ends.
class FlockHolder {
 public:
  // Runs flock(1) in a child and returns only after its "held" has come through the pipe, so a
  // test can rely on the lock being taken as soon as the object exists.
  explicit FlockHolder(const fs::path& lock) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_ = ::fork();
    // In the child, setsid makes it leader of a new process group, which lets the destructor
    // signal flock and whatever it started together. The write end of the pipe becomes standard
    // output, so the echo reaches the parent.
    if (pid_ == 0) {
      ::setsid();
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::execlp("flock", "flock", "-x", lock.c_str(), "-c", "echo held; exec sleep 60",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // The parent's own write end is closed by now. If flock could not be started, the child's exit
    // closes the last writer, read returns 0 and the expectation fails instead of hanging.
    char buf[8] = {};
    EXPECT_GT(::read(fds[0], buf, sizeof buf), 0);  // "held": the lock is taken
    ::close(fds[0]);
  }
  // The negative pid signals the whole group. Killing flock alone would leave the sleep running,
  // and the sleep inherits the descriptor that carries the lock.
  ~FlockHolder() {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  // Process id of the forked child, and after its setsid also the id of the group that the
  // destructor kills.
  pid_t pid_ = -1;
};

// Whether a fresh open file description can lock the file right now.
bool lock_is_free(const fs::path& lock) {
  // With -n flock gives up at once, so a held lock yields empty output rather than a wait. It runs
  // as a separate process with its own open of the file, so it also conflicts with a lock held by
  // this test process.
  return test::command_output("flock -n '" + lock.string() + "' -c 'echo free'") == "free\n";
}

class AuthorityStoreTest : public AuthorityFixture {
 protected:
  // The lock file lies beside the database in the config folder, so each test context has its own.
  fs::path lock_path() const { return context_.config_dir() / "repository-authority.lock"; }

  // The store is a local, so one that opens is closed again on return and its lock goes with it.
  // Tests can therefore check lock_is_free() right after this call, whichever way the open went.
  std::string open_error(const fs::path& path) {
    auto store = authority_store_open(path, services_, {.clock = clock_, .sleeper = &sleeper_});
    return store.ok() ? "opened" : store.error();
  }

  // Stands in for real sleeping between lock attempts and records each wait, which the held-lock
  // test reads back.
  time::ManualSleeper sleeper_{*clock_};
};

// An existing file of zero bytes counts as new: it gets the schema and version 1, and since it
// held nothing, no backup is left beside it.
TEST_F(AuthorityStoreTest, NewEmptyFileGetsTheSchemaAndNoBackup) {
  test::write_file(db_path(), "");
  ASSERT_TRUE(open_store() != nullptr);
  EXPECT_EQ(cli("PRAGMA user_version"), "1\n");
  EXPECT_EQ(test::mode_of(db_path()), 0600u);
  for (const auto& entry : fs::directory_iterator(context_.config_dir())) {
    EXPECT_EQ(entry.path().filename().string().find("backup-"), std::string::npos);
  }
  // The schema as sqlite3 keeps it: the statements without "IF NOT EXISTS".
  std::string expected;
  // The loop stops one short, so the last statement is not part of the expected text. Each
  // statement compared must contain the 14 characters of "IF NOT EXISTS ", or replace() throws on
  // the npos it is given.
  for (size_t i = 0; i + 1 < std::size(kAuthoritySchemaStatements); ++i) {
    std::string statement(kAuthoritySchemaStatements[i]);
    statement.replace(statement.find("IF NOT EXISTS "), 14, "");
    expected += statement + "\n";
  }
  // This compares text and order, so reordering the statements or changing only their spacing
  // fails here too.
  EXPECT_EQ(cli(".schema"), expected);
  // The batch puts each following CREATE on its own line after 20 spaces. The first such break
  // must sit at the last character of statement 0, its semicolon, which shows that the first
  // statement enters the batch unchanged.
  EXPECT_EQ(authority_schema_batch().find(std::string(";\n") + std::string(20, ' ') + "CREATE"),
            std::string(kAuthoritySchemaStatements[0]).size() - 1);
}

// Tools t10 and t11 share one running slot per repository instance. A t8 claim, or a t10 claim
// that is no longer running, does not take that slot.
TEST_F(AuthorityStoreTest, OneRunningApplyOrTestRunPerRepositoryInstance) {
  auto store = open_store();
  ASSERT_TRUE(store != nullptr);
  auto guard = authority_lock(*store);
  ASSERT_TRUE(guard.ok());
  // The claims below name actions that were never stored, so foreign keys are switched off to
  // leave the uniqueness rule as the only thing under test.
  ASSERT_TRUE(guard->db().execute("PRAGMA foreign_keys=OFF").ok());
  // Action id and nonce differ on each call, so only instance, tool and state can collide. The
  // temporary string behind the nonce's view lives until the end of the run() statement, long
  // enough for the insert.
  auto claim = [&](const char* action, const char* tool, const char* state) {
    auto r = guard->db().run(
        "INSERT INTO execution_claims(action_id,nonce,repository_instance_id,tool,state,permit) "
        "VALUES(?,?,'instance-1',?,?,'{}')",
        {std::string_view(action), std::string_view(std::string("n-") + action),
         std::string_view(tool), std::string_view(state)});
    return r.ok() ? std::string("claimed") : r.error().message;
  };
  EXPECT_EQ(claim("a1", "t11", "running"), "claimed");
  // The slot of instance-1 is held by a1 with the other tool, t11, so this also shows that the
  // rule spans both tools and is not kept per tool.
  EXPECT_EQ(claim("a2", "t10", "running"),
            "UNIQUE constraint failed: execution_claims.repository_instance_id");
  EXPECT_EQ(claim("a3", "t8", "running"), "claimed");
  EXPECT_EQ(claim("a4", "t10", "succeeded"), "claimed");
}

// Both missing levels must come out as 0700, not just the innermost folder, because a parent
// writable by others would let them replace what is below it.
TEST_F(AuthorityStoreTest, MissingFolderIsCreatedPrivate) {
  const fs::path path = context_.root() / "fresh" / "inner" / "repository-authority.sqlite3";
  auto store = authority_store_open(path, services_, {.clock = clock_});
  ASSERT_TRUE(store.ok()) << store.error();
  EXPECT_EQ(test::mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(test::mode_of(path.parent_path().parent_path()), 0700u);
  EXPECT_TRUE(fs::exists(path.parent_path() / "repository-authority.lock"));
}

// A file with tables but user_version 0 is copied first and then brought to version 1 in place,
// keeping its rows, including those of a table the schema does not know.
TEST_F(AuthorityStoreTest, UnversionedFileWithRowsIsBackedUpAndKept) {
  test::sqlite_cli(db_path(),
                   "CREATE TABLE repository_grants(id TEXT PRIMARY KEY, root TEXT NOT NULL UNIQUE, "
                   "body TEXT NOT NULL); INSERT INTO repository_grants VALUES('g','/r','{}'); "
                   "CREATE TABLE older(x); INSERT INTO older VALUES(7);");
  // The bytes are taken before the open, since the open adds tables and sets the version. The
  // backup is compared with this copy.
  const std::string before = test::read_file(db_path());
  ASSERT_TRUE(open_store() != nullptr);
  std::vector<fs::path> backups;
  for (const auto& entry : fs::directory_iterator(context_.config_dir())) {
    if (entry.path().filename().string().find("backup-") != std::string::npos) {
      backups.push_back(entry.path());
    }
  }
  ASSERT_EQ(backups.size(), 1u);
  // The name carries the manual clock's time and then a random version 4 UUID, so two backups made
  // at the same instant do not collide.
  EXPECT_TRUE(std::regex_match(
      backups[0].filename().string(),
      std::regex("repository-authority\\.backup-" + std::to_string(test::kStart) +
                 "-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << backups[0];
  EXPECT_EQ(test::read_file(backups[0]), before);
  // The grants table made by hand above survives because the schema statements use IF NOT EXISTS,
  // which leaves a table of that name alone.
  EXPECT_EQ(cli("SELECT id FROM repository_grants; SELECT x FROM older; PRAGMA user_version;"),
            "g\n7\n1\n");
  // A table the old file lacked shows that the rest of the schema was still added around the
  // existing tables.
  EXPECT_EQ(cli("SELECT count(*) FROM sqlite_master WHERE name='owner_messages'"), "1\n");
}

// A version-1 database made before the index of the actions that wait for the owner gets it
// when it is opened, and the owner's search for them goes through it.
TEST_F(AuthorityStoreTest, AnEarlierVersionOneDatabaseGetsTheWaitingActionsIndex) {
  // The returned store is a temporary and closes at the end of the statement, which frees the lock
  // for the second open below.
  ASSERT_TRUE(open_store() != nullptr);
  const std::string index = "SELECT count(*) FROM sqlite_master WHERE name='prepared_actions_awaiting_owner'";
  EXPECT_EQ(cli(index), "1\n");
  // Dropping the index while user_version stays 1 recreates the earlier database. The next open
  // must add the index even though the version number gives no sign that it is missing.
  ASSERT_EQ(cli("DROP INDEX prepared_actions_awaiting_owner"), "");
  ASSERT_TRUE(open_store() != nullptr);
  EXPECT_EQ(cli(index + "; PRAGMA user_version"), "1\n1\n");
  // The query plan shows whether SQLite picks the index for a search of this form. The CASE keeps
  // json_extract away from rows whose body is not valid JSON, where it would raise an error.
  EXPECT_NE(cli("EXPLAIN QUERY PLAN SELECT rowid,id FROM prepared_actions WHERE state='pending' "
                "AND CASE WHEN json_valid(body) THEN json_extract(body,'$.expires_at')>1 ELSE 0 END "
                "AND rowid>0 ORDER BY rowid")
                .find("USING INDEX prepared_actions_awaiting_owner"),
            std::string::npos);
}

// Version 2 is above the 1 this code writes. The refusal must come before any write, so the file
// is compared byte for byte, and the lock must be released on this path as well.
TEST_F(AuthorityStoreTest, NewerSchemaIsRefusedUntouchedAndUnlocked) {
  test::sqlite_cli(db_path(), "CREATE TABLE t(x); INSERT INTO t VALUES(1); PRAGMA user_version=2;");
  const std::string before = test::read_file(db_path());
  EXPECT_EQ(open_error(db_path()), "authority schema is newer than this runner");
  EXPECT_EQ(test::read_file(db_path()), before);
  EXPECT_TRUE(lock_is_free(lock_path()));
}

TEST_F(AuthorityStoreTest, UnsafeFoldersAndFilesAreRefused) {
  const std::string folder_text =
      "authority directory must be owned by current user and not writable by others";
  // A folder group-writable.
  const fs::path open_folder = context_.root() / "open";
  fs::create_directories(open_folder);
  // Permissions are set explicitly because the mode given at creation is cut by the process umask,
  // which could remove the group write bit this case needs.
  fs::permissions(open_folder, fs::perms(0775), fs::perm_options::replace);
  EXPECT_EQ(open_error(open_folder / "repository-authority.sqlite3"), folder_text);
  // A folder that is a symbolic link to a private folder.
  fs::create_directory_symlink(context_.config_dir(), context_.root() / "linked");
  // The link's target is the private config folder, which passes on its own, so the refusal comes
  // from the link itself.
  EXPECT_EQ(open_error(context_.root() / "linked" / "repository-authority.sqlite3"), folder_text);
  // No folder at all.
  EXPECT_EQ(open_error("repository-authority.sqlite3"),
            "authority database needs a parent directory");

  // A hard-linked database file.
  test::write_file(context_.root() / "elsewhere.sqlite3", "");
  // The second name gives the file a link count of 2, so its content can be reached and changed
  // through a path outside the private folder.
  fs::create_hard_link(context_.root() / "elsewhere.sqlite3", db_path());
  EXPECT_EQ(open_error(db_path()), "unsafe authority database file");
  EXPECT_TRUE(lock_is_free(lock_path()));
  // Removes only this name, so that the symbolic link below can take its place. The file elsewhere
  // stays as the link's target.
  fs::remove(db_path());
  // A database file that is a symbolic link: the open itself refuses it.
  fs::create_symlink(context_.root() / "elsewhere.sqlite3", db_path());
  // Only the start is compared, since text from the failed open follows it here, unlike in the
  // hard link case.
  EXPECT_EQ(open_error(db_path()).rfind("unsafe authority database file", 0), 0u);
  EXPECT_TRUE(lock_is_free(lock_path()));
}

TEST_F(AuthorityStoreTest, LockHeldByAnotherProcessRefusesAfterTwentyAttempts) {
  {
    FlockHolder holder(lock_path());
    EXPECT_EQ(open_error(db_path()), "repository authority already owned by another live broker");
    // Twenty attempts have 19 gaps between them and no wait after the last, so the caller is
    // refused after 19 × 50 = 950 ms of asked-for waiting.
    const auto waits = sleeper_.waits();
    EXPECT_EQ(waits.size(), 19u);
    for (auto w : waits) EXPECT_EQ(w, std::chrono::milliseconds(50));
  }
  // Once the other process is gone the same path opens, and holds the lock while it lives.
  auto store = open_store();
  ASSERT_TRUE(store != nullptr);
  EXPECT_FALSE(lock_is_free(lock_path()));
  // The refusal also holds inside one process: the second open uses its own file description, and
  // flock treats that as another owner.
  EXPECT_EQ(open_error(db_path()), "repository authority already owned by another live broker");
  // Closing the store is what gives the lock up, and the next line sees it free at once.
  store.reset();
  EXPECT_TRUE(lock_is_free(lock_path()));
}

TEST_F(AuthorityStoreTest, AClaimLeftRunningIsNotPassedOver) {
  ASSERT_TRUE(open_store() != nullptr);
  // Foreign keys are off because the claim names action 'a', which has no row. The running state
  // imitates a process that ended in the middle of an execution.
  test::sqlite_cli(db_path(),
                   "PRAGMA foreign_keys=OFF; INSERT INTO execution_claims(action_id,nonce,"
                   "repository_instance_id,tool,state,permit) VALUES('a','n','i','t10','running','{}');");
  // Its action cannot be loaded: settled without a receipt, and the store still opens.
  EXPECT_EQ(open_error(db_path()), "opened");
  // The claim may not stay running, as that would block the instance's slot, and may not be called
  // a success or failure, as nobody knows how it ended.
  EXPECT_EQ(test::sqlite_cli(db_path(), "SELECT state FROM execution_claims; SELECT count(*) FROM "
                                        "action_receipts"),
            "interrupted_unknown\n0\n");
  EXPECT_TRUE(lock_is_free(lock_path()));
}

TEST_F(AuthorityStoreTest, ALockLeftByAnExceptionPoisonsTheStore) {
  auto store = open_store();
  ASSERT_TRUE(store != nullptr);
  try {
    // This guard is destroyed by the unwinding of the throw below and not by a normal end of
    // scope. The store has to tell the two apart, since work under the lock may be half done.
    auto guard = authority_lock(*store);
    ASSERT_TRUE(guard.ok());
    throw std::runtime_error("broken");
  } catch (const std::runtime_error&) {
  }
  auto again = authority_lock(*store);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "authority lock poisoned");
}

TEST_F(AuthorityStoreTest, GrantLoaderChecksTheIssuerSignature) {
  auto store = open_store();
  ASSERT_TRUE(store != nullptr);
  core::RepositoryGrant grant = make_grant(repo_.root());
  store_grant(*store, grant);
  {
    // The block ends the guard before sqlite3 changes the row from outside and before the next
    // guard is taken on the same store.
    auto guard = authority_lock(*store);
    auto loaded = load_repository_grant(*guard, grant.grant_id);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded->instance, grant.instance);
    auto missing = load_repository_grant(*guard, "nope");
    EXPECT_EQ(missing.error().message(), "no such repository grant exists on this Mac");
  }
  // The stored text altered after signing (in the grant and in the payload its signature
  // carries): the Ed25519 verifier's text.
  cli("UPDATE repository_grants SET body=replace(body,'active','revoked')");
  {
    auto guard = authority_lock(*store);
    EXPECT_EQ(load_repository_grant(*guard, grant.grant_id).error().message(),
              "receipt signature verification failed");
  }
  // Valid JSON without the fields of a grant fails as malformed, a different text from the failed
  // signature above. Only the prefix is compared because the detail after it varies.
  cli("UPDATE repository_grants SET body='{}'");
  auto guard = authority_lock(*store);
  EXPECT_EQ(load_repository_grant(*guard, grant.grant_id)
                .error()
                .message()
                .rfind("authority record malformed: ", 0),
            0u);
}

// Callers branch on the kind (a storage failure is tried again, a damaged row is left out, a
// missing id is named), so each failure must carry its own, whatever its text says.
TEST_F(AuthorityStoreTest, FailuresCarryTheKindTheirCallersBranchOn) {
  auto store = open_store();
  ASSERT_TRUE(store != nullptr);
  core::RepositoryGrant grant = make_grant(repo_.root());
  store_grant(*store, grant);
  cli("UPDATE repository_grants SET body=replace(body,'active','revoked')");

  // One failure with the kind it must carry; `what` labels it in the output of a failed check.
  struct Case {
    std::string what;
    AuthorityError error;
    AuthorityErrorKind kind;
  };
  std::vector<Case> cases;
  // Generic because the calls return results of different value types. The ASSERT leaves only this
  // lambda, not the test, so a call that wrongly succeeds adds no case and the count further down
  // catches it.
  auto add = [&cases](std::string what, auto result, AuthorityErrorKind kind) {
    ASSERT_FALSE(result.ok()) << what;
    cases.push_back({std::move(what), std::move(result).error(), kind});
  };
  {
    // The guard ends with this block because action_status and cancel_prepared_action, called
    // next, are given the store and not a guard.
    auto guard = authority_lock(*store);
    ASSERT_TRUE(guard.ok());
    add("unknown grant", load_repository_grant(*guard, "nope"), AuthorityErrorKind::NoSuchGrant);
    add("tampered grant", load_repository_grant(*guard, grant.grant_id),
        AuthorityErrorKind::Damaged);
    add("unknown action", load_prepared_action(*guard, "nope"), AuthorityErrorKind::NoSuchAction);
  }
  add("status of an unknown action", action_status(*store, "nope"),
      AuthorityErrorKind::NoSuchAction);
  add("cancel of an unknown action", cancel_prepared_action(*store, "nope"),
      AuthorityErrorKind::ActionUnavailable);

  // From here on the same lookups fail in SQLite itself. This has to follow the missing and
  // tampered cases, which need the tables.
  cli("DROP TABLE prepared_actions; DROP TABLE repository_grants;");
  {
    auto guard = authority_lock(*store);
    ASSERT_TRUE(guard.ok());
    add("grant without its table", load_repository_grant(*guard, grant.grant_id),
        AuthorityErrorKind::Storage);
    add("damaged-grant lookup without its table", find_damaged_grant(*guard, grant.grant_id),
        AuthorityErrorKind::Storage);
    add("action without its table", load_prepared_action(*guard, "nope"),
        AuthorityErrorKind::Storage);
  }
  add("status without its table", action_status(*store, "nope"), AuthorityErrorKind::Storage);

  // Poisoning comes last because it does not wear off: later locks of this store fail, and so does
  // action_status, which needs the lock.
  try {
    auto guard = authority_lock(*store);
    throw std::runtime_error("broken");
  } catch (const std::runtime_error&) {
  }
  add("poisoned lock", authority_lock(*store), AuthorityErrorKind::LockPoisoned);
  add("status behind a poisoned lock", action_status(*store, "nope"),
      AuthorityErrorKind::LockPoisoned);

  // Confirms that each add() above recorded its case; a lower number means that one of the calls
  // succeeded.
  ASSERT_EQ(cases.size(), 11u);
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.what << ": " << c.error;
    // A poisoned lock counts as a storage failure for callers, yet only the Storage kind puts the
    // storage prefix before its message. The two checks below keep those rules apart.
    const bool storage =
        c.kind == AuthorityErrorKind::Storage || c.kind == AuthorityErrorKind::LockPoisoned;
    EXPECT_EQ(c.error.is_storage_failure(), storage) << c.what;
    EXPECT_EQ(c.error.message().starts_with("repository authority storage: "),
              c.kind == AuthorityErrorKind::Storage)
        << c.what << ": " << c.error;
  }
}

// Several stored words fold into one public word. Matching is case-sensitive, so "Running" is
// unknown, and an unknown or empty state reads as failed rather than as something still in
// progress.
TEST(AuthorityStateNames, PublicStatusWords) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"prepared", "prepared"},   {"pending", "awaiting_owner"}, {"awaiting_owner", "awaiting_owner"},
      {"ready", "authorized"},    {"approved", "authorized"},    {"authorized", "authorized"},
      {"running", "running"},     {"ok", "succeeded"},           {"bounded", "succeeded"},
      {"context_ready", "succeeded"}, {"completed", "succeeded"}, {"consent_issued", "succeeded"},
      {"succeeded", "succeeded"}, {"declined", "declined"},      {"expired", "expired"},
      {"revoked", "revoked"},     {"cancelled", "cancelled"},
      {"interrupted_unknown", "interrupted_unknown"},            {"Running", "failed"},
      {"", "failed"},
  };
  for (const auto& [state, status] : cases) EXPECT_EQ(authority_state_names(state), status) << state;
  auto a = new_uuid_text();
  auto b = new_uuid_text();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
}

}  // namespace
}  // namespace kibo::runner
