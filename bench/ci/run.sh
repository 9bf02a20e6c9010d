#!/usr/bin/env bash
# CI's own run timed as CI does it: `.ci/run` (set-up, build, every test, the example run) in a
# fresh clone of this checkout's HEAD, in a folder with nothing beside it but shared/, pinned to
# two cores. Prints the build's CPU seconds and wall time, ctest's wall time, the example run's
# wall time and the largest compile and link jobs (from ninja's log).
# Usage: bench/ci/run.sh cold|warm [cores]
#   cold: ccache off, so every object is compiled
#   warm: ccache on; run a build of the same commit first (any clone: the cache is shared)
# It takes most of an hour cold on two cores, so `make bench` leaves it out.
set -euo pipefail
mode=${1:?usage: bench/ci/run.sh cold|warm [cores]}
cores=${2:-0,1}
case $mode in cold) export CCACHE_DISABLE=1 ;; warm) unset CCACHE_DISABLE ;;
  *) echo "usage: bench/ci/run.sh cold|warm [cores]" >&2; exit 2 ;; esac
here=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/kibo-ci-bench.XXXXXX)
# The steps' logs and ctest's own log outlive the clone, so a failure can be read afterwards.
logs="${TMPDIR:-/tmp}/kibo-ci-bench-$mode-logs"
keep_logs() {
  rm -rf "$logs" && mkdir -p "$logs"
  cp "$work"/ci-*.log "$work"/main/build/Testing/Temporary/LastTest*.log "$logs/" 2>/dev/null || true
  echo "logs: $logs"
}
trap 'keep_logs; rm -rf "$work"' EXIT
git clone -q --no-hardlinks "$here" "$work/main"
git -C "$work/main" checkout -q "$(git -C "$here" rev-parse HEAD)"
[[ -d $here/../shared ]] && cp -r "$here/../shared" "$work/shared"
# The npm test clients are installed by the set-up step as in CI; node_modules is not cloned.
cd "$work/main"
export CI=true
python3 "$here/bench/ci/phases.py" "$cores" "$work/main"
