#!/usr/bin/env bash
# The real vorn-controls under Xvfb, driven with xdotool beside the scripted owner service:
# screenshots of the overview (full and empty), repository page, editor, action page, QR
# sheet, alert and disconnected banner (with the action, overview and repository pages),
# compared with tests/controls/screens/ and kept in
# <out>/ for a person to look at; zbarimg reads the QR sheet's screenshot; Ctrl+R, Ctrl+O,
# Return and Escape; approval with a wrong password, a cancelled prompt and the right one
# (PAM's pam_matrix under pam_wrapper). The wall clock is fixed by faketime.
# screens_test.sh <vorn-controls> <peers folder> <references folder> <out folder> [--update]
# (--update writes the screenshots as the new references, after a person has looked at them)
set -euo pipefail
app=$1 peers=$2 refs=$3 out=$4 update=${5:-}
dir=$(mktemp -d /tmp/kibo-screens.XXXXXX)
mkdir -p "$out"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "== app log"; cat "$dir/app.log"; exit 1; }
wait_for() {  # file, fixed text, times (default 1); at most 20 s
  local times=${3:-1}
  for _ in $(seq 200); do
    (( $(grep -cF -- "$2" "$1" || true) >= times )) && return 0
    sleep 0.1
  done
  fail "no $times x '$2' in $1"
}
requests() { grep -c "\"method\": \"$1\"" "$dir/config/repository-owner.sock.log" || true; }
# Presses a key of a command that works only while the app is idle (the refresh timer makes it
# busy every 3 s): after an idle line, and again when a refresh took the press, until the app
# logs the text (the caller still checks it with wait_for).
press_when_idle() {  # key, text
  for _ in $(seq 5); do
    for _ in $(seq 50); do
      [[ $(grep -F "vorn.controls: " "$dir/app.log" | tail -n 1) == "vorn.controls: idle" ]] && break
      sleep 0.1
    done
    xdotool key "$1"
    for _ in $(seq 30); do grep -qF -- "$2" "$dir/app.log" && return 0; sleep 0.1; done
  done
}

# Clicks a button that works only while the app is idle (a refresh disables it for a moment):
# after an idle line, and again when the click was lost, until the app logs the text the given
# number of times (the caller still checks it with wait_for).
click_when_idle() {  # x, y, text, times
  for _ in $(seq 5); do
    for _ in $(seq 50); do
      [[ $(grep -F "vorn.controls: " "$dir/app.log" | tail -n 1) == "vorn.controls: idle" ]] && break
      sleep 0.1
    done
    click "$1" "$2"
    for _ in $(seq 50); do
      (( $(grep -cF -- "$3" "$dir/app.log" || true) >= $4 )) && return 0
      sleep 0.1
    done
  done
}

# ---- the owner service, PAM and the display
mkdir -p "$dir/config" "$dir/pam.d"
mkdir -m 700 "$dir/runtime"
qrencode -o "$dir/qr.png" "vorn-link:public-key-of-this-mac"
full='{"capabilities": ["t8","t9","t10","t11"],
 "repositories": [{"grant_id": "g1", "root": "/home/owner/alpha", "modes": {"t8": "allow_in_repository", "t9": "ask_each_time", "t10": "disabled", "t11": "custom_mode"}, "state": "active", "epoch": 3, "allowed_test_plans": ["unit", "lint"]}],
 "actions": [{"action_id": "a1", "tool": "t10", "state": "approval_required", "repository_root": "/home/owner/alpha", "display": {"summary": "Run the unit test plan", "plan": "unit"}, "normalized_arguments": {"plan": "unit", "path": "/home/owner/alpha"}},
             {"action_id": "a3", "tool": "t9", "state": "succeeded", "repository_root": "/home/owner/alpha", "receipt": {"ok": true, "exit_code": 0}}],
 "paired_devices": [{"pair_id": "p1", "device_id": "iphone-7F3A", "generation": 2}],
 "attention_devices": [{"pair_id": "p3", "device_id": "ipad-19C2", "generation": 1, "reason": "<b>The pair key expired</b>"}],
 "google_drive": {"connected": true, "state": "connected", "email": "owner@example.com", "last_poll_at": "2026-12-16T10:00:00+00:00"}}'
