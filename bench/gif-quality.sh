#!/usr/bin/env bash
# Colour fidelity of 256-colour GIF output, not speed: the mean PSNR of pixmill-batch's GIFs of
# generated photographs, beside ImageMagick's and GraphicsMagick's GIFs of the very same files.
# The sources are PNG files, so every one loads with an (opaque) alpha plane, as users' files do.
# Usage: bench/gif-quality.sh [PIXMILL_BATCH] [COUNT] [SIZE]
#   PIXMILL_BATCH  default build-test/bin/pixmill-batch (build it first, through the shared lock)
#   COUNT          photographs to make (default 8); SIZE  their size (default 640x480)
set -euo pipefail
cd "$(dirname "$0")/.."
batch="$(realpath "${1:-build-test/bin/pixmill-batch}")"
count="${2:-8}"
size="${3:-640x480}"
[ -x "$batch" ] || { echo "no pixmill-batch at $batch" >&2; exit 2; }
for tool in convert compare gm; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/setup.sh" >&2; exit 2; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in" "$work/pixmill" "$work/imagemagick" "$work/graphicsmagick"
: > "$work/settings.ini"

# Photograph-like pictures: a soft fractal sky with a bright disc, a dark band below and a
# vignette; each seed gives another one.
echo "making $count photographs of $size"
w=${size%x*}
h=${size#*x}
for i in $(seq 1 "$count"); do
  cx=$((w * (i % 5 + 2) / 9))
  cy=$((h * (i % 3 + 2) / 7))
  convert -size "$size" -seed "$i" plasma:fractal -blur 0x1.2 -modulate 110,70 \
    -fill "rgba(240,220,190,0.55)" -draw "circle $cx,$cy $((cx + w / 7)),$cy" \
    -fill "rgba(30,60,120,0.5)" -draw "rectangle 0,$((h * 3 / 4)) $w,$h" -blur 0x0.8 \
    \( -size "$size" radial-gradient:white-gray60 \) -compose multiply -composite \
    -depth 8 "$work/in/photo$i.png"
done

"$batch" --settings "$work/settings.ini" --format gif --color 256 --output "$work/pixmill" "$work"/in/*.png \
  >"$work/batch.log" 2>&1 || { cat "$work/batch.log" >&2; exit 1; }
for f in "$work"/in/*.png; do
  name=$(basename "$f" .png)
  convert "$f" "$work/imagemagick/$name.gif"
  gm convert "$f" "$work/graphicsmagick/$name.gif"
done

# PSNR in dB of a GIF against its source; ImageMagick's compare prints it on stderr.
psnr() { compare -metric PSNR "$1" "$2" null: 2>&1 >/dev/null || true; }

printf '%-12s %10s %12s %15s\n' photograph pixmill ImageMagick GraphicsMagick
for f in "$work"/in/*.png; do
  name=$(basename "$f" .png)
  printf '%-12s %10.2f %12.2f %15.2f\n' "$name" "$(psnr "$f" "$work/pixmill/$name.gif")" \
    "$(psnr "$f" "$work/imagemagick/$name.gif")" "$(psnr "$f" "$work/graphicsmagick/$name.gif")"
done | tee "$work/table"
awk '{ p += $2; i += $3; g += $4; n++ }
     END { printf "%-12s %10.2f %12.2f %15.2f   (mean PSNR in dB, higher is closer to the source)\n",
           "mean", p / n, i / n, g / n }' "$work/table"
