#!/usr/bin/env bash
# The real Controls views (offscreen, software renderer) over the scripted owner service with
# 200, 900 and 2,000 waiting actions, each listed without its file texts as the runner lists
# them: the first listing, selecting the oldest and opening its page (read whole with
# `action_status`), the approval's password prompt, and a refresh while it is selected.
# Medians of 5 rounds, milliseconds, each until the window has drawn the result.
# Usage: bench/controls_window/run.sh <build folder> [counts...]
set -euo pipefail
build=${1:?usage: bench/controls_window/run.sh <build folder> [counts...]}
shift
counts=("$@")
(( ${#counts[@]} )) || counts=(200 900 2000)
root=$(cd "$(dirname "$0")/../.." && pwd)
program="$build/tests/controls/app/controls_views_test"
[[ -x $program ]] || { echo "missing $program (build target controls_views_test)" >&2; exit 1; }
for n in "${counts[@]}"; do
  KIBO_BENCH_WAITING=$n bash "$root/tests/controls/app/run_views_test.sh" "$program" \
    "$root/bench/controls_window/tst_window_bench.qml" 2>&1 | grep -E '^(QDEBUG|qml).*waiting|FAIL' \
    | sed -E 's/.*qml: //'
done
