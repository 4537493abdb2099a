#!/usr/bin/env bash
# pixmill-batch beside the tools users compare it with, on one generated picture set and in one run:
# ImageMagick (one thread, and N processes side by side), GraphicsMagick, libvips, and the image
# libraries' own command-line tools as floors (what the decoder and encoder alone cost). Prints a
# Markdown table per task (median wall time, CPU use, peak memory, output size) and a summary of
# pixmill-batch's time over the best peer's and the best floor's.
#
# Usage: bench/peers.sh [--quick] [--reps R] [--rows LIST] [--cores N]
#   --quick      a small picture set and one run per tool: checks that every command works
#   --reps R     runs per tool and task (default 5, but 1 for AVIF, whose encoders take minutes per
#                tool); the median is printed
#   --rows LIST  comma-separated tasks to run (default all): png,resize,thumb,gif,tif2bmp,bmp2tif,jp2,webp,avif
#   --cores N    processes or jobs for the all-cores runs (default: nproc)
#   PIXMILL_BATCH  the pixmill-batch to time (default: a Release build of this tree, as bench/soak.sh makes)
#   BENCH_CACHE    folder that keeps the generated pictures between runs (default /tmp/pixmill-bench-cache)
# Exit status 1 when any tool failed or wrote other than one picture of the expected size per input.
#
# Every tool gets the same settings (quality, filter, level, geometry); where one cannot match
# exactly, the comment at its task says how it differs. Single-core runs limit the tools' own
# threads (MAGICK_THREAD_LIMIT, OMP_NUM_THREADS, VIPS_CONCURRENCY, -j/-threads); the CPU column shows
# what each really used (100 = one core busy the whole time).
set -euo pipefail
cd "$(dirname "$0")/.."
here="$PWD"

quick=0
asked_reps=""
reps=1
only=""
cores=$(nproc)
host="$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $cores cores"
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --reps) asked_reps="$2"; shift ;;
    --rows) only=",$2,"; shift ;;
    --cores) cores="$2"; shift ;;
    *) echo "unknown option $1 (see the head of $0)" >&2; exit 2 ;;
  esac
  shift
done

need=(/usr/bin/convert /usr/bin/mogrify /usr/bin/identify gm vips vipsthumbnail djpeg cjpeg tiffcp opj_compress
  pnmtopng cwebp avifenc /usr/bin/time)
missing=0
for t in "${need[@]}"; do command -v "$t" >/dev/null || missing=1; done
[ "$missing" = 0 ] || bash scripts/setup.sh

batch="${PIXMILL_BATCH:-}"
if [ -z "$batch" ]; then
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPIXMILL_TESTS=OFF -DPIXMILL_BENCH=OFF >/dev/null
  cmake --build build-release --target pixmill-batch >/dev/null
  batch="$here/build-release/bin/pixmill-batch"
fi
batch=$(realpath "$batch")

cache="${BENCH_CACHE:-/tmp/pixmill-bench-cache}"
if [ "$quick" = 1 ]; then size=480x320; made=4; else size=3000x2000; made=40; fi
corpus="$cache/v1-$size-$made"
bash bench/peers-corpus.sh "$corpus" "$made" "$size"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
: > "$work/settings.ini"
help=$("$batch" --help)
jobs_known=0; grep -q -- '--jobs' <<<"$help" && jobs_known=1
knows() { grep -q -w -- "$1" <<<"$help"; }

# The tools' commands: NAME OUTDIR FILE...; each writes one picture per FILE into OUTDIR, on one
# thread. They run in child shells (under GNU time), so they and what they use are exported.
export BATCH="$batch" SETTINGS="$work/settings.ini" SCRATCH="$work/scratch" PIX_JOBS=""
mkdir -p "$SCRATCH"
export MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1 VIPS_CONCURRENCY=1 OPJ_NUM_THREADS=1
stem() { local b; b=$(basename "$1"); echo "${b%.*}"; }

