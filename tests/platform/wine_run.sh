#!/usr/bin/env bash
# Runs a Windows test program under wine64 in a throw-away wine prefix. Exit 77 (skipped) when wine is
# not installed; otherwise the program's own exit code.
set -u
exe=$1
wine=""
for candidate in wine64 /usr/lib/wine/wine64 wine; do
  if command -v "$candidate" >/dev/null 2>&1; then wine=$(command -v "$candidate"); break; fi
done
if [ -z "$wine" ]; then
  echo "wine64 yok: Windows testi atlandı"
  exit 77
fi
prefix=$(mktemp -d "${TMPDIR:-/tmp}/qj-wine-XXXXXX")
trap 'WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1 || /usr/lib/wine/wineserver -k >/dev/null 2>&1; rm -rf "$prefix"' EXIT
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
"$wine" "$exe" 2> >(grep -v -e 'rundll32' -e 'has been updated' >&2)
