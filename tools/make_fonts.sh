#!/usr/bin/env bash
# Remakes assets/fonts/Onest-Regular.ttf and Onest-SemiBold.ttf from the @fontsource/onest npm package.
# That package ships only web subsets; Turkish needs both the "latin" (ç ö ü) and "latin-ext" (ğ ı İ ş)
# subsets, so each weight is decompressed from woff2 and merged into one TTF with Debian's fontTools.
# The TTFs are committed: building the program never runs this script and never needs npm.
#
# Usage: tools/make_fonts.sh [folder of the unpacked package]
# Without an argument the package is fetched with `npm pack` into a temporary folder.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
out="$repo/assets/fonts"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ $# -ge 1 ]; then
  pkg=$(cd "$1" && pwd)
else
  (cd "$work" && npm pack --silent @fontsource/onest >/dev/null && tar xzf ./*.tgz)
  pkg="$work/package"
fi

# Debian's python: a python from pyenv or a virtual environment does not see python3-fonttools.
py=/usr/bin/python3
"$py" -c 'import fontTools, brotli' 2>/dev/null || {
  echo "python3-fonttools and python3-brotli are needed (tools/setup.sh installs them)" >&2
  exit 1
}

make_weight() {
  local weight=$1 name=$2
  for subset in latin latin-ext; do
    "$py" -m fontTools.ttLib.woff2 decompress -o "$work/$subset-$weight.ttf" \
      "$pkg/files/onest-$subset-$weight-normal.woff2"
  done
  "$py" -m fontTools.merge --output-file="$work/$name.ttf" \
    "$work/latin-$weight.ttf" "$work/latin-ext-$weight.ttf"
  install -m 0644 "$work/$name.ttf" "$out/$name.ttf"
}

mkdir -p "$out"
make_weight 400 Onest-Regular
make_weight 600 Onest-SemiBold
install -m 0644 "$pkg/LICENSE" "$out/OFL.txt"
ls -l "$out"
