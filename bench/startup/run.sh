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
echo "== interleaved starts (one of each per round, so that load changes hit all alike): medians"
# On a virtual machine a page fault costs microseconds; a position-independent kibo-mcp takes
# one for each page of relocated tables it writes, which is most of its difference from git.
python3 - "$BIN" "$RUNS" <<'PY'
import os, statistics, subprocess, sys, time
binary, rounds = sys.argv[1], int(sys.argv[2])
commands = [[binary, "--version"], [binary, "help"], ["git", "--version"]]
wall, cpu, faults = ([[] for _ in commands] for _ in range(3))
for i in range(rounds + 20):
    for k, argv in enumerate(commands):
        start = time.perf_counter()
        p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        usage = os.wait4(p.pid, 0)[2]
        elapsed = time.perf_counter() - start
        if i >= 20:
            wall[k].append(elapsed)
            cpu[k].append(usage.ru_utime + usage.ru_stime)
            faults[k].append(usage.ru_minflt)
git_wall, git_cpu = statistics.median(wall[-1]), statistics.median(cpu[-1])
for k, argv in enumerate(commands):
    w, c = statistics.median(wall[k]), statistics.median(cpu[k])
    print(f"{' '.join(argv):<40} wall {w * 1e3:6.2f} ms ({w / git_wall:.2f} of git)   "
          f"cpu {c * 1e3:6.2f} ms ({c / git_cpu:.2f})   {statistics.median(faults[k]):4.0f} page faults")
PY
