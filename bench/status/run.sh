#!/usr/bin/env bash
# `kibo-mcp status` and `kibo-mcp runner-status` with seven keyed providers and warm catalogs,
# against `git status` on a small repository: the median wall time of each over several runs.
# The goal is within 2x of git. (Pairs cannot be made here until the device link installs its
# store, so the report reads an unpaired Mac.)
# Usage: bench/status/run.sh <build folder> [runs]
set -euo pipefail
BUILD_DIR=$(realpath "${1:-build}")
RUNS=${2:-21}
HERE=$(cd "$(dirname "$0")" && pwd)
BIN="$BUILD_DIR/runner/kibo-mcp"
[[ -x "$BIN" ]] || { echo "no kibo-mcp at $BIN; build it first" >&2; exit 1; }
W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT
mapfile -t ENVIRONMENT < <(python3 "$HERE/prepare_home.py" "$W")
git -C "$W" init -q repo
for i in $(seq 1 20); do echo "line $i" > "$W/repo/file$i.txt"; done
git -C "$W/repo" add -A && git -C "$W/repo" -c user.name=b -c user.email=b@b commit -qm init
echo changed >> "$W/repo/file3.txt"

# Every provider must route from its warm catalog, or the report would go to the network.
env "${ENVIRONMENT[@]}" "$BIN" runner-status | python3 -c '
import json, sys
report = json.load(sys.stdin)
bad = [p["provider"] for p in report["providers"] if not p["usable"]]
sys.exit("providers without a route: %s" % bad if bad else 0)'

python3 - "$RUNS" "$BIN" "$W" "${ENVIRONMENT[@]}" <<'PY'
import os, statistics, subprocess, sys, time
runs, binary, work = int(sys.argv[1]), sys.argv[2], sys.argv[3]
env = dict(os.environ)
env.update(line.split("=", 1) for line in sys.argv[4:])
def median_ms(argv, cwd=None):
    samples = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(argv, env=env, cwd=cwd, stdout=subprocess.DEVNULL, check=False)
        samples.append((time.perf_counter() - start) * 1000)
    return statistics.median(samples)
git = median_ms(["git", "status"], cwd=os.path.join(work, "repo"))
status = median_ms([binary, "status"])
report = median_ms([binary, "runner-status"])
print(f"git status         {git:8.2f} ms (median of {runs})")
print(f"kibo-mcp status    {status:8.2f} ms  ({status / git:.2f}x git)")
print(f"kibo-mcp runner-status {report:4.2f} ms  ({report / git:.2f}x git)")
PY
