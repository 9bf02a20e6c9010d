// The runner's history records and the daily retention pass, read back by Python and the
// sqlite3 tool; the end-to-end cases run model access against the loopback fake provider.
#include "runner/watch/kibo_backpack.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "base/json.h"
#include "core/llm_client/llm_routes.h"
#include "history/sqlite.h"
#include "runner/program_model_access.h"
#include "tests/history/history_test_support.h"
#include "tests/support/fake_provider.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_context.h"

namespace kibo::runner {
namespace {

using test::run_python;
using test::shell_quote;
using test::sqlite3_tool;

// As UTC, 1,780,000,000 seconds is 2026-05-28T20:26:40Z, the text
// CatalogObservationFillsEveryField expects in observed_at. Changing this value means changing
// that string too. The retention cases count item and marker ages back from it.
constexpr int64_t kNow = 1'780'000'000'000;  // 2026-05-28
constexpr int64_t kDay = 86'400'000;
// 180 * 86,400,000 ms. An item observed at kNow - k180Days, 1,764,448,000,000, sits exactly on the
// age limit that the retention table tests.
constexpr int64_t k180Days = 15'552'000'000;

// Reads in binary so a marker's spaces and newlines compare byte for byte. A file that cannot be
// opened gives an empty string rather than an error, so a caller for whom absence matters has to
// test for empty.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---------------------------------------------------------------- the two records

// Python recomputes the short id, the hashes and the texts and compares every field.
constexpr const char* kRecordReader = R"py(
import hashlib, json, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
kind, now, provider = sys.argv[2], int(sys.argv[3]), sys.argv[4]
extra = json.loads(sys.argv[5])
src = db.execute("SELECT id, kind_json, origin_uri, content_sha256, captured_at_ms, ingested_at_ms, author, metadata_json FROM source_records").fetchall()
mem = db.execute("SELECT id, palace, wing, hall, room, canonical_source_id, search_text, payload_json, observed_at_ms, recorded_at_ms, valid_from_ms, valid_to_ms, branch_id, revision, trust_json, abstraction_json, claim_state_json, provenance_json, access_json, attributes_json, tombstoned FROM memory_items").fetchall()
log = db.execute("SELECT mutation_id, committed_at_ms, payload_json, op_count FROM mutation_log").fetchall()
assert len(src) == 1 and len(mem) == 1 and len(log) == 1, (src, mem, log)
s, m, l = src[0], mem[0], log[0]
sha = lambda b: hashlib.sha256(b.encode()).hexdigest()
if kind == "catalog":
    obs = json.dumps({"fetched_at": extra["fetched_at"], "models": extra["models"], "observed_at": extra["observed_at"], "provider": provider, "schema": "kibo.backpack.catalog_observation/1"}, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    short = sha("\x1f".join([provider, extra["fetched_at"], str(now), obs]))[:16]
    ids = " ".join(x["id"] for x in extra["models"])
    text = f"model catalog {provider} fetched {extra['fetched_at']} ({len(extra['models'])} models)\n{ids}"
    content, note, wing, room, abstraction = obs, obs, "model_catalog", short, "Verbatim"
    source_id = f"kibo:catalog:{provider}:{short}"
    other, uri = "kibo.model_catalog", f"kibo://model_catalog/{provider}/{short}"
    attrs = {"memory_role": "catalog_observation", "provider": provider, "fetched_at": extra["fetched_at"], "model_count": str(len(extra["models"]))}
    run, extractor = f"kibo:observe:catalog:{short}", "kibo.backpack.record_catalog_fetch"
else:
    mission = extra.get("mission_id")
    short = sha("\x1f".join([provider, extra["requested"], extra["resolved_id"], extra["catalog_fetched_at"], mission or "-", str(now)]))[:16]
    text = f"model resolution ({provider}): {extra['description']}\nmission: {mission or '-'}"
    content, note, wing, room, abstraction = text, text, "resolutions", mission or short, "ExtractedFact"
    source_id = f"kibo:resolution:{provider}:{short}"
    other, uri = "kibo.resolution", f"kibo://resolution/{provider}/{short}"
    attrs = {"memory_role": "resolution", "provider": provider, "requested": extra["requested"], "resolved_id": extra["resolved_id"], "catalog_fetched_at": extra["catalog_fetched_at"], "catalog_freshness": extra["catalog_freshness"]}
    if mission: attrs["mission_id"] = mission
    run, extractor = f"kibo:observe:resolution:{short}", "kibo.backpack.record_resolution"
checksum = sha(content)
want_src = (source_id, json.dumps({"Other": other}), uri, checksum, now, now, "kibo-mcp", "{}")
want_src = (want_src[0], '{"Other":"%s"}' % other) + want_src[2:]
prov = {"canonical_record_id": source_id, "source_spans": [], "ingest_run_id": run, "derived_from_memory_ids": [], "extractor": extractor, "checksum": checksum}
want_mem = (source_id + ":mem", "kibo", wing, provider, room, source_id, text, json.dumps({"Note": {"text": note}}, separators=(",", ":"), ensure_ascii=False), now, now, None, None, None, 1, '"ToolObserved"', '"%s"' % abstraction, '"Active"', json.dumps(prov, separators=(",", ":")), '{"read_count":0,"retrieval_hit_count":0,"retrieval_miss_count":0}', json.dumps(dict(sorted(attrs.items())), separators=(",", ":"), ensure_ascii=False), 0)
problems = []
for name, got, want in (("source", s, want_src), ("memory", m, want_mem)):
    for i, (g, w) in enumerate(zip(got, want)):
        if g != w: problems.append(f"{name}[{i}]: {g!r} != {w!r}")
payload = json.loads(l[2])
if l[0] != run or l[1] != now or l[3] != 2: problems.append(f"log {l[0]} {l[1]} {l[3]}")
if [list(op.keys())[0] for op in payload["ops"]] != ["AppendSource", "AppendMemory"]: problems.append("ops")
if payload["ops"][1]["AppendMemory"]["search_text"] != text: problems.append("logged text")
hit = db.execute("SELECT COUNT(*) FROM memory_items_fts WHERE memory_items_fts MATCH ?", ('"' + provider + '"',)).fetchone()[0]
if hit != 1: problems.append(f"fts {hit}")
print("\n".join(problems) if problems else "ok")
)py";

// Each test gets a fresh folder and a recorder whose clock stands still at kNow, so ids hashed
// from the time can be recomputed by the reader. The member order matters: db is built from dir,
// and recorder from db.
struct Records : ::testing::Test {
  test::TempDir dir{"kibo-backpack"};
  std::filesystem::path db = dir.path() / "kibo.backpack.sqlite3";
  HistoryRecorder recorder{db, [] { return kNow; }};

