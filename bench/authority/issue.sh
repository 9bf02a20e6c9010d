#!/usr/bin/env bash
# How long one approval pass holds the authority lock (issue_approval_records over 10 grants of
# 128 actions, every record's signature checked) against the same reads straight on libsqlite3
# plus as many Ed25519 verifications (10 + 1280 a pass) as openssl's speed test times them.
# Usage: bench/authority/issue.sh <build folder> [passes]
set -euo pipefail
build=${1:?usage: bench/authority/issue.sh <build folder> [passes]}
passes=${2:-20}
bench="$build/bench/authority/bench_authority_issue"
[[ -x $bench ]] || { echo "missing $bench (build target bench_authority_issue)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bench" raw "$work/raw" "$passes"
"$bench" ours "$work/ours" "$passes"
openssl speed -seconds 2 ed25519 2>/dev/null | awk '/Ed25519/ { verify = $NF
  printf "openssl: %s Ed25519 verifications/s, %.2f ms for the 1290 of a pass\n", verify, 1290000 / verify }'
