#!/usr/bin/env bash
# test_run's own costs over a tree near both limits (97,066 entries, 246.75 MiB; limits
# 100,000 and 256 MiB): repository_fingerprint beside b3sum over the same files, and
# copy_test_snapshot beside `cp -a`; then a start of `true` under the sandbox (bubblewrap with
# the run's arguments) beside a plain exec of `true`. Warm page cache throughout.
# Usage: bench/sandbox_test/run.sh <build folder>
set -euo pipefail
build=${1:?usage: bench/sandbox_test/run.sh <build folder>}
bench="$build/bench/sandbox_test/bench_sandbox_test"
[[ -x $bench ]] || { echo "missing $bench (build target bench_sandbox_test)" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is needed (scripts/setup)" >&2; exit 1; }
command -v b3sum >/dev/null || { echo "b3sum is needed (scripts/setup)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bench" generate "$work"
tree="$work/tree"
find "$tree" -type f -print0 | xargs -0 cat >/dev/null  # warm the page cache

echo "== kibo (Google Benchmark; fingerprint and copy: 5 runs each)"
KIBO_SANDBOX_BENCH_TREE="$tree" "$bench" --benchmark_counters_tabular=true

echo
echo "== references (hyperfine, 2 warm-up runs, 5 runs, mean)"
hyperfine --warmup 2 --runs 5 --style basic \
  "find $tree -type f -print0 | xargs -0 b3sum --num-threads 1 >/dev/null" \
  "find $tree -type f -print0 | xargs -0 b3sum >/dev/null" 2>&1 | grep -E '^Benchmark|Time \(mean'
hyperfine --warmup 2 --runs 5 --style basic --prepare "rm -rf $work/copy" \
  "cp -a $tree $work/copy" 2>&1 | grep -E '^Benchmark|Time \(mean'
rm -rf "$work/copy"

echo
# The same sandbox without its own network namespace shows what creating that costs.
echo "== process start (hyperfine -N, 20 warm-up runs, 200 runs, mean)"
mkdir -p "$work/w"
sandbox="--die-with-parent --clearenv --ro-bind / / --dev /dev --proc /proc --bind $work/w $work/w --setenv PATH /usr/bin:/bin --chdir $work/w -- true"
hyperfine -N --warmup 20 --runs 200 --style basic \
  "/usr/bin/bwrap --unshare-net --unshare-pid $sandbox" \
  "/usr/bin/bwrap --unshare-pid $sandbox" \
  "/usr/bin/true" 2>&1 | grep -E '^Benchmark|Time \(mean'
