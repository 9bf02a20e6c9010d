#!/usr/bin/env bash
# Vorn Controls runs only code installed with it and with Qt. Installed as `cmake --install`
# installs it (set-group-ID, here to a group of the test's own), it starts in the loader's
# secure mode and from an allow-list of environment variables: started with any of the
# variables that point Qt, the loader, Mesa, the EGL or Vulkan loader or glibc's gconv at
# someone else's code, it loads none of it and the runner beside it still takes it as the
# owner's app. The same program run from the build (no group, not the owner's app) loads that
# code, which shows each pointer works. Its debug lines show the environment it kept. (Qt's
# switches: arguments_test.sh.)
# code_paths_test.sh <kibo-mcp> <vorn-controls>
set -euo pipefail
runner=$(readlink -f "$1") app=$2
WAIT_TENTHS=600
source "$(dirname "$0")/runner_beside_lib.sh"
new_test_folder code-paths

mkdir -p "$dir"/{home,config,queue} "$dir/evil/QtQuick/Dialogs" "$dir/evil/dri"
chmod 777 "$dir/evil"
evil=$dir/evil marker=$dir/evil/marker
# Someone else's QML: a QtQuick.Dialogs module (Controls imports it) that writes the marker.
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
# Someone else's native code: a library that writes the marker as it loads, offered as a GL
# driver, an EGL vendor, a Vulkan driver and a gconv module.
cat >"$evil/marker.c" <<C
#include <fcntl.h>
#include <unistd.h>
__attribute__((constructor)) static void mark(void) {
  int fd = open("$marker", O_CREAT | O_WRONLY | O_APPEND, 0666);
  if (fd >= 0) { write(fd, "x", 1); close(fd); }
}
C
cc -shared -fPIC -o "$evil/marker.so" "$evil/marker.c"
for driver in swrast kms_swrast; do cp "$evil/marker.so" "$evil/dri/${driver}_dri.so"; done
printf '{"file_format_version": "1.0.0", "ICD": {"library_path": "%s"}}\n' "$evil/marker.so" >"$evil/egl.json"
printf '{"file_format_version": "1.0.0", "ICD": {"library_path": "%s", "api_version": "1.0.0"}}\n' \
  "$evil/marker.so" >"$evil/vulkan.json"
cp "$evil/marker.so" "$evil/EVIL.so"
printf 'module EVIL// INTERNAL EVIL 1\nmodule INTERNAL EVIL// EVIL 1\nalias UTF-8// EVIL//\n' >"$evil/gconv-modules"
export QML_XHR_ALLOW_FILE_WRITE=1

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do [[ -s $dir/display ]] && break; sleep 0.1; done
display=":$(cat "$dir/display")"

start_watch_beside
refused="this action requires the signed Vorn Controls owner app"

