// The history store under load; every mode prints one line of figures.
//   bench_history fill <db> <items> [per batch]   items in batches through apply_batch
//   bench_history sql <file> <first> <items> [batches]
//                                                 the same rows as plain SQL for the sqlite3 tool,
//                                                 with fill's mutation_log row per 1,000 items;
//                                                 with "batches", one transaction per item with
//                                                 its mutation_log row, as apply_batch writes it
//   bench_history match <db> <word> <queries>     mean wall and CPU time of one full-text MATCH
//   bench_history apply <db> <batches>            mean time of one two-op batch
//   bench_history retention <db>                  one retention pass
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <fstream>
#include <string>

#include "history/sqlite.h"
#include "runner/watch/kibo_backpack.h"

namespace {

using namespace kibo;
using Clock = std::chrono::steady_clock;

// The modulo in text_of is this list's length, so the two have to change together.
const char* kWords[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf",
                        "hotel", "india", "juliet", "kilo", "lima", "mike", "november"};

// The text depends on the item number alone, which gives fill and the sql mode the same rows.
// Since i * 7 modulo 14 is 0 or 7, there are only two word sets: even items start at alpha, odd
// ones at hotel. A MATCH on alpha therefore hits half of the items, one on model hits all of them,
// and echo and lima occur in none.
std::string text_of(long i) {
  std::string t = "model catalog provider";
  for (int k = 0; k < 6; ++k) {
    t += ' ';
    t += kWords[(i * 7 + k * 3) % 14];
  }
  return t + " item" + std::to_string(i);
}

// Builds two ops per item, the source first and then the memory that names it as its canonical
// source. The mutation id joins the first item number and the stamp, as in bench-1000-0, so
// batches starting at different items get different ids.
history::MutationBatch item_batch(long first, long count, long stamp) {
  history::MutationBatch b{"bench-" + std::to_string(first) + "-" + std::to_string(stamp), stamp, {}};
  for (long i = first; i < first + count; ++i) {
    history::SourceRecord s;
    s.id = "src-" + std::to_string(i);
    s.kind = {history::SourceKind::Tag::Other, "bench"};
    s.origin_uri = "kibo://bench/" + std::to_string(i);
    s.content_sha256 = "0";
    b.ops.push_back(history::AppendSource{s});
    history::MemoryItem m;
    m.id = "mem-" + std::to_string(i);
    // Items spread over two wings and five halls: item 7 goes to model_catalog, p2, room 7.
    m.coordinates = {"kibo", i % 2 ? "model_catalog" : "resolutions", "p" + std::to_string(i % 5),
                     std::to_string(i)};
    m.canonical_source_id = s.id;
    m.search_text = text_of(i);
    m.payload = history::Note{m.search_text};
    m.observed_at_ms = i;
    b.ops.push_back(history::AppendMemory{m});
  }
  return b;
}

// CPU time of the whole process, all threads together. Only the difference of two calls is of use.
double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_nsec) / 1e6;
}

// A text as an SQL string literal.
std::string quoted(const std::string& text) {
  // A single quote inside the text is doubled, as SQL requires: it's becomes 'it''s'.
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += c;
  }
  return out + "'";
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

