#!/usr/bin/env bash
# Screenshots of the prepared pages on a virtual display, one per tab plus the welcome page and the edit
# dialog. Usage: shots.sh <qj_pages_probe> <output folder>.
set -euo pipefail
exe=$1
out=$2
mkdir -p "$out"
work=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1240x800x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
trap 'kill $xvfb_pid 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(tr -d '\n' <"$work/display")"
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" QJ_DATA_DIR="$work/data"
export MESA_SHADER_CACHE_DISABLE=true LIBGL_ALWAYS_SOFTWARE=1
mkdir -p "$HOME"
shot() {
  local name=$1
  shift
  env "$@" "$exe" >"$work/$name.log" 2>&1 &
  local pid=$!
  sleep 3
  import -window root "$out/$name.png"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
for tab in 0 1 2 3 4 5; do shot "tab$tab" QJ_PAGES_TAB=$tab; done
shot welcome QJ_PAGES_SELECT=none
shot setup-form QJ_PAGES_TAB=1 QJ_PAGES_FORM=1
shot dialog QJ_PAGES_DIALOG=1
shot dialog-key QJ_PAGES_DIALOG=key
echo OK
