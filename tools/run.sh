#!/usr/bin/env bash
# Builds the program and starts it. Arguments pass through: tools/run.sh --cli status --host ...
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup.sh" >&2
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build" --target nerko -j"$(nproc)" >&2
exec "$root/build/nerko" "$@"
