#!/usr/bin/env bash
# Runs the crypto benchmarks beside their references: `openssl speed ed25519` and
# `b3sum --num-threads 1`. Usage: bench/crypto/run.sh <build folder>
set -euo pipefail
build=${1:?usage: bench/crypto/run.sh <build folder>}
bench="$build/bench/crypto/bench_crypto"
[[ -x $bench ]] || { echo "missing $bench (build target bench_crypto)" >&2; exit 1; }

echo "== kibo receipts and BLAKE3 (Google Benchmark)"
"$bench" --benchmark_min_time=1 --benchmark_counters_tabular=true

echo
echo "== openssl speed -seconds 2 ed25519"
openssl speed -seconds 2 ed25519 2>/dev/null | tail -3

echo
echo "== b3sum --num-threads 1 over a 1 GiB file"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c $((1024 * 1024 * 1024)) /dev/zero | tr '\0' 'Z' >"$work/data"
b3sum --num-threads 1 "$work/data" >/dev/null  # warm the page cache
best=""
for _ in 1 2 3; do
  start=$(date +%s.%N)
  b3sum --num-threads 1 "$work/data" >/dev/null
  end=$(date +%s.%N)
  secs=$(echo "$end - $start" | bc -l)
  if [[ -z $best ]] || (( $(echo "$secs < $best" | bc -l) )); then best=$secs; fi
done
printf 'b3sum single thread: best of 3 %.3f s, %.2f GB/s (1 GiB)\n' "$best" "$(echo "1.073741824 / $best" | bc -l)"
