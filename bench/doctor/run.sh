#!/usr/bin/env bash
# One doctor cadence tick with seven keyed providers and warm catalogs (both report files
# rewritten, the signed one with the receipt key), against a Python script that writes two files
# of the same sizes atomically with os.fsync. The goal is within 2x.
# Usage: bench/doctor/run.sh <build folder> [ticks]
set -euo pipefail
BUILD_DIR=$(realpath "${1:-build}")
TICKS=${2:-21}
HERE=$(cd "$(dirname "$0")" && pwd)
BIN="$BUILD_DIR/bench/doctor/bench_doctor_tick"
[[ -x "$BIN" ]] || { echo "no bench_doctor_tick at $BIN; build it first" >&2; exit 1; }
W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT
mapfile -t ENVIRONMENT < <(python3 "$HERE/../status/prepare_home.py" "$W")
# The receipt key lives in a file here, so the signed copy is written each tick.
ENVIRONMENT+=("KIBO_RUNNER_RECEIPT_KEY_STORE=file" "KIBO_MCP_SECRET_STORE_DIR=$W/secrets")
# Installed as a Mac runs the watch loop: the per-user LaunchAgent file is there, so the label
# takes one `launchctl print` (without it, a second one asks for the legacy label).
# DOCTOR_UNINSTALLED=1 leaves it out.
if [[ ${DOCTOR_UNINSTALLED:-0} != 1 ]]; then
  mkdir -p "$W/home/Library/LaunchAgents"
  printf '<plist/>\n' >"$W/home/Library/LaunchAgents/net.zentrak.vornp0.kibo-mcp.plist"
fi
read -r TICK PLAIN SIGNED < <(env "${ENVIRONMENT[@]}" "$BIN" "$TICKS")
python3 - "$TICKS" "$W/py" "$PLAIN" "$SIGNED" "$TICK" <<'PY'
import os, statistics, sys, time
ticks, folder, plain, signed, tick = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
os.makedirs(folder, exist_ok=True)
def write(name, size):
    tmp = os.path.join(folder, "." + name + ".tmp")
    with open(tmp, "wb") as f:
        f.write(b"x" * size)
        f.flush()
        os.fsync(f.fileno())
    os.rename(tmp, os.path.join(folder, name))
    fd = os.open(folder, os.O_RDONLY)
    os.fsync(fd)
    os.close(fd)
samples = []
for _ in range(ticks):
    start = time.perf_counter()
    write("a.json", plain)
    write("b.json", signed)
    samples.append((time.perf_counter() - start) * 1000)
py = statistics.median(samples)
print(f"python two fsync'd writes ({plain} + {signed} bytes) {py:8.3f} ms (median of {ticks})")
print(f"doctor cadence tick                             {tick:8.3f} ms  ({tick / py:.2f}x)")
PY
