#!/usr/bin/env bash
# Writes the small seed corpus of every fuzz target into fuzz/seeds/<target>/, made by the peer
# tools (ImageMagick, libtiff, giflib, OpenJPEG, exiftool). Run again only to renew the seeds; they
# are kept in the repository so that the test suite replays them without these tools.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rm -rf seeds
mkdir -p seeds/{detect,bmp,jpeg,icon,targa,png,pcx,pnm,j2k,giflzw,tiflzw,gif,ccitt,tiff,tifflib,wmf,emf,exif,webp,avif,jxl,heif,icc}
im=/usr/bin/convert
$im -size 16x12 gradient:red-blue -depth 8 "$work/src.ppm"
$im -size 16x12 xc:white -fill black -draw 'rectangle 3,3 11,8' -monochrome "$work/bw.pbm"
$im -size 16x12 gradient:white-black -alpha set -channel A -evaluate set 60% "$work/alpha.png"

$im "$work/src.ppm" BMP3:seeds/bmp/24.bmp
$im "$work/src.ppm" -colors 16 -compress RLE BMP3:seeds/bmp/rle8.bmp
$im "$work/src.ppm" -colors 16 BMP3:seeds/bmp/8.bmp
$im "$work/bw.pbm" -type bilevel BMP3:seeds/bmp/1.bmp
$im "$work/src.ppm" -define bmp:subtype=RGB565 seeds/bmp/565.bmp
$im "$work/alpha.png" BMP:seeds/bmp/32v5.bmp
$im "$work/src.ppm" BMP2:seeds/bmp/os2.bmp
$im "$work/alpha.png" -define bmp:subtype=ARGB4444 seeds/bmp/4444.bmp
$im "$work/src.ppm" -colors 2 -type Palette BMP3:seeds/bmp/1-colour.bmp

$im "$work/src.ppm" -quality 80 seeds/jpeg/baseline.jpg
$im "$work/src.ppm" -interlace Plane seeds/jpeg/progressive.jpg
$im "$work/src.ppm" -colorspace Gray seeds/jpeg/gray.jpg
$im "$work/src.ppm" -colorspace CMYK seeds/jpeg/cmyk.jpg
exiftool -q -Orientation#=6 -Artist=seed -o seeds/jpeg/exif.jpg seeds/jpeg/baseline.jpg

$im "$work/src.ppm" \( +clone -resize 8x8 \) seeds/icon/two.ico
$im "$work/alpha.png" -resize 16x16! seeds/icon/alpha.ico
$im "$work/src.ppm" -resize 16x16! -colors 16 seeds/icon/cursor.cur

$im "$work/src.ppm" seeds/targa/raw.tga
$im "$work/src.ppm" -compress RLE seeds/targa/rle.tga
$im "$work/src.ppm" -colors 16 -type Palette seeds/targa/map.tga
$im "$work/alpha.png" seeds/targa/alpha.tga
$im "$work/alpha.png" -depth 5 seeds/targa/16-alpha.tga
$im "$work/src.ppm" -depth 5 -type Palette seeds/targa/map16.tga

$im "$work/src.ppm" seeds/png/rgb.png
$im "$work/src.ppm" -colors 16 PNG8:seeds/png/palette.png
$im "$work/alpha.png" seeds/png/alpha.png
$im "$work/src.ppm" -interlace PNG -depth 16 seeds/png/interlaced16.png
$im "$work/src.ppm" -colorspace Gray -depth 2 seeds/png/gray2.png

$im "$work/src.ppm" seeds/pcx/24.pcx
$im "$work/src.ppm" -colors 16 -type Palette seeds/pcx/8.pcx
$im "$work/bw.pbm" -type bilevel seeds/pcx/1.pcx

$im "$work/bw.pbm" -compress none seeds/pnm/p1.pbm
$im "$work/src.ppm" -colorspace Gray -compress none seeds/pnm/p2.pgm
$im "$work/src.ppm" -compress none seeds/pnm/p3.ppm
cp "$work/bw.pbm" seeds/pnm/p4.pbm
$im "$work/src.ppm" -colorspace Gray seeds/pnm/p5.pgm
$im "$work/src.ppm" -depth 16 seeds/pnm/p6-16.ppm

$im "$work/src.ppm" "$work/src.png"
opj_compress -n 2 -i "$work/src.png" -o seeds/j2k/rgb.jp2 >/dev/null
opj_compress -n 2 -r 20 -i "$work/src.png" -o seeds/j2k/lossy.j2k >/dev/null
opj_compress -n 2 -i "$work/alpha.png" -o seeds/j2k/alpha.jp2 >/dev/null