  // Passes database, kind, time, provider and the extra JSON as the script's argv[1] to argv[5].
  // The script insists on exactly one row in each of source_records, memory_items and
  // mutation_log, so a test may record once per database. The result is "ok\n", or one line per
  // differing field, or a Python traceback, which makes a failed comparison explain itself.
  std::string check(const std::string& kind, const std::string& provider, const json::Value& extra) {
    return run_python(dir.path(), kRecordReader,
                      shell_quote(db.string()) + " " + kind + " " + std::to_string(kNow) + " " +
                          shell_quote(provider) + " " + shell_quote(json::write(extra)));
  }
};

// The ids are given as gpt-z, gpt-a and the reader joins them in that order, so sorting the models
// would fail. The é must be stored as plain UTF-8, since the reader hashes and compares JSON
// written without ASCII escapes. The catalog's own schema "x" must not reach the record: the
// reader expects the observation's schema name instead.
TEST_F(Records, CatalogObservationFillsEveryField) {
  core::ProviderCatalog catalog;
  catalog.schema = "x";
  catalog.provider = "openai";
  catalog.fetched_at = "2026-05-28T10:00:00Z";
  core::DiscoveredModel a;
  a.id = "gpt-z";
  a.context_length = 128000;
  a.display_name = "Zed é";
  core::DiscoveredModel b;
  b.id = "gpt-a";
  catalog.models = {a, b};
  record_catalog_observation(recorder, catalog);

  // Uses the same conversion as the product code for each model, so the fields inside a model are
  // not checked independently here; the envelope, key order, hashes and ids around them are.
  json::Array models{core::discovered_model_to_json(a), core::discovered_model_to_json(b)};
  json::Object extra{{"fetched_at", catalog.fetched_at},
                     {"models", models},
                     {"observed_at", "2026-05-28T20:26:40Z"}};
  EXPECT_EQ(check("catalog", "openai", extra), "ok\n");
}

// With a mission, the room is the mission id and attributes carry mission_id; without one, the
// room falls back to the 16-digit short id, the attribute is left out, and both the text and the
// hashed key use "-". The source id has the short id in both cases.
TEST_F(Records, ResolutionProvenanceWithAndWithoutAMission) {
  core::CatalogResolution r;
  r.provider = "anthropic";
  r.requested = "pinned:claude-x";
  r.resolved_id = "claude-x-2";
  r.catalog_fetched_at = "2026-05-27T00:00:00Z";
  r.catalog_freshness = "cached";
  r.max_output_tokens = 4096;
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"m-17", "with mission"}, {std::nullopt, "without mission"}};
  for (const auto& [mission, name] : cases) {
    SCOPED_TRACE(name);
    // The reader accepts one record per database, so the second case must start from nothing. The
    // -wal and -shm files go with the database because SQLite would otherwise find a journal that
    // belongs to the deleted file.
    std::filesystem::remove(db);
    std::filesystem::remove(retention_marker_path(db));
    std::filesystem::remove(db.string() + "-wal");
    std::filesystem::remove(db.string() + "-shm");
    record_resolution_provenance(recorder, r, mission);
    json::Object extra{{"requested", r.requested},
                       {"resolved_id", r.resolved_id},
                       {"catalog_fetched_at", r.catalog_fetched_at},
                       {"catalog_freshness", r.catalog_freshness},
                       {"description", core::describe_model_resolution(r)}};
    // Leaving the key out, rather than writing an empty string, is what makes the script's
    // extra.get return None and take its no-mission branch.
    if (mission) extra.push_back("mission_id", *mission);
    EXPECT_EQ(check("resolution", "anthropic", extra), "ok\n");
  }
}

