#!/usr/bin/env bash
# The window on a virtual display (Xvfb): with Vulkan (lavapipe), with QJ_RENDERER=opengl (llvmpipe), and
# with no Vulkan driver at all, where the program must run itself again with OpenGL and end with that
# run's exit code. Each case waits for the window, takes a screenshot and checks that it is not blank.
# Usage: window_xvfb.sh <window executable>. Exit 77 (skipped) without Xvfb or ImageMagick.
set -euo pipefail
exe=$1
. "$(dirname "$0")/xvfb.sh"
need_tools Xvfb xwininfo import convert identify pgrep

# shellcheck disable=SC2119  # no mktemp options: the default folder
begin_session
start_xvfb "$work" 1400x900x24 || { echo "FAIL: Xvfb açılmadı"; cat "$work/xvfb.log"; exit 1; }
export LIBGL_ALWAYS_SOFTWARE=1
# Graphics drivers and GTK keep caches until exit that a sanitizer build would report as leaks.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
unset QJ_RENDERER VK_ICD_FILENAMES
"$exe" --seed-store

fail() { echo "FAIL: $*"; exit 1; }

# Waits until the window exists and has drawn (a screenshot with many colours), up to 40 s.
wait_for_window() {
  local shot=$1
  for _ in $(seq 80); do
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

# The window's own size (the inner size asked for).
check_size() {
  xwininfo -root -tree | grep '"NERKO Rizur Azedaziz"' | grep -q '1240x800' || fail "pencere 1240x800 değil"
}

renderer_of() { tr '\0' '\n' <"/proc/$1/environ" | sed -n 's/^QJ_RENDERER=//p'; }

run_case() {
  local name=$1
  shift
  echo "== $name"
  # "--birinci ikinci": arguments the relaunch must pass on unchanged (the window ignores them).
  env "$@" "$exe" --birinci ikinci >"$work/$name.log" 2>&1 &
  app_pid=$!
  wait_for_window "$work/$name.png" || { cat "$work/$name.log"; fail "$name: pencere görünmedi"; }
  check_size
  # The shot holds the light theme's panel colour (246, 247, 249) and the accent (23, 87, 255).
  convert "$work/$name.png" -format "%c" histogram:info:- >"$work/$name.hist"
  grep -Eq "\\(246, *247, *249\\)" "$work/$name.hist" || { head -5 "$work/$name.hist"; fail "$name: panel rengi yok"; }
  grep -Eq "\( *23, *87, *255\)" "$work/$name.hist" || fail "$name: vurgu rengi yok"
  [ -n "${QJ_WINDOW_SHOTS:-}" ] && cp "$work/$name.png" "$QJ_WINDOW_SHOTS/$name.png"
  return 0
}

# 1. Vulkan, the default.
run_case vulkan
[ -z "$(pgrep -P "$app_pid" || true)" ] || fail "vulkan: beklenmeyen alt süreç"
kill "$app_pid"; wait "$app_pid" 2>/dev/null || true; app_pid=""

# 2. OpenGL by the exact keyword.
run_case opengl QJ_RENDERER=opengl
[ "$(renderer_of "$app_pid")" = opengl ] || fail "opengl: QJ_RENDERER yok"
kill "$app_pid"; wait "$app_pid" 2>/dev/null || true; app_pid=""

# 3. No Vulkan driver: the program starts itself again with QJ_RENDERER=opengl and ends with its code.
run_case fallback VK_ICD_FILENAMES="$work/yok.json"
child=$(pgrep -P "$app_pid" || true)
[ -n "$child" ] || fail "fallback: OpenGL alt süreci yok"
[ "$(renderer_of "$child")" = opengl ] || fail "fallback: alt süreç OpenGL ile başlamadı"
args_of() { tr '\0' '\n' <"/proc/$1/cmdline" | tail -n +2; }
[ "$(args_of "$child")" = "$(args_of "$app_pid")" ] || fail "fallback: alt sürecin argümanları farklı"
kill -TERM "$child"
code=0
wait "$app_pid" || code=$?
app_pid=""
[ "$code" -eq 143 ] || fail "fallback: çıkış kodu $code, alt sürecinki 143 olmalıydı"

# 4. No display at all: Vulkan fails, the OpenGL child fails too and, with no message box possible,
# writes the start-failure text to standard error and ends with 0, which the parent passes on.
echo "== no-display"
code=0
env DISPLAY=":9999" "$exe" >"$work/nodisplay.log" 2>&1 || code=$?
[ "$code" -eq 0 ] || { cat "$work/nodisplay.log"; fail "no-display: çıkış kodu $code"; }
[ "$(grep -c '^Program başlatılamadı: ' "$work/nodisplay.log")" -eq 1 ] ||
  { cat "$work/nodisplay.log"; fail "no-display: hata metni bir kez yazılmadı"; }
grep -q '^Ekran kartı sürücünüzü güncelleyin.' "$work/nodisplay.log" || fail "no-display: sürücü önerisi yok"

echo "OK"
