// The history store's database: its schema and settings as the sqlite3 tool sees them, the
// batches it applies as Python reads them back, and the exact JSON of every record kind.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "history/records.h"
#include "history/sqlite.h"
#include "tests/history/history_test_support.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"

namespace kibo::history {
namespace {

using test::run_python;
using test::sqlite3_tool;
using test::TempDir;

// Reads raw bytes, so two calls around an operation show whether the file changed at all. A file
// that cannot be opened reads as the empty string.
std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Everything but the id is fixed or derived from it, so two calls with one id give equal records,
// which the tests of repeated batches and exact JSON rely on. The hash is taken over the id, not
// over any document text.
SourceRecord source(std::string id) {
  SourceRecord s;
  s.id = std::move(id);
  s.kind = {SourceKind::Tag::Document, ""};
  s.origin_uri = "kibo://test/" + s.id;
  s.content_sha256 = sha256_hex(s.id);
  s.captured_at_ms = 1000;
  s.ingested_at_ms = 2000;
  s.author = "kibo-mcp";
  return s;
}

// The source id must name a source stored earlier, or placed before this memory in the same batch,
// or the insert fails the foreign key. The provenance is filled from the member because the
// parameter has been moved from by then.
MemoryItem memory(std::string id, std::string source_id, std::string text) {
  MemoryItem m;
  m.id = std::move(id);
  m.coordinates = {"kibo", "w", "h", "r"};
  m.canonical_source_id = std::move(source_id);
  m.search_text = std::move(text);
  m.payload = Note{"n"};
  m.observed_at_ms = 3000;
  m.recorded_at_ms = 4000;
  m.provenance.canonical_record_id = m.canonical_source_id;
  return m;
}

// The commit time is fixed at 5000, so log rows and logged JSON can be compared as exact text.
MutationBatch batch(std::string id, std::vector<MutationOp> ops) {
  return MutationBatch{std::move(id), 5000, std::move(ops)};
}

// The database path lies in a `config` folder that the fixture does not create, so the first open
// has to make it. `dir` must stay declared before `db`, whose initializer reads it.
struct Store : ::testing::Test {
  TempDir dir{"kibo-history"};
  std::filesystem::path db = dir.path() / "config" / "kibo.backpack.sqlite3";

