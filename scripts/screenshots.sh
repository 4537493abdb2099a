#!/usr/bin/env bash
# Takes the README's screenshots of the main window, the Convert dialog and a help page, and the help pages'
# pictures of every window with a help page, under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
command -v xvfb-run >/dev/null || { apt-get update -qq && apt-get install -y -qq xvfb xauth; }
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target pixmill-screenshots pixmill-batch
demo=$(mktemp -d)
trap 'rm -rf "$demo"' EXIT
# A home-like folder tree; the screenshots show it instead of the machine's own folders.
mkdir -p "$demo"/{Desktop,Documents,Music,Videos} "$demo"/Pictures/{Family,Holidays,Scans}
pictures=$demo/Pictures/Holidays
for c in red green blue orange; do
  /usr/bin/convert -size 320x240 "gradient:$c-white" "$pictures/$c.png" 2>/dev/null ||
    /usr/bin/convert -size 320x240 "xc:$c" "$pictures/$c.bmp"
done
/usr/bin/convert -size 320x240 plasma:fractal "$pictures/plasma.jpg" 2>/dev/null || true
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1024x768x24" build/bin/pixmill-screenshots docs "$pictures" help/images
# Palette PNGs: window pictures lose nothing visible and stay a few kilobytes each; only the
# optimizer's photos need dithering.
for f in help/images/*.png; do
  case $f in
    *optimizer*) /usr/bin/convert "$f" -colors 256 "PNG8:$f" ;;
    *) /usr/bin/convert "$f" +dither -colors 128 "PNG8:$f" ;;
  esac
done
echo "wrote docs/main-window.png, docs/convert-dialog.png, docs/help-window.png and help/images/*.png"
