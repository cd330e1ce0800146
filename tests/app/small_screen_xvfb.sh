#!/usr/bin/env bash
# The window on small screens and under quick keys, through the real window on a virtual display (each
# input followed by a wait without input, then a screenshot that is checked here and left in the shots
# folder):
#   1. a 1366 × 768 screen (a laptop's): the window opens whole on it, the console's buttons inside it;
#   2. a 980 × 620 screen (the smallest window): the console's header, with a 29-character server name in
#      its title, ends before the toolbar ("Diğer işler" and the buttons);
#   3. Escape pressed and released in one batch of events (no delay between the two) closes the settings
#      window every time;
#   2b. on that window a server with a 70-character name: its page title ends in "…" before the header's
#      buttons;
#   4. a 1366 × 768 screen with the status of an installed set: a notice lies below the page header and a
#      click on it reaches nothing under it, while the header's buttons stay in reach; Escape closes the
#      console's "Diğer işler" list; a refused deploy (Kurulum) and a refused rotation (Yönetim) show their
#      message in view, the latter under the rotation row.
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
name70="Istanbul-Avrupa-Yakasi-Yedek-Proxy-Sunucusu-Numara-Bir-Cok-Uzun-Isimli"
light_panel="246,247,249"

# The window's outer geometry as "X Y W H".
window_geometry() {
  local id
  id=$(xdotool search --name '^NERKO Rizur Azedaziz$' | head -1)
  xwininfo -id "$id" | awk '/Absolute upper-left X/{x=$NF} /Absolute upper-left Y/{y=$NF}
    /^ *Width:/{w=$NF} /^ *Height:/{h=$NF} END{print x, y, w, h}'
}

# launch_window SCREEN RUN [SEED ARGUMENTS...]: the program on a fresh SCREEN with its data folder seeded
# by the probe's --seed-store with the arguments given; its output goes to $applog. Sets wx wy ww wh.
launch_window() {
  screen=$1
  run_name=$2
  shift 2
  echo "== $run_name"
  start_xvfb "$work" "$screen"x24 || { echo "FAIL: Xvfb açılmadı"; cat "$work/xvfb.log"; exit 1; }
  rm -rf "$QJ_DATA_DIR"
  "$exe" --seed-store "$@"
  applog="$work/$run_name.log"
  "$exe" >"$applog" 2>&1 &
  app_pid=$!
  for _ in $(seq 80); do
    xdotool search --name '^NERKO Rizur Azedaziz$' >/dev/null 2>&1 && break
    sleep 0.5
  done
  # shellcheck disable=SC2119  # the root window and the default wait
  wait_drawn || fail "the window drew nothing within 60 s"
  shot start 3
  read -r wx wy ww wh < <(window_geometry)
}

