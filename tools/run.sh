#!/usr/bin/env bash
# Builds the program and starts it. Arguments pass through: tools/run.sh --cli status --host ...
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Only what building and running the program needs (tools/deps/program.list); tools/test.sh installs the rest.
"$root/tools/setup.sh" program >&2
# A build folder that exists keeps its generator; a new one uses Ninja.
generator=()
[ -f "$root/build/CMakeCache.txt" ] || generator=(-GNinja)
# Without the tests (QJ_TESTS), so GoogleTest and the other test tools are not needed.
cmake -S "$root" -B "$root/build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DQJ_TESTS=OFF >/dev/null
cmake --build "$root/build" --target nerko -j"$(nproc)" >&2
exec "$root/build/nerko" "$@"
