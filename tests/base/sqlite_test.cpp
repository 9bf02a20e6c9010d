// The SQLite layer against real database files, with the sqlite3 command as the independent
// reader of what was committed.
#include "base/sqlite/sqlite.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"

namespace {

using kibo::sqlite::Blob;
using kibo::sqlite::Database;
using kibo::sqlite::Transaction;
using kibo::sqlite::Unsigned;

// What the sqlite3 command prints for one query on the file.
std::string cli(const std::filesystem::path& db, const std::string& sql) {
  // The quotes are for a shell: sql goes between double quotes, so it must not contain a double
  // quote, a dollar sign or a backtick.
  return kibo::test::command_output("sqlite3 '" + db.string() + "' \"" + sql + "\"");
}

// The UNIQUE name gives the tests a constraint to violate, while n and b may be null so that a row
// can be inserted with a name alone.
Database open_with_table(const std::filesystem::path& path) {
  auto db = Database::open(path);
  EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().message);
  auto made = db->execute(
      "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, n INTEGER, b BLOB);");
  EXPECT_TRUE(made.ok());
  return std::move(db).value();
}

TEST(Sqlite, BoundTextStaysDataAndReadsBackThroughTheCommandLine) {
  kibo::test::TempDir dir;
  const auto path = dir.path() / "a.sqlite3";
  Database db = open_with_table(path);
  // Pasted into the SQL, this quote would close the string and DROP TABLE would run. As a bound
  // value it comes back unchanged, both here and through the command line.
  const std::string hostile = "x'); DROP TABLE t; --";
  // The blob's length is given as 2 because a string_view made from the bare literal would stop at
  // the leading NUL and be empty.
  auto changed = db.run("INSERT INTO t(name,n,b) VALUES(?1,?2,?3)",
                        {std::string_view(hostile), int64_t{-7}, Blob{std::string_view("\0\1", 2)}});
  ASSERT_TRUE(changed.ok()) << changed.error().message;
  EXPECT_EQ(*changed, 1);
  EXPECT_EQ(cli(path, "SELECT name, n, hex(b) FROM t"), hostile + "|-7|0001\n");

  auto q = db.prepare("SELECT name,n,b FROM t WHERE name=?");
  ASSERT_TRUE(q.ok());
  // Parameters count from 1 and columns from 0, as in SQLite's own interface.
  ASSERT_TRUE(q->bind(1, std::string_view(hostile)).ok());
  ASSERT_TRUE(q->step_row().ok());
  EXPECT_EQ(q->column_text(0), hostile);
  EXPECT_EQ(q->column_int64(1), -7);
  EXPECT_EQ(q->column_blob(2), std::string("\0\1", 2));
  // Running out of rows is no error for step(): the result is ok and holds false.
  auto more = q->step();
  ASSERT_TRUE(more.ok());
  EXPECT_FALSE(*more);
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
  kibo::test::TempDir dir;
  const auto path = dir.path() / "a.sqlite3";
  Database db = open_with_table(path);
  {
    auto tx = Transaction::begin_immediate(db);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(db.run("INSERT INTO t(name) VALUES('left')").ok());
    EXPECT_TRUE(db.in_transaction());
  }
  // Leaving the block destroyed tx without a commit, and that rolled the insert back. The
  // connection must be out of the transaction before the next begin, since SQLite does not nest
  // them.
  EXPECT_FALSE(db.in_transaction());
  {
    auto tx = Transaction::begin_immediate(db);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(db.run("INSERT INTO t(name) VALUES('kept')").ok());
    ASSERT_TRUE(tx->commit().ok());
  }
  EXPECT_EQ(cli(path, "SELECT name FROM t"), "kept\n");
}