  // Uses EXPECT because the ASSERT macros return void and would not compile in a function that
  // returns a store.
  HistoryStore open() {
    auto store = open_history_store(db);
    EXPECT_TRUE(store) << (store ? "" : store.error());
    return std::move(*store);
  }
  // The result keeps the tool's line end, so callers compare with text such as "1\n". The table
  // name is joined into the SQL as it stands, so pass only literal names.
  std::string count(const std::string& table) {
    return sqlite3_tool(db, "SELECT COUNT(*) FROM " + table + ";");
  }
};

// ---------------------------------------------------------------- the database

constexpr const char* kExpectedObjects =
    "index|idx_edges_created|edges\n"
    "index|idx_edges_from|edges\n"
    "index|idx_edges_to|edges\n"
    "index|idx_memory_branch|memory_items\n"
    "index|idx_memory_coordinates|memory_items\n"
    "index|idx_memory_source|memory_items\n"
    "index|idx_memory_time|memory_items\n"
    "table|edges|edges\n"
    "table|memory_items|memory_items\n"
    "table|memory_items_fts|memory_items_fts\n"
    "table|mutation_log|mutation_log\n"
    "table|source_records|source_records\n"
    "trigger|memory_items_ad|memory_items\n"
    "trigger|memory_items_ai|memory_items\n"
    "trigger|memory_items_au|memory_items\n";

// Leaves out SQLite's own objects and the tables that back the full-text index. In LIKE an
// underscore matches exactly one character, so the second pattern needs something after
// `memory_items_fts` and the virtual table itself stays in the list. The fixed order allows one
// text comparison.
constexpr const char* kObjectsQuery =
    "SELECT type, name, tbl_name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' AND name "
    "NOT LIKE 'memory_items_fts_%' ORDER BY type, name;";

// The store goes out of scope before the tool looks, so the checks read what the file holds and
// not the state of an open connection.
TEST_F(Store, NewFolderGetsTheSchemaVersionTwoAndWal) {
  { HistoryStore s = open(); }
  EXPECT_EQ(sqlite3_tool(db, kObjectsQuery), kExpectedObjects);
  EXPECT_EQ(sqlite3_tool(db, "PRAGMA user_version;"), "2\n");
  EXPECT_EQ(sqlite3_tool(db, "PRAGMA journal_mode;"), "wal\n");
  // Retention deletes edges by either end: both end columns lead an index.
  EXPECT_EQ(sqlite3_tool(db, "SELECT name FROM pragma_index_info('idx_edges_from');"),
            "from_node_json\n");
  EXPECT_EQ(sqlite3_tool(db, "SELECT name FROM pragma_index_info('idx_edges_to');"),
            "to_node_json\n");
  // The column names are quoted because table, from and to are SQL keywords.
  EXPECT_EQ(sqlite3_tool(db, "SELECT \"table\", \"from\", \"to\" FROM pragma_foreign_key_list('memory_items');"),
            "source_records|canonical_source_id|id\n");
}

TEST_F(Store, SecondOpenChangesNothingAndKeepsRows) {
  {
    HistoryStore s = open();
    ASSERT_TRUE(apply_batch(s, batch("b1", {AppendSource{source("s1")},
                                            AppendMemory{memory("m1", "s1", "alpha")}})));
  }
  // The full CREATE texts are compared, not only the names, so an open that dropped and rebuilt an
  // object in another form would show. The log count further down shows that opening writes no
  // batch of its own.
  const std::string schema = sqlite3_tool(db, "SELECT sql FROM sqlite_master ORDER BY name;");
  { HistoryStore s = open(); }
  EXPECT_EQ(sqlite3_tool(db, "SELECT sql FROM sqlite_master ORDER BY name;"), schema);
  EXPECT_EQ(count("memory_items"), "1\n");
  EXPECT_EQ(count("mutation_log"), "1\n");
}

TEST_F(Store, OlderVersionsOpenAndANewerOneIsRefusedUntouched) {
  // The sqlite3 tool does not create folders, so the parent must exist before the version 1 file
  // can be made. That file has a version but no tables.
  std::filesystem::create_directories(db.parent_path());
  sqlite3_tool(db, "PRAGMA user_version = 1;");
  { HistoryStore s = open(); }
  EXPECT_EQ(sqlite3_tool(db, "PRAGMA user_version;"), "2\n");

  const std::filesystem::path newer = dir.path() / "newer.sqlite3";
  ASSERT_EQ(sqlite3_tool(newer, "CREATE TABLE t(x); PRAGMA user_version = 7;"), "");
  // Comparing bytes catches changes that the version and table queries below would miss, such as a
  // switch to WAL, which rewrites the file header. The version must therefore be checked before
  // any setting is written.
  const std::string before = file_bytes(newer);
  auto refused = open_history_store(newer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "open " + newer.string() + " failed: history store schema 7 is newer than this runner");
  EXPECT_EQ(file_bytes(newer), before);
  EXPECT_EQ(sqlite3_tool(newer, "PRAGMA user_version;"), "7\n");
  EXPECT_EQ(sqlite3_tool(newer, "SELECT name FROM sqlite_master;"), "t\n");
}

// SQLite enforces foreign keys only on connections that ask for it, so this error also shows that
// the open turned enforcement on.
TEST_F(Store, MemoryWithoutItsSourceFailsTheForeignKey) {
  HistoryStore s = open();
  auto failed = apply_batch(s, batch("b1", {AppendMemory{memory("m1", "nope", "alpha")}}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "store error: sqlite error: FOREIGN KEY constraint failed");
  // Reuses the id m1 on the same store: it would collide if the failed batch had left its row
  // behind. Here the source precedes the memory, so the key is satisfied.
  ASSERT_TRUE(apply_batch(s, batch("b2", {AppendSource{source("nope")},
                                          AppendMemory{memory("m1", "nope", "alpha")}})));
  EXPECT_EQ(count("memory_items"), "1\n");
}

TEST_F(Store, FullTextFollowsInsertUpdateDeleteAndKeepsTombstoned) {
  HistoryStore s = open();
  ASSERT_TRUE(apply_batch(s, batch("b1", {AppendSource{source("s1")},
                                          AppendMemory{memory("m1", "s1", "alpha beta")}})));
  // Joins the index to its memory by rowid, so a hit counts only if the index entry and the table
  // row share the same rowid.
  const std::string match = "SELECT m.id FROM memory_items_fts f JOIN memory_items m ON "
                            "m.rowid = f.rowid WHERE memory_items_fts MATCH ";
  EXPECT_EQ(sqlite3_tool(db, match + "'beta';"), "m1\n");
  // Runs plain SQL instead of a batch, so only the update trigger can keep the index in step: the
  // old word must stop matching and the new one must start.
  ASSERT_TRUE(s.db.run("UPDATE memory_items SET search_text = 'gamma' WHERE id = 'm1'"));
  EXPECT_EQ(sqlite3_tool(db, match + "'beta';"), "");
  EXPECT_EQ(sqlite3_tool(db, match + "'gamma';"), "m1\n");
  // A tombstone sets a flag and keeps the row, so the text still matches. Readers that want live
  // memories have to filter on that flag themselves.
  ASSERT_TRUE(apply_batch(s, batch("b2", {TombstoneMemory{"m1", "gone"}})));
  EXPECT_EQ(sqlite3_tool(db, "SELECT tombstoned FROM memory_items;"), "1\n");
  EXPECT_EQ(sqlite3_tool(db, match + "'gamma';"), "m1\n");
  ASSERT_TRUE(s.db.run("DELETE FROM memory_items WHERE id = 'm1'"));
  // Asks the index without the join. With the memory row gone, the joined query would return
  // nothing even if a stale index entry were left.
  EXPECT_EQ(sqlite3_tool(db, "SELECT COUNT(*) FROM memory_items_fts WHERE memory_items_fts MATCH 'gamma';"),
            "0\n");
}

TEST_F(Store, RegularFileAsParentGivesTheCreateText) {
  const std::filesystem::path file = dir.path() / "plain";
  std::ofstream(file) << "x";
  auto failed = open_history_store(file / "kibo.backpack.sqlite3");
  ASSERT_FALSE(failed);
  // `rfind(prefix, 0) == 0` is a starts-with test. The rest is left open because the reason text
  // comes from the system. The message names the folder that could not be made, not the database
  // path.
  EXPECT_EQ(failed.error().rfind("create " + file.string() + " failed: ", 0), 0u) << failed.error();
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
}

TEST_F(Store, WriteLockHeldPastTheBusyTimeoutGivesTheOpenText) {
  { HistoryStore s = open(); }
  // A sqlite3 session holds the write lock for 7 s; the open's schema statements wait 5 s.
  const std::string holder =
      "(printf 'BEGIN IMMEDIATE;\\n.shell sleep 7\\nCOMMIT;\\n' | sqlite3 " +
      test::shell_quote(db.string()) + " >/dev/null 2>&1 &) ; sleep 1";
  // The session is put in the background with its output discarded, so the command returns after
  // the one-second sleep with the lock already held. Roughly, the lock starts at 0 s, the open
  // begins at 1 s and gives up at 6 s, and the lock ends at 7 s. Shortening the 7 s or lengthening
  // the busy timeout by more than about a second would let the open succeed.
  test::command_output(holder);
  auto failed = open_history_store(db);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "open " + db.string() + " failed: store error: sqlite error: database is locked");
}

// ---------------------------------------------------------------- apply_batch

TEST_F(Store, OneSourceAndOneMemoryGiveOneRowEachALogRowAndAMatch) {
  HistoryStore s = open();
  auto applied = apply_batch(s, batch("b1", {AppendSource{source("s1")},
                                             AppendMemory{memory("m1", "s1", "zebra quartz")}}));
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(applied->mutation_id, "b1");
  EXPECT_EQ(applied->op_count, 2u);
  EXPECT_EQ(count("source_records"), "1\n");
  EXPECT_EQ(count("memory_items"), "1\n");
  // The 5000 is the batch's own commit time, not the time of the call, and the 2 counts
  // operations, not rows of one table.
  EXPECT_EQ(sqlite3_tool(db, "SELECT mutation_id, committed_at_ms, op_count FROM mutation_log;"),
            "b1|5000|2\n");
  // Both queries give one rowid, and they must be equal because searches join the index to the
  // memories on it.
  EXPECT_EQ(sqlite3_tool(db, "SELECT rowid FROM memory_items_fts WHERE memory_items_fts MATCH 'quartz';"),
            sqlite3_tool(db, "SELECT rowid FROM memory_items;"));
}

TEST_F(Store, FailingBatchesLeaveNothing) {
  HistoryStore s = open();
  const MutationBatch good = batch("b1", {AppendSource{source("s1")},
                                          AppendMemory{memory("m1", "s1", "alpha")}});
  ASSERT_TRUE(apply_batch(s, good));
  // The dump is the whole database as SQL, so one comparison after each failure covers sources,
  // memories, the index and the log together.
  const std::string dump = sqlite3_tool(db, ".dump");

  struct Case {
    std::string name;
    MutationBatch batch;
  };
  // Each case breaks at a different point. In b2 and b3 the new source goes in before the
  // duplicate id fails, so the rollback must take out s2 or s3 again. In b4 the source does come,
  // but after its memory: the foreign key is checked at each statement, not at commit. The first
  // case reuses the stored batch id with other content, which must not pass as a repeat.
  const std::vector<Case> cases = {
      {"same ids, other content", batch("b1", {AppendSource{source("s1")},
                                               AppendMemory{memory("m1", "s1", "other")}})},
      {"existing source id", batch("b2", {AppendSource{source("s2")}, AppendSource{source("s1")}})},
      {"existing memory id", batch("b3", {AppendSource{source("s3")},
                                          AppendMemory{memory("m1", "s3", "beta")}})},
      {"memory before its source", batch("b4", {AppendMemory{memory("m4", "s4", "gamma")},
                                                AppendSource{source("s4")}})},
  };
  for (const Case& c : cases) {
    auto failed = apply_batch(s, c.batch);
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error().rfind("store error: sqlite error: ", 0), 0u) << c.name << ": " << failed.error();
    // A transaction left open would make the next batch on this store fail when it begins its own.
    EXPECT_FALSE(s.db.in_transaction()) << c.name;
    EXPECT_EQ(sqlite3_tool(db, ".dump"), dump) << c.name;
  }
  // The same open store writes again after every kind of failure.
  ASSERT_TRUE(apply_batch(s, batch("b5", {AppendSource{source("s5")},
                                          AppendMemory{memory("m5", "s5", "delta")}})));
  // Three results in one text: memories m1 and m5, log rows b1 and b5, then one index hit. None of
  // the ids from the failed batches appears.
  EXPECT_EQ(sqlite3_tool(db, "SELECT id FROM memory_items ORDER BY id; "
                             "SELECT mutation_id FROM mutation_log ORDER BY mutation_id; "
                             "SELECT COUNT(*) FROM memory_items_fts WHERE memory_items_fts MATCH 'delta';"),
            "m1\nm5\nb1\nb5\n1\n");
}

// Mended: two processes recording the same thing in the same millisecond made the second fail
// with "UNIQUE constraint failed" (and warn); the same batch already stored counts as recorded.
TEST_F(Store, TheSameBatchAlreadyStoredCountsAsRecorded) {
  // Two stores on one file give two separate connections, so the second knows of the first one's
  // batch only through the database.
  HistoryStore first = open();
  HistoryStore second = open();
  const MutationBatch same = batch("b1", {AppendSource{source("s1")},
                                          AppendMemory{memory("m1", "s1", "alpha")}});
  ASSERT_TRUE(apply_batch(first, same));
  const std::string dump = sqlite3_tool(db, ".dump");
  auto again = apply_batch(second, same);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->mutation_id, "b1");
  // The count is that of the batch passed in, although this call adds no rows, so a caller cannot
  // tell a repeat from a first write by the result.
  EXPECT_EQ(again->op_count, 2u);
  EXPECT_FALSE(second.db.in_transaction());
  // An equal dump shows that the repeat added no second log row and altered nothing already
  // stored.
  EXPECT_EQ(sqlite3_tool(db, ".dump"), dump);
  ASSERT_TRUE(apply_batch(second, batch("b2", {AppendSource{source("s2")}})));
}

