#!/usr/bin/env bash
# Builds the SSH benchmark and runs it inside the test sandbox (which it brings up when needed). With the
# Windows program built (tools/windows.sh: BUILD_DIR/windows/nerko.exe) and wine installed, the same run
# also times a whole command-line run of the Linux program and of nerko.exe under wine; wine gets a prefix
# of its own in the build folder and its wineserver runs inside the sandbox for the run only.
#   bench/ssh/run.sh [ROUNDS] [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
rounds=${1:-30}
build=${2:-$root/build}
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" --target qj_bench_ssh nerko -j"$(nproc)" >/dev/null
sb="$root/tests/sandbox/sandbox.sh"
"$sb" status 2>/dev/null || "$sb" up >/dev/null
export QJ_BENCH_NERKO="$build/nerko"
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
if [ -f "$build/windows/nerko.exe" ] && [ -x "$wine" ]; then
  prefix=$(mktemp -d "$build/windows/bench-wine.XXXXXX")
  trap 'rm -rf "$prefix"' EXIT
  export QJ_BENCH_NERKO_EXE="$build/windows/nerko.exe" QJ_BENCH_WINE="$wine"
  export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
  # shellcheck disable=SC2016  # the script expands its own arguments
  "$sb" run bash -c '"$1" -p >/dev/null 2>&1 </dev/null; "$2" wineboot.exe -i >/dev/null 2>&1 </dev/null
                     code=0; "${@:3}" || code=$?; "$1" -k; "$1" -w; exit $code' \
    qj-bench "$wineserver" "$wine" "$build/qj_bench_ssh" "$rounds"
else
  echo "(nerko.exe yok: yalnız Linux ve OpenSSH ölçülüyor)"
  "$sb" run "$build/qj_bench_ssh" "$rounds"
fi