cwebp -quiet -q 50 "$work/src.png" -o seeds/webp/lossy.webp
cwebp -quiet -lossless "$work/alpha.png" -o seeds/webp/lossless-alpha.webp
cwebp -quiet -q 50 -metadata exif seeds/jpeg/exif.jpg -o seeds/webp/exif.webp
$im "$work/src.ppm" \( +clone -negate \) -set delay 10 "$work/anim.gif"
gif2webp -quiet "$work/anim.gif" -o seeds/webp/anim.webp
avifenc -s 10 --min 30 --max 40 "$work/src.png" seeds/avif/lossy.avif >/dev/null
avifenc -s 10 -d 10 --min 30 --max 40 "$work/alpha.png" seeds/avif/alpha10.avif >/dev/null
avifenc -s 10 --min 30 --max 40 --irot 1 seeds/jpeg/exif.jpg seeds/avif/exif-irot.avif >/dev/null

$im "$work/src.ppm" -colors 16 seeds/gif/plain.gif
$im "$work/src.ppm" -colors 16 -interlace GIF seeds/gif/interlaced.gif
$im "$work/alpha.png" -colors 8 seeds/gif/transparent.gif
$im -delay 10 -size 8x8 xc:red -page +4+2 xc:blue -loop 0 seeds/gif/frames.gif

ppm2tiff -c none "$work/src.ppm" seeds/tiff/none.tif 2>/dev/null || $im "$work/src.ppm" -compress none seeds/tiff/none.tif
tiffcp -c lzw:2 seeds/tiff/none.tif seeds/tiff/lzw2.tif
tiffcp -c packbits seeds/tiff/none.tif seeds/tiff/packbits.tif
tiffcp -c jpeg seeds/tiff/none.tif seeds/tiff/jpeg.tif
tiffcp -c zip -t -w 16 -l 16 seeds/tiff/none.tif seeds/tiff/tiles.tif
tiffcp -B -p separate seeds/tiff/none.tif seeds/tiff/bigendian-planar.tif
$im "$work/bw.pbm" -type bilevel -compress Fax "$work/bw.tif"
tiffcp -c g3:2d "$work/bw.tif" seeds/tiff/g3.tif
tiffcp -c g4 "$work/bw.tif" seeds/tiff/g4.tif
$im "$work/src.ppm" -colors 16 "$work/bw.pbm" seeds/tiff/two-pages.tif
exiftool -q -Artist=seed -Orientation#=3 -o seeds/tiff/exif.tif seeds/tiff/none.tif
# Layouts that only libtiff reads.
tiffcp -8 -c lzw:2 seeds/tiff/none.tif seeds/tifflib/bigtiff.tif
tiffcp -c lzma seeds/tiff/none.tif seeds/tifflib/lzma.tif
tiffcp -c zstd -t -w 16 -l 16 seeds/tiff/none.tif seeds/tifflib/zstd-tiles.tif
$im "$work/src.ppm" -define quantum:format=floating-point -depth 32 -compress zip seeds/tifflib/float-predictor3.tif
$im "$work/src.ppm" -define quantum:format=floating-point -depth 16 -compress zip -alpha set seeds/tifflib/half-alpha.tif
$im "$work/src.ppm" -depth 12 seeds/tifflib/12bit.tif
$im "$work/src.ppm" -colorspace YCbCr -compress lzw seeds/tifflib/ycbcr-lzw.tif
$im "$work/src.ppm" -colorspace CMYK "$work/cmyk.tif"
tiffcp -c jpeg -r 16 "$work/cmyk.tif" seeds/tifflib/cmyk-jpeg.tif
cp seeds/tifflib/bigtiff.tif seeds/tifflib/float-predictor3.tif seeds/tiff/

cjxl --quiet "$work/src.ppm" seeds/jxl/lossy.jxl -d 2 --container=0
cjxl --quiet "$work/alpha.png" seeds/jxl/lossless-alpha.jxl -d 0
exiftool -q -Orientation#=6 -o "$work/o6.jpg" seeds/jpeg/baseline.jpg
cjxl --quiet "$work/o6.jpg" seeds/jxl/jpeg-exif.jxl
heif-enc -q 40 -o seeds/heif/lossy.heic "$work/src.png" >/dev/null
heif-enc -q 40 -o seeds/heif/alpha.heic "$work/alpha.png" >/dev/null
$im "$work/src.ppm" -depth 16 "$work/src16.png"
heif-enc -q 40 -b 10 -o seeds/heif/10bit.heic "$work/src16.png" >/dev/null

