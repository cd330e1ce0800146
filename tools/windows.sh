#!/usr/bin/env bash
# Builds the Windows program: build/windows/nerko.exe, one static 64-bit GUI-subsystem executable,
# cross-built with mingw-w64 from the same sources as the Linux program, and the unit tests that run
# under wine (their CTest file is included by the Linux build's, so `ctest` in build/ runs them too).
#
#   tools/windows.sh [linux-build-folder]      (default: build)
#
# The libraries come from tools/windows-deps.sh (a cache outside the clone). The Linux build folder gives
# the packed payloads and built-in files, so both programs carry the very same bytes; it is configured
# here when it is not yet.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
native=${1:-$root/build}
jobs=${QJ_JOBS:-$(nproc)}
out=$native/windows

prefix=$(QJ_JOBS=$jobs "$root/tools/windows-deps.sh" | tail -1)

if [ ! -f "$native/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$native" -GNinja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
native=$(cd "$native" && pwd)
out=$native/windows
cmake --build "$native" -j"$jobs" --target qj_payload

cmake -S "$root" -B "$out" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DQJ_WIN_PREFIX="$prefix" -DQJ_NATIVE_BUILD="$native" >/dev/null
cmake --build "$out" -j"$jobs"

# Nothing but Windows' own libraries may be needed beside the executable.
allowed='^(ADVAPI32|bcrypt|COMDLG32|CRYPT32|GDI32|IPHLPAPI|KERNEL32|msvcrt|ole32|OLEAUT32|SHELL32|USER32|WS2_32|USERENV|WINMM|IMM32|MSWSOCK|dwmapi|SHLWAPI|VERSION|OPENGL32)\.dll$'
for exe in "$out"/*.exe; do
  bad=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | grep -viE "$allowed" || true)
  if [ -n "$bad" ]; then
    echo "windows: $(basename "$exe") sistem dışı DLL istiyor: $bad" >&2
    exit 1
  fi
done
echo "windows: $out/nerko.exe ($(stat -c %s "$out/nerko.exe") bayt)"