TEST_F(Store, TombstoneOfAnUnknownIdIsLogged) {
  HistoryStore s = open();
  auto applied = apply_batch(s, batch("t1", {TombstoneMemory{"ghost", "why"}}));
  ASSERT_TRUE(applied) << applied.error();
  // Each operation is logged as an object whose single key is its type name. The tool puts "|"
  // between columns, so the final "|1" is the operation count.
  EXPECT_EQ(sqlite3_tool(db, "SELECT payload_json, op_count FROM mutation_log;"),
            "{\"mutation_id\":\"t1\",\"committed_at_ms\":5000,\"ops\":[{\"TombstoneMemory\":"
            "{\"memory_id\":\"ghost\",\"reason\":\"why\"}}]}|1\n");
}

TEST_F(Store, ValuesAreBoundNeverSpliced) {
  HistoryStore s = open();
  // If this id were pasted into the INSERT, its quote would close the string and the DROP would
  // run. The count at the end works only while the table still exists, and the batch id below
  // carries a quote as well.
  SourceRecord evil = source("x'); DROP TABLE memory_items; --");
  evil.origin_uri = "'\"";
  ASSERT_TRUE(apply_batch(s, batch("b'1", {AppendSource{evil}})));
  EXPECT_EQ(sqlite3_tool(db, "SELECT id, origin_uri FROM source_records;"),
            "x'); DROP TABLE memory_items; --|'\"\n");
  EXPECT_EQ(count("memory_items"), "0\n");
}

