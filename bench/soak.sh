#!/usr/bin/env bash
# Soak run: many small files of every readable format, 5 % of them cut short or corrupted, through
# one pixmill-batch run (watched from outside) and then through the program's run window, offscreen
# (watched from inside). Each prints resident memory, open descriptors and time per file for every
# thousand files, and memory after the last thousand against after the first.
# Usage: bench/soak.sh [FILES] (default 10000); PIXMILL_BATCH=path and PIXMILL_SOAK_WINDOW=path use
# those builds instead of a Release build of its own. Nothing is asserted: read the tables.
set -euo pipefail
cd "$(dirname "$0")/.."
count="${1:-10000}"
bash scripts/setup.sh
batch="${PIXMILL_BATCH:-}"
window="${PIXMILL_SOAK_WINDOW:-}"
if [ -z "$batch" ] || [ -z "$window" ]; then
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPIXMILL_TESTS=OFF >/dev/null
  cmake --build build-release --target pixmill-batch pixmill-soak-window >/dev/null
  batch="${batch:-$PWD/build-release/bin/pixmill-batch}"
  window="${window:-$PWD/build-release/bin/pixmill-soak-window}"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/base" "$work/in" "$work/out"

# A few small pictures in every readable format.
im=/usr/bin/convert
b="$work/base"
$im -size 64x48 plasma:fractal -seed 7 -depth 8 "$b/src.ppm"
$im "$b/src.ppm" -resize 32x32! "$b/icon.png"
for out in BMP3:a.bmp BMP2:b.bmp a.gif a.jpg a.pcx a.pgm a.ppm a.png a.tga a.tif; do
  case "$out" in *:*) $im "$b/src.ppm" "${out%%:*}:$b/${out#*:}" ;; *) $im "$b/src.ppm" "$b/$out" ;; esac
done
$im "$b/src.ppm" -monochrome "$b/a.pbm"
$im "$b/src.ppm" -compress LZW "$b/lzw.tif"
$im "$b/src.ppm" -monochrome -compress Group4 "$b/g4.tif"
$im "$b/src.ppm" -colors 16 -compress RLE "BMP3:$b/rle.bmp"
$im "$b/icon.png" "$b/a.ico"
$im "$b/icon.png" "$b/a.cur"
$im "$b/src.ppm" "$b/src.png"
opj_compress -n 2 -i "$b/src.png" -o "$b/a.jp2" >/dev/null
opj_compress -n 2 -r 20 -i "$b/src.png" -o "$b/a.j2k" >/dev/null
tail -c +2 fuzz/seeds/wmf/shapes.wmf > "$b/a.wmf"
tail -c +2 fuzz/seeds/emf/shapes.emf > "$b/a.emf"
rm "$b/src.ppm" "$b/src.png" "$b/icon.png"

# count files by hard links to the base files; every twentieth a copy cut in half or with its
# middle overwritten.
perl -e '
  my ($base, $in, $count) = @ARGV;
  opendir(my $d, $base) or die; my @files = sort grep { !/^\./ } readdir($d);
  for my $i (0 .. $count - 1) {
    my $src = "$base/" . $files[$i % @files];
    my ($ext) = $src =~ /(\.[^.]+)$/;
    my $dst = sprintf("%s/f%05d%s", $in, $i, $ext);
    if ($i % 20 == 19) {
      open(my $s, "<:raw", $src) or die; local $/; my $data = <$s>;
      if ($i % 40 == 19) { $data = substr($data, 0, length($data) / 2); }
      else { substr($data, length($data) / 3, 64) = "\xA5" x 64 if length($data) > 200; }
      open(my $o, ">:raw", $dst) or die; print $o $data;
    } else {
      link($src, $dst) or die "$dst: $!";
    }
  }' "$b" "$work/in" "$count"

echo "pixmill-batch over $count files ($(ls "$b" | wc -l) kinds, 5 % cut or corrupted)"
start=$(date +%s.%N)
"$batch" --settings "$work/settings.ini" --format png --output "$work/out" "$work/in"/* \
  > "$work/lines" 2>/dev/null &
pid=$!
# Samples: files done, resident KiB, open descriptors, seconds.
: > "$work/samples"
while kill -0 "$pid" 2>/dev/null; do
  rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
  fds=$( (ls "/proc/$pid/fd" 2>/dev/null || true) | wc -l)
  done_=$(wc -l < "$work/lines")
  [ -n "$rss" ] && echo "$done_ $rss $fds $(date +%s.%N)" >> "$work/samples"
  sleep 0.1
done
wait "$pid" || true
tail -1 "$work/lines"

awk -v start="$start" -v step=1000 '
  {
    mark = int($1 / step) * step
    if (mark > 0 && !(mark in rss)) { rss[mark] = $2; fds[mark] = $3; t[mark] = $4; marks[++n] = mark }
  }
  END {
    printf "%8s %12s %8s %14s\n", "files", "rss MiB", "fds", "ms per file"
    prev_t = start; prev_m = 0
    for (i = 1; i <= n; i++) {
      m = marks[i]
      printf "%8d %12.1f %8d %14.2f\n", m, rss[m] / 1024, fds[m], (t[m] - prev_t) * 1000 / (m - prev_m)
      prev_t = t[m]; prev_m = m
    }
    if (n >= 2)
      printf "memory after %d files is %.1f %% of that after %d\n", marks[n], 100 * rss[marks[n]] / rss[marks[1]], marks[1]
  }' "$work/samples"

# The same files through the run window of the program.
rm -rf "$work/out"
mkdir "$work/out"
echo
QT_QPA_PLATFORM=offscreen "$window" "$work/settings.ini" "$work/in" "$work/out" 2>/dev/null
