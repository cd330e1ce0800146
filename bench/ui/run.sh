#!/usr/bin/env bash
# Runs the window benchmark on a virtual display with the software renderers (Vulkan on lavapipe, OpenGL
# on llvmpipe). Usage: bench/ui/run.sh <qj_bench_ui | qj_bench_pages> [screenshot folder]
# qj_bench_pages (the Proxyler tab with 100,000 lines) ends by itself and is run once per renderer and
# filter; qj_bench_ui is run per renderer and theme with its idle phase.
set -euo pipefail
bench=$1
shots=${2:-}
. "$(dirname "$0")/../../tests/app/xvfb.sh"
# shellcheck disable=SC2119  # no mktemp options: the default folder
begin_session
start_xvfb "$work" 1400x900x24 || { echo "Xvfb açılmadı" >&2; exit 1; }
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
  app_pid=$!
  for _ in $(seq 600); do grep -q IDLE-START "$work/out" 2>/dev/null && break; sleep 0.1; done
  if [ -n "$shots" ]; then
    sleep 1
    import -window root "$shots/bench${args// /}.png" || true
  fi
  wait "$app_pid"
  app_pid=""
  grep -v IDLE-START "$work/out" || true
  echo
done
