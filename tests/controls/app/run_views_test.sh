#!/usr/bin/env bash
# Runs the Qt Quick views test offscreen under pam_wrapper: the "vorn-controls" service checks
# this user's password against a pam_matrix file ("right horse battery").
# run_views_test.sh <test program> <qml folder> [test function...]
set -euo pipefail
program=$1 qml=$2
shift 2
dir=$(mktemp -d /tmp/kibo-views-pam.XXXXXX)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/pam.d"
echo "$(id -un):right horse battery:vorn-controls" >"$dir/passdb"
module="/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so passdb=$dir/passdb"
printf 'auth required %s\naccount required %s\n' "$module" "$module" >"$dir/pam.d/vorn-controls"
mkdir -m 700 "$dir/runtime"
env PAM_WRAPPER=1 PAM_WRAPPER_SERVICE_DIR="$dir/pam.d" LD_PRELOAD=libpam_wrapper.so \
  QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software XDG_RUNTIME_DIR="$dir/runtime" \
  "$program" -input "$qml" "$@"
