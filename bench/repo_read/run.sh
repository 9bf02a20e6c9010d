#!/usr/bin/env bash
# repo_read over a generated tree of 5,461 folders and 65,533 files: a name search that walks
# every folder it may read (levels 0 to 5) beside `find -maxdepth 6 -iname`, and a redacted
# read of a 256 KiB file beside `grep -ciE` over the same markers. Whole processes by hyperfine,
# then the time of one call inside a process. The first line times the program's start alone
# (it prints its usage and ends).
# Usage: bench/repo_read/run.sh <build folder>
set -euo pipefail
build=${1:?usage: bench/repo_read/run.sh <build folder>}
bench="$build/bench/repo_read/bench_repo_read"
[[ -x $bench ]] || { echo "missing $bench (build target bench_repo_read)" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is needed (scripts/setup)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bench" generate "$work"
tree="$work/tree"
markers='api_key|apikey|access_token|refresh_token|client_secret|password|secret_key|authorization:|bearer |aws_access_key_id|aws_secret_access_key|x-api-key|token=|-----begin|-----end|sk-'

echo "== whole processes (hyperfine, 3 warm-up runs, 20 runs, mean)"
hyperfine -N -i --warmup 3 --runs 20 --style basic \
  "$bench" \
  "find $tree -maxdepth 6 -iname *needle*" \
  "$bench search $tree needle" \
  "grep -ciE '$markers' $tree/big.conf" \
  "$bench read $tree big.conf" 2>&1 | grep -E '^Benchmark|Time \(mean'

echo
echo "== one call inside a process"
echo -n "search: "; "$bench" search "$tree" needle 20
echo -n "read:   "; "$bench" read "$tree" big.conf 200