serve() {  # state JSON
  printf '{"answers": {"state": [{"result": %s}], "link_qr": [{"result": {"png_path": "%s"}}], "*": [{"result": {}}]}}' \
    "$1" "$dir/qr.png" >"$dir/script.new" && mv "$dir/script.new" "$dir/script.json"
}
serve "$full"
python3 "$peers/owner_socket_script.py" "$dir/config/repository-owner.sock" "$dir/script.json" \
  >"$dir/owner.out" 2>&1 &
pids+=($!)
wait_for "$dir/owner.out" READY
runner=$(readlink -f "/proc/${pids[0]}/exe")

echo "$(id -un):right horse battery:vorn-controls" >"$dir/passdb"
module="/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so passdb=$dir/passdb"
printf 'auth required %s\naccount required %s\n' "$module" "$module" >"$dir/pam.d/vorn-controls"

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do [[ -s $dir/display ]] && break; sleep 0.1; done
export DISPLAY=":$(cat "$dir/display")"

env XDG_RUNTIME_DIR="$dir/runtime" KIBO_MCP_CONFIG_DIR="$dir/config" \
  QT_QPA_PLATFORM=xcb QT_QUICK_BACKEND=software QT_LOGGING_RULES="vorn.controls.info=true" \
  PAM_WRAPPER=1 PAM_WRAPPER_SERVICE_DIR="$dir/pam.d" \
  FAKETIME="2026-12-16 10:30:00" FAKETIME_DONT_FAKE_MONOTONIC=1 \
  LD_PRELOAD="libpam_wrapper.so /usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1" \
  "$app" --runner "$runner" >"$dir/app.log" 2>&1 &
pids+=($!)
wait_for "$dir/app.log" "vorn.controls: connected"
window=$(xdotool search --sync --name "^Vorn Controls$" | head -1)
xdotool windowfocus --sync "$window"

# A popup's fade still takes the pointer for a moment; each click comes after a short pause.
click() { sleep 0.5; xdotool mousemove "$1" "$2"; sleep 0.3; xdotool click 1; }
# A screenshot of the window, kept and compared with its reference (a small fuzz for
# antialiasing). It is taken while no refresh runs (the 3 s timer's refreshes show the spinner
# and disable buttons for a moment): idle before, no refresh started during; a shot that still
# differs is taken again a few times, as a busy machine may not have finished a popup's fade.
differ=
take() {
  local lines
  for _ in $(seq 10); do
    sleep 1
    lines=$(wc -l <"$dir/app.log")
    [[ $(grep -E '^vorn.controls: (busy|idle)$' "$dir/app.log" | tail -1) == *busy ]] && continue
    import -window root -crop 1060x720+0+0 +repage "$out/$1.png"
    sleep 0.3
    tail -n +"$((lines + 1))" "$dir/app.log" | grep -q '^vorn.controls: busy$' || return 0
  done
}
shot() {
  if [[ $update == --update ]]; then take "$1"; cp "$out/$1.png" "$refs/$1.png"; return; fi
  [[ -f $refs/$1.png ]] || fail "no reference $refs/$1.png"
  for _ in 1 2 3 4 5; do
    take "$1"
    differ=$(compare -metric AE -fuzz 8% "$refs/$1.png" "$out/$1.png" "$out/$1.diff.png" 2>&1 >/dev/null || true)
    (( ${differ%%.*} <= 1500 )) && return 0
  done
  fail "$1 differs from its reference in $differ pixels"
}

# The pixels of a screenshot in the destructive buttons' red: a destructive button that can be
# pressed has red text, a disabled one the grey of every disabled button.
red_pixels() {  # screenshot
  convert "$1" -fuzz 20% -fill black +opaque '#b3261e' -fill white -opaque '#b3261e' \
    -format '%[fx:round(mean*w*h)]' info:
}

shot overview-full
(( $(red_pixels "$out/overview-full.png") > 0 )) || fail "the enabled Unlink buttons are not red"
click 140 130
wait_for "$dir/app.log" "selection repository g1"
shot repository
click 364 430
wait_for "$dir/app.log" "editor shown"
shot editor
xdotool key Escape
wait_for "$dir/app.log" "editor closed"
click 140 198
wait_for "$dir/app.log" "selection action a1"
shot action

