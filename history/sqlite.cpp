/*
 * Stores sources, memory items and edges in a SQLite database and writes mutation batches to it, a
 * batch and its log row sharing one transaction. Opening makes the folder, refuses a newer schema
 * version, then runs the settings and the schema. apply_batch takes the store's lock, looks for
 * the batch in the log, runs its operations through apply_op and writes the log row last. The
 * statements between begin and commit come from the store's cache, whose helpers take no lock
 * themselves and rely on the caller holding it. Errors pass from sqlite::Error through StoreError
 * to HistoryError, whose text puts a prefix before the database's message.
 */
#include "history/sqlite.h"

#include <chrono>
#include <system_error>

#include "crypto/hash.h"

namespace kibo::history {
namespace {

// The settings, then every table, index and trigger, created when missing so an existing
// database keeps its rows. Run as one batch, not one transaction. The indexes on the edges'
// end points and on an item's source serve the retention pass, which deletes edges by either
// end and a source once no item points to it (the foreign-key check reads that column too).
constexpr const char* kSettings =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA foreign_keys = ON;"
    "PRAGMA user_version = 2;";

// IF NOT EXISTS leaves an existing table as it is, so a column added here does not reach a
// database that already has the table. The full-text table keeps only its index and reads the text
// from memory_items by rowid. Its 'delete' rows must therefore carry the old text exactly as it
// was indexed, which is why the update trigger removes old.search_text before it inserts the new
// one. Edges name their end points as JSON text without a foreign key, so an edge may point to a
// node that has no row.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS source_records (
  id TEXT PRIMARY KEY,
  kind_json TEXT NOT NULL,
  origin_uri TEXT NOT NULL,
  content_sha256 TEXT NOT NULL,
  captured_at_ms INTEGER NOT NULL,
  ingested_at_ms INTEGER NOT NULL,
  author TEXT NULL,
  metadata_json TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS memory_items (
  id TEXT PRIMARY KEY,
  palace TEXT NOT NULL,
  wing TEXT NOT NULL,
  hall TEXT NOT NULL,
  room TEXT NOT NULL,
  canonical_source_id TEXT NOT NULL,
  search_text TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  observed_at_ms INTEGER NOT NULL,
  recorded_at_ms INTEGER NOT NULL,
  valid_from_ms INTEGER NULL,
  valid_to_ms INTEGER NULL,
  branch_id TEXT NULL,
  revision INTEGER NOT NULL,
  trust_json TEXT NOT NULL,
  abstraction_json TEXT NOT NULL,
  claim_state_json TEXT NOT NULL,
  provenance_json TEXT NOT NULL,
  access_json TEXT NOT NULL,
  attributes_json TEXT NOT NULL,
  tombstoned INTEGER NOT NULL DEFAULT 0,
  FOREIGN KEY (canonical_source_id) REFERENCES source_records(id)
);
CREATE INDEX IF NOT EXISTS idx_memory_coordinates ON memory_items(palace, wing, hall, room);
CREATE INDEX IF NOT EXISTS idx_memory_time ON memory_items(observed_at_ms, valid_from_ms, valid_to_ms);
CREATE INDEX IF NOT EXISTS idx_memory_branch ON memory_items(branch_id, revision);
CREATE INDEX IF NOT EXISTS idx_memory_source ON memory_items(canonical_source_id);
CREATE VIRTUAL TABLE IF NOT EXISTS memory_items_fts USING fts5(
  search_text,
  content='memory_items',
  content_rowid='rowid'
);
CREATE TRIGGER IF NOT EXISTS memory_items_ai AFTER INSERT ON memory_items BEGIN
  INSERT INTO memory_items_fts(rowid, search_text) VALUES (new.rowid, new.search_text);
END;
CREATE TRIGGER IF NOT EXISTS memory_items_au AFTER UPDATE OF search_text ON memory_items BEGIN
  INSERT INTO memory_items_fts(memory_items_fts, rowid, search_text)
    VALUES ('delete', old.rowid, old.search_text);
  INSERT INTO memory_items_fts(rowid, search_text) VALUES (new.rowid, new.search_text);
END;
CREATE TRIGGER IF NOT EXISTS memory_items_ad AFTER DELETE ON memory_items BEGIN
  INSERT INTO memory_items_fts(memory_items_fts, rowid, search_text)
    VALUES ('delete', old.rowid, old.search_text);
END;
CREATE TABLE IF NOT EXISTS edges (
  id TEXT PRIMARY KEY,
  from_node_json TEXT NOT NULL,
  to_node_json TEXT NOT NULL,
  kind_json TEXT NOT NULL,
  weight REAL NOT NULL,
  created_at_ms INTEGER NOT NULL,
  valid_from_ms INTEGER NULL,
  valid_to_ms INTEGER NULL,
  provenance_json TEXT NULL,
  metadata_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_edges_created ON edges(created_at_ms);
CREATE INDEX IF NOT EXISTS idx_edges_from ON edges(from_node_json);
CREATE INDEX IF NOT EXISTS idx_edges_to ON edges(to_node_json);
CREATE TABLE IF NOT EXISTS mutation_log (
  mutation_id TEXT PRIMARY KEY,
  committed_at_ms INTEGER NOT NULL,
  payload_json TEXT NOT NULL,
  op_count INTEGER NOT NULL
);
)sql";

// A plain INSERT: an id that is already stored breaks the primary key and fails the whole batch,
// rather than replacing the row. The same holds for memory items and edges.
constexpr const char* kInsertSource =
    "INSERT INTO source_records (id, kind_json, origin_uri, content_sha256, captured_at_ms, "
    "ingested_at_ms, author, metadata_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
// Twenty placeholders for twenty-one columns: tombstoned is the literal 0, so a new item starts
// out live. The numbers follow the order of the values in apply_op, and both lists must change
// together.
constexpr const char* kInsertMemory =
    "INSERT INTO memory_items (id, palace, wing, hall, room, canonical_source_id, search_text, "
    "payload_json, observed_at_ms, recorded_at_ms, valid_from_ms, valid_to_ms, branch_id, "
    "revision, trust_json, abstraction_json, claim_state_json, provenance_json, access_json, "
    "attributes_json, tombstoned) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
    "?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, 0)";
constexpr const char* kInsertEdge =
    "INSERT INTO edges (id, from_node_json, to_node_json, kind_json, weight, created_at_ms, "
    "valid_from_ms, valid_to_ms, provenance_json, metadata_json) VALUES (?1, ?2, ?3, ?4, ?5, "
    "?6, ?7, ?8, ?9, ?10)";
// Marks the row and keeps it. The full-text update trigger watches search_text alone, so a
// tombstoned item keeps its entry in the search index. An id that matches no row changes nothing
// and still counts as success.
constexpr const char* kTombstone = "UPDATE memory_items SET tombstoned = 1 WHERE id = ?1";
// mutation_id is the primary key, so an id logged before with another payload fails here, and the
// operations run before it are undone with it.
constexpr const char* kInsertLog =
    "INSERT INTO mutation_log (mutation_id, committed_at_ms, payload_json, op_count) "
    "VALUES (?1, ?2, ?3, ?4)";

constexpr const char* kLoggedPayload = "SELECT payload_json FROM mutation_log WHERE mutation_id = ?1";

// Keeps only the message. With "disk I/O error" the caller of apply_batch ends up reading "store
// error: sqlite error: disk I/O error".
StoreError db_error(const sqlite::Error& e) { return {StoreError::Kind::Database, e.message}; }

// An absent value is bound as SQL NULL, which keeps "no limit given" apart from a time of 0.
sqlite::Param opt(const std::optional<int64_t>& v) {
  return v ? sqlite::Param(*v) : sqlite::Param(nullptr);
}
// The parameter is made from a view of the caller's string, not from a new string; the callers
// here keep that string alive until the statement has run. An empty string stays an empty text and
// does not become NULL.
sqlite::Param opt(const std::optional<std::string>& v) {
  return v ? sqlite::Param(std::string_view(*v)) : sqlite::Param(nullptr);
}

// Runs one operation inside the transaction that apply_batch has begun; it neither commits nor
// rolls back. Foreign keys are checked as each statement runs, so a memory item needs its source
// to be stored already or to come earlier in the same batch.
Result<void, StoreError> apply_op(HistoryStore& store, const MutationOp& op) {
  sqlite::Outcome<int64_t> ran = int64_t{0};
  if (const auto* a = std::get_if<AppendSource>(&op)) {
    const SourceRecord& s = a->source;
    // The JSON texts are named locals, here and in the other branches, so that they outlive the
    // run_cached call that binds them.
    const std::string kind = compact(to_json(s.kind));
    const std::string metadata = compact(to_json(s.metadata));
    ran = run_cached(store, kInsertSource,
                     {s.id, kind, s.origin_uri, s.content_sha256, s.captured_at_ms,
                      s.ingested_at_ms, opt(s.author), metadata});
  } else if (const auto* a = std::get_if<AppendMemory>(&op)) {
    const MemoryItem& m = a->memory;
    const std::string payload = compact(to_json(m.payload));
    const std::string trust = compact(to_json(m.trust));
    const std::string abstraction = compact(to_json(m.abstraction));
    const std::string claim = compact(to_json(m.claim_state));
    const std::string provenance = compact(to_json(m.provenance));
    const std::string access = compact(to_json(m.access));
    const std::string attributes = compact(to_json(m.attributes));
    ran = run_cached(store, kInsertMemory,
                     {m.id, m.coordinates.palace, m.coordinates.wing, m.coordinates.hall,
                      m.coordinates.room, m.canonical_source_id, m.search_text, payload,
                      m.observed_at_ms, m.recorded_at_ms, opt(m.valid_from_ms),
                      opt(m.valid_to_ms), opt(m.branch_id), sqlite::Unsigned{m.revision}, trust,
                      abstraction, claim, provenance, access, attributes});
  } else if (const auto* a = std::get_if<AppendEdge>(&op)) {
    const MemoryEdge& e = a->edge;
    const std::string from = compact(to_json(e.from));
    const std::string to = compact(to_json(e.to));
    const std::string kind = compact(to_json(e.kind));
    std::optional<std::string> provenance;
    // Missing provenance is stored as SQL NULL and not as a JSON text; this is the only JSON
    // column of edges that allows it.
    if (e.provenance) provenance = compact(to_json(*e.provenance));
    const std::string metadata = compact(to_json(e.metadata));
    ran = run_cached(store, kInsertEdge,
                     {e.id, from, to, kind, sqlite::Real{static_cast<double>(e.weight)},
                      e.created_at_ms, opt(e.valid_from_ms), opt(e.valid_to_ms), opt(provenance),
                      metadata});
  } else {
    // The last branch takes whatever the tests above did not match. std::get throws if that is not
    // a TombstoneMemory, so a new kind of operation needs its own branch before this one.
    const auto& t = std::get<TombstoneMemory>(op);
    ran = run_cached(store, kTombstone, {t.memory_id});
  }
  // Only failure matters here: the number of changed rows is dropped.
  if (!ran) return err(db_error(ran.error()));
  return {};
}

}  // namespace

std::string StoreError::text() const {
  switch (kind) {
    case Kind::Database: return "sqlite error: " + detail;
    case Kind::Json: return "json encoding error: " + detail;
    case Kind::Io: return "io error: " + detail;
    case Kind::Invariant: return "store invariant violation: " + detail;
  }
  // Reached only by a kind outside the enumerators; the switch has no default, so a compiler can
  // warn when a new one is not handled.
  return detail;
}

// Prefixes nest from the outside in. An index error of kind Store that holds an Io error with
// detail "x" reads "index error: store error: io error: x". The Sqlite and InvalidVectorQuery
// kinds use this struct's own detail; the other cases use the text of the inner store error.
std::string HistoryError::text() const {
  switch (kind) {
    case Kind::Index:
      switch (index_kind) {
        case IndexKind::Sqlite: return "index error: sqlite error: " + detail;
        case IndexKind::Store: return "index error: store error: " + store.text();
        case IndexKind::InvalidVectorQuery: return "index error: invalid vector query: " + detail;
      }
      break;
    case Kind::Store: return "store error: " + store.text();
    case Kind::Retrieval: return "retrieval error: store error: " + store.text();
  }
  return store.text();
}

Result<HistoryStore, std::string> open_history_store(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  // A bare file name such as "history.db" has an empty parent, and there is no folder to create. A
  // folder that already exists is not an error.
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return err("create " + parent.string() + " failed: " + ec.message());
  }
  // The INFO span "open" (field `path`) would only frame events logged inside it; the open
  // logs nothing itself and the logger keeps no span context, so it writes nothing.
  auto failed = [&](const sqlite::Error& e) {
    return "open " + path.string() + " failed: store error: sqlite error: " + e.message;
  };
  // With no_mutex SQLite does not serialize calls on this connection, so HistoryStore::lock has
  // to. The busy timeout lets a statement wait up to five seconds for another process's lock
  // before it fails.
  sqlite::OpenOptions options;
  options.no_mutex = true;
  options.uri = true;
  options.busy_timeout_ms = 5000;
  auto db = sqlite::Database::open(path, options);
  if (!db) return err(failed(db.error()));

