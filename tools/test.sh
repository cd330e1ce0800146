#!/usr/bin/env bash
# Builds everything and runs the whole test suite: unit and integration tests (the integration tests bring
# up the sandbox servers, which needs root), the Windows program (tools/windows.sh) and its tests under
# wine, the same unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer, and the fuzzers
# for a bounded time.
#
# The builds that the running tests do not need go on beside them: the Windows libraries while the Linux
# build compiles (their download overlaps it), then the Windows program and the sanitizer build while the
# Linux tests run. Those builds run at the lowest CPU priority (SCHED_IDLE), so they only take the
# processor time that the foreground leaves unused and never slow a test down; the tests that need the
# Windows program run as soon as it is there, the sanitizer tests after them. Each stage prints the time
# since the start when it begins, and the end lists how long each background build took.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
start=$SECONDS
"$root/tools/setup.sh"

stage() { printf '== [%d:%02d] %s\n' $(((SECONDS - start) / 60)) $(((SECONDS - start) % 60)) "$*"; }

# A build folder that exists keeps its generator; a new one uses Ninja.
generator() { [ -f "$1/CMakeCache.txt" ] || echo "-GNinja"; }
# The optimised build carries line tables only (-g1): enough for file and line in every backtrace, and a
# third less compile time than full debug information (the code is the same either way). The sanitizer
# build keeps full debug information: unoptimised, it costs that build no measurable time.

stage "Derleme"
# QJ_TESTS is named because tools/run.sh configures the same folder without tests.
# shellcheck disable=SC2046  # the generator option is two words
cmake -S "$root" -B "$root/build" $(generator "$root/build") -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQJ_TESTS=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"

# ---- the background builds: one chain, each step leaving <step>.done with its exit code ----
logs=$root/build/ci-logs
rm -rf "$logs"
mkdir -p "$logs"
background() {
  step() {  # name command...
    local name=$1 code=0 began=$SECONDS
    shift
    "$@" >"$logs/$name.log" 2>&1 || code=$?
    echo "$name $((SECONDS - began))" >>"$logs/durations"
    echo "$code" >"$logs/$name.done"
    [ "$code" -eq 0 ] || exit "$code"
  }
  step windows-deps env QJ_JOBS="$jobs" "$root/tools/windows-deps.sh"
  # The Windows program takes the packed payloads from the Linux build.
  until [ -e "$logs/linux.done" ]; do sleep 1; done
  step windows env QJ_JOBS="$jobs" "$root/tools/windows.sh" "$root/build"
  # shellcheck disable=SC2046  # the generator option is two words
  step asan-configure cmake -S "$root" -B "$root/build-asan" $(generator "$root/build-asan") \
    -DCMAKE_BUILD_TYPE=Debug -DQJ_SANITIZE=ON -DQJ_GUI=OFF -DQJ_DAEMON_STATIC_FROM="$root/build"
  step asan cmake --build "$root/build-asan" -j"$jobs"
}
idle=()
if chrt --idle 0 true 2>/dev/null; then idle=(chrt --idle 0); else idle=(nice -n 19); fi
# Its own session, so that the whole chain (compilers included) can be stopped when this script ends early.
export -f background
export logs root jobs
export -f generator
setsid "${idle[@]}" bash -c background &
chain=$!
trap 'kill -- -"$chain" 2>/dev/null || true' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# await STEP: waits until the background chain has finished STEP; stops with its log when it failed.
await() {
  while [ ! -e "$logs/$1.done" ] && kill -0 "$chain" 2>/dev/null; do sleep 1; done
  if [ "$(cat "$logs/$1.done" 2>/dev/null)" != 0 ]; then
    echo "$1 başarısız (günlük: $logs/$1.log):"
    tail -60 "$logs/$1.log" 2>/dev/null || true
    exit 1
  fi
}

cmake --build "$root/build" -j"$jobs"
echo 0 >"$logs/linux.done"

stage "Testler (Linux)"
(cd "$root/build" && ctest --output-on-failure -j"$jobs" --timeout 1800 -LE windows)

stage "Windows derlemesi (mingw-w64): build/windows/nerko.exe"
await windows-deps
await windows
tail -1 "$logs/windows.log"

stage "Testler (Windows programı, wine altında)"
(cd "$root/build" && ctest --output-on-failure -j"$jobs" --timeout 1800 -L windows)

stage "Sanitizer derlemesi (ASan + UBSan)"
await asan-configure
await asan
# asio recycles coroutine frames through its own allocator hooks, which ASan reports as a mismatch of
# allocation and release calls although both sides match; the check is off for that reason alone.
stage "Sanitizer testleri"
(cd "$root/build-asan" && ASAN_OPTIONS=detect_leaks=1:alloc_dealloc_mismatch=0 ctest --output-on-failure -j"$jobs" -L unit --timeout 900)

if [ -x "$root/tools/fuzz.sh" ]; then
  stage "Fuzz"
  "$root/tools/fuzz.sh"
fi
stage "Bitti"
echo "Arka plandaki derlemelerin süreleri (s):"
cat "$logs/durations"
