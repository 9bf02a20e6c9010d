#!/usr/bin/env bash
# The real Vorn Controls window under Xvfb over a runner's owner socket: waits for each given
# line of the window's events ("vorn.controls: <line>", in order), then keeps a screenshot of
# the window for a person to look at and prints the events. The environment names the runner's
# home and configuration folder (HOME, KIBO_MCP_CONFIG_DIR).
# window_beside.sh <vorn-controls> <runner program> <screenshot> <line>...
set -euo pipefail
app=$1 runner=$2 shot=$3
shift 3
dir=$(mktemp -d /tmp/kibo-window.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
mkdir -m 700 "$dir/runtime"

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do [[ -s $dir/display ]] && break; sleep 0.1; done
[[ -s $dir/display ]] || { cat "$dir/xvfb.log"; echo "FAIL: Xvfb did not start"; exit 1; }
export DISPLAY=":$(cat "$dir/display")"

env XDG_RUNTIME_DIR="$dir/runtime" QT_QPA_PLATFORM=xcb QT_QUICK_BACKEND=software \
  QT_LOGGING_RULES="vorn.controls.info=true" "$app" --runner "$runner" >"$dir/app.log" 2>&1 &
pids+=($!)
from=1
for line in "$@"; do
  found=
  for _ in $(seq 600); do
    at=$(tail -n +"$from" "$dir/app.log" | grep -nxF -- "vorn.controls: $line" | head -1 | cut -d: -f1 || true)
    if [[ -n $at ]]; then found=1; from=$((from + at)); break; fi
    sleep 0.1
  done
  [[ -n $found ]] || { cat "$dir/app.log"; echo "FAIL: the window did not log '$line'"; exit 1; }
done
# The window drawn after the state it logged.
sleep 1
import -window root -crop 1060x720+0+0 +repage "$shot"
cat "$dir/app.log"
