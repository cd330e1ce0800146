#!/usr/bin/env bash
# Two program windows on one data folder, on a virtual display. Both start with no data file; the second
# window changes the theme first (a stored change, so it saves), then the first window does the same. The
# first window must not overwrite the second one's file: it shows the red error notice instead, and the
# data file stays as the second window wrote it.
# Usage: two_windows_xvfb.sh <program>. Exit 77 (skipped) without Xvfb, xdotool or ImageMagick.
set -euo pipefail
exe=$1
. "$(dirname "$0")/xvfb.sh"
need_tools Xvfb xdotool import convert cmp

# shellcheck disable=SC2119  # no mktemp options: the default folder
begin_session
a_pid=""
b_pid=""
session_pids="a_pid b_pid"
fail() { echo "FAIL: $*"; exit 1; }

start_xvfb "$work" 1400x900x24 || { echo "FAIL: Xvfb açılmadı"; cat "$work/xvfb.log"; exit 1; }
export LIBGL_ALWAYS_SOFTWARE=1
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
unset QJ_RENDERER VK_ICD_FILENAMES

# Pixels of the error notice's red in the notice corner of a screenshot.
notice_red() {
  convert "$1" -crop 420x120+800+50 -format %c histogram:info:- | grep -E '\( *220, *38, *38\)' |
    awk '{s += $1} END {print s + 0}'
}

"$exe" >"$work/a.log" 2>&1 &
# shellcheck disable=SC2034  # end_session stops it by name (session_pids)
a_pid=$!
wa=$(new_window) || { cat "$work/a.log"; fail "birinci pencere görünmedi"; }
wait_drawn "$wa" || fail "birinci pencere 60 saniyede çizilmedi"
sleep 1
"$exe" >"$work/b.log" 2>&1 &
# shellcheck disable=SC2034  # end_session stops it by name (session_pids)
b_pid=$!
wb=$(new_window "$wa") || { cat "$work/b.log"; fail "ikinci pencere görünmedi"; }
wait_drawn "$wb" || fail "ikinci pencere 60 saniyede çizilmedi"
sleep 1

click_theme "$wb"
# the save, then a few frames in which a notice would show (a loaded machine may take a while for both)
for _ in $(seq 60); do [ -s "$QJ_DATA_DIR/veri.dat" ] && break; sleep 0.5; done
[ -s "$QJ_DATA_DIR/veri.dat" ] || fail "ikinci pencere 30 saniyede kaydetmedi"
sleep 2
cp "$QJ_DATA_DIR/veri.dat" "$work/b.dat"
import -window root "$work/b.png"
[ "$(notice_red "$work/b.png")" -lt 100 ] || fail "kaydeden pencerede hata bildirimi var"

click_theme "$wa"
# until the notice shows (up to 30 s)
for _ in $(seq 30); do
  sleep 1
  import -window root "$work/a.png"
  [ "$(notice_red "$work/a.png")" -gt 2000 ] && break
done
[ -n "${QJ_WINDOW_SHOTS:-}" ] && cp "$work/a.png" "$QJ_WINDOW_SHOTS/two-windows-first.png"
[ "$(notice_red "$work/a.png")" -gt 2000 ] || fail "birinci pencerede hata bildirimi görünmedi"
cmp -s "$QJ_DATA_DIR/veri.dat" "$work/b.dat" || fail "birinci pencere ikincinin kaydının üzerine yazdı"
compgen -G "$QJ_DATA_DIR/*.tmp*" >/dev/null && fail "geçici dosya kaldı: $(ls "$QJ_DATA_DIR")"

echo "OK"
