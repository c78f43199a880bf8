#!/usr/bin/env bash
# Draws the application icons from the crest: make_icons.sh CREST_SVG OUT_DIR
# OUT_DIR gets the five bundle icons and default_window_icon.rgba (32 x 32 raw RGBA pixels).
set -euo pipefail
svg=$1
out=$2
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A square canvas with the crest centred in it, transparent around.
square() {
  rsvg-convert --keep-aspect-ratio -w "$1" -h "$1" "$svg" -o "$work/raw-$1.png"
  convert "$work/raw-$1.png" -background none -gravity center -extent "$1x$1" "PNG32:$2"
}

square 32 "$out/32x32.png"
square 128 "$out/128x128.png"
square 256 "$out/128x128@2x.png"
for size in 16 48 512; do square "$size" "$work/$size.png"; done
convert "$work/16.png" "$out/32x32.png" "$work/48.png" "$out/128x128@2x.png" "$out/icon.ico"
png2icns "$out/icon.icns" "$work/16.png" "$out/32x32.png" "$out/128x128.png" "$out/128x128@2x.png" "$work/512.png" >/dev/null
convert "$out/32x32.png" -depth 8 "RGBA:$out/default_window_icon.rgba"