start_window() {
  launch_window "$1" "$1" "$long_name" "${2:-}"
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
start_window 980x620 "$name70"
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

# The second server, with a 70-character name: its page's title is shortened with "…" before the
# header's buttons. (The row sits under the first one in the list.)
xdotool mousemove $((wx + 150)) $((wy + 165))
sleep 0.4
xdotool click 1
shot uzun-ad 3
# "Bağlantıyı test et" (the accent fill) opens the buttons on the header's row.
head_strip="$((ww - 280))x44+$((wx + 280))+$((wy + 50))"
read -r bw bh bx by < <(box_of "$shot" "23,87,255" 1 "$head_strip")
[ "$bw" -gt 80 ] || fail "no \"Bağlantıyı test et\" in the page header ($shot)"
# The title's ink (the theme's text colour) on the buttons' rows, left of the buttons' right end.
read -r tw th tx ty < <(box_of "$shot" "14,17,22" 5 "$((bx + bw))x$((bh + 10))+$((wx + 280))+$((wy + 50 + by - 5))")
[ "$tw" -gt 200 ] || fail "no page title beside the buttons ($shot)"
[ $((tx + tw)) -le $((bx - 4)) ] || fail "the title runs to $((tx + tw)), under the buttons that start at $bx ($shot)"
[ $((tx + tw)) -ge $((bx - 60)) ] || fail "the title ends at $((tx + tw)), far before the buttons at $bx: not the long name ($shot)"
# It ends in "…": in the last 12 points of the title only dots sit low on the line, nothing stands above them.
[ "$(convert "$shot" -crop "12x$((th * 55 / 100))+$((wx + 280 + tx + tw - 12))+$((wy + 50 + by - 5 + ty))" +repage \
  -fuzz 25% -fill white +opaque "rgb(14,17,22)" -fill black -opaque "rgb(14,17,22)" -negate -format '%[fx:maxima]' info:)" = 0 ] ||
  fail "the title does not end in an ellipsis ($shot)"
stop_window

# ---- 4. a laptop screen, with the status of an installed set (QJ_PROBE_STATUS) ----
export QJ_PROBE_STATUS=1
launch_window 1366x768 1366x768-kurulu

# How many jobs of one kind ("durum" or "komut") the probe has run.
runs() { grep -c "^$1 " "$applog" || true; }
# wait_runs KIND N: waits (up to 60 s) until the probe has run N jobs of that kind.
wait_runs() {
  for _ in $(seq 120); do
    [ "$(runs "$1")" -ge "$2" ] && return 0
    sleep 0.5
  done
  fail "$1 did not run $2 times ($(runs "$1"))"
}
# The notices' fill (success) in the page's right part above the console (whose result line has the
# same green): "W H X Y" in screen points, or "0 0 0 0".
notice_box() {
  local b
  b=$(box_of "$shot" "5,150,105" 1 "460x$((console_top - wy - 46))+$((wx + ww - 460))+$((wy + 46))")
  read -r nw nh nx ny <<<"$b"
  [ "$nw" -gt 300 ] || { echo "0 0 0 0"; return; }
  echo "$nw $nh $((wx + ww - 460 + nx)) $((wy + 46 + ny))"
}
# covers "W H X Y" X Y: the box holds the point.
covers() {
  local w h x y
  read -r w h x y <<<"$1"
  [ "$w" -gt 0 ] && [ "$2" -ge "$x" ] && [ "$2" -lt $((x + w)) ] && [ "$3" -ge "$y" ] && [ "$3" -lt $((y + h)) ]
}
# no_notices NAME: screenshots (named NAME) until no notice shows; up to 20 s.
no_notices() {
  for _ in $(seq 40); do
    shot "$1" 0.5
    [ "$(notice_box)" = "0 0 0 0" ] && return 0
  done
  fail "the notices do not go away ($shot)"
}
click_at() {
  xdotool mousemove "$1" "$2"
  sleep 0.4
  xdotool click 1
}

wait_runs durum 1  # the page's first status read
shot durum 2
# The console (the first read's job): its header row starts 60 points above its log box.
read -r cw _ _ cy < <(box_of "$shot" "16,22,29" 0.5 "${ww}x$((wh / 2))+$wx+$((wy + wh / 2))")
[ "$cw" -gt 500 ] || fail "no console log box ($shot)"
cy=$((wy + wh / 2 + cy))
console_top=$((cy - 60))
# The selected tab's label ("Genel", in its own blue) gives the tab bar's row.
read -r _ lh _ ly < <(box_of "$shot" "14,63,199" 5 "$((ww - 280))x$((wh / 2))+$((wx + 280))+$wy")
[ "$lh" -gt 5 ] || fail "no tab bar ($shot)"
tab_y=$((wy + ly + lh / 2))
# The header's first button ("Bağlantıyı test et"); "Durumu yenile" is the next one to its right.
read -r bw bh bx by < <(box_of "$shot" "23,87,255" 1 "$((ww - 280))x44+$((wx + 280))+$((wy + 50))")
[ "$bw" -gt 80 ] || fail "no \"Bağlantıyı test et\" in the page header ($shot)"
refresh_x=$((wx + 280 + bx + bw + 50))
refresh_y=$((wy + 50 + by + bh / 2))

# ---- 4a. a notice takes the clicks on it; the header's buttons stay in reach while it shows ----
# The Terminal tab with a command typed: "Çalıştır" at the right end of the command row.
click_at $((wx + 654)) "$tab_y"
shot terminal 2
# The command field: the first patch of the text fields' fill below the tab bar.
read -r fw fh fx fy < <(blobs_of "$shot" "251,252,253" "$((ww - 280))x$((wh - 300))+$((wx + 280))+$((tab_y + 20))" | head -1)
[ "$fw" -gt 300 ] || fail "no command field ($shot)"
click_at $((wx + 280 + fx + 40)) $((tab_y + 20 + fy + fh / 2))
xdotool type --delay 120 "uname"
# Every notice gone, so that "Çalıştır" shows undisturbed.
no_notices bos
read -r rw rh rx ry < <(box_of "$shot" "23,87,255" 1 "200x$((wh - 300))+$((wx + ww - 200))+$((tab_y + 20))")
[ "$rw" -gt 40 ] || fail "no \"Çalıştır\" at the end of the command row ($shot)"
run_x=$((wx + ww - 200 + rx + rw / 2))
run_y=$((tab_y + 20 + ry + rh / 2))
# "Durumu yenile" (the status read ends at once), then a click at once on its notice, which lies over
# "Çalıştır". A notice lives 6 s: a click that went out more than 4 s after the read is no proof and the
# round is repeated.
proof=""
for try in 1 2 3 4 5; do
  [ "$try" = 1 ] || no_notices "bos-$try"
  d=$(runs durum)
  k=$(runs komut)
  click_at "$refresh_x" "$refresh_y"
  wait_runs durum $((d + 1))
  t0=$(date +%s%N)
  shot "yenile-$try" 0.3
  box=$(notice_box)
  [ "$box" != "0 0 0 0" ] || continue
  read -r _ _ _ ny <<<"$box"
  [ "$ny" -ge $((refresh_y + bh / 2)) ] || fail "the notice ($box) covers the page header's buttons ($shot)"
  covers "$box" "$run_x" "$run_y" || fail "the notice ($box) does not lie over \"Çalıştır\" ($shot)"
  xdotool mousemove "$run_x" "$run_y"
  sleep 0.3
  xdotool click 1
  [ $((($(date +%s%N) - t0) / 1000000)) -lt 4000 ] || continue
  # The header's "Durumu yenile", pressed while the notice shows, starts its job.
  click_at "$refresh_x" "$refresh_y"
  shot "bildirime-tik-$try" 0.3
  proof=yes
  break
done
[ -n "$proof" ] || fail "no round clicked the notice within 4 s of its status read"
wait_runs durum $((d + 2))
# Once the notices are gone, nothing else has run: the click on the notice reached nothing under it.
no_notices bildirimsiz
[ "$(runs komut)" = "$k" ] || fail "the click on the notice ran the command under it"
[ "$(runs durum)" = $((d + 2)) ] || fail "$(runs durum) status reads, $((d + 2)) expected"
# The same spot without a notice is "Çalıştır".
click_at "$run_x" "$run_y"
wait_runs komut $((k + 1))
shot komut 2
no_notices komut-bitti

# ---- 4b. Escape closes the console's "Diğer işler" list ----
read -r pw ph px py < <(box_of "$shot" "251,252,253" 0.3 "${ww}x40+$wx+$((cy - 60))")
[ "$pw" -ge 150 ] || fail "no job picker in the console's header row ($shot)"
xdotool mousemove $((wx + px + pw / 2)) $((cy - 60 + py + ph / 2))
shot isler-kapali 1.5
closed=$shot
xdotool click 1
shot isler-acik 1.5
[ "$(compare -metric AE -fuzz 2% "$closed" "$shot" null: 2>&1 || true)" -gt 2000 ] || fail "\"Diğer işler\" did not open ($shot)"
xdotool keydown Escape keyup Escape
shot isler-escape 1.5
[ "$(compare -metric AE -fuzz 2% "$closed" "$shot" null: 2>&1 || true)" -lt 200 ] ||
  fail "Escape did not close \"Diğer işler\" ($shot)"

# ---- 4c. a refused value's message shows in view, under the row that was pressed ----
# (The red of small text is never quite the message's colour: hence the wide fuzz.)
# page_bottom: the console's top, the tab body's lowest visible point.
page_bottom=$((cy - 60 - 30))
# refused TAB_X WHAT: the tab, scrolled to its end.
scrolled_tab() {
  click_at "$1" "$tab_y"
  xdotool mousemove $((wx + ww / 2)) $((tab_y + 80))
  sleep 0.4
  xdotool click --repeat 15 --delay 80 5
  shot "$2" 2
}
# Kurulum: "Kurulumu başlat" (the lowest accent fill) with the prefix left empty.
scrolled_tab $((wx + 376)) kurulum
mapfile -t fills < <(blobs_of "$shot" "23,87,255" "$((ww - 280))x$((page_bottom - tab_y - 20))+$((wx + 280))+$((tab_y + 20))")
[ ${#fills[@]} -gt 0 ] || fail "no button in the Kurulum tab ($shot)"
read -r dw dh dx dy <<<"${fills[-1]}"
click_at $((wx + 280 + dx + dw / 2)) $((tab_y + 20 + dy + dh / 2))
shot kurulum-ret 2
read -r ew _ _ ey < <(box_of "$shot" "220,38,38" 20 "$((ww - 280))x$((page_bottom - tab_y - 20))+$((wx + 280))+$((tab_y + 20))")
[ "$ew" -gt 50 ] || fail "the refused deploy shows no message in view ($shot)"
# Yönetim: rotation 0 and "Aç" (the lowest accent fill of the right column).
scrolled_tab $((wx + 520)) yonetim
col=$((wx + 280 + (ww - 280) / 2))
mapfile -t fills < <(blobs_of "$shot" "23,87,255" "$((wx + ww - col))x$((page_bottom - tab_y - 20))+$col+$((tab_y + 20))")
[ ${#fills[@]} -gt 0 ] || fail "no button in the Yönetim tab's right column ($shot)"
read -r aw ah ax ay <<<"${fills[-1]}"
ax=$((col + ax))
ay=$((tab_y + 20 + ay))
# The minutes field: left of "dk" and the button.
click_at $((ax - 60)) $((ay + ah / 2))
# Ctrl held while "a" goes down and up: the whole text selected, then replaced.
xdotool keydown ctrl
sleep 0.15
xdotool key a
xdotool keyup ctrl
xdotool type --delay 120 "0"
click_at $((ax + aw / 2)) $((ay + ah / 2))
shot yonetim-ret 2
read -r ew _ _ ey < <(box_of "$shot" "220,38,38" 20 "$((wx + ww - col))x$((page_bottom - tab_y - 20))+$col+$((tab_y + 20))")
[ "$ew" -gt 50 ] || fail "the refused rotation shows no message in view ($shot)"
# shellcheck disable=SC2015  # the middle part is only a test
[ $((tab_y + 20 + ey)) -gt "$ay" ] && [ $((tab_y + 20 + ey)) -lt $((ay + 120)) ] ||
  fail "the message stands at $((tab_y + 20 + ey)), not under the rotation row at $ay ($shot)"
stop_window
echo "OK"