# pixmill-batch with an empty settings file, so that every setting not given here is the default;
# JPEG smoothing is the one default that adds work the others do not do, so it is off.
pix() {
  local out=$1; shift
  local jobs=(); [ -n "$PIX_JOBS" ] && jobs=(--jobs "$PIX_JOBS")
  "$BATCH" --settings "$SETTINGS" "${jobs[@]}" --output "$out" "$@" >/dev/null
}
pixjpeg=(--set JPEG.Compress=10 --set JPEG.Smooth=0 --set JPEG.Progressive=0)
# One process for all files, as users run them; -path/-output-directory keeps the sources.
mog() { local out=$1; shift; /usr/bin/mogrify -path "$out" "$@"; }
# GraphicsMagick puts the whole input path under -output-directory, so it gets bare names.
gmog() {
  local out=$1 args=() a; shift
  for a; do [ -f "$a" ] && args+=("$(basename "$a")") || args+=("$a"); done
  (cd "$(dirname "${!#}")" && gm mogrify -output-directory "$out" "${args[@]}")
}
# ImageMagick and GraphicsMagick pick optimised Huffman tables by themselves; libjpeg's (and our)
# default is the standard tables, and 4:2:0 whatever the quality.
magjpeg=(-quality 90 -sampling-factor 2x2 -define jpeg:optimize-coding=false)
vipsjpeg="Q=90,subsample-mode=on,optimize-coding=false"

# --- 12 JPEG -> PNG, zlib level 6. Our PNG writer filters every row with Paeth, so libvips and the
# floor do too. ImageMagick's and GraphicsMagick's filter digit 4 (quality 64) does not give Paeth
# rows here (the files come out 60 % larger), so they get quality 65: level 6 with adaptive
# filtering, which lands within 2 % of the Paeth files' size.
pix_png() { local o=$1; shift; pix "$o" --format png --color true --set PNG.Compression=6 --set PNG.Interlaced=0 "$@"; }
im_png() { local o=$1; shift; mog "$o" -format png -quality 65 "$@"; }
gm_png() { local o=$1; shift; gmog "$o" -format png -quality 65 "$@"; }
vips_png() { local o=$1 f; shift; for f; do vips pngsave "$f" "$o/$(stem "$f").png" --compression 6 --filter paeth; done; }
floor_png() { local o=$1 f; shift; for f; do djpeg "$f" | pnmtopng -compression=6 -paeth > "$o/$(stem "$f").png"; done; }

# --- 40 JPEG -> JPEG at 50 % with Lanczos3, quality 90. The floor halves by the decoder's DCT
# scaling instead of a filter.
pix_resize() { local o=$1; shift; pix "$o" --format jpg --color true --percent 50 "${pixjpeg[@]}" "$@"; }
im_resize() { local o=$1; shift; mog "$o" -filter Lanczos -resize 50% "${magjpeg[@]}" "$@"; }
gm_resize() { local o=$1; shift; gmog "$o" -filter Lanczos -resize 50% "${magjpeg[@]}" "$@"; }
vips_resize() {
  local o=$1 f; shift
  for f; do vips resize "$f" "$o/$(stem "$f").jpg[$vipsjpeg]" 0.5 --kernel lanczos3; done
}
# vipsthumbnail decodes at full size for a factor of 2 (it keeps a factor of 2 for its filter).
vthumb_resize() { local o=$1; shift; vipsthumbnail --size "$HALF" -o "$o/%s.jpg[$vipsjpeg]" "$@"; }
floor_resize() { local o=$1 f; shift; for f; do djpeg -scale 1/2 "$f" | cjpeg -quality 90 > "$o/$(stem "$f").jpg"; done; }

# --- 40 JPEG -> thumbnails: fit into 160x120 with Lanczos3, centred on a white 160x120 canvas,
# JPEG quality 90. Every tool decodes at the smallest DCT scale that keeps at least twice the box
# (the size hint 320x240 of ImageMagick and GraphicsMagick; vipsthumbnail does so by itself), and
# that is 1/8 for these pictures. vipsthumbnail cannot pad, so vips gravity does, a process per
# file; vipsthumbnail alone (fit, no canvas) is listed too, as libvips' lower bound. The floor
# decodes at 1/8 and encodes that (375x250), with no filter and no canvas.
pix_thumb() {
  local o=$1; shift
  pix "$o" --format jpg --color true --width 160 --height 120 --thumbnail --background '#FFFFFF' "${pixjpeg[@]}" "$@"
}
magthumb=(-filter Lanczos -resize 160x120 -background white -gravity center -extent 160x120 "${magjpeg[@]}")
im_thumb() { local o=$1; shift; mog "$o" -define jpeg:size=320x240 "${magthumb[@]}" "$@"; }
gm_thumb() { local o=$1; shift; gmog "$o" -size 320x240 "${magthumb[@]}" "$@"; }
vips_thumb() {
  local o=$1 f t; shift
  t=$(mktemp -d -p "$SCRATCH")
  vipsthumbnail --size 160x120 -o "$t/%s.v" "$@"
  for f; do
    vips gravity "$t/$(stem "$f").v" "$o/$(stem "$f").jpg[$vipsjpeg]" centre 160 120 --extend background --background 255
  done
  rm -rf "$t"
}
vthumb_thumb() { local o=$1; shift; vipsthumbnail --size 160x120 -o "$o/%s.jpg[$vipsjpeg]" "$@"; }
floor_thumb() { local o=$1 f; shift; for f; do djpeg -scale 1/8 "$f" | cjpeg -quality 90 > "$o/$(stem "$f").jpg"; done; }

# --- 20 PNG (3 MP) -> GIF with a 256-colour palette. Our quantizer does not dither, so nobody does.
# The palettes differ by method (ours NeuQuant, ImageMagick's colour tree, vips libimagequant).
# GraphicsMagick's quantizer takes about 10 s per picture here, 20 times the others, so it is left
# out to keep the run short (bench/gif-quality.sh compares its colours).
pix_gif() { local o=$1; shift; pix "$o" --format gif --color 256 --set GIF.Interlaced=0 --set GIF.Transparent=0 "$@"; }
im_gif() { local o=$1; shift; mog "$o" -format gif -dither None -colors 256 "$@"; }
vips_gif() { local o=$1 f; shift; for f; do vips gifsave "$f" "$o/$(stem "$f").gif" --dither 0; done; }

# --- 20 TIFF LZW with prediction (3 MP) -> 24-bit BMP with the Windows 3 header. libvips writes no
# BMP. The floor decodes the LZW and writes the pixels uncompressed (libtiff has no BMP writer).
pix_tif2bmp() { local o=$1; shift; pix "$o" --format bmp --color true --set BMP.Format=W --set BMP.Encode=0 "$@"; }
im_tif2bmp() { local o=$1; shift; mog "$o" -format bmp -define bmp:format=bmp3 "$@"; }
gm_tif2bmp() { local o=$1; shift; gmog "$o" -format bmp "$@"; }
floor_tif2bmp() { local o=$1 f; shift; for f; do tiffcp -c none "$f" "$o/$(stem "$f").tif"; done; }

# --- 20 BMP (3 MP) -> TIFF LZW with horizontal prediction (our writer always predicts). libvips
# reads BMP through its ImageMagick loader. The floor encodes from uncompressed TIFFs of the same
# pixels, since libtiff reads no BMP.
pix_bmp2tif() { local o=$1; shift; pix "$o" --format tif --color true --set TIFF.Compress=0 --set TIFF.Color=0 "$@"; }
im_bmp2tif() { local o=$1; shift; mog "$o" -format tif -compress LZW -define tiff:predictor=2 "$@"; }
gm_bmp2tif() { local o=$1; shift; gmog "$o" -format tif -compress LZW -define tiff:predictor=2 "$@"; }
vips_bmp2tif() {
  local o=$1 f; shift
  for f; do vips tiffsave "$f" "$o/$(stem "$f").tif" --compression lzw --predictor horizontal; done
}
floor_bmp2tif() {
  local o=$1 f; shift
  for f; do tiffcp -c lzw:2 "$(dirname "$f")/../tifraw/$(stem "$f").tif" "$o/$(stem "$f").tif"; done
}

# --- 8 JPEG -> JP2 at 20:1 (irreversible 9/7 wavelet, one quality layer; our compression 75 is
# rate 0.05). libvips can only aim at a PSNR (jp2ksave Q), so it is left out. GraphicsMagick
# writes no JPEG 2000 here. The floor decodes with djpeg and encodes with OpenJPEG's own tool.
pix_jp2() { local o=$1; shift; pix "$o" --format jp2 --set JPEG2000.Lossy=1 --set JPEG2000.Compress=75 "$@"; }
im_jp2() { local o=$1; shift; mog "$o" -format jp2 -define jp2:rate=20 "$@"; }
floor_jp2() {
  local o=$1 f t; shift
  t=$(mktemp -d -p "$SCRATCH")
  for f; do
    djpeg "$f" > "$t/p.ppm"
    opj_compress -i "$t/p.ppm" -o "$o/$(stem "$f").jp2" -r 20 -I -threads 1 >/dev/null
  done
  rm -rf "$t"
}

# --- 40 JPEG -> WebP quality 80, method (effort) 4, lossy. cwebp is libwebp's own tool.
pix_webp() { local o=$1; shift; pix "$o" --format webp --set WEBP.Quality=80 --set WEBP.Effort=4 --set WEBP.Lossless=0 "$@"; }
im_webp() { local o=$1; shift; mog "$o" -format webp -quality 80 -define webp:method=4 "$@"; }
gm_webp() { local o=$1; shift; gmog "$o" -format webp -quality 80 -define webp:method=4 "$@"; }
vips_webp() { local o=$1 f; shift; for f; do vips webpsave "$f" "$o/$(stem "$f").webp" --Q 80 --effort 4; done; }
floor_webp() { local o=$1 f; shift; for f; do cwebp -quiet -q 80 -m 4 "$f" -o "$o/$(stem "$f").webp"; done; }

# --- 40 JPEG -> AVIF quality 60, AV1 speed 6, 8 bits, 4:4:4 full range, as our writer does
# (quality 60 = AV1 quantizer 25). avifenc (libavif's own tool) takes the quantizer itself;
# libvips and ImageMagick go through libheif, which maps the quality by its own rule, and libheif's
# AV1 encoder may start threads of its own (see the CPU column). GraphicsMagick writes no AVIF.
pix_avif() { local o=$1; shift; pix "$o" --format avif --set AVIF.Quality=60 --set AVIF.Speed=6 "$@"; }
im_avif() { local o=$1; shift; mog "$o" -format avif -quality 60 -define heic:speed=6 -define heic:chroma=444 "$@"; }
vips_avif() {
  local o=$1 f; shift
  for f; do
    vips heifsave "$f" "$o/$(stem "$f").avif" --compression av1 --Q 60 --effort 3 --bitdepth 8 --subsample-mode off
  done
}
floor_avif() {
  local o=$1 f; shift
  for f; do avifenc -j 1 -s 6 -d 8 -y 444 -r full --min 25 --max 25 "$f" "$o/$(stem "$f").avif" >/dev/null; done
}

export -f stem pix mog gmog pix_png im_png gm_png vips_png floor_png pix_resize im_resize gm_resize vips_resize \
  vthumb_resize floor_resize pix_thumb im_thumb gm_thumb vips_thumb vthumb_thumb floor_thumb pix_gif im_gif vips_gif \
  pix_tif2bmp im_tif2bmp gm_tif2bmp floor_tif2bmp pix_bmp2tif im_bmp2tif gm_bmp2tif vips_bmp2tif floor_bmp2tif \
  pix_jp2 im_jp2 floor_jp2 pix_webp im_webp gm_webp vips_webp floor_webp pix_avif im_avif vips_avif floor_avif
# Bash cannot export arrays; the functions that use them get them as text they re-read.
export PIXJPEG="${pixjpeg[*]}" MAGJPEG="${magjpeg[*]}" MAGTHUMB="${magthumb[*]}" vipsjpeg
prelude='read -r -a pixjpeg <<<"$PIXJPEG"; read -r -a magjpeg <<<"$MAGJPEG"; read -r -a magthumb <<<"$MAGTHUMB"'

# Tasks: id, title, input folder, file count, output geometry (same, half or WxH), default runs.
tasks=(
  "png|JPEG → PNG level 6|jpg|12|same|5"
  "resize|JPEG → JPEG 50 % Lanczos3 q90|jpg|40|half|5"
  "thumb|JPEG → 160×120 thumbnails on white|jpg|40|160x120|5"
  "gif|PNG → GIF 256 colours|png|20|same|5"
  "tif2bmp|TIFF LZW → BMP|tiflzw|20|same|5"
  "bmp2tif|BMP → TIFF LZW|bmp|20|same|5"
  "jp2|JPEG → JPEG 2000 20:1|jpg|8|same|5"
  "webp|JPEG → WebP q80|jpg|40|same|5"
  "avif|JPEG → AVIF q60|jpg|40|same|1"
)
# Tools of a task: kind (ours1, oursN, peer, floor), processes, label, function prefix. A tool whose
# function is missing for a task is not listed there.
tools=(
  "ours1|1|pixmill-batch --jobs 1|pix"
  "oursN|1|pixmill-batch --jobs $cores|pix"
  "peer|1|ImageMagick mogrify|im"
  "peer|$cores|ImageMagick mogrify, $cores processes|im"
  "peer|1|GraphicsMagick mogrify|gm"
  "peer|$cores|GraphicsMagick mogrify, $cores processes|gm"
  "peer|1|libvips vips|vips"
  "peer|$cores|libvips vips, $cores processes|vips"
  "peer|1|libvips vipsthumbnail|vthumb"
  "floor|1|FLOOR|floor"
)
# Tools that do less than the task asks: their label says what; their picture size is not checked,
# and they are shown but not counted as the best peer.
declare -A short_label=([vthumb_thumb]="libvips vipsthumbnail, no canvas")
declare -A floor_label=(
  [png]="djpeg \| pnmtopng" [resize]="djpeg -scale 1/2 \| cjpeg" [thumb]="djpeg -scale 1/8 \| cjpeg"
  [tif2bmp]="tiffcp -c none" [bmp2tif]="tiffcp -c lzw:2" [jp2]="djpeg + opj_compress" [webp]="cwebp" [avif]="avifenc"
)

failed=0
# The best times of a task, by kind, as "seconds|label": ours1, oursN, one (1-core peer), any, floor.
declare -A best
better() { [ -z "${best[$1]:-}" ] || awk -v a="$2" -v b="${best[$1]%%|*}" 'BEGIN { exit !(a < b) }'; }
secs() { [ -n "${best[$1]:-}" ] && echo "${best[$1]%%|*}" || echo "n/a"; }
ratio() { # OURS BEST: "1.23× (label, 4.56 s)" or n/a
  if [ -z "${best[$1]:-}" ] || [ -z "${best[$2]:-}" ]; then echo "n/a"; return; fi
  awk -v a="${best[$1]%%|*}" -v b="${best[$2]%%|*}" -v n="${best[$2]#*|}" 'BEGIN { printf "%.2f× (%s, %s s)", a / b, n, b }'
}
geometry() { /usr/bin/identify -format '%wx%h' "$1[0]" 2>/dev/null || echo "?"; }

# Runs one tool on a task REPS times. Prints "seconds cpu% peakKiB bytes" or a word (n/a, failed).
measure() {
  local fn=$1 procs=$2 want=$3
  shift 3
  local files=("$@") times=() peak=0 cpu=0 bytes=0 rep
  for rep in $(seq 1 "$reps"); do
    local out="$work/out"
    rm -rf "$out" "$SCRATCH"/*; mkdir -p "$out"
    local lists=() k
    for k in $(seq 0 $((procs - 1))); do lists[k]=""; done
    local i=0 f
    for f in "${files[@]}"; do lists[i % procs]+="$f"$'\n'; i=$((i + 1)); done
    local t0=$EPOCHREALTIME pids=()
    for k in $(seq 0 $((procs - 1))); do
      [ -n "${lists[k]}" ] || { echo "0 0 0" > "$work/time.$k"; continue; }
      mapfile -t part <<<"${lists[k]%$'\n'}"
      /usr/bin/time -f '%M %U %S' -o "$work/time.$k" \
        bash -c "$prelude; $fn \"\$@\"" _ "$out" "${part[@]}" >"$work/log.$k" 2>&1 &
      pids+=($!)
    done
    local ok=1 pid
    for pid in "${pids[@]}"; do wait "$pid" || ok=0; done
    local t1=$EPOCHREALTIME
    local made; made=$(find "$out" -maxdepth 1 -type f | wc -l)
    if [ "$ok" = 0 ] || [ "$made" != "${#files[@]}" ]; then
      echo "   $fn: exit status or $made of ${#files[@]} files:" >&2
      cat "$work"/log.* | tail -5 >&2
      echo failed; return
    fi
    # Several processes run side by side: their peaks add up (an upper bound of the joint peak).
    local mem user sys
    mem=0; user=0; sys=0
    for k in $(seq 0 $((procs - 1))); do
      read -r m u s < <(tail -1 "$work/time.$k")
      mem=$((mem + m)); user=$(awk -v a="$user" -v b="$u" 'BEGIN { print a + b }'); sys=$(awk -v a="$sys" -v b="$s" 'BEGIN { print a + b }')
    done
    local wall; wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
    times+=("$wall")
    [ "$mem" -gt "$peak" ] && peak=$mem
    cpu=$(awk -v u="$user" -v s="$sys" -v w="$wall" 'BEGIN { printf "%.0f", (u + s) / w * 100 }')
    if [ "$rep" = 1 ]; then
      bytes=$(find "$out" -maxdepth 1 -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
      if [ "$want" != "-" ]; then
        local got; got=$(geometry "$(find "$out" -maxdepth 1 -type f | sort | head -1)")
        if [ "$got" != "$want" ]; then echo "   $fn: wrote $got, not $want" >&2; echo failed; return; fi
      fi
    fi
  done
  local median
  median=$(printf '%s\n' "${times[@]}" | sort -g | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.2f", m }')
  echo "$median $cpu $peak $bytes"
}

summary=()
echo "### pixmill-batch beside other tools"
echo
echo "$host; $(date -u '+%Y-%m-%d %H:%M UTC'); pictures: $corpus."
echo "Peak memory is GNU time's maximum resident size; for N processes side by side, the sum of their peaks."
echo
echo "Time is the median of the runs given after the task."
echo
echo "| Task | Tool | Cores | Time (s) | CPU % | Peak memory (MiB) | Output (MB) |"
echo "|---|---|---|---:|---:|---:|---:|"
for task in "${tasks[@]}"; do
  IFS='|' read -r id title dir count geom runs <<<"$task"
  reps=${asked_reps:-$runs}
  [ "$quick" = 1 ] && reps=1 && count=2
  [ -z "$only" ] || [[ "$only" == *",$id,"* ]] || continue
  mapfile -t files < <(find "$corpus/$dir" -maxdepth 1 -type f | sort | head -n "$count")
  first=$(geometry "${files[0]}")
  w=${first%x*}; h=${first#*x}
  export HALF="$((w / 2))x$((h / 2))"
  case "$geom" in same) want=$first ;; half) want=$HALF ;; *) want=$geom ;; esac
  label_task="${#files[@]} $title ($reps run$([ "$reps" = 1 ] || echo s))"
  echo "== $label_task" >&2
  best=()
  for tool in "${tools[@]}"; do
    IFS='|' read -r kind procs label prefix <<<"$tool"
    fn="${prefix}_$id"
    declare -F "$fn" >/dev/null || continue
    [ "$kind" = floor ] && label="${floor_label[$id]}"
    [ -n "${short_label[$fn]:-}" ] && label="${short_label[$fn]}"
    cpus="1"; [ "$procs" -gt 1 ] && cpus="$procs processes"; [ "$kind" = oursN ] && cpus="$cores jobs"
    result=""
    if [ "$prefix" = pix ] && [ "$id" = webp ] && ! knows webp; then result="n/a"; fi
    if [ "$prefix" = pix ] && [ "$id" = avif ] && ! knows avif; then result="n/a"; fi
    if [ "$kind" = oursN ] && [ "$jobs_known" = 0 ]; then result="n/a"; fi
    if [ -z "$result" ]; then
      echo "   $label" >&2
      if [ "$kind" = oursN ]; then export PIX_JOBS=$cores; elif [ "$kind" = ours1 ] && [ "$jobs_known" = 1 ]; then export PIX_JOBS=1; else export PIX_JOBS=""; fi
      fgeom=$want; { [ "$kind" = floor ] || [ -n "${short_label[$fn]:-}" ]; } && fgeom="-"
      result=$(measure "$fn" "$procs" "$fgeom" "${files[@]}")
    fi
    if [ "$result" = failed ]; then failed=1; fi
    if [ "$result" = failed ] || [ "$result" = n/a ]; then
      printf '| %s | %s | %s | %s | | | |\n' "$label_task" "$label" "$cpus" "$result"
    else
      read -r secs cpu peak bytes <<<"$result"
      printf '| %s | %s | %s | %s | %s | %.0f | %.2f |\n' "$label_task" "$label" "$cpus" "$secs" "$cpu" \
        "$(awk -v k="$peak" 'BEGIN { print k / 1024 }')" "$(awk -v b="$bytes" 'BEGIN { print b / 1e6 }')"
      # Best of each kind: single-core peers, any peer, floors; and ours.
      case "$kind" in
        ours1 | oursN) best[$kind]="$secs|$label" ;;
        floor) better floor "$secs" && best[floor]="$secs|$label" ;;
        peer)
          if [ -z "${short_label[$fn]:-}" ]; then
            better any "$secs" && best[any]="$secs|$label"
            [ "$procs" = 1 ] && better one "$secs" && best[one]="$secs|$label"
          fi ;;
      esac
    fi
    label_task=""
  done
  summary+=("| ${#files[@]} $title | $(secs ours1) | $(ratio ours1 one) | $(ratio ours1 floor) | $(secs oursN) | $(ratio oursN any) |")
done
echo
echo "pixmill-batch's time over the best other tool's (below 1 = pixmill-batch is faster):"
echo
echo "| Task | 1 job (s) | over best 1-core peer | over best floor | $cores jobs (s) | over best peer, any cores |"
echo "|---|---:|---|---|---:|---|"
printf '%s\n' "${summary[@]}"
exit "$failed"
