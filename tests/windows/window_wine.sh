#!/usr/bin/env bash
# The Windows program's window under wine on a virtual display, run by CTest inside the sandbox's client
# namespace (wine's sockets live in its wineserver, which is started here, in that namespace):
#   1. Vulkan (wine's Vulkan to lavapipe): the window draws, its title is right, no second process;
#   2. QJ_RENDERER=opengl (wine's OpenGL to llvmpipe): the same;
#   3. no Vulkan (vulkan-1.dll switched off): the program starts itself again with QJ_RENDERER=opengl, the
#      child draws the window and the parent ends with the child's exit code;
#   4. a server is added and its connection tested through the window with real input events (xdotool),
#      the window is closed normally (exit code 0), and a second run opens the data file the first wrote;
#   5. no renderer can start (Vulkan switched off, a display without GLX for OpenGL): the child started with
#      OpenGL shows the start-failure text in an error box, and closing it ends both runs with 0.
# Usage: window_wine.sh <nerko.exe> [screenshot folder]. Exit 77 (skipped) without nerko.exe, wine, Xvfb,
# ImageMagick or xdotool.
set -euo pipefail
exe=$1
shots=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
[ -f "$exe" ] || { echo "SKIP: $exe yok (tools/windows.sh)"; exit 77; }
. "$here/../app/xvfb.sh"
need_tools Xvfb xwininfo import convert identify compare xdotool
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
[ -x "$wine" ] || { echo "SKIP: wine64 yok"; exit 77; }
[ -n "${QJ_SB_HOST:-}" ] || { echo "SKIP: sandbox yok (sandbox.sh run ile çalıştırın)"; exit 77; }

