# Shared by the tests that run Vorn Controls beside a real runner: a temporary folder that goes
# away at the end with every process the test started (their pids in `pids`), a failure that
# shows the end of each log, and a wait for a line in a log. Sourced after `set -euo pipefail`;
# `new_test_folder NAME` sets `dir`, `WAIT_TENTHS` bounds each wait (tenths of a second), and
# `start_watch_beside` starts the runner (`runner`) with Controls (`app`) installed beside it.
pids=()
WAIT_TENTHS=${WAIT_TENTHS:-300}
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [[ -n ${dir:-} ]] && rm -rf "$dir"
}
new_test_folder() {
  dir=$(mktemp -d "/tmp/kibo-$1.XXXXXX")
  trap cleanup EXIT
}
fail() { echo "FAIL: $*"; for f in "$dir"/*.log; do echo "== $f"; tail -20 "$f"; done; exit 1; }
wait_for() {
  local file=$1 pattern=$2
  for _ in $(seq "$WAIT_TENTHS"); do
    [[ -f $file ]] && grep -qE -- "$pattern" "$file" && return 0
    sleep 0.1
  done
  fail "no '$pattern' in $file"
}
# `watch` with its home, settings and installed program inside `dir` and Controls installed
# beside that program as `cmake --install` installs it (root-owned, set-group-ID to the
# vorn-controls group: the runner takes that group as Controls' identity); returns once the
# owner socket is there. The exports stay for the Controls started after.
start_watch_beside() {
  chmod 755 "$dir" "$dir/bin"
  cp "$app" "$dir/bin/vorn-controls"
  sh "$(dirname "${BASH_SOURCE[0]}")/../../../packaging/linux/install_controls_identity.sh" \
    "$dir/bin/vorn-controls" >"$dir/install.log" 2>&1 || fail "Controls could not be installed"
  export HOME=$dir/home KIBO_MCP_CONFIG_DIR=$dir/config KIBO_MCP_INSTALLED_PROGRAM=$dir/bin/kibo-mcp
  export QT_QPA_PLATFORM=offscreen QT_LOGGING_RULES="vorn.controls.info=true"
  "$runner" watch --dir "$dir/queue" >"$dir/watch.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 300); do [[ -S $dir/config/repository-owner.sock ]] && break; sleep 0.1; done
  [[ -S $dir/config/repository-owner.sock ]] || fail "watch serves no owner socket"
}
