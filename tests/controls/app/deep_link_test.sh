#!/usr/bin/env bash
# Deep links and one instance, between real vorn-controls processes (offscreen) beside the
# scripted owner service: a later launch hands its URL to the first and exits 0; the first
# selects the action and comes forward; an invalid or oversized URL changes nothing; a socket
# left by a killed instance is taken over; xdg-open reaches the installed desktop entry.
# deep_link_test.sh <vorn-controls> <peers folder> <source folder> <build folder>
set -euo pipefail
app=$1 peers=$2 source=$3 build=$4
source "$(dirname "$0")/runner_beside_lib.sh"
dir=$(mktemp -d /tmp/kibo-deep-link.XXXXXX)
pids=()
# The install below makes Controls set-group-ID to a group of the test's own, gone at the end.
new_test_group
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
  remove_test_group
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; for f in "$dir"/*.log; do echo "== $f"; cat "$f"; done; exit 1; }

# Waits (at most 20 s) until the file holds the text N times.
wait_for() {
  local file=$1 text=$2 times=${3:-1}
  for _ in $(seq 200); do
    [[ -f $file ]] && (( $(grep -cF -- "$text" "$file" || true) >= times )) && return 0
    sleep 0.1
  done
  fail "no $times x '$text' in $file"
}

mkdir -m 700 "$dir/runtime"
mkdir -p "$dir/config"
export XDG_RUNTIME_DIR=$dir/runtime KIBO_MCP_CONFIG_DIR=$dir/config QT_QPA_PLATFORM=offscreen
export QT_LOGGING_RULES="vorn.controls.info=true"
unset XDG_CURRENT_DESKTOP DESKTOP_SESSION || true

cat >"$dir/script.json" <<'JSON'
{"answers": {"state": [{"result": {"repositories": [], "capabilities": [], "actions": [
  {"action_id": "a1", "tool": "t10", "state": "pending", "repository_root": "/r"},
  {"action_id": "a2", "tool": "t10", "state": "running", "repository_root": "/r"}]}}],
  "*": [{"result": {}}]}}
JSON
python3 "$peers/owner_socket_script.py" "$dir/config/repository-owner.sock" "$dir/script.json" \
  >"$dir/owner.out" 2>&1 &
pids+=($!)
wait_for "$dir/owner.out" READY
runner=$(readlink -f "/proc/${pids[0]}/exe")

"$app" --runner "$runner" 2>"$dir/first.log" &
first=$!
pids+=($first)
wait_for "$dir/first.log" "listening on"
socket="$dir/runtime/vorn-controls.instance"
[[ -S $socket ]] || fail "no instance socket"
mode=$(stat -c %a "$socket")
(( (8#$mode & 8#077) == 0 )) || fail "instance socket mode $mode is open to others"

# A later launch with an approval link: handed over, exit 0, the action selected and raised.
timeout 20 "$app" "vorn-controls://approval/a1" 2>"$dir/second.log" || fail "second launch failed"
wait_for "$dir/first.log" "selection action a1"
wait_for "$dir/first.log" "window raised" 1

# Invalid routes and a URL over 4 KiB change nothing; a later valid link shows they were read.
timeout 20 "$app" "vorn-controls://bogus/a2" || fail "launch with a bad route failed"
timeout 20 "$app" "vorn-controls://approval/a2?x=1" || fail "launch with a query failed"
timeout 20 "$app" "vorn-controls://approval/$(head -c 5000 /dev/zero | tr '\0' a)" || fail "long launch failed"
timeout 20 "$app" "vorn-controls://show" || fail "show launch failed"
wait_for "$dir/first.log" "selection overview"
raised=$(grep -c "window raised" "$dir/first.log")
[[ $raised == 2 ]] || fail "raised $raised times, expected 2"
grep -q "selection action a2" "$dir/first.log" && fail "an invalid link selected a2"

# A plain launch only brings the window forward.
timeout 20 "$app" || fail "plain launch failed"
wait_for "$dir/first.log" "window raised" 3

# The desktop entry is valid; installed, it takes xdg-open's links to the running window.
desktop-file-validate "$source/packaging/linux/vorn-controls.desktop" || fail "desktop entry invalid"
KIBO_CONTROLS_GROUP=$test_group DESTDIR= cmake --install "$build" --prefix "$dir/prefix" --component Unspecified >"$dir/install.log" 2>&1 \
  || fail "install failed"
[[ -x $dir/prefix/bin/vorn-controls ]] || fail "program not installed"
grep -q "x-scheme-handler/vorn-controls=vorn-controls.desktop" "$dir/prefix/share/applications/mimeinfo.cache" \
  || fail "the desktop database does not name the entry"
mkdir -p "$dir/xdg-config"
# xdg-open hands scheme links to desktop entries only inside a graphical session (a display
# named); the app itself stays on the offscreen platform.
env DISPLAY=:0 PATH="$dir/prefix/bin:$PATH" XDG_DATA_HOME="$dir/prefix/share" XDG_DATA_DIRS="$dir/prefix/share" \
  XDG_CONFIG_HOME="$dir/xdg-config" XDG_CONFIG_DIRS="$dir/xdg-config" \
  timeout 20 xdg-open "vorn-controls://approval/a2" >"$dir/xdg-open.log" 2>&1 || fail "xdg-open failed"
wait_for "$dir/first.log" "selection action a2"

# A killed instance leaves its socket; the next launch takes it over and serves.
kill -KILL "$first"
wait "$first" 2>/dev/null || true
[[ -S $socket ]] || fail "the killed instance left no socket to test with"
"$app" --runner "$runner" 2>"$dir/third.log" &
pids+=($!)
wait_for "$dir/third.log" "listening on"
timeout 20 "$app" "vorn-controls://approval/a1" || fail "hand-over to the new instance failed"
wait_for "$dir/third.log" "selection action a1"
echo "deep links: ok"
