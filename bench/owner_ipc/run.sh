#!/usr/bin/env bash
# The owner socket under 16 concurrent clients, a connection per request: requests per second
# and percentiles for a request refused at validation, `action_status` and a small direct
# `repo_read`, beside a thread-per-connection echo server on a unix socket (three runs).
# Usage: bench/owner_ipc/run.sh <build folder>
set -euo pipefail
build=${1:?usage: bench/owner_ipc/run.sh <build folder>}
bench="$build/bench/owner_ipc/bench_owner_ipc"
[[ -x $bench ]] || { echo "missing $bench (build target bench_owner_ipc)" >&2; exit 1; }
for run in 1 2 3; do
  echo "== run $run"
  "$bench" 500
done
