#!/usr/bin/env bash
# Draws the organisation's wordmark, brevinostal.png (823 x 332, transparent background).
# Needs ImageMagick and fonts-dejavu-core.
set -euo pipefail
cd "$(dirname "$0")"
font=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
convert -size 760x280 xc:none \
  -fill '#2f7d5b' -draw 'roundrectangle 0,62 156,218 38,38' \
  \( -size 760x280 xc:none -fill black -draw 'circle 78,140 78,100' \) -compose dst-out -composite \
  -compose over -fill '#1d1d1b' -font "$font" -kerning 8 -pointsize 112 \
  -gravity northwest -annotate +196+14 'BREVI' -annotate +196+146 'NOSTAL' \
  -trim +repage -background none -gravity center -extent 823x332 \
  PNG32:brevinostal.png
