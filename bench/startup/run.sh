#!/usr/bin/env bash
# Start-up cost of kibo-mcp beside `git --version`: `--version` and `help` as medians of many
# runs (hyperfine), the time from spawn to the `initialize` answer of `serve`, and the dynamic
# loader's own statistics. Usage: bench/startup/run.sh <build folder> [runs, default 1000]
set -euo pipefail
BUILD_DIR=${1:-build}
BIN="$BUILD_DIR/runner/kibo-mcp"
RUNS=${2:-1000}
if [[ ! -x "$BIN" ]]; then
  echo "no kibo-mcp at $BIN; build it first" >&2
  exit 1
fi
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT

hyperfine --shell=none --warmup 50 --runs "$RUNS" --export-json "$OUT/startup.json" \
  --command-name "kibo-mcp --version" "$BIN --version" \
  --command-name "kibo-mcp help" "$BIN help" \
  --command-name "git --version" "git --version" >/dev/null

python3 - "$OUT/startup.json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
for r in results:
    print(f"{r['command']:<20} median {r['median'] * 1e3:7.3f} ms   "
          f"mean {r['mean'] * 1e3:7.3f} ms   min {r['min'] * 1e3:7.3f} ms   "
          f"cpu user+sys {(r['user'] + r['system']) * 1e3:6.3f} ms   runs {len(r['times'])}")
PY

echo
python3 "$(dirname "$0")/first_answer.py" "$BIN" "$((RUNS < 300 ? RUNS : 300))"

echo
echo "== dynamic loader (LD_DEBUG=statistics), median of 21 starts"
for cmd in "$BIN --version" "git --version"; do
  for _ in $(seq 21); do
    LD_DEBUG=statistics $cmd 2>&1 >/dev/null | sed -n 's/.*total startup time in dynamic loader: \([0-9]*\) cycles/\1/p'
  done | sort -n | sed -n 11p | xargs printf "%-32s %s cycles in the loader\n" "$cmd"
done
echo "shared libraries of kibo-mcp: $(ldd "$BIN" | grep -c '=>')"

echo
echo "== page faults per start (minor faults of the child, median of 51 starts)"
# On a virtual machine a fault costs microseconds; a position-independent kibo-mcp takes one
# for each page of relocated tables it writes, which is most of its difference from git.
python3 - "$BIN" <<'PY'
import os, statistics, subprocess, sys
def faults(argv):
    counts = []
    for _ in range(51):
        p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        counts.append(os.wait4(p.pid, 0)[2].ru_minflt)
    return statistics.median(counts)
for argv in ([sys.argv[1], "--version"], [sys.argv[1], "help"], ["git", "--version"]):
    print(f"{' '.join(argv):<45} {faults(argv):5.0f} page faults")
PY
