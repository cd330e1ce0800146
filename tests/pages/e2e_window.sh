#!/usr/bin/env bash
# The window's end-to-end test on a virtual display: starts Xvfb (inside the sandbox's client namespace when
# CTest runs this through 'sandbox.sh run'), gives the window a fresh data folder and runs the driver.
# Usage: e2e_window.sh <qj_window_e2e> <screenshot folder>. Exit 77 (skipped) without Xvfb or ImageMagick.
set -euo pipefail
exe=$1
shots=$2
. "$(dirname "$0")/../app/xvfb.sh"
need_tools Xvfb import

# shellcheck disable=SC2119  # no mktemp options: the default folder
begin_session
# The screen is exactly the window's size, so a screenshot of the screen is one of the window.
start_xvfb "$work" 1240x800x24 || { echo "SKIP: Xvfb açılmadı"; cat "$work/xvfb.log"; exit 77; }
export LIBGL_ALWAYS_SOFTWARE=1
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
mkdir -p "$shots"
rm -f "$shots"/*.png
code=0
"$exe" "$shots" || code=$?
exit "$code"
