#!/usr/bin/env bash
# Fills a folder with a few small pictures in several formats, with names that show the name order
# (img2 before img10) and a long name, for the screenshots and the walk-through.
set -euo pipefail
dir=${1:?usage: sample-pictures.sh FOLDER}
mkdir -p "$dir"
make() { /usr/bin/convert -size 320x240 "$@"; }
make -seed 3 plasma:steelblue-white "$dir/img1.bmp"
make gradient:orange-firebrick "$dir/img2.png"
make -seed 7 plasma:forestgreen-khaki "$dir/img10.jpg"
make radial-gradient:gold-navy "$dir/f.bmp"
make -seed 11 plasma:purple-pink "$dir/i.png"
make gradient:skyblue-seagreen "$dir/beach.gif"
make -seed 5 plasma:sienna-wheat "$dir/holiday_at_the_lake_with_the_whole_family.tga"
make pattern:checkerboard -fill navy "$dir/tiles.pcx"
