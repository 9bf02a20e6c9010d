#!/usr/bin/env bash
# The views (Qt Quick Test, offscreen) against a real `kibo-mcp watch`: the test program runs
# as vorn-controls installed beside the runner's installed program as `cmake --install`
# installs Controls, but set-group-ID to a group of the test's own in a folder closed to other
# users (the test program does not confine itself as Controls does), so that this runner alone
# takes it as the owner's app; PAM's pam_matrix under pam_wrapper checks the password.
# watch_flow_test.sh <kibo-mcp> <views test program> <qml folder>
set -euo pipefail
runner=$(readlink -f "$1") views=$2 qml=$3
source "$(dirname "$0")/runner_beside_lib.sh"
new_test_folder watch-flow

mkdir -p "$dir"/{home,config,queue,pam.d}
mkdir -m 700 "$dir/runtime"
new_install_folder
install_for_test "$views" vorn-controls
git init -q "$dir/repo"
git -C "$dir/repo" -c user.name=owner -c user.email=owner@example.com commit -q --allow-empty -m first
echo "$(id -un):right horse battery:vorn-controls" >"$dir/passdb"
module="/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so passdb=$dir/passdb"
printf 'auth required %s\naccount required %s\n' "$module" "$module" >"$dir/pam.d/vorn-controls"

export HOME=$dir/home KIBO_MCP_CONFIG_DIR=$dir/config KIBO_MCP_INSTALLED_PROGRAM=$install_dir/kibo-mcp
"$runner" watch --dir "$dir/queue" >"$dir/watch.log" 2>&1 &
pids+=($!)
for _ in $(seq 300); do [[ -S $dir/config/repository-owner.sock ]] && break; sleep 0.1; done
[[ -S $dir/config/repository-owner.sock ]] || { echo "FAIL: watch serves no owner socket"; cat "$dir/watch.log"; exit 1; }

status=0
# pam_wrapper is linked into the program: the runner takes no owner app that preloads.
env PAM_WRAPPER=1 PAM_WRAPPER_SERVICE_DIR="$dir/pam.d" \
  QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software XDG_RUNTIME_DIR="$dir/runtime" \
  KIBO_VIEWS_SOCKET="$dir/config/repository-owner.sock" KIBO_VIEWS_RUNNER="$runner" \
  KIBO_VIEWS_REPO="$dir/repo" \
  "$install_dir/vorn-controls" -input "$qml" || status=$?
if (( status != 0 )); then echo "== watch log"; tail -30 "$dir/watch.log"; fi
exit $status