// Two otherwise equal resolutions differ just in the time that goes into the short id. One
// millisecond must therefore give two item ids, while both stay in room m-1, hence "2|1".
TEST_F(Records, ResolutionsInDifferentMillisecondsGetDifferentIds) {
  core::CatalogResolution r;
  r.provider = "openai";
  r.requested = "discovered:openai";
  r.resolved_id = "gpt-a";
  int64_t now = kNow;
  // The clock captures now by reference, so advancing the variable between the two calls moves the
  // recorder's time.
  HistoryRecorder ticking{db, [&] { return now; }};
  record_resolution_provenance(ticking, r, "m-1");
  now += 1;
  record_resolution_provenance(ticking, r, "m-1");
  EXPECT_EQ(sqlite3_tool(db, "SELECT COUNT(DISTINCT id), COUNT(DISTINCT room) FROM memory_items;"),
            "2|1\n");
}

TEST_F(Records, UnopenableStoreWarnsWithItsPathAndStillTriesRetention) {
  // A regular file stands where the database's folder should be, so creating that folder fails
  // whatever the user's permissions are.
  const std::filesystem::path blocked = dir.path() / "file";
  std::ofstream(blocked) << "x";
  const std::filesystem::path bad = blocked / "kibo.backpack.sqlite3";
  // Must exist before the recording call, since it can collect just what is written to stderr
  // during its lifetime.
  test::StderrCapture capture;
  core::CatalogResolution r;
  r.provider = "openai";
  record_resolution_provenance(HistoryRecorder{bad, [] { return kNow; }}, r, std::nullopt);
  const std::string logged = capture.text();
  // The failed write is reported with the database path and the folder that could not be created.
  // The call still returns normally, as the mission must not depend on the history.
  EXPECT_NE(logged.find("kibo backpack write FAILED (resolution provenance) at " + bad.string() +
                        " — durable history skipped, mission unaffected: create " +
                        blocked.string() + " failed: "),
            std::string::npos)
      << logged;
  // A second message proves that the retention pass was attempted after the write had already
  // failed.
  EXPECT_NE(logged.find("kibo backpack retention FAILED at " + bad.string() +
                        " — durable history left as-is, mission unaffected: create "),
            std::string::npos)
      << logged;
}

// ---------------------------------------------------------------- retention

// Seeds items straight through the store, one source each unless told to share.
struct Seeder {
  // A reference, so the seeder must not outlive the store it was given.
  history::HistoryStore& store;
  // Source ids already appended through this seeder. A new seeder on the same database starts
  // empty and would append a shared source again.
  std::set<std::string> sources;

  // Builds one batch of source, item and optional tombstone. The id also serves as the room and as
  // part of the mutation id, so tests give each item its own. The text starts with "seed" so that
  // one full-text query can count the surviving items. A failed ASSERT here returns from this
  // helper alone; the calling test carries on.
  void item(const std::string& id, const std::string& wing, const std::string& hall,
            int64_t observed, bool tombstoned = false, std::string source = "",
            const std::string& palace = "kibo") {
    if (source.empty()) source = "src-" + id;
    std::vector<history::MutationOp> ops;
    // insert().second is true just the first time an id is seen. With "shared" used twice, the
    // first batch appends the source and the second holds the item alone, pointing at the existing
    // source.
    if (sources.insert(source).second) {
      history::SourceRecord s;
      s.id = source;
      s.kind = {history::SourceKind::Tag::Other, "t"};
      ops.push_back(history::AppendSource{s});
    }
    history::MemoryItem m;
    m.id = id;
    m.coordinates = {palace, wing, hall, id};
    m.canonical_source_id = source;
    m.search_text = "seed " + id;
    m.payload = history::Note{"n"};
    m.observed_at_ms = observed;
    ops.push_back(history::AppendMemory{m});
    // Comes after the append in the same batch, because the item it marks is created there.
    if (tombstoned) ops.push_back(history::TombstoneMemory{id, "t"});
    auto applied = history::apply_batch(store, {"seed-" + id, 0, ops});
    ASSERT_TRUE(applied) << applied.error();
  }
  // Either end may be a memory item or an entity. The entity ends used below are never seeded, so
  // an edge is accepted without a record for its entity.
  void edge(const std::string& id, history::GraphNode from, history::GraphNode to) {
    history::MemoryEdge e;
    e.id = id;
    e.from = std::move(from);
    e.to = std::move(to);
    auto applied = history::apply_batch(store, {"seed-" + id, 0, {history::AppendEdge{e}}});
    ASSERT_TRUE(applied) << applied.error();
  }
};

