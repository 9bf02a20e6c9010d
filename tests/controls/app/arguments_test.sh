#!/usr/bin/env bash
# Qt gets no word of Vorn Controls' caller and no code from Controls' folder. Controls is
# installed as `cmake --install` installs it (root-owned, set-group-ID; here to a group of the
# test's own, in a folder other users may enter but not write) beside a runner that another
# user (nobody) runs and that takes it as the owner's app. That user, with plugins of its own
# that write a marker when loaded, starts it with Qt's switches in every spelling, alone and as
# the value of --runner: each start is refused with one sentence and status 2, and no marker is
# written. Plugins and a qt.conf that root put beside Controls are never read: Qt's library
# paths in the running Controls are exactly the installed Qt's plugin folder. The install step
# refuses a group whose id another entry shares and a link at the program's path;
# `cmake --install` puts both programs side by side, and Controls finds the runner beside it.
# While the test runs, every set-group-ID file another user can reach carries a test's group.
# arguments_test.sh <kibo-mcp> <vorn-controls> <views test> <platform plugin> <theme plugin>
#   <generic plugin> <source folder> <build folder>
set -euo pipefail
runner=$(readlink -f "$1") app=$2 views=$3 platform_plugin=$4 theme_plugin=$5 generic_plugin=$6
source_dir=$7 build=$8
WAIT_TENTHS=600
source "$(dirname "$0")/runner_beside_lib.sh"
new_test_folder arguments
attacker=65534
as_attacker() { setpriv --reuid=$attacker --regid=$attacker --clear-groups "$@"; }
qt_plugins=$(qtpaths6 --query QT_INSTALL_PLUGINS 2>/dev/null || /usr/lib/qt6/bin/qtpaths --query QT_INSTALL_PLUGINS)
[[ -d $qt_plugins ]] || fail "Qt's plugin folder is unknown"

# Every set-group-ID file in the temporary folders and the tests' install folders that another
# user can run carries a group made for a test, never one a runner of the machine trusts.
expect_no_trusted_set_group_id_reachable() {
  local file group
  while IFS= read -r file; do
    # Another test's install may be removed between the listing and this look: gone, it is
    # reachable by no one.
    group=$(stat -c %G "$file" 2>/dev/null) || continue
    [[ $group == kibo-t* ]] && continue
    as_attacker test -x "$file" 2>/dev/null && fail "$file is set-group-ID to $group and other users can run it"
  done < <(find /tmp /var/tmp "$KIBO_TEST_INSTALLS" -xdev -type f -perm -2000 2>/dev/null)
  return 0
}
expect_no_trusted_set_group_id_reachable

new_install_folder 755
install_for_test "$app" vorn-controls
controls=$install_dir/vorn-controls
chmod 755 "$dir"

# The attacker's own folder: its plugins as a platform ("evil", and Qt's own names), a platform
# theme and a generic plugin, and a Qt Quick Controls style whose QML writes a marker.
evil=$dir/evil
mkdir -p "$evil"/{platforms,platformthemes,generic,style}
cp "$platform_plugin" "$evil/platforms/"
cp "$theme_plugin" "$evil/platformthemes/"
cp "$generic_plugin" "$evil/generic/"
cat >"$evil/style/Button.qml" <<QML
import QtQuick.Templates as T
T.Button {
    Component.onCompleted: {
        const put = new XMLHttpRequest()
        put.open("PUT", "file://$evil/style/Button.qml.marker")
        put.send("loaded")
    }
}
QML
mkdir -p "$dir"/{home,config,queue}
chown -R "$attacker:$attacker" "$evil" "$dir/home" "$dir/config" "$dir/queue"
markers() { find "$evil" "$install_dir" -name '*.marker' 2>/dev/null; }

# The attacker's runner, which takes the Controls installed beside its installed program.
as_attacker env -i PATH="$PATH" HOME="$dir/home" KIBO_MCP_CONFIG_DIR="$dir/config" \
  KIBO_MCP_INSTALLED_PROGRAM="$install_dir/kibo-mcp" "$runner" watch --dir "$dir/queue" >"$dir/watch.log" 2>&1 &
