#!/usr/bin/env bash
# Builds everything and runs the whole test suite: unit and integration tests (the integration tests bring
# up the sandbox servers, which needs root), the Windows program (tools/windows.sh) and its tests under
# wine, the same unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer, and the fuzzers
# for a bounded time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
"$root/tools/setup.sh"

echo "== Derleme"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$root/build" -j"$jobs"

echo "== Windows derlemesi (mingw-w64): build/windows/nerko.exe"
QJ_JOBS=$jobs "$root/tools/windows.sh" "$root/build"

echo "== Testler (Windows programınınkiler wine altında)"
(cd "$root/build" && ctest --output-on-failure -j"$jobs" --timeout 1800)

echo "== Sanitizer derlemesi (ASan + UBSan)"
cmake -S "$root" -B "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DQJ_SANITIZE=ON -DQJ_GUI=OFF
cmake --build "$root/build-asan" -j"$jobs"
# asio recycles coroutine frames through its own allocator hooks, which ASan reports as a mismatch of
# allocation and release calls although both sides match; the check is off for that reason alone.
(cd "$root/build-asan" && ASAN_OPTIONS=detect_leaks=1:alloc_dealloc_mismatch=0 ctest --output-on-failure -j"$jobs" -L unit --timeout 900)

if [ -x "$root/tools/fuzz.sh" ]; then
  echo "== Fuzz"
  "$root/tools/fuzz.sh"
fi
