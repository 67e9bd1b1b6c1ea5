#!/usr/bin/env bash
# Draws the application icons (a record button on a rounded tile) with ImageMagick.
# Run from anywhere; writes packaging/icons/32x32.png and 128x128.png.
set -euo pipefail
cd "$(dirname "$0")/icons"
convert -size 512x512 xc:none \
  -fill '#1f4e8c' -draw 'roundrectangle 16,16 495,495 96,96' \
  -fill '#ffffff' -draw 'circle 256,256 256,96' \
  -fill '#e0433a' -draw 'circle 256,256 256,136' \
  -define png:exclude-chunks=date,time master.png
for size in 32 128; do
  convert master.png -resize ${size}x${size} -strip -define png:color-type=6 PNG32:${size}x${size}.png
done
rm master.png