TEST_F(Store, TwoProcessesWritingAtOnceBothCommit) {
  { HistoryStore s = open(); }
  // Each process reports through its exit code and output text, and the checks are made on those
  // after both have ended.
  auto outcomes = test::run_in_processes(2, [&](int index, std::string& output) {
    // Opened inside the process on purpose: an SQLite connection must not be carried across a
    // fork.
    auto store = open_history_store(db);
    if (!store) {
      output = store.error();
      return 1;
    }
    for (int i = 0; i < 20; ++i) {
      // The process index keeps the ids apart, for example "0-19" and "1-19", so a failure here
      // can come from locking but not from a duplicate id. Two processes with 20 batches each give
      // the 40 rows checked below.
      const std::string id = std::to_string(index) + "-" + std::to_string(i);
      auto applied = apply_batch(*store, batch("b" + id, {AppendSource{source("s" + id)},
                                                          AppendMemory{memory("m" + id, "s" + id, "t")}}));
      if (!applied) {
        output = applied.error();
        return 1;
      }
    }
    return 0;
  });
  for (const auto& o : outcomes) EXPECT_EQ(o.exit_code, 0) << o.output;
  EXPECT_EQ(count("mutation_log"), "40\n");
  EXPECT_EQ(count("memory_items"), "40\n");
}

