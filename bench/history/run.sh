#!/usr/bin/env bash
# The history store beside the sqlite3 tool on the same schema: inserts through apply_batch
# against the same rows as plain SQL (`.timer on`), full-text MATCH at 10,000 and 100,000
# items, one two-op batch, and the retention pass over 100,000 items against the same rules as
# set-wise SQL. The tool runs with the store's connection settings (synchronous NORMAL,
# foreign keys on).
# Usage: bench/history/run.sh <build folder>
set -euo pipefail
build=${1:?usage: bench/history/run.sh <build folder>}
bench="$build/bench/history/bench_history"
[[ -x $bench ]] || { echo "missing $bench (build target bench_history)" >&2; exit 1; }
TIMEFORMAT='sqlite3 tool: %R s'
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ours="$work/ours.sqlite3"
tool="$work/tool.sqlite3"
sqlite=(sqlite3 -cmd "PRAGMA synchronous = NORMAL;" -cmd "PRAGMA foreign_keys = ON;")
queries=1000

# Mean wall and CPU time per statement of a `.timer on` run (the tool's wall clock counts
# whole milliseconds, its CPU times microseconds).
per_query() {
  grep '^Run Time' | awk '{r += $4; c += $6 + $8; n++}
    END {printf "sqlite3 tool: %.3f ms wall, %.3f ms CPU per query\n", r * 1000 / n, c * 1000 / n}'
}

echo "== inserts, 10,000 items"
"$bench" fill "$ours" 10000
"$bench" match "$tool" x 1 >/dev/null 2>&1 || true   # creates the schema
"$bench" sql "$work/rows.sql" 0 10000
time "${sqlite[@]}" "$tool" ".read $work/rows.sql"

echo "== MATCH at 10,000 items ($queries queries)"
"$bench" match "$ours" "delta AND golf" "$queries"
printf '.timer on\n' > "$work/match.sql"
for _ in $(seq "$queries"); do
  echo "SELECT m.id FROM memory_items_fts f JOIN memory_items m ON m.rowid = f.rowid WHERE memory_items_fts MATCH 'delta AND golf' LIMIT 20;" >> "$work/match.sql"
done
"${sqlite[@]}" "$ours" < "$work/match.sql" | per_query

echo "== inserts up to 100,000 items"
"$bench" fill "$ours" 90000
"$bench" sql "$work/rows.sql" 10000 90000
time "${sqlite[@]}" "$tool" ".read $work/rows.sql"

echo "== MATCH at 100,000 items ($queries queries)"
"$bench" match "$ours" "delta AND golf" "$queries"
"${sqlite[@]}" "$ours" < "$work/match.sql" | per_query

echo "== one batch (200 batches, each its own transaction with its log row)"
"$bench" apply "$ours" 200
"$bench" sql "$work/batches.sql" 20000000 200 batches
TIMEFORMAT='sqlite3 tool: %R s for 200 batches'
time "${sqlite[@]}" "$tool" ".read $work/batches.sql"

echo "== retention over 100,000 items (every resolution is old, catalog halls over 100)"
cp "$ours" "$work/copy.sqlite3"
"$bench" retention "$ours"
# The same rules as set-wise SQL; the pass's time reference is 10^18 ms.
cutoff=$((1000000000000000000 - 15552000000))
cat > "$work/retention.sql" <<SQL
BEGIN IMMEDIATE;
CREATE TEMP TABLE evict AS
  SELECT rowid AS r, id, canonical_source_id AS s FROM (
    SELECT rowid, id, canonical_source_id, ROW_NUMBER() OVER (
      PARTITION BY hall ORDER BY observed_at_ms DESC, id DESC) AS n
    FROM memory_items WHERE palace = 'kibo' AND wing = 'model_catalog' AND tombstoned = 0)
  WHERE n > 100
  UNION SELECT rowid, id, canonical_source_id FROM memory_items
    WHERE palace = 'kibo' AND wing = 'resolutions' AND tombstoned = 0 AND observed_at_ms <= $cutoff
  UNION SELECT rowid, id, canonical_source_id FROM memory_items
    WHERE palace = 'kibo' AND tombstoned = 1;
DELETE FROM edges WHERE from_node_json IN (SELECT json_object('Memory', id) FROM evict)
  OR to_node_json IN (SELECT json_object('Memory', id) FROM evict);
DELETE FROM memory_items WHERE rowid IN (SELECT r FROM evict);
DELETE FROM source_records WHERE id IN (SELECT s FROM evict)
  AND NOT EXISTS (SELECT 1 FROM memory_items WHERE canonical_source_id = source_records.id);
SELECT COUNT(*) FROM memory_items WHERE palace = 'kibo';
COMMIT;
SQL
TIMEFORMAT='sqlite3 tool: %R s'
time "${sqlite[@]}" "$work/copy.sqlite3" ".read $work/retention.sql" >/dev/null
left="SELECT id FROM memory_items ORDER BY id; SELECT id FROM source_records ORDER BY id;"
if cmp -s <(sqlite3 "$ours" "$left") <(sqlite3 "$work/copy.sqlite3" "$left"); then
  echo "same items and sources left by both"
else
  echo "the pass and the tool left different rows" >&2
  exit 1
fi