// The kind is part of a node's identity: mem("gone") and entity("gone") share an id but name
// different things, which the edge cases rely on.
history::GraphNode mem(const std::string& id) { return {history::GraphNode::Kind::Memory, id}; }
history::GraphNode entity(const std::string& id) { return {history::GraphNode::Kind::Entity, id}; }

// Each row seeds its own database, optionally writes a marker, runs one pass at kNow and compares
// what is left. The first rows decide whether a pass runs at all; the later ones have no marker,
// so their pass runs, and they test which items, sources and edges go.
TEST(Retention, Table) {
  struct Case {
    std::string name;
    std::function<void(Seeder&)> seed;
    // nullopt means no marker file is written, which is different from a file whose text is not a
    // number, though both let the pass run.
    std::optional<std::string> marker;  // the marker's text before the pass
    // When false, the pass must return no report and leave both items and marker as they were.
    bool runs = true;
    // Items gone after the pass (checked against what was seeded), or their number.
    std::vector<std::string> evicted;
    std::optional<size_t> evicted_count;
    // Compared as a whole text, so a row that sets it pins the counts of items, tombstones,
    // sources, edges and kept items at once.
    std::string report;  // checked when not empty
    std::string rest;    // a query and its sqlite3 answer after the pass, when not empty
    std::string rest_answer;
  };
  // Observed at kNow in a wing without an age rule, so the tombstone is the sole reason for t1 to
  // go. Its presence afterwards therefore tells whether the pass ran.
  auto one_tombstone = [](Seeder& s) { s.item("t1", "notes", "h", kNow, true); };
  // Rows leave out the checks they do not make.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
  const std::vector<Case> cases = {
      {"marker 86,399,999 ms old skips", one_tombstone, std::to_string(kNow - kDay + 1), false},
      {"marker 86,400,000 ms old runs", one_tombstone, std::to_string(kNow - kDay), true, {"t1"}},
      {"marker not a number runs", one_tombstone, "yesterday", true, {"t1"}},
      {"marker read trimmed", one_tombstone,
       " " + std::to_string(kNow - 10) + "\n", false},
      {"marker in the future skips", one_tombstone, std::to_string(kNow + 5 * kDay), false},
      {"no marker runs", one_tombstone, std::nullopt, true, {"t1"}},
      {"101 catalog items of one provider: the oldest, smallest id among equals, goes",
       [](Seeder& s) {
         for (int i = 0; i < 101; ++i) {
           // Five bytes are needed: "c", three digits and the terminator. The zero padding makes
           // text order equal number order, which the tie between c000 and c001 depends on. The
           // times run 1000, 1000, 1001 and so on up to 1099; 101 items are one over the 100 kept,
           // so exactly one of the tied pair must go.
           char id[8];
           std::snprintf(id, sizeof id, "c%03d", i);
           // c000 and c001 share the oldest time.
           s.item(id, "model_catalog", "openai", i == 0 ? 1000 : 999 + i);
         }
       },
       std::nullopt, true, {"c000"}, std::nullopt,
       "RetentionReport { palace: \"kibo\", evicted_memory_items: 1, evicted_tombstoned: 0, "
       "evicted_source_records: 1, evicted_edges: 0, kept_memory_items: 100 }"},
      {"150 catalog items over two providers are kept",
       [](Seeder& s) {
         // 100 openai and 50 anthropic items. The limit of 100 is counted per provider, so openai
         // is exactly at it and nothing goes; a limit over the whole wing would evict 50.
         for (int i = 0; i < 150; ++i) {
           s.item("k" + std::to_string(i), "model_catalog", i < 100 ? "openai" : "anthropic", i);
         }
       },
       std::nullopt, true, {}, std::nullopt,
       "RetentionReport { palace: \"kibo\", evicted_memory_items: 0, evicted_tombstoned: 0, "
       "evicted_source_records: 0, evicted_edges: 0, kept_memory_items: 150 }"},
      {"a resolution exactly 180 days old goes, 1 ms younger stays",
       [](Seeder& s) {
         // The limit is inclusive: an age of exactly 15,552,000,000 ms is evicted, and the next
         // item, at 15,551,999,999 ms, is kept.
         s.item("old", "resolutions", "openai", kNow - k180Days);
         s.item("young", "resolutions", "openai", kNow - k180Days + 1);
         // Catalog items are never evicted by age.
         s.item("ancient-catalog", "model_catalog", "openai", 0);
       },
       std::nullopt, true, {"old"}},
      {"a shared source stays while one item points to it",
       [](Seeder& s) {
         // r-old is far past the age limit and goes, but r-new still names the same source, so the
         // report must show one evicted item and zero evicted sources.
         s.item("r-old", "resolutions", "p", 0, false, "shared");
         s.item("r-new", "resolutions", "p", kNow, false, "shared");
       },
       std::nullopt, true, {"r-old"}, std::nullopt,
       "RetentionReport { palace: \"kibo\", evicted_memory_items: 1, evicted_tombstoned: 0, "
       "evicted_source_records: 0, evicted_edges: 0, kept_memory_items: 1 }",
       "SELECT id FROM source_records;", "shared\n"},
      {"a shared source goes with its last item, counted once",
       [](Seeder& s) {
         // Neither item alone frees the source; it becomes unreferenced once both are gone. The
         // report must then say 1 source, not one for each item.
         s.item("r1", "resolutions", "p", 0, false, "shared");
         s.item("r2", "resolutions", "p", 1, false, "shared");
       },
       std::nullopt, true, {"r1", "r2"}, std::nullopt,
       "RetentionReport { palace: \"kibo\", evicted_memory_items: 2, evicted_tombstoned: 0, "
       "evicted_source_records: 1, evicted_edges: 0, kept_memory_items: 0 }",
       "SELECT COUNT(*) FROM source_records;", "0\n"},
      {"edges at either end of an evicted item go",
       [](Seeder& s) {
         s.item("gone", "resolutions", "p", 0);
         s.item("kept", "resolutions", "p", kNow);
         s.edge("e-from", mem("gone"), entity("x"));
         s.edge("e-to", entity("y"), mem("gone"));
         // Matches the evicted item at both ends but is one row, so together with e-from and e-to
         // the count is 3, not 4.
         s.edge("e-both", mem("gone"), mem("gone"));
         // The entity has the same id as the evicted item. Matching edges by id without looking at
         // the kind would wrongly delete this one.
         s.edge("e-other", mem("kept"), entity("gone"));
       },
       std::nullopt, true, {"gone"}, std::nullopt,
       "RetentionReport { palace: \"kibo\", evicted_memory_items: 1, evicted_tombstoned: 0, "
       "evicted_source_records: 1, evicted_edges: 3, kept_memory_items: 1 }",
       "SELECT id FROM edges;", "e-other\n"},
      {"an edge between two evicted items goes and is counted once",
       [](Seeder& s) {
         s.item("gone1", "resolutions", "p", 0);
         s.item("gone2", "resolutions", "p", 1);
         s.item("kept", "resolutions", "p", kNow);
         // Both ends of e-pair and e-back are evicted, so each edge is reachable through two
         // items. Counting per item would give 4; the report must say 2.
         s.edge("e-pair", mem("gone1"), mem("gone2"));
         s.edge("e-back", mem("gone2"), mem("gone1"));
         s.edge("e-kept", mem("kept"), mem("kept"));
       },
       std::nullopt, true, {"gone1", "gone2"}, std::nullopt,
       "RetentionReport { palace: \"kibo\", evicted_memory_items: 2, evicted_tombstoned: 0, "
       "evicted_source_records: 2, evicted_edges: 2, kept_memory_items: 1 }",
       "SELECT id FROM edges;", "e-kept\n"},
      {"a source another palace's item points to stays",
       [](Seeder& s) {
         s.item("r-old", "resolutions", "p", 0, false, "shared");
         // Also an old resolution, but in another palace, so it survives the kibo pass and keeps
         // the source alive. Source references are thus counted across palaces, while
         // kept_memory_items counts kibo alone and is 0.
         s.item("x", "resolutions", "p", 0, false, "shared", "elsewhere");
       },
       std::nullopt, true, {"r-old"}, std::nullopt,
       "RetentionReport { palace: \"kibo\", evicted_memory_items: 1, evicted_tombstoned: 0, "
       "evicted_source_records: 0, evicted_edges: 0, kept_memory_items: 0 }",
       "SELECT id FROM source_records;", "shared\n"},
      {"a source of an old resolution and a tombstoned item goes once",
       [](Seeder& s) {
         // The two items sharing the source go for different reasons, r-old by age and t-new by
         // its tombstone. The source must be freed by the combined result, and evicted_tombstoned
         // is 1 of the 2 evicted items.
         s.item("r-old", "resolutions", "p", 0, false, "shared");
         s.item("t-new", "notes", "h", kNow, true, "shared");
         s.item("live", "notes", "h", kNow);
       },
       std::nullopt, true, {"r-old", "t-new"}, std::nullopt,
       "RetentionReport { palace: \"kibo\", evicted_memory_items: 2, evicted_tombstoned: 1, "
       "evicted_source_records: 1, evicted_edges: 0, kept_memory_items: 1 }",
       "SELECT id FROM source_records;", "src-live\n"},
      {"tombstoned items of the palace go whatever their wing; other palaces are untouched",
       [](Seeder& s) {
         s.item("t-notes", "notes", "h", kNow, true);
         s.item("t-catalog", "model_catalog", "openai", kNow, true);
         // Observed at time 0 and still kept, which shows that the 180-day rule does not reach the
         // notes wing.
         s.item("live-notes", "notes", "h", 0);
         // From here on, the items in "elsewhere" would each fall under a rule if they were in
         // kibo: a tombstone, an old resolution, and 102 catalog items against a limit of 100. All
         // 1 + 1 + 102 = 104 must remain.
         s.item("other-tomb", "notes", "h", kNow, true, "", "elsewhere");
         s.item("other-old", "resolutions", "p", 0, false, "", "elsewhere");
         for (int i = 0; i < 102; ++i) {
           s.item("o" + std::to_string(i), "model_catalog", "openai", i, false, "", "elsewhere");
         }
       },
       std::nullopt, true, {"t-catalog", "t-notes"}, std::nullopt,
       "RetentionReport { palace: \"kibo\", evicted_memory_items: 2, evicted_tombstoned: 2, "
       "evicted_source_records: 2, evicted_edges: 0, kept_memory_items: 1 }",
       "SELECT COUNT(*) FROM memory_items WHERE palace = 'elsewhere';", "104\n"},
  };
#pragma GCC diagnostic pop

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("kibo-retention");
    const std::filesystem::path db = dir.path() / "kibo.backpack.sqlite3";
    {
      // The inner scope closes this store before the pass opens the database itself from the path.
      auto store = history::open_history_store(db);
      ASSERT_TRUE(store) << store.error();
      Seeder seeder{*store, {}};
      c.seed(seeder);
    }
    // The expected result is derived from this listing, so rows name just the ids that go. Both
    // listings are ordered by id, which lets them be compared as plain text.
    const std::string before = sqlite3_tool(db, "SELECT id FROM memory_items ORDER BY id;");
    const std::filesystem::path marker = retention_marker_path(db);
    // Written in binary so the row with surrounding white space reaches the pass unchanged.
    if (c.marker) std::ofstream(marker, std::ios::binary) << *c.marker;

    auto report = history_retention_pass(db, kNow);
    EXPECT_EQ(report.has_value(), c.runs);
    const std::string after = sqlite3_tool(db, "SELECT id FROM memory_items ORDER BY id;");
    // Rows that skip have a marker text, so reading *c.marker below is valid. The rest of the
    // checks need a report and are left out for them.
    if (!c.runs) {
      EXPECT_EQ(after, before);
      EXPECT_EQ(read_text(marker), *c.marker) << "a skipped pass leaves the marker";
      continue;
    }
    // A completed pass replaces the old text, even one like "yesterday", with its own time in
    // plain digits and no newline. The next pass measures its day from this.
    EXPECT_EQ(read_text(marker), std::to_string(kNow));
    std::string expected_after;
    // Walks the earlier listing line by line and keeps the ids not named as evicted, preserving
    // order.
    std::istringstream lines(before);
    for (std::string line; std::getline(lines, line);) {
      if (std::find(c.evicted.begin(), c.evicted.end(), line) == c.evicted.end()) {
        expected_after += line + "\n";
      }
    }
    EXPECT_EQ(after, expected_after);
    if (!c.report.empty()) {
      EXPECT_EQ(retention_report_text(*report), c.report);
    }
    if (!c.rest.empty()) {
      EXPECT_EQ(sqlite3_tool(db, c.rest), c.rest_answer);
    }
    // The full-text index lost the evicted items too.
    EXPECT_EQ(sqlite3_tool(db, "SELECT COUNT(*) FROM memory_items_fts WHERE memory_items_fts MATCH 'seed';"),
              sqlite3_tool(db, "SELECT COUNT(*) FROM memory_items;"));
  }
}

