/*
 * Keeps a durable history of fetched model catalogs and of model resolutions, and trims it about
 * once a day while records arrive. Each recording call takes the process-wide lock, opens the
 * database, builds a batch of one source and one memory item, applies it, and then tries a
 * retention pass whether or not the write succeeded. The pass consults a marker file beside the
 * database and, when due, trims in one transaction before it renews the marker. Failures end as
 * log warnings; the recording calls report nothing to their caller.
 */
#include "runner/watch/kibo_backpack.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>

#include "base/json.h"
#include "base/log.h"
#include "base/time.h"

namespace kibo::runner {
namespace {

// New items are filed under this palace and the retention queries select by it, so items of
// another palace in the same database are not evicted.
constexpr const char* kPalace = "kibo";
constexpr int64_t kRetentionInterval = 86'400'000;        // 24 hours
constexpr int64_t kResolutionMaxAge = 15'552'000'000;     // 180 days
constexpr uint64_t kCatalogItemsPerHall = 100;

// One lock for every history write of the process, and the retention pass it triggers.
std::mutex& history_lock() {
  static std::mutex lock;
  return lock;
}

// The recorder's own clock wins when set; otherwise the history's. Each call reads it afresh, so
// the retention pass may see a later time than the record just written.
int64_t clock_now(const HistoryRecorder& recorder) {
  return recorder.clock ? recorder.clock() : history::now_ms();
}

std::string observed_at_text(int64_t now) {
  return time::format_rfc3339(time::Timestamp::from_unix_millis(now), time::Fraction::None,
                              time::UtcSuffix::Z);
}

// The source and memory item both records share; only the listed fields differ.
struct RecordFields {
  std::string short_id;
  std::string kind;       // "catalog" or "resolution"
  std::string other_kind; // the source kind's name
  std::string uri_kind;   // the origin URI's first segment
  std::string provider;
  std::string wing;
  std::string room;
  std::string search_text;
  std::string content;  // hashed into content_sha256
  std::string note;     // the payload's text
  history::Abstraction abstraction = history::Abstraction::Verbatim;
  std::string extractor;
  history::TextMap attributes;
};

// Builds the pair each record consists of. For kind catalog, provider p and short id s the source
// is kibo:catalog:p:s, the item kibo:catalog:p:s:mem, and the run kibo:observe:catalog:s, which
// also serves as the mutation id. Source and item carry the same checksum and the one time passed
// in, so they can be matched to each other later.
history::MutationBatch record_batch(RecordFields f, int64_t now) {
  const std::string source_id = "kibo:" + f.kind + ":" + f.provider + ":" + f.short_id;
  const std::string sha = history::sha256_hex(f.content);
  const std::string run_id = "kibo:observe:" + f.kind + ":" + f.short_id;

  history::SourceRecord source;
  source.id = source_id;
  source.kind = {history::SourceKind::Tag::Other, f.other_kind};
  source.origin_uri = "kibo://" + f.uri_kind + "/" + f.provider + "/" + f.short_id;
  source.content_sha256 = sha;
  source.captured_at_ms = now;
  source.ingested_at_ms = now;
  source.author = "kibo-mcp";

  history::MemoryItem item;
  item.id = source_id + ":mem";
  item.coordinates = {kPalace, f.wing, f.provider, f.room};
  item.canonical_source_id = source_id;
  item.search_text = std::move(f.search_text);
  item.payload = history::Note{std::move(f.note)};
  item.observed_at_ms = now;
  item.recorded_at_ms = now;
  item.revision = 1;
  item.trust = history::Trust::ToolObserved;
  item.abstraction = f.abstraction;
  item.claim_state = history::ClaimState::Active;
  item.provenance.canonical_record_id = source_id;
  item.provenance.ingest_run_id = run_id;
  item.provenance.extractor = f.extractor;
  item.provenance.checksum = sha;
  item.attributes = std::move(f.attributes);

  history::MutationBatch batch;
  batch.mutation_id = run_id;
  batch.committed_at_ms = now;
  // The source goes first because the item names it as its canonical source.
  batch.ops.push_back(history::AppendSource{std::move(source)});
  batch.ops.push_back(history::AppendMemory{std::move(item)});
  return batch;
}

// Opens, builds and applies one record's batch; the error text on any failure.
Result<history::Applied, std::string> write_record(
    const std::filesystem::path& db,
    const std::function<Result<history::MutationBatch>()>& build) {
  // The store is opened before the batch is built, so the clock is read, and the record dated,
  // only once there is a database to write to.
  auto store = history::open_history_store(db);
  if (!store) return err(store.error());
  auto batch = build();
  if (!batch) return err(batch.error());
  return history::apply_batch(*store, *batch);
}

// Ends both recording calls, with the history lock still held by the caller. A failed write is
// only logged, and retention is tried either way.
void finish_write(const HistoryRecorder& recorder, std::string_view label,
                  const Result<history::Applied, std::string>& applied) {
  if (applied) {
    log::debug(kBackpackTarget, "kibo backpack: " + std::string(label) + " appended (mutation " +
                                    applied->mutation_id + ", " +
                                    std::to_string(applied->op_count) + " ops)");
  } else {
    log::warn(kBackpackTarget, "kibo backpack write FAILED (" + std::string(label) + ") at " +
                                   recorder.db.string() +
                                   " — durable history skipped, mission unaffected: " +
                                   applied.error());
  }
  history_retention_pass(recorder.db, clock_now(recorder));
}

// The marker's time when it reads as a signed 64-bit integer.
std::optional<int64_t> read_marker(const std::filesystem::path& path) {
  // A missing file, blank text, a lone sign, other characters or an overflow all give no time,
  // which the retention pass takes as being due.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
  size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  // std::stoll would stop at the first odd character and read 12abc as 12, so the whole text is
  // checked first.
  for (size_t k = i; k < text.size(); ++k) {
    if (text[k] < '0' || text[k] > '9') return std::nullopt;
  }
  try {
    return std::stoll(text);
  } catch (...) {
    return std::nullopt;  // out of range
  }
}

// Clamps to the end of the range where plain subtraction would overflow, which is undefined for
// signed integers. A marker holding the smallest 64-bit value, subtracted from a positive time,
// gives the maximum, so the pass counts as due.
int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

}  // namespace

// The observation's JSON is at once the hashed content and the stored note, so the checksum can be
// recomputed from the payload alone. The search text is shorter: provider, fetch time, number of
// models and their ids.
Result<history::MutationBatch> catalog_observation_batch(const core::ProviderCatalog& catalog,
                                                         int64_t now) {
  json::Array models;
  std::string ids;
  for (const core::DiscoveredModel& m : catalog.models) {
    models.push_back(core::discovered_model_to_json(m));
    if (!ids.empty()) ids += ' ';
    ids += m.id;
  }
  json::Object observation;
  observation.push_back("fetched_at", catalog.fetched_at);
  observation.push_back("models", std::move(models));
  observation.push_back("observed_at", observed_at_text(now));
  observation.push_back("provider", catalog.provider);
  observation.push_back("schema", "kibo.backpack.catalog_observation/1");
  json::WriteOptions sorted;
  // Sorted keys keep the text, and with it the checksum and the short id, independent of the order
  // in which fields were added.
  sorted.sort_keys = true;
  const std::string observation_json = json::write(observation, sorted);

  RecordFields f;
  // The time is among the inputs, so the same catalog observed at another millisecond gets its own
  // record instead of sharing an id.
  f.short_id = history::short_id(
      {catalog.provider, catalog.fetched_at, std::to_string(now), observation_json});
  f.kind = "catalog";
  f.other_kind = "kibo.model_catalog";
  f.uri_kind = "model_catalog";
  f.provider = catalog.provider;
  f.wing = "model_catalog";
  f.room = f.short_id;
  f.search_text = "model catalog " + catalog.provider + " fetched " + catalog.fetched_at + " (" +
                  std::to_string(catalog.models.size()) + " models)\n" + ids;
  f.content = observation_json;
  f.note = observation_json;
  f.abstraction = history::Abstraction::Verbatim;
  f.extractor = "kibo.backpack.record_catalog_fetch";
  f.attributes = {{"memory_role", "catalog_observation"},
                  {"provider", catalog.provider},
                  {"fetched_at", catalog.fetched_at},
                  {"model_count", std::to_string(catalog.models.size())}};
  return record_batch(std::move(f), now);
}

history::MutationBatch resolution_provenance_batch(const core::CatalogResolution& resolution,
                                                   const std::optional<std::string>& mission_id,
                                                   int64_t now) {
  const std::string mission = mission_id.value_or("-");
  RecordFields f;
  f.short_id = history::short_id({resolution.provider, resolution.requested,
                                  resolution.resolved_id, resolution.catalog_fetched_at, mission,
                                  std::to_string(now)});
  f.kind = "resolution";
  f.other_kind = "kibo.resolution";
  f.uri_kind = "resolution";
  f.provider = resolution.provider;
  f.wing = "resolutions";
  // With a mission id, the resolutions of one mission share a room; without one, the record gets a
  // room named by its own short id.
  f.room = mission_id ? *mission_id : f.short_id;
  f.search_text = "model resolution (" + resolution.provider +
                  "): " + core::describe_model_resolution(resolution) + "\nmission: " + mission;
  f.content = f.search_text;
  f.note = f.search_text;
  f.abstraction = history::Abstraction::ExtractedFact;
  f.extractor = "kibo.backpack.record_resolution";
  f.attributes = {{"memory_role", "resolution"},
                  {"provider", resolution.provider},
                  {"requested", resolution.requested},
                  {"resolved_id", resolution.resolved_id},
                  {"catalog_fetched_at", resolution.catalog_fetched_at},
                  {"catalog_freshness", resolution.catalog_freshness}};
  if (mission_id) f.attributes["mission_id"] = *mission_id;
  return record_batch(std::move(f), now);
}

void record_catalog_observation(const HistoryRecorder& recorder,
                                const core::ProviderCatalog& catalog) {
  // Held to the end of the function, so the write and the retention pass it triggers form one turn
  // among the process's recorders.
  std::lock_guard<std::mutex> hold(history_lock());
  auto applied = write_record(recorder.db, [&]() -> Result<history::MutationBatch> {
    auto batch = catalog_observation_batch(catalog, clock_now(recorder));
    if (!batch) return err("catalog observation encode failed: " + batch.error());
    return batch;
  });
  finish_write(recorder, "catalog observation", applied);
}

void record_resolution_provenance(const HistoryRecorder& recorder,
                                  const core::CatalogResolution& resolution,
                                  const std::optional<std::string>& mission_id) {
  std::lock_guard<std::mutex> hold(history_lock());
  auto applied = write_record(recorder.db, [&]() -> Result<history::MutationBatch> {
    return resolution_provenance_batch(resolution, mission_id, clock_now(recorder));
  });
  finish_write(recorder, "resolution provenance", applied);
}

std::string retention_report_text(const RetentionReport& r) {
  std::string palace;
  json::write_string(palace, r.palace);
  return "RetentionReport { palace: " + palace +
         ", evicted_memory_items: " + std::to_string(r.evicted_memory_items) +
         ", evicted_tombstoned: " + std::to_string(r.evicted_tombstoned) +
         ", evicted_source_records: " + std::to_string(r.evicted_source_records) +
         ", evicted_edges: " + std::to_string(r.evicted_edges) +
         ", kept_memory_items: " + std::to_string(r.kept_memory_items) + " }";
}

// Appends to the file name rather than adding a folder level: history.db gets
// history.db.retention_marker beside it.
std::filesystem::path retention_marker_path(const std::filesystem::path& db) {
  std::filesystem::path marker = db;
  marker += ".retention_marker";
  return marker;
}

// Chooses the items first, then deletes edges, items and sources, all inside one transaction that
// commits last. Any failing step returns before the commit with the database's message as text.
// Evicted rows are deleted outright, not marked as tombstoned.
Result<RetentionReport, std::string> trim_history(history::HistoryStore& store, int64_t now) {
  std::lock_guard<std::mutex> hold(*store.lock);
  auto fail = [](const sqlite::Error& e) {
    return history::HistoryError::of_store({history::StoreError::Kind::Database, e.message}).text();
  };
  // An immediate transaction takes SQLite's write lock at once, so no other connection can change
  // rows between the choice and the deletions.
  auto tx = sqlite::Transaction::begin_immediate(store.db);
  if (!tx) return err(fail(tx.error()));

  RetentionReport report;
  report.palace = kPalace;
  // The items to evict by id, so an id is evicted once; each with what its deletion needs.
  struct Evicted {
    int64_t rowid = 0;
    std::string source;
    bool tombstoned = false;
  };
  std::map<std::string, Evicted> evict;
  // Walks the rows of a query over (id, rowid, canonical_source_id, ...).
  auto each_row = [&](std::string_view sql, std::initializer_list<sqlite::Param> params,
                      const std::function<void(sqlite::Statement&)>& visit) -> sqlite::Done {
    // Ends with success once no row is left; a failure to prepare, bind or step ends the walk and
    // is handed to the caller to word.
    auto stmt = history::cached_statement(store, sql);
    if (!stmt) return err(std::move(stmt).error());
    if (auto b = (*stmt)->bind_all(params); !b) return b;
    for (;;) {
      auto row = (*stmt)->step();
      if (!row) return err(std::move(row).error());
      if (!*row) return {};
      visit(**stmt);
    }
  };
  auto add = [&](sqlite::Statement& row, bool tombstoned) {
    evict.try_emplace(row.column_text(0),
                      Evicted{row.column_int64(1), row.column_text(2), tombstoned});
  };

  {  // the 100 newest catalog observations of each hall stay
    std::string hall;
    uint64_t seen = 0;
    // Order matters: rows arrive grouped by hall and newest first, with the id settling equal
    // times, so one running counter is enough.
    auto walked = each_row(
        "SELECT id, rowid, canonical_source_id, hall FROM memory_items WHERE palace = ?1 AND "
        "wing = 'model_catalog' AND tombstoned = 0 ORDER BY hall ASC, observed_at_ms DESC, "
        "id DESC",
        {kPalace}, [&](sqlite::Statement& row) {
          std::string row_hall = row.column_text(3);
          if (seen == 0 || row_hall != hall) {
            hall = std::move(row_hall);
            seen = 0;
          }
          // With 103 observations in a hall, the counter reaches 101 at the third oldest, and the
          // last three rows are evicted.
          if (++seen > kCatalogItemsPerHall) add(row, false);
        });
    if (!walked) return err(fail(walked.error()));
  }
  {  // resolutions older than 180 days go
    auto walked = each_row(
        "SELECT id, rowid, canonical_source_id FROM memory_items WHERE palace = ?1 AND "
        "wing = 'resolutions' AND tombstoned = 0 AND observed_at_ms <= ?2",
        {kPalace, saturating_sub(now, kResolutionMaxAge)},
        [&](sqlite::Statement& row) { add(row, false); });
    if (!walked) return err(fail(walked.error()));
  }
  {  // tombstoned items of the palace go whatever their wing
    auto walked = each_row(
        "SELECT id, rowid, canonical_source_id FROM memory_items WHERE palace = ?1 AND "
        "tombstoned = 1",
        {kPalace}, [&](sqlite::Statement& row) { add(row, true); });
    if (!walked) return err(fail(walked.error()));
  }

  // The evicted set goes into a temporary table, so each deletion is one statement over the
  // whole set instead of several per item; the items go in rowid order, page by page.
  if (auto made = store.db.execute(
          "CREATE TEMP TABLE IF NOT EXISTS retention_evict (item_rowid INTEGER PRIMARY KEY, "
          "node_json TEXT NOT NULL, source_id TEXT NOT NULL);"
          "DELETE FROM temp.retention_evict;");
      !made) {
    return err(fail(made.error()));
  }
  // The temporary table belongs to this connection and may still exist from an earlier pass, so it
  // is emptied above before it is filled here.
  for (const auto& [id, item] : evict) {
    const history::GraphNode node_of_item{history::GraphNode::Kind::Memory, id};
    // Edges store their ends as JSON text and are matched by comparing it, so this must be
    // serialized exactly as when the edges were written.
    const std::string node = history::compact(history::to_json(node_of_item));
    auto put = history::run_cached(
        store,
        "INSERT INTO temp.retention_evict (item_rowid, node_json, source_id) VALUES (?1, ?2, ?3)",
        {item.rowid, node, item.source});
    if (!put) return err(fail(put.error()));
    ++report.evicted_memory_items;
    if (item.tombstoned) ++report.evicted_tombstoned;
  }
  // Edges at either end of an evicted item; an edge between two of them is deleted once.
  auto edges = history::run_cached(
      store,
      "DELETE FROM edges WHERE from_node_json IN (SELECT node_json FROM temp.retention_evict) "
      "OR to_node_json IN (SELECT node_json FROM temp.retention_evict)");
  if (!edges) return err(fail(edges.error()));
  report.evicted_edges = static_cast<uint64_t>(*edges);
  // Items must go before their sources: the check below looks for remaining items, and an item
  // still present would keep its own source alive.
  auto items = history::run_cached(
      store,
      "DELETE FROM memory_items WHERE rowid IN (SELECT item_rowid FROM temp.retention_evict)");
  if (!items) return err(fail(items.error()));
  // A source of an evicted item goes once no remaining item, of any palace, points to it.
  auto sources = history::run_cached(
      store,
      "DELETE FROM source_records WHERE id IN (SELECT source_id FROM temp.retention_evict) AND "
      "NOT EXISTS (SELECT 1 FROM memory_items WHERE canonical_source_id = source_records.id)");
  if (!sources) return err(fail(sources.error()));
  report.evicted_source_records = static_cast<uint64_t>(*sources);
  if (auto emptied = history::run_cached(store, "DELETE FROM temp.retention_evict"); !emptied) {
    return err(fail(emptied.error()));
  }

  {
    // Counted after the deletions and in the same transaction, so the number is what the trim
    // leaves. A bare COUNT yields one row even for an empty palace, so a single step is enough.
    auto stmt =
        history::cached_statement(store, "SELECT COUNT(*) FROM memory_items WHERE palace = ?1");
    if (!stmt) return err(fail(stmt.error()));
    if (auto b = (*stmt)->bind_all({kPalace}); !b) return err(fail(b.error()));
    if (auto row = (*stmt)->step_row(); !row) return err(fail(row.error()));
    report.kept_memory_items = static_cast<uint64_t>((*stmt)->column_int64(0));
    (*stmt)->reset();
  }
  if (auto committed = tx->commit(); !committed) return err(fail(committed.error()));
  return report;
}

// Does nothing while the marker is younger than 24 hours. Returns the report only after a trim
// that committed; a pass not yet due and a failed one both return nothing.
std::optional<RetentionReport> history_retention_pass(const std::filesystem::path& db,
                                                      int64_t now) {
  const std::filesystem::path marker = retention_marker_path(db);
  // With the marker at 1000000, a call at 87399999 is skipped and one at 87400000 runs, as the
  // difference then reaches 86400000.
  if (auto last = read_marker(marker); last && saturating_sub(now, *last) < kRetentionInterval) {
    return std::nullopt;
  }
  auto failed = [&](const std::string& error) -> std::optional<RetentionReport> {
    log::warn(kBackpackTarget, "kibo backpack retention FAILED at " + db.string() +
                                   " — durable history left as-is, mission unaffected: " + error);
    return std::nullopt;
  };
  auto store = history::open_history_store(db);
  if (!store) return failed(store.error());
  auto report = trim_history(*store, now);
  if (!report) return failed(report.error());
  log::debug(kBackpackTarget, "kibo backpack retention: " + retention_report_text(*report));

  // Written only after a successful trim, so a failed one is tried again with the next record.
  // Truncating drops old digits, and the file holds just the time in decimal, as read_marker
  // expects.
  std::ofstream out(marker, std::ios::binary | std::ios::trunc);
  out << now;
  out.close();
  // Checked after closing, since buffered output may fail only when flushed. A failed marker write
  // is logged and the report is still returned.
  if (!out) {
    log::warn(kBackpackTarget, "kibo backpack retention marker write failed at " +
                                   marker.string() + ": " + std::strerror(errno));
  }
  return std::move(*report);
}

}  // namespace kibo::runner
