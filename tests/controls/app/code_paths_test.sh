#!/usr/bin/env bash
# Vorn Controls loads code only from where it and Qt were installed. For each of Qt's variables
# that add a place code or QML is loaded from (the one list in owner_ipc/owner_ipc.h), Controls
# started with it pointing at a folder of someone else's QML runs without loading it, and the
# runner beside it refuses it as its owner app. The folder's QtQuick.Dialogs module stands in
# for whatever Controls imports; it writes a marker file when Qt loads it, which a plain Qt
# program shows first.
# code_paths_test.sh <kibo-mcp> <vorn-controls> <owner_ipc.h>
set -euo pipefail
runner=$(readlink -f "$1") app=$2 names_header=$3
WAIT_TENTHS=600
source "$(dirname "$0")/runner_beside_lib.sh"
new_test_folder code-paths

mkdir -p "$dir"/{home,config,queue,bin} "$dir/evil/QtQuick/Dialogs"
evil=$dir/evil marker=$dir/injected-module-loaded
cat >"$evil/QtQuick/Dialogs/qmldir" <<QMLDIR
module QtQuick.Dialogs
FolderDialog 6.0 FolderDialog.qml
QMLDIR
cat >"$evil/QtQuick/Dialogs/FolderDialog.qml" <<QML
import QtQml
QtObject {
    property string title
    property string acceptLabel
    property url currentFolder
    property url selectedFolder
    signal accepted()
    signal rejected()
    function open() {}
    function close() {}
    Component.onCompleted: {
        const put = new XMLHttpRequest()
        put.open("PUT", "file://$marker")
        put.send("loaded")
    }
}
QML
printf '[Controls]\nStyle=%s\n' "$evil" >"$evil/qtquickcontrols2.conf"
export QML_XHR_ALLOW_FILE_WRITE=1

# The fixture works: a Qt program that takes Qt's variables as they come loads the module.
cat >"$dir/tst_probe.qml" <<'QML'
import QtQuick
import QtQuick.Dialogs
import QtTest
TestCase {
    name: "Probe"
    FolderDialog {}
    function test_loaded() {}
}
QML
QML_IMPORT_PATH=$evil QT_QPA_PLATFORM=offscreen /usr/lib/qt6/bin/qmltestrunner \
  -input "$dir/tst_probe.qml" >"$dir/probe.log" 2>&1 || true
[[ -f $marker ]] || fail "the injected module is not loaded even by a plain Qt program"
rm -f "$marker"

start_watch_beside

names=$(sed -n '/kCodePathVariables = {/,/};/p' "$names_header" | grep -oE '"[A-Z0-9_]+"' | tr -d '"')
[[ $(wc -w <<<"$names") -ge 12 ]] || fail "the variable list was not found in $names_header"
refused="this action requires the signed Vorn Controls owner app"
for name in $names; do
  log=$dir/controls-$name.log
  mkdir -m 700 "$dir/rt-$name"
  env "$name=$evil" XDG_RUNTIME_DIR="$dir/rt-$name" "$dir/bin/vorn-controls" --runner "$runner" 2>"$log" &
  pid=$!
  pids+=($pid)
  wait_for "$log" "listening on"
  wait_for "$log" "alert: $refused"
  grep -q "its environment sets $name" "$dir/watch.log" || fail "the runner gave no reason naming $name"
  [[ -f $marker ]] && fail "Controls loaded the module named by $name"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  echo "$name: refused, nothing loaded"
done

# The same program started plainly is the owner's app.
mkdir -m 700 "$dir/rt-plain"
XDG_RUNTIME_DIR=$dir/rt-plain "$dir/bin/vorn-controls" --runner "$runner" 2>"$dir/plain.log" &
pids+=($!)
wait_for "$dir/plain.log" "^vorn.controls: (connected|alert:)"
grep -q "^vorn.controls: alert:" "$dir/plain.log" && fail "the plain Controls got an alert"
[[ -f $marker ]] && fail "the plain Controls loaded the module"
echo "code paths: ok"