// The trigger is stored in the database, not in the connection, so it still fires when the pass
// opens the file anew after the seeding store has closed.
TEST(Retention, FailedPassRollsBackAndLeavesTheMarker) {
  test::TempDir dir("kibo-retention");
  const std::filesystem::path db = dir.path() / "kibo.backpack.sqlite3";
  {
    auto store = history::open_history_store(db);
    ASSERT_TRUE(store);
    Seeder seeder{*store, {}};
    seeder.item("t1", "notes", "h", kNow, true);
    seeder.item("t2", "notes", "h", kNow, true);
    // The second deletion is refused, after the first has run inside the pass.
    ASSERT_TRUE(store->db.execute(
        "CREATE TRIGGER refuse BEFORE DELETE ON memory_items WHEN old.id = 't2' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  }
  const std::filesystem::path marker = retention_marker_path(db);
  // One millisecond after the epoch, so the marker is far more than a day old and the pass has to
  // run.
  std::ofstream(marker) << "1";
  test::StderrCapture capture;
  // The error does not reach the caller as such: the result is simply empty, as for a skipped
  // pass, and the reason goes to stderr.
  EXPECT_FALSE(history_retention_pass(db, kNow));
  const std::string logged = capture.text();
  EXPECT_NE(logged.find("kibo backpack retention FAILED at " + db.string() +
                        " — durable history left as-is, mission unaffected: store error: sqlite "
                        "error: refused"),
            std::string::npos)
      << logged;
  // t1 must be back although its deletion had succeeded, since the pass is a single transaction.
  EXPECT_EQ(sqlite3_tool(db, "SELECT id FROM memory_items ORDER BY id;"), "t1\nt2\n");
  // Keeping the old marker means the next attempt is not held off for a day by a pass that
  // achieved nothing.
  EXPECT_EQ(read_text(marker), "1");
}

// One open store trims again after a failed pass and after a committed one.
TEST(Retention, PassesRepeatOnOneOpenStore) {
  // Calls trim_history directly, which takes an open store and no marker path, so several passes
  // can run at the same kNow without the one-day wait.
  test::TempDir dir("kibo-retention");
  const std::filesystem::path db = dir.path() / "kibo.backpack.sqlite3";
  auto store = history::open_history_store(db);
  ASSERT_TRUE(store) << store.error();
  Seeder seeder{*store, {}};
  seeder.item("t1", "notes", "h", kNow, true);
  seeder.item("t2", "notes", "h", kNow, true);
  seeder.item("live", "notes", "h", kNow);
  ASSERT_TRUE(store->db.execute(
      "CREATE TRIGGER refuse BEFORE DELETE ON memory_items WHEN old.id = 't2' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));

  auto failed = trim_history(*store, kNow);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "store error: sqlite error: refused");
  // A transaction left open would make the next BEGIN on this connection fail, because SQLite does
  // not nest them.
  EXPECT_FALSE(store->db.in_transaction());
  // The sqlite3 tool reads through its own connection, so it shows the committed state while the
  // store is still open.
  EXPECT_EQ(sqlite3_tool(db, "SELECT id FROM memory_items ORDER BY id;"), "live\nt1\nt2\n");

  // With the refusal removed, the same connection must complete the same work: both tombstoned
  // items go and "live" stays.
  ASSERT_TRUE(store->db.execute("DROP TRIGGER refuse;"));
  auto first = trim_history(*store, kNow);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(retention_report_text(*first),
            "RetentionReport { palace: \"kibo\", evicted_memory_items: 2, evicted_tombstoned: 2, "
            "evicted_source_records: 2, evicted_edges: 0, kept_memory_items: 1 }");
  // Writes between the passes, to show that the store also accepts normal batches after trimming.
  seeder.item("t3", "notes", "h", kNow, true);
  // The report starts from zero for each pass: it counts t3 alone, not the two items evicted
  // before it.
  auto second = trim_history(*store, kNow);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(retention_report_text(*second),
            "RetentionReport { palace: \"kibo\", evicted_memory_items: 1, evicted_tombstoned: 1, "
            "evicted_source_records: 1, evicted_edges: 0, kept_memory_items: 1 }");
  EXPECT_EQ(sqlite3_tool(db, "SELECT id FROM memory_items; SELECT id FROM source_records;"),
            "live\nsrc-live\n");
}

// ---------------------------------------------------------------- end to end

TEST(BackpackEndToEnd, CatalogFetchAndResolutionEachLeaveOneRecord) {
  test::TestContext context("kibo-backpack-e2e");
  std::filesystem::create_directories(context.config_dir());
  test::LoopbackHttpServer server;
  test::ProviderRedirect redirect{server};
  // Must be in place before the model is resolved, so that the provider request goes to the
  // loopback server instead of the network.
  context.http().forward_to(redirect);
  const core::ModelAccessServices services = recorded_model_access(context, runner_key_store());
  const std::filesystem::path db = core::backpack_db_path(context.config_dir());

  // The answer is queued before the request that consumes it. Its order, gpt-b before gpt-a, is
  // checked again in the stored text.
  server.enqueue(test::openai_models_page({"gpt-b", "gpt-a"}));
  const core::ModelChoice choice =
      core::resolve_model(context, services, "openai", std::string("gpt-a"), "sk-1", "m-42");
  // One fetch serves the whole resolution, so the database should hold one catalog record and one
  // resolution record.
  ASSERT_EQ(server.request_count(), 1u);

  // The catalog room is a hash over the fetch time, which is not fixed here, so the expected row
  // borrows it from the database. The resolution row is written out in full, with the mission id
  // as its room.
  EXPECT_EQ(sqlite3_tool(db, "SELECT wing, hall, room, tombstoned FROM memory_items ORDER BY wing;"),
            sqlite3_tool(db, "SELECT 'model_catalog', 'openai', room, 0 FROM memory_items WHERE wing = "
                             "'model_catalog' UNION ALL SELECT 'resolutions', 'openai', 'm-42', 0;"));
  EXPECT_EQ(sqlite3_tool(db, "SELECT COUNT(*) FROM source_records;"), "2\n");
  // Two mutations with two operations each, a source and a memory item, give "2|4".
  EXPECT_EQ(sqlite3_tool(db, "SELECT COUNT(*), SUM(op_count) FROM mutation_log;"), "2|4\n");
  EXPECT_EQ(sqlite3_tool(db, "SELECT json_extract(attributes_json, '$.resolved_id') FROM memory_items "
                             "WHERE wing = 'resolutions';"),
            "gpt-a\n");
  // Only the fetch time is taken from the stored attributes; the rest is literal, with the ids in
  // the order the server sent them.
  EXPECT_EQ(sqlite3_tool(db, "SELECT search_text FROM memory_items WHERE wing = 'model_catalog';"),
            sqlite3_tool(db, "SELECT 'model catalog openai fetched ' || json_extract(attributes_json, "
                             "'$.fetched_at') || ' (2 models)' || char(10) || 'gpt-b gpt-a' FROM "
                             "memory_items WHERE wing = 'model_catalog';"));
  // The first write ran retention and left the marker; a later write the same day does not.
  const std::filesystem::path marker = retention_marker_path(db);
  const std::string first_marker = read_text(marker);
  // read_text gives an empty string for a missing file, so without this check the final comparison
  // could succeed with no marker at all.
  ASSERT_FALSE(first_marker.empty());
  {
    auto store = history::open_history_store(db);
    ASSERT_TRUE(store);
    Seeder seeder{*store, {}};
    // Bait: any pass over this palace would evict a tombstoned item. The store is closed at the
    // end of the scope, before the next record is written.
    seeder.item("tomb", "notes", "h", 0, true);
  }
  core::CatalogResolution again;
  again.provider = "openai";
  again.resolved_id = "gpt-a";
  EXPECT_TRUE(services.record_resolution_provenance(db, again, std::string("m-43")));
  // The item's survival shows that no pass ran, which the unchanged marker alone would show less
  // directly.
  EXPECT_EQ(sqlite3_tool(db, "SELECT COUNT(*) FROM memory_items WHERE id = 'tomb';"), "1\n");
  EXPECT_EQ(read_text(marker), first_marker);
  (void)choice;
}

// The program's model access hands serve-api and the probes the pairing scope's key material
// of its key store, and none while the Mac is not paired or the scope cannot be read.
TEST(ProgramModelAccess, PairingKeyMaterialIsTheKeyStoresScope) {
  // The key store's scope has three outcomes: no pairing, a scope, or an error. The first and the
  // last must both come out as no key material.
  test::TestContext context("kibo-model-access");
  EXPECT_FALSE(recorded_model_access(context, runner_key_store()).pairing_key_material());

  DeviceLinkKeyStore paired = runner_key_store();
  // Replaces the store's reader with a fixed scope, so the test needs no real pairing.
  paired.pairing_scope = []() -> Result<std::optional<PairingScope>> {
    PairingScope scope;
    scope.pair.pair_id = "pair-1";
    scope.pair.scope_seed = "c2VlZA==";
    return std::optional<PairingScope>(scope);
  };
  const auto material = recorded_model_access(context, paired).pairing_key_material();
  ASSERT_TRUE(material);
  EXPECT_EQ(material->pair_id, std::optional<std::string>("pair-1"));
  // The seed is handed on as the same text, without being decoded on the way.
  EXPECT_EQ(material->scope_seed, "c2VlZA==");

  DeviceLinkKeyStore unreadable = runner_key_store();
  unreadable.pairing_scope = []() -> Result<std::optional<PairingScope>> {
    // A failed read must not throw or pass an error on; callers see the same empty result as on an
    // unpaired Mac.
    return err(std::string("scope file unreadable"));
  };
  EXPECT_FALSE(recorded_model_access(context, unreadable).pairing_key_material());
}

}  // namespace
}  // namespace kibo::runner
