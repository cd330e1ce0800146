#!/usr/bin/env bash
# Remakes assets/fonts/Onest-Regular.ttf and Onest-SemiBold.ttf from the @fontsource/onest npm package,
# and assets/fonts/DejaVuSansMono.ttf from Debian's fonts-dejavu-core.
# The npm package ships only web subsets; Turkish needs both the "latin" (ç ö ü) and "latin-ext" (ğ ı İ ş)
# subsets, and names, notes and logs may be in Cyrillic ("cyrillic", "cyrillic-ext"), so each weight is
# decompressed from woff2 and the four are merged into one TTF with Debian's fontTools.
# The monospace font is DejaVu Sans Mono cut down to Latin (with every Turkish letter), Greek, Cyrillic
# and the punctuation and arrows the window's texts use.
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
  local parts=()
  for subset in latin latin-ext cyrillic cyrillic-ext; do
    "$py" -m fontTools.ttLib.woff2 decompress -o "$work/$subset-$weight.ttf" \
      "$pkg/files/onest-$subset-$weight-normal.woff2"
    parts+=("$work/$subset-$weight.ttf")
  done
  "$py" -m fontTools.merge --output-file="$work/$name.ttf" "${parts[@]}"
  install -m 0644 "$work/$name.ttf" "$out/$name.ttf"
}

mkdir -p "$out"
make_weight 400 Onest-Regular
make_weight 600 Onest-SemiBold
install -m 0644 "$pkg/LICENSE" "$out/OFL.txt"

# The code points must match the glyph ranges the window asks for (src/ui/style.cpp).
dejavu=/usr/share/fonts/truetype/dejavu
[ -f "$dejavu/DejaVuSansMono.ttf" ] || { echo "fonts-dejavu-core is needed (tools/setup.sh installs it)" >&2; exit 1; }
"$py" -m fontTools.subset "$dejavu/DejaVuSansMono.ttf" --output-file="$work/DejaVuSansMono.ttf" \
  --unicodes="U+0020-007E,U+00A0-017F,U+0370-03FF,U+0400-052F,U+2010-2027,U+2030-203A,U+20AC-20BA,U+2190-2193" \
  --layout-features='' --no-hinting --desubroutinize --name-IDs='*' --name-languages='*'
install -m 0644 "$work/DejaVuSansMono.ttf" "$out/DejaVuSansMono.ttf"
install -m 0644 /usr/share/doc/fonts-dejavu-core/copyright "$out/DejaVu-LICENSE.txt"
ls -l "$out"
