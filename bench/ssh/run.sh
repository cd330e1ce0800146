#!/usr/bin/env bash
# Builds the SSH benchmark and runs it inside the test sandbox (which it brings up when needed).
#   bench/ssh/run.sh [ROUNDS] [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
rounds=${1:-30}
build=${2:-$root/build}
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" --target qj_bench_ssh -j"$(nproc)" >/dev/null
sb="$root/tests/sandbox/sandbox.sh"
"$sb" status 2>/dev/null || "$sb" up >/dev/null
exec "$sb" run "$build/qj_bench_ssh" "$rounds"
