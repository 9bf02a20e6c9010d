#!/usr/bin/env bash
# Prepare -> claim -> effect -> receipt cycles per second through the authority (a repo_read
# of one file, signed permits and receipts) against the same four transactions and PRAGMAs
# (journal DELETE, synchronous FULL) straight on libsqlite3; both on files in one folder.
# Usage: bench/authority/run.sh <build folder> [cycles]
set -euo pipefail
build=${1:?usage: bench/authority/run.sh <build folder> [cycles]}
cycles=${2:-300}
bench="$build/bench/authority/bench_authority"
[[ -x $bench ]] || { echo "missing $bench (build target bench_authority)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/repo"
printf 'one\n' > "$work/repo/a.txt"
git -C "$work/repo" init -q
"$bench" raw "$work/raw" "$cycles"
"$bench" ours "$work/ours" "$work/repo" "$cycles"
