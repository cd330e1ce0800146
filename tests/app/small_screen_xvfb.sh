#!/usr/bin/env bash
# The window on small screens and under quick keys, through the real window on a virtual display (each
# input followed by a wait without input, then a screenshot that is checked here and left in the shots
# folder):
#   1. a 1366 × 768 screen (a laptop's): the window opens whole on it, the console's buttons inside it;
#   2. a 980 × 620 screen (the smallest window): the console's header, with a 29-character server name in
#      its title, ends before the toolbar ("Diğer işler" and the buttons);
#   3. Escape pressed and released in one batch of events (no delay between the two) closes the settings
#      window every time.
# Usage: small_screen_xvfb.sh <window probe> <shots folder>. Exit 77 without the tools.
set -euo pipefail
exe=$1
shots=$2
. "$(dirname "$0")/xvfb.sh"
need_tools Xvfb xdotool xwininfo import convert

# shellcheck disable=SC2119  # no mktemp options: the default folder
begin_session
export LIBGL_ALWAYS_SOFTWARE=1
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
unset QJ_RENDERER VK_ICD_FILENAMES
mkdir -p "$shots"

fail() { echo "FAIL [$screen]: $*"; exit 1; }

long_name="Frankfurt-Almanya-Yedek-Sunucu"  # 29 characters... and one more letter than the issue's case
long_name=${long_name:0:29}
light_panel="246,247,249"

# The window's outer geometry as "X Y W H".
window_geometry() {
  local id
  id=$(xdotool search --name '^NERKO Rizur Azedaziz$' | head -1)
  xwininfo -id "$id" | awk '/Absolute upper-left X/{x=$NF} /Absolute upper-left Y/{y=$NF}
    /^ *Width:/{w=$NF} /^ *Height:/{h=$NF} END{print x, y, w, h}'
}

start_window() {
  screen=$1
  run_name=$screen
  echo "== $screen"
  start_xvfb "$work" "$screen"x24 || { echo "FAIL: Xvfb açılmadı"; cat "$work/xvfb.log"; exit 1; }
  rm -rf "$QJ_DATA_DIR"
  "$exe" --seed-store "$long_name"
  "$exe" >"$work/$screen.log" 2>&1 &
  app_pid=$!
  for _ in $(seq 80); do
    xdotool search --name '^NERKO Rizur Azedaziz$' >/dev/null 2>&1 && break
    sleep 0.5
  done
  # shellcheck disable=SC2119  # the root window and the default wait
  wait_drawn || fail "the window drew nothing within 60 s"
  shot start 3
  read -r wx wy ww wh < <(window_geometry)
  # A command in the Terminal tab, run by Enter pressed and released in one batch: its console shows.
  xdotool mousemove $((wx + 654)) $((wy + 120))
  sleep 0.4
  xdotool click 1
  sleep 1
  xdotool mousemove $((wx + 500)) $((wy + 222))
  sleep 0.4
  xdotool click 1
  sleep 0.5
  xdotool type --delay 120 "uname"
  sleep 0.5
  xdotool keydown Return keyup Return
  shot konsol 3
  sw=${screen%x*}
  sh=${screen#*x}
  # shellcheck disable=SC2015  # the middle parts are only tests
  [ "$wx" -ge 0 ] && [ "$wy" -ge 0 ] && [ $((wx + ww)) -le "$sw" ] && [ $((wy + wh)) -le "$sh" ] ||
    fail "the window (${ww}x${wh} at $wx,$wy) does not lie on the ${screen} screen"
  # The console's log box (its fill in the light theme) in the window's lower half, whole on the screen.
  local half=$((wh / 2))
  read -r cw ch _ cy < <(box_of "$shot" "16,22,29" 0.5 "${ww}x$((wh - half))+$wx+$((wy + half))")
  cy=$((cy + half))
  # shellcheck disable=SC2015  # the middle part is only a test
  [ "$cw" -gt 500 ] && [ "$ch" -gt 60 ] || fail "no console log box in the window ($shot)"
  # The console's header row with its toolbar, just above the log box and the result line.
  strip="${ww}x40+$wx+$((wy + cy - 60))"
}

stop_window() {
  kill "$app_pid"
  wait "$app_pid" 2>/dev/null || true
  app_pid=""
  kill "$xvfb_pid"
  wait "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=""
}

# ---- 1. a laptop screen ----
start_window 1366x768
# shellcheck disable=SC2015  # the middle part is only a test
[ "$ww" -le 1240 ] && [ "$wh" -le 768 ] || fail "window ${ww}x${wh}, larger than it should be"
[ "$wh" -eq 768 ] || fail "window ${wh} points high: it should fill the screen's height"
# The toolbar's buttons (their fill) reach to the window's right edge, which is on the screen: "Gizle" is
# there to press.
read -r bw _ bx _ < <(box_of "$shot" "230,230,230" 0.5 "$strip")
# shellcheck disable=SC2015  # the middle part is only a test
[ "$bw" -gt 150 ] && [ $((bx + bw)) -ge $((ww - 20)) ] || fail "the console's buttons are not all there ($shot)"

# ---- 3. Escape in one batch closes the settings window, every time ----
for i in 1 2 3 4 5 6; do
  # "Ayarlar" at the top right of the window.
  xdotool mousemove $((wx + ww - 43)) $((wy + 19))
  sleep 0.4
  xdotool click 1
  shot "ayarlar-$i" 1.5
  [ "$(pixel "$shot" $((wx + 120)) $((wy + 700)))" != "$light_panel" ] || fail "try $i: Ayarlar did not open ($shot)"
  xdotool keydown Escape keyup Escape
  shot "escape-$i" 1.5
  [ "$(pixel "$shot" $((wx + 120)) $((wy + 700)))" = "$light_panel" ] ||
    fail "try $i: a quick Escape did not close the settings window ($shot)"
done
stop_window

# ---- 2. the smallest window ----
start_window 980x620
# shellcheck disable=SC2015  # the middle part is only a test
[ "$ww" -eq 980 ] && [ "$wh" -eq 620 ] || fail "window ${ww}x${wh} on a 980x620 screen"
# The job picker's field (its own fill) opens the toolbar; the header's grey stage and time (and every
# other grey of the header) end before it, and they are there.
read -r pw _ px _ < <(box_of "$shot" "251,252,253" 0.3 "$strip")
[ "$pw" -ge 150 ] || fail "no job picker in the console's header row ($shot)"
read -r hw _ _ _ < <(box_of "$shot" "132,140,153" 10 "${px}x40+$wx+$((wy + cy - 60))")
[ "$hw" -gt 60 ] || fail "no stage and elapsed time in the console's header ($shot)"
# Nothing but the panel's colour in the last points before the picker: no text runs into it.
[ "$(convert "$shot" -crop "6x40+$((wx + px - 10))+$((wy + cy - 60))" +repage -fuzz 2% -fill black \
  -opaque "rgb($light_panel)" -format '%[fx:maxima]' info:)" = 0 ] ||
  fail "the header runs into the toolbar: text just left of the picker at $px ($shot)"
stop_window
echo "OK"
