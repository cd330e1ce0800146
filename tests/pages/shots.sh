#!/usr/bin/env bash
# Screenshots of the prepared pages on a virtual display, one per tab plus the welcome page and the edit
# dialog. Usage: shots.sh <qj_pages_probe> <output folder>.
set -euo pipefail
exe=$1
out=$2
mkdir -p "$out"
. "$(dirname "$0")/../app/xvfb.sh"
# shellcheck disable=SC2119  # no mktemp options: the default folder
begin_session
start_xvfb "$work" 1240x800x24 || { echo "Xvfb açılmadı" >&2; exit 1; }
export LIBGL_ALWAYS_SOFTWARE=1
shot() {
  local name=$1
  shift
  env "$@" "$exe" >"$work/$name.log" 2>&1 &
  app_pid=$!
  sleep 3
  import -window root "$out/$name.png"
  kill "$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
  app_pid=""
}
for tab in 0 1 2 3 4 5; do shot "tab$tab" QJ_PAGES_TAB=$tab; done
shot welcome QJ_PAGES_SELECT=none
shot setup-form QJ_PAGES_TAB=1 QJ_PAGES_FORM=1
shot dialog QJ_PAGES_DIALOG=1
shot dialog-key QJ_PAGES_DIALOG=key
echo OK
