#!/usr/bin/env bash
# One link service pass (scan and inbound processing of one store) over 10, 100 and 1,000
# accepted pairs on real files, beside `openssl speed ed25519` (each pair costs at least one
# Ed25519 verification of its Link). Goal: 1,000 pairs under 1 s and within 3x of as many
# verifications.
# Usage: bench/link/pass.sh <build folder>
set -euo pipefail
build=${1:?usage: bench/link/pass.sh <build folder>}
bench="$build/bench/link/bench_link_pass"
[[ -x $bench ]] || { echo "missing $bench (build target bench_link_pass)" >&2; exit 1; }
for pairs in 10 100 1000; do
  work=$(mktemp -d)
  "$bench" "$work" "$pairs" 5
  rm -rf "$work"
done
echo "== openssl speed -seconds 2 ed25519 (verify/s: 1,000 verifications take 1000 / that)"
openssl speed -seconds 2 ed25519 2>/dev/null | tail -2