// ---------------------------------------------------------------- helpers

TEST(HistoryHelpers, ShortIdJoinsWithTheUnitSeparator) {
  const std::string joined = std::string("a") + '\x1f' + "b";
  // The id is the first 16 hex digits, that is 64 bits, of the hash over the joined parts.
  EXPECT_EQ(short_id({"a", "b"}), sha256_hex(joined).substr(0, 16));
  // The well-known SHA-256 test vector for "abc". It ties the hash to the standard, where the
  // check above only compares two results of the same function.
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(short_id({"a", "b"}).size(), 16u);
  // Without a separator both lists would join to the bytes "ab" and share one id.
  EXPECT_NE(short_id({"a", "b"}), short_id({"ab"}));
  // Read from the system clock, so `now_ms` has to count milliseconds since the Unix epoch. A
  // steady clock or a count in seconds would fall far below this value.
  const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
  const int64_t now = now_ms();
  EXPECT_GE(now, before);
  EXPECT_LT(now - before, 60'000);
}

TEST(HistoryHelpers, ErrorTexts) {
  // The extra parentheses are needed because the preprocessor would take the comma inside the
  // braces as a separator between macro arguments.
  EXPECT_EQ((StoreError{StoreError::Kind::Database, "boom"}.text()), "sqlite error: boom");
  EXPECT_EQ((StoreError{StoreError::Kind::Io, "disk"}.text()), "io error: disk");
  EXPECT_EQ((StoreError{StoreError::Kind::Invariant, "x"}.text()), "store invariant violation: x");
  HistoryError h = HistoryError::of_store({StoreError::Kind::Database, "boom"});
  EXPECT_EQ(h.text(), "store error: sqlite error: boom");
  // Only the kind changes, so the store error set above stays in place and its whole text follows
  // the new prefix.
  h.kind = HistoryError::Kind::Retrieval;
  EXPECT_EQ(h.text(), "retrieval error: store error: sqlite error: boom");
  // For this kind the text comes from `index_kind` and `detail`, and the store error still held in
  // the object no longer shows.
  h.kind = HistoryError::Kind::Index;
  h.index_kind = HistoryError::IndexKind::InvalidVectorQuery;
  h.detail = "q";
  EXPECT_EQ(h.text(), "index error: invalid vector query: q");
  h.index_kind = HistoryError::IndexKind::Sqlite;
  EXPECT_EQ(h.text(), "index error: sqlite error: q");
}

// ---------------------------------------------------------------- encodings

// Python reads every golden's cell and compares it as bytes and as JSON.
constexpr const char* kGoldenReader = R"py(
import json, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
goldens = json.load(open(sys.argv[2], encoding="utf-8"))
bad = 0
for key, want in goldens.items():
    table, id_col, id_val, col = key.split("|")
    row = db.execute(f"SELECT {col} FROM {table} WHERE {id_col} = ?", (id_val,)).fetchone()
    if row is None:
        print("missing", key); bad += 1; continue
    got = row[0]
    if want is None:
        if got is not None:
            print("not null", key, got); bad += 1
        continue
    if got != want:
        print("bytes", key, "got", got, "want", want); bad += 1
    elif json.loads(got) != json.loads(want):
        print("json", key); bad += 1
print("ok" if bad == 0 else f"{bad} bad")
)py";

// The names must stand in the order of the `EdgeKind` enumerators, because the test casts the
// array index to the enum. A new kind belongs at the same position in both.
constexpr std::string_view kEdgeKinds[] = {
    "Contains",   "SameRoomAs", "CrossWingTunnel", "SimilarTo",   "References", "MentionsEntity",
    "Precedes",   "CausedBy",   "Contradicts",     "DerivedFrom", "Refines",    "Supersedes",
    "ForkedFrom", "SupportedBy", "Abstracts",      "UsedTool",    "ExpressesIntent",
    "InTaskContext"};
// In the order of `GraphNode::Kind`, for the same reason. The test walks these with `i % 8`, so
// that number must change with the list.
constexpr std::string_view kNodeKinds[] = {"Palace", "Wing",  "Hall",  "Room",
                                           "Memory", "Entity", "Claim", "IngestRun"};