pids+=($!)
for _ in $(seq 300); do [[ -S $dir/config/repository-owner.sock ]] && break; sleep 0.1; done
[[ -S $dir/config/repository-owner.sock ]] || fail "watch serves no owner socket"

n=0
# Starts a program as the attacker from a plain environment (its folders, the offscreen
# platform, Controls' debug lines, Qt's plugin path at its plugins) with the arguments given;
# waits up to 20 s for it to end. Sets `status`.
run_as_attacker() {  # log program arguments...
  local log=$1
  shift
  n=$((n + 1))
  mkdir -m 700 "$dir/rt-$n"
  chown "$attacker:$attacker" "$dir/rt-$n"
  status=0
  as_attacker env -i PATH="$PATH" HOME="$dir/home" KIBO_MCP_CONFIG_DIR="$dir/config" \
    XDG_RUNTIME_DIR="$dir/rt-$n" QT_QPA_PLATFORM=offscreen QT_LOGGING_RULES="vorn.controls.info=true" \
    QT_PLUGIN_PATH="$evil" QML_XHR_ALLOW_FILE_WRITE=1 timeout 20 "$@" >"$log" 2>&1 || status=$?
}

# The setting is live: the attacker's own start of Controls, its plain command line, is the
# owner's app to that runner.
# Starts the installed Controls as the attacker with its plain command line, logging to
# $dir/<name>.log, and returns once it is connected or alerted; its pid is in $started.
start_controls_as_attacker() {  # name
  mkdir -m 700 "$dir/rt-$1"
  chown "$attacker:$attacker" "$dir/rt-$1"
  as_attacker env -i PATH="$PATH" HOME="$dir/home" KIBO_MCP_CONFIG_DIR="$dir/config" \
    XDG_RUNTIME_DIR="$dir/rt-$1" QT_QPA_PLATFORM=offscreen QT_LOGGING_RULES="vorn.controls.info=true" \
    "$controls" --runner "$runner" >"$dir/$1.log" 2>&1 &
  started=$!
  pids+=($started)
  wait_for "$dir/$1.log" "^vorn.controls: (connected|alert:)"
}
start_controls_as_attacker live
live=$started
grep -q "^vorn.controls: alert:" "$dir/live.log" && fail "the installed Controls is not the owner's app here"
kill "$live"; wait "$live" 2>/dev/null || true

# The attacker's plugins work: the program from the build (no group, its environment its own)
# loads the platform named by Qt's variables.
run_as_attacker "$dir/build-platform.log" env QT_QPA_PLATFORM_PLUGIN_PATH="$evil/platforms" \
  QT_QPA_PLATFORM=evil "$app" --runner "$runner"
[[ -n $(markers) ]] || fail "the attacker's platform plugin was not loaded even without the group"
echo "the attacker's plugin, from the build's program: $(cat "$(markers)")"
rm -f $(markers)

