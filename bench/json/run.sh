#!/usr/bin/env bash
# Runs bench_json from the build folder given as $1 and prints the figures (median of
# repetitions) with the ratios of time per document, ours/nlohmann and ours/simdjson
# (below 1 means ours is faster).
set -euo pipefail
BUILD_DIR=${1:?usage: run.sh <build folder>}
BIN="$BUILD_DIR/bench/json/bench_json"
[ -x "$BIN" ] || BIN=$(find "$BUILD_DIR" -name bench_json -type f -perm -u+x | head -n 1)
if [ -z "$BIN" ] || [ ! -x "$BIN" ]; then
  echo "bench_json is not built in $BUILD_DIR" >&2
  exit 1
fi
CSV=$(mktemp)
trap 'rm -f "$CSV"' EXIT
"$BIN" --benchmark_min_time=0.2 --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_format=csv 2>/dev/null >"$CSV"
awk -F, '
  /^"BM_.*_median"/ {
    name = $1; gsub(/"/, "", name); sub(/_median$/, "", name)
    split(name, parts, "/"); split(parts[1], w, "_")
    op = w[2]; lib = w[3]; size = (parts[2] == 0) ? "10KB" : "1MB"
    ns = $4; mbs = $6 / 1048576
    t[op, lib, size] = ns
    printf "%-6s %-5s %-16s %12.0f ns  %8.1f MB/s\n", op, size, lib, ns, mbs
  }
  END {
    print ""
    split("Parse Write", order, " ")
    for (i = 1; i <= 2; i++) {
      op = order[i]
      for (s = 1; s <= 2; s++) {
        size = (s == 1) ? "10KB" : "1MB"
        k = t[op, "Kibo", size]
        if (k == "") continue
        line = sprintf("%-6s %-5s", op, size)
        if (t[op, "Nlohmann", size] != "") line = line sprintf("  ours/nlohmann %.2f", k / t[op, "Nlohmann", size])
        if (t[op, "NlohmannOrdered", size] != "") line = line sprintf("  ours/nlohmann-ordered %.2f", k / t[op, "NlohmannOrdered", size])
        if (t[op, "Simdjson", size] != "") line = line sprintf("  ours/simdjson %.2f", k / t[op, "Simdjson", size])
        print line
      }
    }
    print "(simdjson write: simdjson::to_string of its parsed DOM)"
  }' "$CSV"
