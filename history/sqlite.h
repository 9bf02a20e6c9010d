// The history store's SQLite database: opening it with its schema, applying mutation batches
// in one logged transaction each, and the helpers that make identifiers and time stamps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/sqlite/sqlite.h"
#include "history/records.h"

namespace kibo::history {

// The log target of the store.
inline constexpr std::string_view kStoreTarget = "vorn_backpack_storage::sqlite";

// The schema version this runner writes; a database labelled higher is refused.
inline constexpr int64_t kSchemaVersion = 2;

// A failure of the store, with its display text.
struct StoreError {
  enum class Kind : uint8_t { Database, Json, Io, Invariant };
  Kind kind = Kind::Database;
  std::string detail;
  // "sqlite error: ...", "json encoding error: ...", "io error: ...",
  // "store invariant violation: ...".
  std::string text() const;
};

// The store's outer error: "index error: ...", "store error: ..." or "retrieval error: ...".
struct HistoryError {
  enum class Kind : uint8_t { Index, Store, Retrieval };
  // What an index error holds: a database error, a store error or a bad vector query.
  enum class IndexKind : uint8_t { Sqlite, Store, InvalidVectorQuery };
  Kind kind = Kind::Store;
  IndexKind index_kind = IndexKind::Store;
  StoreError store;
  std::string detail;  // the database text or query text of an index error
  std::string text() const;

  static HistoryError of_store(StoreError e) {
    HistoryError h;
    h.store = std::move(e);
    return h;
  }
};

// One open history store: its connection, used by one thread at a time behind its lock.
struct HistoryStore {
  explicit HistoryStore(std::filesystem::path p, sqlite::Database d)
      : path(std::move(p)), db(std::move(d)) {}
  std::filesystem::path path;
  sqlite::Database db;
  // Statements prepared once per connection, by their SQL text (declared after `db`, so they
  // are finalized before the connection closes).
  std::map<std::string, sqlite::Statement, std::less<>> statements;
  std::unique_ptr<std::mutex> lock = std::make_unique<std::mutex>();
};

// The store's statement for `sql`, prepared on first use and reset, ready to bind and step.
sqlite::Outcome<sqlite::Statement*> cached_statement(HistoryStore& store, std::string_view sql);
// Binds the parameters to the store's statement for `sql` and steps it to completion; the
// number of rows changed.
sqlite::Outcome<int64_t> run_cached(HistoryStore& store, std::string_view sql,
                                    std::initializer_list<sqlite::Param> params = {});

// Creates the parent folder, opens or creates the database with its settings and runs the
// schema. Errors: "create <parent> failed: <error>", "open <path> failed: <error>".
Result<HistoryStore, std::string> open_history_store(const std::filesystem::path& path);

struct Applied {
  std::string mutation_id;
  size_t op_count = 0;
};

// Applies the batch in one "BEGIN IMMEDIATE" transaction with its mutation_log row; on any
// failure nothing of it remains and the text is "store error: <StoreError text>".
Result<Applied, std::string> apply_batch(HistoryStore& store, const MutationBatch& batch);

// SHA-256 as 64 lowercase hex digits.
std::string sha256_hex(std::string_view bytes);
// The first 16 hex digits of the SHA-256 of the parts joined by U+001F.
std::string short_id(const std::vector<std::string>& parts);
// Now as whole milliseconds since the Unix epoch (UTC).
int64_t now_ms();

}  // namespace kibo::history