# The QR sheet: its screenshot decodes to the PNG's text; Return presses Done.
click 782 40
wait_for "$dir/app.log" "link QR shown"
shot qr-sheet
[[ $(zbarimg --quiet --raw -Sdisable -Sqrcode.enable "$out/qr-sheet.png") == "vorn-link:public-key-of-this-mac" ]] \
  || fail "the QR sheet's screenshot does not decode to the link text"
xdotool key Return
wait_for "$dir/app.log" "link QR closed"

# Approve with a wrong password: PAM's text in the alert over a window that stays connected.
# (The QR's notice above the page moves the button down; a started operation clears the
# notice.)
click_when_idle 374 660 "password asked" 1
wait_for "$dir/app.log" "password asked"
xdotool type --delay 20 "wrong horse"
xdotool key Return
wait_for "$dir/app.log" "alert: Authentication failure"
shot alert
xdotool key Escape
grep -qxF "vorn.controls: disconnected" "$dir/app.log" && fail "a wrong password disconnected the window"

# The service hangs up: the window is disconnected; this build is not installed, so the banner
# names the install step.
printf '{"answers": {"state": [{"close": true}]}}' >"$dir/script.new" && mv "$dir/script.new" "$dir/script.json"
xdotool key ctrl+r
wait_for "$dir/app.log" "vorn.controls: disconnected"
wait_for "$dir/app.log" "alert: The owner connection closed before a complete response arrived."
xdotool key Escape
shot disconnected
(( $(red_pixels "$out/disconnected.png") == 0 )) || fail "a disabled button of the action page is red"
# While unreachable the overview's Unlink and Disconnect buttons and the repository's Revoke
# look disabled as well.
click 140 68
wait_for "$dir/app.log" "selection overview"
shot disconnected-overview
(( $(red_pixels "$out/disconnected-overview.png") == 0 )) || fail "a disabled button of the overview is red"
click 140 130
wait_for "$dir/app.log" "selection repository g1" 2
shot disconnected-repository
(( $(red_pixels "$out/disconnected-repository.png") == 0 )) || fail "the disabled Revoke Repository is red"
click 140 198
wait_for "$dir/app.log" "selection action a1" 2
(( $(requests decide_action) == 0 )) || fail "a decision was sent without the right password"

# While unreachable (the service now hangs up): the timer stays quiet, Ctrl+O does nothing,
# Ctrl+R refreshes exactly once; once the service answers again, Ctrl+R reconnects.
printf '{"answers": {"state": [{"close": true}]}}' >"$dir/script.new" && mv "$dir/script.new" "$dir/script.json"
before=$(requests state)
xdotool key ctrl+o
xdotool key ctrl+r
wait_for "$dir/app.log" "alert: The owner connection closed before a complete response arrived."
sleep 4
(( $(requests state) == before + 1 )) || fail "Ctrl+R sent $(( $(requests state) - before )) state requests"
grep -qF "folder chooser shown" "$dir/app.log" && fail "Ctrl+O opened the chooser while disabled"
xdotool key Escape
serve "$full"
xdotool key ctrl+r
wait_for "$dir/app.log" "vorn.controls: connected" 2
press_when_idle ctrl+o "folder chooser shown"
wait_for "$dir/app.log" "folder chooser shown"
xdotool key Escape
sleep 0.5

# A cancelled prompt (an alert; the window stays connected), then the right password.
click_when_idle 374 624 "password asked" 2
wait_for "$dir/app.log" "password asked" 2
xdotool key Escape
wait_for "$dir/app.log" "alert: Owner authentication was cancelled."
xdotool key Escape
click_when_idle 374 624 "password asked" 3
wait_for "$dir/app.log" "password asked" 3
xdotool type --delay 20 "right horse battery"
xdotool key Return
for _ in $(seq 100); do (( $(requests decide_action) == 1 )) && break; sleep 0.1; done
(( $(requests decide_action) == 1 )) || fail "the approval was not sent"
grep -F '"decide_action"' "$dir/config/repository-owner.sock.log" | grep -qF '"decision": "approve"' \
  || fail "the decision sent was not an approval"

# The empty overview.
serve '{"repositories": [], "actions": [], "capabilities": []}'
click 140 68
xdotool key ctrl+r
sleep 1
shot overview-empty
echo "screens: ok"