# Each row: Qt's switches as the caller gives them.
rows=(
  "--runner -platformpluginpath $evil/platforms --runner -platform evil"
  "-runner -platformpluginpath $evil/platforms -runner -platform evil"
  "--runner=-x"
  "--runner=-platform"
  "--runner -platform"
  "--runner $runner -platform evil"
  "--runner $runner -platformpluginpath $evil/platforms -platform evil"
  "--runner $runner --platformpluginpath $evil/platforms --platform evil"
  "--runner $runner -platformpluginpath=$evil/platforms -platform=evil"
  "--runner $runner --platformpluginpath=$evil/platforms --platform=evil"
  "--runner $runner -plugin evil"
  "--runner $runner --plugin=evil"
  "--runner $runner -platformtheme evil"
  "--runner $runner -qmljsdebugger=port:3768,block"
  "--runner $runner -qmljsdebugger port:3768,block"
  "--runner $runner --qmljsdebugger=port:3768,block"
  "--runner $runner -style $evil/style"
  "--runner $runner --style=$evil/style"
  "--runner $runner -stylesheet $evil/style/Button.qml"
  "--runner $runner vorn-controls://show -platform evil"
  "--runner $runner -- -platform evil"
  "-platformpluginpath $evil/platforms -platform evil"
  "--runner relative/kibo-mcp"
)
for row in "${rows[@]}"; do
  read -r -a words <<<"$row"
  run_as_attacker "$dir/row.log" "$controls" "${words[@]}"
  [[ $status == 2 ]] || fail "Controls started with '$row' ended with $status: $(cat "$dir/row.log")"
  [[ $(wc -l <"$dir/row.log") == 1 ]] && grep -q "^vorn-controls: .*" "$dir/row.log" \
    || fail "Controls started with '$row' said: $(cat "$dir/row.log")"
  [[ -z $(markers) ]] || fail "Controls started with '$row' loaded: $(markers)"
  echo "$row: $(cat "$dir/row.log")"
done
expect_no_trusted_set_group_id_reachable

# Help needs no display.
run_as_attacker "$dir/help.log" env -u QT_QPA_PLATFORM "$controls" --help
[[ $status == 0 ]] && grep -q "^Usage: vorn-controls \[--runner <program>\] \[<link>\]" "$dir/help.log" \
  || fail "help ended with $status: $(cat "$dir/help.log")"

# Plugins and a qt.conf put beside Controls (by root: the folder is closed to others' writes)
# are never read; Qt's library paths are the installed Qt's plugin folder alone. Each way is
# shown to work on a Qt program that does not confine itself (the Qt Quick Test program): a
# platform theme in the program's folder, found through Qt's library paths, and a qt.conf there
# whose plugin folder holds a platform.
plant() {  # folder
  mkdir -p "$1"/{platforms,platformthemes,generic}
  cp "$platform_plugin" "$1/platforms/"
  cp "$theme_plugin" "$1/platformthemes/"
  cp "$generic_plugin" "$1/generic/"
}
# Runs a copy of the program in a fresh root-only folder with the plant (and the planted
# qt.conf when asked); prints the markers written there.
planted_run() {  # program qt.conf(yes|no) arguments...
  local program=$1 conf=$2
  shift 2
  local folder
  folder=$(mktemp -d "$dir/plain.XXXXXX")
  mkdir -m 700 "$folder/rt"
  plant "$folder"
  [[ $conf == yes ]] && printf '[Paths]\nPrefix=%s\nPlugins=.\n' "$folder" >"$folder/qt.conf"
  cp "$program" "$folder/program"
  env QT_QPA_PLATFORM=offscreen QT_QPA_PLATFORMTHEME=evil XDG_RUNTIME_DIR="$folder/rt" \
    QT_LOGGING_RULES="vorn.controls.info=true" KIBO_MCP_CONFIG_DIR="$dir/root-config" \
    timeout 5 "$folder/program" "$@" >"$folder/log" 2>&1 </dev/null || true
  find "$folder" -name '*.marker' -printf '%P ' 
}
for conf in no yes; do
  loaded=$(planted_run "$views" "$conf" -input "$dir/none" 2>/dev/null)
  [[ -n $loaded ]] || fail "a plain Qt program did not load the plant (qt.conf: $conf)"
  echo "a plain Qt program loads the plant beside it (qt.conf: $conf): $loaded"
  loaded=$(planted_run "$app" "$conf" --runner "$runner")
  [[ -z $loaded ]] || fail "Controls from the build loaded the plant beside it (qt.conf: $conf): $loaded"
done