int fail(const std::string& e) {
  std::fprintf(stderr, "%s\n", e.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return fail("usage: see the source");
  const std::string mode = argv[1];
  const std::string path = argv[2];
  // Here the path names the text file to write, so this mode has to return before the store is
  // opened below.
  if (mode == "sql") {
    const long first = std::atol(argv[3]), count = std::atol(argv[4]);
    const bool batches = argc > 5 && std::string(argv[5]) == "batches";
    std::ofstream out(path);
    // Without "batches" one transaction spans the whole file; with it, each item opens and commits
    // its own.
    if (!batches) out << "BEGIN IMMEDIATE;\n";
    for (long i = first; i < first + count; ++i) {
      const auto b = item_batch(i, 1, batches ? 1 : 0);
      if (batches) out << "BEGIN IMMEDIATE;\n";
      // A batch of one item holds exactly two ops, so index 1 is the memory and index 0 its
      // source.
      const auto& m = std::get<history::AppendMemory>(b.ops[1]).memory;
      out << "INSERT INTO source_records VALUES ('src-" << i << "', '{\"Other\":\"bench\"}', "
          << "'kibo://bench/" << i << "', '0', 0, 0, NULL, '{}');\n"
          << "INSERT INTO memory_items (id, palace, wing, hall, room, canonical_source_id, "
          << "search_text, payload_json, observed_at_ms, recorded_at_ms, revision, trust_json, "
          << "abstraction_json, claim_state_json, provenance_json, access_json, attributes_json) "
          << "VALUES ('" << m.id << "', 'kibo', '" << m.coordinates.wing << "', '"
          << m.coordinates.hall << "', '" << i << "', 'src-" << i << "', '" << m.search_text
          << "', '" << history::compact(history::to_json(m.payload)) << "', " << i
          << ", 0, 1, '\"Unverified\"', '\"Verbatim\"', '\"Active\"', '{}', '{}', '{}');\n";
      if (batches) {
        // The last value equals the number of ops in the logged batch: 2 for one item here, 2000
        // for a thousand items below.
        out << "INSERT INTO mutation_log VALUES (" << quoted(b.mutation_id) << ", 1, "
            << quoted(history::compact(history::to_json(b))) << ", 2);\nCOMMIT;\n";
      } else if ((i + 1) % 1000 == 0) {  // the log row fill writes for each batch of 1,000
        // The batch is rebuilt from the item number that closes the thousand: i = 1999 gives items
        // 1000 to 1999 under the id bench-1000-0.
        const auto logged = item_batch(i + 1 - 1000, 1000, 0);
        out << "INSERT INTO mutation_log VALUES (" << quoted(logged.mutation_id) << ", 0, "
            << quoted(history::compact(history::to_json(logged))) << ", 2000);\n";
      }
    }
    if (!batches) out << "COMMIT;\n";
    return 0;
  }
  auto store = history::open_history_store(path);
  if (!store) return fail(store.error());
  if (mode == "fill") {
    const long items = std::atol(argv[3]);
    const long per = argc > 4 ? std::atol(argv[4]) : 1000;
    // Numbering continues at the count of rows already stored, so a second fill of a store holding
    // items 0 to 4999 starts with mem-5000.
    long first = 0;
    {
      auto stmt = store->db.prepare("SELECT COUNT(*) FROM memory_items");
      if (stmt && stmt->step_row()) first = stmt->column_int64(0);
    }
    const auto t = Clock::now();
    for (long i = first; i < first + items; i += per) {
      auto applied = history::apply_batch(*store, item_batch(i, per, 0));
      if (!applied) return fail(applied.error());
    }
    const double ms = ms_since(t);
    std::printf("fill %ld items: %.0f ms, %.0f items/s\n", items, ms, items / (ms / 1000));
  } else if (mode == "match") {
    const long queries = std::atol(argv[4]);
    // Prepared once, before the clock starts, so the figure covers binding and stepping but not
    // compiling the statement. LIMIT 20 caps the rows fetched for each query.
    auto stmt = store->db.prepare(
        "SELECT m.id FROM memory_items_fts f JOIN memory_items m ON m.rowid = f.rowid "
        "WHERE memory_items_fts MATCH ?1 LIMIT 20");
    if (!stmt) return fail(stmt.error().message);
    const auto t = Clock::now();
    const double cpu = cpu_ms();
    long rows = 0;
    for (long q = 0; q < queries; ++q) {
      // SQLite refuses to bind to a statement that is still being stepped, so the reset has to
      // come before the bind.
      stmt->reset();
      (void)stmt->bind(1, std::string_view(argv[3]));
      for (;;) {
        auto row = stmt->step();
        // A step has three outcomes: an error, which ends the run, false at the end of the rows,
        // or true for a row.
        if (!row) return fail(row.error().message);
        if (!*row) break;
        ++rows;
      }
    }
    // The times are divided by the number of queries, but the row count is the total: 100 queries
    // that each reach the limit show 2000 rows.
    std::printf("match '%s': %.3f ms wall, %.3f ms CPU per query (%ld rows)\n", argv[3],
                ms_since(t) / queries, (cpu_ms() - cpu) / queries, rows);
  } else if (mode == "apply") {
    const long batches = std::atol(argv[3]);
    const auto t = Clock::now();
    for (long i = 0; i < batches; ++i) {
      // Numbers from 10,000,000 up keep these ids clear of the filled ones as long as the store
      // holds fewer items than that.
      auto applied = history::apply_batch(*store, item_batch(10'000'000 + i, 1, 1));
      if (!applied) return fail(applied.error());
    }
    std::printf("apply_batch (source + memory): %.3f ms per batch\n", ms_since(t) / batches);
  } else if (mode == "retention") {
    const auto t = Clock::now();
    auto report = runner::trim_history(*store, 1'000'000'000'000'000);
    if (!report) return fail(report.error());
    std::printf("retention: %.0f ms, %s\n", ms_since(t), runner::retention_report_text(*report).c_str());
  } else {
    return fail("unknown mode " + mode);
  }
  return 0;
}