// Builds one batch holding every kind of record and collects the expected cell texts beside it.
// The batch is then applied once, and a Python script compares the stored cells with the list, so
// the check does not depend on the code that wrote them.
TEST_F(Store, EveryRecordKindIsStoredInItsExactJson) {
  std::vector<MutationOp> ops;
  json::Object goldens;
  // A key has the form "table|id column|id|column", which the Python reader splits into exactly
  // four parts, so no part may contain "|". A null value means that the cell must be SQL NULL.
  auto golden = [&](std::string key, json::Value text) { goldens.push_back(std::move(key), std::move(text)); };

  // Sources: every kind, sorted metadata, an absent author.
  const std::pair<SourceKind, std::string> kinds[] = {
      {{SourceKind::Tag::ConversationTranscript, ""}, "\"ConversationTranscript\""},
      {{SourceKind::Tag::Document, ""}, "\"Document\""},
      {{SourceKind::Tag::Commit, ""}, "\"Commit\""},
      {{SourceKind::Tag::Issue, ""}, "\"Issue\""},
      {{SourceKind::Tag::Email, ""}, "\"Email\""},
      {{SourceKind::Tag::EventLog, ""}, "\"EventLog\""},
      {{SourceKind::Tag::Other, "x"}, "{\"Other\":\"x\"}"},
  };
  for (size_t i = 0; i < std::size(kinds); ++i) {
    SourceRecord s = source("src" + std::to_string(i));
    s.kind = kinds[i].first;
    if (i == 0) {
      // Given out of order on purpose. The stored keys are sorted by byte value, so "Beta" comes
      // before "alpha", and the accented letter stays as it is while the line break is escaped.
      s.metadata = {{"zeta", "1"}, {"alpha", "é\n"}, {"Beta", "2"}};
      s.author.reset();
      golden("source_records|id|src0|metadata_json", "{\"Beta\":\"2\",\"alpha\":\"é\\n\",\"zeta\":\"1\"}");
      golden("source_records|id|src0|author", json::Value());
    }
    golden("source_records|id|src" + std::to_string(i) + "|kind_json", kinds[i].second);
    ops.push_back(AppendSource{s});
  }
  golden("source_records|id|src1|metadata_json", "{}");

  // Memory items: every payload, trust, abstraction and claim state; access with and without
  // its optional members.
  const std::pair<MemoryPayload, std::string> payloads[] = {
      {RawText{"r"}, "{\"RawText\":{\"text\":\"r\"}}"},
      {ArtifactPointer{"u", std::nullopt, "c"},
       "{\"ArtifactPointer\":{\"uri\":\"u\",\"media_type\":null,\"content_sha256\":\"c\"}}"},
      {Event{"t", "d", -5, std::nullopt},
       "{\"Event\":{\"title\":\"t\",\"detail\":\"d\",\"started_at_ms\":-5,\"ended_at_ms\":null}}"},
      {Message{"s", "b"}, "{\"Message\":{\"sender\":\"s\",\"body\":\"b\"}}"},
      {Note{"n \"q\""}, "{\"Note\":{\"text\":\"n \\\"q\\\"\"}}"},
      {Fact{"a", "b", "c"}, "{\"Fact\":{\"subject\":\"a\",\"predicate\":\"b\",\"object\":\"c\"}}"},
      {EmbeddingReference{"be", "e1", 65535},
       "{\"EmbeddingReference\":{\"backend\":\"be\",\"embedding_id\":\"e1\",\"dimensions\":65535}}"},
  };
  // These three lists follow the enumerator order too, since the loop casts indices to the enums.
  const char* trusts[] = {"Unverified", "ToolObserved", "UserAuthored", "Verified", "Canonical"};
  const char* abstractions[] = {"Verbatim", "Normalized", "ExtractedFact", "Summary", "Narrative"};
  const char* claims[] = {"Active", "Superseded", "Contradicted", "Retracted"};
  for (size_t i = 0; i < std::size(payloads); ++i) {
    const std::string id = "mem" + std::to_string(i);
    MemoryItem m = memory(id, "src1", "t");
    m.payload = payloads[i].first;
    // Seven memories cycle through five trusts, five abstractions and four claim states, so each
    // value occurs at least once. For i = 5 the trust is "Unverified" and the claim state
    // "Superseded".
    m.trust = static_cast<Trust>(i % 5);
    m.abstraction = static_cast<Abstraction>(i % 5);
    m.claim_state = static_cast<ClaimState>(i % 4);
    golden("memory_items|id|" + id + "|payload_json", payloads[i].second);
    golden("memory_items|id|" + id + "|trust_json", "\"" + std::string(trusts[i % 5]) + "\"");
    golden("memory_items|id|" + id + "|abstraction_json", "\"" + std::string(abstractions[i % 5]) + "\"");
    golden("memory_items|id|" + id + "|claim_state_json", "\"" + std::string(claims[i % 4]) + "\"");
    if (i == 0) {
      m.valid_from_ms = 7;
      m.branch_id = "br";
      m.revision = 3;
      m.attributes = {{"b", "2"}, {"a", "1"}};
      // The end byte is the largest unsigned 32-bit value, which would come out as -1 if it passed
      // through a signed 32-bit integer.
      m.provenance = {"src1", {{"src1", 0, 4294967295u}}, "run", {"m-x", "m-y"}, "ex", "ck"};
      // The score is a float and must be written in its shortest float form, 0.1. Widened to a
      // double first, it would print as 0.10000000149011612.
      m.access = {1, 2, 3, -4, 5, 0.1f};
      golden("memory_items|id|mem0|access_json",
             "{\"read_count\":1,\"retrieval_hit_count\":2,\"retrieval_miss_count\":3,"
             "\"last_read_at_ms\":-4,\"last_retrieved_at_ms\":5,\"last_rank_score\":0.1}");
      golden("memory_items|id|mem0|provenance_json",
             "{\"canonical_record_id\":\"src1\",\"source_spans\":[{\"canonical_record_id\":\"src1\","
             "\"start_byte\":0,\"end_byte\":4294967295}],\"ingest_run_id\":\"run\","
             "\"derived_from_memory_ids\":[\"m-x\",\"m-y\"],\"extractor\":\"ex\",\"checksum\":\"ck\"}");
      golden("memory_items|id|mem0|attributes_json", "{\"a\":\"1\",\"b\":\"2\"}");
      golden("memory_items|id|mem0|valid_to_ms", json::Value());
    }
    if (i == 1) {
      // Unset optional members of the access record are left out, while an unset `media_type` in a
      // payload is written as null. The two rules differ, and the stored bytes depend on both.
      golden("memory_items|id|mem1|access_json",
             "{\"read_count\":0,\"retrieval_hit_count\":0,\"retrieval_miss_count\":0}");
      golden("memory_items|id|mem1|attributes_json", "{}");
      golden("memory_items|id|mem1|branch_id", json::Value());
    }
    if (i == 2) {
      // JSON has no NaN, so the score becomes null. It stays distinct from an unset score, whose
      // key is missing altogether.
      m.access.last_rank_score = std::numeric_limits<float>::quiet_NaN();
      golden("memory_items|id|mem2|access_json",
             "{\"read_count\":0,\"retrieval_hit_count\":0,\"retrieval_miss_count\":0,"
             "\"last_rank_score\":null}");
    }
    ops.push_back(AppendMemory{m});
  }

  // Edges: every kind, every node variant, typed attributes with and without their options.
  for (size_t i = 0; i < std::size(kEdgeKinds); ++i) {
    MemoryEdge e;
    e.id = "edge" + std::to_string(i);
    // With 18 edges and 8 node kinds each kind is used at least twice: edge 9, for example, starts
    // at a "Wing" node named "n9".
    e.from = {static_cast<GraphNode::Kind>(i % 8), "n" + std::to_string(i)};
    e.to = {GraphNode::Kind::Memory, "mem0"};
    e.kind = static_cast<EdgeKind>(i);
    e.created_at_ms = 10;
    golden("edges|id|" + e.id + "|kind_json", "\"" + std::string(kEdgeKinds[i]) + "\"");
    golden("edges|id|" + e.id + "|from_node_json",
           "{\"" + std::string(kNodeKinds[i % 8]) + "\":\"n" + std::to_string(i) + "\"}");
    golden("edges|id|" + e.id + "|to_node_json", "{\"Memory\":\"mem0\"}");
    if (i == 0) {
      e.weight = 0.3f;
      e.metadata.typed = {EdgeOrigin::Inferred, 0.9f, DecayBehavior::TimeDecay,
                          std::nullopt, std::nullopt, std::nullopt};
      golden("edges|id|edge0|metadata_json",
             "{\"typed\":{\"origin\":\"inferred\",\"confidence\":0.9,\"decay_behavior\":"
             "\"time_decay\"},\"attributes\":{}}");
      golden("edges|id|edge0|provenance_json", json::Value());
    }
    if (i == 1) {
      // Infinity is written as null, like NaN. The override is set to false, which must still be
      // written: only an unset option drops its key.
      e.metadata.typed = {EdgeOrigin::UserAuthored, std::numeric_limits<float>::infinity(),
                          DecayBehavior::ValidityWindow, 99, "tool", false};
      e.metadata.attributes = {{"k", "v"}};
      // Empty lists in a provenance are written as [], not left out.
      e.provenance = MemoryProvenance{"c", {}, "r", {}, "x", "s"};
      golden("edges|id|edge1|metadata_json",
             "{\"typed\":{\"origin\":\"user_authored\",\"confidence\":null,\"decay_behavior\":"
             "\"validity_window\",\"expires_at_ms\":99,\"computed_by\":\"tool\","
             "\"traverse_override\":false},\"attributes\":{\"k\":\"v\"}}");
      golden("edges|id|edge1|provenance_json",
             "{\"canonical_record_id\":\"c\",\"source_spans\":[],\"ingest_run_id\":\"r\","
             "\"derived_from_memory_ids\":[],\"extractor\":\"x\",\"checksum\":\"s\"}");
    }
    if (i == 2) {
      // A whole number keeps its ".0", so the confidence still reads as a floating-point value.
      e.metadata.typed = {EdgeOrigin::Hybrid, 1.0f, DecayBehavior::ContextDecay, std::nullopt,
                          std::nullopt, true};
      golden("edges|id|edge2|metadata_json",
             "{\"typed\":{\"origin\":\"hybrid\",\"confidence\":1.0,\"decay_behavior\":"
             "\"context_decay\",\"traverse_override\":true},\"attributes\":{}}");
    }
    if (i == 3) {
      // Checks the exponent form: "1e-7", without the zero that printf would put in "1e-07".
      e.metadata.typed = {EdgeOrigin::Computed, 1e-7f, DecayBehavior::None, std::nullopt,
                          std::nullopt, std::nullopt};
      golden("edges|id|edge3|metadata_json",
             "{\"typed\":{\"origin\":\"computed\",\"confidence\":1e-7,\"decay_behavior\":"
             "\"none\"},\"attributes\":{}}");
    }
    ops.push_back(AppendEdge{e});
  }
  // Comes last because operations apply in order and mem6 must exist before it can be marked. In
  // the same way the sources precede the memories that refer to them.
  ops.push_back(TombstoneMemory{"mem6", "old"});

  HistoryStore s = open();
  auto applied = apply_batch(s, MutationBatch{"golden", -1, ops});
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(applied->op_count, ops.size());
  // The weight has a numeric column, so the float's widened value shows here, whereas the JSON
  // cells use the short form.
  EXPECT_EQ(sqlite3_tool(db, "SELECT weight FROM edges WHERE id = 'edge0';"), "0.300000011920929\n");

  // The log row holds the whole batch: each op's JSON is its record's JSON, tagged.
  const json::Value batch_json = to_json(MutationBatch{"golden", -1, ops});
  // This expected text comes from the serializer itself, so it shows only that the log holds
  // exactly that output. The handwritten text below is what fixes the format.
  golden("mutation_log|mutation_id|golden|payload_json", compact(batch_json));
  const std::string small = compact(to_json(MutationBatch{"s", 1, {AppendSource{source("a")}, TombstoneMemory{"m", "r"}}}));
  EXPECT_EQ(small,
            "{\"mutation_id\":\"s\",\"committed_at_ms\":1,\"ops\":[{\"AppendSource\":{\"id\":\"a\","
            "\"kind\":\"Document\",\"origin_uri\":\"kibo://test/a\",\"content_sha256\":\"" +
                sha256_hex("a") +
                "\",\"captured_at_ms\":1000,\"ingested_at_ms\":2000,\"author\":\"kibo-mcp\","
                "\"metadata\":{}}},{\"TombstoneMemory\":{\"memory_id\":\"m\",\"reason\":\"r\"}}]}");
  EXPECT_EQ(sqlite3_tool(db, "SELECT tombstoned FROM memory_items WHERE id = 'mem6';"), "1\n");

  const std::filesystem::path goldens_file = dir.path() / "goldens.json";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // Python opens it.
  std::ofstream(goldens_file, std::ios::binary) << json::write(goldens);
  // The script prints a line for each cell that differs, so a failure names the cell. It prints
  // "ok" only when none does.
  EXPECT_EQ(run_python(dir.path(), kGoldenReader,
                       test::shell_quote(db.string()) + " " + test::shell_quote(goldens_file.string())),
            "ok\n");
}

