#!/usr/bin/env bash
# An idle `kibo-mcp watch --link` with 1 and 10 Android phones linked through Google Drive:
# requests per minute at the loopback Google fake over whole watch cycles (5 s apart).
# Usage: bench/link/idle_drive.sh <build folder> [cycles] [pairs...]
set -euo pipefail
build=${1:?usage: bench/link/idle_drive.sh <build folder> [cycles] [pairs...]}
bench="$build/bench/link/bench_idle_drive"
[[ -x $bench ]] || { echo "missing $bench (build target bench_idle_drive)" >&2; exit 1; }
cycles=${2:-12}
shift $(( $# >= 2 ? 2 : 1 ))
"$bench" "$cycles" "${@:-1 10}"
