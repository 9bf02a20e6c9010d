#!/usr/bin/env bash
# The iCloud link store's list and list_page over 10,000 record files beside
# `find -maxdepth 1 -name '*.json'` on the same folder: in-process means, then whole processes
# under hyperfine (when installed). Goal: within 2x of find.
# Usage: bench/link/run.sh <build folder>
set -euo pipefail
build=${1:?usage: bench/link/run.sh <build folder>}
bench="$build/bench/link/bench_link"
[[ -x $bench ]] || { echo "missing $bench (build target bench_link)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bench" fill "$work" 10000

echo "== in process (200 calls)"
"$bench" list "$work" 200
"$bench" page "$work" 200
TIMEFORMAT='find: %R s for 200 runs'
time (for i in $(seq 200); do find "$work/links" -maxdepth 1 -name '*.json' >/dev/null; done)

if command -v hyperfine >/dev/null; then
  echo "== whole processes"
  hyperfine -N --warmup 10 --runs 200 \
    "find $work/links -maxdepth 1 -name '*.json'" \
    "$bench once $work list" \
    "$bench once $work page"
fi

echo "== link service pass"
bash "$(dirname "$0")/pass.sh" "$build"

echo "== idle runner over Google Drive"
bash "$(dirname "$0")/idle_drive.sh" "$build"