begin_session "$PWD/wine-window.XXXXXX"
session_stop() {
  WINEPREFIX="$work/prefix" "$wineserver" -k >/dev/null 2>&1 || true
  WINEPREFIX="$work/prefix" "$wineserver" -w >/dev/null 2>&1 || true
}
fail() {
  echo "FAIL: $*"
  [ -n "$shots" ] && cp "$work"/*.png "$shots/" 2>/dev/null
  for p in $(nerko_pids); do echo "  süreç $p: $(tr '\0' ' ' <"/proc/$p/cmdline")"; done
  exit 1
}

start_xvfb "$work" 1400x900x24 || { echo "FAIL: Xvfb açılmadı"; cat "$work/xvfb.log"; exit 1; }
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset QJ_RENDERER VK_ICD_FILENAMES
mkdir -p "$WINEPREFIX"
"$wineserver" -p >/dev/null 2>&1 </dev/null
"$wine" wineboot.exe -i >/dev/null 2>&1 </dev/null
[ -n "$shots" ] && mkdir -p "$shots"

# Inside wine, Z: is the Linux root.
winpath() { local p=$1; echo "Z:${p//\//\\}"; }
# The program's Linux processes (one per Windows process) in this run's wine prefix.
nerko_pids() {
  local p
  for p in $(pgrep -f '^[^ ]*nerko\.exe( |$)' || true); do
    tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && echo "$p"
  done
  return 0
}
renderer_of() { tr '\0' '\n' <"/proc/$1/environ" | sed -n 's/^QJ_RENDERER=//p'; }

# start_app NAME DATA-FOLDER [VAR=value...] [-- program arguments...]
start_app() {
  local name=$1 data=$2
  shift 2
  local vars=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do vars+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  mkdir -p "$data"
  env QJ_DATA_DIR="$(winpath "$data")" "${vars[@]}" "$wine" "$exe" "$@" >"$work/$name.log" 2>&1 </dev/null &
  app_pid=$!
}

window_id() { xdotool search --name '^NERKO Rizur Azedaziz$' 2>/dev/null | head -1; }

# Waits until the window exists and has drawn (a screenshot with many colours), up to 120 s.
wait_for_window() {
  local shot=$1
  for _ in $(seq 240); do
    if xwininfo -root -tree 2>/dev/null | grep -q '"NERKO Rizur Azedaziz"'; then
      import -window root "$shot" 2>/dev/null || true
      if [ -s "$shot" ]; then
        local colours
        colours=$(identify -format '%k' "$shot" 2>/dev/null || echo 0)
        [ "${colours:-0}" -gt 50 ] && return 0
      fi
    fi
    sleep 0.5
  done
  return 1
}

# The window's top-left corner on the screen, as "X Y".
window_origin() {
  local id
  id=$(window_id)
  xwininfo -id "$id" | awk '/Absolute upper-left X/{x=$NF} /Absolute upper-left Y/{y=$NF} END{print x, y}'
}

# Screenshot of the window alone.
shot_window() { import -window "$(window_id)" "$1" 2>/dev/null; }

# Checks a drawn window: the title reached X, the inner size, the light theme's panel colour and the accent.
check_window() {
  local name=$1 shot=$work/$1.png
  xwininfo -root -tree | grep -q '"NERKO Rizur Azedaziz"' || fail "$name: başlık yok"
  xwininfo -id "$(window_id)" | grep -q 'Width: 1240' || fail "$name: pencere genişliği 1240 değil"
  shot_window "$shot"
  convert "$shot" -format "%c" histogram:info:- >"$work/$name.hist"
  grep -Eq "\\(246, *247, *249\\)" "$work/$name.hist" || { head -5 "$work/$name.hist"; fail "$name: panel rengi yok"; }
  grep -Eq "\( *23, *87, *255\)" "$work/$name.hist" || fail "$name: vurgu rengi yok"
  [ -n "$shots" ] && cp "$shot" "$shots/$name.png"
  return 0
}

# Real input: the pointer moves over the window first (there is no window manager to give it focus).
click_at() {  # x y, inside the window
  read -r ox oy < <(window_origin)
  xdotool mousemove $((ox + $1)) $((oy + $2))
  sleep 0.3
  xdotool click 1
  sleep 0.5
}
type_text() { xdotool type --delay 40 "$1"; sleep 0.3; }

# Closes the window as a user would (Alt+F4); the program's exit code goes to closed_code.
closed_code=""
close_window() {
  read -r ox oy < <(window_origin)
  xdotool mousemove $((ox + 620)) $((oy + 400))
  xdotool key alt+F4
  closed_code=0
  wait "$app_pid" || closed_code=$?
  app_pid=""
}

stop_app() {
  kill "$app_pid" 2>/dev/null || true
  for p in $(nerko_pids); do kill "$p" 2>/dev/null || true; done
  wait "$app_pid" 2>/dev/null || true
  app_pid=""
  for _ in $(seq 120); do [ -z "$(nerko_pids)" ] && break; sleep 0.25; done
}

# 1. Vulkan, the default.
echo "== vulkan"
start_app vulkan "$work/data-vulkan"
wait_for_window "$work/vulkan-screen.png" || { cat "$work/vulkan.log"; fail "vulkan: pencere görünmedi"; }
check_window vulkan
[ "$(nerko_pids | wc -l)" -eq 1 ] || fail "vulkan: beklenmeyen ikinci süreç"
stop_app

# 2. OpenGL by the exact keyword.
echo "== opengl"
start_app opengl "$work/data-opengl" QJ_RENDERER=opengl
wait_for_window "$work/opengl-screen.png" || { cat "$work/opengl.log"; fail "opengl: pencere görünmedi"; }
check_window opengl
[ "$(nerko_pids | wc -l)" -eq 1 ] || fail "opengl: beklenmeyen ikinci süreç"
stop_app

# 3. Vulkan unavailable: the program starts itself again, and that child (which has no Vulkan either, so
# only OpenGL can draw it) draws the window with the same arguments; closing it ends the parent with 0.
echo "== fallback"
start_app fallback "$work/data-fallback" WINEDLLOVERRIDES="mscoree,mshtml=;vulkan-1=d" -- --birinci "ikinci Şule"
wait_for_window "$work/fallback-screen.png" || { cat "$work/fallback.log"; fail "fallback: pencere görünmedi"; }
check_window fallback
mapfile -t pids < <(nerko_pids)
[ "${#pids[@]}" -eq 2 ] || fail "fallback: iki süreç beklenirdi (${#pids[@]})"
child=""
for p in "${pids[@]}"; do [[ "$(tr '\0' ' ' <"/proc/$p/cmdline")" == Z:* ]] && child=$p; done
[ -n "$child" ] || fail "fallback: programın kendini yeniden başlattığı süreç yok"
tr '\0' '\n' <"/proc/$child/cmdline" | sed 's/ *$//' >"$work/child-args"
printf '%s\n' --birinci "ikinci Şule" | cmp -s - <(tail -n +2 "$work/child-args" | sed '/^$/d') ||
  { cat "$work/child-args"; fail "fallback: alt sürecin argümanları farklı"; }
close_window
[ "$closed_code" -eq 0 ] || fail "fallback: pencere kapatıldı, çıkış kodu $closed_code"
for _ in $(seq 40); do [ -z "$(nerko_pids)" ] && break; sleep 0.25; done
[ -z "$(nerko_pids)" ] || fail "fallback: süreç kaldı"

# 4. Adding a server and testing its connection through the window, then the data file in a second run.
echo "== sunucu ekle"
data=$work/data-e2e
start_app e2e "$data"
wait_for_window "$work/e2e-screen.png" || { cat "$work/e2e.log"; fail "e2e: pencere görünmedi"; }
shot_window "$work/e2e-empty.png"
logins_before=$(grep -c "Accepted password for root" "$QJ_SB_SERVER_LOG/sshd.log" || true)
click_at 233 67  # "+ Ekle"
shot_window "$work/e2e-dialog.png"
click_at 620 338  # "Sunucu adresi"
type_text "$QJ_SB_HOST"
click_at 498 368  # "SSH portu"
xdotool key --delay 60 End BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace
# shellcheck disable=SC2153  # set by the sandbox
type_text "$QJ_SB_PORT"
click_at 583 458  # "Şifre"
type_text "$QJ_SB_PASSWORD"
shot_window "$work/e2e-filled.png"
click_at 442 533  # "Kaydet ve bağlantıyı test et"
# The test logs in on the server with the typed password.
for _ in $(seq 120); do
  [ "$(grep -c "Accepted password for root" "$QJ_SB_SERVER_LOG/sshd.log" || true)" -gt "$logins_before" ] && break
  sleep 0.5
done
[ "$(grep -c "Accepted password for root" "$QJ_SB_SERVER_LOG/sshd.log" || true)" -gt "$logins_before" ] ||
  fail "e2e: bağlantı testi sunucuya giriş yapmadı"
sleep 3
shot_window "$work/e2e-tested.png"
[ -s "$data/veri.dat" ] || fail "e2e: veri.dat yazılmadı"
[ "$(head -c 4 "$data/veri.dat")" = QJY1 ] || fail "e2e: veri.dat mühürlü değil"
close_window
[ "$closed_code" -eq 0 ] || fail "e2e: pencere kapatıldı, çıkış kodu $closed_code"

# The server list (left) shows the server in a second run over the same data folder.
echo "== ikinci açılış"
start_app e2e-again "$data"
wait_for_window "$work/e2e-again-screen.png" || { cat "$work/e2e-again.log"; fail "e2e: ikinci açılışta pencere yok"; }
sleep 1
shot_window "$work/e2e-again.png"
list() { convert "$1" -crop 270x120+0+80 +repage "$2"; }
list "$work/e2e-empty.png" "$work/list-empty.png"
list "$work/e2e-again.png" "$work/list-again.png"
diff=$(compare -metric AE "$work/list-empty.png" "$work/list-again.png" null: 2>&1 || true)
[ "${diff%% *}" -gt 200 ] || fail "e2e: ikinci açılışta sunucu listesi boş ($diff)"
grep -q "Kayıt dosyası" "$work/e2e-again.log" && fail "e2e: kayıt dosyası açılamadı"
if [ -n "$shots" ]; then
  cp "$work"/e2e-*.png "$shots/"
fi
stop_app

# 5. The error box. A second display without GLX leaves wine's OpenGL nothing to draw with.
echo "== hata kutusu"
screen_display=$DISPLAY screen_xvfb=$xvfb_pid
start_xvfb "$work" 1024x768x24 -extension GLX || { cat "$work/xvfb.log"; fail "GLX'siz Xvfb açılmadı"; }
# shellcheck disable=SC2034  # end_session stops it by name
box_xvfb=$xvfb_pid
xvfb_pid=$screen_xvfb
session_pids="box_xvfb"
start_app box "$work/data-box" WINEDLLOVERRIDES="mscoree,mshtml=;vulkan-1=d"
# A shown window of that title narrower than the program's window (which the Vulkan run shows for a moment
# before it fails and starts its child).
shown_box() {
  local id
  for id in $(xdotool search --name '^NERKO Rizur Azedaziz$' 2>/dev/null); do
    xwininfo -id "$id" 2>/dev/null | awk '/Map State: IsViewable/{v=1} /^ *Width:/{w=$NF} END{exit !(v && w < 900)}' &&
      { echo "$id"; return 0; }
  done
  return 0
}
box=""
for _ in $(seq 240); do
  box=$(shown_box)
  [ -n "$box" ] && break
  sleep 0.5
done
[ -n "$box" ] || { cat "$work/box.log"; fail "hata kutusu: görünmedi"; }
sleep 1
read -r bx by bw bh < <(xwininfo -id "$box" | awk '/Absolute upper-left X/{x=$NF} /Absolute upper-left Y/{y=$NF}
  /^ *Width:/{w=$NF} /^ *Height:/{h=$NF} END{print x, y, w, h}')
import -window root "$work/box.png"
[ -n "$shots" ] && cp "$work/box.png" "$shots/"
# A box, not the program's window: far smaller than 1240 × 800, with text in it.
# shellcheck disable=SC2015  # the middle part is only a test
[ "$bw" -lt 900 ] && [ "$bh" -lt 500 ] || fail "hata kutusu: ${bw}x${bh}, pencere gibi"
[ "$(convert "$work/box.png" -crop "${bw}x${bh}+$bx+$by" +repage -format '%k' info:)" -gt 8 ] ||
  fail "hata kutusu: içinde yazı yok"
# The parent waits for its OpenGL child, which shows the box.
[ "$(nerko_pids | wc -l)" -eq 2 ] || fail "hata kutusu: ana süreç ve OpenGL alt süreci beklenirdi"
xdotool mousemove $((bx + bw / 2)) $((by + bh / 2))
sleep 0.3
xdotool key Return
box_code=0
wait "$app_pid" || box_code=$?
app_pid=""
[ "$box_code" -eq 0 ] || fail "hata kutusu kapatıldı, çıkış kodu $box_code"
DISPLAY=$screen_display

echo "OK"
