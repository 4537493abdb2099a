#!/usr/bin/env bash
# The everyday job: phone photos of about 3 MP (JPEG, a third turned by EXIF orientation 6 or 8) to
# WebP quality 80 with the long edge 1600, by pixmill-batch and by the tools people use for it today,
# one job and one job per core; then pixmill-batch's WebP effort against time and size.
# Prints seconds for the sample and scaled to 200 photos, and the output's size.
#
# Usage: bench/webp-photos.sh [PHOTOS] [CORES]   (default 40 photos, nproc cores)
#   PIXMILL_BATCH  the pixmill-batch to time (default: a Release build of this tree)
#   BENCH_CACHE    folder that keeps the generated photos between runs (default /tmp/pixmill-bench-cache)
set -euo pipefail
cd "$(dirname "$0")/.."
count="${1:-40}"
cores="${2:-$(nproc)}"
# Before OMP_NUM_THREADS=1 is set below: nproc obeys it.
host="$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(nproc) cores"

for t in /usr/bin/convert exiftool cwebp vips /usr/bin/identify; do
  command -v "$t" >/dev/null || { bash scripts/setup.sh; break; }
done
batch="${PIXMILL_BATCH:-}"
if [ -z "$batch" ]; then
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPIXMILL_TESTS=OFF -DPIXMILL_BENCH=OFF >/dev/null
  cmake --build build-release --target pixmill-batch >/dev/null
  batch="$PWD/build-release/bin/pixmill-batch"
fi
batch=$(realpath "$batch")

# 2048 x 1536 photos at JPEG quality 92 with a camera's EXIF; every third stored on its side
# (orientation 6), every sixth the other way (8).
photos="${BENCH_CACHE:-/tmp/pixmill-bench-cache}/phone-v1-$count"
if [ ! -f "$photos/.done" ]; then
  mkdir -p "$photos"
  echo "making $count photos in $photos" >&2
  for i in $(seq 1 "$count"); do
    f="$photos/$(printf 'IMG_%04d.jpg' "$i")"
    /usr/bin/convert -size 2048x1536 plasma:fractal -seed "$i" -blur 0x1 -quality 92 -sampling-factor 2x2 "$f"
    o=1; [ $((i % 3)) = 1 ] && o=6; [ $((i % 6)) = 2 ] && o=8
    exiftool -q -overwrite_original -Make=Phone -Model="Pixel X" -DateTimeOriginal="2024:05:01 12:00:00" \
      -ExposureTime=1/120 -FNumber=1.8 -ISO=100 -Orientation#="$o" "$f"
  done
  touch "$photos/.done"
fi
mapfile -t files < <(find "$photos" -name '*.jpg' | sort)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
: > "$work/settings.ini"
export BATCH="$batch" SETTINGS="$work/settings.ini" MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1 VIPS_CONCURRENCY=1

# One file into a folder, for xargs. cwebp neither turns nor keeps metadata: the stored long edge is
# resized, as users call it.
cwebp_one() {
  local w h
  read -r w h < <(/usr/bin/identify -format '%w %h' "$2")
  if [ "$w" -ge "$h" ]; then set -- "$1" "$2" 1600 0; else set -- "$1" "$2" 0 1600; fi
  cwebp -quiet -q 80 -resize "$3" "$4" "$2" -o "$1/$(basename "$2" .jpg).webp"
}
magick_one() { /usr/bin/convert "$2" -auto-orient -resize '1600x1600>' -quality 80 "$1/$(basename "$2" .jpg).webp"; }
vips_one() { vips thumbnail "$2" "$1/$(basename "$2" .jpg).webp[Q=80]" 1600 --size down; }
export -f cwebp_one magick_one vips_one

# NAME JOBS COMMAND...: times the command (which gets the output folder as $1 and the files after),
# checks that it wrote one file per photo, prints a table row.
row() {
  local name=$1 jobs=$2; shift 2
  local out="$work/out"
  rm -rf "$out"; mkdir -p "$out"
  local t0=$EPOCHREALTIME
  "$@" "$out" "${files[@]}" >/dev/null 2>&1 || echo "   ($name reported an error)" >&2
  local t1=$EPOCHREALTIME
  local made; made=$(find "$out" -name '*.webp' | wc -l)
  [ "$made" = "${#files[@]}" ] || echo "   ($name wrote $made of ${#files[@]} files)" >&2
  local bytes; bytes=$(find "$out" -name '*.webp' -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
  awk -v n="$name" -v j="$jobs" -v a="$t0" -v b="$t1" -v c="${#files[@]}" -v by="$bytes" 'BEGIN {
    printf "| %s | %s | %.2f | %.1f | %.0f | %.1f |\n", n, j, b - a, (b - a) / c * 200, (b - a) / c * 1000, by / c / 1024 }'
}
pix() { local out=$1; shift; "$BATCH" --settings "$SETTINGS" --jobs "$PIX_JOBS" --format webp --long-edge 1600 ${PIX_SET:-} --output "$out" "$@"; }
each() { local fn=$1 jobs=$2 out=$3; shift 3; printf '%s\0' "$@" | xargs -0 -n 1 -P "$jobs" bash -c "$fn \"\$0\" \"\$1\"" "$out"; }

echo "### ${#files[@]} phone photos (2048 x 1536 JPEG, EXIF-turned) to WebP q80, long edge 1600"
echo
echo "$host; $(date -u '+%Y-%m-%d %H:%M UTC')."
echo
echo "| Tool | Jobs | Time (s) | For 200 (s) | Per photo (ms) | Output per photo (KiB) |"
echo "|---|---:|---:|---:|---:|---:|"
for j in 1 "$cores"; do
  PIX_JOBS=$j row "pixmill-batch" "$j" pix
  row "cwebp -q 80 -resize" "$j" each cwebp_one "$j"
  row "ImageMagick convert -auto-orient -resize" "$j" each magick_one "$j"
  row "vips thumbnail" "$j" each vips_one "$j"
done
echo
echo "pixmill-batch's WebP effort (method), one job:"
echo
echo "| Tool | Jobs | Time (s) | For 200 (s) | Per photo (ms) | Output per photo (KiB) |"
echo "|---|---:|---:|---:|---:|---:|"
for m in 0 2 3 4 5 6; do
  PIX_JOBS=1 PIX_SET="--set WEBP.Effort=$m" row "pixmill-batch, effort $m" 1 pix
done
