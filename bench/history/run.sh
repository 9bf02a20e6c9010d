#!/usr/bin/env bash
# The history store beside the sqlite3 tool on the same file: inserts through apply_batch
# against the same rows as plain SQL (`.timer on`), full-text MATCH at 10,000 and 100,000
# items, one two-op batch, and the retention pass over 100,000 items.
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

echo "== inserts, 10,000 items"
"$bench" fill "$ours" 10000
"$bench" match "$tool" x 1 >/dev/null 2>&1 || true   # creates the schema
"$bench" sql "$work/rows.sql" 0 10000
time sqlite3 "$tool" ".read $work/rows.sql"

echo "== MATCH at 10,000 items (200 queries)"
"$bench" match "$ours" "delta AND golf" 200
printf '.timer on\n' > "$work/match.sql"
for i in $(seq 200); do
  echo "SELECT m.id FROM memory_items_fts f JOIN memory_items m ON m.rowid = f.rowid WHERE memory_items_fts MATCH 'delta AND golf' LIMIT 20;" >> "$work/match.sql"
done
sqlite3 "$ours" < "$work/match.sql" | grep '^Run Time' | awk '{s+=$4} END {printf "sqlite3 tool: %.3f ms per query\n", s*1000/NR}'

echo "== inserts up to 100,000 items"
"$bench" fill "$ours" 90000
"$bench" sql "$work/rows.sql" 10000 90000
time sqlite3 "$tool" ".read $work/rows.sql"

echo "== MATCH at 100,000 items (200 queries)"
"$bench" match "$ours" "delta AND golf" 200
sqlite3 "$ours" < "$work/match.sql" | grep '^Run Time' | awk '{s+=$4} END {printf "sqlite3 tool: %.3f ms per query\n", s*1000/NR}'

echo "== one batch"
"$bench" apply "$ours" 200

echo "== retention over 100,000 items (every resolution is old, catalog halls over 100)"
cp "$ours" "$work/copy.sqlite3"
"$bench" retention "$ours"
time sqlite3 "$work/copy.sqlite3" \
  "DELETE FROM memory_items WHERE wing = 'resolutions' OR (wing = 'model_catalog' AND id NOT IN (SELECT id FROM memory_items m2 WHERE m2.wing = 'model_catalog' AND m2.hall = memory_items.hall ORDER BY observed_at_ms DESC, id DESC LIMIT 100)); DELETE FROM source_records WHERE id NOT IN (SELECT canonical_source_id FROM memory_items);"
