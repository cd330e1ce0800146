#!/usr/bin/env bash
# The real program on a data file that does not open, on a virtual display. A first run saves twice (the
# top bar's theme button is a stored change), so that veri.dat.yedek holds a good data file; then veri.dat
# is damaged. The next window shows the load error in red and saves over the damaged file: the backup must
# stay the good file through every save of that window, and the damaged file is kept under its own name. A
# third window opens the new file without the red line, and its save keeps the file it replaces as usual.
# Usage: damaged_file_xvfb.sh <program> [folder for the screenshots]. Exit 77 (skipped) without Xvfb,
# xdotool or ImageMagick.
set -euo pipefail
exe=$1
shots_dir=${2:-}
. "$(dirname "$0")/xvfb.sh"
need_tools Xvfb xdotool import convert cmp

# shellcheck disable=SC2119  # no mktemp options: the default folder
begin_session
fail() { echo "FAIL: $*"; exit 1; }

start_xvfb "$work" 1400x900x24 || { echo "FAIL: Xvfb açılmadı"; cat "$work/xvfb.log"; exit 1; }
export LIBGL_ALWAYS_SOFTWARE=1
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
unset QJ_RENDERER VK_ICD_FILENAMES
data=$QJ_DATA_DIR

# Starts the program and waits for its window's first frame; the window id goes to `win`.
start_window() {
  "$exe" >"$work/$1.log" 2>&1 &
  app_pid=$!
  # shellcheck disable=SC2119  # any program window
  win=$(new_window) || { cat "$work/$1.log"; fail "$1: pencere görünmedi"; }
  wait_drawn "$win" || fail "$1: pencere 60 saniyede çizilmedi"
  sleep 1
}

stop_window() {
  kill "$app_pid"
  wait "$app_pid" || true
  app_pid=""
}

# Clicks the top bar's theme button, then waits until veri.dat is no longer the file it was (up to 30 s).
save_by_theme() {
  local before="$work/before.dat"
  rm -f "$before"
  [ -f "$data/veri.dat" ] && cp "$data/veri.dat" "$before"
  click_theme "$win"
  for _ in $(seq 60); do
    if [ -f "$data/veri.dat" ] && ! { [ -f "$before" ] && cmp -s "$before" "$data/veri.dat"; }; then return 0; fi
    sleep 0.5
  done
  fail "$1: kaydedilmedi"
}

# Height in pixels of the box around the error red's text (the red line) on the screen; 0 without any.
red_height() {
  import -window root "$work/$1.png"
  [ -n "$shots_dir" ] && { mkdir -p "$shots_dir"; cp "$work/$1.png" "$shots_dir/$1.png"; }
  local box
  read -ra box <<<"$(box_of "$work/$1.png" 220,38,38 15)"
  echo "${box[1]}"
}

# 1. A good data file and its backup.
start_window first
save_by_theme "ilk kayıt"
save_by_theme "ikinci kayıt"
[ -s "$data/veri.dat.yedek" ] || fail "yedek yazılmadı"
stop_window
cp "$data/veri.dat.yedek" "$work/good.dat"

# 2. veri.dat damaged: the red line, then two saves that leave the backup alone.
head -c 996 /dev/urandom | cat <(printf QJY1) - >"$work/damaged.dat"
cp "$work/damaged.dat" "$data/veri.dat"
start_window damaged
# The load error alone fits one line; the words about the backup make it two.
[ "$(red_height damaged-start)" -ge 20 ] || fail "okunamayan dosyanın kırmızı satırı yedeği söylemiyor"
save_by_theme "bozuk dosyadan sonra ilk kayıt"
cmp -s "$data/veri.dat.yedek" "$work/good.dat" || fail "ilk kayıt yedeğin üzerine yazdı"
kept=$(compgen -G "$data/veri.dat.okunamadi-*" || true)
[ "$(echo "$kept" | grep -c .)" = 1 ] || fail "okunamayan dosyanın kopyası yok ya da birden çok: $(ls "$data")"
cmp -s "$kept" "$work/damaged.dat" || fail "saklanan kopya okunamayan dosya değil"
save_by_theme "bozuk dosyadan sonra ikinci kayıt"
cmp -s "$data/veri.dat.yedek" "$work/good.dat" || fail "ikinci kayıt yedeğin üzerine yazdı"
stop_window

# 3. The new file opens: no red line, and a save makes the file it replaces the backup again.
start_window reopened
[ "$(red_height reopened-start)" = 0 ] || fail "yeni dosya açılmadı: kırmızı satır var"
cp "$data/veri.dat" "$work/current.dat"
save_by_theme "yeniden açılınca kayıt"
cmp -s "$data/veri.dat.yedek" "$work/current.dat" || fail "açılan dosyanın kaydı yedeği yenilemedi"
compgen -G "$data/*.tmp*" >/dev/null && fail "geçici dosya kaldı: $(ls "$data")"

echo "OK"
