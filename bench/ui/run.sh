#!/usr/bin/env bash
# Runs the window benchmark on a virtual display with the software renderers (Vulkan on lavapipe, OpenGL
# on llvmpipe). Usage: bench/ui/run.sh <qj_bench_ui | qj_bench_pages> [screenshot folder]
# qj_bench_pages (the Proxyler tab with 100,000 lines) ends by itself and is run once per renderer and
# filter; qj_bench_ui is run per renderer and theme with its idle phase.
set -euo pipefail
bench=$1
shots=${2:-}
work=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1400x900x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(tr -d '\n' <"$work/display")"
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" QJ_DATA_DIR="$work/data"
export MESA_SHADER_CACHE_DISABLE=true
mkdir -p "$HOME"
if [ "$(basename "$bench")" = qj_bench_pages ]; then
  for args in "" "--opengl" "--opengl --no-save" "--opengl --no-save --other-hosts" "--dark --filter working"; do
    # shellcheck disable=SC2086
    "$bench" $args
    echo
  done
  exit 0
fi
for args in "" "--opengl" "--dark"; do
  # shellcheck disable=SC2086
  "$bench" $args --idle-seconds 20 >"$work/out" 2>&1 &
  pid=$!
  for _ in $(seq 600); do grep -q IDLE-START "$work/out" 2>/dev/null && break; sleep 0.1; done
  if [ -n "$shots" ]; then
    sleep 1
    import -window root "$shots/bench${args// /}.png" || true
  fi
  wait $pid
  grep -v IDLE-START "$work/out" || true
  echo
done