# The coder targets take raw bytes after a few parameter bytes: real coded data is a good start.
cp seeds/gif/plain.gif seeds/gif/interlaced.gif seeds/giflzw/
cp seeds/tiff/lzw2.tif seeds/tiflzw/
cp seeds/tiff/g3.tif seeds/tiff/g4.tif seeds/ccitt/
# The EXIF target takes an APP1 payload after "Exif\0\0", or a TIFF file.
python3 - seeds/jpeg/exif.jpg seeds/exif/app1.bin <<'PY'
import sys
d = open(sys.argv[1], 'rb').read()
i = 2
while i + 4 <= len(d) and d[i] == 0xFF:
    marker, length = d[i + 1], d[i + 2] << 8 | d[i + 3]
    if marker == 0xE1 and d[i + 4:i + 10] == b'Exif\0\0':
        open(sys.argv[2], 'wb').write(d[i + 10:i + 2 + length])
        break
    i += 2 + length
PY
cp seeds/tiff/exif.tif seeds/exif/

# Metafiles: the first byte is the mode (even: the whole file follows; odd: records only).
python3 - seeds <<'PY'
import struct, sys
out = sys.argv[1]
def wmf(records):
    body = b''.join(records) + struct.pack('<IH', 3, 0)
    hdr = struct.pack('<HHHIHIH', 1, 9, 0x300, (18 + len(body)) // 2, 4, 16, 0)
    place = struct.pack('<IHhhhhHI', 0x9AC6CDD7, 0, 0, 0, 100, 80, 96, 0)
    s = 0
    for (w,) in struct.iter_unpack('<H', place[:20]):
        s ^= w
    return place[:20] + struct.pack('<H', s) + hdr + body
def rec(fn, *params):
    return struct.pack('<IH', 3 + len(params), fn) + struct.pack('<%dh' % len(params), *params)
shapes = [rec(0x02FC, 0, 0x00FF, 0, 0),            # CreateBrushIndirect red
          rec(0x012D, 0),                           # SelectObject
          rec(0x041B, 60, 90, 10, 10),              # Rectangle
          rec(0x0418, 70, 95, 20, 50),              # Ellipse
          rec(0x0214, 5, 5), rec(0x0213, 75, 95)]   # MoveTo, LineTo
open(out + '/wmf/shapes.wmf', 'wb').write(b'\0' + wmf(shapes))
open(out + '/detect/shapes.wmf', 'wb').write(wmf(shapes))
open(out + '/wmf/records.bin', 'wb').write(b'\1' + b''.join(shapes))
def emr(t, payload):
    return struct.pack('<II', t, 8 + len(payload)) + payload
bounds = struct.pack('<iiii', 0, 0, 99, 79)
body = [emr(27, struct.pack('<ii', 10, 10)),                    # MoveToEx
        emr(54, struct.pack('<ii', 90, 70)),                    # LineTo
        emr(43, struct.pack('<iiii', 20, 20, 60, 50)),          # Rectangle
        emr(17, struct.pack('<i', 8)),                          # SetMapMode anisotropic
        emr(9, struct.pack('<ii', 200, 160)),                   # SetWindowExtEx
        emr(11, struct.pack('<ii', 100, -80)),                  # SetViewportExtEx (flipped)
        emr(42, struct.pack('<iiii', 10, 10, 150, 120))]        # Ellipse
eof = emr(14, struct.pack('<III', 0, 0, 20))
header_len = 88
records = b''.join(body) + eof
header = emr(1, bounds + struct.pack('<iiii', 0, 0, 2645, 2116) + struct.pack('<IIIIHHIII', 0x464D4520, 0x10000,
             header_len + len(records), len(body) + 2, 1, 0, 0, 0, 0) + struct.pack('<iiii', 1024, 768, 320, 240))
open(out + '/emf/shapes.emf', 'wb').write(b'\0' + header + records)
open(out + '/detect/shapes.emf', 'wb').write(header + records)
open(out + '/emf/records.bin', 'wb').write(b'\1' + b''.join(body))
PY

# Colour profiles of each kind the conversion to sRGB takes, from Ghostscript's (libgs-common).
cp /usr/share/color/icc/ghostscript/{a98,sgray,ps_cmyk}.icc seeds/icc/

# Detection sees every kind.
for d in bmp jpeg icon targa png pcx pnm j2k gif tiff webp avif jxl heif; do cp "$(ls seeds/$d/* | head -1)" seeds/detect/; done
du -sh seeds
