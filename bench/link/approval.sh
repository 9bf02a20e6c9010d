#!/usr/bin/env bash
# One open_approval_decisions over 256 valid decisions beside `openssl speed` of the primitives
# each record costs at least: Ed25519 verifications (the envelope's and the pair's records'),
# one X25519 and two AES-256-GCM openings of small texts. Goal: within 2x of their sum.
# Usage: bench/link/approval.sh <build folder>
set -euo pipefail
build=${1:?usage: bench/link/approval.sh <build folder>}
bench="$build/bench/link/bench_approval"
[[ -x $bench ]] || { echo "missing $bench (build target bench_approval)" >&2; exit 1; }
"$bench" 20
openssl speed -seconds 2 ed25519 x25519 2>/dev/null | grep -E '^ *(253|ed25519|x25519|op)'
openssl speed -seconds 2 -bytes 512 -evp aes-256-gcm 2>/dev/null | tail -2