TEST(Sqlite, ErrorsCarrySqliteMessages) {
  kibo::test::TempDir dir;
  Database db = open_with_table(dir.path() / "a.sqlite3");
  ASSERT_TRUE(db.execute("CREATE TRIGGER no_n BEFORE UPDATE OF n ON t BEGIN "
                         "SELECT RAISE(ABORT,'n is immutable'); END;")
                  .ok());
  // The trigger fires for each updated row, so without this row the UPDATE below would touch
  // nothing and succeed.
  ASSERT_TRUE(db.run("INSERT INTO t(name) VALUES('a')").ok());

  auto twice = db.run("INSERT INTO t(name) VALUES('a')");
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().message, "UNIQUE constraint failed: t.name");
  EXPECT_TRUE(twice.error().is_constraint());

  auto raised = db.run("UPDATE t SET n=1");
  ASSERT_FALSE(raised.ok());
  EXPECT_EQ(raised.error().message, "n is immutable");

  // The text is compiled in prepare(), so a syntax error shows up here and not at the first step.
  auto bad = db.prepare("SELEC 1");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message.find("syntax error"), std::string::npos);

  auto none = db.prepare("SELECT name FROM t WHERE name='b'");
  ASSERT_TRUE(none.ok());
  // A query without matches prepares normally. step_row() is for callers that need a row, and
  // turns its absence into the kNoRows error.
  auto row = none->step_row();
  ASSERT_FALSE(row.ok());
  EXPECT_EQ(row.error().message, kibo::sqlite::kNoRows);
}

TEST(Sqlite, RefusesWhatWouldSilentlyChangeMeaning) {
  kibo::test::TempDir dir;
  Database db = open_with_table(dir.path() / "a.sqlite3");
  // A second statement smuggled after the first is never run.
  auto batch = db.prepare("SELECT 1; DROP TABLE t;");
  // SQLite compiles the first statement of a text and hands back the rest, so the rest has to be
  // looked at or it would be dropped in silence. A lone closing semicolon leaves nothing behind
  // and is accepted below.
  ASSERT_FALSE(batch.ok());
  EXPECT_EQ(batch.error().message, "more than one statement in a query");
  EXPECT_TRUE(db.prepare("SELECT 1;").ok());

  auto ins = db.prepare("INSERT INTO t(name,n) VALUES('u',?)");
  ASSERT_TRUE(ins.ok());
  // top is 9223372036854775807, the largest integer SQLite stores. Converted to a signed value,
  // top + 1 would become the most negative one, so bind() refuses it. The statement remains usable
  // and takes top next.
  const uint64_t top = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  EXPECT_FALSE(ins->bind(1, Unsigned{top + 1}).ok());
  ASSERT_TRUE(ins->bind(1, Unsigned{top}).ok());
  ASSERT_TRUE(ins->run().ok());
  EXPECT_EQ(cli(dir.path() / "a.sqlite3", "SELECT n FROM t"), std::to_string(top) + "\n");
}

TEST(Sqlite, ImmediateTransactionWaitsOutAnotherWriterOnlyUpToItsTimeout) {
  kibo::test::TempDir dir;
  const auto path = dir.path() / "a.sqlite3";
  Database first = open_with_table(path);
  // A timeout of 0 makes this connection give up at once, so the test does not wait for a lock
  // that its own thread is holding.
  auto second = Database::open(path, {.busy_timeout_ms = 0});
  ASSERT_TRUE(second.ok());
  auto held = Transaction::begin_immediate(first);
  ASSERT_TRUE(held.ok());
  // An immediate transaction asks for the write lock when it begins, so the conflict appears here
  // and not at a later insert.
  auto blocked = Transaction::begin_immediate(*second);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message, "database is locked");
  // Rolling back releases the write lock, which is all the second connection needs to begin.
  held->rollback();
  EXPECT_TRUE(Transaction::begin_immediate(*second).ok());
}

TEST(Sqlite, ReadOnlyAndMissingFiles) {
  kibo::test::TempDir dir;
  const auto path = dir.path() / "a.sqlite3";
  // This must come before open_with_table(), which creates the file.
  auto missing = Database::open(path, {.create = false});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "unable to open database file");
  { Database db = open_with_table(path); }
  auto reader = Database::open(path, {.read_only = true});
  ASSERT_TRUE(reader.ok());
  // Opening read-only succeeds on an existing file; the refusal comes when a statement tries to
  // write.
  auto write = reader->run("INSERT INTO t(name) VALUES('r')");
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error().message, "attempt to write a readonly database");
}

}  // namespace