// Compares the log with the table columns, two separate writings of one memory, so a change made
// to only one of them fails here.
TEST_F(Store, LoggedPayloadCarriesEachMemoryAsItsRowsSay) {
  HistoryStore s = open();
  MemoryItem m = memory("m1", "s1", "hello");
  ASSERT_TRUE(apply_batch(s, batch("b1", {AppendSource{source("s1")}, AppendMemory{m}})));
  // Python rebuilds the logged memory from its row's JSON columns.
  const char* script = R"py(
import json, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
log = json.loads(db.execute("SELECT payload_json FROM mutation_log").fetchone()[0])
mem = log["ops"][1]["AppendMemory"]
row = db.execute("SELECT payload_json, provenance_json, access_json, attributes_json, palace, room FROM memory_items").fetchone()
same = (mem["payload"] == json.loads(row[0]) and mem["provenance"] == json.loads(row[1])
        and mem["access"] == json.loads(row[2]) and mem["attributes"] == json.loads(row[3])
        and mem["coordinates"] == {"palace": row[4], "wing": "w", "hall": "h", "room": row[5]})
print(list(mem.keys()) == ["id","coordinates","canonical_source_id","search_text","payload","observed_at_ms","recorded_at_ms","valid_from_ms","valid_to_ms","branch_id","revision","trust","abstraction","claim_state","provenance","access","attributes"], same)
)py";
  // The first "True" is for the order of the logged keys, the second for the values. The script
  // takes operation 1, since the source is operation 0, and has the wing and hall of the `memory`
  // helper written in.
  EXPECT_EQ(run_python(dir.path(), script, test::shell_quote(db.string())), "True True\n");
}

}  // namespace
}  // namespace kibo::history