  // A newer runner's database is left alone: writing our version over it would relabel it.
  {
    // A new database reports 0 and passes, as does 2; 3 is refused. The block also ends the
    // statement's life before the settings run, since a read still open could get in the way of
    // the switch to WAL.
    auto stmt = db->prepare("PRAGMA user_version");
    if (!stmt) return err(failed(stmt.error()));
    auto row = stmt->step_row();
    if (!row) return err(failed(row.error()));
    const int64_t version = stmt->column_int64(0);
    if (version > kSchemaVersion) {
      return err("open " + path.string() + " failed: history store schema " +
                 std::to_string(version) + " is newer than this runner");
    }
  }
  // The settings write the version as a literal 2, which must be raised together with
  // kSchemaVersion. They run outside a transaction because SQLite ignores a change of foreign_keys
  // inside one, and that setting has to be made again for each connection.
  if (auto ran = db->execute(kSettings); !ran) return err(failed(ran.error()));
  if (auto ran = db->execute(kSchema); !ran) return err(failed(ran.error()));
  // The store can be moved out of here because its mutex sits behind a unique_ptr; a mutex held
  // directly could not move.
  return HistoryStore(path, std::move(*db));
}

Result<Applied, std::string> apply_batch(HistoryStore& store, const MutationBatch& batch) {
  // Held until the function returns, over the shared connection and the cached statements. The
  // mutex is not recursive, so a caller that already holds it must not call this.
  std::lock_guard<std::mutex> hold(*store.lock);
  // As in the open: the INFO span "apply_batch" (mutation_id, op_count) frames no event.
  auto fail = [](StoreError e) { return HistoryError::of_store(std::move(e)).text(); };

  // Taking the write lock at the start means no other process can log the same mutation_id between
  // the lookup below and the insert at the end.
  auto tx = sqlite::Transaction::begin_immediate(store.db);
  if (!tx) return err(fail(db_error(tx.error())));
  // This one text is both compared with the logged payload and stored as the new one, so
  // recognizing a repeat depends on equal batches giving identical JSON.
  const std::string payload = compact(to_json(batch));
  // The same batch already stored (another process recorded the same thing in the same
  // millisecond): it is recorded, not a conflict.
  {
    auto stored = cached_statement(store, kLoggedPayload);
    if (!stored) return err(fail(db_error(stored.error())));
    sqlite::Statement& stmt = **stored;
    if (auto bound = stmt.bind_all({batch.mutation_id}); !bound) return err(fail(db_error(bound.error())));
    auto row = stmt.step();
    if (!row) return err(fail(db_error(row.error())));
    // Compared before the reset, which may invalidate the column's text. If the id is logged with
    // a different payload, this is false and the batch goes on to fail on a primary key.
    const bool already = *row && stmt.column_text(0) == payload;
    stmt.reset();
    // The count is that of the batch although nothing was written, so the caller sees the same
    // answer as for a first apply.
    if (already) return Applied{batch.mutation_id, batch.ops.size()};  // the guard rolls back
  }
  for (const MutationOp& op : batch.ops) {
    auto applied = apply_op(store, op);
    if (!applied) return err(fail(applied.error()));  // the guard rolls back
  }
  // Being in the same transaction as the operations, a log row exists only if all of them were
  // stored.
  auto logged = run_cached(store, kInsertLog, {batch.mutation_id, batch.committed_at_ms, payload,
                                              static_cast<int64_t>(batch.ops.size())});
  if (!logged) return err(fail(db_error(logged.error())));
  if (auto committed = tx->commit(); !committed) return err(fail(db_error(committed.error())));
  return Applied{batch.mutation_id, batch.ops.size()};
}

