/*
 * Wraps a SQLite connection, its prepared statements and its transactions in objects that release
 * what they hold and return failures as values. A query goes from Database::prepare to a
 * Statement, which binds parameters, steps through rows and reads the current row's columns;
 * Database::run chains these for queries whose rows are not needed. SQLite's failures pass through
 * error_of, which copies the connection's message before a later call can replace it, and
 * own_error reports this layer's refusals. A Statement shares the raw connection pointer, while a
 * Transaction points at the Database object itself.
 */
#include "base/sqlite/sqlite.h"

#include <sqlite3.h>

#include <limits>
#include <utility>

namespace kibo::sqlite {
namespace {

Error error_of(sqlite3* db, int code) {
  Error e;
  // The low byte of a result code is the primary code: SQLITE_CONSTRAINT_UNIQUE, 2067, becomes 19,
  // SQLITE_CONSTRAINT. Without the mask is_constraint() would miss the extended forms.
  e.code = code & 0xff;
  e.extended_code = db != nullptr ? sqlite3_extended_errcode(db) : code;
  // The connection's message names the failing statement's cause ("UNIQUE constraint failed:
  // t.c", a trigger's RAISE text); the generic text is the fallback.
  const char* message = db != nullptr ? sqlite3_errmsg(db) : nullptr;
  e.message = message != nullptr ? message : sqlite3_errstr(code);
  return e;
}

Error own_error(std::string message) {
  Error e;
  e.message = std::move(message);
  return e;
}

}  // namespace

bool Error::is_constraint() const { return code == SQLITE_CONSTRAINT; }

// ---------------------------------------------------------------- Database

Outcome<Database> Database::open(const std::filesystem::path& path, const OpenOptions& options) {
  int flags = options.no_mutex ? SQLITE_OPEN_NOMUTEX : SQLITE_OPEN_FULLMUTEX;
  if (options.uri) flags |= SQLITE_OPEN_URI;
  if (options.read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    // The create option counts only for a read-write open; a read-only one ignores it.
    if (options.create) flags |= SQLITE_OPEN_CREATE;
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The error is built before the close because its message text belongs to the connection.
    Error e = error_of(db, rc);
    sqlite3_close(db);  // a failed open may still hand back a handle to release
    return err(std::move(e));
  }
  // From here on the calls on this connection return extended codes, which error_of reduces again.
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, options.busy_timeout_ms);
  return Database(db);
}

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    // sqlite3_close_v2 puts off the real close while prepared statements remain, so a Statement
    // destroyed after this point can still finalize its handle.
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Database::~Database() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Done Database::execute(std::string_view sql) {
  // sqlite3_exec reads up to a terminating zero, which a string_view need not have, hence the
  // copy.
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    Error e = error_of(db_, rc);
    // The text is copied into the Error before sqlite3_free releases SQLite's buffer; freeing a
    // null pointer does nothing.
    if (message != nullptr) e.message = message;
    sqlite3_free(message);
    return err(std::move(e));
  }
  return {};
}

Outcome<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return err(error_of(db_, rc));
  // Ownership is taken before the checks below, so their early returns finalize the handle.
  Statement statement(db_, stmt);
  // Text that is blank or holds only a comment prepares with SQLITE_OK but yields no handle.
  if (stmt == nullptr) return err(own_error("empty statement"));
  // Scans what SQLite left unparsed: "SELECT 1; " passes, while "SELECT 1; SELECT 2" is refused at
  // the second S. A comment after the semicolon is refused too.
  for (const char* p = tail; p != nullptr && p < sql.data() + sql.size(); ++p) {
    if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';') {
      return err(own_error("more than one statement in a query"));
    }
  }
  return statement;
}

Outcome<int64_t> Database::run(std::string_view sql, std::initializer_list<Param> params) {
  Outcome<Statement> statement = prepare(sql);
  if (!statement) return err(std::move(statement).error());
  if (Done bound = statement->bind_all(params); !bound) return err(std::move(bound).error());
  if (Done ran = statement->run(); !ran) return err(std::move(ran).error());
  return changes();
}

int64_t Database::changes() const { return sqlite3_changes64(db_); }

// SQLite switches autocommit off at BEGIN and on again when the transaction ends, even if it ended
// the transaction itself after an error.
bool Database::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// ---------------------------------------------------------------- Statement

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

