#!/usr/bin/env bash
# Idle link passes over the Google Drive store with 6 accepted pairs and a 40 ms round trip
# per Drive request: requests per pass and per minute, and link-store.lock's busy share.
# Usage: bench/link/drive_pass.sh <build folder> [pairs] [round trip ms]
set -euo pipefail
build=${1:?usage: bench/link/drive_pass.sh <build folder> [pairs] [round trip ms]}
bench="$build/bench/link/bench_link_drive_pass"
[[ -x $bench ]] || { echo "missing $bench (build target bench_link_drive_pass)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bench" "$work" "${2:-6}" 5 "${3:-40}"
