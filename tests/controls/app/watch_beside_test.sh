#!/usr/bin/env bash
# Vorn Controls beside a real `kibo-mcp watch`: the runner takes a Controls program installed
# next to its own as the owner's app, which reads the runner's state and connects; the same
# program run from anywhere else is refused.
# watch_beside_test.sh <kibo-mcp> <vorn-controls>
set -euo pipefail
runner=$(readlink -f "$1") app=$2
source "$(dirname "$0")/runner_beside_lib.sh"
new_test_folder watch-beside

mkdir -p "$dir"/{home,config,queue}
mkdir -m 700 "$dir/rt-beside" "$dir/rt-elsewhere"
start_watch_beside

refused="this action requires the signed Vorn Controls owner app"
XDG_RUNTIME_DIR=$dir/rt-elsewhere "$app" --runner "$runner" 2>"$dir/elsewhere.log" &
pids+=($!)
wait_for "$dir/elsewhere.log" "alert: $refused"

XDG_RUNTIME_DIR=$dir/rt-beside "$install_dir/vorn-controls" --runner "$runner" 2>"$dir/beside.log" &
pids+=($!)
wait_for "$dir/beside.log" "^vorn.controls: (connected|alert:)"
grep -q "^vorn.controls: alert:" "$dir/beside.log" && fail "the Controls beside the runner got an alert"
echo "beside watch: ok"
