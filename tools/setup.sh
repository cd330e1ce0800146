#!/usr/bin/env bash
# Installs the Debian packages the project needs that are missing. The lists live in tools/deps/*.list,
# one package a line ('#' starts a comment). Runs 'apt-get update' once, only when something is missing.
#   setup.sh           every list (what the tests need)
#   setup.sh NAME...   only tools/deps/NAME.list... (tools/run.sh: 'program', building and running the program)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lists=("$here"/deps/*.list)
if (($#)); then
  lists=()
  for name in "$@"; do
    [ -f "$here/deps/$name.list" ] || { echo "setup: tools/deps/$name.list yok" >&2; exit 2; }
    lists+=("$here/deps/$name.list")
  done
fi
mapfile -t wanted < <(cat "${lists[@]}" | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Eksik paketler kuruluyor: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
