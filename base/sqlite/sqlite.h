// A thin RAII layer over libsqlite3: a connection, prepared statements with bound parameters
// and a transaction guard. Failures are values carrying SQLite's own message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kibo::sqlite {

// One failure of the database layer: SQLite's message and its primary and extended result
// codes (0 for failures of this layer itself, such as "query returned no rows").
struct Error {
  std::string message;
  int code = 0;
  int extended_code = 0;

  // A UNIQUE, PRIMARY KEY or other constraint was violated.
  bool is_constraint() const;
};

template <typename T>
using Outcome = Result<T, Error>;
using Done = Result<void, Error>;

// The text of a step that found no row where one was required.
inline constexpr std::string_view kNoRows = "query returned no rows";

// How a connection opens. Read-write and create by default, as stores want.
struct OpenOptions {
  bool read_only = false;
  bool create = true;
  int busy_timeout_ms = 5000;
  // Without SQLite's per-connection mutex, for a connection that one thread uses at a time.
  bool no_mutex = false;
  // File names may be "file:" URIs.
  bool uri = false;
};

struct Blob {
  std::string_view bytes;
};
// An unsigned number as a parameter; SQLite integers are signed, so one above INT64_MAX is
// refused when bound.
struct Unsigned {
  uint64_t value;
};
// A floating-point number as a parameter (a wrapper, so integers never convert to it).
struct Real {
  double value;
};
// One bound parameter: NULL, an integer, a real, a text or a blob.
using Param = std::variant<std::nullptr_t, int64_t, Unsigned, Real, std::string_view, Blob>;

class Statement;

// One open connection; closed when the object ends.
class Database {
 public:
  static Outcome<Database> open(const std::filesystem::path& path, const OpenOptions& options = {});

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs a batch of statements that take no parameters (schema, PRAGMAs).
  Done execute(std::string_view sql);
  // Prepares one statement; text after it is refused, so a batch never hides in a query.
  Outcome<Statement> prepare(std::string_view sql);
  // Prepares, binds the parameters in order (?1, ?2 ...) and steps to completion; the number
  // of rows changed.
  Outcome<int64_t> run(std::string_view sql, std::initializer_list<Param> params = {});
  // Rows changed by the last INSERT, UPDATE or DELETE on this connection.
  int64_t changes() const;
  // Whether a transaction is open on this connection.
  bool in_transaction() const;

  sqlite3* handle() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// One prepared statement; finalized when the object ends.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1.
  Done bind(int index, const Param& value);
  // Binds the values to ?1, ?2 ... in order.
  Done bind_all(std::initializer_list<Param> values);

  // Moves to the next row: true with a row to read, false when the statement is done.
  Outcome<bool> step();
  // Steps once and requires a row (kNoRows otherwise).
  Done step_row();
  // Steps until the statement is done.
  Done run();
  // Back to the start with the bindings kept.
  void reset();

  int column_count() const;
  bool column_is_null(int index) const;
  int64_t column_int64(int index) const;
  double column_double(int index) const;
  // The text of the column (empty for NULL).
  std::string column_text(int index) const;
  // The text, or none for NULL.
  std::optional<std::string> column_optional_text(int index) const;
  // The bytes of a blob (or of a text) column.
  std::string column_blob(int index) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// A transaction on a connection, rolled back when the guard ends without commit().
class Transaction {
 public:
  // "BEGIN IMMEDIATE": takes the database's write lock at once (waiting up to the busy timeout).
  static Outcome<Transaction> begin_immediate(Database& db);
  // "BEGIN": takes locks as statements need them.
  static Outcome<Transaction> begin_deferred(Database& db);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Done commit();
  // Rolls back now; later calls and the destructor do nothing.
  void rollback();
  bool open() const { return db_ != nullptr; }

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_ = nullptr;
};

// The version of the linked library, "3.40.1" say.
std::string library_version();

}  // namespace kibo::sqlite
