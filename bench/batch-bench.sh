#!/usr/bin/env bash
# Whole-batch timing: pixmill-batch beside ImageMagick and libvips (each on one thread) on the same
# files in the same run, printing each tool's time and the ratios. Usage: bench/batch-bench.sh [FILES] [SIZE]
set -euo pipefail
cd "$(dirname "$0")/.."
count="${1:-12}"
size="${2:-3000x2000}"
bash scripts/setup.sh
command -v vips >/dev/null || { apt-get update -qq && apt-get install -y -qq libvips-tools; }
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPIXMILL_TESTS=OFF -DPIXMILL_BENCH=OFF >/dev/null
cmake --build build-release --target pixmill-batch >/dev/null
batch="$PWD/build-release/bin/pixmill-batch"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in"
echo "making $count test images of $size"
for i in $(seq 1 "$count"); do
  /usr/bin/convert -size "$size" "plasma:fractal" -seed "$i" -depth 8 "$work/in/img$i.ppm"
  /usr/bin/convert "$work/in/img$i.ppm" "BMP3:$work/in/img$i.bmp"
  cjpeg -quality 90 "$work/in/img$i.ppm" > "$work/in/img$i.jpg"
  /usr/bin/convert "$work/in/img$i.ppm" -compress none "TIFF:$work/in/img$i.tif"
  /usr/bin/convert "$work/in/img$i.ppm" -colors 256 "GIF:$work/in/img$i.gif"
done

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
declare -A times

# One scenario: NAME, then a function per tool that converts every input into $out.
scenario() {
  local name="$1"; shift
  echo "== $name"
  for tool in "$@"; do
    local out="$work/out-$tool"
    rm -rf "$out"; mkdir -p "$out"
    local t0; t0=$(now)
    "run_$tool" "$out" >/dev/null 2>&1 || echo "   ($tool reported an error)"
    local t1; t1=$(now)
    times[$tool]=$(elapsed "$t0" "$t1")
    printf '   %-12s %8.2f s\n' "$tool" "${times[$tool]}"
  done
  local base="${times[$1]}"
  for tool in "${@:2}"; do
    awk -v t="${times[$tool]}" -v b="$base" -v n="$tool" -v m="$1" 'BEGIN { printf "   %s / %s = %.2f\n", n, m, t / b }'
  done
}

# Resize to 50 % with Lanczos3, BMP in and out.
run_pixmill() { "$batch" --settings "$work/settings.ini" --format bmp --color true --percent 50 --output "$1" "$work"/in/*.bmp; }
run_magick() { for f in "$work"/in/*.bmp; do /usr/bin/convert -limit thread 1 "$f" -filter Lanczos -resize 50% "BMP3:$1/$(basename "$f")"; done; }
run_vips() { for f in "$work"/in/*.bmp; do VIPS_CONCURRENCY=1 vips resize "$f" "$1/$(basename "$f" .bmp).v" 0.5 --kernel lanczos3; done; }
scenario "resize 50% (Lanczos3), BMP to BMP" pixmill magick vips

# Thumbnails 160 px wide.
run_pixmill() { "$batch" --settings "$work/settings.ini" --format bmp --color true --width 160 --output "$1" "$work"/in/*.bmp; }
run_magick() { for f in "$work"/in/*.bmp; do /usr/bin/convert -limit thread 1 "$f" -filter Lanczos -resize 160x "BMP3:$1/$(basename "$f")"; done; }
run_vips() { for f in "$work"/in/*.bmp; do VIPS_CONCURRENCY=1 vips thumbnail "$f" "$1/$(basename "$f" .bmp).v" 160; done; }
scenario "160 px wide, BMP to BMP" pixmill magick vips

# JPEG to JPEG at 50 %, quality 90; djpeg + cjpeg (decode, scale by the library, encode) is the floor.
run_pixmill() { "$batch" --settings "$work/settings.ini" --set JPEG.Compress=10 --format jpg --color true --percent 50 --output "$1" "$work"/in/*.jpg; }
run_magick() { for f in "$work"/in/*.jpg; do /usr/bin/convert -limit thread 1 "$f" -filter Lanczos -resize 50% -quality 90 "$1/$(basename "$f")"; done; }
run_vips() { for f in "$work"/in/*.jpg; do VIPS_CONCURRENCY=1 vips resize "$f" "$1/$(basename "$f")[Q=90]" 0.5 --kernel lanczos3; done; }
run_djpeg() { for f in "$work"/in/*.jpg; do djpeg -scale 1/2 "$f" | cjpeg -quality 90 > "$1/$(basename "$f")"; done; }
scenario "JPEG to JPEG at 50%, quality 90" pixmill magick vips djpeg

# TIFF recompression to LZW; libtiff's tiffcp is the reference.
run_pixmill() { "$batch" --settings "$work/settings.ini" --set TIFF.Compress=0 --format tif --color true --output "$1" "$work"/in/*.tif; }
run_magick() { for f in "$work"/in/*.tif; do /usr/bin/convert -limit thread 1 "$f" -compress LZW "$1/$(basename "$f")"; done; }
run_tiffcp() { for f in "$work"/in/*.tif; do tiffcp -c lzw "$f" "$1/$(basename "$f")"; done; }
scenario "TIFF (none) to TIFF (LZW)" pixmill magick tiffcp

# GIF decode and re-encode; giflib's giffix (decodes and re-encodes every frame) is the reference.
run_pixmill() { "$batch" --settings "$work/settings.ini" --format gif --color 256 --output "$1" "$work"/in/*.gif; }
run_magick() { for f in "$work"/in/*.gif; do /usr/bin/convert -limit thread 1 "$f" "$1/$(basename "$f")"; done; }
run_giflib() { for f in "$work"/in/*.gif; do giffix < "$f" > "$1/$(basename "$f")"; done; }
scenario "GIF to GIF (256 colours)" pixmill magick giflib