// The map compares with std::less<>, so a lookup needs no temporary string; the SQL is copied only
// when first prepared. Map nodes do not move, so the pointer stays valid as later statements are
// added. The statement is shared: asking for the same SQL again resets it, so finish reading its
// columns first. A failed prepare leaves nothing in the cache.
sqlite::Outcome<sqlite::Statement*> cached_statement(HistoryStore& store, std::string_view sql) {
  auto found = store.statements.find(sql);
  if (found == store.statements.end()) {
    auto prepared = store.db.prepare(sql);
    if (!prepared) return err(std::move(prepared).error());
    found = store.statements.emplace(std::string(sql), std::move(*prepared)).first;
  }
  found->second.reset();
  return &found->second;
}

sqlite::Outcome<int64_t> run_cached(HistoryStore& store, std::string_view sql,
                                    std::initializer_list<sqlite::Param> params) {
  auto stmt = cached_statement(store, sql);
  if (!stmt) return err(std::move(stmt).error());
  if (auto bound = (*stmt)->bind_all(params); !bound) return err(std::move(bound).error());
  if (auto ran = (*stmt)->run(); !ran) return err(std::move(ran).error());
  // Read at once, while the caller still holds the lock, because the next writing statement on the
  // connection replaces the count.
  return store.db.changes();
}

std::string sha256_hex(std::string_view bytes) {
  return crypto::digest_hex(crypto::sha256(bytes));
}

// The separator keeps the boundaries between parts: {"ab", "c"} and {"a", "bc"} would both join to
// "abc" without it. That works as long as no part contains the character itself. The order of the
// parts matters, and the 16 digits keep 64 bits of the hash.
std::string short_id(const std::vector<std::string>& parts) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += '\x1f';
    joined += parts[i];
  }
  return sha256_hex(joined).substr(0, 16);
}

int64_t now_ms() {
  using namespace std::chrono;
  // The cast drops the fraction: 1999 microseconds give 1. This is the wall clock, so two calls
  // can return the same value, and a later call a smaller one if the clock is set back.
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace kibo::history