# Each row: the variables that point at the code.
rows=(
  "QML_IMPORT_PATH=$evil"
  "QML2_IMPORT_PATH=$evil"
  "QT_PLUGIN_PATH=$evil"
  "QT_QPA_PLATFORM_PLUGIN_PATH=$evil"
  "QT_QUICK_CONTROLS_CONF=$evil/qtquickcontrols2.conf"
  "QT_QUICK_CONTROLS_STYLE=$evil"
  "LD_PRELOAD=$evil/marker.so"
  "LD_AUDIT=$evil/marker.so"
  "LD_LIBRARY_PATH=$evil"
  "LIBGL_DRIVERS_PATH=$evil/dri"
  "QT_XCB_GL_INTEGRATION=xcb_egl __EGL_VENDOR_LIBRARY_FILENAMES=$evil/egl.json"
  "QT_XCB_GL_INTEGRATION=xcb_egl __EGL_VENDOR_LIBRARY_DIRS=$evil"
  "QSG_RHI_BACKEND=vulkan VK_ICD_FILENAMES=$evil/vulkan.json"
  "QSG_RHI_BACKEND=vulkan VK_DRIVER_FILES=$evil/vulkan.json"
  "GCONV_PATH=$evil"
)
n=0
# Starts Controls from a plain environment (the display, its folders and logging) with the
# given variables added.
run_controls() {  # log program variables...
  local log=$1 program=$2
  shift 2
  n=$((n + 1))
  mkdir -m 700 "$dir/rt-$n"
  env -i PATH="$PATH" DISPLAY="$display" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$dir/rt-$n" \
    HOME="$dir/home" KIBO_MCP_CONFIG_DIR="$dir/config" QT_LOGGING_RULES="vorn.controls.info=true" \
    QML_XHR_ALLOW_FILE_WRITE=1 "$@" "$program" --runner "$runner" 2>"$log" &
  pids+=($!)
  last=$!
}
for row in "${rows[@]}"; do
  read -r -a variables <<<"$row"
  name=${variables[-1]%%=*}
  # From the build: loads the code (shows the pointer works; a fake GL, EGL or Vulkan driver
  # then ends the program) and is refused.
  rm -f "$marker"
  run_controls "$dir/build-$name.log" "$app" "${variables[@]}"
  for _ in $(seq "$WAIT_TENTHS"); do
    grep -q "alert: $refused" "$dir/build-$name.log" && break
    kill -0 "$last" 2>/dev/null || break
    sleep 0.1
  done
  grep -q "alert: \(.*\)" "$dir/build-$name.log" && ! grep -q "alert: $refused" "$dir/build-$name.log" && \
    fail "Controls from the build was not refused"
  kill "$last" 2>/dev/null || true; wait "$last" 2>/dev/null || true
  built_loaded=no; [[ -f $marker ]] && built_loaded=yes
  # Installed: loads none of it, keeps none of the variables, and is the owner's app.
  rm -f "$marker"
  run_controls "$dir/installed-$name.log" "$install_dir/vorn-controls" "${variables[@]}"
  wait_for "$dir/installed-$name.log" "^vorn.controls: (connected|alert:)"
  grep -q "^vorn.controls: alert:" "$dir/installed-$name.log" && fail "installed Controls with $name got an alert"
  kept=$(grep -m1 "^vorn.controls: environment:" "$dir/installed-$name.log")
  for variable in "${variables[@]}"; do
    [[ " $kept " == *" ${variable%%=*} "* ]] && fail "installed Controls kept ${variable%%=*}: $kept"
  done
  [[ -f $marker ]] && fail "installed Controls loaded the code named by $name"
  kill "$last"; wait "$last" 2>/dev/null || true
  echo "$name: from the build it loaded the code: $built_loaded; installed: nothing loaded, trusted"
  # The native code is reached from the build; Qt's own variables are set aside by the
  # engine's fixed paths in every run, and nothing here asks gconv for a converter.
  case $name in
    LD_PRELOAD | LD_AUDIT | LIBGL_DRIVERS_PATH | __EGL_VENDOR_LIBRARY_* | VK_*)
      [[ $built_loaded == yes ]] || fail "the build's program did not load the code named by $name" ;;
    *) [[ $built_loaded == yes ]] || echo "  (the build's program does not reach it either)" ;;
  esac
done

# Extra variables of every kind: only the allow-list (and what Controls sets itself) remains.
run_controls "$dir/extra.log" "$install_dir/vorn-controls" KIBO_EXTRA=1 LANG=C.UTF-8 \
  QT_QUICK_BACKEND=software QT_QPA_PLATFORMTHEME=gtk3 XDG_CURRENT_DESKTOP=GNOME QT_QPA_PLATFORM=vnc
wait_for "$dir/extra.log" "^vorn.controls: (connected|alert:)"
kept=$(sed -n 's/^vorn.controls: environment: //p' "$dir/extra.log" | head -1)
# (QT_QPA_PLATFORM=vnc, given last, replaced xcb and is dropped: no window served on the network.)
expected="DISPLAY HOME KIBO_MCP_CONFIG_DIR LANG MESA_SHADER_CACHE_DISABLE PATH QML_DISABLE_DISK_CACHE QT_LOGGING_RULES QT_QUICK_BACKEND XDG_RUNTIME_DIR"
[[ $kept == "$expected" ]] || fail "installed Controls kept: $kept (expected: $expected)"
echo "allow-list: $kept"

echo "code paths: ok"
