#!/usr/bin/env bash
# Runs the crypto benchmarks beside their references: `openssl speed ed25519` and
# `b3sum --num-threads 1` on the same file in a RAM-backed folder. Usage:
# bench/crypto/run.sh <build folder>. `openssl speed` reports user CPU time per signature, so
# read the CPU column of ours.
set -euo pipefail
build=${1:?usage: bench/crypto/run.sh <build folder>}
bench="$build/bench/crypto/bench_crypto"
[[ -x $bench ]] || { echo "missing $bench (build target bench_crypto)" >&2; exit 1; }

shm=${KIBO_BENCH_SHM:-/dev/shm}
data=$(mktemp "$shm/kibo-bench-blake3.XXXXXX")
trap 'rm -f "$data"' EXIT
head -c $((256 * 1024 * 1024)) /dev/urandom >"$data"

echo "== kibo receipts and BLAKE3 (Google Benchmark)"
KIBO_BENCH_HASH_FILE="$data" "$bench" --benchmark_min_time=1 --benchmark_counters_tabular=true

echo
echo "== openssl speed -seconds 2 ed25519"
openssl speed -seconds 2 ed25519 2>/dev/null | tail -3

echo
echo "== b3sum --num-threads 1 over the same 256 MiB file in $shm"
hyperfine --shell=none --warmup 2 --runs 10 \
  "b3sum --num-threads 1 $data" "b3sum --num-threads 1 --no-mmap $data" 2>&1 |
  grep -E 'Benchmark|Time'
