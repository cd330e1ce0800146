#!/usr/bin/env bash
# Runs a Windows program under wine64 in a throw-away wine prefix inside the current (build) folder, with
# QJ_DATA_DIR pointing at an empty folder of its own. Exit 77 (skipped) when wine is not installed;
# otherwise the program's own exit code. The prefix's wineserver is ended before the prefix is removed.
#   wine_run.sh program.exe [arguments...]
set -u
exe=$1
shift
wine=""
for candidate in wine64 /usr/lib/wine/wine64 wine; do
  if command -v "$candidate" >/dev/null 2>&1; then wine=$(command -v "$candidate"); break; fi
done
if [ -z "$wine" ]; then
  echo "wine64 yok: Windows testi atlandı"
  exit 77
fi
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
run=$(mktemp -d "$PWD/wine-run.XXXXXX")
mkdir -p "$run/prefix" "$run/data"
trap 'WINEPREFIX="$run/prefix" "$wineserver" -k >/dev/null 2>&1; WINEPREFIX="$run/prefix" "$wineserver" -w >/dev/null 2>&1; rm -rf "$run"' EXIT
export WINEPREFIX="$run/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Z: is the root of the Linux file system inside wine.
export QJ_DATA_DIR="Z:${run//\//\\}\\data"
"$wine" "$exe" "$@" 2> >(grep -v -e 'rundll32' -e 'has been updated' >&2)
