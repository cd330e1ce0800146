#!/usr/bin/env bash
# Draws the window icon, assets/icon.png: a 256 x 256 RGBA square in the accent colour with rounded corners
# and a white "N" in Onest SemiBold, the same mark the top bar draws beside the title. The PNG is
# committed; this script only documents how it was made and remakes it (ImageMagick's convert).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
convert -size 256x256 xc:none \
  -fill 'rgb(23,87,255)' -draw 'roundrectangle 8,8 247,247 56,56' \
  -font "$repo/assets/fonts/Onest-SemiBold.ttf" -pointsize 170 -fill white \
  -gravity center -annotate +0+6 'N' \
  -define png:color-type=6 -define png:bit-depth=8 -strip \
  "$repo/assets/icon.png"
identify "$repo/assets/icon.png"
