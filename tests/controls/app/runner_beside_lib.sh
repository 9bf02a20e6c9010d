# Shared by the tests that run Vorn Controls beside a real runner: a temporary folder that goes
# away at the end with every process the test started (their pids in `pids`), a failure that
# shows the end of each log, and a wait for a line in a log. Sourced after `set -euo pipefail`;
# `new_test_folder NAME` sets `dir`, `WAIT_TENTHS` bounds each wait (tenths of a second),
# `new_install_folder` and `install_for_test` install programs as `cmake --install` does but
# under a group of the test's own, and `start_watch_beside` starts the runner (`runner`) with
# Controls (`app`) installed beside it.
pids=()
WAIT_TENTHS=${WAIT_TENTHS:-300}
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [[ -n ${dir:-} ]] && rm -rf "$dir"
  [[ -n ${install_dir:-} ]] && rm -rf "$install_dir"
  remove_test_group
  return 0
}
# A group name for this test alone (`test_group`), and its removal at the end.
new_test_group() { test_group=kibo-t$$-$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n'); }
remove_test_group() {
  [[ -n ${test_group:-} ]] || return 0
  # groupdel takes no turn: another test may be adding or removing its group meanwhile.
  for _ in $(seq 50); do
    getent group "$test_group" >/dev/null || break
    groupdel "$test_group" 2>/dev/null && break
    sleep 0.1
  done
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
# A folder for the test's installed programs as an installation has them (`install_dir`): under
# KIBO_TEST_INSTALLS (the build's, whose folders no one else may write, as every folder above an
# installed Controls must be), root's and closed to other users (mode 0700, or the mode given
# for a test whose other user runs what it installs), and a group made for the test
# (`test_group`) that no runner trusts unless pointed at this folder. Both go at the end.
new_install_folder() {  # [mode]
  [[ -n ${KIBO_TEST_INSTALLS:-} ]] || fail "KIBO_TEST_INSTALLS names no folder for the installs"
  mkdir -p "$KIBO_TEST_INSTALLS"
  chmod 755 "$KIBO_TEST_INSTALLS"
  install_dir=$(mktemp -d "$KIBO_TEST_INSTALLS/install-XXXXXX")
  chmod "${1:-700}" "$install_dir"
  new_test_group
}
# Copies a program into `install_dir` under the name given and installs it as `cmake --install`
# installs Controls, set-group-ID to the test's group (made by the install step).
install_for_test() {  # program name
  cp "$1" "$install_dir/$2"
  sh "$(dirname "${BASH_SOURCE[0]}")/../../../packaging/linux/install_controls_identity.sh" \
    "$install_dir/$2" "$test_group" >>"$dir/install.log" 2>&1 || fail "$2 could not be installed"
}
# `watch` with its home and settings inside `dir`, its installed program in `install_dir` and
# Controls installed beside that program (root-owned, set-group-ID to the test's group: the
# runner takes that group as Controls' identity); returns once the owner socket is there. The
# exports stay for the Controls started after.
start_watch_beside() {
  [[ -n ${install_dir:-} ]] || new_install_folder
  install_for_test "$app" vorn-controls
  export HOME=$dir/home KIBO_MCP_CONFIG_DIR=$dir/config KIBO_MCP_INSTALLED_PROGRAM=$install_dir/kibo-mcp
  export QT_QPA_PLATFORM=offscreen QT_LOGGING_RULES="vorn.controls.info=true"
  "$runner" watch --dir "$dir/queue" >"$dir/watch.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 300); do [[ -S $dir/config/repository-owner.sock ]] && break; sleep 0.1; done
  [[ -S $dir/config/repository-owner.sock ]] || fail "watch serves no owner socket"
}