// SQLite refuses to bind on a statement that has been stepped and not reset, so bind before the
// first step() or after reset().
Done Statement::bind(int index, const Param& value) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::nullptr_t>(value)) {
    rc = sqlite3_bind_null(stmt_, index);
  } else if (const int64_t* i = std::get_if<int64_t>(&value)) {
    rc = sqlite3_bind_int64(stmt_, index, *i);
  } else if (const Unsigned* u = std::get_if<Unsigned>(&value)) {
    if (u->value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return err(own_error("integer out of range for SQLite: " + std::to_string(u->value)));
    }
    rc = sqlite3_bind_int64(stmt_, index, static_cast<int64_t>(u->value));
  } else if (const Real* r = std::get_if<Real>(&value)) {
    rc = sqlite3_bind_double(stmt_, index, r->value);
  } else if (const std::string_view* s = std::get_if<std::string_view>(&value)) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's text may go
    // away before the statement runs. The blob below is bound the same way.
    rc = sqlite3_bind_text64(stmt_, index, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else {
    const Blob& b = std::get<Blob>(value);
    rc = sqlite3_bind_blob64(stmt_, index, b.bytes.data(), b.bytes.size(), SQLITE_TRANSIENT);
  }
  if (rc != SQLITE_OK) return err(error_of(db_, rc));
  return {};
}

// Stops at the first failure with the earlier values still bound. Parameters beyond the list keep
// their previous binding, or NULL if they never had one.
Done Statement::bind_all(std::initializer_list<Param> values) {
  int index = 1;
  for (const Param& value : values) {
    if (Done bound = bind(index++, value); !bound) return bound;
  }
  return {};
}

Outcome<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error e = error_of(db_, rc);
  // Ends the failed execution so that the statement can be bound and stepped again; the error has
  // already been copied.
  sqlite3_reset(stmt_);
  return err(std::move(e));
}

// On success the statement stays on the row, ready for the column readers.
Done Statement::step_row() {
  Outcome<bool> row = step();
  if (!row) return err(std::move(row).error());
  if (!*row) return err(own_error(std::string(kNoRows)));
  return {};
}

// Rows produced on the way are discarded.
Done Statement::run() {
  for (;;) {
    Outcome<bool> row = step();
    if (!row) return err(std::move(row).error());
    if (!*row) return {};
  }
}

// sqlite3_reset returns the error of the last step again, which step() has already reported, so
// its result is ignored.
void Statement::reset() { sqlite3_reset(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

// Columns count from 0, unlike parameters, which count from 1.
bool Statement::column_is_null(int index) const {
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }
double Statement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

std::string Statement::column_text(int index) const {
  const unsigned char* text = sqlite3_column_text(stmt_, index);
  if (text == nullptr) return {};
  // The size is asked for after the text because sqlite3_column_text may convert the value, and
  // the count must match the converted bytes. Using it also keeps embedded zero bytes.
  const int size = sqlite3_column_bytes(stmt_, index);
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
}

std::optional<std::string> Statement::column_optional_text(int index) const {
  // NULL is tested first because SQLite leaves the column type undefined once a read has converted
  // the value.
  if (column_is_null(index)) return std::nullopt;
  return column_text(index);
}

std::string Statement::column_blob(int index) const {
  const void* bytes = sqlite3_column_blob(stmt_, index);
  // A zero-length blob also comes back as a null pointer, so it reads the same as NULL.
  if (bytes == nullptr) return {};
  const int size = sqlite3_column_bytes(stmt_, index);
  return std::string(static_cast<const char*>(bytes), static_cast<size_t>(size));
}

// ---------------------------------------------------------------- Transaction

Outcome<Transaction> Transaction::begin_immediate(Database& db) {
  if (Done begun = db.execute("BEGIN IMMEDIATE"); !begun) return err(std::move(begun).error());
  // The guard keeps the address of db, so that object must outlive it and must not be moved
  // meanwhile.
  return Transaction(&db);
}

Outcome<Transaction> Transaction::begin_deferred(Database& db) {
  if (Done begun = db.execute("BEGIN"); !begun) return err(std::move(begun).error());
  return Transaction(&db);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction::~Transaction() { rollback(); }

Done Transaction::commit() {
  if (db_ == nullptr) return err(own_error("transaction already ended"));
  Done done = db_->execute("COMMIT");
  if (!done) {
    // A failed COMMIT can leave the transaction open (SQLITE_BUSY); end it here so the
    // connection is never left inside a half-finished transaction.
    rollback();
    // done holds its own copy of the COMMIT error, so the caller sees that one whatever the
    // rollback did.
    return done;
  }
  db_ = nullptr;
  return {};
}

void Transaction::rollback() {
  if (db_ == nullptr) return;
  // SQLite rolls back by itself after some errors, and a ROLLBACK would then fail, so the
  // connection is asked first. The result is dropped because the destructor has nobody to report
  // it to.
  if (db_->in_transaction()) (void)db_->execute("ROLLBACK");
  db_ = nullptr;
}

std::string library_version() { return sqlite3_libversion(); }

}  // namespace kibo::sqlite
