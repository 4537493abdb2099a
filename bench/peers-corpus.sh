#!/usr/bin/env bash
# Makes the picture set that bench/peers.sh times, once, into DIR (reused while DIR exists):
#   jpg/     COUNT photographs of SIZE, JPEG quality 90 (cjpeg defaults: 4:2:0, no optimised tables)
#   png/     the first COUNT/2 of them at a third of the pixels (3 MP for 3000x2000), PNG
#   tiflzw/  the same as TIFF, LZW with horizontal prediction
#   tifraw/  the same as uncompressed TIFF (the libtiff floor for LZW encoding reads these)
#   bmp/     the same as 24-bit BMP with the Windows 3 header
# Usage: bench/peers-corpus.sh DIR COUNT SIZE
set -euo pipefail
dir="$1"
count="$2"
size="$3"
[ -f "$dir/done" ] && exit 0
im=/usr/bin/convert
w=${size%x*}
h=${size#*x}
# 3 MP from 6 MP: each side scaled by sqrt(1/2).
sw=$((w * 7071 / 10000))
sh=$((h * 7071 / 10000))
tmp="$dir.tmp.$$"
rm -rf "$tmp"
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp"/{jpg,png,tiflzw,tifraw,bmp}

echo "making $count photographs of $size in $dir (once)" >&2
for i in $(seq 1 "$count"); do
  name=$(printf 'photo%02d' "$i")
  # A fractal sky made at half size (as fast, and as smooth as a photo's large areas), a bright
  # disc, a dark band below, a vignette, then grain softened like a demosaiced sensor's.
  cx=$((w * (i % 5 + 2) / 9))
  cy=$((h * (i % 3 + 2) / 7))
  $im -size "$((w / 2))x$((h / 2))" -seed "$i" plasma:fractal -modulate 110,70 -resize "${w}x${h}!" \
    -fill "rgba(240,220,190,0.55)" -draw "circle $cx,$cy $((cx + w / 7)),$cy" \
    -fill "rgba(30,60,120,0.5)" -draw "rectangle 0,$((h * 3 / 4)) $w,$h" \
    \( -size "${w}x${h}" radial-gradient:white-gray60 \) -compose multiply -composite \
    -attenuate 0.8 +noise Gaussian -blur 0x0.6 -depth 8 "$tmp/photo.ppm"
  cjpeg -quality 90 "$tmp/photo.ppm" > "$tmp/jpg/$name.jpg"
  if [ "$i" -le $(((count + 1) / 2)) ]; then
    $im "$tmp/photo.ppm" -resize "${sw}x${sh}!" -depth 8 "$tmp/small.ppm"
    $im "$tmp/small.ppm" "$tmp/png/$name.png"
    $im "$tmp/small.ppm" -compress LZW -define tiff:predictor=2 "$tmp/tiflzw/$name.tif"
    $im "$tmp/small.ppm" -compress None "$tmp/tifraw/$name.tif"
    $im "$tmp/small.ppm" "BMP3:$tmp/bmp/$name.bmp"
  fi
done
rm -f "$tmp/photo.ppm" "$tmp/small.ppm"
touch "$tmp/done"
rm -rf "$dir"
mv "$tmp" "$dir"