plant "$install_dir"
printf '[Paths]\nPrefix=%s\nPlugins=.\n' "$install_dir" >"$install_dir/qt.conf"
start_controls_as_attacker plant
planted=$started
grep -q "^vorn.controls: alert:" "$dir/plant.log" && fail "Controls with a plant beside it got an alert"
paths=$(sed -n 's/^vorn.controls: library paths: //p' "$dir/plant.log")
[[ $paths == "$qt_plugins" ]] || fail "Qt's library paths in Controls: '$paths' (expected $qt_plugins)"
kill "$planted"; wait "$planted" 2>/dev/null || true
[[ -z $(markers) ]] || fail "Controls loaded the plant beside it: $(markers)"
echo "library paths in the running Controls: $paths"
grep -q "^vorn.controls: Qt's arguments: vorn-controls$" "$dir/plant.log" \
  || fail "Qt got other arguments: $(grep "Qt's arguments" "$dir/plant.log")"
rm -rf "$install_dir"/{platforms,platformthemes,generic,qt.conf}

# The install step refuses a group whose id another entry shares, and a link at the path.
group_id=$(stat -c %g "$controls")
duplicate=${test_group}d
groupadd -o -g "$group_id" "$duplicate"
refusal=$(sh "$source_dir/packaging/linux/install_controls_identity.sh" "$controls" "$test_group" 2>&1) && status=0 || status=$?
groupdel "$duplicate"
[[ $status != 0 && $refusal == *"the group id $group_id of $test_group is also the group $duplicate"* ]] \
  || fail "a shared group id was taken ($status): $refusal"
ln -s "$controls" "$install_dir/linked"
refusal=$(sh "$source_dir/packaging/linux/install_controls_identity.sh" "$install_dir/linked" "$test_group" 2>&1) && status=0 || status=$?
[[ $status != 0 && $refusal == *"is not an installed program"* ]] || fail "a link was installed: $refusal"
echo "install step: a shared group id and a link refused"

# `cmake --install` into a root-owned prefix: both programs side by side, Controls with its
# identity; `status` takes that install, and Controls started without --runner expects the
# runner beside it.
prefix=$install_dir/prefix
KIBO_CONTROLS_GROUP=$test_group DESTDIR= cmake --install "$build" --prefix "$prefix" --component Unspecified \
  >"$dir/cmake-install.log" 2>&1 || fail "cmake --install failed"
[[ -x $prefix/bin/kibo-mcp && ! -g $prefix/bin/kibo-mcp ]] || fail "kibo-mcp is not installed as a plain program"
[[ $(stat -c '%U %G %a' "$prefix/bin/vorn-controls") == "root $test_group 2755" ]] \
  || fail "vorn-controls installed as $(stat -c '%U %G %a' "$prefix/bin/vorn-controls")"
env HOME="$dir/home" KIBO_MCP_CONFIG_DIR="$dir/root-config" KIBO_MCP_INSTALLED_PROGRAM="$prefix/bin/kibo-mcp" \
  "$prefix/bin/kibo-mcp" status >"$dir/status.log" 2>&1 || true
grep -q "^Controls: $prefix/bin/vorn-controls (installed for its identity)$" "$dir/status.log" \
  || fail "status: $(grep Controls: "$dir/status.log")"
mkdir -m 700 "$dir/rt-prefix"
env -i PATH="$PATH" HOME="$dir/home" KIBO_MCP_CONFIG_DIR="$dir/root-config" XDG_RUNTIME_DIR="$dir/rt-prefix" \
  QT_QPA_PLATFORM=offscreen QT_LOGGING_RULES="vorn.controls.info=true" "$prefix/bin/vorn-controls" \
  >"$dir/prefix.log" 2>&1 &
pids+=($!)
wait_for "$dir/prefix.log" "^vorn.controls: runner: "
grep -q "^vorn.controls: runner: $prefix/bin/kibo-mcp$" "$dir/prefix.log" \
  || fail "Controls expects the runner $(grep "runner: " "$dir/prefix.log")"
echo "cmake --install: both programs in $prefix/bin; Controls expects the runner beside it"
expect_no_trusted_set_group_id_reachable
echo "arguments: ok"
